#include "sylo/io/dcd.hpp"

#include <gtest/gtest.h>

#include "sylo/core/read_notices.hpp"
#include "sylo/testing/support.hpp"
#include "frame_error_text.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace dcd_test {

namespace fs = std::filesystem;
using namespace sylo::io;
using sylo::core::FrameChunk;

namespace {

using sylo::testing::fixtures_dir;

// One private scratch folder per test program, removed when it ends.
fs::path tmp_dir() {
  static sylo::testing::TempDir dir("sylo_dcd");
  return dir.path;
}

fs::path tmp_path(const std::string& name) { return tmp_dir() / name; }

void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds DCD bytes by hand: any marker width and byte order, optional cell.
struct DcdSpec {
  int marker = 4;
  bool big_endian = false;
  int version = 24;  // 0: X-PLOR header
  bool cell_flag = true;
  int cell_bytes = 48;  // 0, 24 or 48
  int natoms = 3;
  int frames = 2;
  int header_frames = 2;
  std::int32_t istart = 0, nsavc = 0;  // header words 1 and 2
  // Fixed atoms as CHARMM writes them: the free atoms' 1-based numbers after
  // the atom count, then every atom in the first frame and only the free
  // ones in later frames.
  std::vector<int> free_atoms;  // 0-based; empty: none fixed
  bool four_d = false;          // word 11, and a fourth record after Z
};

struct Bytes {
  std::vector<unsigned char> v;
  bool be = false;
  void raw(const void* p, std::size_t n) {
    auto* b = static_cast<const unsigned char*>(p);
    v.insert(v.end(), b, b + n);
  }
  template <typename T>
  void num(T x) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &x, sizeof(T));
    if (be) std::reverse(b, b + sizeof(T));
    raw(b, sizeof(T));
  }
  void marker(int width, std::uint64_t n) {
    if (width == 8)
      num<std::uint64_t>(n);
    else
      num<std::uint32_t>(static_cast<std::uint32_t>(n));
  }
};

float coord(int frame, int atom, int axis) {
  return static_cast<float>(frame * 100 + atom * 3 + axis) + 0.25f;
}

std::vector<unsigned char> make_dcd(const DcdSpec& s) {
  Bytes b;
  b.be = s.big_endian;
  b.marker(s.marker, 84);
  b.raw("CORD", 4);
  for (int w = 0; w < 20; ++w) {
    std::int32_t val = 0;
    if (w == 0) val = s.header_frames;
    if (w == 1) val = s.istart;
    if (w == 2) val = s.nsavc;
    if (w == 8 && !s.free_atoms.empty())
      val = s.natoms - static_cast<std::int32_t>(s.free_atoms.size());
    if (w == 10) val = s.cell_flag ? 1 : 0;
    if (w == 11) val = s.four_d ? 1 : 0;
    if (w == 19) val = s.version;
    b.num(val);
  }
  b.marker(s.marker, 84);
  b.marker(s.marker, 84);
  b.num<std::int32_t>(1);
  b.raw(std::string(80, 'T').data(), 80);
  b.marker(s.marker, 84);
  b.marker(s.marker, 4);
  b.num<std::int32_t>(s.natoms);
  b.marker(s.marker, 4);
  const auto n_free = static_cast<unsigned>(s.free_atoms.size());
  if (n_free > 0) {
    b.marker(s.marker, 4u * n_free);
    for (int a : s.free_atoms) b.num<std::int32_t>(a + 1);
    b.marker(s.marker, 4u * n_free);
  }
  for (int f = 0; f < s.frames; ++f) {
    // CHARMM order a, cos(gamma), b, cos(beta), cos(alpha), c: orthorhombic 10+f, 20, 30.
    const double cell[6] = {10.0 + f, 0.0, 20.0, 0.0, 0.0, 30.0};
    if (s.cell_bytes == 48) {
      b.marker(s.marker, 48);
      for (double c : cell) b.num(c);
      b.marker(s.marker, 48);
    } else if (s.cell_bytes == 24) {
      b.marker(s.marker, 24);
      for (double c : cell) b.num(static_cast<float>(c));
      b.marker(s.marker, 24);
    }
    std::vector<int> atoms = s.free_atoms;
    if (f == 0 || atoms.empty()) {
      atoms.resize(static_cast<std::size_t>(s.natoms));
      std::iota(atoms.begin(), atoms.end(), 0);
    }
    for (int axis = 0; axis < (s.four_d ? 4 : 3); ++axis) {
      b.marker(s.marker, 4u * static_cast<unsigned>(atoms.size()));
      for (int a : atoms) b.num(axis < 3 ? coord(f, a, axis) : -1.0f - static_cast<float>(a));
      b.marker(s.marker, 4u * static_cast<unsigned>(atoms.size()));
    }
  }
  return b.v;
}

std::unique_ptr<DcdReader> open_bytes(const std::vector<unsigned char>& bytes,
                                      const std::string& name, float scale = 1.0f) {
  auto p = tmp_path(name);
  write_file(p, bytes);
  auto r = io_dcd_open(p.string(), scale);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : nullptr;
}

FrameChunk read_all(DcdReader& r, std::size_t max = 100) {
  auto b = FrameChunkBuilder::with_capacity(r.n_atoms(), max);
  auto n = r.read_chunk(max, b);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
  auto c = b.finish();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Lengths and angles (degrees) of a triclinic box.
std::array<double, 6> box_params(const FrameBox& box) {
  auto m = box.values();
  auto len = [&](int r) {
    return std::sqrt(double(m[r * 3]) * m[r * 3] + double(m[r * 3 + 1]) * m[r * 3 + 1] +
                     double(m[r * 3 + 2]) * m[r * 3 + 2]);
  };
  auto ang = [&](int r, int s) {
    double d = double(m[r * 3]) * m[s * 3] + double(m[r * 3 + 1]) * m[s * 3 + 1] +
               double(m[r * 3 + 2]) * m[s * 3 + 2];
    return std::acos(d / (len(r) * len(s))) * 180.0 / M_PI;
  };
  return {len(0), len(1), len(2), ang(1, 2), ang(0, 2), ang(0, 1)};
}

}  // namespace

TEST(Dcd, PeerFixtureMatchesReference) {
  auto path = fixtures_dir() / "peer/coordinates/test.dcd";
  if (!fs::exists(path)) GTEST_SKIP() << "fixtures folder absent: " << path;
  auto r = io_dcd_open(path.string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->n_atoms(), 5u);
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(5));
  auto c = read_all(**r);
  ASSERT_EQ(c.n_frames, 5u);
  // Atom 4 of frame k is (12, 13, 14) * 2^k; box lengths 81.1+k, ... angles 75+0.1k, 80+0.1k, 85+0.1k.
  for (std::size_t f = 0; f < 5; ++f) {
    const float m = static_cast<float>(1 << f);
    auto a4 = c.coords[f * 5 + 4];
    EXPECT_EQ(a4.x, 12 * m);
    EXPECT_EQ(a4.y, 13 * m);
    EXPECT_EQ(a4.z, 14 * m);
    EXPECT_EQ(a4.w, 1.0f);
    ASSERT_EQ(c.boxes[f].tag(), FrameBox::Tag::Triclinic);
    auto p = box_params(c.boxes[f]);
    const double expect[6] = {81.1 + f,       82.2 + f,       83.3 + f,
                              75.0 + 0.1 * f, 80.0 + 0.1 * f, 85.0 + 0.1 * f};
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(p[i], expect[i], 2e-3) << "frame " << f << " value " << i;
  }
  // ISTART 0, NSAVC 1 and DELTA 20.4548 AKMA (1 ps): MDAnalysis's times.
  ASSERT_TRUE(c.time_ps.has_value());
  for (std::size_t f = 0; f < 5; ++f) EXPECT_NEAR((*c.time_ps)[f], 1.0000000328 * f, 1e-5) << f;
}

TEST(Dcd, MarkerWidthsAndByteOrdersReadAlike) {
  for (int natoms : {3, 6, 12}) {
    for (int cell : {0, 24, 48}) {
      std::vector<FrameChunk> chunks;
      for (int marker : {4, 8}) {
        for (bool be : {false, true}) {
          DcdSpec s;
          s.marker = marker, s.big_endian = be, s.natoms = natoms, s.cell_bytes = cell,
          s.cell_flag = cell != 0;
          auto r = open_bytes(make_dcd(s), "variant.dcd");
          ASSERT_TRUE(r);
          EXPECT_EQ(r->marker_size(), unsigned(marker));
          EXPECT_EQ(r->swap_bytes(), be);
          chunks.push_back(read_all(*r));
        }
      }
      SCOPED_TRACE(::testing::Message() << natoms << " atoms, cell " << cell);
      for (const auto& c : chunks) {
        ASSERT_EQ(c.n_frames, 2u);
        EXPECT_EQ(c.coords, chunks[0].coords);
        EXPECT_EQ(c.boxes, chunks[0].boxes);
        EXPECT_EQ(c.coords[natoms + 1].y, coord(1, 1, 1));
        EXPECT_EQ(c.boxes[1], cell ? FrameBox::orthorhombic(11, 20, 30) : FrameBox::none());
      }
    }
  }
}

// A file cut inside its last frame, in every record layout the cut's check
// reads (marker width, byte order, cell record or none, fixed atoms whose
// later frames are shorter): the frame before reads, the cut told once.
TEST(Dcd, ACutLastFrameIsToldInEveryLayout) {
  for (int marker : {4, 8})
    for (bool be : {false, true})
      for (int cell : {0, 24, 48})
        for (bool fixed : {false, true}) {
          DcdSpec s;
          s.marker = marker, s.big_endian = be, s.cell_bytes = cell, s.cell_flag = cell != 0;
          s.natoms = 6;
          if (fixed) s.free_atoms = {1, 4};
          s.frames = 1;
          const std::size_t one = make_dcd(s).size();
          s.frames = 2;
          const auto full = make_dcd(s);
          const std::size_t last = full.size() - one;
          for (std::size_t into : {std::size_t{1}, std::size_t(marker) - 1, std::size_t(marker),
                                   last / 2, last - 1}) {
            SCOPED_TRACE(::testing::Message() << marker << (be ? " be" : " le") << " cell "
                                              << cell << (fixed ? " fixed" : "") << " +" << into);
            const std::vector<unsigned char> cut(full.begin(),
                                                 full.begin() + static_cast<long>(one + into));
            auto r = open_bytes(cut, "layout_cut.dcd");
            ASSERT_TRUE(r);
            sylo::core::ReadNoticeScope notices;
            const FrameChunk c = read_all(*r);
            ASSERT_EQ(c.n_frames, 1u);
            EXPECT_EQ(c.coords[4].y, coord(0, 4, 1));
            const auto told = notices.take();
            ASSERT_EQ(told.size(), 1u);
            EXPECT_TRUE(told[0].starts_with(tmp_path("layout_cut.dcd").string() +
                                            ": frame 1 is cut (the file ends " +
                                            std::to_string(into) + " bytes into its " +
                                            std::to_string(last) + "-byte frame, in its "))
                << told[0];
          }
        }
}

TEST(Dcd, XplorHeaderWithoutFlagTellsRecordsByLength) {
  DcdSpec s;
  s.version = 0, s.cell_flag = false, s.natoms = 12, s.cell_bytes = 0;
  auto r = open_bytes(make_dcd(s), "xplor.dcd");
  auto c = read_all(*r);
  ASSERT_EQ(c.n_frames, 2u);
  EXPECT_EQ(c.coords[12].x, coord(1, 0, 0));
  s.natoms = 5, s.cell_bytes = 24;
  auto r2 = open_bytes(make_dcd(s), "xplor_cell.dcd");
  auto c2 = read_all(*r2);
  ASSERT_EQ(c2.n_frames, 2u);
  EXPECT_EQ(c2.boxes[0], FrameBox::orthorhombic(10, 20, 30));
}

// Lengths and angles (degrees) of a triclinic box's three rows.
static std::array<double, 6> cell_of(const FrameBox& box) {
  const auto& m = box.values();
  const auto dot = [&](int i, int j) {
    return double(m[3 * i]) * m[3 * j] + double(m[3 * i + 1]) * m[3 * j + 1] +
           double(m[3 * i + 2]) * m[3 * j + 2];
  };
  const double a = std::sqrt(dot(0, 0)), b = std::sqrt(dot(1, 1)), c = std::sqrt(dot(2, 2));
  const double deg = 57.29577951308232;
  return {a, b, c, std::acos(dot(1, 2) / (b * c)) * deg, std::acos(dot(0, 2) / (a * c)) * deg,
          std::acos(dot(0, 1) / (a * b)) * deg};
}

TEST(Dcd, UnitCellDecoding) {
  using enum DcdCell;
  struct Case {
    double v[6];
    DcdCell layout;
    float scale;
    FrameBox expect;
  };
  const Case cases[] = {
      {{10, 0, 20, 0, 0, 30}, charmm, 1.0f, FrameBox::orthorhombic(10, 20, 30)},     // cosines
      {{10, 90, 20, 90, 90, 30}, charmm, 1.0f, FrameBox::orthorhombic(10, 20, 30)},  // degrees
      {{10, 20, 30, 90, 90, 90}, plain, 1.0f, FrameBox::orthorhombic(10, 20, 30)},
      {{0, 0, 0, 0, 0, 0}, charmm, 1.0f, FrameBox::none()},
      {{0, 0, 0, 0, 0, 0}, shape_matrix, 1.0f, FrameBox::none()},
      {{10, 0, 20, 0, 0, 30}, charmm, 10.0f, FrameBox::orthorhombic(100, 200, 300)},
      {{10, 0, 20, 0, 0, 30}, shape_matrix, 10.0f, FrameBox::orthorhombic(100, 200, 300)},
      {{10, 0, 20, 0, 0, std::nan("")}, charmm, 1.0f, FrameBox::none()},
      // Cells that make none are no box too: left-handed (gamma 270
      // degrees), flat (120/120/120 as cosines), a negative edge.
      {{10, 270, 20, 90, 90, 30}, charmm, 1.0f, FrameBox::none()},
      {{30, -0.5, 30, -0.5, -0.5, 30}, charmm, 1.0f, FrameBox::none()},
      {{10, 0, -20, 0, 0, 30}, charmm, 1.0f, FrameBox::none()},
  };
  for (const auto& c : cases) EXPECT_EQ(io_dcd_unitcell_to_box(c.v, c.layout, c.scale), c.expect);
  // 60 degrees between a and b.
  const double hex[6] = {10, 0.5, 10, 0, 0, 10};
  auto t = io_dcd_unitcell_to_box(hex, charmm, 1.0f);
  ASSERT_EQ(t.tag(), FrameBox::Tag::Triclinic);
  EXPECT_NEAR(t.values()[3], 5.0f, 1e-5);
  EXPECT_NEAR(t.values()[4], 8.660254f, 1e-5);
  // Shape matrices, whatever their values' range: an octane crystal whose
  // tilts all lie within +-1 (CHARMM 46 output), and a 20 A rhombohedral
  // cell at 70 degrees, whose matrix is positive throughout.
  const double rc = std::cos(70.0 / 57.29577951308232);
  const double off = 20 * (std::sqrt(1 + 2 * rc) - std::sqrt(1 - rc)) / 3;
  const double diag = 20 * std::sqrt(1 - rc) + off;
  const struct {
    double v[6];
    std::array<double, 6> cell;
    double tol;
  } shapes[] = {
      {{4.1099, -0.57548, 4.70706, 0.28085, -0.26844, 10.99323},
       {4.1595, 4.7497, 11.0001, 94.80, 84.49, 105.11},
       2e-3},
      {{diag, off, diag, off, off, diag}, {20, 20, 20, 70, 70, 70}, 1e-4},
  };
  for (const auto& sh : shapes) {
    auto box = io_dcd_unitcell_to_box(sh.v, shape_matrix, 1.0f);
    ASSERT_EQ(box.tag(), FrameBox::Tag::Triclinic);
    const auto got = cell_of(box);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], sh.cell[i], sh.tol * (i < 3 ? 1 : 10)) << i;
  }
  // The same rhombohedral values read as version 24 are angles in degrees.
  const double rh24[6] = {20, 70, 20, 70, 70, 20};
  const auto got = cell_of(io_dcd_unitcell_to_box(rh24, charmm, 1.0f));
  EXPECT_NEAR(got[3], 70, 1e-3);
  // The version word decides the layout.
  DcdSpec spec;
  for (const auto& [version, layout] : {std::pair{0, plain}, {1, charmm}, {24, charmm},
                                       {25, shape_matrix}, {31, shape_matrix}, {46, shape_matrix}}) {
    spec.version = version;
    EXPECT_EQ(open_bytes(make_dcd(spec), "version.dcd")->cell_layout(), layout) << version;
  }
}

TEST(Dcd, CellInvalidInHeaderOrderDecodesInTheOther) {
  DcdSpec s;
  auto bytes = make_dcd(s);
  const std::size_t cell_payload = 200;
  // Read in CHARMM order c is 0 (invalid); read plainly it is 10 x 20 x 30
  // with two angles in degrees and a zero cosine.
  const double plain[6] = {10, 20, 30, 90, 90, 0.0};
  std::memcpy(bytes.data() + cell_payload, plain, sizeof plain);
  auto r = open_bytes(bytes, "order.dcd");
  auto c = read_all(*r);
  EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(10, 20, 30));
  EXPECT_EQ(c.boxes[1], FrameBox::orthorhombic(11, 20, 30));
  // An angle of the header's order that is no angle (a cosine past -1,
  // degrees of 180 or more) is one value damaged, not the other order:
  // read so, gamma 7e12 would be an edge.
  for (const auto& v : {std::array<double, 6>{30, 7e12, 31, 90, 90, 32},
                        std::array<double, 6>{30, 90, 31, 1.7e308, 90, 32},
                        std::array<double, 6>{30, 90, 31, 90, -3.5, 32},
                        std::array<double, 6>{30, 90, 31, 90, 1e5, 32}}) {
    const double record[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    auto box = io_dcd_unitcell_read(record, DcdCell::charmm, 1.0f);
    ASSERT_TRUE(box) << box.error();
    EXPECT_TRUE(box->is_none()) << v[1] << " " << v[3] << " " << v[4];
  }
}

// Errors name the file and, once frames are read, the frame.
TEST(Dcd, TruncatedAndCorruptFiles) {
  const auto at = [](const char* name, std::string_view kind, std::string_view text,
                     int frame = -1) {
    return std::string(kind) + "dcd error: " + tmp_path(name).string() + ": " +
           (frame >= 0 ? "frame " + std::to_string(frame) + ": " : "") + std::string(text) +
           (frame > 0 ? sylo_test::whole_frames_before(static_cast<std::size_t>(frame)) : "");
  };
  DcdSpec s;
  s.frames = 3;
  const auto good = make_dcd(s);
  const std::size_t header_end = 4 + 84 + 4 + 4 + 84 + 4 + 4 + 4 + 4;
  const std::size_t frame_bytes = (good.size() - header_end) / 3;

  {  // shorter than 8 bytes
    auto p = tmp_path("short.dcd");
    write_file(p, {84, 0, 0});
    auto r = io_dcd_open(p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), at("short.dcd", "io error: ", "failed to fill whole buffer"));
  }
  {  // empty fixture
    auto p = fixtures_dir() / "peer/empty.dcd";
    if (fs::exists(p)) {
      EXPECT_FALSE(io_dcd_open(p.string()));
    }
  }
  {  // ends exactly after frame 1: a quiet end
    std::vector<unsigned char> cut(good.begin(),
                                   good.begin() + static_cast<long>(header_end + frame_bytes));
    auto r = open_bytes(cut, "end.dcd");
    EXPECT_EQ(r->n_frames_hint(), std::optional<std::size_t>(1));
    EXPECT_EQ(read_all(*r).n_frames, 1u);
  }
  // Cut inside the last frame (in its first marker, right after its unit
  // cell record, inside a coordinate payload): the whole frame before it
  // reads, told once; the count is left to reading.
  for (auto [name, extra, part] :
       {std::tuple<const char*, std::size_t, const char*>{"cut.dcd", 2, "unit cell record"},
        {"cellonly.dcd", 56, "coordinates"},
        {"payload.dcd", 56 + 4 + 5, "coordinates"}}) {
    std::vector<unsigned char> cut(
        good.begin(), good.begin() + static_cast<long>(header_end + frame_bytes + extra));
    auto r = open_bytes(cut, name);
    EXPECT_FALSE(r->n_frames_hint());
    sylo::core::ReadNoticeScope notices;
    auto b = FrameChunkBuilder::with_capacity(3, 10);
    EXPECT_EQ(r->read_chunk(10, b).value(), 1u) << name;
    EXPECT_EQ(r->read_chunk(10, b).value(), 0u) << name;
    EXPECT_EQ(notices.take(),
              std::vector<std::string>{sylo_test::cut_notice(
                  tmp_path(name).string(), 1,
                  "the file ends " + std::to_string(extra) + " bytes into its " +
                      std::to_string(frame_bytes) + "-byte frame, in its " + part)});
  }
  {  // wrong trailing marker on the Y record: found by the frame's read,
     // not by passing over it (frames are passed by their size)
    auto bad = good;
    const std::size_t y_trailer = header_end + 56 + (4 + 12 + 4) + 4 + 12;
    bad[y_trailer] = 99;
    auto r = open_bytes(bad, "trailer.dcd");
    auto b = FrameChunkBuilder::with_capacity(3, 10);
    auto n = r->read_chunk(10, b);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(),
              at("trailer.dcd", "parse error: ", "float record length mismatch", 0));
    auto r2 = open_bytes(bad, "trailer2.dcd");
    EXPECT_EQ(r2->skip_frames(3).value(), 3u);
    ASSERT_TRUE(io_dcd_rewind(*r2));
    EXPECT_EQ(r2->skip_frames(1).value(), 1u);
    EXPECT_EQ(read_all(*r2).n_frames, 2u);
  }
  {  // messages at open
    struct Case {
      std::size_t offset;
      unsigned char value;
      const char* kind;
      const char* text;
    };
    const Case cases[] = {
        {0, 7, "unsupported: ", "unsupported DCD record marker"},
        {4 + 84, 7, "parse error: ", "DCD header record length mismatch"},
        {4 + 84 + 4 + 4 + 84, 7, "parse error: ", "record length mismatch"},
        {4 + 84 + 4 + 4 + 84 + 4, 8, "parse error: ", "unexpected natoms record length"},
        {4 + 84 + 4 + 4 + 84 + 4 + 8, 8, "parse error: ", "natoms record length mismatch"},
        {4 + 84 + 4 + 4 + 84 + 4 + 4, 0, "parse error: ", "invalid natoms"},
    };
    for (const auto& c : cases) {
      auto bad = good;
      bad[c.offset] = c.value;
      auto p = tmp_path("open.dcd");
      write_file(p, bad);
      auto r = io_dcd_open(p.string());
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), at("open.dcd", c.kind, c.text));
    }
  }
  {  // a first frame record of an odd length
    auto bad = good;
    bad[header_end] = 40;
    auto r = open_bytes(bad, "odd.dcd");
    auto b = FrameChunkBuilder::with_capacity(3, 10);
    auto n = r->read_chunk(10, b);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(),
              at("odd.dcd", "parse error: ", "unexpected DCD coordinate record length", 0));
  }
  // Every prefix and a byte flipped at every offset: errors or fewer frames, never a crash.
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto p = tmp_path("prefix.dcd");
    write_file(p, std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(len)));
    if (auto r = io_dcd_open(p.string())) {
      auto b = FrameChunkBuilder::with_capacity(3, 4);
      auto n = (*r)->read_chunk(4, b);
      if (n) {
        EXPECT_LE(*n, 3u);
      }
    }
  }
  for (std::size_t off = 0; off < good.size(); off += 3) {
    auto bad = good;
    bad[off] ^= 0xA5;
    auto p = tmp_path("flip.dcd");
    write_file(p, bad);
    if (auto r = io_dcd_open(p.string())) {
      auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 4);
      (void)(*r)->read_chunk(4, b);
    }
  }
}

// What a read without the cell finds, in the words a skip uses.
std::string as_skip_finds(std::string text) {
  for (auto [read, skip] : {std::pair<std::string, std::string>{"float record length mismatch",
                                                                "record length mismatch"},
                            {"unexpected float record length",
                             "unexpected DCD coordinate record length"}})
    if (auto at = text.find(read); at != std::string::npos) text.replace(at, read.size(), skip);
  return text;
}

// The next frame of a reader that stands at frame k: its coordinates, or the error.
std::string next_frame_text(DcdReader& r, std::size_t k) {
  auto b = FrameChunkBuilder::with_capacity(r.n_atoms(), 1);
  b.include_box = false;
  auto n = r.read_chunk(1, b);
  if (!n) return n.error().to_string();
  std::string out = "frame " + std::to_string(k) + ":";
  for (const auto& c : b.coords) out += " " + std::to_string(c.x) + "," + std::to_string(c.z);
  return out;
}

// Frame k of a new reader that passed k frames.
std::string frame_after_passing(const std::string& path, std::size_t k) {
  auto r = io_dcd_open(path);
  if (!r) return r.error().to_string();
  auto passed = (*r)->skip_frames(k);
  if (!passed) return passed.error().to_string();
  return next_frame_text(**r, *passed);
}

TEST(Dcd, PassingReadsNoFrameAndEveryReadChecksItsOwn) {
  // Each layout cut and damaged in every word of its frames. Passing frames
  // finds what reading them finds at a cut; it reads nothing of a whole
  // frame, so damage there is found by the read of that frame, whatever was
  // passed before it, and a frame read after passing is the frame a read
  // from the start gives: never another frame's coordinates.
  const std::size_t header = 4 + 84 + 4 + 4 + 84 + 4 + 4 + 4 + 4;
  for (auto [marker, cell] : {std::pair{4, 48}, std::pair{8, 0}, std::pair{4, 24}}) {
    DcdSpec s;
    s.marker = marker, s.big_endian = cell != 48, s.cell_bytes = cell, s.cell_flag = cell != 0;
    s.frames = 3, s.natoms = 4;
    const auto good = make_dcd(s);
    const std::size_t head = header + 2 * (marker - 4) * 4;  // five more marker widths
    SCOPED_TRACE(::testing::Message() << "markers " << marker << ", cell " << cell);
    write_file(tmp_path("good.dcd"), good);
    std::vector<std::string> good_frames;
    for (std::size_t k = 0; k < 3; ++k)
      good_frames.push_back(frame_after_passing(tmp_path("good.dcd").string(), k));
    for (std::size_t len = head; len < good.size(); len += 5) {
      const std::string what = "cut at " + std::to_string(len);
      auto read = open_bytes(std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(len)),
                             "read.dcd");
      auto pass = io_dcd_open(tmp_path("read.dcd").string());
      ASSERT_TRUE(read && pass);
      auto b = FrameChunkBuilder::with_capacity(4, 8);
      b.include_box = false;
      auto n = read->read_chunk(8, b);
      auto k = (*pass)->skip_frames(8);
      ASSERT_EQ(n.has_value(), k.has_value()) << what;
      if (n)
        EXPECT_EQ(*n, *k) << what;
      else
        EXPECT_EQ(as_skip_finds(n.error().to_string()), k.error().to_string()) << what;
    }
    for (std::size_t off = head; off < good.size(); off += 4) {
      auto bad = good;
      bad[off] ^= 0x5A;
      const std::string what = "damaged at " + std::to_string(off);
      const std::string path = tmp_path("damaged.dcd").string();
      write_file(path, bad);
      auto r = io_dcd_open(path);
      ASSERT_TRUE(r) << what;
      if ((*r)->n_frames_hint() == std::optional<std::size_t>(3)) {
        EXPECT_EQ((*r)->skip_frames(8).value(), 3u) << what;  // nothing read
      }
      // Frame by frame from the start: where the first damaged frame stops it.
      std::vector<std::string> from_start;
      {
        auto seq = io_dcd_open(path);
        ASSERT_TRUE(seq);
        for (std::size_t k = 0; k < 3; ++k) {
          from_start.push_back(next_frame_text(**seq, k));
          if (from_start.back().find(" error: ") != std::string::npos) break;
        }
      }
      for (std::size_t k = 0; k < 3; ++k) {
        const std::string got = frame_after_passing(path, k);
        if (k < from_start.size())
          EXPECT_EQ(got, from_start[k]) << what << ", frame " << k;
        else  // damage in a frame before: this one as it is, or an error
          EXPECT_TRUE(got == good_frames[k] || got.find(" error: ") != std::string::npos)
              << what << ", frame " << k << ": " << got;
      }
    }
  }
}

TEST(Dcd, HugeAtomCountIsAnErrorNotAnAllocation) {
  DcdSpec s;
  auto bytes = make_dcd(s);
  const std::size_t natoms_at = 4 + 84 + 4 + 4 + 84 + 4 + 4;
  const std::int32_t huge = 0x7ffffff0;
  std::memcpy(bytes.data() + natoms_at, &huge, 4);
  // First frame record announces a matching (wrapped) length.
  auto r = open_bytes(bytes, "huge.dcd");
  auto n = r->skip_frames(1);
  ASSERT_FALSE(n);
}

TEST(Dcd, SelectionSkipRewindAndFastPaths) {
  DcdSpec s;
  s.frames = 4;
  s.header_frames = 0;
  auto bytes = make_dcd(s);
  bytes.push_back(0);  // a stray byte: no count (the header has none), and a frame cut short
  auto r = open_bytes(bytes, "sel.dcd", 10.0f);
  EXPECT_FALSE(r->n_frames_hint());

  auto b = FrameChunkBuilder::with_capacity(3, 2);
  const std::uint32_t bad_sel[] = {0, 3};
  auto bad = r->read_chunk_selected(0, bad_sel, b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "mismatch: selection index 3 out of bounds for trajectory with 3 atoms");

  EXPECT_EQ(r->read_chunk(0, b).value(), 0u);
  EXPECT_EQ(r->skip_frames(1).value(), 1u);
  const std::uint32_t sel[] = {2, 0, 2};
  ASSERT_EQ(r->read_chunk_selected(2, sel, b).value(), 2u);
  auto c = b.finish().value();
  ASSERT_EQ(c.n_atoms, 3u);
  EXPECT_EQ(c.coords[0].x, coord(1, 2, 0) * 10.0f);
  EXPECT_EQ(c.coords[1].z, coord(1, 0, 2) * 10.0f);
  EXPECT_EQ(c.coords[5].x, coord(2, 2, 0) * 10.0f);
  EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(110, 200, 300));

  ASSERT_TRUE(io_dcd_rewind(*r));
  std::vector<float> out(3 * 3 * 10 + 2);
  ASSERT_EQ(io_dcd_read_into_buffer(*r, 4, out).value(), 4u);
  EXPECT_EQ(out[3 * (3 * 3 + 1) + 2], coord(3, 1, 2) * 10.0f);
  auto cut = io_dcd_read_into_buffer(*r, 10, out);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().ends_with("sel.dcd: frame 4: failed to fill whole buffer" +
                                              sylo_test::whole_frames_before(4)))
      << cut.error().message();
  ASSERT_TRUE(io_dcd_rewind(*r));
  std::vector<float> sel_out(7);
  const std::uint32_t one[] = {1, 2};
  ASSERT_EQ(io_dcd_read_into_buffer_selected(*r, 5, one, sel_out).value(), 1u);
  EXPECT_EQ(sel_out[3], coord(0, 2, 0) * 10.0f);
  EXPECT_EQ(r->skip_frames(3).value(), 3u);
  EXPECT_FALSE(r->skip_frames(1));
}

TEST(Dcd, FixedAtomsFourDimensionsAndSteps) {
  // Fixed atoms keep the first frame's positions; a 4-D file's fourth record
  // is passed over; every route (chunks, selections, the fast paths, frames
  // reached by passing) gives the same frames, in every marker width and
  // byte order.
  struct Case {
    const char* name;
    std::vector<int> free;
    bool four_d;
    int marker;
    bool big_endian;
  };
  const Case cases[] = {
      {"fixed", {0, 2, 3}, false, 4, false},   {"4-D", {}, true, 4, false},
      {"fixed 4-D", {1, 4}, true, 8, true},    {"fixed, no cell", {4, 0}, false, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DcdSpec s;
    s.natoms = 5, s.frames = 4, s.header_frames = 4;
    s.free_atoms = c.free, s.four_d = c.four_d, s.marker = c.marker, s.big_endian = c.big_endian;
    s.cell_bytes = std::string_view(c.name).ends_with("no cell") ? 0 : 48;
    s.cell_flag = s.cell_bytes != 0;
    s.istart = 1000, s.nsavc = 50;
    const auto bytes = make_dcd(s);
    const auto want = [&](int f, int a, int axis) {
      const bool free = c.free.empty() ||
                        std::find(c.free.begin(), c.free.end(), a) != c.free.end();
      return coord(free ? f : 0, a, axis);
    };
    auto r = open_bytes(bytes, "variant.dcd");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->four_dimensional(), c.four_d);
    EXPECT_EQ(r->free_atoms().size(), c.free.size());
    EXPECT_EQ(r->n_frames_hint(), std::optional<std::size_t>(4));
    auto all = read_all(*r);
    ASSERT_EQ(all.n_frames, 4u);
    ASSERT_TRUE(all.steps);
    EXPECT_EQ(*all.steps, (std::vector<std::int64_t>{1000, 1050, 1100, 1150}));
    for (int f = 0; f < 4; ++f)
      for (int a = 0; a < 5; ++a) {
        const auto& got = all.coords[static_cast<std::size_t>(f * 5 + a)];
        EXPECT_EQ(got.x, want(f, a, 0)) << f << " " << a;
        EXPECT_EQ(got.z, want(f, a, 2)) << f << " " << a;
      }
    if (s.cell_bytes) {
      EXPECT_EQ(all.boxes[3], FrameBox::orthorhombic(13, 20, 30));
    }
    // Straight to a later frame on a new reader, then a selection and the
    // fast paths.
    for (std::size_t k = 1; k < 4; ++k) {
      auto q = io_dcd_open(tmp_path("variant.dcd").string());
      ASSERT_TRUE(q);
      ASSERT_EQ((*q)->skip_frames(k).value(), k);
      std::vector<float> out(15);
      ASSERT_EQ(io_dcd_read_into_buffer(**q, 1, out).value(), 1u);
      for (int a = 0; a < 5; ++a) EXPECT_EQ(out[3 * a + 1], want(int(k), a, 1)) << k << " " << a;
    }
    auto q = io_dcd_open(tmp_path("variant.dcd").string());
    ASSERT_TRUE(q);
    ASSERT_EQ((*q)->skip_frames(2).value(), 2u);
    const std::uint32_t sel[] = {3, 1};
    auto b = FrameChunkBuilder::with_capacity(2, 4);
    ASSERT_EQ((*q)->read_chunk_selected(4, sel, b).value(), 2u);
    auto picked = b.finish().value();
    EXPECT_EQ(*picked.steps, (std::vector<std::int64_t>{1100, 1150}));
    EXPECT_EQ(picked.coords[0].y, want(2, 3, 1));
    EXPECT_EQ(picked.coords[3].x, want(3, 1, 0));
    std::vector<float> sel_out(6);
    ASSERT_TRUE(io_dcd_rewind(**q));
    ASSERT_EQ((*q)->skip_frames(3).value(), 3u);
    ASSERT_EQ(io_dcd_read_into_buffer_selected(**q, 1, sel, sel_out).value(), 1u);
    EXPECT_EQ(sel_out[5], want(3, 1, 2));
    EXPECT_EQ((*q)->skip_frames(1).value(), 0u);
  }

  DcdSpec s;
  s.natoms = 5, s.frames = 3, s.header_frames = 3, s.free_atoms = {0, 2};
  const auto bytes = make_dcd(s);
  {  // no save interval: no steps
    auto r = open_bytes(bytes, "nosteps.dcd");
    EXPECT_FALSE(read_all(*r).steps);
  }
  const std::size_t words = 4 + 4;  // the header payload's first word
  const std::size_t free_list = 4 + 84 + 4 + 4 + 84 + 4 + 4 + 4 + 4 + 4;
  const std::size_t frame0 = free_list + 8 + 4;  // after the free atom record
  {  // a damaged first frame fails the later frames that need it, naming it
    auto bad = bytes;
    bad[frame0 + 56 + 4 + 20] = 7;  // X trailer of frame 0
    auto r = open_bytes(bad, "frame0.dcd");
    ASSERT_EQ(r->skip_frames(2).value(), 2u);
    auto b = FrameChunkBuilder::with_capacity(5, 1);
    auto n = r->read_chunk(1, b);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "parse error: dcd error: " + tmp_path("frame0.dcd").string() +
                                         ": frame 0: float record length mismatch");
  }
  struct Bad {
    std::size_t offset;
    std::int32_t value;
    const char* text;
  };
  const Bad bad_headers[] = {
      {words + 4 * 8, 5, "invalid DCD fixed atom count 5 for 5 atoms"},
      {words + 4 * 8, -1, "invalid DCD fixed atom count -1 for 5 atoms"},
      {free_list - 4, 12, "unexpected DCD free atom record length 12 for 2 free atoms"},
      {free_list + 4, 6, "DCD free atom number 6 is outside 1 to 5"},
      {free_list, 0, "DCD free atom number 0 is outside 1 to 5"},
      {free_list + 8, 9, "DCD free atom record length mismatch"},
  };
  for (const auto& c : bad_headers) {
    auto bad = bytes;
    std::memcpy(bad.data() + c.offset, &c.value, 4);
    const auto p = tmp_path("badfixed.dcd");
    write_file(p, bad);
    auto r = io_dcd_open(p.string());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), "parse error: dcd error: " + p.string() + ": " + c.text);
  }
}

// Frames read into a builder's triples target hold what records hold, in
// every byte order, marker width and fixed-atom layout, and in a chunk large
// enough to be written with streaming stores (an odd atom count, so frames
// start off the 16-byte grid); a target too small for the read is left alone.
TEST(Dcd, TriplesTargetHoldsTheFramesRecordsHold) {
  const auto same_frames = [](DcdReader& records, DcdReader& triples, std::size_t max) {
    const FrameChunk want = read_all(records, max);
    const std::size_t n = triples.n_atoms();
    std::vector<float> out(3 * n * max, -1.0f);
    auto b = FrameChunkBuilder::with_capacity(n, 0);
    b.target_triples(out.data(), n, max);
    ASSERT_EQ(triples.read_chunk(max, b).value(), want.n_frames);
    auto got = b.finish().value();
    EXPECT_TRUE(got.coords_in_triples);
    EXPECT_TRUE(got.coords.empty());
    EXPECT_EQ(got.boxes, want.boxes);
    EXPECT_EQ(got.steps, want.steps);
    for (std::size_t k = 0; k < want.n_frames * n; ++k) {
      ASSERT_EQ(out[3 * k], want.coords[k].x) << k;
      ASSERT_EQ(out[3 * k + 1], want.coords[k].y) << k;
      ASSERT_EQ(out[3 * k + 2], want.coords[k].z) << k;
    }
    if (want.n_frames < max) {
      EXPECT_EQ(out[3 * n * want.n_frames], -1.0f);  // nothing past the frames read
    }
  };
  struct Case {
    std::vector<int> free;
    int marker;
    bool big_endian;
  };
  for (const Case& c : {Case{{}, 4, false}, Case{{}, 8, true}, Case{{1, 4}, 4, true}}) {
    DcdSpec s;
    s.natoms = 5, s.frames = 4, s.header_frames = 4, s.cell_bytes = 48, s.cell_flag = true;
    s.free_atoms = c.free, s.marker = c.marker, s.big_endian = c.big_endian;
    s.istart = 10, s.nsavc = 5;
    const auto bytes = make_dcd(s);
    auto a = open_bytes(bytes, "triples_a.dcd");
    auto b = open_bytes(bytes, "triples_b.dcd");
    ASSERT_TRUE(a && b);
    SCOPED_TRACE(::testing::Message() << c.marker << " " << c.big_endian << " " << c.free.size());
    same_frames(*a, *b, 6);
  }

  auto p = tmp_path("triples_large.dcd");
  const std::size_t n = 3001, frames = 120;
  {
    auto w = io_dcd_create_writer(p.string(), n);
    ASSERT_TRUE(w);
    std::vector<float> xyz(3 * n);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t i = 0; i < xyz.size(); ++i) xyz[i] = float(f) * 100.0f + float(i) * 0.5f;
      ASSERT_TRUE(io_dcd_write_frame(**w, xyz, n, FrameBox::orthorhombic(50, 60, 70)));
    }
    ASSERT_TRUE(io_dcd_close_writer(**w));
  }
  auto a = io_dcd_open(p.string());
  auto b = io_dcd_open(p.string());
  ASSERT_TRUE(a && b);
  ASSERT_EQ((*a)->skip_frames(1).value(), 1u);
  ASSERT_EQ((*b)->skip_frames(1).value(), 1u);
  same_frames(**a, **b, frames - 1);

  // Room for fewer frames than asked: the records are filled as always.
  auto r = io_dcd_open(p.string());
  ASSERT_TRUE(r);
  std::vector<float> small(3 * n);
  auto builder = FrameChunkBuilder::with_capacity(n, 0);
  builder.target_triples(small.data(), n, 1);
  ASSERT_EQ((*r)->read_chunk(2, builder).value(), 2u);
  auto c = builder.finish().value();
  EXPECT_FALSE(c.coords_in_triples);
  ASSERT_EQ(c.coords.size(), 2 * n);
  EXPECT_EQ(c.coords[n + 1].x, 100.0f + 1.5f);
}

TEST(Dcd, WriterRoundTripAndHeaderCount) {
  auto p = tmp_path("written.dcd");
  const std::size_t n = 12;  // X records as long as a 48-byte cell
  std::vector<float> xyz(3 * n);
  for (std::size_t i = 0; i < xyz.size(); ++i) xyz[i] = static_cast<float>(i) * 0.5f - 3.0f;
  const FrameBox boxes[] = {FrameBox::none(), FrameBox::orthorhombic(30, 40, 50),
                            FrameBox::triclinic({30, 0, 0, 10, 40, 0, 5, 6, 50})};
  {
    auto w = io_dcd_create_writer(p.string(), n, 10);  // announces more than it writes
    ASSERT_TRUE(w);
    auto bad = io_dcd_write_frame(**w, std::span(xyz).first(27), 9, FrameBox::none());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "mismatch: frame atom count 9 does not match writer atom count 12");
    for (const auto& box : boxes) ASSERT_TRUE(io_dcd_write_frame(**w, xyz, n, box));
  }
  auto bytes = read_file(p);
  std::int32_t count;
  std::memcpy(&count, bytes.data() + 8, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(bytes.begin() + 96 + 4, bytes.begin() + 96 + 15), "KELM_MD_DCD");

  auto r = io_dcd_open(p.string());
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->has_unitcell());
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(3));
  auto c = read_all(**r);
  ASSERT_EQ(c.n_frames, 3u);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(c.coords[2 * n + i].x, xyz[3 * i]);
    EXPECT_EQ(c.coords[2 * n + i].z, xyz[3 * i + 2]);
  }
  EXPECT_TRUE(c.boxes[0].is_none());
  EXPECT_EQ(c.boxes[1], FrameBox::orthorhombic(30, 40, 50));
  ASSERT_EQ(c.boxes[2].tag(), FrameBox::Tag::Triclinic);
  auto got = c.boxes[2].values();
  const float want[9] = {30, 0, 0, 10, 40, 0, 5, 6, 50};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;

  // Flush settles the count while the writer stays open; no count announced gives 0.
  auto p2 = tmp_path("flushed.dcd");
  auto w2 = io_dcd_create_writer(p2.string(), 2, 0);
  ASSERT_TRUE(w2);
  EXPECT_EQ(read_file(p2).size(), 0u);  // still buffered
  ASSERT_TRUE(io_dcd_flush(**w2));
  auto b2 = read_file(p2);
  std::memcpy(&count, b2.data() + 8, 4);
  EXPECT_EQ(count, 0);
  const float two[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(io_dcd_write_frame(**w2, two, 2, FrameBox::none()));
  ASSERT_TRUE(io_dcd_flush(**w2));
  b2 = read_file(p2);
  std::memcpy(&count, b2.data() + 8, 4);
  EXPECT_EQ(count, 1);
}

TEST(Dcd, LargeFileReadsMappedAndAfterGrowth) {
  // Over 1 MiB: frames are converted straight from the mapped file; frames
  // appended after opening lie past the mapping and are read by copy.
  auto p = tmp_path("large.dcd");
  const std::size_t n = 3000;
  auto frame_xyz = [n](std::size_t f) {
    std::vector<float> xyz(3 * n);
    for (std::size_t i = 0; i < xyz.size(); ++i) xyz[i] = float(f) * 1000.0f + float(i) * 0.25f;
    return xyz;
  };
  auto w = io_dcd_create_writer(p.string(), n);
  ASSERT_TRUE(w);
  for (std::size_t f = 0; f < 30; ++f)
    ASSERT_TRUE(io_dcd_write_frame(**w, frame_xyz(f), n, FrameBox::orthorhombic(50, 60, 70)));
  ASSERT_TRUE(io_dcd_flush(**w));
  ASSERT_GT(fs::file_size(p), std::uintmax_t{1} << 20);
  auto r = io_dcd_open(p.string());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(30));
  for (std::size_t f = 30; f < 36; ++f)
    ASSERT_TRUE(io_dcd_write_frame(**w, frame_xyz(f), n, FrameBox::none()));
  ASSERT_TRUE(io_dcd_flush(**w));

  EXPECT_EQ((*r)->skip_frames(2).value(), 2u);
  auto c = read_all(**r, 100);
  ASSERT_EQ(c.n_frames, 34u);
  for (std::size_t k : {std::size_t{0}, std::size_t{27}, std::size_t{28}, std::size_t{33}}) {
    const auto want = frame_xyz(k + 2);
    for (std::size_t i : {std::size_t{0}, std::size_t{1234}, n - 1}) {
      EXPECT_EQ(c.coords[k * n + i].x, want[3 * i]);
      EXPECT_EQ(c.coords[k * n + i].z, want[3 * i + 2]);
    }
  }
  EXPECT_EQ(c.boxes[27], FrameBox::orthorhombic(50, 60, 70));
  EXPECT_TRUE(c.boxes[28].is_none());

  ASSERT_TRUE(io_dcd_rewind(**r));
  const std::uint32_t sel[] = {2999, 7};
  auto b = FrameChunkBuilder::with_capacity(2, 40);
  ASSERT_EQ((*r)->read_chunk_selected(40, sel, b).value(), 36u);
  auto s = b.finish().value();
  EXPECT_EQ(s.coords[2 * 35].y, frame_xyz(35)[3 * 2999 + 1]);
  EXPECT_EQ(s.coords[2 * 3 + 1].x, frame_xyz(3)[3 * 7]);

  // A copy cut inside the X record of frame 19 (from 0): 19 whole frames, told once.
  ASSERT_TRUE(io_dcd_flush(**w));
  auto bytes = read_file(p);
  const std::size_t head = 4 + 84 + 4 + 4 + 84 + 4 + 12;
  const std::size_t frame_bytes = 56 + 3 * (4 * n + 8);
  bytes.resize(head + 19 * frame_bytes + 56 + 100);
  auto q = tmp_path("large_cut.dcd");
  write_file(q, bytes);
  auto rc = io_dcd_open(q.string());
  ASSERT_TRUE(rc);
  std::vector<float> out(3 * n * 40);
  {
    sylo::core::ReadNoticeScope notices;
    EXPECT_EQ(io_dcd_read_into_buffer(**rc, 40, out).value(), 19u);
    EXPECT_EQ(notices.take(),
              std::vector<std::string>{sylo_test::cut_notice(
                  q.string(), 19,
                  "the file ends 156 bytes into its " + std::to_string(frame_bytes) +
                      "-byte frame, in its coordinates")});
  }
  ASSERT_TRUE(io_dcd_rewind(**rc));
  EXPECT_EQ(io_dcd_read_into_buffer(**rc, 19, out).value(), 19u);
  EXPECT_EQ(out[3 * (18 * n + 5) + 1], frame_xyz(18)[3 * 5 + 1]);
}
}  // namespace dcd_test
