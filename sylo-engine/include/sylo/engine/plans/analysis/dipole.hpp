#pragma once
// Group dipoles from partial charges: per-frame dipole vectors, dipole
// alignment (mean unit dipole and squared direction cosines per type),
// the dielectric constant from total-dipole fluctuations, and the current
// plan that runs conductivity and dielectric together.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/conductivity/conductivity.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"

namespace sylo::engine {

// Whole-run buffer of the atoms a plan needs (the union of its groups, in
// ascending order) with the groups renumbered onto it, plus one time per
// frame (the chunk's, or the running frame index).
struct GroupFrameBuffer {
  std::vector<std::uint32_t> atoms;  // system indices buffered per frame
  Groups local;                      // groups over positions in `atoms`
  std::vector<core::Float4> coords;  // frame-major, atoms.size() per frame
  std::vector<core::FrameBox> boxes;
  std::vector<double> times;
  bool missing_box = false;  // a frame came without a box record

  // `frames`, the frame-count hint, reserves the whole run at once.
  void reset(const Groups& groups, std::optional<std::size_t> frames = std::nullopt);
  std::size_t frames() const noexcept { return times.size(); }
  // Full-system chunks only.
  core::TrajResult<void> add(const core::FrameChunk& chunk, std::size_t system_atoms,
                             std::string_view plan);
};

// Per-atom values of the buffered atoms, from a per-system-atom list.
std::vector<double> gather_atoms(std::span<const double> values,
                                 std::span<const std::uint32_t> atoms);

// The point a group's dipole is taken about: its centre of mass or its
// geometric centre (a charged group's dipole depends on it). Groups of one
// atom (group_by atom) take q·r about the origin.
enum class DipoleCenter : std::uint8_t { Mass, Geometry };

class DipoleMomentPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  std::vector<double> charges;
  double length_scale = 1.0;
  DipoleCenter center = DipoleCenter::Mass;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("dipole"); }

 private:
  std::optional<Groups> groups_;
  WholeGroups whole_;
  std::vector<double> weights_;  // per system atom: mass, 1, or 0 (about the origin)
  std::vector<float> dipoles_, times_;
  std::uint64_t frames_ = 0;
};

class DipoleAlignmentPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  std::vector<double> charges;
  double length_scale = 1.0;
  DipoleCenter center = DipoleCenter::Mass;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("dipole alignment"); }

 private:
  std::optional<Groups> groups_;
  GroupFrameBuffer buf_;
  WholeGroups whole_;
  std::vector<double> weights_;  // per buffered atom, as DipoleMomentPlan's
  std::size_t system_atoms_ = 0;
};

// What a dielectric run of `frames` frames over `atoms` buffered atoms can
// allocate: the frame store (reserved at once for a known count, else grown
// by doubling), the per-frame outputs and the per-atom work.
std::uint64_t dielectric_buffer_bytes(std::uint64_t atoms, std::uint64_t frames, bool reserved);

class DielectricPlan : public PlanDefaults {
 public:
  GroupSpec spec;
  std::vector<double> charges;
  double length_scale = 1.0;
  double temperature = 300.0;
  bool make_whole = true;
  std::optional<std::size_t> frame_hint;

  void set_frame_hint(std::optional<std::size_t> h) { frame_hint = h; }
  core::TrajResult<void> dielectric_init(const core::System& sys);
  core::TrajResult<void> dielectric_process_chunk(const core::FrameChunk& chunk);
  core::TrajResult<PlanOutput> dielectric_finalize();
  // What buffering `frames` frames and finalising them can allocate.
  std::uint64_t buffer_bytes(std::size_t frames) const {
    return dielectric_buffer_bytes(buf_.atoms.size(), frames, frame_hint && frames <= *frame_hint);
  }

  core::TrajResult<void> init(const core::System& sys, Device) { return dielectric_init(sys); }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
    return dielectric_process_chunk(chunk);
  }
  core::TrajResult<PlanOutput> finalize() { return dielectric_finalize(); }

  // Names the water residues the run could not cut into waters.
  std::optional<std::string> run_warning() const { return whole_.warning("dielectric"); }

 private:
  std::optional<Groups> groups_;
  GroupFrameBuffer buf_;
  WholeGroups whole_;
  std::vector<double> masses_;
  std::size_t system_atoms_ = 0;
};

// The conductivity and the dielectric constant of one run; its lag
// options' memory budget bounds both.
class CurrentPlan : public PlanDefaults {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "current"; }
  ConductivityPlan conductivity;
  DielectricPlan dielectric;

  void set_frame_hint(std::optional<std::size_t> h) {
    conductivity.set_frame_hint(h);
    dielectric.set_frame_hint(h);
  }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();
  std::optional<std::string> run_warning() const {
    auto w = conductivity.run_warning();
    return w ? w : dielectric.run_warning();
  }

 private:
  std::size_t frames_ = 0;
};

CurrentPlan current_plan_new(core::Selection selection, GroupBy group_by,
                             std::vector<double> charges, double temperature);
void current_plan_set_group_types(CurrentPlan& plan, std::vector<std::uint64_t> group_types);

static_assert(AnalysisPlan<DipoleMomentPlan>);
static_assert(AnalysisPlan<DipoleAlignmentPlan>);
static_assert(AnalysisPlan<DielectricPlan>);
static_assert(AnalysisPlan<CurrentPlan>);

}  // namespace sylo::engine
