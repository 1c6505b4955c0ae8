/*
 * Wraps C++ buffers as NumPy arrays without copying them, and checks and describes arrays that
 * come in from Python. On the way out, a capsule owning the buffer becomes the array's base, so
 * the memory lives as long as the array. On the way in, expect_array checks type and rank, then
 * array_layout reads address, dimensions and strides. init_numpy must have run before the array
 * builders are used.
 */
#include "binding/numpy.hpp"

// Must precede the NumPy include. This unit leaves NO_IMPORT_ARRAY undefined, so it holds the API
// table that users of numpy_c.hpp share by this symbol.
#define PY_ARRAY_UNIQUE_SYMBOL sylo_py_ARRAY_API
#include <numpy/arrayobject.h>

#include "binding/args.hpp"

#include <algorithm>

namespace sylo::py {

namespace {
int npy_type(DType dt) {
  switch (dt) {
    case DType::F32:
      return NPY_FLOAT32;
    case DType::F64:
      return NPY_FLOAT64;
    case DType::U8:
      return NPY_UINT8;
    case DType::Bool:
      return NPY_BOOL;
    case DType::I32:
      return NPY_INT32;
    case DType::U32:
      return NPY_UINT32;
    case DType::I64:
      return NPY_INT64;
    case DType::U64:
      return NPY_UINT64;
    case DType::I8:
      return NPY_INT8;
  }
  return NPY_NOTYPE;
}
const char* dtype_name(DType dt) {
  switch (dt) {
    case DType::F32:
      return "float32";
    case DType::F64:
      return "float64";
    case DType::U8:
      return "uint8";
    case DType::Bool:
      return "bool";
    case DType::I32:
      return "int32";
    case DType::U32:
      return "uint32";
    case DType::I64:
      return "int64";
    case DType::U64:
      return "uint64";
    case DType::I8:
      return "int8";
  }
  return "?";
}
}  // namespace

void init_numpy() {
  // The table pointer is null until the import has succeeded, so repeated calls cost one test.
  if (PyArray_API) return;
  if (_import_array() < 0) throw PyErrSet{};
}

PyObject* array_over(void* data, DType dt, std::span<const std::int64_t> dims, PyObject* owner) {
  // Takes the reference at once, so the early returns below release the owner too.
  Ref own(owner);
  npy_intp shape[NPY_MAXDIMS];
  const int nd = static_cast<int>(dims.size());
  for (int i = 0; i < nd; ++i) shape[i] = static_cast<npy_intp>(dims[i]);
  PyArray_Descr* descr = PyArray_DescrFromType(npy_type(dt));
  if (!descr) return nullptr;
  // A zero-length array still needs a valid pointer for NumPy.
  static double empty_slot = 0;
  if (!data) data = &empty_slot;
  // Steals `descr` even on failure, so it is not released here. Null strides make NumPy compute
  // row-major ones.
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape, nullptr, data,
                                       NPY_ARRAY_CARRAY, nullptr);
  if (!arr) return nullptr;
  // Steals the owner even when it fails, which is why `own` gives it up and only the array is
  // released.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), own.release()) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

PyObject* array_over_strided(void* data, DType dt, std::span<const std::int64_t> dims,
                             std::span<const std::int64_t> strides, PyObject* owner) {
  Ref own(owner);
  npy_intp shape[NPY_MAXDIMS], st[NPY_MAXDIMS];
  const int nd = static_cast<int>(dims.size());
  for (int i = 0; i < nd; ++i) {
    shape[i] = static_cast<npy_intp>(dims[i]);
    st[i] = static_cast<npy_intp>(strides[i]);
  }
  PyArray_Descr* descr = PyArray_DescrFromType(npy_type(dt));
  if (!descr) return nullptr;
  static double empty_slot[4] = {0, 0, 0, 0};
  if (!data) data = empty_slot;
  // Strides are in bytes: three floats out of each 16-byte element take dims {n, 3} and strides
  // {16, 4}.
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape, st, data,
                                       NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr);
  if (!arr) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), own.release()) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

bool shape_fits(std::uint64_t len, std::span<const std::uint64_t> dims) {
  // The product is at most INT64_MAX before each step, so multiplying by a 64-bit dimension cannot
  // overflow 128 bits. Empty dims give 1.
  unsigned __int128 prod = 1;
  for (auto d : dims) {
    prod *= d;
    if (prod > static_cast<unsigned __int128>(INT64_MAX)) return false;
  }
  return prod == len;
}

Ref bytes_to_bool_array(std::vector<std::uint8_t>&& v, std::initializer_list<std::int64_t> dims) {
  // NumPy expects bool bytes to be 0 or 1, so a 7 becomes 1.
  for (auto& b : v) b = b ? 1 : 0;
  auto* h = new VecHolder<std::uint8_t>{std::move(v)};
  PyObject* cap = PyCapsule_New(h, "sylo_py.buffer", &vec_holder_free<std::uint8_t>);
  if (!cap) {
    delete h;
    throw_pending();
  }
  void* data = h->v.empty() ? nullptr : h->v.data();
  return checked(array_over(data, DType::Bool, std::span(dims.begin(), dims.size()), cap));
}

std::string array_kind(DType dt, int ndim) {
  return fmt::format("ndarray[{}, {}d]", dtype_name(dt), ndim);
}

PyObject* expect_array(PyObject* o, DType dt, int ndim) {
  init_numpy();
  if (!PyArray_Check(o)) refuse_conversion(o, array_kind(dt, ndim).c_str());
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* want = PyArray_DescrFromType(npy_type(dt));
  // Equivalence accepts distinct type numbers with the same layout, but not swapped byte order.
  // Strides are not checked, so readers must honour them.
  bool ok = PyArray_NDIM(a) == ndim && PyArray_EquivTypes(PyArray_DESCR(a), want);
  Py_XDECREF(want);
  if (!ok) refuse_conversion(o, array_kind(dt, ndim).c_str());
  return o;
}

ArrayLayout array_layout(PyObject* o) {
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  ArrayLayout l;
  l.data = static_cast<const char*>(PyArray_DATA(a));
  // ArrayLayout has four slots, so further dimensions are not recorded. The data pointer is
  // borrowed and valid only while the array lives.
  l.ndim = std::min(PyArray_NDIM(a), 4);
  for (int d = 0; d < l.ndim; ++d) {
    l.dims[d] = PyArray_DIM(a, d);
    l.strides[d] = PyArray_STRIDE(a, d);
  }
  return l;
}

}  // namespace sylo::py
