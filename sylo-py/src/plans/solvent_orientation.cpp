// Solvent orientation and polarisation around a solute.
#include "binding/module.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"
#include "sylo/engine/plans/analysis/solvent_polarization.hpp"

namespace sylo::py {

namespace {

// Every array is one-dimensional and takes its length from its own vector, so no shape check is
// made. The vectors are moved out, which leaves o unfit for further use; the scalars are plain
// reads and could come in any order.
Ref solvent_orientation_output_to_dict(engine::out::SolventOrientation&& o) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "cos_theta1", vec_to_array1(std::move(o.cos_theta1)));
  dict_set(d.get(), "cos_theta1_distribution", vec_to_array1(std::move(o.cos_theta1_distribution)));
  dict_set(d.get(), "abs_cos_theta2", vec_to_array1(std::move(o.abs_cos_theta2)));
  dict_set(d.get(), "abs_cos_theta2_distribution",
           vec_to_array1(std::move(o.abs_cos_theta2_distribution)));
  dict_set(d.get(), "r", vec_to_array1(std::move(o.r)));
  dict_set(d.get(), "mean_cos_theta1", vec_to_array1(std::move(o.mean_cos_theta1)));
  dict_set(d.get(), "mean_p2_theta2", vec_to_array1(std::move(o.mean_p2_theta2)));
  dict_set(d.get(), "cumulative_r", vec_to_array1(std::move(o.cumulative_r)));
  dict_set(d.get(), "cumulative_cos_theta1", vec_to_array1(std::move(o.cumulative_cos_theta1)));
  dict_set(d.get(), "cumulative_p2_theta2", vec_to_array1(std::move(o.cumulative_p2_theta2)));
  dict_set(d.get(), "count_density", vec_to_array1(std::move(o.count_density)));
  dict_set(d.get(), "counts", vec_to_array1(std::move(o.counts)));
  dict_set(d.get(), "window_count", make_uint(o.window_count));
  dict_set(d.get(), "average_shell_size", make_float(o.average_shell_size));
  dict_set(d.get(), "window_mean_cos_theta1", make_float(o.window_mean_cos_theta1));
  dict_set(d.get(), "window_mean_p2_theta2", make_float(o.window_mean_p2_theta2));
  dict_set(d.get(), "r_window", two_floats(o.r_window[0], o.r_window[1]));
  dict_set(d.get(), "cbin", make_float(o.cbin));
  dict_set(d.get(), "rbin", make_float(o.rbin));
  dict_set(d.get(), "r_profile_max", make_float(o.r_profile_max));
  dict_set(d.get(), "use_vector23", make_bool(o.use_vector23));
  dict_set(d.get(), "use_com", make_bool(o.use_com));
  dict_set(d.get(), "n_frames", make_uint(o.n_frames));
  dict_set(d.get(), "n_reference_positions", make_uint(o.n_reference_positions));
  dict_set(d.get(), "used_box", make_bool(o.used_box));
  dict_set(d.get(), "length_scale", make_float(o.length_scale));
  return d;
}

// Writes each converted argument straight into a default-constructed plan. If a conversion fails
// midway, the half-filled plan is a local object and is simply dropped, so no Python object is
// ever built from it.
struct SolventOrientationClass : PlanClassBase<engine::SolventOrientationPlan> {
  static constexpr const char* name = "PySolventOrientationPlan";
  static constexpr const char* signature =
      "(solute_selection, atom1_indices, atom2_indices, atom3_indices, r_min=0.0, r_max=0.5, "
      "cbin=0.02, "
      "rbin=0.02, use_com=False, use_vector23=False, r_profile_max=None, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The order sets the indices used below, from a[0] for solute_selection to a[11] for
      // length_scale. Defaults are not stored here: they are given in the arg_or calls and
      // repeated in the signature text, so a changed default needs an edit in both places.
      static constexpr std::array<Param, 12> params{{{"solute_selection", true},
                                                     {"atom1_indices", true},
                                                     {"atom2_indices", true},
                                                     {"atom3_indices", true},
                                                     {"r_min", false},
                                                     {"r_max", false},
                                                     {"cbin", false},
                                                     {"rbin", false},
                                                     {"use_com", false},
                                                     {"use_vector23", false},
                                                     {"r_profile_max", false},
                                                     {"length_scale", false}}};
      auto a = bind("PySolventOrientationPlan.__new__()", params, args, kw);
      engine::SolventOrientationPlan plan;
      // Arguments are converted in the order of the signature, so with several bad ones the
      // earliest is reported.
      plan.solute_selection = selection_arg("solute_selection", a[0]);
      plan.atom1_indices = arg_req("atom1_indices", a[1], to_u32_vec);
      plan.atom2_indices = arg_req("atom2_indices", a[2], to_u32_vec);
      plan.atom3_indices = arg_req("atom3_indices", a[3], to_u32_vec);
      // The radii and bin widths are stored as given; this constructor makes no range check of its
      // own, not even that r_min is below r_max.
      plan.r_min = arg_or("r_min", a[4], to_double, 0.0);
      plan.r_max = arg_or("r_max", a[5], to_double, 0.5);
      plan.cbin = arg_or("cbin", a[6], to_double, 0.02);
      plan.rbin = arg_or("rbin", a[7], to_double, 0.02);
      plan.use_com = arg_or("use_com", a[8], to_bool, false);
      plan.use_vector23 = arg_or("use_vector23", a[9], to_bool, false);
      // Stays optional, so the plan can tell an omitted limit from a number. The scale on the next
      // line loses that distinction, because a missing one becomes 1.0.
      plan.r_profile_max = arg_opt("r_profile_max", a[10], to_double);
      plan.length_scale = arg_opt("length_scale", a[11], to_double).value_or(1.0);
      return new_plan<SolventOrientationClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<SolventOrientationClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    // get_if returns null for any other alternative, and the move below is valid only because
    // unexpected_output does not come back.
    auto* o = std::get_if<engine::out::SolventOrientation>(&out);
    if (!o) unexpected_output();
    return solvent_orientation_output_to_dict(std::move(*o));
  }
};

// Same pattern as the orientation converter: the vectors are moved into arrays of their own length
// and the rest are scalars. Only r_window combines two values, the lower and upper entries of a
// pair, under one key.
Ref solvent_polarization_output_to_dict(engine::out::SolventPolarization&& o) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "r", vec_to_array1(std::move(o.r)));
  dict_set(d.get(), "cumulative_count", vec_to_array1(std::move(o.cumulative_count)));
  dict_set(d.get(), "shell_count", vec_to_array1(std::move(o.shell_count)));
  dict_set(d.get(), "shell_count_per_frame", vec_to_array1(std::move(o.shell_count_per_frame)));
  dict_set(d.get(), "average_shell_size", make_float(o.average_shell_size));
  dict_set(d.get(), "average_dipole", make_float(o.average_dipole));
  dict_set(d.get(), "dipole_std", make_float(o.dipole_std));
  dict_set(d.get(), "average_radial_dipole", make_float(o.average_radial_dipole));
  dict_set(d.get(), "average_radial_polarization", make_float(o.average_radial_polarization));
  dict_set(d.get(), "window_count", make_uint(o.window_count));
  dict_set(d.get(), "r_window", two_floats(o.r_window[0], o.r_window[1]));
  dict_set(d.get(), "bin_width", make_float(o.bin_width));
  dict_set(d.get(), "r_hist_max", make_float(o.r_hist_max));
  dict_set(d.get(), "use_com", make_bool(o.use_com));
  dict_set(d.get(), "reference_atom", make_uint(o.reference_atom));
  dict_set(d.get(), "refdip", make_float(o.refdip));
  dict_set(d.get(), "n_frames", make_uint(o.n_frames));
  dict_set(d.get(), "used_box", make_bool(o.used_box));
  dict_set(d.get(), "length_scale", make_float(o.length_scale));
  dict_set(d.get(), "dipole_unit", make_str(o.dipole_unit));
  return d;
}

// Unlike the orientation class, this one gets its plan from an engine function that can fail, so
// the arguments are first gathered in local variables. The remaining options are then set on the
// finished plan, followed by the molecule data and finally the length scale.
struct SolventPolarizationClass : PlanClassBase<engine::SolventPolarizationPlan> {
  static constexpr const char* name = "PySolventPolarizationPlan";
  static constexpr const char* signature =
      "(solute_selection, atom1_indices, atom2_indices, atom3_indices, charges, r_min=0.0, "
      "r_max=0.32, "
      "bin=0.01, use_com=False, reference_atom=0, direction_atoms=None, refdip=0.0, "
      "r_hist_max=None, "
      "length_scale=None, molecule_atoms=None, molecule_offsets=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Charges are required here, so there is no fallback to the system or the topology as in the
      // water order class. Indices into a follow this order up to a[15] for molecule_offsets.
      static constexpr std::array<Param, 16> params{{{"solute_selection", true},
                                                     {"atom1_indices", true},
                                                     {"atom2_indices", true},
                                                     {"atom3_indices", true},
                                                     {"charges", true},
                                                     {"r_min", false},
                                                     {"r_max", false},
                                                     {"bin", false},
                                                     {"use_com", false},
                                                     {"reference_atom", false},
                                                     {"direction_atoms", false},
                                                     {"refdip", false},
                                                     {"r_hist_max", false},
                                                     {"length_scale", false},
                                                     {"molecule_atoms", false},
                                                     {"molecule_offsets", false}}};
      auto a = bind("PySolventPolarizationPlan.__new__()", params, args, kw);
      core::Selection solute = selection_arg("solute_selection", a[0]);
      auto atom1 = arg_req("atom1_indices", a[1], to_u32_vec);
      auto atom2 = arg_req("atom2_indices", a[2], to_u32_vec);
      auto atom3 = arg_req("atom3_indices", a[3], to_u32_vec);
      auto charges = arg_req("charges", a[4], to_f64_vec);
      double r_min = arg_or("r_min", a[5], to_double, 0.0);
      double r_max = arg_or("r_max", a[6], to_double, 0.32);
      double bin = arg_or("bin", a[7], to_double, 0.01);
      bool use_com = arg_or("use_com", a[8], to_bool, false);
      std::uint64_t reference_atom = arg_or("reference_atom", a[9], to_u64, std::uint64_t{0});
      // Kept as an optional vector of any length for now; the count of three is checked further
      // down, after the plan has been created.
      auto direction = arg_opt("direction_atoms", a[10], to_u64_vec);
      double refdip = arg_or("refdip", a[11], to_double, 0.0);
      auto r_hist_max = arg_opt("r_hist_max", a[12], to_double);
      auto scale = arg_opt("length_scale", a[13], to_double);
      auto mol_atoms = arg_opt("molecule_atoms", a[14], to_u32_vec);
      auto mol_offsets = arg_opt("molecule_offsets", a[15], to_u64_vec);
      // The second and third lists may be longer than the first but not shorter. With 100 entries
      // in atom1, a list of 99 in atom2 raises a ValueError, while 120 passes this check. It runs
      // before the engine sees the lists, which are read-only from here on.
      if (atom2.size() < atom1.size() || atom3.size() < atom1.size())
        throw_value_error(
            "atom2_indices and atom3_indices must be at least as long as atom1_indices");
      // The selection and the charges are moved into the call and must not be read afterwards.
      // Unwrap gives the plan on success; on failure control leaves the constructor here, before
      // any option is set.
      auto plan = unwrap(engine::solvent_polarization_plan_new(
          std::move(solute), atom1, atom2, atom3, std::move(charges), r_min, r_max, bin));
      // Applies whether or not molecule data is given, and has to come before the code below reads
      // elements 0 to 2 of the vector.
      if (direction && direction->size() != 3)
        throw_value_error("direction_atoms must contain exactly 3 local offsets");
      plan.use_com = use_com;
      plan.reference_atom = reference_atom;
      plan.refdip = refdip;
      // An omitted limit stays an empty optional in the plan instead of turning into a number.
      plan.r_hist_max = r_hist_max;
      // The two values are unequal exactly when one argument is present and the other is not.
      // After this test, checking mol_atoms alone is enough, and mol_offsets can be dereferenced
      // without a test of its own.
      if (mol_atoms.has_value() != mol_offsets.has_value())
        throw_value_error("molecule_atoms and molecule_offsets must be provided together");
      if (mol_atoms) {
        // Without direction_atoms the first three local offsets, 0, 1 and 2, are used. A given
        // list such as [2, 0, 1] replaces them in that order.
        std::array<std::uint64_t, 3> dir{0, 1, 2};
        if (direction) dir = {(*direction)[0], (*direction)[1], (*direction)[2]};
        // The plan is moved into the call and replaced by the one returned, so the options set
        // above travel through it. The molecule vectors are moved too and are empty or unspecified
        // afterwards.
        plan = engine::solvent_polarization_plan_set_molecules(
            std::move(plan), std::move(*mol_atoms), std::move(*mol_offsets), dir);
      }
      // Written only if a scale was given, so otherwise the plan keeps the value it already has.
      // Coming after the molecule step, a scale from the caller is the last word. The orientation
      // class instead writes 1.0 for a missing scale.
      if (scale) plan.length_scale = *scale;
      return new_plan<SolventPolarizationClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<SolventPolarizationClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    // The output must hold this plan's own alternative. Another one yields null and ends in
    // unexpected_output before anything is moved.
    auto* o = std::get_if<engine::out::SolventPolarization>(&out);
    if (!o) unexpected_output();
    return solvent_polarization_output_to_dict(std::move(*o));
  }
};

}  // namespace

// A further class for this file has to be added to this list as well, because the unnamed
// namespace hides it from other sources.
bool add_solvent_shell_class(PyObject* m, std::string_view name) {
  return add_class_named<SolventOrientationClass, SolventPolarizationClass>(m, name);
}

}  // namespace sylo::py
