// The kelm_md_agent_* module functions: argument conversion around the
// contract library, documents handed to Python as dicts.
#include <array>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "binding/module.hpp"
#include "contract/catalog.hpp"
#include "contract/ops.hpp"
#include "contract/schema.hpp"
#include "kelm/common/json_read.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

#define KWFN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f))

kelm::common::JsonValue parse_json_arg(const std::string& text) {
  auto v = kelm::common::json_parse(text);
  if (!v) throw_runtime_error(v.error().to_string());
  return std::move(*v);
}

PyObject* contract_catalog(PyObject*, PyObject*) {
  return guard([&] {
    return py_json_value_to_object(contract::catalog_serialize(contract::catalog_init_once())).release();
  });
}

PyObject* plan_schema(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"name", true}}};
    auto a = bind("kelm_md_agent_plan_schema()", params, args, kw);
    std::string name = arg_req("name", a[0], to_string);
    auto entry = contract::catalog_lookup_entry(name);
    if (!entry) throw_runtime_error("unknown plan: " + name);
    return py_json_value_to_object(contract::catalog_entry_to_value(*entry)).release();
  });
}

PyObject* capabilities(PyObject*, PyObject*) {
  return guard([&] { return py_json_value_to_object(contract::contract_capabilities()).release(); });
}

PyObject* schema(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("kelm_md_agent_schema()", params, args, kw);
    std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    auto doc = contract::contract_schema_document(kind, contract::catalog_analysis_names());
    if (!doc) throw_runtime_error(doc.error());
    return py_json_value_to_object(*doc).release();
  });
}

template <kelm::common::JsonValue (*Validate)(const kelm::common::JsonValue&)>
PyObject* validate(const char* qualname, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind(qualname, params, args, kw);
    auto payload = parse_json_arg(arg_req("json", a[0], to_string));
    return py_json_value_to_object(Validate(payload)).release();
  });
}

PyObject* validate_result(PyObject*, PyObject* args, PyObject* kw) {
  return validate<contract::contract_validate_result>("kelm_md_agent_validate_result()", args, kw);
}

PyObject* validate_event(PyObject*, PyObject* args, PyObject* kw) {
  return validate<contract::contract_validate_event>("kelm_md_agent_validate_event()", args, kw);
}

PyMethodDef g_functions[] = {
    {"kelm_md_agent_contract_catalog", contract_catalog, METH_NOARGS, "kelm_md_agent_contract_catalog()\n--\n\n"},
    {"kelm_md_agent_plan_schema", KWFN(plan_schema), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_plan_schema(name)\n--\n\n"},
    {"kelm_md_agent_capabilities", capabilities, METH_NOARGS, "kelm_md_agent_capabilities()\n--\n\n"},
    {"kelm_md_agent_schema", KWFN(schema), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_schema(kind=\"request\")\n--\n\n"},
    {"kelm_md_agent_validate_result", KWFN(validate_result), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_validate_result(json)\n--\n\n"},
    {"kelm_md_agent_validate_event", KWFN(validate_event), METH_VARARGS | METH_KEYWORDS,
     "kelm_md_agent_validate_event(json)\n--\n\n"},
};

}  // namespace

void py_register_contract(PyObject* module) {
  for (auto& f : g_functions) py_module_add_function(module, &f);
}

}  // namespace sylo::py
