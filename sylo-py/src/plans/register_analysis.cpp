// Registration of the membrane, density, pair-distance and polymer names.
#include "registry.hpp"

namespace sylo::py {

// Fills one Python module with several families of plans by passing the same module object to each
// family's register function in turn. These functions return void, so there is no status to test
// between the calls.
void register_analysis_array_functions(PyObject* m);
void register_lipid_plans(PyObject* m);
void register_voxel_count_plans(PyObject* m);
void register_density_plans(PyObject* m);
void register_free_volume_plan(PyObject* m);
void register_bondi_ffv_plan(PyObject* m);
void register_pair_plans(PyObject* m);
void register_equipartition_hbond_plans(PyObject* m);
void register_polymer_plans(PyObject* m);

void py_register_analysis(PyObject* m) {
  register_analysis_array_functions(m);
  register_lipid_plans(m);
  register_voxel_count_plans(m);
  register_density_plans(m);
  register_free_volume_plan(m);
  register_bondi_ffv_plan(m);
  register_equipartition_hbond_plans(m);
  register_pair_plans(m);
  register_polymer_plans(m);
}

}  // namespace sylo::py
