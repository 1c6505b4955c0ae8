/*
 * Tests the xtb wrapper from its argument lists and input texts up to complete runs. Most runs use
 * a fixed molecule in place of the embedder and a shell script named xtb, found through a replaced
 * PATH, so neither xtb nor RDKit is needed for them. A run works in "<name>_xtb_work" below the
 * output directory: it optimizes initial.xyz, then starts the dynamics from xtbopt.xyz. The last
 * two cases start a Python interpreter, and the final one also needs an installed xtb.
 */
#include "kelm/cg/source/xtb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelm/common/child_process.hpp"

namespace xtb_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The destructor removes the whole tree, also when a failed ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cg_xtb_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// PATH replaced for the scope of one case.
struct PathGuard {
  std::string saved;
  explicit PathGuard(const std::string& path)
      : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
    // The environment belongs to the whole process, so both the program lookup and the started
    // children see this value.
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
};

// Ignores the SMILES and the seed, so differences between two results come from the code under
// test. The coordinates are picked for the formatting checks, not as a real geometry.
EmbeddedMolecule sodium_water(const std::string&, std::uint64_t) {
  return {{"Na", "O", "H"}, {{-0.5, 0.0, 1.25}, {123.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}, 1};
}

}  // namespace

TEST(Xtb, MethodArgumentsAndInputs) {
  // Blanks and case are ignored, and a known method loses its "gfn" prefix and "-xtb" suffix: "
  // Gfn1-XTB " becomes "1". An empty or blank name selects the force field, while the unknown
  // "gfn3" is passed on whole.
  const std::pair<const char*, std::vector<std::string>> cases[] = {{"  Gfn1-XTB ", {"--gfn", "1"}},
                                                                    {"gfn3", {"--gfn", "gfn3"}},
                                                                    {"GFNFF", {"--gfnff"}},
                                                                    {"", {"--gfnff"}},
                                                                    {"   ", {"--gfnff"}},
                                                                    {"2", {"--gfn", "2"}},
                                                                    {"gfn0-xtb", {"--gfn", "0"}},
                                                                    {"GFN2", {"--gfn", "2"}}};
  for (const auto& [method, want] : cases) {
    // The dummy first element shows that arguments are appended; the comparison starts after it.
    std::vector<std::string> argv{"x"};
    xtb_method_args(argv, method);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want) << method;
  }
  EXPECT_EQ(xtb_md_input({}),
            "$md\n  temp=298.150000\n  time=10.000000\n  dump=100.000000\n  step=1.000000\n  "
            "nvt=true\n  restart=true\n$end\n");
  // The seed alone fixes the start velocities; the molecule has no net momentum.
  const auto restart = xtb_md_restart(sodium_water("", 0), 300.0, 7);
  EXPECT_EQ(restart, xtb_md_restart(sodium_water("", 0), 300.0, 7));
  EXPECT_NE(restart, xtb_md_restart(sodium_water("", 0), 300.0, 8));
  {
    std::istringstream in(restart);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, " -1.0");
    // Hydrogen counts as 4.0 here, not its natural mass of about 1. The momentum sum cancels only
    // with the masses the velocities were balanced for.
    const double masses[] = {22.990, 15.999, 4.0};
    double p[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(std::getline(in, line));
      ASSERT_EQ(line.size(), 6u * 22u);  // fixed columns, as xtb reads them
      // Each line holds three positions, then three velocities, in 22-character columns. The
      // velocity components therefore start at 66, 88 and 110.
      for (int d = 0; d < 3; ++d) p[d] += masses[i] * std::stod(line.substr(22 * (3 + d), 22));
    }
    // After the loop, line still holds the hydrogen atom, whose y of 1.0 angstrom is in the second
    // column, about 1.8897 bohr.
    EXPECT_NEAR(std::stod(line.substr(22, 22)), 1.0 / 0.52917721092, 1e-12);  // bohr
    for (double x : p) EXPECT_NEAR(x, 0.0, 1e-15);
  }
  auto xyz = xtb_read_xyz("2\nc\nC 0 0 1.5\nH 1 2 3\n");
  ASSERT_TRUE(xyz) << xyz.error();
  EXPECT_EQ(xyz->symbols, (std::vector<std::string>{"C", "H"}));
  EXPECT_EQ(xyz->coords[0][2], 1.5);
  EXPECT_EQ(xtb_read_xyz("3\nc\nC 0 0 1.5\n").error(), "xyz line 4: no atom");
  EXPECT_EQ(xtb_read_xyz("").error(), "xyz line 1: no atom count");
  // element symbols as embedded (Na, not X); -0.5 takes one leading blank; wide values are not cut
  EXPECT_EQ(xtb_initial_xyz(sodium_water("", 0)),
            "3\n\nNa  -0.500000   0.000000   1.250000\nO 123.000000   0.000000   0.000000\nH   "
            "0.000000   1.000000   0.000000\n");
  auto s = cg_resolve_xtb_settings(nullptr);
  EXPECT_EQ(s.gfn, "gfnff");
  EXPECT_EQ(s.seed, 42u);
  EXPECT_DOUBLE_EQ(s.dump_fs, 100.0);
  kelm::common::JsonValue block(
      kelm::common::JsonObject{{"gfn", kelm::common::JsonValue("2")},
                               {"time_ps", kelm::common::JsonValue(0.5)},
                               {"seed", kelm::common::JsonValue(std::uint64_t{7})}});
  // Keys absent from the block keep their defaults, as the temperature shows.
  auto r = cg_resolve_xtb_settings(&block);
  EXPECT_EQ(r.gfn, "2");
  EXPECT_DOUBLE_EQ(r.time_ps, 0.5);
  EXPECT_EQ(r.seed, 7u);
  EXPECT_DOUBLE_EQ(r.temperature_k, 298.15);
}

TEST(Xtb, RunsThroughFakeProgram) {
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  // records its arguments and environment; the MD leaves no trajectory when asked to
  {
    // The script tells the two runs apart by their first argument. The files nofile and nomd in
    // the working directory switch off the optimized geometry and the trajectory. The inner scope
    // closes the stream, so the script is complete on disk before it is run.
    std::ofstream f(bin / "xtb");
    f << "#!/bin/sh\necho \"$@\" >> args.log\necho \"$OMP_NUM_THREADS $OMP_STACKSIZE\" >> env.log\n"
         "echo noisy output\n"
         "case \"$1\" in initial.xyz) [ -f nofile ] || cp initial.xyz xtbopt.xyz ;; xtbopt.xyz) [ "
         "-f nomd ] || : > "
         "xtb.trj ;; esac\n";
  }
  fs::permissions(bin / "xtb", fs::perms::owner_all);
  // The system directories stay on the path because the script calls cp.
  const std::string path_value = bin.string() + ":/usr/bin:/bin";
  PathGuard guard(path_value);
  XtbRunOptions opts;
  opts.embed = sodium_water;
  XtbRunSettings settings;
  settings.gfn = "GFN2";
  auto out = run_xtb_reference("mol", "[Na+].O", dir.path.string(), settings, opts);
  ASSERT_TRUE(out) << out.error();
  const fs::path work = dir.path / "mol_xtb_work";
  EXPECT_EQ(out->optimized_xyz, (work / "xtbopt.xyz").string());
  ASSERT_TRUE(out->trajectory);
  EXPECT_EQ(*out->trajectory, (work / "xtb.trj").string());
  // the net charge of the charged molecule reaches both runs
  EXPECT_EQ(slurp(work / "args.log"),
            "initial.xyz --gfn 2 --chrg 1 --opt normal\nxtbopt.xyz --gfn 2 --chrg 1 --input md.inp "
            "--md\n");
  // Two lines mean exactly two program starts. The script appends to its logs, so this must be
  // checked before the directory is reused.
  EXPECT_EQ(slurp(work / "env.log"), "1 2G\n1 2G\n");
  EXPECT_EQ(slurp(work / "md.inp"), xtb_md_input(settings));

  // the same working directory is reused; an MD without trajectory is a warning only
  std::ofstream(work / "nomd") << "";
  // Removed so that the trajectory of the first run cannot pass for a result of this one.
  fs::remove(work / "xtb.trj");
  auto no_md = run_xtb_reference("mol", "[Na+].O", dir.path.string(), settings, opts);
  ASSERT_TRUE(no_md) << no_md.error();
  EXPECT_FALSE(no_md->trajectory);

  std::ofstream(work / "nofile") << "";
  // The old geometry has to go too. Unlike a missing trajectory, a missing optimized structure
  // ends the run with an error.
  fs::remove(work / "xtbopt.xyz");
  EXPECT_EQ(run_xtb_reference("mol", "[Na+].O", dir.path.string(), settings, opts).error(),
            "xtbopt.xyz not found after optimization");
  {
    // Reopening truncates the script but keeps its mode, so it stays executable.
    std::ofstream f(bin / "xtb");
    f << "#!/bin/sh\nexit 3\n";
  }
  EXPECT_EQ(run_xtb_reference("mol", "[Na+].O", dir.path.string(), settings, opts).error(),
            "xtb optimization failed");
}

TEST(Xtb, RefusalsBeforeRunning) {
  TempDir dir;
  XtbRunOptions opts;
  opts.embed = sodium_water;
  {
    // This directory is never created, so the lookup finds nothing. The guard's scope ends before
    // the name checks.
    PathGuard guard((dir.path / "empty").string());
    EXPECT_EQ(run_xtb_reference("mol", "O", dir.path.string(), {}, opts).error(),
              "xtb executable not found in PATH");
    // told before anything is embedded or written
    EXPECT_FALSE(fs::exists(dir.path / "mol_xtb_work"));
  }
  // The last name starts inside the output directory and still climbs out: "a/.." cancels, and the
  // second ".." leaves it.
  for (const char* name : {"../up", "/abs/mol", "a/../../b"})
    EXPECT_EQ(run_xtb_reference(name, "O", dir.path.string(), {}, opts).error(),
              std::string("name must stay inside output.out_dir: '") + name + "'");
  // The explicit length keeps the NUL and the "b"; a plain literal would end at "a".
  EXPECT_EQ(run_xtb_reference(std::string("a\0b", 3), "O", dir.path.string(), {}, opts).error(),
            "xtb working directory path must not contain a NUL byte");
  // A path cut off at the NUL would have created this directory.
  EXPECT_FALSE(fs::exists(dir.path / "a"));
  // An embedder can succeed with an empty molecule, which means the SMILES could not be embedded.
  // The RDKit embedder reports the unclosed ring "C1CC" this way as well.
  opts.embed = [](const std::string&, std::uint64_t) {
    return std::expected<EmbeddedMolecule, std::string>(EmbeddedMolecule{});
  };
  EXPECT_EQ(run_xtb_reference("bad", "C1CC", dir.path.string(), {}, opts).error(),
            "RDKit failed to embed SMILES: C1CC");
  EXPECT_FALSE(fs::exists(dir.path / "bad_xtb_work"));
}

// The embedding starts the interpreter it is given and names it when RDKit
// is missing there (-S hides the site packages RDKit lives in).
TEST(Xtb, EmbeddingNamesAnInterpreterWithoutRdkit) {
  TempDir dir;
  const fs::path fake = dir.path / "python-without-rdkit";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nexec " << KELM_CG_TEST_PYTHON << " -S \"$@\"\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  auto r = cg_rdkit_embed_smiles("C", 1, fake.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("RDKit embedding needs RDKit in the Python at " +
                                    fake.string() +
                                    ", which cannot import it (No module named 'rdkit')"))
      << r.error();
  // No file exists at this path, so the start itself fails, with a message distinct from that of a
  // failed import.
  auto missing = cg_rdkit_embed_smiles("C", 1, (dir.path / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("RDKit embedding could not start " +
                                          (dir.path / "none").string()))
      << missing.error();
}

TEST(Xtb, RealXtbWithRdkitEmbedding) {
  if (!kelm::common::child_resolve_program("xtb", std::nullopt))
    GTEST_SKIP() << "xtb is not installed";
  TempDir dir;
  auto embedded = cg_rdkit_embed_smiles("CC(=O)[O-]", 42, KELM_CG_TEST_PYTHON);
  ASSERT_TRUE(embedded) << embedded.error();
  // Acetate has four heavy atoms and three hydrogens, so index 4 is the first hydrogen.
  ASSERT_EQ(embedded->symbols.size(), 7u);  // heavy atoms first, then hydrogens
  EXPECT_EQ(embedded->symbols[0], "C");
  EXPECT_EQ(embedded->symbols[3], "O");
  EXPECT_EQ(embedded->symbols[4], "H");
  EXPECT_EQ(embedded->net_charge, -1);
  auto again = cg_rdkit_embed_smiles("CC(=O)[O-]", 42, KELM_CG_TEST_PYTHON);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->coords, embedded->coords);  // seeded
  auto bad = cg_rdkit_embed_smiles("C1CC", 42, KELM_CG_TEST_PYTHON);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->coords.empty());

  XtbRunSettings s;
  // Keeps the run short: 0.1 ps is 100 fs, or about ten frames at one per 10 fs.
  s.time_ps = 0.1;
  s.dump_fs = 10.0;
  XtbRunOptions with_python;
  // No embed function is set here, so the molecule comes from RDKit in this interpreter.
  with_python.interpreter = KELM_CG_TEST_PYTHON;
  auto out = run_xtb_reference("ethanol", "CCO", dir.path.string(), s, with_python);
  ASSERT_TRUE(out) << out.error();
  const fs::path work = dir.path / "ethanol_xtb_work";
  for (const char* f : {"initial.xyz", "md.inp", "xtbopt.xyz", "xtb.trj", "mdrestart"})
    EXPECT_TRUE(fs::exists(work / f)) << f;
  ASSERT_TRUE(out->trajectory);
  // Ethanol has nine atoms; the comment line after the count is empty.
  EXPECT_EQ(slurp(work / "initial.xyz").substr(0, 3), "9\n\n");
  // One seed, one reference: a rerun repeats the trajectory; another seed does not.
  const std::string first = slurp(*out->trajectory);
  // The rerun writes to the same path, so the first trajectory had to be read into memory before
  // this call.
  ASSERT_TRUE(run_xtb_reference("ethanol", "CCO", dir.path.string(), s, with_python));
  EXPECT_EQ(slurp(*out->trajectory), first);
  s.seed = 43;
  ASSERT_TRUE(run_xtb_reference("ethanol", "CCO", dir.path.string(), s, with_python));
  EXPECT_NE(slurp(*out->trajectory), first);
}
}  // namespace xtb_test
