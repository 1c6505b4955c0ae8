// Registration of the transform plan classes, in the order of __all__.
#include <string_view>

#include "plans/geometry_support.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

// The loop below walks this table from top to bottom, and that walk alone sets the order of
// registration; the order of the families in the chain doesn't affect it.
constexpr std::string_view kTransformClasses[] = {
    "PyFixImageBondsPlan",
    "PyFixImageBondsTrajectoryPlan",
    "PyRandomizeIonsPlan",
    "PyRandomizeIonsTrajectoryPlan",
    "PyClosestAtomPlan",
    "PySearchNeighborsPlan",
    "PySearchNeighborListPlan",
    "PyWatershellPlan",
    "PyClosestPlan",
    "PyClosestCoordsPlan",
    "PyNativeContactsPlan",
    "PyCenterTrajectoryPlan",
    "PyCenterTrajectoryOutputPlan",
    "PyTranslatePlan",
    "PyTransformPlan",
    "PyTransformTrajectoryPlan",
    "PyRotatePlan",
    "PyScalePlan",
    "PyImagePlan",
    "PyImageTrajectoryPlan",
    "PyAutoImagePlan",
    "PyAutoImageTrajectoryPlan",
    "PyReplicateCellPlan",
    "PyVolumePlan",
    "PyXtalSymmPlan",
    "PyStripPlan",
    "PyStripTrajectoryPlan",
    "PyMeanStructurePlan",
    "PyAverageFramePlan",
    "PyMakeStructurePlan",
    "PyCenterOfMassPlan",
    "PyCenterOfGeometryPlan",
    "PyDistanceToPointPlan",
    "PyDistanceToReferencePlan",
    "PyPrincipalAxesPlan",
    "PyAlignPlan",
    "PySuperposeTrajectoryPlan",
};

}  // namespace

// Each family returns whether it took the name, and the short-circuit stops at the first true, so
// at most one family adds a given name. The result of the whole chain is dropped: when each link
// returns false, the loop moves on to the next name without raising.
void register_transform_classes(PyObject* m) {
  // Names whose classes live elsewhere are added by their own families.
  for (const std::string_view name : kTransformClasses)
    add_geometry_distance_class(m, name) || add_solvent_class(m, name) ||
        add_align_class(m, name) || add_average_class(m, name) || add_image_class(m, name) ||
        add_transform_class(m, name) || add_cell_class(m, name);
}

}  // namespace sylo::py
