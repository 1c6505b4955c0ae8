// PyTrajectoryWriter and PyStructureWriter: closing, `with` and their
// representations; the frame editor's representation.
#include "binding/args.hpp"
#include "binding/converters.hpp"
#include "io/classes.hpp"
#include "io/repr_text.hpp"
#include "io/writers.hpp"

namespace sylo::py {

namespace {

// Works on an already closed writer: `closed_label` doubles as the closed flag, so a second call
// returns None without touching the cell.
PyObject* trajectory_writer_close(PyObject* self, PyObject*) {
  return guard([&] {
    auto w = use_instance_even_closed<PyTrajectoryWriterClass>(self);
    if (w->closed_label) Py_RETURN_NONE;
    // `release()` hands the writer over to a plain `unique_ptr`, whose deleter only deletes.
    // `ReleaseWriter` and its "not closed" warning therefore do not run on this path.
    auto cell = w->writer.exclusive();
    // Closed whatever the outcome, as a Python file is: a failure to finish
    // the file is raised once, and later calls find the writer closed.
    std::unique_ptr<TrajectoryWriter> writer(cell->release());
    w->closed_label = fmt::format("PyTrajectoryWriter {}", quoted_path(w->path));
    // An empty cell counts as a successful close. The result is kept rather than unwrapped here,
    // so that the writer is destroyed before an error leaves the function.
    core::TrajResult<void> finished = writer ? writer->close() : core::TrajResult<void>{};
    writer.reset();
    unwrap(std::move(finished));
    Py_RETURN_NONE;
  });
}

// The `use_instance` result is discarded because the call is made only for its check. The `as`
// name is bound to this same object, so `__enter__` opens nothing.
PyObject* trajectory_writer_enter(PyObject* self, PyObject*) {
  return guard([&] {
    (void)use_instance<PyTrajectoryWriterClass>(self);
    return Ref::borrow(self);
  });
}

// The exception details are ignored. The None that a successful close returns is falsy, so an
// exception from the `with` body still propagates. If the body already called `close`, this does
// nothing.
PyObject* trajectory_writer_exit(PyObject* self, PyObject*) {
  return trajectory_writer_close(self, nullptr);
}

PyObject* trajectory_writer_repr(PyObject* self) {
  return guard([&] {
    auto w = use_instance_even_closed<PyTrajectoryWriterClass>(self);
    // Still complete after `close`, which takes only the writer and leaves path, format and counts
    // in the payload. The frame count is read through `unguarded()`, without the exclusive access
    // `close` takes.
    return make_str(fmt::format("<PyTrajectoryWriter {} {} with {}, {} written, {}>", w->format,
                                quoted_path(w->path), counted(w->n_atoms, "atom"),
                                counted(w->frames.unguarded(), "frame"),
                                w->closed_label ? "closed" : "open"));
  });
}

PyObject* structure_writer_close(PyObject* self, PyObject*) {
  return guard([&] {
    auto w = use_instance_even_closed<PyStructureWriterClass>(self);
    if (w->closed_label) Py_RETURN_NONE;
    // Each structure is a whole file once written: closing drops the template.
    w->tmpl = {};
    // `n_atoms` and `written` are fields of their own, so the repr keeps its counts once the
    // template is gone.
    w->closed_label = fmt::format("PyStructureWriter {}", quoted_path(w->topology_path));
    Py_RETURN_NONE;
  });
}

PyObject* structure_writer_enter(PyObject* self, PyObject*) {
  return guard([&] {
    (void)use_instance<PyStructureWriterClass>(self);
    return Ref::borrow(self);
  });
}

PyObject* structure_writer_exit(PyObject* self, PyObject*) {
  return structure_writer_close(self, nullptr);
}

PyObject* structure_writer_repr(PyObject* self) {
  return guard([&] {
    auto w = use_instance_even_closed<PyStructureWriterClass>(self);
    return make_str(fmt::format("<PyStructureWriter on {} with {}, {} written, {}>",
                                quoted_path(w->topology_path), counted(w->n_atoms, "atom"),
                                counted(w->written, "structure"),
                                w->closed_label ? "closed" : "open"));
  });
}

PyObject* frame_editor_repr(PyObject*) { return guard([] { return make_str("<PyFrameEditor>"); }); }

}  // namespace

PyMethodDef trajectory_writer_close_def{"close", &trajectory_writer_close, METH_NOARGS,
                                        "close($self)\n--\n\n"};
PyMethodDef trajectory_writer_enter_def{"__enter__", &trajectory_writer_enter, METH_NOARGS,
                                        "__enter__($self)\n--\n\n"};
// `with` passes three arguments, (None, None, None) after a normal exit, hence METH_VARARGS where
// `close` takes METH_NOARGS.
PyMethodDef trajectory_writer_exit_def{"__exit__", &trajectory_writer_exit, METH_VARARGS,
                                       "__exit__($self, *exc_info)\n--\n\n"};
PyMethodDef structure_writer_close_def{"close", &structure_writer_close, METH_NOARGS,
                                       "close($self)\n--\n\n"};
PyMethodDef structure_writer_enter_def{"__enter__", &structure_writer_enter, METH_NOARGS,
                                       "__enter__($self)\n--\n\n"};
PyMethodDef structure_writer_exit_def{"__exit__", &structure_writer_exit, METH_VARARGS,
                                      "__exit__($self, *exc_info)\n--\n\n"};

// Only appends: the zero entry that ends a `PyType_Slot` array must come after what is pushed
// here.
void PyTrajectoryWriterClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&trajectory_writer_repr)});
}
void PyStructureWriterClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&structure_writer_repr)});
}
void PyFrameEditorClass::type_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&frame_editor_repr)});
}

}  // namespace sylo::py
