#pragma once
// Small list builders of the reference statistics and the fitting code:
// each walks its input once, in order, and returns a new list.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/fit/targets.hpp"
#include "kelm/cg/records/bonded_stats.hpp"

namespace kelm::cg {

// The bond lengths sampled for one bond (nm).
struct SampledBond {
  std::uint64_t bead_i = 0, bead_j = 0;
  std::vector<double> samples;
};

// One term's distance of the distribution objective and its kind code.
struct TermDistance {
  double value = 0.0;
  std::uint8_t kind = 0;
};

// Targets with at least two beads, as statistics of their first two.
std::vector<BondStatistic> bond_stats_from_targets(
    std::span<const ReferenceDistributionTarget> targets);
// Mean and population spread of every bond with samples.
std::vector<BondStatistic> bond_stats_from_samples(std::span<const SampledBond> bonds);
// value * scale of the distances of one kind.
std::vector<double> scaled_term_distances(std::span<const TermDistance> terms, std::uint8_t kind,
                                          double scale);
// Requested labels missing from the set (byte comparison), repeats kept.
std::vector<std::string_view> unknown_class_labels(std::span<const std::string> requested,
                                                   const std::set<std::string>& existing);
// Initial-parameter names that are not known, in name order.
std::vector<std::string> unknown_initial_parameter_names(
    const std::map<std::string, double>& initial, const std::map<std::string, double>& known);
// The first three or four entries of every member list long enough.
std::vector<std::array<std::uint64_t, 3>> leading_member_triples(
    std::span<const std::vector<std::uint64_t>> members);
std::vector<std::array<std::uint64_t, 4>> leading_member_quadruples(
    std::span<const std::vector<std::uint64_t>> members);

// Per-pair statistics of sampled bond lengths, ordered by pair.
std::vector<BondStatistic> bond_statistics_from_samples(
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>>&& samples);

}  // namespace kelm::cg
