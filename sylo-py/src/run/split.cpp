#include "run/split.hpp"

#include <malloc.h>

#include <array>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "io/classes.hpp"
#include "plans/plan_class.hpp"
#include "plans/plan_surface.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::py {

namespace {

// The split runner, the package's module sylo_py._split, imported once on
// first use: importing sylo_py imports neither it nor Dask.
PyObject* split_runner() {
  static PyObject* module = nullptr;
  if (!module) module = checked(PyImport_ImportModule("sylo_py._split")).release();
  return module;
}

Ref runner_function(const char* name) {
  PyObject* f = PyObject_GetAttrString(split_runner(), name);
  if (!f) throw Panic(fmt::format("the split runner has no {}", name));
  return Ref(f);
}

// (path, format, length_scale, has_box) of a trajectory opened from a
// file, has_box as open_trajectory_auto was given it (None where it was
// not); None for frames given in memory, which the runner refuses.
Ref origin_tuple(PyObject* traj) {
  auto t = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(traj); });
  if (!t->origin) return Ref::borrow(Py_None);
  Ref path = make_str(t->origin->path), format = make_str(t->origin->format);
  Ref scale = make_float(t->origin->length_scale);
  Ref box = Ref::borrow(!t->origin->has_box ? Py_None : *t->origin->has_box ? Py_True : Py_False);
  return checked(PyTuple_Pack(4, path.get(), format.get(), scale.get(), box.get()));
}

// The plan class of that name; pickles name nothing else.
PyObject* module_class(PyObject* name) {
  if (!PyUnicode_Check(name)) throw_type_error("_restore(): a plan class is named by a str");
  Ref mod = checked(PyImport_ImportModule("sylo_py"));
  Ref cls = checked(PyObject_GetAttr(mod.get(), name));
  if (!PyType_Check(cls.get()) || !PyObject_HasAttrString(cls.get(), "split"))
    throw_type_error(
        fmt::format("_restore(): '{}' is not a plan class of sylo_py", to_string(name)));
  return cls.release();
}

PyObject* restore(PyObject*, PyObject* args) {
  return guard([&]() -> Ref {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0)))
      throw_type_error("_restore() takes the kind of object and its state");
    const std::string what = to_string(PyTuple_GET_ITEM(args, 0));
    if (what == "plan" && n == 4) {
      Ref cls(module_class(PyTuple_GET_ITEM(args, 1)));
      PyObject* a = PyTuple_GET_ITEM(args, 2);
      PyObject* kw = PyTuple_GET_ITEM(args, 3);
      if (!PyTuple_Check(a) || !PyDict_Check(kw))
        throw_type_error("_restore(): a plan's state is (name, args, kwargs)");
      return checked(PyObject_Call(cls.get(), a, kw));
    }
    if (what == "PySystem" && n == 4)
      return system_from_state(PyTuple_GET_ITEM(args, 1), PyTuple_GET_ITEM(args, 2),
                               PyTuple_GET_ITEM(args, 3));
    if (what == "PySystem" && n == 5)
      return system_from_columns(PyTuple_GET_ITEM(args, 1), PyTuple_GET_ITEM(args, 2),
                                 PyTuple_GET_ITEM(args, 3), PyTuple_GET_ITEM(args, 4));
    if (what == "PySelection" && (n == 3 || n == 4))
      return selection_from_state(PyTuple_GET_ITEM(args, 1), PyTuple_GET_ITEM(args, 2),
                                  n == 4 ? PyTuple_GET_ITEM(args, 3) : nullptr);
    throw_type_error(fmt::format("_restore(): nothing to restore as '{}'", what));
  });
}

// A block run whole ("run") gets, as its part, the run position of its first
// frame: its frames without a time count their positions on from there.
PyObject* split_task(PyObject*, PyObject* args) {
  return guard([&]() -> Ref {
    std::size_t origin = 0;
    if (PyTuple_GET_SIZE(args) == 7) {
      PyObject* mode = PyTuple_GET_ITEM(args, 0);
      PyObject* part = PyTuple_GET_ITEM(args, 6);
      if (PyUnicode_Check(mode) && to_string(mode) == "run" && PyLong_Check(part)) {
        const std::size_t at = PyLong_AsSize_t(part);
        if (at == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw PyErrSet{};
        origin = at;
      }
    }
    struct Origin {
      std::size_t before = core::untimed_frame_origin();
      explicit Origin(std::size_t at) { core::untimed_frame_origin() = at; }
      ~Origin() { core::untimed_frame_origin() = before; }
    } scope(origin);
    return checked(PyObject_Call(runner_function("work").get(), args, nullptr));
  });
}

// The frames of a run of `total` frames that `frame_indices` names, read as
// a one-process run reads them (the same forms taken, the same refused).
// With total None, the numbers as given (a list a worker's run reads as
// the one-process run would read the original).
PyObject* resolve_frames(PyObject*, PyObject* args) {
  return guard([&]() -> Ref {
    PyObject* given = nullptr;
    PyObject* total = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_resolve_frame_indices", &given, &total)) throw PyErrSet{};
    std::vector<std::int64_t> indices = with_arg("frame_indices", [&] {
      refuse_str_list(given);
      return to_frame_index_vec(given);
    });
    if (total == Py_None) {
      Ref out = checked(PyList_New(static_cast<Py_ssize_t>(indices.size())));
      for (std::size_t k = 0; k < indices.size(); ++k)
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), make_int(indices[k]).release());
      return out;
    }
    const std::size_t count = with_arg("total", [&] { return to_u64(total); });
    const std::vector<std::size_t> frames = resolve_frame_indices(std::move(indices), count);
    Ref out = checked(PyList_New(static_cast<Py_ssize_t>(frames.size())));
    for (std::size_t k = 0; k < frames.size(); ++k)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), make_uint(frames[k]).release());
    return out;
  });
}

// Gives back the chunk storage idle threads keep for their next run (and,
// given a client, its workers' and the systems they keep); the bytes freed.
PyObject* release_memory(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 1> params{{{"client", false}}};
    auto a = bind("release_memory()", params, args, kw);
    Ref total = make_uint(core::frame_storage_release_all());
#ifdef __GLIBC__
    ::malloc_trim(0);  // freed heap pages go back to the system, not only to malloc
#endif
    if (a[0] && a[0] != Py_None) {
      Ref call = checked(PyTuple_Pack(1, a[0]));
      Ref workers = call_runner("release_workers", call.get());
      total = checked(PyNumber_Add(total.get(), workers.get()));
    }
    return total;
  });
}

PyMethodDef g_release_memory = {"release_memory", KWFN(release_memory),
                                METH_VARARGS | METH_KEYWORDS, "release_memory(client=None)\n--\n\n"};

PyMethodDef g_split_functions[] = {
    {"_restore", &restore, METH_VARARGS, "_restore(what, *state)\n--\n\n"},
    {"_split_task", &split_task, METH_VARARGS,
     "_split_task(mode, plan, files, system, frames, options, part)\n--\n\n"},
    {"_resolve_frame_indices", &resolve_frames, METH_VARARGS,
     "_resolve_frame_indices(frame_indices, total)\n--\n\n"},
    {"_prepared_system", &prepared_run_system, METH_VARARGS,
     "_prepared_system(plan, traj, system)\n--\n\n"},
};

}  // namespace

Ref split_run_on_dask(const PlanSurfaceInfo& info, PyObject* self, PyObject* args, PyObject* kw,
                      PyObject* client, PyObject* n_blocks) {
  const SplitEntry& entry = split_entry(info.name);
  if (entry.kind == SplitKind::None)
    throw_value_error(fmt::format("{} does not split over workers: {}", info.name, entry.detail));
  if (!client)
    throw_value_error(fmt::format(
        "{}.run(): backend='dask' runs on a dask.distributed Client: pass client=Client(...)",
        info.name));
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* traj = n > 0 ? PyTuple_GET_ITEM(args, 0) : (kw ? PyDict_GetItemString(kw, "traj") : nullptr);
  if (!traj)
    throw_type_error(fmt::format("{}.run() missing 1 required positional argument: 'traj'",
                                 info.name));
  Ref trajs = checked(PyList_New(0));
  if (PyList_Check(traj) || PyTuple_Check(traj)) {
    Ref items = checked(PySequence_Fast(traj, "traj must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
      if (PyList_Append(trajs.get(), PySequence_Fast_GET_ITEM(items.get(), i)) < 0)
        throw PyErrSet{};
  } else if (PyList_Append(trajs.get(), traj) < 0) {
    throw PyErrSet{};
  }
  const Py_ssize_t m = PyList_GET_SIZE(trajs.get());
  if (m == 0) throw_value_error("argument 'traj': an empty list holds no trajectory");
  Ref files = checked(PyList_New(m));
  for (Py_ssize_t i = 0; i < m; ++i)
    PyList_SET_ITEM(files.get(), i, origin_tuple(PyList_GET_ITEM(trajs.get(), i)).release());
  Ref desc = split_description(info, self);
  Ref call_args = args ? Ref::borrow(args) : checked(PyTuple_New(0));
  Ref call_kw = kw ? Ref::borrow(kw) : checked(PyDict_New());
  Ref blocks = n_blocks ? Ref::borrow(n_blocks) : Ref::borrow(Py_None);
  return checked(PyObject_CallFunctionObjArgs(runner_function("split_run").get(), self, desc.get(),
                                              trajs.get(), files.get(), call_args.get(),
                                              call_kw.get(), client, blocks.get(), nullptr));
}

Ref call_runner(const char* name, PyObject* args) {
  return checked(PyObject_Call(runner_function(name).get(), args, nullptr));
}

Ref restore_function() {
  Ref mod = checked(PyImport_ImportModule("sylo_py"));
  return checked(PyObject_GetAttrString(mod.get(), "_restore"));
}

void register_split_functions(PyObject* module) {
  py_module_add_function(module, &g_release_memory);
  Ref modname = public_module_name(module);
  for (auto& def : g_split_functions) {
    Ref fn = checked(PyCFunction_NewEx(&def, module, modname.get()));
    if (PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) throw PyErrSet{};
  }
}

}  // namespace sylo::py
