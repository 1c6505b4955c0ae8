// PyTrajectoryWriter: frame-by-frame trajectory output in eleven formats.
#include <cstring>
#include <functional>
#include <tuple>
#include <system_error>

#include "binding/args.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/classes.hpp"
#include "io/writers.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/io/cpt.hpp"
#include "sylo/io/dcd.hpp"
#include "sylo/io/frame_checks.hpp"
#include "sylo/io/g96_traj.hpp"
#include "sylo/io/netcdf.hpp"
#include "sylo/io/gro_traj.hpp"
#include "sylo/io/h5md.hpp"
#include "sylo/io/tng.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"
#include "sylo/io/xyz_traj.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/pdb_models.hpp"
#include "sylo/core/elements.hpp"

namespace sylo::py {

namespace {

using core::TrajResult;

std::span<const float> flat(std::span<const core::Float3> v, std::vector<float>& scratch) {
  scratch.resize(v.size() * 3);
  for (std::size_t i = 0; i < v.size(); ++i) {
    scratch[3 * i] = v[i].x;
    scratch[3 * i + 1] = v[i].y;
    scratch[3 * i + 2] = v[i].z;
  }
  return scratch;
}

class DcdOut final : public TrajectoryWriter {
 public:
  explicit DcdOut(std::unique_ptr<io::DcdWriter> w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Dcd; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_dcd_write_frame(*w_, flat(f.coords, xyz_), f.coords.size(), f.box, f.step,
                                  f.time);
  }
  TrajResult<void> flush() override { return io::io_dcd_flush(*w_); }
  TrajResult<void> close() override { return io::io_dcd_close_writer(*w_); }
  std::optional<std::string> times_dropped() override { return io::io_dcd_times_dropped(*w_); }

 private:
  std::unique_ptr<io::DcdWriter> w_;
  std::vector<float> xyz_;
};

class XtcOut final : public TrajectoryWriter {
 public:
  explicit XtcOut(io::XtcWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Xtc; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_xtc_write_frame(w_, flat(f.coords, xyz_), f.coords.size(), f.box, f.step, f.time);
  }
  TrajResult<void> flush() override { return io::io_xtc_flush(w_); }
  TrajResult<void> close() override { return io::io_xtc_close_writer(w_); }

 private:
  io::XtcWriter w_;
  std::vector<float> xyz_;
};

class GroOut final : public TrajectoryWriter {
 public:
  explicit GroOut(io::GroTrajWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Gro; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_gro_write_frame(w_, f.coords, f.box, f.step, f.time, f.velocities);
  }
  TrajResult<void> flush() override { return io::io_gro_flush(w_); }
  TrajResult<void> close() override { return io::io_gro_close_writer(w_); }

 private:
  io::GroTrajWriter w_;
};

class G96Out final : public TrajectoryWriter {
 public:
  explicit G96Out(io::Gromos96Writer w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Gromos96; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_g96_write_frame(w_, f.coords, f.box, f.step, f.time, f.velocities);
  }
  TrajResult<void> flush() override { return io::io_g96_flush(w_); }
  TrajResult<void> close() override { return io::io_g96_close_writer(w_); }

 private:
  io::Gromos96Writer w_;
};

class H5mdOut final : public TrajectoryWriter {
 public:
  explicit H5mdOut(std::unique_ptr<io::H5mdWriter> w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::H5md; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_h5md_write_frame(*w_, f.coords, f.box, f.step, f.time, f.velocities, f.forces);
  }
  TrajResult<void> flush() override { return io::io_h5md_flush(*w_); }
  TrajResult<void> close() override { return io::io_h5md_close_writer(*w_); }

 private:
  std::unique_ptr<io::H5mdWriter> w_;
};

class NetcdfOut final : public TrajectoryWriter {
 public:
  explicit NetcdfOut(std::unique_ptr<io::NetcdfWriter> w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Netcdf; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_netcdf_write_frame(*w_, f.coords, f.box, f.time, f.velocities, f.forces);
  }
  TrajResult<void> flush() override { return io::io_netcdf_flush(*w_); }
  TrajResult<void> close() override { return io::io_netcdf_close_writer(*w_); }

 private:
  std::unique_ptr<io::NetcdfWriter> w_;
};

class TngOut final : public TrajectoryWriter {
 public:
  explicit TngOut(std::unique_ptr<io::TngWriter> w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Tng; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_tng_write_frame(*w_, f.coords, f.box, f.step, f.time, f.velocities, f.forces);
  }
  // Closing finishes the file; later frames are refused by the writer.
  TrajResult<void> flush() override { return io::io_tng_close_writer(*w_); }
  TrajResult<void> close() override { return io::io_tng_close_writer(*w_); }

 private:
  std::unique_ptr<io::TngWriter> w_;
};

class CptOut final : public TrajectoryWriter {
 public:
  explicit CptOut(io::CptWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Cpt; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    io::CptFrameInput in;
    in.coords = f.coords;
    in.box = f.box;
    in.step = f.step;
    in.time_ps = f.time;
    in.velocities = f.velocities;
    in.lambda = f.lambda;
    return io::io_cpt_write_frame(w_, in);
  }
  TrajResult<void> flush() override { return io::io_cpt_flush(w_); }
  TrajResult<void> close() override { return io::io_cpt_close_writer(w_); }

 private:
  io::CptWriter w_;
};

class TrrOut final : public TrajectoryWriter {
 public:
  explicit TrrOut(io::TrrWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Trr; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    if (!f.positions)
      return io::io_trr_write_record(w_, std::nullopt, f.box, f.step, f.time, f.velocities,
                                     f.forces, f.lambda);
    return io::io_trr_write_frame(w_, flat(f.coords, xyz_), f.coords.size(), f.box, f.step, f.time,
                                  f.velocities, f.forces, f.lambda);
  }
  TrajResult<void> flush() override { return io::io_trr_flush(w_); }
  TrajResult<void> close() override { return io::io_trr_close_writer(w_); }

 private:
  io::TrrWriter w_;
  std::vector<float> xyz_;
};

class XyzOut final : public TrajectoryWriter {
 public:
  explicit XyzOut(io::XyzTrajWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Xyz; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return io::io_xyz_write_frame(w_, f.coords, f.step, f.time, f.box);
  }
  TrajResult<void> flush() override { return io::io_xyz_flush(w_); }
  TrajResult<void> close() override { return io::io_xyz_close_writer(w_); }

 private:
  io::XyzTrajWriter w_;
};

class PdbOut final : public TrajectoryWriter {
 public:
  explicit PdbOut(kelm::structure::PdbModelWriter w) : w_(std::move(w)) {}
  WriterKind kind() const override { return WriterKind::Pdb; }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    return w_.write_model(f.coords, f.box);
  }
  TrajResult<void> flush() override { return w_.flush(); }
  TrajResult<void> close() override { return w_.close(); }

 private:
  kelm::structure::PdbModelWriter w_;
};

// Each atom's element as the element table spells it, else its name.
std::vector<std::string> xyz_labels(const core::System& sys) {
  std::vector<std::string> out;
  out.reserve(sys.n_atoms());
  for (std::size_t i = 0; i < sys.n_atoms(); ++i) {
    const std::string_view element = sys.text_or_empty(sys.atoms.element[i]);
    if (auto symbol = core::element_lookup_symbol(element)) {
      out.emplace_back(*symbol);
    } else {
      out.emplace_back(element.empty() ? sys.text_or_empty(sys.atoms.name[i]) : element);
    }
  }
  return out;
}

// The System's atoms as a structure to write frames on: names, residues
// (with their insertion codes), chains, segments, elements (a massless atom
// without one is a virtual site) and bonds.
kelm::structure::StructureData structure_of_system(const core::System& sys) {
  kelm::structure::StructureData data;
  data.atoms.resize(sys.n_atoms());
  for (std::size_t i = 0; i < sys.n_atoms(); ++i) {
    kelm::structure::StructureAtom& a = data.atoms[i];
    a.name = sys.text_or_empty(sys.atoms.name[i]);
    a.resname = sys.text_or_empty(sys.atoms.resname[i]);
    a.resid = sys.atoms.resid[i];
    kelm::structure::structure_atom_set_chain(a, sys.text_or_empty(sys.atoms.chain[i]), U' ');
    a.element = sys.text_or_empty(sys.atoms.element[i]);
    if (i < sys.atoms.mass.size() && sys.atoms.mass[i] > 0.0f) a.mass = sys.atoms.mass[i];
    if (i < sys.atoms.segid.size()) a.segid = sys.text_or_empty(sys.atoms.segid[i]);
    if (i < sys.atoms.type.size()) a.type = sys.text_or_empty(sys.atoms.type[i]);
    if (i < sys.atoms.insertion_code.size()) {
      const std::string_view code = sys.text_or_empty(sys.atoms.insertion_code[i]);
      if (!code.empty()) {
        a.pdb.emplace();
        a.pdb->insertion_code = static_cast<char32_t>(static_cast<unsigned char>(code[0]));
      }
    }
  }
  data.bonds.reserve(sys.bonds.size());
  for (auto [i, j] : sys.bonds) data.bonds.emplace_back(i, j);
  return data;
}

template <class Out, class W>
[[nodiscard]] TrajResult<std::unique_ptr<TrajectoryWriter>> made(TrajResult<W>&& w) {
  if (!w) return core::traj_fail(std::move(w.error()));
  return std::unique_ptr<TrajectoryWriter>(std::make_unique<Out>(std::move(*w)));
}

// A writer that refuses, before its format writer sees the frame, every
// extra the format would drop.
class ExtrasChecked final : public TrajectoryWriter {
 public:
  explicit ExtrasChecked(std::unique_ptr<TrajectoryWriter> inner) : inner_(std::move(inner)) {}
  WriterKind kind() const override { return inner_->kind(); }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    if (auto refused = writer_extras_refusal(kind(), f))
      return core::traj_fail(core::TrajError::unsupported(std::move(*refused)));
    if (!f.positions && kind() != WriterKind::Trr)
      return core::traj_fail(core::TrajError::unsupported(fmt::format(
          "the {} format holds no records without positions", writer_kind_name(kind()))));
    return inner_->write_frame(f);
  }
  TrajResult<void> flush() override { return inner_->flush(); }
  TrajResult<void> close() override { return inner_->close(); }
  void note_refused() override { inner_->note_refused(); }
  std::optional<std::string> times_dropped() override { return inner_->times_dropped(); }

 private:
  std::unique_ptr<TrajectoryWriter> inner_;
};

// The error with every mention of the temporary made one of the path.
core::TrajError at_target(const core::TrajError& e, const std::string& temp,
                          const std::string& target) {
  std::string text = e.message();
  for (std::size_t at = text.find(temp); !temp.empty() && at != std::string::npos;
       at = text.find(temp, at + target.size()))
    text.replace(at, temp.size(), target);
  return core::TrajError(e.kind(), std::move(text));
}

// A writer of any kind whose file stands beside its path until a frame is
// written: one whose first frames are all refused leaves no file (or the
// file that was there before); one closed or flushed before any frame was
// given leaves its empty file, as the format writes it. Messages name the
// path, not the temporary.
class StagedOut final : public TrajectoryWriter {
 public:
  StagedOut(std::unique_ptr<TrajectoryWriter> inner, core::StagedPath stage, std::string path)
      : inner_(std::move(inner)), stage_(std::move(stage)), path_(std::move(path)) {}
  ~StagedOut() override { (void)close(); }
  WriterKind kind() const override { return inner_->kind(); }
  std::optional<std::string> times_dropped() override { return inner_->times_dropped(); }
  TrajResult<void> write_frame(const WriterFrame& f) override {
    auto r = named(inner_->write_frame(f));
    if (!r) {
      note_refused();
      return r;
    }
    return publish();
  }
  void note_refused() override {
    if (!stage_.published()) refused_ = true;
  }
  TrajResult<void> flush() override {
    auto r = named(inner_->flush());
    if (r && !refused_) return publish();
    return r;
  }
  TrajResult<void> close() override {
    if (closed_) return {};
    closed_ = true;
    auto r = named(inner_->close());
    if (stage_.published()) return r;
    if (refused_) {
      stage_.discard();
      return r;
    }
    auto p = publish();
    return r ? p : r;
  }

 private:
  TrajResult<void> publish() {
    if (stage_.published()) return {};
    if (auto err = stage_.publish())
      return core::traj_fail(core::TrajError::io(
          fmt::format("{}: {}", path_, std::error_code(*err, std::generic_category()).message())));
    refused_ = false;
    return {};
  }
  TrajResult<void> named(TrajResult<void>&& r) const {
    if (r) return std::move(r);
    return core::traj_fail(at_target(r.error(), stage_.temp(), path_));
  }
  std::unique_ptr<TrajectoryWriter> inner_;
  core::StagedPath stage_;
  std::string path_;  // as the caller named it
  bool refused_ = false, closed_ = false;
};

}  // namespace

TrajResult<std::unique_ptr<TrajectoryWriter>> staged_writer(
    const std::string& path,
    const std::function<TrajResult<std::unique_ptr<TrajectoryWriter>>(const std::string&)>& open) {
  auto stage = core::StagedPath::beside(path);
  // Where no temporary can stand beside the path, the writer opens the path
  // itself and its own refusals say why.
  if (!stage) return open(path);
  auto inner = open(stage->temp());
  if (!inner) return core::traj_fail(at_target(inner.error(), stage->temp(), path));
  return std::unique_ptr<TrajectoryWriter>(
      std::make_unique<StagedOut>(std::move(*inner), std::move(*stage), path));
}

namespace {

// --- Python methods -------------------------------------------------------

PyObject* writer_open(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 5> params{{{"path", true},
                                                  {"format", true},
                                                  {"n_atoms", true},
                                                  {"n_frames", false},
                                                  {"system", false}}};
    auto a = bind("PyTrajectoryWriter.open()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    std::string format = arg_req("format", a[1], to_string);
    std::uint64_t n_atoms = arg_req("n_atoms", a[2], to_u64);
    std::optional<std::uint64_t> n_frames = arg_opt("n_frames", a[3], to_u64);
    std::optional<Use<PySystemClass>> system;
    if (!is_absent(a[4]))
      system.emplace(with_arg("system", [&] { return use_instance<PySystemClass>(a[4]); }));
    if (n_atoms == 0) throw_runtime_error("n_atoms must be > 0");
    std::string name = core::ascii_lower(core::unicode_trim(format));
    auto kind = writer_kind_from_name(name);
    if (!kind) throw_runtime_error(writer_unsupported_message(name));
    std::optional<std::string> cut;
    if (system) {
      auto sys = (*system)->system.shared();
      if (sys->n_atoms() != n_atoms)
        throw_runtime_error(
            fmt::format("system= has {} atoms where n_atoms is {}", sys->n_atoms(), n_atoms));
      if (*kind == WriterKind::Pdb)
        cut = kelm::structure::structure_names_cut(structure_of_system(*sys), "pdb");
    }
    if (!system && writer_needs_system(*kind))
      throw_runtime_error(fmt::format(
          "a {} trajectory names its atoms: give PyTrajectoryWriter.open system=, a PySystem "
          "of the {} atoms",
          name, n_atoms));
    // Names the PDB columns cut are said before the file is made, and with
    // the system let go: the warning runs Python.
    if (cut) warn_user(*cut);
    std::optional<UseCell<core::System>::Shared> sys;
    if (system) sys.emplace((*system)->system.shared());
    auto w = unwrap(trajectory_writer_create(*kind, path, n_atoms, n_frames.value_or(0),
                                             sys ? &**sys : nullptr));
    sys.reset();
    return create_instance<PyTrajectoryWriterClass>(TrajectoryWriterPayload{
        UseCell<ReleasedWriter>(ReleasedWriter(w.release())), UseCell<std::uint64_t>(0), n_atoms,
        path, name});
  });
}

float f32_arg(PyObject* o) { return static_cast<float>(to_double(o)); }

PyObject* write_one_frame(PyObject* self, PyObject* args, PyObject* kw) {
  static constexpr std::array<Param, 8> params{{{"coords", true},
                                                {"box_lengths", false},
                                                {"box_matrix", false},
                                                {"step", false},
                                                {"time_ps", false},
                                                {"velocities", false},
                                                {"forces", false},
                                                {"lambda_value", false}}};
  auto a = bind("PyTrajectoryWriter.write_frame()", params, args, kw);
  PyObject* coords = float32_array_arg("coords", a[0], 2);
  PyObject* box_lengths = is_absent(a[1]) ? nullptr : float32_array_arg("box_lengths", a[1], 1);
  PyObject* box_matrix = is_absent(a[2]) ? nullptr : float32_array_arg("box_matrix", a[2], 2);
  std::optional<std::uint64_t> step = arg_opt("step", a[3], to_u64);
  std::optional<float> time = arg_opt("time_ps", a[4], f32_arg);
  PyObject* vel_arr = is_absent(a[5]) ? nullptr : float32_array_arg("velocities", a[5], 2);
  PyObject* frc_arr = is_absent(a[6]) ? nullptr : float32_array_arg("forces", a[6], 2);
  std::optional<float> lambda = arg_opt("lambda_value", a[7], f32_arg);

  auto w = use_instance<PyTrajectoryWriterClass>(self);
  const std::size_t n = w->n_atoms;
  std::vector<core::Float3> xyz = py_extract_atom_xyz(coords, n);
  std::optional<std::vector<core::Float3>> vel, frc;
  if (vel_arr) vel = py_extract_atom_xyz(vel_arr, n);
  if (frc_arr) frc = py_extract_atom_xyz(frc_arr, n);
  core::FrameBox box = py_check_box_args(box_lengths, box_matrix);

  // The warnings are raised once the writer is released: no Python runs
  // while it is held.
  std::optional<std::string> box_left_out, step_time, times_dropped;
  {
    auto counter = w->frames.exclusive();
    auto writer = w->writer.exclusive();

    // A box that is no cell is refused naming this frame, before any of it
    // reaches the file; each writer holds the same rule for other callers.
    if (auto refused = io::io_cell_refusal(box, fmt::format("frame {} box", *counter)))
      unwrap(core::TrajResult<void>(core::traj_fail(std::move(*refused))));
    const WriterKind kind = (*writer)->kind();

    WriterFrame f;
    f.coords = xyz;
    f.box = box;
    f.step = step.value_or(*counter);
    f.time = time;
    if (vel) f.velocities = std::span<const core::Float3>(*vel);
    if (frc) f.forces = std::span<const core::Float3>(*frc);
    f.lambda = lambda;
    unwrap((*writer)->write_frame(f));
    // XYZ frames hold no cell: a box given to one is left out, and said so.
    if (kind == WriterKind::Xyz && box.values() != core::FrameBox::none().values())
      box_left_out = xyz_box_left_out_warning(*counter);
    if (!time && !w->step_time_said && writer_times_by_step(kind)) {
      w->step_time_said = true;
      step_time = step_time_warning(w->path, w->format, *counter, f.step,
                                    kind == WriterKind::H5md && w->time_given);
    }
    if (time) w->time_given = true;
    if (auto why = (*writer)->times_dropped())
      times_dropped = fmt::format(
          "{}: frame {}: the {} file keeps none of the times given, as {}: it holds a time only "
          "where every frame has one, the steps are evenly spaced and each time is its step "
          "times one timestep (xtc, trr, h5md and netcdf keep each frame's time)",
          w->path, *counter, w->format, *why);
    ++*counter;
  }
  if (box_left_out) warn_user(*box_left_out);
  if (step_time) warn_user(*step_time);
  if (times_dropped) warn_user(*times_dropped);
  Py_RETURN_NONE;
}

PyObject* writer_write_frame(PyObject* self, PyObject* args, PyObject* kw) {
  return guard([&] {
    try {
      return write_one_frame(self, args, kw);
    } catch (...) {
      // Whatever refused the frame (its arguments, the checks above or the
      // format writer), a path no frame has reached keeps what stood there.
      auto* inst = reinterpret_cast<Instance<TrajectoryWriterPayload>*>(self);
      if (PyObject_TypeCheck(self, type_for_use<PyTrajectoryWriterClass>()) && inst->live &&
          !inst->payload().closed_label)
        if (ReleasedWriter* writer = inst->payload().writer.if_free(); writer && *writer)
          (*writer)->note_refused();
      throw;
    }
  });
}

PyObject* writer_flush(PyObject* self, PyObject*) {
  return guard([&] {
    auto w = use_instance<PyTrajectoryWriterClass>(self);
    auto writer = w->writer.exclusive();
    unwrap((*writer)->flush());
    Py_RETURN_NONE;
  });
}

}  // namespace

void ReleaseWriter::operator()(TrajectoryWriter* writer) const noexcept {
  if (!writer) return;
  auto closed = writer->close();
  delete writer;
  if (!closed) report_unraisable_error(closed.error().to_string());
}

namespace {
constexpr std::pair<std::string_view, WriterKind> kWriterNames[] = {
    {"dcd", WriterKind::Dcd},      {"xtc", WriterKind::Xtc},   {"gro", WriterKind::Gro},
    {"g96", WriterKind::Gromos96}, {"h5md", WriterKind::H5md}, {"tng", WriterKind::Tng},
    {"cpt", WriterKind::Cpt},      {"trr", WriterKind::Trr},   {"xyz", WriterKind::Xyz},
    {"pdb", WriterKind::Pdb},
    {"netcdf", WriterKind::Netcdf}};
}  // namespace

WriterExtras writer_holds(WriterKind kind) {
  switch (kind) {
    case WriterKind::Gro:
    case WriterKind::Gromos96:
      return {.velocities = true};
    case WriterKind::H5md:
    case WriterKind::Tng:
      return {.velocities = true, .forces = true};
    case WriterKind::Cpt:
      return {.velocities = true, .lambda = true};
    case WriterKind::Trr:
      return {.velocities = true, .forces = true, .lambda = true};
    case WriterKind::Netcdf:
      return {.velocities = true, .forces = true};
    case WriterKind::Dcd:
    case WriterKind::Xtc:
    case WriterKind::Xyz:
    case WriterKind::Pdb:
      break;
  }
  return {};
}

std::string_view writer_kind_name(WriterKind kind) {
  for (const auto& [n, k] : kWriterNames)
    if (k == kind) return n;
  return "trajectory";
}

std::optional<std::string> writer_extras_refusal(WriterKind kind, const WriterFrame& f) {
  const WriterExtras holds = writer_holds(kind);
  for (const auto& [given, held, field] :
       {std::tuple{f.velocities.has_value(), holds.velocities, "velocities"},
        std::tuple{f.forces.has_value(), holds.forces, "forces"},
        std::tuple{f.lambda.has_value(), holds.lambda, "lambda_value"}})
    if (given && !held)
      return fmt::format("the {0} format holds no {1}: give the frame without {1}, or write trr, "
                         "which holds velocities, forces and lambda_value",
                         writer_kind_name(kind), field);
  return std::nullopt;
}

std::optional<WriterKind> writer_kind_from_name(std::string_view name) {
  for (const auto& [n, k] : kWriterNames)
    if (n == name) return k;
  return std::nullopt;
}

bool writer_times_by_step(WriterKind kind) {
  return kind == WriterKind::Xtc || kind == WriterKind::Trr || kind == WriterKind::Tng ||
         kind == WriterKind::H5md;
}

std::string step_time_held(std::uint64_t step, bool after_time) {
  return after_time ? std::string("the time of the frame before")
                    : fmt::format("its step x 1 ps ({} ps)", step);
}

std::string step_time_warning(const std::string& path, std::string_view format,
                              std::uint64_t frame, std::uint64_t step, bool after_time) {
  const std::string held = step_time_held(step, after_time);
  return fmt::format(
      "{}: frame {} was given no time: the {} file holds {}, as it does for every frame given "
      "none (give time_ps= to write the run's own times)",
      path, frame, format, held);
}

std::string xyz_box_left_out_warning(std::uint64_t frame) {
  return fmt::format(
      "the xyz format holds no box: the box of frame {} is left out (write pdb, gro, xtc, dcd ... "
      "to keep it)",
      frame);
}

std::string writer_unsupported_message(std::string_view name) {
  std::string known;
  for (const auto& [n, k] : kWriterNames) (known.empty() ? known : known += ", ") += n;
  std::string msg = fmt::format("unsupported trajectory writer format: {} (PyTrajectoryWriter "
                                "writes {})",
                                name, known);
  if (name == "pdbqt") msg += "; PDBQT trajectories are read only: write pdb";
  return msg;
}

bool writer_needs_system(WriterKind kind) {
  return kind == WriterKind::Xyz || kind == WriterKind::Pdb;
}

namespace {

TrajResult<std::unique_ptr<TrajectoryWriter>> writer_at(WriterKind kind, const std::string& path,
                                                       std::size_t n_atoms, std::size_t n_frames,
                                                       const core::System* system) {
  switch (kind) {
    case WriterKind::Dcd:
      return made<DcdOut>(io::io_dcd_create_writer(path, n_atoms, n_frames));
    case WriterKind::Xtc:
      return made<XtcOut>(io::io_xtc_create_writer(path, n_atoms));
    case WriterKind::Gro:
      return made<GroOut>(io::io_gro_create_writer(path, n_atoms));
    case WriterKind::Gromos96:
      return made<G96Out>(io::io_g96_create_writer(path, n_atoms));
    case WriterKind::H5md:
      return made<H5mdOut>(io::io_h5md_create_writer(path, n_atoms));
    case WriterKind::Cpt:
      return made<CptOut>(io::io_cpt_create_writer(path, n_atoms));
    case WriterKind::Trr:
      return made<TrrOut>(io::io_trr_create_writer(path, n_atoms));
    case WriterKind::Netcdf:
      return made<NetcdfOut>(io::io_netcdf_create_writer(path, n_atoms));
    case WriterKind::Tng:
      return made<TngOut>(io::io_tng_create_writer(path, n_atoms));
    case WriterKind::Xyz:
    case WriterKind::Pdb:
      if (!system || system->n_atoms() != n_atoms)
        return core::traj_fail(core::TrajError::invalid(
            fmt::format("{} trajectory writer needs a system of {} atoms",
                        kind == WriterKind::Xyz ? "XYZ" : "PDB", n_atoms)));
      if (kind == WriterKind::Xyz)
        return made<XyzOut>(io::io_xyz_create_writer(path, xyz_labels(*system)));
      return made<PdbOut>(kelm::structure::PdbModelWriter::create(path, structure_of_system(*system)));
  }
  return core::traj_fail(core::TrajError::invalid("unknown trajectory writer kind"));
}

}  // namespace

TrajResult<std::unique_ptr<TrajectoryWriter>> trajectory_writer_create(
    WriterKind kind, const std::string& path, std::size_t n_atoms, std::size_t n_frames,
    const core::System* system) {
  // No writer compresses: a name that promises compression is refused.
  if (auto refused = core::compressed_output_refusal(path))
    return core::traj_fail(core::TrajError::invalid(std::move(*refused)));
  return staged_writer(path, [&](const std::string& at) -> TrajResult<std::unique_ptr<TrajectoryWriter>> {
    auto w = writer_at(kind, at, n_atoms, n_frames, system);
    if (!w) return w;
    return std::unique_ptr<TrajectoryWriter>(std::make_unique<ExtrasChecked>(std::move(*w)));
  });
}

PyObject* float32_array_arg(const char* name, PyObject* o, int ndim) {
  return with_arg(name, [&] { return expect_array(o, DType::F32, ndim); });
}

std::vector<core::Float3> py_extract_atom_xyz(PyObject* array, std::size_t n_atoms) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  if (PyArray_NDIM(a) != 2 || static_cast<std::size_t>(PyArray_DIM(a, 0)) != n_atoms ||
      PyArray_DIM(a, 1) != 3)
    throw_runtime_error(fmt::format("coords must have shape ({}, 3)", n_atoms));
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  std::vector<core::Float3> out(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i) {
    const char* row = base + static_cast<npy_intp>(i) * s0;
    float v[3];
    for (int k = 0; k < 3; ++k) std::memcpy(&v[k], row + k * s1, sizeof(float));
    out[i] = core::Float3{v[0], v[1], v[2]};
  }
  return out;
}

core::FrameBox py_check_box_args(PyObject* box_lengths, PyObject* box_matrix) {
  auto at = [](PyArrayObject* a, npy_intp i, npy_intp j) {
    const char* p = static_cast<const char*>(PyArray_DATA(a)) + i * PyArray_STRIDE(a, 0);
    if (PyArray_NDIM(a) == 2) p += j * PyArray_STRIDE(a, 1);
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (box_matrix) {
    auto* m = reinterpret_cast<PyArrayObject*>(box_matrix);
    if (PyArray_NDIM(m) != 2 || PyArray_DIM(m, 0) != 3 || PyArray_DIM(m, 1) != 3)
      throw_runtime_error("box_matrix must have shape (3, 3)");
    std::array<float, 9> rows{};
    for (npy_intp i = 0; i < 3; ++i)
      for (npy_intp j = 0; j < 3; ++j) rows[static_cast<std::size_t>(3 * i + j)] = at(m, i, j);
    return core::FrameBox::triclinic(rows);
  }
  if (box_lengths) {
    auto* l = reinterpret_cast<PyArrayObject*>(box_lengths);
    if (PyArray_NDIM(l) != 1 || PyArray_DIM(l, 0) != 3)
      throw_runtime_error("box_lengths must have shape (3,)");
    return core::FrameBox::orthorhombic(at(l, 0, 0), at(l, 1, 0), at(l, 2, 0));
  }
  return core::FrameBox::none();
}

PyMethodDef* PyTrajectoryWriterClass::methods() {
  static PyMethodDef m[] = {
      {"open", KWFN(writer_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
       "open(path, format, n_atoms, n_frames=None, system=None)\n--\n\n"},
      {"write_frame", KWFN(writer_write_frame), METH_VARARGS | METH_KEYWORDS,
       "write_frame($self, coords, box_lengths=None, box_matrix=None, step=None, time_ps=None, "
       "velocities=None, forces=None, lambda_value=None)\n--\n\n"},
      {"flush", &writer_flush, METH_NOARGS, "flush($self)\n--\n\n"},
      trajectory_writer_close_def,
      trajectory_writer_enter_def,
      trajectory_writer_exit_def,
      {nullptr, nullptr, 0, nullptr},
  };
  return m;
}

}  // namespace sylo::py
