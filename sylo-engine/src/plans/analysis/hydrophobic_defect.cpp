// Hydrophobic packing defects on a voxel grid over the periodic XY cell.
#include "sylo/engine/plans/analysis/hydrophobic_defect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

namespace {

TrajError defect_error(const std::string& m) {
  return TrajError::mismatch("hydrophobic_defects " + m);
}

bool finite_pos(double v) { return v > 0.0 && std::isfinite(v); }

// v as a signed 64-bit integer, NaN as 0, values beyond a quarter of the
// range clamped there: sums and doubles of two such values never overflow.
std::int64_t sat_i64(double v) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 4;
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(kMax)) return kMax;
  if (v <= -static_cast<double>(kMax)) return -kMax;
  return static_cast<std::int64_t>(v);
}

// Wraps v into one period: 2.25 gives 0.25 and -0.25 gives 0.75. A tiny negative such as -1e-20
// rounds up to exactly 1.0, so callers must allow for 1.0 as a result.
double frac(double v) {
  double f = std::fmod(v, 1.0);
  if (f < 0.0) f += 1.0;
  return f;
}

// The % operator keeps the sign of v, so -1 % 10 is -1; this gives 9, a valid cell index. n must
// be positive.
std::int64_t euclid_mod(std::int64_t v, std::int64_t n) {
  const std::int64_t m = v % n;
  return m < 0 ? m + n : m;
}

// The XY cell of a frame: vectors a, b and the inverse map.
struct XYCell {
  double ax = 0, ay = 0, bx = 0, by = 0, det = 1, la = 0, lb = 0;
  // Solves x = s * ax + t * bx and y = s * ay + t * by with Cramer's rule; process_frame rejects a
  // near-zero det before calling it. With a = (10, 0), b = (5, 8) and det = 80, the point (9, 4)
  // gives s = 0.65 and t = 0.5.
  void fractional(double x, double y, double& s, double& t) const {
    s = (x * by - y * bx) / det;
    t = (ax * y - ay * x) / det;
  }
  void cartesian(double s, double t, double& x, double& y) const {
    x = s * ax + t * bx;
    y = s * ay + t * by;
  }
};

// Indices lo .. hi of a window of half-width S around c on a periodic axis
// of n cells, each distinct cell once (a wider window only repeats cells,
// and every test is the same for a repeat). S is compared with the cell
// before 2S + 1 is formed, so no radius can overflow it.
template <class F>
void periodic_window(std::int64_t c, std::int64_t S, std::int64_t n, F&& f) {
  if (S >= n / 2) {
    for (std::int64_t i = 0; i < n; ++i) f(i);
    return;
  }
  // Below n / 2 the window holds fewer than n cells, so none comes twice. With n = 10, c = 1 and S
  // = 2 the calls are 9, 0, 1, 2, 3.
  for (std::int64_t d = -S; d <= S; ++d) f(euclid_mod(c + d, n));
}

}  // namespace

// Fallback radii for atoms without a usable vdw_radius; init multiplies the result by
// length_scale. Symbols must match exactly, case included, and any other symbol, carbon among
// them, gets 1.70.
double defect_element_radius(std::string_view e) {
  if (e == "H") return 1.20;
  if (e == "N") return 1.55;
  if (e == "O") return 1.52;
  if (e == "P" || e == "S") return 1.80;
  return 1.70;
}

// Optional: without a midplane selection, process_frame averages the heights of the lipid
// selection instead. process_frame reads it only when leaflet is not Both.
HydrophobicDefectPlan& hydrophobic_defect_plan_configure(HydrophobicDefectPlan& p,
                                                         core::Selection midplane) {
  p.midplane_selection = std::move(midplane);
  return p;
}

// One bin means a single midplane height for the whole cell; more give a bins by bins map in
// fractional coordinates. 0 is raised to 1.
HydrophobicDefectPlan& hydrophobic_defect_plan_set_leaflet_bins(HydrophobicDefectPlan& p,
                                                                std::uint64_t bins) {
  p.leaflet_bins = std::max<std::uint64_t>(bins, 1);
  return p;
}

// Fixes what does not depend on a frame: the z slab, the number of layers and a scaled radius per
// atom. The XY grid waits for the first frame's box. voxel_size, probe_radius, defect_radius and
// z_bounds are used as given, so they must be in the units positions have after length_scale.
core::TrajResult<void> HydrophobicDefectPlan::init(const core::System& sys, Device) {
  if (lipid_selection.size() == 0) return traj_fail(defect_error("lipid selection is empty"));
  if (reference_selection.size() == 0)
    return traj_fail(defect_error("reference selection is empty"));
  if (midplane_selection && midplane_selection->size() == 0)
    return traj_fail(defect_error("midplane selection is empty"));
  for (const core::Selection* s : {&lipid_selection, &reference_selection})
    if (auto r = core::io_check_selection_bounds(s->view(), sys.n_atoms()); !r)
      return traj_fail(r.error());
  if (midplane_selection)
    if (auto r = core::io_check_selection_bounds(midplane_selection->view(), sys.n_atoms()); !r)
      return traj_fail(r.error());
  const std::pair<const char*, double> params[] = {{"voxel_size", voxel_size},
                                                   {"length_scale", length_scale},
                                                   {"probe_radius", probe_radius},
                                                   {"defect_radius", defect_radius}};
  for (const auto& [name, v] : params)
    if (!finite_pos(v))
      return traj_fail(defect_error(std::string(name) + " must be finite and > 0"));
  // The midplane grid of a leaflet filter: two 64-bit sums and a mean per cell.
  if (leaflet != DefectLeaflet::Both && leaflet_bins > 1)
    if (auto r = check_grid_size("leaflet grid", {leaflet_bins, leaflet_bins}, 24); !r)
      return traj_fail(defect_error(r.error().message()));
  double lo, hi;
  if (z_bounds) {
    lo = (*z_bounds)[0];
    hi = (*z_bounds)[1];
  } else {
    if (!sys.positions0)
      return traj_fail(defect_error("requires z_bounds when topology has no initial coordinates"));
    const auto& pos = *sys.positions0;
    double zmin = std::numeric_limits<double>::infinity(), zmax = -zmin;
    for (const core::Selection* s : {&lipid_selection, &reference_selection})
      for (std::uint32_t a : s->view()) {
        if (a >= pos.size()) return traj_fail(defect_error("selection index out of bounds"));
        const double z = static_cast<double>(pos[a].z) * length_scale;
        if (std::isnan(z)) continue;
        zmin = std::min(zmin, z);
        zmax = std::max(zmax, z);
      }
    if (!std::isfinite(zmin) || !std::isfinite(zmax))
      return traj_fail(defect_error("selections are empty"));
    const double pad = std::max(probe_radius + voxel_size, voxel_size);
    lo = zmin - pad;
    hi = zmax + pad;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
    return traj_fail(defect_error("z_bounds must be finite and increasing"));
  z_range = {lo, hi};
  // Layers are rounded up so that they cover the slab: a height of 10 with voxels of 3 gives 4
  // layers, and LatticeNodes makes that 5 planes. The cap is one below the 64-bit maximum so that
  // the extra plane cannot wrap the count to 0.
  const double q = std::ceil((hi - lo) / voxel_size);
  std::uint64_t nz = 1;
  if (q > 1.0)
    nz =
        q >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() - 1 : static_cast<std::uint64_t>(q);
  if (grid_mode == DefectGridMode::LatticeNodes) nz += 1;
  dims = {1, 1, nz};
  const std::size_t n = sys.n_atoms();
  radii.assign(n, 0.0);
  // Covers all atoms of the system, not just the selected ones, because process_frame looks radii
  // up by atom index.
  for (std::size_t i = 0; i < n; ++i) {
    double r;
    if (i < sys.vdw_radius.size() && finite_pos(sys.vdw_radius[i]))
      r = sys.vdw_radius[i];
    else
      r = defect_element_radius(core::system_element_symbol(sys, i));
    radii[i] = r * length_scale;
  }
  sum.clear();
  first.clear();
  last.clear();
  min.clear();
  max.clear();
  run_length.clear();
  max_lifetime.clear();
  frame_counts.clear();
  frame_cluster_count.clear();
  frame_largest_cluster.clear();
  n_frames = 0;
  return {};
}

// Frames must arrive in time order, as first, last and the run lengths depend on it. Processing
// stops at the first frame that fails; those before it stay counted.
core::TrajResult<void> HydrophobicDefectPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System&, Device) {
  if (chunk.boxes.size() != chunk.n_frames)
    return traj_fail(defect_error("requires box metadata for every frame"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = process_frame(chunk.frame_coords(f), chunk.boxes[f]); !r) return r;
  return {};
}

// Counts the groups of flagged voxels joined through faces, and the voxels in the largest, by
// flood fill with an explicit stack. X and Y wrap around, Z does not. flags must hold dims[0] *
// dims[1] * dims[2] entries; visited and stack are scratch space owned by the caller and
// overwritten here.
std::pair<std::uint32_t, std::uint32_t> defect_clusters(std::span<const std::uint8_t> flags,
                                                        const std::array<std::uint64_t, 3>& dims,
                                                        std::vector<std::uint8_t>& visited,
                                                        std::vector<std::uint64_t>& stack) {
  const std::uint64_t nx = dims[0], ny = dims[1], nz = dims[2];
  visited.assign(flags.size(), 0);
  std::uint32_t count = 0, largest = 0;
  for (std::uint64_t start = 0; start < flags.size(); ++start) {
    if (!flags[start] || visited[start]) continue;
    ++count;
    std::uint32_t size = 0;
    visited[start] = 1;
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::uint64_t v = stack.back();
      stack.pop_back();
      ++size;
      // Undoes v = i + nx * (j + ny * k): with nx = 4 and ny = 3, v = 17 gives i = 1, j = 1, k =
      // 1.
      const std::uint64_t i = v % nx, j = (v / nx) % ny, k = v / (nx * ny);
      // Adding nx - 1 steps back without going below zero in unsigned arithmetic. In the top and
      // bottom layers the missing Z neighbour is replaced by the voxel itself, which is already
      // visited and so ignored.
      const std::uint64_t nb[6] = {(i + 1) % nx + nx * (j + ny * k),
                                   (i + nx - 1) % nx + nx * (j + ny * k),
                                   i + nx * ((j + 1) % ny + ny * k),
                                   i + nx * ((j + ny - 1) % ny + ny * k),
                                   i + nx * (j + ny * (k + 1 < nz ? k + 1 : k)),
                                   i + nx * (j + ny * (k > 0 ? k - 1 : k))};
      for (std::uint64_t w : nb)
        if (flags[w] && !visited[w]) {
          // Marked when pushed, not when popped, so a voxel enters the stack once and size counts
          // it once.
          visited[w] = 1;
          stack.push_back(w);
        }
    }
    largest = std::max(largest, size);
  }
  return {count, largest};
}

// Works in a fixed order: build the XY cell, size or check the grid, clear points near lipid
// atoms, flag what is left beneath reference atoms, then update the statistics. Only the XY part
// of the box is used, and Z is never periodic.
core::TrajResult<void> HydrophobicDefectPlan::process_frame(std::span<const core::Float4> frame,
                                                            const core::FrameBox& box) {
  const double s = length_scale, v = voxel_size, lo = z_range[0];
  XYCell cell;
  if (box.is_none()) return traj_fail(defect_error("requires box metadata"));
  if (const auto* o = box.as_orthorhombic()) {
    cell.ax = o->lx * s;
    cell.by = o->ly * s;
    if (!(cell.ax > 0.0) || !(cell.by > 0.0))
      return traj_fail(defect_error("requires positive XY box lengths"));
  } else {
    const auto& m = box.as_triclinic()->m;
    cell.ax = m[0] * s;
    cell.ay = m[1] * s;
    cell.bx = m[3] * s;
    cell.by = m[4] * s;
    if ((cell.ax == 0.0 && cell.ay == 0.0) || (cell.bx == 0.0 && cell.by == 0.0))
      return traj_fail(defect_error("requires positive XY box lengths"));
  }
  cell.det = cell.ax * cell.by - cell.ay * cell.bx;
  // Written as a negated >= so that a NaN determinant is rejected too. Its sign does not matter.
  if (!(std::fabs(cell.det) >= 1e-12))
    return traj_fail(defect_error("triclinic XY cell is singular"));
  cell.la = std::hypot(cell.ax, cell.ay);
  cell.lb = std::hypot(cell.bx, cell.by);
  const bool nodes = grid_mode == DefectGridMode::LatticeNodes;
  // Counts whole voxels along an edge, at least one: a length of 10.5 with voxels of 2 gives 5, or
  // 6 nodes.
  auto count_along = [&](double len) -> std::uint64_t {
    const double q = std::floor(len / v);
    std::uint64_t c = 1;
    if (q > 1.0)
      c = q >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() - 1
                      : static_cast<std::uint64_t>(q);
    return c + (nodes ? 1 : 0);
  };
  auto real_count = [&](double len) {
    return std::max(std::floor(len / v), 1.0) + (nodes ? 1.0 : 0.0);
  };
  if (auto r = check_grid_counts("grid", {real_count(cell.la), real_count(cell.lb),
                                          static_cast<double>(dims[2])});
      !r)
    return traj_fail(defect_error(r.error().message()));
  const std::uint64_t nx = count_along(cell.la), ny = count_along(cell.lb), nz = dims[2];
  // Per voxel: a 64-bit sum, six 32-bit counts, three byte flags, a search
  // stack entry, and the output's 32-bit mean and five count copies.
  if (auto r = check_grid_size("grid", {nx, ny, nz}, 67); !r)
    return traj_fail(defect_error(r.error().message()));
  const std::uint64_t total = nx * ny * nz;
  // The first frame fixes the grid for the run. occupied_ starts at 1 and is cleared to 0 where a
  // lipid atom reaches, so 1 means still empty. min starts at the largest value so that the first
  // flag replaces it.
  if (n_frames == 0) {
    dims = {nx, ny, nz};
    try {
      sum.assign(total, 0.0);
      first.assign(total, 0);
      last.assign(total, 0);
      max.assign(total, 0);
      min.assign(total, std::numeric_limits<std::uint32_t>::max());
      run_length.assign(total, 0);
      max_lifetime.assign(total, 0);
      occupied_.assign(total, 1);
      defect_.assign(total, 0);
      visited_.reserve(total);
    } catch (const std::bad_alloc&) {
      return traj_fail(defect_error("grid too large"));
    } catch (const std::length_error&) {
      return traj_fail(defect_error("grid too large"));
    }
  } else {
    // The box may fluctuate as long as the counts hold: with voxels of 2, edges of 10.1 and 11.9
    // both give 5, while 12 gives 6 and is an error.
    if (nx != dims[0] || ny != dims[1])
      return traj_fail(defect_error("box dimensions changed grid shape across frames"));
    std::fill(occupied_.begin(), occupied_.end(), 1);
    std::fill(defect_.begin(), defect_.end(), 0);
  }

  // Wrapped XY position and fractional coordinates of an atom.
  struct Placed {
    double x, y, z, fs, ft;
  };
  auto place = [&](std::uint32_t a) {
    Placed p;
    const double x = static_cast<double>(frame[a].x) * s, y = static_cast<double>(frame[a].y) * s;
    p.z = static_cast<double>(frame[a].z) * s;
    double fs, ft;
    cell.fractional(x, y, fs, ft);
    p.fs = frac(fs);
    p.ft = frac(ft);
    // x and y are rebuilt from the wrapped fractions, so they belong to the base cell; z keeps its
    // scaled height unwrapped.
    cell.cartesian(p.fs, p.ft, p.x, p.y);
    return p;
  };

  // Leaflet membership by midplane.
  const bool filter = leaflet != DefectLeaflet::Both;
  const std::uint64_t B = std::max<std::uint64_t>(leaflet_bins, 1);
  std::vector<double> mid;
  double global_mid = 0.0;
  // The clamp catches a fraction of exactly 1.0, which frac can return. With B = 4, fs = 0.6 and
  // ft = 0.1 the bins are 2 and 0, so the index is 8.
  auto bin_of = [&](const Placed& p) -> std::uint64_t {
    if (B == 1) return 0;
    auto b1 = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(sat_i64(std::floor(p.fs * double(B))), 0, B - 1));
    auto b2 = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(sat_i64(std::floor(p.ft * double(B))), 0, B - 1));
    return b1 * B + b2;
  };
  if (filter) {
    const core::Selection& ms = midplane_selection ? *midplane_selection : lipid_selection;
    std::vector<double> zs(B == 1 ? 1 : B * B, 0.0), cs(zs.size(), 0.0);
    double zt = 0.0, ct = 0.0;
    for (std::uint32_t a : ms.view()) {
      const Placed p = place(a);
      const std::uint64_t b = bin_of(p);
      zs[b] += p.z;
      cs[b] += 1.0;
      zt += p.z;
      ct += 1.0;
    }
    if (ct == 0.0) return traj_fail(defect_error("midplane selection is empty"));
    global_mid = zt / ct;
    mid.resize(zs.size());
    // A bin without midplane atoms takes the overall mean, so takes_part finds a height to compare
    // with in each bin.
    for (std::size_t b = 0; b < zs.size(); ++b)
      mid[b] = B == 1 ? global_mid : (cs[b] > 0.0 ? zs[b] / cs[b] : global_mid);
  }
  auto takes_part = [&](const Placed& p) {
    if (!filter) return true;
    const double m = mid[bin_of(p)];
    // Both tests include equality, so an atom exactly at the midplane passes for either leaflet.
    return leaflet == DefectLeaflet::Upper ? p.z >= m : p.z <= m;
  };

  const auto NX = static_cast<std::int64_t>(nx), NY = static_cast<std::int64_t>(ny),
             NZ = static_cast<std::int64_t>(nz);
  auto idx = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
    return static_cast<std::size_t>(i + NX * (j + NY * k));
  };
  // Clamped node range of [c - r, c + r] / v on an axis of n nodes.
  auto node_range = [&](double c, double r, std::int64_t n, std::int64_t& a, std::int64_t& b) {
    a = std::max<std::int64_t>(sat_i64(std::trunc((c - r) / v)), 0);
    b = std::min<std::int64_t>(sat_i64(std::trunc((c + r) / v)), n - 1);
  };
  // Minimum-image XY distance^2 from voxel centre (i, j) to an atom.
  auto centre_xy2 = [&](std::int64_t i, std::int64_t j, const Placed& p) {
    double ds = (static_cast<double>(i) + 0.5) * v / cell.la - p.fs;
    double dt = (static_cast<double>(j) + 0.5) * v / cell.lb - p.ft;
    // Rounding brings the offset to within half a cell: with an edge of 10 and voxels of 1, centre
    // 0 at fraction 0.05 and an atom at 0.95 give ds = -0.9, which becomes 0.1, a distance of 1.
    ds -= std::round(ds);
    dt -= std::round(dt);
    double dx, dy;
    cell.cartesian(ds, dt, dx, dy);
    return dx * dx + dy * dy;
  };
  auto centre_cells = [&](const Placed& p, double r, std::int64_t& ca, std::int64_t& cb,
                          std::int64_t& S) {
    // S is rounded up, so a radius of 2.2 voxels searches 3 cells each way. ca is -1 for an atom
    // at fraction 0, and periodic_window maps it back into the grid.
    S = sat_i64(std::ceil(r / v));
    ca = sat_i64(std::round(p.fs * cell.la / v - 0.5));
    cb = sat_i64(std::round(p.ft * cell.lb / v - 0.5));
  };

  // Lipid pass.
  for (std::uint32_t a : lipid_selection.view()) {
    const Placed p = place(a);
    if (!takes_part(p)) continue;
    // A point is covered when a probe centred there would touch or overlap the atom, hence the sum
    // of both radii.
    const double R = radii[a] + probe_radius, R2 = R * R;
    if (nodes) {
      std::int64_t i0, i1, j0, j1, k0, k1;
      node_range(p.x, R, NX, i0, i1);
      node_range(p.y, R, NY, j0, j1);
      node_range(p.z - lo, R, NZ, k0, k1);
      for (std::int64_t k = k0; k <= k1; ++k)
        for (std::int64_t j = j0; j <= j1; ++j)
          for (std::int64_t i = i0; i <= i1; ++i) {
            const double dx = static_cast<double>(i) * v - p.x,
                         dy = static_cast<double>(j) * v - p.y,
                         dz = (lo + static_cast<double>(k) * v) - p.z;
            if (dx * dx + dy * dy + dz * dz <= R2) occupied_[idx(i, j, k)] = 0;
          }
    } else {
      std::int64_t ca, cb, S;
      centre_cells(p, R, ca, cb, S);
      const std::int64_t kz = sat_i64(std::floor((p.z - lo) / v));
      const std::int64_t k0 = std::max<std::int64_t>(kz - S, 0),
                         k1 = std::min<std::int64_t>(kz + S, NZ - 1);
      if (k0 > k1) continue;
      periodic_window(ca, S, NX, [&](std::int64_t i) {
        periodic_window(cb, S, NY, [&](std::int64_t j) {
          const double xy2 = centre_xy2(i, j, p);
          // Skips the whole column when the XY distance alone is too large; the return leaves only
          // this lambda call, so the window goes on.
          if (!(xy2 <= R2)) return;
          for (std::int64_t k = k0; k <= k1; ++k) {
            const double dz = (lo + (static_cast<double>(k) + 0.5) * v) - p.z;
            if (xy2 + dz * dz <= R2) occupied_[idx(i, j, k)] = 0;
          }
        });
      });
    }
  }

  // Defect pass: empty points under a reference atom, within its XY radius.
  const double Rd = defect_radius, Rd2 = Rd * Rd;
  // Must run after the lipid pass, because it flags only points still at 1 in occupied_. Both
  // tests are strict: a point at exactly the defect radius, or level with the atom, is not
  // flagged.
  for (std::uint32_t a : reference_selection.view()) {
    const Placed p = place(a);
    if (!takes_part(p)) continue;
    if (nodes) {
      std::int64_t i0, i1, j0, j1, k0, k1;
      node_range(p.x, Rd, NX, i0, i1);
      node_range(p.y, Rd, NY, j0, j1);
      node_range(p.z - lo, Rd, NZ, k0, k1);
      for (std::int64_t k = k0; k <= k1; ++k) {
        const double pz = lo + static_cast<double>(k) * v;
        if (!(pz < p.z)) continue;
        for (std::int64_t j = j0; j <= j1; ++j)
          for (std::int64_t i = i0; i <= i1; ++i) {
            const double dx = static_cast<double>(i) * v - p.x,
                         dy = static_cast<double>(j) * v - p.y;
            const std::size_t c = idx(i, j, k);
            if (occupied_[c] && dx * dx + dy * dy < Rd2) defect_[c] = 1;
          }
      }
    } else {
      std::int64_t ca, cb, S;
      centre_cells(p, Rd, ca, cb, S);
      const std::int64_t kz = sat_i64(std::floor((p.z - lo) / v));
      if (kz < 0) continue;
      const std::int64_t k1 = std::min<std::int64_t>(kz, NZ - 1);
      periodic_window(ca, S, NX, [&](std::int64_t i) {
        periodic_window(cb, S, NY, [&](std::int64_t j) {
          if (!(centre_xy2(i, j, p) < Rd2)) return;
          // Here the search runs from the slab's bottom layer up to the atom, whatever
          // defect_radius is, whereas the node branch also limits the depth by defect_radius.
          for (std::int64_t k = 0; k <= k1; ++k) {
            const std::size_t c = idx(i, j, k);
            if (occupied_[c] && lo + (static_cast<double>(k) + 0.5) * v < p.z) defect_[c] = 1;
          }
        });
      });
    }
  }

  std::uint32_t count = 0;
  for (std::uint8_t d : defect_) count += d;
  const auto [clusters, largest] = defect_clusters(defect_, dims, visited_, stack_);
  // n_frames goes up only at the end of this method, so this test and the grid sizing above both
  // see 0 during the first frame.
  if (n_frames == 0)
    for (std::size_t c = 0; c < total; ++c) first[c] = defect_[c];
  for (std::size_t c = 0; c < total; ++c) {
    const std::uint32_t flag = defect_[c];
    last[c] = flag;
    sum[c] += flag;
    min[c] = std::min(min[c], flag);
    max[c] = std::max(max[c], flag);
    // A voxel flagged 1, 1, 0, 1 over four frames ends with run_length 1 and max_lifetime 2, and
    // finalize gives it a mean of 3 / 4.
    if (flag) {
      ++run_length[c];
      max_lifetime[c] = std::max(max_lifetime[c], run_length[c]);
    } else {
      run_length[c] = 0;
    }
  }
  frame_counts.push_back(count);
  frame_cluster_count.push_back(clusters);
  frame_largest_cluster.push_back(largest);
  ++n_frames;
  return {};
}

// Copies the results instead of moving them, so the plan keeps its state afterwards.
core::TrajResult<PlanOutput> HydrophobicDefectPlan::finalize() {
  if (n_frames == 0) return traj_fail(TrajError::mismatch("no frames processed"));
  out::HydrophobicDefect o;
  o.mean.reserve(sum.size());
  for (double v : sum) o.mean.push_back(static_cast<float>(v / static_cast<double>(n_frames)));
  o.first = first;
  o.last = last;
  o.min = min;
  o.max = max;
  o.max_lifetime = max_lifetime;
  o.frame_counts = frame_counts;
  o.frame_cluster_count = frame_cluster_count;
  o.frame_largest_cluster = frame_largest_cluster;
  // Each flagged voxel adds one face to the area, stacked ones included: 12 voxels of edge 0.5
  // give an area of 3 and a volume of 1.5.
  for (std::uint32_t c : frame_counts) {
    o.frame_area.push_back(static_cast<float>(c * voxel_size * voxel_size));
    o.frame_volume.push_back(static_cast<float>(c * voxel_size * voxel_size * voxel_size));
  }
  o.dims = {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
            static_cast<std::size_t>(dims[2])};
  o.z_bounds = {static_cast<float>(z_range[0]), static_cast<float>(z_range[1])};
  o.voxel_size = voxel_size;
  return PlanOutput(std::move(o));
}

}  // namespace sylo::engine
