/*
 * Measures how long ions keep the same nearest counterion and the same set of counterions within a
 * cutoff. init sorts the groups into cations and anions and sizes the lag correlator. For each
 * frame, process_chunk computes group centres, has scan fill partner_ and signature_, and packs
 * both into the float sample pushed to corr_. The correlator calls visit with pairs of samples,
 * and visit counts the ions whose state is unchanged. finalize divides those counts by ions and
 * sample pairs, giving one row per lag.
 */
#include "sylo/engine/plans/analysis/ion_pair/ion_pair.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "sylo/core/box.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// Slot values of a sample travel as raw 32-bit patterns.
float bits_to_float(std::uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
std::uint32_t float_bits(float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

}  // namespace

// Order-dependent hash, so equal sets compare equal only when listed in the same order; scan
// guarantees that by walking the counterions in one fixed order. An empty list gives
// kClusterHashSeed itself.
std::uint64_t cluster_signature(std::span<const std::uint32_t> members) {
  std::uint64_t h = kClusterHashSeed;
  for (std::uint32_t m : members) h = (h ^ static_cast<std::uint64_t>(m)) * kClusterHashPrime;
  return static_cast<std::uint64_t>(members.size()) ^ h;
}

core::TrajResult<void> IonPairCorrelationPlan::init(const core::System& sys, Device) {
  // Dropped first, so that an init failing before the new groups are stored leaves process_chunk
  // and finalize with nothing to work on.
  groups_.reset();
  system_atoms_ = sys.n_atoms();
  auto g = build_groups(spec, sys);
  if (!g) return traj_fail(g.error());
  const std::size_t G = g->groups.size();
  const auto types = group_type_ids(*g);
  masses_ = system_masses(sys);
  inv_masses_ = group_inverse_masses(*g, masses_);
  cations_.clear();
  anions_.clear();
  for (std::size_t i = 0; i < G; ++i) {
    if (types[i] == cation_type) cations_.push_back(i);
    if (types[i] == anion_type) anions_.push_back(i);
  }
  if (cations_.empty() || anions_.empty())
    return traj_fail(
        TrajError::mismatch("ion pair correlation requires both cation and anion groups"));
  // The predicate limits the check to cations and anions; the centres of other groups never reach
  // scan.
  if (auto r = refuse_weightless_groups(
          "ion_pair_corr", spec, *g, sys, inv_masses_, false,
          [&](std::size_t i) { return types[i] == cation_type || types[i] == anion_type; });
      !r)
    return r;
  groups_ = std::move(*g);
  spacing_.reset();
  previous_.reset();
  seen_ = processed_ = 0;
  centres_.assign(G, Vec3d{});
  whole_ = WholeGroups(*groups_, sys);
  sample_.assign(3 * G, 0.0f);
  partner_.assign(G, -1);
  signature_.assign(G, 0);
  const LagMode mode = lag.lag_mode == LagMode::Auto ? LagMode::MultiTau : lag.lag_mode;
  // Partners and clusters are compared between frames, not multiplied: no
  // transform gives their lag sums.
  if (mode == LagMode::Fft)
    return traj_fail(TrajError::unsupported(
        "ion_pair_corr has no fft lag mode: partners are compared, not multiplied; use "
        "\"ring\" or \"multi_tau\""));
  // Four sums per lag, six output columns (both kinds of ion pooled and apart).
  LagShape shape{G, 3, 4, 6, 0};
  shape.state_bytes = add_sat(held_bytes(groups_->groups, masses_, inv_masses_, cations_, anions_,
                                         centres_, partner_, signature_, sample_),
                              whole_.bytes());
  const std::uint64_t members = std::min<std::uint64_t>(max_cluster, G);
  // members_ is still to grow during scan, so its expected size is added by hand, at four bytes
  // per index.
  shape.state_bytes = add_sat(shape.state_bytes, mul_sat(members, sizeof(std::uint32_t)));
  if (auto r = check_lag_correlator(lag, mode, shape, frame_hint, "ion_pair_corr"); !r) return r;
  corr_ = build_lag_correlator(lag, mode, shape, true, frame_hint);
  return {};
}

void IonPairCorrelationPlan::scan(std::span<const std::size_t> ions,
                                  std::span<const std::size_t> counter, double cutoff,
                                  const core::MinimumImage& image) {
  // A max_cluster of 0 acts as 1. The cap keeps the first counterions met, not the nearest, and
  // limits only the signature: the partner search still sees every counterion.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(max_cluster, 1));
  for (std::size_t c : ions) {
    members_.clear();
    double best = std::numeric_limits<double>::max();
    std::int32_t candidate = -1;
    for (std::size_t a : counter) {
      const Vec3d d = image.apply({centres_[a][0] - centres_[c][0], centres_[a][1] - centres_[c][1],
                                   centres_[a][2] - centres_[c][2]});
      const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // Written as a negation so that a NaN distance is rejected too.
      if (!(r < cutoff)) continue;
      if (members_.size() < cap) members_.push_back(static_cast<std::uint32_t>(a));
      // Strict comparison: of two counterions at equal distance the earlier one stays the partner.
      if (r < best) {
        best = r;
        candidate = static_cast<std::int32_t>(a);
      }
    }
    partner_[c] = candidate;
    signature_[c] = cluster_signature(members_);
  }
}

void IonPairCorrelationPlan::visit(std::size_t c, const float* x, const float* y) {
  double* row = corr_.row(c);
  // Bits are compared because the slots hold integers, not numbers. Partner -1 is the pattern
  // 0xFFFFFFFF, a NaN that would never equal itself as a float; by bits, an ion unpaired in both
  // frames counts as unchanged.
  auto same_partner = [&](std::size_t g) { return float_bits(x[3 * g]) == float_bits(y[3 * g]); };
  auto same_cluster = [&](std::size_t g) {
    return float_bits(x[3 * g + 1]) == float_bits(y[3 * g + 1]) &&
           float_bits(x[3 * g + 2]) == float_bits(y[3 * g + 2]);
  };
  // Row layout, relied on by finalize: 0 cation partner, 1 anion partner, 2 cation cluster, 3
  // anion cluster.
  for (std::size_t g : cations_) {
    if (same_partner(g)) row[0] += 1.0;
    if (same_cluster(g)) row[2] += 1.0;
  }
  for (std::size_t g : anions_) {
    if (same_partner(g)) row[1] += 1.0;
    if (same_cluster(g)) row[3] += 1.0;
  }
}

core::TrajResult<void> IonPairCorrelationPlan::process_chunk(const core::FrameChunk& chunk,
                                                             const core::System&, Device) {
  if (!groups_ || chunk.n_frames == 0) return {};
  if (chunk.n_atoms != system_atoms_)
    return traj_fail(TrajError::mismatch("ion pair correlation expects full-atom chunks"));
  const std::size_t G = groups_->groups.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    ++seen_;
    // Frames without a time use their running index across chunks, hence seen_ - 1.
    const double t = chunk.frame_timed(f)
                         ? static_cast<double>((*chunk.time_ps)[f])
                         : static_cast<double>(seen_ - 1);
    // The first positive step between successive frames sets the spacing for the whole run; later
    // steps do not change it.
    if (previous_ && !spacing_ && t - *previous_ > 0.0) spacing_ = t - *previous_;
    previous_ = t;
    const core::FrameBox fb = chunk.frame_box(f);
    whole_.frame(fb, chunk.coords, f * chunk.n_atoms, groups_->groups);
    group_centers_frame(chunk.coords, f * chunk.n_atoms, *groups_, masses_, inv_masses_,
                        length_scale, centres_, &whole_);
    // Takes the same length_scale as the centres, so box and distances share a unit.
    auto image = core::MinimumImage::of(fb, length_scale);
    if (!image) return traj_fail(image.error());
    std::fill(partner_.begin(), partner_.end(), -1);
    std::fill(signature_.begin(), signature_.end(), 0);
    // Each direction has its own cutoff, so a cation may list an anion that does not list it back.
    scan(cations_, anions_, rclust_cat, *image);
    scan(anions_, cations_, rclust_ani, *image);
    for (std::size_t g = 0; g < G; ++g) {
      sample_[3 * g] = bits_to_float(static_cast<std::uint32_t>(partner_[g]));
      // The 64-bit signature spans two slots, low half first: 0x0000000500000007 is stored as 7,
      // then 5. Both must match for the cluster to count as unchanged.
      sample_[3 * g + 1] = bits_to_float(static_cast<std::uint32_t>(signature_[g]));
      sample_[3 * g + 2] = bits_to_float(static_cast<std::uint32_t>(signature_[g] >> 32));
    }
    corr_.push(sample_, [this](std::size_t c, const float* x, const float* y) { visit(c, x, y); });
    ++processed_;
  }
  return {};
}

core::TrajResult<PlanOutput> IonPairCorrelationPlan::finalize() {
  out::TimeSeries ts;
  if (!groups_ || processed_ == 0) return PlanOutput{std::move(ts)};
  // Without a measured spacing, lag times come out in frames.
  const double dt = spacing_.value_or(1.0);
  const double nc = static_cast<double>(cations_.size()), na = static_cast<double>(anions_.size());
  // Fractions of the ions themselves: groups that are neither cation nor
  // anion never enter the sums, so they stay out of the divisor too.
  const double ions = nc + na;
  auto frac = [](double s, double div) { return div > 0.0 ? static_cast<float>(s / div) : 0.0f; };
  ts.cols = 6;
  ts.time.reserve(1 + corr_.reached_lags());
  ts.data.reserve(6 * (1 + corr_.reached_lags()));
  // Lag zero is written directly: every ion matches itself, so all six fractions are 1.
  ts.time.push_back(0.0f);
  ts.data.assign(6, 1.0f);
  for (std::size_t c = 0; c < corr_.channels(); ++c) {
    const double n = static_cast<double>(corr_.counts[c]);
    // A lag that no pair of samples reached gets no row.
    if (n == 0.0) continue;
    const double* r = corr_.row(c);
    ts.time.push_back(static_cast<float>(static_cast<double>(corr_.lags[c]) * dt));
    // Columns are partner pooled, cation, anion, then cluster likewise. With 2 cations, 3 anions,
    // n = 10, r[0] = 15 and r[1] = 12, the partner columns are 27/50 = 0.54, 15/20 = 0.75 and
    // 12/30 = 0.4.
    for (float v : {frac(r[0] + r[1], n * ions), frac(r[0], n * nc), frac(r[1], n * na),
                    frac(r[2] + r[3], n * ions), frac(r[2], n * nc), frac(r[3], n * na)})
      ts.data.push_back(v);
  }
  ts.rows = ts.time.size();
  return PlanOutput{std::move(ts)};
}

}  // namespace sylo::engine
