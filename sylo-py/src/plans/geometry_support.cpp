/*
 * Turns Python arguments into the nested index, position and selection groups that plan
 * constructors take, and a finished trajectory output into a result dictionary. The group readers
 * share one loop, which hands each item to a callback and lets a refusal leave as a C++ exception.
 * The dictionary builder takes the output over, checks its sizes and only then moves the buffers
 * into arrays.
 */
#include "plans/geometry_support.hpp"

#include <fmt/format.h>

#include <limits>

namespace sylo::py {

namespace {

template <class F>
void for_each_item(PyObject* o, F&& f) {
  // A str passes PySequence_Check too, so it has to be refused first, or its characters would be
  // read as items.
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  Ref it(PyObject_GetIter(o));
  if (!it) throw PyErrSet{};
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref hold(item);
    f(item);
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells a
  // failed iteration from a finished one.
  if (PyErr_Occurred()) throw PyErrSet{};
}

}  // namespace

std::vector<std::vector<std::uint32_t>> index_groups_arg(const char* name, PyObject* o) {
  return with_arg(name, [&] {
    std::vector<std::vector<std::uint32_t>> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(to_u32_vec(item)); });
    return out;
  });
}

std::vector<std::vector<std::uint64_t>> position_groups(PyObject* o) {
  std::vector<std::vector<std::uint64_t>> out;
  for_each_item(o, [&](PyObject* item) { out.push_back(to_u64_vec(item)); });
  return out;
}

std::vector<std::array<core::Selection, 4>> selection_groups_arg(const char* name, PyObject* o) {
  return with_arg(name, [&] {
    std::vector<std::array<core::Selection, 4>> out;
    for_each_item(o, [&](PyObject* item) {
      if (!PyTuple_Check(item)) refuse_conversion(item, "tuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(item);
      if (n != 4)
        throw_value_error(
            fmt::format("expected tuple of length {}, but got tuple of length {}", 4, n));
      std::array<core::Selection, 4> g;
      for (Py_ssize_t k = 0; k < 4; ++k) {
        auto u = use_instance<PySelectionClass>(PyTuple_GET_ITEM(item, k));
        g[static_cast<std::size_t>(k)] = core::Selection(*u);
      }
      out.push_back(std::move(g));
    });
    return out;
  });
}

Ref trajectory_dict(engine::PlanOutput&& out) {
  auto* t = std::get_if<engine::out::Trajectory>(&out);
  if (!t) unexpected_output();
  engine::out::Trajectory tr = std::move(*t);
  const std::size_t n = tr.n_frames, atoms = tr.n_atoms;
  constexpr std::size_t max = std::numeric_limits<std::int64_t>::max();
  // Dividing first keeps the products from wrapping before they are compared. For 2 frames of 5
  // atoms, coords must hold 30 floats.
  if ((atoms != 0 && n > max / atoms) || n * atoms > max / 3 || tr.coords.size() != n * atoms * 3)
    throw_runtime_error("failed to build trajectory coords");
  Ref dict = checked(PyDict_New());
  const auto frames = static_cast<std::int64_t>(n);
  dict_set(dict.get(), "coords",
           vec_to_array(std::move(tr.coords), {frames, static_cast<std::int64_t>(atoms), 3}));
  std::vector<float> lengths;
  lengths.reserve(3 * n);
  // One frame without orthorhombic edges turns the whole box entry into None, and so does a
  // trajectory of zero frames.
  bool all = n != 0 && tr.box.size() == n;
  for (std::size_t f = 0; all && f < n; ++f) {
    const auto o = core::orthorhombic_edges(tr.box[f]);
    if (!o)
      all = false;
    else
      lengths.insert(lengths.end(), {o->lx, o->ly, o->lz});
  }
  if (all)
    dict_set(dict.get(), "box", vec_to_array(std::move(lengths), {frames, 3}));
  else
    dict_set(dict.get(), "box", Ref::borrow(Py_None));
  if (tr.time_ps.size() == n)
    dict_set(dict.get(), "time_ps", vec_to_array1(std::move(tr.time_ps)));
  else
    dict_set(dict.get(), "time_ps", Ref::borrow(Py_None));
  return dict;
}

core::Selection index_selection(std::string text, std::vector<std::uint32_t> indices) {
  return core::selection_from_indices(std::move(text), std::move(indices));
}

}  // namespace sylo::py
