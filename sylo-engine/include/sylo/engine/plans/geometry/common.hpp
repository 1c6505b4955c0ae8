#pragma once
// Shared ground of the geometry plans: periodic and reference options, the
// 64-bit orthorhombic minimum image, the selected-atom layout of plans that
// join many groups, and the centre of a group in a selected chunk.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sylo/core/box.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"

namespace sylo::engine {

// Auto: the minimum image in each frame's own box, of any shape; none for a
// frame without one.
enum class PbcMode : std::uint8_t { None = 0, Orthorhombic = 1, Auto = 2 };
enum class ReferenceMode : std::uint8_t { Topology = 0, FirstFrame = 1 };

inline PbcMode pbc_mode(bool orthorhombic) noexcept {
  return orthorhombic ? PbcMode::Orthorhombic : PbcMode::None;
}

// The selection's indices for selected reads, or none for an empty
// selection (whole frames then, from which nothing is picked).
inline std::optional<std::span<const std::uint32_t>> selected_reads(const core::Selection& s) {
  if (s.empty()) return std::nullopt;
  return s.view();
}

// Lengths of frame f's box, or the mismatch "orthorhombic box required for PBC".
inline core::TrajResult<core::Vec3d> frame_box_lengths(const core::FrameChunk& chunk,
                                                       std::size_t f) {
  return core::box_orthorhombic_lengths(chunk.frame_box(f));
}

// Frame f's box lengths into `store` and `out` when pbc is on; `out` stays
// null otherwise. Fails as frame_box_lengths does.
core::TrajResult<void> pbc_lengths_for(PbcMode pbc, const core::FrameChunk& chunk, std::size_t f,
                                       core::Vec3d& store, const core::Vec3d*& out);

// The image frame f asks for under pbc: none for None (and for Auto on a
// frame without a box), the box lengths for Orthorhombic (failing as
// frame_box_lengths does on any other box), the frame's cell for Auto.
core::TrajResult<FrameImage> pbc_image_for(PbcMode pbc, const core::FrameChunk& chunk,
                                           std::size_t f);

// d_k - L_k * round(d_k / L_k) (halves away from zero) on axes with L_k > 0.
inline void wrap_orthorhombic(core::Vec3d& d, const core::Vec3d& l) noexcept {
  for (int k = 0; k < 3; ++k)
    if (l[k] > 0.0) d[k] -= std::round(d[k] / l[k]) * l[k];
}

inline core::Vec3d sub3(const core::Vec3d& a, const core::Vec3d& b) noexcept {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline double norm3(const core::Vec3d& d) noexcept {
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Per-atom difference q - p taken in 32-bit floats, then widened.
inline core::Vec3d f32_diff(const core::Float4& p, const core::Float4& q) noexcept {
  return {static_cast<double>(q.x - p.x), static_cast<double>(q.y - p.y),
          static_cast<double>(q.z - p.z)};
}

// Union of many atom groups in first-seen order, and each group's positions
// in it (repeats kept).
class GroupLayoutBuilder {
 public:
  std::vector<std::uint32_t> add(std::span<const std::uint32_t> group);
  std::vector<std::uint32_t> take_indices() { return std::move(io_); }
  const std::vector<std::uint32_t>& indices() const noexcept { return io_; }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> pos_;
  std::vector<std::uint32_t> io_;
};

// Mass of each listed atom, 1.0 where the index lies beyond the mass column.
std::vector<float> masses_of(const core::System& sys, std::span<const std::uint32_t> indices);
// The mass column padded with 1.0 up to the atom count: whole-frame plans
// index it by atom.
std::vector<float> padded_masses(const core::System& sys);

// Sum of the listed atoms' masses in list order, as the centre routines sum
// them; an atom beyond the mass column weighs `pad`.
double group_mass(std::span<const std::uint32_t> indices, std::span<const float> masses,
                  double pad = 1.0) noexcept;

// A mass-weighted centre of atoms whose masses sum to 0 would be the origin
// and read as a measurement, so a run refuses the group when it starts: the
// invalid error "{plan}: selection '{text}' weighs 0; {hint}", the hint naming
// the switch that drops the weights.
inline constexpr std::string_view kUnweightedHint = "pass mass_weighted=False";
core::TrajError weightless_group(std::string_view plan, const core::Selection& sel,
                                 std::string_view hint = kUnweightedHint);

// Fails with weightless_group when weighting is on and the selection holds
// atoms whose System masses sum to 0; an empty group keeps its own rule.
// Otherwise, under weighting, notes its atoms of mass 0 (mass_notice.hpp).
core::TrajResult<void> refuse_weightless(std::string_view plan, const core::Selection& sel,
                                         const core::System& sys, bool mass_weighted,
                                         std::string_view hint = kUnweightedHint,
                                         double pad = 1.0);
// The same for each selection in turn.
core::TrajResult<void> refuse_weightless(std::string_view plan,
                                         std::span<const core::Selection> sels,
                                         const core::System& sys, bool mass_weighted);

// Fails with "selection index {} out of bounds for trajectory with {} atoms"
// for the first index not below n_atoms.
core::TrajResult<void> check_group_bounds(std::span<const std::uint32_t> indices,
                                          std::size_t n_atoms);

// check_group_bounds of both selections, a first.
core::TrajResult<void> check_pair_bounds(const core::Selection& a, const core::Selection& b,
                                         std::size_t n_atoms);

// Fails with the mismatch "<message>" unless every index is below n_atoms.
core::TrajResult<void> check_indices_below(std::span<const std::uint32_t> indices,
                                           std::size_t n_atoms, std::string_view message);

// Centre of a group in a chunk read for a selection: `positions` index the
// chunk's atoms, `source` maps a position to its atom, `masses` is indexed by
// atom. Weights are masses clamped below at 0 (1.0 where no mass is known);
// with all weights 0 the plain mean is used.
core::Vec3d center_of_group_in_selected_frame(const core::FrameChunk& chunk, std::size_t frame,
                                              std::span<const std::uint32_t> positions,
                                              std::span<const std::uint32_t> source,
                                              std::span<const float> masses,
                                              bool mass_weighted) noexcept;

// Centre of all atoms of frame f of a selected chunk; masses[j] weighs atom
// j (1.0 beyond the list). Zero weight sum or no atoms: the origin.
core::Vec3d center_of_chunk_frame(const core::FrameChunk& chunk, std::size_t frame,
                                  std::span<const float> masses, bool mass_weighted) noexcept;

}  // namespace sylo::engine
