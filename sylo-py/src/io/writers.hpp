#pragma once
// PyTrajectoryWriter, PyStructureWriter and PyFrameEditor: payloads, class
// descriptions and the frame-to-file routines they share.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/classes.hpp"
#include "kelm/structure/compact.hpp"
#include "kelm/structure/structure.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/io/dcd.hpp"

namespace sylo::core {
class System;
}

namespace sylo::py {

// ---------------------------------------------------------------- trajectory writers

enum class WriterKind : std::uint8_t {
  Dcd,
  Xtc,
  Gro,
  Gromos96,
  H5md,
  Tng,
  Cpt,
  Trr,
  Xyz,
  Pdb,
  Netcdf,
};

// One frame as handed to a writer; coordinates in Ångström.
struct WriterFrame {
  std::span<const core::Float3> coords;
  core::FrameBox box;
  std::uint64_t step = 0;
  std::optional<float> time;
  std::optional<std::span<const core::Float3>> velocities, forces;
  std::optional<float> lambda;
  // False for a record without positions (coords empty), which only TRR
  // holds: velocities or forces at a step of their own.
  bool positions = true;
};

// An open trajectory output of one kind. Each kind passes on only the
// quantities its format stores; the file is finished when the writer goes.
// A writer gives no warning of its own: what a frame is warned of (a time
// made from its step, a box left out, times dropped) is said by the caller
// before the frame is handed over, so that a warning raised as an error
// leaves the frame unwritten and no call made again writes it twice.
class TrajectoryWriter {
 public:
  virtual ~TrajectoryWriter() = default;
  virtual WriterKind kind() const = 0;
  virtual core::TrajResult<void> write_frame(const WriterFrame& frame) = 0;
  // Pushes buffered data to the file; for TNG this closes the trajectory.
  virtual core::TrajResult<void> flush() = 0;
  // Finishes and closes the file, reporting what fails; nothing is written after.
  virtual core::TrajResult<void> close() = 0;
  // A frame given was refused before it reached the writer (by its
  // arguments or the caller's checks): a staged writer then keeps what
  // stood at its path until a frame is written.
  virtual void note_refused() {}
};

// Drops a writer as Python releases it unclosed: the file is finished and
// closed, and a failure then comes as one UserWarning that names the writer
// (`label`) and says it was not closed, since the release itself never
// raises (where warnings are errors, it reaches sys.unraisablehook).
struct ReleaseWriter {
  std::string label;
  void operator()(TrajectoryWriter* writer) const noexcept;
};
using ReleasedWriter = std::unique_ptr<TrajectoryWriter, ReleaseWriter>;

// What a kind's format holds of a frame besides positions, box, step and time.
struct WriterExtras {
  bool velocities = false, forces = false, lambda = false;
};
WriterExtras writer_holds(WriterKind kind);
// The kind's format name, as `writer_kind_from_name` takes it.
std::string_view writer_kind_name(WriterKind kind);
// The refusal of a frame that gives an extra the kind's format cannot hold,
// naming the field and the format. Every writer made by
// `trajectory_writer_create` refuses such a frame before writing a byte.
std::optional<std::string> writer_extras_refusal(WriterKind kind, const WriterFrame& frame);

// The warning of a box given to an XYZ output, which holds none: frame
// `frame`'s box is left out, and with `later` the boxes of the frames
// after it too (the trajectory writer says it once a file).
std::string xyz_box_left_out_warning(std::uint64_t frame, bool later = false);
// The DCD writer's word where the times given cannot be kept: the file, the
// frame that shows it and why.
// A NetCDF file holds no steps: those given are left out, said once a file.
std::string steps_dropped_warning(const std::string& path, std::string_view format,
                                  std::uint64_t frame, std::uint64_t step);
std::string dcd_times_dropped_warning(const std::string& path, std::string_view format,
                                      std::uint64_t frame, std::string_view why);
// Whether the format writes a frame given no time at its step x 1 ps (XTC,
// TRR, TNG, H5MD), and the warning that says so, once a file. An H5MD frame
// after one with a time takes the time before (`after_time`).
bool writer_times_by_step(WriterKind kind);
std::string step_time_warning(const std::string& path, std::string_view format,
                              std::uint64_t frame, std::uint64_t step, bool after_time);
// What such a frame holds as its time, as the warnings name it.
std::string step_time_held(std::uint64_t step, bool after_time);

// "dcd", "xtc", "gro", "g96", "h5md", "tng", "cpt", "trr", "xyz", "pdb",
// "netcdf"
// (exact, lower case).
std::optional<WriterKind> writer_kind_from_name(std::string_view name);
// The refusal of a name that is none of them, naming those that are.
std::string writer_unsupported_message(std::string_view name);
// A writer of `kind` whose file is written on a temporary beside `path`
// (through any link at it, to the file the link names) and renamed over it
// once its first frame has reached the file system; until then what stood
// there stays byte for byte, and a writer whose first frames are all
// refused leaves no file. `open` is called once at once, so that what
// refuses the writer does so here, and again on a fresh temporary when
// the first frame (or a flush or close before any) comes. Each frame is
// flushed as it is written; a write that fails takes the file back to the
// frames before it and every later call says how many it holds. A second
// writer on a file this one holds is refused. Messages name `path`. Where
// no temporary can stand beside it (a device, a FIFO), `open` gets `path`.
// Every trajectory writer is made through it.
core::TrajResult<std::unique_ptr<TrajectoryWriter>> staged_writer(
    WriterKind kind, const std::string& path,
    const std::function<core::TrajResult<std::unique_ptr<TrajectoryWriter>>(const std::string&)>&
        open);
// Whether the kind writes the atoms' names, residues and elements, taken
// from a System it cannot be made without.
bool writer_needs_system(WriterKind kind);
// n_frames reaches only the DCD header; `system` (of n_atoms atoms) only
// the kinds that need one.
core::TrajResult<std::unique_ptr<TrajectoryWriter>> trajectory_writer_create(
    WriterKind kind, const std::string& path, std::size_t n_atoms, std::size_t n_frames,
    const core::System* system = nullptr);

// An (n_atoms, 3) float32 array (any strides) as per-atom vectors;
// RuntimeError "coords must have shape (n, 3)" otherwise.
std::vector<core::Float3> py_extract_atom_xyz(PyObject* array, std::size_t n_atoms);
// The frame box from the optional box_lengths / box_matrix arrays.
// A row of NaN (nine in box_matrix, three in box_lengths: what read_chunk
// gives a frame without a box) is no box; `marked_none`, when given, says
// that the box was given so.
core::FrameBox py_check_box_args(PyObject* box_lengths, PyObject* box_matrix,
                                 bool* marked_none = nullptr);
// Converts a float32 array argument of `ndim` dimensions (TypeError naming it).
PyObject* float32_array_arg(const char* name, PyObject* o, int ndim);

// ---------------------------------------------------------------- structure frames

enum class StructureKind : std::uint8_t { Pdb, Gro };

core::TrajError structure_error_to_core(const kelm::structure::StructureError& e);

// Reads a topology in its format (explicit, else the path's extension),
// checks its atom count and keeps it as columns.
core::TrajResult<kelm::structure::CompactStructure> load_structure_template(
    const std::string& topology_path, const std::optional<std::string>& topology_format,
    std::uint64_t expected_atoms);

// Writes one frame on the template, its provenance header included, in one
// publication (a failure leaves what stood at the path); returns the path
// written. A GRO frame takes velocities (Å/ps) when given. The template's
// box is kept for a frame without one (unless `keep_template_box` is false:
// the frame is written without a box); the text goes to the staged file in pieces as it is made.
core::TrajResult<std::string> write_structure_frame(
    const std::string& path, kelm::structure::CompactStructure& tmpl,
    std::span<const core::Float3> rows, const core::FrameBox& box, StructureKind kind,
    std::uint64_t frame_index, std::optional<float> time_ps,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt,
    bool keep_template_box = true);

std::string structure_frame_title(std::uint64_t frame_index, std::optional<float> time_ps);

// Extension of a path's final component, trimmed and lower-cased; empty
// when there is none.
std::string cleaned_extension(std::string_view path);

// ---------------------------------------------------------------- classes

struct TrajectoryWriterPayload {
  UseCell<ReleasedWriter> writer;
  UseCell<std::uint64_t> frames;
  std::size_t n_atoms = 0;
  std::string path = {}, format = {};  // as open() was given them
  std::optional<std::string> closed_label = std::nullopt;  // set by close()
  // Whether a frame given no time was said to be written at step x 1 ps
  // (once a file), and whether a frame was given one.
  bool step_time_said = false, time_given = false;
  // A DCD writer's frames as its header will hold their times, and whether
  // the loss of the times given was said.
  io::DcdClock dcd_clock = {};
  bool dcd_times_said = false;
  // Whether an XYZ writer said a box given was left out (once a file).
  bool xyz_box_said = false;
  // Whether a writer whose file holds no steps said the steps given are left out.
  bool steps_said = false;
};

struct StructureWriterPayload {
  kelm::structure::CompactStructure tmpl;
  std::uint64_t n_atoms = 0;
  std::string topology_path = {};
  std::uint64_t written = 0;  // structures written
  std::optional<std::string> closed_label = std::nullopt;  // set by close()
  // What the PDB and the GRO columns cut of the template's names, once found.
  std::array<std::optional<std::optional<std::string>>, 2> names_cut = {};
};

struct FrameEditorPayload {};

// close, __enter__ and __exit__ of the two writers.
extern PyMethodDef trajectory_writer_close_def, trajectory_writer_enter_def,
    trajectory_writer_exit_def;
extern PyMethodDef structure_writer_close_def, structure_writer_enter_def,
    structure_writer_exit_def;

struct PyTrajectoryWriterClass {
  using Payload = TrajectoryWriterPayload;
  static constexpr const char* name = "PyTrajectoryWriter";
  static constexpr const char* signature = nullptr;
  static PyMethodDef* methods();
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

struct PyStructureWriterClass {
  using Payload = StructureWriterPayload;
  static constexpr const char* name = "PyStructureWriter";
  static constexpr const char* signature = nullptr;
  static PyMethodDef* methods();
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

struct PyFrameEditorClass {
  using Payload = FrameEditorPayload;
  static constexpr const char* name = "PyFrameEditor";
  static constexpr const char* signature = nullptr;
  static PyMethodDef* methods();
  static PyGetSetDef* getset() { return nullptr; }
  static newfunc constructor() { return nullptr; }
  static void type_slots(std::vector<PyType_Slot>& slots);  // tp_repr (and tp_iter)
};

}  // namespace sylo::py
