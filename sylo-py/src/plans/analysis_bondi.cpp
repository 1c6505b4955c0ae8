// Fractional free volume by random probe insertion against van der Waals spheres.
#include "binding/module.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/bondi_ffv.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::py {

namespace {

// Python class around the engine plan. tp_new checks the arguments and fills the plan; run has its
// own conversion step because the result dict also needs fields of the plan.
struct BondiFfvClass : PlanClassBase<engine::BondiFfvPlan> {
  static constexpr const char* name = "PyBondiFfvPlan";
  static constexpr const char* signature =
      "(selection, bondi_scale=None, probe_radius=None, seed=None, ninsert_per_nm3=None, "
      "length_scale=None)";
  // Matches the signature of run below, which offers no frame_indices argument.
  static constexpr bool with_frame_indices = false;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 6> params{{{"selection", true},
                                                    {"bondi_scale", false},
                                                    {"probe_radius", false},
                                                    {"seed", false},
                                                    {"ninsert_per_nm3", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyBondiFfvPlan.__new__()", params, args, kw);
      // Starts from the engine's defaults. Optional arguments are written only if given, so an
      // omitted one keeps the default.
      Engine plan;
      plan.selection = selection_arg("selection", a[0]);
      auto bondi_scale = arg_opt("bondi_scale", a[1], to_double);
      auto probe = check_float("probe_radius", arg_opt("probe_radius", a[2], to_double),
                               FloatRange::NonNegative);
      auto seed = arg_opt("seed", a[3], to_i64);
      auto ninsert = arg_opt("ninsert_per_nm3", a[4], to_u64);
      // Both checks come before any field is set, so the configure call below sees a count that
      // has passed them.
      if (ninsert) check_count("ninsert_per_nm3", *ninsert);
      if (ninsert) check_maximum("ninsert_per_nm3", *ninsert, engine::kMaxInsertionsPerNm3);
      auto scale = check_maximum("length_scale", arg_opt("length_scale", a[5], to_double),
                                 engine::kMaxBondiLengthScale);
      if (bondi_scale) plan.bondi_scale = *bondi_scale;
      if (probe) plan.probe_radius = *probe;
      // A negative seed wraps to a large unsigned value, and run casts it back, so -1 is reported
      // as -1.
      if (seed) plan.seed = static_cast<std::uint64_t>(*seed);
      // The plan is moved in and replaced by the returned one, so length_scale is set afterwards
      // on the final object.
      if (ninsert) plan = engine::bondi_ffv_plan_configure(std::move(plan), *ninsert);
      if (scale) plan.length_scale = *scale;
      return new_plan<BondiFfvClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }

  // The dict reports the parameters the run used, read while the plan is held.
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<BondiFfvClass>(
        self, args, kw, "run", [](Engine& p, engine::PlanOutput&& out) -> Ref {
          // The output is a variant; get_if gives null for any other alternative, which is
          // reported instead of read.
          auto* ts = std::get_if<engine::out::TimeSeries>(&out);
          if (!ts) unexpected_output();
          // The payload is filled by position, so these values must keep the order of its fields.
          return bondi_ffv_to_dict(BondiFfvPayload{
              std::move(ts->time), std::move(ts->data), ts->rows, ts->cols, p.bondi_scale,
              p.total_mass, p.probe_radius, p.ninsert_per_nm3, static_cast<std::int64_t>(p.seed)});
        });
  }
  static PyMethodDef* methods() {
    // CPython keeps pointers into this table, hence static, and the null entry marks its end.
    static PyMethodDef m[] = {
        {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\")\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

void register_bondi_ffv_plan(PyObject* m) { py_add_class<BondiFfvClass>(m); }

}  // namespace sylo::py
