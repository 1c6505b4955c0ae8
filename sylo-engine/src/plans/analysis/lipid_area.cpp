// Area per lipid from the periodic Voronoi tessellation of each leaflet's
// sites in the x-y plane. Every cell starts as the box-sized square around
// its site and is clipped by the bisector of every image of every other
// site, in site order; a clip whose half-plane holds the whole polygon
// leaves the vertex list as it is and is skipped without walking it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/engine/plans/analysis/lipid.hpp"

namespace sylo::engine {

using core::TrajError;
using core::traj_fail;

namespace {

struct Vec2 {
  double x, y;
};

// Keeps the part of `poly` with P . n <= k + 1e-9, walking edges from the
// last vertex; result in `out`.
void clip(const std::vector<Vec2>& poly, double nx, double ny, double k, std::vector<Vec2>& out) {
  out.clear();
  const std::size_t m = poly.size();
  Vec2 P = poly[m - 1];
  double pv = P.x * nx + P.y * ny - k;
  bool p_in = P.x * nx + P.y * ny <= k + 1e-9;
  for (std::size_t i = 0; i < m; ++i) {
    const Vec2 C = poly[i];
    const double cd = C.x * nx + C.y * ny;
    const double cv = cd - k;
    const bool c_in = cd <= k + 1e-9;
    if (c_in != p_in) {
      const double den = pv - cv;
      const double tau = std::fabs(den) < 1e-12 ? 0.0 : pv / den;
      out.push_back({P.x + tau * (C.x - P.x), P.y + tau * (C.y - P.y)});
    }
    if (c_in) out.push_back(C);
    P = C;
    pv = cv;
    p_in = c_in;
  }
}

// Squared distance from s of the farthest vertex.
double reach2(const std::vector<Vec2>& poly, double sx, double sy) {
  double r = 0.0;
  for (const Vec2& v : poly) r = std::max(r, (v.x - sx) * (v.x - sx) + (v.y - sy) * (v.y - sy));
  return r;
}

}  // namespace

std::vector<double> periodic_voronoi_areas(std::span<const double> xs, std::span<const double> ys, double Lx,
                                           double Ly) {
  const std::size_t n = xs.size();
  const double hx = Lx / 2, hy = Ly / 2;
  std::vector<double> areas(n, 0.0);
  std::vector<Vec2> poly, next;
  for (std::size_t s = 0; s < n; ++s) {
    const double sx = xs[s], sy = ys[s];
    poly.assign({{sx - hx, sy - hy}, {sx + hx, sy - hy}, {sx + hx, sy + hy}, {sx - hx, sy + hy}});
    const double s2 = sx * sx + sy * sy;
    double r2 = reach2(poly, sx, sy);
    bool empty = false;
    for (std::size_t t = 0; t < n && !empty; ++t) {
      if (t == s) continue;
      for (int a = -1; a <= 1 && !empty; ++a)
        for (int b = -1; b <= 1; ++b) {
          const double qx = xs[t] + a * Lx, qy = ys[t] + b * Ly;
          if (std::fabs(qx - sx) <= 1e-12 && std::fabs(qy - sy) <= 1e-12) continue;
          const double nx = qx - sx, ny = qy - sy;
          const double k = ((qx * qx + qy * qy) - s2) / 2;
          // The bisector lies well beyond every vertex: nothing to cut.
          if (nx * nx + ny * ny > 4.0 * r2 * (1.0 + 1e-6) + 1e-6) continue;
          bool all_in = true;
          for (const Vec2& v : poly)
            if (!(v.x * nx + v.y * ny <= k + 1e-9)) {
              all_in = false;
              break;
            }
          if (all_in) continue;
          clip(poly, nx, ny, k, next);
          poly.swap(next);
          if (poly.empty()) {
            empty = true;
            break;
          }
          r2 = reach2(poly, sx, sy);
        }
    }
    if (empty || poly.size() < 3) continue;
    double acc = 0.0;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Vec2& p = poly[i];
      const Vec2& q = poly[(i + 1) % poly.size()];
      acc += p.x * q.y - q.x * p.y;
    }
    areas[s] = std::fabs(acc / 2);
  }
  return areas;
}

core::TrajResult<void> LipidAreaPlan::init(const core::System& sys, Device) {
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  if (n_rows != lipids.size() || !leaflet_shape_ok(leaflets, n_rows, n_cols))
    return traj_fail(
        TrajError::mismatch("lipid_area leaflets must have shape (n_residues, n_frames) or (n_residues, 1)"));
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidAreaPlan::process_chunk(const core::FrameChunk& chunk, const core::System&, Device) {
  const std::size_t n = lipids.size();
  std::vector<double> xs, ys;
  std::vector<std::uint32_t> owner;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const std::uint64_t col = n_cols == 1 ? 0 : n_frames;
    if (col >= n_cols)
      return traj_fail(TrajError::mismatch("lipid_area processed more frames than provided in leaflets"));
    auto box = lipid_box_lengths(chunk.boxes, f);
    if (!box) return traj_fail(box.error());
    const double Lx = box->lx * length_scale, Ly = box->ly * length_scale;
    const auto frame = chunk.frame_coords(f);
    std::vector<float> area(n, 0.0f);
    std::vector<std::uint8_t> assigned(n, 0);
    for (const std::int8_t leaflet : {std::int8_t{-1}, std::int8_t{1}}) {
      xs.clear();
      ys.clear();
      owner.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (leaflets[i * n_cols + col] != leaflet) continue;
        for (std::uint64_t a : lipids[i].atoms) {
          LipidPoint p = lipid_atom(frame, a, length_scale);
          if (Lx > 0.0 && std::isfinite(Lx)) {
            p.x = std::fmod(p.x, Lx);
            if (p.x < 0.0) p.x += Lx;
          }
          if (Ly > 0.0 && std::isfinite(Ly)) {
            p.y = std::fmod(p.y, Ly);
            if (p.y < 0.0) p.y += Ly;
          }
          xs.push_back(p.x);
          ys.push_back(p.y);
          owner.push_back(static_cast<std::uint32_t>(i));
        }
      }
      const auto cells = periodic_voronoi_areas(xs, ys, Lx, Ly);
      for (std::size_t s = 0; s < cells.size(); ++s) {
        area[owner[s]] += static_cast<float>(cells[s]);
        assigned[owner[s]] = 1;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!assigned[i]) area[i] = std::numeric_limits<float>::quiet_NaN();
    values.insert(values.end(), area.begin(), area.end());
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> LipidAreaPlan::finalize() {
  return lipid_table_from_frames("area_per_lipid", values, lipids.size(), n_frames, lipids);
}

}  // namespace sylo::engine
