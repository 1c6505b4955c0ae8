/*
 * Checks the molecule graph from its two sources, SMILES text and atom lists with bonds and
 * optional coordinates. The SMILES reader is tested in two stages: syntax errors, which
 * smiles_atom_count reports in the same words, and chemistry errors, which need the finished
 * graph. Atom and bond indices are compared directly, so the tests also fix the order: written
 * atoms first, hydrogens after them. Ring flags, ring search and aromatic perception from geometry
 * are checked on small rings with known answers.
 */
#include "kelm/cg/graph/molecule_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace molecule_graph_test {

using namespace kelm::cg;

namespace {

// A refused text is reported here and replaced by an empty graph, so the error is not
// dereferenced.
MoleculeGraph smiles(std::string_view s) {
  auto g = molecule_graph_from_smiles(s);
  EXPECT_TRUE(g) << s << ": " << (g ? "" : g.error());
  return g ? *g : MoleculeGraph{};
}

void expect_refused(std::string_view bad, std::string_view message) {
  auto g = molecule_graph_from_smiles(bad);
  ASSERT_FALSE(g) << bad;
  EXPECT_EQ(g.error(), "SMILES parse error: " + std::string(message)) << bad;
}

std::size_t count_order(const MoleculeGraph& g, BondOrder o) {
  std::size_t n = 0;
  for (const auto& b : g.bonds()) n += b.order == o;
  return n;
}

// In a regular hexagon the side equals the radius, so `bond` serves as both. z5 lifts the last
// atom alone out of the plane.
std::vector<std::array<float, 3>> hexagon(float bond, float z5 = 0.0f) {
  std::vector<std::array<float, 3>> p;
  for (int i = 0; i < 6; ++i) {
    double a = i * M_PI / 3.0;
    p.push_back({float(bond * std::cos(a)), float(bond * std::sin(a)), i == 5 ? z5 : 0.0f});
  }
  return p;
}

const std::vector<std::pair<std::uint64_t, std::uint64_t>> kRingBonds{{0, 1}, {1, 2}, {2, 3},
                                                                      {3, 4}, {4, 5}, {5, 0}};

}  // namespace

TEST(MoleculeGraph, BenzeneFromSmiles) {
  auto g = smiles("c1ccccc1");
  ASSERT_EQ(g.atoms().size(), 12u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(g.atoms()[i].symbol, "C");
    EXPECT_TRUE(g.atoms()[i].in_ring);
    // hydrogen_count holds the hydrogens written inside a bracket; implicit ones appear as atoms
    // instead, so it is 0 here although the carbon has one.
    EXPECT_EQ(g.atoms()[i].hydrogen_count, 0u);
  }
  for (int i = 6; i < 12; ++i) {
    EXPECT_EQ(g.atoms()[i].symbol, "H");
    EXPECT_FALSE(g.atoms()[i].in_ring);
    const auto& b = g.bonds()[i];  // hydrogens follow the six ring bonds
    EXPECT_EQ(b.first, static_cast<std::uint32_t>(i - 6));
    EXPECT_EQ(b.second, static_cast<std::uint32_t>(i));
    EXPECT_EQ(b.order, BondOrder::Single);
  }
  EXPECT_EQ(count_order(g, BondOrder::Aromatic), 6u);
  // Kekulé form: written orders stay
  auto k = smiles("C1=CC=CC=C1");
  EXPECT_EQ(count_order(k, BondOrder::Double), 3u);
  EXPECT_EQ(k.atoms().size(), 12u);
}

TEST(MoleculeGraph, AtomsChargesAndFragments) {
  struct Row {
    std::string smiles;
    std::size_t atoms;
    std::string first_symbol;
    int element;
    int charge;
    unsigned hcount;
  };
  // Of several disconnected parts the largest is kept, hydrogens counted: C.O and O.C both leave
  // methane, 5 atoms against water's 3. In the tie of [Na+].[Cl-] the later part stays. Elements
  // such as Si and Fe, and the wildcard, get the symbol X, but the element number still tells them
  // apart. An isotope label leaves no trace in the checked fields.
  const Row rows[] = {
      {"[NH4+]", 5, "N", 7, 1, 4},
      {"[Na+].[Cl-]", 1, "Cl", 17, -1, 0},
      {"C.O", 5, "C", 6, 0, 0},
      {"O.C", 5, "C", 6, 0, 0},
      {"BrC", 5, "Br", 35, 0, 0},
      {"IC", 5, "I", 53, 0, 0},
      {"[SiH4]", 5, "X", 14, 0, 4},
      {"*C", 5, "X", 0, 0, 0},
      {"CC(=O)O", 8, "C", 6, 0, 0},
      {"[O-]C(=O)C", 7, "O", 8, -1, 0},
      {"[13CH3]O", 6, "C", 6, 0, 3},
      {"[Fe+++]", 1, "X", 26, 3, 0},
      {"[C@@H](F)(Cl)Br", 5, "C", 6, 0, 1},
      {"c1cc[nH]c1", 10, "C", 6, 0, 0},
  };
  for (const auto& r : rows) {
    auto g = smiles(r.smiles);
    SCOPED_TRACE(r.smiles);
    ASSERT_EQ(g.atoms().size(), r.atoms);
    EXPECT_EQ(g.atoms()[0].symbol, r.first_symbol);
    EXPECT_EQ(g.atoms()[0].element, r.element);
    EXPECT_EQ(g.atoms()[0].formal_charge, r.charge);
    EXPECT_EQ(g.atoms()[0].hydrogen_count, r.hcount);
  }
  auto acid = smiles("CC(=O)O");
  EXPECT_EQ(count_order(acid, BondOrder::Double), 1u);
  // Bonds between written atoms keep the order of the text, so index 1 is the C=O bond.
  EXPECT_EQ(acid.bonds()[1].order, BondOrder::Double);
  auto triple = smiles("C#N");
  EXPECT_EQ(triple.bonds()[0].order, BondOrder::Triple);
  EXPECT_EQ(triple.atoms().size(), 3u);
}

TEST(MoleculeGraph, SmilesErrors) {
  // Positions are byte offsets from 0. An error found at the end reports the text length, as 4 for
  // C1CC. A duplicate ring bond is reported just past its digit: in C1C1 the digit is at 3 and the
  // message says 4. The last row is one above the largest 32-bit signed number, which is itself
  // accepted further down.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"C1CC", "unclosed ring bond 1 at position 4"},
      {"C)C", "unmatched ')' at position 1"},
      {"[Xx]", "unknown element in bracket atom at position 0"},
      {"C.", "'.' without a following atom at position 2"},
      {"", "no atoms at position 0"},
      {"C(C", "unclosed branch at position 3"},
      {"C%1", "'%' needs two digits at position 1"},
      {"[C", "unclosed '[' at position 0"},
      {"C==C", "unexpected bond '=' at position 2"},
      {"(C)", "branch without a preceding atom at position 0"},
      {"Cq", "unexpected character 'q' at position 1"},
      // A character outside ASCII is quoted whole (positions count bytes);
      // a stray byte is shown escaped, never split into the message.
      {"C\u00e9C", "unexpected character '\u00e9' at position 1"},
      {"CC\U0001F600", "unexpected character '\U0001F600' at position 2"},
      {"C\xff", "unexpected character '\\xFF' at position 1"},
      {"[CH4", "unclosed '[' at position 0"},
      {"C1C1", "ring bond 1 duplicates a bond at position 4"},
      {"C12CCCC12", "ring bond 2 duplicates a bond at position 9"},
      {"[C+99]", "formal charge out of range at position 0"},
      // Bracket fields past what any atom has, at the field's position.
      {"C[CH999]", "hydrogen count of more than one digit at position 4"},
      {"[1234C]", "isotope of more than three digits at position 1"},
      {"[C:99999999999]", "atom-map number above 2147483647 at position 3"},
      {"[C:2147483648]", "atom-map number above 2147483647 at position 3"},
  };
  for (auto [bad, message] : rows) {
    expect_refused(bad, message);
    // The atom count must refuse the same texts with the same message, so a caller may use either
    // one to check syntax.
    auto n = smiles_atom_count(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error(), "SMILES parse error: " + std::string(message));
  }
  // Atoms as written: bracket atoms, two-letter halogens, aromatic atoms
  // and every disconnected part count; the graph adds implicit hydrogens and
  // keeps the largest part only.
  for (const auto& [good, atoms, with_h] :
       {std::tuple<std::string_view, std::size_t, std::size_t>{"CC(=O)O", 4, 8},
        {"[Na+].[Cl-]", 2, 1},
        {"c1ccccc1Br", 7, 12},
        {"C1CCCC1C2CCCC2", 10, 28}}) {
    // In the last row ten ring carbons carry 18 hydrogens, which makes 28 atoms.
    EXPECT_EQ(smiles_atom_count(good), atoms) << good;
    EXPECT_EQ(molecule_graph_from_smiles(good)->atoms().size(), with_h) << good;
  }
}

// Text that parses but names no molecule.
TEST(MoleculeGraph, SmilesChemistryRefused) {
  // To kekulize, aromatic atoms that need a double bond are paired off with a neighbour. Five such
  // carbons in c1cccc1 form two pairs and leave one over, the last at byte 5. In c1ccccc1=O the
  // carbon bearing the oxygen already has its double bond, so again five remain.
  const std::pair<std::string_view, std::string_view> rows[] = {
      // What no element holds, at the atom's position.
      {"[C++++++++++]", "C cannot carry a charge of +10 at position 0"},
      {"CC(C)(C)(C)C",
       "C holds 5 bonds and hydrogens, more than the 4 its element holds at charge +0 at "
       "position 1"},
      {"[NH4]", "N holds 4 bonds and hydrogens, more than the 3 its element holds at charge +0 at "
                "position 0"},
      {"C[C-4]", "C holds 1 bonds and hydrogens, more than the 0 its element holds at charge -4 at "
                 "position 1"},
      {"ClCl(Cl)Cl", "Cl holds 3 bonds and hydrogens, more than the 1 its element holds at charge "
                     "+0 at position 2"},
      // Aromatic systems without a Kekule form: the first atom left unpaired.
      {"c1cccc1", "cannot kekulize the aromatic system at position 5"},
      {"Cc1cccc1C", "cannot kekulize the aromatic system at position 6"},
      {"c1ccccc1=O", "cannot kekulize the aromatic system at position 5"},
  };
  for (auto [bad, message] : rows) expect_refused(bad, message);
}

// Forms an element can hold and the Kekule forms of aromatic text stay
// readable as before: hypervalent nitrogen and halogen oxides written
// neutral, charged and hydrogen-bearing ring atoms, wildcards anywhere.
TEST(MoleculeGraph, SmilesChemistryAccepted) {
  // Some rows sit at the edge of what the error tests refuse: a three-digit isotope, the largest
  // atom-map number and a charge of +4 on carbon. In c1cc[nH]c1 the nitrogen needs no double bond,
  // so the four carbons pair off, unlike the five in c1cccc1.
  const std::pair<std::string_view, std::size_t> rows[] = {
      {"CN(=O)=O", 7},        {"O=n1ccccc1", 12},       {"CN=N#N", 7},
      {"OCl(=O)(=O)=O", 6},   {"FS(F)(F)(F)(F)F", 7},   {"F[P-](F)(F)(F)(F)F", 7},
      {"c1cc[nH]c1", 10},     {"C[n+]1ccccc1", 15},     {"[cH-]1cccc1", 10},
      {"c1ccc2ccccc2c1", 18}, {"c1ccc2cccc2cc1", 18},   {"Cn1cnc2c1c(=O)n(C)c(=O)n2C", 24},
      {"Cn1cccc1C", 16},      {"c1cc*cc1", 11},         {"*c1ccccc1", 12},
      {"[*]", 1},             {"[H+]", 1},              {"[Fe+++]", 1},
      {"[C:2147483647]", 1},  {"[999C]", 1},            {"[C+4]", 1},
      {"[O-2]", 1},
  };
  for (auto [text, atoms] : rows) {
    auto g = molecule_graph_from_smiles(text);
    ASSERT_TRUE(g) << text << ": " << g.error();
    EXPECT_EQ(g->atoms().size(), atoms) << text;
  }
  // The checks need the whole molecule: the atom count reads the text only.
  EXPECT_EQ(smiles_atom_count("c1cccc1"), 5u);
}

TEST(MoleculeGraph, RingFlagsAndRingSearch) {
  struct Row {
    std::string smiles;
    std::size_t ring_atoms;
  };
  // Rings of three, four and seven atoms leave in_ring unset, so a false flag does not mean that
  // the atom lies in a chain. Naphthalene counts its two shared atoms once, giving 10.
  const Row rows[] = {
      {"C1CC1", 0}, {"C1CCCCCC1", 0}, {"C1CCCC1", 5}, {"c1ccc2ccccc2c1", 10}, {"C1CCC1", 0}};
  for (const auto& r : rows) {
    auto g = smiles(r.smiles);
    std::size_t n = 0;
    for (const auto& a : g.atoms()) n += a.in_ring;
    EXPECT_EQ(n, r.ring_atoms) << r.smiles;
  }
  auto naph = smiles("c1ccc2ccccc2c1");
  auto rings = find_rings(naph, 6);
  ASSERT_EQ(rings.size(), 2u);  // the ten-atom perimeter is no ring
  for (const auto& r : rings) {
    EXPECT_EQ(r.size(), 6u);
    // A ring starts at its lowest atom index, which gives callers a fixed starting point.
    EXPECT_EQ(r.front(), *std::min_element(r.begin(), r.end()));
  }
  // neighbour order: bonds as first member newest first, then as second
  MoleculeGraph g;
  for (int i = 0; i < 4; ++i) g.add_atom({"C", 0, false, 6, 0});
  g.add_bond(1, 0, BondOrder::Single);
  g.add_bond(0, 2, BondOrder::Single);
  g.add_bond(0, 3, BondOrder::Single);
  // A bond from an atom to itself is listed once, not once for either end, so atom 0 gets four
  // neighbours from four bonds.
  g.add_bond(0, 0, BondOrder::Single);
  EXPECT_EQ(g.neighbors(0), (std::vector<std::uint32_t>{0, 3, 2, 1}));
}

TEST(MoleculeGraph, StructureGraphsAndAromaticPerception) {
  const std::vector<std::string> carbons(6, "C");
  auto aromatic = [&](const std::vector<std::string>& el,
                      const std::vector<std::array<float, 3>>& xyz,
                      std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds = kRingBonds) {
    auto g = molecule_graph_from_atoms(el, bonds, &xyz);
    return count_order(g, BondOrder::Aromatic);
  };
  // The same hexagon passes in angstrom and in nanometres (1.39 and 0.139), while 1.53, a single
  // C-C bond length, does not.
  EXPECT_EQ(aromatic(carbons, hexagon(1.39f)), 6u);
  EXPECT_EQ(aromatic(carbons, hexagon(0.139f)), 6u);
  EXPECT_EQ(aromatic(carbons, hexagon(1.53f)), 0u);
  // Lifting one atom by 0.2 stretches its bonds just to about 1.404, so it is the lost flatness
  // that rules the ring out.
  EXPECT_EQ(aromatic(carbons, hexagon(1.39f, 0.2f)), 0u);
  EXPECT_EQ(aromatic({"C", "C", "C", "O", "C", "C"}, hexagon(1.39f)), 0u);
  auto seventh = kRingBonds;
  // A bond across the ring, from atom 0 to atom 3, is enough to stop the perception although the
  // geometry is unchanged.
  seventh.emplace_back(0, 3);
  EXPECT_EQ(aromatic(carbons, hexagon(1.39f), seventh), 0u);
  auto pyridine = carbons;
  // Element text is read without regard to case or surrounding blanks, and a ring nitrogen is
  // allowed where the oxygen above was not.
  pyridine[2] = " n ";
  EXPECT_EQ(aromatic(pyridine, hexagon(1.39f)), 6u);

  // Five positions for six atoms: the geometry is left unused, so no bond becomes aromatic, but
  // the ring flag still follows from the bonds.
  auto short_coords = hexagon(1.39f);
  short_coords.pop_back();
  auto g = molecule_graph_from_atoms(carbons, kRingBonds, &short_coords);
  EXPECT_EQ(count_order(g, BondOrder::Aromatic), 0u);
  EXPECT_TRUE(g.atoms()[0].in_ring);

  // The bond to atom 7 points past the five atoms and is dropped without an error; the other one
  // stays.
  auto skipped = molecule_graph_from_atoms({"C", "C", "C", "C", "C"}, {{0, 1}, {3, 7}}, nullptr);
  EXPECT_EQ(skipped.bonds().size(), 1u);
  EXPECT_EQ(skipped.atoms()[0].symbol, "C");

  // an unknown element closes a ring only as its smallest atom
  auto ring_with = [&](std::size_t unknown_at) {
    std::vector<std::string> el(6, "C");
    el[unknown_at] = "Xx";
    return find_rings(molecule_graph_from_atoms(el, kRingBonds, nullptr), 6).size();
  };
  EXPECT_EQ(ring_with(0), 1u);
  EXPECT_EQ(ring_with(3), 0u);
}

TEST(MoleculeGraph, ElementTables) {
  EXPECT_EQ(element_atomic_number("  cl "), 17);
  EXPECT_EQ(element_atomic_number("Br"), 35);
  // Elements outside this table give 0, the same as an empty text, so the caller cannot tell the
  // two apart. The SMILES reader knows more elements: it gives 26 for [Fe+++].
  for (std::string_view s : {"Na", "Se", "X", ""}) EXPECT_EQ(element_atomic_number(s), 0) << s;
  EXPECT_EQ(element_symbol_for_number(17), "Cl");
  EXPECT_EQ(element_symbol_for_number(0), "X");
  // A number without a symbol in the table, such as 11, gives X just as 0 does, so turning numbers
  // into symbols loses information.
  EXPECT_EQ(element_symbol_for_number(11), "X");
}
}  // namespace molecule_graph_test
