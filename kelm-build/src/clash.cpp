/*
 * Finds atom pairs whose scaled van der Waals spheres overlap, and works out pushes that separate
 * residues. Each scan looks only in the cells around an atom and keeps partners with a higher
 * index, so a pair is handled from its lower index. The full count tries the sorted column grid
 * first and falls back to a spatial hash when the grid refuses the points. The moving count joins
 * a supplied hash of still atoms with one built on the spot for the moved ones. All of them rely
 * on cells at least as wide as the longest possible contact.
 */
#include "kelm/build/clash.hpp"

#include <algorithm>
#include <cmath>

#include "kelm/build/chem.hpp"

namespace kelm::build {

namespace {

float distance(const Point3& a, const Point3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Point3 to_point(const BuiltAtom& a) { return {a.coords[0], a.coords[1], a.coords[2]}; }

// Each caller passes the lower index first, so the set must store its pairs in that order to be
// matched.
bool excluded_pair(const ExcludedPairs& ex, std::size_t i, std::size_t j) {
  return ex.contains({i, j});
}

// Residue numbers start at 1, so residue 5 uses slot 4. Zero and negative numbers share slot 0
// with residue 1.
std::size_t accumulator_slot(std::int32_t resid) {
  return static_cast<std::size_t>(std::max(resid, 1) - 1);
}

}  // namespace

// Packs the ordered pair set into two flat arrays: the partners of a lie in partner from start[a]
// up to start[a + 1]. Counting one slot up lets the running sum produce those offsets. For pairs
// (0,1), (0,2), (2,3) and n = 4, the counts 0,2,0,1,0 become 0,2,2,3,3, with partners 1,2,3; atom
// 1 gets the empty range 2 to 2.
ExcludedPairIndex::ExcludedPairIndex(const ExcludedPairs& ex, std::size_t n) : start(n + 1, 0) {
  partner.reserve(ex.size());
  for (const auto& [a, b] : ex) {
    if (a >= n) break;  // ordered by a: no later pair is below n
    ++start[a + 1];
    partner.push_back(b);
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
}

sylo::core::SpatialHash build_clash_hash(const std::vector<Point3>& points, float clash_scale) {
  // 3.6 is twice the largest radius the element lookup returns, 1.8, so two overlapping atoms are
  // at most one cell apart. A new larger radius would need a larger factor here, in
  // ClashColumns::build and in the moving scan. The floor of 1.0 keeps cells from shrinking to
  // nothing at small scales.
  auto hash = sylo::core::spatial_hash_new(std::max(3.6f * clash_scale, 1.0f), points.size() * 2);
  for (std::size_t k = 0; k < points.size(); ++k)
    sylo::core::spatial_hash_insert(hash, k, points[k]);
  return hash;
}

bool ClashColumns::build(const std::vector<Point3>& points, float clash_scale) {
  return build_cells(points, std::max(3.6f * clash_scale, 1.0f));
}

// Builds a table of x,y columns, each holding its points sorted by z cell. False means the grid
// cannot be used and the caller has to take the hash path; members may already have been partly
// overwritten by then.
bool ClashColumns::build_cells(const std::vector<Point3>& points, float cell_size) {
  const std::size_t n = points.size();
  // Entries store point indices in 32 bits, which sets the upper limit.
  if (n == 0 || n >= 0xFFFFFFFFu) return false;
  // The hash's cell size and cell numbers.
  const float cell = sylo::core::spatial_hash_new(cell_size, 1).cell_size;
  keys_.resize(n);
  std::int32_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  constexpr std::int32_t kLimit = 1 << 29;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = sylo::core::spatial_cell_of(points[i], cell);
    keys_[i] = {c.x, c.y, c.z};
    const std::int32_t v[3] = {c.x, c.y, c.z};
    for (int a = 0; a < 3; ++a) {
      // Far from the saturated cell numbers the hash's wrap-around never matters.
      if (v[a] <= -kLimit || v[a] >= kLimit) return false;
      if (i == 0 || v[a] < lo[a]) lo[a] = v[a];
      if (i == 0 || v[a] > hi[a]) hi[a] = v[a];
    }
  }
  // An inclusive span needs hi - lo + 1 columns; the other two are an empty border on each side,
  // so looking one column outwards from any point stays inside the table.
  const std::uint64_t nx = static_cast<std::uint64_t>(hi[0] - lo[0]) + 3,
                      ny = static_cast<std::uint64_t>(hi[1] - lo[1]) + 3;
  // Bounds memory for sparse, spread-out points: 1000 points allow 68096 columns. The z extent
  // does not count, because z is sorted within a column and takes no table space.
  if (nx * ny > 64 * static_cast<std::uint64_t>(n) + 4096) return false;
  x0_ = lo[0] - 1;
  y0_ = lo[1] - 1;
  ny_ = static_cast<std::size_t>(ny);
  const std::size_t cols = static_cast<std::size_t>(nx * ny);
  start_.assign(cols + 1, 0);
  auto column = [&](const Key& k) {
    return static_cast<std::size_t>(k.x - x0_) * ny_ + static_cast<std::size_t>(k.y - y0_);
  };
  // A counting sort: sizes go one slot up, then the running sum turns them into the start offset
  // of each column.
  for (const auto& k : keys_) ++start_[column(k) + 1];
  for (std::size_t c = 0; c < cols; ++c) start_[c + 1] += start_[c];
  // Filled from the highest index down, so each column holds descending
  // indices; a stable sort by z then keeps that order inside each cell.
  entries_.resize(n);
  // A separate write cursor per column, because start_ must keep the offsets that the later steps
  // read.
  fill_.assign(start_.begin(), start_.end() - 1);
  for (std::size_t i = n; i-- > 0;)
    entries_[fill_[column(keys_[i])]++] = {keys_[i].z, static_cast<std::uint32_t>(i)};
  for (std::size_t c = 0; c < cols; ++c) {
    Entry* b = entries_.data() + start_[c];
    Entry* e = entries_.data() + start_[c + 1];
    if (e - b < 2) continue;
    // Short columns use an insertion sort. Its strict comparison leaves equal z values in place,
    // so it is as stable as the library sort used for long columns.
    if (e - b <= 32) {
      for (Entry* p = b + 1; p < e; ++p) {
        const Entry v = *p;
        Entry* q = p;
        for (; q > b && (q - 1)->z > v.z; --q) *q = *(q - 1);
        *q = v;
      }
    } else {
      std::stable_sort(b, e, [](const Entry& u, const Entry& v) { return u.z < v.z; });
    }
  }
  return true;
}

// Adds the overlaps of atom i to result without resetting it, so one result can gather many calls.
// Distances come from positions, not from the atoms' own coordinates, so the hash must have been
// built from the same positions. With two carbons at scale 0.9 the contact distance is 3.06; at
// 2.80 apart the overlap is 0.26.
void build_scan_vdw_overlaps(const sylo::core::SpatialHash& hash, std::size_t i,
                             const std::vector<BuiltAtom>& atoms,
                             const std::vector<Point3>& positions, const ExcludedPairs& excluded,
                             float clash_scale, bool collect, VdwOverlapScan& result,
                             sylo::core::NearCellCache* cache) {
  if (i >= atoms.size() || i >= positions.size()) return;
  const float ri = build_vdw_radius_for_element(atoms[i].element);
  auto visit = [&](std::size_t j) {
    if (j <= i || j >= atoms.size() || j >= positions.size()) return;
    const float d = distance(positions[i], positions[j]);
    const float overlap =
        std::max((ri + build_vdw_radius_for_element(atoms[j].element)) * clash_scale - d, 0.0f);
    // The exclusion lookup is the costly test: only overlapping pairs need it.
    if (!(overlap > 1e-4f) || excluded_pair(excluded, i, j)) return;
    ++result.count;
    result.max_overlap = std::max(result.max_overlap, overlap);
    if (collect) result.pairs.push_back({i, j, d, overlap});
  };
  if (cache)
    sylo::core::spatial_hash_for_each_near(hash, positions[i], *cache, visit);
  else
    sylo::core::spatial_hash_for_each_near(hash, positions[i], visit);
}

// Raises largest in place and never lowers it, so the caller's starting value acts as a floor and
// can carry over from atom to atom. The overlap is not clamped at zero here. Coordinates come from
// the atoms, and the hash must match them.
void build_scan_max_interresidue_overlap(const sylo::core::SpatialHash& hash, std::size_t i,
                                         const std::vector<BuiltAtom>& atoms,
                                         const ExcludedPairs& excluded, float clash_scale,
                                         float& largest) {
  if (i >= atoms.size()) return;
  const Point3 pi = to_point(atoms[i]);
  const float ri = build_vdw_radius_for_element(atoms[i].element);
  sylo::core::spatial_hash_for_each_near(hash, pi, [&](std::size_t j) {
    if (j <= i || j >= atoms.size() || atoms[i].resid == atoms[j].resid) return;
    const float overlap = (ri + build_vdw_radius_for_element(atoms[j].element)) * clash_scale -
                          distance(pi, to_point(atoms[j]));
    // Only a pair that would raise the maximum needs the exclusion lookup.
    if (!std::isnan(overlap) && overlap > largest && !excluded_pair(excluded, i, j))
      largest = overlap;
  });
}

// Only adds to the per-residue displacements; no atom moves, so the result does not depend on
// coordinates changing midway. The two residues of a close pair get equal and opposite steps. With
// a target of 3.06 and a distance of 2.06, each is pushed 0.12 along the line between the atoms.
void build_scan_residue_steric_push(const sylo::core::SpatialHash& hash, std::size_t i,
                                    const std::vector<BuiltAtom>& atoms, float clash_scale,
                                    std::vector<Point3>& displacements) {
  if (i >= atoms.size()) return;
  const Point3 pi = to_point(atoms[i]);
  const float ri = build_vdw_radius_for_element(atoms[i].element);
  sylo::core::spatial_hash_for_each_near(hash, pi, [&](std::size_t j) {
    if (j <= i || j >= atoms.size() || atoms[i].resid == atoms[j].resid) return;
    const std::size_t si = accumulator_slot(atoms[i].resid), sj = accumulator_slot(atoms[j].resid);
    // Residues numbered beyond the displacement array take no part.
    if (si >= displacements.size() || sj >= displacements.size()) return;
    const float target = (ri + build_vdw_radius_for_element(atoms[j].element)) * clash_scale;
    const Point3 pj = to_point(atoms[j]);
    const Point3 delta{pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
    // The floor prevents division by zero. Atoms at exactly the same point have a zero delta, so
    // they yield no push in any direction.
    const float d =
        std::max(std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]), 1e-4f);
    if (!(d < target)) return;
    const float push = (target - d) * 0.12f;
    for (int k = 0; k < 3; ++k) {
      const float step = push * (delta[k] / d);
      displacements[si][k] -= step;
      displacements[sj][k] += step;
    }
  });
}

VdwOverlapScan build_count_vdw_overlap_pairs(const std::vector<BuiltAtom>& atoms,
                                             const std::vector<Point3>& positions,
                                             float clash_scale, const ExcludedPairs& excluded,
                                             bool collect) {
  // The sizes are compared before the index is built, so mismatched input costs nothing and yields
  // an empty result.
  if (atoms.size() != positions.size()) return {};
  return build_count_vdw_overlap_pairs(atoms, positions, clash_scale,
                                       ExcludedPairIndex(excluded, atoms.size()), collect);
}

// Taking a ready index lets repeated counts share it while the exclusions stay the same. The index
// must have been built for this number of atoms; otherwise the result is empty.
VdwOverlapScan build_count_vdw_overlap_pairs(const std::vector<BuiltAtom>& atoms,
                                             const std::vector<Point3>& positions,
                                             float clash_scale, const ExcludedPairIndex& index,
                                             bool collect) {
  VdwOverlapScan result;
  if (atoms.size() != positions.size() || index.start.size() != atoms.size() + 1) return result;
  ClashColumns columns;
  if (columns.build(positions, clash_scale)) {
    // Radii are looked up once per atom here, since an atom can be a candidate partner many times.
    std::vector<float> radius(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i)
      radius[i] = build_vdw_radius_for_element(atoms[i].element);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const float ri = radius[i];
      columns.for_each_near(i, [&](std::size_t j) {
        // The neighbourhood includes atom i itself and the lower indices, whose pairs were already
        // handled.
        if (j <= i) return;
        const float d = distance(positions[i], positions[j]);
        const float overlap = std::max((ri + radius[j]) * clash_scale - d, 0.0f);
        if (!(overlap > 1e-4f) || index.contains(i, j)) return;
        ++result.count;
        result.max_overlap = std::max(result.max_overlap, overlap);
        if (collect) result.pairs.push_back({i, j, d, overlap});
      });
    }
    return result;
  }
  // This path applies the same overlap and exclusion tests as the grid; only the way candidates
  // are found differs.
  const auto hash = build_clash_hash(positions, clash_scale);
  sylo::core::NearCellCache cache;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const float ri = build_vdw_radius_for_element(atoms[i].element);
    sylo::core::spatial_hash_for_each_near(hash, positions[i], cache, [&](std::size_t j) {
      if (j <= i || j >= atoms.size()) return;
      const float d = distance(positions[i], positions[j]);
      const float overlap =
          std::max((ri + build_vdw_radius_for_element(atoms[j].element)) * clash_scale - d, 0.0f);
      if (!(overlap > 1e-4f) || index.contains(i, j)) return;
      ++result.count;
      result.max_overlap = std::max(result.max_overlap, overlap);
      if (collect) result.pairs.push_back({i, j, d, overlap});
    });
  }
  return result;
}

// Counts only pairs with at least one moving atom, so a caller can update a count without
// rescanning still pairs. The moving flags and moving_list must describe the same atoms, and
// part.fixed must hold just the still ones, or pairs would be visited twice. With atom 5 moving
// near still atoms 3 and 8, the queries are 3 and 5: they test 3-5 and 5-8, while 3-8 is never
// tested.
VdwOverlapScan build_count_vdw_overlap_pairs_moving(const std::vector<BuiltAtom>& atoms,
                                                    const std::vector<Point3>& positions,
                                                    float clash_scale,
                                                    const ExcludedPairs& excluded,
                                                    const MovingOverlapScan& part, bool collect) {
  namespace sc = sylo::core;
  VdwOverlapScan result;
  const std::size_t n = atoms.size();
  if (positions.size() != n || part.moving.size() != n) return result;
  sc::SpatialHash moved =
      sc::spatial_hash_new(std::max(3.6f * clash_scale, 1.0f), part.moving_list.size() * 2);
  // The merge below needs descending chains, so the order of insertion from moving_list matters.
  for (auto k : part.moving_list)
    if (k < n) sc::spatial_hash_insert(moved, k, positions[k]);
  // This one cell size gives the keys for both hashes, so part.fixed must have been built with the
  // same size.
  const float cell = moved.cell_size;

  // Still atoms that pair with a later moving atom are scanned too, since
  // the full scan finds such a pair from its lower index. Cell
  // neighbourhoods are symmetric, so the moving atom's cells find them.
  std::vector<std::uint64_t> queries;
  for (auto j : part.moving_list) {
    if (j >= n) continue;
    queries.push_back(j);
    sc::spatial_hash_for_each_near(part.fixed, positions[j], [&](std::size_t i) {
      if (i < j && !part.moving[i]) queries.push_back(i);
    });
  }
  // A still atom near several moving ones is queued once for each, and duplicates would count its
  // pairs again. Sorting also restores the ascending order of the full scan.
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());

  const auto chain = [](const sc::SpatialHash& h, const sc::CellKey& k) {
    const std::size_t* head = h.cell_heads.find(k);
    return head ? *head : sc::kSpatialNone;
  };
  const auto next = [](const sc::SpatialHash& h, std::size_t i) {
    return i < h.point_next.size() ? h.point_next[i] : sc::kSpatialNone;
  };
  for (auto i : queries) {
    const float ri = build_vdw_radius_for_element(atoms[i].element);
    const bool self_moving = part.moving[i] != 0;
    const auto visit = [&](std::size_t j) {
      if (j <= i || j >= n) return;
      const float d = distance(positions[i], positions[j]);
      const float overlap =
          std::max((ri + build_vdw_radius_for_element(atoms[j].element)) * clash_scale - d, 0.0f);
      // The flat index is used when one is supplied; otherwise the pair set answers the same
      // question.
      if (!(overlap > 1e-4f) ||
          (part.index ? part.index->contains(i, j) : excluded_pair(excluded, i, j)))
        return;
      ++result.count;
      result.max_overlap = std::max(result.max_overlap, overlap);
      if (collect) result.pairs.push_back({i, j, d, overlap});
    };
    const sc::CellKey c = sc::spatial_cell_of(positions[i], cell);
    // Cells in the full scan's order; within a cell the two chains are
    // merged by descending index, as one hash of every atom holds them.
    for (std::int32_t dx = -1; dx <= 1; ++dx)
      for (std::int32_t dy = -1; dy <= 1; ++dy)
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
          // The sum is done unsigned because it wraps at the ends of the 32-bit range, where
          // signed overflow would be undefined.
          const sc::CellKey k{static_cast<std::int32_t>(static_cast<std::uint32_t>(c.x) +
                                                        static_cast<std::uint32_t>(dx)),
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(c.y) +
                                                        static_cast<std::uint32_t>(dy)),
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(c.z) +
                                                        static_cast<std::uint32_t>(dz))};
          // A still atom skips the still chain, since those pairs are outside this count. A moving
          // atom needs both chains.
          std::size_t a = self_moving ? chain(part.fixed, k) : sc::kSpatialNone;
          std::size_t b = chain(moved, k);
          while (a != sc::kSpatialNone || b != sc::kSpatialNone) {
            // Takes the higher head each time: a still chain 9, 4 and a moved chain 7 are visited
            // as 9, 7, 4. This keeps collected pairs in a fixed order.
            if (b == sc::kSpatialNone || (a != sc::kSpatialNone && a > b)) {
              visit(a);
              a = next(part.fixed, a);
            } else {
              visit(b);
              b = next(moved, b);
            }
          }
        }
  }
  return result;
}

}  // namespace kelm::build
