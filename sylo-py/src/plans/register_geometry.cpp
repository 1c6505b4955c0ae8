// Registration of the geometry names, in the order of __all__.
#include <string_view>

#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

// Position here decides when a name is offered to the add functions, so moving an entry changes
// the order in which classes are added to the module. A new class needs an entry in this table as
// well as a family in the loop below that knows its name.
constexpr std::string_view kGeometryClasses[] = {
    "PyProjectionPlan",
    "PyRmsdPerResPlan",
    "PyDridPlan",
    "PyRmsfPlan",
    "PyBfactorsPlan",
    "PyAtomicFluctPlan",
    "PyAtomicAdpPlan",
    "PyDistancePlan",
    "PyDistanceVectorPlan",
    "PyMultiDistancePlan",
    "PyDistanceCenterToPointPlan",
    "PyDistanceCenterToReferencePlan",
    "PyLowestCurvePlan",
    "PyVectorPlan",
    "PyMultiVectorPlan",
    "PyGetVelocityPlan",
    "PyRunningAveragePlan",
    "PyRunningAverageTrajectoryPlan",
    "PySetVelocityPlan",
    "PyPairwiseDistancePlan",
    "PyPairListDistancePlan",
    "PyAnglePlan",
    "PyMultiAnglePlan",
    "PyDihedralPlan",
    "PyMultiDihedralPlan",
    "PyDihedralRmsPlan",
    "PyPuckerPlan",
    "PyRotateDihedralPlan",
    "PyRotateDihedralTrajectoryPlan",
    "PySetDihedralPlan",
    "PySetDihedralTrajectoryPlan",
    "PyCheckChiralityPlan",
    "PyMindistPlan",
    "PyHausdorffPlan",
    "PyCheckStructurePlan",
    "PyAtomMapPlan",
    "PyPermuteDihedralsPlan",
};

}  // namespace

// The array functions are registered before the first class. For each name the chain stops at the
// first family that returns true, so later families don't see it: PyRmsfPlan reaches
// add_rms_class, the fifth link, only after the four before it have returned false.
void py_register_geometry(PyObject* m) {
  register_geometry_array_functions(m);
  // Names whose classes live elsewhere are added by their own families.
  for (const std::string_view name : kGeometryClasses)
    add_geometry_distance_class(m, name) || add_geometry_angle_class(m, name) ||
        add_solvent_class(m, name) || add_pucker_class(m, name) || add_rms_class(m, name) ||
        add_frame_measure_class(m, name) || add_average_class(m, name) || add_edit_class(m, name) ||
        add_correlation_class(m, name);
}

}  // namespace sylo::py
