// Scattering classes: van Hove self-correlation and static structure factor.
#include <cmath>
#include <limits>

#include "binding/module.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/analysis/scattering.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::py {

namespace {

// Rows chosen as curves: curve_lags (negative from the end, out of range
// dropped) or every curve_step-th row.
std::vector<std::uint64_t> vanhove_curve_indices(
    std::uint64_t rows, const std::optional<std::vector<std::int64_t>>& lags,
    std::optional<std::int64_t> step) {
  // Explicit lags win when both options are given, and with neither the result is empty. Lags keep
  // the caller's order and any duplicates.
  std::vector<std::uint64_t> out;
  if (lags) {
    for (std::int64_t v : *lags) {
      // With 5 rows, -1 becomes 4 and is kept, while -6 becomes -1 and is dropped, as is 5. The
      // sign has to be tested again after the shift, before the value is compared as unsigned.
      if (v < 0) v += static_cast<std::int64_t>(rows);
      if (v >= 0 && static_cast<std::uint64_t>(v) < rows)
        out.push_back(static_cast<std::uint64_t>(v));
    }
  } else if (step) {
    // With 10 rows and a step of 4 this picks rows 0, 4 and 8. The step must be at least 1, since
    // 0 would never advance; vanhove_output_to_dict refuses smaller values before calling.
    for (std::uint64_t i = 0; i < rows; i += static_cast<std::uint64_t>(*step)) out.push_back(i);
  }
  return out;
}

// Per row: r_bin * (G[0] / 2 + G[1] + ... + G[k - 1]) in 32-bit floats.
std::vector<float> vanhove_integrate_rows(const std::vector<float>& m, std::uint64_t rows,
                                          std::uint64_t cols, float r_bin, float radius) {
  std::vector<float> out(static_cast<std::size_t>(rows), 0.0f);
  // Without columns there is no row[0] to read, so each row integrates to zero.
  if (cols == 0) return out;
  // Columns used: floor(radius / r_bin) + 1 in 32-bit arithmetic, at most cols.
  const float q = std::floor(radius / r_bin);
  // Stays at 1 when q is negative or NaN, for instance from 0 / 0, because both comparisons below
  // are then false.
  std::uint64_t k = 1;
  // As a float this literal is 2^64. Anything that large, infinity included, can't be converted to
  // uint64 without undefined behaviour, so it takes every column directly.
  if (q >= 18446744073709551615.0f)
    k = cols;
  else if (q >= 0.0f)
    k = std::min<std::uint64_t>(static_cast<std::uint64_t>(q) + 1, cols);
  // The matrix is row-major, so row t starts at t * cols.
  for (std::size_t t = 0; t < rows; ++t) {
    const float* row = m.data() + t * cols;
    // The first column has half weight. For a row of 2, 4, 6 with k = 3 and r_bin 0.1, s is 1 + 4
    // + 6 = 11 and the result is about 1.1.
    float s = 0.5f * row[0];
    for (std::size_t j = 1; j < k; ++j) s += row[j];
    out[t] = r_bin * s;
  }
  return out;
}

// Works in three stages: check the shapes and options, derive the integral and curves, then move
// the arrays into the dict. The derived values read v.matrix and v.time, so they must be finished
// before those vectors are moved away.
Ref vanhove_output_to_dict(engine::out::VanHove&& v, std::optional<double> integral_radius,
                           const std::optional<std::vector<std::int64_t>>& curve_lags,
                           std::optional<std::int64_t> curve_step) {
  const std::uint64_t rows = v.rows, cols = v.cols;
  // The time axes need one entry per row, because the curves below index v.time by row number.
  if (v.time.size() != rows || v.time_sqrt.size() != rows)
    throw_runtime_error("invalid vanhove time axis shape");
  const std::uint64_t dims[2] = {rows, cols};
  // The integral and the curve slices compute offsets up to rows * cols, so the matrix has to
  // match that shape before either is built.
  if (v.r.size() != cols || !shape_fits(v.matrix.size(), dims))
    throw_runtime_error("invalid vanhove matrix shape");
  // Zero is allowed: it gives k = 1, so the integral is half the first column times r_bin.
  if (integral_radius && (!std::isfinite(*integral_radius) || *integral_radius < 0.0))
    throw_value_error("integral_radius must be finite and >= 0");
  if (curve_step && *curve_step < 1) throw_value_error("curve_step must be positive");
  std::optional<float> radius;
  std::vector<float> integral;
  if (integral_radius) {
    // The narrowed value is used for the integral and is also what the dict reports, so a radius
    // of 0.1 comes back as about 0.10000000149.
    radius = static_cast<float>(*integral_radius);
    integral = vanhove_integrate_rows(v.matrix, rows, cols, v.r_bin, *radius);
  }
  // Tests whether an option was given, not whether it matched. An empty lag list, or one with
  // every lag out of range, still yields the curve keys, with a matrix of zero rows.
  const bool curves = curve_lags || curve_step;
  std::vector<std::int64_t> curve_indices;
  std::vector<float> curve_time, curve_matrix;
  if (curves) {
    // Each index returned is below rows, so the time lookup and the slice stay in bounds. With 100
    // columns, row 3 copies elements 300 up to but not including 400.
    for (std::uint64_t i : vanhove_curve_indices(rows, curve_lags, curve_step)) {
      curve_indices.push_back(static_cast<std::int64_t>(i));
      curve_time.push_back(v.time[i]);
      curve_matrix.insert(curve_matrix.end(),
                          v.matrix.begin() + static_cast<std::ptrdiff_t>(i * cols),
                          v.matrix.begin() + static_cast<std::ptrdiff_t>((i + 1) * cols));
    }
  }
  // Read now because curve_indices is moved into an array before the curve matrix is shaped.
  const auto n_curves = static_cast<std::int64_t>(curve_indices.size());
  Ref d = checked(PyDict_New());
  // From here on the vectors in v are handed over one by one and must not be read again; scalars
  // such as r_bin stay usable.
  dict_set(d.get(), "time", vec_to_array1(std::move(v.time)));
  dict_set(d.get(), "time_sqrt", vec_to_array1(std::move(v.time_sqrt)));
  dict_set(d.get(), "r", vec_to_array1(std::move(v.r)));
  dict_set(d.get(), "matrix",
           vec_to_array(std::move(v.matrix),
                        {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}));
  dict_set(d.get(), "counts", vec_to_array1(std::move(v.counts)));
  dict_set(d.get(), "r_bin", make_float(v.r_bin));
  dict_set(d.get(), "r_max", make_float(v.r_max));
  // Optional results are left out of the dict when not asked for, rather than set to None.
  if (radius) {
    dict_set(d.get(), "integral_radius", make_float(*radius));
    dict_set(d.get(), "integral", vec_to_array1(std::move(integral)));
  }
  if (curves) {
    dict_set(d.get(), "curve_indices", vec_to_array1(std::move(curve_indices)));
    dict_set(d.get(), "curve_time", vec_to_array1(std::move(curve_time)));
    dict_set(d.get(), "curve_matrix",
             vec_to_array(std::move(curve_matrix), {n_curves, static_cast<std::int64_t>(cols)}));
  }
  return d;
}

// Has its own run in place of a convert, because the dict also depends on three arguments given
// per run: integral_radius, curve_lags and curve_step.
struct VanHoveClass : PlanClassBase<engine::VanHovePlan> {
  static constexpr const char* name = "PyVanHovePlan";
  static constexpr const char* signature =
      "(selection, r_bin=0.1, r_max=10.0, length_scale=None, max_lag=None, sqrt_time_bin=None, "
      "scale_to_average_box=True, remove_pbc_jumps=True, time_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      // The order here fixes the meaning of a[0] to a[8]. Defaults appear both in the signature
      // text and in the arg_or calls below, so a change to one needs the same change in the other.
      static constexpr std::array<Param, 9> params{{{"selection", true},
                                                    {"r_bin", false},
                                                    {"r_max", false},
                                                    {"length_scale", false},
                                                    {"max_lag", false},
                                                    {"sqrt_time_bin", false},
                                                    {"scale_to_average_box", false},
                                                    {"remove_pbc_jumps", false},
                                                    {"time_scale", false}}};
      auto a = bind("PyVanHovePlan.__new__()", params, args, kw);
      engine::VanHovePlan plan;
      plan.selection = selection_arg("selection", a[0]);
      plan.r_bin = arg_or("r_bin", a[1], to_double, 0.1);
      plan.r_max = arg_or("r_max", a[2], to_double, 10.0);
      // The signature shows None, but the plan stores a plain number: an absent scale becomes 1.0.
      // time_scale is treated the same way, while max_lag and sqrt_time_bin remain optional in the
      // plan.
      plan.length_scale = arg_opt("length_scale", a[3], to_double).value_or(1.0);
      plan.max_lag = arg_opt("max_lag", a[4], to_u64);
      plan.sqrt_time_bin = arg_opt("sqrt_time_bin", a[5], to_double);
      plan.scale_to_average_box = arg_or("scale_to_average_box", a[6], to_bool, true);
      plan.remove_pbc_jumps = arg_or("remove_pbc_jumps", a[7], to_bool, true);
      plan.time_scale = arg_opt("time_scale", a[8], to_double).value_or(1.0);
      return new_plan<VanHoveClass>(type, std::move(plan));
    });
  }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> Ref {
      static constexpr std::array<Param, 8> params{{{"traj", true},
                                                    {"system", true},
                                                    {"chunk_frames", false},
                                                    {"device", false},
                                                    {"frame_indices", false},
                                                    {"integral_radius", false},
                                                    {"curve_lags", false},
                                                    {"curve_step", false}}};
      auto a = bind("PyVanHovePlan.run()", params, args, kw);
      auto plan_obj = use_instance<VanHoveClass>(self);
      // with_arg names the argument around the conversion, so a wrong type can be reported against
      // traj rather than the call as a whole.
      auto traj = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(a[0]); });
      auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[1]); });
      auto chunk = arg_opt("chunk_frames", a[2], to_u64);
      std::string device = arg_or("device", a[3], to_string, std::string("auto"));
      auto frames = arg_opt("frame_indices", a[4], to_frame_index_vec);
      auto radius = arg_opt("integral_radius", a[5], to_double);
      auto lags = arg_opt("curve_lags", a[6], to_i64_vec);
      auto step = arg_opt("curve_step", a[7], to_i64);
      // Taken only once every argument has been converted, and held until the dict is built.
      auto plan = plan_obj->plan.exclusive();
      ReaderUse reader(*traj);
      // The inner lambda limits how long the system is held: its shared access ends when the
      // dispatch returns, before the output is converted.
      engine::PlanOutput out = [&] {
        auto system = sys->system.shared();
        ChunkSelection sel;
        // Off CUDA, chunks are sized by the selected atoms. On CUDA the default ChunkSelection is
        // passed on.
        if (!device_is_cuda(device)) {
          sel.count = plan->selection.size();
          sel.indices.emplace(plan->selection.view().begin(), plan->selection.view().end());
        }
        // frames is moved into the dispatch, its only use.
        return run_dispatch(*plan, *reader, *system, chunk, device, std::move(frames), sel);
      }();
      auto* v = std::get_if<engine::out::VanHove>(&out);
      if (!v) unexpected_output();
      return vanhove_output_to_dict(std::move(*v), radius, lags, step);
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() {
    static PyMethodDef m[] = {
        {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\", frame_indices=None, "
         "integral_radius=None, "
         "curve_lags=None, curve_step=None)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

// Relies on the common run from plan_methods and supplies only the constructor and convert. Unlike
// VanHoveClass it sets with_frame_indices to false.
struct StructureFactorClass : PlanClassBase<engine::StructureFactorPlan> {
  static constexpr const char* name = "PyStructureFactorPlan";
  static constexpr const char* signature =
      "(selection, bins, r_max, q_bins, q_max, pbc=\"orthorhombic\", length_scale=None)";
  static constexpr bool with_frame_indices = false;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"selection", true},
                                                    {"bins", true},
                                                    {"r_max", true},
                                                    {"q_bins", true},
                                                    {"q_max", true},
                                                    {"pbc", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyStructureFactorPlan.__new__()", params, args, kw);
      // All seven arguments are converted before any range is checked, so a q_max of the wrong
      // type is reported ahead of a bins value that is too large.
      core::Selection selection = selection_arg("selection", a[0]);
      std::uint64_t bins = arg_req("bins", a[1], to_u64);
      double r_max = arg_req("r_max", a[2], to_double);
      std::uint64_t q_bins = arg_req("q_bins", a[3], to_u64);
      double q_max = arg_req("q_max", a[4], to_double);
      std::string pbc = arg_or("pbc", a[5], to_string, std::string("orthorhombic"));
      auto scale = arg_opt("length_scale", a[6], to_double);
      const bool periodic = parse_pbc(pbc);
      // One cap for the bins and q points alike: the transform's work is their product.
      check_maximum("bins", bins, engine::kMaxStructureFactorBins);
      check_maximum("q_bins", q_bins, engine::kMaxStructureFactorBins);
      // The two helpers signal failure in opposite ways: this one returns a message when something
      // is wrong, while check_fixed_histogram gives a result that is false on error. The tests are
      // therefore not interchangeable.
      if (auto p = engine::given_nonzero_bins_problem("structure factor", "bins", bins))
        throw_value_error(*p);
      if (auto r = engine::check_fixed_histogram("structure factor", bins, r_max); !r)
        throw_value_error(r.error());
      // The q axis gets the same zero check as the bins, but no histogram check; its upper end is
      // covered by the q_max test that follows.
      if (auto p = engine::given_nonzero_bins_problem("structure factor", "q_bins", q_bins))
        throw_value_error(*p);
      check_float("q_max", q_max, FloatRange::Positive);
      // A zero scale is refused by the run, for want of a box volume.
      check_float("length_scale", scale, FloatRange::NonNegative);
      // The selection is moved into the factory, so it must not be used after this call.
      auto plan = unwrap(engine::structure_factor_plan_new(std::move(selection), bins, r_max,
                                                           q_bins, q_max, periodic));
      // Set after construction because the factory doesn't take it. When omitted, the value the
      // factory left in the plan stands.
      if (scale) plan.length_scale = *scale;
      return new_plan<StructureFactorClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<StructureFactorClass>(); }
  // The tuple order is part of the Python interface: r, g_r, q, s_q. Each vector is moved into its
  // own array, and the tuple then takes its own references to all four.
  static Ref convert(engine::PlanOutput&& out) {
    auto* o = std::get_if<engine::out::StructureFactor>(&out);
    if (!o) unexpected_output();
    Ref r = vec_to_array1(std::move(o->r));
    Ref g = vec_to_array1(std::move(o->g_r));
    Ref q = vec_to_array1(std::move(o->q));
    Ref sq = vec_to_array1(std::move(o->s_q));
    return checked(PyTuple_Pack(4, r.get(), g.get(), q.get(), sq.get()));
  }
};

}  // namespace

// Both names are matched here; a further scattering class has to join this list to be added.
bool add_scattering_class(PyObject* m, std::string_view name) {
  return add_class_named<VanHoveClass, StructureFactorClass>(m, name);
}

}  // namespace sylo::py
