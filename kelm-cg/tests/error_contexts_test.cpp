// Context builders: successes pass through, failures name the file and keep
// the original error as their cause.
#include <gtest/gtest.h>

#include "kelm/cg/base/error_contexts.hpp"

namespace error_contexts_test {

using namespace kelm::cg;

namespace {
// Stands in for a failed file operation; each builder in the table wraps this text, so it must
// come back unchanged as the cause.
std::expected<int, std::string> fails() {
  return std::unexpected(std::string("No such file or directory"));
}
}  // namespace

TEST(ErrorContexts, MessagesAndCauses) {
  struct Case {
    CgContextResult<int> result;
    std::string message;
  };
  // The byte 0xFF can't occur in valid UTF-8, so the last case expects it replaced in the message
  // by the three bytes EF BF BD, the encoding of U+FFFD.
  const std::string bad = std::string("bad\xff.json");
  const Case cases[] = {
      {err_copy_forcefield_file(fails(), "a.itp", "b/a.itp"),
       "failed to copy forcefield file 'a.itp' to 'b/a.itp'"},
      {err_read_bonded_terms_path(fails(), "cg.top"),
       "failed to read reference_source.bonded_terms.path 'cg.top'"},
      {err_parse_reference_metric_source(fails(), "metrics.json"),
       "failed to parse reference metric source 'metrics.json' as JSON"},
      {err_write_forcefield_bundle_file(fails(), "ff/x.itp"),
       "failed to write bundled forcefield file 'ff/x.itp'"},
      {err_read_forcefield_file(fails(), "ff/x.itp"), "failed to read forcefield file 'ff/x.itp'"},
      {err_create_forcefield_dir(fails(), "ff"), "failed to create forcefield directory 'ff'"},
      {err_parse_precomputed_target_set(fails(), "t.json"),
       "failed to parse precomputed reference target set 't.json'"},
      {err_read_precomputed_target_set(fails(), "t.json"),
       "failed to read precomputed reference target set 't.json'"},
      {err_read_reference_metric_source(fails(), bad),
       "failed to read reference metric source 'bad\xEF\xBF\xBD.json'"},
  };
  for (const auto& c : cases) {
    // Fatal on purpose: error() may only be called on a result that holds no value. The cause gets
    // the same guard before it is dereferenced.
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
    ASSERT_TRUE(c.result.error().cause);
    EXPECT_EQ(c.result.error().cause->message, "No such file or directory");
    // The chain joins the outer message and its cause with a colon and a space.
    EXPECT_EQ(c.result.error().chain(), c.message + ": No such file or directory");
  }
  // A success passes through and formats nothing.
  auto ok = err_read_forcefield_file(std::expected<int, std::string>(7), "x");
  // Reading the value of a failed result would be undefined, so the test stops here if the 7 was
  // lost.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}
}  // namespace error_contexts_test
