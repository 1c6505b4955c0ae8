/*
 * Correlates real series through zero-padded FFTs and turns the results into mean squared
 * displacements. Each MSD splits into sums of squares, found by running subtraction, and a
 * correlation term from the transform, so the cost grows as n log n rather than n squared. The
 * single-series form does this once, while the grouped form gathers blocks of groups and sums each
 * component and type. That grouped form either adds up power spectra and inverts once per sum, or
 * transforms back for every series. The size functions estimate its memory and tell whether the
 * pooled spectra fit their budget.
 */
#include "sylo/engine/correlators/fft.hpp"

#include <complex>
#include <numeric>

#include <unsupported/Eigen/FFT>

namespace sylo::engine {

// Transform state and scratch kept between calls, so equal lengths reuse their storage. Every call
// overwrites the scratch, so one correlator cannot serve two calls at once.
struct FftCorrelator::Impl {
  Eigen::FFT<double> fft;
  std::vector<double> ra, rb, back;
  std::vector<std::complex<double>> fa, fb;
  // A real input of length N then yields N/2 + 1 bins, the size that the power arrays and the
  // inverse transforms here count on.
  Impl() { fft.SetFlag(Eigen::FFT<double>::HalfSpectrum); }
};

FftCorrelator::FftCorrelator() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
FftCorrelator::~FftCorrelator() = default;

// Smallest power of two that is at least 2n, and never below 2: n = 5 gives 16. The zeros keep the
// circular correlation from wrapping negative lags onto lags 0 to n - 1.
std::size_t FftCorrelator::padded_length(std::size_t n) {
  std::size_t N = 2;
  while (N < 2 * n) N <<= 1;
  return N;
}

// Adds to what `power` already holds, so the caller zeroes it before the first series. The series
// must not be longer than N, and N must be the same for all series sharing a spectrum.
void FftCorrelator::add_power(std::span<const double> a, std::size_t N, std::span<double> power) {
  Impl& s = *impl_;
  s.ra.assign(N, 0.0);
  std::copy(a.begin(), a.end(), s.ra.begin());
  s.fft.fwd(s.fa, s.ra);
  for (std::size_t k = 0; k < s.fa.size() && k < power.size(); ++k) power[k] += std::norm(s.fa[k]);
}

// `power` must hold at least N/2 + 1 bins. Phases are not needed, since an autocorrelation depends
// only on the squared magnitudes.
void FftCorrelator::lag_sums_of_power(std::span<const double> power, std::size_t N,
                                      std::span<double> out) {
  Impl& s = *impl_;
  s.fa.resize(N / 2 + 1);
  for (std::size_t k = 0; k < s.fa.size(); ++k) s.fa[k] = std::complex<double>(power[k], 0.0);
  s.fft.inv(s.back, s.fa, static_cast<Eigen::Index>(N));
  for (std::size_t t = 0; t < out.size() && t < s.back.size(); ++t) out[t] = s.back[t];
}

// An empty `b` means the autocorrelation of `a`; otherwise `b` may not exceed the padded length.
// Sums are not divided by the number of terms, and an empty `a` leaves `out` untouched.
void FftCorrelator::correlate(std::span<const double> a, std::span<const double> b,
                              std::span<double> out) {
  const std::size_t n = a.size();
  if (n == 0) return;
  Impl& s = *impl_;
  const std::size_t N = padded_length(n);
  s.ra.assign(N, 0.0);
  std::copy(a.begin(), a.end(), s.ra.begin());
  s.fft.fwd(s.fa, s.ra);
  if (!b.empty()) {
    s.rb.assign(N, 0.0);
    std::copy(b.begin(), b.end(), s.rb.begin());
    s.fft.fwd(s.fb, s.rb);
    // sum_k a_k b_{k+tau}: conj(A) * B.
    for (std::size_t k = 0; k < s.fa.size(); ++k) s.fa[k] = std::conj(s.fa[k]) * s.fb[k];
  } else {
    for (auto& z : s.fa) z = std::complex<double>(std::norm(z), 0.0);
  }
  s.fft.inv(s.back, s.fa, static_cast<Eigen::Index>(N));  // Eigen's inverse is scaled by 1/N
  for (std::size_t t = 0; t < n && t < out.size(); ++t) out[t] = s.back[t];
}

// Entry tau - 1 is the mean of (x[i + tau] - x[i])^2, expanded into two sums of squares minus
// twice the correlation. For x = 0, 1, 3 the entries are (1 + 4) / 2 = 2.5 and 9. `out` needs n -
// 1 entries and stays untouched when n is below 2.
void fft_msd_series(std::span<const double> x, FftCorrelator& fft, std::vector<double>& work,
                    std::span<double> out) {
  const std::size_t n = x.size();
  if (n <= 1) return;
  // Differences ignore a constant shift, so removing the mean leaves the result unchanged but
  // keeps the squares small and limits cancellation.
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
  work.resize(2 * n + 1);
  double* y = work.data();
  double* A = work.data() + n;
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - mean;
  fft.correlate(std::span<const double>(y, n), {}, std::span<double>(A, n));
  // Prefix sums of squares: S_i over the first i points.
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += y[i] * y[i];
  // S_n - S_tau (later points) and S_{n-tau} (earlier points), walked from
  // both ends as tau grows.
  double later = total, earlier = total;
  for (std::size_t tau = 1; tau < n; ++tau) {
    later -= y[tau - 1] * y[tau - 1];
    earlier -= y[n - tau] * y[n - tau];
    out[tau - 1] = (later + earlier - 2.0 * A[tau]) / static_cast<double>(n - tau);
  }
}

std::vector<double> fft_msd_series(std::span<const double> x) {
  if (x.size() <= 1) return {};
  std::vector<double> out(x.size() - 1), work;
  FftCorrelator fft;
  fft_msd_series(x, fft, work, out);
  return out;
}

namespace {

// Transposes frame-major samples of groups [g0, g0 + gb) into one contiguous
// series per (group, component): block[(gi * 3 + c) * n + f].
void gather_block(const FrameSeries& series, std::size_t n, std::size_t g0, std::size_t gb,
                  std::vector<double>& block) {
  for (std::size_t f = 0; f < n; ++f) {
    const float* src = series.frame(f) + g0 * 3;
    // A last block with fewer groups fills only the leading gb * 3 series; whatever follows them
    // is left from the block before.
    for (std::size_t j = 0; j < gb * 3; ++j) block[j * n + f] = static_cast<double>(src[j]);
  }
}

// The mean-shifted copy of x and, per lag tau = 1 .. n-1, the sum of the
// squares of its later and earlier points (entry tau - 1).
void shifted_and_edges(std::span<const double> x, std::vector<double>& y, std::span<double> edges) {
  const std::size_t n = x.size();
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
  y.resize(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = x[i] - mean;
    total += y[i] * y[i];
  }
  double later = total, earlier = total;
  for (std::size_t tau = 1; tau < n; ++tau) {
    later -= y[tau - 1] * y[tau - 1];
    earlier -= y[n - tau] * y[n - tau];
    // Adds rather than assigns, so that one array can collect many series; a caller wanting a
    // single series clears it first.
    edges[tau - 1] += later + earlier;
  }
}

constexpr std::size_t kBlock = 16;
constexpr std::size_t kSpectraBudget = std::size_t{256} << 20;

// Largest usable lag: n = 10 with max_lag = 100 gives 9. The test for n below 2 also keeps n - 1
// from wrapping.
std::size_t kept_lag_bound(std::size_t n, std::uint64_t max_lag) {
  return n < 2 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, max_lag));
}

}  // namespace

std::uint64_t fft_correlator_bytes(std::size_t n) {
  // Padded real and complex buffers of two inputs and the inverse, and the
  // transform's own twiddles and scratch: within 128 bytes per point.
  return mul_sat(FftCorrelator::padded_length(n), 128);
}

// Compares the spectra and edge sums of all component and type slots with 256 MiB. For n = 1000, T
// = 1 and no axis that is 3 * (1025 + 1000) * 8 = 48600 bytes, so pooling is chosen.
bool fft_msd_pooled(std::size_t n, std::size_t T, bool axis) {
  const std::size_t K = axis ? 4 : 3;
  const std::size_t N = FftCorrelator::padded_length(n);
  return K * T * (N / 2 + 1 + n) * sizeof(double) <= kSpectraBudget;
}

std::uint64_t fft_msd_bytes(std::size_t n, std::size_t G, std::size_t T, bool axis,
                            std::uint64_t max_lag, bool pooled) {
  if (n < 2 || G == 0) return 0;
  const std::uint64_t K = axis ? 4 : 3;
  const std::uint64_t cols = (K + 1) * (T + 1);
  // Decimation is not known here, so this counts every lag up to the bound.
  const std::uint64_t kept = kept_lag_bound(n, max_lag);
  const std::uint64_t N = FftCorrelator::padded_length(n);
  const std::uint64_t slots = mul_sat(K, T);
  // Lags, origins and sums of the result, and the output rows (time + floats).
  std::uint64_t b = mul_sat(kept, add_sat(16, add_sat(mul_sat(cols, 8), mul_sat(cols + 1, 4))));
  b = add_sat(b, mul_sat(mul_sat(slots, n), 8 * (pooled ? 2 : 1)));  // msd sums (and edges)
  if (pooled) b = add_sat(b, mul_sat(mul_sat(slots, N / 2 + 1), 8));  // pooled spectra
  b = add_sat(b, mul_sat(mul_sat(kBlock * 3 + 4, n), 8));  // gathered block, work series
  return add_sat(b, fft_correlator_bytes(n));
}

// Each kept lag has one row, with T + 1 columns per component: one per type, then all groups
// together. The last component is the x, y, z total. With T = 2 and no axis, y for type 1 is
// column 1 * 3 + 1 = 4, and the totals fill columns 9 to 11.
FftMsdResult fft_msd_correlate(const FrameSeries& series, std::size_t n, std::size_t G,
                               std::span<const std::uint64_t> type_ids,
                               std::span<const std::uint64_t> type_counts,
                               const std::optional<std::array<double, 3>>& axis,
                               const std::optional<DtDecimation>& dt_decimation,
                               std::uint64_t max_lag, bool pooled, std::size_t groups_total) {
  FftMsdResult r;
  const std::size_t T = type_counts.size();
  const std::size_t K =
      axis ? 4 : 3;  // component series per group; also the index of the total block
  r.columns = (K + 1) * (T + 1);
  if (n < 2 || G == 0) return r;
  // Lag limits and decimation only choose output rows; the sums below still cover every lag up to
  // n - 1.
  const std::size_t bound = kept_lag_bound(n, max_lag);
  r.lags.reserve(bound);
  r.origins.reserve(bound);
  for (std::uint64_t tau = 1; tau <= bound; ++tau)
    if (lag_allowed(tau, dt_decimation)) {
      r.lags.push_back(tau);
      r.origins.push_back(n - tau);
    }
  if (r.lags.empty()) return r;
  r.sums.assign(r.lags.size() * r.columns, 0.0);

  // Per (component, type) MSD sums over groups, lag tau at entry tau - 1.
  std::vector<std::vector<double>> msd_sum(K * T, std::vector<double>(n - 1, 0.0));
  FftCorrelator fft;
  const std::size_t N = FftCorrelator::padded_length(n);
  std::vector<double> y, proj(n), block(kBlock * 3 * n), acorr(n);
  auto project = [&](const double* x) {
    const auto& a = *axis;
    // Rounds the projection to float, the precision of the stored samples. The axis is used as
    // given, so its length scales the projection.
    for (std::size_t f = 0; f < n; ++f)
      proj[f] = static_cast<double>(
          static_cast<float>(x[f] * a[0] + x[n + f] * a[1] + x[2 * n + f] * a[2]));
  };
  // The lag sums of a sum of series' spectra are the sums of their lag sums,
  // so one inverse transform per (component, type) serves all its groups.
  std::vector<std::vector<double>> power(pooled ? K * T : 0, std::vector<double>(N / 2 + 1, 0.0));
  std::vector<std::vector<double>> edges(pooled ? K * T : 0, std::vector<double>(n - 1, 0.0));
  std::vector<double> edge_one(n - 1);
  for (std::size_t g0 = 0; g0 < G; g0 += kBlock) {
    const std::size_t gb = std::min(kBlock, G - g0);
    gather_block(series, n, g0, gb, block);
    for (std::size_t gi = 0; gi < gb; ++gi) {
      const std::size_t t = static_cast<std::size_t>(type_ids[g0 + gi]);
      const double* x = block.data() + gi * 3 * n;
      if (axis) project(x);
      for (std::size_t c = 0; c < K; ++c) {
        const std::span<const double> src =
            c < 3 ? std::span<const double>(x + c * n, n) : std::span<const double>(proj);
        const std::size_t slot = c * T + t;
        if (pooled) {
          // Must run before add_power, which reads the y it fills; edges and spectrum have to come
          // from the same shifted copy.
          shifted_and_edges(src, y, edges[slot]);
          fft.add_power(y, N, power[slot]);
        } else {
          std::fill(edge_one.begin(), edge_one.end(), 0.0);
          shifted_and_edges(src, y, edge_one);
          fft.correlate(y, {}, acorr);
          for (std::size_t tau = 1; tau < n; ++tau)
            msd_sum[slot][tau - 1] += edge_one[tau - 1] - 2.0 * acorr[tau];
        }
      }
    }
  }
  if (pooled)
    for (std::size_t slot = 0; slot < K * T; ++slot) {
      fft.lag_sums_of_power(power[slot], N, acorr);
      for (std::size_t tau = 1; tau < n; ++tau)
        msd_sum[slot][tau - 1] = edges[slot][tau - 1] - 2.0 * acorr[tau];
    }

  // A nonzero groups_total replaces G as the divisor of the all-groups columns, for a series that
  // holds only part of the groups.
  const double inv_g = 1.0 / static_cast<double>(groups_total ? groups_total : G);
  for (std::size_t row = 0; row < r.lags.size(); ++row) {
    const std::size_t k = static_cast<std::size_t>(r.lags[row]) - 1;
    const double inv_o = 1.0 / static_cast<double>(r.origins[row]);
    double* out = r.sums.data() + row * r.columns;
    for (std::size_t t = 0; t < T; ++t) {
      // A type without groups gets zeros instead of a division by zero.
      const double inv_t = type_counts[t] ? 1.0 / static_cast<double>(type_counts[t]) : 0.0;
      double total = 0.0;
      for (std::size_t c = 0; c < K; ++c) {
        const double m = msd_sum[c * T + t][k] * inv_o;
        out[c * (T + 1) + t] = m * inv_t;
        // Weights groups equally, not types: one group of MSD 4 and three of MSD 0 in another type
        // give 1, not 2.
        out[c * (T + 1) + T] += m * inv_g;
        // The projection, component 3, stays out of the total because x, y and z already contain
        // it.
        if (c < 3) total += m;
      }
      out[K * (T + 1) + t] = total * inv_t;
      out[K * (T + 1) + T] += total * inv_g;
    }
  }
  return r;
}

}  // namespace sylo::engine
