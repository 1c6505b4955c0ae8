/*
 * Turns the centres of atom groups into one row of numbers per frame. A plan is configured through
 * its public fields, then init checks it against the System, process_chunk runs once per block of
 * frames, and finalize hands over the collected values. Results build up across chunks, so chunks
 * must arrive in frame order for rows to match frames. Plans that join groups also offer
 * io_selection; a reader that honours it passes chunks holding just those atoms to
 * process_chunk_selected, where positions in the chunk no longer equal atom indices.
 */
#pragma once
// Angle, dihedral and vector plans between group centres, the dihedral RMS
// deviation from reference values, and the centre plans.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

// Angle at the centre of sel_b between the centres of sel_a and sel_c.
struct AnglePlan : PlanDefaults {
  // sel_b is the vertex: exchanging sel_a and sel_c leaves the angle unchanged, exchanging either
  // with sel_b does not.
  core::Selection sel_a, sel_b, sel_c;
  // One value per frame, so the length is also the frame count and no separate counter is kept.
  std::vector<float> values;
  bool mass_weighted = false;
  PbcMode pbc = PbcMode::None;
  bool degrees = true;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
};

// Dihedral through the centres of sel_a .. sel_d in chain order.
struct DihedralPlan : PlanDefaults {
  // The order matters: reading the chain backwards (d, c, b, a) gives the same dihedral, but other
  // reorderings measure a different one.
  core::Selection sel_a, sel_b, sel_c, sel_d;
  std::vector<float> values;
  bool mass_weighted = false;
  PbcMode pbc = PbcMode::None;
  bool degrees = true;
  bool range360 = false;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  std::vector<float> masses_;
};

// N groups per measure (3: angles, 4: dihedrals), one matrix column each;
// reads only the atoms of the groups.
template <std::size_t N>
struct MultiGroupPlan : PlanDefaults {
  // The position of a measure in this list is its column in the result, so reordering it reorders
  // the output.
  std::vector<std::array<core::Selection, N>> groups;
  // For each group, positions within io_indices rather than atom indices. With groups {5, 7} and
  // {7, 9}, a first-seen union is {5, 7, 9} and the local lists are {0, 1} and {1, 2}.
  std::vector<std::array<std::vector<std::uint32_t>, N>> group_local;
  std::vector<std::uint32_t> io_indices;
  std::vector<float> io_masses, values;
  // Counted separately because the length of values cannot give the number of rows when there are
  // no groups.
  std::uint64_t n_frames = 0;
  bool selected_io = false;
  bool mass_weighted = false;
  PbcMode pbc = PbcMode::None;
  bool degrees = true;
  bool range360 = false;  // dihedrals only

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // The span points into io_indices, so that vector must stay unchanged while a reader uses it.
  // With selected_io off or no atoms listed, the answer is none and whole frames are read.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (selected_io && !io_indices.empty()) return std::span<const std::uint32_t>(io_indices);
    return std::nullopt;
  }
  // Auto counts too: it needs each frame's box to tell whether there is an image to take.
  bool needs_box() const { return pbc != PbcMode::None; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  // Shared by both chunk entry points. The flag says which indexing the chunk uses: positions in
  // the union when selected, atom indices when whole frames were read; coordinates and masses must
  // follow the same choice.
  core::TrajResult<void> run_frames(const core::FrameChunk& chunk, bool selected);
  std::vector<float> full_masses_;
};

// An empty derived struct is still a distinct type, so each measure can be told apart at compile
// time while the template keeps the one implementation.
struct MultiAnglePlan : MultiGroupPlan<3> {};
struct MultiDihedralPlan : MultiGroupPlan<4> {};
// The multi-dihedral measure behind its own class (no frame indices).
struct PermuteDihedralsPlan : MultiGroupPlan<4> {};

MultiAnglePlan multi_angle_plan_configure(std::vector<std::array<core::Selection, 3>> triplets,
                                          bool mass_weighted, PbcMode pbc, bool degrees);
MultiDihedralPlan multi_dihedral_plan_configure(std::vector<std::array<core::Selection, 4>> groups,
                                                bool mass_weighted, PbcMode pbc, bool degrees,
                                                bool range360);
PermuteDihedralsPlan permute_dihedrals_plan_configure(
    std::vector<std::array<core::Selection, 4>> groups, bool mass_weighted, PbcMode pbc,
    bool degrees, bool range360);

// RMS over dihedrals of each one's periodic difference from its reference.
struct DihedralRmsPlan : PlanDefaults {
  std::vector<std::array<core::Selection, 4>> groups;
  // The difference is periodic: 170 against a reference of -170 degrees counts as 20, not 340.
  // With a second dihedral that matches exactly, the frame's value is sqrt((400 + 0) / 2), about
  // 14.1.
  std::vector<float> values;
  // Empty optional means no reference has been taken yet, which differs from a reference holding
  // no dihedrals. In FirstFrame mode it can only be filled once coordinates arrive.
  std::optional<std::vector<float>> reference_values;
  bool mass_weighted = false;
  PbcMode pbc = PbcMode::None;
  bool degrees = true;
  bool range360 = false;
  ReferenceMode reference = ReferenceMode::Topology;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  // Const, so it cannot write to scratch_ itself; the caller supplies the buffer, which lets one
  // routine serve both the reference and the running frames.
  core::TrajResult<void> dihedrals_of(const core::FrameChunk& chunk, std::size_t f,
                                      std::vector<float>& out) const;
  std::vector<float> masses_, scratch_;
};
DihedralRmsPlan dihedral_rms_plan_configure(std::vector<std::array<core::Selection, 4>> groups,
                                            ReferenceMode reference, bool mass_weighted,
                                            PbcMode pbc, bool degrees, bool range360);

// centre(sel_b) - centre(sel_a) per frame (Matrix, 3 columns).
struct VectorPlan : PlanDefaults {
  // The sign follows the order: centres at x = 1 for sel_a and x = 4 for sel_b give +3, and
  // swapping them gives -3.
  core::Selection sel_a, sel_b;
  std::vector<std::uint32_t> io_indices, a_local, b_local;
  std::vector<float> values;
  std::uint64_t n_frames = 0;
  // Weighted by default, unlike the angle and dihedral plans above and VectorCommand below.
  bool mass_weighted = true;
  // A minimum image can reverse a component: a difference of 8 in a box of length 10 becomes 8 -
  // round(0.8) * 10 = -2.
  PbcMode pbc = PbcMode::None;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  // There is no switch here: selected reads are offered as soon as io_indices holds an atom.
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (io_indices.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_indices);
  }
  bool needs_box() const { return pbc == PbcMode::Orthorhombic; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();
};

// One vector command: a group's centre, or the vector between two centres.
struct VectorCommand {
  struct Center {
    core::Selection group;
    bool mass_weighted = false;
  };
  struct Between {
    core::Selection group_a, group_b;
    bool mass_weighted = false;
    PbcMode pbc = PbcMode::None;
  };
  // Holds exactly one alternative; a default-made command is a Center with an empty group.
  std::variant<Center, Between> value;
};

struct MultiVectorPlan : PlanDefaults {
  // A command resolved to positions in the shared io_indices. For a plain centre, between is false
  // and only one group is needed.
  struct Local {
    std::vector<std::uint32_t> a, b;
    bool between = false;
    bool mass_weighted = false;
    PbcMode pbc = PbcMode::None;
  };
  std::vector<VectorCommand> commands;
  std::vector<std::uint32_t> io_indices;
  std::vector<Local> local_commands;
  std::vector<float> values;
  std::uint64_t n_frames = 0;
  // One answer for the whole plan, since commands carry their own pbc but share the frames that
  // are read.
  bool uses_pbc = false;

  void set_frame_hint(std::optional<std::size_t> hint);
  core::TrajResult<void> init(const core::System& sys, Device dev);
  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (io_indices.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(io_indices);
  }
  bool needs_box() const { return uses_pbc; }
  bool needs_time() const { return false; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_frames(const core::FrameChunk& chunk, const core::System& sys);
};
MultiVectorPlan multi_vector_plan_configure(std::vector<VectorCommand> commands);

// Centre of a selection per frame (Matrix, 3 columns): mass-weighted or plain.
struct CenterPlan : PlanDefaults {
  core::Selection selection;
  std::vector<float> out;
  std::uint64_t n_frames = 0;

  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 protected:
  // Protected, with no default constructor, so a plan must be made through a derived type that
  // fixes the weighting.
  explicit CenterPlan(bool weighted) : weighted_(weighted) {}
  bool weighted_;
  std::vector<float> masses_;
};
struct CenterOfMassPlan : CenterPlan {
  CenterOfMassPlan() : CenterPlan(true) {}
};
struct CenterOfGeometryPlan : CenterPlan {
  CenterOfGeometryPlan() : CenterPlan(false) {}
};

// Checks the plan interface at compile time, so a missing or mismatched method fails here instead
// of where the plan is used.
static_assert(AnalysisPlan<AnglePlan>);
static_assert(AnalysisPlan<DihedralPlan>);
static_assert(AnalysisPlan<MultiAnglePlan>);
static_assert(AnalysisPlan<MultiDihedralPlan>);
static_assert(AnalysisPlan<PermuteDihedralsPlan>);
static_assert(AnalysisPlan<DihedralRmsPlan>);
static_assert(AnalysisPlan<VectorPlan>);
static_assert(AnalysisPlan<MultiVectorPlan>);
static_assert(AnalysisPlan<CenterOfMassPlan>);
static_assert(AnalysisPlan<CenterOfGeometryPlan>);

}  // namespace sylo::engine
