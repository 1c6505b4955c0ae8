// The packing tool functions over configurations.
#pragma once
#include "binding/common.hpp"

namespace sylo::py {

// Keys the parser does not know do not stop the run. They are joined with "; " into one user
// warning, raised before packing starts, and come back as the dict's "warnings" list, which is
// empty when nothing was skipped. The dict has "mass" only if at least one atom carries a mass;
// atoms without one then read 0.0.
PyObject* pack_from_json(PyObject* module, PyObject* args, PyObject* kwargs);
// The file's text must be UTF-8 to its last byte before it is parsed as Packmol input. The dict is
// laid out as for pack_from_json but has no "warnings" key, so callers must not rely on it.
PyObject* pack_from_inp(PyObject* module, PyObject* args, PyObject* kwargs);
// Stops after parsing: nothing is packed, normalised or checked against templates. The
// configuration is written as JSON text and loaded back into Python objects.
PyObject* pack_config_from_inp(PyObject* module, PyObject* args, PyObject* kwargs);
// Normalises first, then checks the run inputs on the normalised configuration, so a bad template
// raises here. Unknown keys are dropped without a warning. The result is the loaded document, not
// JSON text.
PyObject* pack_config_normalize_json(PyObject* module, PyObject* args, PyObject* kwargs);
// This signature is CPython's PyCFunctionWithKeywords: a method table entry needs METH_VARARGS |
// METH_KEYWORDS, and kwargs is null when the call passes no keywords.
PyObject* build_agent_schema(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_example(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_example_bundle(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_write_example_bundle(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_capabilities(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_inspect_source(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* build_agent_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_agent_schema(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_agent_example(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_agent_capabilities(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_resolve_chemistry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_agent_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_agent_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_agent_schema(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_agent_example(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_agent_capabilities(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_agent_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_forcefield_inspect(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_forcefield_install(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_agent_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_build_schema(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_build_example(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_build_capabilities(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_build_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_build_run(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_schema(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_example(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_capabilities(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_validate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_plan(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cg_simulate_status(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pack_write_output(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace sylo::py
