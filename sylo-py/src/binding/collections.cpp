/*
 * Turns lists, codes, words and NumPy arrays into the plain vectors the Python layer passes on.
 * Most functions are independent one-pass loops that keep input order and share no state. Two
 * groups lean on helpers: title_case_words uses upper_first_char, which may call into the
 * interpreter and so needs its lock, and the array conversions go through for_each_element, which
 * trusts the caller for the element type.
 */
#include "binding/collections.hpp"

#include "binding/common.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "binding/numpy_c.hpp"

#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::py {

namespace {
core::Selection index_selection(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("__indices__", std::move(idx));
}
}  // namespace

// Pairs the lists by position and moves each one out of the by-value arguments. With 3 lists in a
// and 2 in b the result has 2 pairs, and the third list of a is dropped without an error.
std::vector<std::pair<core::Selection, core::Selection>> py_index_selection_pairs(IndexLists a,
                                                                                  IndexLists b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<std::pair<core::Selection, core::Selection>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(index_selection(std::move(a[i])), index_selection(std::move(b[i])));
  return out;
}

std::vector<std::tuple<core::Selection, core::Selection, core::Selection>>
py_index_selection_triples(IndexLists a, IndexLists b, IndexLists c) {
  const std::size_t n = std::min({a.size(), b.size(), c.size()});
  std::vector<std::tuple<core::Selection, core::Selection, core::Selection>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(index_selection(std::move(a[i])), index_selection(std::move(b[i])),
                     index_selection(std::move(c[i])));
  return out;
}

std::vector<std::string> py_parse_salt_bridge_pair_class(const std::vector<std::uint8_t>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (auto c : codes) {
    switch (c) {
      case 0:
        out.emplace_back("plus_plus");
        break;
      case 1:
        out.emplace_back("min_min");
        break;
      case 2:
        out.emplace_back("plus_min");
        break;
      default:
        // An unlisted code still yields a label, so the output stays as long as the input.
        out.emplace_back("unknown");
    }
  }
  return out;
}

// Divides by the total it is given, not by the sum of counts: {1, 3} with total 4 gives {0.25,
// 0.75}, with total 8 {0.125, 0.375}. Both operands become float first, so counts above 2^24 may
// be rounded.
std::vector<float> counts_to_fractions(const std::vector<std::uint64_t>& counts,
                                       std::uint64_t total) {
  std::vector<float> out;
  out.reserve(counts.size());
  const float t = static_cast<float>(total);
  for (auto c : counts) out.push_back(static_cast<float>(c) / t);
  return out;
}

std::vector<std::uint32_t> gather_by_indices(const std::vector<std::uint32_t>& values,
                                             const std::vector<std::size_t>& indices) {
  std::vector<std::uint32_t> out;
  out.reserve(indices.size());
  // at() throws std::out_of_range for a bad index instead of reading past the end. Indices may
  // repeat: values {10, 20, 30} with indices {2, 0, 2} give {30, 10, 30}.
  for (auto i : indices) out.push_back(values.at(i));
  return out;
}

std::vector<std::uint32_t> intern_upper_all(core::StringInterner& interner,
                                            const std::vector<std::string>& texts) {
  std::vector<std::uint32_t> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(core::string_interner_intern_upper(interner, t));
  return out;
}

// sorted_set must be in ascending std::string order, since the binary search relies on it. Missing
// names keep their order and their duplicates.
std::vector<std::string> names_missing_from_set(const std::vector<std::string>& names,
                                                const std::vector<std::string>& sorted_set) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!std::binary_search(sorted_set.begin(), sorted_set.end(), n)) out.push_back(n);
  return out;
}

namespace {
// The word must not be empty, as its first byte is read. The cap at word.size() keeps a sequence
// cut off at the end of the text from reaching past it.
std::size_t utf8_lead_length(std::string_view word) {
  const auto c = static_cast<unsigned char>(word[0]);
  return std::min(sylo::core::utf8_lead_len(c), word.size());
}

// Full upper-case mapping of one code point, through the interpreter's str.upper.
std::string upper_first_char(std::string_view word) {
  const std::size_t len = utf8_lead_length(word);
  const auto c = static_cast<unsigned char>(word[0]);
  std::string head(word.substr(0, len));
  // A single byte needs no interpreter call; anything but a to z is returned as it stands.
  if (len == 1) {
    if (c >= 'a' && c <= 'z') head[0] = static_cast<char>(c - 'a' + 'A');
    return head;
  }
  Ref s(PyUnicode_DecodeUTF8(head.data(), static_cast<Py_ssize_t>(head.size()), "strict"));
  if (!s) {
    // Bytes that are not valid UTF-8 are kept unchanged, and the decode error is cleared so that
    // it does not surface in a later Python call.
    PyErr_Clear();
    return head;
  }
  Ref up(PyObject_CallMethod(s.get(), "upper", nullptr));
  const char* u = up ? PyUnicode_AsUTF8(up.get()) : nullptr;
  if (!u) {
    PyErr_Clear();
    return head;
  }
  // u points into memory owned by up; the returned string copies it before up is released. The
  // result can be longer than the input, as "ß" becomes "SS".
  return u;
}
}  // namespace

std::vector<std::string> title_case_words(std::string_view text) {
  std::vector<std::string> out;
  core::for_each_unicode_word(text, [&](std::string_view w) {
    // The tail starts after the original first character, not after its upper-case form, so "ßa"
    // becomes "SSa". The tail's case is left alone: "RMSD plot" gives "RMSD" and "Plot".
    out.push_back(upper_first_char(w) + std::string(w.substr(utf8_lead_length(w))));
  });
  return out;
}

std::vector<std::string> strs_to_strings(const std::vector<std::string_view>& texts) {
  return {texts.begin(), texts.end()};
}

namespace {
// Visits the elements of an array in logical row-major order.
template <class T, class F>
void for_each_element(PyObject* obj, F&& f) {
  // No type check is made here: obj must be a NumPy array whose elements are stored as T in native
  // byte order.
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  const int nd = PyArray_NDIM(a);
  // A zero-dimensional array has size 1 and an empty index, so its one element is visited; an
  // array with a zero-length axis is not visited at all.
  const npy_intp total = PyArray_SIZE(a);
  std::vector<npy_intp> idx(static_cast<std::size_t>(nd), 0);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  for (npy_intp k = 0; k < total; ++k) {
    const char* p = base;
    // Strides are in bytes and may be negative, which is why the offset is added to a char
    // pointer; reversed, sliced and transposed views work this way.
    for (int d = 0; d < nd; ++d) p += idx[static_cast<std::size_t>(d)] * PyArray_STRIDE(a, d);
    T v;
    // Copying the bytes avoids a misaligned read, since a view's elements need not be aligned for
    // T.
    std::memcpy(&v, p, sizeof v);
    f(v);
    // Counts up like an odometer, last axis fastest. For shape (2, 3), index (0, 2) overflows its
    // last axis, which resets to 0, and the carry gives (1, 0).
    for (int d = nd - 1; d >= 0; --d) {
      if (++idx[static_cast<std::size_t>(d)] < PyArray_DIM(a, d)) break;
      idx[static_cast<std::size_t>(d)] = 0;
    }
  }
}
}  // namespace

std::vector<double> scaled_f64_copy(PyObject* arr, double factor) {
  std::vector<double> out;
  for_each_element<double>(arr, [&](double v) { out.push_back(v * factor); });
  return out;
}

std::vector<double> f32_view_to_f64(PyObject* arr) {
  std::vector<double> out;
  for_each_element<float>(arr, [&](float v) { out.push_back(v); });
  return out;
}

// Returns a plain vector, flattened if the array has several axes; an empty array gives an empty
// vector. Narrowing to float rounds values that float cannot hold exactly.
std::vector<float> f64_view_to_optional_f32(PyObject* arr) {
  std::vector<float> out;
  for_each_element<double>(arr, [&](double v) { out.push_back(static_cast<float>(v)); });
  return out;
}

std::vector<float> f32_view_to_optional_f32(PyObject* arr) {
  std::vector<float> out;
  for_each_element<float>(arr, [&](float v) { out.push_back(v); });
  return out;
}

// Works in place on its by-value argument, so a caller that moves its vector in avoids a copy.
std::vector<float> f32_values_div_1000(std::vector<float> v) {
  for (auto& x : v) x /= 1000.0f;
  return v;
}
std::vector<float> f32_values_times_100(std::vector<float> v) {
  for (auto& x : v) x *= 100.0f;
  return v;
}
std::vector<std::uint32_t> indices_to_u32(const std::vector<std::uint64_t>& v) {
  // Conversion keeps the low 32 bits, so indices must be below 2^32; 4294967297 would become 1.
  return {v.begin(), v.end()};
}
std::vector<float> f64_vec_to_f32(const std::vector<double>& v) {
  std::vector<float> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), [](double d) { return static_cast<float>(d); });
  return out;
}
std::vector<std::string> u32_list_to_texts(const std::vector<std::uint32_t>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto x : v) out.push_back(fmt::format("{}", x));
  return out;
}
std::vector<std::string> i32_list_to_texts(const std::vector<std::int32_t>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto x : v) out.push_back(fmt::format("{}", x));
  return out;
}

}  // namespace sylo::py
