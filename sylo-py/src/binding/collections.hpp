// Small list builders shared by the Python layer's classes and converters.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sylo/core/interner.hpp"
#include "sylo/core/selection.hpp"

namespace sylo::py {

using IndexLists = std::vector<std::vector<std::uint32_t>>;

// Selections built from index lists ("__indices__"), walked in step; the
// result is as long as the shortest input.
std::vector<std::pair<core::Selection, core::Selection>> py_index_selection_pairs(IndexLists a,
                                                                                  IndexLists b);
std::vector<std::tuple<core::Selection, core::Selection, core::Selection>>
py_index_selection_triples(IndexLists a, IndexLists b, IndexLists c);

std::vector<std::string> py_parse_salt_bridge_pair_class(const std::vector<std::uint8_t>& codes);
std::vector<float> counts_to_fractions(const std::vector<std::uint64_t>& counts,
                                       std::uint64_t total);
std::vector<std::uint32_t> gather_by_indices(const std::vector<std::uint32_t>& values,
                                             const std::vector<std::size_t>& indices);
std::vector<std::uint32_t> intern_upper_all(core::StringInterner& interner,
                                            const std::vector<std::string>& texts);
std::vector<std::string> names_missing_from_set(const std::vector<std::string>& names,
                                                const std::vector<std::string>& sorted_set);
// Words split at Unicode white space, first character upper-cased (full mapping).
std::vector<std::string> title_case_words(std::string_view text);
std::vector<std::string> svg_polyline_points(const std::vector<double>& x,
                                             const std::vector<double>& y, std::size_t begin,
                                             std::size_t end, double left, double x_min,
                                             double x_max, double width, double top,
                                             double y_min, double y_max, double height);

std::vector<float> f32_values_div_1000(std::vector<float> v);
std::vector<float> f32_values_times_100(std::vector<float> v);
std::vector<std::uint32_t> indices_to_u32(const std::vector<std::uint64_t>& v);
std::vector<float> f64_vec_to_f32(const std::vector<double>& v);
std::vector<std::string> u32_list_to_texts(const std::vector<std::uint32_t>& v);
std::vector<std::string> i32_list_to_texts(const std::vector<std::int32_t>& v);

}  // namespace sylo::py
