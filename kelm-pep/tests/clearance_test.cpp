#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "kelm/pep/build.hpp"

namespace clearance_test {

using namespace kelm::pep;
using namespace pep_test;
using K = ResidueKind;

// A chain grown from templates at fixed angles, with no clearing step.
struct Raw {
  PepStructure s;
  std::vector<ResidueGeometry> t;
};

Raw grown(std::initializer_list<K> kinds, double phi, double psi) {
  Raw r;
  for (K k : kinds) r.t.push_back(pep_residue_geometry(k).value());
  r.s = pep_start_chain(r.t[0]).value();
  for (std::size_t i = 1; i < r.t.size(); ++i)
    EXPECT_TRUE(pep_append_residue(r.s, r.t[i], phi, psi));
  return r;
}

std::string name_of(const PepChain& c, std::size_t r, std::size_t a) {
  return std::string(pep_residue_name(c.residues[r].kind)) + std::to_string(c.residues[r].resid) +
         " " + c.residues[r].atoms[a].name;
}

TEST(PepClearance, ContactsComeFromTemplateBondsAndRotamersClearThem) {
  // In an alpha helix the template's leucine puts CD1 1.8 A from the O four
  // residues back; the ring's closing bonds and the peptide bond are bonds,
  // not contacts.
  Raw raw = grown({K::PHE, K::ALA, K::ALA, K::ALA, K::LEU}, -57, -47);
  PepChain& chain = raw.s.chains[0];
  const auto before = pep_close_contacts(chain);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(name_of(chain, before[0].residue_a, before[0].atom_a), "PHE1 O");
  EXPECT_EQ(name_of(chain, before[0].residue_b, before[0].atom_b), "LEU5 CD1");
  EXPECT_NEAR(before[0].distance, 1.80, 0.01);
  EXPECT_TRUE(pep_close_contacts(chain, 4.0).size() > 1);

  const PepStructure kept = raw.s;
  pep_clear_side_chains(chain, raw.t);
  EXPECT_TRUE(pep_close_contacts(chain).empty());
  // Only LEU's CD1 and CD2 moved (chi2 turned); every length and angle of
  // the template holds, and so does the chirality.
  for (std::size_t r = 0; r < chain.residues.size(); ++r)
    for (std::size_t a = 0; a < chain.residues[r].atoms.size(); ++a) {
      const std::string n = chain.residues[r].atoms[a].name;
      const bool may_move = r == 4 && (n == "CD1" || n == "CD2");
      if (!may_move) {
        EXPECT_EQ(chain.residues[r].atoms[a], kept.chains[0].residues[r].atoms[a]);
      }
    }
  const PepResidue& leu = chain.residues[4];
  for (const char* d : {"CD1", "CD2"}) {
    EXPECT_NEAR(dist(pos(leu, "CG"), pos(leu, d)), d[2] == '2' ? 1.524 : 1.525, 1e-9);
    EXPECT_NEAR(angle(pos(leu, "CB"), pos(leu, "CG"), pos(leu, d)), d[2] == '2' ? 110.27 : 110.58,
                1e-9);
  }
  const double chi2 = dihedral(pos(leu, "CA"), pos(leu, "CB"), pos(leu, "CG"), pos(leu, "CD2"));
  EXPECT_NEAR(std::abs(wrap(chi2 - 174.9)), 120.0, 1e-9);
  // A chain that clears is left as it is.
  const PepStructure cleared = raw.s;
  pep_clear_side_chains(chain, raw.t);
  EXPECT_EQ(raw.s, cleared);
}

TEST(PepClearance, DResiduesOnTheMirroredBackboneAreTheMirrorImage) {
  // Explicit angles are built as given. Cleared, the L helix clears LEU by
  // a turn; the D chain on the mirrored angles clears by the mirrored turn,
  // so it is the L chain reflected in z.
  const std::vector<double> phi(4, -57.0), psi(4, -47.0), mphi(4, 57.0), mpsi(4, 47.0);
  PepStructure l = pep_build_sequence_angles("FAAAL", {phi, psi, {}}).value();
  PepStructure d = pep_build_sequence_angles("faaal", {mphi, mpsi, {}}).value();
  EXPECT_FALSE(pep_close_contacts(l.chains[0]).empty());
  std::vector<ResidueGeometry> lt, dt;
  for (K k : {K::PHE, K::ALA, K::ALA, K::ALA, K::LEU}) {
    lt.push_back(pep_residue_geometry(k).value());
    dt.push_back(lt.back());
    pep_mirror_geometry(dt.back());
  }
  pep_clear_side_chains(l.chains[0], lt);
  pep_clear_side_chains(d.chains[0], dt);
  EXPECT_TRUE(pep_close_contacts(l.chains[0]).empty());
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t a = 0; a < l.chains[0].residues[r].atoms.size(); ++a) {
      const Vec3& p = l.chains[0].residues[r].atoms[a].position;
      EXPECT_VEC_NEAR(d.chains[0].residues[r].atoms[a].position, p[0], p[1], -p[2], 1e-9);
    }
}

TEST(PepClearance, EveryPresetBuildsWithoutContacts) {
  const char* sequences[] = {"ACDEFGHIKLMNPQRSTVWY", "ACDEFGHIKL", "LLLLLLLLLL",
                             "WWWWWWWWWW",           "IIIIIIIIII", "RKEDQNHMYF",
                             "GIGAVLKVLTTGLPALISWIKRKRQQ"};
  for (BackbonePreset p : {BackbonePreset::Extended, BackbonePreset::Alpha, BackbonePreset::Beta,
                           BackbonePreset::Ppii})
    for (const char* seq : sequences) {
      SCOPED_TRACE(std::string(seq) + " preset " + std::to_string(static_cast<int>(p)));
      PepStructure s = pep_build_sequence_preset(seq, p).value();
      pep_add_oxt(s);
      for (const PepContact& c : pep_close_contacts(s.chains[0]))
        ADD_FAILURE() << name_of(s.chains[0], c.residue_a, c.atom_a) << " - "
                      << name_of(s.chains[0], c.residue_b, c.atom_b) << " " << c.distance;
    }
}

TEST(PepClearance, ProlineKinksTheHelixBeforeIt) {
  // An ideal helix puts the proline ring's CD 1.9 A from the O four
  // residues back; the psi of the two residues before it turn by +20 and
  // -25 degrees, and every other dihedral, length and angle is the preset's.
  PepStructure s = pep_build_sequence_preset("AAAAAAAAAAAAPAAAAAAA", BackbonePreset::Alpha).value();
  const std::vector<PepResidue>& r = s.chains[0].residues;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) {
    SCOPED_TRACE(i);
    const double psi = dihedral(pos(r[i], "N"), pos(r[i], "CA"), pos(r[i], "C"), pos(r[i + 1], "N"));
    const double want = i == 10 ? -27.0 : i == 11 ? -72.0 : -47.0;
    EXPECT_NEAR(wrap(psi - want), 0.0, 1e-9);
    EXPECT_NEAR(wrap(dihedral(pos(r[i], "C"), pos(r[i + 1], "N"), pos(r[i + 1], "CA"),
                              pos(r[i + 1], "C")) + 57.0),
                0.0, 1e-9);
    EXPECT_NEAR(std::abs(wrap(dihedral(pos(r[i], "CA"), pos(r[i], "C"), pos(r[i + 1], "N"),
                                       pos(r[i + 1], "CA")))),
                180.0, 1e-9);
    EXPECT_NEAR(dist(pos(r[i], "C"), pos(r[i + 1], "N")), 1.33, 1e-9);
    EXPECT_NEAR(wrap(dihedral(pos(r[i + 1], "N"), pos(r[i], "CA"), pos(r[i], "C"), pos(r[i], "O")) -
                     180.0),
                0.0, 1e-9);
  }
  EXPECT_TRUE(pep_close_contacts(s.chains[0]).empty());
  // The explicit-angle road keeps the angles it is given.
  std::vector<double> phi(19, -57.0), psi(19, -47.0);
  PepStructure asked = pep_build_sequence_angles("AAAAAAAAAAAAPAAAAAAA", {phi, psi, {}}).value();
  const auto left = pep_close_contacts(asked.chains[0]);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(name_of(asked.chains[0], left.back().residue_b, left.back().atom_b), "PRO13 CD");
}

}  // namespace clearance_test
