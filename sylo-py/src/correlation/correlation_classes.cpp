// Correlation-function plan classes: velocity autocorrelation, centre
// cross-correlation and atomic displacement correlation.
#include "binding/module.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/correlation.hpp"

namespace sylo::py {

namespace {

// Exposes three correlation plans to Python, each class wrapping one engine plan type. In each
// tp_new, bind sorts the call's arguments into slots in the order of params, the slots are
// converted to C++ values, and the filled engine plan is moved into a new Python object by
// new_plan. The lag options come last, added by with_lag_params, so LagArgs::extract has to be
// given the address of the slot just after the class's own parameters. All three results go out
// through timeseries_output, and the functions at the end add the classes to a module.
struct VelocityAutoCorrClass : PlanClassBase<engine::VelocityAutoCorrPlan> {
  static constexpr const char* name = "PyVelocityAutoCorrPlan";
  static constexpr const char* signature =
      "(selection, normalize=False, include_zero=False, velocities=\"auto\", lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The order here fixes the slot numbers used below, and it has to agree with the signature
      // text, which is written out separately.
      static constexpr auto params = with_lag_params(std::array<Param, 4>{
          {{"selection", true}, {"normalize", false}, {"include_zero", false},
           {"velocities", false}}});
      auto a = bind("PyVelocityAutoCorrPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      const bool normalize = arg_or("normalize", a[1], to_bool, false);
      const bool include_zero = arg_or("include_zero", a[2], to_bool, false);
      const std::string source = arg_or("velocities", a[3], to_string, std::string("auto"));
      // The class's own four parameters fill a[0] to a[3], so the lag options begin at a[4].
      // Adding a parameter means moving this index too.
      LagArgs lag = LagArgs::extract(&a[4]);
      Engine plan;
      // The match is exact, so "Auto" with a capital ends in the error branch. The names are
      // compared only after every argument has been converted, so a failed conversion is reported
      // before an unknown name.
      if (source == "auto")
        plan.velocities = engine::VelocitySource::Auto;
      else if (source == "file")
        plan.velocities = engine::VelocitySource::File;
      else if (source == "positions")
        plan.velocities = engine::VelocitySource::Positions;
      else
        throw_value_error("velocities must be 'auto', 'file' or 'positions', not '" + source +
                          "'");
      plan.selection = std::move(sel);
      plan.normalize = normalize;
      plan.include_zero = include_zero;
      lag.apply(plan.lag);
      return new_plan<VelocityAutoCorrClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<VelocityAutoCorrClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// Differs from the other two in building its plan through an engine function that takes both
// selections, the reference flag and the mass weighting together. Only the lag settings are
// written afterwards.
struct CrossCorrelationClass : PlanClassBase<engine::CrossCorrelationPlan> {
  static constexpr const char* name = "PyCrossCorrelationPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, reference=\"topology\", mass_weighted=False, lag_mode=None, max_lag=None, "
      "memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr auto params = with_lag_params(std::array<Param, 4>{
          {{"sel_a", true}, {"sel_b", true}, {"reference", false}, {"mass_weighted", false}}});
      auto a = bind("PyCrossCorrelationPlan.__new__()", params, args, kw);
      core::Selection sel_a = selection_arg("sel_a", a[0]);
      core::Selection sel_b = selection_arg("sel_b", a[1]);
      const std::string ref = arg_or("reference", a[2], to_string, std::string("topology"));
      const bool mass_weighted = arg_or("mass_weighted", a[3], to_bool, false);
      LagArgs lag = LagArgs::extract(&a[4]);
      // The engine takes a plain flag, so every parsed reference other than Frame0 is passed as
      // false.
      const bool frame0 = parse_reference(ref) == ReferenceSource::Frame0;
      // Both selections are moved into the plan here, so nothing below may read sel_a or sel_b.
      Engine plan = engine::cross_correlation_plan_new(std::move(sel_a), std::move(sel_b), frame0,
                                                       mass_weighted);
      lag.apply(plan.lag);
      return new_plan<CrossCorrelationClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<CrossCorrelationClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

struct AtomicCorrelationClass : PlanClassBase<engine::AtomicCorrelationPlan> {
  static constexpr const char* name = "PyAtomicCorrelationPlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr auto params =
          with_lag_params(std::array<Param, 2>{{{"selection", true}, {"reference", false}}});
      auto a = bind("PyAtomicCorrelationPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      const std::string ref = arg_or("reference", a[1], to_string, std::string("topology"));
      // Only two parameters of its own come first, so the lag options start at a[2], not at a[4]
      // as in the classes above.
      LagArgs lag = LagArgs::extract(&a[2]);
      Engine plan;
      plan.reference_frame0 = parse_reference(ref) == ReferenceSource::Frame0;
      plan.selection = std::move(sel);
      // The lag settings are read from the arguments earlier but can be written only now, once
      // there is a plan to hold them.
      lag.apply(plan.lag);
      return new_plan<AtomicCorrelationClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<AtomicCorrelationClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

}  // namespace

void register_atomic_correlation_plan(PyObject* m) { py_add_class<AtomicCorrelationClass>(m); }
void register_velocity_auto_corr_plan(PyObject* m) { py_add_class<VelocityAutoCorrClass>(m); }
void register_cross_correlation_plan(PyObject* m) { py_add_class<CrossCorrelationClass>(m); }

}  // namespace sylo::py
