// Digests, seeds, bundle loading, the example bundle files and the example
// requests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelm/build/agent.hpp"
#include "kelm/common/json_read.hpp"

namespace agent_test {

namespace {

using namespace kelm::build;
namespace fs = std::filesystem;

// A fresh directory for each object, removed with its contents when the scope ends, also when an
// ASSERT returns early. A copy would remove the same directory a second time, so it should not be
// copied.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
    std::string t = (fs::temp_directory_path() / "kelm_build_agent_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads in binary so that sizes and bytes compare exactly. A missing file reads as an empty string
// and so shows up as a mismatch in the caller's check.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(BuildAgent, DigestsAndRefusedFiles) {
  TempDir dir;
  const auto empty = (dir.path / "empty").string();
  std::ofstream(empty).close();
  // An empty file still has a digest; zero bytes are not a failure.
  EXPECT_EQ(*build_file_sha256_digest(empty),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(build_sha256_digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Opening a fifo for reading normally blocks until a writer appears, so the file type has to be
  // refused without waiting for data or this test would hang.
  const auto fifo = (dir.path / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(build_file_sha256_digest(fifo).error(), "not a regular file");
  EXPECT_FALSE(build_read_regular_file(dir.path.string()));
  EXPECT_FALSE(build_file_sha256_digest((dir.path / "missing").string()));
}

TEST(BuildAgent, HashedWritesAndTheirReadBack) {
  TempDir dir;
  const auto path = (dir.path / "out.txt").string();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += fmt::format("line {}\n", i);
  // Pieces of any size give the bytes and digest of the whole.
  auto w = build_write_hashed_file(path, [&](const std::function<bool(std::string_view)>& sink) {
    // The text is 28890 bytes long, so the sink gets 37 pieces of 777 and a last one of 141, which
    // substr cuts to what is left. Piece borders fall in the middle of lines.
    for (std::size_t at = 0; at < text.size(); at += 777)
      if (!sink(std::string_view(text).substr(at, 777))) return false;
    return true;
  });
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(w->digest, build_sha256_digest(text));
  EXPECT_EQ(*build_written_file_digest(path, *w), w->digest);
  // The overload that takes the text directly must give the same digest as hashing that text.
  EXPECT_EQ(build_write_hashed_file(path, "short")->digest, build_sha256_digest("short"));
  // A changed, truncated, missing or non-regular file fails the read-back.
  std::ofstream(path, std::ios::binary) << std::string(text.size(), 'x');
  // The overwritten file has the same length as before, so a comparison of sizes alone would not
  // notice the change.
  EXPECT_EQ(build_written_file_digest(path, *w).error(), "does not hold the bytes written");
  std::ofstream(path, std::ios::binary) << "x";
  EXPECT_FALSE(build_written_file_digest(path, *w));
  std::filesystem::remove(path);
  EXPECT_FALSE(build_written_file_digest(path, *w));
  // A fifo now stands at the path of the written file; the read-back has to refuse it by type
  // instead of waiting on it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(build_written_file_digest(path, *w).error(), "not a regular file");
  // A producer that gives up leaves nothing behind.
  const auto none = (dir.path / "none.txt").string();
  // The producer has already handed over some bytes when it returns false, so there is something
  // to clean up.
  EXPECT_FALSE(build_write_hashed_file(none, [](const std::function<bool(std::string_view)>& sink) {
    sink("partial");
    return false;
  }));
  // The one entry left is the fifo made above. A partial none.txt or a stray temporary file would
  // raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

// Builds a request around the given parts and parses it. realization and artifacts are spliced in
// as raw JSON and must be valid by themselves; id goes between quotes unescaped, so it must not
// contain quotes or backslashes.
JsonValue request(const std::string& realization,
                  const std::string& artifacts =
                      R"({"coordinates":"c","build_manifest":"m","charge_manifest":"q"})",
                  const std::string& id = "r") {
  auto r = build_deserialize_request(R"({"request_id":")" + id +
                                     R"(","source_ref":{"bundle_id":"b","bundle_path":"p"},)"
                                     R"("target":{"mode":"linear_homopolymer"},"realization":)" +
                                     realization + R"(,"artifacts":)" + artifacts + "}");
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

TEST(BuildAgent, SeedResolution) {
  // A seed of 0 counts as given. Treating it as absent would replace it with the derived default.
  auto explicit_zero =
      build_resolve_seed(request(R"({"conformation_mode":"random_walk","seed":0})"));
  EXPECT_EQ(*explicit_zero, (std::pair<std::uint64_t, std::string>{0, "explicit"}));
  // The ensemble mode has no default seed, so leaving it out is an error that points at the field.
  auto missing = build_resolve_seed(request(R"({"conformation_mode":"ensemble"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "E_MISSING_SEED");
  EXPECT_EQ(missing.error().path, "/realization/seed");
  EXPECT_EQ(missing.error().message, "ensemble realization requires explicit seed");

  // The extended mode without a seed gets one derived from the request; the checks below vary one
  // part of the request at a time against this value.
  auto base = build_resolve_seed(request(R"({"conformation_mode":"extended"})"));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->second, "deterministic_default");
  // Output paths and validation settings do not count; the request id does.
  EXPECT_EQ(build_resolve_seed(
                request(R"({"conformation_mode":"extended","qc_policy":"strict"})",
                        R"({"coordinates":"x","build_manifest":"y","charge_manifest":"z"})"))
                ->first,
            base->first);
  EXPECT_NE(build_resolve_seed(
                request(R"({"conformation_mode":"extended"})",
                        R"({"coordinates":"c","build_manifest":"m","charge_manifest":"q"})", "r2"))
                ->first,
            base->first);
  // The seed is the first eight digest bytes of the canonical text.
  auto tree = *build_request_to_json(request(R"({"conformation_mode":"extended"})"));
  // A reference into tree, so the erase below changes the very value that is serialised next.
  auto& o = std::get<kelm::common::JsonObject>(tree.storage());
  std::erase_if(o, [](const auto& m) { return m.first == "artifacts" || m.first == "validation"; });
  const std::string digest = build_sha256_digest(build_json_value_to_compact_string(tree));
  // substr(7, 16) skips the seven characters of "sha256:" and takes 16 hex digits. Those are eight
  // bytes, read with the most significant first, and fill a 64-bit seed exactly.
  EXPECT_EQ(base->first, std::stoull(digest.substr(7, 16), nullptr, 16));
}

TEST(BuildAgent, BundleLoading) {
  TempDir dir;
  // Writes one small file into the test's directory and returns its path, ready to pass to the
  // loader.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream((dir.path / name).string(), std::ios::binary) << text;
    return (dir.path / name).string();
  };
  auto missing = build_load_source_bundle((dir.path / "none.json").string());
  EXPECT_EQ(missing.error().code, "E_SOURCE_LOAD");
  EXPECT_TRUE(missing.error().message.starts_with("bundle read error: "));
  // A file that cannot be read has no place inside a document to point at, so the error carries no
  // path.
  EXPECT_EQ(missing.error().path, std::nullopt);
  // The byte 0xff is not valid JSON text and fails as a load error.
  EXPECT_EQ(build_load_source_bundle(write("bad.json", "\xff")).error().code, "E_SOURCE_LOAD");
  // A bare 7 is valid JSON but not an object, so it gets past the parser and fails as a validation
  // error instead.
  EXPECT_EQ(build_load_source_bundle(write("num.json", "7")).error().code, "E_CONFIG_VALIDATION");
  // Begins with the quote that closes the schema_version string, so each document below is the
  // start of that string followed by this shared rest.
  const std::string body =
      R"(","bundle_id":"b","training_context":{"mode":"t"},"capabilities":{},"artifacts":{"source_coordinates":"c"}})";
  // The version differs from the accepted one only in its capital V, so the comparison has to be
  // case-sensitive.
  auto other = build_load_source_bundle(
      write("v2.json", R"({"schema_version":"polymer-param-source.bundle.V1)" + body));
  EXPECT_EQ(other.error().code, "E_SOURCE_SCHEMA");
  EXPECT_EQ(other.error().path, "/schema_version");
  EXPECT_EQ(other.error().message,
            "unsupported source bundle schema 'polymer-param-source.bundle.V1'; expected "
            "polymer-param-source.bundle.v1");
  // The same body with the accepted version loads, which shows that the version alone caused the
  // refusal above.
  EXPECT_TRUE(build_load_source_bundle(
      write("ok.json", R"({"schema_version":"polymer-param-source.bundle.v1)" + body)));
}

TEST(BuildAgent, ExampleBundleFiles) {
  TempDir dir;
  // Neither a nor b exists yet, so the writer has to create the parent directories itself.
  const fs::path bundle = dir.path / "a" / "b" / "source.bundle.json";
  auto doc = build_agent_write_example_files(bundle.string());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, build_agent_example_bundle_document());
  const std::string text = slurp(bundle);
  // The exact size and line count pin the layout of the written text. A change to the example
  // document or to its indentation has to update both numbers.
  EXPECT_EQ(text.size(), 5007u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 221);
  // Parsing the file back must give the returned document, so nothing is lost in writing.
  EXPECT_EQ(*kelm::common::json_parse(text), *doc);
  EXPECT_EQ(slurp(bundle.parent_path() / "training.pdb").size(), 241u);
  EXPECT_EQ(slurp(bundle.parent_path() / "training_charge.json"),
            "{\n  \"head_charge_e\": 0.5,\n  \"repeat_charge_e\": 1.0,\n  \"tail_charge_e\": 0.5,\n"
            "  \"version\": \"kelm-build.charge-manifest.v1\"\n}\n");
  EXPECT_EQ(slurp(bundle.parent_path() / "training.ffxml"), "<ForceField/>\n");
  EXPECT_TRUE(fs::exists(bundle.parent_path() / "training.prmtop"));
  // The bundle loads, and a second run leaves identical files.
  EXPECT_TRUE(build_load_source_bundle(bundle.string()));
  ASSERT_TRUE(build_agent_write_example_files(bundle.string()));
  EXPECT_EQ(slurp(bundle), text);
  // A path naming a directory fails with the system's text, nothing else written.
  TempDir other;
  // The bundle path is itself a directory here, so the companion files would land next to it, in
  // other.path.
  fs::create_directory(other.path / "d");
  auto bad = build_agent_write_example_files((other.path / "d").string());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(other.path / "training.pdb"));
}

TEST(BuildAgent, ExampleNamesAndRequests) {
  // The rows fix the naming rule: letters are lower-cased, runs of characters other than letters
  // and digits become one underscore, and an ending such as _bundle_v1 is dropped while _bundle_v2
  // stays. An id that is nothing but the ending keeps its words, and an empty id becomes polymer.
  // The non-ASCII id is split into two literals because \x84 would otherwise take the B and C
  // after it as further hex digits.
  const std::pair<const char*, const char*> names[] = {
      {"my_param_bundle_v1", "my_50mer"},
      {"Lab Fixture_bundle_v1", "lab_50mer"},
      {"__Foo--Bar__bundle", "foo_bar_50mer"},
      {"polymer_bundle", "polymer_50mer"},
      {"Example_Polymer_Bundle_V1", "example_polymer_50mer"},
      {"", "polymer_50mer"},
      {"_bundle_v1", "bundle_v1_50mer"},
      {"bundle", "bundle_50mer"},
      {"\xc3\x84"
       "BC-12 test",
       "bc_12_test_50mer"},
      {"example_polymer_bundle_v2", "example_polymer_bundle_v2_50mer"},
  };
  for (auto [id, name] : names) EXPECT_EQ(build_example_name(id), name) << id;

  // No file exists at this path. The example requests are still produced, and they carry the path
  // as given.
  TempDir dir;
  const std::string missing = (dir.path / "none.json").string();
  auto example = [&](std::string_view word) { return build_agent_example_request(word, missing); };
  JsonValue walk = example("random_walk").value();
  EXPECT_EQ(*walk.find("request_id"), JsonValue("polymer-build-50mer-001"));
  EXPECT_EQ(*walk.find("source_ref")->find("bundle_path"), JsonValue(missing));
  // Comparing the compact text also fixes the order of the keys and requires unset fields to be
  // written as null.
  EXPECT_EQ(
      kelm::common::json_write_compact(*walk.find("realization")),
      R"({"alignment_axis":null,"conformation_mode":"random_walk","ensemble_size":null,"qc_policy":"strict",)"
      R"("relax":{"clash_scale":0.9,"mode":"graph_spring","step_scale":0.25,"steps":64},"seed":12345})");
  // A word it does not know is refused with the words it knows.
  for (const char* word : {"", "RANDOM_WALK", "linear_homopolymer", "x"}) {
    // Matching is case-sensitive, and linear_homopolymer is refused although request() above uses
    // it as a target mode.
    auto r = example(word);
    ASSERT_FALSE(r) << word;
    // The message lists the accepted words, so adding one means changing this text as well.
    EXPECT_EQ(r.error().to_string(),
              "invalid config: example mode must be aligned, random_walk, extended, sequence, "
              "ensemble, block, random, star, branched, or graph (or the target modes "
              "block_copolymer, random_copolymer, star_polymer, branched_polymer and "
              "polymer_graph)");
  }
  EXPECT_EQ(*example("aligned").value().find("realization")->find("conformation_mode"),
            JsonValue("aligned"));
  // A short word and its target mode must give equal requests. The first entry spells out
  // std::pair so that the element type can be deduced; a list of bare braces would not compile.
  for (auto [a, b] : {std::pair{"star", "star_polymer"},
                      {"block", "block_copolymer"},
                      {"random", "random_copolymer"},
                      {"branched", "branched_polymer"},
                      {"graph", "polymer_graph"}})
    EXPECT_EQ(example(a).value(), example(b).value()) << a;
  // These two modes fill fields that may be null in other requests: the ensemble manifest path and
  // the conformer policy.
  EXPECT_FALSE(example("ensemble").value().find("artifacts")->find("ensemble_manifest")->is_null());
  EXPECT_FALSE(example("graph").value().find("conformer_policy")->is_null());
  // Every example reads as a request.
  for (const char* word : {"random_walk", "aligned", "extended", "sequence", "ensemble", "block",
                           "random", "star", "branched", "graph"}) {
    // Going through text checks the serialiser together with the reader.
    auto r = build_deserialize_request(build_json_value_to_compact_string(example(word).value()));
    EXPECT_TRUE(r) << word << ": " << r.error().message;
  }
}

}  // namespace

namespace {

TEST(BuildAgent, SequenceTokens) {
  // Only pe names a template; for the two tokens with empty entries the token itself serves as the
  // template name.
  auto library = kelm::common::json_parse(R"({"pe":{"template_resname":"PEG"},"x1y2":{},"A":{}})");
  ASSERT_TRUE(library);
  struct Case {
    const char* token;
    std::optional<std::string_view> override_name;
    const char* template_resname;
    const char* applied;
  };
  // The applied name keeps letters and digits, upper-cased and cut to three: x1y2 gives X1Y and
  // the override ab-c1 gives ABC. The override -+- has nothing to keep, so the template name A is
  // used.
  const Case cases[] = {
      {"pe", std::nullopt, "PEG", "PE"},
      {"x1y2", std::nullopt, "x1y2", "X1Y"},
      {"A", "ab-c1", "A", "ABC"},
      {"A", "-+-", "A", "A"},
  };
  for (const auto& c : cases) {
    // The closing 2 is the branch depth, which must come back unchanged in the result.
    TokenNodeContext ctx{"n.head_cap", "n",          "unit",       c.token,
                         "n.head_cap", std::nullopt, std::nullopt, 2};
    auto r = build_check_sequence_token(c.token, *library, ctx, c.override_name);
    ASSERT_TRUE(r) << c.token;
    EXPECT_EQ(r->template_resname, c.template_resname);
    EXPECT_EQ(r->applied_resname, c.applied);
    EXPECT_EQ(r->sequence_token, c.token);
    EXPECT_EQ(r->branch_depth, 2u);
  }
  // Differs from the known token pe only in case, so the lookup must be exact. The context is
  // empty, and the error then has no path.
  auto missing = build_check_sequence_token("Pe", *library, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "E_UNKNOWN_TOKEN");
  EXPECT_EQ(missing.error().path, std::nullopt);
  EXPECT_EQ(missing.error().message, "sequence token 'Pe' not present in source unit_library");
}

TEST(BuildAgent, ParentDirectories) {
  TempDir dir;
  // A bare file name has no parent directory to create, and that counts as success.
  EXPECT_TRUE(build_ensure_parent_dir("bare.json"));
  EXPECT_TRUE(build_ensure_parent_dir((dir.path / "a" / "b" / "f.json").string()));
  EXPECT_TRUE(fs::is_directory(dir.path / "a" / "b"));
  // A regular file stands where a directory is needed, so the parent cannot be created and the
  // call must report failure.
  std::ofstream((dir.path / "file").string()) << "x";
  EXPECT_FALSE(build_ensure_parent_dir((dir.path / "file" / "f.json").string()));
}

}  // namespace
}  // namespace agent_test
