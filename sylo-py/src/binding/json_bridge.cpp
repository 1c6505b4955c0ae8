/*
 * Carries values between Python objects and C++: JSON in one direction, fields, columns and box
 * cells of caller-supplied tables in the other, and cells back again. Field readers build on one
 * lookup that clears Python's error and reports absence as nullopt, so callers decide whether a
 * gap matters. Refusals that the user must see are thrown as Python errors for the entry guard.
 * All of it calls the C API and so needs the interpreter lock held.
 */
#include "binding/json_bridge.hpp"

#include <cmath>

namespace sylo::py {

// Goes through text and lets Python's own parser build the objects. Sorted keys make the resulting
// dicts list their keys in the same order on each run.
Ref py_json_value_to_object(const kelm::common::JsonValue& value) {
  std::string text = kelm::common::json_write_compact(value, {.sort_keys = true});
  return py_json_loads(text);
}

Ref py_json_loads(const std::string& text) {
  Ref json = checked(PyImport_ImportModule("json"));
  Ref loads = checked(PyObject_GetAttrString(json.get(), "loads"));
  Ref arg = make_str(text);
  return checked(PyObject_CallOneArg(loads.get(), arg.get()));
}

namespace {
// Tries an attribute first, then an item, so objects and dicts both serve; an attribute wins over
// a key of the same name. The first error must be cleared before the second try, since C API calls
// should not run with an exception pending.
std::optional<Ref> lookup(PyObject* obj, const char* name) {
  if (PyObject* v = PyObject_GetAttrString(obj, name)) return Ref(v);
  PyErr_Clear();
  Ref key = make_str(name);
  if (PyObject* v = PyObject_GetItem(obj, key.get())) return Ref(v);
  PyErr_Clear();
  return std::nullopt;
}
}  // namespace

// A field that is present but None is returned as None; only a failed lookup raises.
Ref py_get_required_field(PyObject* obj, const char* name) {
  auto v = lookup(obj, name);
  if (!v) throw_runtime_error(fmt::format("pack result missing '{}'", name));
  return std::move(*v);
}

std::optional<Ref> py_get_optional_field(PyObject* obj, const char* name) {
  auto v = lookup(obj, name);
  if (v && v->get() == Py_None) return std::nullopt;
  return v;
}

// Treats a column of length zero like a missing one. Text and bytes are handed back unmeasured,
// leaving their reader to judge them.
std::optional<Ref> py_get_column(PyObject* obj, const char* name) {
  auto v = py_get_optional_field(obj, name);
  if (!v || PyUnicode_Check(v->get()) || PyBytes_Check(v->get())) return v;
  const Py_ssize_t len = PyObject_Length(v->get());
  if (len < 0) {
    PyErr_Clear();  // no length (an iterator): its reader decides
    return v;
  }
  if (len == 0) return std::nullopt;
  return v;
}

// For got = 1, count_key = "names" and n = 3 the text is "1 value for 3 atoms (names has 3); give
// one per atom".
std::string column_length_detail(std::size_t got, std::string_view count_key, std::size_t n,
                                 bool may_be_empty) {
  return fmt::format("{} value{} for {} atom{} ({} has {}); give one per atom{}", got,
                     got == 1 ? "" : "s", n, n == 1 ? "" : "s", count_key, n,
                     may_be_empty ? ", or an empty list for none" : "");
}

// Text and bytes are turned away because they would pass as sequences of characters or integers.
// The result is a list or tuple whose items are borrowed, so the returned Ref must outlive their
// use.
std::optional<Ref> py_fast_sequence(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return std::nullopt;
  PyObject* f = PySequence_Fast(o, "");
  if (!f) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Ref(f);
}

std::optional<std::array<float, 9>> py_table_cell(PyObject* table, std::string_view who) {
  auto v = py_get_optional_field(table, "cell");
  if (!v || v->get() == Py_None) return std::nullopt;
  // Always throws, which is why the code after each call may dereference the value just tested.
  const auto refuse = [&](std::string_view why) {
    throw_value_error(fmt::format(
        "{}: 'cell' must be None or the box vectors a, b and c as the rows of a 3x3 matrix in "
        "Angstrom: {}",
        who, why));
  };
  // Three items of a sequence (not a text), or nullopt.
  auto three = [](PyObject* o) -> std::optional<Ref> {
    auto items = py_fast_sequence(o);
    if (!items || PySequence_Fast_GET_SIZE(items->get()) != 3) return std::nullopt;
    return items;
  };
  auto rows = three(v->get());
  if (!rows) refuse("it is not three rows");
  std::array<double, 9> m{};
  for (Py_ssize_t r = 0; r < 3; ++r) {
    auto items = three(PySequence_Fast_GET_ITEM(rows->get(), r));
    if (!items) refuse(fmt::format("row {} is not three numbers", r));
    for (Py_ssize_t c = 0; c < 3; ++c) {
      PyObject* x = PySequence_Fast_GET_ITEM(items->get(), c);
      if (PyUnicode_Check(x) || PyBytes_Check(x) || !PyNumber_Check(x))
        refuse(fmt::format("row {} is not three numbers", r));
      const double d = PyFloat_AsDouble(x);
      // -1.0 is both a legal value and the error return, so only a pending exception tells them
      // apart.
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(fmt::format("row {} is not three numbers", r));
      }
      // The bound lies below the largest float, about 3.4e38, so the narrowing at the end cannot
      // give infinity.
      if (!std::isfinite(d) || std::fabs(d) > 3.0e38)
        refuse(fmt::format("row {} holds {}, not a finite length", r, d));
      m[static_cast<std::size_t>(3 * r + c)] = d;
    }
  }
  // Nine zeros mean no cell, as None does. This must come before the volume test, which would
  // refuse them.
  bool zero = true;
  for (double x : m) zero = zero && x == 0.0;
  if (zero) return std::nullopt;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  double la = 0, lb = 0, lc = 0;
  for (int k = 0; k < 3; ++k) {
    la += m[k] * m[k];
    lb += m[3 + k] * m[3 + k];
    lc += m[6 + k] * m[6 + k];
  }
  // Compares the volume with the product of the edge lengths, so the test does not depend on
  // scale: a 10 x 20 x 30 box gives 6000 against 6000. A single zero row gives 0 > 0, which is
  // false, and is refused. The absolute value lets left-handed vectors through.
  if (!(std::fabs(det) > 1e-9 * std::sqrt(la * lb * lc)))
    refuse("its three vectors lie in one plane (a cell of no volume)");
  std::array<float, 9> out{};
  for (std::size_t k = 0; k < 9; ++k) out[k] = static_cast<float>(m[k]);
  return out;
}

// Edge lengths go on the diagonal, while a triclinic box hands over its nine values as stored. Any
// other box gives nullopt.
std::optional<std::array<float, 9>> box_cell_rows(const sylo::core::FrameBox& box) {
  if (const auto* o = box.as_orthorhombic())
    return std::array<float, 9>{o->lx, 0, 0, 0, o->ly, 0, 0, 0, o->lz};
  if (const auto* t = box.as_triclinic()) return t->m;
  return std::nullopt;
}

// Writes the form py_table_cell reads: None, or three lists of three floats, with row 1, column 2
// taken from index 5.
Ref py_cell_value(const std::optional<std::array<float, 9>>& cell) {
  if (!cell) return Ref::borrow(Py_None);
  Ref rows = checked(PyList_New(3));
  for (Py_ssize_t r = 0; r < 3; ++r) {
    Ref row = checked(PyList_New(3));
    for (Py_ssize_t c = 0; c < 3; ++c)
      PyList_SET_ITEM(row.get(), c,
                      checked(PyFloat_FromDouble((*cell)[static_cast<std::size_t>(3 * r + c)])).release());
    PyList_SET_ITEM(rows.get(), r, row.release());
  }
  return rows;
}

}  // namespace sylo::py
