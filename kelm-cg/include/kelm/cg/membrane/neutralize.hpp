#pragma once
// Counter-ions and salt adjustments that balance the charge of a build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct IonComponent {
  std::string name;
  float ratio = 1.0f;
  std::int32_t charge_e = 0;
};

struct IonPolicy {
  bool neutralize = false;
  std::string salt_method = "add";
  float salt_molarity_mol_l = 0.15f;
  std::string cation = "Na+";
  std::string anion = "Cl-";
  std::int32_t cation_charge_e = 1;
  std::int32_t anion_charge_e = -1;
  std::vector<IonComponent> cations;
  std::vector<IonComponent> anions;
};

// The typed policy of an `environment.ions` value as the reader fills it.
IonPolicy ion_policy_from_value(const common::JsonValue& v);

struct NeutralizationSummary {
  std::string salt_method = "add";
  bool enabled = false;
  std::optional<std::string> counterion;
  std::uint64_t counterion_count = 0;
  std::optional<std::int32_t> counterion_charge_e;
  std::int64_t cation_delta = 0;
  std::int64_t anion_delta = 0;
  std::optional<float> residual_charge_e;
};

NeutralizationSummary build_neutralize_counts(const IonPolicy& policy,
                                              std::optional<float> net_charge);

struct ZoneNeutralization {
  std::optional<std::string> counterion;
  std::int64_t cation_delta = 0;
  std::int64_t anion_delta = 0;
  std::optional<std::int32_t> counterion_charge_e;
};

// Species entries use `name`, `ratio` and `charge_e`.
ZoneNeutralization zone_neutralize_counts(const IonPolicy& policy,
                                          std::span<const IonComponent> cations,
                                          std::span<const IonComponent> anions, float charge);

// Spreads a signed delta over the counts one unit at a time, each unit to
// the species furthest from its ratio share.
void distribute_ion_delta(std::span<std::int64_t> counts, std::span<const IonComponent> species,
                          std::int64_t delta);

}  // namespace kelm::cg
