#include "plans/geometry_support.hpp"

#include <fmt/format.h>

namespace sylo::py {

namespace {

template <class F>
void for_each_item(PyObject* o, F&& f) {
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  Ref it(PyObject_GetIter(o));
  if (!it) throw PyErrSet{};
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref hold(item);
    f(item);
  }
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

std::vector<std::array<core::Selection, 4>> selection_groups_arg(const char* name, PyObject* o) {
  return with_arg(name, [&] {
    std::vector<std::array<core::Selection, 4>> out;
    for_each_item(o, [&](PyObject* item) {
      if (!PyTuple_Check(item)) refuse_conversion(item, "tuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(item);
      if (n != 4) throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 4, n));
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

core::Selection index_selection(std::string text, std::vector<std::uint32_t> indices) {
  return core::selection_from_indices(std::move(text), std::move(indices));
}

}  // namespace sylo::py
