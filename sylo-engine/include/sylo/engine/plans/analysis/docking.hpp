#pragma once
// Docking interactions: per frame, the non-covalent contacts between a
// receptor and a ligand selection as event rows (frame, receptor atom,
// ligand atom, kind code, distance, strength). Atom pairs give hydrogen
// bonds, hydrophobic and close contacts, clashes, halogen bonds and metal
// coordination; charge groups and aromatic rings, typed once per run from
// names, elements and residue names, give salt bridges, cation-pi and pi-pi.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

enum class DockingEventKind : std::uint8_t {
  HydrogenBond = 1,
  Hydrophobic = 2,
  CloseContact = 3,
  Clash = 4,
  SaltBridge = 5,
  HalogenBond = 6,
  MetalCoordination = 7,
  CationPi = 8,
  PiPi = 9,
};

struct DockingAtomClass {
  std::int32_t resid = 0;
  std::uint32_t chain = 0;
  bool donor = false, acceptor = false, hydrophobic = false, halogen = false, metal = false;
  bool positive = false, negative = false, aromatic = false, hydrogen = false;
};

struct DockingRing {
  std::vector<std::uint32_t> atoms;  // ascending
  std::array<float, 3> centroid{}, normal{};
  float radius = 0.0f;
  bool receptor_side = false;
};

struct DockingChargeGroup {
  std::vector<std::uint32_t> atoms;  // ascending, except a carboxylate stored as O then OXT
  std::array<float, 3> centroid{};
  bool positive = false;
  bool receptor_side = false;
};

// Residues are told apart by (chain, resid) alone.
using DockingResidueKey = std::uint64_t;
inline DockingResidueKey docking_residue_key(std::uint32_t chain, std::int32_t resid) noexcept {
  return (static_cast<std::uint64_t>(chain) << 32) | static_cast<std::uint32_t>(resid);
}

// Element symbol used for typing: from the element text when it has
// letters, else the one name guesser's (core::guess_element: "X" for a
// name no table knows, the empty text for a site), upper case, two-letter
// symbols only for halogens and metals; "C" for a name without a letter.
std::string docking_element_symbol(std::string_view element, std::string_view name,
                                   std::string_view resname = {}, bool alone_in_residue = false);

// One class per System atom, in index order.
std::vector<DockingAtomClass> docking_classify_atoms(const core::System& sys);

// Aromatic rings and charge groups of the residues holding receptor or
// ligand atoms; residues are visited by ascending lowest atom index, each
// wholly on the side of its lowest atom. Indices must lie below the atom count.
std::pair<std::vector<DockingRing>, std::vector<DockingChargeGroup>> docking_build_groups(
    const core::System& sys, std::span<const DockingAtomClass> classes,
    std::span<const std::uint32_t> receptor, std::span<const std::uint32_t> ligand);

struct DockingPlan : PlanDefaults {
  core::Selection receptor;
  core::Selection ligand;
  std::vector<DockingAtomClass> atom_classes;
  std::vector<DockingRing> rings;
  std::vector<DockingChargeGroup> charge_groups;
  std::vector<float> events;  // six values per event
  std::unordered_map<DockingResidueKey, std::vector<std::uint32_t>> hydrogens_by_residue;
  double close_contact_cutoff = 4.0;
  double hydrophobic_cutoff = 4.0;
  double hydrogen_bond_cutoff = 3.5;
  double clash_cutoff = 2.5;
  double salt_bridge_cutoff = 5.5;
  double halogen_bond_cutoff = 5.5;
  double metal_coordination_cutoff = 3.5;
  double cation_pi_cutoff = 6.0;
  double pi_pi_cutoff = 7.5;
  double hbond_min_angle_deg = 120.0;
  double donor_hydrogen_cutoff = 1.25;
  double length_scale = 1.0;
  std::uint64_t max_events_per_frame = 20000;
  std::uint64_t frames_seen = 0;
  bool allow_missing_hydrogen = true;

  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> process_frame(std::span<const core::Float4> x, float frame);
  void group_geometry(std::span<const core::Float4> x);
  void append(float frame, std::uint32_t r, std::uint32_t l, DockingEventKind kind, double d,
              double strength);

  double pair_reach_ = 0.0;  // no atom-pair event lies beyond this scaled distance
  core::CellList ligand_cells_;
  std::vector<std::uint32_t> candidates_;
};

// Builds a plan from the selections and the four contact cutoffs, checked in
// the order: receptor, ligand non-empty; each cutoff finite and positive
// (clash may be 0); hydrophobic, hydrogen-bond and clash cutoffs no larger
// than the close-contact cutoff.
core::TrajResult<DockingPlan> docking_plan_new(core::Selection receptor, core::Selection ligand,
                                               double close_contact_cutoff,
                                               double hydrophobic_cutoff,
                                               double hydrogen_bond_cutoff, double clash_cutoff);

// One hydrogen-bond orientation: whether the donor has an attached hydrogen
// of its residue (within donor_hydrogen_cutoff), and whether the best
// donor-H...acceptor angle reaches hbond_min_angle_deg, with its score.
struct DockingHbond {
  bool attached = false;
  bool accepted = false;
  double score = 0.0;
};
DockingHbond docking_hbond_geometry(std::uint32_t donor, std::uint32_t acceptor,
                                    std::span<const core::Float4> x, const DockingPlan& plan);

static_assert(AnalysisPlan<DockingPlan>);

}  // namespace sylo::engine
