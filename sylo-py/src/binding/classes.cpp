/*
 * Builds the Python heap types behind the bound classes and reports errors around them.
 * type_object in classes.hpp has compose_class_doc make the docstring, then build_type make the
 * type under the module name last given to set_class_module, so that name must be set before the
 * first build. A failed build leaves a Python exception pending and throws PyErrSet;
 * raise_class_init_error wraps that exception, and type_request_fault turns it into a Panic.
 */
#include "binding/classes.hpp"

#include <vector>

namespace sylo::py {

std::string compose_class_doc(std::string_view class_name, std::string_view doc_text,
                              const char* text_signature) {
  while (!doc_text.empty() && doc_text.back() == '\0') doc_text.remove_suffix(1);
  std::string out;
  if (text_signature) {
    // The 5 is the length of the separator "\n--\n\n", by which CPython splits __text_signature__
    // from __doc__.
    out.reserve(class_name.size() + std::char_traits<char>::length(text_signature) + 5 +
                doc_text.size());
    out.append(class_name).append(text_signature).append("\n--\n\n").append(doc_text);
  } else {
    out.assign(doc_text);
  }
  // Trailing NULs were stripped above; one left inside would cut the text short once it is read as
  // a C string.
  if (out.find('\0') != std::string::npos || class_name.find('\0') != std::string_view::npos)
    throw_value_error("class doc cannot contain nul bytes");
  return out;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void raise_class_init_error(const char* class_name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes value a real exception instance, which the traceback and cause setters need.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref err(PyObject_CallFunction(
      PyExc_RuntimeError, "s",
      fmt::format("An error occurred while initializing class {}", class_name).c_str()));
  if (!err) {
    Py_XDECREF(value);
    throw PyErrSet{};
  }
  // PyException_SetCause steals the reference to value, so only the failure path above releases
  // it.
  if (value) PyException_SetCause(err.get(), value);
  PyErr_SetObject(PyExc_RuntimeError, err.get());
  throw PyErrSet{};
}

namespace {
const char* g_class_module = "builtins";
}  // namespace

// Only the pointer is stored, so the string must outlive every later build.
void set_class_module(const char* module_name) { g_class_module = module_name; }
const char* class_module() { return g_class_module; }

PyTypeObject* build_type(const char* name, const std::string& doc, int basicsize, newfunc tp_new,
                         PyMethodDef* methods, PyGetSetDef* getset, destructor dealloc,
                         const std::vector<PyType_Slot>& extra_slots) {
  // PyType_Spec keeps pointers to the name and the slots;
  // keep both for the life of the process.
  auto* full_name = new std::string(fmt::format("{}.{}", g_class_module, name));
  std::vector<PyType_Slot> slots;
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(tp_new)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (getset) slots.push_back({Py_tp_getset, getset});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.insert(slots.end(), extra_slots.begin(), extra_slots.end());
  // The zero entry ends the slot list, so extra slots must go in before it.
  slots.push_back({0, nullptr});
  auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
  auto* spec =
      new PyType_Spec{full_name->c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, kept_slots->data()};
  PyObject* t = PyType_FromSpec(spec);
  if (!t) throw_pending();
  return reinterpret_cast<PyTypeObject*>(t);
}

void type_request_fault(const char* class_name) {
  // Printing also clears the pending Python error, so the Panic starts from a clean state.
  PyErr_PrintEx(0);
  throw Panic(fmt::format("failed to create type object for {}", class_name));
}

void report_unraisable_error(const std::string& text) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

void report_release_warning(const std::string& text) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    // Issuing a warning can run Python code, which must not happen while a cell is held.
    if (t_cells_held > 0)
      defer_warning(text);
    else if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0)
      PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    // Keeping the text can run out of memory; an exception leaving this noexcept function would
    // end the process.
    translate_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace sylo::py
