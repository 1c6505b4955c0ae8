/*
 * Exercises the checkpoint reader and writer from three sides: a real GROMACS file, byte streams
 * assembled field by field with an XDR writer, and files produced by the library's own writer. The
 * put_ helpers must be called in file order (header, state entries in ascending bit order, later
 * sections, footer), because the format has no index and a wrong flag shifts all that follows. The
 * bytes go to a scratch folder, are opened by path, and come back as a frame or as an error whose
 * text is compared in full. Files hold nanometres while frames hold values ten times larger, which
 * explains the factor 10 in the expectations. Tests in one process share that folder and reuse
 * names such as t.cpt, so they rely on running one after another.
 */
#include "sylo/io/cpt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sylo/testing/support.hpp"
#include "xdr/xdr.hpp"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child inherits the test's environment.
extern char** environ;

namespace cpt_test {

namespace fs = std::filesystem;
using namespace sylo::io;
using sylo::core::Float3;
using sylo::core::FrameBox;
using sylo::core::FrameChunkBuilder;
using sylo::core::TrajError;
using Kind = sylo::core::TrajError::Kind;

namespace {

// An unset or empty SYLO_FIXTURES falls back to the path compiled in. Existence is not checked
// here; the fixture tests look for their file and skip when it is absent.
fs::path fixtures() {
  if (const char* e = std::getenv("SYLO_FIXTURES"); e && *e) return e;
  return SYLO_FIXTURES_DEFAULT;
}

// A private scratch folder, created on first use with an unpredictable name
// and removed when the test program ends.
struct Scratch {
  // Empty means not created yet, or that creation failed, in which case the next get() tries
  // again.
  fs::path dir;
  const fs::path& get() {
    if (dir.empty()) {
      // mkdtemp overwrites the six X characters in place, so it needs a writable string of our
      // own, and dir is set only once the folder exists.
      std::string tmpl = (fs::temp_directory_path() / "sylo_cpt_XXXXXX").string();
      if (::mkdtemp(tmpl.data())) dir = tmpl;
    }
    return dir;
  }
  // Runs during static destruction. The error_code overload keeps a failed removal from throwing
  // out of a destructor, and the empty check avoids removing anything when no folder was made.
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
} scratch;

fs::path tmp_dir() { return scratch.get(); }

// ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The test is
// marked as failed but carries on.
fs::path tmp_path(const std::string& name) {
  if (tmp_dir().empty()) ADD_FAILURE() << "cannot create a scratch folder";
  return tmp_dir() / name;
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// can be reopened as soon as the function returns.
void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty vector rather than an error, so callers that depend
// on the content must check its size.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ---- hand-built checkpoints ------------------------------------------------------

struct Hdr {
  // The version decides which header fields put_header emits and how long put_tail is. A body that
  // writes its own tail must follow the same version.
  int version = 22;
  int natoms = 2;
  int double_precision = 0;
  std::int64_t step = 10;
  double time = 0.5;
  int sim_part = 3;
  // Bit n announces state entry n: 0x82 is bit 1 (box) plus bit 7 (coordinates). Setting another
  // bit obliges the body to write that entry at its place in bit order.
  int state = 0x82;  // box and coordinates
  // Each nonzero value announces a later section. With all of them zero the tail follows the state
  // entries directly.
  int ekin = 0, energy = 0, df = 0, ed = 0, swap = 0, awh = 0, pull = 0, modular = 0;
};

// Each version test marks the first file version that carries the field. Version 2, for example,
// gets no precision flag, no simulation part and a 32-bit step, while version 22 gets everything.
// The order of the calls is the file layout and cannot be changed freely.
void put_header(xdr::BufWriter& w, const Hdr& h) {
  const int v = h.version;
  w.put_i32(171817);
  // The first string is the GROMACS version. With the magic number it fills exactly 12 bytes (4
  // for the magic, 4 for the length, 4 for "test"), and a later test cuts the header at that
  // offset.
  for (const char* s : {"test", "", "", "", "gen", "now"}) w.put_string(s);
  w.put_i32(v);
  if (v >= 13) w.put_i32(h.double_precision);
  if (v >= 12) w.put_string("host");
  w.put_i32(h.natoms);
  w.put_i32(1);               // T-coupling groups
  if (v >= 10) w.put_i32(1);  // NH chains
  if (v >= 11) w.put_i32(0);
  if (v >= 14) w.put_i32(0);
  w.put_i32(2);  // integrator
  if (v >= 3) w.put_i32(h.sim_part);
  // The step grew from 32 to 64 bits at version 5, so older versions can only be tested with steps
  // that fit in an int32.
  if (v >= 5)
    w.put_i64(h.step);
  else
    w.put_i32(static_cast<std::int32_t>(h.step));
  w.put_f64(h.time);
  for (int x : {1, 1, 1, 1, 0}) w.put_i32(x);
  w.put_i32(h.state);
  if (v >= 4) {
    w.put_i32(h.ekin);
    w.put_i32(h.energy);
  }
  if (v >= 14) w.put_i32(h.df);
  if (v >= 15) w.put_i32(h.ed);
  if (v >= 16) w.put_i32(h.swap);
  if (v >= 17) w.put_i32(h.awh);
  if (v >= 18) w.put_i32(h.pull);
  if (v >= 22) w.put_i32(h.modular);
}

// Writes a typed vector: element count, type code, then the values. Code 1 stores floats and code
// 2 stores doubles. The count is in numbers, not atoms, so coordinates of two atoms have a count
// of 6.
void put_reals(xdr::BufWriter& w, const std::vector<float>& v, int type = 1) {
  w.put_i32(static_cast<std::int32_t>(v.size()));
  w.put_i32(type);
  for (float x : v) type == 2 ? w.put_f64(x) : w.put_f32(x);
}

// Same layout as put_reals, with type code 0 for 32-bit ints.
void put_ints(xdr::BufWriter& w, const std::vector<int>& v) {
  w.put_i32(static_cast<std::int32_t>(v.size()));
  w.put_i32(0);
  for (int x : v) w.put_i32(x);
}

// The leading size counts a terminating NUL, and the XDR string then brings its own length. For
// "k" that gives 2, then 1, then the padded character.
void put_sized(xdr::BufWriter& w, const std::string& s) {
  w.put_i32(static_cast<std::int32_t>(s.size() + 1));
  w.put_string(s);
}

// Three box vectors row by row, so indices 0, 4 and 8 are the diagonal and index 3 is b.x. The
// reader should return edges of 20, 30 and 40.
const std::vector<float> kBoxNm = {2.0f, 0, 0, 0, 3.0f, 0, 0, 0, 4.0f};
// Two atoms, x y z each. Atom 1 should be read as 15, 12.5 and -5.
const std::vector<float> kXNm = {0.1f, 0.2f, 0.3f, 1.5f, 1.25f, -0.5f};

// Everything after the state entries: output files, trees, footer.
void put_tail(xdr::BufWriter& w, int version, int footer = 171819) {
  // A zero output-file count, then one empty tree from version 21 and a second from version 22.
  // The tail of version 22 is therefore four ints: 0, 0, 0 and the footer. Passing another footer
  // value builds a file that is wrong only at its very end.
  w.put_i32(0);
  if (version >= 21) w.put_i32(0);
  if (version >= 22) w.put_i32(0);
  w.put_i32(footer);
}

// A checkpoint with the default header; body() writes the state entries and
// everything up to the footer (put_tail writes the usual end).
std::vector<unsigned char> make_cpt(const Hdr& h,
                                    const std::function<void(xdr::BufWriter&)>& body) {
  // The writer appends to this vector, so it has to outlive every put call made by body.
  std::vector<unsigned char> out;
  xdr::BufWriter w(out);
  put_header(w, h);
  body(w);
  return out;
}

// Fits only headers that keep two atoms, state 0x82 and zero section flags, since the body writes
// a box, six coordinates and the tail whatever h says. Version, step, time and simulation part may
// vary freely.
std::vector<unsigned char> make_simple(const Hdr& h) {
  return make_cpt(h, [&](xdr::BufWriter& w) {
    put_reals(w, kBoxNm);
    put_reals(w, kXNm);
    put_tail(w, h.version);
  });
}

// Error messages contain the path, so the name given here has to be the one later passed to
// at_file.
sylo::core::TrajResult<std::unique_ptr<CptReader>> open_bytes(
    const std::vector<unsigned char>& bytes, const std::string& name = "t.cpt") {
  const fs::path p = tmp_path(name);
  // A fresh file each time: rewriting a file in place can make the file system flush it.
  std::error_code ec;
  // The error_code overload lets the first use of a name pass, when there is nothing to remove.
  fs::remove(p, ec);
  write_file(p, bytes);
  return io_cpt_open(p.string());
}

// to_string() puts the kind in front, as in "parse error: ...", while message() leaves it out.
// Expectations have to match the one they compare with.
std::string err_text(const TrajError& e) { return e.to_string(); }

// A reading error names the file; past the header, the checkpoint's one frame.
std::string at_file(const std::string& name, const std::string& text, bool header = false) {
  return "cpt error: " + tmp_path(name).string() + ": " + (header ? "" : "frame 0: ") + text;
}

}  // namespace

// ---- the GROMACS 2022 fixture ------------------------------------------------------

// Expected values from `gmx dump -cp md.cpt` (GROMACS 2022.5), nm and nm/ps,
// printed to six significant digits.
TEST(CptFixture, ReadsGromacs2022Checkpoint) {
  const fs::path p = fixtures() / "engine" / "md.cpt";
  if (!fs::exists(p)) GTEST_SKIP() << "fixture folder absent: " << p;

  // The header is read first from a stream of its own. io_cpt_open below opens the same path again
  // and starts from the beginning.
  auto file = io_open_c_stream(p.string(), "r", "CPT");
  ASSERT_TRUE(file) << err_text(file.error());
  auto h = io_cpt_read_header(**file);
  ASSERT_TRUE(h) << err_text(h.error());
  EXPECT_EQ(h->file_version, 22);
  EXPECT_EQ(h->double_precision, 0);
  EXPECT_EQ(h->n_atoms, 1044);
  EXPECT_EQ(h->n_tcouple_groups, 1);
  EXPECT_EQ(h->step, 200);
  EXPECT_DOUBLE_EQ(h->time_ps, 0.4);
  // 134218182 is 2^27 + 256 + 128 + 64 + 4 + 2, that is bits 27, 8, 7, 6, 2 and 1. Velocities,
  // coordinates and box are present, but bit 0 is clear, which is why the frame below must have no
  // lambda.
  EXPECT_EQ(h->state_flags, 134218182);
  EXPECT_EQ(h->ekin_flags, 479);
  EXPECT_EQ(h->energy_history_flags, 241);
  EXPECT_FALSE(h->modular_simulator);

  auto reader = io_cpt_open(p.string());
  ASSERT_TRUE(reader) << err_text(reader.error());
  CptReader& r = **reader;
  const CptFrame& f = r.frame();
  EXPECT_EQ(r.n_atoms(), 1044u);
  EXPECT_EQ(r.n_frames_hint(), std::optional<std::size_t>(1));
  EXPECT_EQ(f.step, 200);
  EXPECT_EQ(f.simulation_part, 1);
  EXPECT_FLOAT_EQ(f.time_ps, 0.4f);
  EXPECT_FALSE(f.lambda);
  ASSERT_TRUE(f.box.as_orthorhombic());
  EXPECT_NEAR(f.box.as_orthorhombic()->lx, 22.5243f, 1e-4f);
  EXPECT_NEAR(f.box.as_orthorhombic()->ly, 22.5243f, 1e-4f);
  EXPECT_NEAR(f.box.as_orthorhombic()->lz, 22.5243f, 1e-4f);
  ASSERT_TRUE(f.velocities);

  struct Expect {
    std::size_t atom;
    std::array<float, 3> x, v;
  };
  // The first, a middle and the last atom, so that a vector read from a shifted offset or with a
  // wrong stride shows up.
  const Expect table[] = {
      {0, {2.51864e-01f, 7.14469e-01f, 2.10411e+00f}, {8.93854e-02f, -7.76287e-03f, -3.07093e-01f}},
      {500,
       {9.88909e-01f, 8.04212e-01f, 3.36144e-01f},
       {2.09367e+00f, 1.87319e+00f, -8.98552e-01f}},
      {1043,
       {1.97731e+00f, 2.14386e+00f, 1.73715e-01f},
       {-2.94533e+00f, 2.18759e+00f, -3.22344e-01f}},
  };
  for (const auto& e : table) {
    const Float3 x = f.coords[e.atom], v = (*f.velocities)[e.atom];
    const float got_x[3] = {x.x, x.y, x.z}, got_v[3] = {v.x, v.y, v.z};
    for (int d = 0; d < 3; ++d) {
      // The dump rounds to six digits, so equality is impossible. For 2.51864e-01 nm the expected
      // value is 2.51864 and the tolerance about 1.27e-4; the small absolute term keeps the bound
      // above zero for values near zero.
      EXPECT_NEAR(got_x[d], 10.0f * e.x[d], 5e-5f * std::fabs(10.0f * e.x[d]) + 1e-6f)
          << e.atom << "," << d;
      EXPECT_NEAR(got_v[d], 10.0f * e.v[d], 5e-5f * std::fabs(10.0f * e.v[d]) + 1e-6f)
          << e.atom << "," << d;
    }
  }

  // One frame through the reader interface, then nothing until a rewind.
  FrameChunkBuilder b = FrameChunkBuilder::with_capacity(1044, 4);
  // Velocities and lambda have to be requested, while time is delivered by default, as the checks
  // on this chunk and on the one in SkippedSectionsAndDoubleVectors show.
  b.include_velocities = true;
  b.include_lambda = true;
  // Four frames are asked for but a checkpoint holds one, so the count comes back as 1 without an
  // error.
  auto n = r.read_chunk(4, b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto chunk = b.finish();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->coords[1043].x, f.coords[1043].x);
  EXPECT_EQ(chunk->coords[1043].w, 1.0f);
  ASSERT_TRUE(chunk->velocities);
  EXPECT_EQ((*chunk->velocities)[7].y, (*f.velocities)[7].y);
  ASSERT_TRUE(chunk->time_ps);
  EXPECT_FLOAT_EQ((*chunk->time_ps)[0], 0.4f);
  // Asking for lambda does not invent it: the frame has none, so the chunk has none either.
  EXPECT_FALSE(chunk->lambdas);
  EXPECT_EQ(chunk->boxes.at(0), f.box);

  // Being at the end is reported as zero frames, not as a failure. The hint stays at 1 because it
  // gives the frames in the file, not those left to read.
  auto again = r.read_chunk(1, b);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(r.n_frames_hint(), std::optional<std::size_t>(1));
  auto skipped = r.skip_frames(3);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 0u);

  ASSERT_TRUE(io_cpt_rewind(r));
  // The selection is unsorted and repeats an atom. Output follows the selection, so slot 0 holds
  // atom 1043, slot 1 holds atom 0, and the duplicate still takes a slot of its own.
  const std::uint32_t sel[] = {1043, 0, 1043};
  auto ns = r.read_chunk_selected(1, sel, b);
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, 1u);
  auto sc = b.finish();
  ASSERT_TRUE(sc);
  ASSERT_EQ(sc->coords.size(), 3u);
  EXPECT_EQ(sc->coords[0].z, f.coords[1043].z);
  EXPECT_EQ(sc->coords[1].x, f.coords[0].x);
  EXPECT_TRUE(r.consumed());

  // Skipping returns the frames really passed over: five requested, one skipped.
  ASSERT_TRUE(io_cpt_rewind(r));
  auto sk = r.skip_frames(5);
  ASSERT_TRUE(sk);
  EXPECT_EQ(*sk, 1u);
}

// Cut at many offsets and with bytes changed at random, the fixture gives
// errors or a frame of its own size, never a crash or a hang.
TEST(CptFixture, TruncatedAndCorruptedCopies) {
  const fs::path p = fixtures() / "engine" / "md.cpt";
  if (!fs::exists(p)) GTEST_SKIP() << "fixture folder absent: " << p;
  const std::vector<unsigned char> good = read_file(p);
  ASSERT_GT(good.size(), 1000u);
  const std::size_t footer_end = good.size();  // GROMACS writes nothing after the footer

  std::vector<std::size_t> cuts;
  // XDR data comes in four-byte units, and a stride of 3 lands on every position within a unit (0,
  // 3, 2, 1 and so on). The next loop adds the last 16 offsets one by one, where only the end of
  // the file is missing.
  for (std::size_t c = 0; c < good.size(); c += 3) cuts.push_back(c);
  for (std::size_t c = good.size() - 16; c < good.size(); ++c) cuts.push_back(c);
  for (std::size_t cut : cuts) {
    // The first cut is at 0, so an empty file is covered and must give a parse error as well.
    std::vector<unsigned char> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = open_bytes(part, "cut.cpt");
    ASSERT_FALSE(r) << "cut at " << cut << " of " << footer_end;
    EXPECT_EQ(r.error().kind(), Kind::Parse) << cut << ": " << err_text(r.error());
  }
  // Removing exactly four bytes takes away the footer int and nothing else, so this error must
  // name the footer.
  auto before_footer = open_bytes({good.begin(), good.end() - 4}, "cut.cpt");
  ASSERT_FALSE(before_footer);
  EXPECT_EQ(err_text(before_footer.error()),
            "parse error: " + at_file("cut.cpt", "failed to read checkpoint footer magic as i32"));

  // A fixed seed makes failures repeatable with the same standard library. The distributions are
  // implementation-defined, so another library may draw different positions.
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<std::size_t> pos(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), count(1, 4);
  int ok = 0, failed = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<unsigned char> bad = good;
    const int k = count(rng);
    // Or-ing with 1 keeps the mask from being zero, so each draw really changes its byte; a drawn
    // 4 becomes the mask 5. A position drawn twice can still return to its old value.
    for (int i = 0; i < k; ++i) bad[pos(rng)] ^= static_cast<unsigned char>(byte(rng) | 1);
    auto r = open_bytes(bad, "flip.cpt");
    if (r) {
      ++ok;
      // A copy may open with altered numbers, but never with another atom count, because the
      // coordinate vector carries a count of its own that has to agree with the header.
      EXPECT_EQ((*r)->n_atoms(), 1044u);
    } else {
      ++failed;
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Both outcomes must occur; otherwise the loop would have tested only one of the two paths.
  EXPECT_GT(failed, 0);
  EXPECT_GT(ok, 0);  // flips inside coordinate data still read
}

// ---- layouts of older and newer file versions --------------------------------------

TEST(CptRead, FileVersionLayouts) {
  // The list picks versions around points where put_header and put_tail change the layout, such as
  // 4 and 5 for the width of the step or 20, 21 and 22 for the trees. Versions 23 and 40 are
  // written like 22 and must still be accepted.
  for (int v : {2, 3, 4, 5, 12, 13, 17, 18, 20, 21, 22, 23, 40}) {
    Hdr h;
    h.version = v;
    // Up to version 4 a negative step checks the sign of the 32-bit field. From 5 on, 2^40 + 7
    // would lose its upper part if only 32 bits were read.
    h.step = v <= 4 ? -5 : (std::int64_t{1} << 40) + 7;
    auto r = open_bytes(make_simple(h));
    ASSERT_TRUE(r) << "version " << v << ": " << err_text(r.error());
    const CptFrame& f = (*r)->frame();
    EXPECT_EQ(f.step, h.step) << v;
    // Version 2 has no simulation part in the file, and the reader then reports 1.
    EXPECT_EQ(f.simulation_part, v >= 3 ? 3 : 1) << v;
    EXPECT_FLOAT_EQ(f.time_ps, 0.5f);
    ASSERT_EQ(f.coords.size(), 2u);
    EXPECT_FLOAT_EQ(f.coords[1].x, 15.0f);
    EXPECT_FLOAT_EQ(f.coords[1].z, -5.0f);
    EXPECT_EQ(f.box, FrameBox::orthorhombic(20.0f, 30.0f, 40.0f));
    EXPECT_FALSE(f.velocities);
  }
}

TEST(CptRead, SkippedSectionsAndDoubleVectors) {
  // State: lambda, box (double), box-rel, thermostat, x, v (double), fep_state,
  // barostat integral; then every later section with content.
  Hdr h;
  h.version = 22;
  // This flag governs only raw reals without a type code. The typed vectors say themselves whether
  // they hold floats or doubles, so the body can mix both.
  h.double_precision = 1;
  // The entries must be written in ascending bit order: 0, 1, 2, 6, 7, 8, 24, 27. Coordinates
  // therefore come before velocities, and fep_state after both.
  h.state = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 6) | (1 << 7) | (1 << 8) | (1 << 24) | (1 << 27);
  h.ekin = 0x3FF;
  h.energy = 0xFFF;
  h.df = 0x7FFF;
  h.ed = 2;
  h.pull = 0xF;
  auto bytes = make_cpt(h, [&](xdr::BufWriter& w) {
    // The lambda entry always has seven values, and the frame reports the first, here 0.75. The
    // distinct first value shows that the right one is picked.
    put_reals(w, {0.75f, 1, 1, 1, 1, 1, 1});
    put_reals(w, kBoxNm, 2);
    put_reals(w, std::vector<float>(9, 0.0f));
    put_reals(w, {1.0f, 2.0f});
    put_reals(w, kXNm);
    put_reals(w, {1, 2, 3, 4, 5, 6}, 2);
    put_ints(w, {4});
    put_reals(w, {0.0f});
    // kinetic energy
    put_ints(w, {2});
    // Ten bits are set in ekin: the vector above is entry 0 and holds the group count 2, and this
    // loop writes entries 1 to 9. Entries 1, 4 and 5 repeat the count and then hold one 3 by 3
    // matrix per group, 2 * 9 = 18 values.
    for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
      if (k == 1 || k == 4 || k == 5) {
        w.put_i32(2);
        put_reals(w, std::vector<float>(18, 0.5f));
      } else if (k == 2 || k == 3) {
        put_reals(w, {1.0f});
      } else if (k <= 8) {
        put_reals(w, {1.0f, 2.0f, 3.0f});
      } else {
        put_reals(w, std::vector<float>(9, 0.0f));
      }
    }
    // energy history
    put_ints(w, {3});
    put_reals(w, {1, 2, 3}, 2);
    put_reals(w, {1});
    // The 64-bit counters are bare values with neither count nor type code, unlike the vectors
    // around them.
    w.put_i64(9);
    put_reals(w, {4, 5});
    w.put_i64(1);
    w.put_i64(2);
    w.put_i64(3);
    put_ints(w, {2});
    put_reals(w, {1, 2});
    put_reals(w, {3});
    put_reals(w, {0});
    put_reals(w, {0});
    // pull history: 1 coordinate, 2 groups, sums present
    for (int x : {1, 2, 1, 0}) w.put_i32(x);
    // Each of these 21 numbers is a typed vector of its own, with a count of one and a type code,
    // rather than one vector of 21.
    for (int i = 0; i < 15 + 6; ++i) put_reals(w, {0.0f}, 2);
    // free-energy history
    put_ints(w, {1});
    put_ints(w, {1, 2});
    put_ints(w, {});
    // The 15 set bits of df need 15 vectors: the three int vectors above and these twelve. The
    // empty one among them still writes its count and type, so it takes up space in the file.
    for (int k = 3; k <= 14; ++k)
      put_reals(w, k == 4 ? std::vector<float>{1.0f} : std::vector<float>{1, 2, 3});
    // ED: 64-bit raw reals because double precision is 1
    for (int s = 0; s < 2; ++s) {
      // Two structures, as h.ed is 2. Each has a count of 2 followed by 2 * 3 reals without a type
      // code, and then a -1 that no data follows.
      w.put_i32(2);
      for (int i = 0; i < 6; ++i) w.put_f64(1.0);
      w.put_i32(-1);
    }
    // output files
    w.put_i32(2);
    for (const char* name : {"md.log", "md.xtc"}) {
      w.put_string(name);
      w.put_i32(0);
      w.put_i32(1234);
      w.put_i32(16);
      // XDR widens a single unsigned char to four bytes, so these 16 bytes occupy 64 in the file.
      for (int b = 0; b < 16; ++b) w.put_uchar(static_cast<unsigned char>(b));
    }
    // two trees with every value kind
    w.put_i32(2);
    // The first tree has two properties, outer and flag. Tag O opens an object followed by its
    // property count, and tag A an array followed by its length; array elements have a tag but no
    // key.
    put_sized(w, "outer");
    w.put_uchar('O');
    w.put_i32(1);
    put_sized(w, "list");
    w.put_uchar('A');
    // Nine elements with the tags s, b, c, u, i, l, f, d and O. The number has to equal the
    // elements written below, or the reader takes the next key for an element.
    w.put_i32(9);
    w.put_uchar('s');
    put_sized(w, "text");
    w.put_uchar('b');
    w.put_i32(1);
    w.put_uchar('c');
    w.put_char('q');
    w.put_uchar('u');
    // 200 does not fit in a signed char, and the 2^40 further down does not fit in 32 bits, so
    // each uses the range its own tag needs.
    w.put_uchar(200);
    w.put_uchar('i');
    w.put_i32(-3);
    w.put_uchar('l');
    w.put_i64(1LL << 40);
    w.put_uchar('f');
    w.put_f32(1.5f);
    w.put_uchar('d');
    w.put_f64(2.5);
    // An empty object is the last array element: a tag and a zero count, nothing more.
    w.put_uchar('O');
    w.put_i32(0);
    put_sized(w, "flag");
    w.put_uchar('b');
    // This zero is the value of flag. The next one is the property count of the second tree, which
    // is empty.
    w.put_i32(0);
    w.put_i32(0);
    w.put_i32(171819);
  });
  auto r = open_bytes(bytes);
  ASSERT_TRUE(r) << err_text(r.error());
  const CptFrame& f = (*r)->frame();
  EXPECT_EQ(f.lambda, std::optional<float>(0.75f));
  EXPECT_EQ(f.fep_state, std::optional<std::int32_t>(4));
  EXPECT_EQ(f.box, FrameBox::orthorhombic(20.0f, 30.0f, 40.0f));
  ASSERT_TRUE(f.velocities);
  EXPECT_FLOAT_EQ((*f.velocities)[1].z, 60.0f);
  EXPECT_FLOAT_EQ(f.coords[0].y, 0.2f * 10.0f);

  // Lambda reaches the builder only when asked for.
  FrameChunkBuilder b = FrameChunkBuilder::with_capacity(2, 1);
  b.include_lambda = true;
  b.include_time = false;
  // A request for zero frames still delivers the one frame. value_or(9) turns an error into a
  // number that cannot match.
  ASSERT_EQ((*r)->read_chunk(0, b).value_or(9), 1u);
  auto c = b.finish();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->lambdas);
  EXPECT_EQ((*c->lambdas)[0], 0.75f);
  EXPECT_FALSE(c->time_ps);
  EXPECT_FALSE(c->velocities);
}

TEST(CptRead, BoxThreshold) {
  struct Case {
    float off_nm;
    bool triclinic;
  };
  // The limit is 1e-7 nm on the absolute value: 0.99e-7 of either sign still counts as
  // orthorhombic, and 1e-7 itself is already triclinic.
  for (const Case& c :
       {Case{0.0f, false}, Case{0.99e-7f, false}, Case{-0.99e-7f, false}, Case{1e-7f, true},
        Case{-2e-7f, true}}) {
    // Off-diagonal places, one in each box vector: a.y, b.x and c.y.
    for (int pos : {1, 3, 7}) {
      std::vector<float> box = kBoxNm;
      box[pos] = c.off_nm;
      auto bytes = make_cpt(Hdr{}, [&](xdr::BufWriter& w) {
        put_reals(w, box);
        put_reals(w, kXNm);
        put_tail(w, 22);
      });
      auto r = open_bytes(bytes);
      ASSERT_TRUE(r) << err_text(r.error());
      const FrameBox& fb = (*r)->frame().box;
      EXPECT_EQ(fb.as_triclinic() != nullptr, c.triclinic) << c.off_nm << " at " << pos;
      if (c.triclinic) {
        EXPECT_EQ(fb.as_triclinic()->m[4], 30.0f);
      }
    }
  }
  // A value that is no finite number is refused naming its place.
  for (const float v : {std::numeric_limits<float>::quiet_NaN(), 1e38f}) {
    std::vector<float> box = kBoxNm;
    // Index 3 is b.x, the name expected in the message. 1e38 is finite in the file, but times 10
    // it passes the float maximum of about 3.4e38 and becomes infinite, so the check has to look
    // at the converted value.
    box[3] = v;
    auto r = open_bytes(make_cpt(Hdr{}, [&](xdr::BufWriter& w) {
      put_reals(w, box);
      put_reals(w, kXNm);
      put_tail(w, 22);
    }));
    ASSERT_FALSE(r);
    EXPECT_NE(err_text(r.error()).find(
                  fmt::format("frame 0: CPT box b.x is {}, not a finite number", v * 10.0f)),
              std::string::npos)
        << err_text(r.error());
  }
}

// ---- malformed files ---------------------------------------------------------------

TEST(CptRead, MalformedFilesGiveTheirErrors) {
  using Body = std::function<void(xdr::BufWriter&)>;
  // Prefixes a body with a valid box and coordinates, so the case under test starts right after
  // the state entries of 0x82. after_x is captured by copy because the returned function outlives
  // the temporary passed in.
  auto state = [](const Body& after_x) -> Body {
    return [after_x](xdr::BufWriter& w) {
      put_reals(w, kBoxNm);
      put_reals(w, kXNm);
      after_x(w);
    };
  };
  // One malformed file and its exact error. The text omits the file prefix, which the loop at the
  // end adds.
  struct Case {
    const char* name;
    Hdr h;
    Body body;
    Kind kind;
    std::string text;
  };
  // Starts from the valid default header and lets each case change the one field it is about.
  auto hdr = [](auto edit) {
    Hdr h;
    edit(h);
    return h;
  };
  const Body tail22 = [](xdr::BufWriter& w) { put_tail(w, 22); };
  std::vector<Case> cases = {
      {"version 1", hdr([](Hdr& h) { h.version = 1; }), tail22, Kind::Invalid,
       "checkpoint version 1 is too old"},
      {"zero atoms", hdr([](Hdr& h) { h.natoms = 0; }), tail22, Kind::Parse,
       "checkpoint atom count must be > 0, got 0"},
      {"lambda of six", hdr([](Hdr& h) { h.state = 0x83; }),
       [](xdr::BufWriter& w) {
         // Bit 0 puts lambda ahead of the box, so the stream can stop here: the reader must refuse
         // the length 6 before it wants anything more.
         put_reals(w, {0, 0, 0, 0, 0, 0});
       },
       Kind::Parse, "checkpoint real-vector length mismatch for FE-lambda: expected 7, got 6"},
      {"int64 state vector", hdr([](Hdr& h) { h.state = 0xA2; }),
       [](xdr::BufWriter& w) {
         // 0xA2 adds bit 5 to the default state. That entry lies between box and coordinates, so
         // the body ends inside it and never writes coordinates.
         put_reals(w, kBoxNm);
         w.put_i32(1);
         w.put_i32(3);
         w.put_i64(0);
       },
       Kind::Invalid, "unsupported checkpoint vector type Int64 for state entry 5"},
      {"unknown XDR type", hdr([](Hdr& h) { h.state = 0xA2; }),
       [](xdr::BufWriter& w) {
         put_reals(w, kBoxNm);
         w.put_i32(1);
         w.put_i32(6);
       },
       Kind::Parse, "unsupported checkpoint XDR data type 6"},
      {"negative vector count", hdr([](Hdr&) {}),
       [](xdr::BufWriter& w) {
         w.put_i32(-1);
         w.put_i32(1);
       },
       Kind::Parse, "negative checkpoint vector count -1 for box"},
      {"box as ints", hdr([](Hdr&) {}),
       [](xdr::BufWriter& w) {
         // Nine values is the right length, so only the type can be the reason for the refusal.
         put_ints(w, {1, 2, 3, 4, 5, 6, 7, 8, 9});
       },
       Kind::Parse, "checkpoint box expected float/double vector, got Int"},
      {"fep_state as floats", hdr([](Hdr& h) { h.state = 0x1000082; }),
       state([](xdr::BufWriter& w) { put_reals(w, {1.0f}); }), Kind::Parse,
       "checkpoint fep_state expected int vector, got Float"},
      {"fep_state of two", hdr([](Hdr& h) { h.state = 0x1000082; }), state([](xdr::BufWriter& w) {
         // Bit 24 in 0x1000082 places fep_state after the coordinates, which is why this case uses
         // the state helper.
         put_ints(w, {1, 2});
       }),
       Kind::Parse, "checkpoint int-vector length mismatch for fep_state: expected 1, got 2"},
      {"box-rel of eight", hdr([](Hdr& h) { h.state = 0x86; }),
       [](xdr::BufWriter& w) {
         put_reals(w, kBoxNm);
         put_reals(w, std::vector<float>(8, 0.0f));
       },
       Kind::Parse, "checkpoint vector length mismatch for state entry 2: expected 9, got 8"},
      {"huge skipped vector", hdr([](Hdr& h) { h.state = 0xA2; }),
       [](xdr::BufWriter& w) {
         put_reals(w, kBoxNm);
         // Announces 2147483647 doubles, about 17 GB, and supplies one. Skipping has to notice the
         // end of the data, not trust the count.
         w.put_i32(std::numeric_limits<std::int32_t>::max());
         w.put_i32(2);
         w.put_f64(1.0);
       },
       Kind::Parse, "failed to read checkpoint state entry 5 as f64"},
      {"coordinates short", hdr([](Hdr& h) { h.natoms = 400000000; }),
       [](xdr::BufWriter& w) {
         put_reals(w, kBoxNm);
         // 400000000 atoms times 3 agrees with the header and still fits in an int32, so the
         // length check passes. The error has to come from the data running out.
         w.put_i32(1200000000);
         w.put_i32(1);
         w.put_f32(1.0f);
       },
       Kind::Parse, "failed to read checkpoint coordinates as f32"},
      {"ekin count mismatch", hdr([](Hdr& h) { h.ekin = 0x3; }), state([](xdr::BufWriter& w) {
         // Entry 0 sets two groups and the matrix entry claims three. The two counts must agree
         // before any matrix is read.
         put_ints(w, {2});
         w.put_i32(3);
       }),
       Kind::Parse, "checkpoint ekin matrix count mismatch: expected 2, got 3"},
      {"ekin count negative", hdr([](Hdr& h) { h.ekin = 0x2; }),
       state([](xdr::BufWriter& w) { w.put_i32(-1); }), Kind::Parse,
       "negative checkpoint ekin matrix count"},
      {"AWH", hdr([](Hdr& h) { h.awh = 1; }), state(tail22), Kind::Invalid,
       "AWH checkpoint history is not supported yet"},
      {"swap", hdr([](Hdr& h) { h.swap = 1; }), state(tail22), Kind::Invalid,
       "swap-state checkpoints are not supported yet"},
      {"modular", hdr([](Hdr& h) { h.modular = 1; }), state(tail22), Kind::Invalid,
       "modular simulator checkpoints are not supported yet"},
      {"negative output files", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) { w.put_i32(-2); }),
       Kind::Parse, "negative checkpoint output-file count -2"},
      {"long output name", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(3);
         w.put_string("a");
         // Completes the first file entry: three ints and 16 single bytes, each of them four bytes
         // wide in XDR. The reader then reaches the second name, reported as 1/3 because entries
         // count from 0, and 1025 characters exceed the limit of 1024.
         for (int i = 0; i < 3 + 16; ++i) w.put_i32(0);
         w.put_string(std::string(1025, 'x'));
       }),
       Kind::Parse,
       "failed to read checkpoint output filename 1/3: parse error: failed to read checkpoint "
       "output filename string"},
      {"KVT tag", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(1);
         put_sized(w, "k");
         w.put_uchar('x');
       }),
       Kind::Invalid, "unsupported key-value-tree type tag 'x'"},
      {"KVT key length", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(1);
         // The size includes the NUL, so even an empty key has size 1 and zero is invalid.
         w.put_i32(0);
       }),
       Kind::Parse, "invalid checkpoint KVT key string length 0"},
      {"KVT key beyond its size", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(1);
         // Size 2 leaves room for one character, but the string that follows has three.
         w.put_i32(2);
         w.put_string("abc");
       }),
       Kind::Parse, "failed to read checkpoint KVT key string"},
      {"KVT negative count", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(-4);
       }),
       Kind::Parse, "negative key-value-tree property count -4"},
      {"KVT negative array", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(1);
         put_sized(w, "k");
         w.put_uchar('A');
         w.put_i32(-1);
       }),
       Kind::Parse, "negative key-value-tree array count -1"},
      {"KVT too deep", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         // Every level is an object holding one more object. Without a depth limit a recursive
         // reader would use up its stack on such a file; the refusal must come at 64 levels, long
         // before the data ends.
         for (int i = 0; i < 100000; ++i) {
           w.put_i32(1);
           put_sized(w, "k");
           w.put_uchar('O');
         }
       }),
       Kind::Parse, "checkpoint key-value tree nested deeper than 64 levels"},
      {"KVT arrays too deep", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(1);
         put_sized(w, "k");
         // Arrays of arrays have no keys or property counts, so they reach the depth limit along
         // another path than the objects above.
         for (int i = 0; i < 100000; ++i) {
           w.put_uchar('A');
           w.put_i32(1);
         }
       }),
       Kind::Parse, "checkpoint key-value tree nested deeper than 64 levels"},
      {"wrong footer", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) { put_tail(w, 22, 171818); }),
       Kind::Parse, "invalid checkpoint footer magic 171818; expected 171819"},
      {"no coordinates", hdr([](Hdr& h) { h.state = 0x2; }),
       [](xdr::BufWriter& w) {
         // State 0x2 has a box only. The file is well formed to its end, and the complaint is
         // about the missing coordinates.
         put_reals(w, kBoxNm);
         put_tail(w, 22);
       },
       Kind::Parse, "checkpoint did not contain coordinate state"},
      {"no coordinates, wrong footer", hdr([](Hdr& h) { h.state = 0x2; }),
       [](xdr::BufWriter& w) {
         // Two faults at once fix the order of checks: the footer is verified before missing
         // coordinates are reported.
         put_reals(w, kBoxNm);
         put_tail(w, 22, 5);
       },
       Kind::Parse, "invalid checkpoint footer magic 5; expected 171819"},
      {"cut before footer", hdr([](Hdr&) {}), state([](xdr::BufWriter& w) {
         w.put_i32(0);
         w.put_i32(0);
         w.put_i32(0);
       }),
       Kind::Parse, "failed to read checkpoint footer magic as i32"},
  };
  for (const Case& c : cases) {
    auto r = open_bytes(make_cpt(c.h, c.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // These two errors arise while the header is read, before there is a frame, so their messages
    // lack the "frame 0: " part.
    const bool header =
        c.text.starts_with("checkpoint version") || c.text.starts_with("checkpoint atom count");
    EXPECT_EQ(r.error().message(), at_file("t.cpt", c.text, header)) << c.name;
  }

  std::vector<unsigned char> bad_magic = make_simple(Hdr{});
  // XDR is big-endian, so byte 3 is the lowest byte of the magic number, and flipping its last bit
  // turns 171817 into 171816.
  bad_magic[3] ^= 1;
  auto r = open_bytes(bad_magic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            at_file("t.cpt", "invalid checkpoint header magic 171816; expected 171817", true));

  // An empty version string and a string of exactly the limit are fine; one byte more is not.
  for (std::size_t len : {0u, 1024u, 1025u}) {
    std::vector<unsigned char> out;
    xdr::BufWriter w(out);
    // Writes the magic and a version string of the chosen length by hand, then joins on the rest
    // of a valid file. Only the string length differs between the three rounds.
    w.put_i32(171817);
    w.put_string(std::string(len, 'g'));
    auto rest = make_simple(Hdr{});
    // Drop the magic and the first string ("test") of the default header.
    out.insert(out.end(), rest.begin() + 12, rest.end());
    auto rr = open_bytes(out);
    EXPECT_EQ(rr.has_value(), len <= 1024) << len;
    if (!rr) {
      EXPECT_EQ(rr.error().message(),
                at_file("t.cpt", "failed to read checkpoint GROMACS version string", true));
    }
  }
}

TEST(CptRead, OpenAndRewindFailures) {
  auto missing = io_cpt_open((tmp_dir() / "nope.cpt").string());
  ASSERT_FALSE(missing);
  const std::string nope = (tmp_dir() / "nope.cpt").string();
  EXPECT_EQ(err_text(missing.error()),
            "io error: cpt error: " + nope + ": failed to open CPT file: " + nope +
                " (No such file or directory)");

  struct Bad {
    std::string path, mode, text;
  };
  // The byte 0xff never occurs in UTF-8. The explicit lengths in the other two entries keep the
  // embedded NUL, at which a plain C string would end.
  for (const Bad& b : {Bad{"a\xff.cpt", "r", "CPT path is not valid UTF-8"},
                       Bad{std::string("a\0b", 3), "r", "CPT path contains interior NUL"},
                       Bad{"a.cpt", std::string("r\0", 2), "CPT mode contains interior NUL"}}) {
    auto f = io_open_c_stream(b.path, b.mode, "CPT");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), Kind::Invalid);
    EXPECT_EQ(f.error().message(), b.text);
  }

  // The rewind re-reads the file; failures and a changed atom count leave the reader as it was.
  const fs::path p = tmp_path("rewind.cpt");
  write_file(p, make_simple(Hdr{}));
  auto r = io_cpt_open(p.string());
  ASSERT_TRUE(r);
  CptReader& reader = **r;
  // The default builder is enough here, since reading a frame only serves to mark the reader as
  // consumed, the state that failed rewinds must preserve.
  FrameChunkBuilder b;
  ASSERT_EQ(reader.read_chunk(1, b).value_or(0), 1u);
  ASSERT_TRUE(reader.consumed());

  std::vector<unsigned char> garbage = make_simple(Hdr{});
  // Cuts off the footer, so the file fails only at its last int, after a full new frame has been
  // read. The old state must survive even then.
  garbage.resize(garbage.size() - 4);
  write_file(p, garbage);
  auto bad = io_cpt_rewind(reader);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            at_file("rewind.cpt", "failed to read checkpoint footer magic as i32"));
  EXPECT_TRUE(reader.consumed());

  Hdr three;
  // A valid file with another size. Chunks and selections depend on the atom count, so it may not
  // change under an open reader.
  three.natoms = 3;
  write_file(p, make_cpt(three, [](xdr::BufWriter& w) {
               put_reals(w, kBoxNm);
               put_reals(w, {1, 2, 3, 4, 5, 6, 7, 8, 9});
               put_tail(w, 22);
             }));
  auto changed = io_cpt_rewind(reader);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::Mismatch);
  EXPECT_EQ(changed.error().message(),
            at_file("rewind.cpt", "CPT atom count changed on rewind: 3 atoms, expected 2", true));
  EXPECT_EQ(reader.n_atoms(), 2u);
  EXPECT_TRUE(reader.consumed());

  // With the file gone the rewind fails, yet the frame read earlier stays usable. Once a valid
  // file is back at the same path, the same reader recovers.
  fs::remove(p);
  ASSERT_FALSE(io_cpt_rewind(reader));
  EXPECT_EQ(reader.frame().coords[1].x, 15.0f);
  write_file(p, make_simple(Hdr{}));
  ASSERT_TRUE(io_cpt_rewind(reader));
  EXPECT_FALSE(reader.consumed());
}

// ---- writing ---------------------------------------------------------------------

namespace {

const std::vector<Float3> kCoords = {
    {1.0f, 2.0f, 3.0f}, {-4.5f, 0.25f, 12.125f}, {100.0f, 200.0f, 300.0f}};
const std::vector<Float3> kVels = {{0.5f, -0.5f, 1.0f}, {2.0f, 3.0f, 4.0f}, {-1.0f, 0.0f, 9.0f}};

// Repeats the float rounding of a write (times 0.1) and a read (times 10). The result need not
// equal the input, and going through the same steps lets the tests compare exactly.
float via_nm(float a) { return (a * 0.1f) * 10.0f; }

}  // namespace

TEST(CptWrite, RoundTrips) {
  struct Case {
    const char* name;
    FrameBox box;
    // For the triclinic case this is only a marker: none() sends the check to the branch that
    // compares the nine matrix elements.
    FrameBox expect_box;
    std::optional<float> time;
    bool velocities;
    std::optional<float> lambda;
    std::int32_t flags;
  };
  const std::array<float, 9> tric = {30.0f, 0, 0, 5.0f, 30.0f, 0, -2.5f, 4.0f, 25.0f};
  // The off-diagonal 5e-7 becomes 5e-8 nm in the file, below the 1e-7 nm limit, so this box comes
  // back as orthorhombic.
  const std::array<float, 9> nearly = {30.0f, 5e-7f, 0, 0, 30.0f, 0, 0, -5e-7f, 25.0f};
  // The flags follow from the optional parts: 0x80 is coordinates, 0x02 the box, 0x100 velocities,
  // and a lambda adds both 0x1 and 0x1000000 (fep_state). Velocities with a box give 0x182.
  const Case cases[] = {
      {"no box", FrameBox::none(), FrameBox::none(), 1.5f, false, std::nullopt, 0x80},
      {"orthorhombic", FrameBox::orthorhombic(30, 40, 50),
       FrameBox::orthorhombic(via_nm(30), via_nm(40), via_nm(50)), std::nullopt, true, std::nullopt,
       0x182},
      {"triclinic", FrameBox::triclinic(tric), FrameBox::none(), 2.0f, false, 0.25f, 0x1000083},
      {"nearly orthorhombic", FrameBox::triclinic(nearly),
       FrameBox::orthorhombic(via_nm(30), via_nm(30), via_nm(25)), 2.0f, true, 1.0f, 0x1000183},
  };
  for (const Case& c : cases) {
    const fs::path p = tmp_path(std::string("w_") + c.name + ".cpt");
    auto w = io_cpt_create_writer(p.string(), 3);
    ASSERT_TRUE(w) << err_text(w.error());
    CptFrameInput in;
    in.coords = kCoords;
    in.box = c.box;
    in.step = 5000;
    in.time_ps = c.time;
    // Coordinates and velocities are passed as spans, which own nothing, so the vectors must live
    // until the frame is written.
    if (c.velocities) in.velocities = std::span<const Float3>(kVels);
    in.lambda = c.lambda;
    ASSERT_TRUE(io_cpt_write_frame(*w, in)) << c.name;
    // The writer stays open while the file is read back below, so its buffered bytes have to be
    // pushed out first.
    ASSERT_TRUE(io_cpt_flush(*w));
    EXPECT_TRUE(w->written());

    auto file = io_open_c_stream(p.string(), "r", "CPT");
    ASSERT_TRUE(file);
    auto h = io_cpt_read_header(**file);
    ASSERT_TRUE(h) << err_text(h.error());
    EXPECT_EQ(h->file_version, 20);
    EXPECT_EQ(h->state_flags, c.flags) << c.name;
    EXPECT_EQ(h->n_lambda_states, c.lambda ? 7 : 0);
    EXPECT_EQ(h->double_precision, 0);

    auto r = io_cpt_open(p.string());
    ASSERT_TRUE(r) << c.name << ": " << err_text(r.error());
    const CptFrame& f = (*r)->frame();
    EXPECT_EQ(f.step, 5000);
    EXPECT_EQ(f.simulation_part, 1);
    // Without a time the step number stands in, so step 5000 is read back as time 5000.
    EXPECT_EQ(f.time_ps, c.time.value_or(5000.0f)) << c.name;
    EXPECT_EQ(f.lambda, c.lambda);
    // Writing a lambda also writes a fep_state of 0; without one, neither entry exists.
    EXPECT_EQ(f.fep_state, c.lambda ? std::optional<std::int32_t>(0) : std::nullopt);
    ASSERT_EQ(f.coords.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(f.coords[i].x, via_nm(kCoords[i].x));
      EXPECT_EQ(f.coords[i].z, via_nm(kCoords[i].z));
    }
    EXPECT_EQ(f.velocities.has_value(), c.velocities);
    if (c.velocities) {
      EXPECT_EQ((*f.velocities)[2].z, via_nm(kVels[2].z));
    }
    if (c.box.as_triclinic() && !c.expect_box.as_orthorhombic()) {
      ASSERT_TRUE(f.box.as_triclinic()) << c.name;
      for (int k = 0; k < 9; ++k) EXPECT_EQ(f.box.as_triclinic()->m[k], via_nm(tric[k]));
    } else {
      EXPECT_EQ(f.box, c.expect_box) << c.name;
    }
  }
}

TEST(CptWrite, RefusesBadFrames) {
  const fs::path zero = tmp_path("zero.cpt");
  auto z = io_cpt_create_writer(zero.string(), 0);
  ASSERT_FALSE(z);
  EXPECT_EQ(err_text(z.error()), "invalid: CPT writer requires at least one atom");
  // The atom count is checked before the file is created, so a refused writer leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(zero));
  // 2^31 is one more than the signed 32-bit atom count of the header can hold.
  EXPECT_FALSE(io_cpt_create_writer(tmp_path("huge.cpt").string(), std::uint64_t{1} << 31));

  const fs::path p = tmp_path("refuse.cpt");
  auto w = io_cpt_create_writer(p.string(), 3);
  ASSERT_TRUE(w);
  CptFrameInput in;
  in.coords = kCoords;
  in.box = FrameBox::orthorhombic(10, 10, 10);

  CptFrameInput two = in;
  two.coords = std::span<const Float3>(kCoords).first(2);
  auto e1 = io_cpt_write_frame(*w, two);
  ASSERT_FALSE(e1);
  EXPECT_EQ(err_text(e1.error()),
            "mismatch: frame atom count 2 does not match writer atom count 3");

  CptFrameInput vel = in;
  vel.velocities = std::span<const Float3>(kVels).first(1);
  auto e2 = io_cpt_write_frame(*w, vel);
  ASSERT_FALSE(e2);
  EXPECT_EQ(err_text(e2.error()),
            "mismatch: velocity atom count 1 does not match writer atom count 3");

  CptFrameInput big = in;
  // The input step is unsigned, but the file stores a signed 64-bit number. 2^63 is the first
  // value that no longer fits, and 2^63 - 1, used below, the last that does.
  big.step = std::uint64_t{1} << 63;
  auto e3 = io_cpt_write_frame(*w, big);
  ASSERT_FALSE(e3);
  EXPECT_EQ(err_text(e3.error()), "invalid: CPT step does not fit in i64");
  ASSERT_TRUE(io_cpt_flush(*w));
  EXPECT_EQ(fs::file_size(p), 0u);  // refused frames write nothing

  big.step = (std::uint64_t{1} << 63) - 1;
  // The three refusals have not used up the writer: the single frame it accepts is still
  // available.
  ASSERT_TRUE(io_cpt_write_frame(*w, big));
  ASSERT_TRUE(io_cpt_flush(*w));
  const auto size = fs::file_size(p);
  // The input is valid by itself, so only the frame limit can refuse it. The unchanged size after
  // a flush shows that the first frame was not touched.
  auto again = io_cpt_write_frame(*w, in);
  ASSERT_FALSE(again);
  EXPECT_EQ(err_text(again.error()), "invalid: CPT writer supports exactly one frame");
  ASSERT_TRUE(io_cpt_flush(*w));
  EXPECT_EQ(fs::file_size(p), size);

  auto r = io_cpt_open(p.string());
  ASSERT_TRUE(r) << err_text(r.error());
  EXPECT_EQ((*r)->frame().step, std::numeric_limits<std::int64_t>::max());
}

// Our own output, cut anywhere, fails cleanly too.
TEST(CptWrite, TruncatedOutputFails) {
  const fs::path p = tmp_path("full.cpt");
  {
    // No flush or close is called. The writer goes out of scope at the end of the block, and its
    // buffered bytes must be in the file before read_file runs.
    auto w = io_cpt_create_writer(p.string(), 3);
    ASSERT_TRUE(w);
    CptFrameInput in;
    in.coords = kCoords;
    in.velocities = std::span<const Float3>(kVels);
    in.lambda = 0.5f;
    in.box = FrameBox::orthorhombic(10, 10, 10);
    ASSERT_TRUE(io_cpt_write_frame(*w, in));
  }
  const auto good = read_file(p);
  // The file is small enough to try every length from 0 to one byte short. The last line is the
  // control: the uncut bytes do open.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto r =
        open_bytes({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)}, "cut_own.cpt");
    ASSERT_FALSE(r) << cut;
  }
  ASSERT_TRUE(open_bytes(good, "whole_own.cpt"));
}

namespace {

// Runs argv with stdout and stderr into out_path; the exit status, or -1.
int run_captured(const std::vector<std::string>& args, const fs::path& out_path) {
  std::vector<char*> argv;
  // posix_spawnp wants char* entries. They point into the strings of args, which outlive the call,
  // and the list must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Actions run in the order they are added, so stdout is redirected first and stderr is then made
  // a copy of it. Swapped, stderr would stay on the parent's output.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // Returns an error number directly instead of setting errno, and pid is meaningful only when
  // that number is 0.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const std::string& exe) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  // Empty PATH components are passed over, so the current directory is not searched through them.
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / exe).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace

TEST(CptWrite, GromacsReadsOurCheckpoint) {
  if (!on_path("gmx")) GTEST_SKIP() << "gmx (Debian package gromacs) is not on PATH";
  const fs::path p = tmp_path("for_gmx.cpt");
  {
    // The block ends the writer's life before gmx starts, so the other process sees the complete
    // file.
    auto w = io_cpt_create_writer(p.string(), 3);
    ASSERT_TRUE(w);
    CptFrameInput in;
    in.coords = kCoords;
    in.velocities = std::span<const Float3>(kVels);
    in.box = FrameBox::triclinic({30.0f, 0, 0, 5.0f, 30.0f, 0, -2.5f, 4.0f, 25.0f});
    in.step = 4242;
    in.time_ps = 8.5f;
    in.lambda = 0.25f;
    ASSERT_TRUE(io_cpt_write_frame(*w, in));
  }
  const fs::path out = tmp_path("gmx_dump.txt");
  const int rc = run_captured({"gmx", "-quiet", "-nocopyright", "dump", "-cp", p.string()}, out);
  std::ifstream in(out);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // The captured output goes into the failure message, since it contains what gmx itself
  // complained about.
  ASSERT_EQ(rc, 0) << text;
  // The strings must match gmx's spacing exactly. 16777603 is 0x1000183: fep_state, velocities,
  // coordinates, box and lambda. x and v are numbered flat, so index 8 is z of the third atom: 300
  // becomes 30 nm and 9 becomes 0.9 nm/ps, while b.x of 5 becomes 0.5 nm.
  for (const char* line :
       {"checkpoint file version = 20", "#atoms = 3", "step = 4242", "t = 8.500000",
        "# of total lambda states  = 7", "state flags = 16777603",
        "box[    1]={ 5.00000e-01,  3.00000e+00,  0.00000e+00}", "x[0]= 1.00000e-01",
        "x[8]= 3.00000e+01", "v[8]= 9.00000e-01", "number of output files = 0"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << text;
}

// A file that cannot grow is reported, with its path, by the write that
// meets the limit, by the flush or by the close, never as success. A device
// is refused at once.
TEST(CptWrite, FullDiskIsReported) {
  // This Linux device can be opened for writing but fails when data reaches it. The writer has to
  // refuse it on creation, not at the first write.
  auto dev = io_cpt_create_writer("/dev/full", 3);
  ASSERT_FALSE(dev);
  EXPECT_EQ(err_text(dev.error()), "io error: cpt error: /dev/full: not a regular file");

  const std::string small = tmp_path("small.cpt").string(), big = tmp_path("big.cpt").string();
  // The callback reports through one returned string, its parts joined by "|", and the comparison
  // is made afterwards outside it.
  const std::string got = sylo::testing::in_child_with_file_limit(64, [&] {
    std::string out;
    {
      auto w = io_cpt_create_writer(small, 3);
      CptFrameInput in;
      in.coords = kCoords;
      if (!w || !io_cpt_write_frame(*w, in)) return std::string("no frame");  // still buffered
      auto f = io_cpt_flush(*w);
      out += f ? "flushed" : err_text(f.error());
      // The close must report the failure again even though the flush already did, so a caller
      // that checks only the close still learns of it.
      auto c = io_cpt_close_writer(*w);
      out += "|" + (c ? std::string("closed") : err_text(c.error()));
    }
    // 100000 atoms are 1.2 MB of floats, too much to stay in a buffer, so here the write itself
    // meets the limit instead of the flush.
    const std::vector<Float3> many(100000, Float3{1.0f, 2.0f, 3.0f});
    auto w = io_cpt_create_writer(big, many.size());
    CptFrameInput in;
    in.coords = many;
    auto r = io_cpt_write_frame(*w, in);
    out += "|" + (r ? std::string("written") : err_text(r.error()));
    // A failed write must not count as the written frame. The expected text has no "|marked", so
    // written() has to be false.
    return out + (w->written() ? "|marked" : "");
  });
  EXPECT_EQ(got, "io error: cpt error: " + small + ": failed to flush CPT file (File too large)" +
                     "|io error: cpt error: " + small +
                     ": failed to close CPT file (File too large)" + "|io error: cpt error: " +
                     big + ": failed to write checkpoint coordinates as f32 (File too large)");
}
}  // namespace cpt_test
