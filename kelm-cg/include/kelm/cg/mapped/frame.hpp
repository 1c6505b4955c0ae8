#pragma once
// Per-frame work on mapped bead coordinates: virtual-site placement, the
// radius of gyration and Shrake-Rupley surface, bonded-term geometry pooled
// per group, and the series reductions taken after the last frame.

#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/topology/bonded_groups.hpp"

namespace kelm::cg {

using MappedPoint = std::array<float, 3>;
using MappedCoords = std::vector<MappedPoint>;

// --- virtual sites -------------------------------------------------------

// Places every virtual site of `terms` into `coords` in list order, growing
// the list with zero points to hold the largest site. `masses` (may be null)
// weighs bead i where it covers i with a positive finite value, else 1.0.
// Coordinates are Å; distance parameters of the constructions (a of 2/2,
// b of 3/2, d of 3/3, c of 3/4 and 4/2) are nm as topologies give them.
std::expected<void, std::string> cg_build_virtual_sites(MappedCoords& coords,
                                                        const BondedTermGroups& terms,
                                                        const std::vector<double>* masses);

// max(n, largest site + 1).
std::size_t cg_mapped_coordinate_count(std::size_t n, const BondedTermGroups& terms);

// --- metrics -------------------------------------------------------------

// Metrics work in the unit they are given; the extraction hands them nm.
std::optional<double> cg_frame_radius_of_gyration(const MappedCoords& coords,
                                                  const std::vector<double>* masses);

// n unit vectors on a golden spiral from near +y to near -y.
std::vector<std::array<double, 3>> cg_golden_spiral_points(std::size_t n);
// None for n == 0.
std::optional<std::vector<std::array<double, 3>>> cg_sasa_sphere_points(std::size_t n);

// Shrake-Rupley area of the first `coords.size()` beads; none on a count
// mismatch, an invalid radius or probe, or no sphere points.
std::optional<double> cg_frame_sasa(const MappedCoords& coords, const std::vector<double>& radii,
                                    double probe, const std::vector<std::array<double, 3>>& points);

struct SeriesSummary {
  double mean = 0.0;
  double std = 0.0;  // population form
  std::size_t count = 0;
};

void cg_push_finite(std::vector<double>& series, double value);
std::optional<SeriesSummary> cg_series_summary(std::vector<double>&& series);

// Van der Waals radii (nm) of element symbols, atom names and bead names.
std::optional<double> cg_element_vdw_radius(std::string_view symbol);
// `element` empty: the name's letters decide (two letters first, then one).
std::optional<double> cg_atom_vdw_radius(std::string_view element, std::string_view name);
std::optional<double> cg_bead_name_vdw_radius(std::string_view bead_name);

// --- bonded-term geometry -------------------------------------------------

using ValueLists = std::vector<std::vector<double>>;

ValueLists cg_empty_value_lists(std::size_t n);
// One value per member whose indices all lie inside `coords`; lengths in
// the coordinates' unit, angles and dihedrals in degrees.
void cg_measure_bonds(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                      const MappedCoords& coords);
void cg_measure_angles(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                       const MappedCoords& coords);
void cg_measure_dihedrals(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                          const MappedCoords& coords);

struct BondedGroupSeries {
  std::vector<std::vector<std::size_t>> members;
  std::vector<double> values;
  std::optional<std::string> label;
  std::vector<std::size_t> first_member;
};

// None for a group without members.
std::optional<BondedGroupSeries> cg_group_series(const BondedTermGroup& group,
                                                 std::vector<double>&& values);
// Records of every group with members, in group order.
std::vector<BondedGroupSeries> cg_collect_group_series(const std::vector<BondedTermGroup>& groups,
                                                       ValueLists&& values);

enum class MemberKeyKind { Bond, Angle, Dihedral };
// Single-member groups keyed by their member (a bond's pair ascending); a
// later group with the same key wins. Ordered map: callers need a stable order.
std::map<std::vector<std::size_t>, std::vector<double>> cg_member_value_map(
    MemberKeyKind kind, const std::vector<BondedTermGroup>& groups, ValueLists&& values);

}  // namespace kelm::cg
