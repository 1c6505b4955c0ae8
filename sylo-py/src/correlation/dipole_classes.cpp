// Dipole, dielectric and current plan classes.
#include "binding/module.hpp"
#include "correlation/groups_method.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/dipole.hpp"

namespace sylo::py {

namespace {

// The five options shared by the dipole classes, extracted in order.
struct DipoleArgs {
  core::Selection selection;
  std::optional<std::vector<double>> charges;  // none: the system's, at each run
  bool topology = false;                       // charges="topology"
  std::string group_by;
  // None from Python and an omitted argument both end up as 1.0.
  double length_scale = 1.0;
  // When empty, fill leaves the list in the plan's group spec as group_spec_of made it.
  std::optional<std::vector<std::uint64_t>> group_types;
  // Reads a[0] to a[4] by position, so a class using it must list selection, charges, group_by,
  // length_scale and group_types first and in this order. Its own extra parameters follow from
  // a[5] on.
  static DipoleArgs extract(PyObject* const* a) {
    DipoleArgs d;
    d.selection = selection_arg("selection", a[0]);
    d.charges = charges_arg(a[1]);
    // The same argument is looked at twice: once for a list of charges and once for the name
    // "topology", which is kept as a separate flag because it has to reach new_plan.
    d.topology = charges_named_topology(a[1]);
    d.group_by = arg_or("group_by", a[2], to_string, std::string("resid"));
    d.length_scale = arg_opt("length_scale", a[3], to_double).value_or(1.0);
    d.group_types = arg_opt("group_types", a[4], to_u64_list_nostr);
    return d;
  }
  // Moves the selection, charges and group types out of this object, so it can be called only once
  // for each extracted set of arguments.
  template <class P>
  void fill(P& plan) {
    // This replaces the whole spec, so it has to come before group_types is written into it; the
    // other way round the list would be overwritten.
    plan.spec = group_spec_of(std::move(selection), group_by);
    if (charges) plan.charges = std::move(*charges);
    plan.length_scale = length_scale;
    if (group_types) plan.spec.group_types = std::move(*group_types);
  }
};

// The group dipoles' classes take `center` besides.
constexpr std::array<Param, 6> kGroupDipoleParams{{{"selection", true},
                                                   {"charges", false},
                                                   {"group_by", false},
                                                   {"length_scale", false},
                                                   {"group_types", false},
                                                   {"center", false}}};
constexpr const char* kGroupDipoleSignature =
    "(selection, charges=None, group_by=\"resid\", length_scale=None, group_types=None, "
    "center=\"mass\")";

// Self is the derived class itself, which supplies the name and is the type handed to new_plan and
// grouped_plan_methods. Self::name is looked up only when tp_new is instantiated, by which time
// the derived class is complete, so a new class needs no more than a name and the template
// arguments.
template <class Self, class EngineT, bool FrameIndices>
struct DipoleClassBase : PlanClassBase<EngineT> {
  static constexpr const char* signature = kGroupDipoleSignature;
  static constexpr bool with_frame_indices = FrameIndices;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Built once for each derived class, on its first call, and kept for the life of the
      // process, so the pointer given to bind never dangles.
      static const std::string call = std::string(Self::name) + ".__new__()";
      auto a = bind(call.c_str(), kGroupDipoleParams, args, kw);
      DipoleArgs d = DipoleArgs::extract(a.data());
      // Runs after None has become 1.0, so leaving the scale out passes the check, and it runs
      // before any plan is made.
      check_float("length_scale", d.length_scale, FloatRange::Positive);
      const std::string center = arg_or("center", a[5], to_string, std::string("mass"));
      EngineT plan;
      if (center == "mass")
        plan.center = engine::DipoleCenter::Mass;
      else if (center == "geometry")
        plan.center = engine::DipoleCenter::Geometry;
      else
        throw_value_error("center must be 'mass' or 'geometry', not '" + center + "'");
      // True when no list of charges was extracted. new_plan gets this flag beside the plan
      // because the plan's own charges then hold nothing from the caller.
      const bool from_system = !d.charges;
      d.fill(plan);
      return new_plan<Self>(type, std::move(plan), from_system, d.topology);
    });
  }
  // Takes the vector by value and moves it in, so a caller that moves its list pays for no copy.
  // Charges already in the plan are replaced.
  static void take_charges(EngineT& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<Self>(); }
  // Returns a reference into the plan, so the plan must outlive its use; plan_groups holds the
  // shared plan while it reads the spec.
  static const engine::GroupSpec& group_spec(const EngineT& p) { return p.spec; }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// Shares everything but the name, the engine plan type and the frame-index flag with the alignment
// class below.
struct DipoleMomentClass : DipoleClassBase<DipoleMomentClass, engine::DipoleMomentPlan, true> {
  static constexpr const char* name = "PyDipoleMomentPlan";
};
struct DipoleAlignmentClass
    : DipoleClassBase<DipoleAlignmentClass, engine::DipoleAlignmentPlan, false> {
  static constexpr const char* name = "PyDipoleAlignmentPlan";
};

// Arrays are moved out of the result and the three scalars are copied, so the output is spent
// after this call.
Ref dielectric_output(engine::PlanOutput&& out) {
  auto* d = std::get_if<engine::out::Dielectric>(&out);
  // get_if gives null when the variant holds another kind of result. The code below dereferences
  // d, so it depends on this call not returning.
  if (!d) unexpected_output();
  return dielectric_to_dict(DielectricPayload{std::move(d->time), std::move(d->rot_sq),
                                              std::move(d->trans_sq), std::move(d->rot_trans),
                                              d->dielectric_rot, d->dielectric_total, d->mu_avg});
}

// Takes temperature and make_whole where the group dipole classes take center, so it has its own
// tp_new, but it shares DipoleArgs for the first five arguments.
struct DielectricClass : PlanClassBase<engine::DielectricPlan> {
  static constexpr const char* name = "PyDielectricPlan";
  static constexpr const char* signature =
      "(selection, charges=None, group_by=\"resid\", length_scale=None, group_types=None, "
      "temperature=300.0, "
      "make_whole=True)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"selection", true},
                                                    {"charges", false},
                                                    {"group_by", false},
                                                    {"length_scale", false},
                                                    {"group_types", false},
                                                    {"temperature", false},
                                                    {"make_whole", false}}};
      auto a = bind("PyDielectricPlan.__new__()", params, args, kw);
      // Uses slots 0 to 4 only; temperature and make_whole are read from slots 5 and 6 below.
      DipoleArgs d = DipoleArgs::extract(a.data());
      const double temperature = arg_or("temperature", a[5], to_double, 300.0);
      const bool make_whole = arg_or("make_whole", a[6], to_bool, true);
      Engine plan;
      const bool from_system = !d.charges;
      d.fill(plan);
      plan.temperature = temperature;
      plan.make_whole = make_whole;
      return new_plan<DielectricClass>(type, std::move(plan), from_system, d.topology);
    });
  }
  static void take_charges(Engine& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<DielectricClass>(); }
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static Ref convert(engine::PlanOutput&& out) { return dielectric_output(std::move(out)); }
};

// The engine plan has two parts, conductivity and dielectric. Of the options set below, make_whole
// goes to the dielectric part only, the time and lag settings to the conductivity part only, and
// the length scale and charges to both.
struct CurrentClass : PlanClassBase<engine::CurrentPlan> {
  static constexpr const char* name = "PyCurrentPlan";
  static constexpr const char* signature =
      "(selection, charges=None, temperature=300.0, group_by=\"resid\", length_scale=None, "
      "group_types=None, "
      "make_whole=True, frame_decimation=None, dt_decimation=None, time_binning=None, "
      "lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Temperature sits in slot 2, ahead of group_by, so DipoleArgs::extract does not fit this
      // layout and the arguments are read one by one.
      static constexpr auto params =
          with_lag_params(std::array<Param, 10>{{{"selection", true},
                                                 {"charges", false},
                                                 {"temperature", false},
                                                 {"group_by", false},
                                                 {"length_scale", false},
                                                 {"group_types", false},
                                                 {"make_whole", false},
                                                 {"frame_decimation", false},
                                                 {"dt_decimation", false},
                                                 {"time_binning", false}}});
      auto a = bind("PyCurrentPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      auto charges = charges_arg(a[1]);
      const double temperature = arg_or("temperature", a[2], to_double, 300.0);
      std::string group_by = arg_or("group_by", a[3], to_string, std::string("resid"));
      auto length_scale = arg_opt("length_scale", a[4], to_double);
      auto group_types = arg_opt("group_types", a[5], to_u64_list_nostr);
      const bool make_whole = arg_or("make_whole", a[6], to_bool, true);
      // The ten parameters of this class end with the three time options in slots 7 to 9, which
      // leaves the lag options to start at slot 10.
      TimeArgs time = TimeArgs::extract(&a[7]);
      LagArgs lag = LagArgs::extract(&a[10]);

      // The group name and the time options are examined only after all conversions, so a wrong
      // type is reported before a wrong value.
      const engine::GroupBy by = parse_group_by(group_by);
      time.check();
      const bool from_system = !charges;
      // Missing charges become an empty vector here. The plan alone could not tell that from an
      // empty list given by the caller, so from_system carries the difference to new_plan.
      engine::CurrentPlan plan = engine::current_plan_new(
          std::move(sel), by, charges ? std::move(*charges) : std::vector<double>{}, temperature);
      plan.dielectric.make_whole = make_whole;
      // None keeps whatever scale the engine gave each part, unlike DipoleArgs, where None means
      // 1.0. A given scale is written to both parts so that they work in the same length unit.
      if (length_scale) {
        plan.conductivity.length_scale = *length_scale;
        plan.dielectric.length_scale = *length_scale;
      }
      if (group_types) engine::current_plan_set_group_types(plan, std::move(*group_types));
      time.apply(plan.conductivity);
      lag.apply(plan.conductivity.lag);
      // This looks at the Python argument again, not at the C++ vector, so it does not matter that
      // the charges have been moved out by now.
      return new_plan<CurrentClass>(type, std::move(plan), from_system,
                                    charges_named_topology(a[1]));
    });
  }
  // Both parts need the same charges. The copy has to come first, because after the move q no
  // longer holds the list.
  static void take_charges(Engine& plan, std::vector<double> q) {
    plan.conductivity.charges = q;
    plan.dielectric.charges = std::move(q);
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<CurrentClass>(); }
  // The conductivity part's spec stands for the whole plan, so groups() reports the grouping found
  // there.
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.conductivity.spec; }
  static Ref convert(engine::PlanOutput&& out) {
    auto* c = std::get_if<engine::out::Current>(&out);
    if (!c) unexpected_output();
    // The conductivity values travel as one flat list with their row and column counts beside
    // them; the remaining arrays are passed without a shape.
    return current_to_dict(
        CurrentPayload{std::move(c->conductivity_time), std::move(c->conductivity),
                       c->conductivity_rows, c->conductivity_cols, std::move(c->time),
                       std::move(c->md_sq), std::move(c->mj_sq), std::move(c->md_mj),
                       c->dielectric_rot, c->dielectric_total, c->mu_avg, c->conductivity_static});
  }
};

}  // namespace

void register_current_plan(PyObject* m) { py_add_class<CurrentClass>(m); }
void register_dielectric_plan(PyObject* m) { py_add_class<DielectricClass>(m); }
void register_dipole_moment_plan(PyObject* m) { py_add_class<DipoleMomentClass>(m); }
void register_dipole_alignment_plan(PyObject* m) { py_add_class<DipoleAlignmentClass>(m); }

}  // namespace sylo::py
