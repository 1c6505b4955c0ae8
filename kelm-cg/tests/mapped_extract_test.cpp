/*
 * Maps small atom trajectories to bead trajectories and checks the positions, statistics, files
 * and errors that result. A generated six-atom TRR is the common input, and two three-atom beads
 * with one bond between them are the common mapping. Settings start from a shared default with the
 * surface calculation off, and each case changes what it needs. Written files are checked by
 * mapping them again with one atom per bead, so the readers and writers are tested together. The
 * last test covers how a format name is chosen from a path.
 */
#include "kelm/cg/mapped/extract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>

#include "sylo/core/source.hpp"
#include "sylo/io/trr.hpp"
#include "sylo/io/xtc.hpp"

namespace mapped_extract_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/cg_extract_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Joins a file name to the directory and returns a plain string, the form the mapping call takes
  // for its paths.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Six atoms, two three-atom molecules; frame f shifts everything by f Å in x.
// Atom 2 sits across the 20 Å box from atoms 0 and 1 (x = 19 vs 1, 2).
std::string write_input(const TempDir& dir, std::size_t frames) {
  const std::string path = dir / "in.trr";
  auto w = sylo::io::io_trr_create_writer(path, 6);
  EXPECT_TRUE(w);
  // Everything moves by the same amount in each frame, so distances between beads stay constant
  // while the centres move by 1 Å.
  for (std::size_t f = 0; f < frames; ++f) {
    const float s = static_cast<float>(f);
    std::vector<float> xyz{1 + s, 1, 1, 2 + s, 1, 1, 19 + s, 1, 1,
                           5 + s, 5, 5, 6 + s, 5, 5, 7 + s,  5, 5};
    auto r = sylo::io::io_trr_write_frame(
        *w, xyz, 6, sylo::core::FrameBox::orthorhombic(20, 20, 20), f, static_cast<float>(f) * 0.5f,
        std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(r);
  }
  // Flushed before the path is returned, because callers open the file for reading straight away.
  EXPECT_TRUE(sylo::io::io_trr_flush(*w));
  return path;
}

CgBeadMapping two_beads() { return {{"A", "B"}, {{0, 1, 2}, {3, 4, 5}}}; }

kelm::cg::BondedTermGroups bond_terms() {
  kelm::cg::BondedTermGroups t;
  // The pair holds bead indices, not atom indices: it is the distance from bead A to bead B.
  t.bond_groups = {{{{0, 1}}, "bond_0_1"}};
  return t;
}

MappedTrajectorySettings settings(const std::string& path) {
  MappedTrajectorySettings s;
  s.path = path;
  // Zero points switches the surface calculation off, which is why no surface summary appears
  // unless a test raises this number.
  s.sasa.n_sphere_points = 0;
  return s;
}

}  // namespace

TEST(MappedTrajectory, CentresSelectionAndStatistics) {
  TempDir dir;
  const std::string in = write_input(dir, 5);
  auto s = settings(in);
  // Start 1 with stride 2 selects frames 1 and 3 of 0 to 4. Chunks of two do not line up with that
  // stride, so the selection has to carry across chunk borders.
  s.start = 1;
  s.stride = 2;
  s.chunk_frames = 2;
  auto r = cg_map_trajectory(in, std::nullopt, two_beads(), s, bond_terms());
  ASSERT_TRUE(r) << r.error();
  // Counts frames read, including those the stride skips.
  EXPECT_EQ(r->frames_read, 5u);
  EXPECT_EQ(r->frames_written, 0u);
  ASSERT_TRUE(r->first_frame);
  // frame 1: bead A = mean x of 2, 3, 20 (not made whole)
  EXPECT_NEAR((*r->first_frame)[0][0], (2.0f + 3.0f + 20.0f) / 3.0f, 1e-5);
  EXPECT_NEAR((*r->first_frame)[1][0], 7.0f, 1e-5);
  ASSERT_EQ(r->bond_series.size(), 1u);
  EXPECT_EQ(r->bond_series[0].values.size(), 2u);  // frames 1 and 3
  ASSERT_EQ(r->bond_stats.size(), 1u);
  EXPECT_EQ(r->bond_stats[0].samples, 2u);
  // bond stats in nm, series in Å
  EXPECT_NEAR(r->bond_stats[0].mean * 10.0, r->bond_series[0].values[0], 1e-4);
  ASSERT_TRUE(r->rg_summary);
  EXPECT_EQ(r->rg_summary->count, 2u);
  EXPECT_FALSE(r->sasa_summary);

  // stop inside the first chunk ends reading with that chunk
  s = settings(in);
  s.stop = 2;
  s.chunk_frames = 3;
  r = cg_map_trajectory(in, std::nullopt, two_beads(), s, bond_terms());
  ASSERT_TRUE(r);
  // Frames 0 and 1 are selected, but the chunk of three had already brought in frame 2, so the
  // read count is 3.
  EXPECT_EQ(r->frames_read, 3u);
  EXPECT_EQ(r->bond_series[0].values.size(), 2u);

  // start past the end selects nothing
  s = settings(in);
  s.start = 50;
  r = cg_map_trajectory(in, std::nullopt, two_beads(), s, bond_terms());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first_frame);
  EXPECT_FALSE(r->rg_summary);
}

TEST(MappedTrajectory, MassWeightsWholeMoleculesAndSurface) {
  TempDir dir;
  const std::string in = write_input(dir, 2);
  // PDB topology: O, H, H per molecule, bonds within each molecule
  const std::string top = dir / "top.pdb";
  {
    std::ofstream f(top);
    const char* el[] = {"O", "H", "H", "O", "H", "H"};
    // Coordinates are all zero on purpose: the topology supplies elements and bonds, and positions
    // must come from the trajectory.
    for (int i = 0; i < 6; ++i)
      f << fmt::format(
          "ATOM  {:5d} {:<4s} HOH A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}\n",
          i + 1, el[i], i / 3 + 1, 0.0, 0.0, 0.0, el[i]);
    f << "CONECT    1    2    3\nCONECT    4    5    6\nEND\n";
  }
  auto s = settings(in);
  s.topology = top;
  s.mass_weighted = true;
  s.make_whole = true;
  s.sasa.n_sphere_points = 100;
  auto r = cg_map_trajectory(in, std::nullopt, two_beads(), s, bond_terms());
  ASSERT_TRUE(r) << r.error();
  // made whole: atom 2 at x = -1; weights O 15.999, H 1.008
  const double mo = 15.999, mh = 1.008;
  // (15.999 + 2.016 - 1.008) / 18.015 is about 0.944. Atom 2 counts at 19 - 20 = -1, the image
  // nearest to its bonded oxygen.
  const double want = (mo * 1 + mh * 2 + mh * -1) / (mo + 2 * mh);
  EXPECT_NEAR((*r->first_frame)[0][0], want, 2e-3);
  ASSERT_TRUE(r->sasa_summary);
  EXPECT_EQ(r->sasa_summary->count, 2u);
  EXPECT_GT(r->sasa_summary->mean, 0.0);

  // Masses come from the topology, so weighting without one is an error and does not fall back to
  // equal weights.
  s.topology.reset();
  auto no_top = cg_map_trajectory(in, std::nullopt, two_beads(), s, bond_terms());
  ASSERT_FALSE(no_top);
  EXPECT_EQ(no_top.error(), "mass-weighted bead centers require topology");
}

TEST(MappedTrajectory, WritersRoundTrip) {
  TempDir dir;
  const std::string in = write_input(dir, 3);
  for (const char* ext : {"xtc", "trr", "dcd", "gro", "g96", "h5md"}) {
    const std::string out = dir / (std::string("out.") + ext);
    auto r = cg_map_trajectory(in, out, two_beads(), settings(in), bond_terms());
    ASSERT_TRUE(r) << ext << ": " << r.error();
    EXPECT_EQ(r->frames_written, 3u);
    // read the mapped file back through the same path
    MappedTrajectorySettings back = settings(out);
    // The mapped file has one particle per bead, so this mapping passes each one through
    // unchanged.
    CgBeadMapping identity{{"A", "B"}, {{0}, {1}}};
    auto rb = cg_map_trajectory(out, std::nullopt, identity, back, bond_terms());
    ASSERT_TRUE(rb) << ext << ": " << rb.error();
    EXPECT_EQ(rb->frames_read, 3u) << ext;
    // The tolerance leaves room for formats that store rounded coordinates, such as XTC.
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR((*rb->first_frame)[1][k], (*r->first_frame)[1][k], 0.01) << ext;
  }
  // DCD header records: control ("CORD"), title, atom count
  {
    std::ifstream f(dir / "out.dcd", std::ios::binary);
    // Three records, each framed by its byte length before and after: 84 bytes of control data, 84
    // of title, and 4 for the atom count. The last field read is the count itself, at offset 92 +
    // 92 + 4 = 188.
    std::string head(4 + 84 + 4 + 4 + 84 + 4 + 4 + 4 + 4, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Copies the bytes out, since an offset into a char buffer need not be aligned for an integer.
    auto i32 = [&](std::size_t at) {
      std::int32_t v;
      std::memcpy(&v, head.data() + at, 4);
      return v;
    };
    EXPECT_EQ(i32(0), 84);
    EXPECT_EQ(head.substr(4, 4), "CORD");
    EXPECT_EQ(i32(4 + 44), 1);  // unit cell per frame
    EXPECT_EQ(i32(4 + 80), 24);
    EXPECT_EQ(i32(92), 84);
    EXPECT_EQ(i32(96), 1);
    // The title is padded with spaces to a fixed 80 characters: 11 of text and 69 of padding.
    EXPECT_EQ(head.substr(100, 80), "KELM_MD_DCD" + std::string(69, ' '));
    EXPECT_EQ(i32(180), 84);
    EXPECT_EQ(i32(184), 4);
    EXPECT_EQ(i32(188), 2);  // mapped coordinate count
  }
  // checkpoint: exactly one selected frame
  auto cpt = cg_map_trajectory(in, dir / "out.cpt", two_beads(), settings(in), bond_terms());
  ASSERT_FALSE(cpt);
  EXPECT_EQ(cpt.error(),
            "mapped trajectory output format cpt supports exactly one selected frame; use "
            "start/stop/stride to select one frame");
  auto one = settings(in);
  // Stop is exclusive, so this selects frame 0 alone and meets the checkpoint limit.
  one.stop = 1;
  EXPECT_TRUE(cg_map_trajectory(in, dir / "one.cpt", two_beads(), one, bond_terms()));
}

TEST(MappedTrajectory, SetupErrors) {
  TempDir dir;
  const std::string in = write_input(dir, 1);
  // One way to break the setup: an edit applied to fresh settings, an output path, a mapping and
  // the exact message expected.
  struct Row {
    std::function<void(MappedTrajectorySettings&)> edit;
    std::optional<std::string> output;
    CgBeadMapping mapping;
    std::string want;
  };
  const std::vector<Row> rows = {
      {[](auto& s) {
         // An empty list is not the same as no list. It is reported even though the selection text
         // set next to it would fail too for lack of a topology.
         s.atom_indices = std::vector<std::uint64_t>{};
         s.target_selection = "all";
       },
       std::nullopt, two_beads(), "trajectory_source.atom_indices must not be empty"},
      {[](auto& s) {
         s.atom_indices = std::vector<std::uint64_t>{0, 6};
       },
       std::nullopt, two_beads(),
       "trajectory_source.atom_indices contains index 6 but trajectory has 6 atoms"},
      {[](auto& s) { s.target_selection = "all"; }, std::nullopt, two_beads(),
       "trajectory_source.target_selection requires topology"},
      {[](auto& s) {
         // Mapping indices refer to positions in this selection. Two atoms are selected, so bead
         // A's third member, position 2, is out of range although the trajectory has six atoms.
         s.atom_indices = std::vector<std::uint64_t>{0, 1};
       },
       std::nullopt, two_beads(), "mapping atom index 2 is outside selected target atom count 2"},
      {[](auto&) {}, dir / "out.tng", two_beads(),
       "unsupported mapped trajectory output format: tng; expected xtc, dcd, gro, g96, cpt, trr, "
       "or h5md"},
      {[](auto&) {}, dir / "out", two_beads(), "trajectory format could not be inferred from path"},
      {[](auto& s) { s.format = "mol2"; }, std::nullopt, two_beads(),
       "unsupported trajectory format: mol2"},
      {[](auto& s) { s.sasa.radii_nm = std::vector<double>{0.2}; }, std::nullopt, two_beads(),
       "trajectory_source.sasa.radii_nm length must match mapped coordinate count 2 or physical "
       "bead count 2"},
      {[](auto& s) {
         s.sasa.radii_nm = std::vector<double>{0.2, NAN};
       },
       std::nullopt, two_beads(),
       "trajectory_source.sasa.radii_nm[1] must be finite and greater than zero"},
  };
  for (const auto& row : rows) {
    auto s = settings(in);
    row.edit(s);
    auto r = cg_map_trajectory(in, row.output, row.mapping, s, bond_terms());
    ASSERT_FALSE(r) << row.want;
    EXPECT_EQ(r.error(), row.want);
  }
  // The length of 8 keeps the embedded NUL, which would otherwise end the string at "out".
  auto nul =
      cg_map_trajectory(in, std::string("out\0.xtc", 8), two_beads(), settings(in), bond_terms());
  EXPECT_EQ(nul.error(), "trajectory path must not contain a NUL byte");
  // an output extension in capitals selects its writer
  auto upper = cg_map_trajectory(in, dir / "OUT.DCD", two_beads(), settings(in), bond_terms());
  EXPECT_TRUE(upper) << upper.error();
}

TEST(MappedTrajectory, FormatInference) {
  const std::string fail = "trajectory format could not be inferred from path";
  // An explicit format is trimmed, lowercased and wins over the extension; a blank one counts as
  // absent. A trailing .gz is removed first, so b.xtc.GZ gives xtc but b.gz has nothing left to go
  // on. A dot that starts the file name, ends it, or sits in a directory name does not give an
  // extension.
  const std::tuple<std::string, std::optional<std::string>, std::string> rows[] = {
      {"a/b.XTC", std::nullopt, "xtc"},    {"x.trr", std::string(" H5MD "), "h5md"},
      {"d/b.xtc.GZ", std::nullopt, "xtc"}, {"d/b.gz", std::nullopt, fail},
      {"t.xtc", std::string(""), "xtc"},   {"t.xtc", std::string("  "), "xtc"},
      {"dir/.xtc", std::nullopt, fail},
      {"name.", std::nullopt, fail},       {"noext", std::nullopt, fail},
      {"a.b/noext", std::nullopt, fail},
  };
  for (const auto& [path, format, want] : rows) {
    auto got = infer_trajectory_format(path, format);
    EXPECT_EQ(got ? *got : got.error(), want) << path;
  }
}
}  // namespace mapped_extract_test
