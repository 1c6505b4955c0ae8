// Polymer build from a residue graph: argument checks, placement and
// orientation, junction correction, QC context, solver, side file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kelm/build/polymer_build.hpp"
#include "kelm/structure/dispatch.hpp"

#include <fmt/format.h>

namespace polymer_build_test {

using namespace kelm::build;
namespace fs = std::filesystem;

namespace {

// Runs build_polymer_from_graph on small chains whose geometry can be worked out by hand.
// write_training writes a three-residue training PDB, linear wraps it in a complete input with
// nodes, edges and an output path, and the tests alter that input before building. Results are
// checked in memory and through the side file written under the TempDir, so the TempDir has to
// stay alive while builds run.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kelm_build_polymer_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads the whole file so that two builds can be compared byte for byte. A file that cannot be
// opened yields an empty string, not an error.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Residue k: C1-C2 along x with one hydrogen on each carbon; C2(k)-C1(k+1) 1.5 Å.
std::string write_training(const TempDir& d, const std::vector<std::string>& names) {
  kelm::structure::StructureData s;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Residues are 3 Å apart: residue 0 has C2 at x = 1.5 and residue 1 has C1 at x = 3, which
    // leaves the 1.5 Å junction the tests expect.
    const float x = 3.0f * static_cast<float>(k);
    // Taken before the four atoms are added, so base is the index of this residue's C1 and base +
    // 1 to base + 3 are C2, H1 and H2.
    const std::uint64_t base = s.atoms.size();
    auto add = [&](const char* name, const char* el, std::array<float, 3> p) {
      BuiltAtom a;
      a.name = name;
      a.element = el;
      a.resname = names[k];
      a.resid = static_cast<int>(k + 1);
      a.coords = p;
      s.atoms.push_back(a);
    };
    add("C1", "C", {x, 0, 0});
    add("C2", "C", {x + 1.5f, 0, 0});
    add("H1", "H", {x + 0.5f, 1.0f, 0});
    add("H2", "H", {x + 1.0f, -1.0f, 0});
    // Bonds stay inside the residue. The C2-C1 links between residues are not listed, so junction
    // lengths have to come from coordinates.
    s.bonds.insert(s.bonds.end(), {{base, base + 1}, {base, base + 2}, {base + 1, base + 3}});
  }
  kelm::structure::StructureWriteOptions w;
  // CONECT records carry the template bonds through the PDB file.
  w.write_conect = true;
  const std::string p = (d.path / "train.pdb").string();
  EXPECT_TRUE(kelm::structure::structure_write_file(s, {p, "", std::nullopt}, w));
  return p;
}

// Joins C2 of the parent to C1 of the child, the same pair that faces each other in the training
// chain. The indices refer to positions in the input's nodes.
EdgeBuildSpec junction(std::uint64_t p, std::uint64_t c, std::string id) {
  EdgeBuildSpec e;
  e.edge_id = std::move(id);
  e.parent_attach_atom = "C2";
  e.child_attach_atom = "C1";
  e.torsion_mode = "trans";
  e.parent_index = p;
  e.child_index = c;
  return e;
}

PolymerBuildInput linear(const TempDir& d, std::size_t residues, std::string mode = "extended") {
  PolymerBuildInput in;
  in.artifact_path = write_training(d, {"HEA", "REP", "TAI"});
  // This is the residue count of the training file, not of the chain to build, so it stays 3 for
  // chains of 1 or 12 nodes.
  in.nmer = 3;
  for (std::size_t k = 0; k < residues; ++k) {
    // The test for k == 0 comes first, so a one-node chain is HEA rather than TAI. Four nodes give
    // HEA, REP, REP, TAI.
    const char* t = k == 0 ? "HEA" : k + 1 == residues ? "TAI" : "REP";
    in.nodes.push_back({fmt::format("t{}", k), t, t});
    if (k > 0) in.edges.push_back(junction(k - 1, k, fmt::format("e{}", k)));
  }
  in.mode = std::move(mode);
  in.tacticity = "training";
  in.seed = 11;
  // The out directory is not created here; the build has to make it before writing.
  in.coordinates_path = (d.path / "out" / "run.pdb").string();
  return in;
}

float dist(const BuiltAtom& a, const BuiltAtom& b) {
  const float dx = a.coords[0] - b.coords[0], dy = a.coords[1] - b.coords[1],
              dz = a.coords[2] - b.coords[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

TEST(PolymerBuild, ArgumentAndTemplateErrors) {
  TempDir d;
  const auto base = linear(d, 3);
  struct Case {
    std::function<void(PolymerBuildInput&)> edit;
    std::string message;
  };
  // Each edit breaks one thing in an otherwise valid input. The leaving atom " C2" has a leading
  // space yet must still remove C2, so names are compared trimmed. The N9 case fixes the listing
  // of available atoms in template order.
  const std::vector<Case> cases = {
      {[](auto& in) { in.nmer = 2; }, "polymer param_source.nmer must be >= 3"},
      {[](auto& in) { in.nodes.clear(); }, "polymer graph must contain at least one residue"},
      {[](auto& in) { in.mode = "Extended"; }, "unsupported polymer conformation mode 'Extended'"},
      {[](auto& in) { in.nmer = 5; }, "training structure has 3 residues but param_source.nmer=5"},
      {[](auto& in) { in.tacticity = "inherit"; }, "unsupported polymer tacticity mode 'inherit'"},
      {[](auto& in) { in.edges.clear(); }, "polymer graph must be connected"},
      {[](auto& in) { in.edges[0].parent_leaving_atoms = {" C2"}; },
       "parent attach atom 'C2' was removed from template 'HEA'"},
      {[](auto& in) { in.edges[1].child_leaving_atoms = {"C1"}; },
       "child attach atom 'C1' was removed from template 'TAI'"},
      {[](auto& in) { in.edges[0].child_attach_atom = "N9"; },
       "attach atom 'N9' missing from template 'REP' (available atoms: [C1, C2, H1, H2])"},
  };
  for (const auto& c : cases) {
    // Work on a copy, or one case's damage would carry over into the next.
    auto in = base;
    c.edit(in);
    auto r = build_polymer_from_graph(in);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), "invalid config: " + c.message);
  }
}

TEST(PolymerBuild, ExtendedChainJoinsAndWritesSideFile) {
  TempDir d;
  auto in = linear(d, 4);
  auto r = build_polymer_from_graph(in);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& atoms = r->structure.atoms;
  ASSERT_EQ(atoms.size(), 16u);
  // Equals the spacing of like atoms in neighbouring training residues, such as C1 at x = 0 and C1
  // at x = 3.
  EXPECT_FLOAT_EQ(r->step_length_angstrom, 3.0f);
  EXPECT_FALSE(r->solver);
  EXPECT_EQ(r->template_resnames, (std::vector<std::string>{"HEA", "REP", "REP", "TAI"}));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    // Four atoms per residue in node order: atom 7 gives 7 / 4 + 1 = 2, so it belongs to residue
    // 2.
    EXPECT_EQ(atoms[i].resid, static_cast<int>(i / 4 + 1));
    EXPECT_EQ(atoms[i].chain, U'A');
  }
  // Junctions at the training length; every residue, the last included,
  // faces its partners, so the straight chain passes QC.
  ASSERT_EQ(r->qc_context.junction_bonds.size(), 3u);
  // REP-REP has no training pair, so it takes the covalent radii, 2 x 0.76 Å.
  const std::array<float, 3> lengths{1.5f, 1.52f, 1.5f};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& jb = r->qc_context.junction_bonds[k];
    EXPECT_FLOAT_EQ(jb.expected_distance_angstrom, lengths[k]);
    EXPECT_NEAR(dist(atoms[jb.parent_atom_index], atoms[jb.child_atom_index]), lengths[k], 1e-4f);
    EXPECT_EQ(jb.child_resid, jb.parent_resid + 1);
  }
  EXPECT_EQ(r->qc_context.junction_bonds[0].parent_atom, "C2");
  EXPECT_TRUE(r->qc.severe_bond_violations.empty());
  EXPECT_EQ(r->qc.severe_nonbonded_clash_count, 0u);
  EXPECT_GT(*r->qc.min_nonbonded_distance_angstrom, 1.2f);
  // 4 x 3 template bonds + 3 junctions, sorted.
  EXPECT_EQ(r->structure.bonds.size(), 15u);
  EXPECT_TRUE(std::is_sorted(r->structure.bonds.begin(), r->structure.bonds.end()));
  EXPECT_EQ(r->built_solute_path, (d.path / "out" / "run_built_solute.pdb").string());
  const std::string side = slurp(r->built_solute_path);
  EXPECT_NE(side.find("CONECT"), std::string::npos);
  // Reading the file back shows that the junction bonds were written too: 15 bonds return, not
  // just the 12 from the templates.
  auto back = kelm::structure::structure_read_file(r->built_solute_path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atoms.size(), 16u);
  EXPECT_EQ(back->bonds.size(), 15u);
}

TEST(PolymerBuild, DoubleEdgeAndEnforcedQc) {
  TempDir d;
  auto in = linear(d, 2);
  // A second link between nodes already joined by e1. Placement brings C2 and C1 together, so the
  // H1-H2 distance falls where it may and e2 becomes the single violation.
  auto second = junction(0, 1, "e2");
  second.parent_attach_atom = "H1";
  second.child_attach_atom = "H2";
  in.edges.push_back(second);
  auto r = build_polymer_from_graph(in);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->qc_context.junction_bonds.size(), 2u);
  EXPECT_FLOAT_EQ(r->qc_context.junction_bonds[1].expected_distance_angstrom, 0.9f);
  ASSERT_EQ(r->qc.severe_bond_violations.size(), 1u);
  in.enforce_qc = true;
  // Deleting the file from the first build makes the later existence check meaningful: the side
  // file must be written even when QC then rejects the build.
  fs::remove(r->built_solute_path);
  r = build_polymer_from_graph(in);
  ASSERT_FALSE(r);
  // rfind with start 0 returns 0 just when the text begins with the given prefix; the measured
  // distance after it is left open.
  EXPECT_EQ(r.error().to_string().rfind(
                "invalid config: build QC failed: inter-residue bond 'e2' measured ", 0),
            0u);
  EXPECT_TRUE(fs::exists(d.path / "out" / "run_built_solute.pdb"));
}

TEST(PolymerBuild, SingleNodeKeepsTemplateAboutOrigin) {
  TempDir d;
  auto in = linear(d, 1);
  in.nodes[0].template_resname = "XYZ";  // unknown: the repeat template, under the node's name
  auto r = build_polymer_from_graph(in);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& atoms = r->structure.atoms;
  ASSERT_EQ(atoms.size(), 4u);
  // REP lies at x = 3, 4.5, 3.5 and 4 in the training file, with mean 3.75. Subtracting that gives
  // -0.75, 0.75, -0.25 and 0.25, while the y values already average 0.
  const std::array<std::array<float, 3>, 4> want{
      {{-0.75f, 0, 0}, {0.75f, 0, 0}, {-0.25f, 1, 0}, {0.25f, -1, 0}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(atoms[i].resname, "XYZ");
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(atoms[i].coords[k], want[i][k], 1e-5f);
  }
  EXPECT_TRUE(r->qc_context.terminal_connectivity_consistent);
  EXPECT_TRUE(r->qc_context.junction_bonds.empty());
}

TEST(PolymerBuild, TacticityTurnsOddNodes) {
  TempDir d;
  auto iso = linear(d, 3);
  auto syn = iso;
  // The training mode serves as the unturned reference; in this mode odd nodes get a half turn
  // about the chain axis.
  syn.tacticity = "syndiotactic";
  auto a = build_polymer_from_graph(iso);
  auto b = build_polymer_from_graph(syn);
  ASSERT_TRUE(a && b);
  // Node 0 and 2 unchanged; node 1's hydrogens mirrored through its axis.
  for (std::size_t i : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u})
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(a->structure.atoms[i].coords[k], b->structure.atoms[i].coords[k], 1e-5f);
  // Atom 6 is 4 + 2, the H1 of node 1. Its y changes sign under the half turn, while the carbons
  // on the axis would show no difference.
  EXPECT_NEAR(a->structure.atoms[6].coords[1], -b->structure.atoms[6].coords[1], 1e-5f);
  kelm::common::ChaCha12 rng = kelm::common::ChaCha12::from_seed_u64(1);
  for (int k = 0; k < 100; ++k) {
    // The angle is drawn in radians from the half-open range 0 to 2π, and one generator serves the
    // 100 draws.
    const float t = *build_parse_tacticity("atactic", 0, rng);
    EXPECT_TRUE(t >= 0.0f && t < 6.2831855f);
  }
}

TEST(PolymerBuild, RandomWalkRunsSolverReproducibly) {
  TempDir d;
  auto in = linear(d, 12, "random_walk");
  in.enforce_qc = true;  // never enforced in random-walk mode
  auto a = build_polymer_from_graph(in);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(a->solver);
  // Twelve nodes in a line have eleven edges, and each counts as rotatable.
  EXPECT_EQ(a->solver->rotatable_edge_count, 11u);
  EXPECT_EQ(a->solver->seed, 11u);
  // Read before the next build, because the builds write to the same path and would replace this
  // content.
  const std::string first = slurp(a->built_solute_path);
  auto b = build_polymer_from_graph(in);
  ASSERT_TRUE(b);
  EXPECT_EQ(slurp(b->built_solute_path), first);
  in.seed = 12;
  auto c = build_polymer_from_graph(in);
  ASSERT_TRUE(c);
  EXPECT_NE(slurp(c->built_solute_path), first);
}

TEST(PolymerBuild, BuiltSolutePath) {
  // The extension is dropped and the suffix added to the stem. A bare file name gets "./" in
  // front, and a path ending in a slash has no stem, so "system" stands in.
  EXPECT_EQ(build_built_solute_path("out/run.pdb"), "out/run_built_solute.pdb");
  EXPECT_EQ(build_built_solute_path("run.gro"), "./run_built_solute.pdb");
  EXPECT_EQ(build_built_solute_path("out/"), "out/system_built_solute.pdb");
}
}  // namespace polymer_build_test
