// Mapped trajectories of every output format read back by MDAnalysis and
// checked by `gmx check`, against the positions our TRR output holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/mapped/extract.hpp"
#include "kelm/common/child_process.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/trr.hpp"

namespace mapped_writers_peer_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return sylo::testing::fixtures_dir(); }

// Prints "<path> <frames> <atoms>" then one "x y z" line per atom and frame.
// The GRO file is the topology and, for itself, the only frame read; the
// H5MD file is read as written (it holds no empty velocity or force groups).
constexpr const char* kReadBack = R"PY(
import sys, warnings
warnings.simplefilter("ignore")
import MDAnalysis as mda
top = sys.argv[1]
for path in sys.argv[1:]:
    u = mda.Universe(top) if path == top else mda.Universe(top, path)
    frames = [ts.positions.copy() for ts in u.trajectory]
    print(path, len(frames), u.atoms.n_atoms)
    for pos in frames:
        for p in pos:
            print("%.6f %.6f %.6f" % tuple(p))
)PY";

}  // namespace

TEST(MappedWritersPeer, OutputsReadByMdanalysisAndGmx) {
  const fs::path peer = fixtures() / "peer";
  if (!fs::exists(peer / "adk_oplsaa.xtc")) GTEST_SKIP() << "shared fixtures not found";
  char tmpl[] = "/tmp/cg_writers_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // one bead per residue of the first 24 residues (the GRO groups atoms by residue in order)
  CgBeadMapping mapping;
  {
    std::ifstream gro(peer / "adk_oplsaa.gro");
    std::string line;
    std::getline(gro, line);
    std::getline(gro, line);
    std::map<int, std::vector<std::uint64_t>> by_res;
    for (std::uint64_t i = 0; std::getline(gro, line) && line.size() > 20; ++i) {
      const int resid = std::stoi(line.substr(0, 5));
      if (resid > 24) break;
      by_res[resid].push_back(i);
    }
    for (auto& [resid, atoms] : by_res) {
      mapping.bead_names.push_back("R" + std::to_string(resid));
      mapping.bead_atoms.push_back(std::move(atoms));
    }
  }
  ASSERT_EQ(mapping.bead_names.size(), 24u);
  MappedTrajectorySettings s;
  s.path = (peer / "adk_oplsaa.xtc").string();
  s.sasa.n_sphere_points = 0;
  const std::vector<std::string> formats = {"xtc", "trr", "dcd", "gro", "g96", "h5md", "cpt"};
  for (const auto& ext : formats) {
    MappedTrajectorySettings f = s;
    if (ext == "cpt") f.stop = 1;
    auto r = cg_map_trajectory(s.path, (dir / ("out." + ext)).string(), mapping, f, {});
    ASSERT_TRUE(r) << ext << ": " << r.error();
    EXPECT_EQ(r->frames_written, ext == "cpt" ? 1u : 10u) << ext;
  }
  // the reference positions: our TRR (uncompressed 32-bit floats)
  auto reader = sylo::io::io_trr_open((dir / "out.trr").string());
  ASSERT_TRUE(reader);
  auto builder = sylo::core::FrameChunkBuilder::with_capacity(24, 16);
  ASSERT_EQ(*(*reader)->read_chunk(16, builder), 10u);

  kelm::common::ChildRequest req;
  req.argv = {KELM_CG_TEST_PYTHON, "-c", kReadBack};
  for (const char* ext : {"gro", "xtc", "trr", "dcd", "h5md"})
    req.argv.push_back((dir / (std::string("out.") + ext)).string());
  auto run = kelm::common::child_run(req);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->success()) << run->err;
  std::istringstream in(run->out);
  const std::map<std::string, double> tolerance = {
      {"gro", 0.006}, {"xtc", 0.006}, {"trr", 1e-4}, {"dcd", 1e-4}, {"h5md", 1e-4}};
  std::size_t files = 0;
  for (std::string path; in >> path;) {
    std::size_t frames = 0, atoms = 0;
    in >> frames >> atoms;
    const std::string ext = fs::path(path).extension().string().substr(1);
    EXPECT_EQ(atoms, 24u) << ext;
    EXPECT_EQ(frames, ext == "gro" ? 1u : 10u) << ext;
    double worst = 0.0;
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t k = 0; k < atoms; ++k) {
        double xyz[3];
        in >> xyz[0] >> xyz[1] >> xyz[2];
        const auto& p = builder.coords[f * 24 + k];
        const double want[3] = {p.x, p.y, p.z};
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(xyz[c] - want[c]));
      }
    EXPECT_LT(worst, tolerance.at(ext)) << ext;
    ++files;
  }
  EXPECT_EQ(files, 5u);

  // GROMACS reads every format it knows
  if (kelm::common::child_resolve_program("gmx", std::nullopt)) {
    for (const char* ext : {"xtc", "trr", "gro", "g96", "cpt"}) {
      kelm::common::ChildRequest gmx;
      gmx.argv = {"gmx", "-quiet", "check", "-f", (dir / (std::string("out.") + ext)).string()};
      auto c = kelm::common::child_run(gmx);
      ASSERT_TRUE(c) << c.error();
      EXPECT_TRUE(c->success()) << ext << "\n" << c->err;
      EXPECT_EQ(c->err.find("Fatal error"), std::string::npos) << ext << "\n" << c->err;
      if (std::string(ext) != "cpt") {
        EXPECT_NE(c->err.find("Coords"), std::string::npos) << ext << "\n" << c->err;
      }
    }
  }
  fs::remove_all(dir);
}
}  // namespace mapped_writers_peer_test
