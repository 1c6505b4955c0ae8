#pragma once
// PySystem, PySelection and PyTrajectory: payloads and class descriptions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/classes.hpp"
#include "io/reader.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"

namespace sylo::py {

// What names the system a selection was made on: its atom count, its atom
// names (one text, each name ended by a NUL) with a hash of them, and the
// file it was read from. Shared by the system's selections.
struct SystemStamp {
  std::size_t n_atoms = 0;
  std::string names;
  std::uint64_t hash = 0;
  std::string source;
};

struct SystemPayload {
  UseCell<core::System> system;
  std::string source_path = {};  // the file from_file read; empty otherwise
  // Made by the first selection (the system does not change after).
  std::shared_ptr<const SystemStamp> stamp = {};
};

// A selection, with the system it was made on (none for one pickled before
// selections carried it).
struct SelectionPayload : core::Selection {
  SelectionPayload(core::Selection s, std::shared_ptr<const SystemStamp> on = {})
      : core::Selection(std::move(s)), made_on(std::move(on)) {}
  std::shared_ptr<const SystemStamp> made_on;
};

// The stamp of a system, made on first use.
std::shared_ptr<const SystemStamp> system_stamp(SystemPayload& system);
// A stamp from its parts (a pickled selection's).
std::shared_ptr<const SystemStamp> stamp_from(std::size_t n_atoms, std::string names,
                                              std::string source);
// Refuses (ValueError) a run of `plan` on a system other than the one its
// selection was made on: another atom count, or an atom whose names differ
// where both systems name it (the longer cut to the shorter where that is
// a full name of a narrower format: a PSF's 8-character names and the same
// atoms' PDB agree).
void check_selection_system(const char* plan, const SelectionPayload& sel, SystemPayload& system);

// The file a trajectory was opened from, as another process reopens it.
struct TrajectoryOrigin {
  std::string path;  // absolute
  std::string format;
  float length_scale = 1.0f;
  std::optional<bool> has_box = std::nullopt;  // as open_trajectory_auto was told
};

struct TrajectoryPayload {
  UseCell<TrajectoryReader> reader;
  std::optional<std::size_t> default_chunk_frames;
  std::optional<core::FrameChunkBuilder> spare_builder;
  std::optional<TrajectoryOrigin> origin;  // none for frames given in memory
  std::optional<std::string> closed_label = std::nullopt;  // set by close()
  std::string closed_source = {};  // "xtc 'md.xtc'", kept for the representation
  // The PyTrajectory objects a chained trajectory reads, in order; each
  // use of its reader (ReaderUse) takes theirs too.
  std::vector<Ref> members = {};
};

// The reader of a trajectory, taken for one call; a chain's members are
// taken with it (first, and let go after it). A member closed since the
// chain was made is refused as a closed trajectory is.
class ReaderUse {
 public:
  explicit ReaderUse(TrajectoryPayload& t);
  TrajectoryReader& operator*() const { return *own_; }
  TrajectoryReader* operator->() const { return &*own_; }

 private:
  std::vector<UseCell<TrajectoryReader>::Exclusive> members_;
  UseCell<TrajectoryReader>::Exclusive own_;
};

struct PySystemClass {
  using Payload = SystemPayload;
  static constexpr const char* name = "PySystem";
  static constexpr const char* signature = nullptr;
  // Weak references let a cache keyed by a system drop its entry with it.
  static constexpr bool weak_referable = true;
  static PyMethodDef* methods();
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

struct PySelectionClass {
  using Payload = SelectionPayload;
  static constexpr const char* name = "PySelection";
  static constexpr const char* signature = nullptr;
  static PyMethodDef* methods();
  static PyGetSetDef* getset();
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

struct PyTrajectoryClass {
  using Payload = TrajectoryPayload;
  static constexpr const char* name = "PyTrajectory";
  static constexpr const char* signature = nullptr;
  static PyMethodDef* methods();
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

// The TrajError text as a RuntimeError.
[[noreturn]] void raise_traj_error(const core::TrajError& e);
// A writer's failure to make `path`: an io error raises the OSError of its
// cause where the path shows one (refuse_uncreatable_output), else as above.
[[noreturn]] void raise_output_error(const std::string& path, const core::TrajError& e);

// The per-atom charges of a run's system, for a plan made with
// charges=None (`topology`: charges="topology"); refused (ValueError),
// naming the plan and what it was given, when it has none.
std::vector<double> system_charges(const char* plan, const core::System& system,
                                   bool topology = false);
template <class T>
T unwrap(core::TrajResult<T>&& r) {
  if (!r) raise_traj_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Default frames per read for an atom count (about 8 MiB of coordinates).
std::size_t chunk_frames_for_atoms(std::size_t n_atoms);

// Pickled systems and selections made again (the module's `_restore`).
Ref system_from_state(PyObject* table, PyObject* positions0, PyObject* texts);
Ref system_from_columns(PyObject* count, PyObject* cols, PyObject* positions0, PyObject* texts);
Ref selection_from_state(PyObject* text, PyObject* indices, PyObject* made_on = nullptr);

// Makes a PyTrajectory around an opened reader, after the atom-count check.
PyObject* new_trajectory(TrajectoryReader reader, PyObject* system,
                         std::optional<TrajectoryOrigin> origin = std::nullopt);

// Resolves signed indices to frame numbers of the file (negative ones count
// from its end). The reader may be left anywhere: gathering starts with a
// return to the first frame.
std::vector<std::size_t> resolve_frame_indices(TrajectoryReader& reader,
                                               std::vector<std::int64_t> indices,
                                               std::size_t chunk_frames);
// The same over a run of `total` frames: those out of it are dropped (the
// split runner's blocks, which know the run's length).
std::vector<std::size_t> resolve_frame_indices(std::vector<std::int64_t> indices,
                                               std::size_t total);

// The same for a lag plan (`plan` its short name), whose lags are steps
// between the frames it is given: the frames sorted, which must then be
// evenly spaced; any other list is refused with a ValueError naming the
// first pair of entries that breaks the spacing.
std::vector<std::size_t> resolve_lag_frame_indices(TrajectoryReader& reader,
                                                   std::vector<std::int64_t> indices,
                                                   std::size_t chunk_frames,
                                                   std::string_view plan);

}  // namespace sylo::py
