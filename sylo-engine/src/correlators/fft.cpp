#include "sylo/engine/correlators/fft.hpp"

#include <complex>
#include <numeric>

#include <unsupported/Eigen/FFT>

namespace sylo::engine {

struct FftCorrelator::Impl {
  Eigen::FFT<double> fft;
  std::vector<double> ra, rb, back;
  std::vector<std::complex<double>> fa, fb;
  Impl() { fft.SetFlag(Eigen::FFT<double>::HalfSpectrum); }
};

FftCorrelator::FftCorrelator() : impl_(std::make_unique<Impl>()) {}
FftCorrelator::~FftCorrelator() = default;

namespace {
std::size_t padded_length(std::size_t n) {
  std::size_t N = 2;
  while (N < 2 * n) N <<= 1;
  return N;
}
}  // namespace

void FftCorrelator::correlate(std::span<const double> a, std::span<const double> b, std::span<double> out) {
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

void fft_msd_series(std::span<const double> x, FftCorrelator& fft, std::vector<double>& work,
                    std::span<double> out) {
  const std::size_t n = x.size();
  if (n <= 1) return;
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

FftMsdResult fft_msd_correlate(std::span<const float> series, std::size_t n, std::size_t G,
                               std::span<const std::uint64_t> type_ids, std::span<const std::uint64_t> type_counts,
                               const std::optional<std::array<double, 3>>& axis,
                               const std::optional<DtDecimation>& dt_decimation) {
  FftMsdResult r;
  const std::size_t T = type_counts.size();
  const std::size_t K = axis ? 4 : 3;  // index of the total block
  r.columns = (K + 1) * (T + 1);
  if (n < 2 || G == 0) return r;
  for (std::uint64_t tau = 1; tau < n; ++tau)
    if (lag_allowed(tau, dt_decimation)) {
      r.lags.push_back(tau);
      r.origins.push_back(n - tau);
    }
  if (r.lags.empty()) return r;
  r.sums.assign(r.lags.size() * r.columns, 0.0);

  FftCorrelator fft;
  std::vector<double> work, comp(n);
  std::vector<std::vector<double>> msd(K, std::vector<double>(n - 1));
  const std::size_t stride = G * 3;
  // Gathering one group's column from frame-major storage strides across
  // the whole series; blocks of groups are gathered together instead.
  constexpr std::size_t kBlock = 16;
  std::vector<double> block(kBlock * 3 * n);
  for (std::size_t g0 = 0; g0 < G; g0 += kBlock) {
    const std::size_t gb = std::min(kBlock, G - g0);
    for (std::size_t f = 0; f < n; ++f) {
      const float* src = series.data() + f * stride + g0 * 3;
      for (std::size_t j = 0; j < gb * 3; ++j) block[j * n + f] = static_cast<double>(src[j]);
    }
    for (std::size_t gi = 0; gi < gb; ++gi) {
      const std::size_t g = g0 + gi;
      for (std::size_t c = 0; c < 3; ++c)
        fft_msd_series(std::span<const double>(block.data() + (gi * 3 + c) * n, n), fft, work, msd[c]);
      if (axis) {
        const auto& a = *axis;
        const double* x = block.data() + gi * 3 * n;
        for (std::size_t f = 0; f < n; ++f)
          comp[f] = static_cast<double>(static_cast<float>(x[f] * a[0] + x[n + f] * a[1] + x[2 * n + f] * a[2]));
        fft_msd_series(comp, fft, work, msd[3]);
      }
      const std::size_t t = static_cast<std::size_t>(type_ids[g]);
      const double inv_t = type_counts[t] ? 1.0 / static_cast<double>(type_counts[t]) : 0.0;
      const double inv_g = 1.0 / static_cast<double>(G);
      for (std::size_t row = 0; row < r.lags.size(); ++row) {
        const std::size_t k = static_cast<std::size_t>(r.lags[row]) - 1;
        double* out = r.sums.data() + row * r.columns;
        for (std::size_t c = 0; c < K; ++c) {
          out[c * (T + 1) + t] += msd[c][k] * inv_t;
          out[c * (T + 1) + T] += msd[c][k] * inv_g;
        }
        const double tot = msd[0][k] + msd[1][k] + msd[2][k];
        out[K * (T + 1) + t] += tot * inv_t;
        out[K * (T + 1) + T] += tot * inv_g;
      }
    }
  }
  return r;
}

}  // namespace sylo::engine
