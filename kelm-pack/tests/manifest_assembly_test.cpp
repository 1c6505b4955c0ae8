/*
 * Checks the JSON documents that the pack step emits about a run: the manifest, the digests of
 * requests and files, and the MD-ready package. Each manifest or package test passes JSON text
 * through read_request, fills a PackPlanOutcome by hand in place of a real planning run, calls the
 * assembler and reads the result back through at. Small files in a per-process temp directory give
 * the digest and write checks something real to work on. The manifest test sets
 * KELM_MD_PACK_DATA_DIR before it loads the chemistry catalog and unsets it at its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/pack/manifest.hpp"

namespace manifest_assembly_test {

using namespace kelm::pack;
using namespace kelm::pack::agent;
using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

// SHA-256 of the three bytes "abc", the text the manifest test writes into its files. The
// algorithm prefix is part of the expected value for file digests, while the request and config
// hashes are expected as a bare 64 characters.
constexpr std::string_view kAbcDigest =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Returns what the request reader hands back, not the raw parse, so the tests work on the same
// form the assemblers get. It uses EXPECT because gtest's ASSERT macros need a function returning
// void; a rejected request is recorded as a failure and comes back as a default JsonValue.
JsonValue read_request(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v);
  auto r = pack_read_request_from_value(*v);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

// An absent key yields a reference to one static null value, so lookups can be nested without
// checks between them. The value is static because the reference must outlive the call. An is_null
// check through this helper therefore holds for a missing key as well as for an explicit null.
const JsonValue& at(const JsonValue& v, std::string_view key) {
  static const JsonValue null;
  const JsonValue* m = v.find(key);
  return m ? *m : null;
}

// Builds one manifest from hand-made inputs whose numbers differ where their source matters, so
// that a field filled from the wrong place shows up.
TEST(PackManifestAssembly, InventoryDigestsAndHashes) {
  ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("pack_manifest_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything computes a digest of it.
  std::ofstream(dir / "solute.pdb") << "abc";
  std::ofstream(dir / "out.pdb") << "abc";

  const JsonValue request = read_request(
      R"({"schema_version":"kelm-pack.agent.v1","solute":{"path":"s.pdb"},"outputs":{"coordinates":"o.pdb","manifest":"m.json"},
            "environment":{"box":{"mode":"padding","padding_angstrom":10},"solvent":{"mode":"explicit","model":"tip3p"},
                           "ions":{"salt":{"name":"NaCl","molar":0.15}}}})");
  auto catalog = pack_load_chemistry_catalog(at(at(request, "environment"), "ions"));
  ASSERT_TRUE(catalog) << catalog.error().to_string();

  PackConfig config;
  // The configured box is a cube of 40, while the plan's box below is 40, 41, 42; the box vectors
  // checked later must follow the plan.
  config.box.size = {40, 40, 40};
  config.structures.push_back(StructureSpec{.path = (dir / "solute.pdb").string()});
  PackPlanOutcome plan;
  plan.solute = JsonValue(
      JsonObject{{"kind", JsonValue("protein")}, {"atom_count", JsonValue(std::uint64_t{3})}});
  // The coordinates path exists but missing.prmtop is never created, so this one component covers
  // both a readable and an unreadable input.
  plan.components.push_back(
      JsonValue(JsonObject{{"name", JsonValue("solute")},
                           {"count", JsonValue(std::uint64_t{1})},
                           {"source_kind", JsonValue("artifact")},
                           {"kind", JsonValue("protein")},
                           {"path", JsonValue((dir / "solute.pdb").string())},
                           {"topology", JsonValue((dir / "missing.prmtop").string())}}));
  plan.water_count = 10;
  // The zero count for Cl- is deliberate input: it must not produce an inventory entry, which
  // leaves 1 component + 1 water + 1 ion = 3.
  plan.ion_counts = {{"Cl-", 0}, {"Na+", 2}};
  plan.neutralization_policy = "none";
  plan.box = {40, 41, 42};

  // This is positional initialisation, so the values must stay in the member order of
  // ManifestInputs.
  ManifestInputs in{request, *catalog,          config, plan, 36, (dir / "out.pdb").string(),
                    "pdb",   "m.md-ready.json", {}};
  auto m = pack_manifest_assemble(in);
  ASSERT_TRUE(m) << m.error().to_string();

  EXPECT_TRUE(at(*m, "run_id").is_null());
  // The expected path is the one held by the config and the plan, not the "s.pdb" named in the
  // request.
  EXPECT_EQ(at(at(*m, "source_solute_artifact"), "path"), JsonValue((dir / "solute.pdb").string()));
  // Component, water and the one ion species with a nonzero count.
  const auto& inventory = std::get<JsonArray>(at(*m, "component_inventory").storage());
  ASSERT_EQ(inventory.size(), 3u);
  EXPECT_EQ(at(inventory[1], "model"), JsonValue("tip3p"));
  EXPECT_EQ(at(inventory[2], "name"), JsonValue("Na+"));
  EXPECT_EQ(at(at(*m, "summary"), "component_count"), JsonValue(std::uint64_t{3}));
  // With the neutralization policy set to "none", the achieved salt counts are expected to equal
  // the full ion counts.
  EXPECT_EQ(at(*m, "achieved_salt_counts_by_species"), at(*m, "ion_counts"));
  // The request's "NaCl" comes out twice: in lower case as the name and with its original case as
  // the formula.
  EXPECT_EQ(at(*m, "target_salt_name"), JsonValue("nacl"));
  EXPECT_EQ(at(*m, "target_salt_formula"), JsonValue("NaCl"));

  const JsonValue& digests = at(*m, "artifact_digests");
  EXPECT_EQ(at(digests, "coordinates"), JsonValue(std::string(kAbcDigest)));
  EXPECT_TRUE(at(digests, "md_package").is_null());
  // std::get throws if the value is not an array, which gtest reports as a failure of this test.
  const auto& inputs = std::get<JsonArray>(at(digests, "component_inputs").storage());
  EXPECT_EQ(at(inputs[0], "coordinates"), JsonValue(std::string(kAbcDigest)));
  EXPECT_TRUE(at(inputs[0], "topology").is_null());  // unreadable: null, not a failure

  // The same config hash is recorded in two sections, and they must agree.
  const JsonValue& config_hash = at(at(*m, "engine_decisions"), "normalized_pack_config_hash");
  EXPECT_EQ(config_hash, at(at(*m, "provenance"), "engine_config_hash"));
  EXPECT_EQ(std::get<std::string>(config_hash.storage()).size(), 64u);
  EXPECT_EQ(at(at(*m, "provenance"), "request_hash"), JsonValue(*pack_request_digest(request)));
  // Three different edges on the diagonal make a swapped axis visible, and the zeros fix the box
  // as rectangular.
  EXPECT_EQ(at(*m, "final_box_vectors_angstrom"),
            *json_parse(R"([[40.0,0.0,0.0],[0.0,41.0,0.0],[0.0,0.0,42.0]])"));

  auto text = pack_manifest_to_json(*m);
  ASSERT_TRUE(text) << text.error();
  // A null field is written out in the text rather than dropped.
  EXPECT_NE(text->find(R"("git_commit": null)"), std::string::npos);
  fs::remove_all(dir);
  ::unsetenv("KELM_MD_PACK_DATA_DIR");
}

// The two requests differ only in run_id, so the unequal digests show that run_id is part of what
// is hashed. Digesting the first one again must give the same value.
TEST(PackManifestAssembly, DigestsOfRequestsAndFiles) {
  const JsonValue a = read_request(
      R"({"schema_version":"kelm-pack.agent.v1","solute":{"path":"s.pdb"},"outputs":{"coordinates":"o.pdb","manifest":"m.json"},"environment":{"box":{"mode":"padding"}}})");
  const JsonValue b = read_request(
      R"({"run_id":"r1","schema_version":"kelm-pack.agent.v1","solute":{"path":"s.pdb"},"outputs":{"coordinates":"o.pdb","manifest":"m.json"},"environment":{"box":{"mode":"padding"}}})");
  auto da = pack_request_digest(a), db = pack_request_digest(b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->size(), 64u);
  EXPECT_NE(*da, *db);
  EXPECT_EQ(*pack_request_digest(a), *da);
  auto missing = file_sha256_digest("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PackError::Kind::Io);
}

}  // namespace

namespace {

// Without a graph the topology_graph key is left out altogether, rather than set to null.
JsonValue component(std::string_view name, std::optional<std::string_view> graph) {
  JsonObject c{{"name", JsonValue(name)},
               {"count", JsonValue(std::uint64_t{1})},
               {"source_kind", JsonValue("polymer_build")},
               {"kind", JsonValue("polymer_chain")},
               {"path", JsonValue("c.pdb")}};
  if (graph) c.emplace_back("topology_graph", JsonValue(*graph));
  return JsonValue(std::move(c));
}

TEST(PackMdReadyPackage, PreservedGraphsAndHandoff) {
  // Both packages below are built from this one plan, in which only "b" has a graph, so the
  // differences in graphs and handoff come from the requests.
  PackPlanOutcome plan;
  plan.components = {component("a", std::nullopt), component("b", "b/graph.json")};
  plan.polymer_handoff =
      JsonValue(JsonObject{{"build_manifest", JsonValue("m.json")},
                           {"coordinates", JsonValue("c.pdb")},
                           {"source_bundle", JsonValue()},
                           {"summary", JsonValue()},
                           {"copy_count", JsonValue(std::uint64_t{1})},
                           {"source_chain_count_per_copy", JsonValue(std::uint64_t{1})},
                           {"chain_instance_mapping", JsonValue(JsonArray{})}});
  // The text stops right after the preserve_topology_graph key; each request appends true or false
  // and the two braces that close outputs and the request.
  const std::string outputs =
      R"("outputs":{"coordinates":"o/s.pdb","manifest":"o/m.json","preserve_topology_graph":)";
  const JsonValue kept = pack_md_ready_package(
      read_request(
          R"({"run_id":"r1","solute":{"path":"s.pdb"},"environment":{"box":{"mode":"padding"}},)" +
          outputs + "true}}"),
      plan, "o/s.pdb", "pdb", "o/m.md-ready.json");
  EXPECT_EQ(json_write_compact(at(kept, "topology_graphs")), R"(["b/graph.json"])");
  EXPECT_EQ(at(at(at(kept, "md_engine_helpers"), "openmm"), "polymer_build_handoff"),
            *plan.polymer_handoff);

  const JsonValue dropped = pack_md_ready_package(
      read_request(R"({"solute":{"path":"s.pdb"},"environment":{"box":{"mode":"padding"}},)" +
                   outputs + "false}}"),
      plan, "o/s.pdb", "pdb", "o/m.md-ready.json");
  auto text = pack_md_ready_package_to_json(dropped);
  ASSERT_TRUE(text) << text.error();
  const std::string& t = *text;
  // Pins the key order and the two-space indent as well as the values. This request has no run_id,
  // and the key is still written, as null.
  EXPECT_TRUE(t.starts_with(
      "{\n  \"schema_version\": \"kelm-md.md-ready-package.v1\",\n  \"run_id\": null,\n"))
      << t;
  // With preservation off, the graph list is empty and the handoff is null, although the plan
  // holds both.
  EXPECT_NE(t.find("\"topology_graphs\": [],\n  \"polymer_build_handoff\": null,"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\"pack_manifest\": {\n    \"path\": \"o/m.json\"\n  }"), std::string::npos)
      << t;
  // Comparing variant indices checks that the inventory is stored as an array before std::get
  // reads it as one.
  EXPECT_EQ(at(dropped, "component_inventory").storage().index(),
            JsonValue(JsonArray{}).storage().index());
  EXPECT_EQ(std::get<JsonArray>(at(dropped, "component_inventory").storage()).size(), 2u);

  const fs::path dir = fs::temp_directory_path() / ("pack_md_" + std::to_string(::getpid()));
  const std::string path = (dir / "deep/er/pkg.json").string();
  // Neither the temp directory nor deep/er exists yet, so a successful write shows that missing
  // parent directories are created.
  ASSERT_TRUE(pack_md_ready_package_write(path, dropped));
  std::ifstream in(path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds exactly the serialised text plus one final newline.
  EXPECT_EQ(written, t + "\n");
  fs::create_directories(dir / "file");
  // A regular file stands where the next path needs a directory, so that write has to fail with an
  // io error.
  std::ofstream(dir / "blocker") << "x";
  auto blocked = pack_md_ready_package_write((dir / "blocker/pkg.json").string(), dropped);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().to_string().starts_with("io error: ")) << blocked.error().to_string();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace manifest_assembly_test
