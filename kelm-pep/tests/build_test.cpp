/*
 * Checks how peptide chains are built atom by atom, by measuring the finished coordinates and
 * comparing whole structures or exact error texts. The PepChain tests take the low-level steps:
 * placing one atom, starting a chain, appending residues that hang on the previous backbone, and
 * closing with OXT. The PepBuilders tests go through the sequence, residue-list and multi-chain
 * entry points, which return a finished structure or an error. The expected coordinates rest on
 * one starting frame: CA of the first residue at the origin, C on the x axis and N in the xy
 * plane.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kelm/pep/build.hpp"

namespace build_test {

using namespace kelm::pep;
using namespace pep_test;
using K = ResidueKind;

// With b to c along x, a unit bond and a 90 degree angle, the new atom lies on a unit circle
// around c, at (1, cos t, sin t). Dihedral 0 therefore lands on a's side and 90 points along +z,
// which pins the sign as well as the size.
TEST(PepChain, PlaceAtom) {
  const Vec3 a{0, 1, 0}, b{0, 0, 0}, c{1, 0, 0};
  struct Case {
    double dihedral;
    Vec3 want;
  } cases[] = {{0, {1, 1, 0}}, {90, {1, 0, 1}}, {180, {1, -1, 0}}, {-90, {1, 0, -1}}};
  for (const Case& k : cases) {
    Vec3 d = pep_place_atom(a, b, c, 1.0, 90.0, k.dihedral);
    SCOPED_TRACE(k.dihedral);
    EXPECT_VEC_NEAR(d, k.want[0], k.want[1], k.want[2], 1e-12);
  }
  // Contract on a skewed frame, with a dihedral outside [-180, 180].
  const Vec3 p{0.3, 1.7, -0.4}, q{1.1, 0.2, 0.5}, r{2.0, 0.9, 1.4};
  // 250 degrees is the same turn as -110, which is what the helper measures. The raw difference is
  // -360, so it has to be wrapped before it is compared with 0.
  Vec3 d = pep_place_atom(p, q, r, 1.53, 111.2, 250.0);
  EXPECT_NEAR(dist(d, r), 1.53, 1e-12);
  EXPECT_NEAR(angle(q, r, d), 111.2, 1e-10);
  EXPECT_NEAR(wrap(dihedral(p, q, r, d) - 250.0), 0.0, 1e-10);
}

TEST(PepChain, StartAppendAndOxtWorkedCoordinates) {
  PepStructure s = pep_start_chain(pep_residue_geometry(K::ALA).value()).value();
  ASSERT_EQ(s.chains.size(), 1u);
  EXPECT_EQ(s.chains[0].id, U'A');
  const PepResidue& ala = s.chains[0].residues[0];
  EXPECT_EQ(ala.resid, 1);
  ASSERT_EQ(ala.atoms.size(), 5u);
  EXPECT_EQ(ala.atoms[4].name, "CB");
  // N lies 1.46 from CA: the square root of 0.52483² + 1.36241². Its positive y fixes the side
  // from which later dihedrals about CA-C are counted.
  EXPECT_VEC_NEAR(pos(ala, "N"), -0.52483, 1.36241, 0, 1e-5);
  EXPECT_VEC_NEAR(pos(ala, "CA"), 0, 0, 0, 1e-12);
  EXPECT_VEC_NEAR(pos(ala, "C"), 1.52, 0, 0, 1e-12);
  // O starts at the template's own N-CA-C-O dihedral, here -60.5, because there is no next residue
  // yet to set the peptide plane.
  EXPECT_VEC_NEAR(pos(ala, "O"), 2.14427, 0.52187, -0.92241, 1e-5);
  EXPECT_VEC_NEAR(pos(ala, "CB"), -0.50739, -0.77377, -1.20592, 1e-5);

  PepStructure one = s;
  pep_add_oxt(one);
  const PepResidue& lone = one.chains[0].residues[0];
  // OXT is O turned by 180 degrees about the CA-C bond. That bond lies on the x axis here, so x
  // stays and y and z change sign. The O to OXT distance is then 2 * sqrt(0.52187² + 0.92241²) =
  // 2.1196.
  EXPECT_VEC_NEAR(pos(lone, "OXT"), 2.14427, -0.52187, 0.92241, 1e-5);
  EXPECT_NEAR(dist(pos(lone, "O"), pos(lone, "OXT")), 2.1196, 1e-4);

  ASSERT_TRUE(pep_append_residue(s, pep_residue_geometry(K::GLY).value()));
  const PepResidue& a = s.chains[0].residues[0];
  const PepResidue& g = s.chains[0].residues[1];
  EXPECT_EQ(g.resid, 2);
  EXPECT_EQ(g.kind, K::GLY);
  // Appending moves the previous O. It must lie opposite the new N across the CA-C axis, so with
  // psi 140 its dihedral goes from -60.5 to 140 - 180 = -40. The CB hangs on N, CA and C, which
  // stay put, so it does not move.
  EXPECT_VEC_NEAR(pos(a, "O"), 2.14449, 0.81176, -0.68115, 1e-5);
  EXPECT_VEC_NEAR(pos(a, "CB"), -0.50739, -0.77377, -1.20592, 1e-5);
  EXPECT_VEC_NEAR(pos(g, "N"), 2.11641, -0.91066, 0.76413, 1e-5);
  EXPECT_VEC_NEAR(pos(g, "CA"), 3.57142, -1.00306, 0.84167, 1e-5);
  EXPECT_VEC_NEAR(pos(g, "C"), 4.05293, -2.36994, 0.38320, 1e-5);
  EXPECT_VEC_NEAR(pos(g, "O"), 5.25300, -2.63958, 0.37707, 1e-5);
  // No angles were passed, so the new residue's template supplies them: psi 140 for the residue
  // before it, omega 180 and phi -120 for itself. Omega is wrapped because a measured 180 may come
  // back as -180.
  EXPECT_NEAR(dihedral(pos(a, "N"), pos(a, "CA"), pos(a, "C"), pos(g, "N")), 140, 1e-9);
  EXPECT_NEAR(wrap(dihedral(pos(a, "CA"), pos(a, "C"), pos(g, "N"), pos(g, "CA")) - 180), 0, 1e-9);
  EXPECT_NEAR(dihedral(pos(a, "C"), pos(g, "N"), pos(g, "CA"), pos(g, "C")), -120, 1e-9);

  pep_add_oxt(s);
  const PepResidue& last = s.chains[0].residues[1];
  ASSERT_EQ(last.atoms.back().name, "OXT");
  EXPECT_EQ(last.atoms.back().element, "O");
  EXPECT_VEC_NEAR(pos(last, "OXT"), 3.24852, -3.22345, 0.01261, 1e-5);
  // OXT makes the same angle with CA as O does, in the same plane on the other side of C. The
  // three angles around C add up to 360, so 360 - 2 * 120.5117 gives 118.9766.
  EXPECT_NEAR(angle(pos(last, "O"), pos(last, "C"), pos(last, "OXT")), 118.9766, 1e-4);
  EXPECT_EQ(s.chains[0].residues[0].atoms.size(), 5u);  // only the last residue gets one
  // A second call must not add another OXT or move the first, so the structure has to compare
  // equal to its copy.
  PepStructure again = s;
  pep_add_oxt(again);
  EXPECT_EQ(again, s);
}

TEST(PepChain, ExplicitAnglesAreMeasured) {
  PepStructure s = pep_start_chain(pep_residue_geometry(K::ALA).value()).value();
  // The three angles go in as phi, psi, omega, but they belong to different residues: phi turns
  // the new residue, psi turns the one before it, and omega is the peptide bond between them. The
  // checks below measure each on its own four atoms.
  ASSERT_TRUE(pep_append_residue(s, pep_residue_geometry(K::SER).value(), -57, -47, 175));
  const PepResidue& a = s.chains[0].residues[0];
  const PepResidue& b = s.chains[0].residues[1];
  EXPECT_NEAR(dihedral(pos(a, "C"), pos(b, "N"), pos(b, "CA"), pos(b, "C")), -57, 1e-9);
  EXPECT_NEAR(dihedral(pos(a, "N"), pos(a, "CA"), pos(a, "C"), pos(b, "N")), -47, 1e-9);
  EXPECT_NEAR(dihedral(pos(a, "CA"), pos(a, "C"), pos(b, "N"), pos(b, "CA")), 175, 1e-9);
}

// One call visits four chains. A is ordinary and gains OXT, B ends in a cap, C ends in a residue
// without O, and D has no residues. The last three must be passed over without stopping the call.
TEST(PepChain, OxtSkipsCapsAndIncompleteResidues) {
  PepStructure s = pep_start_chain(pep_residue_geometry(K::ALA).value()).value();
  PepChain capped = s.chains[0];
  capped.id = U'B';
  PepResidue nme;
  nme.kind = K::NME;
  // With exactly two atoms in the cap, a count that is still 2 after the call shows that nothing
  // was appended to it.
  nme.atoms = {pep_new_atom("N", "N", {5, 0, 0}), pep_new_atom("C", "C", {6, 0, 0})};
  capped.residues.push_back(nme);
  PepChain no_o = s.chains[0];
  no_o.id = U'C';
  std::erase_if(no_o.residues[0].atoms, [](const PepAtom& a) { return a.name == "O"; });
  PepChain empty{{}, U'D'};
  s.chains.push_back(capped);
  s.chains.push_back(no_o);
  s.chains.push_back(empty);
  pep_add_oxt(s);
  EXPECT_EQ(s.chains[0].residues[0].atoms.back().name, "OXT");
  EXPECT_EQ(s.chains[1].residues.back().atoms.size(), 2u);
  EXPECT_EQ(s.chains[2].residues[0].atoms.back().name, "CB");
}

TEST(PepChain, ProgrammingFaultsAreReturned) {
  PepStructure s;
  const ResidueGeometry gly = pep_residue_geometry(K::GLY).value();
  auto no_chain = pep_append_residue(s, gly);
  ASSERT_FALSE(no_chain.has_value());
  EXPECT_EQ(no_chain.error(), "structure must have at least one chain");
  // The chain now exists but is empty, which is a separate error: appending needs a previous
  // residue to hang the new one on.
  s.chains.push_back({});
  auto empty = pep_append_residue(s, gly);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "chain must have at least one residue");

  PepResidue r;
  r.kind = K::SER;
  // C is left out, and the serine template needs it as a reference atom. The message names the
  // missing atom and the residue kind.
  r.atoms = {pep_new_atom("N", "N", {0, 1, 0}), pep_new_atom("CA", "C", {0, 0, 0})};
  auto side = pep_add_side_chain(r, pep_residue_geometry(K::SER).value().side_chain);
  ASSERT_FALSE(side.has_value());
  EXPECT_EQ(side.error(), "atom 'C' not found in residue SER");

  // A failed append leaves the chain as it was, the previous O included.
  PepStructure one = pep_start_chain(gly).value();
  // Without CA there is no N-CA-C frame from which to place the next residue.
  std::erase_if(one.chains[0].residues[0].atoms, [](const PepAtom& a) { return a.name == "CA"; });
  const PepStructure before = one;
  auto missing = pep_append_residue(one, gly);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "atom 'CA' not found in residue GLY");
  EXPECT_EQ(one, before);
  ResidueGeometry bad = gly;
  // The last reference, ZZ, does not exist, while N and CA do. The fault therefore lies in the new
  // residue's side chain and not in the chain it joins. The structure must still equal its copy,
  // with no partly built residue left and no moved O.
  bad.side_chain.push_back({"XX", "C", "N", "CA", "ZZ", 1.5, 109.5, 120});
  PepStructure two = pep_start_chain(gly).value();
  const PepStructure kept = two;
  EXPECT_EQ(pep_append_residue(two, bad).error(), "atom 'ZZ' not found in residue GLY");
  EXPECT_EQ(two, kept);
  EXPECT_EQ(pep_start_chain(bad).error(), "atom 'ZZ' not found in residue GLY");
}

namespace {

// A success turns into a text that matches no expected message, so a case that wrongly succeeds
// shows up as a plain mismatch and error() is not called on a result that holds a value.
std::string error_of(const PepResult<PepStructure>& r) {
  return r ? std::string("<ok>") : r.error();
}

std::vector<K> kinds(const PepStructure& s) {
  std::vector<K> out;
  for (const auto& c : s.chains)
    for (const auto& r : c.residues) out.push_back(r.kind);
  return out;
}

}  // namespace

TEST(PepBuilders, OneLetterSequences) {
  auto acd = pep_build_sequence("ACD");
  ASSERT_TRUE(acd);
  EXPECT_EQ(kinds(*acd), (std::vector<K>{K::ALA, K::CYS, K::ASP}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acd->chains[0].residues[i].resid, i + 1);
  // Lower case: the same backbone, every side-chain dihedral negated.
  auto d = pep_build_sequence("acd");
  ASSERT_TRUE(d);
  const PepResidue& l_cys = acd->chains[0].residues[1];
  const PepResidue& d_cys = d->chains[0].residues[1];
  EXPECT_EQ(d_cys.kind, K::CYS);
  EXPECT_VEC_NEAR(pos(d_cys, "CA"), pos(l_cys, "CA")[0], pos(l_cys, "CA")[1], pos(l_cys, "CA")[2],
                  1e-12);
  // The template gives CB by the dihedral N-C-CA-CB, with C and CA in that order, so the test
  // measures it the same way. A lower-case letter flips its sign and thereby the chirality at CA.
  EXPECT_NEAR(dihedral(pos(d_cys, "N"), pos(d_cys, "C"), pos(d_cys, "CA"), pos(d_cys, "CB")),
              -122.5037, 1e-9);
  // On the L backbone the mirrored SG would sit 2.29 A from ALA's O: it
  // turns to the next staggered position instead.
  EXPECT_NEAR(std::abs(wrap(dihedral(pos(d_cys, "N"), pos(d_cys, "CA"), pos(d_cys, "CB"),
                                     pos(d_cys, "SG")) -
                            62.2)),
              120.0, 1e-9);
  EXPECT_NEAR(dihedral(pos(l_cys, "N"), pos(l_cys, "CA"), pos(l_cys, "CB"), pos(l_cys, "SG")), -62.2,
              1e-9);
  auto one = pep_build_sequence("a");
  ASSERT_TRUE(one);
  const PepResidue& r = one->chains[0].residues[0];
  // A single residue has no successor to re-place its O, so the template dihedral of -60.5 shows
  // here with its sign flipped.
  EXPECT_NEAR(dihedral(pos(r, "N"), pos(r, "CA"), pos(r, "C"), pos(r, "O")), 60.5, 1e-9);
}

TEST(PepBuilders, PresetsAndArrays) {
  auto alpha = pep_build_sequence_preset("AAAA", BackbonePreset::Alpha);
  ASSERT_TRUE(alpha);
  const auto& res = alpha->chains[0].residues;
  // Residue 0 has no phi, since that needs the C of a residue before it. Each step therefore
  // checks phi of residue i together with psi of residue i - 1, the pair set by one append.
  for (int i = 1; i < 4; ++i) {
    EXPECT_NEAR(
        dihedral(pos(res[i - 1], "C"), pos(res[i], "N"), pos(res[i], "CA"), pos(res[i], "C")), -57,
        1e-9);
    EXPECT_NEAR(dihedral(pos(res[i - 1], "N"), pos(res[i - 1], "CA"), pos(res[i - 1], "C"),
                         pos(res[i], "N")),
                -47, 1e-9);
  }
  EXPECT_EQ(*pep_build_sequence_preset("ACDW", BackbonePreset::Extended),
            *pep_build_sequence("ACDW"));
  // Three residues have two joints, so each array holds two values. Entry j describes the joint
  // between residues j and j + 1: phi[1] = -70 belongs to residue 2, psi[0] = 150 to residue 0,
  // and omega[1] = -175 to the bond between 1 and 2.
  const double phi[] = {-60, -70}, psi[] = {150, 160}, omega[] = {170, -175};
  auto arr = pep_build_sequence_angles("GPG", {phi, psi, std::span<const double>(omega)});
  ASSERT_TRUE(arr);
  const auto& g = arr->chains[0].residues;
  EXPECT_NEAR(dihedral(pos(g[1], "C"), pos(g[2], "N"), pos(g[2], "CA"), pos(g[2], "C")), -70, 1e-9);
  EXPECT_NEAR(dihedral(pos(g[0], "N"), pos(g[0], "CA"), pos(g[0], "C"), pos(g[1], "N")), 150, 1e-9);
  EXPECT_NEAR(dihedral(pos(g[1], "CA"), pos(g[1], "C"), pos(g[2], "N"), pos(g[2], "CA")), -175,
              1e-9);
  // One residue has no joints, so empty arrays are the right length and not an error.
  EXPECT_TRUE(pep_build_sequence_angles("A", {{}, {}, std::nullopt}));
}

// The cases also fix the order of checks: an empty sequence is reported before array lengths are
// compared. Blanks are not skipped in one-letter text, and a character of two bytes is quoted
// whole. Phi and psi must both have length n - 1, so one wrong length is enough to fail.
TEST(PepBuilders, Messages) {
  const double one[] = {1}, two[] = {1, 2}, three[] = {1, 2, 3};
  const std::string phi_len = "phi/psi_im1 arrays must have length sequence_len - 1";
  const std::string omega_len = "omega array must have length sequence_len - 1";
  struct Case {
    PepResult<PepStructure> got;
    std::string want;
  } cases[] = {
      {pep_build_sequence("A C"), "unknown amino acid ' '"},
      {pep_build_sequence("ACX"), "unknown amino acid 'X'"},
      {pep_build_sequence("ACB"), "unknown amino acid 'B'"},
      {pep_build_sequence("AC\xC3\xA9"), "unknown amino acid '\xC3\xA9'"},
      {pep_build_sequence(""), "empty sequence"},
      {pep_build_sequence_preset("", BackbonePreset::Extended), "empty sequence"},
      {pep_build_sequence_preset("", BackbonePreset::Beta), "empty sequence"},
      {pep_build_sequence_angles("", {one, one, std::nullopt}), "empty sequence"},
      {pep_build_sequence_angles("A", {one, {}, std::nullopt}), phi_len},
      {pep_build_sequence_angles("AAA", {two, one, std::nullopt}), phi_len},
      {pep_build_sequence_angles("AAA", {two, two, std::span<const double>(three)}), omega_len},
      {pep_build_sequence_angles("AXA", {two, two, std::nullopt}), "unknown amino acid 'X'"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.got), c.want);
}

TEST(PepBuilders, ThreeLetterParser) {
  using V = ResidueVariant;
  auto p = pep_parse_three_letter("ala-gly");
  ASSERT_TRUE(p);
  // A spec lists the D flag, the special form, the variant and the kind, in that order.
  EXPECT_EQ(*p, (std::vector<ResidueSpec>{{false, {}, {}, K::ALA}, {false, {}, {}, K::GLY}}));
  EXPECT_EQ(pep_parse_three_letter("ALA - GLY")->size(), 2u);
  auto v = pep_parse_three_letter("HID-CYX-MSE-pca");
  ASSERT_TRUE(v);
  // HID and CYX keep their parent kind and set the variant. MSE and PCA set the special form
  // instead, on MET and GLU. Case does not matter, as the last name shows.
  EXPECT_EQ(*v, (std::vector<ResidueSpec>{{false, {}, V::HID, K::HIS},
                                          {false, {}, V::CYX, K::CYS},
                                          {false, SpecialForm::MSE, {}, K::MET},
                                          {false, SpecialForm::PCA, {}, K::GLU}}));
  // Names are split at dashes, then trimmed. Text with nothing but blanks and dashes counts as
  // empty, while one blank name among real ones is reported by its 1-based position. The first bad
  // name wins: in 'NME-FOO' the cap is reported and FOO is not.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", "empty sequence"},
      {" - -", "empty sequence"},
      {"ALA GLY", "unknown residue name 'ALA GLY'"},
      // A blank between dashes is a residue left out.
      {"ALA--GLY", "blank residue name at position 2 of 'ALA--GLY'"},
      {"ALA- -SER", "blank residue name at position 2 of 'ALA- -SER'"},
      {"-ALA-", "blank residue name at position 1 of '-ALA-'"},
      {"ALA-GLY-", "blank residue name at position 3 of 'ALA-GLY-'"},
      {"ALA- xyz ", "unknown residue name 'xyz'"},
      {"ALA-ace",
       "terminal cap residue 'ACE' is not allowed in three-letter sequence builders; build peptide "
       "first, then apply caps"},
      {"NME-FOO",
       "terminal cap residue 'NME' is not allowed in three-letter sequence builders; build peptide "
       "first, then apply caps"},
  };
  for (const Case& c : cases) {
    auto r = pep_parse_three_letter(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(PepBuilders, ResidueBuilders) {
  auto specs = *pep_parse_three_letter("MSE-GLY-HID");
  auto s = pep_build_residues(specs);
  ASSERT_TRUE(s);
  const auto& r = s->chains[0].residues;
  EXPECT_EQ(r[0].kind, K::MET);
  EXPECT_EQ(r[0].special, SpecialForm::MSE);
  // Selenium takes the place of the sulfur, so SE must be present and SD absent, although the
  // residue's kind is still MET.
  EXPECT_TRUE(pep_find_atom(r[0], "SE"));
  EXPECT_FALSE(pep_find_atom(r[0], "SD"));
  EXPECT_EQ(pep_find_atom(r[0], "SE")->element, "SE");
  EXPECT_EQ(r[2].variant, ResidueVariant::HID);
  EXPECT_EQ(pep_residue_display_name(r[2]), "HID");

  // Two caps are listed and the message names NME, the first of them in list order.
  std::vector<ResidueSpec> capped{
      {false, {}, {}, K::ALA}, {false, {}, {}, K::NME}, {false, {}, {}, K::ACE}};
  const std::string cap =
      "terminal cap residue 'NME' cannot be built from backbone geometry; build uncapped "
      "peptide and then apply caps";
  EXPECT_EQ(error_of(pep_build_residues(capped)), cap);
  EXPECT_EQ(error_of(pep_build_residues_preset(capped, BackbonePreset::Alpha)), cap);
  // Caps are refused before the array lengths are looked at.
  EXPECT_EQ(error_of(pep_build_residues_angles(capped, {{}, {}, std::nullopt})), cap);
  EXPECT_EQ(error_of(pep_build_residues({})), "empty sequence");
}

TEST(PepBuilders, MultiChain) {
  auto specs = [](const char* t) { return *pep_parse_three_letter(t); };
  std::vector<ChainRequest> two{{specs("CYS-GLY-CYS"), U'A', std::nullopt},
                                {specs("ALA-CYS"), U'B', BackbonePreset::Beta}};
  auto s = pep_build_chains(two);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->chains.size(), 2u);
  EXPECT_EQ(s->chains[1].id, U'B');
  std::vector<int> ids;
  for (const auto& c : s->chains)
    for (const auto& r : c.residues) ids.push_back(r.resid);
  // Residue numbers run on across chains: A takes 1 to 3 and B goes on with 4 and 5.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5}));
  // Chain A stays where a single build puts it; B is stacked 10 Å above it.
  auto alone = pep_build_residues(specs("CYS-GLY-CYS"));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(s->chains[0].residues[i].atoms, alone->chains[0].residues[i].atoms);
  double top_a = -1e9, low_b = 1e9, closest = 1e9;
  for (const auto& r : s->chains[0].residues)
    for (const auto& a : r.atoms) top_a = std::max(top_a, a.position[1]);
  for (const auto& r : s->chains[1].residues)
    for (const auto& a : r.atoms) low_b = std::min(low_b, a.position[1]);
  for (const auto& ra : s->chains[0].residues)
    for (const auto& a : ra.atoms)
      for (const auto& rb : s->chains[1].residues)
        for (const auto& b : rb.atoms) closest = std::min(closest, dist(a.position, b.position));
  // The gap is measured along y, from the highest atom of A to the lowest of B. With all of B at
  // least 10 above all of A in y, no pair of atoms can be closer than 10, whatever their x and z.
  EXPECT_NEAR(low_b - top_a, 10.0, 1e-9);
  EXPECT_GE(closest, 10.0 - 1e-9);

  // The last request has both a repeated ID and a cap, and the cap is the error that comes back,
  // so residues are checked before duplicate IDs are reported.
  struct Case {
    std::vector<ChainRequest> req;
    std::string want;
  } cases[] = {
      {{}, "no chains specified"},
      {{{specs("ALA"), U'A', {}}, {{}, U'B', {}}}, "chain 'B' has empty sequence"},
      {{{specs("ALA"), U'A', {}}, {specs("GLY"), U'A', {}}}, "duplicate chain ID 'A'"},
      {{{specs("ALA"), U'A', {}}, {{{false, {}, {}, K::ACE}}, U'A', {}}},
       "terminal cap residue 'ACE' cannot be built from backbone geometry; build uncapped peptide "
       "and then apply caps"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(pep_build_chains(c.req)), c.want);
}
}  // namespace build_test
