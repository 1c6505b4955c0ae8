// Registration steps whose names arrive with their subsystems; each step
// moves to its own file when its first name lands.
#include "registry.hpp"

namespace sylo::py {

void py_register_geometry(PyObject*) {}
void register_transform_classes(PyObject*) {}
void register_qm_cli(PyObject*) {}

}  // namespace sylo::py
