/*
 * Checks the lookup side of the peptide model: letters, names and preset words turned into enum
 * values, and kinds or specs turned into geometry templates. The PepModel tests use tables of
 * accepted and refused spellings. The PepGeometry tests compare template numbers exactly, since
 * these are stored constants and not results of a calculation. No structure is built here; the
 * templates checked are what the chain builder reads its lengths and angles from.
 */
#include <gtest/gtest.h>

#include "kelm/pep/geometry.hpp"
#include "kelm/pep/model.hpp"

namespace model_test {

using namespace kelm::pep;
using K = ResidueKind;

// The bool in the pair is the D flag: an upper-case letter gives false, a lower-case one true.
// Letters with no residue are refused in either case.
TEST(PepModel, OneLetterCodes) {
  EXPECT_EQ(pep_residue_from_letter(U'W'), std::pair(K::TRP, false));
  EXPECT_EQ(pep_residue_from_letter(U'w'), std::pair(K::TRP, true));
  EXPECT_EQ(pep_residue_from_letter(U'A'), std::pair(K::ALA, false));
  for (char32_t c : {U'X', U'B', U'Z', U'j', U'1', U' ', U'z', U'O', U'u', U'\u00C9'})
    EXPECT_FALSE(pep_residue_from_letter(c)) << static_cast<unsigned>(c);
  // Every amino-acid kind round-trips through its letter.
  for (std::size_t i = 0; i < 20; ++i) {
    // The cast relies on the enum listing the 20 amino acids first, with values 0 to 19.
    auto k = static_cast<K>(i);
    auto l = pep_residue_letter(k);
    ASSERT_TRUE(l);
    EXPECT_EQ(pep_residue_from_letter(static_cast<char32_t>(*l))->first, k);
  }
  EXPECT_FALSE(pep_residue_letter(K::ACE));
}

// A name must have exactly three characters and is matched without regard to case, but it is not
// trimmed, so ' ALA' fails. MSE and PCA are refused here because the returned pair has no place
// for a special form; the three-letter parser accepts them. The long-s literal is split in two
// because the 'e' after it would otherwise be read as one more hex digit.
TEST(PepModel, ThreeLetterNames) {
  using V = ResidueVariant;
  struct Case {
    const char* name;
    // There are two levels of optional: an empty outer one means the name is unknown, an empty
    // inner one means a known residue with no variant.
    std::optional<std::pair<K, std::optional<V>>> want;
  } cases[] = {
      {"Hid", std::pair(K::HIS, std::optional(V::HID))},
      {"cyx", std::pair(K::CYS, std::optional(V::CYX))},
      {"lyn", std::pair(K::LYS, std::optional(V::LYN))},
      {"ace", std::pair(K::ACE, std::optional<V>())},
      {"nMe", std::pair(K::NME, std::optional<V>())},
      {"\xC5\xBF"
       "er",
       std::pair(K::SER, std::optional<V>())},  // long s upper-cases to S
      {"HSD", std::nullopt},
      {"CYM", std::nullopt},
      {"MSE", std::nullopt},
      {"PCA", std::nullopt},
      {"GL", std::nullopt},
      {"GLYY", std::nullopt},
      {" ALA", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pep_residue_from_name(c.name), c.want) << c.name;
  EXPECT_EQ(pep_residue_name(K::TRP), "TRP");
  EXPECT_EQ(pep_residue_name(K::NME), "NME");
}

// Dashes and underscores are dropped wherever they stand and case is ignored, and what remains
// must equal a known word. So 'al-pha' becomes 'alpha' and passes, while 'PolyProline-II' becomes
// 'polyprolineii', which is not on the list.
TEST(PepModel, Presets) {
  using P = BackbonePreset;
  struct Case {
    const char* name;
    std::optional<P> want;
  } cases[] = {
      {"Alpha_Helix", P::Alpha},
      {"alpha-helix", P::Alpha},
      {"al-pha", P::Alpha},
      {"HELIX", P::Alpha},
      {"beta-sheet", P::Beta},
      {"BETA_SHEET", P::Beta},
      {"PP-II", P::Ppii},
      {"poly-pro-ii", P::Ppii},
      {"PolyProline", P::Ppii},
      {"-ext-", P::Extended},
      {"e_x_t", P::Extended},
      {"Extended", P::Extended},
      {"PolyProline-II", std::nullopt},
      {"pp2", std::nullopt},
      {"coil", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pep_parse_preset(c.name), c.want) << c.name;
}

TEST(PepModel, ResidueDisplayName) {
  PepResidue r;
  r.kind = K::MET;
  r.special = SpecialForm::MSE;
  EXPECT_EQ(pep_residue_display_name(r), "MSE");
  // Starts from a fresh residue so that the special form set above cannot leak into the next name.
  r = PepResidue{};
  r.kind = K::HIS;
  r.variant = ResidueVariant::HIP;
  EXPECT_EQ(pep_residue_display_name(r), "HIP");
  r = PepResidue{};
  r.kind = K::GLU;
  r.special = SpecialForm::PCA;
  EXPECT_EQ(pep_residue_display_name(r), "PCA");
  r = PepResidue{};
  r.kind = K::ASP;
  EXPECT_EQ(pep_residue_display_name(r), "ASP");
}

TEST(PepGeometry, TemplatesByKind) {
  // Side-chain atom counts indexed by enum value, so reordering the enum means reordering this
  // table.
  const std::size_t counts[20] = {0, 1, 2, 2, 3, 4, 4, 3, 7, 5, 4, 5, 4, 5, 4, 6, 3, 7, 8, 10};
  for (std::size_t i = 0; i < 20; ++i) {
    ResidueGeometry g = pep_residue_geometry(static_cast<K>(i)).value();
    EXPECT_EQ(g.side_chain.size(), counts[i]) << i;
    EXPECT_EQ(g.kind, static_cast<K>(i));
    EXPECT_EQ(g.c_n_length, 1.33);
    EXPECT_EQ(g.ca_c_n_angle, 116.642992978143);
    EXPECT_EQ(g.c_n_ca_angle, 121.382215820277);
    // These are the angles used when a residue is appended without explicit ones. psi_im1 is the
    // psi of the residue before this one.
    EXPECT_EQ(g.phi, -120);
    EXPECT_EQ(g.psi_im1, 140);
    EXPECT_EQ(g.omega, 180);
    // Every reference is a backbone atom or placed by an earlier row.
    std::vector<std::string> placed{"N", "CA", "C"};
    for (const auto& s : g.side_chain) {
      for (const std::string* ref : {&s.ref_a, &s.ref_b, &s.ref_c})
        EXPECT_NE(std::find(placed.begin(), placed.end(), *ref), placed.end()) << s.name;
      // Added only after its references were checked, so a row that refers to itself or to a later
      // row fails.
      placed.push_back(s.name);
    }
  }
  ResidueGeometry gly = pep_residue_geometry(K::GLY).value();
  EXPECT_TRUE(gly.side_chain.empty());
  EXPECT_EQ(gly.n_ca_c_angle, 110.8914);
  EXPECT_EQ(gly.n_ca_c_o_dihedral, 180);

  ResidueGeometry ala = pep_residue_geometry(K::ALA).value();
  ASSERT_EQ(ala.side_chain.size(), 1u);
  EXPECT_EQ(ala.side_chain[0],
            (SideChainAtomSpec{"CB", "C", "N", "C", "CA", 1.52, 109.5, 122.686}));
  // Mirroring flips the sign of the side-chain and O dihedrals but leaves lengths, bond angles and
  // phi alone. The residue changes hand while the backbone keeps its course.
  pep_mirror_geometry(ala);
  EXPECT_EQ(ala.side_chain[0].dihedral, -122.686);
  EXPECT_EQ(ala.n_ca_c_o_dihedral, 60.5);
  EXPECT_EQ(ala.phi, -120);
  // Each call is independent of the one mirrored before.
  EXPECT_EQ(pep_residue_geometry(K::ALA).value().side_chain[0].dihedral, 122.686);

  // The template values kept as given, the odd ones included.
  ResidueGeometry lys = pep_residue_geometry(K::LYS).value();
  EXPECT_EQ(lys.side_chain[4],
            (SideChainAtomSpec{"NZ", "N", "CG", "CD", "CE", 1.33, 124.79, 179.6}));
  EXPECT_EQ(pep_residue_geometry(K::PRO).value().side_chain[0].dihedral, 115.2975);
  EXPECT_EQ(pep_residue_geometry(K::TRP).value().n_ca_c_angle, 110.8914);
}

TEST(PepGeometry, DerivedTemplates) {
  ResidueGeometry mse = pep_mse_geometry();
  EXPECT_EQ(mse.kind, K::MET);
  ASSERT_EQ(mse.side_chain.size(), 4u);
  EXPECT_EQ(mse.side_chain[2],
            (SideChainAtomSpec{"SE", "SE", "CA", "CB", "CG", 1.95, 112.69, -179.6}));
  // The CE row has to name SE as its last reference. SD is not in this template, so a row still
  // pointing at it could not be placed.
  EXPECT_EQ(mse.side_chain[3],
            (SideChainAtomSpec{"CE", "C", "CB", "CG", "SE", 1.79, 100.61, 70.1}));

  ResidueGeometry pca = pep_pca_geometry();
  ResidueGeometry glu = pep_residue_geometry(K::GLU).value();
  EXPECT_EQ(pca.kind, K::GLU);
  ASSERT_EQ(pca.side_chain.size(), 4u);
  EXPECT_EQ(pca.side_chain[3].name, "OE1");
  // PCA is the GLU template without its last row, so removing that row must make the two equal in
  // every other field as well.
  glu.side_chain.pop_back();
  EXPECT_EQ(pca, glu);

  // Variants share the template of their parent kind, so HIP has the same atoms and angles as HIS.
  EXPECT_EQ(pep_variant_geometry(ResidueVariant::HIP), pep_residue_geometry(K::HIS).value());
  EXPECT_EQ(pep_variant_geometry(ResidueVariant::LYN), pep_residue_geometry(K::LYS).value());
  // The special form decides the template even when a variant is set too.
  ResidueSpec spec{false, SpecialForm::MSE, ResidueVariant::HID, K::MET};
  EXPECT_EQ(pep_spec_geometry(spec).value(), mse);
  // The D flag is applied by mirroring the template that was looked up, which turns 122.686 into
  // -122.686.
  ResidueSpec d_ala{true, std::nullopt, std::nullopt, K::ALA};
  EXPECT_EQ(pep_spec_geometry(d_ala).value().side_chain[0].dihedral, -122.686);
}

TEST(PepGeometry, CapsHaveNoTemplate) {
  for (K cap : {K::ACE, K::NME}) {
    const auto g = pep_residue_geometry(cap);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "geometry() is not applicable to terminal caps ACE/NME");
  }
  // The refusal must also come through the spec road, which has its own entry point.
  ResidueSpec ace{false, std::nullopt, std::nullopt, K::ACE};
  EXPECT_FALSE(pep_spec_geometry(ace).has_value());
}
}  // namespace model_test
