#pragma once
// The shared shape of every plan class: a payload holding one engine plan
// behind an exclusive-use cell, a constructor, and `run`, which streams a
// trajectory through the plan's run dispatch and converts its one output.

#include <array>
#include <optional>
#include <string>

#include "binding/args.hpp"
#include "binding/classes.hpp"
#include "binding/converters.hpp"
#include "binding/numpy.hpp"
#include "io/classes.hpp"
#include "plans/plan_surface.hpp"
#include "run/dispatch.hpp"

namespace sylo::py {

template <class Engine>
struct PlanPayload {
  UseCell<Engine> plan;
  // Made with charges=None (or "topology": charges_topology): each run
  // takes the charges of its system.
  bool charges_from_system = false;
  bool charges_topology = false;
};

// A plan class that takes charges from the system provides
// static void take_charges(Engine&, std::vector<double>), given the
// system's charges or refused without them, or, for a plan whose charges
// are optional, static void take_charges_if_any(Engine&, const core::System&).
template <class C>
void charges_for_run(const PlanPayload<typename C::Engine>& payload, typename C::Engine& plan,
                     const core::System& system) {
  if (!payload.charges_from_system) return;
  if constexpr (requires(typename C::Engine& e) { C::take_charges(e, std::vector<double>{}); })
    C::take_charges(plan, system_charges(C::name, system, payload.charges_topology));
  else if constexpr (requires(typename C::Engine& e) { C::take_charges_if_any(e, system); })
    C::take_charges_if_any(plan, system);
}

// One run of `plan` over `reader`: the system's charges where the plan takes
// them, the atoms its chunks need, then the run ending in `final_step` (the
// plan's finalize unless a partial is asked for).
template <class C, class Final = engine::FinalizeStep>
auto run_plan_on(const PlanPayload<typename C::Engine>& payload, typename C::Engine& plan,
                 TrajectoryReader& reader, const core::System& system,
                 std::optional<std::uint64_t> chunk, const std::string& device,
                 std::optional<std::vector<std::int64_t>> frames, const Final& final_step = {},
                 FramesRead* read = nullptr) {
  charges_for_run<C>(payload, plan, system);
  ChunkSelection sel;
  if constexpr (requires { C::chunk_selection(plan, device); }) {
    if (!device_is_cuda(device)) sel = C::chunk_selection(plan, device);
  } else if constexpr (requires { C::chunk_selection(plan, system); }) {
    sel = C::chunk_selection(plan, system);
  }
  return run_dispatch(plan, reader, system, chunk, device, std::move(frames), sel, final_step,
                      read);
}

// A selection argument: a copy of the PySelection's Selection (shared indices).
inline core::Selection selection_arg(const char* name, PyObject* o) {
  return with_arg(name, [&] {
    auto u = use_instance<PySelectionClass>(o);
    return core::Selection(*u);
  });
}

// The selection argument of a plan whose result means nothing without atoms
// (a centre, a fit, a spread): an empty one is refused here, where a
// mistyped selection text is still in sight, rather than measured as zeros.
[[noreturn]] inline void refuse_no_atoms(const char* plan, const char* name,
                                         const core::Selection& s) {
  throw_value_error(std::string(plan) + ": " + name +
                    (s.text == "__indices__" ? std::string(" from select_indices([])")
                                             : " '" + s.text + "'") +
                    " selects no atoms");
}

inline core::Selection atoms_arg(const char* plan, const char* name, PyObject* o) {
  core::Selection s = selection_arg(name, o);
  if (s.empty()) refuse_no_atoms(plan, name, s);
  return s;
}

// The selection argument of a plan for which an empty index list stands for
// every residue: a text that selects no atoms is refused as atoms_arg refuses
// it, since read as every residue a mistyped text would pass for a result.
inline core::Selection residues_arg(const char* plan, const char* name, PyObject* o) {
  core::Selection s = selection_arg(name, o);
  if (s.empty() && s.text != "__indices__") refuse_no_atoms(plan, name, s);
  return s;
}

// An optional selection argument: none when absent or None.
inline std::optional<core::Selection> opt_selection_arg(const char* name, PyObject* o) {
  if (is_absent(o)) return std::nullopt;
  return selection_arg(name, o);
}

// A plan that keeps what it built from a system between runs (a
// `system_token` member) is told the run's system by its stamp, held for
// the run: a PySystem does not change once made, and the stamp lives at
// least as long as what the plan keeps beside it.
template <class Engine>
class SystemTokenScope {
 public:
  SystemTokenScope(Engine& plan, SystemPayload& system) : plan_(plan) {
    if constexpr (requires { plan.system_token; }) plan.system_token = system_stamp(system);
  }
  ~SystemTokenScope() {
    if constexpr (requires { plan_.system_token; }) plan_.system_token.reset();
  }
  SystemTokenScope(const SystemTokenScope&) = delete;
  SystemTokenScope& operator=(const SystemTokenScope&) = delete;

 private:
  Engine& plan_;
};

// A text argument; refusals name its kind 'PyString'.
inline std::string pystring(PyObject* o) { return to_string_as(o, "PyString"); }

// Index-list arguments refuse a str with this text before reading items.
inline void refuse_str_list(PyObject* o) {
  if (PyUnicode_Check(o)) throw_type_error("Can't extract `str` to `Vec`");
}

// Plan class C provides: Engine, name, signature, with_frame_indices,
// static Ref convert(engine::PlanOutput&&), static newfunc constructor(),
// and optionally static ChunkSelection chunk_selection(const Engine&, std::string_view device)
// or chunk_selection(const Engine&, const core::System&).
// A trailing optional bool keyword of a run method (default False), read
// before the run.
struct ExtraRunArg {
  const char* name = nullptr;
  bool value = false;
};

// The run sequence; `finish(plan, output)` converts the output while the
// plan is still borrowed. `method` names the method in binding messages;
// `extra`, when named, is one more optional parameter after the others.
template <class C, class Finish>
PyObject* plan_run_with(PyObject* self, PyObject* args, PyObject* kw, const char* method,
                        Finish&& finish, ExtraRunArg* extra = nullptr) {
  return guard([&]() -> Ref {
    std::array<Param, 6> params{{{"traj", true},
                                 {"system", true},
                                 {"chunk_frames", false},
                                 {"device", false},
                                 {"frame_indices", false},
                                 {nullptr, false}}};
    const std::string qual = std::string(C::name) + "." + method + "()";
    std::size_t nparams = C::with_frame_indices ? 5 : 4;
    if (extra) params[nparams++] = Param{extra->name, false};
    std::array<PyObject*, 6> a{};
    bind_args(qual.c_str(), std::span<const Param>(params.data(), nparams), args, kw,
              std::span<PyObject*>(a.data(), nparams));
    if (extra)
      extra->value = arg_or(
          extra->name, a[nparams - 1], [](PyObject* o) { return to_bool_as(o, "PyBool"); }, false);
    auto plan_obj = use_instance<C>(self);
    auto traj = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(a[0]); });
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[1]); });
    auto chunk = arg_opt("chunk_frames", a[2], to_u64);
    std::string device = arg_or("device", a[3], to_string, std::string("auto"));
    std::optional<std::vector<std::int64_t>> frames;
    if constexpr (C::with_frame_indices)
      frames = arg_opt("frame_indices", a[4], [](PyObject* o) {
        refuse_str_list(o);
        return to_frame_index_vec(o);
      });
    auto plan = plan_obj->plan.exclusive();
    SystemTokenScope token(*plan, *sys);
    ReaderUse reader(*traj);
    engine::PlanOutput out = [&] {
      auto system = sys->system.shared();
      return run_plan_on<C>(*plan_obj, *plan, *reader, *system, chunk, device, std::move(frames));
    }();
    return finish(*plan, std::move(out));
  });
}

template <class C>
PyObject* plan_run(PyObject* self, PyObject* args, PyObject* kw) {
  return plan_run_with<C>(self, args, kw, "run", [](auto&, engine::PlanOutput&& out) {
    return C::convert(std::move(out));
  });
}

template <class C>
PyMethodDef* plan_methods() {
  static const std::string doc =
      C::with_frame_indices
          ? "run($self, traj, system, chunk_frames=None, device=\"auto\", "
            "frame_indices=None)\n--\n\n"
          : "run($self, traj, system, chunk_frames=None, device=\"auto\")\n--\n\n";
  static PyMethodDef m[] = {
      {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&plan_run<C>)),
       METH_VARARGS | METH_KEYWORDS, doc.c_str()},
      {nullptr, nullptr, 0, nullptr}};
  return m;
}

template <class C>
PyObject* new_plan(PyTypeObject* type, typename C::Engine&& engine,
                   bool charges_from_system = false, bool charges_topology = false) {
  return create_instance<C>(
      PlanPayload<typename C::Engine>{UseCell<typename C::Engine>(std::move(engine)),
                                      charges_from_system, charges_topology},
      type);
}

[[noreturn]] inline void unexpected_output() { throw_runtime_error("unexpected output"); }

// Base for plan class descriptions.
template <class EngineT>
struct PlanClassBase {
  using Engine = EngineT;
  using Payload = PlanPayload<EngineT>;
  static PyGetSetDef* getset() { return nullptr; }
};

}  // namespace sylo::py
