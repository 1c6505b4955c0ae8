/*
 * Tests the XDR layer and the XTC and TRR codecs below the reader classes, working on status codes
 * and plain float arrays. Data is encoded into a byte vector or taken from a fixture, and the
 * codecs read it back through an XdrFile, so encoded blocks first go to a temporary file. A frame
 * is read in two steps, header then coordinates or body, and the second needs the atom count or
 * sizes found by the first. Many comparisons are exact to the bit, so a change in the order of
 * rounding shows up as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "xdr/trr_codec.hpp"
#include "xdr/xdr.hpp"
#include "xdr/xtc_codec.hpp"
#include "xtc_trr_test_util.hpp"

namespace xtc_codec_test {

namespace x = sylo::io::xdr;
using namespace xtc_trr_test;

TEST(XdrPrimitives, RoundTripAndLayout) {
  std::vector<unsigned char> buf;
  x::BufWriter w(buf);
  w.put_i32(-2);
  w.put_f32(1.5f);
  w.put_f64(-0.125);
  w.put_i64(-5);
  w.put_char(-3);
  w.put_uchar(200);
  w.put_string("abcde");
  w.put_opaque("\x01\x02", 2);
  // XDR pads items to multiples of 4 bytes: a char takes 4, "abcde" takes 4 for its length and 8
  // for its characters, and the two opaque bytes take 4 with no length. The total is 48.
  ASSERT_EQ(buf.size(), 4u + 4 + 8 + 8 + 4 + 4 + (4 + 8) + 4);
  EXPECT_EQ((std::vector<unsigned char>(buf.begin(), buf.begin() + 8)),
            (std::vector<unsigned char>{0xff, 0xff, 0xff, 0xfe, 0x3f, 0xc0, 0, 0}));
  x::BufReader r(buf);
  std::int32_t i;
  float f;
  double d;
  std::int64_t l;
  signed char c;
  unsigned char u;
  std::string s;
  unsigned char o[2];
  // XDR data carries no type marks, so the reads must follow the order of the writes exactly. The
  // chain stops at the first read that fails.
  ASSERT_TRUE(r.get_i32(i) && r.get_f32(f) && r.get_f64(d) && r.get_i64(l) && r.get_char(c) &&
              r.get_uchar(u) && r.get_string(s, 64) && r.get_opaque(o, 2));
  EXPECT_EQ(i, -2);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, -0.125);
  EXPECT_EQ(l, -5);
  EXPECT_EQ(c, -3);
  EXPECT_EQ(u, 200);
  EXPECT_EQ(s, "abcde");
  EXPECT_EQ(o[1], 2);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.get_i32(i));
  x::BufReader shortstr(std::span<const unsigned char>(buf).subspan(28, 8));
  EXPECT_FALSE(shortstr.get_string(s, 64));  // length says 5, only 4 bytes follow

  EXPECT_EQ(x::status_name(0), "ExdrOk");
  EXPECT_EQ(x::status_name(11), "ExdrEndOfFile");
  EXPECT_EQ(x::status_name(13), "ExdrNr");
  // Numbers outside the table of names, below 0 or above 13, come back as their decimal text.
  EXPECT_EQ(x::status_name(-1), "-1");
  EXPECT_EQ(x::status_name(14), "14");
}

// Decoding a GROMACS file and encoding it again gives GROMACS's bytes: the
// integer rounding, run lengths, atom swaps and bit widths all agree.
TEST(XtcCodec, ReencodingGromacsFilesIsByteIdentical) {
  for (const char* rel : {"engine/md.xtc", "peer/adk_oplsaa.xtc", "peer/cobrotoxin.xtc",
                          "peer/coordinates/test.xtc"}) {
    const std::string path = fixture(rel);
    if (path.empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
    SCOPED_TRACE(rel);
    const auto original = slurp(path);
    auto in = x::XdrFile::open(path, x::XdrFile::Mode::Read);
    ASSERT_TRUE(in);
    x::XtcCodec dec, enc;
    std::vector<unsigned char> again;
    std::vector<float> coords;
    for (;;) {
      x::XtcHeader h;
      const int st = dec.read_header(*in, h);
      // End of file is accepted only here, between frames. Any other status, or an end inside the
      // coordinates, fails the test.
      if (st == x::kEndOfFile) break;
      ASSERT_EQ(st, x::kOk);
      coords.resize(3 * static_cast<std::size_t>(h.natoms));
      float prec = 0;
      // Stride 3 and scale 1 give packed xyz in the file's own nm, which is what the encoder takes
      // back.
      ASSERT_EQ(dec.read_coords(*in, h.natoms, x::CoordOut{coords.data(), 3, 1.0f, false}, &prec),
                x::kOk);
      // The writer appends, so again grows frame by frame into a copy of the whole file.
      x::BufWriter w(again);
      w.put_i32(x::kXtcMagic);
      w.put_i32(h.natoms);
      w.put_i32(h.step);
      w.put_f32(h.time);
      w.put_f32_array(h.box, 9);
      // XTC keeps frames of up to nine atoms as plain floats without a precision. A negative prec
      // is replaced by 1000 so that the encoder is given a positive one.
      ASSERT_EQ(enc.encode_coords(h.natoms, coords.data(), prec < 0 ? 1000.0f : prec, again),
                x::kOk);
    }
    ASSERT_EQ(again.size(), original.size());
    EXPECT_TRUE(again == original);
  }
}

// The decoded floats of real files in Angstrom, as four-lane rows with w = 1
// and as plain xyz rows, hashed (FNV-1a over the bytes of every frame's
// first `needed` rows); the hashes were taken from the decoder before its
// arithmetic was reworked, so every coordinate stays bit for bit what it
// was. Partial decodes too (the first 3,341 atoms; atoms 20,001-30,000).
TEST(XtcCodec, DecodedCoordinatesKeepTheirBits) {
  struct Case {
    const char* rel;
    // stride is the number of floats per row. from is the first atom wanted and needed is an end
    // index, not a count; SIZE_MAX asks for everything to the end.
    std::size_t stride, from, needed, frames;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"engine/md.xtc", 4, 0, SIZE_MAX, 21, 0xaeb7d36c6c327036ull},
      {"peer/coordinates/test.xtc", 4, 0, SIZE_MAX, 5, 0xff972e3d2218a013ull},
      {"peer/cobrotoxin.xtc", 4, 0, SIZE_MAX, 3, 0xbb1e145974a70f7aull},
      {"peer/adk_oplsaa.xtc", 4, 0, SIZE_MAX, 10, 0x2d7e7d0d1172bdcbull},
      {"peer/adk_oplsaa.xtc", 4, 0, 3341, 10, 0xec69765f82e98e53ull},
      {"peer/adk_oplsaa.xtc", 3, 0, SIZE_MAX, 10, 0xd28ed7f042197267ull},
      {"peer/adk_oplsaa.xtc", 3, 20001, 30000, 10, 0x20a9e87fb5e20fbbull},
  };
  for (const Case& c : cases) {
    const std::string path = fixture(c.rel);
    if (path.empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
    SCOPED_TRACE(std::string(c.rel) + " stride " + std::to_string(c.stride) + " atoms " +
                 std::to_string(c.from) + "-" + std::to_string(c.needed));
    auto in = x::XdrFile::open(path, x::XdrFile::Mode::Read);
    ASSERT_TRUE(in);
    x::XtcCodec dec;
    std::vector<float> coords;
    std::uint64_t hash = 1469598103934665603ull;
    std::size_t frames = 0;
    // The loop ends on any status but kOk, so an error would look like the end of the file; the
    // frame count checked afterwards tells the two apart.
    for (x::XtcHeader h; dec.read_header(*in, h) == x::kOk; ++frames) {
      const auto n = static_cast<std::size_t>(h.natoms);
      // Clearing the array for each frame matters for partial decodes: rows the decoder leaves
      // unwritten then hash as zeros, not as values of the frame before.
      coords.assign(c.stride * n, 0.0f);
      ASSERT_EQ(dec.read_coords(
                    *in, h.natoms,
                    x::CoordOut{coords.data(), c.stride, 10.0f, c.stride == 4, c.needed, c.from}),
                x::kOk);
      const auto* bytes = reinterpret_cast<const unsigned char*>(coords.data());
      // Counts bytes, 4 per float. Stride 4 and 3341 atoms give 53,456 bytes per frame, with the w
      // lane included in the hash.
      for (std::size_t b = 0; b < 4 * c.stride * std::min(n, c.needed); ++b) {
        hash ^= bytes[b];
        hash *= 1099511628211ull;
      }
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(hash, c.hash);
  }
}

// Runs of small differences wider than 32 bits (atoms evenly spaced far
// apart), in frames whose large triples take the one-window path (narrow
// extent) and the general one (one far atom widens it).
TEST(XtcCodec, WideSmallDifferencesRoundTrip) {
  for (const bool far : {false, true}) {
    SCOPED_TRACE(far ? "wide extent" : "narrow extent");
    const int n = 30;
    std::vector<float> coords;
    // Neighbouring atoms are 0.6 nm apart on each axis, which is 600 grid steps at precision 1000.
    for (int a = 0; a < n; ++a)
      for (int k = 0; k < 3; ++k) coords.push_back(0.6f * static_cast<float>(a) + 0.1f * k);
    // Moves only the x of the first atom, to 4,000,000 grid steps, which widens the extent and
    // leaves the other spacings alone.
    if (far) coords[0] = 4000.0f;
    x::XtcCodec codec;
    std::vector<unsigned char> block;
    ASSERT_EQ(codec.encode_coords(n, coords.data(), 1000.0f, block), x::kOk);
    // Atom count, precision and the three minimum and three maximum integers take 32 bytes, and
    // the small index follows. Without this check the test could pass without reaching differences
    // wider than 32 bits.
    ASSERT_GT(static_cast<std::int32_t>(x::load_be32(block.data() + 32)), 32);  // small index
    TempDir tmp;
    spit(tmp.file("b"), block);
    auto f = x::XdrFile::open(tmp.file("b"), x::XdrFile::Mode::Read);
    std::vector<float> back(coords.size());
    ASSERT_EQ(codec.read_coords(*f, n, x::CoordOut{back.data(), 3, 1.0f, false}), x::kOk);
    // Rounding to the grid moves a value by up to 0.0005 nm at precision 1000; the rest of the
    // tolerance is for float rounding.
    for (std::size_t i = 0; i < coords.size(); ++i) ASSERT_NEAR(back[i], coords[i], 0.0006f) << i;
  }
}

// Leaving the atoms before a selection unwritten changes none of the atoms
// after it, and nothing before it is touched.
TEST(XtcCodec, AtomsBeforeTheFirstWantedAreLeftAlone) {
  const std::string path = fixture("peer/adk_oplsaa.xtc");
  if (path.empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  // The file is opened twice so that each decoder has its own position and both read the same
  // first frame.
  auto a = x::XdrFile::open(path, x::XdrFile::Mode::Read),
       b = x::XdrFile::open(path, x::XdrFile::Mode::Read);
  ASSERT_TRUE(a && b);
  x::XtcCodec da, db;
  x::XtcHeader ha, hb;
  ASSERT_EQ(da.read_header(*a, ha), x::kOk);
  ASSERT_EQ(db.read_header(*b, hb), x::kOk);
  const auto n = static_cast<std::size_t>(ha.natoms);
  const std::size_t from = n - 3341, upto = n - 1000;
  // The -7 fill marks places that were never written, so the loop below can tell that the atoms
  // before from were left alone.
  std::vector<float> whole(3 * n), part(3 * n, -7.0f);
  ASSERT_EQ(da.read_coords(*a, ha.natoms, x::CoordOut{whole.data(), 3, 1.0f, false}), x::kOk);
  // The last two fields are the end and then the start of the wanted range, in that order. The
  // range covers 2341 atoms.
  ASSERT_EQ(db.read_coords(*b, hb.natoms, x::CoordOut{part.data(), 3, 1.0f, false, upto, from}),
            x::kOk);
  for (std::size_t k = 0; k < 3 * from; ++k) ASSERT_EQ(part[k], -7.0f);
  for (std::size_t k = 3 * from; k < 3 * upto; ++k) ASSERT_EQ(part[k], whole[k]);
}

// Encoder and decoder agree on every integer, across precisions and layouts
// that exercise small and large alphabets and the wide-size branch.
TEST(XtcCodec, IntegerGridRoundTrip) {
  // span limits the jumps and step the moves between them, both in nm; precision is the number of
  // grid steps per nm.
  struct Case {
    int n;
    float span, step, precision;
  };
  // The row with span 2e5 can stretch over 4e8 grid steps, more than 24 bits but still inside a
  // 32-bit integer. The row with span 0 puts each atom at the origin, so its extent is zero.
  const Case cases[] = {
      {10, 1.0f, 0.0f, 1000.0f},    {300, 5.0f, 0.1f, 1000.0f}, {300, 5.0f, 0.1f, 1e6f},
      {1000, 0.05f, 0.0f, 1000.0f}, {200, 3e4f, 0.0f, 100.0f},  {64, 2e5f, 0.0f, 1000.0f},
      {100, 0.0f, 0.0f, 1000.0f},   {500, 40.0f, 0.15f, 10.0f}, {257, 1.0f, 0.003f, 1e5f},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.n << " atoms, span " << c.span << ", precision " << c.precision);
    // Molecule-like chains: a random walk with some jumps, so runs form and break.
    std::vector<float> coords(3 * static_cast<std::size_t>(c.n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    float p[3] = {0, 0, 0};
    for (int a = 0; a < c.n; ++a) {
      for (int k = 0; k < 3; ++k) {
        // Atoms 0, 7, 14 and so on jump to a new place, and the ones between take small steps from
        // their predecessor.
        if (a % 7 == 0)
          p[k] = c.span * u(rng);
        else
          p[k] += c.step * u(rng);
        coords[3 * a + k] = p[k];
      }
    }
    x::XtcCodec codec;
    std::vector<unsigned char> block;
    ASSERT_EQ(codec.encode_coords(c.n, coords.data(), c.precision, block), x::kOk);
    TempDir tmp;
    spit(tmp.file("b"), block);
    auto f = x::XdrFile::open(tmp.file("b"), x::XdrFile::Mode::Read);
    std::vector<float> back(coords.size());
    ASSERT_EQ(codec.read_coords(*f, c.n, x::CoordOut{back.data(), 3, 1.0f, false}), x::kOk);
    for (std::size_t i = 0; i < coords.size(); ++i) {
      // The grid point GROMACS picks: float product, half away from zero.
      const float scaled = coords[i] * c.precision;
      // Half is added in double, the sum is narrowed to float, and the cast below cuts off the
      // fraction. A scaled value of -2.5 becomes -3.
      const float lf = coords[i] >= 0 ? static_cast<float>(static_cast<double>(scaled) + 0.5)
                                      : static_cast<float>(static_cast<double>(scaled) - 0.5);
      const auto q = static_cast<std::int32_t>(lf);
      // The expected value multiplies by the reciprocal rounded to float, as a division could
      // differ in the last bit and the comparison is exact.
      const float want = static_cast<float>(q) * static_cast<float>(1.0 / c.precision);
      ASSERT_EQ(back[i], want) << i;
    }
  }
}

// The status a read reports depends on where the data ran out: end of file
// only when no byte of a further frame exists.
TEST(XdrCodecs, StatusOfCutFrames) {
  if (fixture("engine/md.xtc").empty()) GTEST_SKIP() << "fixture folder absent (SYLO_FIXTURES)";
  TempDir tmp;
  const auto xtc = slurp(fixture("engine/md.xtc"));
  const auto trr = slurp(fixture("engine/md.trr"));
  // Writes the first cut bytes to a file and returns the status of the first step that fails,
  // header or coordinates.
  auto xtc_status = [&](std::size_t cut) {
    spit(tmp.file("c"),
         std::vector<unsigned char>(xtc.begin(), xtc.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto f = x::XdrFile::open(tmp.file("c"), x::XdrFile::Mode::Read);
    x::XtcCodec codec;
    x::XtcHeader h;
    std::vector<float> c(3 * 1044);
    const int st = codec.read_header(*f, h);
    if (st != x::kOk) return st;
    return codec.read_coords(*f, h.natoms, x::CoordOut{c.data(), 3, 1.0f, false});
  };
  // The header takes 52 bytes: magic, atom count and step up to 12, then time up to 16 and the box
  // up to 52. So 14 ends in the time, 40 in the box, and cuts from 52 on in the coordinates. At 2
  // there is already a byte, so it is not end of file.
  const std::pair<std::size_t, int> xtc_cases[] = {
      {0, x::kEndOfFile}, {2, x::kInt},  {10, x::kInt},  {14, x::kFloat}, {40, x::kFloat},
      {52, x::k3dx},      {60, x::k3dx}, {100, x::k3dx}, {2000, x::k3dx},
  };
  for (auto [cut, want] : xtc_cases) EXPECT_EQ(xtc_status(cut), want) << "xtc cut at " << cut;

  auto trr_status = [&](std::size_t cut, float* v) {
    spit(tmp.file("c"),
         std::vector<unsigned char>(trr.begin(), trr.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto f = x::XdrFile::open(tmp.file("c"), x::XdrFile::Mode::Read);
    x::TrrHeader h;
    const int st = x::trr_read_header(*f, h);
    if (st != x::kOk) return st;
    std::vector<float> xs(3 * 1044), fs(3 * 1044);
    float box[9];
    return x::trr_read_body(*f, h, box, xs.data(), v, fs.data());
  };
  std::vector<float> v(3 * 1044, 0.0f);
  // Magic and tag length end at 8, the string at 24, the 13 integers at 76, time and lambda at 84
  // and the box at 120. So 10 ends in the string's own length, 74 in the last integer, 78 in the
  // time and 90 in the box.
  const std::pair<std::size_t, int> trr_cases[] = {
      {0, x::kEndOfFile}, {3, x::kInt},  {6, x::kInt},    {10, x::kString}, {20, x::kString},
      {30, x::kInt},      {74, x::kInt}, {78, x::kFloat}, {90, x::kFloat},  {20000, x::kFloat},
  };
  for (auto [cut, want] : trr_cases)
    EXPECT_EQ(trr_status(cut, v.data()), want) << "trr cut at " << cut;
  EXPECT_EQ(trr_status(trr.size(), v.data()), x::kOk);

  // A block the frame lacks leaves its place as it was.
  std::vector<unsigned char> bytes;
  x::BufWriter w(bytes);
  w.put_i32(1993);
  w.put_i32(13);
  w.put_string("GMX_trn_file");
  for (std::int32_t s : {0, 0, 36, 0, 0, 0, 0, 12, 0, 0, 1, 0, 0}) w.put_i32(s);
  // Time and lambda, nine box values and the position of one atom; the header above gives
  // velocities and forces a size of 0.
  for (int k = 0; k < 2 + 9 + 3; ++k) w.put_f32(1.0f);
  spit(tmp.file("one.trr"), bytes);
  auto f = x::XdrFile::open(tmp.file("one.trr"), x::XdrFile::Mode::Read);
  x::TrrHeader h;
  ASSERT_EQ(x::trr_read_header(*f, h), x::kOk);
  float box[9], xs[3], vs[3] = {7, 7, 7};
  // A null pointer is passed for the forces, which this frame does not have. vs is a real array,
  // so the check below can see that its 7s are not overwritten.
  ASSERT_EQ(x::trr_read_body(*f, h, box, xs, vs, nullptr), x::kOk);
  EXPECT_EQ(vs[0], 7.0f);
  EXPECT_EQ(xs[2], 1.0f);
}
}  // namespace xtc_codec_test
