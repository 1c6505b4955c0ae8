// rotdif_fit and crank_delta: float64 arrays of any layout, read in place.
#include "tools/numeric.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::py {

namespace {

// A borrowed float64 array of any shape and strides.
struct F64View {
  const char* data = nullptr;
  std::vector<npy_intp> dims, strides;

  double at(std::span<const npy_intp> idx) const {
    std::int64_t off = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) off += idx[d] * strides[d];
    double v;
    std::memcpy(&v, data + off, sizeof v);
    return v;
  }
  std::size_t size() const {
    std::size_t n = 1;
    for (npy_intp d : dims) n *= static_cast<std::size_t>(d);
    return n;
  }
};

F64View f64_view(PyObject* o) {
  init_numpy();
  if (!PyArray_Check(o)) refuse_conversion(o, "ndarray[float64]");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(NPY_DOUBLE);
  const bool ok = PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_XDECREF(want);
  if (!ok) refuse_conversion(o, "ndarray[float64]");
  F64View v;
  v.data = static_cast<const char*>(PyArray_DATA(a));
  v.dims.assign(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
  v.strides.assign(PyArray_STRIDES(a), PyArray_STRIDES(a) + PyArray_NDIM(a));
  return v;
}

F64View f64_arg(const char* name, PyObject* o) {
  return with_arg(name, [&] { return f64_view(o); });
}

}  // namespace

PyObject* rotdif_fit(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 4> params{
        {{"time", true}, {"data", true}, {"fit_component", false}, {"fit_window", false}}};
    auto a = bind("rotdif_fit()", params, args, kw);
    const F64View time = f64_arg("time", a[0]);
    const F64View data = f64_arg("data", a[1]);
    const std::string component = arg_or("fit_component", a[2], to_string, std::string("p2"));
    const auto window = arg_opt("fit_window", a[3], to_f64_tuple2);
    if (time.dims.size() != 1) throw_runtime_error("time must be a 1D array");
    if (data.dims.size() != 2) throw_runtime_error("data must be a 2D array");
    if (data.dims[0] != time.dims[0]) throw_runtime_error("time and data row counts must match");
    if (component != "p1" && component != "p2")
      throw_runtime_error("fit_component must be 'p1' or 'p2'");
    const npy_intp column = component == "p1" ? 0 : 1;
    const double divisor = component == "p1" ? 2.0 : 6.0;
    if (data.dims[1] <= column)
      throw_runtime_error(fmt::format("data must have at least {} columns", column + 1));
    double lo = -std::numeric_limits<double>::infinity(),
           hi = std::numeric_limits<double>::infinity();
    if (window) {
      lo = std::min((*window)[0], (*window)[1]);
      hi = std::max((*window)[0], (*window)[1]);
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::uint64_t n = 0;
    for (npy_intp i = 0; i < time.dims[0]; ++i) {
      const npy_intp ti[1] = {i};
      const npy_intp ci[2] = {i, column};
      const double t = time.at(ti), c = data.at(ci);
      if (!std::isfinite(t) || !(t > 0.0) || !std::isfinite(c) || !(c > 0.0)) continue;
      if (window && (t < lo || t > hi)) continue;
      const double y = std::log(c);
      sx += t;
      sy += y;
      sxx += t * t;
      sxy += t * y;
      ++n;
    }
    const double inf = std::numeric_limits<double>::infinity();
    double D = 0.0, tau = inf, slope = 0.0, intercept = 0.0;
    const double nd = static_cast<double>(n);
    const double denom = nd * sxx - sx * sx;
    if (n >= 2 && !(std::fabs(denom) <= 2.220446049250313e-16)) {
      slope = (nd * sxy - sx * sy) / denom;
      intercept = (sy - slope * sx) / nd;
      tau = slope >= 0.0 ? inf : -1.0 / slope;
      D = -slope / divisor;
      if (!(D > 0.0)) D = 0.0;
    }
    return checked(
        Py_BuildValue("(ddddK)", D, tau, slope, intercept, static_cast<unsigned long long>(n)));
  });
}

PyObject* crank_delta(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 3> params{
        {{"data0", true}, {"data1", true}, {"mode", false}}};
    auto a = bind("crank_delta()", params, args, kw);
    const F64View x0 = f64_arg("data0", a[0]);
    const F64View x1 = f64_arg("data1", a[1]);
    const std::string mode_text = arg_or("mode", a[2], to_string, std::string("distance"));
    if (x0.dims != x1.dims)
      throw_runtime_error("crank requires data0 and data1 with the same shape");
    std::string mode(core::unicode_trim(mode_text));
    for (char& c : mode)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mode != "distance" && mode != "angle")
      throw_runtime_error("crank mode must be 'distance' or 'angle'");
    const bool angle = mode == "angle";
    const std::size_t total = x0.size();
    std::vector<double> out;
    out.reserve(total);
    std::vector<npy_intp> idx(x0.dims.size(), 0);
    for (std::size_t k = 0; k < total; ++k) {
      double d = x1.at(idx) - x0.at(idx);
      if (angle) {
        double r = std::fmod(d + 180.0, 360.0);
        if (r < 0.0) r += 360.0;
        d = r - 180.0;
      }
      out.push_back(d);
      for (std::size_t dim = idx.size(); dim-- > 0;) {
        if (++idx[dim] < x0.dims[dim]) break;
        idx[dim] = 0;
      }
    }
    std::vector<std::int64_t> dims(x0.dims.begin(), x0.dims.end());
    auto* h = new VecHolder<double>{std::move(out)};
    PyObject* cap = PyCapsule_New(h, "sylo_py.buffer", &vec_holder_free<double>);
    if (!cap) {
      delete h;
      throw_pending();
    }
    void* p = h->v.empty() ? nullptr : h->v.data();
    return checked(array_over(p, DType::F64, dims, cap));
  });
}

}  // namespace sylo::py
