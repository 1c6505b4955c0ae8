#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/system.hpp"
#include "sylo/core/water_sites.hpp"

namespace residue_bonds_test {

using namespace sylo::core;

namespace {

struct Atom {
  const char* name;
  const char* element;
  const char* resname;
  int resid;
  const char* chain = "A";
  Float4 at{0, 0, 0, 1};
};

System make(const std::vector<Atom>& atoms) {
  StringInterner s = string_interner_new();
  AtomTable t;
  for (const Atom& a : atoms) {
    t.name.push_back(s.intern_upper(a.name));
    t.resname.push_back(s.intern_upper(a.resname));
    t.resid.push_back(a.resid);
    t.chain.push_back(s.intern_upper(a.chain));
    t.element.push_back(s.intern_upper(a.element));
    t.mass.push_back(1.0f);
  }
  return system_new(std::move(t), std::move(s));
}

std::vector<Float4> places(const std::vector<Atom>& atoms) {
  std::vector<Float4> p;
  for (const Atom& a : atoms) p.push_back(a.at);
  return p;
}

using Bonds = std::vector<Bond>;

// A glycine's heavy atoms and amide H, ends far apart: the names alone.
std::vector<Atom> glycine(int resid, float x, const char* chain = "A") {
  return {{"N", "N", "GLY", resid, chain, {x, 0, 0, 1}},
          {"H", "H", "GLY", resid, chain, {x, 1, 0, 1}},
          {"CA", "C", "GLY", resid, chain, {x + 1.5f, 0, 0, 1}},
          {"C", "C", "GLY", resid, chain, {x + 3.0f, 0, 0, 1}},
          {"O", "O", "GLY", resid, chain, {x + 3.0f, 1.2f, 0, 1}}};
}

}  // namespace

TEST(ResidueBonds, NamesBondResiduesAndLinkAChainUntilATerRecordOrAChainChange) {
  std::vector<Atom> atoms = glycine(1, 0);
  for (const Atom& a : glycine(2, 4.3f)) atoms.push_back(a);  // C(1)-N(2) 1.3 Å
  System sys = make(atoms);
  const Bonds within = {{0, 1}, {0, 2}, {2, 3}, {3, 4}};
  Bonds chain = within;
  for (auto [a, b] : within) chain.emplace_back(a + 5, b + 5);
  chain.emplace_back(3, 5);
  std::sort(chain.begin(), chain.end());
  EXPECT_EQ(system_implied_bonds(sys, {}), chain);  // no positions needed
  // A TER record after residue 1 stops the chain, whatever the distance.
  sys.ter_after = {4};
  const std::vector<Float4> at = places(atoms);
  Bonds apart = chain;
  apart.erase(std::find(apart.begin(), apart.end(), Bond{3, 5}));
  EXPECT_EQ(system_implied_bonds(sys, at), apart);
  // A chain change joins only atoms within bonding distance.
  atoms = glycine(1, 0);
  for (const Atom& a : glycine(2, 4.3f, "B")) atoms.push_back(a);
  System two = make(atoms);
  EXPECT_EQ(system_implied_bonds(two, {}), apart);
  EXPECT_EQ(system_implied_bonds(two, places(atoms)), chain);
  // Within a chain too, positions join only what lies within bonding
  // distance (at the nearest image): a missing loop, or a mask's output
  // without TER, parts the chain; without positions the names link it.
  atoms = glycine(1, 0);
  for (const Atom& a : glycine(2, 24.0f)) atoms.push_back(a);  // C(1)-N(2) 21 Å
  System gap = make(atoms);
  EXPECT_EQ(system_implied_bonds(gap, {}), chain);
  EXPECT_EQ(system_implied_bonds(gap, places(atoms)), apart);
  EXPECT_EQ(system_molecules(gap, places(atoms)),
            (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
  gap.positions0_cell = std::array<float, 9>{22.7f, 0, 0, 0, 22.7f, 0, 0, 0, 22.7f};
  EXPECT_EQ(system_implied_bonds(gap, places(atoms)), chain);  // 1.7 Å across the face
  // A chain whose ends the atoms tell (an OXT, an amine) is not joined on.
  atoms = glycine(1, 0);
  atoms.push_back({"OXT", "O", "GLY", 1});
  for (const Atom& a : glycine(2, 4.3f)) atoms.push_back(a);
  const System ended = make(atoms);
  const Bonds got = system_implied_bonds(ended, {});
  EXPECT_TRUE(std::ranges::find(got, Bond{3, 5}) != got.end());  // C-OXT
  EXPECT_TRUE(std::ranges::find(got, Bond{3, 6}) == got.end());  // no C-N link
}

TEST(ResidueBonds, ResiduesOutOfOrderInTheFileLinkWhereTheyStand) {
  // Four glycines of one chain along x, each C 1.3 Å from the next N, read
  // in several file orders: the links of the ordered chain with positions,
  // those of file order without.
  std::vector<std::vector<Atom>> residue;
  for (int r = 0; r < 4; ++r) residue.push_back(glycine(r + 1, 4.3f * r));
  auto read = [&](const std::vector<int>& order, const std::vector<Atom>* extra = nullptr) {
    std::vector<Atom> atoms;
    for (int r : order) atoms.insert(atoms.end(), residue[r].begin(), residue[r].end());
    if (extra) atoms.insert(atoms.end(), extra->begin(), extra->end());
    return atoms;
  };
  // Bonds in the ordered file's atom numbers.
  auto ordered = [&](const std::vector<int>& order, const Bonds& bonds) {
    Bonds out;
    for (auto [a, b] : bonds) {
      const auto x = static_cast<std::uint32_t>(5 * order[a / 5] + a % 5);
      const auto y = static_cast<std::uint32_t>(5 * order[b / 5] + b % 5);
      out.emplace_back(std::min(x, y), std::max(x, y));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<Atom> chain = read({0, 1, 2, 3});
  const Bonds want = system_implied_bonds(make(chain), places(chain));
  ASSERT_EQ(want.size(), 4u * 4 + 3);
  // The first residue moved to the file's end leaves the last's tail and
  // its head unlinked, names linking them: the pair a cell might join.
  const std::vector<std::pair<std::vector<int>, std::optional<Bond>>> orders = {
      {{0, 2, 1, 3}, std::nullopt}, {{1, 0, 2, 3}, std::nullopt}, {{0, 2, 3, 1}, std::nullopt},
      {{3, 2, 1, 0}, std::nullopt}, {{1, 2, 3, 0}, Bond{13, 15}}};
  for (const auto& [order, unlinked] : orders) {
    const std::vector<Atom> atoms = read(order);
    const System sys = make(atoms);
    EXPECT_EQ(ordered(order, system_implied_bonds(sys, places(atoms))), want) << order[0] << order[1];
    EXPECT_EQ(system_molecules(sys, places(atoms)), std::vector<std::uint32_t>(20, 1));
    EXPECT_EQ(system_unlinked_chain_pair(sys, places(atoms), FrameBox::none()), unlinked);
    // Without positions, C of each residue to N of the next in the file.
    const Bonds names = system_implied_bonds(sys, {});
    for (std::uint32_t k = 0; k < 3; ++k)
      EXPECT_TRUE(std::ranges::find(names, Bond{5 * k + 3, 5 * k + 5}) != names.end());
  }
  // A residue moved to the file's end across a face of the cell: linked at
  // the nearest image; without the cell, cut twice, and the first link the
  // names make that the positions drop is of the residues next in the file.
  std::vector<Atom> atoms = read({0, 1, 3, 2});
  for (std::size_t a = 15; a < 20; ++a) atoms[a].at.x += 40.0f;
  System sys = make(atoms);
  sys.positions0_cell = std::array<float, 9>{40, 0, 0, 0, 40, 0, 0, 0, 40};
  EXPECT_EQ(ordered({0, 1, 3, 2}, system_implied_bonds(sys, places(atoms))), want);
  EXPECT_EQ(system_unlinked_chain_pair(sys, places(atoms), system_positions0_box(sys)), std::nullopt);
  sys.positions0_cell.reset();
  EXPECT_EQ(system_molecules(sys, places(atoms)),
            (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3}));
  EXPECT_EQ(system_unlinked_chain_pair(sys, places(atoms), FrameBox::none()), (Bond{8, 10}));
  EXPECT_EQ(system_unlinked_chain_pair(sys, {}, FrameBox::none()), std::nullopt);
  // Only a residue of the same chain and segment is linked so (chain B's
  // copy of residue 3 lies where chain A's would), and a TER record ends
  // the chain of the residue before it and starts one at the residue after.
  std::vector<Atom> other = residue[2];
  for (Atom& a : other) a.chain = "B";
  atoms = read({0, 1, 3}, &other);
  const Bonds mixed = system_implied_bonds(make(atoms), places(atoms));
  EXPECT_TRUE(std::ranges::find(mixed, Bond{8, 15}) == mixed.end());  // C(2) to N(3) of chain B
  EXPECT_TRUE(std::ranges::find(mixed, Bond{10, 18}) == mixed.end());  // C(3) of chain B to N(4)
  atoms = read({0, 2, 1, 3});
  System ter = make(atoms);
  ter.ter_after = {9};  // after residue 3, second in the file
  const Bonds cut = system_implied_bonds(ter, places(atoms));
  EXPECT_TRUE(std::ranges::find(cut, Bond{8, 15}) == cut.end());  // C(3) to N(4)
  EXPECT_TRUE(std::ranges::find(cut, Bond{3, 10}) == cut.end());  // C(1) to N(2)
  EXPECT_TRUE(std::ranges::find(cut, Bond{5, 13}) != cut.end());  // C(2) to N(3)
}

TEST(ResidueBonds, EachCopyOfAResidueOfCopiesIsAResidue) {
  // Two copies of a dipeptide 40 Å apart, each residue's copies merged into
  // one residue (as gemmi writes a tiled box whose copies share residue
  // numbers): GLY 1, GLY 1, GLY 2, GLY 2.
  std::vector<Atom> atoms;
  for (int resid : {1, 2})
    for (float shift : {0.0f, 40.0f})
      for (const Atom& a : glycine(resid, (resid - 1) * 4.3f + shift)) atoms.push_back(a);
  const System sys = make(atoms);
  Bonds want;
  for (std::uint32_t r = 0; r < 4; ++r)
    for (auto [a, b] : Bonds{{0, 1}, {0, 2}, {2, 3}, {3, 4}}) want.emplace_back(5 * r + a, 5 * r + b);
  want.emplace_back(3, 10);   // C of copy 1's GLY 1 to N of its GLY 2
  want.emplace_back(8, 15);   // and copy 2's
  std::sort(want.begin(), want.end());
  EXPECT_EQ(system_implied_bonds(sys, places(atoms)), want);
  EXPECT_EQ(system_implied_bonds(sys, {}), want);  // copy to copy by the names
  EXPECT_EQ(system_molecules(sys, places(atoms)),
            (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(ResidueBonds, HydrogensByTheirNamesAndListedBondsAddToTheImplied) {
  // Old PDB names (1HB), CHARMM's HT1-HT3 (on N here; on its cap's CAT
  // where the residue holds one), a nucleotide's H5' and H61, a water.
  const System sys = make({{"N", "N", "ALA", 1},      {"HT1", "H", "ALA", 1},
                           {"CA", "C", "ALA", 1},     {"CB", "C", "ALA", 1},
                           {"1HB", "H", "ALA", 1},    {"C", "C", "ALA", 1},
                           {"C5'", "C", "DA", 2},     {"H5''", "H", "DA", 2},
                           {"C6", "C", "DA", 2},      {"N6", "N", "DA", 2},
                           {"H61", "H", "DA", 2},     {"OW", "O", "SOL", 3},
                           {"HW1", "H", "SOL", 3},    {"HW2", "H", "SOL", 3},
                           {"NA", "NA", "NA", 4}});
  const Bonds got = system_implied_bonds(sys, {});
  for (Bond b : Bonds{{0, 1}, {2, 3}, {3, 4}, {6, 7}, {8, 9}, {9, 10}, {11, 12}, {11, 13}})
    EXPECT_TRUE(std::ranges::find(got, b) != got.end()) << b.first << "-" << b.second;
  EXPECT_TRUE(std::ranges::none_of(got, [](Bond b) { return b.second == 14; }));  // the ion

  // A partial list keeps its bonds, the implied ones join them; a complete
  // one is every bond.
  System listed = sys;
  const std::pair<std::size_t, std::size_t> metal[] = {{14, 11}};
  ASSERT_TRUE(system_set_bonds(listed, metal, {}));
  listed.bonds_partial = true;
  EXPECT_FALSE(system_bonds_complete(listed));
  EXPECT_EQ(system_bond_count(listed, 14, false), std::nullopt);  // the list does not tell
  const Bonds all = system_all_bonds(listed, {});
  EXPECT_EQ(all.size(), got.size() + 1);
  EXPECT_TRUE(std::ranges::find(all, Bond{11, 14}) != all.end());
  listed.bonds_partial = false;
  EXPECT_TRUE(system_bonds_complete(listed));
  EXPECT_EQ(system_all_bonds(listed, {}), listed.bonds);
  EXPECT_EQ(system_bond_count(listed, 14, false), 1u);
}

TEST(ResidueBonds, DistancesBondOnlyWhatNoNameTells) {
  // Two cysteines' SG 2.05 Å apart, a ligand C 1.5 Å from one of them and
  // its H nearest to it; a lysine's NZ 1.6 Å from a glycine's O (a close
  // contact of two standard residues) stays unbonded.
  const System sys = make({{"CB", "C", "CYS", 1, "A", {0, 0, 0, 1}},
                           {"SG", "S", "CYS", 1, "A", {1.8f, 0, 0, 1}},
                           {"CB", "C", "CYX", 2, "A", {5.65f, 0, 0, 1}},
                           {"SG", "S", "CYX", 2, "A", {3.85f, 0, 0, 1}},
                           {"C1", "C", "LIG", 3, "A", {1.8f, 1.8f, 0, 1}},
                           {"H1", "H", "LIG", 3, "A", {1.8f, 2.8f, 0, 1}},
                           {"NZ", "N", "LYS", 4, "B", {20, 0, 0, 1}},
                           {"O", "O", "GLY", 5, "C", {21.6f, 0, 0, 1}}});
  const Bonds names = system_implied_bonds(sys, {});
  EXPECT_EQ(names, (Bonds{{0, 1}, {2, 3}}));
  const std::vector<Float4> p = {{0, 0, 0, 1},      {1.8f, 0, 0, 1},    {5.65f, 0, 0, 1},
                                 {3.85f, 0, 0, 1},  {1.8f, 1.8f, 0, 1}, {1.8f, 2.8f, 0, 1},
                                 {20, 0, 0, 1},     {21.6f, 0, 0, 1}};
  EXPECT_EQ(system_implied_bonds(sys, p), (Bonds{{0, 1}, {1, 3}, {1, 4}, {2, 3}, {4, 5}}));
  EXPECT_EQ(bond_components(sys.n_atoms(), system_implied_bonds(sys, p)),
            (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1, 2, 3}));
}

TEST(ResidueBonds, AThiolIsNoDisulfideAndASiteOfNoElementOrMassGoesWithItsAtom) {
  // Two cysteines' SG 2.05 Å apart, each carrying its H (named HG, or of
  // a name the table lacks and bonded by distance, or listed); a Drude
  // particle 0.05 Å from the first SG and a lone pair by the second, of no
  // element and no mass.
  std::vector<Atom> atoms = {{"CB", "C", "CYS", 1, "A", {0, 0, 0, 1}},
                             {"SG", "S", "CYS", 1, "A", {1.8f, 0, 0, 1}},
                             {"HG", "H", "CYS", 1, "A", {1.8f, -1.34f, 0, 1}},
                             {"DSG", "", "CYS", 1, "A", {1.85f, 0, 0, 1}},
                             {"CB", "C", "CYS", 2, "B", {5.65f, 0, 0, 1}},
                             {"SG", "S", "CYS", 2, "B", {3.85f, 0, 0, 1}},
                             {"HX", "H", "CYS", 2, "B", {3.85f, 1.34f, 0, 1}},
                             {"LP1", "", "CYS", 2, "B", {3.85f, 0, 0.4f, 1}}};
  System sys = make(atoms);
  sys.atoms.mass[3] = sys.atoms.mass[7] = 0.0f;
  EXPECT_TRUE(massless_site(sys, 3) && massless_site(sys, 7) && !massless_site(sys, 2));
  const std::vector<Float4> p = places(atoms);
  // The sites go with their nearest atoms alone, and no H is bonded to them.
  EXPECT_EQ(system_implied_bonds(sys, p), (Bonds{{0, 1}, {1, 2}, {1, 3}, {4, 5}, {5, 6}, {5, 7}}));
  // The second H listed (under a name no table has) and not placed by
  // distance: still a thiol's.
  atoms[6].at = {30, 30, 30, 1};
  System listed = make(atoms);
  listed.atoms.mass[3] = listed.atoms.mass[7] = 0.0f;
  const std::vector<std::pair<std::size_t, std::size_t>> hx = {{5, 6}};
  ASSERT_TRUE(system_set_bonds(listed, hx, {}));
  listed.bonds_partial = true;
  EXPECT_EQ(system_all_bonds(listed, places(atoms)),
            (Bonds{{0, 1}, {1, 2}, {1, 3}, {4, 5}, {5, 6}, {5, 7}}));
  // Without their hydrogens the two SG make a disulfide.
  System bare = make({atoms[0], atoms[1], atoms[4], atoms[5]});
  EXPECT_EQ(system_implied_bonds(bare, places({atoms[0], atoms[1], atoms[4], atoms[5]})),
            (Bonds{{0, 1}, {1, 3}, {2, 3}}));
}

TEST(ResidueBonds, DistancesAtTheNearestImageOfTheCell) {
  // Around a corner of the cell: two waters of one residue, a ligand's C-C
  // and C-H, and a disulfide, each straddling a face once wrapped.
  const std::vector<Atom> atoms = {
      {"O", "O", "HOH", 1, "A", {0.3f, 0.4f, 0.5f, 1}},
      {"O", "O", "HOH", 1, "A", {3.3f, 0.4f, 0.5f, 1}},
      {"H1", "H", "HOH", 1, "A", {-0.6f, 0.7f, 0.5f, 1}},
      {"H2", "H", "HOH", 1, "A", {0.4f, -0.5f, 0.6f, 1}},
      {"H1", "H", "HOH", 1, "A", {4.2f, 0.7f, 0.5f, 1}},
      {"H2", "H", "HOH", 1, "A", {3.2f, -0.5f, 0.6f, 1}},
      {"C1", "C", "LIG", 2, "A", {0.5f, 4.0f, 0.6f, 1}},
      {"C2", "C", "LIG", 2, "A", {-0.9f, 4.3f, 0.3f, 1}},
      {"H3", "H", "LIG", 2, "A", {-1.1f, 4.4f, -0.7f, 1}},
      {"CB", "C", "CYS", 3, "A", {5.0f, 5.0f, 1.2f, 1}},
      {"SG", "S", "CYS", 3, "A", {5.0f, 5.0f, -0.4f, 1}},
      {"SG", "S", "CYS", 4, "B", {5.3f, 5.2f, -2.4f, 1}},
      {"CB", "C", "CYS", 4, "B", {5.3f, 6.0f, -3.9f, 1}}};
  const std::vector<Float4> whole = places(atoms);
  System sys = make(atoms);
  const Bonds want = system_implied_bonds(sys, whole);
  EXPECT_EQ(want.size(), 9u);  // 4 O-H, C-C, C-H, two CB-SG and S-S
  const float c70 = std::cos(70.0f * 3.14159265f / 180.0f), s70 = std::sin(70.0f * 3.14159265f / 180.0f);
  for (const std::array<float, 9>& rows :
       {std::array<float, 9>{20, 0, 0, 0, 20, 0, 0, 0, 20},
        std::array<float, 9>{20, 0, 0, 20 * c70, 20 * s70, 0, 1.5f, -2.0f, 18}}) {
    // Every atom into the cell by its fractions.
    std::vector<Float4> wrapped = whole;
    const FrameBox cell = FrameBox::triclinic(rows);
    auto m = box_cell_matrices(cell);
    ASSERT_TRUE(m);
    for (Float4& p : wrapped) {
      double f[3];
      for (int i = 0; i < 3; ++i) {
        f[i] = p.x * m->h_inv[0][i] + p.y * m->h_inv[1][i] + p.z * m->h_inv[2][i];
        f[i] -= std::floor(f[i]);
      }
      p.x = static_cast<float>(f[0] * rows[0] + f[1] * rows[3] + f[2] * rows[6]);
      p.y = static_cast<float>(f[0] * rows[1] + f[1] * rows[4] + f[2] * rows[7]);
      p.z = static_cast<float>(f[0] * rows[2] + f[1] * rows[5] + f[2] * rows[8]);
    }
    EXPECT_EQ(system_implied_bonds(sys, wrapped, cell), want) << rows[3];
    std::vector<Float4> lost = wrapped;
    lost[7].x = std::numeric_limits<float>::quiet_NaN();  // C2: no distance reaches it
    for (auto [i, j] : system_implied_bonds(sys, lost, cell)) EXPECT_TRUE(i != 7 && j != 7);
    EXPECT_LT(system_implied_bonds(sys, wrapped).size(), want.size());  // no cell: cut
    sys.positions0_cell = rows;  // the system's own cell serves the same
    EXPECT_EQ(system_implied_bonds(sys, wrapped), want);
    EXPECT_EQ(system_molecules(sys, wrapped),
              (std::vector<std::uint32_t>{1, 2, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4}));
    sys.positions0_cell.reset();
  }
  // A water's extra site of no element joins its molecule, unbonded.
  const System tip4p = make({{"OW", "O", "SOL", 1},
                             {"HW1", "H", "SOL", 1},
                             {"HW2", "H", "SOL", 1},
                             {"MW", "", "SOL", 1},
                             {"NA", "NA", "NA", 2}});
  EXPECT_EQ(system_implied_bonds(tip4p, {}), (Bonds{{0, 1}, {0, 2}}));
  EXPECT_EQ(system_molecules(tip4p, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 2}));
}

TEST(ResidueBonds, NoHydrogenIsBondedToASite) {
  // Sites of no element (or X) and no mass that sit nearer the hydrogens
  // than their O does and read as oxygen by name: SWM4-NDP's DOH2 and OM,
  // CHARMM's TIP4P OM; a Drude particle on a ligand's carbon beside its
  // hydrogen.
  const std::vector<Atom> swm4 = {
      {"O", "", "HOH", 1, "A", {0, 0, 0, 1}},         {"H1", "", "HOH", 1, "A", {0.76f, 0.59f, 0, 1}},
      {"H2", "", "HOH", 1, "A", {-0.76f, 0.59f, 0, 1}}, {"DOH2", "", "HOH", 1, "A", {0, 0.05f, 0.1f, 1}},
      {"OM", "", "HOH", 1, "A", {0, 0.24f, 0, 1}},    {"OH2", "", "TIP4", 2, "A", {5, 0, 0, 1}},
      {"H1", "", "TIP4", 2, "A", {5.76f, 0.59f, 0, 1}}, {"H2", "", "TIP4", 2, "A", {4.24f, 0.59f, 0, 1}},
      {"OM", "", "TIP4", 2, "A", {5, 0.15f, 0, 1}},   {"C1", "C", "LIG", 3, "A", {10, 0, 0, 1}},
      {"H11", "H", "LIG", 3, "A", {10, 1.09f, 0, 1}}, {"DC1", "", "LIG", 3, "A", {10, 0.3f, 0, 1}}};
  System sys = make(swm4);
  for (std::size_t site : {3, 4, 8, 11}) sys.atoms.mass[site] = 0.0f;
  sys.atoms.element[8] = sys.strings.intern_upper("X");  // gemmi's mmCIF: unknown
  for (const std::vector<Float4>& at : {places(swm4), std::vector<Float4>{}}) {
    const Bonds got = system_implied_bonds(sys, at);
    for (Bond b : Bonds{{0, 1}, {0, 2}, {5, 6}, {5, 7}})
      EXPECT_TRUE(std::ranges::find(got, b) != got.end()) << b.first << "-" << b.second;
    auto site = [](std::uint32_t a) { return a == 3 || a == 4 || a == 8 || a == 11; };
    for (auto [i, j] : got)
      EXPECT_FALSE((site(i) && atom_symbol(sys, j) == "H") || (site(j) && atom_symbol(sys, i) == "H"))
          << i << "-" << j;
    EXPECT_EQ(water_part(sys, 4), WaterPart::Site);
  }
  EXPECT_EQ(system_molecules(sys, places(swm4)),
            (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3}));
  // Two SWM4-NDP waters laid out in one residue: by layout, one each.
  std::vector<Atom> two(swm4.begin(), swm4.begin() + 5);
  for (std::size_t k = 0; k < 5; ++k) {
    Atom a = swm4[k];
    a.at.x += 3.0f;
    two.push_back(a);
  }
  System pair = make(two);
  for (std::size_t site : {3, 4, 8, 9}) pair.atoms.mass[site] = 0.0f;
  for (const std::vector<Float4>& at : {places(two), std::vector<Float4>{}})
    EXPECT_EQ(system_molecules(pair, at),
              (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 2}));
}

TEST(ResidueBonds, SitesJoinTheirHostWhateverTheBondList) {
  // A full bond list that names no site: a TIP4P's MW (its element column
  // O, as writers filling it from the name give it), a ligand's Drude
  // particle and lone pair. With positions each goes with the atom it sits
  // on; without, the Drude particle with its host by name (in any case),
  // the lone pair with the atom before it.
  const std::vector<Atom> atoms = {
      {"OW", "O", "SOL", 1, "A", {0, 0, 0, 1}},        {"HW1", "H", "SOL", 1, "A", {0.76f, 0.59f, 0, 1}},
      {"HW2", "H", "SOL", 1, "A", {-0.76f, 0.59f, 0, 1}}, {"MW", "O", "SOL", 1, "A", {0, 0.15f, 0, 1}},
      {"C1", "C", "LIG", 2, "A", {5, 0, 0, 1}},        {"Cl1", "CL", "LIG", 2, "A", {6.75f, 0, 0, 1}},
      {"LP1", "", "LIG", 2, "A", {8.3f, 0, 0, 1}},     {"dc1", "", "LIG", 2, "A", {5, 0.1f, 0, 1}}};
  System sys = make(atoms);
  sys.atoms.name[7] = sys.strings.intern("dc1");
  for (std::size_t site : {6, 7}) sys.atoms.mass[site] = 0.0f;
  ASSERT_TRUE(system_set_bonds(sys, std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}, {4, 5}}, {}));
  EXPECT_EQ(system_clear_named_water_sites(sys), 1u);
  EXPECT_EQ(sys.atoms.mass[3], 0.0f);
  EXPECT_TRUE(sys.text_or_empty(sys.atoms.element[3]).empty());
  EXPECT_EQ(system_molecules(sys, places(atoms)), (std::vector<std::uint32_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(system_molecules(sys, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  // The site's O column kept (a table's, before the clearing): its name
  // still makes it a site of its water, not a second O.
  System kept = make(atoms);
  ASSERT_TRUE(system_set_bonds(kept, std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 2}}, {}));
  kept.bonds_partial = true;
  EXPECT_EQ(system_molecules(kept, {})[3], 1u);
  EXPECT_EQ(system_molecules(kept, places(atoms))[3], 1u);
}

TEST(ResidueBonds, IonsInContactBondNothing) {
  // Ion residues with dummy atoms, a Na+ Cl- pair 2.8 A apart: two
  // molecules, each dummy with its own ion.
  const std::vector<Atom> atoms = {
      {"NA", "NA", "NA", 1, "A", {0, 0, 0, 1}},     {"Du1", "H", "NA", 1, "A", {0.9f, 0.6f, 0, 1}},
      {"CL", "CL", "CL", 2, "A", {2.8f, 0, 0, 1}},  {"Du1", "H", "CL", 2, "A", {3.7f, 0.6f, 0, 1}}};
  EXPECT_EQ(system_molecules(make(atoms), places(atoms)), (std::vector<std::uint32_t>{1, 1, 2, 2}));
}

}  // namespace residue_bonds_test

namespace residue_bonds_test {

using namespace sylo::core;

TEST(ResidueBonds, SymbolsReadTwoLetterElementsWhereTheResidueSaysSo) {
  struct Case {
    const char* name;
    const char* element;
    const char* resname;
    bool lone;  // the residue's only atom
    const char* symbol;
  };
  const Case cases[] = {
      {"CA", "", "ALA", false, "C"},  {"HG", "", "SER", false, "H"},  {"NE", "", "ARG", false, "N"},
      {"CA", "", "CA", true, "CA"},   {"CA", "", "LIG", false, "C"},  {"CA", "", "LIG", true, "CA"},
      {"SE", "", "MSE", false, "SE"}, {"HG1", "", "MSE", false, "H"}, {"FE", "", "HEM", false, "FE"},
      {"NA", "", "HEM", false, "N"},  {"NA", "", "NA+", true, "NA"},  {"SOD", "", "SOD", true, "NA"},
      {"ZN", "", "ZN", true, "ZN"},   {"BR1", "", "LIG", false, "BR"}, {"CL2", "", "LIG", false, "CL"},
      {"1HB", "", "ALA", false, "H"}, {"X1", "Fe", "LIG", false, "FE"}, {"D1", "D", "LIG", false, "H"},
      {"CA", "CA", "ALA", false, "CA"}, {"SI1", "", "LIG", false, "SI"}, {"AU", "", "LIG", false, "AU"},
      {"foo", "", "LIG", false, "X"},   {"MW", "", "SOL", false, ""},    {"OM", "", "HOH", false, ""}};
  for (const Case& c : cases) {
    std::vector<Atom> atoms = {{c.name, c.element, c.resname, 1}};
    if (!c.lone) atoms.push_back({"C9", "", c.resname, 1});
    EXPECT_EQ(atom_symbol(make(atoms), 0), c.symbol) << c.name << " in " << c.resname;
  }
  // One radius table: the metals and halogens their own.
  EXPECT_DOUBLE_EQ(covalent_radius("C"), 0.76);
  EXPECT_DOUBLE_EQ(covalent_radius("I"), 1.39);
  EXPECT_DOUBLE_EQ(covalent_radius("FE"), 1.32);
  EXPECT_DOUBLE_EQ(covalent_radius("MG"), 1.3);
  EXPECT_DOUBLE_EQ(covalent_radius("Z"), 0.77);
  EXPECT_DOUBLE_EQ(covalent_radius(""), 0.77);
  EXPECT_DOUBLE_EQ(*covalent_radius_of_element(" cm "), 1.69);
  EXPECT_DOUBLE_EQ(*covalent_radius_of_element("d"), 0.31);
  EXPECT_FALSE(covalent_radius_of_element("Bk"));

  // A ligand's C-I bond (2.1 Å), with or without the element column; the
  // heme iron bonds its nitrogens (2.0 Å) as carbon's radius would not.
  for (const char* e : {"I", ""}) {
    const std::vector<Atom> iodo = {{"C1", "C", "LIG", 1, "A", {0, 0, 0, 1}},
                                    {"I1", e, "LIG", 1, "A", {2.1f, 0, 0, 1}}};
    EXPECT_EQ(system_implied_bonds(make(iodo), places(iodo)), (Bonds{{0, 1}})) << e;
  }
  const std::vector<Atom> heme = {{"FE", "", "HEM", 1, "A", {0, 0, 0, 1}},
                                  {"NA", "", "HEM", 1, "A", {2.0f, 0, 0, 1}},
                                  {"NB", "", "HEM", 1, "A", {0, 2.0f, 0, 1}}};
  EXPECT_EQ(system_implied_bonds(make(heme), places(heme)), (Bonds{{0, 1}, {0, 2}}));
}

TEST(ResidueBonds, OneRuleSplitsTheWatersOfOneResidue) {
  using P = WaterPart;
  constexpr std::uint32_t none = kNoWaterOxygen;
  // By layout: molecules one after another, one O and at most two H each.
  EXPECT_EQ(water_layout(std::vector<P>{P::Oxygen, P::Hydrogen, P::Hydrogen, P::Site, P::Hydrogen,
                                        P::Oxygen, P::Hydrogen, P::Site}),
            (std::vector<std::uint32_t>{0, 0, 0, 0, 5, 5, 5, 5}));
  for (const std::vector<P>& other :
       {std::vector<P>{P::Oxygen, P::Oxygen, P::Hydrogen, P::Hydrogen, P::Hydrogen, P::Hydrogen},
        std::vector<P>{P::Oxygen, P::Hydrogen, P::Hydrogen, P::Hydrogen},
        std::vector<P>{P::Oxygen, P::Hydrogen, P::Other}})
    EXPECT_FALSE(water_layout(other));
  // By position: nearest pairs first, two H to an O, none beyond reach; a
  // site is not counted against an O's hydrogens.
  const std::vector<P> parts = {P::Oxygen, P::Oxygen, P::Hydrogen, P::Hydrogen,
                                P::Hydrogen, P::Site,   P::Hydrogen};
  const std::vector<WaterContact> contacts = {
      {0.90, 2, 0}, {0.92, 3, 0}, {0.95, 4, 0}, {1.20, 4, 1}, {0.1, 5, 0}, {1.35 * 1.35, 6, 1}};
  EXPECT_EQ(water_pairs(parts, contacts), (std::vector<std::uint32_t>{0, 1, 0, 0, 1, 0, none}));

  // The implied bonds follow it: all O first, split by where the atoms lie;
  // laid out water by water, by the names alone.
  const std::vector<Atom> first = {
      {"OW", "O", "SOL", 1, "A", {0, 0, 0, 1}},       {"OW", "O", "SOL", 1, "A", {3, 0, 0, 1}},
      {"HW1", "H", "SOL", 1, "A", {0.96f, 0, 0, 1}},  {"HW2", "H", "SOL", 1, "A", {-0.24f, 0.93f, 0, 1}},
      {"HW1", "H", "SOL", 1, "A", {3.96f, 0, 0, 1}},  {"HW2", "H", "SOL", 1, "A", {2.76f, 0.93f, 0, 1}}};
  EXPECT_EQ(system_implied_bonds(make(first), places(first)), (Bonds{{0, 2}, {0, 3}, {1, 4}, {1, 5}}));
  EXPECT_TRUE(system_implied_bonds(make(first), {}).empty());
  const std::vector<Atom> laid = {{"OW", "O", "SOL", 1}, {"HW1", "H", "SOL", 1}, {"HW2", "H", "SOL", 1},
                                  {"OW", "O", "SOL", 1}, {"HW1", "H", "SOL", 1}, {"HW2", "H", "SOL", 1}};
  EXPECT_EQ(system_implied_bonds(make(laid), {}), (Bonds{{0, 1}, {0, 2}, {3, 4}, {3, 5}}));
  // The one list of water names holds the force fields' own (CHARMM's TP3M).
  for (const char* name : {"TP3M", "HO4", "T4E", "SWM4", "TIP"}) EXPECT_TRUE(is_water_residue_name(name));
  EXPECT_FALSE(is_water_residue_name("HOHX"));
}

}  // namespace residue_bonds_test
