/*
 * Assigns a secondary structure code to each protein residue, frame by frame. Residues are cut out
 * of the atom table and linked into fragments; analyse_frame then places their backbone atoms,
 * adds hydrogens, finds hydrogen bonds, and from these builds turns, bridges, ladders and codes.
 * The stages share one SecondaryStructureFrame and each reads what earlier ones stored, so their
 * order matters. Other functions narrow the atom set to the backbone and renumber residues to
 * match, and the plans gather energies or codes per frame into a matrix.
 */
#include "sylo/engine/plans/analysis/secondary_structure.hpp"

#include <algorithm>
#include <xmmintrin.h>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "sylo/core/interner.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "sylo/core/vec3.hpp"

namespace sylo::engine {

namespace {

using core::Vec3d;

using core::vec3::sub;
Vec3d add(const Vec3d& a, const Vec3d& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
using core::vec3::dot;
double norm(const Vec3d& a) { return std::sqrt(dot(a, a)); }
// A vector too short to have a direction becomes zero instead of being divided by nearly nothing;
// hydrogen placement tests for that result.
Vec3d unit_or_zero(const Vec3d& a) {
  const double l = norm(a);
  if (l <= 1e-12) return {0, 0, 0};
  return {a[0] / l, a[1] / l, a[2] / l};
}

Vec3d raw(const core::FrameChunk& chunk, std::size_t f, std::uint32_t i) {
  const auto& p = chunk.coords[f * chunk.n_atoms + i];
  return {double(p.x), double(p.y), double(p.z)};
}

// Angle about b-c in degrees, from -180 to 180. Both outer bonds lose their part along the axis,
// and atan2 then gives the sign as well: 0 when a and d lie on the same side, 180 when opposite. A
// missing atom, or an outer bond in line with the axis, gives no value.
OptF64 backbone_dihedral(const OptVec3& a, const OptVec3& b, const OptVec3& c, const OptVec3& d) {
  if (!a || !b || !c || !d) return std::nullopt;
  Vec3d bv = sub(*c, *b);
  const double bl = norm(bv);
  if (bl <= 1e-12) return std::nullopt;
  bv = {bv[0] / bl, bv[1] / bl, bv[2] / bl};
  Vec3d v = sub(*a, *b), w = sub(*d, *c);
  const double pv = dot(v, bv), pw = dot(w, bv);
  for (int i = 0; i < 3; ++i) {
    v[i] -= pv * bv[i];
    w[i] -= pw * bv[i];
  }
  const double vl = norm(v), wl = norm(w);
  if (vl <= 1e-12 || wl <= 1e-12) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    v[i] /= vl;
    w[i] /= wl;
  }
  const Vec3d x{bv[1] * v[2] - bv[2] * v[1], bv[2] * v[0] - bv[0] * v[2],
                bv[0] * v[1] - bv[1] * v[0]};
  return std::atan2(dot(x, w), dot(v, w)) * 57.29577951308232;
}

// Residues first+1 .. last each linked to the one before and in first's fragment.
bool linked_after(std::span<const BackboneResidue> res, std::size_t first, std::size_t last) {
  if (last >= res.size()) return false;
  for (std::size_t k = first + 1; k <= last; ++k)
    if (!res[k].prev || *res[k].prev != k - 1 || res[k].fragment != res[first].fragment)
      return false;
  return true;
}

// Distance from the O of residue l to the N of residue l + k. Across a break, l + k is not k
// residues further along the chain, so there is no value.
OptF64 backbone_hbond_distance(std::span<const BackboneResidue> res,
                               const SecondaryStructureFrame& r, std::size_t l, std::size_t k) {
  if (l + k >= res.size() || !linked_after(res, l, l + k)) return std::nullopt;
  if (!r.o_pos[l] || !r.n_pos[l + k]) return std::nullopt;
  return norm(sub(*r.o_pos[l], *r.n_pos[l + k]));
}

// Marks the residues strictly inside each turn: a 4-turn at 10 marks 11, 12 and 13, but not 10 or
// 14.
std::vector<std::uint8_t> mark_turn_residues(std::span<const BackboneResidue> res,
                                             const std::vector<std::uint8_t>& turn, std::size_t k) {
  std::vector<std::uint8_t> marks(res.size(), 0);
  for (std::size_t i = 0; i < res.size(); ++i)
    if (turn[i] && i + k < res.size() && linked_after(res, i, i + k))
      for (std::size_t j = i + 1; j < i + k; ++j) marks[j] = 1;
  return marks;
}

struct Bridge {
  std::size_t i, j;
  bool parallel;
};

// Screens acceptor/donor pairs for bonds, four donors at a time, so that only
// pairs it cannot rule out are evaluated exactly. Two tests, each safe:
// - distance: with a = the longest C=O and b = the longest N-H of the frame
//   and r the O-N distance, the energy is 27.888 times the integral over the
//   two bonds of a dipole-tensor term whose size is at most 2ab/|w|^3, with
//   |w| >= r - a - b; so |E| < 0.5 once (r - a - b)^3 > 2ab 27.888 / 0.5;
// - estimate: the four inverse distances from the single-precision reciprocal
//   square root of single-precision squared distances (positions taken from
//   an origin within the frame, at most 1000 A away). Each is off by less
//   than 1e-3 of itself (rsqrt: 1.5 * 2^-12; rounding: under 5e-4 for
//   distances of 0.5 A and more), so the energy lies within 27.888e-3 times
//   their sum of the estimate. Pairs with a distance under 0.5 A always pass.
// Without a usable frame (far-flung or non-finite positions) every pair passes.
class HbondScreen {
 public:
  HbondScreen(const SecondaryStructureFrame& rec, std::span<const std::uint32_t> donor)
      : nd_(donor.size()) {
    // Rounds up to groups of four, so 5 donors take 8 slots and a four-wide load stays inside the
    // arrays. The filler lies far beyond the cutoff, and candidates also drops those slots by
    // index.
    const std::size_t padded = (nd_ + 3) / 4 * 4;
    for (auto* v : {&nx_, &ny_, &nz_, &hx_, &hy_, &hz_}) v->assign(padded, 1e6f);
    if (nd_ == 0) return;
    // Each listed donor must have N and H set, as both are dereferenced untested. Subtracting an
    // origin within the frame keeps digits that single precision would lose on large coordinates.
    origin_ = *rec.n_pos[donor[0]];
    double a = 0.0, b = 0.0, extent = 0.0;
    auto far = [&](const Vec3d& p) {
      for (int k = 0; k < 3; ++k) {
        const double e = std::abs(p[k] - origin_[k]);
        if (!(e <= extent)) extent = e;  // a NaN sticks
      }
    };
    for (std::size_t i = 0; i < rec.o_pos.size(); ++i)
      if (rec.o_pos[i] && rec.c_pos[i]) {
        a = std::max(a, norm(sub(*rec.o_pos[i], *rec.c_pos[i])));
        far(*rec.o_pos[i]);
        far(*rec.c_pos[i]);
      }
    for (std::size_t d = 0; d < nd_; ++d) {
      const Vec3d& nn = *rec.n_pos[donor[d]];
      const Vec3d& h = *rec.h_pos[donor[d]];
      b = std::max(b, norm(sub(nn, h)));
      far(nn);
      far(h);
    }
    usable_ = extent <= 1000.0;  // false for NaN too
    if (!usable_) return;
    for (std::size_t d = 0; d < nd_; ++d) {
      const Vec3d& nn = *rec.n_pos[donor[d]];
      const Vec3d& h = *rec.h_pos[donor[d]];
      nx_[d] = float(nn[0] - origin_[0]), ny_[d] = float(nn[1] - origin_[1]),
      nz_[d] = float(nn[2] - origin_[2]);
      hx_[d] = float(h[0] - origin_[0]), hy_[d] = float(h[1] - origin_[1]),
      hz_[d] = float(h[2] - origin_[2]);
    }
    // The distance condition solved for r. With a = 1.23 and b = 1.0 this is 2.23 + cbrt(137.2),
    // about 7.39. The 0.01 added below leaves room for single-precision rounding.
    const double cut = a + b + std::cbrt(2.0 * a * b * 27.888 / 0.5);
    if (!std::isfinite(cut)) {
      usable_ = false;
      return;
    }
    cut2_ = static_cast<float>((cut + 0.01) * (cut + 0.01));
  }

  // Positions in the donor list of the pairs with acceptor (o, c) to evaluate.
  void candidates(const Vec3d& o, const Vec3d& c, std::vector<std::uint32_t>& out) const {
    // The results are places in the donor list, in rising order, not residue numbers; the caller
    // maps them through donor.
    out.clear();
    if (!usable_) {
      for (std::size_t d = 0; d < nd_; ++d) out.push_back(std::uint32_t(d));
      return;
    }
    const __m128 ox = _mm_set1_ps(float(o[0] - origin_[0])),
                 oy = _mm_set1_ps(float(o[1] - origin_[1])),
                 oz = _mm_set1_ps(float(o[2] - origin_[2]));
    const __m128 cx = _mm_set1_ps(float(c[0] - origin_[0])),
                 cy = _mm_set1_ps(float(c[1] - origin_[1])),
                 cz = _mm_set1_ps(float(c[2] - origin_[2]));
    const __m128 cut2 = _mm_set1_ps(cut2_), near2 = _mm_set1_ps(0.25f), limit = _mm_set1_ps(-0.5f);
    const __m128 k = _mm_set1_ps(27.888f), slack = _mm_set1_ps(27.888f * 2e-3f);
    auto d2 = [](__m128 ax, __m128 ay, __m128 az, const float* x, const float* y, const float* z) {
      const __m128 dx = _mm_sub_ps(ax, _mm_loadu_ps(x)), dy = _mm_sub_ps(ay, _mm_loadu_ps(y)),
                   dz = _mm_sub_ps(az, _mm_loadu_ps(z));
      return _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    };
    // Local copies: the output's stores could otherwise alias the members.
    const float *nx = nx_.data(), *ny = ny_.data(), *nz = nz_.data();
    const float *hx = hx_.data(), *hy = hy_.data(), *hz = hz_.data();
    const std::size_t nd = nd_;
    for (std::size_t d = 0; d < nd; d += 4) {
      const __m128 on = d2(ox, oy, oz, nx + d, ny + d, nz + d);
      const __m128 within = _mm_cmple_ps(on, cut2);
      if (_mm_movemask_ps(within) == 0) continue;
      const __m128 ch = d2(cx, cy, cz, hx + d, hy + d, hz + d);
      const __m128 oh = d2(ox, oy, oz, hx + d, hy + d, hz + d);
      const __m128 cn = d2(cx, cy, cz, nx + d, ny + d, nz + d);
      // A zero distance has an infinite reciprocal and can make the estimate NaN, which compares
      // false. This mask keeps such pairs for the exact evaluation.
      const __m128 close = _mm_cmplt_ps(_mm_min_ps(_mm_min_ps(on, ch), _mm_min_ps(oh, cn)), near2);
      const __m128 ion = _mm_rsqrt_ps(on), ich = _mm_rsqrt_ps(ch), ioh = _mm_rsqrt_ps(oh),
                   icn = _mm_rsqrt_ps(cn);
      const __m128 est = _mm_mul_ps(k, _mm_sub_ps(_mm_add_ps(ion, ich), _mm_add_ps(ioh, icn)));
      // slack is twice the error bound derived above the class. A pair stays when the lowest
      // energy it could have is under -0.5.
      const __m128 err = _mm_mul_ps(slack, _mm_add_ps(_mm_add_ps(ion, ich), _mm_add_ps(ioh, icn)));
      const __m128 maybe = _mm_or_ps(close, _mm_cmplt_ps(_mm_sub_ps(est, err), limit));
      int mask = _mm_movemask_ps(_mm_and_ps(within, maybe));
      // Takes the set bits from the lowest up: binary 1010 yields lanes 1 and 3.
      while (mask) {
        const std::size_t e = d + std::size_t(__builtin_ctz(static_cast<unsigned>(mask)));
        mask &= mask - 1;
        if (e < nd) out.push_back(std::uint32_t(e));
      }
    }
  }

 private:
  std::size_t nd_;
  Vec3d origin_{0, 0, 0};
  bool usable_ = false;
  float cut2_ = 0.0f;
  // Donor N and H positions relative to origin_, one array per axis so that four donors load at
  // once.
  std::vector<float> nx_, ny_, nz_, hx_, hy_, hz_;
};

void retain_bridges_with_ca(std::span<const BackboneResidue> res, std::vector<Bridge>& bridges) {
  std::erase_if(bridges, [&](const Bridge& b) { return !res[b.i].ca || !res[b.j].ca; });
}

}  // namespace

// Cuts the atom table into half-open ranges of consecutive atoms with equal chain, resid and
// resname. One selected atom keeps its whole residue, and an empty selection keeps them all.
std::vector<std::pair<std::size_t, std::size_t>> selected_residue_runs(
    const core::System& sys, const core::Selection& selection) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto& a = sys.atoms;
  const std::size_t n = sys.n_atoms();
  const auto sel = selection.view();
  std::unordered_set<std::uint32_t> set(sel.begin(), sel.end());
  std::size_t b = 0;
  while (b < n) {
    std::size_t e = b + 1;
    while (e < n && a.chain[e] == a.chain[b] && a.resid[e] == a.resid[b] &&
           a.resname[e] == a.resname[b])
      ++e;
    bool keep = set.empty();
    for (std::size_t i = b; i < e && !keep; ++i) keep = set.count(std::uint32_t(i)) != 0;
    if (keep) runs.emplace_back(b, e);
    b = e;
  }
  return runs;
}

BackboneResidues build_backbone_residues(const core::System& sys,
                                         const core::Selection& selection) {
  BackboneResidues out;
  const auto& a = sys.atoms;
  for (const auto& [b, e] : selected_residue_runs(sys, selection)) {
    BackboneResidue r;
    const auto rn = sys.strings.text_of(a.resname[b]);
    const std::string name = core::ascii_upper(rn ? *rn : std::string_view("RES"));
    for (std::size_t i = b; i < e; ++i) {
      const auto t = sys.strings.text_of(a.name[i]);
      if (!t) continue;
      const std::string up = core::ascii_upper(*t);
      const auto idx = std::uint32_t(i);
      // N, CA and C take the last atom of that name in the residue, O and H the first match, so
      // OT1 does not replace an O already found.
      if (up == "N")
        r.n = idx;
      else if (up == "CA")
        r.ca = idx;
      else if (up == "C")
        r.c = idx;
      else if ((up == "O" || up == "OT1") && !r.o)
        r.o = idx;
      else if ((up == "H" || up == "HN" || up == "H1" || up == "HN1" || up == "HT1") && !r.h)
        r.h = idx;
    }
    r.resid = a.resid[b];
    r.chain = a.chain[b];
    r.is_proline = name == "PRO";
    out.residues.push_back(r);
    out.labels.push_back(name + ":" + std::to_string(r.resid));
  }
  auto& res = out.residues;
  // Links rest on numbering, not on bond lengths: same chain, and a resid one above that of the
  // residue before it in the list. Resids 10, 11 and 13 give a fragment of two and a new one for
  // 13. The 64-bit sum keeps the highest resid from overflowing.
  for (std::size_t k = 1; k < res.size(); ++k) {
    if (res[k].chain == res[k - 1].chain &&
        std::int64_t(res[k].resid) == std::int64_t(res[k - 1].resid) + 1) {
      res[k].prev = std::uint32_t(k - 1);
      res[k - 1].next = std::uint32_t(k);
      res[k].fragment = res[k - 1].fragment;
    } else {
      res[k].fragment = res[k - 1].fragment + 1;
    }
  }
  return out;
}

// Fails only when there are residues but none has N, CA and C together. An empty list passes, and
// one complete residue is enough.
core::TrajResult<void> require_backbone(std::string_view tag, const core::Selection& selection,
                                        std::span<const BackboneResidue> residues) {
  if (residues.empty() ||
      std::ranges::any_of(residues, [](const BackboneResidue& r) { return r.n && r.ca && r.c; }))
    return {};
  // An empty selection stands for every residue of the system.
  const std::string of = selection.empty() ? "the system"
                         : selection.text == "__indices__"
                             ? "the selected atoms"
                             : "selection '" + selection.text + "'";
  return core::traj_fail(core::TrajError::mismatch(
      std::string(tag) + ": no residue of " + of + " holds the backbone atoms N, CA and C"));
}

// Lists each atom once, by residue in the order N, CA, C, O, H. The place in this list is the new
// index that remap_residues_to_selection assigns, so coordinates must be cut down with the same
// list.
std::vector<std::uint32_t> backbone_atom_indices(std::span<const BackboneResidue> residues) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& r : residues)
    for (const auto& idx : {r.n, r.ca, r.c, r.o, r.h})
      if (idx && seen.insert(*idx).second) out.push_back(*idx);
  return out;
}

// Turns system atom indices into places in backbone: with backbone 40, 41, 55, atom 55 becomes 2.
// An atom outside the list is cleared and then counts as absent. Links between residues carry over
// unchanged.
BackboneResidues remap_residues_to_selection(std::span<const BackboneResidue> residues,
                                             std::span<const std::string> labels,
                                             std::span<const std::uint32_t> backbone) {
  std::unordered_map<std::uint32_t, std::uint32_t> pos;
  for (std::size_t i = 0; i < backbone.size(); ++i) pos.emplace(backbone[i], std::uint32_t(i));
  BackboneResidues out;
  out.labels.assign(labels.begin(), labels.end());
  out.residues.assign(residues.begin(), residues.end());
  for (auto& r : out.residues)
    for (auto* f : {&r.n, &r.h, &r.ca, &r.c, &r.o}) {
      if (!*f) continue;
      const auto it = pos.find(**f);
      if (it == pos.end())
        f->reset();
      else
        *f = it->second;
    }
  return out;
}

namespace {

// Sizes and clears the arrays so that one record can serve many frames. NaN marks an energy that
// was not evaluated; without energies that array is left empty and must not be indexed.
void reset_record(SecondaryStructureFrame& rec, std::size_t n, bool with_energy) {
  for (auto* v : {&rec.n_pos, &rec.h_pos, &rec.ca_pos, &rec.c_pos, &rec.o_pos})
    v->assign(n, std::nullopt);
  for (auto* v : {&rec.phi, &rec.psi, &rec.rama_alpha_d2, &rec.hb3, &rec.hb4, &rec.hb5})
    v->assign(n, std::nullopt);
  if (with_energy)
    rec.energy.assign(n * n, std::numeric_limits<double>::quiet_NaN());
  else
    rec.energy.clear();
  rec.hbond.assign(n * n, 0);
  for (auto* v : {&rec.turn3, &rec.turn4, &rec.turn5, &rec.codes}) v->assign(n, 0);
}

}  // namespace

void reset_frame_analysis(SecondaryStructureFrame& rec, std::size_t n) {
  reset_record(rec, n, true);
}

// Fills rec for one frame. Only Everything stores pair energies, and CodesOnly also leaves out
// dihedrals and O-N distances. The codes need neither, just the bond flags and Calpha positions,
// so they are set at each level.
void analyse_frame(std::span<const BackboneResidue> res, const core::FrameChunk& chunk,
                   std::size_t f, SecondaryStructureFrame& rec, FrameDetail detail) {
  const std::size_t n = res.size();
  const bool flags_only = detail != FrameDetail::Everything;
  reset_record(rec, n, !flags_only);
  if (n == 0) return;
  const FrameImage im = FrameImage::of(chunk, f);

  // Positions, unwrapped along each linked run by the Calpha chain.
  for (std::size_t l = 0; l < n; ++l) {
    const auto& r = res[l];
    if (r.ca) {
      const Vec3d ca_raw = raw(chunk, f, *r.ca);
      Vec3d ca = ca_raw;
      // The imaged step between the raw Calphas is added to the placed position of the previous
      // one, so a chain that crosses the box stays connected. This needs l to rise, since the
      // earlier residue must be placed first. After a break the run restarts at the raw position.
      if (r.prev && res[*r.prev].ca && rec.ca_pos[*r.prev])
        ca = add(*rec.ca_pos[*r.prev], im.apply(sub(ca_raw, raw(chunk, f, *res[*r.prev].ca))));
      rec.ca_pos[l] = ca;
      auto place = [&](const std::optional<std::uint32_t>& a, OptVec3& dst) {
        if (a) dst = add(ca, im.apply(sub(raw(chunk, f, *a), ca_raw)));
      };
      place(r.n, rec.n_pos[l]);
      place(r.c, rec.c_pos[l]);
      place(r.o, rec.o_pos[l]);
      place(r.h, rec.h_pos[l]);
    } else {
      if (r.n) rec.n_pos[l] = raw(chunk, f, *r.n);
      if (r.h) rec.h_pos[l] = raw(chunk, f, *r.h);
      if (r.c) rec.c_pos[l] = raw(chunk, f, *r.c);
      if (r.o) rec.o_pos[l] = raw(chunk, f, *r.o);
    }
  }

  // Amide hydrogens on the N-C(prev)/N-CA bisector, 1 A from N.
  for (std::size_t l = 0; l < n; ++l) {
    const auto& r = res[l];
    // Unless the input has a hydrogen, a proline or the first residue of a fragment stays without
    // one, and so is no donor below.
    if (rec.h_pos[l] || r.is_proline || !r.prev || res[*r.prev].fragment != r.fragment) continue;
    const auto& np = rec.n_pos[l];
    const auto& cap = rec.ca_pos[l];
    const auto& cp = rec.c_pos[*r.prev];
    if (!np || !cap || !cp) continue;
    // Both unit vectors point at N from its two neighbours, so their sum points away from them. If
    // they cancel there is no direction and no hydrogen is placed.
    const Vec3d s = add(unit_or_zero(sub(*np, *cap)), unit_or_zero(sub(*np, *cp)));
    const Vec3d b = unit_or_zero(s);
    if (norm(b) > 1e-6) rec.h_pos[l] = add(*np, b);
  }

  // Dihedrals and O(i)-N(i+k) distances.
  for (std::size_t l = 0; l < n && detail != FrameDetail::CodesOnly; ++l) {
    const auto& r = res[l];
    if (r.prev && res[*r.prev].fragment == r.fragment)
      rec.phi[l] = backbone_dihedral(rec.c_pos[*r.prev], rec.n_pos[l], rec.ca_pos[l], rec.c_pos[l]);
    if (r.next && res[*r.next].fragment == r.fragment)
      rec.psi[l] = backbone_dihedral(rec.n_pos[l], rec.ca_pos[l], rec.c_pos[l], rec.n_pos[*r.next]);
    if (rec.phi[l] && rec.psi[l]) {
      // Squared distance in degrees from phi -55, psi -45: phi -60 and psi -50 give 25 + 25 = 50.
      // helical_residue_flags compares it with 2500, a radius of 50 degrees.
      const double a = *rec.phi[l] + 55.0, b = *rec.psi[l] + 45.0;
      rec.rama_alpha_d2[l] = a * a + b * b;
    }
    rec.hb3[l] = backbone_hbond_distance(res, rec, l, 3);
    rec.hb4[l] = backbone_hbond_distance(res, rec, l, 4);
    rec.hb5[l] = backbone_hbond_distance(res, rec, l, 5);
  }

  // Electrostatic energies of every acceptor/donor pair at least two apart.
  std::vector<std::uint32_t> donor;
  for (std::size_t j = 0; j < n; ++j)
    if (rec.n_pos[j] && rec.h_pos[j]) donor.push_back(std::uint32_t(j));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bonds;
  // i supplies C=O and j supplies N-H. With O-N 2.9, C-H 3.13, O-H 1.9 and C-N 4.13 the bracket is
  // about -0.104 and the energy -2.9, which record counts as a bond. Coinciding atoms give
  // infinity and so no bond.
  auto pair_energy = [&](std::size_t i, std::size_t j) {
    const Vec3d o = *rec.o_pos[i], c = *rec.c_pos[i], nn = *rec.n_pos[j], h = *rec.h_pos[j];
    const double ron = norm(sub(o, nn)), rch = norm(sub(c, h)), roh = norm(sub(o, h)),
                 rcn = norm(sub(c, nn));
    if (ron <= 1e-6 || rch <= 1e-6 || roh <= 1e-6 || rcn <= 1e-6)
      return std::numeric_limits<double>::infinity();
    return 27.888 * (1.0 / ron + 1.0 / rch - 1.0 / roh - 1.0 / rcn);
  };
  // Acceptor is the row and donor the column, so hbond is not symmetric. bonds lists the flagged
  // pairs, which spares the bridge search a scan of the n * n matrix.
  auto record = [&](std::size_t i, std::size_t j, double e) {
    if (!flags_only) rec.energy[i * n + j] = e;
    if (e < -0.5) {
      rec.hbond[i * n + j] = 1;
      bonds.emplace_back(std::uint32_t(i), std::uint32_t(j));
    }
  };
  if (!flags_only) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!rec.o_pos[i] || !rec.c_pos[i]) continue;
      for (const std::uint32_t j : donor)
        if ((i > j ? i - j : j - i) >= 2) record(i, j, pair_energy(i, j));
    }
  } else {
    // Only the flags: a single-precision estimate screens the pairs and only
    // those it cannot rule out are evaluated exactly.
    HbondScreen screen(rec, donor);
    std::vector<std::uint32_t> maybe;
    for (std::size_t i = 0; i < n; ++i) {
      if (!rec.o_pos[i] || !rec.c_pos[i]) continue;
      screen.candidates(*rec.o_pos[i], *rec.c_pos[i], maybe);
      for (const std::uint32_t d : maybe) {
        const std::size_t j = donor[d];
        if ((i > j ? i - j : j - i) >= 2) record(i, j, pair_energy(i, j));
      }
    }
  }
  auto hb = [&](std::size_t i, std::size_t j) { return rec.hbond[i * n + j] != 0; };

  // n-turns.
  for (std::size_t k = 3; k <= 5; ++k) {
    auto& turn = k == 3 ? rec.turn3 : k == 4 ? rec.turn4 : rec.turn5;
    // The turn belongs to the residue whose C=O is bonded k residues on: a bond from 2 to 6 sets
    // turn4[2].
    for (std::size_t i = 0; i + k < n; ++i)
      if (linked_after(res, i, i + k) && hb(i, i + k)) turn[i] = 1;
  }

  // Bridges. Each bridge rule needs its first bond, so the pairs (i, j) worth
  // testing follow from the bond list; they are tested in (i, j) order. A
  // bridge needs i-1 .. i+1 and j-1 .. j+1 each a linked run and j >= i + 3;
  // a pair that fits both patterns is parallel.
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (const auto& [a, b] : bonds) {
    // Each row inverts the first bond of one rule below: (i, j) and (i - 1, j + 1) for
    // antiparallel, (i - 1, j) and (j - 1, i) for parallel. In a long enough chain, bond (4, 10)
    // proposes (4, 10), (5, 9) and (5, 10), while (10, 5) fails j >= i + 3.
    const std::size_t from[4][2] = {{a, b}, {a + 1, b - 1}, {a + 1, b}, {b, a + 1}};
    for (const auto& [i, j] : from)
      if (i >= 1 && j < n - 1 && j >= i + 3) candidates.emplace_back(i, j);  // b - 1 may wrap
  }
  // Several bonds can propose the same pair, which would otherwise add its bridge twice. Rising i
  // also lets the ladders grow by looking only at their last bridge.
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<Bridge> bridges;
  for (const auto& [i, j] : candidates) {
    if (!linked_after(res, i - 1, i + 1) || !linked_after(res, j - 1, j + 1)) continue;
    if ((hb(i - 1, j) && hb(j, i + 1)) || (hb(j - 1, i) && hb(i, j + 1)))
      bridges.push_back({i, j, true});
    else if ((hb(i, j) && hb(j, i)) || (hb(i - 1, j + 1) && hb(j - 1, i + 1)))
      bridges.push_back({i, j, false});
  }
  retain_bridges_with_ca(res, bridges);

  // Ladders: runs of bridges of one kind, i rising by one and j by one
  // (parallel) or falling by one (antiparallel); then ladders of one kind
  // joined across a beta-bulge, a gap of at most one residue on one strand
  // and at most four on the other.
  struct Ladder {
    bool parallel;
    std::size_t i0, i1, j0, j1;  // strand spans, inclusive
    std::size_t last_j;          // j of the bridge added last
    std::size_t rungs;
  };
  std::vector<Ladder> ladders;
  // Antiparallel bridges (3, 12), (4, 11) and (5, 10) become one ladder with strands 3 to 5 and 10
  // to 12 and three rungs. A bridge that extends no ladder starts its own.
  for (const auto& br : bridges) {
    bool joined = false;
    for (auto& l : ladders) {
      if (l.parallel != br.parallel || br.i != l.i1 + 1) continue;
      if (br.j != (br.parallel ? l.last_j + 1 : l.last_j - 1)) continue;
      l.i1 = br.i;
      l.j0 = std::min(l.j0, br.j), l.j1 = std::max(l.j1, br.j);
      l.last_j = br.j;
      ++l.rungs;
      joined = true;
      break;
    }
    if (!joined) ladders.push_back({br.parallel, br.i, br.i, br.j, br.j, br.j, 1});
  }
  for (std::size_t a = 0; a < ladders.size(); ++a)
    for (std::size_t b = a + 1; b < ladders.size();) {
      Ladder &x = ladders[a], &y = ladders[b];
      const bool apart = y.i0 > x.i1;
      // Gaps between the strands' ends, as differences of positions.
      const std::int64_t gi = std::int64_t(y.i0) - std::int64_t(x.i1);
      const std::int64_t gj = x.parallel ? std::int64_t(y.j0) - std::int64_t(x.j1)
                                         : std::int64_t(x.j0) - std::int64_t(y.j1);
      // A difference of 2 means one residue in between, so < 3 allows one and < 6 allows four. The
      // j strand of an antiparallel ladder runs downwards, which is why gj is taken from the other
      // ends.
      const bool bulge = x.parallel == y.parallel && apart && gi < 6 && gj > 0 &&
                         ((gi < 3 && gj < 6) || (gi < 6 && gj < 3));
      if (!bulge) {
        ++b;
        continue;
      }
      // b stays put after a merge, because erase moves the next ladder into its place; that one is
      // then compared with the longer span of x.
      x.i1 = std::max(x.i1, y.i1);
      x.j0 = std::min(x.j0, y.j0), x.j1 = std::max(x.j1, y.j1);
      x.rungs += y.rungs;
      ladders.erase(ladders.begin() + std::ptrdiff_t(b));
    }

  // Codes: strands and bridges, then helices over them (alpha over all; pi
  // over alpha; 3-10 only where its whole span is free), then turns and bends
  // into what is left.
  std::vector<std::uint8_t> codes(n, kSsNone);
  // Spans are filled from end to end, so the bulge inside a merged ladder is coded as well. The
  // code of a single bridge does not overwrite an extended strand.
  for (const auto& l : ladders) {
    const std::uint8_t code = l.rungs > 1 ? kSsExtended : kSsBridge;
    for (const auto& [lo, hi] : {std::pair{l.i0, l.i1}, std::pair{l.j0, l.j1}})
      for (std::size_t r = lo; r <= hi; ++r)
        if (codes[r] != kSsExtended) codes[r] = code;
  }
  // Two turns in a row, at i and i + 1, make a helix from i + 1 to i + k: 4-turns at 5 and 6 code
  // residues 6 to 9. The whole span is tested before it is written, so a refused helix leaves
  // nothing behind.
  auto helix = [&](const std::vector<std::uint8_t>& turn, std::size_t k, std::uint8_t code,
                   auto&& free) {
    for (std::size_t i = 0; i + k < n; ++i) {
      if (!turn[i] || !turn[i + 1] || !linked_after(res, i, i + k)) continue;
      bool ok = true;
      for (std::size_t j = i + 1; j <= i + k && ok; ++j) ok = free(codes[j]);
      if (ok)
        for (std::size_t j = i + 1; j <= i + k; ++j) codes[j] = code;
    }
  };
  // The order of these calls decides conflicts: alpha overwrites strands, 3-10 then finds alpha
  // residues taken, and pi may replace alpha but not a strand or a 3-10 helix.
  helix(rec.turn4, 4, kSsAlpha, [](std::uint8_t) { return true; });
  helix(rec.turn3, 3, kSs310, [](std::uint8_t c) { return c == kSsNone || c == kSs310; });
  helix(rec.turn5, 5, kSsPi,
        [](std::uint8_t c) { return c == kSsNone || c == kSsPi || c == kSsAlpha; });

  const auto m3 = mark_turn_residues(res, rec.turn3, 3);
  const auto m4 = mark_turn_residues(res, rec.turn4, 4);
  const auto m5 = mark_turn_residues(res, rec.turn5, 5);
  for (std::size_t i = 0; i < n; ++i)
    if (codes[i] == kSsNone && (m3[i] || m4[i] || m5[i])) codes[i] = kSsTurn;

  // Bends: Calpha(i-2)->(i) against (i)->(i+2) above 70 degrees.
  if (n >= 5)
    for (std::size_t i = 2; i + 2 < n; ++i) {
      if (!linked_after(res, i - 2, i) || !linked_after(res, i, i + 2)) continue;
      if (!rec.ca_pos[i - 2] || !rec.ca_pos[i] || !rec.ca_pos[i + 2]) continue;
      const Vec3d u = unit_or_zero(sub(*rec.ca_pos[i], *rec.ca_pos[i - 2]));
      const Vec3d v = unit_or_zero(sub(*rec.ca_pos[i + 2], *rec.ca_pos[i]));
      // Rounding can push the cosine just past 1, where acos gives NaN. A straight chain has angle
      // 0.
      const double cs = std::clamp(dot(u, v), -1.0, 1.0);
      if (std::acos(cs) * 57.29577951308232 > 70.0 && codes[i] == kSsNone) codes[i] = kSsBend;
    }
  rec.codes = std::move(codes);
}

// Allocates a new record for a single frame. For many frames, one record can be passed to
// analyse_frame repeatedly, as it is reset there.
SecondaryStructureFrame analyse_frame_fresh(std::span<const BackboneResidue> residues,
                                            const core::FrameChunk& chunk, std::size_t frame) {
  SecondaryStructureFrame rec;
  reset_frame_analysis(rec, residues.size());
  analyse_frame(residues, chunk, frame, rec);
  return rec;
}

// Needs a record with dihedrals, so one made with CodesOnly gives no flags. The first residue of a
// fragment needs its own short O(i)-N(i+4) distance; later ones may follow a flagged predecessor
// instead, which carries the flag to the end of a helix, where no i + 4 partner is in reach.
std::vector<std::uint8_t> helical_residue_flags(std::span<const BackboneResidue> res,
                                                const SecondaryStructureFrame& rec) {
  const std::size_t n = res.size();
  std::vector<std::uint8_t> flags(n, 0);
  auto close4 = [&](std::size_t i) { return rec.hb4[i] && *rec.hb4[i] < 3.6; };
  for (std::size_t i = 0; i < n; ++i) {
    if (!rec.rama_alpha_d2[i] || !(*rec.rama_alpha_d2[i] < 2500.0)) continue;
    if (i == 0 || !res[i].prev || res[i].fragment != res[i - 1].fragment)
      flags[i] = close4(i) ? 1 : 0;
    else
      flags[i] = (close4(i) || flags[*res[i].prev]) ? 1 : 0;
  }
  return flags;
}

std::optional<double> helix_ellipticity_weight(double phi, double psi) {
  static constexpr double kRef[][3] = {{-67, -44, 0.31},     {-66, -41, 0.31}, {-59, -44, 0.44},
                                       {-57, -47, 0.56},     {-53, -52, 0.78}, {-48, -57, 1.0},
                                       {-70.5, -35.8, 0.15}, {-57, -79, 0.23}, {-38, -78, 1.2},
                                       {-60, -30, 0.24},     {-54, -28, 0.46}, {-44, -33, 0.68}};
  // The nearest reference point within 8 degrees (the earlier on a tie), so
  // a point on a reference gets that reference's weight.
  std::optional<double> w;
  // This is 8 degrees squared, and a point exactly that far away gets no weight. For phi -58, psi
  // -46 the entry (-57, -47) is at 2 and (-59, -44) at 5, so the weight is 0.56.
  double best = 64.0;
  for (const auto& r : kRef) {
    const double a = phi - r[0], b = psi - r[1], d2 = a * a + b * b;
    if (d2 < best) {
      best = d2;
      w = r[2];
    }
  }
  return w;
}

// Adds n * n values, acceptor by acceptor, with NaN kept for pairs not evaluated. The record must
// be made with FrameDetail::Everything, or there is nothing to append.
void KabschSanderPlan::append_frame() {
  for (const double e : frame_record.energy) output.push_back(static_cast<float>(e));
}

// Moves the buffer into the result, so the plan no longer holds it. Without frames the matrix has
// no rows but keeps its n * n columns.
core::TrajResult<PlanOutput> KabschSanderPlan::finalize() {
  const std::size_t n = residues.size();
  if (n > 0 && frames > 0) return PlanOutput{out::Matrix{std::move(output), frames, n * n}};
  return PlanOutput{out::Matrix{{}, 0, n * n}};
}

void DsspPlan::append_frame() {
  output.insert(output.end(), frame_record.codes.begin(), frame_record.codes.end());
}

// Widens the byte codes to float for the matrix, one row per frame and one column per residue.
// This copies, so output stays in the plan.
core::TrajResult<PlanOutput> DsspPlan::finalize() {
  const std::size_t n = residues.size();
  if (n > 0 && frames > 0)
    return PlanOutput{out::Matrix{std::vector<float>(output.begin(), output.end()), frames, n}};
  return PlanOutput{out::Matrix{{}, 0, n}};
}

}  // namespace sylo::engine
