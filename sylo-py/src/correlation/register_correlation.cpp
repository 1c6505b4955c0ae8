// The correlation family's classes by name, for the registration steps that
// walk the names of __all__ in order.
#include "correlation/register.hpp"

namespace sylo::py {

// Walks the rows from the top and stops at the first match, calling that row's function on the
// module. False means that no row matched and the module was left untouched, so the caller must
// check the result to notice a misspelt name.
bool add_correlation_class(PyObject* m, std::string_view name) {
  struct Row {
    std::string_view name;
    void (*add)(PyObject*);
  };
  // Each name must equal the name constant of the class that its function adds, such as
  // "PyMsdPlan" in MsdClass; nothing here compares the two.
  static constexpr Row rows[] = {
      {"PyMsdPlan", register_msd_plan},
      {"PyAtomicCorrelationPlan", register_atomic_correlation_plan},
      {"PyVelocityAutoCorrPlan", register_velocity_auto_corr_plan},
      {"PyCrossCorrelationPlan", register_cross_correlation_plan},
      {"PyWaveletPlan", register_wavelet_plan},
      {"PyRotAcfPlan", register_rot_acf_plan},
      {"PyCheckChiralityPlan", register_check_chirality_plan},
      {"PyConductivityPlan", register_conductivity_plan},
      {"PyCurrentPlan", register_current_plan},
      {"PyDielectricPlan", register_dielectric_plan},
      {"PyDipoleMomentPlan", register_dipole_moment_plan},
      {"PyDipoleAlignmentPlan", register_dipole_alignment_plan},
      {"PyIonPairCorrelationPlan", register_ion_pair_plan},
      {"PySaltBridgePlan", register_salt_bridge_plan},
      {"PyMdmatPlan", register_mdmat_plan},
      {"PyDockingPlan", register_docking_plan},
      {"PyNmrIredPlan", register_nmr_ired_plan},
  };
  for (const Row& row : rows) {
    if (row.name == name) {
      row.add(m);
      return true;
    }
  }
  return false;
}

}  // namespace sylo::py
