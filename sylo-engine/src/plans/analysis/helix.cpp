/*
 * Measures helix geometry frame by frame for one stretch of backbone residues. init builds the
 * residue list and resolves an optional fixed range; process_chunk then hands each frame to
 * frame(), which has analyse_frame fill the scratch record rec_, chooses a fragment and appends
 * one value to each per-frame series and one row of residue values to the mask and deviation
 * arrays. longest_helical_run reads rec_, so it is valid only after analyse_frame has run on the
 * current frame. Counters and coupling sums build up over all chunks, and finalize turns them into
 * averages and moves the series out. init must run before each new pass, since it alone zeroes the
 * counters.
 */
#include "sylo/engine/plans/analysis/helix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/geometry/kernels.hpp"
#include "vec3.hpp"

namespace sylo::engine {

namespace {

using core::Vec3d;
using namespace vec3;
constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();

core::Float4 f4(const Vec3d& v) {
  return core::Float4{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
                      1.0f};
}

// R (column-major) times v.
Vec3d rotate_by(const std::array<double, 9>& r, const Vec3d& v) {
  // Element (row, col) is r[3 * col + row], so the x result takes r[0], r[3] and r[6]. Swapping
  // the order would apply the inverse rotation.
  return {r[0] * v[0] + r[3] * v[1] + r[6] * v[2], r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
          r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
}

// Rotation (column-major) turning unit u onto +z.
std::array<double, 9> turn_onto_z(const Vec3d& u) {
  // u must have unit length, because the dot product is taken as the cosine of the angle. For u =
  // (1, 0, 0) the axis k is (0, -1, 0) and the angle 90 degrees; the first column of R becomes (0,
  // 0, 1), so u lands on +z.
  const Vec3d z{0, 0, 1};
  Vec3d k = cross(u, z);
  const double s = norm(k);
  const double c = std::clamp(dot(u, z), -1.0, 1.0);
  // When u is parallel to z the cross product vanishes and gives no axis to divide by. Pointing up
  // needs no turn; pointing down takes any half turn about an axis perpendicular to z.
  if (s <= 1e-12) {
    if (c > 0) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return {1, 0, 0, 0, -1, 0, 0, 0, -1};  // half turn about x
  }
  k = {k[0] / s, k[1] / s, k[2] / s};
  const double ang = std::acos(c), sa = std::sin(ang), ca = std::cos(ang), t = 1.0 - ca;
  // Rodrigues: R = I cos + sin [k]x + (1 - cos) k k^T, stored column by column.
  std::array<double, 9> r{};
  // The symmetric part goes in first, then the six lines below add the antisymmetric sine terms
  // off the diagonal.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      r[3 * col + row] = t * k[row] * k[col] + (row == col ? ca : 0.0);
  r[3 * 1 + 0] += -sa * k[2];
  r[3 * 2 + 0] += sa * k[1];
  r[3 * 0 + 1] += sa * k[2];
  r[3 * 2 + 1] += -sa * k[0];
  r[3 * 0 + 2] += -sa * k[1];
  r[3 * 1 + 2] += sa * k[0];
  return r;
}

// Both ends b and e are included. Missing and non-finite entries are left out of the divisor too,
// and a range with no usable value gives NaN rather than zero.
double mean_of(const std::vector<OptF64>& v, std::size_t b, std::size_t e) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = b; i <= e; ++i)
    if (v[i] && std::isfinite(*v[i])) {
      sum += *v[i];
      ++n;
    }
  return n ? sum / double(n) : kNaN64;
}

}  // namespace

// Clears only the growing series. The per-residue counters, frames_ and used_box_ are reset in
// init.
void HelixPlan::clear_series() {
  for (auto* v : {&time_, &radius_, &twist_, &rise_, &length_, &dipole_, &rmsd_, &ca_phi_, &phi_,
                  &psi_, &hb3_, &hb4_, &hb5_, &ellipticity_, &residue_rmsd_})
    v->clear();
  fragment_start_.clear();
  fragment_end_.clear();
  fragment_mask_.clear();
}

core::TrajResult<void> HelixPlan::init(const core::System& sys, Device) {
  using core::TrajError;
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return core::traj_fail(TrajError::parse("helix length_scale must be finite and > 0"));
  if (auto r = core::io_check_selection_bounds(selection.view(), sys.n_atoms()); !r) return r;
  auto built = build_backbone_residues(sys, selection);
  residues_ = std::move(built.residues);
  labels_ = std::move(built.labels);
  fixed_fragment_.reset();
  // One end without the other is an error, not an open-ended range.
  if (residue_start.has_value() != residue_end.has_value())
    return core::traj_fail(
        TrajError::parse("helix residue_start and residue_end must be set together"));
  if (residue_start) {
    if (*residue_end < *residue_start)
      return core::traj_fail(TrajError::parse("helix residue_end must be >= residue_start"));
    // Returns the first residue with this id, so an id that occurs again later in the list
    // resolves to its earliest entry.
    auto find = [&](std::int32_t id) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < residues_.size(); ++i)
        if (residues_[i].resid == id) return i;
      return std::nullopt;
    };
    const auto b = find(*residue_start);
    if (!b)
      return core::traj_fail(TrajError::mismatch("helix residue_start " +
                                                 std::to_string(*residue_start) + " not found"));
    const auto e = find(*residue_end);
    if (!e)
      return core::traj_fail(
          TrajError::mismatch("helix residue_end " + std::to_string(*residue_end) + " not found"));
    // Ids alone do not prove a chain. Each residue after the first must name its direct neighbour
    // in the list as prev: for indices 4 to 7, residue 5 must link to 4, 6 to 5 and 7 to 6.
    bool ok = *e >= *b && residues_[*b].fragment == residues_[*e].fragment;
    for (std::size_t k = *b + 1; ok && k <= *e; ++k)
      ok = residues_[k].prev && *residues_[k].prev == k - 1;
    if (!ok)
      return core::traj_fail(
          TrajError::mismatch("helix residue range must be a contiguous single-chain fragment"));
    fixed_fragment_ = Fragment{*b, *e};
  }
  // Without a fixed range this empties the cache, so a run found in an earlier pass cannot leak
  // into this one.
  cached_fragment_ = fixed_fragment_;
  clear_series();
  const std::size_t n = residues_.size();
  in_fragment_counts_.assign(n, 0);
  jca_counts_.assign(n, 0);
  jca_sums_.assign(n, 0.0);
  frames_ = 0;
  used_box_ = false;
  return {};
}

core::TrajResult<void> HelixPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) frame(chunk, f);
  return {};
}

// Finds the longest stretch of flagged residues that are also linked in sequence. Flags 0 1 1 0 1
// 1 1 in one chain give {4, 6}. A chain break ends a run even between two flagged residues, and a
// single residue counts as a run.
std::optional<HelixPlan::Fragment> HelixPlan::longest_helical_run() const {
  const auto flags = helical_residue_flags(residues_, rec_);
  std::optional<Fragment> best;
  std::size_t i = 0;
  while (i < flags.size()) {
    if (!flags[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < flags.size() && flags[j + 1] &&
           residues_[j + 1].fragment == residues_[i].fragment && residues_[j + 1].prev &&
           *residues_[j + 1].prev == j)
      ++j;
    // Strictly greater, so the earliest of equally long runs wins.
    if (!best || j - i > best->second - best->first) best = Fragment{i, j};
    i = j + 1;
  }
  return best;
}

void HelixPlan::frame(const core::FrameChunk& chunk, std::size_t f) {
  const std::size_t n = residues_.size();
  // Sticky for the whole pass: one frame with a box is enough to report it.
  if (f < chunk.boxes.size() && !chunk.boxes[f].is_none()) used_box_ = true;
  if (chunk.frame_timed(f))
    time_.push_back((*chunk.time_ps)[f]);
  else
    time_.push_back(static_cast<float>(frames_));
  analyse_frame(residues_, chunk, f, rec_, FrameDetail::NoEnergies);

  // One-bond C-alpha/H-alpha couplings from phi/psi, every residue.
  for (std::size_t i = 0; i < n; ++i) {
    // Residues without both angles are skipped, and jca_counts_ keeps a separate divisor for each
    // residue.
    if (!rec_.phi[i] || !rec_.psi[i]) continue;
    // kDeg is degrees per radian, so dividing converts to radians. For phi -60 and psi -48 the
    // terms are 2.0 * 0.5, 1.4 * 1 and -4.1 * -1, adding 6.5; finalize adds the constant 140.3,
    // giving 146.8.
    const double p = (*rec_.phi[i] + 30.0) / kDeg, s = (*rec_.psi[i] + 138.0) / kDeg;
    jca_sums_[i] += 2.0 * std::cos(2.0 * p) + 1.4 * std::sin(s) - 4.1 * std::cos(2.0 * s);
    ++jca_counts_[i];
  }

  // A fixed range wins over check_each_frame. Otherwise the first run found is kept for later
  // frames; while none has been found the cache stays empty and the search repeats on the next
  // frame.
  std::optional<Fragment> frag;
  if (fixed_fragment_)
    frag = fixed_fragment_;
  else if (check_each_frame)
    frag = longest_helical_run();
  else if (cached_fragment_)
    frag = cached_fragment_;
  else
    frag = cached_fragment_ = longest_helical_run();

  std::vector<std::uint8_t> mask(n, 0);
  // NaN marks residues outside the fragment or without a C-alpha position, so they cannot be
  // mistaken for a perfect fit.
  std::vector<float> dev(n, std::numeric_limits<float>::quiet_NaN());
  const double ls = length_scale;
  if (!frag) {
    // A frame without a helix still pushes to every series, otherwise later values would slip out
    // of step with time_.
    fragment_start_.push_back(-1);
    fragment_end_.push_back(-1);
    for (auto* v : {&radius_, &twist_, &rise_, &length_, &dipole_, &rmsd_, &ca_phi_, &phi_, &psi_,
                    &hb3_, &hb4_, &hb5_, &ellipticity_})
      v->push_back(std::numeric_limits<float>::quiet_NaN());
  } else {
    const auto [b, e] = *frag;
    fragment_start_.push_back(residues_[b].resid);
    fragment_end_.push_back(residues_[e].resid);
    std::vector<Vec3d> p;
    // p skips residues without a C-alpha, so owner maps each point back to its residue for the
    // deviation row.
    std::vector<std::size_t> owner;
    for (std::size_t i = b; i <= e; ++i) {
      mask[i] = 1;
      ++in_fragment_counts_[i];
      if (rec_.ca_pos[i]) {
        p.push_back(*rec_.ca_pos[i]);
        owner.push_back(i);
      }
    }
    double m[13];
    // With fewer than two C-alpha atoms there is no step to measure; the fragment ids are still
    // recorded and all 13 values stay NaN.
    std::fill(std::begin(m), std::end(m), kNaN64);
    const std::size_t np = p.size();
    if (np >= 2) {
      // Fit onto the ideal helix: radius 2.3 A, 100 degrees and 1.5 A per residue.
      std::vector<core::Float4> mob(np), tgt(np);
      std::vector<Vec3d> q(np);
      for (std::size_t k = 0; k < np; ++k) {
        // Point 1 lies at 100 degrees, about (-0.40, 2.27, 1.5). The ideal axis is z through the
        // origin, which the radius, twist and rise below depend on.
        const double a = 100.0 * double(k) / kDeg;
        q[k] = {2.3 * std::cos(a), 2.3 * std::sin(a), 1.5 * double(k)};
        mob[k] = f4(p[k]);
        tgt[k] = f4(q[k]);
      }
      const KabschFit kf = geom_kabsch_superpose(mob, tgt);
      std::vector<Vec3d> fitted(np);
      double ss = 0.0;
      for (std::size_t k = 0; k < np; ++k) {
        // The fit works on centred points: remove the mobile centroid, rotate, then add the target
        // centroid. Distances stay in input units until multiplied by ls.
        const Vec3d r = rotate_by(kf.rotation, sub(p[k], kf.mobile_centroid));
        fitted[k] = {r[0] + kf.target_centroid[0], r[1] + kf.target_centroid[1],
                     r[2] + kf.target_centroid[2]};
        const double d = norm(sub(fitted[k], q[k]));
        dev[owner[k]] = static_cast<float>(d * ls);
        ss += d * d;
      }
      const double rmsd = std::sqrt(ss / double(np));
      std::vector<Vec3d> a;
      // Both branches leave the helix roughly along z. The fitted points inherit the ideal axis;
      // the other branch uses the centroid as origin and the line from first to last atom as axis,
      // keeping the original orientation when those two atoms coincide.
      if (fit) {
        a = std::move(fitted);
      } else {
        Vec3d c{0, 0, 0};
        for (const auto& x : p)
          for (int i = 0; i < 3; ++i) c[i] += x[i] / double(np);
        a.resize(np);
        for (std::size_t k = 0; k < np; ++k) a[k] = sub(p[k], c);
        const Vec3d d = sub(a[np - 1], a[0]);
        const double dl = norm(d);
        if (dl > 1e-12) {
          const auto r = turn_onto_z({d[0] / dl, d[1] / dl, d[2] / dl});
          for (auto& x : a) x = rotate_by(r, x);
        }
      }
      double rad = 0.0, tw = 0.0, ri = 0.0;
      for (std::size_t k = 0; k < np; ++k) rad += std::sqrt(a[k][0] * a[k][0] + a[k][1] * a[k][1]);
      for (std::size_t k = 0; k + 1 < np; ++k) {
        // atan2 jumps at 180 degrees, so the step is brought into -90 to 270, a window that holds
        // the expected 100 well inside. From 170 to -90 the raw difference is -260, which becomes
        // 100.
        double dt = (std::atan2(a[k + 1][1], a[k + 1][0]) - std::atan2(a[k][1], a[k][0])) * kDeg;
        if (dt < -90.0)
          dt += 360.0;
        else if (dt > 270.0)
          dt -= 360.0;
        tw += dt;
        ri += a[k + 1][2] - a[k][2];
      }
      double phisum = 0.0;
      std::size_t nphi = 0;
      for (std::size_t k = 0; k + 3 < np; ++k) {
        // Dihedral of four successive C-alpha atoms about the middle bond u. v and w are the outer
        // bonds with their part along u removed. Points (1,0,0), (0,0,0), (0,0,1), (0,1,1) give v
        // = x and w = y, hence +90 degrees.
        const Vec3d b1 = sub(a[k], a[k + 1]), mm = sub(a[k + 2], a[k + 1]);
        const double ml = norm(mm);
        if (ml <= 1e-12) continue;
        const Vec3d u{mm[0] / ml, mm[1] / ml, mm[2] / ml};
        const Vec3d b3 = sub(a[k + 3], a[k + 2]);
        const double p1 = dot(b1, u), p3 = dot(b3, u);
        Vec3d v{b1[0] - p1 * u[0], b1[1] - p1 * u[1], b1[2] - p1 * u[2]};
        Vec3d w{b3[0] - p3 * u[0], b3[1] - p3 * u[1], b3[2] - p3 * u[2]};
        const double vl = norm(v), wl = norm(w);
        // Three atoms in a line leave no perpendicular part, so the window is dropped from both
        // the sum and its count.
        if (vl <= 1e-12 || wl <= 1e-12) continue;
        v = {v[0] / vl, v[1] / vl, v[2] / vl};
        w = {w[0] / wl, w[1] / wl, w[2] / wl};
        const double ang = std::atan2(dot(cross(u, v), w), dot(v, w)) * kDeg;
        if (std::isfinite(ang)) {
          phisum += ang;
          ++nphi;
        }
      }
      Vec3d dip{0, 0, 0};
      double ell = 0.0;
      for (std::size_t i = b; i <= e; ++i) {
        // The charges cancel within C=O and within N-H, so for complete pairs the sum does not
        // depend on the origin and the unfitted positions in rec_ can be used.
        auto add_charge = [&](const OptVec3& x, double q) {
          if (x)
            for (int c = 0; c < 3; ++c) dip[c] += q * (*x)[c];
        };
        add_charge(rec_.c_pos[i], 0.42);
        add_charge(rec_.o_pos[i], -0.42);
        add_charge(rec_.n_pos[i], -0.2);
        add_charge(rec_.h_pos[i], 0.2);
        // Ellipticity is a sum over the fragment, not a mean; residues without both angles or
        // without a weight add nothing.
        if (rec_.phi[i] && rec_.psi[i])
          if (auto w = helix_ellipticity_weight(*rec_.phi[i], *rec_.psi[i])) ell += *w;
      }
      m[0] = rad / double(np) * ls;
      // np atoms have np - 1 steps. Only lengths are multiplied by ls; angles and the ellipticity
      // sum are not.
      m[1] = tw / double(np - 1);
      m[2] = ri / double(np - 1) * ls;
      m[3] = norm(sub(a[0], a[np - 1])) * ls;
      m[4] = norm(dip) * ls;
      m[5] = rmsd * ls;
      m[6] = np >= 4 && nphi > 0 ? phisum / double(nphi) : kNaN64;
      m[7] = mean_of(rec_.phi, b, e);
      m[8] = mean_of(rec_.psi, b, e);
      m[9] = mean_of(rec_.hb3, b, e) * ls;
      m[10] = mean_of(rec_.hb4, b, e) * ls;
      m[11] = mean_of(rec_.hb5, b, e) * ls;
      m[12] = ell;
    }
    // The order must match the indices of m above, since values are paired purely by position.
    std::vector<float>* outs[13] = {&radius_, &twist_,  &rise_,       &length_, &dipole_,
                                    &rmsd_,   &ca_phi_, &phi_,        &psi_,    &hb3_,
                                    &hb4_,    &hb5_,    &ellipticity_};
    for (int i = 0; i < 13; ++i) outs[i]->push_back(static_cast<float>(m[i]));
  }
  // Each frame adds exactly n entries, so residue i of frame f sits at f * n + i.
  fragment_mask_.insert(fragment_mask_.end(), mask.begin(), mask.end());
  residue_rmsd_.insert(residue_rmsd_.end(), dev.begin(), dev.end());
  ++frames_;
}

core::TrajResult<PlanOutput> HelixPlan::finalize() {
  out::Helix o;
  const std::size_t n = residues_.size();
  o.labels = labels_;
  o.time = std::move(time_);
  o.fragment_start = std::move(fragment_start_);
  o.fragment_end = std::move(fragment_end_);
  o.radius = std::move(radius_);
  o.twist = std::move(twist_);
  o.rise = std::move(rise_);
  o.length = std::move(length_);
  o.dipole = std::move(dipole_);
  o.rmsd = std::move(rmsd_);
  o.ca_phi = std::move(ca_phi_);
  o.phi = std::move(phi_);
  o.psi = std::move(psi_);
  o.hb3 = std::move(hb3_);
  o.hb4 = std::move(hb4_);
  o.hb5 = std::move(hb5_);
  o.ellipticity = std::move(ellipticity_);
  o.fragment_mask = std::move(fragment_mask_);
  o.residue_rmsd = std::move(residue_rmsd_);
  for (std::size_t i = 0; i < n; ++i) {
    // A residue inside the fragment in 3 of 4 frames gets 0.75; with no frames the fraction is 0,
    // while a coupling without samples is NaN.
    o.helicity_fraction.push_back(
        frames_ ? static_cast<float>(in_fragment_counts_[i]) / static_cast<float>(frames_) : 0.0f);
    o.jca_ha.push_back(jca_counts_[i]
                           ? static_cast<float>(jca_sums_[i] / double(jca_counts_[i]) + 140.3)
                           : std::numeric_limits<float>::quiet_NaN());
  }
  // Moved-from vectors have unspecified contents, so they are emptied explicitly.
  clear_series();
  o.frames = frames_;
  o.residues = n;
  o.length_scale = static_cast<float>(length_scale);
  o.fit = fit;
  o.check_each_frame = check_each_frame;
  o.used_box = used_box_;
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine
