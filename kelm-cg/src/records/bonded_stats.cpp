/*
 * Reduces raw bond, angle and dihedral samples to a mean, a spread and a sample count per bead
 * tuple, and converts those records to JSON. Bonds and angles use ordinary statistics, while
 * dihedrals need circular ones because their values wrap around. The summarizing functions consume
 * their input and free each sample list once it is reduced.
 */
#include "kelm/cg/records/bonded_stats.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {

namespace {

using common::JsonObject;
using common::JsonValue;

struct MeanStd {
  double mean, std;
};

// Divides by n, not n - 1, so samples 1 and 3 give mean 2 and deviation 1, and a single sample
// gives 0. Callers must skip empty lists, which would divide zero by zero.
MeanStd population(const std::vector<double>& x) {
  const double n = static_cast<double>(x.size());
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / n;
  double sq = 0.0;
  for (double v : x) sq += (v - mean) * (v - mean);
  return {mean, std::sqrt(sq / n)};
}

// Orders top-level keys by plain string comparison, so "samples" comes before "std" whatever order
// the caller lists them in.
JsonValue sorted(JsonObject o) {
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return JsonValue(std::move(o));
}

}  // namespace

// Appends to out and passes the fields in the listed order, without the key sort that
// bond_stat_to_json applies.
void bond_stat_write_json(const BondStatistic& s, std::string& out) {
  out += common::json_write_pretty(JsonValue(JsonObject{{"bead_i", JsonValue(s.bead_i)},
                                                        {"bead_j", JsonValue(s.bead_j)},
                                                        {"mean", JsonValue(s.mean)},
                                                        {"std", JsonValue(s.std)},
                                                        {"samples", JsonValue(s.samples)}}));
}

JsonValue bond_stat_to_json(const BondStatistic& s) {
  return sorted({{"bead_i", JsonValue(s.bead_i)},
                 {"bead_j", JsonValue(s.bead_j)},
                 {"mean", JsonValue(s.mean)},
                 {"std", JsonValue(s.std)},
                 {"samples", JsonValue(s.samples)}});
}

JsonValue angle_stat_to_json(const AngleStatistic& s) {
  return sorted({{"bead_i", JsonValue(s.bead_i)},
                 {"bead_j", JsonValue(s.bead_j)},
                 {"bead_k", JsonValue(s.bead_k)},
                 {"mean_deg", JsonValue(s.mean_deg)},
                 {"std_deg", JsonValue(s.std_deg)},
                 {"samples", JsonValue(s.samples)}});
}

JsonValue dihedral_stat_to_json(const DihedralStatistic& s) {
  return sorted({{"bead_i", JsonValue(s.bead_i)},
                 {"bead_j", JsonValue(s.bead_j)},
                 {"bead_k", JsonValue(s.bead_k)},
                 {"bead_l", JsonValue(s.bead_l)},
                 {"mean_deg", JsonValue(s.mean_deg)},
                 {"std_deg", JsonValue(s.std_deg)},
                 {"samples", JsonValue(s.samples)}});
}

std::vector<BondStatistic> cg_summarize_bond_samples(BondSamples&& bonds) {
  BondSamples in = std::move(bonds);
  std::vector<BondStatistic> out;  // map order is the (bead_i, bead_j) order
  for (auto& [key, x] : in) {
    if (x.empty()) continue;
    auto [mean, sd] = population(x);
    out.push_back({key[0], key[1], mean, sd, x.size()});
    // Swapping with an empty vector releases the memory at once; clear() would keep the capacity
    // until the map is destroyed.
    std::vector<double>().swap(x);
  }
  return out;
}

// Keys without samples leave no record, so the results can be shorter than the input maps. Each
// list follows the key order of its map.
BondedReferenceStats cg_summarize_bonded_samples(BondSamples&& bonds, AngleSamples&& angles,
                                                 DihedralSamples&& dihedrals) {
  BondedReferenceStats stats;
  stats.bonds = cg_summarize_bond_samples(std::move(bonds));
  AngleSamples a = std::move(angles);
  for (auto& [key, x] : a) {
    if (x.empty()) continue;
    auto [mean, sd] = population(x);
    stats.angles.push_back({key[0], key[1], key[2], mean, sd, x.size()});
    std::vector<double>().swap(x);
  }
  constexpr double kDegToRad = 0.017453292519943295;
  constexpr double kRadToDeg = 57.29577951308232;
  DihedralSamples d = std::move(dihedrals);
  for (auto& [key, x] : d) {
    if (x.empty()) continue;
    // Each angle is averaged as a unit vector. For 170 and -170 degrees the sines cancel and the
    // mean cosine is about -0.985, so the mean is 180, where a plain average would give 0.
    double s = 0.0, c = 0.0;
    for (double v : x) s += std::sin(v * kDegToRad);
    for (double v : x) c += std::cos(v * kDegToRad);
    const double inv = 1.0 / static_cast<double>(x.size());
    const double ms = s * inv, mc = inv * c;
    // r is the length of the mean vector, 1 when all samples agree. Rounding above 1 would put a
    // negative number under the square root below, and 0 would make the logarithm infinite; the
    // lower bound caps the deviation at about 426 degrees. For the samples 170 and -170 it comes
    // to about 10 degrees.
    const double r = std::min(std::max(std::sqrt(mc * mc + ms * ms), 1e-12), 1.0);
    stats.dihedrals.push_back({key[0], key[1], key[2], key[3], std::atan2(ms, mc) * kRadToDeg,
                               std::sqrt(-2.0 * std::log(r)) * kRadToDeg, x.size()});
    std::vector<double>().swap(x);
  }
  return stats;
}

}  // namespace kelm::cg
