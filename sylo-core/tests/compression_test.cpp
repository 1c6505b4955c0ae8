/*
 * Checks that compression is recognised by a path's suffix and by leading bytes, and fixes the
 * wording that refuses compressed input and output. Most cases sit in tables, where "-" stands for
 * no result so that hits and misses share one comparison.
 */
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
  // Case does not matter, and only the last path component counts. A suffix needs a name before
  // it, so ".gz" alone is no match.
  const std::pair<const char*, const char*> cases[] = {
      {"a/x.pdb.gz", "gzip"}, {"x.GRO.BZ2", "bzip2"}, {"x.xz", "xz"}, {"x.lzma", "lzma"},
      {"x.tng.zst", "zstd"},  {"x.pdb", "-"},         {"dir.gz/x", "-"}, {".gz", "-"},
      {"x.gzip", "-"},        {"gz", "-"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(name_of(compression_of_path(path)), name) << path;
}

TEST(Compression, ByLeadingBytes) {
  using namespace std::string_literals;
  // The s literals keep embedded zero bytes, which a plain C string would end at. The xz literal
  // is split because the 7 after \xfd is a hex digit and would join the escape.
  const std::pair<std::string, const char*> cases[] = {
      {"\x1f\x8b\x08\0"s, "gzip"},
      {"\xfd" "7zXZ\0\0"s, "xz"},
      {"\x28\xb5\x2f\xfd\0"s, "zstd"},
      {"BZh91AY&SY\0"s, "bzip2"},
      {"BZh9\x17\x72\x45\x38\x50\x90"s, "bzip2"},  // an empty stream
      {"BZh9 title of a GRO file\n"s, "-"},        // text that starts like one
      {"\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff"s, "lzma"},  // 8 MiB, size unknown
      {"\x5d\0\0\x30\0\x10\0\0\0\0\0\0\0"s, "lzma"},        // 3 MiB, 16 bytes
      {"\x5d\0\0\x50\0\xff\xff\xff\xff\xff\xff\xff\xff"s, "-"},     // 5 MiB: no such size
      {"\x54\0\0\0CORD\0\0\0\0\0"s, "-"},                         // a DCD header
      {"ATOM      1  N"s, "-"},
      {"\x1f"s, "-"},
      {""s, "-"},
  };
  for (const auto& [head, name] : cases) EXPECT_EQ(name_of(compression_of_bytes(head)), name);
  // The compression is an argument of its own, so the message can name one that the path does not
  // show.
  EXPECT_EQ(compressed_input_message("a.pdb.gz", *compression_of_path("a.pdb.gz")),
            "compressed input is not read: a.pdb.gz is gzip-compressed; decompress it first "
            "(gunzip a.pdb.gz)");
  // A name without the tool's suffix: the tool would refuse it in place.
  EXPECT_EQ(compressed_input_message("d/hidden.pdb", *compression_of_path("a.gz")),
            "compressed input is not read: d/hidden.pdb is gzip-compressed; decompress it first "
            "(gunzip -c d/hidden.pdb > d/plain.pdb)");
  // The name says bz2 but the compression given is xz: the message follows the latter and needs
  // the -c form. With no directory in the path, the suggested output has none either.
  EXPECT_EQ(compressed_input_message("x.pdb.bz2", *compression_of_path("a.xz")),
            "compressed input is not read: x.pdb.bz2 is xz-compressed; decompress it first "
            "(unxz -c x.pdb.bz2 > plain.pdb)");
  EXPECT_FALSE(compression_of_file("/nonexistent/x.gz"));
  EXPECT_FALSE(compression_of_file("/dev/zero"));  // not a regular file: never read
}

TEST(Compression, NamesPassOverTheSuffixAndOutputsRefuseIt) {
  // One compression suffix is dropped, then the text after the last dot is taken: "x.gz.gz" leaves
  // "x.gz" and gives "gz". An empty extension, as in "x..gz", differs from having none, as in
  // ".pdb.gz".
  const std::pair<const char*, const char*> cases[] = {
      {"a/x.pdb.gz", "pdb"}, {"x.GRO.BZ2", "GRO"}, {"x.pdb", "pdb"},      {"x.gz", "-"},
      {".pdb.gz", "-"},      {"x.gz.gz", "gz"},    {"x..gz", ""},         {"dir.gz/x", "-"},
      {"..", "-"},           {"x.", ""},           {"x.tar.zst", "tar"},  {"x.gzip", "gzip"},
  };
  for (auto [path, ext] : cases) {
    const auto got = format_extension(path);
    EXPECT_EQ(got ? std::string(*got) : std::string("-"), ext) << path;
  }
  EXPECT_EQ(compressed_output_refusal("out/x.pdb.GZ"),
            "compressed output is not written: out/x.pdb.GZ names gzip compression; write "
            "out/x.pdb and compress that (gzip out/x.pdb)");
  EXPECT_FALSE(compressed_output_refusal("x.pdb"));
  // A suffix on a directory does not make the output compressed.
  EXPECT_FALSE(compressed_output_refusal("x.gz/out.pdb"));
}

}  // namespace compression_test
