// PyTrajectory: closing, `with`, iteration and its representation.
#include <vector>

#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "io/classes.hpp"
#include "io/numpy_source.hpp"
#include "io/repr_text.hpp"

namespace sylo::py {

namespace {

const char* reader_kind_name(ReaderKind kind) {
  switch (kind) {
    case ReaderKind::Dcd: return "dcd";
    case ReaderKind::Xtc: return "xtc";
    case ReaderKind::Gro: return "gro";
    case ReaderKind::Gromos96: return "g96";
    case ReaderKind::H5md: return "h5md";
    case ReaderKind::Tng: return "tng";
    case ReaderKind::Cpt: return "cpt";
    case ReaderKind::Trr: return "trr";
    case ReaderKind::Pdb: return "pdb";
    case ReaderKind::Xyz: return "xyz";
    case ReaderKind::Tinker: return "arc";
    case ReaderKind::LammpsDump: return "lammpsdump";
    case ReaderKind::MdtrajH5: return "mdtraj-h5";
    case ReaderKind::AmberRestart: return "inpcrd";
    case ReaderKind::Mdcrd: return "mdcrd";
    case ReaderKind::Netcdf: return "netcdf";
    case ReaderKind::Mol2: return "mol2";
    case ReaderKind::Memory: return "memory";
    case ReaderKind::Chain: return "chain";
  }
  return "unknown";
}

// "xtc 'md.xtc'", or the kind alone for frames without a file.
// A NetCDF file is named "netcdf" however it was named (nc, ncdf, a .crd
// holding NetCDF), as its writer and open_netcdf name it.
std::string traj_source_text(const TrajectoryPayload& t, const TrajectoryReader& r) {
  const std::string format = t.origin && !t.origin->format.empty() && r.kind() != ReaderKind::Netcdf
                                 ? t.origin->format
                                 : reader_kind_name(r.kind());
  if (r.origin().empty()) return format;
  return fmt::format("{} {}", format, quoted_path(r.origin()));
}

std::string traj_label(const TrajectoryReader& r) {
  if (!r.origin().empty()) return fmt::format("PyTrajectory {}", quoted_path(r.origin()));
  return r.kind() == ReaderKind::Chain ? "PyTrajectory (chained files)"
                                       : "PyTrajectory (frames in memory)";
}

PyObject* traj_close(PyObject* self, PyObject*) {
  return guard([&] {
    auto t = use_instance_even_closed<PyTrajectoryClass>(self);
    if (t->closed_label) Py_RETURN_NONE;
    auto r = t->reader.exclusive();
    std::string label = traj_label(*r);
    std::string source = traj_source_text(*t, *r);
    // Dropping the reader closes its file and ends any decoder it runs.
    *r = TrajectoryReader(ReaderKind::Memory,
                          std::make_unique<NumpyFrameSource>(std::vector<NumpyFrame>{}));
    t->default_chunk_frames.reset();
    t->spare_builder.reset();
    t->closed_label = std::move(label);
    t->closed_source = std::move(source);
    Py_RETURN_NONE;
  });
}

PyObject* traj_enter(PyObject* self, PyObject*) {
  return guard([&] {
    (void)use_instance<PyTrajectoryClass>(self);
    return Ref::borrow(self);
  });
}

PyObject* traj_exit(PyObject* self, PyObject*) { return traj_close(self, nullptr); }

// An iterator over `read_chunk(**options)` with a cursor of its own: each
// step first returns the reader to the frame this iterator reads next, so
// iterators (and read_chunk calls between steps) never move one another.
// Its state is a list [trajectory, next frame, options, one frame a step].
enum IterSlot : Py_ssize_t { kTraj = 0, kCursor = 1, kOptions = 2, kSingle = 3 };

// A chunk of one frame as a frame: each array without its frame axis, the
// per-frame numbers as Python scalars, and the frame's number in the file
// in place of the chunk's count.
Ref frame_from_chunk(PyObject* chunk, std::size_t frame) {
  Ref out = checked(PyDict_New());
  Ref zero = make_int(0);
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(chunk, &pos, &key, &value)) {
    const std::string_view k = PyUnicode_AsUTF8(key);
    Ref item;
    if (k == "frames") {
      dict_set(out.get(), "frame", make_uint(frame));
      continue;
    }
    if (value == Py_None)
      item = Ref::borrow(Py_None);
    else {
      item = checked(PyObject_GetItem(value, zero.get()));
      // A 0-d value becomes int or float, as MDAnalysis's ts.time is.
      if (k == "time_ps" || k == "lambda_value" || k == "step")
        item = checked(PyObject_CallMethod(item.get(), "item", nullptr));
    }
    if (PyDict_SetItem(out.get(), key, item.get()) < 0) throw PyErrSet{};
  }
  return out;
}

PyObject* iter_step(PyObject* state, PyObject*) {
  return guard([&]() -> Ref {
    PyObject* self = PyList_GET_ITEM(state, kTraj);
    const std::size_t cursor = PyLong_AsSize_t(PyList_GET_ITEM(state, kCursor));
    if (PyErr_Occurred()) throw PyErrSet{};
    {
      auto t = use_instance<PyTrajectoryClass>(self);
      auto r = t->reader.exclusive();
      if (r->position() != cursor) unwrap(r->to_frame(cursor));
    }
    Ref read = checked(PyObject_GetAttrString(self, "read_chunk"));
    Ref no_args = checked(PyTuple_New(0));
    Ref chunk = checked(PyObject_Call(read.get(), no_args.get(), PyList_GET_ITEM(state, kOptions)));
    if (chunk.get() == Py_None) return chunk;
    PyObject* frames = PyDict_GetItemString(chunk.get(), "frames");
    const std::size_t n = frames ? PyLong_AsSize_t(frames) : 1;
    if (PyErr_Occurred()) throw PyErrSet{};
    Ref next = make_uint(cursor + n);
    if (PyList_SetItem(state, kCursor, next.release()) < 0) throw PyErrSet{};
    if (PyList_GET_ITEM(state, kSingle) == Py_True) return frame_from_chunk(chunk.get(), cursor);
    return chunk;
  });
}

PyMethodDef iter_step_def{"_step", &iter_step, METH_NOARGS, nullptr};

// From the first frame on. A stream (a FIFO) not yet read is read as it
// stands; one read part-way gets the refusal of reset().
Ref chunk_iterator(PyObject* self, Ref options, bool single) {
  bool read_stream;
  {
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.shared();
    read_stream = !r->can_rewind() && r->position() != 0;
  }
  if (read_stream) checked(PyObject_CallMethod(self, "reset", nullptr));
  Ref state = checked(PyList_New(4));
  Ref parts[4] = {Ref::borrow(self), make_uint(0), std::move(options),
                  Ref::borrow(single ? Py_True : Py_False)};
  for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(state.get(), i, parts[i].release());
  Ref step = checked(PyCFunction_New(&iter_step_def, state.get()));
  return checked(PyCallIter_New(step.get(), Py_None));
}

PyObject* traj_iter(PyObject* self) {
  return guard([&] {
    (void)use_instance<PyTrajectoryClass>(self);
    Ref options = checked(PyDict_New());
    dict_set(options.get(), "max_frames", make_uint(1));
    return chunk_iterator(self, std::move(options), true);
  });
}

PyObject* traj_iter_method(PyObject* self, PyObject*) { return traj_iter(self); }

// len() is the count the representation states: the file's own, or the one
// count_frames() found; elsewhere counting may cost a pass over the file, so
// it is left to count_frames().
Py_ssize_t traj_len(PyObject* self) {
  Py_ssize_t n = -1;
  (void)guard_int([&] {
    auto t = use_instance<PyTrajectoryClass>(self);
    const TrajectoryReader& r = t->reader.unguarded();
    auto count = r.known_frame_count();
    if (!count)
      throw_type_error(fmt::format(
          "len() of {} is not known without reading the file: call count_frames()",
          traj_label(r)));
    n = static_cast<Py_ssize_t>(*count);
    return 0;
  });
  return n;
}

// Truthy while it is open, whatever its frame count; closed, it raises as len() does.
int traj_bool(PyObject* self) {
  return guard_int([&] {
    (void)use_instance<PyTrajectoryClass>(self);
    return 1;
  });
}

// Methods beside the slots, so that help() shows what len() and bool() mean here.
PyObject* traj_len_method(PyObject* self, PyObject*) {
  const Py_ssize_t n = traj_len(self);
  return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* traj_bool_method(PyObject* self, PyObject*) {
  const int b = traj_bool(self);
  return b < 0 ? nullptr : PyBool_FromLong(b);
}

PyObject* traj_iter_chunks(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 8> params{{{"n_frames", true},
                                                  {"include_box", false},
                                                  {"include_box_matrix", false},
                                                  {"include_time", false},
                                                  {"atom_indices", false},
                                                  {"include_velocities", false},
                                                  {"include_forces", false},
                                                  {"include_lambda", false}}};
    auto a = bind("PyTrajectory.iter_chunks()", params, args, kw);
    const std::uint64_t n = arg_req("n_frames", a[0], to_u64);
    if (n == 0) throw_value_error("n_frames must be >= 1 (n_frames=0)");
    // The options are checked here, not at the first chunk.
    for (std::size_t i = 1; i < params.size(); ++i)
      if (i == 4)
        (void)arg_opt(params[i].name, a[i], to_u32_vec);
      else
        (void)arg_opt(params[i].name, a[i], to_bool);
    (void)use_instance<PyTrajectoryClass>(self);
    Ref options = checked(PyDict_New());
    dict_set(options.get(), "max_frames", make_uint(n));
    for (std::size_t i = 1; i < params.size(); ++i)
      if (a[i]) dict_set(options.get(), params[i].name, Ref::borrow(a[i]));
    return chunk_iterator(self, std::move(options), false);
  });
}

PyObject* traj_repr(PyObject* self) {
  return guard([&] {
    auto t = use_instance_even_closed<PyTrajectoryClass>(self);
    if (t->closed_label) return make_str(fmt::format("<PyTrajectory {}, closed>", t->closed_source));
    // A read of counters only: fine while a run holds the reader.
    const TrajectoryReader& r = t->reader.unguarded();
    std::string text = fmt::format("<PyTrajectory {} with {}", traj_source_text(*t, r),
                                   counted(r.n_atoms(), "atom"));
    if (auto n = r.known_frame_count()) text += ", " + counted(*n, "frame");
    text += fmt::format(", at frame {}>", r.position());
    return make_str(text);
  });
}

// A trajectory reads forward; frames by index come from read_frames.
PyObject* traj_subscript(PyObject*, PyObject* key) {
  std::string hint = "read_frames([i, ...])";
  if (PyLong_Check(key)) {
    const long long i = PyLong_AsLongLong(key);
    if (i == -1 && PyErr_Occurred())
      PyErr_Clear();
    else
      hint = fmt::format("read_frames([{}])", i);
  }
  PyErr_Format(PyExc_TypeError,
               "'PyTrajectory' object is not subscriptable: read frames by index with %s, or "
               "iterate it (for frame in traj)",
               hint.c_str());
  return nullptr;
}

}  // namespace

void add_trajectory_lifecycle_methods(std::vector<PyMethodDef>& v) {
  v.push_back({"close", &traj_close, METH_NOARGS, "close($self)\n--\n\n"});
  v.push_back({"__enter__", &traj_enter, METH_NOARGS, "__enter__($self)\n--\n\n"});
  v.push_back({"__exit__", &traj_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\n"});
  // Coexisting with the slot, so that __iter__ carries its docstring.
  v.push_back({"__iter__", &traj_iter_method, METH_NOARGS | METH_COEXIST,
               "__iter__($self)\n--\n\n"});
  v.push_back({"__len__", &traj_len_method, METH_NOARGS | METH_COEXIST, "__len__($self)\n--\n\n"});
  v.push_back({"__bool__", &traj_bool_method, METH_NOARGS | METH_COEXIST, "__bool__($self)\n--\n\n"});
  v.push_back({"iter_chunks", KWFN(traj_iter_chunks), METH_VARARGS | METH_KEYWORDS,
               "iter_chunks($self, n_frames, include_box=True, include_box_matrix=True, "
               "include_time=True, atom_indices=None, include_velocities=False, "
               "include_forces=False, include_lambda=False)\n--\n\n"});
}

void PyTrajectoryClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&traj_repr)});
  slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&traj_iter)});
  slots.push_back({Py_mp_length, reinterpret_cast<void*>(&traj_len)});
  slots.push_back({Py_nb_bool, reinterpret_cast<void*>(&traj_bool)});
  slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&traj_subscript)});
}

}  // namespace sylo::py
