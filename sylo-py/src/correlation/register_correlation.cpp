// Registration of the correlation, structure and solvent-order names, in
// the order of __all__.
#include "correlation/register.hpp"
#include "registry.hpp"

namespace sylo::py {

void py_register_correlation(PyObject* m) {
  register_correlation_array_functions(m);
  register_msd_plan(m);
  register_atomic_correlation_plan(m);
  register_velocity_auto_corr_plan(m);
  register_cross_correlation_plan(m);
  register_wavelet_plan(m);
  register_rot_acf_plan(m);
  register_conductivity_plan(m);
  register_current_plan(m);
  register_dielectric_plan(m);
  register_dipole_plans(m);
  register_ion_pair_plan(m);
  register_salt_bridge_plan(m);
  register_mdmat_plan(m);
}

}  // namespace sylo::py
