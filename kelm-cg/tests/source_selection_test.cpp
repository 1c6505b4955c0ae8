/*
 * Checks that a selection expression cuts a structure down to the matching atoms and renumbers
 * what refers to them. The test writes a small PDB file, adds bonds and chain ends to the
 * structure read from it, then applies expressions that match some, all or none of the atoms, or
 * that cannot be evaluated. A reduction leaves one notice in the warnings vector, which the caller
 * owns and which is appended to.
 */
#include "kelm/cg/source/selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/structure/dispatch.hpp"

namespace source_selection_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

JsonValue source(std::string_view members) {
  kelm::common::JsonObject o{{"kind", JsonValue("structure")}};
  if (!members.empty()) o.emplace_back("selection", JsonValue(std::string(members)));
  return JsonValue(std::move(o));
}

}  // namespace

TEST(SourceSelection, ReducesAndRenumbers) {
  char tmpl[] = "/tmp/cg_sel_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::string pdb = (dir / "s.pdb").string();
  {
    std::ofstream f(pdb);
    // Atoms 3, 4 and 7, counted from zero, belong to residues named SEL, so the selection has a
    // gap in it.
    for (int i = 0; i < 8; ++i)
      f << fmt::format(
          "ATOM  {:5d}  C{}  {} A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n", i + 1,
          i, (i == 3 || i == 4 || i == 7) ? "SEL" : "OTH", i + 1, float(i), 0.0, 0.0);
    f << "END\n";
  }
  auto read = kelm::structure::structure_read_file(pdb);
  ASSERT_TRUE(read);
  kelm::structure::StructureData s = *read;
  // Set by hand because the file has no CONECT or TER records. One bond and one chain end touch
  // atom 5, which will not be selected.
  s.bonds = {{3, 4}, {4, 5}, {7, 4}};
  s.ter_after = {4, 5};

  std::vector<JsonValue> warnings;
  auto src = source("resname SEL");
  auto r = cg_apply_source_selection(&src, pdb, std::nullopt, s, warnings);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->atoms.size(), 3u);
  EXPECT_EQ(r->atoms[2].name, s.atoms[7].name);
  // Old indices 3, 4 and 7 become 0, 1 and 2. Bond 4-5 loses an end and is dropped, while 7-4
  // becomes 2-1 with its direction kept.
  EXPECT_EQ(r->bonds, (std::vector<kelm::structure::BondPair>{{0, 1}, {2, 1}}));
  // The end after atom 4 moves to 1, and the one after the unselected atom 5 disappears.
  EXPECT_EQ(r->ter_after, std::vector<std::uint64_t>{1});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      kelm::common::json_write_compact(warnings[0]),
      R"({"code":"kelm_cg.source_selection_applied","message":"source selection was applied before CG mapping",)"
      R"("selected_atoms":3,"selection":"resname SEL","severity":"info","source_atoms":8})");

  // everything selected, or no expression: unchanged, no notice
  warnings.clear();
  auto all = source("all");
  EXPECT_EQ(*cg_apply_source_selection(&all, pdb, std::nullopt, s, warnings), s);
  EXPECT_EQ(*cg_apply_source_selection(nullptr, pdb, std::nullopt, s, warnings), s);
  EXPECT_TRUE(warnings.empty());

  auto none = source("resname XYZ");
  // An empty selection is an error, not an empty structure handed on to the mapping.
  EXPECT_EQ(cg_apply_source_selection(&none, pdb, std::nullopt, s, warnings).error(),
            "source selection 'resname XYZ' selected no atoms");
  auto bad = source("resname (");
  auto err = cg_apply_source_selection(&bad, pdb, std::nullopt, s, warnings);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with("source selection 'resname (' failed: ")) << err.error();
  // The expression is evaluated on the file at the given path, so an unreadable path fails even
  // though the structure is already in memory.
  auto unreadable =
      cg_apply_source_selection(&all, (dir / "x.mol2").string(), std::nullopt, s, warnings);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("failed to read source coordinates for selection: "));
  fs::remove_all(dir);
}
}  // namespace source_selection_test
