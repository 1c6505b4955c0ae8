// Module creation and the operations through which every name enters it.
#pragma once
#include "binding/classes.hpp"
#include "binding/common.hpp"

#include <atomic>
#include <cstdint>

namespace sylo::py {

// Appends `name` to __all__, then sets the attribute.
void py_module_add(PyObject* module, Ref name, Ref value);
void py_module_add(PyObject* module, const char* name, Ref value);
// The name a module's functions give as their __module__: a package's
// compiled core (`pkg._core`) gives the package's, where they are found.
Ref public_module_name(PyObject* module);
// Creates a built-in function bound to the module and adds it under its name.
void py_module_add_function(PyObject* module, PyMethodDef* def);

template <class C>
void py_add_class(PyObject* module) {
  PyTypeObject* t = type_object<C>();
  Py_INCREF(t);
  py_module_add(module, make_str(C::name), Ref(reinterpret_cast<PyObject*>(t)));
}

// Single-owner module creation: the first interpreter to initialise claims
// the module; later initialisations there get the cached module, any other
// interpreter gets ImportError.
struct ModuleOwner {
  std::atomic<std::int64_t> owner{-1};
  PyObject* cached = nullptr;
};

PyObject* create_owned_module(ModuleOwner& owner, PyModuleDef* def, void (*body)(PyObject*));

// The module entry: guards, creates and returns a new reference or NULL.
PyObject* module_entry(ModuleOwner& owner, PyModuleDef* def, void (*body)(PyObject*)) noexcept;

}  // namespace sylo::py
