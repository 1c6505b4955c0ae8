/*
 * Converts Python constructor arguments into typed option values and describes atom groups as
 * Python dictionaries. The converters throw at the first item that does not fit, so a caller gets
 * a complete value or none. The option structs split the work: extract converts the arguments,
 * TimeArgs::check refuses zero strides, and apply writes the values into engine options or a plan.
 * TimeArgs::check is a separate call that apply does not make, so it has to be run before the
 * strides are used.
 */
#include "correlation/options.hpp"

#include <fmt/format.h>

#include "binding/converters.hpp"
#include "correlation/groups_method.hpp"

namespace sylo::py {

namespace {

// Accepts tuples and their subclasses, not lists. The pointer returned is o itself, with no new
// reference.
PyObject* tuple_of_length(PyObject* o, Py_ssize_t n) {
  if (!PyTuple_Check(o)) refuse_conversion(o, "PyTuple");
  const Py_ssize_t got = PyTuple_GET_SIZE(o);
  if (got != n)
    throw_value_error(
        fmt::format("expected tuple of length {}, but got tuple of length {}", n, got));
  return o;
}

// The length is settled before the loop because PyTuple_GET_ITEM does not check its index.
template <std::size_t N>
std::array<std::uint64_t, N> u64_tuple(PyObject* o) {
  tuple_of_length(o, N);
  std::array<std::uint64_t, N> v{};
  for (std::size_t i = 0; i < N; ++i)
    v[i] = to_u64(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
  return v;
}

template <std::size_t N>
std::array<double, N> f64_tuple(PyObject* o) {
  tuple_of_length(o, N);
  std::array<double, N> v{};
  for (std::size_t i = 0; i < N; ++i)
    v[i] = to_double(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
  return v;
}

}  // namespace

std::vector<std::uint64_t> to_u64_list_nostr(PyObject* o) {
  if (PyUnicode_Check(o)) throw_type_error("Can't extract `str` to `Vec`");
  return to_u64_vec(o);
}

// Keeps the result of PySequence_Fast alive in seq while its borrowed items are converted one by
// one; an empty sequence gives an empty vector.
std::vector<double> to_f64_list_nostr(PyObject* o) {
  if (PyUnicode_Check(o)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) refuse_conversion(o, "Sequence");
  Ref seq(checked(PySequence_Fast(o, "expected a sequence")));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_double(PySequence_Fast_GET_ITEM(seq.get(), i)));
  return out;
}

// A null o is an argument that was left out and counts as false. The match is exact, so "Topology"
// is false too. Text that cannot be encoded as UTF-8 leaves a Python error set, which PyErrSet
// passes on.
bool charges_named_topology(PyObject* o) {
  if (!o || !PyUnicode_Check(o)) return false;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &n);
  if (!text) throw PyErrSet{};
  return std::string_view(text, static_cast<std::size_t>(n)) == "topology";
}

// "topology" and None both end as nullopt; a caller that must tell them apart asks
// charges_named_topology. Any other str goes on to to_f64_list_nostr and raises TypeError there.
std::optional<std::vector<double>> charges_arg(PyObject* o) {
  if (charges_named_topology(o)) return std::nullopt;
  return arg_opt("charges", o, to_f64_list_nostr);
}

std::array<std::uint64_t, 2> to_u64_tuple2(PyObject* o) { return u64_tuple<2>(o); }
std::array<std::uint64_t, 4> to_u64_tuple4(PyObject* o) { return u64_tuple<4>(o); }
std::array<double, 3> to_f64_tuple3_exact(PyObject* o) { return f64_tuple<3>(o); }

// The indices follow kLagParams. A class with three parameters of its own, joined by
// with_lag_params, therefore passes the address of its fourth bound argument.
LagArgs LagArgs::extract(PyObject* const* a) {
  LagArgs l;
  l.lag_mode = arg_opt("lag_mode", a[0], to_string);
  l.max_lag = arg_opt("max_lag", a[1], to_u64);
  l.memory_budget_bytes = arg_opt("memory_budget_bytes", a[2], to_u64);
  l.multi_tau_m = arg_opt("multi_tau_m", a[3], to_u64);
  l.multi_tau_levels = arg_opt("multi_tau_levels", a[4], to_u64);
  return l;
}

// Options that were not given leave the value already in o, so its defaults survive. The mode text
// is parsed here, which means an unknown mode surfaces at this step and not in extract.
void LagArgs::apply(engine::LagOptions& o) const {
  if (lag_mode) o.lag_mode = parse_lag_mode(*lag_mode);
  if (max_lag) o.max_lag = *max_lag;
  if (memory_budget_bytes) o.memory_budget_bytes = *memory_budget_bytes;
  // Small values are raised silently, not refused: 0 or 1 becomes 2 here, and 0 levels becomes 1
  // below.
  if (multi_tau_m) o.multi_tau_m = std::max<std::uint64_t>(*multi_tau_m, 2);
  if (multi_tau_levels) o.multi_tau_levels = std::max<std::uint64_t>(*multi_tau_levels, 1);
}

TimeArgs TimeArgs::extract(PyObject* const* a) {
  TimeArgs t;
  t.frame_decimation = arg_opt("frame_decimation", a[0], to_u64_tuple2);
  t.dt_decimation = arg_opt("dt_decimation", a[1], to_u64_tuple4);
  t.time_binning = check_floats("time_binning", arg_opt("time_binning", a[2], to_f64_tuple2));
  return t;
}

// The strides are the second item of frame_decimation and the second and fourth of dt_decimation,
// so (0, 10, 100, 0) is refused for its last item. Options left out pass.
void TimeArgs::check() const {
  if (frame_decimation && (*frame_decimation)[1] == 0)
    throw_value_error("frame_decimation stride must be > 0");
  if (dt_decimation && ((*dt_decimation)[1] == 0 || (*dt_decimation)[3] == 0))
    throw_value_error("dt_decimation strides must be > 0");
}

engine::GroupSpec group_spec_of(core::Selection sel, const std::string& group_by) {
  engine::GroupSpec spec;
  spec.group_by = parse_group_by(group_by);
  spec.selection = std::move(sel);
  return spec;
}

// Builds the groups from the spec, then hands over to the overload below, which serves callers
// that already have them.
Ref group_labels_list(const engine::GroupSpec& spec, const core::System& system) {
  return group_labels_list(unwrap(engine::build_groups(spec, system)), spec.group_by, system);
}

Ref group_labels_list(const engine::Groups& g, engine::GroupBy by, const core::System& system) {
  const auto labels = engine::group_labels(g, by, system);
  auto none = [] { return Ref::borrow(Py_None); };
  auto text = [&](const std::optional<std::string>& t) { return t ? make_str(*t) : none(); };
  // Created at full length with empty slots; the loop fills each one before the list is returned.
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& l = labels[i];
    Ref d = checked(PyDict_New());
    dict_set(d.get(), "segid", text(l.segid));
    dict_set(d.get(), "chain", text(l.chain));
    dict_set(d.get(), "resid", l.resid ? make_int(*l.resid) : none());
    dict_set(d.get(), "resname", text(l.resname));
    dict_set(d.get(), "insertion_code", text(l.insertion_code));
    // Unlike the other keys, which are set to None when there is no value, "atom" is left out
    // altogether.
    if (l.atom) dict_set(d.get(), "atom", make_uint(*l.atom));
    // PyList_SET_ITEM takes over the reference, so d must release it or it would be dropped twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

}  // namespace sylo::py
