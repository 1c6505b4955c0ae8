// gist_apply_pme_scaling: direct-space GIST energy grids rescaled to PME
// totals, over the whole run or frame by frame from sparse cell records.
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "tools/gist_pme.hpp"

namespace sylo::py {

namespace {

// A NumPy array of the given element type, any shape and strides, read into
// a contiguous copy. Other objects and element types are refused.
template <class T>
struct ArrayIn {
  std::vector<T> values;
  std::vector<npy_intp> shape;
};

template <class T>
ArrayIn<T> read_array(PyObject* o, int typenum, const char* kind) {
  init_numpy();
  if (!PyArray_Check(o)) refuse_conversion(o, kind);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  const bool ok = PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_XDECREF(want);
  if (!ok) refuse_conversion(o, kind);
  ArrayIn<T> in;
  in.shape.assign(PyArray_DIMS(a), PyArray_DIMS(a) + PyArray_NDIM(a));
  Ref copy(PyArray_FROMANY(o, typenum, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!copy) throw PyErrSet{};
  const T* data = static_cast<const T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get())));
  in.values.assign(data, data + PyArray_SIZE(reinterpret_cast<PyArrayObject*>(copy.get())));
  return in;
}

Ref grid_array(std::vector<double>&& v, const std::vector<npy_intp>& shape) {
  std::vector<std::int64_t> dims(shape.begin(), shape.end());
  auto* h = new VecHolder<double>{std::move(v)};
  PyObject* cap = PyCapsule_New(h, "sylo_py.buffer", &vec_holder_free<double>);
  if (!cap) {
    delete h;
    throw_pending();
  }
  void* data = h->v.empty() ? nullptr : h->v.data();
  return checked(array_over(data, DType::F64, dims, cap));  // the array takes the capsule
}

}  // namespace

PyObject* gist_apply_pme_scaling(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 12> params{{{"energy_sw_direct", true},
                                                   {"energy_ww_direct", true},
                                                   {"direct_sw_total", true},
                                                   {"direct_ww_total", true},
                                                   {"direct_sw_frame", true},
                                                   {"direct_ww_frame", true},
                                                   {"pme_sw_frame", true},
                                                   {"pme_ww_frame", true},
                                                   {"frame_offsets", true},
                                                   {"frame_cells", true},
                                                   {"frame_sw", true},
                                                   {"frame_ww", true}}};
    auto a = bind("gist_apply_pme_scaling()", params, args, kw);
    auto f64 = [](const char* name, PyObject* o) {
      return with_arg(name, [&] { return read_array<double>(o, NPY_DOUBLE, "ndarray[float64]"); });
    };
    auto sw_direct = f64("energy_sw_direct", a[0]);
    auto ww_direct = f64("energy_ww_direct", a[1]);
    const double sw_total = arg_req("direct_sw_total", a[2], to_double);
    const double ww_total = arg_req("direct_ww_total", a[3], to_double);
    auto dsw = f64("direct_sw_frame", a[4]);
    auto dww = f64("direct_ww_frame", a[5]);
    auto psw = f64("pme_sw_frame", a[6]);
    auto pww = f64("pme_ww_frame", a[7]);
    auto offsets = with_arg("frame_offsets", [&] {
      return read_array<std::uint64_t>(a[8], NPY_UINT64, "ndarray[uint64]");
    });
    auto cells = with_arg("frame_cells", [&] {
      return read_array<std::uint32_t>(a[9], NPY_UINT32, "ndarray[uint32]");
    });
    auto fsw = f64("frame_sw", a[10]);
    auto fww = f64("frame_ww", a[11]);

    if (sw_direct.shape != ww_direct.shape)
      throw_runtime_error("energy_sw_direct and energy_ww_direct must have identical shape");
    const std::size_t g = sw_direct.values.size();
    const std::pair<const std::vector<npy_intp>*, const char*> one_d[] = {
        {&dsw.shape, "direct_sw_frame must be a 1D array"},
        {&dww.shape, "direct_ww_frame must be a 1D array"},
        {&psw.shape, "pme_sw_frame must be a 1D array"},
        {&pww.shape, "pme_ww_frame must be a 1D array"},
        {&offsets.shape, "frame_offsets must be a 1D array"},
        {&cells.shape, "frame_cells must be a 1D array"},
        {&fsw.shape, "frame_sw must be a 1D array"},
        {&fww.shape, "frame_ww must be a 1D array"}};
    for (const auto& [shape, msg] : one_d)
      if (shape->size() != 1) throw_runtime_error(msg);
    if (dsw.values.size() != dww.values.size())
      throw_runtime_error("direct_sw_frame and direct_ww_frame must have identical lengths");
    if (psw.values.size() != pww.values.size())
      throw_runtime_error("pme_sw_frame and pme_ww_frame must have identical lengths");
    const std::size_t n = psw.values.size();
    std::vector<double> sw(g, 0.0), ww(g, 0.0);
    if (offsets.values.size() != n + 1) {
      double psum = 0.0, wsum = 0.0;
      for (double v : psw.values) psum += v;
      for (double v : pww.values) wsum += v;
      const double r_sw = sw_total != 0.0 ? psum / sw_total : 0.0;
      const double r_ww = ww_total != 0.0 ? wsum / ww_total : 0.0;
      for (std::size_t c = 0; c < g; ++c) {
        sw[c] = sw_direct.values[c] * r_sw;
        ww[c] = ww_direct.values[c] * r_ww;
      }
    } else {
      if (dsw.values.size() != n)
        throw_runtime_error(
            "sparse scaling requires direct and pme frame arrays with identical lengths");
      const std::uint64_t end = offsets.values[n];
      if (cells.values.size() != end || fsw.values.size() != end || fww.values.size() != end)
        throw_runtime_error("frame sparse arrays must match frame_offsets end");
      for (std::size_t f = 0; f < n; ++f) {
        const std::uint64_t lo = offsets.values[f], hi = offsets.values[f + 1];
        if (hi < lo || hi > end)
          throw_runtime_error("frame_offsets must be non-decreasing and within sparse range");
        const double s = dsw.values[f] != 0.0 ? psw.values[f] / dsw.values[f] : 0.0;
        const double w = dww.values[f] != 0.0 ? pww.values[f] / dww.values[f] : 0.0;
        for (std::uint64_t k = lo; k < hi; ++k) {
          const std::uint32_t c = cells.values[k];
          if (c >= g) throw_runtime_error("frame cell index exceeds grid size");
          sw[c] += fsw.values[k] * s;
          ww[c] += fww.values[k] * w;
        }
      }
    }
    Ref out_sw = grid_array(std::move(sw), sw_direct.shape);
    Ref out_ww = grid_array(std::move(ww), sw_direct.shape);
    return checked(PyTuple_Pack(2, out_sw.get(), out_ww.get()));
  });
}

}  // namespace sylo::py
