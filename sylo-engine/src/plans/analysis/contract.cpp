/*
 * Holds small helpers shared by analysis plans: index layouts and bin centres for pair
 * calculations, and checks that turn option text or sizes into a value or an error message. They
 * keep no state, and bad input comes back as an error value for the caller to pass on.
 */
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace sylo::engine {

// Merges two selections into one read list without duplicates and records where each atom landed.
// For a = {5, 7} and b = {7, 9} the list is {5, 7, 9}, with slots {0, 1} for a and {1, 2} for b.
// Atoms keep first-seen order, a before b.
PairIoLayout pair_io_layout(std::span<const std::uint32_t> sel_a,
                            std::span<const std::uint32_t> sel_b) {
  PairIoLayout out;
  std::map<std::uint32_t, std::uint64_t> slot;
  auto place = [&](std::uint32_t idx) {
    // The candidate slot is the list size before the push, so a new atom gets the position it is
    // about to take and a known one keeps its old slot.
    auto [it, fresh] = slot.try_emplace(idx, out.io_selection.size());
    if (fresh) out.io_selection.push_back(idx);
    return it->second;
  };
  out.a_slots.reserve(sel_a.size());
  out.b_slots.reserve(sel_b.size());
  for (std::uint32_t i : sel_a) out.a_slots.push_back(place(i));
  for (std::uint32_t j : sel_b) out.b_slots.push_back(place(j));
  return out;
}

// Sorts a copy so that equal indices become neighbours; the caller's order is untouched.
bool has_repeated_index(std::span<const std::uint32_t> indices) {
  std::vector<std::uint32_t> v(indices.begin(), indices.end());
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) != v.end();
}

// Bin i covers i*w to (i+1)*w, so a width of 0.5 gives centres 0.25, 0.75, 1.25.
std::vector<float> pair_bin_centers(std::size_t bins, float w) {
  std::vector<float> r(bins);
  for (std::size_t i = 0; i < bins; ++i) r[i] = static_cast<float>(i) * w + 0.5f * w;
  return r;
}

// Order matters as well as content, because plans address the chunk's atoms by position.
core::TrajResult<void> check_selected_io(std::string_view name,
                                         std::span<const std::uint32_t> given,
                                         std::span<const std::uint32_t> expected) {
  if (given.size() != expected.size() || !std::equal(given.begin(), given.end(), expected.begin()))
    return core::traj_fail(core::TrajError::mismatch(
        fmt::format("{} selected chunk does not match expected IO selection", name)));
  return {};
}

namespace {
using core::ascii_lower;
}  // namespace

// Matches the exact spelling, unlike the two parsers below, which ignore case. True means
// orthorhombic.
std::expected<bool, std::string> parse_pbc_option(std::string_view text) {
  if (text == "orthorhombic") return true;
  if (text == "none") return false;
  return std::unexpected(std::string("pbc must be 'orthorhombic' or 'none'"));
}

std::expected<bool, std::string> parse_rdf_dimension(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "3d" || t == "xyz") return false;
  if (t == "xy") return true;
  return std::unexpected(std::string("rdf dimension must be '3d' or 'xy'"));
}

// True selects the maximum, false the minimum.
std::expected<bool, std::string> parse_pair_extrema_mode(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "min" || t == "minimum") return false;
  if (t == "max" || t == "maximum") return true;
  return std::unexpected(std::string("pairdist mode must be 'min' or 'max'"));
}

std::expected<void, std::string> check_fixed_histogram(std::string_view name, std::uint64_t bins,
                                                       double r_max) {
  if (auto p = given_bins_problem(name, "bins", bins)) return std::unexpected(std::move(*p));
  if (!std::isfinite(r_max) || !(r_max > 0.0))
    return std::unexpected(fmt::format("{} r_max must be finite and positive", name));
  return {};
}

}  // namespace sylo::engine
