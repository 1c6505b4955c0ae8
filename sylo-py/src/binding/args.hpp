// Argument binding for module functions, constructors and methods:
// positional/keyword matching with fixed TypeError texts, then typed conversion.
#pragma once
#include "binding/common.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sylo::py {

struct Param {
  const char* name;
  bool required;
};

// Binds args/kwargs to `params`; `out` receives borrowed references (NULL when
// not given). `qualname` is e.g. "PyDistancePlan.__new__()" or "qm_cli()".
void bind_args(const char* qualname, std::span<const Param> params, PyObject* args,
               PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
std::array<PyObject*, N> bind(const char* qualname, const std::array<Param, N>& params,
                              PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  bind_args(qualname, params, args, kwargs, out);
  return out;
}

// Refusals shared by every converter.
[[noreturn]] void refuse_conversion(PyObject* obj, const char* expected);
[[noreturn]] void refuse_str_as_sequence();

// Re-raises a pending TypeError as "argument '{}': <message>".
void prefix_type_error(const char* argname);

// Runs a conversion; a TypeError it raises gets the "argument '{}': " prefix.
template <class F>
auto with_arg(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PyErrSet&) {
    prefix_type_error(name);
    throw;
  }
}

// Conversions (raise without argument prefix; wrap with with_arg / arg_*).
bool to_bool(PyObject* o);
std::string to_string(PyObject* o);
// The same, naming the expected kind `kind` in the refusal (families differ).
bool to_bool_as(PyObject* o, const char* kind);
std::string to_string_as(PyObject* o, const char* kind);
// A file or folder path: a str, or an os.PathLike (pathlib.Path) as open() takes it.
std::string to_path(PyObject* o);
double to_double(PyObject* o);
std::uint64_t to_u64(PyObject* o);
std::int64_t to_i64(PyObject* o);
std::uint32_t to_u32(PyObject* o);
std::int32_t to_i32(PyObject* o);
std::vector<std::int64_t> to_i64_vec(PyObject* o);
// Frame numbers: a to_i64_vec that refuses bools (a mask is not a frame list).
std::vector<std::int64_t> to_frame_index_vec(PyObject* o);
std::vector<std::uint64_t> to_u64_vec(PyObject* o);
std::vector<std::uint32_t> to_u32_vec(PyObject* o);
std::vector<std::string> to_string_vec(PyObject* o);
std::vector<double> to_f64_vec(PyObject* o);
std::array<double, 3> to_f64_tuple3(PyObject* o);
std::array<double, 2> to_f64_tuple2(PyObject* o);
std::array<double, 9> to_f64_tuple9(PyObject* o);

// Argument-level helpers: None as absent for optional parameters.
inline bool is_absent(PyObject* o) { return o == nullptr || o == Py_None; }

template <class F>
auto arg_opt(const char* name, PyObject* o, F&& conv) -> std::optional<decltype(conv(o))> {
  if (is_absent(o)) return std::nullopt;
  return with_arg(name, [&] { return conv(o); });
}

template <class F, class D>
auto arg_or(const char* name, PyObject* o, F&& conv, D&& def) -> decltype(conv(o)) {
  if (o == nullptr) return def;
  return with_arg(name, [&] { return conv(o); });
}

template <class F>
auto arg_req(const char* name, PyObject* o, F&& conv) -> decltype(conv(o)) {
  return with_arg(name, [&] { return conv(o); });
}

// Float arguments of the plan constructors: NaN and infinities never mean
// anything, and lengths, widths and the like none below their range either.
// A refusal is a ValueError naming the argument and the value given.
enum class FloatRange { Finite, NonNegative, Positive };
double check_float(const char* name, double v, FloatRange range = FloatRange::Finite);
std::optional<double> check_float(const char* name, std::optional<double> v,
                                  FloatRange range = FloatRange::Finite);
// Counts that mean nothing at 0 (bins, frames, components): 0 is refused.
std::uint64_t check_count(const char* name, std::uint64_t v);
// A bound a request field shares with the catalog, refused in the
// validator's words ("bin: Value 0.005 below minimum 0.01"). The minimum
// holds for positive values: zero, negatives and NaN keep their own refusals.
double check_minimum(const char* name, double v, double minimum);
std::optional<double> check_minimum(const char* name, std::optional<double> v, double minimum);
std::uint64_t check_maximum(const char* name, std::uint64_t v, std::uint64_t maximum);
// The same of a finite float (infinity and NaN keep the plan's refusals).
std::optional<double> check_maximum(const char* name, std::optional<double> v, double maximum);
// The length_scale argument: None or absent gives nothing, a value must be finite and > 0.
std::optional<double> length_scale_opt(PyObject* o);
// For arguments whose NaN, negative or zero values the plan already refuses (or
// gives a meaning): only +infinity is refused here, the rest is left as it is.
std::optional<double> refuse_infinity(const char* name, std::optional<double> v);
template <std::size_t N>
std::array<double, N> check_floats(const char* name, const std::array<double, N>& v,
                                   FloatRange range = FloatRange::Finite) {
  for (double x : v) check_float(name, x, range);
  return v;
}
template <std::size_t N>
std::optional<std::array<double, N>> check_floats(const char* name,
                                                  const std::optional<std::array<double, N>>& v,
                                                  FloatRange range = FloatRange::Finite) {
  if (v) check_floats(name, *v, range);
  return v;
}

// Option parsers shared by the plan classes.
bool parse_pbc(const std::string& s);  // true = orthorhombic
enum class ReferenceSource { Topology, Frame0 };
ReferenceSource parse_reference(const std::string& s);

}  // namespace sylo::py
