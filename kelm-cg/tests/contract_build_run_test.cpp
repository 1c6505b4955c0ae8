/*
 * Drives the functions that turn inserted components into charge summaries, count molecule types,
 * place beads, and render the topology and log texts. Most inputs are small JSON texts parsed on
 * the spot, while the topology and log tests fill the structs by hand. Results are compared as
 * exact strings and numbers, so a change in wording, column width or rounding shows up here. The
 * charge tests go through one helper that gathers the output lists and the error in a single
 * value.
 */
#include "kelm/cg/contract/build_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelm/common/json_read.hpp"

namespace contract_build_run_test {

using namespace kelm::cg;
using kelm::common::JsonValue;

namespace {

// A parse failure is recorded without stopping the test, and a default value is returned so that
// the caller never dereferences a failed result.
JsonValue parse(const std::string& text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

struct Charged {
  std::vector<ComponentChargeSummary> charges;
  std::vector<ChargeEntry> entries;
  std::vector<std::string> sources;
  std::string error;
};

// `copies` is passed separately from any `count` inside the JSON. The error stays empty on
// success, which lets a test compare it directly.
Charged charge(const std::string& component, std::uint64_t copies = 1) {
  Charged c;
  auto ok = build_inserted_charges(parse(component), copies, c.charges, c.entries, c.sources);
  if (!ok) c.error = ok.error();
  return c;
}

TEST(BuildInsertedCharges, RulesInOrderWithTheirLabels) {
  // The two beads sum to 1. A declared net charge of 1.00005 is accepted and 1.0002 is refused, so
  // the tolerance lies between those differences, 0.00005 and 0.0002.
  const std::string bead = R"("beads":[{"name":"A","charge_e":0.5},{"name":"B","charge_e":0.5}])";
  EXPECT_EQ(charge(R"({"name":"s",)" + bead + R"(,"net_charge_e":1.00005})").error, "");
  EXPECT_EQ(
      charge(R"({"name":"s",)" + bead + R"(,"net_charge_e":1.0002})").error,
      "inserted component s net_charge_e (1.0002) does not match explicit bead charge sum (1)");
  // With no declared net charge, the bead sum is used and scaled by the copies: 1 times 3 gives a
  // total of 3.
  auto c = charge(R"({"name":"s",)" + bead + "}", 3);
  EXPECT_EQ(c.sources, std::vector<std::string>{"inserted_component.beads.charge_e"});
  EXPECT_EQ(c.charges[0].total_charge_e, 3.0f);
  EXPECT_FALSE(c.charges[0].per_instance_bead_charge_sum_e);

  // The lowercase name `arg` finds the library entry ARG. The per-instance charge stays 1 even
  // with two copies.
  c = charge(R"({"name":"arg","count":2})", 2);
  EXPECT_EQ(c.charges[0].per_instance_net_charge_e, 1.0f);
  EXPECT_EQ(c.charges[0].source, "solute_template:martini3_amino_acid_library.ARG");

  // An unknown name with no charge data is not an error. The charge stays unset rather than 0, and
  // the sum over the entries has no value either.
  c = charge(R"({"name":"X"})");
  EXPECT_FALSE(c.charges[0].per_instance_net_charge_e);
  EXPECT_FALSE(c.charges[0].total_charge_e);
  EXPECT_EQ(c.charges[0].source, "inserted_component.net_charge_e");
  EXPECT_TRUE(c.sources.empty());
  EXPECT_FALSE(sum_charge_entries(c.entries));

  // An explicit `charge_source` replaces the default label, and the declared charge is still used.
  c = charge(R"({"name":"X","charge_source":"manual","net_charge_e":-2})");
  EXPECT_EQ(c.charges[0].source, "manual");
  EXPECT_EQ(c.entries[0].charge_e, -2.0f);

  // The single `charge_topology` does not count towards the length: one listed topology against
  // two molecule types is refused.
  EXPECT_EQ(
      charge(
          R"({"name":"t","charge_topology":"a.top","charge_topologies":["b.top"],"molecule_types":["A","B"]})")
          .error,
      "inserted component t charge_topologies length must match molecule_types length");
}

TEST(BuildInsertedCharges, TopologyChargesAddPerMoleculeType) {
  // The process id in the directory name keeps test processes running at the same time from
  // sharing the file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("h46b_top_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string top = (dir / "t.top").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before `charge` reads it.
  std::ofstream(top) << "[ moleculetype ]\nA 1\n[ atoms ]\n1 P 1 A P 1 -1.0\n2 P 1 A Q 2 0.5\n"
                        "[ moleculetype ]\nB 1\n[ atoms ]\n1 P 1 B P 1 2.0\n";
  auto c =
      charge(R"({"name":"t","charge_topology":")" + top + R"(","molecule_types":["A","B"]})", 2);
  // Stops here on failure, because the lines below index into the lists.
  ASSERT_EQ(c.error, "");
  // Type A adds -1.0 + 0.5 = -0.5 and type B adds 2.0, giving 1.5. The entry is not multiplied by
  // the two copies.
  EXPECT_EQ(c.entries[0].charge_e, 1.5f);
  EXPECT_EQ(c.charges[0].source, "gromacs_topology:" + top + ":A+gromacs_topology:" + top + ":B");
  CountMap counts;
  count_inserted_molecule_types(parse(R"({"name":"t","count":2,"molecule_types":["A","B"]})"),
                                counts);
  EXPECT_EQ(counts, (CountMap{{"A", 2}, {"B", 2}}));
  // Without `molecule_types`, the name in `charge_molecule_type` serves as a list of one.
  EXPECT_EQ(inserted_molecule_types(parse(R"({"name":"t","charge_molecule_type":"M"})")),
            std::vector<std::string>{"M"});
  std::filesystem::remove_all(dir);
}

TEST(BuildInsertedComponents, ResidueNumbersAndPlacementSources) {
  BuildSystem system;
  system.box_size_angstrom = {60, 60, 60};
  InsertedFloodPlacementSummary summary;
  // The residue counter is read and advanced by the call: two one-residue copies take 5 and 6 and
  // leave 7 for the next component.
  std::int64_t residue = 5;
  auto beads = build_inserted_components(parse(R"({"name":"arg","count":2})"), true, system, {},
                                         summary, residue);
  ASSERT_TRUE(beads) << beads.error();
  EXPECT_EQ(residue, 7);
  ASSERT_FALSE(beads->empty());
  EXPECT_EQ((*beads)[0].residue_name, "ARG");
  EXPECT_EQ((*beads)[0].residue_id, 5);
  EXPECT_EQ(beads->back().residue_id, 6);
  EXPECT_EQ(summary.density.target_count, 2u);
  EXPECT_EQ(summary.density.placed_count, 2u);

  // The same name in `proteins` places nothing.
  auto none = build_inserted_components(parse(R"({"name":"arg","count":2})"), false, system, {},
                                        summary, residue);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(inserted_component_places_beads(parse(R"({"name":"arg"})"), false));

  auto caps = build_inserted_components(
      parse(R"({"name":"p","coordinates":"/no/file.pdb","placement":{"center_method":"COG"}})"),
      true, system, {}, summary, residue);
  EXPECT_FALSE(caps);
}

TEST(BuildTopology, BlocksAndRowsFollowThePlacedMolecules) {
  std::vector<PlacedBead> beads = {
      {"POPC", "NC3", 1, 1.0f, {}, 1}, {"POPC", "PO4", 1, -1.0f, {}, 1},
      {"POPC", "NC3", 2, 1.0f, {}, 1}, {"POPC", "PO4", 2, -1.0f, {}, 1},
      {"NA", "Na+", 3, 1.0f, {}, 0},   {"X!", "B", 4, 0.0f, {}, 0}};
  using Kind = MoleculeBlockSource::Kind;
  // The last two numbers are the first bead and the bead count, so these ranges cover the six
  // beads above without gaps or overlap.
  std::vector<PlacedMolecule> mols = {{"POPC", {}, 0, 2},
                                      {"POPC", {}, 2, 2},
                                      {"NA", {Kind::Ion, {}}, 4, 1},
                                      {"a-very-long-molecule-name!", {}, 5, 1}};
  auto text = build_topology_text(beads, mols);
  ASSERT_TRUE(text);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(
      text->rfind(
          "; Generated by kelm-cg build\n\n[ moleculetype ]\n; name  nrexcl\nPOPC             1\n",
          0),
      0u);
  // The sign is dropped from `Na+` in the type and atom columns, and the residue number restarts
  // at 1 although the bead carries 3.
  EXPECT_NE(
      text->find("NA               1\n\n[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n"
                 "    1 Na         1 NA       Na+        1    1.000\n"),
      std::string::npos)
      << *text;
  // The two POPC molecules merge into one row with count 2, and the long name is cut to 16
  // characters.
  EXPECT_NE(
      text->find("[ molecules ]\nPOPC             2\nNA               1\na-very-long-mole 1\n"),
      std::string::npos);
  EXPECT_EQ(text->find("POPC             2\nPOPC"), std::string::npos);

  auto empty = build_topology_text({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "; Generated by kelm-cg build\n\n[ system ]\nkelm-cg membrane\n\n[ molecules ]\n");
}

TEST(BuildLog, ValuesRenderAsTheLogShowsThem) {
  BuildResult r;
  r.mode = "membrane";
  r.box_meta.box_size_angstrom = {100.0f, 0.25f, 1e16f};
  // Given out of alphabetical order on purpose: the log lists POPC before POPG.
  r.summary.lipid_counts = {{"POPG", 2}, {"POPC", 128}};
  r.charge.net_charge_before_neutralization_e = 1e-5f;
  // The backslash shows the difference between the two path styles: `coordinates` is logged quoted
  // and escaped inside `Some(...)`, while `manifest` is logged as it stands.
  r.artifacts.coordinates = "a\\b.gro";
  r.artifacts.manifest = "a\\m.json";
  const std::string log = build_log_text(parse(R"({"run_id":"r1"})"), r);
  // Each line is searched for on its own, so the order of lines in the log is not checked.
  for (const char* line :
       {"run_id: r1\n", "box_size_angstrom: [100.0, 0.25, 1e16]\n",
        "lipid_counts: {\"POPC\": 128, \"POPG\": 2}\n",
        "net_charge_before_neutralization_e: Some(1e-5)\n", "solvent_charge_e: None\n",
        "gro: None\n", "coordinates: Some(\"a\\\\b.gro\")\n", "manifest: a\\m.json\n",
        "random_seed: None\n", "[ warnings ]\ncount: 0\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
}  // namespace contract_build_run_test
