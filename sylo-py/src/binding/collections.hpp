// Small list builders shared by the Python layer's classes and converters.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/common.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/svg_points.hpp"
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
using kelm::common::svg_polyline_points;

// Names of the catalog fields whose semantic type is "selection" or "mask",
// in the field map's order. Map: (name, spec) pairs with spec.semantic_type.
template <class FieldMap>
std::vector<std::string> catalog_selection_fields(const FieldMap& fields) {
  std::vector<std::string> out;
  for (const auto& [name, spec] : fields) {
    const auto& t = spec.semantic_type;
    if (t && (*t == "selection" || *t == "mask")) out.push_back(name);
  }
  return out;
}

template <class Entries>
std::vector<std::string> catalog_entry_names(const Entries& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

template <class Entries>
std::vector<kelm::common::JsonValue> catalog_entry_name_values(const Entries& entries) {
  std::vector<kelm::common::JsonValue> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(std::string(e.name));
  return out;
}

std::vector<std::string> strs_to_strings(const std::vector<std::string_view>& texts);

// One line plot per field (a field named "..." gives none): y from the
// field, x from the output's first field, the description or the field's
// humanised name as title. Rec has plot_type, x, y, title; the axis builder
// and the humaniser come from the contract layer.
template <class Rec, class AxisFn, class HumanizeFn>
std::vector<Rec> contract_line_plot_recommendations(const std::vector<std::string>& fields,
                                                    const std::string& first_field,
                                                    const std::optional<std::string>& description,
                                                    AxisFn&& axis_from_field,
                                                    HumanizeFn&& humanize) {
  std::vector<Rec> out;
  for (const auto& f : fields) {
    if (f == "...") continue;
    Rec r{};
    r.plot_type = "line";
    r.x = axis_from_field(first_field);
    r.y = axis_from_field(f);
    r.title = description ? *description : humanize(f);
    out.push_back(std::move(r));
  }
  return out;
}

// Element-wise conversions of NumPy views (any strides, logical order).
std::vector<double> scaled_f64_copy(PyObject* f64_array, double factor);
std::vector<double> f32_view_to_f64(PyObject* f32_array_1d);
std::vector<float> f64_view_to_optional_f32(PyObject* f64_array_1d);
std::vector<float> f32_view_to_optional_f32(PyObject* f32_array_1d);

std::vector<float> f32_values_div_1000(std::vector<float> v);
std::vector<float> f32_values_times_100(std::vector<float> v);
std::vector<std::uint32_t> indices_to_u32(const std::vector<std::uint64_t>& v);
std::vector<float> f64_vec_to_f32(const std::vector<double>& v);
std::vector<std::string> u32_list_to_texts(const std::vector<std::uint32_t>& v);
std::vector<std::string> i32_list_to_texts(const std::vector<std::int32_t>& v);

}  // namespace sylo::py
