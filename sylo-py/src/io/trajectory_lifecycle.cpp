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
std::string traj_source_text(const TrajectoryPayload& t, const TrajectoryReader& r) {
  const std::string format =
      t.origin && !t.origin->format.empty() ? t.origin->format : reader_kind_name(r.kind());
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

// An iterator calling `read_chunk(**options)` until it gives None, from the
// first frame on. A stream (a FIFO) not yet read is read as it stands; one
// read part-way gets the refusal of reset().
Ref chunk_iterator(PyObject* self, Ref options) {
  bool unread_stream;
  {
    auto t = use_instance<PyTrajectoryClass>(self);
    auto r = t->reader.shared();
    unread_stream = !r->can_rewind() && r->position() == 0;
  }
  if (!unread_stream) checked(PyObject_CallMethod(self, "reset", nullptr));
  Ref functools = checked(PyImport_ImportModule("functools"));
  Ref partial = checked(PyObject_GetAttrString(functools.get(), "partial"));
  Ref read = checked(PyObject_GetAttrString(self, "read_chunk"));
  Ref args = checked(PyTuple_Pack(1, read.get()));
  Ref bound = checked(PyObject_Call(partial.get(), args.get(), options.get()));
  return checked(PyCallIter_New(bound.get(), Py_None));
}

PyObject* traj_iter(PyObject* self) {
  return guard([&] {
    (void)use_instance<PyTrajectoryClass>(self);
    Ref options = checked(PyDict_New());
    dict_set(options.get(), "max_frames", make_uint(1));
    return chunk_iterator(self, std::move(options));
  });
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
    return chunk_iterator(self, std::move(options));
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
    if (auto n = r.exact_frame_count()) text += ", " + counted(*n, "frame");
    text += fmt::format(", at frame {}>", r.position());
    return make_str(text);
  });
}

}  // namespace

void add_trajectory_lifecycle_methods(std::vector<PyMethodDef>& v) {
  v.push_back({"close", &traj_close, METH_NOARGS, "close($self)\n--\n\n"});
  v.push_back({"__enter__", &traj_enter, METH_NOARGS, "__enter__($self)\n--\n\n"});
  v.push_back({"__exit__", &traj_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\n"});
  v.push_back({"iter_chunks", KWFN(traj_iter_chunks), METH_VARARGS | METH_KEYWORDS,
               "iter_chunks($self, n_frames, include_box=True, include_box_matrix=True, "
               "include_time=True, atom_indices=None, include_velocities=False, "
               "include_forces=False, include_lambda=False)\n--\n\n"});
}

void PyTrajectoryClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&traj_repr)});
  slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&traj_iter)});
}

}  // namespace sylo::py
