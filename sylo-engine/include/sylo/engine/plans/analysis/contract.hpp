#pragma once
// Common ground of the two-selection pair plans: the selected-atom layout,
// the 32-bit orthorhombic minimum image, histogram binning, and the checks
// every plan makes on a selected chunk.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"

namespace sylo::engine {

// Union of two selections (every index of `a` in order, then the indices of
// `b` not seen yet) and each selection's positions in it. Equal slots mean
// the same atom.
struct PairIoLayout {
  std::vector<std::uint32_t> io_selection;
  std::vector<std::uint64_t> a_slots;
  std::vector<std::uint64_t> b_slots;
};

PairIoLayout pair_io_layout(std::span<const std::uint32_t> sel_a,
                            std::span<const std::uint32_t> sel_b);

// Fills what every two-selection plan starts with: the IO layout, both
// selections (index lists shared) and the periodic flag. `name` names the
// plan in the allocation error.
template <class Plan>
core::TrajResult<void> pair_plan_start(Plan& plan, core::Selection sel_a, core::Selection sel_b,
                                       bool pbc, std::string_view name) {
  try {
    plan.layout = pair_io_layout(sel_a.view(), sel_b.view());
  } catch (...) {
    return core::traj_fail(
        core::TrajError::invalid(std::string(name) + " selection layout allocation failed"));
  }
  plan.sel_a = std::move(sel_a);
  plan.sel_b = std::move(sel_b);
  plan.pbc = pbc;
  return {};
}

// Two selections are the same selection when they share one index list.
inline bool same_selection(const core::Selection& a, const core::Selection& b) noexcept {
  return a.indices == b.indices;
}

// Rounds halves away from zero, like std::round, in a form the compiler can
// vectorise (trunc plus a correction; x - trunc(x) is exact in binary floats).
inline float round_half_away(float x) noexcept {
  const float t = std::trunc(x);
  const float f = x - t;
  const float step = std::fabs(f) >= 0.5f ? std::copysign(1.0f, x) : 0.0f;
  return t + step;
}

// d - L * round(d / L) in 32-bit floats; lengths that are not positive and
// finite leave the component as it is.
inline float min_image_component(float d, float len) noexcept {
  return d - len * round_half_away(d / len);
}

// Box lengths used for periodic images: zero marks an axis without images.
struct PbcLengths {
  float lx = 0.0f, ly = 0.0f, lz = 0.0f;
};
inline bool usable_length(float len) noexcept { return len > 0.0f && std::isfinite(len); }
inline PbcLengths pbc_lengths_of(const core::FrameBox::Orthorhombic& o) noexcept {
  return {usable_length(o.lx) ? o.lx : 0.0f, usable_length(o.ly) ? o.ly : 0.0f,
          usable_length(o.lz) ? o.lz : 0.0f};
}

// Distance between p (side a) and q (side b) as the pair plans take it:
// 32-bit difference, optional per-axis minimum image, Euclidean norm (xy only
// when planar).
inline float pair_distance(const core::Float4& p, const core::Float4& q, const PbcLengths* pbc,
                           bool planar = false) noexcept {
  float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
  if (pbc) {
    if (pbc->lx != 0.0f) dx = min_image_component(dx, pbc->lx);
    if (pbc->ly != 0.0f) dy = min_image_component(dy, pbc->ly);
    if (pbc->lz != 0.0f) dz = min_image_component(dz, pbc->lz);
  }
  const float d2 = planar ? dx * dx + dy * dy : dx * dx + dy * dy + dz * dz;
  return std::sqrt(d2);
}

// trunc(v) as an unsigned 64-bit bin index: negative values and NaN give 0,
// values at or beyond 2^64 the largest index.
inline std::uint64_t saturating_bin(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// True when some index occurs twice (lists made from raw indices may repeat).
bool has_repeated_index(std::span<const std::uint32_t> indices);

// Bin centres i * w + 0.5 * w in 32-bit floats.
std::vector<float> pair_bin_centers(std::size_t bins, float w);

// Fails with "<name> selected chunk does not match expected IO selection"
// unless `given` equals `expected` element by element.
core::TrajResult<void> check_selected_io(std::string_view name,
                                         std::span<const std::uint32_t> given,
                                         std::span<const std::uint32_t> expected);

// Vector of n zeros; failure to allocate becomes an error instead of an
// exception crossing the library boundary.
template <class T>
core::TrajResult<void> assign_zeros(std::vector<T>& v, std::uint64_t n, std::string_view name) {
  try {
    v.assign(static_cast<std::size_t>(n), T{});
  } catch (...) {
    return core::traj_fail(
        core::TrajError::invalid(std::string(name) + " histogram allocation failed"));
  }
  return {};
}

// The pair rule of the distance-distribution and extrema plans, by brute
// force: i-th atom of a against j-th of b; with `unique` only j > i; without
// it a pair of one atom with itself is skipped when both sides are the same
// selection. Calls f(distance) in order of a, then b.
template <class F>
void for_each_rule_pair(std::span<const core::Float4> frame, std::span<const std::uint32_t> a_pos,
                        std::span<const std::uint32_t> b_pos, std::span<const std::uint32_t> a_atom,
                        std::span<const std::uint32_t> b_atom, bool same, bool unique,
                        const PbcLengths* box, F&& f) {
  for (std::size_t i = 0; i < a_pos.size(); ++i) {
    const core::Float4& p = frame[a_pos[i]];
    for (std::size_t j = unique ? i + 1 : 0; j < b_pos.size(); ++j) {
      if (!unique && same && a_atom[i] == b_atom[j]) continue;
      f(pair_distance(p, frame[b_pos[j]], box));
    }
  }
}

// Option texts of the pair plans' constructors; the error is the message.
// pbc: exactly "orthorhombic" (true) or "none" (false).
[[nodiscard]] std::expected<bool, std::string> parse_pbc_option(std::string_view text);
// dimension, any ASCII case: "3d" or "xyz" (false), "xy" (true: planar).
[[nodiscard]] std::expected<bool, std::string> parse_rdf_dimension(std::string_view text);
// mode, any ASCII case: "min"/"minimum" (false), "max"/"maximum" (true).
[[nodiscard]] std::expected<bool, std::string> parse_pair_extrema_mode(std::string_view text);
// bins and r_max of a fixed-bin histogram as its constructor takes them:
// at most kMaxHistogramBins bins, r_max finite and above zero.
[[nodiscard]] std::expected<void, std::string> check_fixed_histogram(std::string_view name,
                                                                     std::uint64_t bins,
                                                                     double r_max);

}  // namespace sylo::engine
