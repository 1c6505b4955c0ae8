/*
 * Tracks the distances between the charge-weighted centres of all pairs of charged groups over a
 * trajectory. init checks the settings, drops near-neutral groups and lists the pairs;
 * process_chunk appends one distance per pair and frame to a flat array while updating minima and
 * contact counts; finalize keeps the pairs that came close enough and returns their distances as
 * columns. The pair arrays run in parallel, so they must be filled and filtered in the same order.
 */
#include "sylo/engine/plans/analysis/salt_bridge.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"
#include "plan_math.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// Groups whose net charge is no larger than this in magnitude are dropped, which also bounds the
// division by group charge in process_chunk.
constexpr double kNeutral = 1e-5;

// Builds a label from one atom, with fallbacks for absent names. Atom numbers are printed 1-based:
// index 41 in residue ASP 7 reads "ASP7-42". A chain without text shows its numeric id, and a
// segment without text shows the chain.
std::string group_label(const core::System& sys, std::size_t a, GroupBy by) {
  const auto& t = sys.atoms;
  const auto rn = a < t.resname.size() ? sys.strings.text_of(t.resname[a]) : std::nullopt;
  const std::string resname(rn ? *rn : "RES");
  const std::int32_t resid = a < t.resid.size() ? t.resid[a] : 0;
  const std::uint32_t chain_id = a < t.chain.size() ? t.chain[a] : 0;
  const auto ct = sys.strings.text_of(chain_id);
  const std::string chain = ct && !ct->empty() ? std::string(*ct) : std::to_string(chain_id);
  switch (by) {
    case GroupBy::Atom:
      return fmt::format("{}{}-{}", resname, resid, a + 1);
    case GroupBy::Resid:
      return fmt::format("{}{}", resname, resid);
    case GroupBy::Chain:
      return fmt::format("chain:{}", chain);
    case GroupBy::ResidChain:
      return fmt::format("{}{}@{}", resname, resid, chain);
    case GroupBy::Segid: {
      const auto seg = a < t.segid.size() ? sys.strings.text_of(t.segid[a]) : std::nullopt;
      return fmt::format("segid:{}", seg && !seg->empty() ? std::string(*seg) : chain);
    }
  }
  return resname;
}

}  // namespace

core::TrajResult<Groups> salt_bridge_groups(const core::Selection& selection, GroupBy group_by,
                                            const core::System& sys,
                                            std::span<const double> charges) {
  if (charges.size() != sys.n_atoms())
    return traj_fail(TrajError::mismatch("charges length does not match atom count"));
  auto groups = build_groups(GroupSpec{selection, std::nullopt, group_by}, sys);
  if (!groups) return traj_fail(groups.error());
  std::erase_if(groups->groups, [&](const std::vector<std::size_t>& g) {
    double q = 0.0;
    for (std::size_t a : g) q += charges[a];
    // The negated comparison also removes a group whose sum is NaN. An empty group sums to 0 and
    // goes too, so init can call front() on those that remain.
    return !(std::fabs(q) > kNeutral);
  });
  return groups;
}

core::TrajResult<void> SaltBridgePlan::init(const core::System& sys, Device) {
  times.clear();
  pair_distances_all.clear();
  frames_seen = 0;
  system_atoms_ = sys.n_atoms();
  if (charges.size() != system_atoms_)
    return traj_fail(TrajError::mismatch("charges length does not match atom count"));
  for (double q : charges)
    if (!std::isfinite(q))
      return traj_fail(TrajError::parse("saltbr charges must contain only finite values"));
  if (truncate && !detail::finite_positive(*truncate))
    return traj_fail(TrajError::parse("saltbr truncate must be finite and > 0"));
  if (contact_cutoff && !detail::finite_positive(*contact_cutoff))
    return traj_fail(TrajError::parse("saltbr contact_cutoff must be finite and > 0"));
  if (!detail::finite_positive(length_scale))
    return traj_fail(TrajError::parse("saltbr length_scale must be finite and > 0"));
  auto groups = salt_bridge_groups(selection, group_by, sys, charges);
  if (!groups) return traj_fail(groups.error());
  charged_groups.clear();
  group_labels.clear();
  group_charge.clear();
  group_sign.clear();
  // Built before the loop below moves the atom lists out of groups. Its group order matches
  // charged_groups, which process_chunk relies on when it passes g.
  whole_ = WholeGroups(*groups, sys);
  for (auto& g : groups->groups) {
    double q = 0.0;
    for (std::size_t a : g) q += charges[a];
    group_labels.push_back(group_label(sys, g.front(), group_by));
    group_charge.push_back(q);
    group_sign.push_back(q > 0.0 ? 1 : -1);
    charged_groups.push_back(std::move(g));
  }
  const std::size_t G = charged_groups.size();
  if (G < 2)
    return traj_fail(
        TrajError::mismatch("saltbr requires at least two non-neutral charged groups"));
  pair_group_index.clear();
  pair_labels.clear();
  pair_class.clear();
  // Visits each unordered pair once, giving G * (G - 1) / 2 pairs: four groups yield 01, 02, 03,
  // 12, 13, 23. This order defines the pair index p used everywhere else.
  for (std::size_t i = 0; i < G; ++i)
    for (std::size_t j = i + 1; j < G; ++j) {
      pair_group_index.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      pair_labels.push_back(group_labels[i] + ":" + group_labels[j]);
      const auto c = group_sign[i] > 0 && group_sign[j] > 0   ? PairClass::PlusPlus
                     : group_sign[i] < 0 && group_sign[j] < 0 ? PairClass::MinMin
                                                              : PairClass::PlusMin;
      pair_class.push_back(static_cast<std::uint8_t>(c));
    }
  // Infinity lets the first finite distance become the minimum. With no frames it stays, so
  // finalize drops the pair if truncate is set.
  min_distance.assign(pair_group_index.size(), std::numeric_limits<float>::infinity());
  contact_count.assign(pair_group_index.size(), 0);
  centres_.assign(G, {0, 0, 0});
  return {};
}

core::TrajResult<void> SaltBridgePlan::process_chunk(const core::FrameChunk& chunk,
                                                     const core::System&, Device) {
  if (chunk.n_frames == 0) return {};
  if (chunk.n_atoms != system_atoms_)
    return traj_fail(TrajError::mismatch("saltbr expects full-atom chunks"));
  const double s = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // An untimed frame is stamped with its running number, which carries on across chunks.
    times.push_back(chunk.frame_timed(f) ? (*chunk.time_ps)[f] : static_cast<float>(frames_seen));
    const core::FrameBox box = chunk.frame_box(f);
    auto image = core::MinimumImage::of(box, s);
    if (!image) return traj_fail(image.error());
    const auto frame = chunk.frame_coords(f);
    // Each group made whole, so a group split by the box keeps its true centre.
    whole_.frame(box, frame, 0, charged_groups);
    for (std::size_t g = 0; g < charged_groups.size(); ++g) {
      const auto& atoms = charged_groups[g];
      const auto pos = whole_.place(g, atoms, frame);
      std::array<double, 3> sum{0, 0, 0};
      for (std::size_t k = 0; k < pos.size(); ++k)
        for (int c = 0; c < 3; ++c) sum[c] += charges[atoms[k]] * pos[k][c];
      // The centre is the sum of charge times position over the net charge: 0.75 at x = 0 and 0.25
      // at x = 4 give x = 1. With mixed signs it can lie outside the group: +2 at 0 and -1 at 3
      // give -3.
      const double inv_q = 1.0 / group_charge[g];
      for (int k = 0; k < 3; ++k) centres_[g][k] = sum[k] * inv_q * s;
    }
    for (std::size_t p = 0; p < pair_group_index.size(); ++p) {
      const auto [i, j] = pair_group_index[p];
      core::Vec3d d{centres_[j][0] - centres_[i][0], centres_[j][1] - centres_[i][1],
                    centres_[j][2] - centres_[i][2]};
      // The centres are already scaled, so the image was built with the same length scale.
      d = image->apply(d);
      const float dist = static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
      // Frames follow one another in blocks of P distances, which finalize indexes as f * P + p.
      pair_distances_all.push_back(dist);
      if (dist < min_distance[p]) min_distance[p] = dist;
      if (contact_cutoff && dist < *contact_cutoff) ++contact_count[p];
    }
    ++frames_seen;
  }
  return {};
}

// Without truncate all pairs stay; with it, a pair needs a minimum strictly below the limit. The
// pair arrays are cut down in place, so another run has to start with init.
core::TrajResult<PlanOutput> SaltBridgePlan::finalize() {
  const std::size_t P = pair_group_index.size();
  std::vector<std::size_t> keep;
  for (std::size_t p = 0; p < P; ++p)
    if (!truncate || static_cast<double>(min_distance[p]) < *truncate) keep.push_back(p);
  out::TimeSeries ts;
  ts.rows = static_cast<std::size_t>(frames_seen);
  ts.cols = keep.size();
  ts.data.reserve(ts.rows * ts.cols);
  // Copied before the pair arrays shrink, with P still the full pair count. For P = 3 and keep {0,
  // 2}, frame 1 reads entries 3 and 5.
  for (std::size_t f = 0; f < ts.rows; ++f)
    for (std::size_t p : keep) ts.data.push_back(pair_distances_all[f * P + p]);
  // Applies the same keep list to each pair array, so entry k of each still describes output
  // column k.
  auto reduce = [&](auto& v) {
    std::remove_reference_t<decltype(v)> kept;
    kept.reserve(keep.size());
    for (std::size_t p : keep) kept.push_back(std::move(v[p]));
    v = std::move(kept);
  };
  reduce(pair_group_index);
  reduce(pair_labels);
  reduce(pair_class);
  reduce(min_distance);
  reduce(contact_count);
  ts.time = std::move(times);
  times.clear();
  pair_distances_all.clear();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
