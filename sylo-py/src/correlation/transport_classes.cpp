// Transport plan classes: mean square displacement.
#include <algorithm>

#include "binding/module.hpp"
#include "correlation/groups_method.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/conductivity/conductivity.hpp"
#include "sylo/engine/plans/analysis/ion_pair/ion_pair.hpp"
#include "sylo/engine/plans/analysis/msd/msd.hpp"
#include "sylo/engine/plans/analysis/rotational_autocorrelation/rotacf.hpp"

namespace sylo::py {

namespace {

// Per-atom grouping reads only the selected atoms.
template <class P>
ChunkSelection group_chunk_selection(const P& p) {
  // When the plan names no reading selection, the defaults are returned and the chunk is not
  // narrowed. Otherwise both the atom count and the indices are filled in; the indices are copied,
  // so the result does not depend on the plan staying alive.
  ChunkSelection s;
  if (auto io = p.io_selection()) {
    s.count = io->size();
    s.indices.emplace(io->begin(), io->end());
  }
  return s;
}

// The constructor shows the pattern that the other classes in this file follow: read the arguments
// in signature order, build the group spec, copy the settings, then apply the lag options. Runs
// come from the shared grouped methods, which rely on the small static functions at the end of the
// struct.
struct MsdClass : PlanClassBase<engine::MsdPlan> {
  static constexpr const char* name = "PyMsdPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", axis=None, length_scale=None, frame_decimation=None, "
      "dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, max_lag=None, "
      "memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = true;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The lag parameters are appended after the eight listed here, so they begin at a[8]; with
      // the five lag names in the signature the last one is a[12]. Adding a parameter of the
      // class's own shifts that start, and LagArgs::extract must be given the new address.
      static constexpr auto params =
          with_lag_params(std::array<Param, 8>{{{"selection", true},
                                                {"group_by", false},
                                                {"axis", false},
                                                {"length_scale", false},
                                                {"frame_decimation", false},
                                                {"dt_decimation", false},
                                                {"time_binning", false},
                                                {"group_types", false}}});
      auto a = bind("PyMsdPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      std::string group_by = arg_or("group_by", a[1], to_string, std::string("resid"));
      auto axis = check_floats("axis", arg_opt("axis", a[2], to_f64_tuple3_exact));
      double length_scale = length_scale_opt(a[3]).value_or(1.0);
      // Takes a pointer to the first of three adjacent slots: frame_decimation, dt_decimation and
      // time_binning at a[4] to a[6]. They must stay together and in this order, because the
      // extractor is not given their names or positions.
      TimeArgs time = TimeArgs::extract(&a[4]);
      auto group_types = arg_opt("group_types", a[7], to_u64_list_nostr);
      LagArgs lag = LagArgs::extract(&a[8]);

      engine::MsdPlan plan;
      // The order of these steps decides which error Python sees when more than one argument is
      // bad: the grouping is handled before the time settings are checked.
      plan.spec = group_spec_of(std::move(sel), group_by);
      time.check();
      plan.length_scale = length_scale;
      time.apply(plan);
      // Only the direction of the axis counts, not its length: (0, 0, 2) is stored as (0, 0, 1).
      // With no axis given, the plan keeps its own default.
      if (axis) plan.axis = engine::normalized_axis(*axis);
      if (group_types) engine::msd_plan_configure(plan, std::move(*group_types));
      lag.apply(plan.lag);
      return new_plan<MsdClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<MsdClass>(); }
  // Returns a reference to the spec inside the plan, so it is valid only while the plan is alive
  // and held.
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return group_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// Differs from MsdClass mainly in its charges, which the caller may give or leave to be read from
// the system. It therefore needs take_charges and passes two more arguments to new_plan.
struct ConductivityClass : PlanClassBase<engine::ConductivityPlan> {
  static constexpr const char* name = "PyConductivityPlan";
  static constexpr const char* signature =
      "(selection, charges=None, temperature=300.0, group_by=\"resid\", transference=False, "
      "length_scale=None, "
      "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, "
      "lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = false;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Ten parameters of its own put the time settings at a[6] to a[8], group_types at a[9] and
      // the start of the lag options at a[10].
      static constexpr auto params =
          with_lag_params(std::array<Param, 10>{{{"selection", true},
                                                 {"charges", false},
                                                 {"temperature", false},
                                                 {"group_by", false},
                                                 {"transference", false},
                                                 {"length_scale", false},
                                                 {"frame_decimation", false},
                                                 {"dt_decimation", false},
                                                 {"time_binning", false},
                                                 {"group_types", false}}});
      auto a = bind("PyConductivityPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      auto charges = charges_arg(a[1]);
      const double temperature = arg_or("temperature", a[2], to_double, 300.0);
      std::string group_by = arg_or("group_by", a[3], to_string, std::string("resid"));
      const bool transference = arg_or("transference", a[4], to_bool, false);
      const double length_scale = length_scale_opt(a[5]).value_or(1.0);
      TimeArgs time = TimeArgs::extract(&a[6]);
      auto group_types = arg_opt("group_types", a[9], to_u64_list_nostr);
      LagArgs lag = LagArgs::extract(&a[10]);

      engine::ConductivityPlan plan;
      plan.spec = group_spec_of(std::move(sel), group_by);
      time.check();
      // True when the caller gave no list. plan.charges is then left as constructed, and the flag
      // passed to new_plan records that the charges are still to be supplied.
      const bool from_system = !charges;
      if (charges) plan.charges = std::move(*charges);
      plan.temperature = temperature;
      plan.transference = transference;
      plan.length_scale = length_scale;
      time.apply(plan);
      // Runs only when types were given; an empty list from Python still counts as given and
      // reaches the engine helper.
      if (group_types) engine::conductivity_plan_configure(plan, std::move(*group_types));
      lag.apply(plan.lag);
      return new_plan<ConductivityClass>(type, std::move(plan), from_system,
                                         charges_named_topology(a[1]));
    });
  }
  // Replaces the whole list and does not append, so charges from an earlier run cannot pile up.
  static void take_charges(Engine& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<ConductivityClass>(); }
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return group_chunk_selection(p);
  }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// Turns the Python list into a vector (two indices) or a plane (three indices). The indices stay
// 1-based and unshifted, so [1, 2] is stored as 1 and 2. A missing list is refused here, although
// the signature shows None as the default.
engine::OrientationSpec orientation_of(const std::optional<std::vector<std::uint64_t>>& o) {
  if (!o) throw_runtime_error("orientation indices required for rotacf plan");
  const auto& v = *o;
  // all_of is true for an empty list, so [] falls through to the length error and not the index
  // error.
  const bool positive = std::all_of(v.begin(), v.end(), [](std::uint64_t x) { return x >= 1; });
  if (v.size() == 2 && positive)
    return engine::OrientationSpec{engine::OrientationSpec::Vector{{v[0], v[1]}}};
  if (v.size() == 3 && positive)
    return engine::OrientationSpec{engine::OrientationSpec::Plane{{v[0], v[1], v[2]}}};
  // The index error takes precedence over the length error: [0] and [0, 2] both report the 1-based
  // rule, while [1, 2, 3, 4] reports the length.
  if (!positive) throw_runtime_error("orientation indices are 1-based and must be >= 1");
  throw_runtime_error("orientation must be length-2 (vector) or length-3 (plane) indices");
}

// Follows the MsdClass pattern with an orientation in place of the axis. Unlike the two classes
// above, it adds no chunk_selection of its own.
struct RotAcfClass : PlanClassBase<engine::RotAcfPlan> {
  static constexpr const char* name = "PyRotAcfPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", orientation=None, p2_legendre=True, length_scale=None, "
      "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, "
      "lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Nine parameters of its own come first, so the lag options start at a[9] and the time
      // settings at a[5].
      static constexpr auto params =
          with_lag_params(std::array<Param, 9>{{{"selection", true},
                                                {"group_by", false},
                                                {"orientation", false},
                                                {"p2_legendre", false},
                                                {"length_scale", false},
                                                {"frame_decimation", false},
                                                {"dt_decimation", false},
                                                {"time_binning", false},
                                                {"group_types", false}}});
      auto a = bind("PyRotAcfPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      std::string group_by = arg_or("group_by", a[1], to_string, std::string("resid"));
      // The binder treats orientation as optional, so leaving it out passes this line and raises
      // only in orientation_of, as a runtime error and not as a missing argument.
      auto orientation = arg_opt("orientation", a[2], to_u64_list_nostr);
      const bool p2 = arg_or("p2_legendre", a[3], to_bool, true);
      const double length_scale = length_scale_opt(a[4]).value_or(1.0);
      TimeArgs time = TimeArgs::extract(&a[5]);
      auto group_types = arg_opt("group_types", a[8], to_u64_list_nostr);
      LagArgs lag = LagArgs::extract(&a[9]);

      engine::RotAcfPlan plan;
      plan.spec = group_spec_of(std::move(sel), group_by);
      plan.orientation = orientation_of(orientation);
      time.check();
      plan.p2_legendre = p2;
      plan.length_scale = length_scale;
      time.apply(plan);
      if (group_types) engine::rot_acf_plan_configure(plan, std::move(*group_types));
      lag.apply(plan.lag);
      return new_plan<RotAcfClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<RotAcfClass>(); }
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// The only class in this file without decimation or binning settings: it uses no TimeArgs, and its
// parameters go straight from length_scale to group_types.
struct IonPairClass : PlanClassBase<engine::IonPairCorrelationPlan> {
  static constexpr const char* name = "PyIonPairCorrelationPlan";
  static constexpr const char* signature =
      "(selection, rclust_cat, rclust_ani, group_by=\"resid\", cation_type=0, anion_type=1, "
      "max_cluster=10, "
      "length_scale=None, group_types=None, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The first three entries are required. The count is nine, as in RotAcfClass, but the slots
      // mean different things, so only the lag start at a[9] is the same.
      static constexpr auto params =
          with_lag_params(std::array<Param, 9>{{{"selection", true},
                                                {"rclust_cat", true},
                                                {"rclust_ani", true},
                                                {"group_by", false},
                                                {"cation_type", false},
                                                {"anion_type", false},
                                                {"max_cluster", false},
                                                {"length_scale", false},
                                                {"group_types", false}}});
      auto a = bind("PyIonPairCorrelationPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      // Each radius is converted and checked before the next is read, so with two bad values the
      // error names rclust_cat. Zero and negative values are refused.
      const double rcat =
          check_float("rclust_cat", arg_req("rclust_cat", a[1], to_double), FloatRange::Positive);
      const double rani =
          check_float("rclust_ani", arg_req("rclust_ani", a[2], to_double), FloatRange::Positive);
      std::string group_by = arg_or("group_by", a[3], to_string, std::string("resid"));
      // The two types are taken as given: nothing here checks that they differ or that they occur
      // in group_types.
      const std::uint64_t cation = arg_or("cation_type", a[4], to_u64, std::uint64_t{0});
      const std::uint64_t anion = arg_or("anion_type", a[5], to_u64, std::uint64_t{1});
      const std::uint64_t max_cluster = arg_or("max_cluster", a[6], to_u64, std::uint64_t{10});
      const double length_scale = length_scale_opt(a[7]).value_or(1.0);
      auto group_types = arg_opt("group_types", a[8], to_u64_list_nostr);
      LagArgs lag = LagArgs::extract(&a[9]);

      engine::IonPairCorrelationPlan plan;
      plan.spec = group_spec_of(std::move(sel), group_by);
      plan.rclust_cat = rcat;
      plan.rclust_ani = rani;
      plan.cation_type = cation;
      plan.anion_type = anion;
      // Zero is raised to 1 without an error, and other values pass unchanged: 0 becomes 1, 10
      // stays 10.
      plan.max_cluster = std::max<std::uint64_t>(max_cluster, 1);
      plan.length_scale = length_scale;
      // The types are written directly to the spec, whereas the other classes here pass them to an
      // engine configure function.
      if (group_types) plan.spec.group_types = std::move(*group_types);
      lag.apply(plan.lag);
      return new_plan<IonPairClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<IonPairClass>(); }
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

}  // namespace

// Stands outside the unnamed namespace, so other source files can link to it as well as the
// converters above. The pointer from get_if refers into the caller's output, so the moves empty
// that object and it must not be read again; rows and cols are plain counts and are unaffected by
// the moves.
Ref timeseries_output(engine::PlanOutput&& out) {
  auto* ts = std::get_if<engine::out::TimeSeries>(&out);
  if (!ts) unexpected_output();
  return timeseries_to_arrays(std::move(ts->time), std::move(ts->data), ts->rows, ts->cols);
}

// The class types are private to this file, so these functions are what add_correlation_class
// stores in its rows to reach them.
void register_msd_plan(PyObject* m) { py_add_class<MsdClass>(m); }
void register_ion_pair_plan(PyObject* m) { py_add_class<IonPairClass>(m); }
void register_rot_acf_plan(PyObject* m) { py_add_class<RotAcfClass>(m); }
void register_conductivity_plan(PyObject* m) { py_add_class<ConductivityClass>(m); }

}  // namespace sylo::py
