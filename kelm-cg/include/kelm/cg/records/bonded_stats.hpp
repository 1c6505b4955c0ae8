#pragma once
// Bonded reference statistics of a mapped CG model: one record per bond
// (nm), angle and dihedral (degrees), their JSON forms, and the reduction of
// per-term samples to them (circular statistics for dihedrals).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"

namespace kelm::cg {

struct BondStatistic {
  std::uint64_t bead_i = 0, bead_j = 0;
  double mean = 0.0, std = 0.0;
  std::uint64_t samples = 0;
  friend bool operator==(const BondStatistic&, const BondStatistic&) = default;
};

struct AngleStatistic {
  std::uint64_t bead_i = 0, bead_j = 0, bead_k = 0;
  double mean_deg = 0.0, std_deg = 0.0;
  std::uint64_t samples = 0;
  friend bool operator==(const AngleStatistic&, const AngleStatistic&) = default;
};

struct DihedralStatistic {
  std::uint64_t bead_i = 0, bead_j = 0, bead_k = 0, bead_l = 0;
  double mean_deg = 0.0, std_deg = 0.0;
  std::uint64_t samples = 0;
  friend bool operator==(const DihedralStatistic&, const DihedralStatistic&) = default;
};

struct BondedReferenceStats {
  std::vector<BondStatistic> bonds;
  std::vector<AngleStatistic> angles;
  std::vector<DihedralStatistic> dihedrals;
};

// Pretty object, keys in declaration order, appended to `out`.
void bond_stat_write_json(const BondStatistic& s, std::string& out);
// Generic values: keys sorted; non-finite floats print as null.
common::JsonValue bond_stat_to_json(const BondStatistic& s);
common::JsonValue angle_stat_to_json(const AngleStatistic& s);
common::JsonValue dihedral_stat_to_json(const DihedralStatistic& s);

using BondSamples = std::map<std::array<std::uint64_t, 2>, std::vector<double>>;
using AngleSamples = std::map<std::array<std::uint64_t, 3>, std::vector<double>>;
using DihedralSamples = std::map<std::array<std::uint64_t, 4>, std::vector<double>>;

std::vector<BondStatistic> cg_summarize_bond_samples(BondSamples&& bonds);
BondedReferenceStats cg_summarize_bonded_samples(BondSamples&& bonds, AngleSamples&& angles,
                                                 DihedralSamples&& dihedrals);

}  // namespace kelm::cg
