// Geometry array functions.
#include "plans/geometry_support.hpp"

namespace sylo::py {

void register_geometry_array_functions(PyObject*) {}

}  // namespace sylo::py
