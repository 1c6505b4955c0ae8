/*
 * Index lookups and small numeric conversions that other plan code can share. The functions keep
 * no state and return fresh vectors. Output follows input order, but the position searches drop
 * entries that do not qualify, so their results can be shorter than the input.
 */
#include "sylo/engine/plans/collections.hpp"

#include <unordered_map>

namespace sylo::engine {

std::vector<std::size_t> positions_of_value(std::span<const std::uint64_t> types,
                                            std::uint64_t target) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i] == target) out.push_back(i);
  return out;
}

// Maps each source value to the index of its first occurrence in lookup. Values absent from lookup
// are skipped, so output position k need not belong to source[k]: lookup {7, 9, 7} with source {9,
// 4, 7} gives {1, 0}.
std::vector<std::uint32_t> positions_in_list(std::span<const std::uint32_t> source,
                                             std::span<const std::uint32_t> lookup) {
  std::unordered_map<std::uint32_t, std::uint32_t> first;
  first.reserve(lookup.size());
  // try_emplace leaves an existing key alone, which is what makes the earliest duplicate win.
  for (std::size_t i = 0; i < lookup.size(); ++i)
    first.try_emplace(lookup[i], static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> out;
  out.reserve(source.size());
  for (const std::uint32_t v : source)
    if (auto it = first.find(v); it != first.end()) out.push_back(it->second);
  return out;
}

// Output slot k belongs to selection[k], duplicates included. The first atom without a layout
// entry fails the whole call, and first_selection only picks which selection the message names.
core::TrajResult<std::vector<std::uint64_t>> io_layout_slots(
    std::span<const std::uint32_t> selection, const std::map<std::uint32_t, std::uint64_t>& layout,
    bool first_selection) {
  std::vector<std::uint64_t> out;
  out.reserve(selection.size());
  for (const std::uint32_t a : selection) {
    auto it = layout.find(a);
    if (it == layout.end())
      return core::traj_fail(
          core::TrajError::invalid(first_selection ? "pairdist io layout missing sel_a index"
                                                   : "pairdist io layout missing sel_b index"));
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::size_t> positions_not_in_set(std::span<const std::uint32_t> keys,
                                              const std::unordered_set<std::uint32_t>& set) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!set.contains(keys[i])) out.push_back(i);
  return out;
}

std::vector<double> group_inverse_masses(std::span<const std::vector<std::uint64_t>> groups,
                                         std::span<const double> masses) {
  std::vector<double> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // Negative zero is the exact additive identity. It also fails the s > 0.0 test below, so an
    // empty or massless group gets 0.0 instead of an infinite inverse. Masses 12 and 4 give 1/16 =
    // 0.0625.
    double s = -0.0;
    for (const std::uint64_t a : g) s += masses[static_cast<std::size_t>(a)];
    out.push_back(s > 0.0 ? 1.0 / s : 0.0);
  }
  return out;
}

// Takes over the storage of sums and leaves the caller's vector empty, so a second call has
// nothing left to divide.
std::vector<double> divide_by_frames(std::vector<double>& sums, std::uint64_t frames) {
  std::vector<double> out = std::move(sums);
  sums = {};
  const double n = static_cast<double>(frames);
  for (double& x : out) x /= n;
  return out;
}

// Indices are used unchecked, so the caller must have bounded them by frame.size().
std::vector<std::array<double, 3>> scaled_positions(std::span<const std::uint32_t> indices,
                                                    std::span<const core::Float4> frame,
                                                    double length_scale) {
  std::vector<std::array<double, 3>> out;
  out.reserve(indices.size());
  for (const std::uint32_t i : indices) {
    const core::Float4& r = frame[i];
    out.push_back({static_cast<double>(r.x) * length_scale, static_cast<double>(r.y) * length_scale,
                   static_cast<double>(r.z) * length_scale});
  }
  return out;
}

std::vector<float> hist_bin_centers(double min, double max, std::size_t n) {
  std::vector<float> out;
  if (n == 0) return out;
  out.reserve(n);
  const double width = (max - min) / static_cast<double>(n);
  // Adding 0.5 selects the middle of a bin: min 0, max 10, n 5 gives width 2 and centres 1, 3, 5,
  // 7, 9. Narrowing to float comes last.
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * width + min));
  return out;
}

}  // namespace sylo::engine
