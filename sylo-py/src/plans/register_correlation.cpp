// Registration of the correlation and structure names, in the order of __all__.
#include <string_view>

#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "registry.hpp"

namespace sylo::py {

// Walks a fixed list of class names and offers each one to a chain of family functions until one
// of them returns true. The order of the list, not that of the families, therefore sets the order
// in which the classes are added.
bool add_scattering_class(PyObject* m, std::string_view name);
bool add_solvent_order_class(PyObject* m, std::string_view name);
bool add_solvent_shell_class(PyObject* m, std::string_view name);
bool add_water_count_class(PyObject* m, std::string_view name);
bool add_gist_class(PyObject* m, std::string_view name);
bool add_helix_class(PyObject* m, std::string_view name);
bool add_surf_class(PyObject* m, std::string_view name);

namespace {

// A new entry also needs a function in the chain below that returns true for it: the loop drops
// the chain's final result, so an unclaimed name raises nothing there.
constexpr std::string_view kCorrelationClasses[] = {
    "PySuperposePlan",
    "PyRotationMatrixPlan",
    "PyAlignPrincipalAxisPlan",
    "PyMsdPlan",
    "PyAtomicCorrelationPlan",
    "PyVelocityAutoCorrPlan",
    "PyVanHovePlan",
    "PyCrossCorrelationPlan",
    "PyWaveletPlan",
    "PySurfPlan",
    "PyMolSurfPlan",
    "PyTorsionDiffusionPlan",
    "PyToroidalDiffusionPlan",
    "PyMultiPuckerPlan",
    "PyNmrIredPlan",
    "PyRotAcfPlan",
    "PyConductivityPlan",
    "PyCurrentPlan",
    "PyDielectricPlan",
    "PyBundlePlan",
    "PyWaterOrderPlan",
    "PyHydrationOrderPlan",
    "PyHelixOrientationPlan",
    "PySolventOrientationPlan",
    "PySolventPolarizationPlan",
    "PyNematicOrderPlan",
    "PyDipoleMomentPlan",
    "PyDipoleAlignmentPlan",
    "PyIonPairCorrelationPlan",
    "PySaltBridgePlan",
    "PyStructureFactorPlan",
    "PyDockingPlan",
    "PyWaterCountPlan",
    "PyRamaPlan",
    "PyDsspPlan",
    "PyKabschSanderPlan",
    "PyHelixPlan",
    "PyMdmatPlan",
    "PyGistGridPlan",
    "PyGistDirectPlan",
};

}  // namespace

// Array functions go in before the classes. In the loop, || stops at the first true, so later
// families never see a claimed name: when add_torsion_class returns true, add_align_class has
// already returned false and the remaining nine are not called.
void py_register_correlation(PyObject* m) {
  register_correlation_array_functions(m);
  // Names whose classes live elsewhere are added by their own families.
  for (const std::string_view name : kCorrelationClasses)
    add_align_class(m, name) || add_torsion_class(m, name) ||
        add_secondary_structure_class(m, name) || add_correlation_class(m, name) ||
        add_scattering_class(m, name) || add_solvent_order_class(m, name) ||
        add_solvent_shell_class(m, name) || add_water_count_class(m, name) ||
        add_gist_class(m, name) || add_helix_class(m, name) || add_surf_class(m, name);
}

}  // namespace sylo::py
