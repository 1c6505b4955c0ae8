// Solvent orientation around a solute.
#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"

namespace sylo::py {

namespace {

Ref two_floats(float a, float b) { return vec_to_array1(std::vector<float>{a, b}); }

Ref solvent_orientation_output_to_dict(engine::out::SolventOrientation&& o) {
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "cos_theta1", vec_to_array1(std::move(o.cos_theta1)));
  dict_set(d.get(), "cos_theta1_distribution", vec_to_array1(std::move(o.cos_theta1_distribution)));
  dict_set(d.get(), "abs_cos_theta2", vec_to_array1(std::move(o.abs_cos_theta2)));
  dict_set(d.get(), "abs_cos_theta2_distribution", vec_to_array1(std::move(o.abs_cos_theta2_distribution)));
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

struct SolventOrientationClass : PlanClassBase<engine::SolventOrientationPlan> {
  static constexpr const char* name = "PySolventOrientationPlan";
  static constexpr const char* signature =
      "(solute_selection, atom1_indices, atom2_indices, atom3_indices, r_min=0.0, r_max=0.5, cbin=0.02, "
      "rbin=0.02, use_com=False, use_vector23=False, r_profile_max=None, length_scale=None)";
  static constexpr const char* doc_text =
      "Orientation of solvent triplets around a solute: radial profiles of cos(theta1) and 3cos^2(theta2) - 1 "
      "and their distributions for r_min <= r < r_max. Lengths are trajectory units (Å) times length_scale; "
      "the nm-sized defaults suit length_scale=0.1.";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 12> params{
          {{"solute_selection", true}, {"atom1_indices", true}, {"atom2_indices", true}, {"atom3_indices", true},
           {"r_min", false}, {"r_max", false}, {"cbin", false}, {"rbin", false}, {"use_com", false},
           {"use_vector23", false}, {"r_profile_max", false}, {"length_scale", false}}};
      auto a = bind("PySolventOrientationPlan.__new__()", params, args, kw);
      engine::SolventOrientationPlan plan;
      plan.solute_selection = selection_arg("solute_selection", a[0]);
      plan.atom1_indices = arg_req("atom1_indices", a[1], to_u32_vec);
      plan.atom2_indices = arg_req("atom2_indices", a[2], to_u32_vec);
      plan.atom3_indices = arg_req("atom3_indices", a[3], to_u32_vec);
      plan.r_min = arg_or("r_min", a[4], to_double, 0.0);
      plan.r_max = arg_or("r_max", a[5], to_double, 0.5);
      plan.cbin = arg_or("cbin", a[6], to_double, 0.02);
      plan.rbin = arg_or("rbin", a[7], to_double, 0.02);
      plan.use_com = arg_or("use_com", a[8], to_bool, false);
      plan.use_vector23 = arg_or("use_vector23", a[9], to_bool, false);
      plan.r_profile_max = arg_opt("r_profile_max", a[10], to_double);
      plan.length_scale = arg_opt("length_scale", a[11], to_double).value_or(1.0);
      return new_plan<SolventOrientationClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<SolventOrientationClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    auto* o = std::get_if<engine::out::SolventOrientation>(&out);
    if (!o) unexpected_output();
    return solvent_orientation_output_to_dict(std::move(*o));
  }
};

}  // namespace

void register_solvent_orientation_plan(PyObject* m) { py_add_class<SolventOrientationClass>(m); }

}  // namespace sylo::py
