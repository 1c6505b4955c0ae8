// Hydrogen-bond counts, frame by frame as chunks arrive.
#include "sylo/engine/plans/analysis/hbond.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// Set the members before init, which copies and sorts the atom lists and fixes whether angles are
// tested; process_chunk works from those copies.
void hbond_plan_configure(HbondPlan& plan, core::Selection hydrogens, double angle_cutoff) {
  plan.hydrogens = std::move(hydrogens);
  plan.angle_cutoff = angle_cutoff;
}

core::TrajResult<void> HbondPlan::init(const core::System& sys, Device) {
  counts_.clear();
  times_.clear();
  atoms_per_frame_ = sys.n_atoms();
  // The angle test needs both optionals. With only one set, the plan counts by distance alone; a
  // cutoff of 0.0 still counts as set.
  angled_ = hydrogens && angle_cutoff;
  const bool angled = angled_;
  if (angled && hydrogens->size() != donors.size())
    return traj_fail(TrajError::mismatch("hydrogen selection must match donor selection length"));
  // process_chunk indexes coordinates with these atoms unchecked, so the bounds must be proved
  // here.
  for (const core::Selection* s : {&donors, &acceptors})
    if (auto r = check_group_bounds(s->view(), atoms_per_frame_); !r) return traj_fail(r.error());
  if (angled)
    if (auto r = check_group_bounds(hydrogens->view(), atoms_per_frame_); !r)
      return traj_fail(r.error());
  donor_atoms_.assign(donors.view().begin(), donors.view().end());
  hydrogen_atoms_.clear();
  if (angled) {
    // Donors and hydrogens pair by rank of atom index.
    std::sort(donor_atoms_.begin(), donor_atoms_.end());
    // Donors {7, 3} with hydrogens {8, 4} sort to 3-4 and 7-8, so index k names one pair in both
    // arrays.
    hydrogen_atoms_.assign(hydrogens->view().begin(), hydrogens->view().end());
    std::sort(hydrogen_atoms_.begin(), hydrogen_atoms_.end());
  }
  return {};
}

namespace {

struct P3 {
  double x, y, z;
};

P3 at(std::span<const core::Float4> frame, std::uint32_t i) {
  return {frame[i].x, frame[i].y, frame[i].z};
}

double dist2(const P3& a, const P3& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

core::TrajResult<void> HbondPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                Device) {
  // The bounds proved in init hold only for frames with the same atom count.
  if (chunk.n_atoms != atoms_per_frame_)
    return traj_fail(TrajError::mismatch("hbond chunk does not match the system"));
  // Comparing squared distances avoids a square root for each pair.
  const double c2 = dist_cutoff * dist_cutoff;
  const auto acc = acceptors.view();
  const bool angled = angled_;
  const double min_angle = angle_cutoff.value_or(0.0);
  std::vector<P3> acc_pos(acc.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    for (std::size_t j = 0; j < acc.size(); ++j) acc_pos[j] = at(x, acc[j]);
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < donor_atoms_.size(); ++k) {
      const std::uint32_t d = donor_atoms_[k];
      const P3 pd = at(x, d);
      if (!angled) {
        // An atom in both selections must not bond to itself at distance zero.
        for (std::size_t j = 0; j < acc.size(); ++j)
          if (acc[j] != d && dist2(acc_pos[j], pd) <= c2) ++count;
        continue;
      }
      const P3 ph = at(x, hydrogen_atoms_[k]);
      const P3 hd{pd.x - ph.x, pd.y - ph.y, pd.z - ph.z};
      const double hd2 = hd.x * hd.x + hd.y * hd.y + hd.z * hd.z;
      // A hydrogen lying on its donor has no direction, so the angle is undefined and the donor
      // adds nothing in this frame.
      if (hd2 == 0.0) continue;
      for (std::size_t j = 0; j < acc.size(); ++j) {
        // The cutoff applies to the donor-acceptor distance, not hydrogen-acceptor. The negated <=
        // also drops a NaN distance.
        if (acc[j] == d || !(dist2(acc_pos[j], pd) <= c2)) continue;
        const P3& pa = acc_pos[j];
        const P3 ha{pa.x - ph.x, pa.y - ph.y, pa.z - ph.z};
        const double ha2 = ha.x * ha.x + ha.y * ha.y + ha.z * ha.z;
        if (ha2 == 0.0) continue;
        // The angle sits at the hydrogen, so a straight bond gives 180. With donor x=0, hydrogen
        // x=1 and acceptor x=3, hd is -1 and ha is 2, the cosine is -1 and theta is 180.
        const double cosv =
            (ha.x * hd.x + ha.y * hd.y + ha.z * hd.z) / (std::sqrt(ha2) * std::sqrt(hd2));
        // Rounding can push the cosine just past 1, where acos would return NaN.
        const double theta =
            std::acos(std::clamp(cosv, -1.0, 1.0)) * (180.0 / 3.14159265358979323846);
        if (theta >= min_angle) ++count;
      }
    }
    // One count and one time are pushed per frame, which keeps the two series aligned. An untimed
    // frame is numbered by the times already stored, so numbering runs on across chunks.
    counts_.push_back(static_cast<float>(count));
    if (chunk.frame_timed(f))
      times_.push_back(static_cast<double>((*chunk.time_ps)[f]));
    else
      times_.push_back(static_cast<double>(core::untimed_frame_origin() + times_.size()));
  }
  return {};
}

core::TrajResult<PlanOutput> HbondPlan::finalize() {
  out::TimeSeries ts;
  // With no frames the series is returned as constructed, with rows and cols left untouched.
  if (counts_.empty()) return PlanOutput{std::move(ts)};
  ts.rows = counts_.size();
  ts.cols = 1;
  ts.time.reserve(times_.size());
  for (double t : times_) ts.time.push_back(static_cast<float>(t));
  ts.data = std::move(counts_);
  counts_.clear();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
