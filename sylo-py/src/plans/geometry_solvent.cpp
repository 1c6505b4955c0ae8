// Solvent, neighbour and native-contact classes.
#include "plans/geometry_support.hpp"

namespace sylo::py {

bool add_solvent_class(PyObject*, std::string_view) { return false; }

}  // namespace sylo::py
