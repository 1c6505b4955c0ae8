/*
 * Runs the mapping of a source structure from a request and input paths to named beads, links, a
 * summary and a template. Requests go through the real request reader, and the structures are tiny
 * files written into temporary directories. The acid chain exercises residue roles, naming and
 * explicit against inferred bonds, while a water file covers the unit cell. The remaining cases
 * switch the mapping mode or break an input to show which errors come back. Exact JSON text is
 * compared in places, so key order and number form are part of what is checked.
 */
#include "kelm/cg/source/map_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/cg/records/request.hpp"

namespace map_source_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

// The extra text is spliced in straight after the name member, so it must be empty or start with a
// comma.
JsonValue request(std::string_view extra) {
  std::string text =
      R"({"schema_version":"kelm-cg.agent.v1","name":"acid")" + std::string(extra) + "}";
  auto r = cg_read_request(text);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. A rejected
  // request therefore returns a default value and the caller carries on.
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// Owns a temporary directory for the length of a test. Paths built from it stop being valid when
// it goes out of scope, because the destructor removes the whole tree.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cg_src_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
};

// `n` acetic-acid residues (C1 C2 O1 O2), O2 of each bonded to C1 of the next.
std::string write_acid_pdb(const fs::path& dir, int n, bool conect) {
  const std::string path = (dir / "acid.pdb").string();
  std::ofstream f(path);
  const char* names[] = {"C1", "C2", "O1", "O2"};
  const char* elements[] = {"C", "C", "O", "O"};
  const float offsets[][3] = {{0, 0, 0}, {1.5f, 0, 0}, {2.2f, 1.1f, 0}, {2.2f, -1.1f, 0}};
  int serial = 1;
  // PDB is read by column, so the field widths in the format must stay as they are. Residues are 4
  // Å apart in x, which puts O2 about 2.1 Å from the next C1.
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < 4; ++k, ++serial)
      f << fmt::format(
          "ATOM  {:5d} {:<4s} ACE A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}\n",
          serial, names[k], r + 1, offsets[k][0] + 4.0f * r, offsets[k][1], offsets[k][2],
          elements[k]);
  // Without these records the file carries no bonds, which is what the inference and missing-bond
  // cases need.
  if (conect)
    for (int r = 0; r < n; ++r) {
      // Serial of C1 in residue r. For r = 1 it is 5, giving bonds 5-6, 6-7 and 6-8, plus 8-9 to
      // the next residue if there is one.
      const int b = 4 * r + 1;
      f << fmt::format("CONECT{:5d}{:5d}\n", b, b + 1);
      f << fmt::format("CONECT{:5d}{:5d}{:5d}\n", b + 1, b + 2, b + 3);
      if (r + 1 < n) f << fmt::format("CONECT{:5d}{:5d}\n", b + 3, b + 4);
    }
  f << "END\n";
  return path;
}

}  // namespace

TEST(MapSource, PolymerResiduesNamedByRole) {
  Dir dir;
  SourceHandoff paths{write_acid_pdb(dir.path, 3, true), {}, {}, {}, {}};
  auto r = cg_map_source_structure(
      request(R"(,"source":{"kind":"structure"},"polymer":{"enabled":true})"), paths);
  ASSERT_TRUE(r) << r.error();
  // The letter is the residue's place in the chain (head, middle, tail) and the digit is the
  // bead's number within its residue.
  EXPECT_EQ(r->mapping.bead_names, (std::vector<std::string>{"H1", "H2", "M1", "M2", "T1", "T2"}));
  // Atom indices count from 0, so C2, O1 and O2 of the first residue are 1, 2 and 3. C1 is left to
  // form the second bead, which is index 8 in the third residue.
  EXPECT_EQ(r->mapping.bead_atoms[0], (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(r->mapping.bead_atoms[5], (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(r->beads[0].bead_type, "SP1");
  EXPECT_EQ(r->beads[1].bead_type, "SC2");
  EXPECT_EQ(r->beads[2].resid, 2);
  EXPECT_EQ(r->beads[0].atom_names, (std::vector<std::string>{"C2", "O1", "O2"}));
  // The bead sits at the plain mean of its atoms, x = 5.9 / 3, with no mass weighting.
  EXPECT_FLOAT_EQ(r->beads[0].coord[0], (1.5f + 2.2f + 2.2f) / 3.0f);
  // {0, 3} comes from the bond between O2 (atom 3) and the next C1 (atom 4). {1, 2} and {3, 4}
  // have no atom bond behind them; they join beads that follow each other across a residue
  // boundary.
  EXPECT_EQ(r->mapping.connections, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                        {0, 1}, {0, 3}, {1, 2}, {2, 3}, {2, 5}, {3, 4}, {4, 5}}));
  EXPECT_EQ(r->mapping.bead_features[0],
            (std::vector<std::string>{"carboxylate_or_carboxylic_acid", "polar"}));
  EXPECT_FALSE(r->bonded_topology);
  EXPECT_FALSE(r->source_cell);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->mapped_residue_count, 3u);
  EXPECT_EQ(r->aa_atom_count, 12u);
  // The 11 bonds are three inside each of three residues plus two between residues.
  EXPECT_EQ(
      compact(r->mapping_summary),
      R"({"aromaticity_source":"explicit_or_geometry","bond_count":11,"bond_source":"coordinates_connectivity",)"
      R"("chemistry_hint_count":0,"polymer_enabled":true,"residue_bead_counts":[)"
      R"({"bead_count":2,"chain":"A","resid":1,"residue_index":0,"resname":"ACE","role":"head"},)"
      R"({"bead_count":2,"chain":"A","resid":2,"residue_index":1,"resname":"ACE","role":"middle"},)"
      R"({"bead_count":2,"chain":"A","resid":3,"residue_index":2,"resname":"ACE","role":"tail"}],)"
      R"("residue_count":3,"terminal_aware":true,"warning_count":0})");
  const JsonValue& t = r->mapping_template;
  EXPECT_TRUE(compact(t).starts_with(
      R"({"generated_by":"kelm-cg.auto","mapping_granularity":"residue_graph_partition","name":"acid","polymer_enabled":true,)"
      R"("preserve_functional_groups":true,"repeat_unit_hint":null,"residue_role_templates":{"head":)"));
  EXPECT_EQ(*t.find("strategy"), JsonValue("polymer_residue_graph"));
  EXPECT_EQ(*t.find("target_bead_size"), JsonValue(std::uint64_t{4}));
  EXPECT_TRUE(t.find("repeat_unit_hint")->is_null());
  EXPECT_EQ(compact(*t.find("validation")),
            R"({"match_by":["atom_name","element","local_graph"],"require_connected_beads":true})");
  EXPECT_EQ(*t.find("residue_role_templates")->find("middle")->find("role"), JsonValue("middle"));
  EXPECT_EQ(*r->provenance.find("mapping_mode"), JsonValue("auto"));
  EXPECT_TRUE(
      compact(*r->provenance.find("residue_to_bead_map"))
          .starts_with(
              R"([{"beads":[0,1],"chain":"A","resid":1,"residue_index":0,"resname":"ACE","role":"head"},{"beads":[2,3])"));
}

TEST(MapSource, NamingAndModes) {
  Dir dir;
  const std::string three = write_acid_pdb(dir.path, 3, true);
  struct Case {
    const char* extra;
    std::vector<std::string> names;
  };
  // Role names appear when the polymer strategy is asked for, even under an unknown mode and
  // without the polymer flag. With terminal awareness off, or outside polymer mode, beads are
  // named by type and names repeat across residues. A target size of 1 leaves the split into two
  // beads as it was.
  const Case cases[] = {
      {R"(,"polymer":{"enabled":true,"terminal_aware":false})",
       {"SP1", "SC2", "SP1", "SC2", "SP1", "SC2"}},
      {"", {"SP1", "SC2", "SP1", "SC2", "SP1", "SC2"}},
      {R"(,"mapping":{"mode":"whatever","strategy":"polymer_residue_graph"})",
       {"H1", "H2", "M1", "M2", "T1", "T2"}},
      {R"(,"mapping":{"mode":"auto","target_bead_size":1,"repeat_unit_hint":"AC"})",
       {"SP1", "SC2", "SP1", "SC2", "SP1", "SC2"}},
  };
  for (const auto& c : cases) {
    auto r = cg_map_source_structure(request(c.extra), {three, {}, {}, {}, {}});
    ASSERT_TRUE(r) << c.extra << r.error();
    EXPECT_EQ(r->mapping.bead_names, c.names) << c.extra;
  }
  // one residue in polymer mode: role head, beads named with T
  Dir one_dir;
  const std::string one = write_acid_pdb(one_dir.path, 1, true);
  auto single =
      cg_map_source_structure(request(R"(,"polymer":{"enabled":true})"), {one, {}, {}, {}, {}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->mapping.bead_names, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_NE(compact(single->mapping_summary).find(R"("role":"head")"), std::string::npos);

  // bonds inferred from distances: geometry aromaticity, and the notice kept
  Dir bare_dir;
  const std::string bare = write_acid_pdb(bare_dir.path, 2, false);
  // The source kind matters here: it allows bonds to be inferred, while the same file with a bare
  // request is refused in the Failures test.
  auto inferred =
      cg_map_source_structure(request(R"(,"source":{"kind":"structure"})"), {bare, {}, {}, {}, {}});
  ASSERT_TRUE(inferred) << inferred.error();
  EXPECT_EQ(*inferred->mapping_summary.find("aromaticity_source"), JsonValue("geometry"));
  EXPECT_EQ(*inferred->mapping_summary.find("bond_source"), JsonValue("inferred_distance"));
  ASSERT_EQ(inferred->warnings.size(), 1u);
  EXPECT_EQ(*inferred->mapping_summary.find("warning_count"), JsonValue(std::uint64_t{1}));

  // ndx mode: the bond notice is not carried over
  const std::string ndx = (bare_dir.path / "b.ndx").string();
  // Index files number atoms from 1, so group A is C1 and C2 of the first residue. Group names
  // become bead names directly.
  std::ofstream(ndx) << "[ A ]\n1 2\n[ B ]\n3 4\n";
  auto by_ndx = cg_map_source_structure(
      request(R"(,"source":{"kind":"structure"},"mapping":{"mode":"ndx","ndx":")" + ndx + R"("})"),
      {bare, {}, {}, {}, {}});
  ASSERT_TRUE(by_ndx) << by_ndx.error();
  EXPECT_TRUE(by_ndx->warnings.empty());
  EXPECT_EQ(by_ndx->mapping.bead_names, (std::vector<std::string>{"A", "B"}));

  // template mode never reads the coordinates
  const JsonValue tmpl = request(R"(,"mapping":{"mode":"template","template":"t.json"})");
  // Template mode needs the replay callback; without one the call fails.
  EXPECT_FALSE(cg_map_source_structure(tmpl, {"/nonexistent.pdb", {}, {}, {}, {}}));
  auto replayed = cg_map_source_structure(
      tmpl, {"/nonexistent.pdb", {}, {}, {}, {}}, [](const JsonValue&, const SourceHandoff& p) {
        CgMappingResult r;
        // The path length, 16, is returned as a marker. Seeing it in the result shows that the
        // callback received the handoff and that its result came back.
        r.aa_atom_count = p.coordinates.size();
        return std::expected<CgMappingResult, std::string>(std::move(r));
      });
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->aa_atom_count, std::string("/nonexistent.pdb").size());
}

TEST(MapSource, Failures) {
  Dir dir;
  auto missing =
      cg_map_source_structure(request(""), {(dir.path / "none.pdb").string(), {}, {}, {}, {}});
  EXPECT_TRUE(missing.error().starts_with("failed to read source coordinates: io error: "))
      << missing.error();
  const std::string bare = write_acid_pdb(dir.path, 1, false);
  // The explicit length keeps the NUL inside the string. The part before it names a real file, so
  // a path cut at the NUL would open and hide the error.
  EXPECT_EQ(
      cg_map_source_structure(request(""), {bare + std::string("\0x", 2), {}, {}, {}, {}}).error(),
      "failed to read source coordinates: path contains a NUL byte");
  // An otherwise empty request does not turn on inference, so a file without bonds is an error and
  // not a silent guess.
  EXPECT_EQ(cg_map_source_structure(request(""), {bare, {}, {}, {}, {}}).error(),
            "source structure has no explicit bonds; set bonding.infer_bonds=true to infer bonds "
            "from coordinates");
  const std::string empty = (dir.path / "empty.pdb").string();
  std::ofstream(empty) << "END\n";
  auto none = cg_map_source_structure(request(R"(,"source":{"kind":"structure"})"),
                                      {empty, {}, {}, {}, {}});
  EXPECT_FALSE(none);
  // This writes to the same acid.pdb as the bond-free file above, so the cases that need that file
  // must run before this line.
  const std::string three = write_acid_pdb(dir.path, 3, true);
  // Each of these residues splits into two beads, so an expected count of 3 cannot be met and the
  // mapping is refused.
  auto counts = cg_map_source_structure(
      request(R"(,"mapping":{"mode":"auto","expected_beads_per_role":{"standalone":3}})"),
      {three, {}, {}, {}, {}});
  EXPECT_FALSE(counts);
}

TEST(MapSource, PreparedSourceCell) {
  Dir dir;
  const std::string gro = (dir.path / "w.gro").string();
  // GRO lengths are in nm and its columns are fixed. Both hydrogens lie about 0.096 nm from the
  // oxygen and about 0.15 nm from each other, so two bonds are inferred and not three.
  std::ofstream(gro) << "water\n    3\n    1SOL     OW    1   0.100   0.100   0.100\n"
                        "    1SOL    HW1    2   0.196   0.100   0.100\n    1SOL    HW2    3   "
                        "0.076   0.193   0.100\n"
                        "   3.00000   3.00000   3.00000\n";
  auto p = cg_prepare_source_structure(request(R"(,"source":{"kind":"structure"})"),
                                       {gro, {}, {}, {}, {}});
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->source_cell);
  // The 3 nm box edge arrives as 30 because the prepared cell is in Å.
  EXPECT_FLOAT_EQ((*p->source_cell)[0][0], 30.0f);
  EXPECT_EQ(p->bond_source, "inferred_distance");
  EXPECT_EQ(p->structure.bonds.size(), 2u);
  ASSERT_EQ(p->residues.size(), 1u);
  EXPECT_EQ(p->residues[0].name, "SOL");
  // the water maps to one bead; the cell travels into the result
  auto r =
      cg_map_source_structure(request(R"(,"source":{"kind":"structure"})"), {gro, {}, {}, {}, {}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->source_cell);
  EXPECT_EQ(r->mapping.bead_names, std::vector<std::string>{"SP1"});
  // The bead lists the oxygen alone; the two hydrogens are not among its atoms.
  EXPECT_EQ(r->mapping.bead_atoms[0], std::vector<std::uint64_t>{0});
}
}  // namespace map_source_test
