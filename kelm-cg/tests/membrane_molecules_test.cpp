/*
 * Checks the built-in molecule library, the ways a molecule name leads to a template, and the
 * solvent components made from those templates. Names pass through several tables in a fixed
 * order, so the same text can give different results from library_template and from
 * builtin_molecule_template. resolve_solvent_components then merges a template's numbers with the
 * request, or builds a bead from the name if there is no template. The last test goes the other
 * way and decides from residue and atom names whether a structure's residues are coarse-grained.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/cg/membrane/molecules.hpp"

namespace kelm::cg::membrane_molecules_test {
namespace {

float charge_of(std::span<const BuiltinBeadSpec> beads) {
  float q = 0.0f;
  for (const auto& b : beads) q += b.charge_e;
  return q;
}

TEST(MoleculeLibrary, EntriesAndCharges) {
  ASSERT_EQ(library_entries().size(), 66u);
  EXPECT_EQ(library_entries().front().name, "ARG");
  EXPECT_EQ(library_entries().back().name, "ClW");
  // Net charges of the solute table; every other entry is neutral.
  const std::vector<std::pair<std::string_view, float>> charged{
      {"ARG", 1},  {"LYS", 1}, {"ASP", -1}, {"GLU", -1}, {"HSP", 1}, {"HIP", 1},
      {"BF4", -1}, {"DA", -1}, {"DC", -1},  {"DG", -1},  {"DT", -1}, {"C1", 1},
      {"MIM", 1},  {"C2", 1},  {"EIM", 1},  {"C4", 1},   {"BIM", 1}, {"C8", 1},
      {"OIM", 1},  {"C12", 1}, {"DIM", 1},  {"NaW", 1},  {"ClW", -1}};
  // An entry that is not in the list above is expected to be neutral, so a new charged entry fails
  // until it is listed there.
  for (const auto& e : library_entries()) {
    float expected = 0.0f;
    for (const auto& [n, q] : charged)
      if (n == e.name) expected = q;
    EXPECT_NEAR(charge_of(e.beads), expected, 1e-6f) << e.name;
  }
  // Bead shapes of the amino acids.
  const std::vector<std::pair<std::string_view, std::size_t>> shapes{
      {"GLY", 1}, {"ALA", 2}, {"GLH", 2}, {"ARG", 3}, {"LYN", 3},
      {"PHE", 4}, {"HIP", 4}, {"TYR", 5}, {"TRP", 6}};
  for (const auto& [n, count] : shapes)
    EXPECT_EQ(library_entry_lookup(n)->beads.size(), count) << n;
  EXPECT_EQ(amino_acid_residue_names().size(), 33u);
  for (auto aa : amino_acid_residue_names()) EXPECT_TRUE(library_entry_lookup(aa)) << aa;
}

TEST(MoleculeLibrary, Lookups) {
  // The lookup ignores case but does not trim or accept a partial match: a leading blank or a
  // trailing digit finds nothing.
  EXPECT_EQ(library_entry_lookup("aRg")->name, "ARG");
  EXPECT_FALSE(library_entry_lookup(" ARG"));
  EXPECT_FALSE(library_entry_lookup("ARG1"));
  const LibraryEntry* sucrose = library_entry_lookup("sucrose");
  ASSERT_TRUE(sucrose);
  EXPECT_EQ(sucrose->name, "SUCROSE");
  EXPECT_EQ(sucrose->library_key, "martini3_sugar_library.SUCR");
  // The entry's name and the code of its template differ. library_entry_lookup knows SUCROSE, but
  // library_template wants SUCR, the part after the dot in the library key.
  EXPECT_FALSE(library_template("sucrose", 1, 1));
  EXPECT_EQ(library_template("SUCR", 1, 1)->residue_name, "SUCR");
  auto mim = library_template("mim", 97.14f, 1000.0f);
  ASSERT_TRUE(mim);
  // The residue stays MIM here, while builtin_molecule_template further down turns the same name
  // into C1.
  EXPECT_EQ(mim->residue_name, "MIM");
  EXPECT_EQ(mim->beads.size(), 3u);
  EXPECT_EQ(martini3_amino_acid_library_lookup("wt4").size(), 6u);
  // Six items with the last one starting at index 2 fit the pairs of four beads, 4 * 3 / 2 = 6, in
  // the order 01, 02, 03, 12, 13, 23.
  EXPECT_EQ(martini3_amino_acid_library_lookup("wt4")[5].i, 2u);
  // Both names are in the library, so an empty result does not mean that the molecule is unknown.
  EXPECT_TRUE(martini3_amino_acid_library_lookup("NaW").empty());
  EXPECT_TRUE(martini3_amino_acid_library_lookup("ARG").empty());
}

TEST(MoleculeLibrary, NameResolution) {
  struct Case {
    const char* name;
    const char* residue;  // nullptr: none
    std::size_t beads;
    const char* first_bead;
  };
  // The rows fix the order in which tables are asked as well as the spelling rules. Case and
  // hyphens do not matter for tip-3p, but a prefix can change the outcome: CHARMM-TIP3 starts with
  // OH2 where TIP3P starts with OW. NaW has a library entry and still gives no template.
  for (const Case& c : std::initializer_list<Case>{
           {"tip-3p", "TIP3", 3, "OW"},
           {"TIP3P", "TIP3", 3, "OW"},
           {"sol-tip3", "SOL", 3, "OW"},
           {"CHARMM-TIP3", "TIP3", 3, "OH2"},
           {"opc", "OPC", 4, "O"},
           {"mim", "C1", 3, "SI1"},
           {"c1", "C1", 3, "SI1"},
           {"sucrose", "SUCR", 8, "A"},
           {"arg", "ARG", 3, "BB"},
           {"hsp", "HSP", 4, "BB"},
           {"PRO", "PRO", 1, "PRO"},  // the solvent table is asked before the residues
           {"DMA", "DMAD", 1, "CNO"},
           {"t-o", "TO", 15, "GL1"},  // tail-code names come first
           {"W", "W", 1, "W"},
           {"NaW", nullptr, 0, nullptr},
           {"my-solvent", nullptr, 0, nullptr},
       }) {
    const auto t = builtin_molecule_template(c.name);
    // Rows without a residue must leave the loop here, since the checks below dereference the
    // template and compare with a null bead name.
    if (!c.residue) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->residue_name, c.residue) << c.name;
    ASSERT_EQ(t->beads.size(), c.beads) << c.name;
    EXPECT_EQ(t->beads[0].name, c.first_bead) << c.name;
  }
  EXPECT_FLOAT_EQ(builtin_molecule_template("mim")->molar_mass_g_mol, 97.14f);
  EXPECT_FLOAT_EQ(builtin_molecule_template("SW")->mapping_ratio, 3.0f);
}

TEST(MoleculeLibrary, SolventComponents) {
  SolventComponentFields w{"W"};
  auto r = resolve_solvent_components(w, {});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "W");
  EXPECT_FLOAT_EQ(r[0].mapping_ratio, 4.0f);
  // Without a value from the request W gets 4.0; a value that is set, like this 4.5, wins over it.
  w.mapping_ratio = 4.5f;
  EXPECT_FLOAT_EQ(resolve_solvent_components(w, {})[0].mapping_ratio, 4.5f);
  // A molecule's own numbers replace the request defaults.
  SolventComponentFields oct{"octanol"};
  r = resolve_solvent_components(oct, {});
  EXPECT_EQ(r[0].name, "OCO");
  EXPECT_FLOAT_EQ(r[0].mapping_ratio, 1.0f);
  EXPECT_FLOAT_EQ(r[0].molar_mass_g_mol, 130.23f);
  SolventComponentFields unknown{"my-solvent", 1.0f, 3.0f, 50.0f, 900.0f};
  // An unknown name is no error. It keeps its name and the numbers from the request and gets one
  // bead, named from its letters in upper case and cut to five: my-solvent, MYSOLVENT, MYSOL. A
  // name with nothing left after that, such as "--", falls back to SOL.
  r = resolve_solvent_components(unknown, {});
  EXPECT_EQ(r[0].name, "my-solvent");
  ASSERT_EQ(r[0].beads.size(), 1u);
  EXPECT_EQ(r[0].beads[0].name, "MYSOL");
  EXPECT_FLOAT_EQ(r[0].mapping_ratio, 3.0f);
  EXPECT_EQ(resolve_solvent_components(SolventComponentFields{"--"}, {})[0].beads[0].name, "SOL");
  // Species replace the policy; a zero charge takes the molecule's charge.
  const std::vector<SolventComponentFields> species{{"W", 2.0f}, {"BF4", 1.0f}};
  // The policy in w still carries its 4.5 mapping and is not added as a third component. A ratio
  // belongs to its species, and BF4, given without a charge, gets -1 from its template.
  r = resolve_solvent_components(w, species);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FLOAT_EQ(r[0].ratio, 2.0f);
  EXPECT_FLOAT_EQ(r[1].charge_e, -1.0f);
}

// What a residue name stands for among the builder's coarse-grained
// molecules, and which residues of a structure are such molecules.
TEST(CoarseGrainedResidues, BuilderNamesTellBeadsFromAtoms) {
  // Turns a missing result into an empty list, so that the comparisons below need no check of
  // their own.
  const auto beads = [](std::string_view r) {
    auto m = coarse_grained_residue_beads(r);
    return m ? m->beads : std::vector<std::string>{};
  };
  EXPECT_EQ(beads("W"), std::vector<std::string>{"W"});
  EXPECT_EQ(beads("POPC").front(), "NC3");
  EXPECT_EQ(beads("ALA"), (std::vector<std::string>{"BB", "SC1"}));
  // An ion goes by two bead names, and either may appear in a structure; the ion flag lets the
  // verdicts below treat it apart from other residues.
  EXPECT_EQ(beads("NA"), (std::vector<std::string>{"NA", "Na+"}));
  EXPECT_TRUE(coarse_grained_residue_beads("NA")->ion);
  for (std::string_view atomistic : {"SOL", "HOH", "WAT", "XK2", "", "   "})
    EXPECT_FALSE(coarse_grained_residue_beads(atomistic)) << atomistic;

  using Names = std::vector<std::string_view>;
  // Verdicts are read only after all residues have been added, because that of an ion depends on
  // its neighbours, including later ones.
  const auto verdicts = [](std::vector<std::pair<std::string_view, Names>> residues) {
    structure::CoarseGrainedResidues cg;
    for (const auto& [r, names] : residues) cg.add(r, names);
    return cg.verdicts();
  };
  using V = std::vector<std::uint8_t>;
  // An ion counts beside another coarse-grained residue, whatever its case.
  EXPECT_EQ(verdicts({{"NA", {"NA"}}, {"SOL", {"OW", "HW1", "HW2"}}}), (V{0, 0}));
  // The atoms need only be a subset of the beads: two of the twelve POPC beads are enough. NA
  // comes first and still gets 1, thanks to the W and POPC added after it.
  EXPECT_EQ(verdicts({{"NA", {"na+"}}, {"W", {"W"}}, {"POPC", {"NC3", "PO4"}}}), (V{1, 1, 1}));
  // Every atom must be a bead: an all-atom ALA or POPC is none.
  EXPECT_EQ(verdicts({{"ALA", {"N", "CA"}}, {"POPC", {"N", "C12"}}, {"ALA", {"BB", "SC1"}}}), (V{0, 0, 1}));
}

}  // namespace
}  // namespace kelm::cg::membrane_molecules_test
