// Registration steps whose names arrive with their subsystems; each step
// moves to its own file when its first name lands.
#include "registry.hpp"

namespace sylo::py {

void register_qm_cli(PyObject*) {}

}  // namespace sylo::py
