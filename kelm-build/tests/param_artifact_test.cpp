// Parameter artifact resolution: files, bundles, conventional names, loops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/build/param_artifact.hpp"

namespace param_artifact_test {

using namespace kelm::build;
namespace fs = std::filesystem;

namespace {

// Exercises build_load_param_bundle, which turns a file or directory path into the path of a
// training structure or into an error. A test fills its own TempDir with small files, passes paths
// from that tree to the loader and compares the returned path or the error text. The directory
// comes from mkdtemp and is deleted with its contents when the TempDir goes out of scope, so paths
// made from it must not outlive the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kelm_build_param_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const fs::path& rel, const std::string& text = "x") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
    return (path / rel).string();
  }
};

std::string bundle(const char* version, const char* training) {
  return std::string(R"({"version": ")") + version + R"(", "training_structure": ")" + training +
         R"("})";
}

}  // namespace

TEST(BuildParamArtifact, ResolvesFilesBundlesAndDirectories) {
  TempDir d;
  // The upper-case extension has to be accepted and the path handed back with its case unchanged.
  // The content is just "x", so resolving a structure path cannot depend on parsing it.
  const auto upper = d.file("OLIGO.PDB");
  EXPECT_EQ(*build_load_param_bundle(upper), upper);
  // The relative training_structure is joined to the bundle's own directory, giving b/train.pdb.
  // That file is never created, so success here does not promise that the structure exists.
  const auto b = d.file("b/polymer_param.json", bundle("kelm-pack.polymer-param.v1", "train.pdb"));
  EXPECT_EQ(*build_load_param_bundle(b), (d.path / "b" / "train.pdb").string());
  EXPECT_EQ(*build_load_param_bundle((d.path / "b").string()),
            (d.path / "b" / "train.pdb").string());
  // This directory holds both a bundle and a usable .pdb. The bundle's version error must come out
  // instead of a silent fall back to the structure.
  d.file("c/polymer_source.json", bundle("polymer-param.v1", "t.pdb"));
  d.file("c/training_oligomer.pdb");
  EXPECT_EQ(build_load_param_bundle((d.path / "c").string()).error().message(),
            "unsupported polymer param bundle version 'polymer-param.v1'");
  // Here source.pdb is a directory, so the loader has to descend into it and find oligomer.cif.
  const auto nested = d.file("e/source.pdb/oligomer.cif");
  EXPECT_EQ(*build_load_param_bundle((d.path / "e").string()), nested);

  const std::pair<std::string, std::string> errors[] = {
      {d.file("noext"),
       "polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training "
       "structure"},
      {d.file("x.gro"),
       "polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training "
       "structure"},
      {(d.path / "missing").string(),
       "polymer param artifact does not exist: " + (d.path / "missing").string()},
  };
  for (const auto& [p, msg] : errors)
    EXPECT_EQ(build_load_param_bundle(p).error().to_string(), "invalid config: " + msg);
  fs::create_directories(d.path / "empty");
  EXPECT_EQ(build_load_param_bundle((d.path / "empty").string()).error().message(),
            "could not resolve polymer param artifact from directory '" +
                (d.path / "empty").string() + "'");
  EXPECT_EQ(build_load_param_bundle(d.file("bad.json", "{")).error().kind(),
            kelm::build::BuildError::Kind::Parse);
}

TEST(BuildParamArtifact, SymlinkLoopsAndDeepNestingEndCleanly) {
  TempDir d;
  fs::create_directories(d.path / "loop");
  // The link points back at its parent, so descending through source.pdb would never reach an end
  // without a bound.
  fs::create_directory_symlink(d.path / "loop", d.path / "loop" / "source.pdb");
  auto r = build_load_param_bundle((d.path / "loop").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("could not resolve polymer param artifact from directory '"));
  fs::path deep = d.path / "deep";
  for (int k = 0; k < 20; ++k) deep /= "source.pdb";
  fs::create_directories(deep);
  auto r2 = build_load_param_bundle((d.path / "deep").string());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with(
      "could not resolve polymer param artifact from directory '"));
}
}  // namespace param_artifact_test
