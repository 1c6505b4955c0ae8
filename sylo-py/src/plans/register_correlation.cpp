// Registration of the correlation and structure plan classes, in the order of __all__.
#include "registry.hpp"

namespace sylo::py {

void register_van_hove_plan(PyObject* m);
void register_water_order_plan(PyObject* m);
void register_solvent_orientation_plan(PyObject* m);
void register_solvent_polarization_plan(PyObject* m);
void register_structure_factor_plan(PyObject* m);
void register_water_count_plan(PyObject* m);
void register_gist_plans(PyObject* m);

void py_register_correlation(PyObject* m) {
  register_van_hove_plan(m);
  register_water_order_plan(m);
  register_solvent_orientation_plan(m);
  register_solvent_polarization_plan(m);
  register_structure_factor_plan(m);
  register_water_count_plan(m);
  register_gist_plans(m);
}

}  // namespace sylo::py
