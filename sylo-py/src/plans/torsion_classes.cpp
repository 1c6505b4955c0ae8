// Torsion-state classes: per-frame state shares, and lagged transitions;
// the centroid-distance histogram of ring atoms.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/geometry/torsion.hpp"

namespace sylo::py {

namespace {

// Binds the multi-pucker engine plan: tp_new checks the Python arguments and builds the plan, and
// convert turns its output into a matrix. The configure call takes just the selection and the bin
// count, so the other settings are written to the plan afterwards.
struct MultiPuckerClass : PlanClassBase<engine::MultiPuckerPlan> {
  static constexpr const char* name = "PyMultiPuckerPlan";
  static constexpr const char* signature =
      "(selection, bins=10, mode=\"legacy\", range_max=None, normalize=True)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    // The checks and throws sit inside the guard lambda, since a C++ exception must not unwind
    // through the interpreter's C frames.
    return guard([&] {
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"bins", false},
                                                    {"mode", false},
                                                    {"range_max", false},
                                                    {"normalize", false}}};
      auto a = bind("PyMultiPuckerPlan.__new__()", params, args, kw);
      core::Selection sel = selection_arg("selection", a[0]);
      const std::uint64_t bins = arg_or("bins", a[1], to_u64, std::uint64_t{10});
      const std::string mode = arg_or("mode", a[2], pystring, std::string("legacy"));
      // Zero, negative and NaN are refused by the histogram at run time.
      const auto range_max = refuse_infinity("range_max", arg_opt("range_max", a[3], to_double));
      const bool normalize = arg_or("normalize", a[4], pybool, true);
      // The match is exact and case-sensitive, so "Legacy" is refused. It comes after all five
      // conversions, so an argument of the wrong type is reported before a bad mode.
      if (mode != "legacy" && mode != "histogram")
        throw_runtime_error("mode must be 'legacy' or 'histogram'");
      // The engine words the problem, if there is one; it is raised as a value error, while a bad
      // mode above is a runtime error.
      if (auto problem = engine::given_bins_problem("multipucker", "bins", bins))
        throw_value_error(*problem);
      Engine p = engine::multi_pucker_plan_configure(std::move(sel), bins);
      p.histogram_mode = mode == "histogram";
      // Without a range_max the plan keeps the value it was configured with. A given one is
      // narrowed from double to float here.
      if (range_max) p.range_max = static_cast<float>(*range_max);
      p.normalize = normalize;
      return new_plan<MultiPuckerClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<MultiPuckerClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

struct TorsionDiffusionClass : PlanClassBase<engine::TorsionDiffusionPlan> {
  static constexpr const char* name = "PyTorsionDiffusionPlan";
  static constexpr const char* signature = "(selection)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 1> params{{{"selection", true}}};
      auto a = bind("PyTorsionDiffusionPlan.__new__()", params, args, kw);
      Engine p;
      p.selection = selection_arg("selection", a[0]);
      return new_plan<TorsionDiffusionClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<TorsionDiffusionClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }
};

// Offers three runs over one plan type: run returns just the matrix through convert, while
// run_full and run_full_with_states go through full, which adds transition statistics read from
// the plan after the run.
struct ToroidalDiffusionClass : PlanClassBase<engine::ToroidalDiffusionPlan> {
  static constexpr const char* name = "PyToroidalDiffusionPlan";
  static constexpr const char* signature =
      "(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, "
      "store_transition_states=False)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 5> params{{{"selection", true},
                                                    {"mass_weighted", false},
                                                    {"transition_lag", false},
                                                    {"emit_transitions", false},
                                                    {"store_transition_states", false}}};
      auto a = bind("PyToroidalDiffusionPlan.__new__()", params, args, kw);
      Engine p;
      p.selection = selection_arg("selection", a[0]);
      p.mass_weighted = arg_or("mass_weighted", a[1], pybool, false);
      const std::uint64_t lag = arg_or("transition_lag", a[2], to_u64, std::uint64_t{1});
      const bool emit = arg_or("emit_transitions", a[3], pybool, false);
      const bool store = arg_or("store_transition_states", a[4], pybool, false);
      // Configuring consumes p and hands back the plan to keep, so the flags are written
      // afterwards, on the returned object. Their values were converted earlier, so a bad flag is
      // reported before configuring starts.
      p = engine::toroidal_diffusion_plan_configure(std::move(p), lag);
      p.emit_transitions = emit;
      p.store_transition_states = store;
      return new_plan<ToroidalDiffusionClass>(type, std::move(p));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static Ref convert(engine::PlanOutput&& out) { return matrix_output(std::move(out)); }

  // Rows, counts, probabilities and change share; with `states` the stored
  // state codes too.
  static Ref full(Engine& plan, engine::PlanOutput&& out, bool states) {
    auto* m = std::get_if<engine::out::Matrix>(&out);
    if (!m) unexpected_output();
    std::vector<float> counts;
    // Flattens the counts row by row for the 4 x 4 array below: the count at [2][1] lands at index
    // 2 * 4 + 1 = 9. A float holds every whole number exactly only up to 16,777,216, so larger
    // counts may be rounded.
    for (const auto& row : plan.transition_counts)
      for (const std::uint64_t c : row) counts.push_back(static_cast<float>(c));
    // Both results derive from the integer counts, not from the float copy above, so its rounding
    // does not reach them.
    const auto probs = engine::toroidal_transition_matrix(plan.transition_counts);
    const float share = engine::toroidal_transition_fraction(plan.transition_counts);
    std::vector<std::uint8_t> codes;
    // Copied, not moved, so the caller's plan keeps its stored states.
    if (states) codes = plan.stored_states;
    // Checked before the data is moved into an array: a 100 x 3 matrix must carry exactly 300
    // values, or the shape passed below would not match the buffer.
    if (m->rows * m->cols != m->data.size())
      throw_runtime_error("invalid toroidal diffusion shape");
    const auto rows = static_cast<std::int64_t>(m->rows), cols = static_cast<std::int64_t>(m->cols);
    Ref rows_arr = vec_to_array(std::move(m->data), {rows, cols});
    Ref counts_arr = vec_to_array(std::move(counts), {4, 4});
    Ref probs_arr = vec_to_array(std::vector<float>(probs.begin(), probs.end()), {4, 4});
    Ref share_obj = checked(PyFloat_FromDouble(share));
    if (!states)
      return checked(
          PyTuple_Pack(4, rows_arr.get(), counts_arr.get(), probs_arr.get(), share_obj.get()));
    // One code per stored row and torsion: 50 stored rows of 4 torsions need 200 codes. An empty
    // code list passes only if one of the two counts is 0.
    if (plan.n_stored * plan.n_torsions != codes.size())
      throw_runtime_error("invalid transition states shape");
    Ref codes_arr = vec_to_array(std::move(codes), {static_cast<std::int64_t>(plan.n_stored),
                                                    static_cast<std::int64_t>(plan.n_torsions)});
    return checked(PyTuple_Pack(5, rows_arr.get(), counts_arr.get(), probs_arr.get(),
                                share_obj.get(), codes_arr.get()));
  }
  static PyObject* run_full(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<ToroidalDiffusionClass>(
        self, args, kw, "run_full",
        [](Engine& p, engine::PlanOutput&& out) { return full(p, std::move(out), false); });
  }
  // Same run as run_full; the true passed to full adds the state codes as a fifth tuple item.
  // Nothing here turns on store_transition_states, which is set in the constructor.
  static PyObject* run_full_with_states(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<ToroidalDiffusionClass>(
        self, args, kw, "run_full_with_states",
        [](Engine& p, engine::PlanOutput&& out) { return full(p, std::move(out), true); });
  }
  static PyMethodDef* methods() {
    // Static because Python keeps pointers to these entries after the call returns; the null entry
    // ends the table. METH_KEYWORDS makes Python pass the third argument, and the detour through
    // void (*)() lets a three-argument function be stored as a PyCFunction without a cast warning.
    static PyMethodDef m[] = {
        {"run",
         reinterpret_cast<PyCFunction>(
             reinterpret_cast<void (*)()>(&plan_run<ToroidalDiffusionClass>)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\", "
         "frame_indices=None)\n--\n\n"},
        {"run_full", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_full)),
         METH_VARARGS | METH_KEYWORDS,
         "run_full($self, traj, system, chunk_frames=None, device=\"auto\", "
         "frame_indices=None)\n--\n\n"},
        {"run_full_with_states",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_full_with_states)),
         METH_VARARGS | METH_KEYWORDS,
         "run_full_with_states($self, traj, system, chunk_frames=None, device=\"auto\", "
         "frame_indices=None)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

bool add_torsion_class(PyObject* m, std::string_view name) {
  return add_class_named<TorsionDiffusionClass, ToroidalDiffusionClass, MultiPuckerClass>(m, name);
}

}  // namespace sylo::py
