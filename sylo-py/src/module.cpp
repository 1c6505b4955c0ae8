// The sylo_py module: created once per process, filled in a fixed order.
#include "binding/module.hpp"
#include "registry.hpp"
#include "run/split.hpp"

namespace sylo::py {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "sylo_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
ModuleOwner g_owner;

void py_module_init(PyObject* m) {
  py_module_add(m, "__build_profile__", make_str("release"));
  py_module_add(m, "__cuda_enabled__", make_bool(false));
  py_register_io(m);
  py_register_structure(m);
  py_register_geometry(m);
  register_transform_classes(m);
  py_register_correlation(m);
  py_register_analysis(m);
  py_register_pack(m);
  py_register_contract(m);
  register_qm_cli(m);
  register_split_functions(m);
}

}  // namespace
}  // namespace sylo::py

PyMODINIT_FUNC PyInit_sylo_py(void) {
  return sylo::py::module_entry(sylo::py::g_owner, &sylo::py::g_module_def,
                                &sylo::py::py_module_init);
}
