// Solvent-order classes: water dipole order along an axis.
#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "plans/slab_outputs.hpp"
#include "sylo/engine/plans/analysis/water_order.hpp"

namespace sylo::py {

namespace {

struct WaterOrderClass : PlanClassBase<engine::WaterOrderPlan> {
  static constexpr const char* name = "PyWaterOrderPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, charges, axis=\"z\", bin=0.25, n_slices=None, "
      "length_scale=None)";
  static constexpr const char* doc_text =
      "Per slab along the axis, the mean cosine between each water's dipole and the axis, the mean dipole in "
      "Debye and the number of waters. bin is in trajectory units (Å) times length_scale.";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 8> params{{{"oxygen_indices", true}, {"hydrogen1_indices", true},
                                                    {"hydrogen2_indices", true}, {"charges", true},
                                                    {"axis", false}, {"bin", false}, {"n_slices", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyWaterOrderPlan.__new__()", params, args, kw);
      auto ox = arg_req("oxygen_indices", a[0], to_u32_vec);
      auto h1 = arg_req("hydrogen1_indices", a[1], to_u32_vec);
      auto h2 = arg_req("hydrogen2_indices", a[2], to_u32_vec);
      auto charges = arg_req("charges", a[3], to_f64_vec);
      std::string axis = arg_or("axis", a[4], to_string, std::string("z"));
      double bin = arg_or("bin", a[5], to_double, 0.25);
      auto n_slices = arg_opt("n_slices", a[6], to_u64);
      auto scale = arg_opt("length_scale", a[7], to_double);
      engine::WaterOrderPlan plan;
      plan.axis = static_cast<std::uint32_t>(parse_axis(axis));
      plan.oxygen_indices = std::move(ox);
      plan.hydrogen1_indices = std::move(h1);
      plan.hydrogen2_indices = std::move(h2);
      plan.charges = std::move(charges);
      plan.bin = bin;
      plan.n_slices = n_slices;
      plan.length_scale = scale.value_or(1.0);
      return new_plan<WaterOrderClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<WaterOrderClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    auto* w = std::get_if<engine::out::WaterOrder>(&out);
    if (!w) unexpected_output();
    return water_order_output_to_dict(std::move(*w));
  }
};

}  // namespace

void register_water_order_plan(PyObject* m) { py_add_class<WaterOrderClass>(m); }

}  // namespace sylo::py
