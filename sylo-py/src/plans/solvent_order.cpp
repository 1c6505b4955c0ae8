// Solvent-order classes: water dipole order along an axis and hydration order on a grid.
#include "binding/module.hpp"
#include "correlation/options.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "plans/slab_outputs.hpp"
#include "sylo/engine/plans/analysis/hydration_order.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/analysis/water_order.hpp"

namespace sylo::py {

namespace {

// Charges can come with the call or be filled in later through take_charges. The constructor tells
// new_plan which case holds by means of two flags.
struct WaterOrderClass : PlanClassBase<engine::WaterOrderPlan> {
  static constexpr const char* name = "PyWaterOrderPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, charges=None, axis=\"z\", bin=0.25, "
      "n_slices=None, "
      "length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    // The whole body runs inside guard because the helpers report bad arguments by throwing, and a
    // C++ exception must not unwind into the interpreter that called tp_new.
    return guard([&] {
      // Positions here match the indices into a below, so charges is a[3] and length_scale is
      // a[7]. Inserting a parameter shifts every later index and also needs a change in the
      // signature text.
      static constexpr std::array<Param, 8> params{{{"oxygen_indices", true},
                                                    {"hydrogen1_indices", true},
                                                    {"hydrogen2_indices", true},
                                                    {"charges", false},
                                                    {"axis", false},
                                                    {"bin", false},
                                                    {"n_slices", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyWaterOrderPlan.__new__()", params, args, kw);
      auto ox = arg_req("oxygen_indices", a[0], to_u32_vec);
      auto h1 = arg_req("hydrogen1_indices", a[1], to_u32_vec);
      auto h2 = arg_req("hydrogen2_indices", a[2], to_u32_vec);
      // Tested before the conversion to numbers: when the argument names the topology, it must not
      // reach to_f64_vec, and charges stays empty.
      const bool topology = charges_named_topology(a[3]);
      auto charges = topology ? std::nullopt : arg_opt("charges", a[3], to_f64_vec);
      std::string axis = arg_or("axis", a[4], to_string, std::string("z"));
      double bin = arg_or("bin", a[5], to_double, 0.25);
      auto n_slices = arg_opt("n_slices", a[6], to_u64);
      auto scale = arg_opt("length_scale", a[7], to_double);
      engine::WaterOrderPlan plan;
      // The axis text is parsed only after all arguments have been converted, so a bin of the
      // wrong type is reported before an unknown axis.
      plan.axis = static_cast<std::uint32_t>(parse_axis(axis));
      // A slice count is checked only if one was given. The engine supplies the text of the
      // problem, which becomes a ValueError.
      if (n_slices)
        if (auto p = engine::given_bins_problem("h2order", "n_slices", *n_slices))
          throw_value_error(*p);
      plan.oxygen_indices = std::move(ox);
      plan.hydrogen1_indices = std::move(h1);
      plan.hydrogen2_indices = std::move(h2);
      // True whenever no explicit charges were given, including the topology case. A list of
      // charges gives false and false for from_system and topology, an omitted argument true and
      // false, and the topology name true and true.
      const bool from_system = !charges;
      if (charges) plan.charges = std::move(*charges);
      plan.bin = bin;
      // Both bin and n_slices are stored, so the plan keeps the bin width even when a slice count
      // was passed.
      plan.n_slices = n_slices;
      plan.length_scale = scale.value_or(1.0);
      return new_plan<WaterOrderClass>(type, std::move(plan), from_system, topology);
    });
  }
  // Replaces the charges of an already built plan, taking the vector by value so it can be moved
  // in.
  static void take_charges(Engine& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<WaterOrderClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    // The pointer is null if the output holds another alternative, so this test has to come before
    // the move below.
    auto* w = std::get_if<engine::out::WaterOrder>(&out);
    if (!w) unexpected_output();
    return water_order_output_to_dict(std::move(*w));
  }
};

// Takes no charges, so new_plan is called without the two flags that the water class passes, and
// there is no take_charges.
struct HydrationOrderClass : PlanClassBase<engine::HydrationOrderPlan> {
  static constexpr const char* name = "PyHydrationOrderPlan";
  static constexpr const char* signature =
      "(selection, axis=\"z\", bin=1.0, tblock=1, sgang1=None, sgang2=None, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"selection", true},
                                                    {"axis", false},
                                                    {"bin", false},
                                                    {"tblock", false},
                                                    {"sgang1", false},
                                                    {"sgang2", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyHydrationOrderPlan.__new__()", params, args, kw);
      core::Selection selection = selection_arg("selection", a[0]);
      std::string axis = arg_or("axis", a[1], to_string, std::string("z"));
      double bin = arg_or("bin", a[2], to_double, 1.0);
      // The default is written as std::uint64_t so that it has the same type as the variable it
      // fills.
      std::uint64_t tblock = arg_or("tblock", a[3], to_u64, std::uint64_t{1});
      auto sg1 = arg_opt("sgang1", a[4], to_double);
      auto sg2 = arg_opt("sgang2", a[5], to_double);
      auto scale = arg_opt("length_scale", a[6], to_double);
      engine::HydrationOrderPlan plan;
      plan.axis = static_cast<std::uint64_t>(parse_axis(axis));
      plan.selection = std::move(selection);
      plan.bin = bin;
      plan.tblock = tblock;
      // Both angles stay optional in the plan, which keeps an omitted value distinct from any
      // number. The scale below is treated differently: when missing it is stored as 1.0.
      plan.sgang1 = sg1;
      plan.sgang2 = sg2;
      plan.length_scale = scale.value_or(1.0);
      return new_plan<HydrationOrderClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<HydrationOrderClass>(); }
  static Ref convert(engine::PlanOutput&& out) {
    auto* h = std::get_if<engine::out::HydrationOrder>(&out);
    if (!h) unexpected_output();
    return hydration_order_output_to_dict(std::move(*h));
  }
};

}  // namespace

// Either class is reachable only through this list, since both sit in the unnamed namespace.
bool add_solvent_order_class(PyObject* m, std::string_view name) {
  return add_class_named<WaterOrderClass, HydrationOrderClass>(m, name);
}

}  // namespace sylo::py
