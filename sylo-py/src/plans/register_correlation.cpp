// Registration of the correlation and structure names, in the order of __all__.
#include <string_view>

#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

constexpr std::string_view kCorrelationClasses[] = {
    "PySuperposePlan",        "PyRotationMatrixPlan",     "PyAlignPrincipalAxisPlan", "PyMsdPlan",
    "PyAtomicCorrelationPlan", "PyVelocityAutoCorrPlan",  "PyVanHovePlan",            "PyCrossCorrelationPlan",
    "PyWaveletPlan",          "PySurfPlan",               "PyMolSurfPlan",            "PyTorsionDiffusionPlan",
    "PyToroidalDiffusionPlan", "PyMultiPuckerPlan",       "PyNmrIredPlan",            "PyRotAcfPlan",
    "PyConductivityPlan",     "PyCurrentPlan",            "PyDielectricPlan",         "PyBundlePlan",
    "PyWaterOrderPlan",       "PyHydrationOrderPlan",     "PyHelixOrientationPlan",   "PySolventOrientationPlan",
    "PySolventPolarizationPlan", "PyNematicOrderPlan",    "PyDipoleMomentPlan",       "PyDipoleAlignmentPlan",
    "PyIonPairCorrelationPlan", "PySaltBridgePlan",       "PyStructureFactorPlan",    "PyDockingPlan",
    "PyWaterCountPlan",       "PyRamaPlan",               "PyDsspPlan",               "PyKabschSanderPlan",
    "PyHelixPlan",            "PyMdmatPlan",              "PyGistGridPlan",           "PyGistDirectPlan",
};

}  // namespace

void py_register_correlation(PyObject* m) {
  register_correlation_array_functions(m);
  // Names whose classes live elsewhere are added by their own families.
  for (const std::string_view name : kCorrelationClasses)
    add_torsion_class(m, name) || add_correlation_class(m, name);
}

}  // namespace sylo::py
