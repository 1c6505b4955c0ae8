// Area per lipid from the periodic Voronoi tessellation of each leaflet's
// sites in the x-y plane. Every cell starts as the box-sized square around
// its site and is clipped by the bisectors of the images (shifts -1..1) of
// the other sites, in site order; a clip whose half-plane holds the whole
// polygon leaves the vertex list as it is and is skipped.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/engine/plans/analysis/lipid.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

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

namespace {

// Clips `poly` by the bisector of s and q unless the half-plane holds the
// whole polygon; keeps r2, the squared reach of the polygon from s.
// Returns false when nothing is left.
bool clip_by(std::vector<Vec2>& poly, std::vector<Vec2>& next, double sx, double sy, double s2,
             double qx, double qy, double& r2) {
  const double nx = qx - sx, ny = qy - sy;
  const double k = ((qx * qx + qy * qy) - s2) / 2;
  // The bisector lies well beyond every vertex: nothing to cut.
  if (nx * nx + ny * ny > 4.0 * r2 * (1.0 + 1e-6) + 1e-6) return true;
  bool all_in = true;
  for (const Vec2& v : poly)
    if (!(v.x * nx + v.y * ny <= k + 1e-9)) {
      all_in = false;
      break;
    }
  if (all_in) return true;
  clip(poly, nx, ny, k, next);
  poly.swap(next);
  if (poly.empty()) return false;
  r2 = reach2(poly, sx, sy);
  return true;
}

double shoelace(const std::vector<Vec2>& poly) {
  if (poly.size() < 3) return 0.0;
  double acc = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Vec2& p = poly[i];
    const Vec2& q = poly[(i + 1) % poly.size()];
    acc += p.x * q.y - q.x * p.y;
  }
  return std::fabs(acc / 2);
}

void start_square(std::vector<Vec2>& poly, double sx, double sy, double hx, double hy) {
  poly.assign({{sx - hx, sy - hy}, {sx + hx, sy - hy}, {sx + hx, sy + hy}, {sx - hx, sy + hy}});
}

// Every other site, every image shift a, b in -1..1, in site order.
std::vector<double> voronoi_all_sites(std::span<const double> xs, std::span<const double> ys,
                                      double Lx, double Ly) {
  const std::size_t n = xs.size();
  std::vector<double> areas(n, 0.0);
  std::vector<Vec2> poly, next;
  for (std::size_t s = 0; s < n; ++s) {
    const double sx = xs[s], sy = ys[s], s2 = sx * sx + sy * sy;
    start_square(poly, sx, sy, Lx / 2, Ly / 2);
    double r2 = reach2(poly, sx, sy);
    bool alive = true;
    for (std::size_t t = 0; t < n && alive; ++t) {
      if (t == s) continue;
      for (int a = -1; a <= 1 && alive; ++a)
        for (int b = -1; b <= 1 && alive; ++b) {
          const double qx = xs[t] + a * Lx, qy = ys[t] + b * Ly;
          if (std::fabs(qx - sx) <= 1e-12 && std::fabs(qy - sy) <= 1e-12) continue;
          alive = clip_by(poly, next, sx, sy, s2, qx, qy, r2);
        }
    }
    areas[s] = alive ? shoelace(poly) : 0.0;
  }
  return areas;
}

std::int64_t floor_div(std::int64_t v, std::int64_t n) {
  return v >= 0 ? v / n : -((-v + n - 1) / n);
}

// The same tessellation with clipping sites taken from a periodic grid:
// rings of cells around the site are searched until they lie beyond twice
// the cell's reach (no farther site can cut it), and those sites then clip
// the box square in site and image order. Sites that cannot cut the cell
// are the only ones left out.
std::vector<double> voronoi_grid(std::span<const double> xs, std::span<const double> ys, double Lx,
                                 double Ly) {
  const std::size_t n = xs.size();
  const double per = std::sqrt(static_cast<double>(n));
  const std::int64_t gx =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(per * std::sqrt(Lx / Ly)), 1, 1024);
  const std::int64_t gy =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(per * std::sqrt(Ly / Lx)), 1, 1024);
  const double cx = Lx / static_cast<double>(gx), cy = Ly / static_cast<double>(gy);
  auto cell_of = [&](double v, double c, std::int64_t g) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(v / c)), 0, g - 1);
  };
  std::vector<std::uint32_t> start(static_cast<std::size_t>(gx * gy) + 1, 0), items(n);
  std::vector<std::uint32_t> home(n);
  for (std::size_t i = 0; i < n; ++i) {
    home[i] = static_cast<std::uint32_t>(cell_of(xs[i], cx, gx) * gy + cell_of(ys[i], cy, gy));
    ++start[home[i] + 1];
  }
  for (std::size_t c = 0; c + 1 < start.size(); ++c) start[c + 1] += start[c];
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) items[fill[home[i]]++] = static_cast<std::uint32_t>(i);
  }
  const double step = std::min(cx, cy);
  const std::int64_t last_ring = 2 * std::max(gx, gy) + 1;
  std::vector<double> areas(n, 0.0);
  std::vector<Vec2> poly, next;
  std::vector<std::uint64_t> keys;  // t * 9 + (a + 1) * 3 + (b + 1): site, then image order
  for (std::size_t s = 0; s < n; ++s) {
    const double sx = xs[s], sy = ys[s], s2 = sx * sx + sy * sy;
    const std::int64_t i0 = home[s] / gy, j0 = home[s] % gy;
    start_square(poly, sx, sy, Lx / 2, Ly / 2);
    double r2 = reach2(poly, sx, sy);
    keys.clear();
    bool alive = true;
    for (std::int64_t r = 0; r <= last_ring && alive; ++r) {
      if (r >= 2 && static_cast<double>(r - 1) * step > 2.0 * std::sqrt(r2) * (1.0 + 1e-9) + 1e-9)
        break;
      for (std::int64_t di = -r; di <= r && alive; ++di) {
        const bool edge = di == -r || di == r;
        for (std::int64_t dj = -r; dj <= r && alive; dj += edge ? 1 : 2 * r) {
          const std::int64_t ci = i0 + di, cj = j0 + dj;
          const std::int64_t a = floor_div(ci, gx), b = floor_div(cj, gy);
          if (a < -1 || a > 1 || b < -1 || b > 1) continue;
          const std::size_t cell = static_cast<std::size_t>((ci - a * gx) * gy + (cj - b * gy));
          for (std::uint32_t k = start[cell]; k < start[cell + 1] && alive; ++k) {
            const std::uint32_t t = items[k];
            if (t == s) continue;
            const double qx = xs[t] + static_cast<double>(a) * Lx,
                         qy = ys[t] + static_cast<double>(b) * Ly;
            if (std::fabs(qx - sx) <= 1e-12 && std::fabs(qy - sy) <= 1e-12) continue;
            keys.push_back(static_cast<std::uint64_t>(t) * 9 +
                           static_cast<std::uint64_t>((a + 1) * 3 + (b + 1)));
            alive = clip_by(poly, next, sx, sy, s2, qx, qy, r2);
          }
        }
      }
    }
    if (!alive) continue;  // a cell cut away entirely stays empty in any order
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    start_square(poly, sx, sy, Lx / 2, Ly / 2);
    r2 = reach2(poly, sx, sy);
    for (std::uint64_t key : keys) {
      const std::uint64_t t = key / 9;
      const int a = static_cast<int>(key % 9) / 3 - 1, b = static_cast<int>(key % 3) - 1;
      if (!clip_by(poly, next, sx, sy, s2, xs[t] + a * Lx, ys[t] + b * Ly, r2)) {
        alive = false;
        break;
      }
    }
    areas[s] = alive ? shoelace(poly) : 0.0;
  }
  return areas;
}

}  // namespace

std::vector<double> periodic_voronoi_areas(std::span<const double> xs, std::span<const double> ys,
                                           double Lx, double Ly) {
  bool finite = std::isfinite(Lx) && std::isfinite(Ly) && Lx > 0.0 && Ly > 0.0;
  for (std::size_t i = 0; i < xs.size() && finite; ++i)
    finite = std::isfinite(xs[i]) && std::isfinite(ys[i]);
  if (!finite || xs.size() < 32) return voronoi_all_sites(xs, ys, Lx, Ly);
  return voronoi_grid(xs, ys, Lx, Ly);
}

// Reference walk over all sites, for tests.
std::vector<double> periodic_voronoi_areas_all_sites(std::span<const double> xs,
                                                     std::span<const double> ys, double Lx,
                                                     double Ly) {
  return voronoi_all_sites(xs, ys, Lx, Ly);
}

core::TrajResult<void> LipidAreaPlan::init(const core::System& sys, Device) {
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  if (n_rows != lipids.size() || !leaflet_shape_ok(leaflets, n_rows, n_cols))
    return traj_fail(TrajError::mismatch(
        "lipid_area leaflets must have shape (n_residues, n_frames) or (n_residues, 1)"));
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidAreaPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System&, Device) {
  const std::size_t n = lipids.size();
  std::vector<double> xs, ys;
  std::vector<std::uint32_t> owner;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const std::uint64_t col = n_cols == 1 ? 0 : n_frames;
    if (col >= n_cols)
      return traj_fail(
          TrajError::mismatch("lipid_area processed more frames than provided in leaflets"));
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
