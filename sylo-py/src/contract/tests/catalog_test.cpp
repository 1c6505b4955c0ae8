// Catalog build, name index, derived views and document forms.
#include <gtest/gtest.h>

#include <thread>

#include "contract/catalog.hpp"
#include "contract/ops.hpp"
#include "contract/schema.hpp"
#include "contract/types.hpp"
#include "kelm/common/json_record.hpp"

namespace catalog_test {

using namespace sylo::contract;
using kelm::common::json_write_compact;

// Each thread writes its own slot of `seen`, and both joins come before the first read, so the
// test itself has no data race. Equal addresses then show that the two calls returned the same
// object.
TEST(Catalog, OneBuildSharedByThreads) {
  const AnalysisCatalog* seen[2] = {};
  std::thread a([&] { seen[0] = &catalog_init_once(); });
  std::thread b([&] { seen[1] = &catalog_init_once(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  const auto& c = *seen[0];
  // The totals here are exact, so adding or removing an analysis, a field or a CLI name means
  // updating the matching number.
  EXPECT_EQ(c.analyses.size(), 58u);
  EXPECT_EQ(c.cli_to_analysis.size(), 94u);
  std::size_t specs = 0;
  for (const auto& e : c.analyses) specs += e.fields.size();
  EXPECT_EQ(specs, 228u);
  EXPECT_EQ(catalog_name_index_size(), 196u);
  EXPECT_EQ(c.analyses.front().name, "bond_angle_distribution");
  EXPECT_EQ(c.analyses.back().name, "watershell");
  EXPECT_EQ(c.cli_to_analysis.front().first, "bond-angle-distribution");
  // Index 4 pins the order inside the CLI table, which checking its two ends would miss.
  EXPECT_EQ(c.cli_to_analysis[4].first, "bondi-ffv");
  EXPECT_EQ(c.cli_to_analysis.back().first, "watershell");
}

// An empty `canonical` stands for no match, by way of `value_or("")`. Outer whitespace is dropped,
// including U+2003 (bytes E2 80 83), but letter case counts: " rdf " resolves and "RDF" does not.
TEST(Catalog, NameResolution) {
  struct Case {
    const char* name;
    const char* canonical;
  } cases[] = {{"bond-angle", "bond_angle_distribution"},
               {"bond_angle", "bond_angle_distribution"},
               {"sk", "structure_factor"},
               {"scc", "lipid_scc"},
               {" rdf ", "rdf"},
               {"linear_density", "lineardensity"},
               {"radial_distribution_function", "rdf"},
               {"\xe2\x80\x83msd\n", "msd"},
               {"RDF", ""},
               {"free_volume_auto", ""},
               {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(catalog_resolve_name(c.name).value_or(""), c.canonical) << c.name;
  auto e = catalog_lookup_entry("ffv");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "bondi_ffv");
}

TEST(Catalog, DerivedViewsAndForms) {
  // The first field becomes x and each later one gives a line plot, except "...", which is
  // skipped; four fields therefore give two plots. `msd_nm2` gets its unit from its ending, while
  // `count` has none and its axis omits the `units` key.
  CatalogOutputSpec ts{"timeseries", "npz", {"time_ps", "msd_nm2", "...", "count"}, std::nullopt};
  auto recs = catalog_output_plot_recommendations(ts);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(
      json_write_compact(recs[0]),
      R"({"plot_type":"line","x":{"field":"time_ps","units":"ps"},"y":{"field":"msd_nm2","units":"nm^2"},"title":"Msd Nm2"})");
  EXPECT_EQ(
      json_write_compact(recs[1]),
      R"({"plot_type":"line","x":{"field":"time_ps","units":"ps"},"y":{"field":"count"},"title":"Count"})");
  EXPECT_TRUE(catalog_output_plot_recommendations({"grid", "npz", {}, std::nullopt}).empty());
  EXPECT_TRUE(catalog_output_plot_recommendations({"table", "npz", {"a"}, std::nullopt}).empty());
  // Once "..." is skipped, `time_ps` has no field left to plot against it, so the list is empty.
  EXPECT_TRUE(
      catalog_output_plot_recommendations({"timeseries", "npz", {"time_ps", "..."}, std::nullopt})
          .empty());
  EXPECT_EQ(json_write_compact(catalog_output_document({"table", "json", {}, std::nullopt})),
            R"({"kind":"table","format":"json"})");
  EXPECT_EQ(
      json_write_compact(catalog_output_document({"artifact", "npz", {}, std::nullopt})),
      R"({"kind":"artifact","format":"npz","companions":[{"format":"json","role":"npz_companion_manifest"},{"format":"csv","role":"array_table"}]})");
  // Empty `units` means the axis carries no `units` key. Some units follow from a suffix (`_ps`,
  // `_nm_2`), others from the whole name (`position`, `gr`), and case matters: `gr` has a unit and
  // `GR` has none.
  struct Axis {
    const char* field;
    const char* units;
  } axes[] = {{"lag_time_ps", "ps"},
              {"area_nm_2", "nm^2"},
              {"position", "nm"},
              {"conductivity_S_per_cm", "S/cm"},
              {"gr", "dimensionless"},
              {"GR", ""},
              {"z", ""},
              {"v_a3", "angstrom^3"}};
  for (const auto& a : axes) {
    const JsonValue axis = plot_axis_from_field(a.field);
    const auto* u = axis.find("units");
    EXPECT_EQ(u ? std::get<std::string>(u->storage()) : "", a.units) << a.field;
  }
  EXPECT_EQ(contract_humanize_field("lag_time_ps"), "Lag Time Ps");
  // Leading, trailing and doubled underscores leave no extra spaces in the title.
  EXPECT_EQ(contract_humanize_field("__a__b_"), "A B");
  EXPECT_EQ(contract_humanize_field(""), "");

  auto hb = catalog_lookup_entry("hbond");
  ASSERT_TRUE(hb);
  std::string text;
  catalog_entry_write(*hb, text);
  // `rfind` with position 0 can match only at index 0, so this is a starts-with test that does not
  // scan the whole text.
  EXPECT_EQ(text.rfind(R"({"name":"hbond","aliases":["hydrogen-bond"],)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("angle_cutoff":{"type":"float","semantic_type":"float","description":)"),
            std::string::npos);
  // Unset bounds are written as explicit nulls, unlike the output document above, which leaves out
  // what it lacks. The long fragment also pins key order.
  EXPECT_NE(text.find(R"("maximum":180.0,"exclusive_minimum":null,"exclusive_maximum":null,"min_items":null,"max_items":null,"item_type":null,"increasing":false,"class_float":null,"class_scale":null,"unit":"degrees","choices":null,"choices_folded":false})"), std::string::npos)
      << text;
  // The bounds a class's types set: a signed 64-bit count stays below 2^63,
  // a length in nm is a 32-bit float in Å.
  std::string seed, rdf;
  catalog_entry_write(*catalog_lookup_entry("bondi_ffv"), seed);
  catalog_entry_write(*catalog_lookup_entry("rdf"), rdf);
  // 9.223372036854776e18 is 2^63 as a double. The largest signed 64-bit value, 2^63 - 1, has no
  // exact double and would round up to 2^63, so the bound has to be exclusive.
  EXPECT_NE(seed.find(R"("exclusive_maximum":9.223372036854776e18,)"), std::string::npos) << seed;
  EXPECT_NE(rdf.find(R"("class_float":"float32","class_scale":10.0,"unit":"nm")"), std::string::npos) << rdf;
  // The value form starts with `aliases`, whereas the text written from the same entry starts with
  // `name`; the two are not interchangeable byte for byte.
  auto value = json_write_compact(catalog_entry_to_value(*hb));
  EXPECT_EQ(value.rfind(R"({"aliases":["hydrogen-bond"],"description":)", 0), 0u) << value;
  auto eq = catalog_input_requirements(*catalog_lookup_entry("equipartition"));
  EXPECT_TRUE(eq.requires_velocities);
  EXPECT_FALSE(eq.requires_box);
  const std::string all = catalog_write(catalog_init_once());
  EXPECT_EQ(
      all.rfind(
          R"({"schema_version":"kelm-md.agent.v1","analysis_shared_fields":["out","device","chunk_frames"],)",
          0),
      0u);
  EXPECT_NE(
      all.find(
          R"("bins":{"type":"integer","semantic_type":"integer","description":"Number of angle bins","default":null,"minimum":1.0,)"),
      std::string::npos);
  EXPECT_NE(all.find(R"("temperature":{"type":"float","semantic_type":"float","description":)"),
            std::string::npos);
  // Only the length of the hash is pinned, so a change to the catalog's content does not touch
  // this line.
  EXPECT_EQ(catalog_hash(catalog_init_once()).size(), 16u);
}

TEST(Contract, ReportsAndDispatch) {
  auto ev = contract_validate_event(JsonValue(kelm::common::JsonArray{}));
  EXPECT_EQ(
      json_write_compact(ev),
      R"({"errors":[{"code":"E_SCHEMA_VALIDATION","context":{},"message":"run event payload must be an object","path":""}],)"
      R"("normalized_event":null,"schema_version":"kelm-md.agent.v1","status":"error","valid":false,"warnings":[]})");
  EXPECT_EQ(contract_capability_error_codes().size(), 25u);
  // The target is matched after trimming, lowering case and treating `_` as `-`, which turns this
  // into `plot-manifest`.
  auto doc = contract_schema_document(" Plot_Manifest\n", {});
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      contract_schema_document("requests", {}).error(),
      "schema target must be 'request', 'result', 'event', or 'plot-manifest', got 'requests'");
  // The message quotes the target without its outer spaces, and the two bytes of the capital É
  // come back unchanged.
  EXPECT_EQ(
      contract_schema_document(" \xc3\x89vent ", {}).error(),
      "schema target must be 'request', 'result', 'event', or 'plot-manifest', got '\xc3\x89vent'");
}
}  // namespace catalog_test
