// JSON documents to Python through Python's own `json` module, and the field
// readers that accept either a mapping or an object with attributes.
#pragma once
#include "binding/common.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelm/common/json.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::py {

Ref py_json_value_to_object(const kelm::common::JsonValue& value);
Ref py_json_loads(const std::string& text);
Ref py_get_required_field(PyObject* obj, const char* name);
std::optional<Ref> py_get_optional_field(PyObject* obj, const char* name);

// An atom-table column, as PySystem.atom_table() gives it and every reader
// of the table's keys (pack_write_output, PySystem.from_arrays) takes it:
// absent where the key is missing, None, or an empty sequence (the column a
// system does not have).
std::optional<Ref> py_get_column(PyObject* obj, const char* name);
// Why a column of `got` values does not fit `n` atoms, whose count the
// column `count_key` gives: "<got> values for <n> atoms (<count_key> has
// <n>); give one per atom[, or an empty list for none]".
std::string column_length_detail(std::size_t got, std::string_view count_key, std::size_t n,
                                 bool may_be_empty);

// The items of a sequence that is not a text (str or bytes), or nullopt.
std::optional<Ref> py_fast_sequence(PyObject* o);

// The atom table's reference cell: the box vectors a, b, c as the rows of a
// 3x3 matrix in Å, or None (absent) for no cell. A matrix of zeros is no
// cell, as engines store a frame without a box; anything else that is not
// three finite, independent vectors is refused naming `who`'s key "cell".
std::optional<std::array<float, 9>> py_table_cell(PyObject* table, std::string_view who);
// The cell as atom_table() gives it: three rows of three floats, or None.
Ref py_cell_value(const std::optional<std::array<float, 9>>& cell);
// A frame's box as such a cell: its vectors as rows; none for no box.
std::optional<std::array<float, 9>> box_cell_rows(const sylo::core::FrameBox& box);

}  // namespace sylo::py
