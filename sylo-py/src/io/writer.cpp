// PyTrajectoryWriter: frame-by-frame trajectory output in eleven formats.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <functional>
#include <tuple>
#include <system_error>

#include "binding/args.hpp"
#include "binding/numpy.hpp"
#include "binding/numpy_c.hpp"
#include "io/classes.hpp"
#include "io/repr_text.hpp"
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
#include "kelm/structure/formats.hpp"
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
      out.emplace_back(element.empty() ? sys.name_given(i) : element);
    }
  }
  return out;
}

// The System's atoms as a structure to write frames on: names, residues
// (with their insertion codes), chains, segments, elements (a massless atom
// without one is a virtual site), bonds, molecules and TER records.
kelm::structure::StructureData structure_of_system(const core::System& sys) {
  kelm::structure::StructureData data;
  data.atoms.resize(sys.n_atoms());
  for (std::size_t i = 0; i < sys.n_atoms(); ++i) {
    kelm::structure::StructureAtom& a = data.atoms[i];
    a.name = sys.name_given(i);
    a.resname = sys.resname_given(i);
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
  // Its molecules and TER records: a PDB parts its chains by them.
  if (sys.molecule_id.size() == sys.n_atoms())
    for (std::size_t i = 0; i < sys.n_atoms(); ++i)
      data.atoms[i].mol_id = static_cast<std::int32_t>(sys.molecule_id[i]);
  data.ter_after.assign(sys.ter_after.begin(), sys.ter_after.end());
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

// Files a live staged writer of this process holds, by identity (its place
// and its inode): a second writer there would race the first for the file.
std::mutex& held_lock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& held_paths() {
  static std::set<std::string> held;
  return held;
}

std::string frames_held(std::uint64_t n) {
  if (n == 0) return "no frame";
  if (n == 1) return "its first frame";
  return fmt::format("its first {} frames", n);
}

// The first bytes a format rewrites in place as frames are added (the DCD
// header's count, the NetCDF record count, HDF5's superblock and object
// headers): taken back with the file's length when a write fails.
std::size_t rewritten_head(WriterKind kind) {
  switch (kind) {
    case WriterKind::Dcd:
    case WriterKind::Netcdf:
      return 4096;
    case WriterKind::H5md:
      return 65536;
    default:
      return 0;
  }
}

// "<path>: <system text>", an io error of the file named.
core::TrajError path_errno_error(const std::string& path, int err) {
  return core::TrajError::io(
      fmt::format("{}: {}", path, std::error_code(err, std::generic_category()).message()));
}

// A writer of any kind whose file is written beside its path and renamed
// over it once its first frame has reached the file system (flushed, its
// write errors seen, synced): until then what stood at the path (through
// any link) stays, byte for byte, and a kill leaves nothing beside it,
// since the temporary is made only when the first frame (or a flush or
// close before any frame) comes. Every frame is flushed as it is written,
// so a frame whose call returned is in the file; a write that fails takes
// the file back to the frames before it and says how many it holds, in the
// failing call's message and close()'s. A TNG file is written whole when
// it is finished (flush or close), and only then replaces what stood.
// Messages name the path, not the temporary.
class StagedOut final : public TrajectoryWriter {
 public:
  using Opener = std::function<TrajResult<std::unique_ptr<TrajectoryWriter>>(const std::string&)>;
  StagedOut(WriterKind kind, Opener open, core::StagedPath stage, std::string path,
            std::vector<std::string> held)
      : kind_(kind),
        open_(std::move(open)),
        stage_(std::move(stage)),
        path_(std::move(path)),
        held_(std::move(held)) {}
  ~StagedOut() override {
    (void)close();
    let_go();
  }
  WriterKind kind() const override { return kind_; }

  TrajResult<void> write_frame(const WriterFrame& f) override {
    if (broken_) return stopped();
    if (!inner_)
      if (auto r = start(); !r) return r;
    auto r = inner_->write_frame(f);
    if (kind_ == WriterKind::Tng) {
      if (r) {
        refused_ = false;
        ++frames_;
        return {};
      }
      if (r.error().is(core::TrajError::Kind::Io)) return fail(r.error());
      return named(std::move(r));
    }
    if (!r) {
      // A frame refused for its values before any reached the path: the
      // next one starts afresh, as though this one had never been given. A
      // write error stops the writer.
      if (!stage_.published()) {
        if (r.error().is(core::TrajError::Kind::Io)) return fail(r.error());
        auto out = named(std::move(r));
        drop();
        note_refused();
        return out;
      }
      if (untouched()) return named(std::move(r));
      return fail(r.error());
    }
    if (auto fl = inner_->flush(); !fl) return fail(fl.error());
    if (!stage_.published())
      if (auto why = publish()) return fail(*why);
    refused_ = false;
    ++frames_;
    mark();
    return {};
  }

  void note_refused() override {
    if (!stage_.published() && frames_ == 0) refused_ = true;
  }

  TrajResult<void> flush() override {
    if (broken_) return stopped();
    if (kind_ == WriterKind::Tng) return finish();
    if (!inner_) {
      if (refused_) return {};
      if (auto r = start(); !r) return r;
    }
    if (auto r = inner_->flush(); !r) return fail(r.error());
    if (!stage_.published() && !refused_)
      if (auto why = publish()) return fail(*why);
    mark();
    return {};
  }

  TrajResult<void> close() override {
    if (closed_) return {};
    closed_ = true;
    auto done = finish_close();
    let_go();
    return done;
  }

 private:
  TrajResult<void> finish_close() {
    if (broken_) return core::traj_fail(*broken_);
    if (kind_ == WriterKind::Tng) {
      auto r = finish();
      stage_.discard();
      return r;
    }
    if (!inner_) {
      if (refused_) return {};
      if (auto r = start(); !r) return r;
    }
    auto r = inner_->close();
    inner_.reset();
    if (!r) {
      auto e = fail(r.error());
      stage_.discard();
      return e;
    }
    if (!stage_.published()) {
      if (refused_) {
        stage_.discard();
        return {};
      }
      if (auto why = publish()) {
        auto e = unwritten(*why);
        stage_.discard();
        return e;
      }
    }
    // Another process renamed its file over this one's: say so, since the
    // frames written are not at the path.
    auto gone = stage_.replaced();
    stage_.discard();
    if (gone) return core::traj_fail(core::TrajError::io(fmt::format("{}: {}", path_, *gone)));
    return {};
  }

  // TNG: the file is finished and only then takes the path's place.
  TrajResult<void> finish() {
    if (stage_.published()) return inner_ ? named(inner_->close()) : TrajResult<void>{};
    if (!inner_) {
      if (refused_) return {};
      if (auto r = start(); !r) return r;
    }
    if (auto r = inner_->close(); !r) return fail(r.error());
    if (refused_ && frames_ == 0) {
      drop();
      return {};
    }
    if (auto why = publish()) return fail(*why);
    // Finished: nothing more is written, so the path is free for another.
    let_go();
    return {};
  }

  // The temporary renamed over the path; the file it becomes is held too.
  std::optional<core::TrajError> publish() {
    if (auto why = stage_.publish())
      return core::TrajError::io(fmt::format("{}: {}", path_, *why));
    if (!held_.empty()) {
      std::lock_guard lock(held_lock());
      for (const auto& key : held_) held_paths().erase(key);
      held_.clear();
      for (auto& key : stage_.identities())
        if (held_paths().insert(key).second) held_.push_back(key);
    }
    return std::nullopt;
  }

  // The temporary and its writer, made now; a failure leaves no file.
  TrajResult<void> start() {
    if (auto err = stage_.make()) {
      if (!stage_.folder_removed()) return core::traj_fail(path_errno_error(path_, *err));
      // No frame can ever reach the folder open found: close() says so too.
      broken_ = core::TrajError::io(stage_.unmade(path_, *err));
      return core::traj_fail(*broken_);
    }
    auto w = open_(stage_.temp());
    if (!w) {
      auto e = at_target(w.error(), stage_.temp(), path_);
      stage_.discard();
      return core::traj_fail(std::move(e));
    }
    inner_ = std::move(*w);
    return {};
  }

  void drop() {
    if (inner_) (void)inner_->close();
    inner_.reset();
    stage_.discard();
  }

  // The file as it stands after a frame or flush that went through.
  void mark() {
    struct stat st {};
    if (::fstat(stage_.fd(), &st) != 0) return;
    mark_size_ = st.st_size;
    head_.resize(std::min<std::size_t>(rewritten_head(kind_), static_cast<std::size_t>(st.st_size)));
    if (!head_.empty() && ::pread(stage_.fd(), head_.data(), head_.size(), 0) !=
                              static_cast<ssize_t>(head_.size()))
      head_.clear();
  }

  // Whether a frame the writer refused left the file as the last mark has
  // it, with nothing of it kept to be written later.
  bool untouched() {
    if (!inner_->flush()) return false;
    struct stat st {};
    if (::fstat(stage_.fd(), &st) != 0 || st.st_size != mark_size_) return false;
    std::vector<unsigned char> now(head_.size());
    return now.empty() || (::pread(stage_.fd(), now.data(), now.size(), 0) ==
                               static_cast<ssize_t>(now.size()) &&
                           now == head_);
  }

  // A write failed after frames reached the path: the writer is let go and
  // the file taken back to the last mark, which the message counts.
  TrajResult<void> fail(const core::TrajError& e) {
    if (!stage_.published()) {
      // No frame reached the path, which keeps what stood; the writer stops
      // (a caller that freed space opens another).
      auto out = unwritten(e);
      drop();
      if (const auto& left = stage_.left_behind())
        out = core::traj_fail(core::TrajError(
            out.error().kind(),
            fmt::format("{}; its temporary file {} cannot be removed ({}), and is left empty: remove it",
                        out.error().message(), *left, stage_.left_reason())));
      broken_ = out.error();
      return out;
    }
    if (inner_) (void)inner_->close();
    inner_.reset();
    const int fd = stage_.fd();
    bool back = ::ftruncate(fd, mark_size_) == 0;
    if (back && !head_.empty())
      back = ::pwrite(fd, head_.data(), head_.size(), 0) == static_cast<ssize_t>(head_.size());
    if (back) (void)::fsync(fd);
    const core::TrajError named_e = at_target(e, stage_.temp(), path_);
    broken_ = core::TrajError(
        e.kind(), fmt::format("{}: the file holds {}", named_e.message(), frames_held(frames_)));
    return core::traj_fail(*broken_);
  }

  // A failure before any frame reached the path, which keeps what stood.
  TrajResult<void> unwritten(const core::TrajError& e) const {
    const core::TrajError named_e = at_target(e, stage_.temp(), path_);
    return core::traj_fail(core::TrajError(
        e.kind(), fmt::format("{}: no frame reached {}, which is left as it was", named_e.message(),
                              path_)));
  }

  TrajResult<void> stopped() const {
    return core::traj_fail(core::TrajError(
        broken_->kind(), fmt::format("writing stopped at an earlier failure: {}", broken_->message())));
  }

  TrajResult<void> named(TrajResult<void>&& r) const {
    if (r) return std::move(r);
    return core::traj_fail(at_target(r.error(), stage_.temp(), path_));
  }

  void let_go() {
    if (held_.empty()) return;
    std::lock_guard lock(held_lock());
    for (const auto& key : held_) held_paths().erase(key);
    held_.clear();
  }

  WriterKind kind_;
  Opener open_;
  std::unique_ptr<TrajectoryWriter> inner_;
  core::StagedPath stage_;
  std::string path_;  // as the caller named it
  std::vector<std::string> held_;
  std::optional<core::TrajError> broken_;
  off_t mark_size_ = 0;
  std::vector<unsigned char> head_;
  std::uint64_t frames_ = 0;
  bool refused_ = false, closed_ = false;
};

}  // namespace

TrajResult<std::unique_ptr<TrajectoryWriter>> staged_writer(
    WriterKind kind, const std::string& path,
    const std::function<TrajResult<std::unique_ptr<TrajectoryWriter>>(const std::string&)>& open) {
  auto stage = core::StagedPath::beside(path);
  if (!stage) return core::traj_fail(core::TrajError::io(std::move(stage.error())));
  // A folder named as the file is refused as open() refuses it; a FIFO or
  // a device is written itself (through any link), and the writer's own
  // refusals say why it cannot be.
  if (stage->in_place()) {
    struct stat st {};
    if (::stat(stage->target().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return core::traj_fail(path_errno_error(path, EISDIR));
    auto w = open(stage->where());
    if (!w) return core::traj_fail(at_target(w.error(), stage->where(), path));
    return w;
  }
  std::vector<std::string> held = stage->identities();
  const auto busy = [&] {
    return core::traj_fail(core::TrajError::invalid(
        fmt::format("{} is being written by another open writer of this process: close that "
                    "one before opening another on the same file",
                    path)));
  };
  {
    std::lock_guard lock(held_lock());
    for (const auto& key : held)
      if (held_paths().contains(key)) return busy();
  }
  // The writer is made once on a temporary now, so that what refuses it
  // does so here; the file it writes is made anew with the first frame.
  // Where no temporary can be made, the path is never written in place.
  if (auto err = stage->make())
    return core::traj_fail(core::TrajError::io(stage->unmade(path, *err)));
  auto probe = open(stage->temp());
  if (!probe) {
    auto e = at_target(probe.error(), stage->temp(), path);
    stage->discard();
    return core::traj_fail(std::move(e));
  }
  (void)(*probe)->close();
  probe->reset();
  stage->discard();
  {
    std::lock_guard lock(held_lock());
    for (const auto& key : held)
      if (held_paths().contains(key)) return busy();
    held_paths().insert(held.begin(), held.end());
  }
  return std::unique_ptr<TrajectoryWriter>(
      std::make_unique<StagedOut>(kind, open, std::move(*stage), path, std::move(held)));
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
    if (!kind) raise_unknown_format(writer_unsupported_message(name));
    std::optional<std::string> cut;
    if (system) {
      auto sys = (*system)->system.shared();
      if (sys->n_atoms() != n_atoms)
        throw_runtime_error(
            fmt::format("system= has {} atoms where n_atoms is {}", sys->n_atoms(), n_atoms));
      if (*kind == WriterKind::Pdb || *kind == WriterKind::Gro)
        cut = kelm::structure::structure_names_cut(structure_of_system(*sys), name);
    }
    if (!system && writer_needs_system(*kind))
      throw_runtime_error(fmt::format(
          "a {} trajectory names its atoms: give PyTrajectoryWriter.open system=, a PySystem "
          "of the {} atoms",
          name, n_atoms));
    // Names the PDB or GRO columns cut are said before the file is made, and with
    // the system let go: the warning runs Python.
    if (cut) warn_user(*cut);
    std::optional<UseCell<core::System>::Shared> sys;
    if (system) sys.emplace((*system)->system.shared());
    auto made = trajectory_writer_create(*kind, path, n_atoms, n_frames.value_or(0),
                                         sys ? &**sys : nullptr);
    sys.reset();
    if (!made) raise_output_error(path, made.error());
    auto w = std::move(*made);
    return create_instance<PyTrajectoryWriterClass>(TrajectoryWriterPayload{
        UseCell<ReleasedWriter>(ReleasedWriter(
            w.release(), ReleaseWriter{fmt::format("PyTrajectoryWriter {}", quoted_path(path))})),
        UseCell<std::uint64_t>(0), n_atoms,
        path, name});
  });
}

float f32_arg(PyObject* o) { return static_cast<float>(to_double(o)); }

// Whether the format writer of `kind` refuses the frame whatever it has
// written before: its step, time, lambda or a value that is no finite
// number. Rows of NaN only count as none, as some formats take them.
bool format_will_refuse(WriterKind kind, const WriterFrame& f) {
  const bool i32_steps = kind == WriterKind::Xtc || kind == WriterKind::Trr;
  const bool i64_steps = kind == WriterKind::Tng || kind == WriterKind::H5md;
  // GROMACS reads TNG frames up to step 2^31 - 1 only.
  if ((i32_steps || kind == WriterKind::Tng) && io::io_i32_step_refusal("", f.step)) return true;
  if (i64_steps && io::io_step_refusal("", f.step)) return true;
  if (kind != WriterKind::Pdb && io::io_time_refusal(f.time)) return true;
  if (io::io_lambda_refusal(f.lambda)) return true;
  auto given = [](std::optional<std::span<const core::Float3>> rows) {
    return io::io_rows_absent(rows) ? std::nullopt : rows;
  };
  return io::io_values_refusal(f.coords, f.box, given(f.velocities), given(f.forces))
      .has_value();
}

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

  // Every warning about a frame is given before the frame reaches the file,
  // with nothing held (a warning runs Python): one that a filter raises
  // leaves the frame unwritten and the counter as it was, so no call made
  // again writes a frame twice. A warning given once a file counts as given
  // then, and the call made again writes the frame.
  std::vector<std::string> warnings;
  // The once-a-file notices as they stood: a frame the format writer then
  // refuses gives them back, so the next frame written draws them.
  const std::array<bool, 4> said{w->xyz_box_said, w->steps_said, w->step_time_said,
                                 w->dcd_times_said};
  {
    const std::uint64_t frame = *w->frames.exclusive();
    const WriterKind kind = (*w->writer.exclusive())->kind();
    // What refuses the frame whatever the file holds refuses it before
    // anything is said about it.
    if (auto refused = io::io_cell_refusal(box, fmt::format("frame {} box", frame)))
      unwrap(core::TrajResult<void>(core::traj_fail(std::move(*refused))));
    WriterFrame probe;
    if (vel) probe.velocities = std::span<const core::Float3>(*vel);
    if (frc) probe.forces = std::span<const core::Float3>(*frc);
    probe.lambda = lambda;
    if (auto refused = writer_extras_refusal(kind, probe))
      unwrap(core::TrajResult<void>(
          core::traj_fail(core::TrajError::unsupported(std::move(*refused)))));
    // A frame its format writer will refuse is warned of nothing and spends
    // no once-a-file notice: the writer below refuses it in its own words.
    probe.coords = xyz;
    probe.box = box;
    probe.step = step.value_or(frame);
    probe.time = time;
    if (!format_will_refuse(kind, probe)) {
      // XYZ frames hold no cell: a box given to one is left out, said once a
      // file, at the first frame given one.
      if (kind == WriterKind::Xyz && !w->xyz_box_said &&
          box.values() != core::FrameBox::none().values()) {
        w->xyz_box_said = true;
        warnings.push_back(xyz_box_left_out_warning(frame, true));
      }
      if (step && kind == WriterKind::Netcdf && !w->steps_said) {
        w->steps_said = true;
        warnings.push_back(steps_dropped_warning(w->path, w->format, frame, *step));
      }
      if (!time && !w->step_time_said && writer_times_by_step(kind)) {
        w->step_time_said = true;
        warnings.push_back(step_time_warning(w->path, w->format, frame, step.value_or(frame),
                                             kind == WriterKind::H5md && w->time_given));
      }
      // A DCD keeps given times only as one timestep in its header: the frame
      // that first shows they cannot be kept says so.
      if (kind == WriterKind::Dcd && !w->dcd_times_said) {
        io::DcdClock next = w->dcd_clock;
        next.note(frame, step.value_or(frame), time);
        if (auto why = next.times_dropped()) {
          w->dcd_times_said = true;
          warnings.push_back(dcd_times_dropped_warning(w->path, w->format, frame, *why));
        }
      }
    }
  }
  for (const std::string& text : warnings) warn_user(text);
  {
    auto counter = w->frames.exclusive();
    auto writer = w->writer.exclusive();

    // A box that is no cell is refused naming this frame, before any of it
    // reaches the file; each writer holds the same rule for other callers.
    if (auto refused = io::io_cell_refusal(box, fmt::format("frame {} box", *counter)))
      unwrap(core::TrajResult<void>(core::traj_fail(std::move(*refused))));

    WriterFrame f;
    f.coords = xyz;
    f.box = box;
    f.step = step.value_or(*counter);
    f.time = time;
    if (vel) f.velocities = std::span<const core::Float3>(*vel);
    if (frc) f.forces = std::span<const core::Float3>(*frc);
    f.lambda = lambda;
    if (auto written = (*writer)->write_frame(f); !written) {
      std::tie(w->xyz_box_said, w->steps_said, w->step_time_said, w->dcd_times_said) =
          std::tuple(said[0], said[1], said[2], said[3]);
      unwrap(std::move(written));
    }
    if ((*writer)->kind() == WriterKind::Dcd) w->dcd_clock.note(*counter, f.step, f.time);
    if (time) w->time_given = true;
    ++*counter;
  }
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
    // A TNG file is finished by its flush: the writer is closed with it.
    if ((*writer)->kind() == WriterKind::Tng) {
      std::unique_ptr<TrajectoryWriter> done(writer->release());
      w->closed_label = fmt::format("PyTrajectoryWriter {}", quoted_path(w->path));
      unwrap(done->close());
    }
    Py_RETURN_NONE;
  });
}

}  // namespace

void ReleaseWriter::operator()(TrajectoryWriter* writer) const noexcept {
  if (!writer) return;
  auto closed = writer->close();
  delete writer;
  if (!closed)
    report_release_warning(fmt::format(
        "{} was let go without close(), and closing it then failed: {} (call close(), or use "
        "the writer in a with block, to have such a failure raised)",
        label, closed.error().to_string()));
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

std::string steps_dropped_warning(const std::string& path, std::string_view format,
                                  std::uint64_t frame, std::uint64_t step) {
  return fmt::format(
      "{}: frame {} was given step {}: the {} file holds no steps, so the steps given are left "
      "out, this frame's and every later one's (its frames keep their times; xtc, trr, h5md "
      "and tng keep each frame's step)",
      path, frame, step, format);
}

std::string dcd_times_dropped_warning(const std::string& path, std::string_view format,
                                      std::uint64_t frame, std::string_view why) {
  return fmt::format(
      "{}: frame {}: the {} file keeps none of the times given, as {}: it holds a time only "
      "where every frame has one, the steps are evenly spaced and each time is its step times "
      "one timestep (xtc, trr, h5md and netcdf keep each frame's time)",
      path, frame, format, why);
}

std::string xyz_box_left_out_warning(std::uint64_t frame, bool later) {
  return fmt::format(
      "the xyz format holds no box: the box of frame {} is left out{} (write pdb, gro, xtc, "
      "dcd ... to keep it)",
      frame, later ? ", as is every later frame's" : "");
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

// What a writer is made from, held by value: the staged writer makes its
// format writer again when its first frame comes, after the System given
// to open has been let go.
struct WriterMaking {
  WriterKind kind;
  std::size_t n_atoms, n_frames;
  std::shared_ptr<const std::vector<std::string>> labels;          // XYZ
  std::shared_ptr<const kelm::structure::StructureData> structure;  // PDB
  std::shared_ptr<const std::string> gro_columns;                   // GRO, with a system
};

TrajResult<std::unique_ptr<TrajectoryWriter>> writer_at(const WriterMaking& m,
                                                       const std::string& path) {
  switch (m.kind) {
    case WriterKind::Dcd:
      return made<DcdOut>(io::io_dcd_create_writer(path, m.n_atoms, m.n_frames));
    case WriterKind::Xtc:
      return made<XtcOut>(io::io_xtc_create_writer(path, m.n_atoms));
    case WriterKind::Gro:
      return made<GroOut>(io::io_gro_create_writer(path, m.n_atoms, m.gro_columns));
    case WriterKind::Gromos96:
      return made<G96Out>(io::io_g96_create_writer(path, m.n_atoms));
    case WriterKind::H5md:
      return made<H5mdOut>(io::io_h5md_create_writer(path, m.n_atoms));
    case WriterKind::Cpt:
      return made<CptOut>(io::io_cpt_create_writer(path, m.n_atoms));
    case WriterKind::Trr:
      return made<TrrOut>(io::io_trr_create_writer(path, m.n_atoms));
    case WriterKind::Netcdf:
      return made<NetcdfOut>(io::io_netcdf_create_writer(path, m.n_atoms));
    case WriterKind::Tng:
      return made<TngOut>(io::io_tng_create_writer(path, m.n_atoms));
    case WriterKind::Xyz:
      if (m.labels) return made<XyzOut>(io::io_xyz_create_writer(path, *m.labels));
      break;
    case WriterKind::Pdb:
      if (m.structure)
        return made<PdbOut>(kelm::structure::PdbModelWriter::create(path, *m.structure));
      break;
  }
  if (m.kind == WriterKind::Xyz || m.kind == WriterKind::Pdb)
    return core::traj_fail(core::TrajError::invalid(
        fmt::format("{} trajectory writer needs a system of {} atoms",
                    m.kind == WriterKind::Xyz ? "XYZ" : "PDB", m.n_atoms)));
  return core::traj_fail(core::TrajError::invalid("unknown trajectory writer kind"));
}

}  // namespace

TrajResult<std::unique_ptr<TrajectoryWriter>> trajectory_writer_create(
    WriterKind kind, const std::string& path, std::size_t n_atoms, std::size_t n_frames,
    const core::System* system) {
  // No writer compresses: a name that promises compression is refused.
  if (auto refused = core::compressed_output_refusal(path))
    return core::traj_fail(core::TrajError::invalid(std::move(*refused)));
  WriterMaking m{kind, n_atoms, n_frames, nullptr, nullptr, nullptr};
  if (system && system->n_atoms() == n_atoms) {
    if (kind == WriterKind::Xyz)
      m.labels = std::make_shared<const std::vector<std::string>>(xyz_labels(*system));
    if (kind == WriterKind::Pdb)
      m.structure =
          std::make_shared<const kelm::structure::StructureData>(structure_of_system(*system));
    if (kind == WriterKind::Gro) {
      auto columns = kelm::structure::structure_gro_name_columns(structure_of_system(*system));
      if (!columns) return core::traj_fail(core::TrajError::invalid(columns.error().message()));
      m.gro_columns = std::make_shared<const std::string>(std::move(*columns));
    }
  }
  return staged_writer(kind, path,
                       [m](const std::string& at) -> TrajResult<std::unique_ptr<TrajectoryWriter>> {
                         auto w = writer_at(m, at);
                         if (!w) return w;
                         return std::unique_ptr<TrajectoryWriter>(
                             std::make_unique<ExtrasChecked>(std::move(*w)));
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

core::FrameBox py_check_box_args(PyObject* box_lengths, PyObject* box_matrix, bool* marked_none) {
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
    // The row read_chunk gives a frame without a box: a frame without one.
    if (no_box_row(rows)) {
      if (marked_none) *marked_none = true;
      return core::FrameBox::none();
    }
    return core::FrameBox::triclinic(rows);
  }
  if (box_lengths) {
    auto* l = reinterpret_cast<PyArrayObject*>(box_lengths);
    if (PyArray_NDIM(l) != 1 || PyArray_DIM(l, 0) != 3)
      throw_runtime_error("box_lengths must have shape (3,)");
    const std::array<float, 3> lengths{at(l, 0, 0), at(l, 1, 0), at(l, 2, 0)};
    if (no_box_row(lengths)) {
      if (marked_none) *marked_none = true;
      return core::FrameBox::none();
    }
    return core::FrameBox::orthorhombic(lengths[0], lengths[1], lengths[2]);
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
