/*
 * Produces a matrix of velocities, one row per frame and three columns per selected atom, either
 * from position differences between successive frames or from seeded random draws. Both plans
 * carry state from one chunk to the next, the last positions and time or the generator state, so
 * chunks must come in trajectory order and init must run first to reset it. The difference plan
 * also accepts chunks cut down to its selected atoms, for which init prepares a sorted atom list
 * and a map back to selection order.
 */
#include "sylo/engine/plans/geometry/velocity.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// sqrt(-2 ln 1e-12): the radius used when a draw is exactly 0.
constexpr double kZeroDrawRadius = 7.4338443776996765;

double clamp_non_negative(double v) noexcept { return v > 0.0 ? v : 0.0; }  // NaN -> 0

// Radius of the Box-Muller transform, sqrt(-2 ln u): u = 0.5 gives about 1.177. A draw of 0 would
// make the logarithm infinite, hence the fixed radius.
double box_muller_radius(double u) noexcept {
  return u > 0.0 ? std::sqrt(-2.0 * std::log(u)) : kZeroDrawRadius;
}

}  // namespace

// ------------------------------------------------------------ get velocity

GetVelocityPlan get_velocity_plan_new(core::Selection selection) {
  GetVelocityPlan p;
  p.selection = std::move(selection);
  return p;
}

std::optional<std::span<const std::uint32_t>> GetVelocityPlan::io_selection() const {
  // Empty before init and for an empty selection; in both cases no atom list is offered.
  if (io_.empty()) return std::nullopt;
  return std::span<const std::uint32_t>(io_);
}

core::TrajResult<void> GetVelocityPlan::init(const core::System& sys, Device) {
  out.clear();
  previous.assign(selection.size(), core::Float3{});
  n_frames = 0;
  previous_time.reset();
  has_previous = false;
  const auto v = selection.view();
  if (auto r = check_group_bounds(v, sys.n_atoms()); !r) return r;
  // Selected chunks hold atoms in ascending order while output follows the selection's order, and
  // positions_ links the two. Selection {7,2,5} gives io_ {2,5,7} and positions_ {2,0,1}.
  // Duplicates stay in io_ and all map to the first equal entry.
  io_.assign(v.begin(), v.end());
  std::sort(io_.begin(), io_.end());
  positions_.resize(v.size());
  for (std::size_t k = 0; k < v.size(); ++k)
    positions_[k] =
        static_cast<std::uint32_t>(std::lower_bound(io_.begin(), io_.end(), v[k]) - io_.begin());
  return {};
}

// rows holds atom indices for a full chunk and positions_ for a selected one. previous is indexed
// by k, the place in the selection, in either case.
void GetVelocityPlan::add_frame(const core::FrameChunk& chunk, std::size_t f,
                                std::span<const std::uint32_t> rows) {
  std::optional<double> t;
  if (chunk.time_ps && f < chunk.time_ps->size()) t = static_cast<double>((*chunk.time_ps)[f]);
  // Without a time that is later than the previous one, a step counts as one time_scale. With
  // times 10 and 12 and a time_scale of 0.5, dt is 1.
  double dt = time_scale;
  if (t && previous_time && *t > *previous_time) dt = (*t - *previous_time) * time_scale;
  if (dt == 0.0 || !std::isfinite(dt)) dt = time_scale;

  const auto frame = chunk.frame_coords(f);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const core::Float4& r = frame[rows[k]];
    core::Float3& prev = previous[k];
    if (has_previous) {
      out.push_back(static_cast<float>((static_cast<double>(r.x) - prev.x) / dt));
      out.push_back(static_cast<float>((static_cast<double>(r.y) - prev.y) / dt));
      out.push_back(static_cast<float>((static_cast<double>(r.z) - prev.z) / dt));
    } else {
      // The first frame has nothing to differ from; its zeros keep one row per frame.
      out.insert(out.end(), {0.0f, 0.0f, 0.0f});
    }
    prev = core::Float3{r.x, r.y, r.z};
  }
  if (t) previous_time = t;
  has_previous = true;
  ++n_frames;
}

core::TrajResult<void> GetVelocityPlan::process_chunk(const core::FrameChunk& chunk,
                                                      const core::System&, Device) {
  if (auto r = check_group_bounds(selection.view(), chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk, f, selection.view());
  return {};
}

core::TrajResult<void> GetVelocityPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                               std::span<const std::uint32_t>,
                                                               const core::System&, Device) {
  // The row numbers in positions_ are below io_.size(), so equal sizes also keep them inside each
  // frame.
  if (chunk.n_atoms != io_.size())
    return core::traj_fail(core::TrajError::mismatch(
        "get_velocity selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk, f, positions_);
  return {};
}

core::TrajResult<PlanOutput> GetVelocityPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(out, {}), n_frames, 3 * selection.size()});
}

// ------------------------------------------------------------ set velocity

SetVelocityPlan set_velocity_plan_new(core::Selection selection, double temperature,
                                      std::uint64_t seed) {
  SetVelocityPlan p;
  p.selection = std::move(selection);
  p.temperature = temperature;
  p.seed = seed;
  p.state = seed;
  return p;
}

double SetVelocityPlan::next_uniform() noexcept {
  // Unsigned arithmetic wraps modulo 2^64. The shift keeps the top 53 bits, which a double holds
  // exactly, so the result lies in [0, 1): 0 can occur, 1 cannot.
  state = state * 6364136223846793005ull + 1ull;
  return static_cast<double>(state >> 11) * 0x1.0p-53;
}

core::TrajResult<void> SetVelocityPlan::init(const core::System& sys, Device) {
  out.clear();
  n_frames = 0;
  // Restarting from the seed makes a second run repeat the same velocities.
  state = seed;
  return check_group_bounds(selection.view(), sys.n_atoms());
}

core::TrajResult<void> SetVelocityPlan::process_chunk(const core::FrameChunk& chunk,
                                                      const core::System& sys, Device) {
  const auto& mass = sys.atoms.mass;
  // A negative or NaN temperature counts as 0 and gives zero velocities.
  const double kt = kBoltzmannA2AmuPs2 * clamp_non_negative(temperature);
  const auto sel = selection.view();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    for (const std::uint32_t i : sel) {
      const double m = i < mass.size() ? clamp_non_negative(mass[i]) : 0.0;
      // Four draws are taken for every atom, even one without mass, so a missing mass does not
      // alter the random numbers of the atoms after it.
      const double u1 = next_uniform();
      const double u2 = next_uniform();
      const double u3 = next_uniform();
      const double u4 = next_uniform();
      const double r1 = box_muller_radius(u1);
      const double r3 = box_muller_radius(u3);
      const double theta1 = u2 * kTwoPi;
      const double theta2 = u4 * kTwoPi;
      // Spread per axis, sqrt(kT/m): four times the mass halves it. An atom without a positive
      // mass gets zero velocity.
      const double sigma = m > 0.0 ? std::sqrt(kt / m) : 0.0;
      out.push_back(static_cast<float>((std::cos(theta1) * r1) * sigma));
      out.push_back(static_cast<float>((r1 * std::sin(theta1)) * sigma));
      out.push_back(static_cast<float>((r3 * std::cos(theta2)) * sigma));
    }
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> SetVelocityPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(out, {}), n_frames, 3 * selection.size()});
}

}  // namespace sylo::engine
