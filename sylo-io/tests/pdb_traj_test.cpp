#include "sylo/io/pdb_traj.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gro_test_support.hpp"

namespace pdb_traj_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using sylo_test::error_of;
using sylo_test::first_x;
using sylo_test::ScratchDir;

namespace {

std::string atom(double x, double y, double z, char alt = ' ', const char* rec = "ATOM  ") {
  return fmt::format("{}    1  CA {}ALA A   1    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n",
                     rec, alt, x, y, z);
}

std::string cryst1(double a, double b, double c, double al, double be, double ga) {
  return fmt::format("CRYST1{:9.3f}{:9.3f}{:9.3f}{:7.2f}{:7.2f}{:7.2f} P 1           1\n", a, b, c,
                     al, be, ga);
}

std::string open_error(const ScratchDir& dir, const std::string& text) {
  auto r = io_pdb_traj_open(dir.write("t.pdb", text));
  return r ? std::string("opened") : r.error().to_string();
}

}  // namespace

TEST(PdbTraj, ReadsGromacsModels) {
  SYLO_FIXTURE_OR_SKIP(path, "engine/md_traj.pdb");
  auto r = io_pdb_traj_open(path);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 1044u);
  EXPECT_EQ(r->n_frames_hint(), 6u);
  auto chunks = sylo_test::read_all(*r, 4);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].frame_coords(0)[0].x, 2.300f);
  EXPECT_EQ(chunks[0].frame_coords(0)[0].z, 1.130f);
  EXPECT_EQ(chunks[1].frame_coords(1)[1043].y, 21.440f);
  EXPECT_FALSE(chunks[0].time_ps.has_value());
  EXPECT_EQ(chunks[0].boxes[0], FrameBox::orthorhombic(22.0f, 22.0f, 22.0f));
  EXPECT_EQ(chunks[1].boxes[1], FrameBox::orthorhombic(22.524f, 22.524f, 22.524f));
  EXPECT_EQ(r->n_frames_hint(), 6u);  // whatever the cursor

  SYLO_FIXTURE_OR_SKIP(qt, "peer/pdbqt_inputpdbqt.pdbqt");
  auto q = io_pdb_traj_open(qt);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_GT(q->n_atoms(), 0u);
}

TEST(PdbTraj, ModelStructure) {
  ScratchDir dir;
  const std::string a1 = atom(1, 0, 0), a2 = atom(2, 0, 0), a3 = atom(3, 0, 0);
  // A PDBQT ligand: its torsion tree records are not END.
  const std::string ligand = "REMARK  2 active torsions:\nROOT\n" + a1 +
                             "ENDROOT\nBRANCH   1   2\n" + a2 + "BRANCH   2   3\n" + a3 +
                             "ENDBRANCH   2   3\nENDBRANCH   1   2\nTORSDOF 2\n";
  struct Case {
    std::string text;
    std::vector<float> xs;  // atom 0 of each frame
  } cases[] = {
      {a1 + a2 + "END\n", {1}},
      {"MODEL 1\n" + a1 + "ENDMDL\nMODEL 2\n" + a2 + "ENDMDL\n", {1, 2}},
      {"MODEL 1\n" + a1 + "MODEL 2\n" + a2, {1, 2}},
      // Atoms after an ENDMDL that no MODEL opens are a frame (as MDTraj
      // reads them), before the next model or at the end of the file.
      {"MODEL 1\n" + a1 + "ENDMDL\n" + a3 + "MODEL 2\n" + a2 + "ENDMDL\n", {1, 3, 2}},
      {"MODEL 1\n" + a1 + "ENDMDL\n" + a3, {1, 3}},
      {"MODEL 1\n" + a1 + "ENDMDL\n" + a3 + "END\n", {1, 3}},
      {"MODEL 1\nENDMDL\nMODEL 2\n" + a2 + "ENDMDL\n", {2}},  // empty model
      {a3 + "MODEL 1\n" + a1 + "ENDMDL\n", {3, 1}},           // atoms before MODEL 1
      {"MODEL 1\r\n" + a1 + "ENDMDL\r\nMODEL 2\r\n" + a2 + "ENDMDL\r\n", {1, 2}},
      {atom(5, 0, 0, 'B') + atom(6, 0, 0, 'A') + atom(7, 0, 0, ' ', "HETATM"),
       {6}},  // alt loc B dropped
      // END and ENDMDL without MODEL close a frame that holds atoms (VMD);
      // at the end of the file, or after an ENDMDL, they change nothing.
      {a1 + "END\n" + a2 + "END\n" + a3 + "END\n", {1, 2, 3}},
      {a1 + "ENDMDL\n" + a2 + "ENDMDL\n" + a3 + "ENDMDL\nEND\n", {1, 2, 3}},
      {a1 + "ENDMDL\n" + a2, {1, 2}},
      {"MODEL 1\n" + a1 + "ENDMDL\nEND\nMODEL 2\n" + a2 + "ENDMDL\nEND\n", {1, 2}},
      {a1 + "END   \n" + a2, {1, 2}},
      {a1 + "ENDX\n" + a2 + "END remark\n" + a3, {1}},  // columns 4-6 not blank
      {ligand, {1}},
  };
  for (const auto& c : cases) {
    auto r = io_pdb_traj_open(dir.write("m.pdb", c.text));
    ASSERT_TRUE(r) << c.text << r.error().to_string();
    EXPECT_EQ(r->n_frames_hint(), c.xs.size()) << c.text;
    EXPECT_EQ(first_x(*r), c.xs) << c.text;
  }
  auto lig = io_pdb_traj_open(dir.write("lig.pdbqt", ligand));
  EXPECT_EQ(lig->n_atoms(), 3u);
  auto r = io_pdb_traj_open(
      dir.write("alt.pdb", atom(5, 0, 0, 'B') + atom(6, 0, 0, 'A') + atom(7, 0, 0, ' ', "HETATM")));
  EXPECT_EQ(r->n_atoms(), 2u);
  // An atom only at B and C is kept once, at its first location; a bad
  // coordinate on a dropped location does not matter.
  auto cb = [](double x, char alt) {
    std::string l = atom(x, 0, 0, alt);
    return l.replace(l.find(" CA "), 4, " CB ");
  };
  const std::string bc = atom(1, 0, 0) + cb(2, 'B') + cb(3, 'C');
  const std::string bad_c = "ATOM      1  CB CALA A   1      12.3a    0.000   0.000\n";
  auto two = io_pdb_traj_open(dir.write("bc.pdb", bc + bad_c));
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(first_x(*two), std::vector<float>{1});
  EXPECT_EQ(two->n_atoms(), 2u);
  EXPECT_NE(open_error(dir, atom(1, 0, 0) + bad_c).find("invalid x coordinate: 12.3a"),
            std::string::npos);
}

TEST(PdbTraj, FilesJoinedWithCat) {
  // Runs of atoms closed by END, ENDMDL or MODEL, up to the end of the
  // first model, are frames when each repeats the first's atoms (count,
  // names, residue names), else files joined with `cat`: one frame of all
  // their atoms, each file's alternate locations its own. Atoms that nothing
  // closes after them are a frame where they repeat the structure's first
  // atoms, cut short when fewer: every read that reaches it, and a count,
  // fail there naming both counts; other atoms are one more file. A FIFO
  // gives the frames a file gives.
  ScratchDir dir;
  auto block = [](std::initializer_list<double> xs) {
    std::string t;
    int k = 0;
    for (double x : xs) {
      std::string l = atom(x, 0, 0);
      t += l.replace(12, 4, fmt::format(" C{:<2}", ++k));
    }
    return t;
  };
  auto lig = [&](std::initializer_list<double> xs) {
    std::string t = block(xs);
    for (std::size_t at = 0; (at = t.find("ALA", at)) != std::string::npos;) t.replace(at, 3, "LIG");
    return t;
  };
  const std::string n_a = atom(0, 0, 0), ca_a = atom(1, 0, 0, 'A'), ca_b = atom(2, 0, 0, 'B');
  using Frames = std::vector<std::vector<float>>;  // x of each atom of each frame
  struct Case {
    std::string text;
    Frames frames;    // the frames that read
    std::string cut;  // the error of the frame after them, if any
  } cases[] = {
      {block({0, 1, 2, 3}) + "END\n" + block({10, 11, 12}) + "END\n",
       {{0, 1, 2, 3, 10, 11, 12}}, ""},
      {block({0, 1, 2, 3}) + "ENDMDL\n" + block({10, 11, 12}) + "ENDMDL\nEND\n",
       {{0, 1, 2, 3, 10, 11, 12}}, ""},
      {block({0, 1, 2}) + "END\n" + block({3, 4, 5}) + "END\n" + block({6, 7, 8}) + "END\n",
       {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, ""},
      // The first model is one more block: a frame where every block
      // repeats the first, else joined; the models after it are frames.
      {block({0, 1}) + "END\n" + block({5}) + "END\n" + block({0, 1}) + "MODEL 1\n" +
           block({7, 8, 9}) + "ENDMDL\n",
       {{0, 1, 5, 0, 1, 7, 8, 9}}, ""},
      {block({0, 1}) + "END\n" + "MODEL 1\n" + block({2, 3}) + "ENDMDL\nMODEL 2\n" +
           block({4, 5}) + "ENDMDL\n",
       {{0, 1}, {2, 3}, {4, 5}}, ""},
      {lig({0, 1}) + "MODEL 1\n" + block({2, 3}) + "ENDMDL\nMODEL 2\n" + block({4, 5}) +
           "ENDMDL\n",
       {{0, 1, 2, 3}}, "frame 1 atom count mismatch in PDB/PDBQT: 2 atoms where frame 0 has 4"},
      // One count, other atoms: files joined; a last file without END too.
      {lig({0, 1, 2}) + "END\n" + block({10, 11, 12}) + "END\n", {{0, 1, 2, 10, 11, 12}}, ""},
      {block({0, 1, 2}) + "END\n" + lig({10, 11}), {{0, 1, 2, 10, 11}}, ""},
      {block({0, 1, 2, 3}) + "END\n" + block({10, 11, 12}) + "END\n" + block({20, 21}),
       {{0, 1, 2, 3, 10, 11, 12}},
       "frame 1 atom count mismatch in PDB/PDBQT: 2 atoms where frame 0 has 7"},
      // A last block that repeats the first's atoms short of its count: cut.
      {block({0, 1, 2, 3}) + "END\n" + block({10, 11, 12}), {{0, 1, 2, 3}}, ""},
      {block({0, 1}) + "END\n" + block({2, 3}) + "END\n" + block({4}) + "END\n",
       {{0, 1, 2, 3, 4}}, ""},
      // Blocks are compared by the atoms kept: a location dropped in the
      // first or a later block leaves them equal.
      {n_a + ca_a + ca_b + "END\n" + atom(5, 0, 0) + atom(6, 0, 0) + "END\n", {{0, 1}, {5, 6}}, ""},
      {atom(5, 0, 0) + atom(6, 0, 0) + "END\n" + n_a + ca_a + ca_b + "END\n", {{5, 6}, {0, 1}}, ""},
      {n_a + ca_a + "END\n" + ca_b + "END\n", {{0, 1, 2}}, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("cat.pdb", c.text);
    for (bool fifo : {false, true}) {
      auto r = fifo ? sylo_test::open_through_fifo(dir, "pipe.pdb", c.text,
                                                  [](const std::string& p) { return io_pdb_traj_open(p); })
                     : io_pdb_traj_open(path);
      ASSERT_TRUE(r) << c.text << r.error().to_string();
      EXPECT_EQ(r->n_atoms(), c.frames[0].size()) << c.text;
      const std::size_t frames = c.frames.size() + (c.cut.empty() ? 0 : 1);
      EXPECT_EQ(r->n_frames_hint(),
                c.cut.empty() ? std::optional<std::size_t>(frames) : std::nullopt)
          << c.text;
      auto b = FrameChunkBuilder::with_capacity(r->n_atoms(), 1);
      Frames got;
      std::string error;
      for (;;) {
        auto n = r->read_chunk(1, b);
        if (!n) error = n.error().to_string();
        if (!n || *n == 0) break;
        auto chunk = b.finish();
        got.emplace_back();
        for (std::size_t a = 0; a < chunk->n_atoms; ++a)
          got.back().push_back(chunk->frame_coords(0)[a].x);
      }
      EXPECT_EQ(got, c.frames) << c.text;
      const std::string at = fifo ? dir.path("pipe.pdb") : path;
      const std::string want =
          c.cut.empty() ? "" : sylo_test::placed("parse error: " + c.cut, "pdb", at, 1);
      EXPECT_EQ(error, want) << c.text;
      if (fifo) continue;
      // Counting passes every frame as a skip does.
      r->cursor = 0;
      EXPECT_EQ(error_of(r->skip_frames(10)), c.cut.empty() ? "no error" : want) << c.text;
    }
  }
}

TEST(PdbTraj, Cryst1WithoutCell) {
  // The archive's placeholder and zero lengths mean no cell; a record cut
  // at column 53 reads as far as it goes, and one whose fields do not read
  // gives no box.
  const std::string short53 = "CRYST1   40.000   50.000   60.000  90.00  90.00  90.0";
  EXPECT_EQ(*pdb_traj_parse_cryst1(short53), FrameBox::orthorhombic(40, 50, 60));
  EXPECT_EQ(*pdb_traj_parse_cryst1(cryst1(1, 1, 1, 90, 90, 90)), FrameBox::none());
  EXPECT_EQ(*pdb_traj_parse_cryst1(cryst1(0, 0, 0, 0, 0, 0)), FrameBox::none());
  ScratchDir dir;
  struct Case {
    std::string cryst1;
    FrameBox box;
  } cases[] = {
      {cryst1(1, 1, 1, 90, 90, 90), FrameBox::none()},
      {cryst1(0, 0, 0, 0, 0, 0), FrameBox::none()},
      {"CRYST1   10.000   10.000   10.000  9x.00  90.00  90.00\n", FrameBox::none()},
      {short53 + "\n", FrameBox::orthorhombic(40, 50, 60)},
  };
  for (const auto& c : cases) {
    auto r = io_pdb_traj_open(dir.write("c.pdb", c.cryst1 + "MODEL 1\n" + atom(1, 0, 0) +
                                                     "ENDMDL\nMODEL 2\n" + atom(2, 0, 0) +
                                                     "ENDMDL\n"));
    ASSERT_TRUE(r) << c.cryst1;
    auto chunks = sylo_test::read_all(*r, 4);
    EXPECT_EQ(chunks[0].boxes, (std::vector<FrameBox>{c.box, c.box})) << c.cryst1;
  }
}

TEST(PdbTraj, Cryst1ThatMakesNoCellIsRefusedAtItsFrame) {
  // A record that reads but makes no cell fails the frames that take it,
  // naming the file, the frame, its line and the cell; frames before it read.
  ScratchDir dir;
  const std::string at = "parse error: pdb error: " + dir.path("c.pdb") + ": frame ";
  struct Case {
    std::string cryst1, why;
  } cases[] = {
      {cryst1(-30, 31, 32, 90, 90, 90),
       "CRYST1 cell lengths -30, 31 and 32 Å make no cell: each must exceed 1e-06 Å"},
      {cryst1(30, 31, 32, 180, 90, 90),
       "CRYST1 cell angles 180, 90 and 90 degrees make no cell: each must lie between 0 and 180 "
       "degrees"},
      {cryst1(30, 30, 30, 120, 120, 120),
       "CRYST1 cell lengths 30, 30 and 30 Å and angles 120, 120 and 120 degrees are singular: "
       "they span no volume"},
      {cryst1(10, 10, 10, 10, 170, 90),
       "CRYST1 cell lengths 10, 10 and 10 Å and angles 10, 170 and 90 degrees are singular: they "
       "span no volume"},
  };
  for (const auto& c : cases) {
    // Before the first model: the open fails.
    auto r = io_pdb_traj_open(dir.write("c.pdb", c.cryst1 + "MODEL 1\n" + atom(1, 0, 0) +
                                                     "ENDMDL\n"));
    ASSERT_FALSE(r) << c.cryst1;
    EXPECT_EQ(r.error().to_string(), at + "0: line 1: " + c.why);
    // Before the second: frame 0 reads, frame 1 is refused on every way of reading.
    auto two = io_pdb_traj_open(dir.write("c.pdb", "MODEL 1\n" + atom(1, 0, 0) + "ENDMDL\n" +
                                                       c.cryst1 + "MODEL 2\n" + atom(2, 0, 0) +
                                                       "ENDMDL\n"));
    ASSERT_TRUE(two) << c.cryst1;
    FrameChunkBuilder b;
    b.include_box = true;
    ASSERT_EQ(two->read_chunk(1, b).value(), 1u);
    const std::string refused = error_of(two->read_chunk(1, b));
    EXPECT_TRUE(refused.starts_with(at + "1: line 4: " + c.why)) << refused;
    two->cursor = 0;
    EXPECT_EQ(error_of(two->skip_frames(2)), refused);
  }
}

TEST(PdbTraj, Cryst1Boxes) {
  auto ortho = pdb_traj_parse_cryst1(cryst1(10, 10, 10, 90, 90, 90));
  ASSERT_TRUE(ortho);
  EXPECT_EQ(*ortho, FrameBox::orthorhombic(10, 10, 10));
  auto hex = pdb_traj_parse_cryst1(cryst1(10, 10, 10, 90, 90, 120));
  ASSERT_TRUE(hex);
  auto* t = hex->as_triclinic();
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(t->m[3], -5.0f, 1e-5f);
  EXPECT_NEAR(t->m[4], 5.0f * std::sqrt(3.0f), 1e-5f);
  EXPECT_NEAR(t->m[8], 10.0f, 1e-5f);
  EXPECT_EQ(pdb_traj_parse_cryst1(cryst1(10, 10, 10, 90, 90, 0)).error().to_string(),
            "parse error: CRYST1 cell angles 90, 90 and 0 degrees make no cell: each must lie "
            "between 0 and 180 degrees");
  EXPECT_EQ(pdb_traj_parse_cryst1(cryst1(10, 10, 10, 10, 170, 90)).error().to_string(),
            "parse error: CRYST1 cell lengths 10, 10 and 10 Å and angles 10, 170 and 90 degrees "
            "are singular: they span no volume");
  EXPECT_EQ(pdb_traj_parse_cryst1("CRYST1   10.000   10.000   10.000  9x.00  90.00  90.00")
                .error()
                .to_string(),
            "parse error: invalid CRYST1 alpha coordinate: 9x.00");
  EXPECT_EQ(
      pdb_traj_parse_cryst1("CRYST1   10.000   10.000   10.000  90.00  90.00").error().to_string(),
      "parse error: invalid CRYST1 gamma coordinate: ");

  // Boxes follow the CRYST1 line in force when each frame closes.
  ScratchDir dir;
  const std::string text = "MODEL 1\n" + atom(1, 0, 0) + "ENDMDL\n" +
                           cryst1(20, 20, 20, 90, 90, 90) + "MODEL 2\n" + atom(2, 0, 0) +
                           "ENDMDL\nMODEL 3\n" + atom(3, 0, 0) + "ENDMDL\n";
  auto r = io_pdb_traj_open(dir.write("box.pdb", text));
  ASSERT_TRUE(r);
  auto c = sylo_test::read_all(*r, 3);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].boxes, (std::vector<FrameBox>{FrameBox::none(), FrameBox::orthorhombic(20, 20, 20),
                                               FrameBox::orthorhombic(20, 20, 20)}));

  // As many CRYST1 records as models: each model has its own, wherever it
  // stands; a placeholder among them is that model's "no cell".
  const std::string c20 = cryst1(20, 20, 20, 90, 90, 90), c30 = cryst1(30, 30, 30, 90, 90, 90);
  const std::string none = cryst1(1, 1, 1, 90, 90, 90);
  auto model = [&](int m, const std::string& before, const std::string& inside,
                   const std::string& after) {
    return before + fmt::format("MODEL {}\n", m) + inside + atom(m, 0, 0) + "ENDMDL\n" + after;
  };
  const std::vector<FrameBox> want{FrameBox::orthorhombic(20, 20, 20), FrameBox::none(),
                                   FrameBox::orthorhombic(30, 30, 30)};
  const std::string placements[] = {
      model(1, c20, "", "") + model(2, none, "", "") + model(3, c30, "", ""),
      model(1, "", c20, "") + model(2, "", none, "") + model(3, "", c30, ""),
      model(1, "", "", c20) + model(2, "", "", none) + model(3, "", "", c30),
  };
  for (const auto& t : placements) {
    auto per = io_pdb_traj_open(dir.write("per.pdb", t));
    ASSERT_TRUE(per);
    EXPECT_EQ(sylo_test::read_all(*per, 3)[0].boxes, want) << t;
  }
}

TEST(PdbTraj, Errors) {
  ScratchDir dir;
  const std::string a1 = atom(1, 0, 0);
  // Errors name the file, and the model being read where there is one.
  struct Case {
    std::string text;
    const char* error;
    std::optional<std::size_t> frame;
  } cases[] = {
      {"REMARK nothing\nEND\n", "parse error: no atoms found in PDB/PDBQT", std::nullopt},
      {"", "parse error: no atoms found in PDB/PDBQT", std::nullopt},
      {a1.substr(0, 46) + "\n", "parse error: line 1: invalid z coordinate: ", 0},
      {"ATOM      1  CA  ALA A   1      12.3a    0.000   0.000\n",
       "parse error: line 1: invalid x coordinate: 12.3a", 0},
      // Words the float syntax takes, and overflow, are no coordinates.
      {a1 + "ATOM      2  CA  ALA A   1         nan   0.000   0.000\n",
       "parse error: line 2: x coordinate 'nan' is not a finite number", 0},
      {"ATOM      1  CA  ALA A   1       0.000     inf   0.000\n",
       "parse error: line 1: y coordinate 'inf' is not a finite number", 0},
      {"ATOM      1  CA  ALA A   1       0.000   0.000 1.0e999\n",
       "parse error: line 1: z coordinate '1.0e999' is not a finite number", 0},
      {"ATOM  \xc3\x28\n", "io error: stream did not contain valid UTF-8", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_error(dir, c.text),
              sylo_test::placed(c.error, "pdb", dir.path("t.pdb"), c.frame, false))
        << c.text;
  // A line that ends inside the z field reads the part there, as the
  // structure readers take it.
  auto cut = io_pdb_traj_open(
      dir.write("cut.pdb", "ATOM      1  CA  ALA A   1       1.000   2.000  -3.5\n"));
  ASSERT_TRUE(cut) << cut.error().to_string();
  EXPECT_EQ(sylo_test::read_all(*cut, 1)[0].frame_coords(0)[0].z, -3.5f);
  EXPECT_EQ(pdb_traj_column("ATOM  \xc3\xa9xyz", 7, 9), "");  // the start falls inside a character
  EXPECT_EQ(pdb_traj_column("abc", 1, 4), "");
  EXPECT_EQ(pdb_traj_column("a  b  c", 1, 6), "b");
}

TEST(PdbTraj, CursorSkipAndSelection) {
  ScratchDir dir;
  std::string text;
  for (int f = 0; f < 5; ++f)
    text += "MODEL\n" + atom(f, 0, 0) + atom(f, 1, 0) + atom(f, 2, 0) + "ENDMDL\n";
  auto r = io_pdb_traj_open(dir.write("c.pdb", text));
  ASSERT_TRUE(r);
  auto b = FrameChunkBuilder::with_capacity(3, 1);
  EXPECT_EQ(*r->read_chunk(0, b), 1u);
  EXPECT_EQ(*r->skip_frames(1), 1u);
  const std::uint32_t sel[] = {2, 0, 2};
  ASSERT_EQ(*r->read_chunk_selected(2, sel, b), 2u);
  auto c = *b.finish();
  EXPECT_EQ(c.n_atoms, 3u);
  EXPECT_EQ(c.frame_coords(0)[0].x, 2.0f);
  EXPECT_EQ(c.frame_coords(0)[0].y, 2.0f);
  EXPECT_EQ(c.frame_coords(0)[1].y, 0.0f);
  EXPECT_EQ(c.frame_coords(1)[2].x, 3.0f);
  EXPECT_EQ(*r->skip_frames(10), 1u);
  EXPECT_EQ(*r->read_chunk(4, b), 0u);
  const std::uint32_t bad[] = {0, 3};
  EXPECT_EQ(r->read_chunk_selected(1, bad, b).error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");
  r->cursor = 0;  // the owner's rewind
  EXPECT_EQ(*r->read_chunk(10, b), 5u);
}

TEST(PdbTraj, DamagedFrameFailsTheReadsThatReachIt) {
  // Frames 0-5 read; frame 6 does not (a bad coordinate, another atom
  // count, a line that is not text inside it or before it): every read that
  // reaches it fails there, naming it, and frames after it count. A skip
  // passes frames by their lines, as a bad number does not show there.
  // Another count of atom lines leaves no frame count to tell: counting
  // (skipping every frame) fails at that frame, naming both counts.
  ScratchDir dir;
  auto model = [](int f, const std::string& body) {
    return fmt::format("MODEL {}\n", f + 1) + body + "ENDMDL\n";
  };
  auto two = [](int f) { return atom(f, 0, 0) + atom(f, 1, 0); };
  struct Case {
    std::string frame6;
    std::string error;
    bool skip_fails;
  } cases[] = {
      {atom(6, 0, 0) + "ATOM      2  CA  ALA A   1       6.0x0   1.000   0.000\n",
       "parse error: line 27: invalid x coordinate: 6.0x0", false},
      {atom(6, 0, 0),
       "parse error: frame 6 atom count mismatch in PDB/PDBQT: 1 atom where frame 0 has 2", true},
      {two(6) + atom(6, 2, 0),
       "parse error: frame 6 atom count mismatch in PDB/PDBQT: 3 atoms where frame 0 has 2", true},
      {atom(6, 0, 0) + "REMARK \xff\n" + atom(6, 1, 0),
       "io error: stream did not contain valid UTF-8", true},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int f = 0; f < 6; ++f) text += model(f, two(f));
    text += model(6, c.frame6) + model(7, two(7));
    const std::string path = dir.write("d.pdb", text);
    const std::string want = sylo_test::placed(c.error, "pdb", path, 6);
    auto r = io_pdb_traj_open(path);
    ASSERT_TRUE(r) << r.error().to_string();
    const bool counted = c.error.find("count mismatch") == std::string::npos;
    EXPECT_EQ(r->n_frames_hint(), counted ? std::optional<std::size_t>(8) : std::nullopt);
    auto b = FrameChunkBuilder::with_capacity(2, 8);
    EXPECT_EQ(error_of(r->read_chunk(8, b)), want);
    r->cursor = 0;
    for (int f = 0; f < 6; ++f) {
      ASSERT_EQ(*r->read_chunk(1, b), 1u);
      EXPECT_EQ(b.finish()->frame_coords(0)[1].x, f);
    }
    EXPECT_EQ(error_of(r->read_chunk(1, b)), want);
    EXPECT_EQ(error_of(r->read_chunk(1, b)), want);  // again, at the same frame
    r->cursor = 0;
    EXPECT_EQ(error_of(r->skip_frames(7)), c.skip_fails ? want : "no error");
    r->cursor = 0;
    const std::uint32_t sel[] = {1};
    EXPECT_EQ(*r->skip_frames(5), 5u);
    EXPECT_EQ(*r->read_chunk_selected(1, sel, b), 1u);
    EXPECT_EQ(error_of(r->read_chunk_selected(1, sel, b)), want);
  }
  // A line that is not text between frames 5 and 6 fails frame 6; after the
  // last frame, the read that reaches the end.
  std::string text;
  for (int f = 0; f < 6; ++f) text += model(f, two(f));
  const std::string tail = text + "REMARK \xff\n";
  text += "REMARK \xff\n" + model(6, two(6));
  const std::string utf8 = "io error: stream did not contain valid UTF-8";
  for (const auto& [t, frames] : {std::pair{text, 7u}, std::pair{tail, 6u}}) {
    const std::string path = dir.write("g.pdb", t);
    auto r = io_pdb_traj_open(path);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->n_frames_hint(), frames);
    auto b = FrameChunkBuilder::with_capacity(2, 8);
    EXPECT_EQ(*r->read_chunk(6, b), 6u);
    EXPECT_EQ(error_of(r->read_chunk(1, b)), sylo_test::placed(utf8, "pdb", path, 6));
  }
}

TEST(PdbTraj, LaterFramesAreReadFromTheFile) {
  // Frames of every size, read in order, skipped to, reread after a rewind
  // and with alternate locations, give the numbers written.
  ScratchDir dir;
  std::string text = cryst1(30, 30, 30, 90, 90, 90);
  const int n = 300;
  for (int f = 0; f < 5; ++f) {
    text += "MODEL\n";
    for (int a = 0; a < n; ++a) text += atom(f, a, 0);
    if (f == 3) text += atom(f, n, 0, 'B');  // a location dropped
    text += "ENDMDL\n";
  }
  auto r = io_pdb_traj_open(dir.write("big.pdb", text));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), static_cast<std::size_t>(n));
  auto check = [&](const sylo::core::FrameChunk& c, std::size_t k, int f) {
    EXPECT_EQ(c.frame_coords(k)[0].x, f);
    EXPECT_EQ(c.frame_coords(k)[n - 1].y, n - 1);
    EXPECT_EQ(c.boxes[k], FrameBox::orthorhombic(30, 30, 30));
  };
  auto chunks = sylo_test::read_all(*r, 2);
  ASSERT_EQ(chunks.size(), 3u);
  for (int f = 0; f < 5; ++f) check(chunks[f / 2], f % 2, f);
  auto b = FrameChunkBuilder::with_capacity(n, 1);
  for (std::size_t f : {4u, 1u, 0u, 3u}) {
    ASSERT_TRUE(r->rewind());
    EXPECT_EQ(*r->skip_frames(f), f);
    ASSERT_EQ(*r->read_chunk(1, b), 1u);
    check(*b.finish(), 0, static_cast<int>(f));
  }
}

TEST(PdbTraj, EveryTruncationIsAnErrorOrFewerAtoms) {
  // Cut anywhere, the file fails to open (frame 0 cut) or reads its whole
  // frames, and a cut frame after them fails there.
  ScratchDir dir;
  const std::string text = cryst1(20, 20, 20, 90, 90, 90) + "MODEL 1\n" + atom(1, 2, 3) +
                           atom(4, 5, 6) + "ENDMDL\nMODEL 2\n" + atom(7, 8, 9) + atom(1, 1, 1) +
                           "ENDMDL\nEND\n";
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto r = io_pdb_traj_open(dir.write("cut.pdb", text.substr(0, cut)));
    if (!r) {
      EXPECT_TRUE(r.error().is(sylo::core::TrajError::Kind::Parse)) << cut << r.error().to_string();
      continue;
    }
    EXPECT_LE(r->n_frames(), 2u);
    auto b = FrameChunkBuilder::with_capacity(r->n_atoms(), 1);
    for (std::size_t f = 0; f < r->n_frames(); ++f) {
      auto got = r->read_chunk(1, b);
      if (got) continue;
      EXPECT_EQ(f, 1u) << cut;
      EXPECT_TRUE(got.error().is(sylo::core::TrajError::Kind::Parse)) << got.error().to_string();
      EXPECT_NE(got.error().to_string().find(": frame 1: "), std::string::npos);
      break;
    }
  }
}
}  // namespace pdb_traj_test
