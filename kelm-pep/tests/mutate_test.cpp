/*
 * Checks two ways of changing a finished structure: swapping one residue's side chain and pairing
 * cysteines into disulfide bonds. A mutation goes from text to a spec of source, position and
 * target, then finds the residue, compares its kind with the source, and rebuilds the side chain
 * on the backbone atoms already there. Failed single mutations are compared with a copy to show
 * that nothing was changed. The disulfide tests place bare SG atoms at chosen points so that
 * distance alone decides the pairing.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kelm/pep/build.hpp"
#include "kelm/pep/mutate.hpp"

namespace mutate_test {

using namespace kelm::pep;
using namespace pep_test;
using K = ResidueKind;

namespace {

PepStructure seq(const char* s) { return *pep_build_sequence(s); }

std::vector<std::string> names(const PepResidue& r) {
  std::vector<std::string> out;
  for (const auto& a : r.atoms) out.push_back(a.name);
  return out;
}

}  // namespace

// The first character is the source, the last the target, and all between them the position. Outer
// white space is trimmed first, the wide blank U+3000 included, but a blank inside the number is
// an error. Position 0 parses here and is refused only when the mutation is applied.
TEST(PepMutation, Parse) {
  for (const char* t : {"A10G", " A10G\t", "A+10G",
                        "\xE3\x80\x80"
                        "A10G"})
    EXPECT_EQ(pep_parse_mutation(t), (MutationSpec{K::ALA, 10, K::GLY})) << t;
  EXPECT_EQ(pep_parse_mutation("A0G"), (MutationSpec{K::ALA, 0, K::GLY}));
  // This is 2^64 - 1, the largest position that fits. The table below holds the next number up,
  // which must give an error and not wrap round to 0.
  EXPECT_EQ(pep_parse_mutation("W18446744073709551615Y")->position, 18446744073709551615ull);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a10G", "unknown source amino acid 'a'"},
      {"A10X", "unknown target amino acid 'X'"},
      {"B10A", "unknown source amino acid 'B'"},
      {"\xC3\xA9"
       "1A",
       "unknown source amino acid '\xC3\xA9'"},
      {"AG", "mutation spec too short: 'AG'"},
      {"  AG ", "mutation spec too short: 'AG'"},
      {"", "mutation spec too short: ''"},
      {"AAG", "invalid position in mutation spec: 'A'"},
      {"A-1G", "invalid position in mutation spec: '-1'"},
      {"A1 0G", "invalid position in mutation spec: '1 0'"},
      {"A+G", "invalid position in mutation spec: '+'"},
      {"A18446744073709551616G", "invalid position in mutation spec: '18446744073709551616'"},
  };
  for (const Case& c : cases) {
    auto r = pep_parse_mutation(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(PepMutation, Apply) {
  PepStructure s = seq("AAA");
  pep_add_oxt(s);
  const PepResidue before = s.chains[0].residues[2];
  ASSERT_TRUE(pep_apply_mutation(s, K::ALA, 3, K::GLY));
  // CB goes, while the backbone and OXT stay, and the atoms that stay are not moved.
  EXPECT_EQ(names(s.chains[0].residues[2]), (std::vector<std::string>{"N", "CA", "C", "O", "OXT"}));
  EXPECT_EQ(s.chains[0].residues[2].atoms[0], before.atoms[0]);
  ASSERT_TRUE(pep_apply_mutation(s, K::GLY, 3, K::SER));
  const PepResidue& ser = s.chains[0].residues[2];
  // New side-chain atoms are put at the end, after OXT, so code that reads this residue must find
  // atoms by name and not by index.
  EXPECT_EQ(names(ser), (std::vector<std::string>{"N", "CA", "C", "O", "OXT", "CB", "OG"}));
  EXPECT_EQ(ser.kind, K::SER);
  // The side chain takes its angles from the serine template, not from the alanine that was there
  // before.
  EXPECT_NEAR(dihedral(pos(ser, "N"), pos(ser, "CA"), pos(ser, "CB"), pos(ser, "OG")), -63.3, 1e-9);
  EXPECT_EQ(ser.resid, 3);

  struct Case {
    K source;
    std::uint64_t position;
    K target;
    const char* want;
  } cases[] = {
      {K::ALA, 3, K::SER, "mutation at position 3: expected ALA but found SER"},
      {K::ALA, 0, K::GLY, "position 0 out of range (1..=3)"},
      {K::ALA, 4, K::GLY, "position 4 out of range (1..=3)"},
  };
  for (const Case& c : cases) {
    // Works on a copy, because residue 3 of s is SER by now and each case must start from that
    // same state.
    PepStructure copy = s;
    auto r = pep_apply_mutation(copy, c.source, c.position, c.target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(copy, s);
  }
}

// A position is a 1-based count of residues that are not caps, taken through the chains in order.
// With ACE, ALA, GLY, NME, position 1 is the ALA at index 1, and the upper limit is 2, not 4.
TEST(PepMutation, PositionsSkipCapsAndRunAcrossChains) {
  PepStructure s = seq("AG");
  PepResidue ace, nme;
  ace.kind = K::ACE;
  nme.kind = K::NME;
  auto& r = s.chains[0].residues;
  r.insert(r.begin(), ace);
  r.push_back(nme);
  PepStructure t = s;
  EXPECT_EQ(pep_apply_mutation(t, K::GLY, 3, K::ALA).error(), "position 3 out of range (1..=2)");
  ASSERT_TRUE(pep_apply_mutation(t, K::ALA, 1, K::VAL));
  EXPECT_EQ(t.chains[0].residues[1].kind, K::VAL);

  auto two =
      pep_build_chains(std::vector<ChainRequest>{{*pep_parse_three_letter("ALA-ALA-ALA"), U'A', {}},
                                                 {*pep_parse_three_letter("GLY-ALA"), U'B', {}}});
  // Chain A holds three residues, so position 4 is the first residue of chain B.
  ASSERT_TRUE(pep_apply_mutation(*two, K::GLY, 4, K::ALA));
  EXPECT_EQ(two->chains[1].residues[0].kind, K::ALA);
}

TEST(PepMutation, VariantsAndSpecialFormsAreDropped) {
  auto s = *pep_build_residues(*pep_parse_three_letter("ALA-HID-CYX-MSE"));
  // The source is compared by kind alone, so a residue shown as HID matches HIS. CYX matches CYS
  // and MSE matches MET in the same way.
  ASSERT_TRUE(pep_apply_mutation(s, K::HIS, 2, K::ALA));
  ASSERT_TRUE(pep_apply_mutation(s, K::CYS, 3, K::ALA));
  ASSERT_TRUE(pep_apply_mutation(s, K::MET, 4, K::ALA));
  for (int i = 1; i < 4; ++i) {
    const PepResidue& r = s.chains[0].residues[i];
    EXPECT_EQ(pep_residue_display_name(r), "ALA");
    EXPECT_FALSE(r.variant);
    EXPECT_FALSE(r.special);
  }
}

TEST(PepMutation, ReadResiduesMissingAtomsOrOutOfOrder) {
  PepStructure s = seq("A");
  auto& atoms = s.chains[0].residues[0].atoms;
  // Puts CA before N. The rebuilt residue lists the backbone in the usual order again, so the
  // order of the input does not matter.
  std::swap(atoms[0], atoms[1]);  // CA, N, C, O, CB
  PepStructure t = s;
  ASSERT_TRUE(pep_apply_mutation(t, K::ALA, 1, K::SER));
  EXPECT_EQ(names(t.chains[0].residues[0]),
            (std::vector<std::string>{"N", "CA", "C", "O", "CB", "OG"}));
  std::erase_if(atoms, [](const PepAtom& a) { return a.name == "N"; });
  t = s;
  // SER needs N as a reference for its side chain, so the mutation fails and the residue must stay
  // whole. GLY has no side chain to place, so the same residue without N can still become GLY.
  EXPECT_EQ(pep_apply_mutation(t, K::ALA, 1, K::SER).error(),
            "missing parent atom 'N' during mutation");
  EXPECT_EQ(t, s);
  ASSERT_TRUE(pep_apply_mutation(t, K::ALA, 1, K::GLY));
  EXPECT_EQ(names(t.chains[0].residues[0]), (std::vector<std::string>{"CA", "C", "O"}));
}

TEST(PepMutation, ListStopsAtFirstError) {
  PepStructure s = seq("AAA");
  // Each entry sees the result of the one before: A3G turns residue 3 into GLY, which is why G3S
  // then matches.
  std::vector<std::string> ok{"A3G", "G3S"};
  ASSERT_TRUE(pep_apply_mutations(s, ok));
  EXPECT_EQ(s.chains[0].residues[2].kind, K::SER);
  PepStructure t = seq("AAA");
  // Both entries expect ALA at position 3, but the first has already made it GLY, so the second
  // fails.
  std::vector<std::string> bad{"A3G", "A3S"};
  EXPECT_EQ(pep_apply_mutations(t, bad).error(),
            "mutation at position 3: expected ALA but found GLY");
}

namespace {

// Cysteine residues whose SG atoms sit at the given points.
PepStructure cysteines(std::initializer_list<Vec3> sgs,
                       std::initializer_list<char32_t> chains = {}) {
  PepStructure s;
  int resid = 1;
  auto chain_it = chains.begin();
  for (const Vec3& p : sgs) {
    // Once the list of chain IDs runs out, the rest go to 'A'. A new chain is opened when the ID
    // differs from that of the last chain.
    char32_t id = chain_it != chains.end() ? *chain_it++ : U'A';
    if (s.chains.empty() || s.chains.back().id != id) s.chains.push_back(PepChain{{}, id});
    PepResidue r;
    r.kind = K::CYS;
    r.resid = resid++;
    r.atoms = {pep_new_atom("CB", "C", {p[0], p[1] - 1.8, p[2]}), pep_new_atom("SG", "S", p)};
    s.chains.back().residues.push_back(r);
  }
  return s;
}

}  // namespace

TEST(PepDisulfide, GreedyPairing) {
  PepStructure none = seq("AGS");
  PepStructure copy = none;
  EXPECT_EQ(pep_detect_disulfides(none), 0u);
  EXPECT_EQ(none, copy);

  PepStructure two = cysteines({{0, 0, 0}, {2.0, 0, 0}});
  EXPECT_EQ(pep_detect_disulfides(two), 1u);
  EXPECT_EQ(two.disulfides, (std::vector<DisulfideBond>{{U'A', U'A', 1, 2}}));
  EXPECT_EQ(two.chains[0].residues[0].variant, ResidueVariant::CYX);
  EXPECT_EQ(two.chains[0].residues[1].variant, ResidueVariant::CYX);
  PepStructure twice = two;
  // A second pass must find the same pair and not list the bond twice.
  pep_detect_disulfides(twice);
  EXPECT_EQ(twice, two);

  // Exactly 2.5 is already too far: the limit itself is not in range.
  PepStructure edge = cysteines({{0, 0, 0}, {2.5, 0, 0}});
  EXPECT_EQ(pep_detect_disulfides(edge), 0u);

  // A-B 2.4, A-C 2.0, B-C 2.1: A takes B (first in range), C stays alone.
  const double ab = 2.4, ac = 2.0, bc = 2.1;
  // Places C by its distances to A at the origin and B on the x axis: (4.00 - 4.41 + 5.76) / 4.8 =
  // 1.1146, and y is then sqrt(4 - 1.1146²), about 1.661.
  const double x = (ac * ac - bc * bc + ab * ab) / (2 * ab);
  PepStructure three = cysteines({{0, 0, 0}, {ab, 0, 0}, {x, std::sqrt(ac * ac - x * x), 0}});
  EXPECT_NEAR(dist(three.chains[0].residues[1].atoms[1].position,
                   three.chains[0].residues[2].atoms[1].position),
              bc, 1e-12);
  EXPECT_EQ(pep_detect_disulfides(three), 1u);
  EXPECT_EQ(three.disulfides, (std::vector<DisulfideBond>{{U'A', U'A', 1, 2}}));
  EXPECT_FALSE(three.chains[0].residues[2].variant);

  // Pairing runs across chains, and the bond stores both chain IDs first, then both residue
  // numbers.
  PepStructure across = cysteines({{0, 0, 0}, {0, 2.2, 0}}, {U'A', U'B'});
  pep_detect_disulfides(across);
  EXPECT_EQ(across.disulfides, (std::vector<DisulfideBond>{{U'A', U'B', 1, 2}}));
}

TEST(PepDisulfide, StaleMarksAndMissingSulfur) {
  PepStructure far = cysteines({{0, 0, 0}, {6, 0, 0}});
  // Sets marks and a bond that the distance of 6 does not support. Detection must clear both and
  // not merely add to what it finds.
  for (auto& r : far.chains[0].residues) r.variant = ResidueVariant::CYX;
  far.disulfides.push_back({U'A', U'A', 1, 2});
  pep_detect_disulfides(far);
  EXPECT_TRUE(far.disulfides.empty());
  for (auto& r : far.chains[0].residues) EXPECT_FALSE(r.variant);

  PepStructure lower = cysteines({{0, 0, 0}, {2, 0, 0}});
  // Atom names are matched with case, so 'sg' is not taken as the sulfur. Its neighbour at
  // distance 2 then has no partner and stays unmarked.
  lower.chains[0].residues[1].atoms[1].name = "sg";
  pep_detect_disulfides(lower);
  EXPECT_TRUE(lower.disulfides.empty());
  EXPECT_FALSE(lower.chains[0].residues[0].variant);
}
}  // namespace mutate_test
