// A plan's representation: its class and the arguments it keeps for pickling.
#include "binding/classes.hpp"

namespace sylo::py {

namespace {

std::string repr_text(PyObject* v) {
  Ref r = checked(PyObject_Repr(v));
  Py_ssize_t size = 0;
  // The size is kept so that text with a NUL inside comes through whole. The buffer belongs to
  // `r`, so it is copied into the string before `r` lets go.
  const char* text = PyUnicode_AsUTF8AndSize(r.get(), &size);
  if (!text) throw_pending();
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

// Prints the arguments as the instance keeps them, so a reference given as a frame number shows as
// that number. Without a kept tuple of three the result is just `Name()`.
PyObject* plan_repr(PyObject* self) {
  return guard([&] {
    std::string text = fmt::format("{}(", Py_TYPE(self)->tp_name);
    // `pkg.Name(` becomes `Name(`; a type name without a dot stays as it is.
    if (auto dot = text.rfind('.', text.size()); dot != std::string::npos) text.erase(0, dot + 1);
    PyObject* kept = reinterpret_cast<InstanceHead*>(self)->kept;
    if (kept && PyTuple_Check(kept) && PyTuple_GET_SIZE(kept) == 3) {
      PyObject* args = PyTuple_GET_ITEM(kept, 0);
      PyObject* kwargs = PyTuple_GET_ITEM(kept, 1);
      const char* sep = "";
      for (Py_ssize_t i = 0; PyTuple_Check(args) && i < PyTuple_GET_SIZE(args); ++i, sep = ", ")
        text += sep + repr_text(PyTuple_GET_ITEM(args, i));
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Check(kwargs) && PyDict_Next(kwargs, &pos, &k, &v)) {
        const char* name = PyUnicode_AsUTF8(k);
        if (!name) throw_pending();
        text += fmt::format("{}{}={}", sep, name, repr_text(v));
        sep = ", ";
      }
    }
    return make_str(text + ")");
  });
}

}  // namespace sylo::py
