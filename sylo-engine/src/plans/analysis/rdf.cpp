/*
 * Histograms distances between two selections, or between centres of atom groups formed from them,
 * and turns the counts into a radial distribution function. init settles the pairing: whether both
 * sides are one list, which pairs are excluded and how they are recognised. For each frame the
 * process methods call frame_box to check the cell and add its volume, then count_plain or
 * count_grouped to fill hist_. fold_histogram moves hist_ into counts, which take_partial and
 * absorb_partial carry between plans. finalize normalises the counts with the pair totals that
 * init left.
 */
#include "sylo/engine/plans/analysis/rdf.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "sylo/engine/plans/analysis/pair_kernel.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/core/source.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

constexpr std::string_view kBoxMessage =
    "RDF requires orthorhombic box for PBC or volume normalization";

// Gives nothing when any of the three columns is too short for the atom, so no key is built from
// partial data.
std::optional<RdfResidueKey> residue_key_of(const core::System& sys, std::uint32_t atom) {
  const auto& t = sys.atoms;
  if (atom >= t.chain.size() || atom >= t.resid.size() || atom >= t.resname.size())
    return std::nullopt;
  return RdfResidueKey{t.chain[atom], t.resid[atom], t.resname[atom]};
}

// The refusal of a frame without an orthorhombic box, naming the frame (its
// place in the run) and its cell.
std::string box_refusal(const core::FrameBox& box, std::uint64_t frame) {
  const auto* t = box.as_triclinic();
  if (!t)
    return fmt::format("{}: the run's frame {} has no box", kBoxMessage, frame);
  double len[3];
  for (int i = 0; i < 3; ++i)
    len[i] = std::hypot(double(t->m[3 * i]), double(t->m[3 * i + 1]), double(t->m[3 * i + 2]));
  auto angle = [&](int i, int j) {
    const double dot = double(t->m[3 * i]) * t->m[3 * j] + double(t->m[3 * i + 1]) * t->m[3 * j + 1] +
                       double(t->m[3 * i + 2]) * t->m[3 * j + 2];
    // Rounding can carry the cosine just past 1, where acos gives NaN, hence the clamp. An edge of
    // zero length has no direction and is reported at 90 degrees.
    const double c = len[i] > 0 && len[j] > 0 ? std::clamp(dot / (len[i] * len[j]), -1.0, 1.0) : 0.0;
    return std::acos(c) * 180.0 / std::numbers::pi;
  };
  return fmt::format(
      "{}: the run's frame {} has a triclinic cell (a {:.6g}, b {:.6g}, c {:.6g} Å; alpha {:.6g}, "
      "beta {:.6g}, gamma {:.6g} degrees), which the RDF does not image (README, Limits: use "
      "MDAnalysis's InterRDF or gmx rdf for triclinic cells)",
      kBoxMessage, frame, len[0], len[1], len[2], angle(1, 2), angle(0, 2), angle(0, 1));
}

std::optional<std::int32_t> molecule_of(const core::System& sys, std::uint32_t atom) {
  if (atom >= sys.molecule_id.size()) return std::nullopt;
  return static_cast<std::int32_t>(sys.molecule_id[atom]);
}

// Dense numbers for equal values, in first-seen order.
template <class K>
struct Numbering {
  std::map<K, std::uint32_t> ids;
  // The size is taken before the insertion, so a new key gets the count so far and a known key
  // keeps its number: 7, 4, 7 gives 0, 1, 0.
  std::uint32_t of(const K& k) {
    return ids.try_emplace(k, static_cast<std::uint32_t>(ids.size())).first->second;
  }
};

}  // namespace

// center wins over bymol, and bymol over byres; with none of them each atom is its own group. When
// no atom has the id a mode needs, that mode yields no group and control falls through to the
// next.
std::vector<RdfGroup> build_rdf_groups(const core::System& sys, std::span<const std::uint32_t> sel,
                                       bool center, bool byres, bool bymol) {
  std::vector<RdfGroup> groups;
  if (center) {
    // This group carries no molecule or residue identity, so it can be excluded only for having
    // the same atom list as its partner.
    groups.push_back(
        RdfGroup{std::vector<std::uint32_t>(sel.begin(), sel.end()), std::nullopt, std::nullopt});
    return groups;
  }
  if (bymol) {
    std::map<std::int32_t, std::vector<std::uint32_t>> by;
    // Atoms without a molecule id are left out if at least one other has an id. The map orders
    // groups by id: atoms 0 to 3 with ids 7, 7, 4, 4 give {2, 3} and then {0, 1}.
    for (std::uint32_t a : sel)
      if (auto m = molecule_of(sys, a)) by[*m].push_back(a);
    for (auto& [id, atoms] : by) groups.push_back(RdfGroup{std::move(atoms), std::nullopt, id});
    if (!groups.empty()) return groups;
  }
  if (byres) {
    std::map<RdfResidueKey, std::vector<std::uint32_t>> by;
    for (std::uint32_t a : sel)
      if (auto k = residue_key_of(sys, a)) by[*k].push_back(a);
    for (auto& [key, atoms] : by) groups.push_back(RdfGroup{std::move(atoms), key, std::nullopt});
    if (!groups.empty()) return groups;
  }
  groups.reserve(sel.size());
  for (std::uint32_t a : sel)
    groups.push_back(RdfGroup{{a}, residue_key_of(sys, a), molecule_of(sys, a)});
  return groups;
}

// Molecule ids decide whenever both groups have them, even against equal residue keys. The
// excluded-pair sums and skip keys in init follow this same rule and must change with it.
bool rdf_groups_intramolecular(const RdfGroup& a, const RdfGroup& b) {
  if (a.molecule_id && b.molecule_id) return *a.molecule_id == *b.molecule_id;
  return a.residue_key && b.residue_key && *a.residue_key == *b.residue_key;
}

core::TrajResult<RdfPlan> rdf_plan_new(core::Selection sel_a, core::Selection sel_b,
                                       std::uint64_t bins, float r_max, bool pbc) {
  RdfPlan plan;
  if (auto r = pair_plan_start(plan, std::move(sel_a), std::move(sel_b), pbc, "rdf"); !r)
    return traj_fail(r.error());
  if (auto r = check_given_bins("rdf", "bins", bins); !r) return traj_fail(r.error());
  plan.bins = bins;
  plan.r_max = r_max;
  // counts gets its full length already here, because absorb_partial uses counts.size() when it
  // reads incoming counts.
  if (auto r = assign_zeros(plan.counts, bins, "rdf"); !r) return traj_fail(r.error());
  return plan;
}

core::TrajResult<void> RdfPlan::init(const core::System& sys, Device) {
  if (auto r = check_given_bins("rdf", "bins", bins); !r) return r;
  if (auto r = assign_zeros(counts, bins, "rdf"); !r) return r;
  // The kHistSpill entries past the last bin do not reach the result, since fold_histogram stops
  // at counts.size().
  if (auto r = assign_zeros(hist_, bins + detail::kHistSpill, "rdf"); !r) return r;
  n_frames = 0;
  volume_sum = 0.0;
  if (!(std::isfinite(density) && density > 0.0))
    return traj_fail(TrajError::parse("rdf density must be finite and positive"));

  const auto va = sel_a.view();
  const auto vb = sel_b.view();
  // Order matters: {1, 2} against {2, 1} is not symmetric and is counted as two lists.
  symmetric_ = va.size() == vb.size() && std::equal(va.begin(), va.end(), vb.begin());
  groups_a.clear();
  groups_b.clear();
  excluded_pairs = 0;

  if (grouped()) {
    // Whole frames are read: every index must address an atom of them.
    if (auto r = core::io_check_selection_bounds(va, sys.n_atoms()); !r) return r;
    if (auto r = core::io_check_selection_bounds(vb, sys.n_atoms()); !r) return r;
    groups_a = build_rdf_groups(sys, va, center1, byres1, bymol1);
    groups_b = build_rdf_groups(sys, vb, center2, byres2, bymol2);
    // Equal atoms are not enough once grouping differs, because the two sides then have different
    // centres and b cannot reuse those of a.
    symmetric_ = symmetric_ && center1 == center2 && byres1 == byres2 && bymol1 == bymol2;

    bool multi = false;
    for (const auto* side : {&groups_a, &groups_b})
      for (const RdfGroup& g : *side) multi = multi || g.atoms.size() > 1;
    // count_grouped reads masses_ by whole-frame atom index, so the column must cover every atom
    // as soon as one group is averaged.
    if (multi && mass_weighted && sys.atoms.mass.size() < sys.n_atoms())
      return traj_fail(TrajError::mismatch("rdf mass column does not match atom count"));
    // A lone atom stands for itself; a weighted centre of atoms that weigh
    // nothing would be the origin.
    if (mass_weighted)
      for (const auto& [side, sel] : {std::pair{&groups_a, &sel_a}, std::pair{&groups_b, &sel_b}})
        for (const RdfGroup& g : *side)
          if (g.atoms.size() > 1 && group_mass(g.atoms, sys.atoms.mass) == 0.0)
            return traj_fail(weightless_group("rdf", *sel));

    // Excluded pairs, counted through keys rather than over all group pairs.
    if (!no_intramol) {
      std::map<std::vector<std::uint32_t>, std::uint64_t> in_a;
      for (const RdfGroup& g : groups_a) ++in_a[g.atoms];
      for (const RdfGroup& g : groups_b)
        if (auto it = in_a.find(g.atoms); it != in_a.end()) excluded_pairs += it->second;
    } else {
      // Molecules 1, 1, 2 on the a side against 1, 2, 2 on the b side exclude 2 + 1 + 1 = 4 of the
      // 9 pairs.
      std::map<std::int32_t, std::uint64_t> mol_a;
      std::map<RdfResidueKey, std::uint64_t> res_a, res_mol_a;
      for (const RdfGroup& g : groups_a) {
        if (g.molecule_id) ++mol_a[*g.molecule_id];
        if (g.residue_key) {
          ++res_a[*g.residue_key];
          if (g.molecule_id) ++res_mol_a[*g.residue_key];
        }
      }
      // Both with molecule ids: equal ids. Otherwise: equal residue keys,
      // minus the pairs with equal keys where both carry molecule ids.
      for (const RdfGroup& g : groups_b) {
        if (g.molecule_id)
          if (auto it = mol_a.find(*g.molecule_id); it != mol_a.end()) excluded_pairs += it->second;
        if (g.residue_key) {
          if (auto it = res_a.find(*g.residue_key); it != res_a.end()) excluded_pairs += it->second;
          // Takes back the pairs that the molecule ids alone decide. res_mol_a counts a subset of
          // res_a and the addition comes first, so the unsigned total cannot wrap.
          if (g.molecule_id)
            if (auto it = res_mol_a.find(*g.residue_key); it != res_mol_a.end())
              excluded_pairs -= it->second;
        }
      }
    }

    // Skip keys: a pair is skipped exactly when its two keys are equal, where
    // the rule allows that; otherwise pairs are tested one by one.
    key_a_.clear();
    key_b_.clear();
    keyed_ = true;
    if (!no_intramol) {
      // One numbering serves both sides; with two, equal lists could get unequal keys.
      Numbering<std::vector<std::uint32_t>> lists;
      for (const RdfGroup& g : groups_a) key_a_.push_back(lists.of(g.atoms));
      for (const RdfGroup& g : groups_b) key_b_.push_back(lists.of(g.atoms));
    } else {
      bool all_mol = true, no_mol = true, all_res = true;
      for (const auto* side : {&groups_a, &groups_b})
        for (const RdfGroup& g : *side) {
          all_mol = all_mol && g.molecule_id.has_value();
          no_mol = no_mol && !g.molecule_id.has_value();
          all_res = all_res && g.residue_key.has_value();
        }
      // One kind of key works only where one rule decides every pair: ids on all groups, or ids on
      // none and residue keys on all. A single group without an id among others that have one
      // forces pair-by-pair testing.
      if (all_mol) {
        Numbering<std::int32_t> ids;
        for (const RdfGroup& g : groups_a) key_a_.push_back(ids.of(*g.molecule_id));
        for (const RdfGroup& g : groups_b) key_b_.push_back(ids.of(*g.molecule_id));
      } else if (no_mol && all_res) {
        Numbering<RdfResidueKey> ids;
        for (const RdfGroup& g : groups_a) key_a_.push_back(ids.of(*g.residue_key));
        for (const RdfGroup& g : groups_b) key_b_.push_back(ids.of(*g.residue_key));
      } else {
        keyed_ = false;
      }
    }
    group_pos_a_.resize(groups_a.size());
    group_pos_b_.resize(groups_b.size());
    for (std::size_t i = 0; i < groups_a.size(); ++i)
      group_pos_a_[i] = static_cast<std::uint32_t>(i);
    // Positions in centers_, which holds the a side first: with 3 groups in a, b-group 1 sits at
    // 4.
    for (std::size_t j = 0; j < groups_b.size(); ++j)
      group_pos_b_[j] = static_cast<std::uint32_t>(groups_a.size() + j);
    masses_.assign(sys.atoms.mass.begin(), sys.atoms.mass.end());
    max_index_ = 0;
    // Stored as one past the highest index, to compare directly with a chunk's atom count; 1ull
    // widens the sum so the largest 32-bit index does not wrap to 0.
    for (std::uint32_t i : va) max_index_ = std::max<std::uint64_t>(max_index_, i + 1ull);
    for (std::uint32_t j : vb) max_index_ = std::max<std::uint64_t>(max_index_, j + 1ull);
    selected_io = false;
    return {};
  }

  // Plain mode: pairs of distinct atoms; each atom of sel_b that is also in
  // sel_a removes one pair per frame.
  std::unordered_set<std::uint32_t> in_a(va.begin(), va.end());
  // {3, 5} against {5, 7} shares one atom, which leaves 3 of the 4 pairs.
  for (std::uint32_t j : vb) excluded_pairs += in_a.count(j);
  // Pairs of an atom with itself can only arise from shared atoms (or, on
  // one list, from an atom listed twice); only then are atoms compared.
  plain_keys_ = symmetric_ ? has_repeated_index(va) : excluded_pairs > 0;
  // Whole-frame indices serve as positions in full chunks and as identity keys in both kinds of
  // chunk. The slots below are the positions used for selected chunks.
  a_glob_.assign(va.begin(), va.end());
  b_glob_.assign(vb.begin(), vb.end());
  a_slot_.resize(layout.a_slots.size());
  b_slot_.resize(layout.b_slots.size());
  for (std::size_t i = 0; i < a_slot_.size(); ++i)
    a_slot_[i] = static_cast<std::uint32_t>(layout.a_slots[i]);
  for (std::size_t j = 0; j < b_slot_.size(); ++j)
    b_slot_[j] = static_cast<std::uint32_t>(layout.b_slots[j]);
  max_index_ = 0;
  for (std::uint32_t i : layout.io_selection)
    max_index_ = std::max<std::uint64_t>(max_index_, i + 1ull);
  selected_io = true;
  return {};
}

// Must run before the caller raises n_frames, since the error messages use it to name the current
// frame.
core::TrajResult<void> RdfPlan::frame_box(const core::FrameChunk& chunk, std::size_t f,
                                          PbcLengths& lengths) {
  // No box is needed here; lengths is left untouched, and the callers pass a null box because pbc
  // is off.
  if (!pbc && !volume) return {};
  const core::FrameBox box = core::box_along_axes(chunk.frame_box(f));
  const auto* o = box.as_orthorhombic();
  if (!o) return traj_fail(TrajError::mismatch(box_refusal(box, n_frames)));
  // A zero edge is an open axis: periodic images skip it, but it gives no volume.
  if (volume && (o->lx == 0.0f || o->ly == 0.0f || (!planar && o->lz == 0.0f)))
    return traj_fail(TrajError::mismatch(fmt::format(
        "rdf box normalization (volume=True): the run's frame {} box {} x {} x {} Å has an open "
        "axis (an edge of zero length), which gives no {}",
        core::untimed_frame_origin() + n_frames, o->lx, o->ly, o->lz, planar ? "area" : "volume")));
  const double area = static_cast<double>(o->lx) * static_cast<double>(o->ly);
  // Summed whenever a box is read, though finalize uses the sum only under volume. In planar mode
  // it holds xy areas.
  volume_sum += planar ? area : area * static_cast<double>(o->lz);
  lengths = pbc_lengths_of(*o);
  return {};
}

void RdfPlan::count_plain(std::span<const core::Float4> frame, std::span<const std::uint32_t> a_pos,
                          std::span<const std::uint32_t> b_pos, const PbcLengths* box) {
  detail::PairHistRequest req;
  req.frame = frame;
  req.a_pos = a_pos;
  req.b_pos = b_pos;
  // Positions differ between whole and selected chunks, but the keys are whole-frame indices in
  // both, so an atom is recognised as itself either way.
  if (plain_keys_) {
    req.a_key = a_glob_;
    req.b_key = b_glob_;
  }
  req.symmetric = symmetric_;
  req.pbc = box;
  req.planar = planar;
  req.r_max = r_max;
  req.bins = bins;
  hist_engine_.add(req, hist_);
}

void RdfPlan::count_grouped(std::span<const core::Float4> frame, const PbcLengths* box) {
  // Centres of both sides, a-side first, in one array.
  centers_.resize(groups_a.size() + groups_b.size());
  auto centre = [&](const RdfGroup& g) {
    if (g.atoms.size() == 1) return frame[g.atoms[0]];
    if (g.atoms.empty()) return core::Float4{0.0f, 0.0f, 0.0f, 1.0f};
    // Coordinates are averaged as they stand in the frame; the box enters only later, in the
    // distance between centres.
    double sx = 0, sy = 0, sz = 0, sw = 0;
    for (std::uint32_t a : g.atoms) {
      const double wgt = mass_weighted ? static_cast<double>(masses_[a]) : 1.0;
      sx += wgt * frame[a].x;
      sy += wgt * frame[a].y;
      sz += wgt * frame[a].z;
      sw += wgt;
    }
    if (mass_weighted && sw == 0.0) return core::Float4{0.0f, 0.0f, 0.0f, 1.0f};
    if (!mass_weighted) sw = static_cast<double>(g.atoms.size());
    return core::Float4{static_cast<float>(sx / sw), static_cast<float>(sy / sw),
                        static_cast<float>(sz / sw), 1.0f};
  };
  for (std::size_t i = 0; i < groups_a.size(); ++i) centers_[i] = centre(groups_a[i]);
  if (symmetric_) {
    for (std::size_t j = 0; j < groups_b.size(); ++j) centers_[groups_a.size() + j] = centers_[j];
  } else {
    for (std::size_t j = 0; j < groups_b.size(); ++j)
      centers_[groups_a.size() + j] = centre(groups_b[j]);
  }

  if (keyed_) {
    detail::PairHistRequest req;
    req.frame = centers_;
    req.a_pos = group_pos_a_;
    req.b_pos = symmetric_ ? std::span<const std::uint32_t>(group_pos_a_)
                           : std::span<const std::uint32_t>(group_pos_b_);
    req.a_key = key_a_;
    req.b_key = symmetric_ ? std::span<const std::uint32_t>(key_a_)
                           : std::span<const std::uint32_t>(key_b_);
    req.symmetric = symmetric_;
    req.pbc = box;
    req.planar = planar;
    req.r_max = r_max;
    req.bins = bins;
    hist_engine_.add(req, hist_);
    return;
  }
  // Mixed molecule and residue information: test every pair by the rule.
  if (bins == 0) return;
  const float w = r_max / static_cast<float>(bins);
  // Visits every ordered pair, even when both sides are one list, which is why fold_histogram
  // gives this path weight 1.
  for (std::size_t i = 0; i < groups_a.size(); ++i) {
    for (std::size_t j = 0; j < groups_b.size(); ++j) {
      const RdfGroup& ga = groups_a[i];
      const RdfGroup& gb = groups_b[j];
      if (ga.atoms == gb.atoms || rdf_groups_intramolecular(ga, gb)) continue;
      const float dist = pair_distance(centers_[i], centers_[groups_a.size() + j], box, planar);
      // Written as a negation so that a NaN distance is skipped too.
      if (!(dist < r_max)) continue;
      const std::uint64_t k = saturating_bin(static_cast<double>(dist / w));
      // Rounding in dist / w can put a distance just under r_max at bin number bins, which lies
      // outside the range.
      if (k < bins) ++hist_[k];
    }
  }
}

core::TrajResult<void> RdfPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                              Device) {
  // Indices address whole frames here, so a chunk with fewer atoms would be read past its end.
  if (max_index_ > chunk.n_atoms)
    return traj_fail(TrajError::mismatch("rdf selection index out of range for frame"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = frame_box(chunk, f, lengths); !r) return r;
    const PbcLengths* box = pbc ? &lengths : nullptr;
    const auto frame = chunk.frame_coords(f);
    if (grouped())
      count_grouped(frame, box);
    else
      count_plain(frame, a_glob_, symmetric_ ? a_glob_ : b_glob_, box);
    ++n_frames;
  }
  return {};
}

core::TrajResult<void> RdfPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                       std::span<const std::uint32_t> selection,
                                                       const core::System&, Device) {
  if (grouped())
    return traj_fail(TrajError::mismatch("rdf grouped mode cannot process selected atom chunks"));
  if (auto r = check_selected_io("rdf", selection, layout.io_selection); !r) return r;
  if (chunk.n_atoms != layout.io_selection.size())
    return traj_fail(
        TrajError::mismatch("rdf selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = frame_box(chunk, f, lengths); !r) return r;
    count_plain(chunk.frame_coords(f), a_slot_, symmetric_ ? a_slot_ : b_slot_,
                pbc ? &lengths : nullptr);
    ++n_frames;
  }
  return {};
}

// In a symmetric keyed or plain run, one counted pair (0, 1) becomes 2, for (0, 1) and (1, 0).
// Clearing hist_ at the end lets take_partial and finalize both call this without counting
// anything twice.
void RdfPlan::fold_histogram() {
  // Unordered pairs of a one-list run stand for both orders.
  const std::uint64_t weight = symmetric_ && (grouped() ? keyed_ : true) ? 2 : 1;
  for (std::size_t k = 0; k < counts.size() && k < hist_.size(); ++k)
    counts[k] += weight * hist_[k];
  std::fill(hist_.begin(), hist_.end(), std::uint64_t{0});
}

// Leaves counts empty, so a later fold would drop its histogram; init must run before this plan
// counts again.
core::TrajResult<PlanPartial> RdfPlan::take_partial() {
  fold_histogram();
  PlanPartial p;
  p.put("frames", n_frames);
  p.put("volume_sum", volume_sum);
  p.put("counts", std::exchange(counts, {}));
  return p;
}

// Incoming counts were already weighted by the sender's fold, so they go into counts and not
// hist_, where they would be weighted again. All three values are read before any total changes.
core::TrajResult<void> RdfPlan::absorb_partial(const PlanPartial& part) {
  const PartialReader in(part, "rdf");
  auto frames = in.count("frames");
  if (!frames) return traj_fail(frames.error());
  auto volume = in.number("volume_sum");
  if (!volume) return traj_fail(volume.error());
  auto c = in.counts("counts", counts.size());
  if (!c) return traj_fail(c.error());
  if (auto r = add_into(counts, **c, "rdf"); !r) return r;
  n_frames += *frames;
  volume_sum += *volume;
  return {};
}

core::TrajResult<PlanOutput> RdfPlan::finalize() {
  fold_histogram();
  hist_.clear();

  // These totals and excluded_pairs come from this plan's own init, not from partials, so a
  // merging plan needs init with the same selections and system.
  const double n_a = static_cast<double>(grouped() ? groups_a.size() : sel_a.size());
  const double n_b = static_cast<double>(grouped() ? groups_b.size() : sel_b.size());
  const double pairs = std::max(n_a * n_b - static_cast<double>(excluded_pairs), 0.0);
  const double frames = std::max<double>(static_cast<double>(n_frames), 1.0);
  double rho;
  if (volume) {
    // A run without frames also ends here, as its sum is still zero.
    if (volume_sum <= 0.0)
      return traj_fail(TrajError::mismatch("rdf box normalization requires frame box metadata"));
    // Pairs per frame over the mean volume: 10 atoms against themselves leave 100 - 10 = 90 pairs,
    // and a mean volume of 1000 gives 0.09.
    rho = pairs / (volume_sum / frames);
  } else {
    rho = n_a == 0.0 ? 0.0 : pairs * density / n_a;
  }

  out::Rdf out;
  const std::size_t nb = static_cast<std::size_t>(bins);
  const float w = r_max / static_cast<float>(bins);
  out.r.resize(nb);
  out.g_r.resize(nb);
  if (intrdf) out.integral.resize(nb);
  double running = 0.0;
  for (std::size_t i = 0; i < nb; ++i) {
    // With r_max 10 and 5 bins, w is 2: bin 1 spans 2 to 4, is reported at r = 3, and its shell is
    // 4.1887903 * (64 - 8), about 234.6.
    const float inner = static_cast<float>(i) * w;
    const float outer = static_cast<float>(i + 1) * w;
    out.r[i] = inner + 0.5f * w;
    const float shell = planar ? 3.1415927f * (outer * outer - inner * inner)
                               : 4.1887903f * (outer * outer * outer - inner * inner * inner);
    const double c = static_cast<double>(counts[i]);
    const double rv = rho * static_cast<double>(shell);
    // No expected pairs, as when every pair is excluded, gives g = 0 instead of NaN.
    const double expected = rv > 0.0 ? rv * frames : 0.0;
    const double g = expected > 0.0 ? c / expected : 0.0;
    const double norm = n_a * frames * static_cast<double>(shell);
    const double nd = norm > 0.0 ? c / norm : 0.0;
    // raw_rdf takes precedence over number_density but affects g_r only; the integral keeps to nd
    // or g.
    out.g_r[i] = static_cast<float>(raw_rdf ? c : (number_density ? nd : g));
    // The shell cancels in both forms: number_density adds c / (n_a * frames), the other c / (n_b
    // * frames). With 600 counts, 10 frames and n_b = 20, the bin adds 3.
    if (intrdf) {
      if (number_density)
        running += static_cast<double>(shell) * nd;
      else if (n_b != 0.0)
        running += rho * static_cast<double>(shell) * g / n_b;
      out.integral[i] = static_cast<float>(running);
    }
  }
  // The counts go out with the symmetric weight included. Moving them leaves the plan empty, so
  // finalize runs once per init.
  out.counts = std::move(counts);
  counts.clear();
  return PlanOutput{std::move(out)};
}

}  // namespace sylo::engine
