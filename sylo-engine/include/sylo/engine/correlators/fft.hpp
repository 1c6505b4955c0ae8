#pragma once
// Whole-series lag correlation by FFT: every lag of a stored series, exact,
// in O(n log n). Real-input transforms in 64-bit floats, zero-padded to a
// power of two of at least 2n so the circular correlation is the linear one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sylo/engine/correlators/lag.hpp"

namespace sylo::engine {

// Reusable transform of one padded length (buffers and twiddles kept).
class FftCorrelator {
 public:
  FftCorrelator();
  ~FftCorrelator();
  FftCorrelator(const FftCorrelator&) = delete;
  FftCorrelator& operator=(const FftCorrelator&) = delete;

  // out[tau] = sum_k a[k] * b[k + tau] for tau = 0 .. n-1 (b = a when
  // `b` is empty). Inputs have equal length n.
  void correlate(std::span<const double> a, std::span<const double> b, std::span<double> out);
  // Adds |A_k|^2 of `a` zero-padded to `padded` points into power[0 .. padded/2].
  void add_power(std::span<const double> a, std::size_t padded, std::span<double> power);
  // The lag sums (tau = 0 .. out.size()-1) of an accumulated power spectrum.
  void lag_sums_of_power(std::span<const double> power, std::size_t padded, std::span<double> out);
  static std::size_t padded_length(std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// MSD of one series at lags 1 .. n-1 (entry tau-1), empty when n <= 1. The
// series is shifted by its mean first (lag differences do not change).
std::vector<double> fft_msd_series(std::span<const double> x);
void fft_msd_series(std::span<const double> x, FftCorrelator& fft, std::vector<double>& work,
                    std::span<double> out);

struct FftMsdResult {
  std::vector<std::uint64_t> lags;
  std::vector<double> sums;  // kept lags x columns
  std::vector<std::uint64_t> origins;
  std::size_t columns = 0;
};

// Per-lag, per-type MSD sums of a stored series of group centres (frame f,
// group g, component c at frame(f)[g*3 + c]), already averaged over origins
// and over the groups of each type, for the lags up to `max_lag` that
// `dt_decimation` keeps. `pooled` sums each type's spectra before one
// inverse transform (fft_msd_pooled says when it is worth it). A series of
// a share of the groups averages over `groups_total` groups (0: n_groups)
// and the `type_counts` of all of them, so that shares add up.
FftMsdResult fft_msd_correlate(const FrameSeries& series, std::size_t n_frames,
                               std::size_t n_groups, std::span<const std::uint64_t> type_ids,
                               std::span<const std::uint64_t> type_counts,
                               const std::optional<std::array<double, 3>>& axis,
                               const std::optional<DtDecimation>& dt_decimation,
                               std::uint64_t max_lag, bool pooled, std::size_t groups_total = 0);

// Whether pooling the spectra of n frames over T types keeps them within a
// ceiling of their own.
bool fft_msd_pooled(std::size_t n_frames, std::size_t n_types, bool axis);

// Bytes fft_msd_correlate allocates for n frames, G groups and T types,
// its result and the output rows of its lags (at most n - 1 and max_lag).
std::uint64_t fft_msd_bytes(std::size_t n_frames, std::size_t n_groups, std::size_t n_types,
                            bool axis, std::uint64_t max_lag, bool pooled);

// Bytes of the work buffers of one FftCorrelator transforming n values.
std::uint64_t fft_correlator_bytes(std::size_t n);

}  // namespace sylo::engine
