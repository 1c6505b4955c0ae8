#pragma once
// Reference distribution targets: one normalised histogram with summary
// statistics per group of bonded terms, the bin configuration, the versioned
// set of all targets of a model, and building a set from grouped samples of
// a mapped reference trajectory (lengths in Å on input, nm in the targets).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

enum class ReferenceTargetKind : std::uint8_t { Constraint = 0, Bond = 1, Angle = 2, Dihedral = 3 };

// "constraint", "bond", "angle", "dihedral".
std::string_view reference_target_kind_name(ReferenceTargetKind kind);
// "Constraint", "Bond", ... as mismatch texts print kinds.
std::string_view reference_target_kind_display(ReferenceTargetKind kind);

// The kind's JSON value (its name), and a kind read from JSON text: the
// name as a string or as an object whose only key is the name with null.
common::JsonValue reference_target_kind_to_json(ReferenceTargetKind kind);
std::expected<ReferenceTargetKind, std::string> read_reference_target_kind(std::string_view text);

struct ReferenceDistributionTarget {
  ReferenceTargetKind kind = ReferenceTargetKind::Bond;
  std::optional<std::string> label;
  std::vector<std::uint64_t> beads;
  std::vector<std::vector<std::uint64_t>> members;
  std::string units;
  bool periodic = false;
  double mean = 0.0;
  double std = 0.0;
  std::uint64_t samples = 0;
  std::array<double, 2> domain{0.0, 0.0};
  std::vector<double> bin_edges;
  std::vector<double> probabilities;
  friend bool operator==(const ReferenceDistributionTarget&,
                         const ReferenceDistributionTarget&) = default;
};

struct ReferenceBinConfig {
  double bond_bin_width_nm = 0.01;
  double angle_bin_width_deg = 1.0;
  double dihedral_bin_width_deg = 1.0;
  double bonded_max_range_nm = 3.0;
  friend bool operator==(const ReferenceBinConfig&, const ReferenceBinConfig&) = default;
};

struct ReferenceTargetSet {
  std::uint32_t version = 1;
  ReferenceBinConfig bin_config;
  std::vector<ReferenceDistributionTarget> constraints, bonds, angles, dihedrals;
  friend bool operator==(const ReferenceTargetSet&, const ReferenceTargetSet&) = default;
};

// The samples of one group of bonded terms: lengths in Å (before
// reference_distances_to_nm), angles and dihedrals in degrees.
struct GroupedTermSamples {
  std::vector<std::vector<std::uint64_t>> members;
  std::vector<double> samples;
  std::optional<std::string> label;
  std::vector<std::uint64_t> beads;
  friend bool operator==(const GroupedTermSamples&, const GroupedTermSamples&) = default;
};

struct GroupedSamples {
  std::vector<GroupedTermSamples> constraints, bonds, angles, dihedrals;
  friend bool operator==(const GroupedSamples&, const GroupedSamples&) = default;
};

// The length rules of a request's reference transform.
struct ReferenceTransform {
  std::optional<double> bond_scaling;
  std::optional<double> min_bond_length_nm;
  std::map<std::string, double> specific_bond_lengths_nm;
  std::optional<double> rg_offset_nm;
};

// From a read `ReferenceTransformRequest` block; null or absent: no rules.
ReferenceTransform reference_transform_from_value(const common::JsonValue* block);

// The histogram part alone: edges lo + i * width (width 1 when not finite
// and positive, at least one bin) and the share of the finite samples in
// each bin, the last edge counting into the last bin.
void histogram_probabilities(std::span<const double> samples, double lo, double hi, double width,
                             std::vector<double>& edges, std::vector<double>& probabilities);
// Histogram on lo + i * width (width 1 when not finite and positive),
// mean and std over the finite samples (circular for periodic degrees).
ReferenceDistributionTarget build_distribution_target(
    ReferenceTargetKind kind, std::optional<std::string> label, std::vector<std::uint64_t> beads,
    std::vector<std::vector<std::uint64_t>> members, std::span<const double> samples,
    std::string_view units, bool periodic, double lo, double hi, double width);

GroupedSamples reference_distances_to_nm(const GroupedSamples& samples);
// Factor of one constraint ("C") or bond ("B") group at `index` in its list.
double reference_length_scale(const GroupedTermSamples& group, std::size_t index,
                              std::string_view prefix, const ReferenceTransform& transform);
GroupedSamples apply_distance_scale(const GroupedSamples& samples,
                                    const ReferenceTransform& transform);
ReferenceTargetSet build_reference_target_set(const GroupedSamples& samples,
                                              const ReferenceBinConfig& config,
                                              const ReferenceTransform& transform);

// Generic values in declaration order (label null when absent); non-finite
// floats stay as they are and the writers decide.
common::JsonValue reference_target_value(const ReferenceDistributionTarget& t);
common::JsonValue reference_bin_config_value(const ReferenceBinConfig& c);
common::JsonValue reference_target_set_value(const ReferenceTargetSet& s);
// Generic object with its keys sorted (non-finite floats print as null).
common::JsonValue reference_target_to_json(const ReferenceDistributionTarget& t);

// The stored document: pretty, two-space indent; refuses a non-finite number
// where the reader needs one, so what is written always reads back.
std::expected<std::string, std::string> reference_target_set_to_json_pretty(
    const ReferenceTargetSet& s);
// From a value read by the target-set record reader.
ReferenceTargetSet reference_target_set_from_value(const common::JsonValue& v);
ReferenceDistributionTarget reference_target_from_value(const common::JsonValue& v);
// Reads a whole document text (the reader's message on failure).
std::expected<ReferenceTargetSet, std::string> reference_target_set_from_json(
    std::string_view text);

}  // namespace kelm::cg
