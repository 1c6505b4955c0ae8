/*
 * Puts names into a Python module and guards how that module is created. module_entry calls
 * create_owned_module, which claims the module for one interpreter, prepares NumPy, runs the body
 * that adds names, and caches the result. Failures travel as C++ exceptions, and module_entry
 * turns them into a pending Python error with a NULL return.
 */
#include "binding/module.hpp"

#include "binding/numpy.hpp"

#include <string_view>

namespace sylo::py {

void py_module_add(PyObject* module, Ref name, Ref value) {
  // Only a missing `__all__` is replaced by a new list; an error other than AttributeError is
  // passed on.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref all_ref(all);
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all_ref = checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) throw PyErrSet{};
  } else if (!PyList_Check(all)) {
    throw_type_error(fmt::format("'{}' object cannot be converted to 'list'", type_name(all)));
  }
  if (PyList_Append(all_ref.get(), name.get()) < 0) {
    std::string why = "unknown error";
    PyObject *t, *v, *tb;
    // PyErr_Fetch clears the error and hands over owned references, hence the three releases
    // below. The later PyErr_Clear drops an error raised while making the text.
    PyErr_Fetch(&t, &v, &tb);
    if (v) {
      Ref s(PyObject_Str(v));
      if (s && PyUnicode_AsUTF8(s.get())) why = PyUnicode_AsUTF8(s.get());
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
    throw Panic(fmt::format("could not append __name__ to __all__: {}", why));
  }
  if (PyObject_SetAttr(module, name.get(), value.get()) < 0) throw PyErrSet{};
}

void py_module_add(PyObject* module, const char* name, Ref value) {
  py_module_add(module, make_str(name), std::move(value));
}

Ref public_module_name(PyObject* module) {
  Ref name = checked(PyModule_GetNameObject(module));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!utf8) throw PyErrSet{};
  const std::string_view text(utf8, static_cast<std::size_t>(size));
  constexpr std::string_view core = "._core";
  // "pkg._core" gives "pkg"; a bare "._core" is kept, as stripping it would leave an empty name.
  if (text.size() > core.size() && text.ends_with(core))
    return make_str(text.substr(0, text.size() - core.size()));
  return name;
}

void py_module_add_function(PyObject* module, PyMethodDef* def) {
  attach_api_doc(def);
  Ref modname = public_module_name(module);
  Ref fn = checked(PyCFunction_NewEx(def, module, modname.get()));
  Ref name = checked(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get()))
    throw_type_error(
        fmt::format("'{}' object cannot be converted to 'str'", type_name(name.get())));
  py_module_add(module, std::move(name), std::move(fn));
}

PyObject* create_owned_module(ModuleOwner& owner, PyModuleDef* def, void (*body)(PyObject*)) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) throw_pending();
  std::int64_t expected = -1;
  // A failed exchange loads the current owner into `expected`. With owner 0, a second call from
  // interpreter 0 goes on, while interpreter 1 finds 0 != 1 and is refused.
  if (!owner.owner.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "sylo_py does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    throw PyErrSet{};
  }
  if (owner.cached) {
    Py_INCREF(owner.cached);
    return owner.cached;
  }
  Ref module = checked(PyModule_Create2(def, 3));
  // Classes name the module that holds them, where pickle and help() look.
  set_class_module(def->m_name);
  init_numpy();
  body(module.get());
  // Cached only once the body has succeeded, so after a throw the same interpreter builds a new
  // module.
  owner.cached = module.get();
  Py_INCREF(owner.cached);  // held until the process ends
  return module.release();
}

PyObject* module_entry(ModuleOwner& owner, PyModuleDef* def, void (*body)(PyObject*)) noexcept {
  try {
    return create_owned_module(owner, def, body);
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

}  // namespace sylo::py
