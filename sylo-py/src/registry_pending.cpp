// Registration steps whose names arrive with their subsystems; each step
// moves to its own file when its first name lands.
#include "correlation/register.hpp"
#include "registry.hpp"

namespace sylo::py {

void py_register_geometry(PyObject* m) { register_check_chirality_plan(m); }
void register_transform_classes(PyObject*) {}
void register_qm_cli(PyObject*) {}

}  // namespace sylo::py
