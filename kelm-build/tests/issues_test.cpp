// Issue constructors: paths from pointers and dotted names, the JSON form.
#include <gtest/gtest.h>

#include "kelm/build/issues.hpp"

namespace issues_test {

using namespace kelm::build;
using kelm::common::json_write_compact;

TEST(BuildIssues, PathsBecomePointers) {
  // Dots split a name except inside brackets, and empty segments vanish. Within a segment "~"
  // becomes "~0" and "/" becomes "~1", as JSON Pointer requires, whereas text that already starts
  // with "/" is only trimmed. An unclosed bracket runs to the end, and text with no segment left
  // gives no path.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"target.termini.head", "/target/termini/head"},
      {"  /validation/depth ", "/validation/depth"},
      {"blocks[0].token", "/blocks/0/token"},
      {"motif_library.a/b", "/motif_library/a~1b"},
      {"a~b", "/a~0b"},
      {"a..b", "/a/b"},
      {"[x.y]", "/x.y"},
      {"junction_library[peg.v2].bond_order", "/junction_library/peg.v2/bond_order"},
      {"a[b", "/a/b"},
      {"a[]b", "/a/b"},
      {"   ", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(build_error_detail_from_str("E_X", std::string(text), "m").path, want) << text;
  EXPECT_EQ(build_error_detail("E_X", std::nullopt, "m").path, std::nullopt);
}

TEST(BuildIssues, SeverityAndJsonObject) {
  const auto e = build_error_detail("E_BAD", std::string("a.b"), "bad");
  // Two dots hold no segment, so this issue has no path, and its JSON below omits the key instead
  // of writing null.
  const auto w = build_warning_detail_from_str("W_NOTE", std::string(".."), "note");
  EXPECT_EQ(e.severity, "error");
  EXPECT_EQ(w.severity, "warning");
  EXPECT_EQ(build_warning_detail("W_X", std::nullopt, "x").severity, "warning");
  // Comparing the text also pins the key order, which is alphabetical.
  EXPECT_EQ(json_write_compact(build_error_detail_to_json(e)),
            R"({"code":"E_BAD","message":"bad","path":"/a/b","severity":"error"})");
  EXPECT_EQ(json_write_compact(build_error_detail_to_json(w)),
            R"({"code":"W_NOTE","message":"note","severity":"warning"})");
}
}  // namespace issues_test
