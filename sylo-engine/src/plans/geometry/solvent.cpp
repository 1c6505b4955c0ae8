/*
 * Finds, for each probe atom, how near the closest target atom lies, and turns that into per-frame
 * results: closest atoms, their coordinates, neighbour counts and lists, and an atom-to-atom map.
 * The distance helpers at the top do the searching, either with a plain double loop or with a cell
 * grid, and the plan classes below call them once per frame. Each plan is driven as init, then
 * process_chunk for successive chunks, then finalize. Results pile up in the plan's members in
 * between, so init has to clear them, and finalize moves the buffers out. Group indices are
 * checked against the system and again against a full chunk, because coordinate rows are read by
 * plain indexing.
 */
#include "sylo/engine/plans/geometry/solvent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sylo/core/cell_list.hpp"

namespace sylo::engine {

namespace {

using core::TrajResult;
using core::Vec3d;

// Stands for "no target found yet". Updates use a strict less-than, so a NaN distance can never
// replace it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// (dx^2 + dy^2) + dz^2 of q - p: 32-bit differences, widened, folded.
inline double pair_d2(const core::Float4& p, const core::Float4& q, const Vec3d* l) noexcept {
  Vec3d d = f32_diff(p, q);
  // A null l means no periodic box, and the raw difference is used.
  if (l) wrap_orthorhombic(d, *l);
  return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

// Nearest first, with the lower atom index winning a tie, so the order does not depend on how the
// sort treats equal keys. Keys 2.0, 1.0, 2.0 for atoms 7, 9, 3 come out as atoms 9, 3, 7.
void rank(std::vector<ClosestCandidate>& c) {
  std::sort(c.begin(), c.end(), [](const ClosestCandidate& x, const ClosestCandidate& y) {
    return x.key < y.key || (x.key == y.key && x.atom < y.atom);
  });
}

}  // namespace

// Compares every probe with every target and needs no grid. A probe with no comparable distance,
// or an empty target, leaves infinity in out. With squared set the square root is skipped and out
// holds squared lengths.
void nearest_target_distances(std::span<const core::Float4> frame,
                              std::span<const std::uint32_t> target,
                              std::span<const std::uint32_t> probe, const Vec3d* l, bool squared,
                              std::vector<double>& out) {
  out.assign(probe.size(), kInf);
  for (std::size_t i = 0; i < probe.size(); ++i) {
    const core::Float4& p = frame[probe[i]];
    double best = kInf;
    for (const std::uint32_t t : target) {
      const double d2 = pair_d2(frame[t], p, l);
      const double d = squared ? d2 : std::sqrt(d2);
      if (d < best) best = d;
    }
    out[i] = best;
  }
}

namespace {

// Below this many pairs a plain loop is cheaper than any grid.
constexpr std::size_t kGridPairs = 4096;

// Exhaustive search for one probe. arg receives a position within target, not an atom index, and
// the first position wins a tie. If no distance is below infinity, best stays infinite and arg
// stays 0, so callers must look at best to tell that case apart.
void nearest_full(std::span<const core::Float4> frame, std::span<const std::uint32_t> target,
                  const core::Float4& p, const Vec3d* l, bool squared, double& best,
                  std::uint32_t& arg) {
  best = kInf;
  arg = 0;
  for (std::size_t k = 0; k < target.size(); ++k) {
    const double d2 = pair_d2(frame[target[k]], p, l);
    const double key = squared ? d2 : std::sqrt(d2);
    if (key < best) {
      best = key;
      arg = static_cast<std::uint32_t>(k);
    }
  }
}

}  // namespace

// Nearest target for each probe, found with a grid whose search radius grows until the answer is
// certain. The search may stop once at least enough probes are settled; the others keep an
// infinite best and an arg of 0. That still yields the nearest ones, since a settled probe lies
// within the current reach and an unsettled one lies beyond it. best and arg follow the order of
// probe, and arg holds positions within target.
void nearest_targets(std::span<const core::Float4> frame, std::span<const std::uint32_t> target,
                     std::span<const std::uint32_t> probe, const Vec3d* l, bool squared,
                     core::CellList& cells, std::vector<double>& best,
                     std::vector<std::uint32_t>* arg, std::size_t enough) {
  best.assign(probe.size(), kInf);
  if (arg) arg->assign(probe.size(), 0);
  if (target.empty()) return;
  // Used both for small inputs and for probes the grid could not settle, so the two routes share
  // one definition of nearest.
  auto settle_full = [&](std::size_t i) {
    std::uint32_t a = 0;
    nearest_full(frame, target, frame[probe[i]], l, squared, best[i], a);
    if (arg) (*arg)[i] = a;
  };
  // Reach: start near twice the mean spacing of the target atoms, double
  // until it spans every finite atom (then the full loop settles the rest).
  double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
  auto extend = [&](std::span<const std::uint32_t> idx) {
    for (const std::uint32_t a : idx) {
      const double v[3] = {frame[a].x, frame[a].y, frame[a].z};
      // One NaN or infinite coordinate would spoil the bounding box and with it the reach, so such
      // atoms are left out of it.
      if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))) continue;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], v[k]);
        hi[k] = std::max(hi[k], v[k]);
      }
    }
  };
  // The volume must be taken before the probes widen the box, because the starting reach depends
  // on the density of the targets alone.
  extend(target);
  double tvol = 1.0;
  // An edge counts as at least 1.0, so a flat group or a single atom does not give a volume of
  // zero.
  for (int k = 0; k < 3; ++k) tvol *= std::max(hi[k] - lo[k], 1.0);
  extend(probe);
  // The diagonal of the box around both groups: no two finite atoms are further apart than this
  // before wrapping.
  double span = 0.0;
  for (int k = 0; k < 3; ++k) span += (hi[k] - lo[k]) * (hi[k] - lo[k]);
  span = std::sqrt(span);
  // With 8 targets and 500 probes there are 4000 pairs and the plain loop runs; 10 targets make
  // 5000 and the grid is used. The span is infinite when neither group has a finite atom, which
  // also ends here.
  if (target.size() * probe.size() < kGridPairs || !std::isfinite(span) || !std::isfinite(tvol)) {
    for (std::size_t i = 0; i < probe.size(); ++i) settle_full(i);
    return;
  }
  // Lengths of zero are handed to the grid when there is no periodic box.
  std::array<float, 3> periodic{0.0f, 0.0f, 0.0f};
  if (l)
    for (int k = 0; k < 3; ++k) periodic[k] = static_cast<float>((*l)[k]);
  // 1000 targets in a box of 10 by 10 by 10 have a mean spacing of 1, so the first reach is 2.
  double reach = 2.0 * std::cbrt(tvol / static_cast<double>(target.size()));
  // Holds positions in probe, not atom indices, so results can be written straight to best and
  // arg.
  std::vector<std::uint32_t> pending(probe.size()), next;
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = static_cast<std::uint32_t>(i);
  while (!pending.empty()) {
    // Written as a negation so that a NaN reach would also end in the full loop. Probes with
    // non-finite coordinates stay pending until they get here, unless enough others are settled
    // first.
    if (!(reach < span)) {
      for (const std::uint32_t i : pending) settle_full(i);
      return;
    }
    // The grid depends on the reach and is rebuilt on each pass. The small padding keeps pairs
    // right at the reach from being lost when it is narrowed to 32 bits.
    cells.build(frame, target, periodic, static_cast<float>(reach * 1.0001));
    const std::uint32_t* items = cells.items();
    next.clear();
    for (const std::uint32_t i : pending) {
      const core::Float4& p = frame[probe[i]];
      double b = kInf, bd = kInf;
      std::uint32_t a = 0;
      // Each range covers entries of items, and each entry is a position in target, hence the
      // double lookup below.
      cells.for_each_range(p, [&](std::size_t s, std::size_t e) {
        for (std::size_t k = s; k < e; ++k) {
          const double d2 = pair_d2(frame[target[items[k]]], p, l);
          const double key = squared ? d2 : std::sqrt(d2);
          // Cells are not visited in target order, so a tie is settled explicitly for the lowest
          // position. This gives the same winner as the first-wins rule in nearest_full.
          if (key < b || (key == b && items[k] < a)) {
            b = key;
            // The reach is a length, so a plain distance is kept beside the key, which may be
            // squared.
            bd = std::sqrt(d2);
            a = items[k];
          }
        }
      });
      // A hit inside the reach is final, because any closer target would have been in the searched
      // cells too. A hit beyond it is not: with a reach of 2 and a best of 2.5, a target at 2.3
      // may sit in a cell that was not visited, so the probe waits for the pass with reach 4.
      if (bd <= reach) {
        best[i] = b;
        if (arg) (*arg)[i] = a;
      } else {
        next.push_back(i);
      }
    }
    pending.swap(next);
    // Tested only after a whole pass. Stopping in the middle of one could leave out a probe that
    // is nearer than those already settled.
    if (probe.size() - pending.size() >= enough) return;
    // Starting from 2 with a span of 30, the grid passes use 2, 4, 8 and 16; at 32 the full loop
    // takes over.
    reach *= 2.0;
  }
}

// Sets one flag per probe, in probe order: 1 if at least one target lies within the cutoff, the
// cutoff itself included.
void probes_within_cutoff(std::span<const core::Float4> frame,
                          std::span<const std::uint32_t> target,
                          std::span<const std::uint32_t> probe, const Vec3d* l, double cutoff,
                          core::CellList& cells, std::vector<std::uint8_t>& within) {
  within.assign(probe.size(), 0);
  // The negated test turns away a NaN cutoff as well as a negative one. A cutoff of zero is
  // allowed and matches coinciding atoms.
  if (target.empty() || !(cutoff >= 0.0)) return;
  const float cut = static_cast<float>(cutoff);
  // A cutoff can be finite in 64 bits and still not fit a float, for example 1e39. No grid can be
  // built for that, so all pairs are compared.
  if (!std::isfinite(cutoff) || !std::isfinite(cut)) {
    std::vector<double> d;
    nearest_target_distances(frame, target, probe, l, false, d);
    for (std::size_t i = 0; i < d.size(); ++i) within[i] = d[i] <= cutoff;
    return;
  }
  std::array<float, 3> periodic{0.0f, 0.0f, 0.0f};
  if (l)
    for (int k = 0; k < 3; ++k) periodic[k] = static_cast<float>((*l)[k]);
  // The grid is padded for 32-bit distances; a slightly larger search
  // radius keeps every pair within the 64-bit cutoff inside it.
  cells.build(frame, target, periodic,
              std::nextafter(cut, std::numeric_limits<float>::infinity()) * 1.0001f);
  const std::uint32_t* items = cells.items();
  for (std::size_t i = 0; i < probe.size(); ++i) {
    const core::Float4& p = frame[probe[i]];
    bool hit = false;
    cells.for_each_range(p, [&](std::size_t b, std::size_t e) {
      // One hit decides the probe. The flag ends this range, and ranges visited later fall through
      // at once.
      for (std::size_t k = b; k < e && !hit; ++k)
        if (std::sqrt(pair_d2(frame[target[items[k]]], p, l)) <= cutoff) hit = true;
    });
    within[i] = hit;
  }
}

// ---------------------------------------------------------------- ClosestAtom

TrajResult<void> ClosestAtomPlan::init(const core::System& sys, Device) {
  out.clear();
  return check_group_bounds(selection.view(), sys.n_atoms());
}

// Adds one value per frame, the index of the selected atom nearest to point, or -1 when the
// selection is empty.
TrajResult<void> ClosestAtomPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  if (selection.empty()) {
    out.insert(out.end(), chunk.n_frames, -1.0f);
    return {};
  }
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Box lengths are looked up anew for each frame, as the box belongs to the frame and not to
    // the run.
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    const auto rows = chunk.frame_coords(f);
    double best = kInf;
    // Starting from the first selected atom gives the frame a valid index even if no distance
    // compares below infinity.
    std::uint32_t winner = selection.view()[0];
    for (const std::uint32_t a : selection.view()) {
      Vec3d d{double(rows[a].x) - point[0], double(rows[a].y) - point[1],
              double(rows[a].z) - point[2]};
      if (l) wrap_orthorhombic(d, *l);
      const double r = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
      // On a tie the atom that comes first in the selection is kept.
      if (r < best) {
        best = r;
        winner = a;
      }
    }
    out.push_back(static_cast<float>(winner));
  }
  return {};
}

TrajResult<PlanOutput> ClosestAtomPlan::finalize() {
  // Moving the buffer out and leaving an empty one behind avoids a copy.
  return PlanOutput(out::Series{std::exchange(out, {})});
}

// -------------------------------------------------------------------- Closest

TrajResult<void> ClosestPlan::init(const core::System& sys, Device) {
  out.clear();
  n_frames = 0;
  return check_pair_bounds(target, probe, sys.n_atoms());
}

// Each frame adds exactly n_solvents entries, nearest probe atom first. Shortfalls are filled with
// -1 so the matrix stays rectangular.
TrajResult<void> ClosestPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                            Device) {
  // Rows of width zero have no data, but the frames still count towards the shape of the matrix.
  if (n_solvents == 0) {
    n_frames += chunk.n_frames;
    return {};
  }
  if (target.empty() || probe.empty()) {
    out.insert(out.end(), n_solvents * chunk.n_frames, -1.0f);
    n_frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_pair_bounds(target, probe, chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  std::vector<double> keys;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    // Passing n_solvents as the stopping count saves work. Probes left unsettled have infinite
    // keys and sort behind the ones that are needed.
    nearest_targets(chunk.frame_coords(f), target.view(), probe.view(), l, false, cells_, keys,
                    nullptr, n_solvents);
    cand_.clear();
    cand_.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) cand_.push_back({keys[i], probe.view()[i]});
    rank(cand_);
    // With three probe atoms and n_solvents of 5, a row is three indices followed by -1, -1.
    for (std::size_t j = 0; j < n_solvents; ++j)
      out.push_back(j < cand_.size() ? static_cast<float>(cand_[j].atom) : -1.0f);
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> ClosestPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(out, {}), n_frames, n_solvents});
}

// -------------------------------------------------------------- ClosestCoords

TrajResult<void> ClosestCoordsPlan::init(const core::System& sys, Device) {
  GroupLayoutBuilder b;
  target_positions = b.add(target.view());
  probe_positions = b.add(probe.view());
  io_indices = b.take_indices();
  coords.clear();
  boxes.clear();
  times.clear();
  has_time = false;
  n_frames = 0;
  return check_pair_bounds(target, probe, sys.n_atoms());
}

// Shared by both entry points. tpos and ppos index the rows of this chunk, whichever layout it
// has, while probe.view() supplies the atom indices used to break ties. ppos must therefore run
// parallel to probe.
TrajResult<void> ClosestCoordsPlan::run_frames(const core::FrameChunk& chunk,
                                               std::span<const std::uint32_t> tpos,
                                               std::span<const std::uint32_t> ppos) {
  // A time for every frame, a frame without one at its position in the run;
  // handed back where any frame of the run has one.
  const auto add_time = [&](std::size_t f) {
    const bool timed = chunk.frame_timed(f);
    times.push_back(timed ? (*chunk.time_ps)[f]
                          : static_cast<float>(core::untimed_frame_origin() + n_frames));
    has_time = has_time || timed;
  };
  // Without solvents there are no coordinates, yet boxes and times are still recorded for each
  // frame.
  if (n_solvents == 0) {
    for (std::size_t f = 0; f < chunk.n_frames && f < chunk.boxes.size(); ++f)
      boxes.push_back(chunk.boxes[f]);
    for (std::size_t f = 0; f < chunk.n_frames; ++f, ++n_frames) add_time(f);
    return {};
  }
  Vec3d store;
  const Vec3d* l = nullptr;
  std::vector<double> keys;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    const auto rows = chunk.frame_coords(f);
    // Only the order of the distances matters here, so squared values do and the square roots are
    // saved.
    nearest_targets(rows, tpos, ppos, l, true, cells_, keys, nullptr, n_solvents);
    cand_.clear();
    cand_.reserve(keys.size());
    // Rank by atom index on ties; positions map back to the probe's atoms.
    for (std::size_t i = 0; i < keys.size(); ++i) cand_.push_back({keys[i], probe.view()[i]});
    // Positions are sorted and cand_ stays as it is, since the position is what leads back to the
    // coordinate row through ppos.
    std::vector<std::uint32_t> order(cand_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
      return cand_[x].key < cand_[y].key ||
             (cand_[x].key == cand_[y].key && cand_[x].atom < cand_[y].atom);
    });
    for (std::size_t j = 0; j < n_solvents; ++j) {
      // Missing or unreachable solvents become a point at the origin, which keeps each frame at 3
      // * n_solvents floats.
      if (j < order.size() && std::isfinite(cand_[order[j]].key)) {
        const core::Float4& p = rows[ppos[order[j]]];
        coords.insert(coords.end(), {p.x, p.y, p.z});
      } else {
        coords.insert(coords.end(), {0.0f, 0.0f, 0.0f});
      }
    }
    // A chunk may carry fewer boxes than frames, so the index is checked.
    if (f < chunk.boxes.size()) boxes.push_back(chunk.boxes[f]);
    add_time(f);
    ++n_frames;
  }
  return {};
}

// Expects rows laid out as io_indices, which is why the positions made in init are used and not
// the atom indices.
TrajResult<void> ClosestCoordsPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                           std::span<const std::uint32_t>,
                                                           const core::System&, Device) {
  return run_frames(chunk, target_positions, probe_positions);
}

TrajResult<void> ClosestCoordsPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  if (auto r = check_pair_bounds(target, probe, chunk.n_atoms); !r) return r;
  return run_frames(chunk, target.view(), probe.view());
}

TrajResult<PlanOutput> ClosestCoordsPlan::finalize() {
  out::Trajectory t;
  t.coords = std::exchange(coords, {});
  t.box = std::exchange(boxes, {});
  t.time_ps = has_time ? std::exchange(times, {}) : std::vector<float>{};
  times = {};
  t.n_frames = n_frames;
  t.n_atoms = n_solvents;
  return PlanOutput(std::move(t));
}

// ------------------------------------------------------------------ Neighbours

TrajResult<void> SearchNeighborsPlan::init(const core::System& sys, Device) {
  out.clear();
  return check_pair_bounds(target, probe, sys.n_atoms());
}

// Counts the probe atoms near the target in each frame. A probe within the cutoff of two target
// atoms still adds 1, because the flags are per probe.
TrajResult<void> SearchNeighborsPlan::process_chunk(const core::FrameChunk& chunk,
                                                    const core::System&, Device) {
  if (target.empty() || probe.empty()) {
    out.insert(out.end(), chunk.n_frames, 0.0f);
    return {};
  }
  if (auto r = check_pair_bounds(target, probe, chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  std::vector<std::uint8_t> hits;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    probes_within_cutoff(chunk.frame_coords(f), target.view(), probe.view(), l, cutoff, cells_,
                         hits);
    std::size_t n = 0;
    for (const std::uint8_t h : hits) n += h;
    out.push_back(static_cast<float>(n));
  }
  return {};
}

TrajResult<PlanOutput> SearchNeighborsPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(out, {})});
}

TrajResult<void> SearchNeighborListPlan::init(const core::System& sys, Device) {
  // The leading zero makes offsets one longer than the number of frames. Frame f owns indices from
  // offsets[f] up to offsets[f + 1], so counts of 3, 0 and 2 give offsets 0, 3, 3, 5.
  offsets.assign(1, 0);
  indices.clear();
  counts.clear();
  n_frames = 0;
  return check_pair_bounds(target, probe, sys.n_atoms());
}

TrajResult<void> SearchNeighborListPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  // With an empty group the loop still runs, so each frame gets a count of zero and a repeated
  // offset.
  const bool search = !target.empty() && !probe.empty();
  if (search)
    if (auto r = check_pair_bounds(target, probe, chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  std::vector<std::uint8_t> hits;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const std::size_t start = indices.size();
    if (search) {
      if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
      probes_within_cutoff(chunk.frame_coords(f), target.view(), probe.view(), l, cutoff, cells_,
                           hits);
      // Walking the flags in order lists the neighbours in probe order, not by distance.
      for (std::size_t i = 0; i < hits.size(); ++i)
        if (hits[i]) indices.push_back(probe.view()[i]);
    }
    counts.push_back(static_cast<std::uint32_t>(indices.size() - start));
    offsets.push_back(indices.size());
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> SearchNeighborListPlan::finalize() {
  // The replacement value keeps the leading zero that the offsets rely on.
  out::NeighborList nl{std::exchange(offsets, {0}), std::exchange(indices, {}),
                       std::exchange(counts, {}), n_frames};
  return PlanOutput(std::move(nl));
}

// -------------------------------------------------------------------- AtomMap

TrajResult<void> AtomMapPlan::init(const core::System& sys, Device) {
  out.clear();
  n_frames = 0;
  return check_pair_bounds(sel_a, sel_b, sys.n_atoms());
}

// Gives each atom of sel_a the index of its nearest atom in sel_b, one row per frame and one
// column per sel_a atom.
TrajResult<void> AtomMapPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                            Device) {
  if (sel_a.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  if (sel_b.empty()) {
    out.insert(out.end(), sel_a.size() * chunk.n_frames, -1.0f);
    n_frames += chunk.n_frames;
    return {};
  }
  if (auto r = check_pair_bounds(sel_a, sel_b, chunk.n_atoms); !r) return r;
  Vec3d store;
  const Vec3d* l = nullptr;
  std::vector<double> best;
  std::vector<std::uint32_t> arg;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = pbc_lengths_for(pbc, chunk, f, store, l); !r) return r;
    // The roles are swapped on purpose: sel_b is searched and sel_a asks, so arg has one entry per
    // sel_a atom.
    nearest_targets(chunk.frame_coords(f), sel_b.view(), sel_a.view(), l, false, cells_, best,
                    &arg);
    // arg holds positions within sel_b and must be turned back into atom indices.
    for (const std::uint32_t k : arg) out.push_back(static_cast<float>(sel_b.view()[k]));
    ++n_frames;
  }
  return {};
}

TrajResult<PlanOutput> AtomMapPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(out, {}), n_frames, sel_a.size()});
}

// ---------------------------------------------------------------------- Strip

TrajResult<void> StripPlan::init(const core::System& sys, Device) {
  out.clear();
  return check_group_bounds(selection.view(), sys.n_atoms());
}

// Copies x, y and z of the selected atoms in selection order, frame after frame, into one flat
// series.
TrajResult<void> StripPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                          Device) {
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto rows = chunk.frame_coords(f);
    for (const std::uint32_t a : selection.view())
      out.insert(out.end(), {rows[a].x, rows[a].y, rows[a].z});
  }
  return {};
}

TrajResult<PlanOutput> StripPlan::finalize() {
  return PlanOutput(out::Series{std::exchange(out, {})});
}

}  // namespace sylo::engine
