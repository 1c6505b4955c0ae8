/*
 * Holds independent list-building steps: cyclic windows, grids, index expansion, pair translation,
 * sums, site weights and points on a sphere. Each returns a new vector and keeps no state.
 */
#include "kelm/cg/base/list_steps.hpp"

#include <cmath>

namespace kelm::cg {

std::vector<double> collect_cyclic_window(std::span<const double> values, std::uint64_t start,
                                          std::uint64_t end, std::uint64_t shift,
                                          std::uint64_t modulus) {
  std::vector<double> out;
  // The first test also protects the unsigned subtraction below from wrapping, and the second
  // prevents a remainder by zero.
  if (end <= start || modulus == 0) return out;
  out.reserve(end - start);
  for (std::uint64_t j = 0; j < end - start; ++j)
    out.push_back(values[(start + j + shift) % modulus]);
  return out;
}

std::vector<double> collect_grid_positions(double origin, double step, std::int64_t first,
                                           std::int64_t last) {
  std::vector<double> out;
  // Both ends are included. Each position is computed from its index, so rounding errors do not
  // build up along the grid.
  for (std::int64_t i = first; i <= last; ++i)
    out.push_back(static_cast<double>(i) * step + origin);
  return out;
}

std::vector<std::uint64_t> expand_composition_indices(std::span<const std::uint64_t> counts) {
  std::vector<std::uint64_t> out;
  // Index k is repeated counts[k] times: {2, 0, 3} gives 0, 0, 2, 2, 2.
  for (std::size_t k = 0; k < counts.size(); ++k) out.insert(out.end(), counts[k], k);
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_translated_pairs(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
    const std::map<std::uint64_t, std::uint64_t>& index) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (auto [a, b] : pairs) {
    auto ia = index.find(a);
    // A pair is kept only if both of its ends are in the index.
    if (ia == index.end()) continue;
    auto ib = index.find(b);
    if (ib == index.end()) continue;
    out.emplace_back(ia->second, ib->second);
  }
  return out;
}

std::vector<double> collect_list_sums(const std::vector<std::vector<float>>& lists) {
  std::vector<double> out;
  out.reserve(lists.size());
  for (const auto& l : lists) {
    // Starting from negative zero keeps the sign of a sum of negative zeros; an empty list
    // therefore gives -0.0.
    double s = -0.0;
    for (float v : l) s += static_cast<double>(v);
    out.push_back(s);
  }
  return out;
}

std::vector<double> collect_virtual_site_weights(std::span<const std::uint64_t> atoms,
                                                 const std::optional<std::vector<double>>& masses,
                                                 std::span<const double> weights,
                                                 std::size_t first) {
  std::vector<double> out;
  out.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // A mass that is missing, zero, negative or not finite counts as 1, leaving the plain weight.
    double m = 1.0;
    if (masses && atoms[i] < masses->size()) {
      const double v = (*masses)[atoms[i]];
      if (v > 0.0 && std::isfinite(v)) m = v;
    }
    out.push_back(m * weights[first + i]);
  }
  return out;
}

std::vector<std::array<double, 3>> collect_sphere_points(std::uint64_t n, double angle_increment,
                                                         std::uint64_t start, std::uint64_t end) {
  std::vector<std::array<double, 3>> out;
  if (n == 0) return out;
  for (std::uint64_t i = start; i < end; ++i) {
    // The half step keeps y inside (-1, 1) for i below n: n = 2 gives 0.5 and -0.5. An end above n
    // would make r NaN.
    const double y = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    const double r = std::sqrt(1.0 - y * y);
    const double phi = static_cast<double>(i) * angle_increment;
    out.push_back({r * std::cos(phi), y, r * std::sin(phi)});
  }
  return out;
}

}  // namespace kelm::cg
