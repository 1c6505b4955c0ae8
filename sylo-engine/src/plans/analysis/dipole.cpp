/*
 * Turns atomic charges and positions into per-group dipoles and into quantities derived from them:
 * a dipole time series, the mean orientation of groups, a dielectric constant from dipole
 * fluctuations, and a combined conductivity and dielectric result. The dipole series is computed
 * as chunks arrive, while the alignment and dielectric plans store frames in a GroupFrameBuffer
 * and do their work in finalize. Init must succeed before chunks are accepted, because the plans
 * treat an empty groups_ as not initialized. Two atom numberings coexist: system indices in the
 * incoming frames, and compact buffer indices in stored frames, so charges and weights are
 * regathered before they meet buffered coordinates.
 */
#include "sylo/engine/plans/analysis/dipole.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "sylo/core/box.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

constexpr double kDebyePerEAngstrom = 4.803206083390294;
constexpr double kEAngstromSq = 2.56696996653557e-58;    // (e x 1e-10 m)^2
constexpr double kThreeEps0Kb = 3.6673576648663527e-34;  // 3 eps0 kB
constexpr double kAngstrom3 = 1e-30;

// Σ q r of a group's n atoms, atom k at at(k) (WholeGroups::visit).
template <class At>
Vec3d dipole_of(At at, std::size_t n, const std::vector<std::size_t>& atoms,
                std::span<const double> q, double s) {
  // Sums run in double and in the stored length unit, and the scale s is applied once at the end.
  // The entries of atoms index q, so both must use the same numbering, system or buffer.
  double mx = 0.0, my = 0.0, mz = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double qa = q[atoms[k]];
    const Vec3d p = at(k);
    mx += qa * p[0];
    my += qa * p[1];
    mz += qa * p[2];
  }
  return {mx * s, my * s, mz * s};
}

// Σ q (r − c) of a group's n atoms, atom k at at(k), about its centre
// c = Σ w r / Σ w; empty weights take the origin.
template <class At>
Vec3d dipole_about_center(At at, std::size_t n, const std::vector<std::size_t>& atoms,
                          std::span<const double> q, std::span<const double> w, double s) {
  // With a net charge Σq the result depends on the origin: shifting the centre by d changes it by
  // −d·Σq. For a neutral group the centre drops out, so charges +1 at x=2 and −1 at x=1 give 1·s
  // about any centre.
  if (w.empty()) return dipole_of(at, n, atoms, q, s);
  // The centre has to be known before the charge sum starts, hence two passes that each call at(k)
  // for every atom. The division by wsum relies on center_weights having refused groups whose
  // weights do not sum above zero.
  double cx = 0.0, cy = 0.0, cz = 0.0, wsum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double wk = w[atoms[k]];
    const Vec3d p = at(k);
    cx += wk * p[0];
    cy += wk * p[1];
    cz += wk * p[2];
    wsum += wk;
  }
  cx /= wsum;
  cy /= wsum;
  cz /= wsum;
  double mx = 0.0, my = 0.0, mz = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double qa = q[atoms[k]];
    const Vec3d p = at(k);
    mx += qa * (p[0] - cx);
    my += qa * (p[1] - cy);
    mz += qa * (p[2] - cz);
  }
  return {mx * s, my * s, mz * s};
}

// The weights of the groups' centres, one per system atom (none for
// groups of one atom each), and the refusal of a group that weighs nothing.
core::TrajResult<std::vector<double>> center_weights(std::string_view plan, const GroupSpec& spec,
                                                     const Groups& g, const core::System& sys,
                                                     DipoleCenter center) {
  // A single atom measured about its own centre would have a zero dipole whatever its charge. The
  // empty vector makes dipole_about_center use the origin instead, giving q·r.
  if (spec.group_by == GroupBy::Atom) return std::vector<double>{};
  std::vector<double> w = center == DipoleCenter::Mass ? system_masses(sys)
                                                       : std::vector<double>(sys.n_atoms(), 1.0);
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    double sum = 0.0;
    for (std::size_t a : g.groups[i]) sum += w[a];
    // The negated comparison also catches a NaN sum, which a plain sum <= 0 test would let
    // through.
    if (!(sum > 0.0)) return traj_fail(weightless_group_error(plan, spec, i, true));
  }
  return w;
}

// The length check comes first because the charges are later indexed by system atom number without
// a bounds check.
core::TrajResult<Groups> init_groups(const GroupSpec& spec, const core::System& sys,
                                     std::span<const double> charges) {
  if (charges.size() != sys.n_atoms())
    return traj_fail(TrajError::mismatch("charges length does not match atom count"));
  return build_groups(spec, sys);
}

}  // namespace

// ---- buffering ------------------------------------------------------------

void GroupFrameBuffer::reset(const Groups& groups, std::optional<std::size_t> frames) {
  // The ordered map removes duplicates and sorts the atoms, so an atom shared by several groups is
  // stored once per frame. Groups {7,3} and {3,9} give atoms = {3,7,9}, and local becomes {1,0}
  // and {0,2}.
  std::map<std::size_t, std::uint32_t> pos;
  for (const auto& g : groups.groups)
    for (std::size_t a : g) pos.emplace(a, 0);
  atoms.clear();
  for (auto& [a, p] : pos) {
    p = static_cast<std::uint32_t>(atoms.size());
    atoms.push_back(static_cast<std::uint32_t>(a));
  }
  // Only the indices are rewritten; the order of groups and of atoms within each group is kept. A
  // WholeGroups built from the system groups can therefore be used with the local ones, as the
  // finalize methods do.
  local = groups;
  for (auto& g : local.groups)
    for (std::size_t& a : g) a = pos[a];
  coords.clear();
  boxes.clear();
  times.clear();
  missing_box = false;
  if (frames) {
    // Reserving is only an optimisation, so a failure is swallowed and whatever was reserved
    // before it stays usable. The frame count is a hint and does not limit how many frames add
    // accepts.
    try {
      coords.reserve(*frames * atoms.size());
      boxes.reserve(*frames);
      times.reserve(*frames);
    } catch (const std::exception&) {
      // A count too large to reserve for; the store grows as frames come.
    }
  }
}

core::TrajResult<void> GroupFrameBuffer::add(const core::FrameChunk& chunk,
                                             std::size_t system_atoms, std::string_view plan) {
  // An empty chunk is accepted before the atom count is compared, so it passes whatever its
  // n_atoms says.
  if (chunk.n_frames == 0) return {};
  if (chunk.n_atoms != system_atoms)
    return traj_fail(TrajError::mismatch(std::string(plan) + " expects full-atom chunks"));
  try {
    // Doubling keeps the copies of a growing store linear in the run.
    const std::size_t want = coords.size() + chunk.n_frames * atoms.size();
    // Reserving exactly want for each chunk would move the whole store every time. With capacity
    // 1000 and want 1001 the store goes to 2000, and a single chunk larger than that gets its full
    // size.
    if (want > coords.capacity()) coords.reserve(std::max(want, 2 * coords.capacity()));
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto frame = chunk.frame_coords(f);
      for (std::uint32_t a : atoms) coords.push_back(frame[a]);
      // A frame without a box still pushes a placeholder, which keeps boxes[f], times[f] and the
      // coordinates at f · atoms.size() aligned. The missing_box flag remembers the gap, so the
      // dielectric plan can reject the run while the alignment plan carries on.
      boxes.push_back(f < chunk.boxes.size() ? chunk.boxes[f] : core::FrameBox::none());
      if (f >= chunk.boxes.size()) missing_box = true;
      // times.size() is read before the push, so it equals the number of frames already stored.
      // Untimed frames thus continue counting across chunks instead of restarting at each one.
      times.push_back(chunk.frame_timed(f)
                          ? static_cast<double>((*chunk.time_ps)[f])
                          : static_cast<double>(core::untimed_frame_origin() + times.size()));
    }
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::invalid(std::string(plan) + " frame buffer allocation failed"));
  }
  return {};
}

std::vector<double> gather_atoms(std::span<const double> values,
                                 std::span<const std::uint32_t> atoms) {
  // Converts a per-atom array from system numbering to buffer numbering: with atoms = {3,7,9},
  // out[1] is values[7]. Every entry of atoms must be below values.size().
  std::vector<double> out(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) out[i] = values[atoms[i]];
  return out;
}

// ---- dipole moments ---------------------------------------------------------

core::TrajResult<void> DipoleMomentPlan::init(const core::System& sys, Device) {
  dipoles_.clear();
  times_.clear();
  frames_ = 0;
  // Cleared before anything can fail, so after a refused init process_chunk and finalize report an
  // error instead of running on the groups of an earlier run.
  groups_.reset();
  auto g = init_groups(spec, sys, charges);
  if (!g) return traj_fail(g.error());
  auto w = center_weights("dipole", spec, *g, sys, center);
  if (!w) return traj_fail(w.error());
  weights_ = std::move(*w);
  groups_ = std::move(*g);
  whole_ = WholeGroups(*groups_, sys);
  return {};
}

core::TrajResult<void> DipoleMomentPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System& sys, Device) {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  if (chunk.n_frames == 0) return {};
  if (chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("dipole plan expects full-atom chunks"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = chunk.frame_coords(f);
    // Prepares whole_ for this frame's box and coordinates, so it has to run before the visits
    // below, once per frame.
    whole_.frame(chunk.frame_box(f), frame, 0, groups_->groups);
    for (std::size_t i = 0; i < groups_->groups.size(); ++i) {
      const auto& g = groups_->groups[i];
      const Vec3d m = whole_.visit(i, g, frame, 0, [&](auto at, std::size_t n) {
        return dipole_about_center(at, n, g, charges, weights_, length_scale);
      });
      // Each frame appends three values per group in group order, so group i occupies columns 3i
      // to 3i+2 of its row. The sum is done in double and narrowed to float only here.
      for (double v : m) dipoles_.push_back(static_cast<float>(v));
    }
    // frames_ advances only after the loop, so frames_ + f is the frame's index in the whole run:
    // with 10 frames done, f = 2 gives the origin plus 12.
    times_.push_back(chunk.frame_timed(f)
                         ? (*chunk.time_ps)[f]
                         : static_cast<float>(core::untimed_frame_origin() + frames_ + f));
  }
  frames_ += chunk.n_frames;
  return {};
}

core::TrajResult<PlanOutput> DipoleMomentPlan::finalize() {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  out::TimeSeries ts;
  ts.rows = static_cast<std::size_t>(frames_);
  ts.cols = 3 * groups_->groups.size();
  // The series are moved out rather than copied, and the clears below put the moved-from vectors
  // in a defined empty state.
  ts.time = std::move(times_);
  ts.data = std::move(dipoles_);
  times_.clear();
  dipoles_.clear();
  return PlanOutput{std::move(ts)};
}

// ---- dipole alignment -------------------------------------------------------

core::TrajResult<void> DipoleAlignmentPlan::init(const core::System& sys, Device) {
  groups_.reset();
  system_atoms_ = sys.n_atoms();
  auto g = init_groups(spec, sys, charges);
  if (!g) return traj_fail(g.error());
  auto w = center_weights("dipole alignment", spec, *g, sys, center);
  if (!w) return traj_fail(w.error());
  groups_ = std::move(*g);
  buf_.reset(*groups_);
  whole_ = WholeGroups(*groups_, sys);
  // An empty weight vector must stay empty, since that is the signal to use the origin. Otherwise
  // the weights are regathered to match buf_.local, whose indices finalize passes to
  // dipole_about_center.
  weights_ = w->empty() ? std::vector<double>{} : gather_atoms(*w, buf_.atoms);
  return {};
}

core::TrajResult<void> DipoleAlignmentPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System&, Device) {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  return buf_.add(chunk, system_atoms_, "dipole alignment");
}

core::TrajResult<PlanOutput> DipoleAlignmentPlan::finalize() {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  const std::size_t F = buf_.frames();
  if (F == 0) return PlanOutput{out::TimeSeries{}};
  const auto type_ids = group_type_ids(*groups_);
  const auto counts = group_type_counts(*groups_);
  const std::size_t T = counts.size(), G = groups_->groups.size(), A = buf_.atoms.size();
  const std::vector<double> q = gather_atoms(charges, buf_.atoms);
  out::TimeSeries ts;
  ts.rows = F;
  // Each row holds the mean unit vectors of all slots, then the mean squared components of all
  // slots, three columns per slot. Slots 0 to T−1 are the group types and slot T is all groups
  // together. With T = 2 there are 18 columns: the overall mean is in columns 6 to 8 and its
  // squares in 15 to 17.
  ts.cols = 6 * (T + 1);
  ts.data.reserve(F * ts.cols);
  std::vector<Vec3d> S(T + 1), Q(T + 1);
  for (std::size_t f = 0; f < F; ++f) {
    std::fill(S.begin(), S.end(), Vec3d{});
    std::fill(Q.begin(), Q.end(), Vec3d{});
    const std::span<const core::Float4> frame(buf_.coords.data() + f * A, A);
    whole_.frame(buf_.boxes[f], frame, 0, buf_.local.groups);
    for (std::size_t g = 0; g < G; ++g) {
      const auto& atoms = buf_.local.groups[g];
      const Vec3d m = whole_.visit(g, atoms, frame, 0, [&](auto at, std::size_t n) {
        return dipole_about_center(at, n, atoms, q, weights_, length_scale);
      });
      const double n2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
      // A group with no dipole has no direction and adds a zero vector, which avoids dividing by
      // zero. It is still counted in the divisor, so it pulls the averages toward zero.
      Vec3d u{0, 0, 0};
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        u = {m[0] / n, m[1] / n, m[2] / n};
      }
      // Every group is added twice, once to its type and once to the overall slot. A dipole
      // (3,0,4) has u = (0.6,0,0.8) and adds 0.36, 0 and 0.64 to the squares, so the three squares
      // of a group with a dipole sum to 1.
      for (std::size_t slot : {static_cast<std::size_t>(type_ids[g]), T})
        for (int k = 0; k < 3; ++k) {
          S[slot][k] += u[k];
          Q[slot][k] += u[k] * u[k];
        }
    }
    for (std::size_t slot = 0; slot <= T; ++slot) {
      // An empty type divides 0 by 0: its columns read NaN.
      const double div = slot < T ? static_cast<double>(counts[slot]) : static_cast<double>(G);
      for (int k = 0; k < 3; ++k) {
        S[slot][k] /= div;
        Q[slot][k] /= div;
      }
    }
    for (const auto* blk : {&S, &Q})
      for (const Vec3d& v : *blk)
        for (double x : v) ts.data.push_back(static_cast<float>(x));
    ts.time.push_back(static_cast<float>(buf_.times[f]));
  }
  return PlanOutput{std::move(ts)};
}

// ---- dielectric constant ----------------------------------------------------

core::TrajResult<void> DielectricPlan::dielectric_init(const core::System& sys) {
  groups_.reset();
  system_atoms_ = sys.n_atoms();
  if (charges.size() != system_atoms_)
    return traj_fail(TrajError::mismatch("charges length does not match atom count"));
  // The temperature is a divisor in the final formula; this form rejects NaN and infinity as well
  // as zero and negative values.
  if (!(std::isfinite(temperature) && temperature > 0.0))
    return traj_fail(TrajError::mismatch("dielectric requires a positive temperature"));
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  groups_ = std::move(*g);
  // With a frame hint the buffer tries to reserve the whole run at once; without one it grows by
  // doubling. dielectric_buffer_bytes tells the two cases apart through its reserved argument.
  buf_.reset(*groups_, frame_hint);
  whole_ = WholeGroups(*groups_, sys);
  masses_ = system_masses(sys);
  // A charged group's translational dipole is its charge times its centre.
  const auto& groups = groups_->groups;
  // The predicate picks out groups with a net charge, as these are the ones whose centre carries
  // weight in dielectric_finalize. In a neutral group the centre is multiplied by a net charge of
  // zero.
  return refuse_weightless_groups(
      "dielectric", spec, *groups_, sys, group_inverse_masses(*groups_, masses_), false, [&](std::size_t i) {
        double q = 0.0;
        for (std::size_t a : groups[i]) q += charges[a];
        return q != 0.0;
      });
}

std::uint64_t dielectric_buffer_bytes(std::uint64_t atoms, std::uint64_t frames, bool reserved) {
  // Per frame: its coordinates, box and time, once when reserved and up to
  // three times in a doubling store while it moves; its four outputs, three
  // of them doubling.
  const std::uint64_t stored = add_sat(mul_sat(atoms, sizeof(core::Float4)),
                                       sizeof(core::FrameBox) + sizeof(double));
  // The outputs account for 40 bytes per frame: three float series at 4 bytes, tripled for growth
  // by doubling, make 36, and the time series, reserved to its exact size, adds 4.
  const std::uint64_t per_frame = add_sat(mul_sat(reserved ? 1 : 3, stored), 3 * 3 * 4 + 4);
  // Per atom: charges, masses and their inverses, net charges and centres.
  return add_sat(mul_sat(frames, per_frame), mul_sat(atoms, 64));
}

core::TrajResult<void> DielectricPlan::dielectric_process_chunk(const core::FrameChunk& chunk) {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  return buf_.add(chunk, system_atoms_, "dielectric");
}

core::TrajResult<PlanOutput> DielectricPlan::dielectric_finalize() {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  const std::size_t F = buf_.frames();
  out::Dielectric d;
  if (F == 0) return PlanOutput{std::move(d)};
  // Checked before the loop because frames without a box were stored with a placeholder that has
  // no volume.
  if (buf_.missing_box)
    return traj_fail(TrajError::mismatch("dielectric requires box metadata for every frame"));
  const double s = length_scale;
  const auto counts = group_type_counts(*groups_);
  // Kept at 1 or more because the average dipole at the end divides by it.
  const double n_mol = static_cast<double>(std::max<std::uint64_t>(counts[0], 1));
  const std::size_t G = groups_->groups.size(), A = buf_.atoms.size();
  const std::vector<double> q = gather_atoms(charges, buf_.atoms);
  const std::vector<double> m = gather_atoms(masses_, buf_.atoms);
  const std::vector<double> inv_m = group_inverse_masses(buf_.local, m);
  std::vector<double> net(G, 0.0);
  for (std::size_t g = 0; g < G; ++g)
    for (std::size_t a : buf_.local.groups[g]) net[g] += q[a];
  std::vector<Vec3d> centres(G);
  double volume_sum = 0.0, w = 0.0;
  Vec3d rot_s{}, rot_s2{}, tot_s{}, tot_s2{};
  for (std::size_t f = 0; f < F; ++f) {
    const core::FrameBox& box = buf_.boxes[f];
    double volume = 0.0;
    if (const auto o = core::orthorhombic_edges(box)) {
      volume = static_cast<double>(o->lx) * static_cast<double>(o->ly) * static_cast<double>(o->lz);
    } else if (const auto* t = box.as_triclinic()) {
      const auto& h = t->m;
      // Determinant of the 3×3 cell matrix, expanded along its first row with h read as three rows
      // of three. Factors are widened to double before multiplying, and the absolute value below
      // covers cells whose vectors form a left-handed set.
      const double det = static_cast<double>(h[0]) *
                             (static_cast<double>(h[4]) * h[8] - static_cast<double>(h[5]) * h[7]) -
                         static_cast<double>(h[1]) *
                             (static_cast<double>(h[3]) * h[8] - static_cast<double>(h[5]) * h[6]) +
                         static_cast<double>(h[2]) *
                             (static_cast<double>(h[3]) * h[7] - static_cast<double>(h[4]) * h[6]);
      volume = std::fabs(det);
    } else {
      return traj_fail(
          TrajError::mismatch("dielectric requires orthorhombic or triclinic box metadata"));
    }
    volume_sum += volume * s * s * s;
    // As stored unless the groups are made whole (centres and dipoles alike).
    const std::span<const core::Float4> frame(buf_.coords.data() + f * A, A);
    if (make_whole)
      whole_.frame(box, frame, 0, buf_.local.groups);
    else
      whole_.frame(core::FrameBox::none());
    // The centres get the same scale s and the same whole_ state as the dipoles below. Both are
    // needed for the subtraction of the two parts to be meaningful.
    group_centers_frame(frame, 0, buf_.local, m, inv_m, s, centres, &whole_);
    Vec3d mrot{}, mtr{};
    for (std::size_t g = 0; g < G; ++g) {
      const auto& atoms = buf_.local.groups[g];
      const Vec3d mu = whole_.visit(g, atoms, frame, 0, [&](auto at, std::size_t n) {
        return dipole_of(at, n, atoms, q, s);
      });
      Vec3d r{}, t{};
      // Splits each group's dipole into net charge times centre (t) and the remainder about that
      // centre (r). Charges +2 at x=3 and −1 at x=1 with the centre at 2 give mu = 5, t = 2 and r
      // = 3, which equals 2·1 + (−1)·(−1).
      for (int k = 0; k < 3; ++k) {
        t[k] = net[g] * centres[g][k];
        r[k] = mu[k] - t[k];
        mrot[k] += r[k];
        mtr[k] += t[k];
      }
      // Adds up the lengths of the single-group remainders over all groups and frames. This
      // differs from the length of mrot, where opposing groups cancel.
      w += std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    }
    auto dot = [](const Vec3d& a, const Vec3d& b) {
      return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    d.rot_sq.push_back(static_cast<float>(dot(mrot, mrot)));
    d.trans_sq.push_back(static_cast<float>(dot(mtr, mtr)));
    // The cross term is stored once, so the squared total dipole of a frame is rot_sq + trans_sq +
    // 2·rot_trans.
    d.rot_trans.push_back(static_cast<float>(dot(mrot, mtr)));
    for (int k = 0; k < 3; ++k) {
      // The total is squared per frame after adding both parts, so its fluctuation includes their
      // correlation, which the rotational sums alone leave out.
      const double tot = mrot[k] + mtr[k];
      rot_s[k] += mrot[k];
      rot_s2[k] += mrot[k] * mrot[k];
      tot_s[k] += tot;
      tot_s2[k] += tot * tot;
    }
  }
  const double Fd = static_cast<double>(F);
  const double vbar = volume_sum / Fd;
  // The mean volume is a divisor in eps, so a zero, infinite or NaN mean is refused here.
  if (!(std::isfinite(vbar) && vbar > 0.0))
    return traj_fail(TrajError::mismatch("dielectric requires a positive periodic box volume"));
  // Dipoles and volume go back to Angstrom before the SI constants, so the
  // constant does not depend on the length unit.
  const double vbar_a = vbar / (s * s * s);
  // Computes 1 + (⟨M²⟩ − ⟨M⟩²) / (3 ε0 V kB T), with the variance summed over x, y and z. A
  // component that is 1 and then 3 over two frames contributes 5 − 4 = 1. A single frame has no
  // variance, so the result is 1.
  auto eps = [&](const Vec3d& sum, const Vec3d& sum2) {
    double var = 0.0;
    for (int k = 0; k < 3; ++k) var += sum2[k] / Fd - (sum[k] / Fd) * (sum[k] / Fd);
    const double var_a = var / (s * s);
    return 1.0 + var_a * kEAngstromSq / (vbar_a * kAngstrom3 * (temperature * kThreeEps0Kb));
  };
  d.dielectric_rot = static_cast<float>(eps(rot_s, rot_s2));
  d.dielectric_total = static_cast<float>(eps(tot_s, tot_s2));
  // Dividing by s returns the summed lengths to the stored unit, as the conversion factor expects
  // e·Å; the rest averages over molecules and frames.
  d.mu_avg = static_cast<float>(w / s / (n_mol * Fd) * kDebyePerEAngstrom);
  d.time.reserve(F);
  for (double t : buf_.times) d.time.push_back(static_cast<float>(t));
  return PlanOutput{std::move(d)};
}

// ---- current ----------------------------------------------------------------

CurrentPlan current_plan_new(core::Selection selection, GroupBy group_by,
                             std::vector<double> charges, double temperature) {
  CurrentPlan p;
  // The first sub-plan takes copies and the second takes the moved originals. Swapping the order
  // would hand empty selections or charges to the conductivity side.
  p.conductivity.spec = GroupSpec{selection, std::nullopt, group_by};
  p.conductivity.charges = charges;
  p.conductivity.temperature = temperature;
  p.dielectric.spec = GroupSpec{std::move(selection), std::nullopt, group_by};
  p.dielectric.charges = std::move(charges);
  p.dielectric.temperature = temperature;
  return p;
}

void current_plan_set_group_types(CurrentPlan& plan, std::vector<std::uint64_t> group_types) {
  // Both sub-plans must carry the same group types; the copy has to come before the move.
  plan.conductivity.spec.group_types = group_types;
  plan.dielectric.spec.group_types = std::move(group_types);
}

core::TrajResult<void> CurrentPlan::init(const core::System& sys, Device) {
  // A known frame count sizes the dielectric's frames into the
  // conductivity's budget; without one they are checked as they come.
  const auto& hint = dielectric.frame_hint;
  // Set before conductivity_init so that the reservation is already in place when it runs. Without
  // a hint it is written as 0, which clears a value left by an earlier run.
  conductivity.reserved_bytes =
      hint ? dielectric_buffer_bytes(dielectric.spec.selection.size(), *hint, true) : 0;
  if (auto r = conductivity.conductivity_init(sys); !r) return r;
  if (auto r = dielectric.dielectric_init(sys); !r) return r;
  frames_ = 0;
  return {};
}

core::TrajResult<void> CurrentPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System&, Device) {
  // The chunk is counted before the memory check, so the estimate includes frames not yet stored
  // and a refusal comes before either sub-plan takes them. With a hint of 100 and chunks of 30,
  // the totals 30, 60 and 90 skip the check and 120 triggers it.
  frames_ += chunk.n_frames;
  if (!dielectric.frame_hint || frames_ > *dielectric.frame_hint) {
    const std::uint64_t need =
        add_sat(conductivity.run_bytes(frames_), dielectric.buffer_bytes(frames_));
    if (auto r = check_lag_bytes(
            conductivity.lag, need, "current",
            fmt::format("for {} frames of dipoles and their conductivity", frames_));
        !r)
      return r;
  }
  // Both sub-plans receive the same chunk, conductivity first, and an error from it keeps the
  // chunk out of the dielectric buffer.
  if (auto r = conductivity.conductivity_stream_chunk(chunk); !r) return r;
  return dielectric.dielectric_process_chunk(chunk);
}

core::TrajResult<PlanOutput> CurrentPlan::finalize() {
  auto c = conductivity.conductivity_finalize();
  if (!c) return traj_fail(c.error());
  auto* ts = std::get_if<out::TimeSeries>(&*c);
  if (!ts) return traj_fail(TrajError::mismatch("current expects conductivity timeseries output"));
  auto d = dielectric.dielectric_finalize();
  if (!d) return traj_fail(d.error());
  auto* die = std::get_if<out::Dielectric>(&*d);
  if (!die) return traj_fail(TrajError::mismatch("current expects dielectric output"));
  out::Current cur;
  // The static conductivity is the last stored value of the series, so it must be read before data
  // is moved out below. With no data the field keeps its default.
  if (ts->cols > 0 && !ts->data.empty()) cur.conductivity_static = ts->data.back();
  cur.conductivity_time = std::move(ts->time);
  cur.conductivity = std::move(ts->data);
  cur.conductivity_rows = ts->rows;
  cur.conductivity_cols = ts->cols;
  cur.time = std::move(die->time);
  // The rotational part becomes md and the translational part mj, with md_mj their per-frame dot
  // product. These series follow cur.time, while the conductivity keeps its own time axis.
  cur.md_sq = std::move(die->rot_sq);
  cur.mj_sq = std::move(die->trans_sq);
  cur.md_mj = std::move(die->rot_trans);
  cur.dielectric_rot = die->dielectric_rot;
  cur.dielectric_total = die->dielectric_total;
  cur.mu_avg = die->mu_avg;
  return PlanOutput{std::move(cur)};
}

}  // namespace sylo::engine
