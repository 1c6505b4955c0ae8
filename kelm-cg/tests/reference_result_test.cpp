/*
 * Checks how an outcome struct becomes a JSON result record, once with the optional parts absent
 * and once with them filled, and how path bytes that are not valid UTF-8 are made fit for JSON
 * text. The records are compared as compact text, so key order and number format count as well as
 * values.
 */
#include "kelm/cg/base/reference_result.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/contract/agent.hpp"
#include "kelm/common/json_record.hpp"

namespace reference_result_test {

using namespace kelm::cg;

TEST(ReferenceResult, FromOutcome) {
  CgReferenceOutcome bare{"trajectory", "ndx", std::nullopt, 0, 0, {}, false, std::nullopt, {}};
  auto v = cg_reference_result_from_outcome(bare);
  EXPECT_EQ(
      kelm::common::json_write_compact(v),
      R"({"source_kind":"trajectory","target_set_available":false,"mapped_trajectory":null,"metrics":{},)"
      R"("metadata":{"frames_read":0,"frames_written":0,"source_path":null,"mapped_by":"ndx"},"artifacts":[]})");
  EXPECT_TRUE(kelm::common::json_record_write(kCgReferenceResultSpec, v)) << "record shape";

  CgReferenceOutcome full{"trajectory",
                          "auto",
                          std::string("in/a\xff.xtc"),
                          10,
                          9,
                          {{"o/m.xtc", "mapped_trajectory"}},
                          true,
                          std::string("o/m.xtc"),
                          {{"rg_mean_nm", 1.5}, {"rg_samples", 9.0}}};
  auto w = cg_reference_result_from_outcome(full);
  const std::string text = kelm::common::json_write_compact(w);
  EXPECT_NE(text.find(R"("target_set_available":true)"), std::string::npos);
  // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_NE(text.find("in/a\xEF\xBF\xBD.xtc"), std::string::npos);
  EXPECT_NE(text.find(R"("metrics":{"rg_mean_nm":1.5,"rg_samples":9.0})"), std::string::npos);
  EXPECT_NE(text.find(R"("artifacts":[{"path":"o/m.xtc","kind":"mapped_trajectory"}])"),
            std::string::npos);
  EXPECT_EQ(cg_lossy_path_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(cg_lossy_path_text("a\xE2\x82"), "a\xEF\xBF\xBD");
  // A sequence cut short yields one U+FFFD for all its bytes, here F0 90 80, while the two stray
  // 82 continuation bytes yield one each.
  EXPECT_EQ(cg_lossy_path_text("\xF0\x90\x80z\x82\x82"), "\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
}
}  // namespace reference_result_test
