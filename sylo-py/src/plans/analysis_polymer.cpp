// Polymer chain, bond histogram, equipartition and hydrogen-bond classes.
#include "binding/module.hpp"
#include "correlation/groups_method.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/hbond.hpp"
#include "sylo/engine/plans/analysis/periphery.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/polymer/polymer.hpp"

namespace sylo::py {

namespace {

// Shared by the two bond histogram classes. get_if yields null when the variant holds some other
// alternative, so a mismatch goes to unexpected_output() before h is read. The centers and counts
// are moved into the tuple, which leaves the plan output spent: convert it once.
Ref histogram_output(engine::PlanOutput&& out) {
  auto* h = std::get_if<engine::out::Histogram>(&out);
  if (!h) unexpected_output();
  return histogram_to_tuple(std::move(h->centers), std::move(h->counts));
}

// Chunks sized by the selection (the atoms these plans read).
ChunkSelection selection_chunks(const core::Selection& sel) {
  // Only the count is set here; every other field of ChunkSelection keeps its default.
  ChunkSelection s;
  s.count = sel.size();
  return s;
}

// The three per-chain measures: one selection argument, Matrix output.
template <class Engine, const char* Name>
struct ChainClass : PlanClassBase<Engine> {
  static constexpr const char* name = Name;
  static constexpr const char* signature = "(selection)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // Name differs per instantiation, so each class builds its own prefix once, on the first
      // call. Being static, the string outlives the call and qual.c_str() stays valid for bind.
      // The bond classes below have fixed names and pass a literal instead.
      static const std::string qual = std::string(Name) + ".__new__()";
      static constexpr std::array<Param, 1> params{{{"selection", true}}};
      auto a = bind(qual.c_str(), params, args, kw);
      // The plan is default-constructed and only its selection is filled in, so any other engine
      // field keeps its default for all three measures.
      Engine plan;
      plan.selection = selection_arg("selection", a[0]);
      return new_plan<ChainClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<ChainClass>(); }
  // Tells the chunking how many atoms a frame really costs. The system is needed only for the
  // end-to-end plan, where chains must be counted; the other two measures go by the selection size
  // alone.
  static ChunkSelection chunk_selection(const Engine& p, const core::System& sys) {
    if constexpr (std::is_same_v<Engine, engine::EndToEndPlan>) {
      // Two atoms per chain are read.
      const std::size_t chains = engine::count_selected_chains(sys, p.selection);
      ChunkSelection s;
      // With 10 chains of 50 selected atoms the count is 20, not 500. When no chain is found the
      // selection size is used instead, so the count is 0 only for an empty selection.
      s.count = chains == 0 ? p.selection.size() : 2 * chains;
      return s;
    } else {
      return selection_chunks(p.selection);
    }
  }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

// These are named arrays because a string literal cannot be a template argument. The text becomes
// both the Python class name and the prefix of the constructor's error messages.
constexpr char kEndToEnd[] = "PyEndToEndPlan";
constexpr char kContour[] = "PyContourLengthPlan";
constexpr char kChainRg[] = "PyChainRgPlan";
using EndToEndClass = ChainClass<engine::EndToEndPlan, kEndToEnd>;
using ContourLengthClass = ChainClass<engine::ContourLengthPlan, kContour>;
using ChainRgClass = ChainClass<engine::ChainRgPlan, kChainRg>;

// Bond length histogram up to r_max. Every argument is required, and the plan comes from an engine
// factory instead of being filled in field by field as in ChainClass.
struct BondLengthClass : PlanClassBase<engine::BondLengthDistributionPlan> {
  static constexpr const char* name = "PyBondLengthDistributionPlan";
  static constexpr const char* signature = "(selection, bins, r_max)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"bins", true}, {"r_max", true}}};
      auto a = bind("PyBondLengthDistributionPlan.__new__()", params, args, kw);
      auto sel = selection_arg("selection", a[0]);
      const std::uint64_t bins = arg_req("bins", a[1], to_u64);
      // The range check sees the double that the caller passed; the narrowing to the engine's
      // float comes after it.
      const float r_max = static_cast<float>(
          check_float("r_max", arg_req("r_max", a[2], to_double), FloatRange::Positive));
      // The engine words the complaint about the bin count and this layer only raises it as a
      // ValueError. The check must stay ahead of the factory call, which receives bins as given.
      if (auto p = engine::given_nonzero_bins_problem("bond_length", "bins", bins))
        throw_value_error(*p);
      return new_plan<BondLengthClass>(
          type, engine::bond_length_distribution_plan_new(std::move(sel), bins, r_max));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<BondLengthClass>(); }
  // The system goes unused: the selection alone gives the count, with no chain lookup as for the
  // end-to-end plan.
  static ChunkSelection chunk_selection(const Engine& p, const core::System&) {
    return selection_chunks(p.selection);
  }
  static Ref convert(engine::PlanOutput&& out) { return histogram_output(std::move(out)); }
};

// Bond angle histogram. It follows BondLengthClass but takes no upper limit from the caller, only
// a choice of unit.
struct BondAngleClass : PlanClassBase<engine::BondAngleDistributionPlan> {
  static constexpr const char* name = "PyBondAngleDistributionPlan";
  static constexpr const char* signature = "(selection, bins, degrees=True)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 3> params{
          {{"selection", true}, {"bins", true}, {"degrees", false}}};
      auto a = bind("PyBondAngleDistributionPlan.__new__()", params, args, kw);
      auto sel = selection_arg("selection", a[0]);
      const std::uint64_t bins = arg_req("bins", a[1], to_u64);
      // Leaving the argument out gives true, matching the default shown in the signature text. The
      // two are written separately, so change them together.
      const bool degrees = arg_or("degrees", a[2], to_bool, true);
      if (auto p = engine::given_nonzero_bins_problem("bond_angle", "bins", bins))
        throw_value_error(*p);
      return new_plan<BondAngleClass>(
          type, engine::bond_angle_distribution_plan_new(std::move(sel), bins, degrees));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<BondAngleClass>(); }
  static ChunkSelection chunk_selection(const Engine& p, const core::System&) {
    return selection_chunks(p.selection);
  }
  static Ref convert(engine::PlanOutput&& out) { return histogram_output(std::move(out)); }
};

// Works per group of atoms instead of per selection, so it exposes group_spec and takes its method
// table from grouped_plan_methods, where the other classes here use plan_methods.
struct EquipartitionClass : PlanClassBase<engine::EquipartitionPlan> {
  static constexpr const char* name = "PyEquipartitionPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", velocity_scale=None, length_scale=None, group_types=None)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"group_by", false},
                                                    {"velocity_scale", false},
                                                    {"length_scale", false},
                                                    {"group_types", false}}};
      auto a = bind("PyEquipartitionPlan.__new__()", params, args, kw);
      auto sel = selection_arg("selection", a[0]);
      const std::string group_by = arg_or("group_by", a[1], to_string, std::string("resid"));
      // An omitted scale stays an empty optional through the check, so only a value that was
      // really given is tested. The default of 1.0 is filled in further down, which leaves the
      // numbers unscaled.
      const auto velocity_scale = check_float(
          "velocity_scale", arg_opt("velocity_scale", a[2], to_double), FloatRange::Positive);
      const auto length_scale = length_scale_opt(a[3]);
      auto group_types = arg_opt("group_types", a[4], to_u64_list_nostr);
      Engine plan;
      plan.spec = group_spec_of(std::move(sel), group_by);
      plan.velocity_scale = velocity_scale.value_or(1.0);
      plan.length_scale = length_scale.value_or(1.0);
      // This must follow the assignment of plan.spec above, which replaces the whole spec and
      // would wipe group types set earlier. When the argument is omitted, the spec keeps whatever
      // group_spec_of put there.
      if (group_types) plan.spec.group_types = std::move(*group_types);
      return new_plan<EquipartitionClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return grouped_plan_methods<EquipartitionClass>(); }
  // Returns a reference into the plan, so it is valid only as long as that plan lives.
  static const engine::GroupSpec& group_spec(const Engine& p) { return p.spec; }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

// Hydrogen bonds work in two modes: by distance alone, or by distance plus an angle once hydrogens
// are given. The plan starts in the first mode, and hbond_plan_configure adds the hydrogens and
// the angle together.
struct HbondClass : PlanClassBase<engine::HbondPlan> {
  static constexpr const char* name = "PyHbondPlan";
  static constexpr const char* signature =
      "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 5> params{{{"donors", true},
                                                    {"acceptors", true},
                                                    {"dist_cutoff", true},
                                                    {"hydrogens", false},
                                                    {"angle_cutoff", false}}};
      auto a = bind("PyHbondPlan.__new__()", params, args, kw);
      Engine plan;
      plan.donors = selection_arg("donors", a[0]);
      plan.acceptors = selection_arg("acceptors", a[1]);
      plan.dist_cutoff =
          check_float("dist_cutoff", arg_req("dist_cutoff", a[2], to_double), FloatRange::Positive);
      // arg_opt calls its converter with the object alone, so the lambda supplies the argument
      // name that selection_arg also wants.
      auto hydrogens =
          arg_opt("hydrogens", a[3], [](PyObject* o) { return selection_arg("hydrogens", o); });
      // An angle at the hydrogen lies between 0 and 180 degrees.
      const auto angle = check_float("angle_cutoff", arg_opt("angle_cutoff", a[4], to_double),
                                     FloatRange::NonNegative);
      // Both ends are allowed: 0 and 180 pass, 180.5 is refused. The lower end is covered by the
      // NonNegative check above, and an omitted angle skips this test.
      if (angle && *angle > 180.0)
        throw_value_error(fmt::format("angle_cutoff must be <= 180, got {}", *angle));
      if (hydrogens) {
        // Hydrogens without an angle raise a RuntimeError, unlike the range problems above, which
        // raise a ValueError. Callers may catch by type, so keep the difference. The angle reaches
        // the plan only together with hydrogens.
        if (!angle) throw_runtime_error("angle_cutoff required when hydrogens are provided");
        engine::hbond_plan_configure(plan, std::move(*hydrogens), *angle);
      }
      return new_plan<HbondClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<HbondClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

}  // namespace

// Kept apart from the polymer registration so that the module setup can add the two groups
// independently.
void register_equipartition_hbond_plans(PyObject* m) {
  py_add_class<EquipartitionClass>(m);
  py_add_class<HbondClass>(m);
}

void register_polymer_plans(PyObject* m) {
  py_add_class<EndToEndClass>(m);
  py_add_class<ContourLengthClass>(m);
  py_add_class<ChainRgClass>(m);
  py_add_class<BondLengthClass>(m);
  py_add_class<BondAngleClass>(m);
}

}  // namespace sylo::py
