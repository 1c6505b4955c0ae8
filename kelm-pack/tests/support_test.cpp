/*
 * Checks the pack agent's support helpers: JSON pointer escaping, the chain index mapping, ion
 * registry entries and input digests. The mapping and digest cases compare compact JSON text, so
 * the order of the keys counts as much as their values. Only the digest case writes to disk, in a
 * temporary folder named by process id and removed at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/pack/support.hpp"

namespace support_test {

using namespace kelm::pack::agent;
using namespace kelm::common;

TEST(PackAgentSupport, PointerTokensAndChainMappings) {
  EXPECT_EQ(json_pointer_escape("a/b~c"), "a~1b~0c");
  EXPECT_EQ(json_pointer_escape("~1"), "~01");  // the tilde is escaped first
  EXPECT_EQ(json_pointer_escape(""), "");

  struct Case {
    std::uint64_t chains, copy;
    std::string want;
  };
  // Copies are asked for from zero and written from one. With two chains, copy 2 starts at 2 * 2 +
  // 1 = 5 and so holds 5 and 6. With no source chains the packed list is still [1], even for copy
  // 4.
  const Case cases[] = {
      {2, 0, R"({"copy_index":1,"source_chain_indices":[1,2],"packed_chain_indices":[1,2]})"},
      {2, 1, R"({"copy_index":2,"source_chain_indices":[1,2],"packed_chain_indices":[3,4]})"},
      {2, 2, R"({"copy_index":3,"source_chain_indices":[1,2],"packed_chain_indices":[5,6]})"},
      {0, 4, R"({"copy_index":5,"source_chain_indices":[],"packed_chain_indices":[1]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_write_compact(pack_chain_instance_mapping(c.chains, c.copy)), c.want);
}

TEST(PackAgentSupport, CatalogEntries) {
  IonRegistry ions;
  // Na and Cl drop out while the one-character x stays, so length is not what decides.
  for (auto sym : {"Na", "Cl", "NH4", "SO4", "x"}) ions.by_formula_symbol[sym] = sym;
  EXPECT_EQ(pack_formula_multi_symbols(ions), (std::vector<std::string>{"NH4", "SO4", "x"}));

  auto custom =
      json_parse(R"({"species":"Li+","aliases":["li"],"template":"li.pdb","formula_symbol":"Li",)"
                 R"("charge_e":1,"mass_amu":6.94})")
          .value();
  const IonRegistryEntry e = pack_custom_ion_entry(custom);
  EXPECT_EQ(e.species, "Li+");
  EXPECT_EQ(e.aliases, (std::vector<std::string>{"li"}));
  EXPECT_EQ(e.template_path, "li.pdb");
  EXPECT_EQ(e.charge_e, 1);
  EXPECT_DOUBLE_EQ(e.mass_amu, 6.94);
  // Neither key is in the parsed text, so both must stay empty.
  EXPECT_FALSE(e.topology_kind);
  EXPECT_FALSE(e.atom_count);

  ions.by_alias["li+"] = IonSpeciesRecord{"Li+", "/data/li.pdb", "Li", 6.94, 1};
  const auto member = pack_ion_template_entry(ions, "Li+");
  EXPECT_EQ(member.first, "Li+");
  EXPECT_EQ(member.second, JsonValue("/data/li.pdb"));
}

TEST(PackAgentSupport, InputDigests) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kelm_pack_dig_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto coords = (dir / "c.pdb").string();
  // The unnamed stream closes at the end of this statement, so the bytes are in the file before it
  // is digested.
  std::ofstream(coords) << "abc";
  // Four ways to have no digest, all written as null: a path to no file, a JSON null, an empty
  // string, and topology_graph, which is left out altogether.
  const JsonValue record(JsonObject{{"name", JsonValue("a")},
                                    {"path", JsonValue(coords)},
                                    {"topology", JsonValue((dir / "missing.prmtop").string())},
                                    {"charge_manifest", JsonValue()},
                                    {"build_manifest", JsonValue("")}});
  EXPECT_EQ(
      json_write_compact(pack_component_input_digests(record)),
      R"({"name":"a","coordinates":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
      R"("topology":null,"topology_graph":null,"charge_manifest":null,"build_manifest":null})");
  std::filesystem::remove_all(dir);
}
}  // namespace support_test
