// NMR iRED class: unit bond vectors per frame and, on request, their
// correlation tensor or per-pair time correlation functions.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "binding/module.hpp"
#include "correlation/register.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/correlators/fft.hpp"
#include "sylo/engine/plans/analysis/nmr.hpp"

namespace sylo::py {

namespace {

// A sequence (not a str) of 2-tuples of atom indices; an index beyond 32
// bits raises OverflowError.
std::vector<std::array<std::uint32_t, 2>> index_pairs(PyObject* o) {
  // A str also passes PySequence_Check and would be read character by character, so it is turned
  // away first.
  if (PyUnicode_Check(o)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  // PySequence_Fast returns a list or tuple as it is and gathers other iterables into a new list.
  // The items read below are borrowed from it, so seq must outlive the loop.
  Ref seq(checked(PySequence_Fast(o, "expected a sequence")));
  std::vector<std::array<std::uint32_t, 2>> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Each pair must be a real tuple: (4, 7) is taken, the list [4, 7] is refused. The length test
    // comes before PyTuple_GET_ITEM, which does no bounds check of its own.
    if (!PyTuple_Check(item)) refuse_conversion(item, "PyTuple");
    if (PyTuple_GET_SIZE(item) != 2)
      throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 2,
                                    PyTuple_GET_SIZE(item)));
    out.push_back({to_u32(PyTuple_GET_ITEM(item, 0)), to_u32(PyTuple_GET_ITEM(item, 1))});
  }
  return out;
}

// Per lag s and pair j: the mean over t of f(u_j(t) . u_j(t + s)), f the
// Legendre polynomial of the plan's order. The sums over t come from power
// spectra: of the three components for order 1, and of the nine component
// products (whose lag sums add up to those of the squared dot product) for
// order 2.
std::vector<float> time_correlation(const std::vector<float>& v, std::size_t frames,
                                    std::size_t pairs, std::uint64_t order) {
  // Laid out with the lag as the row and the pair as the column, so pair j at lag s sits at s *
  // pairs + j.
  std::vector<float> out(frames * pairs);
  engine::FftCorrelator fft;
  const std::size_t padded = engine::FftCorrelator::padded_length(frames);
  // A real series of length padded has padded / 2 + 1 distinct frequency bins. The three buffers
  // are shared by all pairs to avoid allocating in the loop.
  std::vector<double> series(frames), power(padded / 2 + 1), sums(frames);
  for (std::size_t j = 0; j < pairs; ++j) {
    // add_power accumulates over the components of one pair, so the spectrum has to start from
    // zero for each pair.
    std::fill(power.begin(), power.end(), 0.0);
    // The vectors are stored by frame, then pair, then x, y, z. With 2 pairs, frame 1, pair 1,
    // component 2 is element (1 * 2 + 1) * 3 + 2 = 11.
    auto component = [&](std::size_t t, int c) {
      return static_cast<double>(v[(t * pairs + j) * 3 + c]);
    };
    // Order 2 makes nine passes over (c, c2); order 1 makes three, with the inner loop running
    // once and c2 unused.
    for (int c = 0; c < 3; ++c)
      for (int c2 = 0; c2 < (order == 2 ? 3 : 1); ++c2) {
        for (std::size_t t = 0; t < frames; ++t)
          series[t] = order == 2 ? component(t, c) * component(t, c2) : component(t, c);
        fft.add_power(series, padded, power);
      }
    // The transform is linear, so the summed spectra need one inverse transform per pair instead
    // of one per component.
    fft.lag_sums_of_power(power, padded, sums);
    for (std::size_t s = 0; s < frames; ++s) {
      // Number of frame pairs that are s apart: 4 frames at lag 1 give 3. It is at least 1, since
      // s stops at frames - 1.
      const auto m = static_cast<double>(frames - s);
      // The mean of 1.5 x^2 - 0.5 over m terms, written with the sum of x^2. For m = 3 and a sum
      // of 2 it is (3 - 1.5) / 3 = 0.5; unit vectors at lag 0 have a sum of m and give 1.
      out[s * pairs + j] =
          static_cast<float>(order == 2 ? (1.5 * sums[s] - 0.5 * m) / m : sums[s] / m);
    }
  }
  return out;
}

// (1/F) sum over frames of x x^T for the 3N components of each frame;
// order 2 divides by the first element unless it is exactly zero.
std::vector<float> correlation_tensor(const std::vector<float>& v, std::size_t frames,
                                      std::size_t pairs, std::uint64_t order) {
  const std::size_t n = 3 * pairs;
  // Sums are kept in double and narrowed to float on return, which limits rounding loss over many
  // frames.
  std::vector<double> t(n * n, 0.0);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = &v[f * n];
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = x[i];
      double* row = &t[i * n];
      // The product is symmetric, so just the entries with k >= i are summed, about half the work.
      // The loop after the frames mirrors them into the lower triangle and must run once the sums
      // are complete.
      for (std::size_t k = i; k < n; ++k) row[k] += xi * x[k];
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < i; ++k) t[i * n + k] = t[k * n + i];
  // Needs at least one frame, and t[0] below needs at least one pair; result calls this function
  // only when both hold.
  for (double& e : t) e /= static_cast<double>(frames);
  // Copied out before the scaling, because the loop turns t[0] into 1 at its first step and the
  // other elements would then be divided by 1.
  const double first = t[0];
  if (order == 2 && first != 0.0)
    for (double& e : t) e /= first;
  return std::vector<float>(t.begin(), t.end());
}

// Has its own run instead of the shared plan_methods, because shaping the result takes the plan's
// pairs, order and flags as well as the engine output.
struct NmrIredClass : PlanClassBase<engine::NmrIredPlan> {
  static constexpr const char* name = "PyNmrIredPlan";
  static constexpr const char* signature =
      "(pairs, order=2, length_scale=0.1, pbc=\"none\", corr_mode=\"tensor\", return_corr=True)";
  static constexpr bool with_frame_indices = true;

  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 6> params{{{"pairs", true},
                                                    {"order", false},
                                                    {"length_scale", false},
                                                    {"pbc", false},
                                                    {"corr_mode", false},
                                                    {"return_corr", false}}};
      // Arguments are converted in signature order first; the checks on order, corr_mode and pbc
      // text follow, so a wrong type is reported ahead of a wrong choice.
      auto a = bind("PyNmrIredPlan.__new__()", params, args, kw);
      Engine p;
      p.pairs = arg_req("pairs", a[0], index_pairs);
      p.order = arg_or("order", a[1], to_u64, std::uint64_t{2});
      p.length_scale =
          check_float("length_scale", arg_or("length_scale", a[2], to_double, 0.1),
                      FloatRange::Positive);
      const std::string pbc = arg_or("pbc", a[3], pystring, std::string("none"));
      const std::string mode = arg_or("corr_mode", a[4], pystring, std::string("tensor"));
      p.return_corr = arg_or(
          "return_corr", a[5], [](PyObject* o) { return to_bool_as(o, "PyBool"); }, true);
      // The correlation code tests just for order == 2 and treats anything else as order 1, so
      // other values must be stopped here.
      if (p.order != 1 && p.order != 2) throw_runtime_error("order must be 1 or 2");
      if (mode != "tensor" && mode != "timecorr")
        throw_runtime_error("corr_mode must be 'tensor' or 'timecorr'");
      // A plain flag is enough once the mode is known to be one of two words: false means
      // "tensor".
      p.timecorr = mode == "timecorr";
      p.pbc = parse_pbc(pbc);
      return new_plan<NmrIredClass>(type, std::move(p));
    });
  }

  // The engine delivers the bond vectors as a matrix with one row per frame and three columns per
  // pair; the correlation is computed here from that data.
  static Ref result(const Engine& plan, engine::PlanOutput&& out) {
    auto* m = std::get_if<engine::out::Matrix>(&out);
    if (!m) unexpected_output();
    const std::size_t pairs = plan.pairs.size(), frames = m->rows;
    // The correlation functions index the flat data without bounds checks, so both the column
    // count and the total size are verified first. Five pairs need 15 columns.
    if (m->cols != 3 * pairs) throw_runtime_error("nmr vector shape mismatch");
    if (m->data.size() != frames * 3 * pairs) throw_runtime_error("invalid nmr vector shape");
    const auto F = static_cast<std::int64_t>(frames), N = static_cast<std::int64_t>(pairs);
    std::vector<float> corr;
    // Shape of the correlation when there is nothing to compute: (0, N) for timecorr and (0, 0)
    // for tensor, both matching the empty corr vector.
    std::array<std::int64_t, 2> shape{0, plan.timecorr ? N : 0};
    if (plan.return_corr && frames > 0 && pairs > 0) {
      if (plan.timecorr) {
        corr = time_correlation(m->data, frames, pairs, plan.order);
        shape = {F, N};
      } else {
        corr = correlation_tensor(m->data, frames, pairs, plan.order);
        shape = {3 * N, 3 * N};
      }
    }
    // Moves the data out of m, so it has to come after the correlation has read it.
    Ref vectors = vec_to_array(std::move(m->data), {F, N, 3});
    if (!plan.return_corr) return vectors;
    Ref c = vec_to_array(std::move(corr), {shape[0], shape[1]});
    // PyTuple_Pack takes its own references, so vectors and c can release theirs on return.
    return checked(PyTuple_Pack(2, vectors.get(), c.get()));
  }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_run_with<NmrIredClass>(
        self, args, kw, "run",
        [](Engine& p, engine::PlanOutput&& out) { return result(p, std::move(out)); });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() {
    // Static because the type object keeps pointing at this table after the call. METH_KEYWORDS
    // makes CPython call run with three arguments, hence the cast through a generic function
    // pointer. The "--" line ends the part of the docstring that CPython exposes as the text
    // signature.
    static PyMethodDef m[] = {
        {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
         METH_VARARGS | METH_KEYWORDS,
         "run($self, traj, system, chunk_frames=None, device=\"auto\", "
         "frame_indices=None)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr}};
    return m;
  }
};

}  // namespace

void register_nmr_ired_plan(PyObject* m) { py_add_class<NmrIredClass>(m); }

}  // namespace sylo::py
