#include "kelm/cg/contract/optimization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/common/json.hpp"

using namespace kelm::cg;
using namespace kelm::common;

namespace {

TEST(NormalizeParameters, BoundsCases) {
    const double values[] = {1, 2, 3};
    const ParameterBound a[] = {{"p", 0, 2}, {"q", 2, 2}};
    EXPECT_EQ(normalize_parameters(values, a), (std::vector<double>{0.5, 0.0}));
    const ParameterBound b[] = {{"p", 0, 2}, {"q", 1, 1}};
    EXPECT_EQ(normalize_parameters(values, b), (std::vector<double>{0.5, 1.0}));
    const double nan_value[] = {std::nan("")};
    EXPECT_TRUE(std::isnan(normalize_parameters(nan_value, a)[0]));
}

TEST(OptimizationRecords, WrittenForms) {
    const ParameterBound bounds[] = {{"bond.0_1.force_kj_mol_nm2", 0, 5000}};
    auto rec = completed_evaluation_record(0, {1250, 7}, bounds, 0.5, 42, std::nullopt);
    EXPECT_EQ(*json_record_write(kEvaluationRecordSpec, rec),
              R"({"id":0,"parameters":[1250.0,7.0],"normalized_parameters":[0.25],"objective":0.5,)"
              R"("metrics":{"objective":0.5},"status":{"status":"completed"},"seed":42})");
    // An absent or non-finite objective is null; absent phase and figures leave no key.
    auto& o = std::get<JsonObject>(rec.storage());
    o[3].second = JsonValue(std::numeric_limits<double>::infinity());
    EXPECT_EQ(json_write_compact(*json_record_to_value(kEvaluationRecordSpec, rec)),
              R"({"id":0,"metrics":{"objective":0.5},"normalized_parameters":[0.25],"objective":null,)"
              R"("parameters":[1250.0,7.0],"seed":42,"status":{"status":"completed"}})");

    const std::pair<std::string, double> best[] = {{"bond.0_1.force_kj_mol_nm2", 1250}};
    JsonValue report(JsonObject{
        {"status", JsonValue("error")}, {"method", JsonValue("pso")}, {"objective", JsonValue("o")},
        {"objective_value", JsonValue(std::numeric_limits<double>::infinity())}, {"converged", JsonValue(false)},
        {"bounds", JsonValue(JsonArray{parameter_bound_value(bounds[0])})},
        {"best_parameters", best_parameters_value(best)}, {"evaluations", JsonValue(JsonArray{})},
        {"message", JsonValue("m")}});
    EXPECT_EQ(*json_record_write_pretty(kOptimizationReportSpec, report),
              "{\n  \"status\": \"error\",\n  \"method\": \"pso\",\n  \"objective\": \"o\",\n"
              "  \"objective_value\": null,\n  \"converged\": false,\n  \"bounds\": [\n    {\n"
              "      \"name\": \"bond.0_1.force_kj_mol_nm2\",\n      \"min\": 0.0,\n      \"max\": 5000.0\n    }\n"
              "  ],\n  \"best_parameters\": [\n    [\n      \"bond.0_1.force_kj_mol_nm2\",\n      1250.0\n    ]\n"
              "  ],\n  \"evaluations\": [],\n  \"message\": \"m\"\n}");
}

}  // namespace
