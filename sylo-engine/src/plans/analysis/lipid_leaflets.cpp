// Leaflet assignment (flat and curved membranes) and flip-flop events.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/engine/plans/analysis/lipid.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// ---- flat leaflets ----

LipidLeafletPlan& lipid_leaflet_plan_set_bins(LipidLeafletPlan& p, std::uint64_t bins) {
  p.bins = std::max<std::uint64_t>(bins, 1);
  return p;
}

// The midplane label 0 needs both a selection and a cutoff above 0; with a cutoff of 0
// process_chunk skips that test.
LipidLeafletPlan& lipid_leaflet_plan_configure(LipidLeafletPlan& p, core::Selection midplane,
                                               double cutoff) {
  p.midplane_selection = std::move(midplane);
  p.midplane_cutoff = cutoff;
  return p;
}

core::TrajResult<void> LipidLeafletPlan::init(const core::System& sys, Device) {
  if (!engine::finite_positive(length_scale))
    return traj_fail(TrajError::parse("lipid_leaflets length_scale must be > 0"));
  // A frame's height grid: a 64-bit sum and count per cell.
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  // Checked here so that an oversized grid fails before any frame is processed: 100 bins give 100
  // * 100 * 16 = 160000 bytes.
  if (auto r = check_grid_size("lipid_leaflets grid", {b, b}, 16); !r) return r;
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  heads_.reset(lipid_head_warning("lipid_leaflets", lipids, sys));
  midplane_lipids.clear();
  if (midplane_selection) {
    auto m = build_lipid_residues(sys, *midplane_selection);
    if (!m) return traj_fail(m.error());
    midplane_lipids = std::move(*m);
  }
  values.clear();
  n_frames = 0;
  return {};
}

core::TrajResult<void> LipidLeafletPlan::process_chunk(const core::FrameChunk& chunk,
                                                       const core::System&, Device) {
  const std::uint64_t b = std::max<std::uint64_t>(bins, 1);
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const LipidScaledBox L = lipid_scaled_box(box, length_scale);
        // The order matters: the reference height comes first, the lipids are placed against it,
        // and the height grid is then built from the placed lipids. The same ref serves the
        // midplane lipids below, so their heights can be compared with the same grid.
        const double ref = lipid_midplane_reference(frame, lipids, length_scale, L.z, heads_.flag());
        lipid_place(frame, lipids, length_scale, L, ref, placed_);
        const std::vector<double> heights = lipid_height_grid(placed_, b, L);
        // Height above the local midplane, by the minimum image along z.
        auto height = [&](const LipidPoint& p) {
          // The wrapped difference keeps the sign right across the box edge: with L.z = 100, z =
          // 98 and a local midplane at 3, the difference 95 becomes -5 and the lipid counts as
          // below.
          return lipid_nearest_image(p.z - heights[lipid_lateral_cell(p.x, p.y, L.x, L.y, b)],
                                     L.z);
        };
        std::vector<float> labels(lipids.size());
        // A height of exactly 0 counts as upper; a NaN height fails the test and gets -1.
        for (std::size_t i = 0; i < lipids.size(); ++i)
          labels[i] = height(placed_.centres[i]) >= 0.0 ? 1.0f : -1.0f;
        if (midplane_cutoff > 0.0 && !midplane_lipids.empty()) {
          lipid_place(frame, midplane_lipids, length_scale, L, ref, placed_midplane_);
          for (std::size_t m = 0; m < midplane_lipids.size(); ++m) {
            bool inside = true;
            // Every atom must lie within the cutoff of the local midplane, so one stray atom keeps
            // the lipid in its leaflet. The negated test also puts a NaN height outside.
            for (const LipidPoint& p : placed_midplane_.atoms_of(m))
              if (!(std::fabs(height(p)) <= midplane_cutoff)) {
                inside = false;
                break;
              }
            if (!inside) continue;
            // Lipids are matched by residue, since the two selections can hold the same lipid at
            // different positions. A midplane lipid that is not among lipids changes nothing.
            for (std::size_t i = 0; i < lipids.size(); ++i)
              if (lipids[i].residue == midplane_lipids[m].residue) {
                labels[i] = 0.0f;
                break;
              }
          }
        }
        values.insert(values.end(), labels.begin(), labels.end());
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidLeafletPlan::finalize() {
  return lipid_table_from_frames("leaflets", values, lipids.size(), n_frames, lipids);
}

// ---- flip-flops ----

LipidFlipFlopPlan lipid_flip_flop_plan_configure(std::vector<std::int8_t> labels,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::vector<std::int32_t> residue_ids,
                                                 std::uint64_t frame_cutoff) {
  LipidFlipFlopPlan p;
  p.leaflets = std::move(labels);
  p.n_rows = n_rows;
  p.n_cols = n_cols;
  p.residue_ids = std::move(residue_ids);
  p.frame_cutoff = std::max<std::uint64_t>(frame_cutoff, 1);
  return p;
}

core::TrajResult<void> LipidFlipFlopPlan::init(const core::System&, Device) {
  // Dividing before multiplying keeps a huge shape from wrapping round to a matching length. With
  // no columns the data must be empty. finalize cuts out its rows without checking again.
  const bool fits = n_cols == 0 ? leaflets.empty()
                                : n_rows <= std::numeric_limits<std::uint64_t>::max() / n_cols &&
                                      leaflets.size() == n_rows * n_cols;
  if (!fits)
    return traj_fail(TrajError::mismatch("leaflets matrix shape does not match data length"));
  return {};
}

// Walks one lipid's labels with h as the home leaflet and g as its opposite. A departure, a return
// and a crossing each need frame_cutoff frames in a row. With a cutoff of 2, the row 1 1 0 -1 -1
// departs at t = 3 with d = 1, and t = 4 yields start 1, end 3, leaflet -1, Success: the last
// frame at home and the first of the new stay.
std::vector<FlipFlopEvent> flip_flop_row_events(std::span<const std::int8_t> l,
                                                std::uint64_t frame_cutoff) {
  std::vector<FlipFlopEvent> events;
  const std::size_t n = l.size();
  if (n < 2 || std::all_of(l.begin(), l.end(), [&](std::int8_t v) { return v == l[0]; }))
    return events;
  const std::uint64_t c = std::max<std::uint64_t>(frame_cutoff, 1);
  std::int8_t h = l[0];
  std::int8_t g = static_cast<std::int8_t>(-static_cast<std::uint8_t>(h));
  std::uint64_t away = 0, opposite = 0, back = 0;
  bool departed = false;
  std::size_t d = 0;
  auto frame = [](std::size_t t) { return static_cast<std::int32_t>(t); };
  for (std::size_t t = 1; t < n; ++t) {
    // Counted before departure as well, because the frames that prove a departure may already be
    // in the other leaflet. With a cutoff of 2, the row 1 1 -1 -1 departs and succeeds in the same
    // step, t = 3.
    opposite = l[t] == g ? opposite + 1 : 0;
    if (!departed) {
      away = l[t] != h ? away + 1 : 0;
      if (away < c) continue;
      departed = true;
      // The run away began at t - c + 1, so this is the last frame before it. It cannot underflow:
      // away grows by one per step from t = 1, so t is at least c here.
      d = t - c;
      away = 0;
    }
    back = l[t] == h ? back + 1 : 0;
    bool ended = false;
    // A return of c frames ends the excursion as Fail with home unchanged: with a cutoff of 2, the
    // row 1 0 0 1 1 gives start 0 and end 3.
    if (back == c) {
      // Both counts reach c together only if h and g are the same value, as when the row starts at
      // 0.
      if (opposite == c) {
        std::swap(h, g);
        events.push_back({frame(d), frame(t - c + 1), h, "Success"});
      } else {
        events.push_back({frame(d), frame(t - c + 1), h, "Fail"});
      }
      ended = true;
    } else if (opposite == c) {
      std::swap(h, g);
      events.push_back({frame(d), frame(t - c + 1), h, "Success"});
      ended = true;
    }
    if (ended) {
      away = opposite = back = 0;
      departed = false;
    }
  }
  // An excursion still open at the last frame. Its leaflet is simply the last label, which may be
  // 0.
  if (departed) events.push_back({frame(d), frame(n - 1), l[n - 1], "Ongoing"});
  return events;
}

core::TrajResult<PlanOutput> LipidFlipFlopPlan::finalize() {
  out::FlipFlop o;
  o.residue_ids = residue_ids;
  o.n_columns = 4;
  if (n_cols > 0)
    for (std::uint64_t i = 0; i < n_rows; ++i) {
      const auto row = std::span<const std::int8_t>(leaflets).subspan(i * n_cols, n_cols);
      const std::int32_t id =
          i < residue_ids.size() ? residue_ids[i] : static_cast<std::int32_t>(i);
      for (const FlipFlopEvent& e : flip_flop_row_events(row, frame_cutoff)) {
        o.events.insert(o.events.end(), {id, e.start, e.end, static_cast<std::int32_t>(e.leaflet)});
        o.success.emplace_back(e.status);
      }
    }
  o.n_events = o.success.size();
  return PlanOutput(std::move(o));
}

// ---- curved leaflets ----

LipidCurvedLeafletPlan lipid_curved_leaflet_plan_new(core::Selection sel, double cutoff) {
  LipidCurvedLeafletPlan p(std::move(sel));
  p.cutoff = cutoff;
  return p;
}

LipidCurvedLeafletPlan& lipid_curved_leaflet_plan_configure(LipidCurvedLeafletPlan& p,
                                                            core::Selection midplane,
                                                            double midplane_cutoff) {
  p.midplane_selection = std::move(midplane);
  p.midplane_cutoff = midplane_cutoff;
  return p;
}

core::TrajResult<void> LipidCurvedLeafletPlan::init(const core::System& sys, Device) {
  if (!engine::finite_positive(cutoff))
    return traj_fail(TrajError::parse("lipid_curved_leaflets cutoff must be > 0"));
  // Zero is allowed and turns off the distance test for midplane lipids, which then keep the label
  // 0. The negated comparison also rejects NaN.
  if (!(midplane_cutoff >= 0.0) || !std::isfinite(midplane_cutoff))
    return traj_fail(TrajError::parse("lipid_curved_leaflets midplane_cutoff must be >= 0"));
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  midplane_ids.clear();
  if (midplane_selection) {
    auto m = build_lipid_residues(sys, *midplane_selection);
    if (!m) return traj_fail(m.error());
    for (const auto& r : *m) midplane_ids.push_back(r.residue);
    // is_mid looks ids up by binary search, which needs them sorted.
    std::sort(midplane_ids.begin(), midplane_ids.end());
    midplane_ids.erase(std::unique(midplane_ids.begin(), midplane_ids.end()), midplane_ids.end());
  }
  values.clear();
  n_frames = 0;
  return {};
}

namespace {

// Returns the squared length: callers take the root or compare it with other squared values.
double image_len(const LipidPoint& a, const LipidPoint& b, const double L[3]) {
  const double dx = lipid_nearest_image(a.x - b.x, L[0]);
  const double dy = lipid_nearest_image(a.y - b.y, L[1]);
  const double dz = lipid_nearest_image(a.z - b.z, L[2]);
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

double mean_centre_distance(std::span<const core::Float4> frame,
                            std::span<const LipidResidue> lipids,
                            std::span<const std::uint32_t> which, double s, const LipidPoint& point,
                            const double L[3]) {
  double sum = 0.0;
  for (std::uint32_t i : which)
    sum += std::sqrt(image_len(lipid_centre(frame, lipids[i], s), point, L));
  return which.empty() ? 0.0 : sum / static_cast<double>(which.size());
}

// Tests every atom pair, so the cost is the product of both atom counts. The result stays infinite
// for an empty group, which puts it beyond any finite cutoff.
double min_sq_distance_to_group(std::span<const core::Float4> frame, const LipidResidue& lipid,
                                std::span<const LipidResidue> lipids,
                                std::span<const std::uint32_t> which, double s, const double L[3]) {
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t a : lipid.atoms) {
    const LipidPoint p = lipid_atom(frame, a, s);
    for (std::uint32_t i : which)
      for (std::uint64_t b : lipids[i].atoms) {
        const double d2 = image_len(p, lipid_atom(frame, b, s), L);
        if (d2 < best) best = d2;
      }
  }
  return best;
}

core::TrajResult<void> LipidCurvedLeafletPlan::process_chunk(const core::FrameChunk& chunk,
                                                             const core::System&, Device) {
  const std::size_t n = lipids.size();
  auto is_mid = [&](std::uint32_t id) {
    return std::binary_search(midplane_ids.begin(), midplane_ids.end(), id);
  };
  return lipid_frames(
      chunk,
      [&](std::span<const core::Float4> frame, const LipidBox& box) -> core::TrajResult<void> {
        const double L[3] = {box.lx * length_scale, box.ly * length_scale, box.lz * length_scale};
        const LipidPoint centre{L[0] / 2, L[1] / 2, L[2] / 2};
        std::vector<std::uint64_t> stat;
        // Midplane lipids stay out of the clustering, since one lying between the leaflets could
        // join them into a single cluster.
        for (std::size_t i = 0; i < n; ++i)
          if (!is_mid(lipids[i].residue)) stat.push_back(i);
        if (stat.empty())
          return traj_fail(TrajError::mismatch("lipid_curved_leaflets static selection is empty"));
        search_.contacts(frame, lipids, stat, length_scale, cutoff, box, pairs_);
        auto groups = lipid_contact_groups(stat.size(), pairs_);
        // The groups hold positions in stat; this turns them back into indices into lipids, which
        // labels and the distance helpers need.
        for (auto& g : groups)
          for (auto& m : g) m = static_cast<std::uint32_t>(stat[m]);
        // The two largest clusters become the leaflets. The sort is stable, so clusters of equal
        // size keep the order of their lowest lipid and the choice is repeatable.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        std::vector<float> labels(n, 0.0f);
        // Leaflets that touch leave one cluster, so the split falls back to height: a centre z at
        // or above the mean gives 1, below it -1. Midplane lipids keep 0 here whatever the
        // midplane cutoff.
        if (groups.size() < 2) {
          double zsum = 0.0;
          std::vector<double> zs(stat.size());
          for (std::size_t k = 0; k < stat.size(); ++k) {
            zs[k] = lipid_centre(frame, lipids[stat[k]], length_scale).z;
            zsum += zs[k];
          }
          const double mean = zsum / static_cast<double>(stat.size());
          for (std::size_t k = 0; k < stat.size(); ++k)
            labels[stat[k]] = mean <= zs[k] ? 1.0f : -1.0f;
        } else {
          const auto& A = groups[0];
          const auto& B = groups[1];
          const double dA = mean_centre_distance(frame, lipids, A, length_scale, centre, L);
          const double dB = mean_centre_distance(frame, lipids, B, length_scale, centre, L);
          auto mean_z = [&](const std::vector<std::uint32_t>& g) {
            double z = 0.0;
            for (std::uint32_t i : g) z += lipid_centre(frame, lipids[i], length_scale).z;
            return z / static_cast<double>(g.size());
          };
          const double zA = mean_z(A), zB = mean_z(B);
          // The cluster farther from the box centre on average is taken as the outer one and gets
          // 1: 60 against 40 makes A outer. Within 1e-6 the higher mean z decides, and a tie there
          // favours A.
          const bool a_outer =
              std::fabs(dA - dB) > 1e-6 ? dA > dB : (std::fabs(dA - dB) <= 1e-6 && zA >= zB);
          const auto& up = a_outer ? A : B;
          const auto& down = a_outer ? B : A;
          for (std::uint32_t i : up) labels[i] = 1.0f;
          for (std::uint32_t i : down) labels[i] = -1.0f;
          // Smaller clusters are split lipid by lipid to the nearer leaflet, with ties going up.
          // up and down are not extended meanwhile, so earlier assignments do not affect later
          // ones.
          for (std::size_t g = 2; g < groups.size(); ++g)
            for (std::uint32_t i : groups[g]) {
              const double K =
                  min_sq_distance_to_group(frame, lipids[i], lipids, up, length_scale, L);
              const double J =
                  min_sq_distance_to_group(frame, lipids[i], lipids, down, length_scale, L);
              labels[i] = J >= K ? 1.0f : -1.0f;
            }
          // The distances are squared, hence c2. With a cutoff of 10, U = 64 and V = 150 lie on
          // either side of 100 and give 1; near both leaflets or near neither gives 0.
          if (midplane_cutoff > 0.0 && !midplane_ids.empty()) {
            const double c2 = midplane_cutoff * midplane_cutoff;
            for (std::size_t i = 0; i < n; ++i) {
              if (!is_mid(lipids[i].residue)) continue;
              const double U =
                  min_sq_distance_to_group(frame, lipids[i], lipids, up, length_scale, L);
              const double V =
                  min_sq_distance_to_group(frame, lipids[i], lipids, down, length_scale, L);
              const bool u = U <= c2, v = V <= c2;
              labels[i] = u && v ? 0.0f : u ? 1.0f : v ? -1.0f : 0.0f;
            }
          }
        }
        values.insert(values.end(), labels.begin(), labels.end());
        ++n_frames;
        return {};
      });
}

core::TrajResult<PlanOutput> LipidCurvedLeafletPlan::finalize() {
  return lipid_table_from_frames("curved_leaflets", values, lipids.size(), n_frames, lipids);
}

}  // namespace sylo::engine
