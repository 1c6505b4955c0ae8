/*
 * Shared helpers for the geometry plans: index layouts, bounds checks, mass lookup, per-frame
 * periodic box data and group centers. Plans are expected to check indices before using the center
 * functions, which read rows unchecked and are noexcept. Atoms without a mass entry generally
 * count as weight 1, except where the caller supplies the padding value. Failures come back as
 * TrajResult errors that callers pass on.
 */
#include "sylo/engine/plans/geometry/common.hpp"

#include <fmt/format.h>

#include "sylo/core/source.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/engine/mass_notice.hpp"

namespace sylo::engine {

// Translates atom indices into positions in a combined list that holds each atom once. Adding {7,
// 3} and then {3, 9} leaves io_ as 7, 3, 9 and returns {0, 1} and {1, 2}. Repeats within a group
// stay in the returned list, so its length equals the group's.
std::vector<std::uint32_t> GroupLayoutBuilder::add(std::span<const std::uint32_t> group) {
  std::vector<std::uint32_t> local;
  local.reserve(group.size());
  for (const std::uint32_t a : group) {
    // The size is read before the push, so it is exactly the position a new atom will get.
    auto [it, fresh] = pos_.try_emplace(a, static_cast<std::uint32_t>(io_.size()));
    if (fresh) io_.push_back(a);
    local.push_back(it->second);
  }
  return local;
}

std::vector<float> masses_of(const core::System& sys, std::span<const std::uint32_t> indices) {
  const auto& m = sys.atoms.mass;
  std::vector<float> out;
  out.reserve(indices.size());
  for (const std::uint32_t a : indices) out.push_back(a < m.size() ? m[a] : 1.0f);
  return out;
}

// Fills up to the atom count only, and a mass list that is already longer keeps its length.
std::vector<float> padded_masses(const core::System& sys) {
  std::vector<float> out(sys.atoms.mass.begin(), sys.atoms.mass.end());
  if (out.size() < sys.n_atoms()) out.resize(sys.n_atoms(), 1.0f);
  return out;
}

double group_mass(std::span<const std::uint32_t> indices, std::span<const float> masses,
                  double pad) noexcept {
  double w = 0.0;
  for (const std::uint32_t i : indices)
    w += i < masses.size() ? static_cast<double>(masses[i]) : pad;
  return w;
}

core::TrajError weightless_group(std::string_view plan, const core::Selection& sel,
                                 std::string_view hint) {
  return core::TrajError::invalid(
      fmt::format("{}: selection '{}' weighs 0; {}", plan, core::capped_value(sel.text), hint));
}

// Stops a mass-weighted plan whose selection has zero total weight, which would leave nothing to
// divide by. Unweighted plans and empty selections pass. The massless-atom notice is reached only
// when the total is nonzero.
core::TrajResult<void> refuse_weightless(std::string_view plan, const core::Selection& sel,
                                         const core::System& sys, bool mass_weighted,
                                         std::string_view hint, double pad) {
  if (!mass_weighted || sel.empty()) return {};
  if (group_mass(sel.view(), sys.atoms.mass, pad) == 0.0)
    return core::traj_fail(weightless_group(plan, sel, hint));
  note_massless_atoms(plan, sel.view(), sys, hint);
  return {};
}

core::TrajResult<void> refuse_weightless(std::string_view plan,
                                         std::span<const core::Selection> sels,
                                         const core::System& sys, bool mass_weighted) {
  for (const core::Selection& s : sels)
    if (auto r = refuse_weightless(plan, s, sys, mass_weighted); !r) return r;
  return {};
}

core::TrajResult<void> check_group_bounds(std::span<const std::uint32_t> indices,
                                          std::size_t n_atoms) {
  return core::io_check_selection_bounds(indices, n_atoms);
}

// The first selection is checked before the second, so when both are out of range the error
// concerns a.
core::TrajResult<void> check_pair_bounds(const core::Selection& a, const core::Selection& b,
                                         std::size_t n_atoms) {
  if (auto r = check_group_bounds(a.view(), n_atoms); !r) return r;
  return check_group_bounds(b.view(), n_atoms);
}

// On success out is either null, meaning no lengths apply, or points into store, so store must
// outlive its use. It is nulled first and thus stays null on failure as well.
core::TrajResult<void> pbc_lengths_for(PbcMode pbc, const core::FrameChunk& chunk, std::size_t f,
                                       core::Vec3d& store, const core::Vec3d*& out) {
  out = nullptr;
  if (pbc != PbcMode::Orthorhombic) return {};
  auto l = frame_box_lengths(chunk, f);
  if (!l) return core::traj_fail(std::move(l.error()));
  store = *l;
  out = &store;
  return {};
}

core::TrajResult<FrameImage> pbc_image_for(PbcMode pbc, const core::FrameChunk& chunk,
                                           std::size_t f) {
  if (pbc == PbcMode::None) return FrameImage{};
  if (pbc == PbcMode::Orthorhombic) {
    // The lengths themselves are discarded. The call is made for its error, so an unsuitable box
    // is reported before the image is built.
    if (auto l = frame_box_lengths(chunk, f); !l) return core::traj_fail(std::move(l.error()));
    return FrameImage::of(core::box_along_axes(chunk.frame_box(f)));
  }
  return FrameImage::of(chunk, f);
}

core::TrajResult<void> check_indices_below(std::span<const std::uint32_t> indices,
                                           std::size_t n_atoms, std::string_view message) {
  for (const std::uint32_t i : indices)
    if (i >= n_atoms) return core::traj_fail(core::TrajError::mismatch(std::string(message)));
  return {};
}

// positions index rows of the chunk, and source maps a row back to the atom whose mass applies.
// With positions {1} and source {4, 9}, row 1 is weighted by masses[9]. An empty group yields the
// origin.
core::Vec3d center_of_group_in_selected_frame(const core::FrameChunk& chunk, std::size_t frame,
                                              std::span<const std::uint32_t> positions,
                                              std::span<const std::uint32_t> source,
                                              std::span<const float> masses,
                                              bool mass_weighted) noexcept {
  if (positions.empty()) return {0.0, 0.0, 0.0};
  const auto rows = chunk.frame_coords(frame);
  double sx = 0.0, sy = 0.0, sz = 0.0;
  if (mass_weighted) {
    double w = 0.0;
    for (const std::uint32_t p : positions) {
      // A row with no source or mass entry weighs 1, while a negative or NaN mass fails the
      // comparison and weighs 0.
      double m = 1.0;
      if (p < source.size() && source[p] < masses.size()) {
        const double raw = masses[source[p]];
        m = raw > 0.0 ? raw : 0.0;
      }
      const core::Float4& r = rows[p];
      sx += m * r.x;
      sy += m * r.y;
      sz += m * r.z;
      w += m;
    }
    if (w > 0.0 || std::isnan(w)) return {sx / w, sy / w, sz / w};
    // With no weight at all the result falls back to the plain mean. The reset matters because 0
    // times an infinite coordinate has already made a sum NaN.
    sx = sy = sz = 0.0;
  }
  for (const std::uint32_t p : positions) {
    const core::Float4& r = rows[p];
    sx += r.x;
    sy += r.y;
    sz += r.z;
  }
  const double inv = 1.0 / static_cast<double>(positions.size());
  return {sx * inv, sy * inv, sz * inv};
}

// Masses are indexed by chunk row, so they must be in the chunk's atom order. Unlike the group
// version, a zero total weight returns the origin and not the plain mean.
core::Vec3d center_of_chunk_frame(const core::FrameChunk& chunk, std::size_t frame,
                                  std::span<const float> masses, bool mass_weighted) noexcept {
  const auto rows = chunk.frame_coords(frame);
  double sx = 0.0, sy = 0.0, sz = 0.0, w = 0.0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const double m = mass_weighted ? (j < masses.size() ? masses[j] : 1.0) : 1.0;
    sx += m * rows[j].x;
    sy += m * rows[j].y;
    sz += m * rows[j].z;
    w += m;
  }
  if (rows.empty() || w == 0.0) return {0.0, 0.0, 0.0};
  return {sx / w, sy / w, sz / w};
}

}  // namespace sylo::engine
