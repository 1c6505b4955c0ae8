/*
 * Checks bin counts and grid shapes against fixed limits and turns an excess into a message or an
 * invalid-input error. The helpers that return optional text do the comparison and give nullopt
 * when the count is acceptable; the result-returning wrappers turn that text into a failure.
 * Integer size arithmetic saturates or records its overflow, so an enormous request is seen as too
 * large and not as a small wrapped number. The integer grid check also compares the byte total
 * with the physical memory of the machine.
 */
#include "sylo/engine/plans/analysis/sizes.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace sylo::engine {

namespace {

// Holds the result at UINT64_MAX when the product does not fit. Plain multiplication would wrap:
// 2^40 times 2^30 comes out as 0 in 64 bits and would pass under a limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot give a value. Reporting UINT64_MAX then means the memory
  // comparison in check_grid_size cannot fail, leaving the value limit as the bound.
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

std::optional<std::string> given_count_problem(std::string_view name, std::string_view arg,
                                               std::uint64_t n, std::uint64_t limit) {
  if (n <= limit) return std::nullopt;
  return fmt::format("{} {} = {} exceeds the limit of {}", name, arg, n, limit);
}

std::optional<std::string> given_bins_problem(std::string_view name, std::string_view arg,
                                              std::uint64_t n) {
  return given_count_problem(name, arg, n, kMaxHistogramBins);
}

std::optional<std::string> given_nonzero_bins_problem(std::string_view name, std::string_view arg,
                                                      std::uint64_t n) {
  // Zero needs its own test because given_bins_problem looks only at the upper limit and accepts
  // it.
  if (n == 0) return fmt::format("{} {} must be at least 1", name, arg);
  return given_bins_problem(name, arg, n);
}

core::TrajResult<void> check_given_bins(std::string_view name, std::string_view arg,
                                        std::uint64_t n) {
  if (auto p = given_bins_problem(name, arg, n))
    return core::traj_fail(core::TrajError::invalid(std::move(*p)));
  return {};
}

std::optional<std::string> derived_bins_problem(std::string_view what, std::uint64_t n,
                                                std::string_view extent_label, double extent,
                                                std::string_view width_label, double width) {
  if (n <= kMaxHistogramBins) return std::nullopt;
  // A count held at the top of 64 bits stands for the ratio, which is named.
  const std::string count =
      n == UINT64_MAX ? fmt::format("{:.7g}", extent / width) : fmt::format("{}", n);
  return fmt::format("{} {} from {} {:.7g} / {} {:.7g} exceeds the limit of {}", what, count,
                     extent_label, extent, width_label, width, kMaxHistogramBins);
}

core::TrajResult<void> check_derived_bins(std::string_view what, std::uint64_t n,
                                          std::string_view extent_label, double extent,
                                          std::string_view width_label, double width) {
  if (auto p = derived_bins_problem(what, n, extent_label, extent, width_label, width))
    return core::traj_fail(core::TrajError::invalid(std::move(*p)));
  return {};
}

core::TrajResult<void> check_grid_counts(std::string_view what,
                                        std::initializer_list<double> counts) {
  // Multiplying as doubles lets huge counts grow towards infinity, where integers would wrap.
  double values = 1.0;
  for (double c : counts) values *= c;
  if (!(values > static_cast<double>(kMaxGridValues))) return {};
  std::string shape;
  for (double c : counts) {
    if (!shape.empty()) shape += " x ";
    // Counts below 1e15 print as whole numbers, such as 1200; from there on they print in short
    // form, so 2e15 reads 2e+15.
    shape += c < 1e15 ? fmt::format("{:.0f}", c) : fmt::format("{:.6g}", c);
  }
  return core::traj_fail(core::TrajError::invalid(fmt::format(
      "{} of {} values exceeds the limit of {} values", what, shape, kMaxGridValues)));
}

core::TrajResult<void> check_grid_size(std::string_view what,
                                       std::initializer_list<std::uint64_t> dims,
                                       std::uint64_t bytes_per_value, std::uint64_t extra_bytes) {
  std::string shape;
  std::uint64_t values = 1;
  bool overflow = false;
  for (std::uint64_t d : dims) {
    if (!shape.empty()) shape += " x ";
    shape += fmt::format("{}", d);
    // Overflow is sticky: once set, the short circuit stops further multiplication and the wrapped
    // product is neither printed nor compared. A shape of 2^40 x 2^40 x 0 is therefore refused
    // even though its last dimension is zero.
    overflow = overflow || __builtin_mul_overflow(values, d, &values);
  }
  // A single dimension is already the total, so the product is added only for several, as in 20 x
  // 30 = 600.
  if (dims.size() > 1 && !overflow) shape += fmt::format(" = {}", values);
  if (overflow || values > kMaxGridValues)
    return core::traj_fail(core::TrajError::invalid(fmt::format(
        "{} of {} values exceeds the limit of {} values", what, shape, kMaxGridValues)));
  // For 600 values of 8 bytes with 100 extra bytes this gives 4900. Both steps saturate, so an
  // oversized total stays at the top of the range.
  const std::uint64_t bytes = saturating_add(saturating_mul(values, bytes_per_value), extra_bytes);
  const std::uint64_t physical = physical_memory_bytes();
  if (bytes > physical)
    return core::traj_fail(core::TrajError::invalid(
        fmt::format("{} of {} values needs {} bytes, more than the {} bytes of physical memory",
                    what, shape, bytes, physical)));
  return {};
}

}  // namespace sylo::engine
