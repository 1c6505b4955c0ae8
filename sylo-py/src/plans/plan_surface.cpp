/*
 * Gives a plan's Python class one record of its arguments, shared by construction, runs and
 * pickling. Construction stores the record on the instance and swaps a frame number or coordinate
 * array for 'topology' before the class's own constructor sees it. At run time `PreparedRun` puts
 * those positions into a copy of the system and joins a list of trajectories into one chain, then
 * the class's own `run` is called. Partial results cross into Python as dicts marked with the
 * files they read, and are checked and converted back before they are combined.
 */
#include "plans/plan_surface.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "binding/json_bridge.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/chain.hpp"
#include "plans/plan_class.hpp"
#include "run/split.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/sources.hpp"

namespace sylo::py {

namespace {

// Spliced into the text signature of `run`, so the defaults shown here must match what
// `split_keywords` assumes when a keyword is absent.
constexpr const char* kSplitKeywords = ", *, backend=\"serial\", client=None, n_blocks=None";

// Names of a text signature's parameters, in order ("(a, b=1, *, c)" -> a, b, c).
std::vector<std::string> signature_names(const char* sig) {
  // Walks the signature once, collecting characters up to `=` as the name and skipping the default
  // after it. `($self, a, b=(1, 2), *, c)` gives a, b, c: `$self` and the bare `*` are dropped, so
  // an index in the result is also an index in the positional arguments a caller passes.
  std::vector<std::string> out;
  if (!sig) return out;
  std::string_view s(sig);
  if (!s.empty() && s.front() == '(') s.remove_prefix(1);
  int depth = 0;
  std::string cur;
  bool in_name = true;
  for (char c : s) {
    if (c == '(' || c == '[') ++depth;
    // A bracket that closes a nested default lowers the depth and is skipped. At depth zero a `)`
    // falls through to the code below, where it ends the last parameter.
    if ((c == ')' || c == ']') && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == ',' || c == ')') {
      if (!cur.empty() && cur != "*" && cur.front() != '$') out.push_back(cur);
      cur.clear();
      in_name = true;
      // The signature is over here; going on would read the text after it as more parameters.
      if (c == ')') break;
      continue;
    }
    if (c == '=') in_name = false;
    if (in_name && c != ' ') cur += c;
  }
  return out;
}

// The default text of parameter `name` in a text signature, without quotes.
std::string signature_default(const char* sig, std::string_view name) {
  if (!sig) return {};
  std::string_view s(sig);
  // Searching for the name together with its `=` finds only parameters that have a default. A
  // parameter without one gives an empty string, as does a null signature.
  const std::string key = std::string(name) + "=";
  for (std::size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
    // The name must start right after a space or the opening parenthesis. Looking for `k=` in
    // `(chunk=4, k=2)` first hits the end of `chunk=`, is turned away by the `n` before it, and
    // goes on to return `2`.
    if (at > 0 && s[at - 1] != ' ' && s[at - 1] != '(') continue;
    std::string_view v = s.substr(at + key.size());
    // The default runs to the first comma or closing parenthesis, which suits plain numbers, words
    // and quoted strings.
    v = v.substr(0, v.find_first_of(",)"));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

// Gives the index of `reference` among the constructor's arguments, or -1 for a plan that takes
// none. Callers test for a value of at least zero before using it as a tuple index.
int reference_position(const PlanSurfaceInfo& info) {
  const auto names = signature_names(info.signature);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == "reference") return static_cast<int>(i);
  return -1;
}

// A top-level array argument is kept as a copy: the caller may change theirs.
Ref kept_value(PyObject* v) {
  if (PyArray_Check(v))
    return checked(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(v), NPY_CORDER));
  // Anything else is shared with the caller, including a list and the arrays inside it.
  return Ref::borrow(v);
}

// Coordinates given as the reference: an (atoms, 3) array of real numbers
// in any dtype and memory order, kept as one C-ordered float32 copy; a
// coordinate that is not finite (or overflows float32) is refused naming its atom.
constexpr const char* kReferenceForms =
    "reference must be 'topology', 'frame0', a frame number or an (atoms, 3) array of "
    "coordinates";

Ref reference_coords_arg(const char* plan, PyObject* v) {
  const char* msg = kReferenceForms;
  auto* a = reinterpret_cast<PyArrayObject*>(v);
  const int t = PyArray_TYPE(a);
  // Bool, complex and object arrays fail here with a type error, while a numeric array of the
  // wrong shape is a value error.
  if (!PyTypeNum_ISINTEGER(t) && !PyTypeNum_ISFLOAT(t)) throw_type_error(msg);
  if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 3) throw_value_error(msg);
  // The forced cast lets float64 input narrow to float32, where a value such as 1e39 turns
  // infinite and is caught by the loop below. The copy is demanded even when the input already
  // fits, so that later changes to the caller's array do not reach the plan.
  Ref c = checked(PyArray_FROMANY(v, NPY_FLOAT32, 2, 2,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                      NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST));
  auto* arr = reinterpret_cast<PyArrayObject*>(c.get());
  const auto* p = static_cast<const float*>(PyArray_DATA(arr));
  const auto n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  // Runs over the flat values, three to an atom: index 7 is coordinate `y` (7 % 3 = 1) of atom 2
  // (7 / 3).
  for (std::size_t i = 0; i < 3 * n; ++i)
    if (!std::isfinite(p[i]))
      throw_value_error(fmt::format("{}: reference coordinate {} of atom {} is not finite{}", plan,
                                    "xyz"[i % 3], i / 3,
                                    std::isnan(p[i]) ? "" : " (or beyond float32)"));
  return c;
}

// A Python int or a NumPy integer scalar (bools are not frame numbers).
bool is_frame_number(PyObject* v) {
  // Python's bool is a subclass of int, so it has to be excluded by name; otherwise `True` would
  // pass as frame 1.
  return (PyLong_Check(v) && !PyBool_Check(v)) || PyArray_IsScalar(v, Integer);
}

// A new tuple of the items of `t` with item `at` set to `value`.
Ref tuple_with(PyObject* t, Py_ssize_t at, PyObject* value) {
  const Py_ssize_t n = PyTuple_GET_SIZE(t);
  Ref out = checked(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = i == at ? value : PyTuple_GET_ITEM(t, i);
    // `PyTuple_SET_ITEM` takes over a reference, while both sources of `v` are borrowed, so each
    // item needs its own increment first.
    Py_INCREF(v);
    PyTuple_SET_ITEM(out.get(), i, v);
  }
  return out;
}

// The thing the plan keeps: (args, kwargs or None, reference or None).
struct Kept {
  // The three pointers are borrowed from the instance's kept tuple and are valid only while the
  // instance holds it.
  PyObject* args;
  PyObject* kwargs;
  PyObject* reference;
};
std::optional<Kept> kept_of(PyObject* self) {
  PyObject* k = reinterpret_cast<InstanceHead*>(self)->kept;
  // The shape is tested before any item is read, so an instance that keeps nothing, or something
  // else, gives no value instead of a bad access. Callers take that as a plan without a record.
  if (!k || !PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 3) return std::nullopt;
  return Kept{PyTuple_GET_ITEM(k, 0), PyTuple_GET_ITEM(k, 1), PyTuple_GET_ITEM(k, 2)};
}

}  // namespace

// --- type shape ------------------------------------------------------------

PyMethodDef* plan_surface_methods(PlanSurfaceInfo& info, PyMethodDef* given, PyCFunction run,
                                  PyCFunction reduce, PyCFunction run_partial,
                                  PyCFunction finish) {
  // Builds the method table for the type from the class's own table. `run` is replaced by the
  // wrapper, the partial methods are added if given, and `__reduce__` and the null terminator
  // close it. The table and its doc strings live in `info`, and the type keeps pointers to them,
  // so `info` must stay in place, with these members unchanged, as long as the type exists.
  info.methods.clear();
  for (PyMethodDef* d = given; d && d->ml_name; ++d) {
    PyMethodDef m = *d;
    if (std::strcmp(d->ml_name, "run") == 0) {
      // The class's own function is remembered here because `plan_surface_run` calls it after its
      // preparation.
      info.run = d->ml_meth;
      std::string doc = d->ml_doc ? d->ml_doc : "";
      // `)\n--` ends the signature that Python reads from a doc string. Inserting before it turns
      // `run($self, traj, system)` into `run($self, traj, system, *, backend=...)`. A doc without
      // that marker is left as it is.
      const auto close = doc.find(")\n--");
      if (close != std::string::npos) doc.insert(close, kSplitKeywords);
      info.run_doc = std::move(doc);
      m.ml_meth = run;
      // The pointer is taken from `info.run_doc` after the move; the local `doc` is gone at the
      // end of this block.
      m.ml_doc = info.run_doc.c_str();
    }
    info.methods.push_back(m);
  }
  if (run_partial) {
    // The optional parameters appear in the order in which `bind_partial_run` binds them: `part`
    // before `first_frame`. Changing one place means changing the other.
    info.partial_doc = std::string("run_partial($self, traj, system, chunk_frames=None, ") +
                       "device=\"auto\", frame_indices=None" + (info.by_atoms ? ", part=None" : "") +
                       (info.lays_grid ? ", first_frame=None" : "") + ")\n--\n\n";
    info.methods.push_back({"run_partial", run_partial, METH_VARARGS | METH_KEYWORDS,
                            info.partial_doc.c_str()});
    info.methods.push_back({"finish", finish, METH_VARARGS | METH_KEYWORDS,
                            "finish($self, system, partials)\n--\n\n"});
  }
  info.methods.push_back({"__reduce__", reduce, METH_NOARGS, nullptr});
  // Python reads the table up to an entry with a null name, so this one must come last.
  info.methods.push_back({nullptr, nullptr, 0, nullptr});
  return info.methods.data();
}

void plan_surface_finish(const PlanSurfaceInfo& info, PyTypeObject* type) {
  // Compares the plan's flags with its entry in the split table while the type is being set up, so
  // that a mismatch stops there and not in the middle of a split run.
  const SplitEntry& e = split_entry(info.name);
  // A split run hands every block its frames by number (a plan that sums
  // takes them in run_partial), and combining sums takes the plan's partials.
  if (e.kind != SplitKind::None && !info.frame_indices && !(e.kind == SplitKind::Sums && info.partials))
    throw Panic(fmt::format("{} splits but takes no frame_indices", info.name));
  // The test works in both directions: a plan that splits by sums or atoms without partials fails,
  // and so does a plan with partials that splits in another way or not at all.
  if ((e.kind == SplitKind::Sums || e.kind == SplitKind::Atoms) != info.partials)
    throw Panic(fmt::format("{} splits by sums or atoms exactly when it has partials", info.name));
  if (e.kind == SplitKind::Atoms && !info.by_atoms)
    throw Panic(fmt::format("{} splits by atoms but has no shares of atoms", info.name));
  const char* kind = split_kind_text(e.kind);
  // A kind without a text is published as `None` in the type's `split` attribute.
  Ref value = kind ? make_str(kind) : Ref::borrow(Py_None);
  if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "split", value.get()) < 0)
    throw PyErrSet{};
}

// --- constructor: arguments kept, a reference of coordinates or a frame number ----

PyObject* plan_surface_construct(const PlanSurfaceInfo& info, PyTypeObject* type, PyObject* args,
                                 PyObject* given_kw) {
  return guard([&]() -> Ref {
    // Two versions of the arguments are carried from here on. `given_args` and `kw` hold what the
    // plan will keep, while `call_args` and `call_kw` are what the class's constructor receives.
    // With the reference at index 1, `(sel, 5)` is kept as `(sel, 5)`, calls the constructor with
    // `(sel, 'topology')` and records 5 as the reference.
    Ref given_args = args ? Ref::borrow(args) : checked(PyTuple_New(0));
    Ref kw_held = given_kw ? Ref::borrow(given_kw) : Ref();
    PyObject* kw = given_kw;
    Ref call_args = Ref::borrow(given_args.get());
    Ref call_kw = kw ? Ref::borrow(kw) : Ref();
    Ref reference = Ref::borrow(Py_None);
    if (const int at = reference_position(info); at >= 0) {
      const Py_ssize_t n = PyTuple_GET_SIZE(given_args.get());
      // A positional value wins over a keyword. If both are given, the keyword stays in `call_kw`,
      // so the constructor still sees the clash.
      PyObject* v = at < n ? PyTuple_GET_ITEM(given_args.get(), at)
                           : (kw ? PyDict_GetItemString(kw, "reference") : nullptr);
      // Coordinates as lists or tuples (of lists or tuples) are the array
      // they spell, here and in what the plan keeps.
      if (v && (PyList_Check(v) || PyTuple_Check(v))) {
        // With no dtype or shape demanded, NumPy picks both; `reference_coords_arg` judges them
        // afterwards. If NumPy cannot build an array at all, its own error is replaced by the
        // message that lists the accepted forms.
        Ref as_array(PyArray_FromAny(v, nullptr, 0, 0, 0, nullptr));
        if (!as_array) {
          PyErr_Clear();
          throw_type_error(kReferenceForms);
        }
        if (at < n) {
          given_args = tuple_with(given_args.get(), at, as_array.get());
          call_args = Ref::borrow(given_args.get());
          // `v` is read again because it is borrowed: from here on the new tuple owns the array,
          // and `as_array` ends with this block.
          v = PyTuple_GET_ITEM(given_args.get(), at);
        } else {
          // The caller's dict is not written to; the converted reference goes into a copy, which
          // also keeps the array alive for `v`.
          kw_held = checked(PyDict_Copy(kw));
          kw = kw_held.get();
          if (PyDict_SetItemString(kw, "reference", as_array.get()) < 0) throw PyErrSet{};
          call_kw = Ref::borrow(kw);
          v = as_array.get();
        }
      }
      // Strings such as 'topology' and 'frame0' skip this block and reach the constructor
      // unchanged, with the recorded reference left at `None`.
      if (v && (is_frame_number(v) || PyArray_Check(v))) {
        // `PyNumber_Index` turns a NumPy integer into a Python int. `PreparedRun` relies on this,
        // since it tells a frame number from coordinates with `PyLong_Check`.
        reference = is_frame_number(v) ? checked(PyNumber_Index(v))
                                       : reference_coords_arg(info.name, v);
        // A frame number is refused here, not when the plan runs, when no
        // file could hold it.
        if (is_frame_number(v)) {
          // This call reports a value out of range through the flag and not as a Python exception.
          // 9223372036854775807 is the largest number accepted.
          int overflow = 0;
          (void)PyLong_AsLongLongAndOverflow(reference.get(), &overflow);
          if (overflow)
            throw_error(PyExc_OverflowError,
                        fmt::format("{}: a reference frame number must fit a signed 64-bit "
                                    "integer",
                                    info.name));
        }
        // The constructor is told to use the system's own positions, and `PreparedRun` later swaps
        // those for the recorded reference.
        Ref topology = make_str("topology");
        if (at < n) {
          call_args = tuple_with(given_args.get(), at, topology.get());
        } else {
          // A second copy, because `kw` is still to be kept with the reference the user gave.
          call_kw = checked(PyDict_Copy(kw));
          if (PyDict_SetItemString(call_kw.get(), "reference", topology.get()) < 0)
            throw PyErrSet{};
        }
      }
    }
    // The class's constructor checks the arguments first; if it fails, nothing has been stored.
    Ref obj(info.constructor(type, call_args.get(), call_kw.get()));
    if (!obj) throw PyErrSet{};
    const Py_ssize_t n = PyTuple_GET_SIZE(given_args.get());
    // The tuple is filled from `given_args`, so `repr` and pickling see the user's reference and
    // not the substituted 'topology'. `release` hands each reference to the tuple, which takes it
    // over.
    Ref kept_args = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(kept_args.get(), i,
                       kept_value(PyTuple_GET_ITEM(given_args.get(), i)).release());
    // A dict is made even when no keywords were given, so code that looks up a kept keyword needs
    // no null test.
    Ref kept_kw = checked(PyDict_New());
    if (kw) {
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kw, &pos, &k, &v))
        if (PyDict_SetItem(kept_kw.get(), k, kept_value(v).get()) < 0) throw PyErrSet{};
    }
    // The new reference from `PyTuple_Pack` passes to the instance. The order (args, kwargs,
    // reference) is the one `kept_of` reads.
    reinterpret_cast<InstanceHead*>(obj.get())->kept =
        check(PyTuple_Pack(3, kept_args.get(), kept_kw.get(), reference.get()));
    return obj;
  });
}

namespace {

// `o` with every selection that shares its index list with one met before
// (a distinct object: two select() calls of one text) replaced by that one,
// so a pickle restores one list where the plan held one. Containers are
// rebuilt only where something changed.
Ref one_object_per_list(PyObject* o, std::vector<std::pair<const void*, PyObject*>>& seen) {
  if (is_instance<PySelectionClass>(o)) {
    // The address of the shared index list is the identity compared here. If A and B are separate
    // selections on one list, `(A, B)` comes back as `(A, A)`, and pickle then writes that object
    // once.
    const void* list = use_instance<PySelectionClass>(o)->indices.get();
    for (auto& [l, first] : seen)
      if (l == list) return Ref::borrow(first);
    // The stored pointer is borrowed; it stays good because the plan's kept tuple holds the
    // selection during the whole walk.
    seen.emplace_back(list, o);
    return Ref::borrow(o);
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Ref items = checked(PySequence_Fast(o, "a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<Ref> out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v = PySequence_Fast_GET_ITEM(items.get(), i);
      out.push_back(one_object_per_list(v, seen));
      // Compares by address, so a replacement anywhere below marks each container above it as
      // changed, and one without replacements is returned as the same object.
      changed = changed || out.back().get() != v;
    }
    if (!changed) return Ref::borrow(o);
    Ref r = checked(PyTuple_Check(o) ? PyTuple_New(n) : PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Both setters take over the reference, hence `release`. The result has the kind of the
      // input, tuple for tuple and list for list.
      if (PyTuple_Check(o))
        PyTuple_SET_ITEM(r.get(), i, out[i].release());
      else
        PyList_SET_ITEM(r.get(), i, out[i].release());
    }
    return r;
  }
  if (PyDict_Check(o)) {
    Ref r;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      Ref w = one_object_per_list(v, seen);
      if (w.get() == v) continue;
      // The copy is made at the first change and takes the writes, while the loop keeps walking
      // `o`, which nothing modifies. Keys are passed on as they are.
      if (!r) r = checked(PyDict_Copy(o));
      if (PyDict_SetItem(r.get(), k, w.get()) < 0) throw PyErrSet{};
    }
    return r ? std::move(r) : Ref::borrow(o);
  }
  return Ref::borrow(o);
}

}  // namespace

// Returns the pair pickle expects: a function and the arguments to call it with. The derived
// reference is left out, since the kept arguments still hold the frame number or array from which
// construction derives it.
PyObject* plan_surface_reduce(const PlanSurfaceInfo& info, PyObject* self) {
  return guard([&]() -> Ref {
    auto kept = kept_of(self);
    if (!kept) throw_type_error(fmt::format("cannot pickle '{}' object", info.name));
    Ref restore = restore_function();
    Ref what = make_str("plan"), name = make_str(info.name);
    // One list serves both calls below, so a selection in a positional argument and its twin in a
    // keyword also become one object.
    std::vector<std::pair<const void*, PyObject*>> seen;
    Ref args = one_object_per_list(kept->args, seen);
    Ref kwargs = one_object_per_list(kept->kwargs, seen);
    Ref state = checked(PyTuple_Pack(4, what.get(), name.get(), args.get(), kwargs.get()));
    return checked(PyTuple_Pack(2, restore.get(), state.get()));
  });
}

// --- the run's preparation --------------------------------------------------

namespace {

// Frame `k` of the file (negative: from its end) as reference positions,
// with its cell (none where the frame has no box); the reader stands where
// it stood before.
struct ReferenceFrame {
  // One entry per atom, moved out of the chunk that was read.
  std::vector<core::Float4> positions;
  std::optional<std::array<float, 9>> cell;
};

ReferenceFrame frame_positions(TrajectoryReader& reader, std::int64_t k) {
  // Covers the ways out by an exception; on success the explicit `to_frame(start)` below restores
  // the position.
  KeepPositionOnFailure keep(reader);
  const std::size_t start = reader.position();
  const std::size_t chunk = chunk_frames_for_atoms(reader.n_atoms());
  // A number past the end can show up in two ways: as an empty result here, or as nothing read
  // further down. Both lead to the same message.
  std::vector<std::size_t> idx = resolve_frame_indices(reader, {k}, chunk);
  if (idx.empty())
    throw_runtime_error(fmt::format("reference frame {} lies beyond the trajectory's end", k));
  unwrap(reader.to_first_frame());
  auto builder = core::FrameChunkBuilder::with_capacity(reader.n_atoms(), 1);
  // Only positions and the box are used, so times are not collected.
  builder.include_time = false;
  std::size_t got;
  {
    // The inner block ends this source's use of the reader before the reader is moved back to
    // `start`.
    engine::IndexedFrameSource frames(reader, idx, 1);
    got = unwrap(frames.read_all(builder));
  }
  if (got == 0)
    throw_runtime_error(fmt::format("reference frame {} lies beyond the trajectory's end", k));
  core::FrameChunk c = unwrap(builder.finish());
  unwrap(reader.to_frame(start));
  ReferenceFrame out;
  if (!c.boxes.empty()) out.cell = box_cell_rows(c.boxes.front().zero_as_none());
  out.positions = std::move(c.coords);
  return out;
}

std::vector<core::Float4> array_positions(PyObject* a) {
  // Expects the C-ordered float32 array of shape (atoms, 3) that `reference_coords_arg` made;
  // nothing is checked again, and the values are read flat.
  auto* arr = reinterpret_cast<PyArrayObject*>(a);
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const auto* p = static_cast<const float*>(PyArray_DATA(arr));
  std::vector<core::Float4> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = core::Float4{p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.0f};
  return out;
}

// A tuple or list (not a str) of trajectories.
bool is_trajectory_list(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o); }

// Refuses the first selection in `o` (itself, or an item of its lists,
// tuples and dict values) made on another system or holding an atom the
// system lacks.
void check_selections_in(const char* plan, PyObject* o, SystemPayload& system, std::size_t n_atoms) {
  if (is_instance<PySelectionClass>(o)) {
    auto sel = use_instance<PySelectionClass>(o);
    // The system is compared before the bounds, so a selection from another system is reported as
    // such even if its atom numbers would happen to fit.
    check_selection_system(plan, *sel, system);
    unwrap(engine::check_group_bounds(sel->view(), n_atoms));
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    Ref items = checked(PySequence_Fast(o, "a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
      check_selections_in(plan, PySequence_Fast_GET_ITEM(items.get(), i), system, n_atoms);
  } else if (PyDict_Check(o)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) check_selections_in(plan, v, system, n_atoms);
  }
}

}  // namespace

void check_held_selections(PyObject* self, PyObject* system) {
  auto kept = kept_of(self);
  // A missing system, or an object of another type, is passed over quietly here, leaving the
  // class's own argument binding to report it.
  if (!kept || !system || !is_instance<PySystemClass>(system)) return;
  auto payload = use_instance<PySystemClass>(system);
  const std::size_t n = payload->system.shared()->n_atoms();
  const char* plan = Py_TYPE(self)->tp_name;
  // Messages use the bare class name: `pkg.Name` becomes `Name`.
  if (const char* dot = std::strrchr(plan, '.')) plan = dot + 1;
  check_selections_in(plan, kept->args, *payload, n);
  check_selections_in(plan, kept->kwargs, *payload, n);
}

// The members' readers are not held here: the chained trajectory takes
// them with its own reader, once the run has converted its arguments (which
// may run Python).
struct PreparedRun::Held {
  // Owns the chain for the length of the run; the pointers from `members()` reach into
  // trajectories that it keeps alive.
  Ref chain;   // the chained PyTrajectory
  Ref system;  // the system with the reference positions
};

// Defined here because `Held` is complete only in this source, and destroying the pointer to it
// needs the complete type.
PreparedRun::~PreparedRun() = default;

std::vector<PreparedRun::Member> PreparedRun::members() const {
  std::vector<Member> out;
  // An empty result means that the run reads a single trajectory, and `files_read` branches on
  // this.
  if (!held_ || !held_->chain) return out;
  auto chain = use_instance<PyTrajectoryClass>(held_->chain.get());
  for (const Ref& m : chain->members) {
    // Each entry points into the member's payload, so it must not be used after this `PreparedRun`
    // is gone.
    auto t = use_instance_even_closed<PyTrajectoryClass>(m.get());
    out.push_back({&t->origin, &t->reader.unguarded()});
  }
  return out;
}

PreparedRun::PreparedRun(const PlanSurfaceInfo& info, PyObject* self, PyObject* args,
                         PyObject* kw)
    : args_(Ref::borrow(args)), kw_(Ref::borrow(kw)) {
  auto kept = kept_of(self);
  // True when construction recorded a frame number or coordinates; 'topology' and 'frame0' leave
  // `None` and need no changed system.
  const bool override_ref = kept && kept->reference != Py_None;
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  // Looks an argument up by position first and then by name. The pointer is borrowed, and null
  // means it was not given.
  auto argument = [&](Py_ssize_t i, const char* name) -> PyObject* {
    if (i < n) return PyTuple_GET_ITEM(args, i);
    return kw ? PyDict_GetItemString(kw, name) : nullptr;
  };
  PyObject* traj = argument(0, "traj");
  PyObject* system = argument(1, "system");
  // Comes before the early returns, so that a plain run with nothing to prepare still has its
  // selections checked.
  check_held_selections(self, system);
  const bool chained = traj && is_trajectory_list(traj);
  // In the plain case the arguments go on exactly as the caller passed them.
  if (!chained && !override_ref) return;
  if (!system || !traj) return;  // the class's own binding names what is missing
  held_ = std::make_unique<Held>();
  Ref new_traj = Ref::borrow(traj);
  if (chained) {
    Ref items = checked(PySequence_Fast(traj, "traj must be a sequence"));
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(items.get());
    if (m == 0) throw_value_error("argument 'traj': an empty list holds no trajectory");
    std::vector<TrajectoryReader*> members;
    std::vector<Ref> objects;
    bool counts = true;
    for (Py_ssize_t i = 0; i < m; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      // Compares objects, not paths: two trajectories opened on the same file are accepted, while
      // one object listed twice would put a single reader, with its single position, in two places
      // of the chain.
      for (Py_ssize_t j = 0; j < i; ++j)
        if (PySequence_Fast_GET_ITEM(items.get(), j) == item)
          throw_value_error(fmt::format(
              "argument 'traj': trajectory {} is listed again at {}; open the file twice to "
              "read it twice",
              j, i));
      auto use = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(item); });
      auto r = use->reader.exclusive();
      // Every later member is compared with trajectory 0.
      if (!members.empty() && r->n_atoms() != members.front()->n_atoms())
        throw_runtime_error(fmt::format(
            "the trajectories listed hold different atom counts ({} in trajectory 0, {} in "
            "trajectory {})",
            members.front()->n_atoms(), r->n_atoms(), i));
      // One member without this hint is enough to clear it for the whole chain.
      counts = counts && r->hint_counts_frames();
      // The chain works on plain pointers to the members' readers. The matching entries in
      // `objects` keep the trajectories that own them alive, which is why they move into the
      // chain's payload below.
      members.push_back(&*r);
      objects.push_back(Ref::borrow(item));
    }
    TrajectoryReader reader(ReaderKind::Chain, std::make_unique<ChainedSource>(std::move(members)),
                            {}, counts);
    TrajectoryPayload chain{UseCell<TrajectoryReader>(std::move(reader)), std::nullopt,
                            std::nullopt, std::nullopt};
    chain.members = std::move(objects);
    held_->chain = checked(create_instance<PyTrajectoryClass>(std::move(chain)));
    new_traj = Ref::borrow(held_->chain.get());
  }
  Ref new_system = Ref::borrow(system);
  if (override_ref) {
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(system); });
    // The reference goes into a copy, so the caller's system keeps its own positions and can be
    // used for other runs.
    core::System copy = *sys->system.shared();
    std::vector<core::Float4> pos;
    if (PyLong_Check(kept->reference)) {
      // Frame k in its own cell: what the copy measures (implied bonds,
      // molecules) is that frame's, not the file's.
      const std::int64_t k = to_i64(kept->reference);
      // For a chained run this is the new chain, so the frame number counts through the listed
      // trajectories as one.
      auto t = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(new_traj.get()); });
      ReferenceFrame frame = frame_positions(*ReaderUse(*t), k);
      pos = std::move(frame.positions);
      copy.positions0_cell = frame.cell;
    } else {
      // Coordinates come without a cell, so the copy keeps the one the system had.
      pos = array_positions(kept->reference);
    }
    // The plan was built without a system, so this is the first point where the two atom counts
    // can be compared.
    if (pos.size() != copy.n_atoms())
      throw_runtime_error(fmt::format("{}: the reference holds {} atoms, the system {}", info.name,
                                      pos.size(), copy.n_atoms()));
    copy.positions0 = std::move(pos);
    // The copied cache was filled with the old positions, and a selection that depends on position
    // would return stale atoms from it.
    copy.selection_cache.clear();
    held_->system =
        checked(create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(copy))}));
    new_system = Ref::borrow(held_->system.get());
  }
  // The same call with the trajectory and system replaced.
  if (n >= 2) {
    // Each call makes a new tuple, so the caller's is not touched. Arguments after the second keep
    // their places, and the keywords pass on unchanged.
    Ref first = tuple_with(args, 0, new_traj.get());
    args_ = tuple_with(first.get(), 1, new_system.get());
  } else {
    // With fewer than two positional arguments the system was found by name, so `kw` cannot be
    // null here. `traj` is replaced wherever it came from: in the dict if no argument was
    // positional, otherwise in a new one-item tuple.
    kw_ = checked(PyDict_Copy(kw));
    if (PyDict_SetItemString(kw_.get(), "system", new_system.get()) < 0) throw PyErrSet{};
    if (n == 0 && PyDict_SetItemString(kw_.get(), "traj", new_traj.get()) < 0) throw PyErrSet{};
    if (n == 1) {
      args_ = checked(PyTuple_Pack(1, new_traj.get()));
    }
  }
}

// --- run ---------------------------------------------------------------------

namespace {

struct SplitKeywords {
  std::string backend = "serial";
  // Both pointers are borrowed from the caller's keywords, not from `rest`, so deleting the
  // entries from the copy does not affect them.
  PyObject* client = nullptr;
  PyObject* n_blocks = nullptr;
  Ref rest;  // the other keywords
};

SplitKeywords split_keywords(const PlanSurfaceInfo& info, PyObject* kw) {
  SplitKeywords s;
  s.rest = kw ? Ref::borrow(kw) : Ref();
  if (!kw) return s;
  PyObject* backend = PyDict_GetItemString(kw, "backend");
  s.client = PyDict_GetItemString(kw, "client");
  s.n_blocks = PyDict_GetItemString(kw, "n_blocks");
  // The common call has none of the three keywords and passes its dict on without a copy.
  if (!backend && !s.client && !s.n_blocks) return s;
  s.rest = checked(PyDict_Copy(kw));
  // Deleting a key that is absent raises `KeyError`, which is dropped. The class's own `run` does
  // not know these names, so none may remain.
  for (const char* k : {"backend", "client", "n_blocks"})
    if (PyDict_DelItemString(s.rest.get(), k) < 0) PyErr_Clear();
  if (backend) {
    if (!PyUnicode_Check(backend))
      throw_type_error(fmt::format("{}.run(): argument 'backend': expected 'serial' or 'dask'",
                                   info.name));
    s.backend = to_string(backend);
    if (s.backend != "serial" && s.backend != "dask")
      throw_value_error(fmt::format("{}.run(): backend must be 'serial' or 'dask', not '{}'",
                                    info.name, s.backend));
  }
  // An explicit `None` counts as not given, so `client=None` is accepted with the serial backend.
  // This has to come before the check below.
  if (s.client == Py_None) s.client = nullptr;
  if (s.n_blocks == Py_None) s.n_blocks = nullptr;
  if (s.backend == "serial" && (s.client || s.n_blocks))
    throw_value_error(fmt::format(
        "{}.run(): client and n_blocks are for backend='dask'; a serial run takes neither",
        info.name));
  return s;
}

}  // namespace

PyObject* plan_surface_run(const PlanSurfaceInfo& info, PyObject* self, PyObject* args,
                           PyObject* kw) {
  return guard([&]() -> Ref {
    // Splits off the backend keywords first; both ways of running then work with `s.rest`.
    SplitKeywords s = split_keywords(info, kw);
    if (s.backend == "dask") {
      const bool positional = args && PyTuple_GET_SIZE(args) > 1;
      PyObject* system = positional ? PyTuple_GET_ITEM(args, 1)
                         : s.rest   ? PyDict_GetItemString(s.rest.get(), "system")
                                    : nullptr;
      // The dask path does not build a `PreparedRun` here, so the check of held selections that
      // its constructor makes is called directly.
      check_held_selections(self, system);
      bool whole = false;
      if (info.whole_run) {
        if (system && is_instance<PySystemClass>(system)) {
          auto shared = use_instance<PySystemClass>(system)->system.shared();
          whole = info.whole_run(self, &*shared);
        } else {
          // Without a usable system the plan is asked with a null pointer and has to decide from
          // its own arguments.
          whole = info.whole_run(self, nullptr);
        }
      }
      Ref one_block;
      // A plan that asks for the whole run gets one block, whatever `n_blocks` says. `one_block`
      // owns the number until the call returns.
      if (whole) one_block = make_int(1);
      return split_run_on_dask(info, self, args, s.rest.get(), s.client,
                               one_block ? one_block.get() : s.n_blocks);
    }
    // Must outlive the call below: it owns the replaced arguments, the chain and the copied
    // system.
    PreparedRun prepared(info, self, args, s.rest.get());
    // The cast goes through `void (*)()` because the table stores functions under the two-argument
    // type, while this one is called with keywords as well.
    auto own = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(info.run));
    Ref out(own(self, prepared.args(), prepared.kw()));
    if (!out) throw PyErrSet{};
    return out;
  });
}

PyObject* prepared_run_system(PyObject*, PyObject* args) {
  return guard([&]() -> Ref {
    PyObject *plan = nullptr, *traj = nullptr, *system = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:_prepared_system", &plan, &traj, &system)) throw PyErrSet{};
    if (!kept_of(plan)) throw_type_error("_prepared_system(): the first argument is a plan");
    PlanSurfaceInfo info;
    // The name is the one field set, because `PreparedRun` reads nothing else from it, and that
    // for its messages.
    info.name = Py_TYPE(plan)->tp_name;
    Ref call = checked(PyTuple_Pack(2, traj, system));
    PreparedRun prepared(info, plan, call.get(), nullptr);
    // Both arguments were packed by position, so the system is at index 1, either as given or as
    // the copy with the reference. Borrowing adds a reference before `prepared` drops its own.
    return Ref::borrow(PyTuple_GET_ITEM(prepared.args(), 1));
  });
}

// --- partials ----------------------------------------------------------------

Ref partial_to_python(const char* plan, engine::PlanPartial&& p) {
  // The reverse of `partial_from_python`: a uint64 becomes an int, a double a float and a vector a
  // one-dimensional array. The 'plan' entry is what the way back checks first.
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "plan", make_str(plan));
  for (auto& f : p.fields) {
    Ref v = std::visit(
        [](auto&& x) -> Ref {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::uint64_t>)
            return make_uint(x);
          else if constexpr (std::is_same_v<T, double>)
            return make_float(x);
          else
            return vec_to_array1(std::move(x));
        },
        std::move(f.value));
    dict_set(d.get(), f.name.c_str(), std::move(v));
  }
  return d;
}

namespace {

template <class T>
std::vector<T> array_values(PyObject* v, int type) {
  // The caller has already checked the dtype and the dimension, so this mainly secures contiguous,
  // aligned memory, as a strided view would not survive the flat copy below.
  Ref a = checked(PyArray_FROMANY(v, type, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
  const auto* p = static_cast<const T*>(PyArray_DATA(arr));
  return std::vector<T>(p, p + PyArray_DIM(arr, 0));
}

}  // namespace

engine::PlanPartial partial_from_python(const char* plan, PyObject* o) {
  const auto refuse = [&](const std::string& why) {
    throw_value_error(fmt::format("not a partial of {}: {}", plan, why));
  };
  if (!PyDict_Check(o)) refuse(fmt::format("a '{}' object, where run_partial gives a dict", type_name(o)));
  PyObject* name = PyDict_GetItemString(o, "plan");
  // Checked before any other entry, so that a partial of another plan is refused for that reason
  // and not for a strange field.
  if (!name || !PyUnicode_Check(name) || to_string(name) != plan)
    refuse("its 'plan' entry names another plan");
  engine::PlanPartial p;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) refuse("its keys must be str");
    std::string key = to_string(k);
    // These entries describe the partial and hold none of its sums, so they do not become fields
    // of the engine's partial.
    if (key == "plan" || key == "params" || key == "id" || key == "part" || key == "files")
      continue;
    // Has to come before the int test, which a bool would pass.
    if (PyBool_Check(v)) refuse(fmt::format("'{}' is a bool", key));
    if (PyLong_Check(v)) {
      p.put(key, with_arg(key.c_str(), [&] { return to_u64(v); }));
    } else if (PyFloat_Check(v)) {
      p.put(key, PyFloat_AS_DOUBLE(v));
    } else if (PyArray_Check(v)) {
      const int t = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(v));
      if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(v)) != 1)
        refuse(fmt::format("'{}' is not a one-dimensional array", key));
      // No conversion between dtypes is made: an int64 or float32 array is refused, even though
      // its values might fit.
      if (t == NPY_UINT64)
        p.put(key, array_values<std::uint64_t>(v, NPY_UINT64));
      else if (t == NPY_FLOAT64)
        p.put(key, array_values<double>(v, NPY_FLOAT64));
      else
        refuse(fmt::format("'{}' is neither uint64 nor float64", key));
    } else {
      refuse(fmt::format("'{}' is a '{}' object", key, type_name(v)));
    }
  }
  return p;
}

Ref files_read(const PreparedRun& prepared, const std::optional<TrajectoryOrigin>& origin,
               const FramesRead& read, std::size_t chunk) {
  using Run = std::pair<std::size_t, std::size_t>;  // [first, stop)
  // Neighbouring frames are gathered into half-open runs: frames 4, 5, 6, 9 give [4, 7) and [9,
  // 10). A frame read twice in a row, 5 and 5, gives two runs of its own.
  std::vector<Run> runs;
  if (read.indices) {
    for (std::size_t f : *read.indices)
      if (!runs.empty() && runs.back().second == f)
        ++runs.back().second;
      else
        runs.push_back({f, f + 1});
  } else if (read.count) {
    runs.push_back({read.start, read.start + read.count});
  }
  const auto path_of = [](const std::optional<TrajectoryOrigin>& o) {
    return o ? make_str(o->path) : Ref::borrow(Py_None);
  };
  const auto runs_tuple = [](const std::vector<Run>& rs) {
    Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(rs.size())));
    for (std::size_t k = 0; k < rs.size(); ++k)
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k),
                       checked(PyTuple_Pack(2, make_uint(rs[k].first).get(),
                                            make_uint(rs[k].second).get()))
                           .release());
    return t;
  };
  const auto entry = [&](const std::optional<TrajectoryOrigin>& o, const std::vector<Run>& rs) {
    return checked(PyTuple_Pack(2, path_of(o).get(), runs_tuple(rs).get()));
  };
  Ref out = checked(PyList_New(0));
  const std::vector<PreparedRun::Member> members = prepared.members();
  if (members.empty()) {
    // With no frames read the list stays empty; no entry without runs is written.
    if (!runs.empty() && PyList_Append(out.get(), entry(origin, runs).get()) < 0) throw PyErrSet{};
    return out;
  }
  // The chain numbers frames on through its files: each file's share of a
  // run, by the frame counts of the files before it (counted only as far as
  // the frames read reach).
  std::vector<std::size_t> starts{0};
  const auto start_of = [&](std::size_t k) {
    // Extends the table one file at a time and keeps the results, so a file is counted at most
    // once. The scan by `file_frame_count` is needed only where the reader has no exact count.
    while (starts.size() <= k) {
      TrajectoryReader& r = *members[starts.size() - 1].reader;
      const auto exact = r.exact_frame_count();
      starts.push_back(starts.back() + (exact ? *exact : unwrap(file_frame_count(r, chunk))));
    }
    return starts[k];
  };
  std::vector<std::vector<Run>> per(members.size());
  // Cuts each run at the file borders. With files of 10 and 5 frames and a third after them, [8,
  // 17) becomes [8, 10) in the first, [0, 5) in the second and [0, 2) in the third.
  for (auto [a, b] : runs) {
    std::size_t k = 0;
    while (a < b && k < members.size()) {
      // The last file holds whatever lies past the others: never counted.
      const std::size_t lo = start_of(k);
      const std::size_t hi = k + 1 == members.size() ? SIZE_MAX : start_of(k + 1);
      if (a < hi) {
        const std::size_t stop = std::min(b, hi);
        auto& mine = per[k];
        // Runs apart in the chain's reading order can still meet within one file: frames 0, 1, 12,
        // 2 with a first file of 10 frames give it [0, 2) and then [2, 3), joined to [0, 3).
        if (!mine.empty() && mine.back().second == a - lo)
          mine.back().second = stop - lo;
        else
          mine.push_back({a - lo, stop - lo});
        a = stop;
      }
      ++k;
    }
  }
  for (std::size_t k = 0; k < members.size(); ++k)
    if (!per[k].empty() && PyList_Append(out.get(), entry(*members[k].origin, per[k]).get()) < 0)
      throw PyErrSet{};
  return out;
}

void mark_partial(const PlanSurfaceInfo& info, PyObject* self, PyObject* partial,
                  std::optional<std::pair<std::size_t, std::size_t>> part, Ref files) {
  // The files and the share are set before the runner is called, because it receives the partial
  // with them in it. The marks it returns are merged last and replace entries of the same name.
  dict_set(partial, "files", std::move(files));
  if (info.by_atoms) {
    // A run without `part` covers all atoms, which is written as share 0 of 1.
    const auto [i, n] = part.value_or(std::pair<std::size_t, std::size_t>{0, 1});
    Ref share = checked(PyTuple_Pack(2, make_uint(i).get(), make_uint(n).get()));
    dict_set(partial, "part", std::move(share));
  }
  Ref call = checked(PyTuple_Pack(2, self, partial));
  Ref marks = call_runner("partial_marks", call.get());
  if (PyDict_Update(partial, marks.get()) < 0) throw PyErrSet{};
}

std::vector<engine::PlanPartial> partials_arg(const PlanSurfaceInfo& info, PyObject* self,
                                              PyObject* o) {
  Ref call = checked(PyTuple_Pack(3, self, o, info.by_atoms ? Py_True : Py_False));
  // The runner checks the partials together and returns them in the order to combine. The loop
  // uses unchecked list access, so the result has to be a list.
  Ref ordered = call_runner("check_partials", call.get());
  std::vector<engine::PlanPartial> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered.get()); ++i)
    out.push_back(partial_from_python(info.name, PyList_GET_ITEM(ordered.get(), i)));
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> part_arg(PyObject* o) {
  if (is_absent(o)) return std::nullopt;
  return with_arg("part", [&]() -> std::pair<std::size_t, std::size_t> {
    // A string is refused first, with its own message, since it too would pass for a sequence.
    if (PyUnicode_Check(o)) refuse_str_as_sequence();
    std::vector<std::uint64_t> v = to_u64_vec(o);
    // (0, 1) and (2, 3) pass; (3, 3) fails because the index counts from zero.
    if (v.size() != 2 || v[1] == 0 || v[0] >= v[1])
      throw_value_error("part must be (index, count) with 0 <= index < count");
    return {static_cast<std::size_t>(v[0]), static_cast<std::size_t>(v[1])};
  });
}

PartialRunArgs bind_partial_run(const PlanSurfaceInfo& info, PyObject* args, PyObject* kw) {
  std::vector<Param> params{{"traj", true},         {"system", true},
                            {"chunk_frames", false}, {"device", false},
                            {"frame_indices", false}};
  if (info.by_atoms) params.push_back({"part", false});
  // `first_frame` is at index 5, or at 6 when the plan also takes `part`.
  const std::size_t grid_at = params.size();
  if (info.lays_grid) params.push_back({"first_frame", false});
  const std::size_t np = params.size();
  const std::string qual = std::string(info.name) + ".run_partial()";
  // Seven slots cover the five fixed parameters and both optional ones; a further parameter needs
  // a larger array. Slots not bound stay null.
  std::array<PyObject*, 7> a{};
  bind_args(qual.c_str(), std::span<const Param>(params.data(), np), args, kw,
            std::span<PyObject*>(a.data(), np));
  PartialRunArgs r;
  // The objects in the result are borrowed from the call's arguments and are not to be kept beyond
  // it.
  r.traj = a[0];
  r.system = a[1];
  r.chunk = arg_opt("chunk_frames", a[2], to_u64);
  r.device = arg_or("device", a[3], to_string, std::string("auto"));
  r.frames = arg_opt("frame_indices", a[4], [](PyObject* o) {
    refuse_str_list(o);
    return to_frame_index_vec(o);
  });
  if (info.by_atoms) r.part = part_arg(a[5]);
  if (info.lays_grid && a[grid_at] && a[grid_at] != Py_None) r.first_frame = a[grid_at];
  return r;
}

core::FrameChunk first_frame_arg(PyObject* o, std::size_t n_atoms) {
  if (!PyDict_Check(o))
    throw_type_error(fmt::format("expected the dict read_frames gives for one frame, got '{}'",
                                 Py_TYPE(o)->tp_name));
  // An array of `shape` or of one frame of it, as float32 values.
  auto values = [&](const char* key, std::initializer_list<npy_intp> shape) -> std::vector<float> {
    PyObject* v = PyDict_GetItemString(o, key);
    // A missing key and `None` both give an empty vector, and each use below decides what that
    // means.
    if (!v || v == Py_None) return {};
    Ref arr = checked(PyArray_FROMANY(v, NPY_FLOAT32, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST));
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    const int nd = PyArray_NDIM(a), want = static_cast<int>(shape.size());
    // The extra leading dimension must hold at least one frame, as the copy below reads a full
    // one.
    bool fits = nd == want || (nd == want + 1 && PyArray_DIM(a, 0) >= 1);
    for (int k = 0; fits && k < want; ++k)
      fits = PyArray_DIM(a, nd - want + k) == shape.begin()[k];
    if (!fits) {
      std::string text;
      for (npy_intp d : shape) text += (text.empty() ? "" : ", ") + std::to_string(d);
      throw_value_error(fmt::format("'{}' must have shape ({}) or (frames, {})", key, text, text));
    }
    // The count covers one frame, so of an array with several just the first is copied.
    std::size_t count = 1;
    for (npy_intp d : shape) count *= static_cast<std::size_t>(d);
    const auto* p = static_cast<const float*>(PyArray_DATA(a));
    return std::vector<float>(p, p + count);
  };
  const auto n = static_cast<npy_intp>(n_atoms);
  std::vector<float> xyz = values("coords", {n, 3});
  // A system without atoms has empty coordinates by right, so only a count above zero makes this
  // an error.
  if (xyz.empty() && n_atoms > 0) throw_value_error("'coords' is missing");
  core::FrameChunk c;
  c.n_atoms = n_atoms;
  c.n_frames = 1;
  c.coords.resize(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i)
    c.coords[i] = core::Float4{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 1.0f};
  // A NaN row is a frame without a box, as read_frames gives it.
  if (auto l = values("box", {3}); !l.empty() && !no_box_row(l)) {
    c.boxes.push_back(core::FrameBox::orthorhombic(l[0], l[1], l[2]));
  } else if (auto m = values("box_matrix", {3, 3}); !m.empty() && !no_box_row(m)) {
    std::array<float, 9> rows{};
    std::copy(m.begin(), m.end(), rows.begin());
    c.boxes.push_back(core::FrameBox::triclinic(rows));
  } else {
    c.boxes.push_back(core::FrameBox::none());
  }
  return c;
}

// What the split runner needs to know of a plan: its split, how its blocks
// join, whether it combines partials, and where its reference stands.
Ref split_description(const PlanSurfaceInfo& info, PyObject* self) {
  // The keys of this dict are read by name in the split runner, so renaming one has to be done on
  // both sides.
  const SplitEntry& e = split_entry(info.name);
  const char* kind = split_kind_text(e.kind);
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "name", make_str(info.name));
  dict_set(d.get(), "split", kind ? make_str(kind) : Ref::borrow(Py_None));
  dict_set(d.get(), "detail", make_str(e.detail ? e.detail : ""));
  dict_set(d.get(), "partials", make_bool(info.partials));
  dict_set(d.get(), "by_atoms", make_bool(info.by_atoms));
  dict_set(d.get(), "lays_grid", make_bool(info.lays_grid));
  // A plan without this hook reports 1, which puts no condition on the number of frames in a
  // block.
  dict_set(d.get(), "frame_multiple", make_int(info.frame_multiple ? static_cast<long long>(info.frame_multiple(self)) : 1));
  dict_set(d.get(), "frame_indices", make_bool(info.frame_indices));
  const int at = reference_position(info);
  dict_set(d.get(), "reference_index", make_int(at));
  // Whether the plan takes its reference from the first frame it reads.
  bool first = false;
  if (at >= 0) {
    // Starts from the signature's default, which holds when the argument was left out. A kept
    // string replaces it; a kept frame number or array clears it, since the reference is then
    // fixed and does not depend on the first frame read.
    std::string given = signature_default(info.signature, "reference");
    if (auto kept = kept_of(self)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(kept->args);
      PyObject* v = at < n ? PyTuple_GET_ITEM(kept->args, at)
                           : PyDict_GetItemString(kept->kwargs, "reference");
      if (v && PyUnicode_Check(v)) given = to_string(v);
      if (v && !PyUnicode_Check(v)) given.clear();
    }
    first = given == "frame0";
  }
  dict_set(d.get(), "first_frame_reference", make_bool(first));
  return d;
}

}  // namespace sylo::py
