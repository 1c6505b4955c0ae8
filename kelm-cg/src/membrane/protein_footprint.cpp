/*
 * Estimates how much of a leaflet the proteins cover and, separately, builds exclusion zones
 * around the beads of the boundary protein. Both functions read untyped JSON, reduce each
 * component to the in-plane points lying in the leaflet's slab through leaflet_beads, and pass on
 * its error text on the first failure. They treat the boundary protein in opposite ways: the area
 * skips it, while the zones are made from it.
 */
#include "kelm/cg/membrane/protein_footprint.hpp"
#include "kelm/cg/source/bonds.hpp"

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/membrane/protein_boundary.hpp"
#include "../base/cg_helpers.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;

using detail::text;
using detail::json_number;
// Anything that is not a JSON array reads as an empty list, so callers loop without a type check.
// The static empty array keeps the returned reference valid.
const JsonArray& items(const JsonValue& v) {
  static const JsonArray kEmpty;
  const auto* a = std::get_if<JsonArray>(&v.storage());
  return a ? *a : kEmpty;
}

// In-plane positions of a component's atoms that fall in the leaflet's slab.
std::expected<std::vector<Point2f>, std::string> leaflet_beads(const JsonValue& component,
                                                               float center_z,
                                                               const std::string& side) {
  std::vector<Point2f> out;
  auto atoms = read_component_atoms(component);
  if (!atoms) return std::unexpected(atoms.error());
  // A component that yields no atoms is not an error; it contributes no beads.
  if (!*atoms) return out;
  const ComponentAtoms& c = **atoms;
  for (const auto& a : c.atoms)
    if (auto p =
            leaflet_band_select(a, c.centre, c.rotate_degrees, c.center_angstrom, center_z, side))
      out.push_back({(*p)[0], (*p)[1]});
  return out;
}

}  // namespace

std::expected<float, std::string> leaflet_protein_footprint_area(const JsonValue& membrane,
                                                                 const JsonValue& leaflet,
                                                                 const JsonValue& proteins) {
  const JsonValue* pb = cg_json_member(membrane, "protein_boundary");
  const auto boundary_protein = pb ? text(cg_json_member(*pb, "protein")) : std::nullopt;
  if (pb && !boundary_protein) return 0.0f;  // the boundary covers every protein
  const float z0 =
      static_cast<float>(json_number(cg_json_member(membrane, "center_z_angstrom")).value_or(0.0));
  const std::string side = text(cg_json_member(leaflet, "side")).value_or("");
  const JsonValue* regions = cg_json_member(leaflet, "regions");
  // A patch or hole region switches the loop below to counting just the beads that the regions
  // admit.
  bool zoned = false;
  if (regions)
    for (const auto& r : items(*regions)) {
      const auto role = text(cg_json_member(r, "role"));
      zoned = zoned || role == "patch" || role == "hole";
    }
  float total = 0.0f;
  for (const auto& p : items(proteins)) {
    // With a boundary present, its own protein is left out of the sum; without one, nothing is
    // skipped.
    if (pb && text(cg_json_member(p, "name")) == boundary_protein) continue;
    auto beads = leaflet_beads(p, z0, side);
    if (!beads) return std::unexpected(beads.error());
    float area;
    if (zoned) {
      std::vector<Point2f> kept;
      for (const auto& q : *beads)
        if (regions_admit_point(*regions, q)) kept.push_back(q);
      area = convex_hull_area(kept);
    } else {
      // Without zones the hull is dilated by 0.2, whereas the zoned branch takes the plain hull of
      // the admitted beads.
      area = dilated_convex_hull_area(*beads, 0.2f);
    }
    // The area is per copy, so a hull of 300 with a count of 4 adds 1200. A missing count means
    // one copy.
    total += area * static_cast<float>(json_number(cg_json_member(p, "count")).value_or(1.0));
  }
  return total;
}

std::expected<std::vector<ExclusionZone>, std::string> protein_boundary_bead_zones(
    const JsonValue& membrane, const JsonValue& leaflet, const JsonValue& proteins) {
  std::vector<ExclusionZone> zones;
  const JsonValue* pb = cg_json_member(membrane, "protein_boundary");
  if (!pb) return zones;
  const float radius = static_cast<float>(
      json_number(cg_json_member(*pb, "bead_exclusion_radius_angstrom")).value_or(1.32));
  // An explicit zero radius turns the zones off, while a missing radius falls back to 1.32.
  if (radius == 0.0f) return zones;
  const auto wanted = text(cg_json_member(*pb, "protein"));
  const float z0 =
      static_cast<float>(json_number(cg_json_member(membrane, "center_z_angstrom")).value_or(0.0));
  const std::string side = text(cg_json_member(leaflet, "side")).value_or("");
  for (const auto& p : items(proteins)) {
    const auto name = text(cg_json_member(p, "name"));
    // When the boundary names no protein, every component supplies zones.
    if (wanted && name != wanted) continue;
    auto beads = leaflet_beads(p, z0, side);
    if (!beads) return std::unexpected(beads.error());
    // All beads of one component share the same zone label.
    for (const auto& q : *beads)
      zones.push_back({"protein-boundary:" + name.value_or("") + ":bead", q, radius});
  }
  return zones;
}

}  // namespace kelm::cg
