#include "sylo/engine/plans/analysis/surf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <tuple>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/water_sites.hpp"
#include "sylo/engine/mass_notice.hpp"
#include "surface_typing_internal.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

constexpr double kPi = std::numbers::pi;
constexpr double kGoldenRatio = 1.618033988749895;
constexpr double kCoincident = 2.220446049250313e-16;
// Cushion of the neighbour searches: pairs beyond the sum of the radii by
// less than this are still tested exactly, so no rounding can drop a pair.
constexpr double kReachPad = 1e-6;
constexpr float kCellPad = 0.01f;

TrajError outside_system() {
  return TrajError::mismatch("surf selection contains atom index outside system");
}
TrajError solute_outside_system() {
  return TrajError::mismatch("surf solutemask contains atom index outside system");
}

bool wants_detail(const SurfPlan& p) { return p.atom_area || p.volume || p.residue_area; }

// Zeros for frames of an empty selection.
void append_empty_frames(SurfPlan& p, std::size_t frames) {
  p.totals.insert(p.totals.end(), frames, 0.0f);
  if (p.volume) p.volumes.insert(p.volumes.end(), frames, 0.0f);
  if (p.residue_area)
    p.residue_areas.insert(p.residue_areas.end(), frames * p.residue_ids.size(), 0.0f);
}

// Occluders and per-frame positions of one sampled-sphere chunk. `atoms`
// are chunk atom indices of the occluders; `g` maps selection position to
// occluder position.
struct SasaJob {
  std::span<const std::uint32_t> atoms;
  std::span<const std::size_t> g;
  std::span<const double> radii;  // without the probe, one per occluder
};

struct SasaOut {
  std::vector<float> totals, atom_areas, volumes, residue_areas;
};

// Two lanes of doubles; a point P is buried by an occluder at c with
// squared radius r2 when r2 > |P - c|^2 (strict), taken in the same double
// operations in either lane.
typedef double Pair __attribute__((vector_size(16)));
typedef decltype(Pair{} > Pair{}) PairMask;

// Runs of points of the visiting order, each with a cone about its unit
// centre that holds all its points (cos of the half-angle, widened a
// little).
struct Patch {
  std::size_t begin = 0, end = 0;
  double cx = 0, cy = 0, cz = 0, cos_a = -1;
  bool cone = false;  // false: left to the point tests
};
constexpr std::size_t kPatchPoints = 16;
// Neighbours closer than this (Å², bonded ones) are tried first: their caps
// are the largest.
constexpr double kNearFirst = 4.0;
// Caps whose cuts are told apart per patch; the rest count as cutting every
// patch they do not cover.
constexpr std::size_t kCutBits = 128;
// Squared-distance margin (Å²) by which a patch must lie inside or outside
// a cap for its points to be decided without their own tests.
constexpr double kCapMargin = 1e-6;


// Sphere points grouped into compact patches (each point joins the nearest
// of about n/16 spiral centres); `order` lists the points patch by patch,
// so consecutive points are close on the sphere.
std::vector<Patch> point_patches(const std::vector<std::array<double, 3>>& pts,
                                 std::vector<std::uint32_t>& order) {
  const std::size_t n = pts.size();
  auto centres = golden_spiral_points(std::max<std::size_t>(n / kPatchPoints, 1));
  // Centres chained nearest-first, so that consecutive patches touch.
  for (std::size_t c = 1; c < centres.size(); ++c) {
    std::size_t best = c;
    double best_dot = -2.0;
    for (std::size_t d = c; d < centres.size(); ++d) {
      const double dot = centres[c - 1][0] * centres[d][0] + centres[c - 1][1] * centres[d][1] +
                         centres[c - 1][2] * centres[d][2];
      if (dot > best_dot) best_dot = dot, best = d;
    }
    std::swap(centres[c], centres[best]);
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t best = 0;
    double best_dot = -2.0;
    for (std::size_t c = 0; c < centres.size(); ++c) {
      const double d =
          pts[i][0] * centres[c][0] + pts[i][1] * centres[c][1] + pts[i][2] * centres[c][2];
      if (d > best_dot) best_dot = d, best = c;
    }
    keys[i] = {best, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end());
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].second;
  std::vector<Patch> out;
  for (std::size_t b = 0; b < n;) {
    Patch p;
    p.begin = b;
    while (b < n && keys[b].first == keys[p.begin].first) ++b;
    p.end = b;
    double sx = 0, sy = 0, sz = 0;
    for (std::size_t o = p.begin; o < p.end; ++o) {
      sx += pts[order[o]][0];
      sy += pts[order[o]][1];
      sz += pts[order[o]][2];
    }
    const double len = std::sqrt(sx * sx + sy * sy + sz * sz);
    if (len > 1e-6) {
      p.cx = sx / len;
      p.cy = sy / len;
      p.cz = sz / len;
      double c = 1.0;
      for (std::size_t o = p.begin; o < p.end; ++o)
        c = std::min(c,
                     p.cx * pts[order[o]][0] + p.cy * pts[order[o]][1] + p.cz * pts[order[o]][2]);
      p.cos_a = c - 1e-9;
      p.cone = p.cos_a >= 0.5;  // half-angle at most 60 degrees
    }
    out.push_back(p);
  }
  return out;
}

// The sampled-sphere areas of every frame of the chunk. Neighbours come from
// a cell list; a point is buried when any other occluder strictly contains
// it, so the order in which occluders are tried does not change the result.
SasaOut sasa_chunk(const SurfPlan& p, const core::FrameChunk& chunk, const SasaJob& job) {
  SasaOut out;
  const std::size_t n_occ = job.atoms.size(), n_sel = job.g.size();
  const std::size_t n_pts = p.sphere_points.size();
  const double N = static_cast<double>(n_pts == 0 ? 1 : n_pts);
  const double probe = std::max(static_cast<double>(p.probe_radius), 0.0);
  std::vector<double> R(n_occ), R2(n_occ), full(n_occ);
  double rmax = 0.0;
  std::vector<std::uint32_t> buriers;  // occluders that can bury anything
  for (std::size_t k = 0; k < n_occ; ++k) {
    R[k] = std::max(job.radii[k] + probe, 0.0);
    R2[k] = R[k] * R[k];
    full[k] = 4.0 * kPi * R2[k];
    if (R[k] > 0.0) {
      buriers.push_back(static_cast<std::uint32_t>(k));
      rmax = std::max(rmax, R[k]);
    }
  }
  std::vector<double> ux(n_pts), uy(n_pts), uz(n_pts);
  for (std::size_t i = 0; i < n_pts; ++i) {
    ux[i] = p.sphere_points[i][0];
    uy[i] = p.sphere_points[i][1];
    uz[i] = p.sphere_points[i][2];
  }

  std::vector<std::uint32_t> order;
  const std::vector<Patch> patches = point_patches(p.sphere_points, order);
  // The points in visiting order, one spare for the paired tests.
  std::vector<double> pux(n_pts + 1), puy(n_pts + 1), puz(n_pts + 1);
  for (std::size_t o = 0; o < n_pts; ++o) {
    pux[o] = ux[order[o]];
    puy[o] = uy[order[o]];
    puz[o] = uz[order[o]];
  }
  // One cone for all patches, the widest, so that each cap's thresholds are
  // found once an atom.
  double cone_cos = 1.0;
  for (const Patch& patch : patches)
    if (patch.cone) cone_cos = std::min(cone_cos, patch.cos_a);
  const double cone_sin = std::sqrt(std::max(1.0 - cone_cos * cone_cos, 0.0)) + 1e-12;
  std::vector<double> cdx, cdy, cdz, chit, cmiss;  // the caps of one atom
  std::vector<double> ax, ay, az, ar2;
  std::vector<std::uint64_t> exposed_bits((n_pts + 63) / 64);
  std::vector<core::Float4> occ(n_occ);
  std::vector<double> ox(n_occ), oy(n_occ), oz(n_occ);
  std::vector<std::pair<double, std::uint32_t>> near;
  std::vector<double> nx, ny, nz, nr2;
  std::vector<float> residue_acc(p.residue_area ? p.residue_ids.size() : 0);
  core::CellList cells;
  // With few occluders beyond the selection every pair is found once and
  // shared by both atoms; else each selection atom queries the cells.
  const bool shared_pairs = 2 * n_sel >= n_occ;
  struct NearPair {
    std::uint32_t i, m;
    double d2;
  };
  std::vector<NearPair> pairs;
  std::vector<std::uint32_t> sorted_occ;
  std::vector<double> sorted_r;
  std::vector<std::uint32_t> nb_start(n_occ + 1), fill_at;
  std::vector<std::pair<double, std::uint32_t>> nb_list;
  const float cutoff = static_cast<float>(2.0 * rmax) + kCellPad;

  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    for (std::size_t k = 0; k < n_occ; ++k) {
      occ[k] = frame[job.atoms[k]];
      ox[k] = occ[k].x;
      oy[k] = occ[k].y;
      oz[k] = occ[k].z;
    }
    double cx = 0.0, cy = 0.0, cz = 0.0;
    for (std::size_t j = 0; j < n_sel; ++j) {
      cx += ox[job.g[j]];
      cy += oy[job.g[j]];
      cz += oz[job.g[j]];
    }
    const double inv = 1.0 / static_cast<double>(n_sel);
    cx *= inv;
    cy *= inv;
    cz *= inv;
    if (!buriers.empty()) cells.build(occ, buriers, {0.0f, 0.0f, 0.0f}, cutoff);
    // Occluder and grown radius of each point of the list, in its order.
    const std::size_t n_cells = cells.size();
    const std::uint32_t* items = cells.items();
    const float* xs = cells.xs();
    const float* ys = cells.ys();
    const float* zs = cells.zs();
    sorted_occ.resize(n_cells);
    sorted_r.resize(n_cells);
    for (std::size_t a = 0; a < n_cells; ++a) {
      sorted_occ[a] = buriers[items[a]];
      sorted_r[a] = R[sorted_occ[a]];
    }
    if (shared_pairs) {
      // Every pair once from the half shell, then a list per occluder.
      std::size_t n_pairs = 0;
      for (std::size_t a = 0; a < n_cells; ++a) {
        const std::uint32_t i = sorted_occ[a];
        const double xi = xs[a], yi = ys[a], zi = zs[a], ri = sorted_r[a] + kReachPad;
        cells.for_each_half_range(a, [&](std::size_t b, std::size_t e) {
          if (pairs.size() < n_pairs + (e - b))
            pairs.resize(std::max(2 * pairs.size(), n_pairs + (e - b)));
          NearPair* out = pairs.data();
          for (std::size_t s = b; s < e; ++s) {
            const double dx = xs[s] - xi, dy = ys[s] - yi, dz = zs[s] - zi;
            const double d2 = dx * dx + dy * dy + dz * dz;
            const double reach = ri + sorted_r[s];
            out[n_pairs] = {i, sorted_occ[s], d2};
            n_pairs += d2 < reach * reach;
          }
        });
      }
      std::fill(nb_start.begin(), nb_start.end(), 0u);
      for (std::size_t e = 0; e < n_pairs; ++e)
        ++nb_start[pairs[e].i + 1], ++nb_start[pairs[e].m + 1];
      for (std::size_t k = 0; k < n_occ; ++k) nb_start[k + 1] += nb_start[k];
      nb_list.resize(nb_start[n_occ]);
      fill_at.assign(nb_start.begin(), nb_start.end() - 1);
      for (std::size_t e = 0; e < n_pairs; ++e) {
        const NearPair& pr = pairs[e];
        nb_list[fill_at[pr.i]++] = {pr.d2, pr.m};
        nb_list[fill_at[pr.m]++] = {pr.d2, pr.i};
      }
    }
    std::fill(residue_acc.begin(), residue_acc.end(), 0.0f);
    double total = 0.0, vsum = 0.0;
    for (std::size_t j = 0; j < n_sel; ++j) {
      const std::size_t k = job.g[j];
      double area = 0.0, v = 0.0;
      if (R[k] > 0.0) {
        const double xk = ox[k], yk = oy[k], zk = oz[k], rk = R[k];
        if (shared_pairs) {
          near.assign(nb_list.begin() + nb_start[k], nb_list.begin() + nb_start[k + 1]);
        } else {
          std::size_t n_near = 0;
          const double rp = rk + kReachPad;
          cells.for_each_range(occ[k], [&](std::size_t b, std::size_t e) {
            if (near.size() < n_near + (e - b))
              near.resize(std::max(2 * near.size(), n_near + (e - b)));
            auto* out = near.data();
            for (std::size_t s = b; s < e; ++s) {
              const double dx = xs[s] - xk, dy = ys[s] - yk, dz = zs[s] - zk;
              const double d2 = dx * dx + dy * dy + dz * dz;
              const double reach = rp + sorted_r[s];
              const std::uint32_t m = sorted_occ[s];
              out[n_near] = {d2, m};
              n_near += (d2 < reach * reach) & (m != k);
            }
          });
          near.resize(n_near);
        }
        // Bonded neighbours first: they bury the most points, so the patch
        // tests find a covering cap soon; the order does not change a result.
        {
          std::size_t w = 0;
          for (std::size_t e = 0; e < near.size(); ++e)
            if (near[e].first < kNearFirst) std::swap(near[w++], near[e]);
        }
        const std::size_t nn = near.size();
        nx.resize(nn);
        ny.resize(nn);
        nz.resize(nn);
        nr2.resize(nn);
        for (auto* v : {&ax, &ay, &az, &ar2}) v->resize(nn + 1);
        for (std::size_t q = 0; q < nn; ++q) {
          const std::uint32_t m = near[q].second;
          nx[q] = ox[m];
          ny[q] = oy[m];
          nz[q] = oz[m];
          nr2[q] = R2[m];
        }
        // Each neighbour's cap on the sphere, as two thresholds on c.D for a
        // patch cone about unit c (half-angle a): c.D >= hit puts the whole
        // cone inside the cap, c.D <= miss the whole cone outside it. Both
        // hold by a margin far beyond rounding, so every point they decide
        // is decided as its exact test would; the points of a patch that no
        // cap covers are tested against the caps that cut it, and none when
        // no cap reaches it.
        const double scale = std::abs(xk) + std::abs(yk) + std::abs(zk);
        const double margin = kCapMargin + 1e-12 * scale * scale;
        const double inv2r = 1.0 / (2.0 * rk);
        // Padded to an even count with a cap that covers and cuts nothing.
        const std::size_t ncap = nn + (nn & 1);
        for (auto* v : {&cdx, &cdy, &cdz, &chit, &cmiss}) v->resize(ncap);
        if (ncap != nn) {
          cdx[nn] = cdy[nn] = cdz[nn] = 0.0;
          chit[nn] = HUGE_VAL;
          cmiss[nn] = HUGE_VAL;
        }
        const double cos2 = cone_cos * cone_cos;
        for (std::size_t q = 0; q < nn; ++q) {
          const double dx = nx[q] - xk, dy = ny[q] - yk, dz = nz[q] - zk;
          cdx[q] = dx;
          cdy[q] = dy;
          cdz[q] = dz;
          const double d2 = dx * dx + dy * dy + dz * dz;
          const double t_in = (R2[k] + d2 - nr2[q] + margin) * inv2r;
          const double t_out = (R2[k] + d2 - nr2[q] - margin) * inv2r;
          // Beyond every rounding of these few operations (|D| <= 1 + d2).
          const double eps = 1e-12 * (1.0 + d2 + rk), pad = 1e-12 * (1.0 + d2);
          const double s_in = std::sqrt(std::max(d2 - t_in * t_in, 0.0) + pad);
          const double s_out = std::sqrt(std::max(d2 - t_out * t_out, 0.0) + pad);
          // u.D >= |D| cos(theta + a) >= t_in when theta <= b - a (cos b = t_in / |D|,
          // b >= a); the whole sphere when t_in < -|D|.
          const double hi = t_in + eps;
          double hit = t_in * cone_cos + s_in * cone_sin + eps;
          if (hi > 0.0 && hi * hi > d2 * cos2) hit = HUGE_VAL;
          if (hi < 0.0 && hi * hi > d2) hit = -HUGE_VAL;
          chit[q] = hit;
          // u.D <= |D| cos(theta - a) <= t_out when theta >= a + b (a + b < 90 + 60
          // degrees); nowhere when t_out > |D|.
          const double lo = t_out - eps;
          double miss = t_out * cone_cos - s_out * cone_sin - eps;
          if (!(t_out > 0.0)) miss = -HUGE_VAL;
          if (lo > 0.0 && lo * lo > d2) miss = HUGE_VAL;
          cmiss[q] = miss;
        }
        // Patches in chained order, so that the cap that covered the last one
        // usually covers the next.
        std::fill(exposed_bits.begin(), exposed_bits.end(), 0ull);
        const std::size_t n_bits = std::min(ncap, kCutBits);
        std::size_t last_cap = 0;
        for (const Patch& patch : patches) {
          // A bit for each cap that cuts the patch, unless one covers it;
          // caps past the bits count as cutting.
          std::uint64_t cut[2] = {~0ull, ~0ull};
          if (patch.cone) {
            const double px = patch.cx, py = patch.cy, pz = patch.cz;
            const std::size_t l = last_cap;
            if (l < nn && px * cdx[l] + py * cdy[l] + pz * cdz[l] >= chit[l]) continue;
            const Pair vx{px, px}, vy{py, py}, vz{pz, pz};
            bool whole = false;
            cut[0] = cut[1] = 0;
            for (std::size_t q = 0; q < n_bits; q += 2) {
              Pair dx, dy, dz, h, m;
              std::memcpy(&dx, &cdx[q], sizeof dx);
              std::memcpy(&dy, &cdy[q], sizeof dy);
              std::memcpy(&dz, &cdz[q], sizeof dz);
              std::memcpy(&h, &chit[q], sizeof h);
              std::memcpy(&m, &cmiss[q], sizeof m);
              const Pair cd = vx * dx + vy * dy + vz * dz;
              const auto hit = cd >= h;
              if ((hit[0] | hit[1]) != 0) {
                whole = true;
                last_cap = hit[0] ? q : q + 1;
                break;
              }
              const auto cuts = cd > m;
              const std::uint64_t two = static_cast<std::uint64_t>(cuts[0] & 1) |
                                        static_cast<std::uint64_t>(cuts[1] & 1) << 1;
              cut[q >> 6] |= two << (q & 63);
            }
            if (whole) continue;
          }
          std::size_t na = 0;
          for (std::size_t w = 0; w < 2; ++w)
            for (std::uint64_t m = cut[w]; m != 0; m &= m - 1) {
              const std::size_t q = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
              if (q >= std::min(nn, kCutBits)) break;
              ax[na] = nx[q];
              ay[na] = ny[q];
              az[na] = nz[q];
              ar2[na] = nr2[q];
              ++na;
            }
          for (std::size_t q = kCutBits; q < nn; ++q) {
            ax[na] = nx[q];
            ay[na] = ny[q];
            az[na] = nz[q];
            ar2[na] = nr2[q];
            ++na;
          }
          if (na == 0) {
            for (std::size_t e = patch.begin; e < patch.end; ++e)
              exposed_bits[order[e] >> 6] |= 1ull << (order[e] & 63);
            continue;
          }
          // Two points at a time against each cap that cuts the patch, in
          // the double operations of the one-point test, lane by lane.
          const Pair cxk{xk, xk}, cyk{yk, yk}, czk{zk, zk}, crk{rk, rk};
          for (std::size_t e = patch.begin; e < patch.end; e += 2) {
            Pair vx, vy, vz;
            std::memcpy(&vx, &pux[e], sizeof vx);
            std::memcpy(&vy, &puy[e], sizeof vy);
            std::memcpy(&vz, &puz[e], sizeof vz);
            const Pair px = cxk + crk * vx, py = cyk + crk * vy, pz = czk + crk * vz;
            PairMask buried{0, 0};
            for (std::size_t a = 0; a < na; ++a) {
              const Pair dx = px - ax[a], dy = py - ay[a], dz = pz - az[a];
              buried |= ar2[a] > dx * dx + dy * dy + dz * dz;
              if ((buried[0] & buried[1]) != 0) break;
            }
            for (std::size_t lane = 0; lane < 2 && e + lane < patch.end; ++lane) {
              const std::uint32_t i = order[e + lane];
              exposed_bits[i >> 6] |= static_cast<std::uint64_t>(buried[lane] == 0) << (i & 63);
            }
          }
        }
        // Sums in point order, as the exposed points come.
        std::size_t exposed = 0;
        double Ux = 0.0, Uy = 0.0, Uz = 0.0;
        for (std::size_t w = 0; w < exposed_bits.size(); ++w)
          for (std::uint64_t m = exposed_bits[w]; m != 0; m &= m - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(m));
            ++exposed;
            Ux += ux[i];
            Uy += uy[i];
            Uz += uz[i];
          }
        area = static_cast<double>(exposed) / N * full[k];
        v = R2[k] * (rk * static_cast<double>(exposed) +
                     ((xk - cx) * Ux + (yk - cy) * Uy + (zk - cz) * Uz));
      }
      total += area;
      vsum += v;
      if (p.atom_area) out.atom_areas.push_back(static_cast<float>(area));
      if (p.residue_area) residue_acc[p.residue_of_atom[j]] += static_cast<float>(area);
    }
    out.totals.push_back(static_cast<float>(total));
    if (p.residue_area)
      out.residue_areas.insert(out.residue_areas.end(), residue_acc.begin(), residue_acc.end());
    if (p.volume) out.volumes.push_back(static_cast<float>(vsum * 4.0 * kPi / (3.0 * N)));
  }
  return out;
}

void append(std::vector<float>& to, std::vector<float>&& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void append_sasa(SurfPlan& p, SasaOut&& o) {
  append(p.totals, std::move(o.totals));
  append(p.atom_areas, std::move(o.atom_areas));
  append(p.volumes, std::move(o.volumes));
  append(p.residue_areas, std::move(o.residue_areas));
}

// Bounding-box area of the listed chunk atoms (all atoms when `atoms` is
// empty and `all` is set) per frame.
std::vector<float> bbox_chunk(const core::FrameChunk& chunk, std::span<const std::uint32_t> atoms,
                              bool all) {
  std::vector<float> out;
  const std::size_t n = all ? chunk.n_atoms : atoms.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (n == 0) {
      out.push_back(0.0f);
      continue;
    }
    const auto frame = chunk.frame_coords(f);
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < n; ++i) {
      const core::Float4& r = frame[all ? i : atoms[i]];
      const double v[3] = {r.x, r.y, r.z};
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], v[a]);
        hi[a] = std::max(hi[a], v[a]);
      }
    }
    double L[3];
    for (int a = 0; a < 3; ++a) L[a] = std::max(hi[a] - lo[a], 0.0);
    out.push_back(static_cast<float>(2.0 * (L[0] * L[1] + L[1] * L[2] + L[0] * L[2])));
  }
  return out;
}

core::TrajResult<void> check_below(std::span<const std::uint32_t> idx, std::size_t n,
                                   TrajError (*err)()) {
  for (std::uint32_t a : idx)
    if (a >= n) return traj_fail(err());
  return {};
}

}  // namespace

std::vector<std::array<double, 3>> golden_spiral_points(std::size_t requested) {
  const std::size_t n = std::max<std::size_t>(requested, 8);
  std::vector<std::array<double, 3>> pts(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double theta = (static_cast<double>(i) * 2.0 * kPi) / kGoldenRatio;
    const double z = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    const double r = std::sqrt(std::max(1.0 - z * z, 0.0));
    pts[i] = {r * std::cos(theta), r * std::sin(theta), z};
  }
  return pts;
}

core::TrajResult<std::vector<std::size_t>> map_surface_to_solute(
    std::span<const std::uint32_t> surface, std::span<const std::uint32_t> solute) {
  std::vector<std::size_t> g;
  g.reserve(surface.size());
  for (std::uint32_t a : surface) {
    auto it = std::find(solute.begin(), solute.end(), a);
    if (it == solute.end())
      return traj_fail(TrajError::mismatch("surface selection must be contained in solutemask"));
    g.push_back(static_cast<std::size_t>(it - solute.begin()));
  }
  return g;
}

namespace {

std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t a) {
  while (parent[a] != a) a = parent[a] = parent[parent[a]];
  return a;
}

}  // namespace

std::vector<std::size_t> lcpo_default_neighbours(const core::System& sys) {
  return lcpo_default_neighbours(sys,
                                 core::system_all_bonds(sys, core::system_positions0_view(sys)));
}

namespace {

// Molecules as LCPO's neighbours take them: atoms joined by bonds or
// sharing a residue, so that a file without bonds (or with a ligand's
// alone) still holds its residues whole. The root of each atom's molecule,
// its lowest atom.
std::vector<std::uint32_t> lcpo_molecule_roots(const core::System& sys,
                                               std::span<const core::Bond> bonds) {
  const std::size_t n = sys.n_atoms();
  std::vector<std::uint32_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  auto join = [&](std::uint32_t a, std::uint32_t b) {
    a = root_of(parent, a);
    b = root_of(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  for (const auto& [a, b] : bonds)
    if (a < n && b < n) join(a, b);
  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  for (std::size_t i = 1; i < std::min(n, residue.size()); ++i)
    if (residue[i] == residue[i - 1])
      join(static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < n; ++i) parent[i] = root_of(parent, static_cast<std::uint32_t>(i));
  return parent;
}

}  // namespace

std::vector<std::size_t> lcpo_default_neighbours(const core::System& sys,
                                                 std::span<const core::Bond> bonds) {
  const std::size_t n = sys.n_atoms();
  std::vector<std::uint32_t> parent = lcpo_molecule_roots(sys, bonds);
  std::vector<std::uint32_t> size(n, 0), oxygens(n, 0), hydrogens(n, 0), others(n, 0);
  std::vector<std::uint8_t> solvent(n, 0), named_water(n, 1);
  const bool marked = sys.solvent.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = root_of(parent, static_cast<std::uint32_t>(i));
    ++size[r];
    if (marked) {
      solvent[r] |= sys.solvent[i];
      continue;
    }
    const std::uint32_t res = i < sys.atoms.resname.size() ? sys.atoms.resname[i] : 0;
    if (i >= sys.atoms.resname.size() || !core::is_water_residue_name(sys.text_or_empty(res)))
      named_water[r] = 0;
    const std::string e = surface_element(sys, i);
    if (e == "O")
      ++oxygens[r];
    else if (e == "H")
      ++hydrogens[r];
    else if (core::common_biomolecular_element(e))
      ++others[r];
  }
  // Without the file's word, a water is named as one or, outside an AMBER
  // topology, is one O and two H beside sites of no element (TIP4P's M,
  // TIP5P's lone pairs). A topology that marks no solvent (no box, so no
  // SOLVENT_POINTERS) keeps a molecule of another name as solute, as
  // cpptraj does.
  if (!marked)
    for (std::size_t r = 0; r < n; ++r)
      if (size[r])
        solvent[r] = named_water[r] || (!sys.amber_types && oxygens[r] == 1 &&
                                        hydrogens[r] == 2 && others[r] == 0);
  std::vector<std::uint8_t> keep(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = root_of(parent, static_cast<std::uint32_t>(i));
    keep[i] = size[r] > 1 && !solvent[r];
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(i);
  return out;
}

namespace {

// The atoms a typing rests on nothing but their element (no bond, listed,
// implied or within bonding distance, in a residue of more than one atom),
// and the residues they lie in, as one warning; empty where there are none.
std::string lcpo_unbonded_warning(const core::System& sys, std::span<const std::size_t> atoms) {
  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  std::vector<std::uint32_t> size(residue.empty() ? 0 : residue.back() + 1, 0);
  for (std::uint32_t r : residue) ++size[r];
  std::vector<std::string> named, atom_names;
  std::size_t count = 0;
  std::uint32_t last = UINT32_MAX;
  for (std::size_t a : atoms) {
    if (a >= residue.size() || size[residue[a]] < 2) continue;
    if (++count <= 8)
      atom_names.push_back(fmt::format("{} of {}:{}", sys.text_or_empty(sys.atoms.name[a]),
                                       sys.text_or_empty(sys.atoms.resname[a]),
                                       sys.atoms.resid[a]));
    if (residue[a] == last) continue;
    last = residue[a];
    if (named.size() < 8)
      named.push_back(fmt::format("{}:{}", sys.text_or_empty(sys.atoms.resname[a]),
                                  sys.atoms.resid[a]));
    else if (named.size() == 8)
      named.push_back("...");
  }
  if (count == 0) return {};
  if (count > 8) atom_names.push_back(fmt::format("... ({} in all)", count));
  const bool one = count == 1;
  return fmt::format(
      "lcpo: {} atom{} in residue{} {} {} typed by element alone, with no bonded neighbour (none "
      "listed, none {} residue's table names, none within bonding distance): {}; {} LCPO row{} "
      "may not be {} force field's",
      count, one ? "" : "s", named.size() == 1 ? "" : "s", fmt::join(named, ", "),
      one ? "is" : "are", one ? "its" : "their", fmt::join(atom_names, ", "), one ? "its" : "their",
      one ? "" : "s", one ? "its" : "their");
}

// A total of 0 over selected atoms that have area: none of them is among
// the neighbours (each stands alone, no bond joining it to another atom,
// as in a model of Cα atoms alone, or is solvent). Empty otherwise.
std::string lcpo_nothing_counted_warning(const core::System& sys, SurfaceTyper& typer,
                                         std::span<const std::uint32_t> selection,
                                         std::span<const std::size_t> candidates,
                                         const LcpoTables& t) {
  if (!t.records.empty() || t.constant_area != 0.0) return {};
  std::vector<std::uint8_t> counted(sys.n_atoms(), 0);
  for (std::size_t c : candidates) counted[c] = 1;
  std::size_t left = 0;
  for (std::uint32_t a : selection)
    left += !counted[a] && !core::massless_site(sys, a) && typer.lcpo(a).radius > 0.0;
  if (left == 0) return {};
  return fmt::format(
      "lcpo: the area is 0 Å² because none of the {} selected atom{} that have area is among the "
      "atoms LCPO counts (molecules of more than one atom that are not solvent): each stands "
      "alone, with no bond to another atom (a model of Cα atoms alone, an ion), or is solvent; "
      "name them in solute_selection to count them",
      left, left == 1 ? "" : "s");
}

}  // namespace

core::TrajResult<LcpoTables> build_lcpo_tables(const core::System& sys,
                                               std::span<const core::Float4> positions,
                                               std::span<const std::uint32_t> selection,
                                               const std::optional<core::Selection>& solute,
                                               double offset, double nbrcut,
                                               std::optional<core::FrameBox> cell) {
  const std::size_t n = sys.n_atoms();
  std::vector<std::uint8_t> in_sel(n, 0);
  for (std::uint32_t a : selection) {
    if (a >= n) return traj_fail(outside_system());
    in_sel[a] = 1;
  }
  SurfaceTyper typer(sys, positions, cell);
  // The neighbours: the solute's atoms when one is named, else every
  // molecule of more than one atom that is not solvent, as cpptraj's surf
  // takes them (a protein's area is not buried by its water nor by ions;
  // a selected water, like any atom outside the neighbours, adds no area).
  std::vector<std::size_t> candidates;
  if (solute) {
    for (std::uint32_t a : solute->view()) {
      if (a >= n) return traj_fail(solute_outside_system());
      candidates.push_back(a);
    }
  } else {
    candidates = lcpo_default_neighbours(sys, typer.bonds());
  }
  LcpoTables t;
  const double cut = std::max(nbrcut, 0.0);
  std::vector<std::size_t> unbonded;
  std::vector<std::uint8_t> site(n, 0);  // the selected and neighbour sites, left out
  for (std::uint32_t a : selection) site[a] |= core::massless_site(sys, a);
  for (std::size_t c : candidates) {
    if (core::massless_site(sys, c)) {
      site[c] = 1;
      continue;
    }
    const LcpoAtomType ty = typer.lcpo(c);
    if (in_sel[c] && ty.radius > 0.0 && typer.neighbour_counts(c).first == 0)
      unbonded.push_back(c);
    const double R = std::max(ty.radius + offset, 0.0);
    if (R > cut) {
      t.candidate_atoms.push_back(c);
      t.candidate_radii.push_back(R);
      if (in_sel[c]) t.records.push_back({c, R, ty.p1, ty.p2, ty.p3, ty.p4});
    } else if (in_sel[c]) {
      t.constant_area += ty.p1 * 4.0 * kPi * R * R;
    }
  }
  t.warning = lcpo_unbonded_warning(sys, unbonded);
  if (std::string note = lcpo_nothing_counted_warning(sys, typer, selection, candidates, t);
      !note.empty())
    t.warning = t.warning.empty() ? note : t.warning + "; " + note;
  std::vector<std::uint32_t> sites;
  for (std::uint32_t a = 0; a < n; ++a)
    if (site[a]) sites.push_back(a);
  if (std::string note = massless_sites_note(sys, sites); !note.empty())
    t.warning = t.warning.empty() ? note : t.warning + "; " + note;
  // Whole molecules: every atom of each molecule the selection touches.
  const std::vector<std::uint32_t> root = lcpo_molecule_roots(sys, typer.bonds());
  std::vector<std::uint8_t> touched(n, 0);
  for (std::uint32_t a : selection) touched[root[a]] = 1;
  t.whole_molecules = !selection.empty();
  for (std::size_t a = 0; a < n && t.whole_molecules; ++a)
    t.whole_molecules = !touched[root[a]] || in_sel[a];
  return t;
}

core::TrajResult<LcpoTables> build_lcpo_tables(const core::System& sys,
                                               std::span<const std::uint32_t> selection,
                                               const std::optional<core::Selection>& solute,
                                               double offset, double nbrcut) {
  return build_lcpo_tables(sys, core::system_positions0_view(sys), selection, solute, offset,
                           nbrcut);
}

SurfPlan& surf_plan_with_sphere_points(SurfPlan& plan, std::size_t n) {
  plan.n_sphere_points = std::max<std::size_t>(n, 8);
  return plan;
}

SurfPlan& surf_plan_with_radii(SurfPlan& plan, std::optional<std::vector<float>> radii) {
  plan.radii = std::move(radii);
  return plan;
}

SurfPlan& surf_plan_configure(SurfPlan& plan, std::optional<core::Selection> solute) {
  plan.solute_selection = std::move(solute);
  return plan;
}

MolSurfPlan mol_surf_plan_new(core::Selection selection, std::optional<core::Selection> solute) {
  MolSurfPlan p;
  p.selection = std::move(selection);
  p.algorithm = SurfaceAlgorithm::Sasa;
  surf_plan_configure(p, std::move(solute));
  return p;
}

namespace {

// Neither every bond nor reference positions: LCPO types from distances in
// the run's first frame.
bool types_from_first_frame(const core::System& sys) {
  return !core::system_bonds_complete(sys) && !sys.positions0 && sys.n_atoms() > 0;
}

}  // namespace

bool SurfPlan::split_needs_whole_run(const core::System* sys) const {
  return algorithm == SurfaceAlgorithm::Lcpo && sys && types_from_first_frame(*sys);
}

namespace {

// Sites of no element and no mass take no area and bury none (a radius
// that no probe lifts above 0), unless the caller gave every radius.
void drop_massless_occluders(const SurfPlan& p, const core::System& sys,
                             std::span<const std::uint32_t> occluders, std::vector<double>& radii) {
  if (p.radii) return;
  for (std::size_t k = 0; k < occluders.size() && k < radii.size(); ++k)
    if (core::massless_site(sys, occluders[k]))
      radii[k] = -std::numeric_limits<double>::infinity();
}

// A selection of nothing but such sites has no surface to give.
core::TrajResult<void> refuse_sites_alone(const core::System& sys,
                                          std::span<const std::uint32_t> sel) {
  if (sel.empty()) return {};
  for (std::uint32_t a : sel)
    if (a >= sys.n_atoms() || !core::massless_site(sys, a)) return {};
  return traj_fail(TrajError::parse(fmt::format(
      "surf selection holds only particles without element or mass, which have no surface: {}",
      massless_sites_note(sys, sel).substr(std::string_view("surf: ").size()))));
}

}  // namespace

core::TrajResult<void> SurfPlan::init(const core::System& sys, Device) {
  totals.clear();
  atom_areas.clear();
  volumes.clear();
  residue_areas.clear();
  residue_ids.clear();
  residue_of_atom.clear();
  sphere_points.clear();
  occluder_radii.clear();
  lcpo_tables = {};
  lcpo_stale = true;
  lcpo_negative_frames = lcpo_frames = 0;
  selected_io = !solute_selection && algorithm != SurfaceAlgorithm::Lcpo;
  if (wants_detail(*this) && algorithm != SurfaceAlgorithm::Sasa)
    return traj_fail(TrajError::parse("surface detail output requires the sasa algorithm"));
  site_note.clear();
  if (algorithm != SurfaceAlgorithm::Bbox && !(algorithm == SurfaceAlgorithm::Sasa && radii))
    if (auto r = refuse_sites_alone(sys, selection.view()); !r) return r;
  if (algorithm == SurfaceAlgorithm::Lcpo) {
    if (radii)
      return traj_fail(TrajError::parse(
          "lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa"));
    const auto sel = selection.view();
    const LcpoBuilt* built = lcpo_built.get();
    const bool same =
        system_token && built && built->token == system_token && built->offset == offset &&
        built->nbrcut == nbrcut && std::ranges::equal(built->selection, sel) &&
        built->solute.has_value() == solute_selection.has_value() &&
        (!solute_selection || std::ranges::equal(*built->solute, solute_selection->view()));
    if (same) {
      lcpo_tables = built->tables;
      lcpo_stale = false;
    } else if (!types_from_first_frame(sys)) {
      auto t = build_lcpo_tables(sys, sel, solute_selection, offset, nbrcut);
      if (!t) return traj_fail(t.error());
      lcpo_tables = std::move(*t);
      keep_lcpo_tables();
      lcpo_stale = false;
    }
    // Else neither every bond nor reference positions: the typing reads
    // the distances of the run's first frame.
  } else if (algorithm == SurfaceAlgorithm::Sasa) {
    sphere_points = golden_spiral_points(n_sphere_points);
    std::span<const std::uint32_t> occluders = selection.view();
    if (solute_selection) {
      occluders = solute_selection->view();
      if (auto g = map_surface_to_solute(selection.view(), occluders); !g)
        return traj_fail(g.error());
    }
    auto r = assign_surface_radii(sys, occluders, radii, radii_mode, offset);
    if (!r) return traj_fail(r.error());
    occluder_radii = std::move(*r);
    drop_massless_occluders(*this, sys, occluders, occluder_radii);
    if (!radii) site_note = massless_sites_note(sys, occluders);
    if (residue_area) {
      // The file's residues (system_residue_index), in file order.
      const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
      std::vector<std::uint32_t> keys;
      for (std::uint32_t a : selection.view()) {
        if (a >= sys.n_atoms()) {
          residue_ids.clear();
          residue_of_atom.clear();
          return traj_fail(outside_system());
        }
        // Ascending atoms meet their residues in turn: the last is the likely one.
        auto it = !keys.empty() && keys.back() == residue[a]
                      ? keys.end() - 1
                      : std::find(keys.begin(), keys.end(), residue[a]);
        if (it == keys.end()) {
          keys.push_back(residue[a]);
          residue_ids.push_back(sys.atoms.resid[a]);
          it = keys.end() - 1;
        }
        residue_of_atom.push_back(static_cast<std::size_t>(it - keys.begin()));
      }
    }
  }
  return {};
}

void SurfPlan::keep_lcpo_tables() {
  if (!system_token) return;
  LcpoBuilt b{system_token, {selection.view().begin(), selection.view().end()}, std::nullopt,
              offset, nbrcut, lcpo_tables};
  if (solute_selection)
    b.solute.emplace(solute_selection->view().begin(), solute_selection->view().end());
  lcpo_built = std::make_shared<const LcpoBuilt>(std::move(b));
}

std::optional<std::string> SurfPlan::run_warning() const {
  if (algorithm == SurfaceAlgorithm::Sasa && !site_note.empty()) return site_note;
  if (algorithm != SurfaceAlgorithm::Lcpo) return std::nullopt;
  std::string text = lcpo_tables.warning;
  if (lcpo_negative_frames > 0) {
    if (!text.empty()) text += "; ";
    text += fmt::format(
        "lcpo: the total area is negative in {} of {} frames (frame {}: {:.1f} Å²): the "
        "atoms' LCPO types do not fit this structure",
        lcpo_negative_frames, lcpo_frames, lcpo_first_negative, lcpo_first_negative_area);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::span<const std::uint32_t>> SurfPlan::io_selection() const {
  if (!selected_io || selection.empty()) return std::nullopt;
  return selection.view();
}

core::TrajResult<void> SurfPlan::process_chunk(const core::FrameChunk& chunk,
                                               const core::System& sys, Device) {
  const auto sel = selection.view();
  if (algorithm == SurfaceAlgorithm::Bbox) {
    if (auto r = check_below(sel, chunk.n_atoms, outside_system); !r) return r;
    append(totals, bbox_chunk(chunk, sel, false));
    return {};
  }
  if (sel.empty()) {
    append_empty_frames(*this, chunk.n_frames);
    return {};
  }
  if (algorithm == SurfaceAlgorithm::Lcpo) {
    if (lcpo_stale) {
      std::span<const core::Float4> first;
      std::optional<core::FrameBox> cell;  // the reference positions' own
      if (sys.positions0) {
        first = *sys.positions0;
      } else if (chunk.n_frames > 0 && chunk.n_atoms == sys.n_atoms()) {
        // The frame's box, else the system's cell (a table's without
        // positions): a chain the box wraps stays linked.
        first = chunk.frame_coords(0);
        if (const core::FrameBox box = chunk.frame_box(0).zero_as_none(); !box.is_none())
          cell = box;
      }
      auto t = build_lcpo_tables(sys, first, sel, solute_selection, offset, nbrcut, cell);
      if (!t) return traj_fail(t.error());
      lcpo_tables = std::move(*t);
      keep_lcpo_tables();
      lcpo_stale = false;
    }
    const LcpoTables& t = lcpo_tables;
    for (std::size_t c : t.candidate_atoms)
      if (c >= chunk.n_atoms) return traj_fail(outside_system());
    std::vector<float> out;
    const std::size_t nc = t.candidate_atoms.size();
    std::vector<core::Float4> pos(nc);
    std::vector<std::uint32_t> ident(nc);
    double rmax = 0.0;
    for (std::size_t c = 0; c < nc; ++c) {
      ident[c] = static_cast<std::uint32_t>(c);
      rmax = std::max(rmax, t.candidate_radii[c]);
    }
    // Candidate position of each record's atom.
    std::vector<std::size_t> record_pos;
    record_pos.reserve(t.records.size());
    for (std::size_t c = 0, r = 0; c < nc && r < t.records.size(); ++c)
      if (t.candidate_atoms[c] == t.records[r].atom) record_pos.push_back(c), ++r;
    core::CellList cells;
    std::vector<std::uint32_t> nb;
    std::vector<double> dij, aij;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      double total = t.constant_area;
      if (t.records.empty()) {
        out.push_back(static_cast<float>(total));
        ++lcpo_frames;
        continue;
      }
      const auto frame = chunk.frame_coords(f);
      for (std::size_t c = 0; c < nc; ++c) pos[c] = frame[t.candidate_atoms[c]];
      cells.build(pos, ident, {0.0f, 0.0f, 0.0f}, static_cast<float>(2.0 * rmax) + kCellPad);
      auto d2_of = [&](std::size_t a, std::size_t b) {
        const double dx = static_cast<double>(pos[b].x) - pos[a].x,
                     dy = static_cast<double>(pos[b].y) - pos[a].y,
                     dz = static_cast<double>(pos[b].z) - pos[a].z;
        return dx * dx + dy * dy + dz * dz;
      };
      for (std::size_t r = 0; r < t.records.size(); ++r) {
        const LcpoAtomRecord& rec = t.records[r];
        const std::size_t ci = record_pos[r];
        const double Ri = rec.radius;
        nb.clear();
        cells.for_each_range(pos[ci], [&](std::size_t b, std::size_t e) {
          for (std::size_t s = b; s < e; ++s) nb.push_back(cells.items()[s]);
        });
        // Candidate order, as the sums below are taken in it.
        std::sort(nb.begin(), nb.end());
        std::size_t kept = 0;
        dij.clear();
        for (std::uint32_t j : nb) {
          if (t.candidate_atoms[j] == rec.atom) continue;
          const double d2 = d2_of(ci, j), reach = Ri + t.candidate_radii[j];
          if (!(d2 > kCoincident && d2 < reach * reach)) continue;
          nb[kept++] = j;
          dij.push_back(std::sqrt(d2));
        }
        nb.resize(kept);
        aij.resize(kept);
        double sum_a = 0.0, sum_b = 0.0, sum_ab = 0.0;
        for (std::size_t q = 0; q < kept; ++q) {
          const double Rj = t.candidate_radii[nb[q]], d = dij[q];
          aij[q] = 2.0 * kPi * Ri * (Ri - d / 2.0 - (Ri * Ri - Rj * Rj) / (2.0 * d));
          sum_a += aij[q];
        }
        for (std::size_t q = 0; q < kept; ++q) {
          const std::size_t j = nb[q];
          const double Rj = t.candidate_radii[j];
          double Bj = 0.0;
          for (std::size_t s = 0; s < kept; ++s) {
            if (s == q) continue;
            const std::size_t k = nb[s];
            const double Rk = t.candidate_radii[k], d2 = d2_of(j, k), reach = Rj + Rk;
            if (!(d2 > kCoincident && d2 < reach * reach)) continue;
            const double d = std::sqrt(d2);
            Bj += kPi * Rj * (2.0 * Rj - d - (Rj * Rj - Rk * Rk) / d);
          }
          sum_b += Bj;
          sum_ab += aij[q] * Bj;
        }
        total += rec.p1 * (4.0 * kPi * Ri * Ri) + rec.p2 * sum_a + rec.p3 * sum_b + rec.p4 * sum_ab;
      }
      if (total < 0.0 && t.whole_molecules && lcpo_negative_frames++ == 0) {
        lcpo_first_negative = lcpo_frames;
        lcpo_first_negative_area = total;
      }
      ++lcpo_frames;
      out.push_back(static_cast<float>(total));
    }
    append(totals, std::move(out));
    return {};
  }
  // Sampled spheres over full frames.
  if (auto r = check_below(sel, chunk.n_atoms, outside_system); !r) return r;
  std::vector<std::size_t> g;
  std::span<const std::uint32_t> occluders = sel;
  if (solute_selection) {
    occluders = solute_selection->view();
    if (auto r = check_below(occluders, chunk.n_atoms, solute_outside_system); !r) return r;
    auto m = map_surface_to_solute(sel, occluders);
    if (!m) return traj_fail(m.error());
    g = std::move(*m);
  } else {
    g.resize(sel.size());
    for (std::size_t j = 0; j < g.size(); ++j) g[j] = j;
  }
  if (occluder_radii.size() != occluders.size()) {
    auto r = assign_surface_radii(sys, occluders, radii, radii_mode, offset);
    if (!r) return traj_fail(r.error());
    occluder_radii = std::move(*r);
    drop_massless_occluders(*this, sys, occluders, occluder_radii);
  }
  if (sphere_points.empty()) sphere_points = golden_spiral_points(n_sphere_points);
  if (residue_area && residue_of_atom.size() != sel.size()) return traj_fail(outside_system());
  append_sasa(*this, sasa_chunk(*this, chunk, {occluders, g, occluder_radii}));
  return {};
}

core::TrajResult<void> SurfPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                        std::span<const std::uint32_t> source_sel,
                                                        const core::System&, Device) {
  if (!selected_io)
    return traj_fail(
        TrajError::mismatch("surface selected chunk received while selected IO is disabled"));
  const auto sel = selection.view();
  if (!std::ranges::equal(source_sel, sel))
    return traj_fail(
        TrajError::mismatch("surface selected chunk does not match expected selection"));
  if (algorithm == SurfaceAlgorithm::Bbox) {
    append(totals, bbox_chunk(chunk, {}, true));
    return {};
  }
  if (algorithm == SurfaceAlgorithm::Lcpo)
    return traj_fail(TrajError::mismatch("lcpo surface requires full-frame coordinates"));
  if (chunk.n_atoms != sel.size())
    return traj_fail(
        TrajError::mismatch("surface selected chunk atom count does not match selection"));
  if (chunk.n_atoms == 0) {
    append_empty_frames(*this, chunk.n_frames);
    return {};
  }
  if (occluder_radii.size() != chunk.n_atoms)
    return traj_fail(TrajError::mismatch("surface selected radii length does not match selection"));
  if (sphere_points.empty()) sphere_points = golden_spiral_points(n_sphere_points);
  if (residue_area && residue_of_atom.size() != sel.size()) return traj_fail(outside_system());
  std::vector<std::uint32_t> atoms(chunk.n_atoms);
  std::vector<std::size_t> g(chunk.n_atoms);
  for (std::size_t j = 0; j < atoms.size(); ++j) atoms[j] = static_cast<std::uint32_t>(g[j] = j);
  append_sasa(*this, sasa_chunk(*this, chunk, {atoms, g, occluder_radii}));
  return {};
}

core::TrajResult<PlanOutput> SurfPlan::finalize() {
  if (wants_detail(*this)) {
    out::SurfaceDetail d;
    d.frames = totals.size();
    d.n_atoms = selection.size();
    d.n_residues = residue_ids.size();
    d.total = std::exchange(totals, {});
    d.atom_area = std::exchange(atom_areas, {});
    d.volume = std::exchange(volumes, {});
    d.residue_area = std::exchange(residue_areas, {});
    d.residue_ids = std::exchange(residue_ids, {});
    return PlanOutput{std::move(d)};
  }
  atom_areas.clear();
  volumes.clear();
  residue_areas.clear();
  return PlanOutput{out::Series{std::exchange(totals, {})}};
}

}  // namespace sylo::engine
