#pragma once
// The charge-manifest document ("kelm-build.charge-manifest.v1") and the
// small charge computations shared by the builders. Charges are in
// elementary charges, held as 32-bit floats.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::common {

// A net charge and where it came from.
struct NetChargeSource {
  std::string source;
  float net_charge = 0.0f;
  friend bool operator==(const NetChargeSource&, const NetChargeSource&) = default;
};

struct ChargeAtom {
  std::uint64_t index = 0;
  float charge_e = 0.0f;
  friend bool operator==(const ChargeAtom&, const ChargeAtom&) = default;
};

struct ChargeManifest {
  std::string schema_version = "kelm-build.charge-manifest.v1";
  std::optional<std::string> solute_path;
  std::optional<std::string> topology_ref;
  std::optional<std::string> source_topology_ref;
  std::optional<std::string> target_topology_ref;
  std::optional<std::string> forcefield_ref;
  std::optional<std::string> charge_derivation;
  std::optional<float> net_charge_e;
  std::optional<std::uint64_t> atom_count;
  std::optional<JsonValue> partial_charges;  // held as read
  std::optional<std::vector<ChargeAtom>> atom_charges;
  std::optional<float> head_charge_e;
  std::optional<float> repeat_charge_e;
  std::optional<float> tail_charge_e;
  friend bool operator==(const ChargeManifest&, const ChargeManifest&) = default;
};

std::string default_charge_manifest_schema_version();

// Decodes a manifest from JSON text (object or array form); the error
// carries the reader's message and position.
[[nodiscard]] std::expected<ChargeManifest, JsonReadError> charge_manifest_from_json(
    std::string_view text);
// "unsupported charge manifest version '{}'" unless the id is accepted.
[[nodiscard]] std::expected<void, std::string> charge_manifest_check_version(
    const ChargeManifest& manifest);
// Reads, decodes and checks a manifest file.
[[nodiscard]] std::expected<ChargeManifest, std::string> read_charge_manifest_file(
    const std::string& path);
// The document as a JSON object, keys in declared order, absent keys left out.
JsonValue charge_manifest_to_json(const ChargeManifest& manifest);

std::optional<NetChargeSource> charge_manifest_net_charge(const ChargeManifest& manifest);
std::vector<std::string> charge_manifest_fields(const ChargeManifest& manifest);

// How far a declared net charge and the summed charges of a topology may lie
// apart and still be one set of charges (e).
inline constexpr float kChargeAgreementTolerance = 0.01f;

float sum_charges(std::span<const float> charges);
bool charges_match_net_charge(float net_charge, std::span<const float> charges, float tolerance);
std::optional<std::vector<float>> distribute_net_charge(float net_charge, std::uint64_t count);

struct ComponentCharge {
  std::optional<float> charge_per_copy;
  std::uint64_t copies = 0;
};
std::optional<float> total_molecule_charge(std::span<const ComponentCharge> components);

}  // namespace kelm::common
