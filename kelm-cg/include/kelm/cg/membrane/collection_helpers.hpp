#pragma once
// Small list builders of the membrane build: patch regions of a leaflet,
// components without a count, template beads from the built-in tables, tail
// code lists, rotated bead offsets of inserted components, the bead stacks
// of lipid templates, and the structure atoms of placed beads. Each keeps
// its input order and never fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/cg/membrane/toolkit_ops.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::cg {

struct PlacedBead;

// Regions whose role is exactly "patch", by reference, in region order: for
// solvent placement, leaflet area planning and leaflet confinement.
std::vector<const LeafletRegion*> layout_collect_patch_regions(
    std::span<const LeafletRegion> regions);
std::vector<const LeafletRegion*> area_collect_patch_regions(
    std::span<const LeafletRegion> regions);
std::vector<const LeafletRegion*> boundary_collect_patch_regions(
    std::span<const LeafletRegion> regions);

// Positions of the composition entries that give no count (each entry's
// count, none when absent).
std::vector<std::uint64_t> lipid_components_without_count(
    std::span<const std::optional<std::uint64_t>> counts);

std::vector<BuildBeadTemplate> collect_template_beads(std::span<const BuiltinBeadSpec> specs);

// A tail-code list cut at every ',' and '+', each piece trimmed; empty
// pieces kept (an empty text is one empty piece).
std::vector<std::string> decode_tail_code_chars(std::string_view text);

struct InsertedComponentBead {
  std::string name;
  Vec3f position_angstrom{};
};
// (bead, its offset from `reference` turned by the three angles in degrees).
std::vector<std::pair<InsertedComponentBead, Vec3f>> component_bead_rotated_offsets(
    std::span<const InsertedComponentBead> beads, const Vec3f& reference, const Vec3f& angles_deg);

// Bead k at x = ((k mod 4) - 1.5) * 1.5, y = 0, z = top - k, charged by the rule.
std::vector<BuildBeadTemplate> stacked_template_beads(
    std::span<const std::string> names, float top,
    const std::function<float(std::string_view)>& charge);
// Beads placed by their slot of the monoacyl table (slots 6 to 12), uncharged.
std::vector<BuildBeadTemplate> monoacyl_layout_beads(
    std::span<const std::pair<std::uint32_t, std::string>> slots);
// Tail bead k at (0, 0, -0.47 (k + 1)), uncharged.
std::vector<BuildBeadTemplate> monoglyceride_tail_beads(std::span<const std::string> names);

// One ATOM per placed bead: element "X", chain "A", molecule id j + 1.
std::vector<structure::StructureAtom> placed_bead_atoms(std::span<const PlacedBead> beads);

}  // namespace kelm::cg
