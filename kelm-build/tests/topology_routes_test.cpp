// Topologies of a built chain: force-field XML route, synthetic UFF-like
// route, their file form, and the synthetic cleanup through the minimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "kelm/build/minimize.hpp"
#include "kelm/build/topology_routes.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/elements.hpp"

namespace topology_routes_test {

using namespace kelm::build;
namespace fs = std::filesystem;

namespace {

// Owns a unique directory for one test and removes it with its contents on scope exit. Helpers
// take it by reference, since the destructor of a copy would delete the directory while the test
// still uses it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to live in a
    // writable string and not in a literal.
    std::string t = (fs::temp_directory_path() / "kelm_build_topo_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Three residues "ETH" of two carbons each, a zigzag with 1.529 Å bonds.
kelm::structure::StructureData chain(std::size_t residues = 3) {
  kelm::structure::StructureData s;
  for (std::size_t k = 0; k < 2 * residues; ++k) {
    BuiltAtom a;
    a.name = k % 2 ? "C2" : "C1";
    a.element = "C";
    a.resname = "ETH";
    // Integer division puts two atoms in each residue: k = 0..5 gives resids 1, 1, 2, 2, 3, 3.
    a.resid = static_cast<std::int32_t>(k / 2 + 1);
    // Neighbours differ by 1.25 in x and 0.88 in y, so each bond is sqrt(1.5625 + 0.7744) ≈ 1.529
    // Å.
    a.coords = {1.25f * static_cast<float>(k), k % 2 ? 0.88f : 0.0f, 0.0f};
    s.atoms.push_back(a);
    // Each atom is bonded to the one before it, which also links the residues. Three residues give
    // five bonds, four angles and three torsions, the counts that the tests below rely on.
    if (k > 0) s.bonds.emplace_back(k - 1, k);
  }
  return s;
}

// The two name lists carry one entry per residue. The routes check this, and tests shorten one
// list to provoke the metadata error.
BuiltPolymer built_chain(std::size_t residues = 3) {
  BuiltPolymer b;
  b.structure = chain(residues);
  b.template_resnames.assign(residues, "ETH");
  b.applied_resnames.assign(residues, "ETH");
  return b;
}

// Writes the default three residues whatever length the test builds, so the cleanup test applies
// three-residue training data to a four-residue chain.
std::string write_training(const TempDir& d) {
  const std::string path = (d.path / "train.pdb").string();
  auto w = kelm::structure::structure_write_file(
      chain(), kelm::structure::OutputSpec{path, "", std::nullopt});
  EXPECT_TRUE(w);
  return path;
}

std::string write_text(const TempDir& d, const char* name, const std::string& text) {
  const auto p = d.path / name;
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before its path is handed out.
  std::ofstream(p) << text;
  return p.string();
}

// Lengths are in nm and energies in kJ/mol, which the force-field test expects converted to Å and
// kcal/mol. The empty classes in the Proper entry act as wildcards, so it matches CT-CT-CT-CT.
// Keep the bond block directly before the angle block, because a test cuts out the text between
// their opening tags.
const char* kXml = R"(<ForceField>
 <AtomTypes><Type name="CT" class="CT" element="C" mass="12.01"/></AtomTypes>
 <Residues><Residue name="ETH"><Atom name="C1" type="CT" charge="0.1"/><Atom name="C2" type="CT" charge="-0.1"/></Residue></Residues>
 <NonbondedForce coulomb14scale="0.8333333" lj14scale="0.5"><Atom type="CT" sigma="0.34" epsilon="0.4577"/></NonbondedForce>
 <HarmonicBondForce><Bond class1="CT" class2="CT" length="0.1526" k="100000"/></HarmonicBondForce>
 <HarmonicAngleForce><Angle class1="CT" class2="CT" class3="CT" angle="1.911" k="334.7"/></HarmonicAngleForce>
 <PeriodicTorsionForce>
  <Proper class1="" class2="CT" class3="CT" class4="" periodicity1="3" phase1="0" k1="0.65"/>
  <Improper periodicity1="2" phase1="3.14159" k1="0"/>
 </PeriodicTorsionForce>
</ForceField>)";

}  // namespace

TEST(BuildTopologyRoutes, SmallHelpers) {
  std::vector<BuiltAtom> atoms(4);
  const int resids[] = {1, 1, 2, 4};
  for (int k = 0; k < 4; ++k) atoms[k].resid = resids[k];
  // Entry r is the 1-based position of the first atom whose resid is at least r. Residue 3 has no
  // atoms here, so it shares start 4 with residue 4.
  EXPECT_EQ(build_residue_pointers(atoms, 4), (std::vector<std::uint64_t>{1, 3, 4, 4}));
  for (auto& a : atoms) a.resid = 1;
  // Residues after the last atom point one past the end, 4 + 1 = 5, which makes their atom ranges
  // empty.
  EXPECT_EQ(build_residue_pointers(atoms, 4), (std::vector<std::uint64_t>{1, 5, 5, 5}));
  EXPECT_EQ(build_atomic_number("CL"), 17);
  // Every element has its number and standard weight; a text naming none
  // keeps 0 and 12.0.
  const std::tuple<const char*, int, float> elements[] = {
      {"Na", 11, 22.99f}, {"Fe", 26, 55.845f}, {"ZN", 30, 65.38f}, {"Si", 14, 28.085f},
      {"Se", 34, 78.971f}, {"Xx1", 0, 12.0f},  {"", 0, 12.0f},
  };
  for (const auto& [text, z, mass] : elements) {
    EXPECT_EQ(build_atomic_number(text), z) << text;
    EXPECT_FLOAT_EQ(build_atom_mass_from_name(text), mass) << text;
  }
  // Walking the whole table keeps the helpers in step with it. Masses are compared exactly, which
  // holds because both sides are the same value narrowed to float.
  for (const auto& e : sylo::core::element_table()) {
    EXPECT_EQ(build_atomic_number(e.symbol), e.atomic_number) << e.symbol;
    EXPECT_EQ(build_atom_mass_from_name(e.symbol), static_cast<float>(e.mass)) << e.symbol;
  }
  const auto lj = build_lj_pair_tables({{3.4f, 0.1f}, {2.0f, 0.02f}});
  // Both orders of a pair share one row: three rows for two types.
  EXPECT_EQ(lj.nonbonded_parm_index, (std::vector<std::int64_t>{1, 2, 2, 3}));
  ASSERT_EQ(lj.acoef.size(), 3u);
  // Row 2 is the second type with itself. Its sigma of 2.0 is turned into the distance of the
  // minimum by the factor 2^(1/6) ≈ 1.122462, and A is epsilon times r^12.
  EXPECT_NEAR(lj.acoef[2], std::pow(2.0f * 1.122462f, 12.0f) * 0.02f, 1e-3f * lj.acoef[2]);
  const float r = 3.4f * 1.122462f;
  // The tolerance is relative because A is large: r ≈ 3.816 gives about 9.5e5, where a fixed small
  // tolerance would ask for more digits than a float holds.
  EXPECT_NEAR(lj.acoef[0], std::pow(r, 12.0f) * 0.1f, 1e-3f * lj.acoef[0]);
  // B is 2·epsilon·r^6, hence 0.2 for an epsilon of 0.1.
  EXPECT_NEAR(lj.bcoef[0], std::pow(r, 6.0f) * 0.2f, 1e-4f * lj.bcoef[0]);
  // Names are trimmed and the two outer atoms sorted around the fixed centre, so HB-C-HA and
  // HA-C-HB look up the same training angle.
  EXPECT_EQ(build_training_angle_key("T", " HB", "C", "HA "),
            (std::array<std::string, 4>{"T", "HA", "C", "HB"}));
}

TEST(BuildTopologyRoutes, ForceFieldRouteWritesAmberConstants) {
  TempDir d;
  const auto xml = write_text(d, "ff.xml", kXml);
  const auto out = (d.path / "out.prmtop").string();
  auto net = build_topology_from_forcefield_ref(built_chain(), "", std::nullopt, xml, out);
  ASSERT_TRUE(net) << net.error().to_string();
  // The route returns the net charge, here 3 · (0.1 - 0.1) = 0.
  EXPECT_NEAR(*net, 0.0f, 1e-6f);
  auto t = kelm::structure::structure_read_prmtop(out);
  ASSERT_TRUE(t);
  // XML k 100000 kJ/mol/nm² for ½k(x-x0)² is AMBER K ≈ 119.5 kcal/mol/Å².
  ASSERT_FALSE(t->bond_force_constants.empty());
  EXPECT_NEAR(t->bond_force_constants[0], 119.5f, 0.05f);
  EXPECT_NEAR(t->bond_equil_values[0], 1.526f, 1e-5f);
  // The angle constant is halved like the bond constant, since the XML form is ½k(θ-θ0)² and
  // AMBER's is K(θ-θ0)²: 334.7 kJ becomes about 40.0 kcal.
  EXPECT_NEAR(t->angle_force_constants[0], 334.7f * 0.23900574f / 2.0f, 1e-3f);
  EXPECT_NEAR(t->dihedral_force_constants[0], 0.65f * 0.23900574f,
              1e-5f);  // periodic k is AMBER's PK already
  // A path of six atoms has three quartets with one term each, so the Improper entry adds none.
  EXPECT_EQ(t->dihedrals.size(), 3u);
  // AMBER stores the divisor, the XML the multiplier: 1 / 0.8333333 = 1.2.
  EXPECT_NEAR(t->scee_scale_factors[0], 1.2f, 1e-5f);
  EXPECT_EQ(t->residue_pointers, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_NEAR(t->charges[0], 0.1f, 1e-4f);
  EXPECT_EQ(t->radius_set, std::optional<std::string>("forcefield-ref radii"));

  // A force field without bond entries names the first uncovered bond.
  std::string no_bonds = kXml;
  no_bonds.erase(no_bonds.find("<HarmonicBondForce>"),
                 no_bonds.find("<HarmonicAngleForce>") - no_bonds.find("<HarmonicBondForce>"));
  const auto xml2 = write_text(d, "ff2.xml", no_bonds);
  EXPECT_EQ(build_topology_from_forcefield_ref(built_chain(), "", std::nullopt, xml2, out)
                .error()
                .message(),
            "ffxml is missing bond parameters for 'ETH:C1' and 'ETH:C2'");
  auto bad = built_chain();
  bad.applied_resnames.pop_back();
  EXPECT_EQ(build_topology_from_forcefield_ref(bad, "", std::nullopt, xml, out).error().message(),
            "built polymer residue metadata is inconsistent");
}

TEST(BuildTopologyRoutes, SyntheticTopologyAndItsFileForm) {
  TempDir d;
  const auto training = write_training(d);
  // Called without a manifest, which is why the charges below are expected to be exactly zero.
  auto t = build_synthetic_uff_topology(built_chain(), training, std::nullopt);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->amber_atom_types[0], "C_3");
  // All six carbons share one type, so the pair index is a 1 × 1 table pointing at row 1.
  EXPECT_EQ(t->nonbonded_parm_index, std::vector<std::int64_t>{1});  // one type
  EXPECT_EQ(t->solty.size(), 1u);
  for (float q : t->charges) EXPECT_EQ(q, 0.0f);  // no manifest
  // Training bond lengths replace the UFF estimate (1.514 Å) where they lie within 0.35 Å.
  for (float r0 : t->bond_equil_values) EXPECT_NEAR(r0, 1.529f, 2e-3f);
  EXPECT_EQ(t->dihedrals.size(), 3u);
  // Two-neighbour carbons class as trigonal: S = 5·sqrt(U·U) = 10, n = 2, phase π.
  EXPECT_FLOAT_EQ(t->dihedral_periodicities[0], 2.0f);
  EXPECT_FLOAT_EQ(t->dihedral_force_constants[0], 10.0f);
  EXPECT_NEAR(t->dihedral_phases[0], 3.1415927f, 1e-6f);
  EXPECT_TRUE(t->excluded_atoms.empty());

  const auto path = (d.path / "syn.prmtop").string();
  ASSERT_TRUE(
      build_write_synthetic_prmtop(built_chain(), training, std::nullopt, std::nullopt, path));
  auto f = kelm::structure::structure_read_prmtop(path);
  ASSERT_TRUE(f);
  // The topology in memory keeps constants for the ½k form, and writing halves them to AMBER's K.
  // The torsion constant of 10 therefore reads back as 5. Code that takes constants from both
  // places has to allow for this factor of two.
  EXPECT_NEAR(f->bond_force_constants[0], t->bond_force_constants[0] / 2.0f, 1e-3f);
  EXPECT_NEAR(f->angle_force_constants[0], t->angle_force_constants[0] / 2.0f, 1e-3f);
  EXPECT_NEAR(f->dihedral_force_constants[0], t->dihedral_force_constants[0] / 2.0f, 1e-5f);

  EXPECT_EQ(
      build_synthetic_uff_topology(built_chain(), (d.path / "none.pdb").string(), std::nullopt)
          .error()
          .kind(),
      kelm::build::BuildError::Kind::Io);
}

TEST(BuildTopologyRoutes, SyntheticCleanupRestoresBonds) {
  TempDir d;
  const auto training = write_training(d);
  auto built = built_chain(4);
  built.template_resnames.assign(4, "ETH");
  // The topology is taken before the coordinates are disturbed, so its target lengths describe the
  // intact chain.
  auto t = build_synthetic_uff_topology(built, training, std::nullopt);
  ASSERT_TRUE(t);
  auto& atoms = built.structure.atoms;
  // Scaling x by 0.9 and 1.15 in turn makes the damage grow along the chain. The first bond
  // becomes about 1.69 Å, while the last, from x = 6.75 to 10.06, becomes about 3.43 Å.
  for (std::size_t i = 0; i < atoms.size(); ++i) atoms[i].coords[0] *= (i % 2 ? 1.15f : 0.9f);
  const auto rep = build_minimize_structure(atoms, *t, 720, 0.45f);
  EXPECT_LE(rep.final_energy, rep.initial_energy);
  for (std::size_t b = 0; b < t->bonds.size(); ++b) {
    const auto& p = atoms[t->bonds[b][0]].coords;
    const auto& q = atoms[t->bonds[b][1]].coords;
    const float r = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
    // Five percent of 1.529 Å allows a deviation of roughly 0.08 Å per bond.
    EXPECT_NEAR(r, t->bond_equil_values[b], 0.05f * t->bond_equil_values[b]);
  }
}

namespace {

// Source prmtop of the three-residue chain: C1 charged +0.2, C2 -0.2,
// distinct masses and types so that a misassignment shows.
kelm::structure::PrmtopTopology source_prmtop() {
  kelm::structure::PrmtopTopology t;
  for (int k = 0; k < 6; ++k) {
    t.atom_names.push_back(k % 2 ? "C2" : "C1");
    t.atomic_numbers.push_back(6);
    t.masses.push_back(k % 2 ? 13.0f : 12.0f);
    t.charges.push_back(k % 2 ? -0.2f : 0.2f);
    t.atom_type_indices.push_back(k % 2 ? 2 : 1);
    t.amber_atom_types.push_back(k % 2 ? "cb" : "ca");
    if (k > 0) {
      // Atom indices in bonds, angles and torsions count from 0, but the type numbers beside them
      // count from 1 into the constant tables.
      t.bonds.push_back({static_cast<std::uint64_t>(k - 1), static_cast<std::uint64_t>(k)});
      t.bond_types.push_back(1);
    }
  }
  t.residue_labels = {"ETH", "ETH", "ETH"};
  t.residue_pointers = {1, 3, 5};
  t.bond_force_constants = {300.0f};
  t.bond_equil_values = {1.53f};
  for (std::uint64_t k = 0; k + 2 < 6; ++k) {
    t.angles.push_back({k, k + 1, k + 2});
    t.angle_types.push_back(1);
  }
  t.angle_force_constants = {50.0f};
  t.angle_equil_values = {1.91f};
  // Each quartet is listed twice, once per Fourier term, so three quartets give six entries.
  for (std::uint64_t k = 0; k + 3 < 6; ++k) {
    t.dihedrals.push_back({k, k + 1, k + 2, k + 3});
    t.dihedral_types.push_back(1);
    t.dihedrals.push_back({k, k + 1, k + 2, k + 3});
    t.dihedral_types.push_back(2);
  }
  // These five lists run in parallel, one row per torsion type: row 1 is 0.15 with periodicity 3
  // and phase 0, row 2 is 0.25 with periodicity 1 and phase π.
  t.dihedral_force_constants = {0.15f, 0.25f};
  t.dihedral_periodicities = {3.0f, 1.0f};
  t.dihedral_phases = {0.0f, 3.1415927f};
  t.scee_scale_factors = {1.2f, 1.2f};
  t.scnb_scale_factors = {2.0f, 2.0f};
  t.excluded_atoms.clear();
  // With two atom types this is a 2 × 2 table of 1-based rows. Both mixed orders use row 2, so
  // each coefficient list needs three values.
  t.nonbonded_parm_index = {1, 2, 2, 3};
  t.lennard_jones_acoef = {1e6f, 8e5f, 6e5f};
  t.lennard_jones_bcoef = {600.0f, 500.0f, 400.0f};
  t.lennard_jones_14_acoef = t.lennard_jones_acoef;
  t.lennard_jones_14_bcoef = t.lennard_jones_bcoef;
  return t;
}

}  // namespace

TEST(BuildTopologyRoutes, TransferFromSourcePrmtopFollowsBuiltOrder) {
  TempDir d;
  const auto src = (d.path / "src.prmtop").string();
  ASSERT_TRUE(kelm::structure::structure_write_prmtop(src, source_prmtop()));
  const auto out = (d.path / "out.prmtop").string();

  auto built = built_chain();
  // The built order equals the source order here, which gives a baseline before the atoms are
  // permuted.
  ASSERT_TRUE(build_topology_from_source_prmtop(built, src, out));
  auto same = kelm::structure::structure_read_prmtop(out);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->charges, source_prmtop().charges);
  EXPECT_EQ(same->residue_pointers, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(same->dihedrals.size(), 6u);  // two Fourier terms per quartet

  // The same chain with C2 listed before C1 in each residue: every atom keeps its own data.
  BuiltPolymer permuted = built;
  auto& atoms = permuted.structure.atoms;
  for (std::size_t r = 0; r < 3; ++r) std::swap(atoms[2 * r], atoms[2 * r + 1]);
  // Bonds refer to atoms by index, so after the swap the old list would join the wrong atoms and
  // has to be rebuilt. C1 of residue r now sits at 2r + 1 and C2 at 2r.
  permuted.structure.bonds.clear();
  for (std::size_t r = 0; r < 3; ++r)
    permuted.structure.bonds.emplace_back(2 * r + 1, 2 * r);  // C1-C2
  permuted.structure.bonds.emplace_back(0, 3);                // C2(res1)-C1(res2)
  permuted.structure.bonds.emplace_back(2, 5);
  ASSERT_TRUE(build_topology_from_source_prmtop(permuted, src, out));
  auto p = kelm::structure::structure_read_prmtop(out);
  ASSERT_TRUE(p);
  // Expected values are chosen by atom name. A transfer by position would give C2 the charge +0.2
  // and fail at the first atom.
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const bool c2 = atoms[i].name == "C2";
    EXPECT_FLOAT_EQ(p->charges[i], c2 ? -0.2f : 0.2f) << i;
    EXPECT_FLOAT_EQ(p->masses[i], c2 ? 13.0f : 12.0f) << i;
    EXPECT_EQ(p->amber_atom_types[i], c2 ? "cb" : "ca") << i;
  }

  // Errors: an atom the template lacks, inconsistent residue lists, a malformed source.
  auto extra = built;
  // The renamed atom finds no partner in the source residue, so five of six atoms are transferred
  // and the count check reports it.
  extra.structure.atoms[0].name = "N9";
  EXPECT_EQ(build_topology_from_source_prmtop(extra, src, out).error().message(),
            "source topology transfer produced 5 atoms but built polymer has 6 atoms");
  auto bad = built;
  bad.template_resnames.pop_back();
  EXPECT_EQ(build_topology_from_source_prmtop(bad, src, out).error().message(),
            "built polymer residue metadata is inconsistent");
  auto broken = source_prmtop();
  // The starts go backwards from 5 to 3. The writer accepts this, so it is the transfer that has
  // to reject it.
  broken.residue_pointers = {1, 5, 3};
  const auto bsrc = (d.path / "broken.prmtop").string();
  ASSERT_TRUE(kelm::structure::structure_write_prmtop(bsrc, broken));
  auto e = build_topology_from_source_prmtop(built, bsrc, out);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("source prmtop RESIDUE_POINTER"))
      << e.error().message();
}
}  // namespace topology_routes_test
