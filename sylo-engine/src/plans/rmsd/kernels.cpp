// Numerical kernels of the RMSD plans: fitted and in-place RMSD against a
// reference, the symmetry search, and pair-distance lists.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sylo/engine/plans/geometry/kernels.hpp"
#include "sylo/engine/plans/rmsd/plan.hpp"

namespace sylo::engine {

namespace {

using core::Float4;

// Axis 0 is x, 1 is y, and every other value of a reads z, so callers keep a in 0..2.
inline double comp(const Float4& p, int a) noexcept { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

// Kabsch RMSD of n moving points mov(i) onto ref[i]. `reciprocal` scales
// sums by 1/n instead of dividing by n (the two kernels differ there).
// Without a defined fit the in-place RMSD of the raw coordinates is used.
template <class Mov>
double kabsch_rmsd(Mov&& mov, const Float4* ref, std::size_t n, bool reciprocal) {
  // n must be at least 1, because both 1/n and the final division depend on it. The callers in
  // this file deal with an empty set before they get here.
  const double nd = static_cast<double>(n), inv = 1.0 / nd;
  auto scale = [&](double s) { return reciprocal ? s * inv : s / nd; };
  double cm[3] = {0, 0, 0}, cr[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const Float4& m = mov(i);
    cm[0] += m.x, cm[1] += m.y, cm[2] += m.z;
    cr[0] += ref[i].x, cr[1] += ref[i].y, cr[2] += ref[i].z;
  }
  for (int a = 0; a < 3; ++a) cm[a] = scale(cm[a]), cr[a] = scale(cr[a]);
  // Rows follow the moving points and columns the reference. Swapping the two would transpose h
  // and describe the fit in the opposite direction.
  std::array<double, 9> h{};
  for (std::size_t i = 0; i < n; ++i) {
    const Float4& mf = mov(i);
    const double m[3] = {mf.x - cm[0], mf.y - cm[1], mf.z - cm[2]};
    const double t[3] = {ref[i].x - cr[0], ref[i].y - cr[1], ref[i].z - cr[2]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[3 * r + c] += m[r] * t[c];
  }
  const auto rot = kabsch_rotation(h);
  double sum = 0.0;
  // This fallback ignores both centroids, so a plain offset counts in full: two sets that differ
  // only by 1 along x give 1 here, while a defined fit would remove the shift.
  if (!rot) {
    for (std::size_t i = 0; i < n; ++i) {
      const Float4& m = mov(i);
      const double d[3] = {double(m.x) - ref[i].x, double(m.y) - ref[i].y, double(m.z) - ref[i].z};
      sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    return std::sqrt(sum / nd);
  }
  const auto& r = *rot;  // column by column
  for (std::size_t i = 0; i < n; ++i) {
    const Float4& mf = mov(i);
    const double p[3] = {mf.x - cm[0], mf.y - cm[1], mf.z - cm[2]};
    for (int a = 0; a < 3; ++a) {
      // Entry (row a, column c) of the rotation is r[3 * c + a]. For a quarter turn about z, r is
      // {0,1,0, -1,0,0, 0,0,1}, and p = (1,0,0) maps to (r[0], r[1], r[2]) = (0,1,0). The rotated
      // point is compared with the centred reference, so neither centroid has to be added back.
      const double d = r[a] * p[0] + r[3 + a] * p[1] + r[6 + a] * p[2] - (comp(ref[i], a) - cr[a]);
      sum += d * d;
    }
  }
  return std::sqrt(scale(sum));
}

// No centring or rotation is done, so shifts and turns count towards the result. Coordinates are
// widened to double before the subtraction, which avoids rounding the difference to float. n must
// not be zero.
template <class Mov>
double inplace_rmsd(Mov&& mov, const Float4* ref, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Float4& m = mov(i);
    const double d[3] = {double(m.x) - ref[i].x, double(m.y) - ref[i].y, double(m.z) - ref[i].z};
    sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  return std::sqrt(sum / static_cast<double>(n));
}

// Every permutation of every group (group 0 outermost), keeping the least
// RMSD; the working lists live for the whole frame.
struct SymmSearch {
  // frame, map, ref and groups are borrowed and must outlive the search. perm[i] is the selection
  // position whose atom is compared with reference point i, and map turns that position into an
  // index within the frame.
  const Float4* frame;
  std::span<const std::size_t> map;
  const Float4* ref;
  std::size_t n;
  const SymmetryGroups& groups;
  bool align;
  std::vector<std::size_t> perm;
  // One scratch list per group. permute(k) holds a reference to work[k] while deeper groups run,
  // so work must have its final size before search(0); resizing it in mid-search would invalidate
  // that reference.
  std::vector<std::vector<std::size_t>> work;
  // Stays infinite until a candidate compares lower. A NaN candidate fails that comparison and is
  // skipped.
  float best = std::numeric_limits<float>::infinity();

  // Recursion over groups: each complete arrangement of group k runs the whole search of the
  // groups after it, and a candidate is scored once k passes the last group. Groups of 2 and 3
  // positions give 2 * 6 = 12 scored candidates per frame. With no groups, the starting perm is
  // scored once.
  void search(std::size_t k) {
    if (k == groups.size()) {
      auto mov = [&](std::size_t i) -> const Float4& { return frame[map[perm[i]]]; };
      const float v =
          static_cast<float>(align ? kabsch_rmsd(mov, ref, n, true) : inplace_rmsd(mov, ref, n));
      if (v < best) best = v;
      return;
    }
    work[k].assign(groups[k].begin(), groups[k].end());
    permute(k, 0);
  }

  // Fixes slot d of the group and recurses on the rest. For w = {0,1,2} the leaves come in the
  // order 012, 021, 102, 120, 210, 201.
  void permute(std::size_t k, std::size_t d) {
    auto& w = work[k];
    const auto& g = groups[k];
    if (d == g.size()) {
      // Position g[j] of the reference is matched with selection position w[j]. For g = {4,7} the
      // second leaf sets perm[4] = 7 and perm[7] = 4. Each leaf overwrites all of its group's
      // entries, so perm needs no undo step.
      for (std::size_t j = 0; j < g.size(); ++j) perm[g[j]] = w[j];
      search(k + 1);
      return;
    }
    for (std::size_t i = d; i < g.size(); ++i) {
      std::swap(w[d], w[i]);
      permute(k, d + 1);
      // Undoing the swap restores w for the next i; without it some arrangements would repeat and
      // others would be missed.
      std::swap(w[d], w[i]);
    }
  }
};

// Calls f(pair index, distance) for every pair (j < k) of the points named
// by idx(j), j < m, row by row.
template <class Idx, class F>
void for_each_pair_distance(std::span<const Float4> points, std::size_t m, Idx&& idx, bool periodic,
                            const core::Vec3d* lengths, F&& f) {
  // Wrapping needs both the flag and a box; with a null lengths pointer the raw difference is
  // used.
  const bool wrap = periodic && lengths;
  std::size_t p = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const Float4& a = points[idx(j)];
    // p runs on across rows without a reset. For m = 4 the pairs (0,1), (0,2), (0,3), (1,2),
    // (1,3), (2,3) get indices 0 to 5, which fills a list of m * (m - 1) / 2 entries exactly.
    for (std::size_t k = j + 1; k < m; ++k, ++p) {
      core::Vec3d d = f32_diff(a, points[idx(k)]);
      if (wrap) wrap_orthorhombic(d, *lengths);
      f(p, norm3(d));
    }
  }
}

}  // namespace

// Appends one value per frame to out and keeps what is already there, so successive chunks build
// one series. atom_map[i] is the index within a frame of the atom paired with reference[i];
// entries are not range-checked here, so callers check them first.
void rmsd_to_reference_chunk(const core::FrameChunk& chunk, std::size_t atoms_per_frame,
                             std::span<const Float4> reference,
                             std::span<const std::size_t> atom_map, bool align,
                             std::vector<float>& out) {
  const std::size_t n = std::min(reference.size(), atom_map.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (n == 0) {
      out.push_back(0.0f);
      continue;
    }
    const Float4* frame = chunk.coords.data() + f * atoms_per_frame;
    auto mov = [&](std::size_t i) -> const Float4& { return frame[atom_map[i]]; };
    const double v = align ? kabsch_rmsd(mov, reference.data(), n, true)
                           : inplace_rmsd(mov, reference.data(), n);
    out.push_back(static_cast<float>(v));
  }
}

// Turns the given groups into sorted, disjoint lists of selection positions and bounds the work of
// the later search. The first violation returns an error and no groups.
core::TrajResult<SymmetryGroups> symm_rmsd_validate_groups(
    const std::vector<std::vector<std::uint64_t>>& groups, std::size_t n_sel,
    std::uint64_t max_permutations) {
  if (max_permutations == 0)
    return core::traj_fail(core::TrajError::parse("max_permutations must be positive"));
  std::uint64_t total = 1;
  std::vector<bool> marked(n_sel, false);
  SymmetryGroups kept;
  for (const auto& given : groups) {
    std::vector<std::uint64_t> g(given);
    std::sort(g.begin(), g.end());
    // Repeats within one group collapse, so {3,3,5} becomes {3,5}, while {4,4} shrinks to one
    // position and is dropped below because it has nothing to permute.
    g.erase(std::unique(g.begin(), g.end()), g.end());
    if (g.size() < 2) continue;
    for (const std::uint64_t pos : g) {
      // The range check has to come before marked[pos] is read.
      if (pos >= n_sel)
        return core::traj_fail(core::TrajError::mismatch(
            fmt::format("symmetry group position {} out of selection range", pos)));
      // Groups must be disjoint, since permute writes perm entries per group and a shared position
      // would be overwritten by the inner group.
      if (marked[pos])
        return core::traj_fail(core::TrajError::mismatch(
            fmt::format("symmetry group position {} appears in more than one group", pos)));
      marked[pos] = true;
    }
    std::uint64_t fact = 1;
    bool overflow = false;
    // Computes the factorial of the group size and stops at the first overflow: 20! still fits in
    // 64 bits, 21! does not.
    for (std::uint64_t k = 2; k <= g.size() && !overflow; ++k)
      overflow = __builtin_mul_overflow(fact, k, &fact);
    if (overflow || __builtin_mul_overflow(total, fact, &total))
      return core::traj_fail(core::TrajError::parse("symmetry remap permutation count overflow"));
    // The limit applies to the product over all groups so far. Sizes 2 and 3 need 12 candidates,
    // so a limit of 10 fails at the second group.
    if (total > max_permutations)
      return core::traj_fail(core::TrajError::unsupported(
          fmt::format("symmetry remap requires {} permutations, exceeds max_permutations={}", total,
                      max_permutations)));
    kept.emplace_back(g.begin(), g.end());
  }
  return kept;
}

void symm_rmsd_chunk(const core::FrameChunk& chunk, std::size_t atoms_per_frame,
                     std::span<const Float4> reference, std::span<const std::size_t> atom_map,
                     const SymmetryGroups& groups, bool align, std::vector<float>& out) {
  const std::size_t n = std::min(reference.size(), atom_map.size());
  bool in_range = n > 0;
  // Group positions index perm, which has n entries, so each one is checked against n before any
  // search starts.
  for (const auto& g : groups)
    for (const std::size_t pos : g) in_range = in_range && pos < n;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!in_range) {
      out.push_back(0.0f);
      continue;
    }
    // A new search per frame resets best to infinity, so no frame inherits the minimum of an
    // earlier one.
    SymmSearch s{chunk.coords.data() + f * atoms_per_frame,
                 atom_map,
                 reference.data(),
                 n,
                 groups,
                 align,
                 {},
                 {}};
    s.perm.resize(n);
    // Starting from the identity matters for positions outside every group: permute never writes
    // them, so each stays matched with itself.
    for (std::size_t i = 0; i < n; ++i) s.perm[i] = i;
    s.work.resize(groups.size());
    s.search(0);
    // No finite candidate: the value cannot be computed (never a perfect 0).
    out.push_back(std::isfinite(s.best) ? s.best : std::numeric_limits<float>::quiet_NaN());
  }
}

// Pairs points by position up to the shorter length, moving a onto b. Empty input returns 0 before
// the kernel divides by n.
float rmsd_fitted_pair(std::span<const Float4> a, std::span<const Float4> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0f;
  auto mov = [&](std::size_t i) -> const Float4& { return a[i]; };
  return static_cast<float>(kabsch_rmsd(mov, b.data(), n, false));
}

std::vector<double> pair_distance_list(std::span<const Float4> points, bool periodic,
                                       const core::Vec3d* lengths) {
  const std::size_t m = points.size();
  // The explicit test for m < 2 also keeps m - 1 from wrapping around at m = 0.
  std::vector<double> out(m < 2 ? 0 : m * (m - 1) / 2);
  const core::Vec3d none{0, 0, 0};
  for_each_pair_distance(
      points, m, [](std::size_t j) { return j; }, periodic, lengths ? lengths : &none,
      [&](std::size_t p, double d) { out[p] = d; });
  return out;
}

// Distances follow the order of indices, not the order of points, so two lists can be compared
// entry by entry only if they were built from the same index sequence. Every index must be below
// points.size().
std::vector<double> indexed_pair_distance_list(std::span<const Float4> points,
                                               std::span<const std::uint32_t> indices,
                                               bool periodic, const core::Vec3d* lengths) {
  const std::size_t m = indices.size();
  std::vector<double> out(m < 2 ? 0 : m * (m - 1) / 2);
  for_each_pair_distance(
      points, m, [&](std::size_t j) { return indices[j]; }, periodic, lengths,
      [&](std::size_t p, double d) { out[p] = d; });
  return out;
}

// Subtracts each frame's own centroid once, so that fits over many frame pairs need not recompute
// it. Atom i of frame f starts at 3 * (f * n_atoms + i); with 3 atoms, atom 1 of frame 2 starts at
// 21. points must hold n_atoms * n_frames entries, frame after frame.
CentredFrames centre_frames(std::span<const Float4> points, std::size_t n_atoms,
                            std::size_t n_frames) {
  CentredFrames c;
  c.n_atoms = n_atoms;
  c.n_frames = n_frames;
  c.xyz.resize(n_atoms * n_frames * 3);
  for (std::size_t f = 0; f < n_frames; ++f) {
    const Float4* p = points.data() + f * n_atoms;
    double* out = c.xyz.data() + f * n_atoms * 3;
    double cen[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n_atoms; ++i) cen[0] += p[i].x, cen[1] += p[i].y, cen[2] += p[i].z;
    for (double& v : cen) v /= static_cast<double>(n_atoms);
    for (std::size_t i = 0; i < n_atoms; ++i)
      for (int a = 0; a < 3; ++a) out[3 * i + a] = comp(p[i], a) - cen[a];
  }
  return c;
}

// Both inputs must already be centred, as centre_frames leaves them. The result is the raw sum of
// squares; the caller divides by the atom count and takes the root.
double centred_fitted_square_sum(const double* a, const double* b, std::size_t n_atoms) {
  std::array<double, 9> h{};
  for (std::size_t i = 0; i < n_atoms; ++i) {
    const double* p = a + 3 * i;
    const double* q = b + 3 * i;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[3 * r + c] += p[r] * q[c];
  }
  static constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto rot = kabsch_rotation(h);
  // Without a defined rotation the centred points are compared unrotated. This differs from
  // kabsch_rmsd, whose fallback keeps the offset between the centroids.
  const auto& r = rot ? *rot : kIdentity;
  double sum = 0.0;
  for (std::size_t i = 0; i < n_atoms; ++i) {
    const double* p = a + 3 * i;
    const double* q = b + 3 * i;
    for (int k = 0; k < 3; ++k) {
      const double d = r[k] * p[0] + r[3 + k] * p[1] + r[6 + k] * p[2] - q[k];
      sum += d * d;
    }
  }
  return sum;
}

}  // namespace sylo::engine
