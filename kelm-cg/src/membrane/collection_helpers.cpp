/*
 * Small builders that filter region lists, split text and turn bead specifications into templates
 * or structure atoms. The three patch collectors share patches_of. The bead builders either copy
 * coordinates from their input or lay beads out by a fixed rule from the position or slot number.
 */
#include "kelm/cg/membrane/collection_helpers.hpp"

#include "kelm/cg/membrane/solvent.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

namespace {

// Returns pointers into the caller's regions in input order, so that storage must outlive the
// result and must not be reallocated.
std::vector<const LeafletRegion*> patches_of(std::span<const LeafletRegion> regions) {
  std::vector<const LeafletRegion*> out;
  for (const auto& r : regions)
    if (r.role == "patch") out.push_back(&r);
  return out;
}

}  // namespace

std::vector<const LeafletRegion*> layout_collect_patch_regions(
    std::span<const LeafletRegion> regions) {
  return patches_of(regions);
}
std::vector<const LeafletRegion*> area_collect_patch_regions(
    std::span<const LeafletRegion> regions) {
  return patches_of(regions);
}
std::vector<const LeafletRegion*> boundary_collect_patch_regions(
    std::span<const LeafletRegion> regions) {
  return patches_of(regions);
}

// Gives positions in the list; a count of zero is present and so is not reported.
std::vector<std::uint64_t> lipid_components_without_count(
    std::span<const std::optional<std::uint64_t>> counts) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (!counts[i]) out.push_back(i);
  return out;
}

std::vector<BuildBeadTemplate> collect_template_beads(std::span<const BuiltinBeadSpec> specs) {
  std::vector<BuildBeadTemplate> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back({std::string(s.name), {s.x, s.y, s.z}, s.charge_e});
  return out;
}

std::vector<std::string> decode_tail_code_chars(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The extra step at i == size closes the last piece. Empty pieces are kept, so "a,+b" gives
  // three entries and empty text gives one.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == ',' || text[i] == '+') {
      out.emplace_back(common::unicode_trim(text.substr(start, i - start)));
      start = i + 1;
    }
  return out;
}

std::vector<std::pair<InsertedComponentBead, Vec3f>> component_bead_rotated_offsets(
    std::span<const InsertedComponentBead> beads, const Vec3f& reference, const Vec3f& angles_deg) {
  std::vector<std::pair<InsertedComponentBead, Vec3f>> out;
  out.reserve(beads.size());
  for (const auto& b : beads) {
    // The offsets stay relative to reference, which is not added back after the rotation.
    const Vec3f d{b.position_angstrom[0] - reference[0], b.position_angstrom[1] - reference[1],
                  b.position_angstrom[2] - reference[2]};
    out.emplace_back(b, rotate_by_euler_degrees(d, angles_deg));
  }
  return out;
}

std::vector<BuildBeadTemplate> stacked_template_beads(
    std::span<const std::string> names, float top,
    const std::function<float(std::string_view)>& charge) {
  std::vector<BuildBeadTemplate> out;
  out.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    // x cycles through -2.25, -0.75, 0.75 and 2.25 while z falls by 1 per bead, starting at top.
    const float r = static_cast<float>(k % 4);
    out.push_back(
        {names[k], {(r - 1.5f) * 1.5f, 0.0f, top - static_cast<float>(k)}, charge(names[k])});
  }
  return out;
}

std::vector<BuildBeadTemplate> monoacyl_layout_beads(
    std::span<const std::pair<std::uint32_t, std::string>> slots) {
  // Offsets of slots 6 to 12 (Å).
  static constexpr float kSlot[7][3] = {{0, 0, 1.0f},  {0.5f, 0, 1.0f}, {0, 0, 0},    {0, 0, -1.0f},
                                        {0, 0, -2.0f}, {0, 0, -3.0f},   {0, 0, -4.0f}};
  std::vector<BuildBeadTemplate> out;
  for (const auto& [slot, name] : slots) {
    // Slots outside 6 to 12 use entry 2, the zero offset; slot 9 uses entry 3, at z = -1.
    const std::uint32_t i = slot >= 6 && slot <= 12 ? slot - 6 : 2;
    out.push_back({name, {kSlot[i][0], kSlot[i][1], kSlot[i][2]}, 0.0f});
  }
  return out;
}

std::vector<BuildBeadTemplate> monoglyceride_tail_beads(std::span<const std::string> names) {
  std::vector<BuildBeadTemplate> out;
  // k + 1 puts the first bead at -0.47, below the origin; the third is at -1.41.
  for (std::size_t k = 0; k < names.size(); ++k)
    out.push_back({names[k], {0.0f, 0.0f, -0.47f * static_cast<float>(k + 1)}, 0.0f});
  return out;
}

std::vector<structure::StructureAtom> placed_bead_atoms(std::span<const PlacedBead> beads) {
  std::vector<structure::StructureAtom> out;
  out.reserve(beads.size());
  for (std::size_t j = 0; j < beads.size(); ++j) {
    structure::StructureAtom a;
    a.name = beads[j].bead_name;
    a.element = "X";
    a.resname = beads[j].residue_name;
    a.resid = beads[j].residue_id;
    a.chain = U'A';
    a.charge = beads[j].charge_e;
    a.coords = beads[j].position_angstrom;
    // One-based and different for each bead, so beads of one residue do not share a mol_id.
    a.mol_id = static_cast<std::int32_t>(j + 1);
    a.segid.clear();
    a.record_kind = structure::RecordKind::ATOM;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace kelm::cg
