#pragma once
// Small list builders shared by plans of several families: gathers, position
// lookups, averages and bin centres. Each returns a new list in input order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/records.hpp"

namespace sylo::engine {

// values[i] for each i of `index`; callers build both from one selection.
template <class I, class T>
std::vector<T> gather_by_index(std::span<const I> index, std::span<const T> values) {
  std::vector<T> out;
  out.reserve(index.size());
  for (const I i : index) out.push_back(values[static_cast<std::size_t>(i)]);
  return out;
}

// Ascending positions of the entries equal to `target`.
std::vector<std::size_t> positions_of_value(std::span<const std::uint64_t> types,
                                            std::uint64_t target);

// For each source value its first position in `lookup`; absent values are
// skipped, so the result may be shorter than the source.
std::vector<std::uint32_t> positions_in_list(std::span<const std::uint32_t> source,
                                             std::span<const std::uint32_t> lookup);

// (entry, index) for the indices in [start, end), ascending.
template <class T>
std::vector<std::pair<T, std::size_t>> indexed_range_pairs(std::span<const T> entries,
                                                           std::size_t start, std::size_t end) {
  std::vector<std::pair<T, std::size_t>> out;
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.emplace_back(entries[i], i);
  return out;
}

// Slot of each selection atom in an IO layout; a missing atom fails with
// "pairdist io layout missing sel_a index" (first_selection) or "... sel_b index".
core::TrajResult<std::vector<std::uint64_t>> io_layout_slots(
    std::span<const std::uint32_t> selection, const std::map<std::uint32_t, std::uint64_t>& layout,
    bool first_selection);

// Copies of each entry's label text.
template <class E>
std::vector<std::string> record_labels(std::span<const E> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const E& e : entries) out.push_back(e.label);
  return out;
}

// Ascending positions of the keys not in `set`.
std::vector<std::size_t> positions_not_in_set(std::span<const std::uint32_t> keys,
                                              const std::unordered_set<std::uint32_t>& set);

// 1 / (sum of the group's masses) when that sum is positive, else 0.
std::vector<double> group_inverse_masses(std::span<const std::vector<std::uint64_t>> groups,
                                         std::span<const double> masses);

// Each sum divided by the frame count; the sums are drained.
std::vector<double> divide_by_frames(std::vector<double>& sums, std::uint64_t frames);

// (x, y, z) * length_scale of each listed atom, widened first.
std::vector<std::array<double, 3>> scaled_positions(std::span<const std::uint32_t> indices,
                                                    std::span<const core::Float4> frame,
                                                    double length_scale);

// n bin centres (i + 0.5) * (max - min) / n + min as 32-bit floats.
std::vector<float> hist_bin_centers(double min, double max, std::size_t n);

}  // namespace sylo::engine
