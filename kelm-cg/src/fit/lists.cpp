/*
 * List conversions for the fitting code: bond statistics from targets or raw samples, scaled
 * distances, names absent from a known set, and bead tuples cut to a fixed size. Results follow
 * input order, except that bond_statistics_from_samples sorts and also empties its input map.
 * Entries that do not qualify are skipped without notice, so a result can be shorter than its
 * input.
 */
#include "kelm/cg/fit/lists.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {

// Takes mean, spread and sample count from the target as they stand, for its first two beads.
std::vector<BondStatistic> bond_stats_from_targets(
    std::span<const ReferenceDistributionTarget> targets) {
  std::vector<BondStatistic> out;
  for (const auto& t : targets)
    if (t.beads.size() >= 2) out.push_back({t.beads[0], t.beads[1], t.mean, t.std, t.samples});
  return out;
}

// Divides by n, so samples 1 and 3 give mean 2 and spread 1, and a single sample gives spread 0.
// Bonds without samples are skipped, since their mean would divide by zero.
std::vector<BondStatistic> bond_stats_from_samples(std::span<const SampledBond> bonds) {
  std::vector<BondStatistic> out;
  for (const auto& b : bonds) {
    if (b.samples.empty()) continue;
    const double n = static_cast<double>(b.samples.size());
    double sum = 0.0;
    for (double x : b.samples) sum += x;
    const double mean = sum / n;
    double ss = 0.0;
    for (double x : b.samples) ss += (x - mean) * (x - mean);
    out.push_back({b.bead_i, b.bead_j, mean, std::sqrt(ss / n), b.samples.size()});
  }
  return out;
}

std::vector<double> scaled_term_distances(std::span<const TermDistance> terms, std::uint8_t kind,
                                          double scale) {
  std::vector<double> out;
  for (const auto& t : terms)
    if (t.kind == kind) out.push_back(t.value * scale);
  return out;
}

// The views point into the strings of requested, which must outlive the result. A label requested
// twice is listed twice.
std::vector<std::string_view> unknown_class_labels(std::span<const std::string> requested,
                                                   const std::set<std::string>& existing) {
  std::vector<std::string_view> out;
  for (const auto& label : requested)
    if (!existing.contains(label)) out.emplace_back(label);
  return out;
}

std::vector<std::string> unknown_initial_parameter_names(
    const std::map<std::string, double>& initial, const std::map<std::string, double>& known) {
  std::vector<std::string> out;
  for (const auto& [name, value] : initial)
    if (!known.contains(name)) out.push_back(name);
  return out;
}

namespace {

// Skips members with fewer than K entries and cuts longer ones: with K = 3, {1, 2, 3, 4} becomes
// {1, 2, 3}.
template <std::size_t K>
std::vector<std::array<std::uint64_t, K>> leading(
    std::span<const std::vector<std::uint64_t>> members) {
  std::vector<std::array<std::uint64_t, K>> out;
  for (const auto& m : members) {
    if (m.size() < K) continue;
    std::array<std::uint64_t, K> t{};
    for (std::size_t i = 0; i < K; ++i) t[i] = m[i];
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<std::array<std::uint64_t, 3>> leading_member_triples(
    std::span<const std::vector<std::uint64_t>> members) {
  return leading<3>(members);
}
std::vector<std::array<std::uint64_t, 4>> leading_member_quadruples(
    std::span<const std::vector<std::uint64_t>> members) {
  return leading<4>(members);
}

std::vector<BondStatistic> bond_statistics_from_samples(
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<double>>&& samples) {
  std::vector<SampledBond> bonds;
  bonds.reserve(samples.size());
  // Moves the sample vectors out instead of copying them; the clear that follows leaves the caller
  // with an empty map.
  for (auto& [pair, xs] : samples) bonds.push_back({pair.first, pair.second, std::move(xs)});
  samples.clear();
  std::vector<BondStatistic> out = bond_stats_from_samples(bonds);
  // Ordered by pair whatever order the map iterates in.
  std::sort(out.begin(), out.end(), [](const BondStatistic& a, const BondStatistic& b) {
    return a.bead_i != b.bead_i ? a.bead_i < b.bead_i : a.bead_j < b.bead_j;
  });
  return out;
}

}  // namespace kelm::cg
