#pragma once
// Atom grouping of the transport and correlation plans: groups of a
// selection (per atom, residue, chain or chain+residue) with optional type
// labels, their mass-weighted centres, and centres followed through a run
// with periodic jumps removed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/mass_notice.hpp"
#include "sylo/engine/options.hpp"

namespace sylo::engine {

struct GroupSpec {
  core::Selection selection;
  std::optional<std::vector<std::uint64_t>> group_types;
  GroupBy group_by = GroupBy::Resid;
};

struct Groups {
  std::vector<std::vector<std::size_t>> groups;  // each ascending, non-empty
  std::optional<std::vector<std::uint64_t>> group_types;
};

using Vec3d = std::array<double, 3>;

// Fails (mismatch) on an empty selection, no groups, or a type list whose
// length differs from the group count.
core::TrajResult<Groups> build_groups(const GroupSpec& spec, const core::System& sys);

// What names a group in a result, from its atoms: the segment, chain,
// residue number, residue name and insertion code they share (none where
// they differ), and under GroupBy::Atom the atom's index.
struct GroupLabel {
  std::optional<std::string> segid;
  std::optional<std::string> chain;
  std::optional<std::int32_t> resid;
  std::optional<std::string> resname;
  std::optional<std::string> insertion_code;
  std::optional<std::size_t> atom;
};
std::vector<GroupLabel> group_labels(const Groups& g, GroupBy by, const core::System& sys);

std::vector<std::uint64_t> group_type_ids(const Groups& g);
// Index t counts the groups labelled t; [n_groups] without labels.
std::vector<std::uint64_t> group_type_counts(const Groups& g);
// 1 / mass sum per group, 0 when the sum is not positive.
std::vector<double> group_inverse_masses(const Groups& g, std::span<const double> masses);
// The atom table's masses widened, one per system atom (missing ones 0).
std::vector<double> system_masses(const core::System& sys);

// A group whose masses do not sum to a positive value has its centre at the
// origin, which would read as a measurement, so a run refuses it when it
// starts: the invalid error "{plan}: group {i} of selection '{text}' weighs
// 0; give its atoms masses", plus " or pass group_by='atom'" for plans that
// read atoms' own positions under that grouping.
core::TrajError weightless_group_error(std::string_view plan, const GroupSpec& spec,
                                       std::size_t group, bool atom_route);

// The first group i whose centre is used (used(i)) and weighs nothing
// (inv_masses[i] == 0) fails with weightless_group_error; otherwise the
// used groups' atoms of mass 0 are noted (mass_notice.hpp).
template <class Used>
core::TrajResult<void> refuse_weightless_groups(std::string_view plan, const GroupSpec& spec,
                                                const Groups& g, const core::System& sys,
                                                std::span<const double> inv_masses,
                                                bool atom_route, Used&& used) {
  std::vector<std::uint32_t> atoms;
  for (std::size_t i = 0; i < inv_masses.size(); ++i) {
    if (!used(i)) continue;
    if (inv_masses[i] == 0.0)
      return core::traj_fail(weightless_group_error(plan, spec, i, atom_route));
    if (i < g.groups.size())
      for (std::size_t a : g.groups[i]) atoms.push_back(static_cast<std::uint32_t>(a));
  }
  note_massless_atoms(plan, atoms, sys, atom_route ? "pass group_by='atom'" : "");
  return {};
}

class WholeGroups;

// Centres of one frame: atoms at coords[offset + atom], each group made
// whole in the frame's cell when `whole` is given (WholeGroups::frame).
void group_centers_frame(std::span<const core::Float4> coords, std::size_t offset, const Groups& g,
                         std::span<const double> masses, std::span<const double> inv_masses,
                         double length_scale, std::span<Vec3d> out, WholeGroups* whole = nullptr);
// Centres of every frame of a block, frame-major.
std::vector<Vec3d> group_centers_chunk(std::span<const core::Float4> coords,
                                       std::size_t atoms_per_frame, const Groups& g,
                                       std::span<const double> masses, double length_scale);

struct CenterTrack {
  std::vector<Vec3d> prev_wrapped, current, prev_unwrapped, current_unwrapped;
  bool started = false;
};

CenterTrack center_track_new(std::size_t n_groups);

// Fills track.current for frame f of a chunk. With `direct` (one atom per
// group, in selection order) the centres are those atoms' positions times
// the length scale, read from chunk slot i when the chunk holds just those
// atoms and from atom direct[i] otherwise; without it, the mass-weighted
// centres of whole frames, each group made whole in frame f's cell.
void track_frame_centers(CenterTrack& track, const core::FrameChunk& chunk, std::size_t f,
                         const Groups& g, std::span<const double> masses,
                         std::span<const double> inv_masses, double length_scale,
                         std::optional<std::span<const std::uint32_t>> direct,
                         WholeGroups& whole);

// The cell of one frame, scaled, ready for removing periodic jumps from
// frame-to-frame steps. Orthorhombic: per axis of positive finite length.
// Triclinic: the box vectors with their lengths along the axes of the
// cell's own lower-triangular frame (a along x, b in the xy plane), and the
// cell's nearest image; a cell of zero or non-finite volume is not periodic.
struct JumpCell {
  enum class Kind { None, Orthorhombic, Triclinic } kind = Kind::None;
  std::array<double, 3> len{};
  std::array<bool, 3> periodic{};
  std::array<Vec3d, 3> vec{};    // a, b, c
  std::array<Vec3d, 3> axis{};   // unit x, y, z of the lower-triangular frame
  std::array<double, 3> diag{};  // a_x, b_y, c_z in that frame
  core::MinimumImage image;      // triclinic only
};

JumpCell jump_cell(const core::FrameBox& box, double length_scale);

// Removes the periodic jump from a step d between two frames: orthorhombic
// d - L round(d / L) per axis; triclinic the cell's nearest image of d
// (a step of non-finite length is left alone). Returns whether d changed.
bool remove_periodic_jump(const JumpCell& cell, Vec3d& d);

// The groups' atoms made whole, frame by frame, each molecule of a group on
// its own: a molecule's first atom (in group order) stays where it is stored
// and every other atom is placed at the minimum image
// (remove_periodic_jump) of its step from a parent placed before it. A
// group's molecules are its bond components; its atoms without a bond in
// the group go by their molecule id where the system has ids and no bonds,
// and within that by residue: each water of a water residue (one named as
// water, or one of O and H atoms, two H per O, and massless sites) as one,
// each atom of an ion residue alone, a run of
// amino or nucleic acid residues of one chain as one (another residue
// between two of them, not a water or ion, included), any other residue
// as one. A bonded atom's parent is the atom it is bonded to on the way from
// the molecule's first atom, an unbonded one's the atom before it in the
// molecule (so a protein chain without bonds, however long, stays whole
// where each atom lies within half a box of the one before it). An atom
// whose step needs no image keeps its stored position, so a whole group
// reads exactly as stored, and a frame without a box (or a cell with no
// periodic axis) is taken as stored.
//
// With follow() the molecules of a group of several also follow their own
// motion from one placement to the next: each molecule is moved by the
// lattice vector that puts its first atom at the minimum image of its step
// from its place in the frame before, so the group's centre moves as its
// molecules' unwrapped mean and never jumps when one of them crosses the
// box. Such groups are then placed once per frame, in frame order. A group
// of one molecule is never moved so. Built once per run from the system's
// groups; it serves any groups of the same shape (a plan's gathered copy
// of them too) and allocates nothing per frame.
//
// The waters of a water residue that lists them one after another (the
// same number of atoms each, one O in each) are cut so at once. A water
// residue of O, H and massless sites alone laid out otherwise (all its O
// first, its atoms shuffled) whose atoms are not all bonded is cut by the
// run's first frame: each H and
// massless site goes with the nearest O of its residue (nearest image)
// within 1.3 Å, at most two H to an O. Where no such cut exists, its atoms
// go up to the next O in file order, and warning() names the residue.
class WholeGroups {
 public:
  WholeGroups() = default;
  WholeGroups(const Groups& g, const core::System& sys);

  // The cell of the frame the next placements are in (unscaled lengths).
  void frame(const core::FrameBox& box);
  // The same, with the frame's atoms at coords[offset + atom] for the atoms
  // of `placed` (groups of the same shape): the first such call cuts the
  // water residues that wait for positions (above).
  void frame(const core::FrameBox& box, std::span<const core::Float4> coords, std::size_t offset,
             std::span<const std::vector<std::size_t>> placed);
  // "{plan}: …" naming the water residues the first frame could not cut;
  // none otherwise.
  std::optional<std::string> warning(std::string_view plan) const {
    if (!warning_) return std::nullopt;
    return std::string(plan) + ": " + *warning_;
  }
  bool periodic() const { return cell_.kind != JumpCell::Kind::None; }
  // Groups of several molecules follow their molecules' motion (above).
  void follow() {
    follow_ = true;
    started_.assign(anchor_.size(), 0);
    prev_raw_.assign(anchor_.size(), Vec3d{});
    prev_unwrapped_.assign(anchor_.size(), Vec3d{});
  }
  // Whether group i is moved by follow(), so placed however it is stored.
  bool follows(std::size_t i) const {
    return follow_ && i + 1 < piece_start_.size() && piece_start_[i + 1] - piece_start_[i] > 1;
  }
  // Group i's atoms, in group order, at coords[offset + atom] made whole;
  // the span lives until the next call.
  std::span<const Vec3d> place(std::size_t i, std::span<const std::size_t> atoms,
                               std::span<const core::Float4> coords, std::size_t offset = 0) {
    const std::size_t n = std::min(atoms.size(), pos_.size());
    for (std::size_t k = 0; k < n; ++k) {
      const core::Float4& p = coords[offset + atoms[k]];
      pos_[k] = {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
    }
    if (follows(i) && n == atoms.size()) follow_pieces(i, n);
    if (n < 2 || !periodic() || i + 1 >= start_.size()) return {pos_.data(), n};
    const bool tri = cell_.kind == JumpCell::Kind::Triclinic;
    for (std::size_t s = start_[i]; s < start_[i + 1]; ++s) {
      const auto [k, parent] = steps_[s];
      if (k >= n || parent >= n) continue;
      const Vec3d d{pos_[k][0] - pos_[parent][0], pos_[k][1] - pos_[parent][1],
                    pos_[k][2] - pos_[parent][2]};
      if (tri || !(std::fabs(d[0]) < near_[0] && std::fabs(d[1]) < near_[1] &&
                   std::fabs(d[2]) < near_[2]))
        image_step(k, parent, d);
    }
    return {pos_.data(), n};
  }
  // Whether group i's atoms already lie whole as stored, so that place()
  // would give them back unchanged: each step tested against the cell
  // without a copy (a triclinic cell is left to place()).
  bool stored_whole(std::size_t i, std::span<const std::size_t> atoms,
                    std::span<const core::Float4> coords, std::size_t offset = 0) const {
    if (follows(i)) return false;
    if (atoms.size() < 2 || !periodic() || i + 1 >= start_.size()) return true;
    if (cell_.kind == JumpCell::Kind::Triclinic) return false;
    const std::size_t n = std::min(atoms.size(), pos_.size());
    for (std::size_t s = start_[i]; s < start_[i + 1]; ++s) {
      const auto [k, parent] = steps_[s];
      if (k >= n || parent >= n) continue;
      const core::Float4& a = coords[offset + atoms[k]];
      const core::Float4& b = coords[offset + atoms[parent]];
      if (!(std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x)) < near_[0] &&
            std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y)) < near_[1] &&
            std::fabs(static_cast<double>(a.z) - static_cast<double>(b.z)) < near_[2]))
        return false;
    }
    return true;
  }
  // Calls fn(at, n) with group i's n atoms made whole, atom k at at(k) (a
  // Vec3d): read straight from `coords` where the group lies whole as
  // stored (the usual case, no copy), from place() otherwise. Either way
  // the positions are the same doubles.
  template <class Fn>
  decltype(auto) visit(std::size_t i, std::span<const std::size_t> atoms,
                       std::span<const core::Float4> coords, std::size_t offset, Fn&& fn) {
    if (stored_whole(i, atoms, coords, offset)) {
      const core::Float4* base = coords.data() + offset;
      const std::size_t* index = atoms.data();
      return fn(
          [base, index](std::size_t k) {
            const core::Float4& p = base[index[k]];
            return Vec3d{static_cast<double>(p.x), static_cast<double>(p.y),
                         static_cast<double>(p.z)};
          },
          atoms.size());
    }
    const std::span<const Vec3d> pos = place(i, atoms, coords, offset);
    return fn([pos](std::size_t k) { return pos[k]; }, pos.size());
  }
  std::uint64_t bytes() const noexcept {
    return start_.capacity() * sizeof(std::size_t) + steps_.capacity() * sizeof(steps_[0]) +
           pos_.capacity() * sizeof(Vec3d) +
           (piece_start_.capacity() + anchor_.capacity()) * sizeof(std::uint32_t) +
           piece_of_.capacity() * sizeof(std::uint32_t) + shift_.capacity() * sizeof(Vec3d) +
           started_.capacity() + (prev_raw_.capacity() + prev_unwrapped_.capacity()) * sizeof(Vec3d);
  }
  // The molecules of group i, as their first atoms' positions in the group.
  std::span<const std::uint32_t> molecules(std::size_t i) const {
    if (i + 1 >= piece_start_.size()) return {};
    return std::span<const std::uint32_t>(anchor_).subspan(piece_start_[i],
                                                           piece_start_[i + 1] - piece_start_[i]);
  }

 private:
  struct Waiting;
  // The layout of every group, each water atom with its water's key in
  // `water` (none: the atom-by-atom rule).
  void build(const Groups& g, const core::System& sys, std::span<const std::uint32_t> water);
  // Atom k at the minimum image of its step d from its parent.
  void image_step(std::size_t k, std::size_t parent, Vec3d d);
  // Moves each molecule of group i (pos_ as stored) by the lattice vector
  // its first atom's step since the last frame calls for.
  void follow_pieces(std::size_t i, std::size_t n);

  // Per group, its atoms after the first in placement order: (position in
  // the group, position of its parent); group i's at start_[i]..start_[i+1].
  std::vector<std::size_t> start_;
  std::vector<std::array<std::uint32_t, 2>> steps_;
  std::vector<Vec3d> pos_;  // the largest group
  // Group i's molecules are piece_start_[i]..piece_start_[i+1]: each one's
  // first atom (position in the group); piece_of_ maps a group's flat slot
  // (slot_base_[i] + position) to its molecule within the group.
  std::vector<std::uint32_t> piece_start_, anchor_, piece_of_;
  std::vector<std::size_t> slot_base_;
  bool follow_ = false;
  std::vector<std::uint8_t> started_;
  std::vector<Vec3d> prev_raw_, prev_unwrapped_;  // per molecule
  std::vector<Vec3d> shift_;  // the largest group's molecules
  JumpCell cell_;
  // Per orthorhombic axis, a step shorter than this needs no image (a
  // little under half the length, so the exact rule decides at the edge).
  std::array<double, 3> near_{};
  std::shared_ptr<const Waiting> waiting_;  // waters cut by the first frame
  std::optional<std::string> warning_;
};

// Advances the track by its current centres: the first call starts the
// unwrapped path at them; later calls add the step with its periodic jump
// removed.
void unwrap_group_centers(CenterTrack& track, const core::FrameBox& box, double length_scale);

}  // namespace sylo::engine
