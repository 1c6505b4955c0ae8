// Registration of the trajectory, system and structure names.
#include "binding/module.hpp"
#include "io/classes.hpp"
#include "io/openers.hpp"
#include "io/writers.hpp"
#include "plans/geometry_support.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

// The core plan classes, in the order of __all__.
constexpr std::string_view kCorePlanClasses[] = {
    "PyRgPlan",
    "PyRadgyrPlan",
    "PyRadgyrTensorPlan",
    "PyShapeDescriptorsPlan",
    "PyRmsdPlan",
    "PySymmRmsdPlan",
    "PyDistanceRmsdPlan",
    "PyPairwiseRmsdPlan",
    "PyTrajectoryClusterPlan",
    "PyMatrixPlan",
    "PyPcaPlan",
    "PyAnalyzeModesPlan",
};

}  // namespace

void py_register_io(PyObject* m) {
  py_add_class<PySystemClass>(m);
  py_add_class<PySelectionClass>(m);
  py_add_class<PyTrajectoryClass>(m);
  py_add_class<PyTrajectoryWriterClass>(m);
  register_trajectory_functions(m);
  // Names whose classes live elsewhere are added by their own families.
  for (const std::string_view name : kCorePlanClasses)
    add_core_shape_class(m, name) || add_rmsd_class(m, name);
}

}  // namespace sylo::py
