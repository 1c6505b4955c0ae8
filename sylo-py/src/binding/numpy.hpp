// NumPy hand-over: result vectors become arrays over their own memory (no
// copy), with an owner capsule as base that frees the buffer.
#pragma once
#include "binding/common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

namespace sylo::py {

void init_numpy();

enum class DType { F32, F64, U8, Bool, I32, U32, I64, U64, I8 };

template <class T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() {
  return DType::F32;
}
template <>
constexpr DType dtype_of<double>() {
  return DType::F64;
}
template <>
constexpr DType dtype_of<std::uint8_t>() {
  return DType::U8;
}
template <>
constexpr DType dtype_of<std::int8_t>() {
  return DType::I8;
}
template <>
constexpr DType dtype_of<bool>() {
  return DType::Bool;
}
template <>
constexpr DType dtype_of<std::int32_t>() {
  return DType::I32;
}
template <>
constexpr DType dtype_of<std::uint32_t>() {
  return DType::U32;
}
template <>
constexpr DType dtype_of<std::int64_t>() {
  return DType::I64;
}
template <>
constexpr DType dtype_of<std::uint64_t>() {
  return DType::U64;
}

// Wraps memory owned by `owner` (a new reference, stolen) as an array.
PyObject* array_over(void* data, DType dt, std::span<const std::int64_t> dims, PyObject* owner);

// As array_over, with explicit byte strides.
PyObject* array_over_strided(void* data, DType dt, std::span<const std::int64_t> dims,
                             std::span<const std::int64_t> strides, PyObject* owner);

// True when `len` equals the product of dims exactly (a product beyond the
// signed 64-bit range never fits).
bool shape_fits(std::uint64_t len, std::span<const std::uint64_t> dims);

template <class T, class A = std::allocator<T>>
struct VecHolder {
  std::vector<T, A> v;
};

// Large buffers released by NumPy are kept for the next chunk of the same
// element type (and allocator), so a read loop reuses warm memory instead of
// faulting in fresh pages for every chunk. Touched only with the interpreter
// lock held.
template <class T, class A = std::allocator<T>>
struct BufferPool {
  using Vec = std::vector<T, A>;
  static constexpr std::size_t kMinBytes = std::size_t{1} << 18;
  static constexpr std::size_t kMaxKept = 4;
  static std::vector<Vec>& kept() {
    static std::vector<Vec> pool;
    return pool;
  }
  // A vector with room for at least `n` elements that still holds the
  // elements it had when given back (for a builder's adopt_coords).
  static Vec take_filled(std::size_t n) {
    auto& pool = kept();
    for (auto it = pool.begin(); it != pool.end(); ++it)
      if (it->capacity() >= n) {
        Vec v = std::move(*it);
        pool.erase(it);
        return v;
      }
    return {};
  }
  // An empty vector with room for at least `n` elements.
  static Vec take(std::size_t n) {
    Vec v = take_filled(n);
    v.clear();
    return v;
  }
  static void give(Vec&& v) {
    auto& pool = kept();
    if (v.capacity() * sizeof(T) < kMinBytes || pool.size() >= kMaxKept) return;
    pool.push_back(std::move(v));
  }
};

template <class T, class A = std::allocator<T>>
void vec_holder_free(PyObject* capsule) {
  auto* h = static_cast<VecHolder<T, A>*>(PyCapsule_GetPointer(capsule, "sylo_py.buffer"));
  if (h) BufferPool<T, A>::give(std::move(h->v));
  delete h;
}

// Hands `v` to a new array of shape `dims` (caller has checked the fit).
template <class T>
Ref vec_to_array(std::vector<T>&& v, std::initializer_list<std::int64_t> dims) {
  static_assert(!std::is_same_v<T, bool>, "use std::uint8_t storage for bool arrays");
  auto* h = new VecHolder<T>{std::move(v)};
  PyObject* cap = PyCapsule_New(h, "sylo_py.buffer", &vec_holder_free<T>);
  if (!cap) {
    delete h;
    throw_pending();
  }
  void* data = h->v.empty() ? nullptr : h->v.data();
  return checked(array_over(data, dtype_of<T>(), std::span(dims.begin(), dims.size()), cap));
}

template <class T>
Ref vec_to_array1(std::vector<T>&& v) {
  auto n = static_cast<std::int64_t>(v.size());
  return vec_to_array(std::move(v), {n});
}

// Hands `v` over as an array viewing part of each element (byte strides).
template <class T, class A>
Ref vec_to_strided_array(std::vector<T, A>&& v, DType dt, std::initializer_list<std::int64_t> dims,
                         std::initializer_list<std::int64_t> strides) {
  auto* h = new VecHolder<T, A>{std::move(v)};
  PyObject* cap = PyCapsule_New(h, "sylo_py.buffer", &vec_holder_free<T, A>);
  if (!cap) {
    delete h;
    throw_pending();
  }
  void* data = h->v.empty() ? nullptr : static_cast<void*>(h->v.data());
  return checked(array_over_strided(data, dt, std::span(dims.begin(), dims.size()),
                                    std::span(strides.begin(), strides.size()), cap));
}

// Boolean bytes as a bool array.
Ref bytes_to_bool_array(std::vector<std::uint8_t>&& v, std::initializer_list<std::int64_t> dims);

// Checks that `o` is an ndarray of `ndim` dimensions with a dtype equivalent
// to `dt`; refuses with the conversion refusal otherwise. Returns a borrowed view.
PyObject* expect_array(PyObject* o, DType dt, int ndim);
// Python-visible kind name of such an array, e.g. "ndarray[int64, 2]".
std::string array_kind(DType dt, int ndim);

// Where an array checked by expect_array keeps its elements: base address,
// dimensions and byte strides (up to four dimensions).
struct ArrayLayout {
  const char* data = nullptr;
  int ndim = 0;
  std::int64_t dims[4]{};
  std::int64_t strides[4]{};
  std::int64_t size() const {
    std::int64_t n = 1;
    for (int d = 0; d < ndim; ++d) n *= dims[d];
    return n;
  }
};
ArrayLayout array_layout(PyObject* checked_array);

// Element at byte offset `off` from the base.
template <class T>
T element_at(const ArrayLayout& a, std::int64_t off) {
  T v;
  std::memcpy(&v, a.data + off, sizeof v);
  return v;
}

// The elements in logical row-major order, whatever the strides.
template <class T>
std::vector<T> array_row_major(const ArrayLayout& a) {
  std::vector<T> out;
  const std::int64_t total = a.size();
  out.reserve(static_cast<std::size_t>(total));
  std::int64_t idx[4] = {0, 0, 0, 0};
  for (std::int64_t k = 0; k < total; ++k) {
    std::int64_t off = 0;
    for (int d = 0; d < a.ndim; ++d) off += idx[d] * a.strides[d];
    out.push_back(element_at<T>(a, off));
    for (int d = a.ndim - 1; d >= 0; --d) {
      if (++idx[d] < a.dims[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// A box row of the frames dictionary (three lengths or nine matrix values)
// that marks a frame without a box: every value NaN.
inline bool no_box_row(std::span<const float> row) {
  return !row.empty() && std::all_of(row.begin(), row.end(), [](float v) { return std::isnan(v); });
}

}  // namespace sylo::py
