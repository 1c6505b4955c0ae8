#include "binding/json_bridge.hpp"

namespace sylo::py {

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
std::optional<Ref> lookup(PyObject* obj, const char* name) {
  if (PyObject* v = PyObject_GetAttrString(obj, name)) return Ref(v);
  PyErr_Clear();
  Ref key = make_str(name);
  if (PyObject* v = PyObject_GetItem(obj, key.get())) return Ref(v);
  PyErr_Clear();
  return std::nullopt;
}
}  // namespace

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

std::string column_length_detail(std::size_t got, std::string_view count_key, std::size_t n,
                                 bool may_be_empty) {
  return fmt::format("{} value{} for {} atom{} ({} has {}); give one per atom{}", got,
                     got == 1 ? "" : "s", n, n == 1 ? "" : "s", count_key, n,
                     may_be_empty ? ", or an empty list for none" : "");
}

}  // namespace sylo::py
