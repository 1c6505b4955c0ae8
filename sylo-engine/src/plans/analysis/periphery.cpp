/*
 * Turns per-frame centers and velocities into three kinds of output: a Haar detail matrix of the
 * distance between two selections, signed volumes spanned by four selection centers, and kinetic
 * temperatures averaged by group type. For each plan init must run first, because it checks or
 * builds the atom groups and drops results of an earlier run. process_chunk then appends in frame
 * order to member buffers, and finalize shapes those buffers into a matrix or time series. Frame
 * order matters most for the distance series, whose neighboring samples are paired by the
 * transform.
 */
#include "sylo/engine/plans/analysis/periphery.hpp"

#include <cmath>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/geometry/common.hpp"
#include "sylo/engine/plans/analysis/correlation.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

constexpr double kAmuKg = 1.6605390666e-27;
constexpr double kBoltzmann = 1.380648813e-23;

}  // namespace

// Halves the series again and again: each level keeps half the difference of neighboring samples
// as detail and passes their mean on to the next level. Row 0 holds the finest level and shorter
// rows are padded with zeros. For 1, 3, 5, 9 the first details are -1, -2 and the means 2, 7, then
// the detail is -2.5, so the rows are (-1, -2) and (-2.5, 0). Fewer than two samples give an empty
// matrix.
out::Matrix haar_details(std::span<const float> x) {
  out::Matrix m;
  const std::size_t n = x.size();
  if (n <= 1) return m;
  std::vector<float> a(x.begin(), x.end());
  std::vector<std::vector<float>> levels;
  while (a.size() > 1) {
    // Integer halving leaves the last sample of an odd level out of both the means and the
    // details: 5 samples give 2 pairs, then 1.
    const std::size_t h = a.size() / 2;
    std::vector<float> approx(h), detail(h);
    for (std::size_t i = 0; i < h; ++i) {
      approx[i] = (a[2 * i] + a[2 * i + 1]) * 0.5f;
      detail[i] = (a[2 * i] - a[2 * i + 1]) * 0.5f;
    }
    levels.push_back(std::move(detail));
    a = std::move(approx);
  }
  m.rows = levels.size();
  // The first level is the longest, with n / 2 details, so every later level fits in a row of this
  // width.
  m.cols = n / 2;
  m.data.assign(m.rows * m.cols, 0.0f);
  for (std::size_t k = 0; k < levels.size(); ++k)
    std::copy(levels[k].begin(), levels[k].end(),
              m.data.begin() + static_cast<std::ptrdiff_t>(k * m.cols));
  return m;
}

// ---- wavelet ----------------------------------------------------------------

core::TrajResult<void> WaveletPlan::init(const core::System& sys, Device) {
  series_.clear();
  if (auto r = core::io_check_selection_bounds(sel_a.view(), sys.n_atoms()); !r) return r;
  if (auto r = core::io_check_selection_bounds(sel_b.view(), sys.n_atoms()); !r) return r;
  for (const auto* s : {&sel_a, &sel_b})
    if (auto r = refuse_weightless("wavelet", *s, sys, mass_weighted, kUnweightedHint, 0.0); !r)
      return r;
  return {};
}

core::TrajResult<void> WaveletPlan::process_chunk(const core::FrameChunk& chunk,
                                                  const core::System& sys, Device) {
  // Selections index atoms of the whole system, so a chunk holding another number of atoms cannot
  // be read with them. A chunk without frames passes.
  if (chunk.n_frames && chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("wavelet expects full-atom chunks"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto a = center_of_selection_in_frame(chunk, f, sel_a.view(), sys, mass_weighted);
    const auto b = center_of_selection_in_frame(chunk, f, sel_b.view(), sys, mass_weighted);
    std::array<double, 3> d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    if (pbc) {
      auto len = core::box_orthorhombic_lengths(chunk.frame_box(f));
      if (!len) return traj_fail(std::move(len.error()));
      // Takes the nearest periodic image per axis: with an edge of 10, a difference of 7 becomes 7
      // - 10 * round(0.7) = -3. An axis of zero length is left unwrapped, which also avoids
      // dividing by zero.
      for (int k = 0; k < 3; ++k)
        if ((*len)[k] > 0.0) d[k] -= (*len)[k] * std::round(d[k] / (*len)[k]);
    }
    series_.push_back(static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])));
  }
  return {};
}

core::TrajResult<PlanOutput> WaveletPlan::finalize() { return PlanOutput{haar_details(series_)}; }

// ---- chirality --------------------------------------------------------------

core::TrajResult<void> CheckChiralityPlan::init(const core::System& sys, Device) {
  volumes_.clear();
  frames_ = 0;
  for (const auto& g : groups)
    for (const auto& s : g)
      if (auto r = core::io_check_selection_bounds(s.view(), sys.n_atoms()); !r) return r;
  for (const auto& g : groups)
    for (const auto& s : g)
      if (auto r = refuse_weightless("chirality", s, sys, mass_weighted, kUnweightedHint, 0.0); !r)
        return r;
  return {};
}

core::TrajResult<void> CheckChiralityPlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System& sys, Device) {
  if (chunk.n_frames && !groups.empty() && chunk.n_atoms != sys.n_atoms())
    return traj_fail(TrajError::mismatch("chirality expects full-atom chunks"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    for (const auto& g : groups) {
      std::array<std::array<double, 3>, 4> c;
      for (int i = 0; i < 4; ++i)
        c[i] = center_of_selection_in_frame(chunk, f, g[i].view(), sys, mass_weighted);
      std::array<double, 3> b, cc, d;
      for (int k = 0; k < 3; ++k) {
        b[k] = c[1][k] - c[0][k];
        cc[k] = c[2][k] - c[0][k];
        d[k] = c[3][k] - c[0][k];
      }
      // Triple product (b x cc) . d, six times the signed volume of the tetrahedron on the four
      // centers. Unit vectors along x, y and z give +1, and swapping two of the groups gives -1,
      // so the sign tells the handedness. No periodic image is chosen for the differences.
      const double v = (b[1] * cc[2] - b[2] * cc[1]) * d[0] + (b[2] * cc[0] - b[0] * cc[2]) * d[1] +
                       (b[0] * cc[1] - b[1] * cc[0]) * d[2];
      volumes_.push_back(static_cast<float>(v));
    }
    ++frames_;
  }
  return {};
}

core::TrajResult<PlanOutput> CheckChiralityPlan::finalize() {
  out::Matrix m;
  // Volumes were pushed group by group within each frame, so the flat buffer already is the
  // row-major matrix of frames by groups.
  m.rows = static_cast<std::size_t>(frames_);
  m.cols = groups.size();
  m.data = std::move(volumes_);
  volumes_.clear();
  return PlanOutput{std::move(m)};
}

// ---- equipartition ----------------------------------------------------------

core::TrajResult<void> EquipartitionPlan::init(const core::System& sys, Device) {
  groups_.reset();
  system_atoms_ = sys.n_atoms();
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  groups_ = std::move(*g);
  buf_.reset(*groups_);
  masses_ = system_masses(sys);
  return {};
}

core::TrajResult<void> EquipartitionPlan::process_chunk(const core::FrameChunk& chunk,
                                                        const core::System&, Device) {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  return buf_.add(chunk, system_atoms_, "equipartition");
}

core::TrajResult<PlanOutput> EquipartitionPlan::finalize() {
  if (!groups_) return traj_fail(TrajError::mismatch("groups not initialized"));
  const std::size_t F = buf_.frames();
  if (F == 0) return PlanOutput{out::TimeSeries{}};
  const auto type_ids = group_type_ids(*groups_);
  const auto counts = group_type_counts(*groups_);
  const std::size_t T = counts.size(), G = groups_->groups.size(), A = buf_.atoms.size();
  // Masses are gathered in the order of buf_.atoms, so one local index a reads both the mass and
  // the record of an atom within a frame.
  const std::vector<double> m = gather_atoms(masses_, buf_.atoms);
  // The buffered records are used as velocities here. Both scales together have to bring them to
  // m/s, since the mass and Boltzmann constants are in SI units.
  const double s = velocity_scale * length_scale;
  out::TimeSeries ts;
  ts.rows = F;
  ts.cols = T + 1;
  std::vector<double> S(T + 1);
  for (std::size_t f = 0; f < F; ++f) {
    std::fill(S.begin(), S.end(), 0.0);
    const core::Float4* frame = buf_.coords.data() + f * A;
    for (std::size_t g = 0; g < G; ++g) {
      double ke = 0.0;
      for (std::size_t a : buf_.local.groups[g]) {
        const double vx = s * frame[a].x, vy = s * frame[a].y, vz = s * frame[a].z;
        ke += (m[a] * kAmuKg * 0.5) * (vx * vx + vy * vy + vz * vz);
      }
      const double dof = 3.0 * static_cast<double>(buf_.local.groups[g].size());
      // Solves KE = dof * k * T / 2 for T with three degrees of freedom per atom; none are taken
      // off for constraints or overall motion. An empty group gives 0 instead of dividing by zero.
      const double theta = dof > 0.0 ? 2.0 * ke / (dof * kBoltzmann) : 0.0;
      S[static_cast<std::size_t>(type_ids[g])] += theta;
      S[T] += theta;
    }
    for (std::size_t t = 0; t < T; ++t)
      S[t] /= static_cast<double>(std::max<std::uint64_t>(counts[t], 1));
    S[T] /= static_cast<double>(std::max<std::size_t>(G, 1));
    ts.time.push_back(static_cast<float>(buf_.times[f]));
    for (double v : S) ts.data.push_back(static_cast<float>(v));
  }
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
