#pragma once
// What every plan class has beyond its own constructor and run, added when
// its type is built: the constructor's arguments are kept (a plan pickles as
// them); `reference` may be coordinates or a frame number where the class
// takes "topology" or "frame0"; `run` takes a list of trajectories read as
// one and the keyword-only backend="serial", client=None, n_blocks=None,
// which send it to Dask workers; the class attribute `split` says how a run
// divides among them. Plans whose parts combine exactly have two methods
// more: run_partial (a run over some frames, or some atoms, handing back what
// it summed) and finish (the result of the partials of every part).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/classes.hpp"
#include "run/dispatch.hpp"
#include "sylo/engine/partial.hpp"

namespace sylo::py {

enum class SplitKind : std::uint8_t { Frames, Sums, Atoms, None };

struct SplitEntry {
  const char* name;
  SplitKind kind;
  // Frames: how the blocks' results join (the split runner's notation);
  // None: why the plan does not split.
  const char* detail;
};

// The entry of a plan class; a class not in the table does not split.
const SplitEntry& split_entry(std::string_view class_name);
const char* split_kind_text(SplitKind k);  // "frames", "sums", "atoms"; nullptr for None

struct PlanSurfaceInfo {
  const char* name = nullptr;
  const char* signature = nullptr;  // the constructor's text signature
  newfunc constructor = nullptr;    // the class's own
  PyCFunction run = nullptr;        // the class's own run
  bool partials = false;            // run_partial and finish
  bool by_atoms = false;            // run_partial takes part=(i, n)
  bool lays_grid = false;           // run_partial takes first_frame (its grid's frame)
  // Frames every block of a split run but the last holds a multiple of.
  std::uint64_t (*frame_multiple)(PyObject* self) = nullptr;
  // True where this plan's result spans the whole run as configured (a
  // histogram over the run's largest value): a split run takes one block.
  bool (*whole_run)(PyObject* self, const core::System* system) = nullptr;
  bool frame_indices = false;
  std::vector<PyMethodDef> methods;
  std::string run_doc, partial_doc;
};

// The class's method table with `run` wrapped and the shared methods added.
PyMethodDef* plan_surface_methods(PlanSurfaceInfo& info, PyMethodDef* given, PyCFunction run,
                                  PyCFunction reduce, PyCFunction run_partial,
                                  PyCFunction finish);
PyObject* plan_surface_construct(const PlanSurfaceInfo& info, PyTypeObject* type, PyObject* args,
                                 PyObject* kw);
PyObject* plan_surface_run(const PlanSurfaceInfo& info, PyObject* self, PyObject* args,
                           PyObject* kw);
PyObject* plan_surface_reduce(const PlanSurfaceInfo& info, PyObject* self);
void plan_surface_finish(const PlanSurfaceInfo& info, PyTypeObject* type);

// The arguments of a run as the class's own run takes them: a list of
// trajectories is one chained trajectory, and a reference given as
// coordinates or a frame number is the system's reference positions. What
// it makes lives as long as the object.
class PreparedRun {
 public:
  PreparedRun(const PlanSurfaceInfo& info, PyObject* self, PyObject* args, PyObject* kw);
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;
  ~PreparedRun();
  PyObject* args() const { return args_.get(); }
  PyObject* kw() const { return kw_.get(); }
  // The trajectories of a list given as `traj`, in its order; none for one.
  struct Member {
    const std::optional<TrajectoryOrigin>* origin;
    TrajectoryReader* reader;
  };
  std::vector<Member> members() const;

 private:
  struct Held;
  Ref args_, kw_;
  std::unique_ptr<Held> held_;  // released even when the preparation fails part-way
};

// _prepared_system(plan, traj, system): the system a run of the plan is
// given once prepared (the copy at its reference); for tests of the copy.
PyObject* prepared_run_system(PyObject* module, PyObject* args);

// Refuses a run on `system` (when it is a PySystem) of a plan whose
// constructor was given a selection holding an atom the system lacks, with
// the message of a selection out of bounds; before any frame is read.
void check_held_selections(PyObject* self, PyObject* system);

// What the split runner needs to know of a plan object: a dict of its
// split, how its blocks join, whether it combines partials, and its reference.
Ref split_description(const PlanSurfaceInfo& info, PyObject* self);

// A partial as Python sees it: {"plan": class name, field: value, ...},
// counts as ints or uint64 arrays, sums as floats or float64 arrays.
Ref partial_to_python(const char* plan, engine::PlanPartial&& p);
engine::PlanPartial partial_from_python(const char* plan, PyObject* o);
// The `part` argument of run_partial: None or (index, count) with index < count.
std::optional<std::pair<std::size_t, std::size_t>> part_arg(PyObject* o);
// What a partial names as read: [(path, ((first, stop), ...)), ...], the
// files in the order read as one (path None for frames given in memory) and
// each file's runs of frames in reading order. `origin` is the one
// trajectory's where `prepared` holds no list.
Ref files_read(const PreparedRun& prepared, const std::optional<TrajectoryOrigin>& origin,
               const FramesRead& read, std::size_t chunk);
// Adds to a partial the frames it read ('files', as files_read gives them),
// what names its plan's parameters ('params'), for a plan split by atoms its
// share ('part'), and the partial itself ('id', a digest of all it holds).
void mark_partial(const PlanSurfaceInfo& info, PyObject* self, PyObject* partial,
                  std::optional<std::pair<std::size_t, std::size_t>> part, Ref files);
// The partials argument of finish: a non-empty list (or tuple) of partials of
// this plan and its parameters, each once, and, split by atoms, every share
// of one cutting once (put in share order).
std::vector<engine::PlanPartial> partials_arg(const PlanSurfaceInfo& info, PyObject* self,
                                              PyObject* o);

// `convert_with` for a class whose result reads the plan's state beside its output.
template <class C>
concept PartialPlanClass =
    engine::CombinesPartials<typename C::Engine> &&
    (requires(engine::PlanOutput&& out) { C::convert(std::move(out)); } ||
     requires(typename C::Engine& plan, engine::PlanOutput&& out) {
       C::convert_with(plan, std::move(out));
     });

template <class C>
PyObject* plan_run_partial(PyObject* self, PyObject* args, PyObject* kw);
template <class C>
PyObject* plan_finish(PyObject* self, PyObject* args, PyObject* kw);

template <class C>
struct PlanSurface {
  static inline PlanSurfaceInfo info;

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return plan_surface_construct(info, type, args, kw);
  }
  static PyObject* run(PyObject* self, PyObject* args, PyObject* kw) {
    return plan_surface_run(info, self, args, kw);
  }
  static PyObject* reduce(PyObject* self, PyObject*) { return plan_surface_reduce(info, self); }

  static void shape(newfunc& ctor, PyMethodDef*& methods) {
    info.name = C::name;
    info.signature = C::signature;
    info.constructor = ctor;
    if constexpr (requires { C::with_frame_indices; }) info.frame_indices = C::with_frame_indices;
    PyCFunction partial = nullptr, finish = nullptr;
    const SplitKind kind = split_entry(C::name).kind;
    if constexpr (requires(const typename C::Engine& e) { e.split_needs_whole_run(); })
      info.whole_run = [](PyObject* self, const core::System*) {
        return use_instance<C>(self)->plan.exclusive()->split_needs_whole_run();
      };
    else if constexpr (requires(const typename C::Engine& e, const core::System* sys) {
                         e.split_needs_whole_run(sys);
                       })
      info.whole_run = [](PyObject* self, const core::System* sys) {
        return use_instance<C>(self)->plan.exclusive()->split_needs_whole_run(sys);
      };
    if constexpr (PartialPlanClass<C>) {
      // The partials of a plan that splits by sums or atoms.
      if (kind == SplitKind::Sums || kind == SplitKind::Atoms) {
        info.partials = true;
        info.by_atoms = engine::SplitsByAtoms<typename C::Engine>;
        info.lays_grid = requires(typename C::Engine& e) { e.layout_frame; };
        if constexpr (requires(const typename C::Engine& e) { e.split_frame_multiple(); })
          info.frame_multiple = [](PyObject* self) -> std::uint64_t {
            return use_instance<C>(self)->plan.exclusive()->split_frame_multiple();
          };
        partial = KWFN(plan_run_partial<C>);
        finish = KWFN(plan_finish<C>);
      }
    }
    methods = plan_surface_methods(info, methods, KWFN(run), reinterpret_cast<PyCFunction>(&reduce),
                                   partial, finish);
    if (ctor) ctor = &construct;
  }
  static void finish(PyTypeObject* type) { plan_surface_finish(info, type); }
};

// Binds run_partial's arguments: traj, system, chunk_frames, device,
// frame_indices and, for plans split by atoms, part.
struct PartialRunArgs {
  PyObject* traj;
  PyObject* system;
  std::optional<std::uint64_t> chunk;
  std::string device;
  std::optional<std::vector<std::int64_t>> frames;
  std::optional<std::pair<std::size_t, std::size_t>> part;
  PyObject* first_frame = nullptr;  // None or absent: the first frame the part reads
};
PartialRunArgs bind_partial_run(const PlanSurfaceInfo& info, PyObject* args, PyObject* kw);
// The first_frame argument: one frame as read_frames gives it (a dict of
// "coords" and "box" or "box_matrix", one frame or its first), of the
// system's atom count.
core::FrameChunk first_frame_arg(PyObject* o, std::size_t n_atoms);

template <class C>
PyObject* plan_run_partial(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    const PlanSurfaceInfo& info = PlanSurface<C>::info;
    PreparedRun prepared(info, self, args, kw);
    PartialRunArgs a = bind_partial_run(info, prepared.args(), prepared.kw());
    auto plan_obj = use_instance<C>(self);
    auto traj = with_arg("traj", [&] { return use_instance<PyTrajectoryClass>(a.traj); });
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a.system); });
    FramesRead read;
    Ref files;
    // The first frame is converted before any cell is taken: it may run Python.
    std::optional<core::FrameChunk> layout;
    if constexpr (requires(typename C::Engine& e) { e.layout_frame; })
      if (a.first_frame) {
        const std::size_t n = sys->system.shared()->n_atoms();
        layout = with_arg("first_frame", [&] { return first_frame_arg(a.first_frame, n); });
      }
    engine::PlanPartial part = [&] {
      // A copy: the part (and any state) stays with this run.
      typename C::Engine plan = *plan_obj->plan.exclusive();
      if constexpr (engine::SplitsByAtoms<typename C::Engine>)
        if (a.part) plan.set_part(a.part->first, a.part->second);
      ReaderUse reader(*traj);
      auto system = sys->system.shared();
      if constexpr (requires { plan.layout_frame; })
        if (layout) plan.layout_frame = std::move(*layout);
      auto taken = run_plan_on<C>(*plan_obj, plan, *reader, *system, a.chunk, a.device,
                                  std::move(a.frames), engine::TakePartialStep{}, &read);
      files = files_read(prepared, traj->origin, read, a.chunk.value_or(256));
      return taken;
    }();
    Ref out = partial_to_python(C::name, std::move(part));
    mark_partial(info, self, out.get(), a.part, std::move(files));
    return out;
  });
}

template <class C>
PyObject* plan_finish(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&]() -> Ref {
    static constexpr std::array<Param, 2> params{{{"system", true}, {"partials", true}}};
    const std::string qual = std::string(C::name) + ".finish()";
    auto a = bind(qual.c_str(), params, args, kw);
    auto plan_obj = use_instance<C>(self);
    auto sys = with_arg("system", [&] { return use_instance<PySystemClass>(a[0]); });
    check_held_selections(self, a[0]);
    std::vector<engine::PlanPartial> parts = partials_arg(PlanSurface<C>::info, self, a[1]);
    typename C::Engine plan = *plan_obj->plan.exclusive();
    engine::PlanOutput out = [&] {
      auto system = sys->system.shared();
      charges_for_run<C>(*plan_obj, plan, *system);
      const engine::Executor exec(*system);
      unwrap(plan.init(exec.system, exec.device));
      for (const auto& p : parts) unwrap(plan.absorb_partial(p));
      return unwrap(plan.finalize());
    }();
    if constexpr (requires { C::convert_with(plan, std::move(out)); })
      return C::convert_with(plan, std::move(out));
    else
      return C::convert(std::move(out));
  });
}

}  // namespace sylo::py
