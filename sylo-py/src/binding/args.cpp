/*
 * Turns the raw args and kwargs of a Python call into checked C++ values. bind_args first sorts
 * the objects into one slot per parameter, the to_* converters then read each slot, and the
 * check_* functions test the range of the result. Converters signal failure by throwing with a
 * Python exception pending, which lets with_arg catch the throw and have prefix_type_error add the
 * argument name. Range checks put the name in their own message, so they run outside that wrapper.
 */
#include "binding/args.hpp"

#include "sylo/engine/plans/analysis/contract.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace sylo::py {

namespace {

// Quotes and joins names as Python does: two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string join_missing(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2)
        out += " and ";
      else if (i == n - 1)
        out += ", and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// `out` needs at least as many slots as `params`, in the same order. The references are borrowed
// from args and kwargs, so they hold only while those two live.
void bind_args(const char* qualname, std::span<const Param> params, PyObject* args,
               PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(params.size());
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  for (auto& o : out) o = nullptr;

  if (nargs > nparams) {
    // The required count only picks the wording. With 2 required of 3 and 4 given, the text reads
    // "takes from 2 to 3 positional arguments but 4 were given".
    Py_ssize_t nreq = 0;
    for (const auto& p : params) nreq += p.required ? 1 : 0;
    const char* verb = nargs == 1 ? "was" : "were";
    if (nreq == nparams)
      throw_type_error(fmt::format("{} takes {} positional arguments but {} {} given", qualname,
                                   nparams, nargs, verb));
    throw_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 qualname, nreq, nparams, nargs, verb));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (!k) {
        // A key that is not a str leaves no error pending, while a str that cannot be encoded as
        // UTF-8 does; clearing covers both before the TypeError is raised.
        PyErr_Clear();
        throw_type_error(fmt::format("{} keywords must be strings", qualname));
      }
      Py_ssize_t idx = -1;
      for (Py_ssize_t i = 0; i < nparams; ++i)
        if (std::strcmp(params[i].name, k) == 0) idx = i;
      if (idx < 0)
        throw_type_error(fmt::format("{} got an unexpected keyword argument '{}'", qualname, k));
      // Positional arguments are already in place, so a filled slot means the same parameter came
      // both ways. An explicit None is a non-null pointer and counts as given.
      if (out[idx])
        throw_type_error(fmt::format("{} got multiple values for argument '{}'", qualname, k));
      out[idx] = value;
    }
  }

  // Checked after both passes, so one message can name every missing parameter.
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < nparams; ++i)
    if (params[i].required && !out[i]) missing.push_back(params[i].name);
  if (!missing.empty())
    throw_type_error(fmt::format("{} missing {} required positional {}: {}", qualname,
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                 join_missing(missing)));
}

void refuse_conversion(PyObject* obj, const char* expected) {
  throw_type_error(
      fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), expected));
}

void refuse_str_as_sequence() { throw_type_error("a str cannot be extracted as a list"); }

void prefix_type_error(const char* argname) {
  // Other kinds, such as the OverflowError of an integer out of range, stay pending unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  // Fetching clears the pending error so that PyObject_Str can run, and normalizing makes the
  // value a real exception instance, which a cause has to be.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), trace(tb);
  Ref s(v ? PyObject_Str(v.get()) : nullptr);
  std::string msg =
      s ? std::string(PyUnicode_AsUTF8(s.get()) ? PyUnicode_AsUTF8(s.get()) : "") : std::string();
  PyErr_Clear();
  Ref err(PyObject_CallFunction(PyExc_TypeError, "s",
                                fmt::format("argument '{}': {}", argname, msg).c_str()));
  // The error raised by the failed construction stays pending in this case.
  if (!err) return;
  // PyException_SetCause steals the reference, hence release(). The first error stays visible as
  // __cause__.
  if (v) PyException_SetCause(err.get(), v.release());
  PyErr_SetObject(PyExc_TypeError, err.get());
}

bool to_bool(PyObject* o) { return to_bool_as(o, "bool"); }

// Truthiness is not enough: 1, 0 and None are refused. NumPy scalars are recognized by type name,
// which differs between NumPy versions and needs no NumPy headers.
bool to_bool_as(PyObject* o, const char* kind) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy boolean scalars convert through their truth value.
  PyTypeObject* t = Py_TYPE(o);
  if (std::strcmp(t->tp_name, "numpy.bool") == 0 || std::strcmp(t->tp_name, "numpy.bool_") == 0) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw PyErrSet{};
    return r != 0;
  }
  refuse_conversion(o, kind);
}

std::string to_string(PyObject* o) { return to_string_as(o, "str"); }

std::string to_string_as(PyObject* o, const char* kind) {
  if (!PyUnicode_Check(o)) refuse_conversion(o, kind);
  Py_ssize_t n = 0;
  // The explicit size keeps strings with embedded NUL characters whole.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<std::size_t>(n));
}

// The type is tested before PyOS_FSPath so that an int, say, gets the same refusal as in
// to_string. __fspath__ is looked up on the type, as os.fspath does.
std::string to_path(PyObject* o) {
  if (PyUnicode_Check(o)) return to_string(o);
  // Only objects with __fspath__ (and bytes, which os.fspath passes): other
  // types keep the str refusal.
  if (!PyBytes_Check(o) && !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"))
    refuse_conversion(o, "str");
  Ref fs(PyOS_FSPath(o));
  if (!fs) throw PyErrSet{};
  if (PyBytes_Check(fs.get())) {
    Ref text(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(fs.get()), PyBytes_GET_SIZE(fs.get())));
    if (!text) throw PyErrSet{};
    return to_string(text.get());
  }
  return to_string(fs.get());
}

double to_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a legal value and the error marker, so only a pending exception tells them apart.
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

// NaN and both infinities fail isfinite in every range. Zero passes NonNegative but not Positive.
double check_float(const char* name, double v, FloatRange range) {
  const bool ok = std::isfinite(v) && (range == FloatRange::Finite ||
                                       (range == FloatRange::NonNegative ? v >= 0.0 : v > 0.0));
  if (ok) return v;
  const char* want = range == FloatRange::Finite        ? "finite"
                     : range == FloatRange::NonNegative ? "finite and >= 0"
                                                        : "finite and > 0";
  throw_value_error(fmt::format("{} must be {}, got {}", name, want, v));
}

std::optional<double> check_float(const char* name, std::optional<double> v, FloatRange range) {
  if (v) check_float(name, *v, range);
  return v;
}

std::uint64_t check_count(const char* name, std::uint64_t v) {
  if (v == 0) throw_value_error(fmt::format("{} must be >= 1, got 0", name));
  return v;
}

namespace {

// Shortest round-trip decimal without an exponent, as the validator writes it.
std::string plain_decimal(double v) {
  // Fixed notation of a double can run to hundreds of characters: 1e308 alone has 309 digits. A
  // small value such as 0.00001 prints in full, where "{}" would give 1e-05.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : fmt::format("{}", v);
}

}  // namespace

// A value equal to the minimum passes. With minimum 0.01, 0.005 is refused, while 0 and -1 fail
// the first test and are returned as they are.
double check_minimum(const char* name, double v, double minimum) {
  if (v > 0.0 && v < minimum)
    throw_value_error(fmt::format("{}: Value {} below minimum {}", name, plain_decimal(v),
                                  plain_decimal(minimum)));
  return v;
}

std::optional<double> check_minimum(const char* name, std::optional<double> v, double minimum) {
  if (v) check_minimum(name, *v, minimum);
  return v;
}

// The maximum itself is allowed.
std::uint64_t check_maximum(const char* name, std::uint64_t v, std::uint64_t maximum) {
  if (v > maximum) throw_value_error(fmt::format("{}: Value {} above maximum {}", name, v, maximum));
  return v;
}

std::optional<double> check_maximum(const char* name, std::optional<double> v, double maximum) {
  // Infinity and NaN keep the refusals of the plan.
  if (v && std::isfinite(*v) && *v > maximum)
    throw_value_error(
        fmt::format("{}: Value {} above maximum {}", name, plain_decimal(*v), plain_decimal(maximum)));
  return v;
}

std::optional<double> refuse_infinity(const char* name, std::optional<double> v) {
  // The default range is Finite, so this call always throws here; negative infinity and NaN do not
  // reach it.
  if (v && *v == std::numeric_limits<double>::infinity()) check_float(name, *v);
  return v;
}

std::optional<double> length_scale_opt(PyObject* o) {
  // Conversion comes first: a wrong type gives a prefixed TypeError, and a number that is zero,
  // negative or not finite gives a ValueError.
  return check_float("length_scale", arg_opt("length_scale", o, to_double), FloatRange::Positive);
}

namespace {
// Goes through __index__, so NumPy integers are accepted and floats are refused, even 2.0, instead
// of being truncated.
Ref to_index(PyObject* o) {
  PyObject* i = PyNumber_Index(o);
  if (!i) throw PyErrSet{};
  return Ref(i);
}
}  // namespace

std::uint64_t to_u64(PyObject* o) {
  Ref i = to_index(o);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // The marker equals the largest 64-bit value, which is valid input, so the pending error
  // decides. Negative numbers raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::int64_t to_i64(PyObject* o) {
  Ref i = to_index(o);
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::uint32_t to_u32(PyObject* o) {
  std::uint64_t v = to_u64(o);
  // 4294967295 still fits and 4294967296 is refused; without the test the cast would wrap it to 0.
  if (v > 0xFFFFFFFFull)
    throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(PyObject* o) {
  std::int64_t v = to_i64(o);
  if (v < INT32_MIN || v > INT32_MAX)
    throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::int32_t>(v);
}

namespace {
template <class T, class F>
std::vector<T> to_vec(PyObject* o, F&& conv) {
  // A str is itself a sequence and would otherwise be walked character by character.
  if (PyUnicode_Check(o)) refuse_str_as_sequence();
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  std::vector<T> out;
  // The size is only a hint for reserve. If it cannot be had, the error is dropped and iteration
  // decides the real length.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<std::size_t>(n));
  Ref it(PyObject_GetIter(o));
  if (!it) throw PyErrSet{};
  while (PyObject* item = PyIter_Next(it.get())) {
    // PyIter_Next returns a new reference; the holder releases it even when conv throws.
    Ref hold(item);
    out.push_back(conv(item));
  }
  // PyIter_Next returns null both at the end and on failure, so a pending error must be looked for
  // before the list counts as complete.
  if (PyErr_Occurred()) throw PyErrSet{};
  return out;
}
}  // namespace

std::vector<std::int64_t> to_i64_vec(PyObject* o) { return to_vec<std::int64_t>(o, to_i64); }
std::vector<std::int64_t> to_frame_index_vec(PyObject* o) {
  // A bool is an int to Python, so [True, False] would name frames 1 and 0
  // where MDAnalysis reads a mask: refused alike for lists and bool arrays.
  return to_vec<std::int64_t>(o, [](PyObject* item) {
    // Iterating a NumPy bool array yields NumPy scalars, which PyBool_Check does not match, so
    // their type names are compared too.
    const std::string_view kind = Py_TYPE(item)->tp_name;
    if (PyBool_Check(item) || kind == "numpy.bool" || kind == "numpy.bool_")
      throw_type_error(
          "frame numbers are wanted, not a mask of bools: pass np.flatnonzero(mask) for "
          "the frames a mask selects");
    return to_i64(item);
  });
}
std::vector<std::uint64_t> to_u64_vec(PyObject* o) { return to_vec<std::uint64_t>(o, to_u64); }
std::vector<std::uint32_t> to_u32_vec(PyObject* o) { return to_vec<std::uint32_t>(o, to_u32); }
std::vector<std::string> to_string_vec(PyObject* o) {
  return to_vec<std::string>(o, [](PyObject* i) { return to_string(i); });
}
std::vector<double> to_f64_vec(PyObject* o) { return to_vec<double>(o, to_double); }

namespace {
// A tuple (or subclass) of exactly N items, each converted as a float.
template <std::size_t N>
std::array<double, N> f64_tuple(PyObject* o) {
  // Lists are refused even when their length is right. A wrong length is a ValueError, so with_arg
  // adds no argument prefix to it.
  if (!PyTuple_Check(o)) refuse_conversion(o, "tuple");
  const Py_ssize_t n = PyTuple_GET_SIZE(o);
  if (n != static_cast<Py_ssize_t>(N))
    throw_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", N, n));
  std::array<double, N> v{};
  for (std::size_t i = 0; i < N; ++i)
    v[i] = to_double(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
  return v;
}
}  // namespace

std::array<double, 2> to_f64_tuple2(PyObject* o) { return f64_tuple<2>(o); }
std::array<double, 3> to_f64_tuple3(PyObject* o) { return f64_tuple<3>(o); }
std::array<double, 9> to_f64_tuple9(PyObject* o) { return f64_tuple<9>(o); }

bool parse_pbc(const std::string& s) {
  // The engine reports a bad option as a returned error, which becomes a Python RuntimeError here.
  auto r = engine::parse_pbc_option(s);
  if (!r) throw_runtime_error(r.error());
  return *r;
}

// The match is exact and case-sensitive: "Topology" is refused.
ReferenceSource parse_reference(const std::string& s) {
  if (s == "topology") return ReferenceSource::Topology;
  if (s == "frame0") return ReferenceSource::Frame0;
  throw_runtime_error("reference must be 'topology' or 'frame0'");
}

}  // namespace sylo::py
