// Correlation array functions: auto- and cross-correlation of series,
// Legendre time correlation of vectors, transition statistics of state
// codes, finite-difference velocities. Direct sums over NumPy arrays read
// in place through their strides.
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "correlation/register.hpp"

namespace sylo::py {

namespace {

// A borrowed NumPy array of element type T, read through its strides.
template <class T>
struct ArrayView {
  // Kept as a byte pointer because NumPy strides count bytes and may be negative, as in a reversed
  // slice. The view holds no reference, so the array must outlive it.
  const char* data = nullptr;
  int ndim = 0;
  // Unused slots stay zero. The limit of eight dimensions is enforced in array_arg.
  std::array<npy_intp, 8> dims{}, strides{};
  // Axes past the end count as length 1, so a 0-D array reports dim(0) as 1 and callers must check
  // the rank themselves.
  npy_intp dim(int i) const { return i < ndim ? dims[static_cast<std::size_t>(i)] : 1; }
  // None of the accessors checks bounds or rank; the loops must stay within dim().
  T at(npy_intp i) const { return load(data + i * strides[0]); }
  T at(npy_intp i, npy_intp j) const { return load(data + i * strides[0] + j * strides[1]); }
  T at(npy_intp i, npy_intp j, npy_intp k) const {
    return load(data + i * strides[0] + j * strides[1] + k * strides[2]);
  }
  // Copies the bytes because a strided element may be unaligned for T, where a direct read through
  // a T pointer would be undefined behaviour.
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
};

// Declared without a general body, so using array_arg with an element type not listed below fails
// to link.
template <class T>
int npy_type();
template <>
int npy_type<float>() {
  return NPY_FLOAT32;
}
template <>
int npy_type<double>() {
  return NPY_FLOAT64;
}
template <>
int npy_type<std::int64_t>() {
  return NPY_INT64;
}

// `label` is the expected type's name in the refusal; ndim < 0 takes any.
template <class T>
ArrayView<T> array_arg(const char* name, PyObject* o, int ndim, const char* label) {
  return with_arg(name, [&] {
    // Both refusals have to leave the lambda, since the cast and the fixed-size copies after them
    // rely on the checks.
    if (!PyArray_Check(o)) refuse_conversion(o, label);
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // The element type must match exactly: a float64 array is refused for float rather than
    // converted, as load reads raw bytes. Swapped byte order is refused for the same reason, and
    // more than eight dimensions would overrun the arrays in the view.
    if (PyArray_TYPE(a) != npy_type<T>() || !PyArray_ISNOTSWAPPED(a) ||
        (ndim >= 0 && PyArray_NDIM(a) != ndim) || PyArray_NDIM(a) > 8)
      refuse_conversion(o, label);
    ArrayView<T> v;
    v.data = static_cast<const char*>(PyArray_DATA(a));
    v.ndim = PyArray_NDIM(a);
    for (int i = 0; i < v.ndim; ++i) {
      v.dims[static_cast<std::size_t>(i)] = PyArray_DIM(a, i);
      v.strides[static_cast<std::size_t>(i)] = PyArray_STRIDE(a, i);
    }
    return v;
  });
}

// Plain average of lagged products a[t + lag] * b[t], column by column.
std::vector<float> lagged_products(const ArrayView<float>& a, const ArrayView<float>& b,
                                   bool normalize) {
  // Sizes come from a alone, so b must have the same shape; array_cross_correlation checks this
  // before calling.
  const npy_intp n = a.dim(0);
  const npy_intp m = a.ndim == 1 ? 1 : a.dim(1);
  std::vector<float> out(static_cast<std::size_t>(n));
  auto get = [](const ArrayView<float>& x, npy_intp t, npy_intp j) {
    return static_cast<double>(x.ndim == 1 ? x.at(t) : x.at(t, j));
  };
  // For a = b = [1, 2, 3] the sums are 14, 8 and 3 over 3, 2 and 1 pairs, giving 4.667, 4 and 3.
  // The work grows with the square of n.
  for (npy_intp lag = 0; lag < n; ++lag) {
    double s = 0.0;
    for (npy_intp t = 0; t + lag < n; ++t)
      for (npy_intp j = 0; j < m; ++j) s += get(a, t + lag, j) * get(b, t, j);
    // n - lag is at least 1 inside the loop. The max covers a 2D input with no columns, which then
    // gives 0 instead of 0/0.
    out[static_cast<std::size_t>(lag)] = static_cast<float>(
        s / static_cast<double>(n - lag) / static_cast<double>(std::max<npy_intp>(m, 1)));
  }
  // Divides by the lag 0 value, so the example above becomes 1, 0.857 and 0.643. A zero there
  // leaves the result unscaled.
  if (normalize && !out.empty() && out[0] != 0.0f) {
    // Copied first because the loop overwrites out[0] on its first step.
    const float c0 = out[0];
    for (float& v : out) v /= c0;
  }
  return out;
}

// Has to run before lagged_products, which treats anything that is not 1D as having two indices.
void check_series_dims(const ArrayView<float>& x, const char* label) {
  if (x.ndim != 1 && x.ndim != 2)
    throw_value_error(std::string(label) + " must be a 1D or 2D array");
}

constexpr const char* kF32Dyn = "PyArray<f32, IxDyn>";

PyObject* array_autocorrelation(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"series", true}, {"normalize", true}}};
    auto a = bind("array_autocorrelation()", params, args, kw);
    auto series = array_arg<float>("series", a[0], -1, kF32Dyn);
    const bool normalize = arg_req("normalize", a[1], to_bool);
    check_series_dims(series, "series_a");
    return vec_to_array1(lagged_products(series, series, normalize)).release();
  });
}

PyObject* array_cross_correlation(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"series_a", true}, {"series_b", true}, {"normalize", true}}};
    auto a = bind("array_cross_correlation()", params, args, kw);
    auto sa = array_arg<float>("series_a", a[0], -1, kF32Dyn);
    auto sb = array_arg<float>("series_b", a[1], -1, kF32Dyn);
    const bool normalize = arg_req("normalize", a[2], to_bool);
    check_series_dims(sa, "series_a");
    check_series_dims(sb, "series_b");
    // A 1D series counts as one column, so shapes (5,) and (5, 1) match. The lag is applied to
    // series_a, so swapping the inputs generally changes the result.
    const npy_intp ma = sa.ndim == 1 ? 1 : sa.dim(1), mb = sb.ndim == 1 ? 1 : sb.dim(1);
    if (sa.dim(0) != sb.dim(0) || ma != mb) throw_value_error("input shapes must match");
    return vec_to_array1(lagged_products(sa, sb, normalize)).release();
  });
}

PyObject* array_time_correlation(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"vectors", true}, {"order", true}, {"normalize", true}}};
    auto a = bind("array_time_correlation()", params, args, kw);
    auto v = array_arg<float>("vectors", a[0], -1, kF32Dyn);
    const std::uint64_t order = arg_req("order", a[1], to_u64);
    const bool normalize = arg_req("normalize", a[2], to_bool);
    if (order != 1 && order != 2) throw_value_error("order must be 1 or 2");
    // An (n, 3) array is read as one vector per frame; the comp lambda below hides the difference
    // from the loops.
    const bool flat = v.ndim == 2 && v.dim(1) == 3;
    if (!flat && !(v.ndim == 3 && v.dim(2) == 3))
      throw_value_error("vectors must have shape (n_frames, 3) or (n_frames, n_items, 3)");
    const npy_intp n = v.dim(0);
    const npy_intp items = flat ? 1 : v.dim(1);
    auto comp = [&](npy_intp t, npy_intp i, npy_intp k) {
      return flat ? v.at(t, k) : v.at(t, i, k);
    };
    std::vector<float> norms(static_cast<std::size_t>(n * items));
    for (npy_intp t = 0; t < n; ++t)
      for (npy_intp i = 0; i < items; ++i) {
        const float x = comp(t, i, 0), y = comp(t, i, 1), z = comp(t, i, 2);
        const float sq = (x * x + y * y) + z * z;
        // A zero vector gets norm 1, so its cosine becomes 0 instead of NaN. It still counts in
        // the average, adding 0 for order 1 and -0.5 for order 2.
        norms[static_cast<std::size_t>(t * items + i)] = sq == 0.0f ? 1.0f : std::sqrt(sq);
      }
    std::vector<float> out(static_cast<std::size_t>(n));
    for (npy_intp lag = 0; lag < n; ++lag) {
      double s = 0.0;
      for (npy_intp t = 0; t + lag < n; ++t)
        for (npy_intp i = 0; i < items; ++i) {
          const float d = norms[static_cast<std::size_t>((t + lag) * items + i)] *
                          norms[static_cast<std::size_t>(t * items + i)];
          float c = 0.0f;
          // Divides each product before adding, in float; regrouping this can change the last bits
          // of the result.
          for (npy_intp k = 0; k < 3; ++k) c += (comp(t + lag, i, k) * comp(t, i, k)) / d;
          // Order 1 averages the cosine, order 2 the second Legendre polynomial: c = 0.5 gives
          // 0.75 * 0.5 - 0.5 = -0.125.
          s += static_cast<double>(order == 1 ? c : (c * 1.5f) * c - 0.5f);
        }
      out[static_cast<std::size_t>(lag)] = static_cast<float>(
          s / static_cast<double>(n - lag) / static_cast<double>(std::max<npy_intp>(items, 1)));
    }
    if (normalize && !out.empty() && out[0] != 0.0f) {
      const float c0 = out[0];
      for (float& x : out) x /= c0;
    }
    return vec_to_array1(std::move(out)).release();
  });
}

PyObject* transition_stats_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"codes", true}, {"lag", true}}};
    auto a = bind("transition_stats_array()", params, args, kw);
    auto codes = array_arg<std::int64_t>("codes", a[0], 2, "PyArray<i64, Ix2>");
    // A lag of 0 is raised to 1, so a frame is never paired with itself.
    const std::uint64_t lag = std::max<std::uint64_t>(arg_req("lag", a[1], to_u64), 1);
    std::vector<double> counts(16, 0.0);
    const npy_intp n = codes.dim(0), cols = codes.dim(1);
    // Compared as unsigned before the cast, because a lag above the signed range would turn
    // negative as npy_intp.
    if (static_cast<std::uint64_t>(n) > lag && cols > 0) {
      const npy_intp L = static_cast<npy_intp>(lag);
      for (npy_intp t = 0; t + L < n; ++t)
        for (npy_intp j = 0; j < cols; ++j) {
          const std::int64_t x = codes.at(t, j), y = codes.at(t + L, j);
          // Pairs with a code outside 0 to 3 are skipped. Rows are the earlier state and columns
          // the later one, so 2 followed by 1 lands in slot 2 * 4 + 1 = 9.
          if (x >= 0 && x <= 3 && y >= 0 && y <= 3)
            counts[static_cast<std::size_t>(x * 4 + y)] += 1.0;
        }
    }
    std::vector<double> probs = counts;
    for (int r = 0; r < 4; ++r) {
      const double s =
          ((counts[4 * r] + counts[4 * r + 1]) + counts[4 * r + 2]) + counts[4 * r + 3];
      // Counts 3, 1, 0, 0 become 0.75, 0.25, 0, 0. A state that was never left keeps a row of
      // zeros.
      if (s > 0.0)
        for (int c = 0; c < 4; ++c) probs[static_cast<std::size_t>(4 * r + c)] /= s;
    }
    Ref c = vec_to_array(std::move(counts), {4, 4});
    Ref p = vec_to_array(std::move(probs), {4, 4});
    // PyTuple_Pack takes its own references, so c and p can drop theirs on return.
    return checked(PyTuple_Pack(2, c.get(), p.get())).release();
  });
}

PyObject* velocity_differences_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 3> params{
        {{"coords", true}, {"dt_steps", true}, {"fallback_dt", true}}};
    auto a = bind("velocity_differences_array()", params, args, kw);
    auto coords = array_arg<double>("coords", a[0], 3, "PyArray<f64, Ix3>");
    auto steps = array_arg<double>("dt_steps", a[1], 1, "PyArray<f64, Ix1>");
    const double fallback = arg_req("fallback_dt", a[2], to_double);
    if (coords.dim(2) != 3) throw_value_error("coords must have shape (n_frames, n_atoms, 3)");
    // Written as a negated condition so that NaN is refused along with zero, negative and infinite
    // values.
    if (!(std::isfinite(fallback) && fallback > 0.0))
      throw_value_error("fallback_dt must be positive");
    const npy_intp n = coords.dim(0), atoms = coords.dim(1);
    // Without the test, zero frames would give -1 rows and a huge size after the cast.
    const npy_intp rows = n < 2 ? 0 : n - 1;
    std::vector<double> out(static_cast<std::size_t>(rows * atoms * 3));
    for (npy_intp v = 0; v < rows; ++v) {
      double dt = fallback;
      // The fallback is chosen step by step: a short dt_steps, or an entry that is NaN, infinite
      // or not positive, affects only its own row. Surplus entries are not read.
      if (v < steps.dim(0)) {
        const double s = steps.at(v);
        if (std::isfinite(s) && s > 0.0) dt = s;
      }
      for (npy_intp i = 0; i < atoms; ++i)
        for (npy_intp k = 0; k < 3; ++k)
          out[static_cast<std::size_t>((v * atoms + i) * 3 + k)] =
              (coords.at(v + 1, i, k) - coords.at(v, i, k)) / dt;
    }
    return vec_to_array(std::move(out),
                        {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(atoms), 3})
        .release();
  });
}

// CPython keeps a pointer to each entry, so the table must be static. The "--" line in the doc
// strings lets Python derive the text signature.
PyMethodDef g_array_functions[] = {
    {"array_autocorrelation", KWFN(array_autocorrelation), METH_VARARGS | METH_KEYWORDS,
     "array_autocorrelation(series, normalize)\n--\n\n"},
    {"array_cross_correlation", KWFN(array_cross_correlation), METH_VARARGS | METH_KEYWORDS,
     "array_cross_correlation(series_a, series_b, normalize)\n--\n\n"},
    {"array_time_correlation", KWFN(array_time_correlation), METH_VARARGS | METH_KEYWORDS,
     "array_time_correlation(vectors, order, normalize)\n--\n\n"},
    {"transition_stats_array", KWFN(transition_stats_array), METH_VARARGS | METH_KEYWORDS,
     "transition_stats_array(codes, lag)\n--\n\n"},
    {"velocity_differences_array", KWFN(velocity_differences_array), METH_VARARGS | METH_KEYWORDS,
     "velocity_differences_array(coords, dt_steps, fallback_dt)\n--\n\n"},
};

}  // namespace

void register_correlation_array_functions(PyObject* m) {
  // Walks the array by its size, so the table needs no null entry at its end.
  for (auto& f : g_array_functions) py_module_add_function(m, &f);
}

}  // namespace sylo::py
