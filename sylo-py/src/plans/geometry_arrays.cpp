// Geometry array functions: lower envelope, coordinate gather, condensed
// pair distances, per-atom value aggregation, vector wrapping.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "binding/numpy_c.hpp"
#include "plans/geometry_support.hpp"

namespace sylo::py {

namespace {

// Computes geometry results from NumPy arrays passed in by Python and returns them as new arrays.
// Each entry point binds its arguments, checks shapes and values, fills a C++ vector in row-major
// order and hands it to vec_to_array or vec_to_array1 for its shape. Input elements are read
// through byte strides, so nothing here relies on contiguous or aligned data. The functions keep
// no state between calls and can run in any order. Python reaches them through one static table,
// which register_geometry_array_functions walks to add them to a module.
PyArrayObject* array_object_arg(const char* name, PyObject* o, DType dt, int ndim) {
  return reinterpret_cast<PyArrayObject*>(
      arg_req(name, o, [&](PyObject* x) { return expect_array(x, dt, ndim); }));
}

// Reads element i by its byte stride, which may be negative or wider than the element in a sliced
// view. No bounds or type check is made: the caller must have matched T to the dtype and kept i
// inside the dimension.
template <class T>
T at(PyArrayObject* a, npy_intp i) {
  T v;
  // Copying bytes avoids dereferencing a T pointer that might be misaligned.
  std::memcpy(&v, static_cast<const char*>(PyArray_DATA(a)) + i * PyArray_STRIDE(a, 0), sizeof v);
  return v;
}
// Two-index form of the read above, with the same preconditions. Each axis has its own stride, so
// transposed and sliced arrays give the right element.
template <class T>
T at(PyArrayObject* a, npy_intp i, npy_intp j) {
  T v;
  std::memcpy(&v,
              static_cast<const char*>(PyArray_DATA(a)) + i * PyArray_STRIDE(a, 0) +
                  j * PyArray_STRIDE(a, 1),
              sizeof v);
  return v;
}

[[noreturn]] void too_large() { throw_error(PyExc_MemoryError, "result too large to allocate"); }

// n elements, refused with MemoryError when the count cannot be allocated.
template <class T>
std::vector<T> zeros(std::uint64_t n) {
  // The second test bounds the byte count by dividing instead of multiplying, because n *
  // sizeof(T) could wrap and look small. For double, n may be at most PTRDIFF_MAX / 8.
  if (n > std::vector<T>().max_size() || n > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T))
    too_large();
  return std::vector<T>(static_cast<std::size_t>(n), T{});
}

// IEEE 754 total order as a signed integer key.
std::int64_t total_order_key(double v) {
  std::int64_t k = std::bit_cast<std::int64_t>(v);
  // A negative double has its sign bit set, and its bit pattern grows with magnitude, the wrong
  // way round for sorting. Flipping the other 63 bits reverses that: -0.0 becomes -1 and sorts
  // just before +0.0, whose key is 0. Positive NaNs land above +infinity and negative NaNs below
  // -infinity.
  return k < 0 ? k ^ std::numeric_limits<std::int64_t>::max() : k;
}

// Splits the x range into bins of width step and averages the smallest y values of each bin, at
// most points of them. The result has two rows: lower bin edges, then averages. With step 1 and
// points 2, a bin holding y = 5, 1, 3 gives (1 + 3) / 2 = 2.
PyObject* lowestcurve_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 3> params{{{"xy", true}, {"points", true}, {"step", true}}};
    auto a = bind("lowestcurve_array()", params, args, kw);
    PyArrayObject* xy = array_object_arg("xy", a[0], DType::F64, 2);
    const std::uint64_t points = arg_req("points", a[1], to_u64);
    const double step = arg_req("step", a[2], to_double);
    if (points == 0) throw_value_error("points must be positive");
    // Written as a negated conjunction so that NaN is refused along with zero, negative and
    // infinite steps.
    if (!(std::isfinite(step) && step > 0.0)) throw_value_error("step must be positive");
    const npy_intp d0 = PyArray_DIM(xy, 0), d1 = PyArray_DIM(xy, 1);
    // The (2, N) layout is tested first, so a 2 by 2 array is read as one row of x and one row of
    // y.
    const bool by_columns = d0 == 2;
    if (!by_columns && d1 != 2) throw_value_error("data must have shape (2, N) or (N, 2)");
    const npy_intp n = by_columns ? d1 : d0;
    std::vector<std::pair<double, double>> pts;  // (x, y), NaN x left out
    pts.reserve(static_cast<std::size_t>(n));
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (npy_intp k = 0; k < n; ++k) {
      const double x = by_columns ? at<double>(xy, 0, k) : at<double>(xy, k, 0);
      const double y = by_columns ? at<double>(xy, 1, k) : at<double>(xy, k, 1);
      // A NaN x belongs to no bin and would break the ordering that the sort and the binary
      // searches depend on.
      if (std::isnan(x)) continue;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      pts.emplace_back(x, y);
    }
    // lo stays infinite when no x was kept, and equal x values leave no range to divide. Both
    // cases return an empty (2, 0) array, as does an infinite x.
    if (n == 0 || !std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo))
      return vec_to_array(std::vector<float>{}, {2, 0});
    const double raw = std::ceil((hi - lo) / step);
    // Converting a double of 2^64 or more to uint64 is undefined, so such values, including an
    // infinite quotient, are pinned to UINT64_MAX and then refused by the next check.
    const std::uint64_t bins =
        raw >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(raw);
    // Guarantees that 2 * bins cannot wrap and that bins fits the signed shape used at the end.
    if (bins > static_cast<std::uint64_t>(PTRDIFF_MAX) / 2) too_large();
    std::vector<float> out = zeros<float>(2 * bins);
    // Sorting by x once makes each bin a contiguous run that two binary searches can find.
    std::stable_sort(pts.begin(), pts.end(),
                     [](const auto& p, const auto& q) { return p.first < q.first; });
    std::vector<double> ys;
    for (std::uint64_t t = 0; t < bins; ++t) {
      // The edge is computed from t rather than by repeated addition, so rounding errors do not
      // pile up across bins. With lo = 2 and step = 0.5, bin 3 starts at 3.5.
      const double lower = static_cast<double>(t) * step + lo;
      const double upper = step + lower;
      out[t] = static_cast<float>(lower);
      auto first = std::lower_bound(pts.begin(), pts.end(), lower,
                                    [](const auto& p, double v) { return p.first < v; });
      // Bins are half-open: an x equal to lower is included, one equal to upper is not. The search
      // can start at first because upper is not below lower.
      auto last = std::lower_bound(first, pts.end(), upper,
                                   [](const auto& p, double v) { return p.first < v; });
      // An empty bin keeps its lower edge in the first row and the initial 0 in the second.
      if (first == last) continue;
      ys.clear();
      for (auto it = first; it != last; ++it) ys.push_back(it->second);
      // NaN y values were not filtered out, and a plain less-than on them is not a valid sort
      // order. The integer key gives a strict order for them too, placing positive NaNs last, so
      // they enter the average only when the bin has too few other values.
      std::sort(ys.begin(), ys.end(),
                [](double p, double q) { return total_order_key(p) < total_order_key(q); });
      // k is at least 1, since points is positive and the bin is not empty, so the division below
      // is defined. A bin with fewer than points values averages what it has.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(ys.size(), points));
      // Negative zero is the neutral start for a sum: adding -0.0 values to it keeps -0.0, whereas
      // starting from +0.0 would lose the sign.
      double sum = -0.0;
      for (std::size_t i = 0; i < k; ++i) sum += ys[i];
      out[bins + t] = static_cast<float>(sum / static_cast<double>(k));
    }
    return vec_to_array(std::move(out), {2, static_cast<std::int64_t>(bins)});
  });
}

// Copies chosen atoms' coordinates frame by frame, using a separate index row for each frame.
// Output order follows keep_idx, and a repeated index simply repeats the atom.
PyObject* closest_gather_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 2> params{{{"coords", true}, {"keep_idx", true}}};
    auto a = bind("closest_gather_array()", params, args, kw);
    PyArrayObject* coords = array_object_arg("coords", a[0], DType::F32, 3);
    PyArrayObject* keep = array_object_arg("keep_idx", a[1], DType::I64, 2);
    if (PyArray_DIM(coords, 2) != 3)
      throw_value_error("coords must have shape (n_frames, n_atoms, 3)");
    const npy_intp frames = PyArray_DIM(coords, 0), atoms = PyArray_DIM(coords, 1);
    if (PyArray_DIM(keep, 0) != frames) throw_value_error("keep_idx frame count must match coords");
    const npy_intp n_keep = PyArray_DIM(keep, 1);
    std::vector<float> out = zeros<float>(static_cast<std::uint64_t>(frames) * n_keep * 3);
    const char* base = static_cast<const char*>(PyArray_DATA(coords));
    // The n_keep test skips walking through the frames when there is nothing to copy.
    for (npy_intp f = 0; f < frames && n_keep > 0; ++f)
      for (npy_intp j = 0; j < n_keep; ++j) {
        const std::int64_t atom = at<std::int64_t>(keep, f, j);
        // This must come before the copy, which has no bounds check of its own. Negative indices
        // are refused and do not count from the end as in Python.
        if (atom < 0 || atom >= atoms)
          throw_value_error("keep_idx contains out-of-range atom index");
        for (int c = 0; c < 3; ++c) {
          float v;
          std::memcpy(&v,
                      base + f * PyArray_STRIDE(coords, 0) + atom * PyArray_STRIDE(coords, 1) +
                          c * PyArray_STRIDE(coords, 2),
                      sizeof v);
          // Flat position in the (frames, n_keep, 3) result. With n_keep = 4, frame 1, slot 2,
          // component 0 goes to (1 * 4 + 2) * 3 = 18.
          out[(static_cast<std::size_t>(f) * n_keep + j) * 3 + c] = v;
        }
      }
    return vec_to_array(std::move(out), {frames, n_keep, 3});
  });
}

// Returns the distances for i < j as one flat array in the order (0,1), (0,2), ..., (1,2), and so
// on. Fewer than two atoms give an empty array.
PyObject* pair_distances_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 3> params{
        {{"coords", true}, {"pbc", false}, {"box_lengths", false}}};
    auto a = bind("pair_distances_array()", params, args, kw);
    PyArrayObject* coords = array_object_arg("coords", a[0], DType::F64, 2);
    const std::string pbc = arg_or("pbc", a[1], to_string, std::string("none"));
    // A box given with pbc "none" must still be a one-dimensional F64 array, but its length and
    // values are not used.
    PyArrayObject* box =
        is_absent(a[2]) ? nullptr : array_object_arg("box_lengths", a[2], DType::F64, 1);
    if (PyArray_DIM(coords, 1) != 3) throw_value_error("coords must have shape (n_atoms, 3)");
    bool wrap = false;
    double l[3] = {0, 0, 0};
    if (pbc == "orthorhombic") {
      if (!box) throw_value_error("pbc='orthorhombic' requires box lengths");
      if (PyArray_DIM(box, 0) != 3)
        throw_value_error("pbc='orthorhombic' requires nonzero box lengths");
      for (int k = 0; k < 3; ++k) {
        l[k] = at<double>(box, k);
        // The wrapping step divides by these lengths, so a zero has to be refused here.
        if (l[k] == 0.0) throw_value_error("pbc='orthorhombic' requires nonzero box lengths");
      }
      wrap = true;
    } else if (pbc != "none") {
      throw_value_error("pbc must be 'none' or 'orthorhombic'");
    }
    const auto n = static_cast<std::uint64_t>(PyArray_DIM(coords, 0));
    // Computes n * (n - 1) / 2 by halving whichever factor is even, which keeps the division exact
    // and the intermediate product small: n = 4 gives 2 * 3 = 6, n = 5 gives 5 * 2 = 10.
    const std::uint64_t count = n < 2 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
    if (n > 0 && count / n > n) too_large();
    std::vector<double> out = zeros<double>(count);
    // A packed copy of the coordinates spares the quadratic loop the stride arithmetic.
    std::vector<double> xyz = zeros<double>(3 * n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) xyz[3 * i + c] = at<double>(coords, static_cast<npy_intp>(i), c);
    std::size_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) {
        double d[3];
        for (int c = 0; c < 3; ++c) {
          d[c] = xyz[3 * j + c] - xyz[3 * i + c];
          // Subtracts the nearest whole number of box lengths, which gives the nearest periodic
          // image along this axis. With length 10, a difference of 9 becomes 9 - 10 * 1 = -1.
          if (wrap) d[c] -= l[c] * std::nearbyint(d[c] / l[c]);
        }
        out[k++] = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
      }
    return vec_to_array1(std::move(out));
  });
}

// Builds (label, value) rows in one of three ways: a row per atom, one mean per residue id, or a
// single mean over all values.
PyObject* fluct_aggregate_array(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 4> params{
        {{"values", true}, {"indices", true}, {"resids", false}, {"mode", false}}};
    auto a = bind("fluct_aggregate_array()", params, args, kw);
    PyArrayObject* values = array_object_arg("values", a[0], DType::F32, 1);
    PyArrayObject* indices = array_object_arg("indices", a[1], DType::I64, 1);
    PyArrayObject* resids =
        is_absent(a[2]) ? nullptr : array_object_arg("resids", a[2], DType::I64, 1);
    const std::string mode = arg_or("mode", a[3], to_string, std::string("byatom"));
    const npy_intp n = PyArray_DIM(values, 0);
    if (PyArray_DIM(indices, 0) != n)
      throw_value_error("values and indices must have the same length");
    if (mode != "byatom" && mode != "byres" && mode != "bymask")
      throw_value_error("mode must be byatom, byres, or bymask");
    std::vector<float> out;
    if (mode == "byatom") {
      out = zeros<float>(2 * static_cast<std::uint64_t>(n));
      for (npy_intp j = 0; j < n; ++j) {
        // Labels share the float32 array with the values, so integers beyond 2^24 may be rounded.
        out[2 * j] = static_cast<float>(at<std::int64_t>(indices, j));
        out[2 * j + 1] = at<float>(values, j);
      }
      return vec_to_array(std::move(out), {n, 2});
    }
    if (mode == "bymask") {
      // Accumulates in double to limit rounding over many float32 values. The row is labelled 0,
      // and empty input gives a mean of 0 instead of dividing by zero.
      double sum = -0.0;
      for (npy_intp j = 0; j < n; ++j) sum += static_cast<double>(at<float>(values, j));
      out = {0.0f, n == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(n))};
      return vec_to_array(std::move(out), {1, 2});
    }
    // resids may be left out in the other modes, so its presence and length are checked only once
    // byres is known to be selected.
    if (!resids) throw_value_error("resids are required for byres mode");
    if (PyArray_DIM(resids, 0) != n)
      throw_value_error("resids and values must have the same length");
    struct Group {
      std::int64_t resid;
      double sum;
      std::size_t count;
    };
    // Groups stay in order of first appearance, and equal ids are merged even when they are not
    // adjacent. Ids 5, 3, 5 with values 1, 2, 3 give rows (5, 2) and (3, 2).
    std::vector<Group> groups;
    for (npy_intp j = 0; j < n; ++j) {
      const std::int64_t r = at<std::int64_t>(resids, j);
      auto it =
          std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.resid == r; });
      // insert may reallocate the vector and invalidate old iterators, so the one it returns is
      // used from here on. A group receives a value as soon as it is created, so its count is
      // never zero when the mean is taken.
      if (it == groups.end()) it = groups.insert(groups.end(), Group{r, 0.0, 0});
      it->sum += static_cast<double>(at<float>(values, j));
      ++it->count;
    }
    for (const Group& g : groups)
      out.insert(out.end(), {static_cast<float>(g.resid),
                             static_cast<float>(g.sum / static_cast<double>(g.count))});
    return vec_to_array(std::move(out), {static_cast<std::int64_t>(groups.size()), 2});
  });
}

// Wraps each vector to its nearest periodic image using the box of the same frame, so both arrays
// need equal frame counts.
PyObject* apply_orthorhombic_pbc_vectors(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 2> params{{{"vectors", true}, {"box_lengths", true}}};
    auto a = bind("apply_orthorhombic_pbc_vectors()", params, args, kw);
    PyArrayObject* v = array_object_arg("vectors", a[0], DType::F64, 2);
    PyArrayObject* box = array_object_arg("box_lengths", a[1], DType::F64, 2);
    if (PyArray_DIM(v, 1) != 3) throw_value_error("vectors must have shape (n_frames, 3)");
    if (PyArray_DIM(box, 1) != 3) throw_value_error("box must have shape (n_frames, 3)");
    const npy_intp n = PyArray_DIM(v, 0);
    if (PyArray_DIM(box, 0) != n)
      throw_value_error("vectors and box must have the same frame count");
    std::vector<double> out = zeros<double>(3 * static_cast<std::uint64_t>(n));
    for (npy_intp f = 0; f < n; ++f)
      for (int c = 0; c < 3; ++c) {
        double x = at<double>(v, f, c);
        const double l = at<double>(box, f, c);
        // A zero, negative or NaN length leaves the component unchanged, unlike
        // pair_distances_array, which raises an error for zero. With l = 10, x = -7 becomes -7 -
        // 10 * -1 = 3.
        if (l > 0.0) x -= l * std::nearbyint(x / l);
        out[3 * f + c] = x;
      }
    return vec_to_array(std::move(out), {n, 3});
  });
}

// CPython function objects keep a pointer to their PyMethodDef, so these entries need static
// lifetime. The text before the "--" line is what CPython exposes as the signature; the real
// defaults are set in the functions, and the two must be changed together.
PyMethodDef g_geometry_array_functions[] = {
    {"lowestcurve_array", KWFN(lowestcurve_array), METH_VARARGS | METH_KEYWORDS,
     "lowestcurve_array(xy, points, step)\n--\n\n"},
    {"apply_orthorhombic_pbc_vectors", KWFN(apply_orthorhombic_pbc_vectors),
     METH_VARARGS | METH_KEYWORDS, "apply_orthorhombic_pbc_vectors(vectors, box_lengths)\n--\n\n"},
    {"fluct_aggregate_array", KWFN(fluct_aggregate_array), METH_VARARGS | METH_KEYWORDS,
     "fluct_aggregate_array(values, indices, resids=None, mode=\"byatom\")\n--\n\n"},
    {"pair_distances_array", KWFN(pair_distances_array), METH_VARARGS | METH_KEYWORDS,
     "pair_distances_array(coords, pbc=\"none\", box_lengths=None)\n--\n\n"},
    {"closest_gather_array", KWFN(closest_gather_array), METH_VARARGS | METH_KEYWORDS,
     "closest_gather_array(coords, keep_idx)\n--\n\n"},
};

}  // namespace

void register_geometry_array_functions(PyObject* m) {
  // Iterates by reference because the address passed on must be that of the table entry, not of a
  // loop copy.
  for (auto& f : g_geometry_array_functions) py_module_add_function(m, &f);
}

}  // namespace sylo::py
