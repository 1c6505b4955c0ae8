#pragma once
// Backbone hydrogen bonds (Kabsch–Sander electrostatic model) and the DSSP
// secondary-structure assignment built on them, plus the two plans that
// report them per frame: the energy matrix and the per-residue codes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// One protein residue. Atom fields index the coordinate block handed to the
// analysis (full atom table, or positions in the backbone list once remapped).
struct BackboneResidue {
  std::optional<std::uint32_t> n, h, ca, c, o;
  std::optional<std::uint32_t> prev, next;  // positions in the residue list
  std::uint64_t fragment = 0;
  std::int32_t resid = 0;
  std::uint32_t chain = 0;
  bool is_proline = false;
};

// Secondary-structure codes (engine numbering).
enum SsCode : std::uint8_t {
  kSsNone = 0,
  kSsAlpha,
  kSsBridge,
  kSsExtended,
  kSs310,
  kSsPi,
  kSsTurn,
  kSsBend
};

using OptVec3 = std::optional<core::Vec3d>;
using OptF64 = std::optional<double>;

// Per-frame record, reused from frame to frame.
struct SecondaryStructureFrame {
  std::vector<OptVec3> n_pos, h_pos, ca_pos, c_pos, o_pos;
  std::vector<OptF64> phi, psi, rama_alpha_d2, hb3, hb4, hb5;
  std::vector<double> energy;       // n x n, row = acceptor (C=O), column = donor (N-H)
  std::vector<std::uint8_t> hbond;  // energy < -0.5
  std::vector<std::uint8_t> turn3, turn4, turn5;
  std::vector<std::uint8_t> codes;
};

struct BackboneResidues {
  std::vector<BackboneResidue> residues;
  std::vector<std::string> labels;
};

// Runs [begin, end) of consecutive atoms sharing chain, residue id and
// residue name, kept when the selection is empty or touches the run.
std::vector<std::pair<std::size_t, std::size_t>> selected_residue_runs(
    const core::System& sys, const core::Selection& selection);

BackboneResidues build_backbone_residues(const core::System& sys, const core::Selection& selection);
std::vector<std::uint32_t> backbone_atom_indices(std::span<const BackboneResidue> residues);
BackboneResidues remap_residues_to_selection(std::span<const BackboneResidue> residues,
                                             std::span<const std::string> labels,
                                             std::span<const std::uint32_t> backbone);
// How much of the record a frame fills. Everything; or no energies (only
// the bond flags, with pairs that provably cannot bond skipped, energy left
// empty); or, further, no dihedrals and O-N distances (codes alone).
enum class FrameDetail : std::uint8_t { Everything, NoEnergies, CodesOnly };

void reset_frame_analysis(SecondaryStructureFrame& rec, std::size_t n);
void analyse_frame(std::span<const BackboneResidue> residues, const core::FrameChunk& chunk,
                   std::size_t frame, SecondaryStructureFrame& rec,
                   FrameDetail detail = FrameDetail::Everything);
SecondaryStructureFrame analyse_frame_fresh(std::span<const BackboneResidue> residues,
                                            const core::FrameChunk& chunk, std::size_t frame);
std::vector<std::uint8_t> helical_residue_flags(std::span<const BackboneResidue> residues,
                                                const SecondaryStructureFrame& rec);
std::optional<double> helix_ellipticity_weight(double phi, double psi);

// Fails when the plan covers residues but none holds N, CA and C (waters,
// ligands): their labels would read as assigned structure.
core::TrajResult<void> require_backbone(std::string_view tag, const core::Selection& selection,
                                        std::span<const BackboneResidue> residues);

// What the energy and DSSP plans share: lists, checks and the frame loop.
// Derived provides `tag` (message prefix) and `append_frame()`, which adds
// the result held in frame_record to its output.
template <class Derived>
struct BackbonePlan : PlanDefaults {
  core::Selection selection;
  std::vector<BackboneResidue> residues;
  std::vector<std::string> labels;
  std::vector<BackboneResidue> local_residues;
  std::vector<std::string> local_labels;
  std::vector<std::uint32_t> backbone_atoms;
  SecondaryStructureFrame frame_record;
  std::size_t frames = 0;

  std::optional<std::span<const std::uint32_t>> io_selection() const {
    if (residues.empty()) return std::nullopt;
    return std::span<const std::uint32_t>(backbone_atoms);
  }
  core::TrajResult<void> init(const core::System& sys, Device) {
    static_cast<Derived*>(this)->output.clear();
    frames = 0;
    if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
    auto built = build_backbone_residues(sys, selection);
    residues = std::move(built.residues);
    labels = std::move(built.labels);
    backbone_atoms = backbone_atom_indices(residues);
    auto local = remap_residues_to_selection(residues, labels, backbone_atoms);
    local_residues = std::move(local.residues);
    local_labels = std::move(local.labels);
    return require_backbone(Derived::tag, selection, residues);
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
    if (!residues.empty()) frame_loop(residues, chunk);
    return {};
  }
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> sel,
                                                const core::System&, Device) {
    if (residues.empty()) return {};
    const std::string tag = Derived::tag;
    if (!std::ranges::equal(sel, backbone_atoms))
      return core::traj_fail(core::TrajError::mismatch(
          tag + " selected chunk does not match expected backbone selection"));
    if (chunk.n_atoms != backbone_atoms.size())
      return core::traj_fail(core::TrajError::mismatch(
          tag + " selected chunk atom count does not match backbone selection"));
    frame_loop(local_residues, chunk);
    return {};
  }

 private:
  void frame_loop(std::span<const BackboneResidue> res, const core::FrameChunk& chunk) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      analyse_frame(res, chunk, f, frame_record, Derived::detail);
      static_cast<Derived*>(this)->append_frame();
      ++frames;
    }
  }
};

// Per frame the energy matrix, narrowed to 32-bit floats.
struct KabschSanderPlan : BackbonePlan<KabschSanderPlan> {
  static constexpr const char* tag = "kabsch_sander";
  static constexpr FrameDetail detail = FrameDetail::Everything;
  std::vector<float> output;
  void append_frame();
  core::TrajResult<PlanOutput> finalize();
};

// Per frame the code of each residue.
struct DsspPlan : BackbonePlan<DsspPlan> {
  static constexpr const char* tag = "dssp";
  static constexpr FrameDetail detail = FrameDetail::CodesOnly;
  std::vector<std::uint8_t> output;
  void append_frame();
  core::TrajResult<PlanOutput> finalize();
};

static_assert(AnalysisPlan<KabschSanderPlan>);
static_assert(AnalysisPlan<DsspPlan>);

}  // namespace sylo::engine
