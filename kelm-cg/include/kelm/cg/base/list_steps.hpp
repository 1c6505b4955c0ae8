#pragma once
// Element steps of the CG list builders: each maps an input sequence to a
// new list in input order (cyclic histogram windows, grid edges,
// composition expansion, renumbered pairs, widened sums, virtual-site
// weights, sphere points). The optimiser's local candidate step,
// collect_perturbed_unit_point, lives with its random draws (fit/random.hpp),
// and the member keys of bonded classing, collect_bonded_class_keys, with
// the template descriptors (source/template_classes.hpp).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelm::cg {

// values[(start + j + shift) mod modulus] for j in [0, end - start).
std::vector<double> collect_cyclic_window(std::span<const double> values, std::uint64_t start,
                                          std::uint64_t end, std::uint64_t shift,
                                          std::uint64_t modulus);
// i * step + origin for i = first .. last (inclusive).
std::vector<double> collect_grid_positions(double origin, double step, std::int64_t first,
                                           std::int64_t last);
// Entry k repeated counts[k] times.
std::vector<std::uint64_t> expand_composition_indices(std::span<const std::uint64_t> counts);
// Pairs whose two identifiers are both mapped, as their indices.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_translated_pairs(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
    const std::map<std::uint64_t, std::uint64_t>& index);
// Each list summed in 64 bits in list order, starting at -0.0.
std::vector<double> collect_list_sums(const std::vector<std::vector<float>>& lists);
// The mass of each constructing atom (1.0 when absent or not a positive
// finite number) times weights[first + i].
std::vector<double> collect_virtual_site_weights(std::span<const std::uint64_t> atoms,
                                                 const std::optional<std::vector<double>>& masses,
                                                 std::span<const double> weights,
                                                 std::size_t first);
// Golden-spiral points i = start .. end-1 of n on the unit sphere.
std::vector<std::array<double, 3>> collect_sphere_points(std::uint64_t n, double angle_increment,
                                                         std::uint64_t start, std::uint64_t end);

}  // namespace kelm::cg
