/*
 * Maps a hand-built six-atom chain onto beads read from a Gromacs index file and checks the
 * mapping, template, provenance and summary, then the error texts. Each test writes the index file
 * through NdxFixture, puts the returned path into a request, and hands over the structure together
 * with the residues grouped from it. Atom numbers are one-based in the index file and zero-based
 * in the results.
 */
#include "kelm/cg/source/ndx_map.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/cg/records/request.hpp"

namespace ndx_map_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

// Splices extra, which must be empty or begin with a comma, into a minimal request and runs it
// through cg_read_request. A refused request fails the test but still returns a default JsonValue,
// so the caller carries on.
JsonValue request(std::string_view extra) {
  std::string text =
      R"({"schema_version":"kelm-cg.agent.v1","name":"m")" + std::string(extra) + "}";
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

struct NdxFixture {
  fs::path dir;
  NdxFixture() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/cg_ndx_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~NdxFixture() { fs::remove_all(dir); }
  // Every call reuses beads.ndx, so a new text replaces the last one, also behind paths returned
  // earlier. The temporary stream closes at the end of its statement, so the text is flushed
  // before the path is returned.
  std::string write(const std::string& text) {
    const fs::path p = dir / "beads.ndx";
    std::ofstream(p) << text;
    return p.string();
  }
};

// Six atoms in three residues of two atoms each, bonded as a chain.
kelm::structure::StructureData chain_structure() {
  kelm::structure::StructureData s;
  for (int i = 0; i < 6; ++i) {
    kelm::structure::StructureAtom a;
    // The padding shows that bead atom names are trimmed: the results expect A0 without spaces.
    a.name = " A" + std::to_string(i) + " ";
    a.resname = "RES";
    a.resid = 1 + i / 2;
    a.coords = {static_cast<float>(i), 0.0f, 1.0f};
    s.atoms.push_back(a);
  }
  for (std::uint64_t i = 0; i + 1 < 6; ++i) s.bonds.emplace_back(i, i + 1);
  return s;
}

}  // namespace

TEST(NdxMap, BeadsDocumentsAndConnections) {
  NdxFixture fx;
  // Two groups named B stay two separate beads, in file order, and the text after the semicolon is
  // ignored.
  const std::string path = fx.write("[ B ]\n1 2 2\n[ B ]\n4 3\n[ C ]\n2 5 ; comment\n");
  auto s = chain_structure();
  const auto residues = group_source_residues(s.atoms);
  SourceHandoff paths{"in.pdb", {}, {}, {}, {}};
  auto r = cg_map_with_ndx(
      request(R"(,"mapping":{"mode":"ndx","ndx":")" + path + R"("},"polymer":{"enabled":true})"),
      paths, s, residues);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mapping.bead_names, (std::vector<std::string>{"B", "B", "C"}));
  // Atom 1 sits in beads 0 and 2, so the bond 0-1 connects those two beads.
  EXPECT_EQ(r->mapping.bead_atoms,
            (std::vector<std::vector<std::uint64_t>>{{0, 1, 1}, {3, 2}, {1, 4}}));
  // bonds 1-2 (beads 0/2 - 1), 2-3 inside bead 1, 3-4 (1 - 2), 4-5 leaves the beads; atom 1 sits in beads 0 and 2
  EXPECT_EQ(r->mapping.connections,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_EQ(r->mapping.bead_charges, (std::vector<std::int32_t>{0, 0, 0}));
  // x equals the atom index, so the centre is (0 + 1 + 1) / 3 = 2/3.
  EXPECT_EQ(r->beads[0].coord,
            (std::array<float, 3>{2.0f / 3.0f, 0.0f, 1.0f}));  // a repeated index counts twice
  // A bead belongs to the residue of its first listed atom. Bead 2 starts with atom 1, so it
  // counts for residue 1 although its atom 4 lies in residue 3.
  EXPECT_EQ(r->beads[1].resid, 2);  // the first atom (3) lies in the second residue
  EXPECT_EQ(r->beads[1].atom_names, (std::vector<std::string>{"A3", "A2"}));
  EXPECT_FALSE(r->source_cell);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->aa_atom_count, 6u);
  EXPECT_TRUE(
      compact(r->mapping_template)
          .starts_with(
              R"({"beads":[{"atom_indices":[0,1,1],"atom_names":["A0","A1","A1"],"chain":"A","name":"B","resid":1,"resname":"RES"},)"));
  EXPECT_EQ(*r->mapping_template.find("source"), JsonValue(path));
  EXPECT_EQ(*r->mapping_template.find("schema_version"), JsonValue("kelm-cg.ndx_mapping.v1"));
  // the later group wins an atom listed twice
  EXPECT_EQ(
      compact(*r->provenance.find("aa_atom_to_cg_bead")),
      R"([{"aa_atom_index":0,"cg_bead_index":0},{"aa_atom_index":1,"cg_bead_index":2},{"aa_atom_index":2,"cg_bead_index":1},)"
      R"({"aa_atom_index":3,"cg_bead_index":1},{"aa_atom_index":4,"cg_bead_index":2}])");
  EXPECT_EQ(*r->provenance.find("mapping_mode"), JsonValue("ndx"));
  // residue 3 got no bead: a count entry of 0 and no role entry
  EXPECT_EQ(
      compact(*r->provenance.find("residue_to_bead_map")),
      R"([{"beads":[0,2],"chain":"A","resid":1,"residue_index":0,"resname":"RES","role":"head"},)"
      R"({"beads":[1],"chain":"A","resid":2,"residue_index":1,"resname":"RES","role":"middle"}])");
  // bond_count is the 5 source bonds, not the 3 bead connections. Roles follow the place in the
  // chain, so the third residue is the tail even with no beads.
  EXPECT_EQ(
      compact(r->mapping_summary),
      R"({"aromaticity_source":"not_applicable_ndx_mapping","bond_count":5,)"
      R"("bond_source":"explicit_topology_or_coordinates_connectivity","chemistry_hint_count":0,"polymer_enabled":true,)"
      R"("residue_bead_counts":[{"bead_count":2,"chain":"A","resid":1,"residue_index":0,"resname":"RES","role":"head"},)"
      R"({"bead_count":1,"chain":"A","resid":2,"residue_index":1,"resname":"RES","role":"middle"},)"
      R"({"bead_count":0,"chain":"A","resid":3,"residue_index":2,"resname":"RES","role":"tail"}],)"
      R"("residue_count":3,"warning_count":0})");

  // without bonds and polymer settings: no connections, standalone roles
  s.bonds.clear();
  s.box_matrix = kelm::structure::BoxMatrix{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};
  auto plain = cg_map_with_ndx(request(R"(,"mapping":{"mode":"ndx","ndx":")" + path + R"("})"),
                               paths, s, residues);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->mapping.connections.empty());
  EXPECT_EQ(*plain->mapping_summary.find("bond_count"), JsonValue(std::uint64_t{0}));
  EXPECT_NE(compact(plain->mapping_summary).find(R"("role":"standalone")"), std::string::npos);
  EXPECT_TRUE(plain->source_cell);
}

TEST(NdxMap, Failures) {
  NdxFixture fx;
  auto s = chain_structure();
  const auto residues = group_source_residues(s.atoms);
  SourceHandoff paths{"in.pdb", {}, {}, {}, {}};
  EXPECT_EQ(cg_map_with_ndx(request(R"(,"mapping":{"mode":"ndx"})"), paths, s, residues).error(),
            "mapping.mode=ndx requires mapping.ndx");
  EXPECT_EQ(cg_map_with_ndx(request(""), paths, s, residues).error(),
            "mapping.mode=ndx requires mapping.ndx");
  // File index 7 becomes 6, one past the last of six atoms; the error quotes the number as written
  // in the file.
  const std::string beyond = fx.write("[ ok ]\n1\n[ far ]\n2 7\n");
  EXPECT_EQ(cg_map_with_ndx(request(R"(,"mapping":{"mode":"ndx","ndx":")" + beyond + R"("})"),
                            paths, s, residues)
                .error(),
            "mapping.ndx bead 'far' references atom index 7 but source has 6 atoms");
  const std::string missing = (fx.dir / "none.ndx").string();
  auto err = cg_map_with_ndx(request(R"(,"mapping":{"mode":"ndx","ndx":")" + missing + R"("})"),
                             paths, s, residues);
  EXPECT_TRUE(err.error().starts_with("failed to read Gromacs NDX mapping '" + missing + "': "))
      << err.error();
  // This overwrites the file behind beyond, so that check has to come first.
  const std::string bad = fx.write("1 2\n");
  EXPECT_EQ(cg_map_with_ndx(request(R"(,"mapping":{"mode":"ndx","ndx":")" + bad + R"("})"), paths,
                            s, residues)
                .error(),
            "failed to parse Gromacs NDX mapping '" + bad +
                "': NDX atom index line appears before first section at line 1");
}
}  // namespace ndx_map_test
