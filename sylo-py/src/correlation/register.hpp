#pragma once
// Registration steps of the correlation family.
#include <string_view>

#include "binding/common.hpp"
#include "sylo/engine/plan_output.hpp"

namespace sylo::py {

// The time-series result of the lag-time plans, as (time, data).
Ref timeseries_output(engine::PlanOutput&& out);

void register_correlation_array_functions(PyObject* m);
void register_msd_plan(PyObject* m);
void register_atomic_correlation_plan(PyObject* m);
void register_velocity_auto_corr_plan(PyObject* m);
void register_cross_correlation_plan(PyObject* m);
void register_wavelet_plan(PyObject* m);
void register_rot_acf_plan(PyObject* m);
void register_check_chirality_plan(PyObject* m);
void register_conductivity_plan(PyObject* m);
void register_current_plan(PyObject* m);
void register_dielectric_plan(PyObject* m);
void register_ion_pair_plan(PyObject* m);
void register_salt_bridge_plan(PyObject* m);
void register_mdmat_plan(PyObject* m);
void register_docking_plan(PyObject* m);
void register_nmr_ired_plan(PyObject* m);
void register_dipole_moment_plan(PyObject* m);
void register_dipole_alignment_plan(PyObject* m);

// Adds the correlation-family class named `name` and returns true, or
// returns false when the name is not one of the family's.
bool add_correlation_class(PyObject* m, std::string_view name);

}  // namespace sylo::py
