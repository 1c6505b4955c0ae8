#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sylo/core/compression.hpp"

namespace compression_test {

using namespace sylo::core;

std::string name_of(const std::optional<Compression>& c) {
  return c ? std::string(c->name) : std::string("-");
}

TEST(Compression, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/x.pdb.gz", "gzip"}, {"x.GRO.BZ2", "bzip2"}, {"x.xz", "xz"}, {"x.lzma", "lzma"},
      {"x.tng.zst", "zstd"},  {"x.pdb", "-"},         {"dir.gz/x", "-"}, {".gz", "-"},
      {"x.gzip", "-"},        {"gz", "-"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(name_of(compression_of_path(path)), name) << path;
}

TEST(Compression, ByLeadingBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"\x1f\x8b\x08\0"s, "gzip"},
      {"\xfd" "7zXZ\0\0"s, "xz"},
      {"\x28\xb5\x2f\xfd\0"s, "zstd"},
      {"BZh91AY&SY\0"s, "bzip2"},
      {"BZh9\x17\x72\x45\x38\x50\x90"s, "bzip2"},  // an empty stream
      {"BZh9 title of a GRO file\n"s, "-"},        // text that starts like one
      {"ATOM      1  N"s, "-"},
      {"\x1f"s, "-"},
      {""s, "-"},
  };
  for (const auto& [head, name] : cases) EXPECT_EQ(name_of(compression_of_bytes(head)), name);
  EXPECT_EQ(compressed_input_message("a.pdb.gz", *compression_of_path("a.pdb.gz")),
            "compressed input is not read: a.pdb.gz is gzip-compressed; decompress it first "
            "(gunzip a.pdb.gz)");
  EXPECT_FALSE(compression_of_file("/nonexistent/x.gz"));
  EXPECT_FALSE(compression_of_file("/dev/zero"));  // not a regular file: never read
}

}  // namespace compression_test
