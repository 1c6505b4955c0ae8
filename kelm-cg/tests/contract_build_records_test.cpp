/*
 * Checks how build summaries are turned into JSON and described by a schema. A summary struct
 * first becomes a record value, which is then written in one of two forms: a value form with
 * sorted keys and floats widened to double, or a pretty form with declared key order and short
 * floats. The schema tests run the same field specifications through a generator, so a change to a
 * field's type shows up in both places. Most checks look for fragments, because the full documents
 * are long.
 */
#include "kelm/cg/contract/build_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/contract/schema.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_schema.hpp"

namespace contract_build_records_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

TEST(BuildResultRecords, ChargeRecordsInValueAndPrettyForms) {
  ChargeBuildSummary c;
  // The first component has every charge set and the second has none, which shows how absent
  // values are written.
  c.component_charges.push_back(
      {"membrane:m:upper:POPG", 2, -1.0f, -1.0f, 0.0f, -2.0f, "lipid_template.net_charge_e"});
  c.component_charges.push_back({"X", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 "inserted_component.net_charge_e"});
  // The nearest float to 0.1 is slightly larger than 0.1. Widened to double it prints as
  // 0.10000000149011612, while the pretty form prints the shortest text that gives the same float
  // back, 0.1.
  c.net_charge_before_neutralization_e = 0.1f;
  // NaN cannot be written in JSON and must become null in both forms.
  c.solvent_charge_e = std::numeric_limits<float>::quiet_NaN();
  c.neutralization.enabled = true;
  // Removing ions gives a negative change, so the field must stay signed on its way to JSON.
  c.neutralization.cation_delta = -1;
  c.neutralization.counterion_charge_e = -1;
  c.charge_sources = {"a", "b"};
  const JsonValue rec = charge_build_summary_record(c);
  const std::string value =
      json_write_compact(build_record_value_form(kChargeBuildSummarySpec, rec));
  EXPECT_NE(value.find(R"("net_charge_before_neutralization_e":0.10000000149011612)"),
            std::string::npos)
      << value;
  EXPECT_NE(value.find(R"("solvent_charge_e":null)"), std::string::npos);
  // A reverse search limited to position 0 is a prefix test. Sorting puts baseline_ion_charge_e
  // first here, whereas the pretty form below starts with component_charges.
  EXPECT_EQ(
      value.rfind(
          R"({"baseline_ion_charge_e":null,"charge_sources":["a","b"],"component_charges":)", 0),
      0u);
  EXPECT_NE(value.find(R"("cation_delta":-1)"), std::string::npos);
  EXPECT_NE(value.find(R"("per_instance_net_charge_e":null)"), std::string::npos);

  const std::string pretty = build_record_pretty(kChargeBuildSummarySpec, rec);
  // Inside a component the name also comes before the count, so declaration order holds in nested
  // records. The charge keeps its fraction as -1.0, which marks it as a floating value.
  EXPECT_EQ(pretty.rfind(
                "{\n  \"component_charges\": [\n    {\n      \"name\": \"membrane:m:upper:POPG\",\n"
                "      \"count\": 2,\n      \"per_instance_net_charge_e\": -1.0,",
                0),
            0u)
      << pretty;
  EXPECT_NE(pretty.find("\"net_charge_before_neutralization_e\": 0.1,"), std::string::npos);
  EXPECT_NE(pretty.find("\"solvent_charge_e\": null,"), std::string::npos);
  EXPECT_NE(pretty.find("\"counterion\": null,"), std::string::npos);
  // The text ends at the closing brace; a caller that wants a final newline has to add it.
  EXPECT_NE(pretty.back(), '\n');

  // Two fields are enough to show the difference: overwrite is declared first but sorts after
  // backup_existing.
  EXPECT_EQ(build_record_pretty(kBuildOutputPolicySpec, build_output_policy_record({true, false})),
            "{\n  \"overwrite\": true,\n  \"backup_existing\": false\n}");
  EXPECT_EQ(json_write_compact(build_record_value_form(kBuildOutputPolicySpec,
                                                       build_output_policy_record({true, false}))),
            R"({"backup_existing":false,"overwrite":true})");
}

TEST(BuildResultRecords, PlacementSummaryWritesEveryFieldAndEmptyDefaults) {
  // Only three names are set, so the rest shows the defaults. Counts and flags appear as 0 and
  // false, and optional values as null; none of them is left out.
  PlacementBuildSummary p;
  p.algorithm = "rectangular_grid_pair_edge_exclusion_relaxation";
  p.mode = "deterministic";
  p.candidate_source = "grid";
  const std::string value = json_write_compact(
      build_record_value_form(kPlacementBuildSummarySpec, placement_build_summary_record(p)));
  EXPECT_NE(
      value.find(
          R"("inserted_flood":{"candidate_count":0,"density":{"candidate_to_target_ratio":null,)"
          R"("final_candidate_count":0,"grid_squeeze_required":false,"initial_candidate_count":0,)"
          R"("placed_count":0,"placement_fill_fraction":null,"target_count":0},)"
          R"("grid_squeeze_pass_count":0,"kick_attempt_count":0,"kicked_inserted_count":0,)"
          R"("min_spacing_angstrom":null,"squeezed_candidate_count":0})"),
      std::string::npos)
      << value;
  EXPECT_NE(value.find(R"("solvent":null)"), std::string::npos);
  EXPECT_NE(value.find(R"("random_seed":null)"), std::string::npos);
  EXPECT_NE(value.find(R"("bounds_min_angstrom":null)"), std::string::npos);

  SolventEmissionResult s;
  // Setting the optional solvent replaces the null seen above with a nested object.
  s.algorithm = "free_volume_count_deterministic_grid";
  s.box_volume_nm3 = 10.0f;
  p.solvent = s;
  LeafletPlacementSummary l;
  l.membrane = "m";
  l.leaflet = "upper";
  l.area.method = "base_layout_area";
  // A default entry is enough to make the list non-empty, so that the pretty form opens it over
  // several lines.
  l.metrics.optimizer_trace.push_back({});
  p.leaflet_metrics.push_back(l);
  const std::string pretty =
      build_record_pretty(kPlacementBuildSummarySpec, placement_build_summary_record(p));
  EXPECT_NE(pretty.find("\"box_volume_nm3\": 10.0,"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"optimizer_trace\": [\n"), std::string::npos);
  EXPECT_NE(pretty.find("\"method\": \"base_layout_area\","), std::string::npos);
}

TEST(BuildResultRecords, SchemaBodiesFollowTheFieldTypes) {
  JsonSchemaGenerator g = cg_schema_generator();
  // The body is built as an argument, before root_document runs, so nested records such as the
  // solvent summary are already known when the root is put together.
  const JsonValue root =
      g.root_document("PlacementBuildSummary", g.record_body(kPlacementBuildSummarySpec));
  const std::string text = json_write_compact(json_sorted(root));
  const auto& defs = g.definitions();
  (void)defs;
  // An optional record is a choice between a reference and null, since a reference has no type
  // list to extend. The optional number below simply adds null to its types.
  EXPECT_NE(
      text.find(
          R"("solvent":{"anyOf":[{"$ref":"#/definitions/SolventPlacementSummary"},{"type":"null"}]})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("random_seed":{"format":"uint64","minimum":0.0,"type":["integer","null"]})"),
      std::string::npos);
  // Optional fields such as solvent and random_seed are missing from this list, although the
  // writer always gives them as null. A document that leaves them out is therefore still valid.
  EXPECT_NE(
      text.find(
          R"("required":["algorithm","candidate_source","diagnostics","inserted_flood","leaflet_metrics","mode"])"),
      std::string::npos);
  // A fixed array of three is expressed by equal lower and upper item limits.
  EXPECT_NE(
      text.find(
          R"("bounds_min_angstrom":{"items":{"format":"float","type":"number"},"maxItems":3,"minItems":3,)"
          R"("type":["array","null"]})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("left_residue_id":{"format":"int32","type":"integer"})"),
            std::string::npos);
  // The schema does not forbid unknown members.
  EXPECT_EQ(text.find("additionalProperties"), std::string::npos);

  // A separate generator keeps definitions gathered for the placement schema out of this one.
  JsonSchemaGenerator g2 = cg_schema_generator();
  const std::string charge = json_write_compact(
      json_sorted(g2.root_document("ChargeBuildSummary", g2.record_body(kChargeBuildSummarySpec))));
  // The format follows the C++ type: cation_delta is int, the counterion charge int32, and the
  // count uint with a minimum of 0. Changing a field's width or sign changes the published schema.
  EXPECT_NE(charge.find(R"("cation_delta":{"format":"int","type":"integer"})"), std::string::npos)
      << charge;
  EXPECT_NE(charge.find(R"("counterion_charge_e":{"format":"int32","type":["integer","null"]})"),
            std::string::npos);
  EXPECT_NE(charge.find(R"("count":{"format":"uint","minimum":0.0,"type":"integer"})"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(BuildResultRecords, EnvironmentConvertsWithServedDefaults) {
  // The defaults are stored as floats and widened when written, so 0.15 appears as
  // 0.15000000596046448. Storing a default as double would change the text served to clients.
  const std::string env =
      json_write_compact(*json_record_to_value(kBuildEnvironmentSpec, default_build_environment()));
  // Each fragment is searched for separately, so the order of members is not checked here.
  for (const char* part :
       {R"("salt_molarity_mol_l":0.15000000596046448)", R"("molarity_mol_l":55.560001373291016)",
        R"("molar_mass_g_mol":18.01527976989746)", R"("density_kg_m3":996.6900024414062)",
        R"("excluded_bead_radius_angstrom":2.640000104904175)", R"("cation_charge_e":1)",
        R"("anion_charge_e":-1)", R"("enabled":false)", R"("species":[])", R"("zones":[])"})
    EXPECT_NE(env.find(part), std::string::npos) << part << " in " << env;
}

}  // namespace
}  // namespace contract_build_records_test
