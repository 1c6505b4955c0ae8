// Density-profile family: density map, linear density and potential.
#include <cmath>

#include "binding/module.hpp"
#include "correlation/options.hpp"
#include "plans/plan_class.hpp"
#include "plans/slab_outputs.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::py {

namespace {

// Trimmed, ASCII lower-cased option text.
std::string option_text(const std::string& s) {
  // Works byte by byte without the locale, so the bytes of non-ASCII characters pass through
  // unchanged. A text such as " Mass " becomes "mass" before the parsers below compare it.
  std::string t(core::unicode_trim(s));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

engine::DensityMapUnit parse_densmap_unit(const std::string& s) {
  // Several spellings lead to one unit, so "number" and "nm-3" behave alike. The comparison is
  // exact after trimming, and text that matches nothing, including blank text, ends in the error.
  const std::string t = option_text(s);
  if (t == "nm-3" || t == "number" || t == "number_density") return engine::DensityMapUnit::Volume;
  if (t == "nm-2" || t == "area_density" || t == "column_density")
    return engine::DensityMapUnit::Area;
  if (t == "count") return engine::DensityMapUnit::Count;
  throw_value_error("densmap unit must be one of nm-3, nm-2, count");
}

engine::LinearWeight parse_linear_weight(const std::string& s) {
  // Here "count" is another word for number weighting. In parse_linear_norm the same word means an
  // unnormalised histogram, so the two parsers cannot be merged.
  const std::string t = option_text(s);
  if (t == "number" || t == "count") return engine::LinearWeight::Number;
  if (t == "mass") return engine::LinearWeight::Mass;
  if (t == "charge") return engine::LinearWeight::Charge;
  throw_value_error("lineardensity weight must be one of number, mass, charge");
}

// True means that the profile is normalised to a density, false that raw sums are kept. The result
// goes straight into the plan's norm flag.
bool parse_linear_norm(const std::string& s) {
  const std::string t = option_text(s);
  if (t == "count" || t == "raw") return false;
  if (t == "density" || t == "volume") return true;
  throw_value_error("lineardensity norm must be one of count, density");
}

// Python class for the density map: tp_new turns the arguments into an engine plan, and convert
// turns the finished map into a dict.
struct DensityMapClass : PlanClassBase<engine::DensityMapPlan> {
  static constexpr const char* name = "PyDensityMapPlan";
  static constexpr const char* signature =
      "(selection, average=\"z\", bin=0.25, n1=None, n2=None, xmin=None, xmax=None, unit=\"nm-3\", "
      "length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 9> params{{{"selection", true},
                                                    {"average", false},
                                                    {"bin", false},
                                                    {"n1", false},
                                                    {"n2", false},
                                                    {"xmin", false},
                                                    {"xmax", false},
                                                    {"unit", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyDensityMapPlan.__new__()", params, args, kw);
      // All arguments are converted to C++ values before any option text is parsed. A wrong type
      // in a late argument such as xmax is therefore reported ahead of an unknown unit or axis.
      core::Selection selection = selection_arg("selection", a[0]);
      std::string average = arg_or("average", a[1], to_string, std::string("z"));
      // The least map cell whose count fits the grid cap on a box of ~46 nm.
      double bin = check_minimum("bin", arg_or("bin", a[2], to_double, 0.25), 0.01);
      // Grid sizes and limits stay optional all the way into the plan, so the engine can tell an
      // omitted value from a given one.
      auto n1 = arg_opt("n1", a[3], to_u64);
      auto n2 = arg_opt("n2", a[4], to_u64);
      auto xmin = arg_opt("xmin", a[5], to_double);
      auto xmax = arg_opt("xmax", a[6], to_double);
      std::string unit = arg_or("unit", a[7], to_string, std::string("nm-3"));
      auto scale = arg_opt("length_scale", a[8], to_double);
      engine::DensityMapPlan plan;
      plan.average_axis = static_cast<std::uint32_t>(parse_axis(average));
      plan.unit = parse_densmap_unit(unit);
      plan.selection = std::move(selection);
      plan.bin = bin;
      plan.n1 = n1;
      plan.n2 = n2;
      plan.xmin = xmin;
      plan.xmax = xmax;
      // An omitted length_scale means 1.0 here, while n1, n2, xmin and xmax are handed on unset.
      plan.length_scale = scale.value_or(1.0);
      // Derived from average_axis, so it must come after that field is set. Code that changes the
      // axis later has to recompute the plane axes too, or the two would disagree.
      plan.plane_axes = engine::densmap_plane_axes(plan.average_axis);
      return new_plan<DensityMapClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<DensityMapClass>(); }
  // Takes over the output and moves the map out of it, so the payload must not be used afterwards.
  // A different output kind gives a null pointer and ends in unexpected_output.
  static Ref convert(engine::PlanOutput&& out) {
    auto* m = std::get_if<engine::out::DensityMap>(&out);
    if (!m) unexpected_output();
    return density_map_output_to_dict(std::move(*m));
  }
};

// Python class for the one-dimensional profile. Charges can come from the caller or, for charge
// weighting, from the system at run time; tp_new records which of the two applies.
struct LinearDensityClass : PlanClassBase<engine::LinearDensityPlan> {
  static constexpr const char* name = "PyLinearDensityPlan";
  static constexpr const char* signature =
      "(selection, axis=\"z\", bin=1.0, range=None, weight=\"number\", norm=\"count\", "
      "charges=None, "
      "cross_section_area=None, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 9> params{{{"selection", true},
                                                    {"axis", false},
                                                    {"bin", false},
                                                    {"range", false},
                                                    {"weight", false},
                                                    {"norm", false},
                                                    {"charges", false},
                                                    {"cross_section_area", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyLinearDensityPlan.__new__()", params, args, kw);
      core::Selection selection = selection_arg("selection", a[0]);
      std::string axis = arg_or("axis", a[1], to_string, std::string("z"));
      // The least bin whose count fits the histogram cap on a box of ~1 um.
      double bin = check_minimum("bin", arg_or("bin", a[2], to_double, 1.0), 0.001);
      // Stays empty when omitted, and then the plan's own range field is left untouched.
      auto range = arg_opt("range", a[3], to_f64_tuple2);
      std::string weight = arg_or("weight", a[4], to_string, std::string("number"));
      std::string norm = arg_or("norm", a[5], to_string, std::string("count"));
      // charges="topology" is charges=None: the system's, at each run.
      const bool topology = charges_named_topology(a[6]);
      auto charges = topology ? std::nullopt : arg_opt("charges", a[6], to_f64_vec);
      auto area = arg_opt("cross_section_area", a[7], to_double);
      // Unlike bin, which has a lower limit, the scale has an upper one. The check also accepts an
      // omitted value, which becomes 1.0 further down.
      auto scale = check_maximum("length_scale", arg_opt("length_scale", a[8], to_double),
                                 engine::kMaxProfileLengthScale);
      engine::LinearDensityPlan plan;
      plan.axis = static_cast<std::uint32_t>(parse_axis(axis));
      plan.weight = parse_linear_weight(weight);
      plan.norm = parse_linear_norm(norm);
      plan.selection = std::move(selection);
      plan.bin = bin;
      if (range) plan.range = std::pair{(*range)[0], (*range)[1]};
      plan.cross_section_area = area;
      plan.length_scale = scale.value_or(1.0);
      // Needs plan.weight, so it follows the parsing above. Number and mass weighting never ask
      // for the system's charges, even when charges were given as "topology"; that wording is
      // passed on separately as the last argument.
      const bool from_system = !charges && plan.weight == engine::LinearWeight::Charge;
      // Explicit charges go through the engine's configure step, which consumes the plan and
      // returns the one to keep. They are passed on whatever the weight is.
      if (charges)
        plan = engine::linear_density_plan_configure(std::move(plan), std::move(*charges));
      return new_plan<LinearDensityClass>(type, std::move(plan), from_system, topology);
    });
  }
  // Charge weighting without charges: the system's where it has them, else
  // the plan's own refusal at init.
  static void take_charges_if_any(Engine& plan, const core::System& system) {
    // Replaces whatever charges the plan held, so a second run with another system does not mix
    // the two. A system without charges leaves the list empty.
    plan.charges.assign(system.atoms.charge.begin(), system.atoms.charge.end());
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<LinearDensityClass>(); }
  // The result is a plain two-dimensional array without a dict around it, so callers get no field
  // names. The row and column counts are read from the matrix whose data is moved out.
  static Ref convert(engine::PlanOutput&& out) {
    auto* m = std::get_if<engine::out::Matrix>(&out);
    if (!m) unexpected_output();
    return matrix_to_array(std::move(m->data), m->rows, m->cols);
  }
};

// Python class for the electrostatic potential. It follows the same pattern as the linear density
// class, but charges are always needed here, so the system supplies them whenever the caller does
// not.
struct PotentialClass : PlanClassBase<engine::PotentialPlan> {
  static constexpr const char* name = "PyPotentialPlan";
  static constexpr const char* signature =
      "(selection, charges=None, axis=\"z\", bin=0.25, n_slices=None, center_selection=None, "
      "symmetrize=False, "
      "correct=False, discard_start=0, discard_end=0, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 11> params{{{"selection", true},
                                                     {"charges", false},
                                                     {"axis", false},
                                                     {"bin", false},
                                                     {"n_slices", false},
                                                     {"center_selection", false},
                                                     {"symmetrize", false},
                                                     {"correct", false},
                                                     {"discard_start", false},
                                                     {"discard_end", false},
                                                     {"length_scale", false}}};
      auto a = bind("PyPotentialPlan.__new__()", params, args, kw);
      core::Selection selection = selection_arg("selection", a[0]);
      // As in the linear density class, the word "topology" has to be recognised before the
      // argument is read as numbers. It then counts as no charges given.
      const bool topology = charges_named_topology(a[1]);
      auto charges = topology ? std::nullopt : arg_opt("charges", a[1], to_f64_vec);
      std::string axis = arg_or("axis", a[2], to_string, std::string("z"));
      double bin = arg_or("bin", a[3], to_double, 0.25);
      auto n_slices = arg_opt("n_slices", a[4], to_u64);
      // Stays empty unless a selection was passed. That decides below whether the plan goes
      // through the extra configure step.
      std::optional<core::Selection> center;
      if (!is_absent(a[5])) center = selection_arg("center_selection", a[5]);
      bool symmetrize = arg_or("symmetrize", a[6], to_bool, false);
      bool correct = arg_or("correct", a[7], to_bool, false);
      std::uint64_t discard_start = arg_or("discard_start", a[8], to_u64, std::uint64_t{0});
      std::uint64_t discard_end = arg_or("discard_end", a[9], to_u64, std::uint64_t{0});
      auto scale = arg_opt("length_scale", a[10], to_double);
      engine::PotentialPlan plan;
      plan.axis = static_cast<std::uint32_t>(parse_axis(axis));
      // The engine is asked only about a slice count that was really given, and it answers with a
      // message if the count is unusable. Without n_slices the plan keeps an empty value next to
      // bin.
      if (n_slices)
        if (auto p = engine::given_bins_problem("potential", "n_slices", *n_slices))
          throw_value_error(*p);
      plan.selection = std::move(selection);
      // True for every plan without explicit charges; there is no weight to consider as there is
      // in the linear density class. It is fixed here, before the charges are moved out.
      const bool from_system = !charges;
      if (charges) plan.charges = std::move(*charges);
      plan.bin = bin;
      plan.n_slices = n_slices;
      plan.discard_start = discard_start;
      plan.discard_end = discard_end;
      plan.correct = correct;
      plan.symmetrize = symmetrize;
      plan.length_scale = scale.value_or(1.0);
      // Comes last because configure consumes the whole plan: the fields set above travel with it,
      // and the returned plan is the one that is stored.
      if (center) plan = engine::potential_plan_configure(std::move(plan), std::move(*center));
      return new_plan<PotentialClass>(type, std::move(plan), from_system, topology);
    });
  }
  // Counterpart of take_charges_if_any above, but it receives a ready list instead of the system.
  // The list is taken by value and moved, so the plan owns it and any earlier charges are
  // replaced.
  static void take_charges(Engine& plan, std::vector<double> q) { plan.charges = std::move(q); }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<PotentialClass>(); }
  // Same contract as the other converters: the output is consumed, and only the Potential
  // alternative is accepted.
  static Ref convert(engine::PlanOutput&& out) {
    auto* p = std::get_if<engine::out::Potential>(&out);
    if (!p) unexpected_output();
    return potential_output_to_dict(std::move(*p));
  }
};

}  // namespace

// Adds the three classes to the module. They are local to this source, so this function is the way
// for the binding to reach them.
void register_density_plans(PyObject* m) {
  py_add_class<DensityMapClass>(m);
  py_add_class<LinearDensityClass>(m);
  py_add_class<PotentialClass>(m);
}

}  // namespace sylo::py
