#include "sylo/engine/plans/analysis/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "sylo/core/source.hpp"

namespace sylo::engine {

namespace {

using core::TrajError;
using core::traj_fail;

template <class Key, class KeyOf>
std::vector<std::vector<std::size_t>> group_by_key(std::span<const std::uint32_t> sel, KeyOf key_of) {
  std::map<Key, std::vector<std::size_t>> by;
  for (std::uint32_t a : sel) by[key_of(a)].push_back(a);
  std::vector<std::vector<std::size_t>> out;
  out.reserve(by.size());
  for (auto& [k, atoms] : by) out.push_back(std::move(atoms));
  return out;
}

}  // namespace

core::TrajResult<Groups> build_groups(const GroupSpec& spec, const core::System& sys) {
  const auto sel = spec.selection.view();
  if (sel.empty()) return traj_fail(TrajError::mismatch("empty selection for grouping"));
  if (auto r = core::io_check_selection_bounds(sel, sys.n_atoms()); !r) return traj_fail(r.error());
  const auto& t = sys.atoms;
  auto resid = [&](std::uint32_t a) { return a < t.resid.size() ? t.resid[a] : 0; };
  auto chain = [&](std::uint32_t a) { return a < t.chain.size() ? t.chain[a] : 0u; };
  Groups g;
  switch (spec.group_by) {
    case GroupBy::Atom:
      g.groups.reserve(sel.size());
      for (std::uint32_t a : sel) g.groups.push_back({a});
      break;
    case GroupBy::Resid:
      g.groups = group_by_key<std::int32_t>(sel, resid);
      break;
    case GroupBy::Chain:
      g.groups = group_by_key<std::uint32_t>(sel, chain);
      break;
    case GroupBy::ResidChain:
      g.groups = group_by_key<std::pair<std::uint32_t, std::int32_t>>(
          sel, [&](std::uint32_t a) { return std::pair{chain(a), resid(a)}; });
      break;
  }
  if (g.groups.empty()) return traj_fail(TrajError::mismatch("no groups produced"));
  if (spec.group_types) {
    if (spec.group_types->size() != g.groups.size())
      return traj_fail(TrajError::mismatch("group_types length does not match group count"));
    g.group_types = spec.group_types;
  }
  return g;
}

std::vector<std::uint64_t> group_type_ids(const Groups& g) {
  if (g.group_types) return *g.group_types;
  return std::vector<std::uint64_t>(g.groups.size(), 0);
}

std::vector<std::uint64_t> group_type_counts(const Groups& g) {
  if (!g.group_types) return {static_cast<std::uint64_t>(g.groups.size())};
  std::uint64_t top = 0;
  for (std::uint64_t t : *g.group_types) top = std::max(top, t);
  std::vector<std::uint64_t> counts(g.group_types->empty() ? 1 : static_cast<std::size_t>(top) + 1, 0);
  for (std::uint64_t t : *g.group_types) ++counts[static_cast<std::size_t>(t)];
  return counts;
}

std::vector<double> group_inverse_masses(const Groups& g, std::span<const double> masses) {
  std::vector<double> inv(g.groups.size(), 0.0);
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    double s = 0.0;
    for (std::size_t a : g.groups[i]) s += a < masses.size() ? masses[a] : 0.0;
    inv[i] = s > 0.0 ? 1.0 / s : 0.0;
  }
  return inv;
}

std::vector<double> system_masses(const core::System& sys) {
  std::vector<double> m(sys.n_atoms(), 0.0);
  const auto& col = sys.atoms.mass;
  for (std::size_t i = 0; i < m.size() && i < col.size(); ++i) m[i] = static_cast<double>(col[i]);
  return m;
}

void group_centers_frame(std::span<const core::Float4> coords, std::size_t offset, const Groups& g,
                         std::span<const double> masses, std::span<const double> inv_masses,
                         double length_scale, std::span<Vec3d> out) {
  const std::size_t n = std::min(out.size(), g.groups.size());
  for (std::size_t i = 0; i < n; ++i) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t a : g.groups[i]) {
      const core::Float4& p = coords[offset + a];
      const double m = masses[a];
      sx += m * static_cast<double>(p.x);
      sy += m * static_cast<double>(p.y);
      sz += m * static_cast<double>(p.z);
    }
    const double k = inv_masses[i] * length_scale;
    out[i] = {sx * k, sy * k, sz * k};
  }
}

std::vector<Vec3d> group_centers_chunk(std::span<const core::Float4> coords, std::size_t atoms_per_frame,
                                       const Groups& g, std::span<const double> masses, double length_scale) {
  if (atoms_per_frame == 0) return {};
  const std::size_t frames = coords.size() / atoms_per_frame;
  const std::vector<double> inv = group_inverse_masses(g, masses);
  std::vector<Vec3d> out(frames * g.groups.size());
  for (std::size_t f = 0; f < frames; ++f)
    group_centers_frame(coords, f * atoms_per_frame, g, masses, inv, length_scale,
                        std::span<Vec3d>(out).subspan(f * g.groups.size(), g.groups.size()));
  return out;
}

void track_frame_centers(CenterTrack& track, const core::FrameChunk& chunk, std::size_t f, const Groups& g,
                         std::span<const double> masses, std::span<const double> inv_masses, double length_scale,
                         std::optional<std::span<const std::uint32_t>> direct) {
  if (!direct) {
    group_centers_frame(chunk.coords, f * chunk.n_atoms, g, masses, inv_masses, length_scale, track.current);
    return;
  }
  const auto frame = chunk.frame_coords(f);
  const bool selected = chunk.n_atoms == direct->size();
  const std::size_t n = std::min(direct->size(), track.current.size());
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = frame[selected ? i : (*direct)[i]];
    track.current[i] = {static_cast<double>(p.x) * length_scale, static_cast<double>(p.y) * length_scale,
                        static_cast<double>(p.z) * length_scale};
  }
}

CenterTrack center_track_new(std::size_t n_groups) {
  CenterTrack t;
  t.prev_wrapped.assign(n_groups, Vec3d{});
  t.current.assign(n_groups, Vec3d{});
  t.prev_unwrapped.assign(n_groups, Vec3d{});
  t.current_unwrapped.assign(n_groups, Vec3d{});
  return t;
}

void unwrap_group_centers(CenterTrack& track, const core::FrameBox& box, double length_scale) {
  if (!track.started) {
    track.prev_wrapped = track.current;
    track.prev_unwrapped = track.current;
    track.current_unwrapped = track.current;
    track.started = true;
    return;
  }
  std::array<double, 3> len{0.0, 0.0, 0.0};
  if (const auto* o = box.as_orthorhombic())
    len = {static_cast<double>(o->lx) * length_scale, static_cast<double>(o->ly) * length_scale,
           static_cast<double>(o->lz) * length_scale};
  std::array<bool, 3> periodic{};
  for (int c = 0; c < 3; ++c) periodic[c] = len[c] > 0.0 && std::isfinite(len[c]);
  const std::size_t n = track.current.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      double d = track.current[i][c] - track.prev_wrapped[i][c];
      if (periodic[c]) {
        const double q = d / len[c];
        if (std::fabs(q) >= 0.5) d -= len[c] * std::round(q);
      }
      const double u = track.prev_unwrapped[i][c] + d;
      track.current_unwrapped[i][c] = u;
      track.prev_unwrapped[i][c] = u;
      track.prev_wrapped[i][c] = track.current[i][c];
    }
  }
}

}  // namespace sylo::engine
