// List builders of the membrane build and the per-item template, solvent,
// ion and placed-bead rules.
#include <gtest/gtest.h>

#include "kelm/cg/membrane/collection_helpers.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/neutralize.hpp"
#include "kelm/cg/membrane/solvent.hpp"

namespace membrane_collection_helpers_test {

using namespace kelm::cg;

TEST(MembraneCollections, PatchesCountsAndTailCodes) {
  std::vector<LeafletRegion> regions(5);
  const char* roles[] = {"hole", "patch", "hole", "patch", "Patch"};
  for (int i = 0; i < 5; ++i) regions[i].role = roles[i];
  // The three collectors have the same signature, so one loop can hold them all to the same
  // result.
  for (auto collect : {&layout_collect_patch_regions, &area_collect_patch_regions,
                       &boundary_collect_patch_regions}) {
    const auto p = collect(regions);
    ASSERT_EQ(p.size(), 2u);
    // The results are pointers into regions, not copies, so they hold just while that vector is
    // alive and not reallocated. The role is matched with case counted, which leaves out "Patch"
    // at index 4.
    EXPECT_EQ(p[0], &regions[1]);
    EXPECT_EQ(p[1], &regions[3]);
  }
  const std::optional<std::uint64_t> counts[] = {3, std::nullopt, 5, std::nullopt};
  // The result lists the positions of the components whose count is unset.
  EXPECT_EQ(lipid_components_without_count(counts), (std::vector<std::uint64_t>{1, 3}));

  using V = std::vector<std::string>;
  EXPECT_EQ(decode_tail_code_chars("CDCC,CCCC"), (V{"CDCC", "CCCC"}));
  EXPECT_EQ(decode_tail_code_chars(" CDCC + CCCC "), (V{"CDCC", "CCCC"}));
  // Empty pieces are kept rather than dropped: a doubled or trailing comma gives an empty code,
  // and an empty text gives a list of one empty code. A caller thus can't take the length of the
  // list as the number of usable codes.
  EXPECT_EQ(decode_tail_code_chars("CDCC,,CCCC"), (V{"CDCC", "", "CCCC"}));
  EXPECT_EQ(decode_tail_code_chars("CDCC,"), (V{"CDCC", ""}));
  EXPECT_EQ(decode_tail_code_chars(""), (V{""}));

  const BuiltinBeadSpec specs[] = {{"BB", 1.0f, 2.0f, 3.0f, -1.0f}};
  const auto beads = collect_template_beads(specs);
  ASSERT_EQ(beads.size(), 1u);
  EXPECT_EQ(beads[0].name, "BB");
  EXPECT_EQ(beads[0].offset_angstrom, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(beads[0].charge_e, -1.0f);

  const InsertedComponentBead inserted[] = {{"A", {1, 2, 3}}, {"B", {4, 6, 8}}};
  // The second argument is the centre that is subtracted before the turn: B at {4, 6, 8} less {1,
  // 1, 1} is {3, 5, 7}. Each offset stays paired with its bead.
  const auto offsets = component_bead_rotated_offsets(inserted, {1, 1, 1}, {0, 0, 0});
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[1].first.name, "B");
  EXPECT_EQ(offsets[0].second, (Vec3f{0, 1, 2}));
  EXPECT_EQ(offsets[1].second, (Vec3f{3, 5, 7}));
  // B less {1, 2, 3} is {3, 4, 5}. A turn of 90 degrees about z takes (x, y) to (-y, x), which
  // gives -4 and 3; the tolerance allows for rounding in the sine and cosine.
  const auto turned = component_bead_rotated_offsets(inserted, {1, 2, 3}, {0, 0, 90});
  EXPECT_NEAR(turned[1].second[0], -4.0f, 1e-5f);
  EXPECT_NEAR(turned[1].second[1], 3.0f, 1e-5f);
}

TEST(MembraneCollections, TemplateStacks) {
  const std::vector<std::string> five = {"A", "B", "C", "D", "E"};
  const auto s = stacked_template_beads(five, 2.0f, [](std::string_view) { return 0.0f; });
  // The x values are 1.5 apart and centred on zero in a cycle of four, so the fifth bead starts
  // again at -2.25. Along z each bead lies 1 below the one before, from the 2.0 passed in.
  const float xs[] = {-2.25f, -0.75f, 0.75f, 2.25f, -2.25f};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(s[k].offset_angstrom[0], xs[k]);
    EXPECT_EQ(s[k].offset_angstrom[2], 2.0f - static_cast<float>(k));
  }
  auto do3b = lipid_template("DO3B", "martini3");
  ASSERT_TRUE(do3b);
  EXPECT_EQ(do3b->beads[0].name, "PO4");
  EXPECT_EQ(do3b->beads[0].charge_e, -1.0f);
  EXPECT_EQ(do3b->beads[0].offset_angstrom[2], 6.0f);
  auto tocl = lipid_template("TOCL", "martini3");
  ASSERT_TRUE(tocl);
  EXPECT_EQ(tocl->beads.size(), 23u);
  EXPECT_EQ(tocl->beads[0].offset_angstrom[2], 11.0f);
  // None of the TOCL beads carries a charge, whereas the PO4 bead of DO3B above has -1.
  for (const auto& b : tocl->beads) EXPECT_EQ(b.charge_e, 0.0f) << b.name;

  const std::vector<std::string> tails = {"C1A", "D2A", "C3A"};
  // The first bead already lies one step of 0.47 below zero, so bead k is at -0.47 * (k + 1). The
  // values are compared exactly, so a change in how they are computed can show up here.
  const auto mono = monoglyceride_tail_beads(tails);
  EXPECT_EQ(mono[0].offset_angstrom[2], -0.47f);
  EXPECT_EQ(mono[1].offset_angstrom[2], -0.94f);
  EXPECT_EQ(mono[2].offset_angstrom[2], -1.41f);
  auto gmo = lipid_template("GMO", "martini3");
  ASSERT_TRUE(gmo);
  ASSERT_EQ(gmo->beads.size(), 7u);
  EXPECT_EQ(gmo->beads[1].name, "GL2");
  EXPECT_EQ(gmo->beads[1].offset_angstrom, (std::array<float, 3>{0.5f, 0.0f, 1.0f}));
  EXPECT_EQ(gmo->beads[6].offset_angstrom, (std::array<float, 3>{0.0f, 0.0f, -4.0f}));
}

TEST(MembraneCollections, SpeciesAndPlacedAtoms) {
  // The last field is the charge given by the caller: 0 for a name that the species table knows,
  // then two set values on names with signs in them.
  const std::vector<IonComponent> ions = {{"Na", 2.0f, 0}, {"Xe2+", 1.0f, 3}, {"+-", 1.0f, -1}};
  const auto r = resolve_ion_components(ions);
  ASSERT_EQ(r.size(), 3u);
  const auto na = resolve_ion_species("Na");
  ASSERT_TRUE(na);
  EXPECT_EQ(r[0].charge_e, na->charge_e);
  // The given charge of 0 is replaced by the species' own, 1, and the ratio passes through
  // unchanged.
  EXPECT_EQ(r[0].charge_e, 1);
  EXPECT_EQ(r[0].bead_name, na->atom_name);
  EXPECT_EQ(r[0].display_name, na->molecule_name);
  EXPECT_EQ(r[0].ratio, 2.0f);
  // The name is upper-cased and loses its sign, giving XE2. The charge stays at the given 3 and is
  // not read from the "2+" in the name.
  EXPECT_EQ(r[1].bead_name, "XE2");
  EXPECT_EQ(r[1].display_name, "XE2");
  EXPECT_EQ(r[1].charge_e, 3);
  // With the signs removed nothing is left of "+-", so the bead gets the fallback name ION.
  EXPECT_EQ(r[2].bead_name, "ION");

  const std::vector<SolventComponentFields> comps = {{"W", 1.0f, 4.0f, 18.01528f, 996.69f, 0.0f},
                                                     {"W", 1.0f, 4.0f, 18.01528f, 1000.0f, -1.0f},
                                                     {"...", 0.5f, 4.0f, 18.01528f, 996.69f, 0.0f}};
  const auto sp = resolve_solvent_species(comps);
  ASSERT_EQ(sp.size(), 3u);
  const auto water = builtin_molecule_template("W");
  ASSERT_TRUE(water);
  // The first W ends up with the density of the built-in template. The second keeps its own 1000
  // and its charge of -1, so values set by the caller are not overwritten.
  EXPECT_EQ(sp[0].density_kg_m3, water->density_kg_m3);
  EXPECT_EQ(sp[1].density_kg_m3, 1000.0f);
  EXPECT_EQ(sp[1].charge_e, -1.0f);
  // "..." has no letter or digit to make a name from, and becomes a single bead called SOL that
  // keeps its ratio.
  ASSERT_EQ(sp[2].beads.size(), 1u);
  EXPECT_EQ(sp[2].beads[0].name, "SOL");
  EXPECT_EQ(sp[2].ratio, 0.5f);

  std::vector<PlacedBead> placed(3);
  placed[2] = {"POPC", "PO4", 7, -1.0f, {1, 2, 3}, 1.0f};
  const auto atoms = placed_bead_atoms(placed);
  ASSERT_EQ(atoms.size(), 3u);
  // Molecule numbers start at 1 and follow the position in the list, so the third bead gets 3
  // although its resid is 7. The two default beads ahead of it are there to make the numbers
  // differ.
  EXPECT_EQ(atoms[2].mol_id, 3);
  EXPECT_EQ(atoms[2].chain, U'A');
  EXPECT_EQ(atoms[2].element, "X");
  EXPECT_EQ(atoms[2].name, "PO4");
  EXPECT_EQ(atoms[2].resname, "POPC");
  EXPECT_EQ(atoms[2].resid, 7);
  EXPECT_EQ(atoms[2].charge, -1.0f);
  EXPECT_EQ(atoms[2].coords, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(atoms[2].record_kind, kelm::structure::RecordKind::ATOM);
}
}  // namespace membrane_collection_helpers_test
