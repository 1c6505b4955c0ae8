/*
 * Checks the H5MD reader and writer on three kinds of files: fixtures, files made by the library's
 * own writer, and small ones that RawFile builds with raw HDF5 calls. A test builds or damages a
 * file under the scratch folder, opens it through io_h5md_open and compares frames, units, boxes
 * and error texts. Raw HDF5 calls are made with hdf5_mutex held, and a RawFile must be destroyed
 * before its file is opened, as its destructor closes it. The last tests change bytes in good
 * files and expect a described error or a normal read, so their offsets depend on the HDF5 file
 * format and on how the files are written.
 */
#include "sylo/io/h5md.hpp"

#include <gtest/gtest.h>

#include "sylo/testing/support.hpp"
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

namespace h5md_test {

namespace fs = std::filesystem;
using namespace sylo::io;
using sylo::core::FrameChunk;
using sylo::core::FrameSource;

namespace {

using sylo::testing::fixtures_dir;

// One private scratch folder per test program, removed when it ends.
fs::path tmp_dir() {
  static sylo::testing::TempDir dir("sylo_h5md");
  return dir.path;
}

fs::path tmp_path(const std::string& name) { return tmp_dir() / name; }

// Reads with a single call, so it covers a trajectory of up to 64 frames; the files passed to it
// hold fewer. extras asks for velocities and forces, which the builder leaves out unless told.
FrameChunk read_all(FrameSource& r, bool extras = true) {
  auto b = FrameChunkBuilder::with_capacity(r.n_atoms(), 64);
  b.include_velocities = extras;
  b.include_forces = extras;
  auto n = r.read_chunk(64, b);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
  auto c = b.finish();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return std::move(*c);
}

// Builds small H5MD files with raw library calls.
class RawFile {
 public:
  // latest: the newest file format HDF5 1.10 writes (other chunk indexes).
  explicit RawFile(const fs::path& p, bool latest = false) {
    // Each method takes the shared HDF5 mutex for its own raw calls only and lets it go on return,
    // so a test can call several in a row.
    std::lock_guard lock(hdf5_mutex());
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    if (latest) H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    // Truncates a file left under the same name, so a name can be used again.
    id_ = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
  }
  ~RawFile() {
    // The file is complete only after this close, which is why the tests keep a RawFile in an
    // inner block and open the path after it.
    std::lock_guard lock(hdf5_mutex());
    H5Fclose(id_);
  }
  // Float dataset of the given shape (dims empty: scalar), values cycling 1, 2, 3, ...
  void dataset(const std::string& path, std::vector<hsize_t> dims, const char* unit = nullptr,
               std::vector<float> values = {}) {
    std::lock_guard lock(hdf5_mutex());
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    // Creates the groups on the way, so a path such as /particles/system/position/value needs no
    // group calls of its own.
    H5Pset_create_intermediate_group(lcpl, 1);
    hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                               : H5Screate_simple(int(dims.size()), dims.data(), nullptr);
    hid_t ds = H5Dcreate2(id_, path.c_str(), H5T_IEEE_F32LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
    // Starting at 1 makes a scalar (no dimensions) hold one value; a dimension of 0 gives none.
    std::size_t n = 1;
    for (auto d : dims) n *= d;
    // The cycle is seven long: element 7 is 1 again. Values that are passed in must fill the whole
    // shape, because the write below reads n floats from them.
    if (values.empty())
      for (std::size_t i = 0; i < n; ++i) values.push_back(float(i % 7 + 1));
    // With a zero dimension the dataset exists but gets no data, which is how the tests make an
    // empty box or position series.
    if (n > 0) H5Dwrite(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    if (unit) {
      hid_t t = H5Tcopy(H5T_C_S1);
      H5Tset_size(t, H5T_VARIABLE);
      H5Tset_cset(t, H5T_CSET_UTF8);
      hid_t as = H5Screate(H5S_SCALAR);
      hid_t a = H5Acreate2(ds, "unit", t, as, H5P_DEFAULT, H5P_DEFAULT);
      // For a variable-length string HDF5 wants the address of the char pointer, not the text
      // itself.
      H5Awrite(a, t, &unit);
      H5Aclose(a), H5Sclose(as), H5Tclose(t);
    }
    H5Dclose(ds), H5Sclose(space), H5Pclose(lcpl);
  }
  // Positions of `frames` frames stored one frame per chunk through
  // shuffle, deflate and Fletcher-32, as compressed H5MD files are.
  // extent: a larger frame count set after writing, the rest never written.
  void filtered_positions(hsize_t frames, hsize_t atoms, bool filters = true, hsize_t extent = 0) {
    std::lock_guard lock(hdf5_mutex());
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    // The frame count can grow without limit, which HDF5 allows for chunked datasets only; a chunk
    // is one frame of all atoms.
    const hsize_t dims[3] = {frames, atoms, 3}, max[3] = {H5S_UNLIMITED, atoms, 3},
                  chunk[3] = {1, atoms, 3};
    hid_t space = H5Screate_simple(3, dims, max);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 3, chunk);
    if (filters) {
      // Filters run in the order they are set when writing, so the checksum covers the compressed
      // bytes. The same order numbers the bits of a chunk's filter mask: shuffle 0, deflate 1,
      // Fletcher-32 2. DamagedFilteredChunksFailCleanly sets those bits.
      H5Pset_shuffle(dcpl);
      H5Pset_deflate(dcpl, 6);
      H5Pset_fletcher32(dcpl);
    }
    hid_t ds = H5Dcreate2(id_, kPosition, H5T_IEEE_F32LE, space, lcpl, dcpl, H5P_DEFAULT);
    std::vector<float> values(frames * atoms * 3);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i % 7 + 1);
    H5Dwrite(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    const hsize_t grown[3] = {extent, atoms, 3};
    // Only ever grows the dataset. With 3 frames written and an extent of 500, frames 3 to 499 are
    // in the shape but have no stored chunk.
    if (extent > frames) H5Dset_extent(ds, grown);
    H5Dclose(ds), H5Pclose(dcpl), H5Sclose(space), H5Pclose(lcpl);
  }
  // Integer steps: a 1-D dataset, or (scalar) a fixed interval with an
  // optional offset attribute.
  void steps(const std::string& path, std::vector<std::int64_t> values, bool scalar = false,
             std::optional<std::int64_t> offset = std::nullopt) {
    std::lock_guard lock(hdf5_mutex());
    hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(lcpl, 1);
    const hsize_t n = values.size();
    // For a scalar only values[0] is written, and it is the interval between frames. The optional
    // offset is the step of the first one.
    hid_t space = scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr);
    hid_t ds = H5Dcreate2(id_, path.c_str(), H5T_STD_I64LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(ds, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    if (offset) {
      hid_t as = H5Screate(H5S_SCALAR);
      hid_t a = H5Acreate2(ds, "offset", H5T_STD_I64LE, as, H5P_DEFAULT, H5P_DEFAULT);
      H5Awrite(a, H5T_NATIVE_INT64, &*offset);
      H5Aclose(a), H5Sclose(as);
    }
    H5Dclose(ds), H5Sclose(space), H5Pclose(lcpl);
  }
  hid_t id() const { return id_; }

 private:
  static constexpr const char* kPosition = "/particles/system/position/value";
  hid_t id_ = -1;
};

constexpr const char* kPos = "/particles/system/position/value";

TrajResult<std::unique_ptr<H5mdReader>> open(const fs::path& p) { return io_h5md_open(p.string()); }

// Turns the row vectors a, b, c into three lengths and three angles in degrees, in the order
// (b,c), (a,c), (a,b), so that a box can be compared with a file's cell parameters. Sums are
// formed in double to keep float rounding out of the angles.
std::array<double, 6> box_params(const FrameBox& box) {
  auto m = box.values();
  auto dot = [&](int r, int s) {
    return double(m[r * 3]) * m[s * 3] + double(m[r * 3 + 1]) * m[s * 3 + 1] +
           double(m[r * 3 + 2]) * m[s * 3 + 2];
  };
  auto len = [&](int r) { return std::sqrt(dot(r, r)); };
  auto ang = [&](int r, int s) { return std::acos(dot(r, s) / (len(r) * len(s))) * 180.0 / M_PI; };
  return {len(0), len(1), len(2), ang(1, 2), ang(0, 2), ang(0, 1)};
}

}  // namespace

TEST(H5md, PeerFixturesMatchReference) {
  auto small = fixtures_dir() / "peer/coordinates/test.h5md";
  auto cobro = fixtures_dir() / "peer/cobrotoxin.h5md";
  // Both fixtures are needed; when either is absent the whole test is skipped.
  if (!fs::exists(small) || !fs::exists(cobro)) GTEST_SKIP() << "fixtures folder absent";
  {
    auto r = open(small);
    ASSERT_TRUE(r) << r.error().to_string();
    // The group is not called "system": the reader has to find it among the particle groups.
    EXPECT_EQ((*r)->particles_group(), "/particles/trajectory");
    EXPECT_EQ((*r)->n_atoms(), 5u);
    EXPECT_EQ((*r)->n_frames_hint(), std::optional<std::size_t>(5));
    auto c = read_all(**r);
    ASSERT_EQ(c.n_frames, 5u);
    ASSERT_TRUE(c.time_ps && c.velocities && c.forces);
    for (std::size_t f = 0; f < 5; ++f) {
      // Values in this fixture double from frame to frame: for frame 4, m is 16 and the last
      // atom's x is 12 * 16 = 192.
      const float m = float(1 << f);
      // coords is one flat array, frame after frame: atom a of frame f is at f * 5 + a.
      EXPECT_EQ(c.coords[f * 5 + 4].x, 12 * m);
      EXPECT_EQ(c.coords[f * 5 + 4].z, 14 * m);
      EXPECT_EQ((*c.time_ps)[f], float(f));
      // Velocities in Å/ps as stored; forces stored per Å become per nm.
      EXPECT_FLOAT_EQ((*c.velocities)[f * 5].y, 0.1f * m);
      EXPECT_FLOAT_EQ((*c.forces)[f * 5].z, 0.2f * m);
      ASSERT_EQ(c.boxes[f].tag(), FrameBox::Tag::Triclinic);
      auto p = box_params(c.boxes[f]);
      // The cell changes with the frame too: lengths by 1 and angles by 0.1 degrees, so frame 2
      // has 83.1 for a and 75.2 for the first angle.
      const double expect[6] = {81.1 + f,       82.2 + f,       83.3 + f,
                                75.0 + 0.1 * f, 80.0 + 0.1 * f, 85.0 + 0.1 * f};
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(p[i], expect[i], 2e-3);
    }
  }
  {
    auto r = open(cobro);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->n_atoms(), 19385u);
    auto c = read_all(**r);
    ASSERT_EQ(c.n_frames, 3u);
    const std::size_t N = 19385;
    EXPECT_NEAR(c.coords[0].x, 32.309906f, 1e-4);
    EXPECT_NEAR(c.coords[0].y, 13.777980f, 1e-4);
    // The last atom of the last of three frames.
    EXPECT_NEAR(c.coords[2 * N + N - 1].z, 29.455490f, 1e-4);
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0, 50, 100}));
    EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(52.763f, 52.763f, 52.763f));
    EXPECT_NEAR(c.boxes[2].values()[2], 52.839809f, 1e-4);
    // Index N is the first atom of frame 1.
    EXPECT_NEAR((*c.velocities)[N].y, -4.3999834f, 1e-5);  // nm/ps -> Å/ps
    EXPECT_NEAR((*c.forces)[0].y, -1552.2850f, 1e-2);      // kJ/mol/nm as stored
  }
}

TEST(H5md, WriterLayoutAndRoundTrip) {
  auto p = tmp_path("out.h5md");
  const std::size_t N = 4;
  std::vector<Float3> xyz(N), vel(N), frc(N);
  for (std::size_t i = 0; i < N; ++i) {
    xyz[i] = {float(i) + 0.5f, -float(i), 2.0f * float(i)};
    vel[i] = {1.0f, 2.0f, float(i)};
    frc[i] = {100.0f, -50.0f, float(i)};
  }
  {
    // Zero atoms are refused before a file is created, as the next check shows.
    ASSERT_FALSE(io_h5md_create_writer(tmp_path("none.h5md").string(), 0));
    EXPECT_FALSE(fs::exists(tmp_path("none.h5md")));
    auto w = io_h5md_create_writer(p.string(), N);
    ASSERT_TRUE(w) << w.error().to_string();
    auto bad = io_h5md_write_frame(**w, std::span(xyz).first(3), FrameBox::none(), 0, std::nullopt,
                                   {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "mismatch: coordinate atom count 3 does not match writer atom count 4");
    // 1 << 63 is one more than the largest signed 64-bit value, in which steps are stored.
    auto big = io_h5md_write_frame(**w, xyz, FrameBox::none(), std::uint64_t{1} << 63, std::nullopt,
                                   {}, {});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(), "invalid: H5MD step does not fit in i64");
    // One box per frame. Plain, absent and triclinic boxes share a single dataset of 3 x 3
    // matrices, so on reading each kind has to be told from its numbers.
    const FrameBox boxes[] = {FrameBox::orthorhombic(30, 40, 50), FrameBox::none(),
                              FrameBox::triclinic({30, 0, 0, 10, 40, 0, 5, 6, 50}),
                              FrameBox::orthorhombic(30, 40, 50),
                              FrameBox::orthorhombic(31, 41, 51)};
    for (std::size_t f = 0; f < 5; ++f) {
      std::optional<std::span<const Float3>> v, fo;
      // Only frames 1 and 3 have velocities and forces, so those series end up shorter than the
      // positions and are tied to them by step.
      if (f == 1 || f == 3) v = vel, fo = frc;
      // Frame 2 has no time; the others are at 0, 0.5, 1.5 and 2 ps.
      std::optional<float> t = f == 2 ? std::nullopt : std::optional<float>(0.5f * float(f));
      ASSERT_TRUE(io_h5md_write_frame(**w, xyz, boxes[f], 250 * f, t, v, fo));
    }
    // Times never go back: refused, and nothing written.
    auto back = io_h5md_write_frame(**w, xyz, boxes[0], 2000, 1.0f, {}, {});
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().to_string(),
              "invalid: H5MD frame time 1 ps goes back on the 2 ps of the frame before: the times "
              "of an H5MD file never go back");
    ASSERT_TRUE(io_h5md_flush(**w));
  }
  {
    auto r = open(p);
    ASSERT_TRUE(r) << r.error().to_string();
    auto c = read_all(**r);
    ASSERT_EQ(c.n_frames, 5u);
    // A frame without a time takes the time before it.
    EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 0.5f, 0.5f, 1.5f, 2.0f}));
    for (std::size_t i = 0; i < N; ++i) {
      EXPECT_FLOAT_EQ(c.coords[4 * N + i].x, xyz[i].x);
      EXPECT_FLOAT_EQ(c.coords[4 * N + i].y, xyz[i].y);
      EXPECT_FLOAT_EQ((*c.velocities)[3 * N + i].z, vel[i].z);
      EXPECT_FLOAT_EQ((*c.forces)[N + i].x, frc[i].x);
      // Frames written without velocities read as NaN rows.
      EXPECT_TRUE(std::isnan((*c.velocities)[2 * N + i].x));
      // Frame 0 came before the first velocities were written, so a missing row at the start has
      // to read as NaN as well.
      EXPECT_TRUE(std::isnan((*c.velocities)[i].y));
    }
    EXPECT_EQ(c.boxes[0], FrameBox::orthorhombic(30, 40, 50));
    EXPECT_TRUE(c.boxes[1].is_none());  // the fill row reads as no box, not a zero box
    ASSERT_EQ(c.boxes[2].tag(), FrameBox::Tag::Triclinic);
    EXPECT_NEAR(c.boxes[2].values()[7], 6.0f, 1e-5);
    // Stored as a full matrix, yet a cell with only a diagonal comes back as orthorhombic.
    ASSERT_EQ(c.boxes[4].tag(), FrameBox::Tag::Orthorhombic);
    EXPECT_FLOAT_EQ(c.boxes[4].values()[0], 31.0f);
    EXPECT_FLOAT_EQ(c.boxes[4].values()[2], 51.0f);
    // The velocity series holds frames 1 and 3 only: frame 4 has none (NaN).
    EXPECT_TRUE(sylo::core::rows_missing(std::span<const Float3>(*c.velocities).subspan(4 * N, N)));
  }
  // Layout as stored.
  std::lock_guard lock(hdf5_mutex());
  // From here on the file is read with raw calls under the lock; the writer and the reader ended
  // with their blocks above.
  hid_t f = H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  for (const char* link : {"/particles/system/position/step", "/particles/system/position/time"}) {
    H5L_info_t li{};
    ASSERT_GE(H5Lget_info(f, link, &li, H5P_DEFAULT), 0);
    EXPECT_EQ(li.type, H5L_TYPE_HARD);
    H5O_info_t oi{};
    ASSERT_GE(H5Oget_info_by_name(f, link, &oi, H5P_DEFAULT), 0);
    // A link count of 2 on a hard link means that one dataset stands under two paths, so steps and
    // times are stored once and shared, not copied.
    EXPECT_EQ(oi.rc, 2u) << link;
  }
  // Gives three numbers per dimension: size, maximum and chunk. Positions are {5, U, 1, N, N, N,
  // 3, 3, 3}: five frames, open-ended, one frame to a chunk.
  auto shape_chunk = [&](const char* path) {
    hid_t ds = H5Dopen2(f, path, H5P_DEFAULT);
    hid_t sp = H5Dget_space(ds);
    hsize_t d[3] = {}, m[3] = {}, c[3] = {};
    int rank = H5Sget_simple_extent_dims(sp, d, m);
    hid_t pl = H5Dget_create_plist(ds);
    H5Pget_chunk(pl, 3, c);
    H5Pclose(pl), H5Sclose(sp), H5Dclose(ds);
    std::vector<hsize_t> out;
    for (int i = 0; i < rank; ++i) out.insert(out.end(), {d[i], m[i], c[i]});
    return out;
  };
  const hsize_t U = H5S_UNLIMITED;
  EXPECT_EQ(shape_chunk(kPos), (std::vector<hsize_t>{5, U, 1, N, N, N, 3, 3, 3}));
  EXPECT_EQ(shape_chunk("/particles/system/box/edges/value"),
            (std::vector<hsize_t>{5, U, 1, 3, 3, 3, 3, 3, 3}));
  // Velocities at the steps of the frames that have them (1 and 3).
  EXPECT_EQ(shape_chunk("/particles/system/velocity/value"),
            (std::vector<hsize_t>{2, U, 1, N, N, N, 3, 3, 3}));
  EXPECT_EQ(shape_chunk("/particles/system/velocity/step"), (std::vector<hsize_t>{2, U, 1}));
  EXPECT_EQ(shape_chunk("/particles/system/box/edges/step"), (std::vector<hsize_t>{5, U, 1}));
  auto text_attr = [&](const char* obj, const char* name) {
    hid_t o = H5Oopen(f, obj, H5P_DEFAULT);
    hid_t a = H5Aopen(o, name, H5P_DEFAULT);
    hid_t t = H5Aget_type(a);
    std::string s;
    // For a string of another type s stays empty, so the comparisons below check the
    // variable-length UTF-8 type together with the text.
    if (H5Tis_variable_str(t) > 0 && H5Tget_cset(t) == H5T_CSET_UTF8) {
      char* v = nullptr;
      H5Aread(a, t, &v);
      s = v;
      hid_t sp = H5Aget_space(a);
      // The library allocated the text. It is given back only after it has been copied into s.
      H5Dvlen_reclaim(t, sp, H5P_DEFAULT, &v);
      H5Sclose(sp);
    }
    H5Tclose(t), H5Aclose(a), H5Oclose(o);
    return s;
  };
  EXPECT_EQ(text_attr(kPos, "unit"), "nm");
  EXPECT_EQ(text_attr("/particles/system/velocity/value", "unit"), "nm ps-1");
  EXPECT_EQ(text_attr("/particles/system/force/value", "unit"), "kJ mol-1 nm-1");
  EXPECT_EQ(text_attr("/particles/system/box/edges/time", "unit"), "ps");
  EXPECT_EQ(text_attr("/h5md/creator", "name"), "kelm-md");
  EXPECT_EQ(text_attr("/h5md/creator", "version"), "0.4.29");
  EXPECT_EQ(text_attr("/h5md/modules/units", "system"), "SI");
  // Stored in nm: the first box is diag(3, 4, 5).
  hid_t ds = H5Dopen2(f, "/particles/system/box/edges/value", H5P_DEFAULT);
  // Five frames of nine matrix elements.
  std::vector<float> m(45);
  H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.data());
  H5Dclose(ds);
  EXPECT_EQ(std::vector<float>(m.begin(), m.begin() + 9),
            (std::vector<float>{3, 0, 0, 0, 4, 0, 0, 0, 5}));
  H5Fclose(f);
}

TEST(H5md, NoBoxFramesAndSkip) {
  auto p = tmp_path("nobox.h5md");
  {
    auto w = io_h5md_create_writer(p.string(), 2);
    ASSERT_TRUE(w);
    const Float3 xyz[2] = {{1, 2, 3}, {4, 5, 6}};
    for (int f = 0; f < 10; ++f)
      ASSERT_TRUE(io_h5md_write_frame(**w, xyz, FrameBox::none(), f, std::nullopt, {}, {}));
  }
  auto r = open(p);
  ASSERT_TRUE(r);
  // A writer that was given no box in any frame leaves a file that the reader takes as having no
  // box layout.
  EXPECT_EQ((*r)->box_layout(), H5mdBoxLayout::None);
  EXPECT_EQ((*r)->skip_frames(4).value(), 4u);
  auto b = FrameChunkBuilder::with_capacity(2, 1);
  ASSERT_EQ((*r)->read_chunk(0, b).value(), 1u);  // 0 reads one frame
  auto c = b.finish().value();
  EXPECT_TRUE(c.boxes[0].is_none());
  // No frame in this file was given a time, so the step stands in for it and frame 4 reads as 4.
  // In WriterLayoutAndRoundTrip, where a timed frame came before, the untimed one repeats that
  // time.
  EXPECT_EQ((*c.time_ps)[0], 4.0f);
  // Four frames were skipped and one read, so five of the ten are left.
  EXPECT_EQ((*r)->skip_frames(1000).value(), 5u);
  EXPECT_EQ((*r)->read_chunk(3, b).value(), 0u);
  // The same atom twice: both places of the chunk must hold atom 1.
  const std::uint32_t sel[] = {1, 1};
  ASSERT_TRUE((*r)->rewind());
  ASSERT_EQ((*r)->read_chunk_selected(2, sel, b).value(), 2u);
  auto s = b.finish().value();
  EXPECT_EQ(s.coords[1], (sylo::core::Float4{4, 5, 6, 1}));
}

TEST(H5md, BoxLayoutsTimesAndUnits) {
  struct Case {
    const char* name;
    std::vector<hsize_t> box_dims;
    // Picks the path: a static box is a dataset at box/edges itself, other boxes lie in
    // box/edges/value. It matters for a 3 x 3 shape, which could be one matrix or three rows of
    // edge lengths. In edges/value with three position frames it is read as rows, at box/edges as
    // a matrix.
    bool static_box;
    const char* unit;
    H5mdBoxLayout layout;
    std::vector<float> values = {};  // empty: values cycling 1..7
  };
  // Right-handed cells: the cycling values make left-handed ones, which are refused.
  const std::vector<float> cell = {30, 0, 0, 5, 28, 0, 4, 6, 25};
  // Two matrices for three position frames, so the last frame is left without a box.
  std::vector<float> two_cells = cell;
  two_cells.insert(two_cells.end(), {31, 0, 0, 5, 29, 0, 4, 6, 26});
  const Case cases[] = {
      {"vector", {3}, false, "nm", H5mdBoxLayout::Vector},
      {"static_vector", {3}, true, "nm", H5mdBoxLayout::Vector},
      {"static_matrix", {3, 3}, true, "Å", H5mdBoxLayout::Matrix, cell},
      {"three_rows", {3, 3}, false, "NM", H5mdBoxLayout::VectorSeries},  // 3 frames: one row each
      {"matrix_series", {2, 3, 3}, false, nullptr, H5mdBoxLayout::MatrixSeries, two_cells},
      {"empty", {0, 3}, false, nullptr, H5mdBoxLayout::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = tmp_path(std::string(c.name) + ".h5md");
    {
      RawFile f(p);
      // Positions have no unit and no time: they are taken as nm, and the chunk has no times at
      // all.
      f.dataset(kPos, {3, 2, 3});
      const std::string box =
          c.static_box ? "/particles/system/box/edges" : "/particles/system/box/edges/value";
      f.dataset(box, c.box_dims, c.unit, c.values);
    }
    auto r = open(p);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->box_layout(), c.layout);
    auto ch = read_all(**r, false);
    ASSERT_EQ(ch.n_frames, 3u);
    EXPECT_FALSE(ch.time_ps);
    EXPECT_EQ(ch.coords[0].x, 10.0f);  // positions default to nm
    switch (c.layout) {
      case H5mdBoxLayout::Vector:
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ch.boxes[k], FrameBox::orthorhombic(10, 20, 30));
        break;
      case H5mdBoxLayout::Matrix:  // in Å
        EXPECT_EQ(ch.boxes[2], FrameBox::triclinic({30, 0, 0, 5, 28, 0, 4, 6, 25}));
        break;
      case H5mdBoxLayout::VectorSeries:
        EXPECT_EQ(ch.boxes[0], FrameBox::orthorhombic(10, 20, 30));
        EXPECT_EQ(ch.boxes[1], FrameBox::orthorhombic(40, 50, 60));
        // The cycling values fill the rows as 1 2 3, 4 5 6 and 7 1 2, so the last row is 70, 10,
        // 20 in Å.
        EXPECT_EQ(ch.boxes[2], FrameBox::orthorhombic(70, 10, 20));
        break;
      case H5mdBoxLayout::MatrixSeries:
        EXPECT_EQ(ch.boxes[1].tag(), FrameBox::Tag::Triclinic);
        EXPECT_TRUE(ch.boxes[2].is_none());  // past the box rows
        break;
      case H5mdBoxLayout::None:
        EXPECT_TRUE(ch.boxes[0].is_none());
        break;
    }
  }
  {  // a 3x3 box in nm with off-diagonals of 1e-7 is orthorhombic
    auto p = tmp_path("nearly.h5md");
    {
      RawFile f(p);
      f.dataset(kPos, {1, 2, 3}, "Å");
      f.dataset("/particles/system/box/edges", {3, 3}, "nm", {3, 1e-7f, 0, 0, 4, 0, 0, 0, 5});
    }
    auto ch = read_all(*open(p).value(), false);
    EXPECT_EQ(ch.boxes[0], FrameBox::orthorhombic(30, 40, 50));
    EXPECT_EQ(ch.coords[0].x, 1.0f);
  }
  {  // time: fixed-step scalar in fs
    auto p = tmp_path("times.h5md");
    {
      RawFile f(p);
      f.dataset(kPos, {4, 1, 3});
      // A single time is the interval between frames, not the time of the first: 500 fs gives 0,
      // 0.5, 1 and 1.5 ps.
      f.dataset("/particles/system/position/time", {}, "fs", {500.0f});
    }
    auto ch = read_all(*open(p).value(), false);
    ASSERT_EQ(ch.time_ps->size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ((*ch.time_ps)[k], 0.5f * float(k));
  }
}

// Positions at steps 0, 10, ... 50 (frame k at x = k Å); velocity row r
// at x = 100 + r Å/ps, box row r of edges (1 + r, 2, 3) nm.
void keyed_positions(RawFile& f, bool steps = true) {
  std::vector<float> x;
  for (int k = 0; k < 6; ++k) x.insert(x.end(), {float(k), 0, 0});
  f.dataset(kPos, {6, 1, 3}, "Å", x);
  // Left out by the cases that tie rows by time or store a fixed step interval.
  if (steps) f.steps("/particles/system/position/step", {0, 10, 20, 30, 40, 50});
}

void keyed_velocities(RawFile& f, hsize_t rows) {
  std::vector<float> v;
  for (hsize_t r = 0; r < rows; ++r) v.insert(v.end(), {100.0f + float(r), 0, 0});
  f.dataset("/particles/system/velocity/value", {rows, 1, 3}, "Å ps-1", v);
}

void keyed_boxes(RawFile& f, hsize_t rows) {
  std::vector<float> b;
  for (hsize_t r = 0; r < rows; ++r) b.insert(b.end(), {1.0f + float(r), 2, 3});
  f.dataset("/particles/system/box/edges/value", {rows, 3}, "nm", b);
}

TEST(H5md, SeriesTakeTheirRowsByStep) {
  struct Case {
    const char* name;
    std::function<void(RawFile&)> build;
    // Indexed by frame, with the row of the series that belongs to it. Rows carry their own number
    // in their values (100 + r, or an edge of 1 + r nm), so a wrong match shows which row was
    // taken.
    std::vector<int> velocity_row;  // per frame, -1: none
    std::vector<int> box_row;
  };
  // Rows at steps 0, 20 and 40 against frames at 0, 10, ... 50: frames 0, 2 and 4 take rows 0, 1
  // and 2, and the others take none.
  const std::vector<int> even{0, -1, 1, -1, 2, -1};
  const Case cases[] = {
      {"every_20th_step",  // three box rows of edges: a series, tied to its steps
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         f.steps("/particles/system/velocity/step", {0, 20, 40});
         keyed_boxes(f, 3);
         f.steps("/particles/system/box/edges/step", {0, 20, 40});
       },
       even, even},
      {"fixed_interval_with_offset",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         // Interval 20 from offset 10 puts the three rows at steps 10, 30 and 50, which are frames
         // 1, 3 and 5.
         f.steps("/particles/system/velocity/step", {20}, true, 10);
       },
       {-1, 0, -1, 1, -1, 2}, {}},
      {"more_rows_than_frames",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 12);
         // Rows come every 5 steps and frames every 10, so frame k takes row 2k and the rows
         // between are passed over. Having more rows than frames is allowed here because the steps
         // tie them; without steps it is an error, see force_frames in OpenErrors.
         f.steps("/particles/system/velocity/step", {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55});
       },
       {0, 2, 4, 6, 8, 10}, {}},
      {"fixed_interval_positions",
       [](RawFile& f) {
         keyed_positions(f, false);
         // An interval without an offset starts at step 0, so the frames are again at 0, 10, ...
         // 50.
         f.steps("/particles/system/position/step", {10}, true);
         keyed_velocities(f, 3);
         f.steps("/particles/system/velocity/step", {0, 20, 40});
       },
       even, {}},
      {"by_time_in_other_units",  // no steps: times, ps against fs
       [](RawFile& f) {
         keyed_positions(f, false);
         f.dataset("/particles/system/position/time", {6}, "ps", {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
         keyed_velocities(f, 2);
         // 100 and 300 fs are 0.1 and 0.3 ps, the times of frames 1 and 3. Both series have to be
         // in one unit before they are compared.
         f.dataset("/particles/system/velocity/time", {2}, "fs", {100, 300});
         keyed_boxes(f, 2);  // box rows without steps or times: row k is frame k
       },
       {-1, 0, -1, 1, -1, -1}, {0, 1, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = tmp_path(std::string(c.name) + ".h5md");
    {
      RawFile f(p);
      c.build(f);
    }
    auto r = open(p);
    ASSERT_TRUE(r) << r.error().to_string();
    // Whole, one frame a call, and in chunks that start after a skip.
    for (std::size_t per_call : {64, 1, 4}) {
      ASSERT_TRUE((*r)->rewind());
      // Only the run with four frames a call skips one, so its chunks begin at frame 1 and the
      // rows must still be looked up by frame, not by place in the chunk.
      const std::size_t first = per_call == 4 ? 1 : 0;
      ASSERT_EQ((*r)->skip_frames(first).value(), first);
      std::size_t k = first;
      auto b = FrameChunkBuilder::with_capacity(1, per_call);
      b.include_velocities = true;
      while (k < 6) {
        auto n = (*r)->read_chunk(per_call, b);
        // Requires at least one frame, so an early end fails the test where it would otherwise
        // loop without progress.
        ASSERT_TRUE(n && *n > 0) << (n ? "end" : n.error().to_string());
        auto ch = b.finish().value();
        for (std::size_t j = 0; j < ch.n_frames; ++j, ++k) {
          SCOPED_TRACE(k);
          EXPECT_EQ(ch.coords[j].x, float(k));
          const int v = c.velocity_row[k];
          if (v < 0) {
            // When no frame of the chunk has velocities the array may be left out altogether;
            // otherwise the frame's row is NaN. Both mean "none".
            EXPECT_TRUE(!ch.velocities || std::isnan((*ch.velocities)[j].x));
          } else {
            ASSERT_TRUE(ch.velocities);
            EXPECT_EQ((*ch.velocities)[j].x, 100.0f + float(v));
          }
          const int bx = c.box_row.empty() ? -1 : c.box_row[k];
          EXPECT_EQ(ch.boxes[j], bx < 0 ? FrameBox::none()
                                        : FrameBox::orthorhombic(10.0f * float(1 + bx), 20, 30));
        }
      }
    }
  }
}

TEST(H5md, OpenErrors) {
  struct Case {
    const char* name;
    std::function<void(RawFile&)> build;
    // The text without its place in the file; the loop below puts that in.
    const char* text;
  };
  const Case cases[] = {
      {"empty_pos",
       [](RawFile& f) {
         // A position dataset with no frames is treated like one that is not there.
         f.dataset(kPos, {0, 2, 3});
       },
       "parse error: missing H5MD position dataset: /particles/system/position/value"},
      {"no_pos", [](RawFile& f) { f.dataset("/particles/system/box/edges", {3}); },
       "parse error: missing H5MD position dataset: /particles/system/position/value"},
      {"bad_unit",
       [](RawFile& f) {
         f.dataset(kPos, {1, 2, 3}, "Ångström");
       },
       "unsupported: unsupported H5MD unit 'Ångström' for dataset "
       "/particles/system/position/value"},
      {"pos_shape",
       [](RawFile& f) {
         f.dataset(kPos, {1, 2, 4});
       },
       "parse error: unexpected H5MD position dataset shape: [1, 2, 4]"},
      {"time_2d",
       [](RawFile& f) {
         f.dataset(kPos, {10, 2, 3});
         f.dataset("/particles/system/position/time", {10, 1});
       },
       "parse error: unexpected H5MD position/time dataset shape: [10, 1]"},
      {"box_4",
       [](RawFile& f) {
         f.dataset(kPos, {1, 2, 3});
         f.dataset("/particles/system/box/edges/value", {4});
       },
       "parse error: unexpected H5MD box dataset shape: [4]"},
      {"box_2x4",
       [](RawFile& f) {
         f.dataset(kPos, {1, 2, 3});
         // Both the unit and the shape are wrong, and the unit is what gets reported. The box_4
         // case has no unit and reaches the shape check.
         f.dataset("/particles/system/box/edges/value", {2, 4}, "parsec");
       },
       "unsupported: unsupported H5MD unit 'parsec' for dataset /particles/system/box/edges/value"},
      {"vel_atoms",
       [](RawFile& f) {
         f.dataset(kPos, {2, 2, 3});
         f.dataset("/particles/system/velocity/value", {2, 3, 3});
       },
       "mismatch: H5MD velocity atom count 3 does not match expected 2"},
      {"force_frames",
       [](RawFile& f) {
         f.dataset(kPos, {2, 2, 3});
         // Neither series has steps or times, so rows could only be matched by number, and a third
         // force row has no frame to go to.
         f.dataset("/particles/system/force/value", {3, 2, 3});
       },
       "mismatch: H5MD force frame count 3 exceeds position frames 2"},
      {"unsorted_steps",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         f.steps("/particles/system/velocity/step", {0, 40, 20});
       },
       "parse error: H5MD /particles/system/velocity/step does not increase: entry 2 is 20 "
       "after 40"},
      {"positions_back",
       [](RawFile& f) {
         f.dataset(kPos, {3, 1, 3});
         // Positions going back are an error here because the boxes have to be matched to them by
         // step. Without such a series the reader only leaves a notice, as the second table shows.
         f.steps("/particles/system/position/step", {0, 20, 10});
         keyed_boxes(f, 2);
         f.steps("/particles/system/box/edges/step", {0, 10});
       },
       "parse error: H5MD /particles/system/position/step does not increase: entry 2 is 10 "
       "after 20"},
      {"steps_overflow",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         // Offset and interval are both 2^62: entry 0 fits, but entry 1 would be 2^63, one past
         // the largest signed value.
         f.steps("/particles/system/velocity/step", {std::int64_t{1} << 62}, true,
                 std::int64_t{1} << 62);
       },
       "parse error: H5MD /particles/system/velocity/step steps pass the 64-bit range at entry 1"},
      {"time_nan",
       [](RawFile& f) {
         keyed_positions(f, false);
         f.dataset("/particles/system/position/time", {6}, "ps", {0, 1, 2, 3, 4, 5});
         keyed_velocities(f, 2);
         // NaN compares false with everything, so a plain test for times going back would let it
         // through; it has an error of its own.
         f.dataset("/particles/system/velocity/time", {2}, "ps", {1, std::nanf("")});
       },
       "parse error: H5MD /particles/system/velocity/time holds a time that is not a number at "
       "entry 1"},
      {"steps_short",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         f.steps("/particles/system/velocity/step", {0, 20});
       },
       "mismatch: H5MD /particles/system/velocity/step holds 2 entries, fewer than the 3 rows "
       "of /particles/system/velocity/value"},
      {"positions_alone_short_steps",
       [](RawFile& f) {
         f.dataset(kPos, {4, 1, 3});
         f.steps("/particles/system/position/step", {0, 10});
       },
       "mismatch: H5MD /particles/system/position/step holds 2 entries, fewer than the 4 rows "
       "of /particles/system/position/value"},
      {"positions_alone_time_back",
       [](RawFile& f) {
         f.dataset(kPos, {4, 1, 3});
         // Times that go back are refused even when nothing is tied to the positions, unlike steps
         // in the same situation.
         f.dataset("/particles/system/position/time", {4}, "ps", {0, 1, -1, 2});
       },
       "parse error: H5MD /particles/system/position/time goes back: entry 2 is -1 after 1"},
      {"velocity_steps_past_values",
       [](RawFile& f) {
         keyed_positions(f);
         keyed_velocities(f, 3);
         // Steps without a value row are refused just as value rows without a step are.
         f.steps("/particles/system/velocity/step", {0, 20, 40, 50});
       },
       "mismatch: H5MD /particles/system/velocity/step holds 4 entries, more than the 3 rows of "
       "/particles/system/velocity/value"},
      {"time_short",
       [](RawFile& f) {
         f.dataset(kPos, {4, 1, 3});
         f.dataset("/particles/system/position/time", {2}, "ns", {1.0f, 2.0f});
       },
       "mismatch: H5MD /particles/system/position/time holds 2 entries, fewer than the 4 rows "
       "of /particles/system/position/value"},
  };
  for (const auto& c : cases) {
    auto p = tmp_path(std::string(c.name) + ".h5md");
    {
      RawFile f(p);
      c.build(f);
    }
    auto r = open(p);
    ASSERT_FALSE(r) << c.name;
    // Errors name the file after their kind.
    const std::string text = c.text;
    // Splits the text behind its kind: "parse error: " stays in front, the file's place goes in,
    // and the rest follows.
    const std::size_t cut = text.find(": ") + 2;
    EXPECT_EQ(r.error().to_string(),
              text.substr(0, cut) + "h5md error: " + p.string() + ": " + text.substr(cut))
        << c.name;
  }
  // Positions whose steps do not increase, with nothing to tie to them by
  // step (MDAnalysis writes step 0 for every frame of a trajectory without
  // steps): read in the order stored, steps as written, and said once.
  const struct {
    const char* name;
    std::function<void(RawFile&)> build;
    std::vector<std::int64_t> steps;
    const char* told;
  } unordered[] = {
      {"positions_alone_repeated_step",
       [](RawFile& f) {
         f.dataset(kPos, {4, 1, 3});
         f.steps("/particles/system/position/step", {0, 10, 10, 20});
       },
       {0, 10, 10, 20}, "step does not increase: entry 2 is 10 after 10: frames read in the order"},
      {"positions_alone_fixed_steps_back",
       [](RawFile& f) {
         f.dataset(kPos, {3, 1, 3});
         // An interval of -5 from offset 100 gives steps 100, 95 and 90, which go back from the
         // first entry on.
         f.steps("/particles/system/position/step", {-5}, true, 100);
       },
       {100, 95, 90}, "step does not increase: entry 1 is 95 after 100: frames read in the order"},
  };
  for (const auto& c : unordered) {
    auto p = tmp_path(std::string(c.name) + ".h5md");
    {
      RawFile f(p);
      c.build(f);
    }
    auto r = open(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto told = (*r)->take_notices();
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_NE(told[0].find("h5md error: " + p.string() + ": H5MD /particles/system/position/"),
              std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    // Taking the notices empties the list, so each is told once.
    EXPECT_TRUE((*r)->take_notices().empty());
    const auto chunk = read_all(**r);
    ASSERT_TRUE(chunk.steps) << c.name;
    EXPECT_EQ(*chunk.steps, c.steps) << c.name;
  }
  const std::string absent = tmp_path("absent.h5md").string();
  auto missing = io_h5md_open(absent);
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest of the text comes from the failed HDF5 call.
  EXPECT_TRUE(missing.error().to_string().starts_with("parse error: h5md error: " + absent +
                                                      ": H5MD error: "))
      << missing.error().to_string();
}

TEST(H5md, UnitTables) {
  // Trims, lowers the case and turns runs of blanks, tabs included, into one space.
  EXPECT_EQ(io_h5md_normalize_unit("  kJ  mol-1\tnm-1 "), "kj mol-1 nm-1");
  EXPECT_EQ(io_h5md_normalize_unit("Å"), "a");
  // With a capital Å the word keeps its "ö" and matches no known unit, which is what the bad_unit
  // case in OpenErrors uses. The lower-case spelling becomes "angstrom".
  EXPECT_EQ(io_h5md_normalize_unit("Ångström"), "angström");
  EXPECT_EQ(io_h5md_normalize_unit("ångström ps-1"), "angstrom ps-1");
  // A factor turns a stored value into the reader's units: Å, ps, Å/ps and kJ/mol/nm. 1 nm is 10
  // Å, and 1 pm is 0.01 Å.
  EXPECT_EQ(io_h5md_length_unit_factor("NM"), 10.0f);
  EXPECT_EQ(io_h5md_length_unit_factor("pm"), 0.01f);
  EXPECT_EQ(io_h5md_time_unit_factor("fs"), 0.001f);
  EXPECT_EQ(io_h5md_velocity_unit_factor("Å/ps"), 1.0f);
  // Forces are kept per nm, not per Å, so a value stored per Å grows tenfold.
  EXPECT_EQ(io_h5md_force_unit_factor("kJ mol-1 Angstrom-1"), 10.0f);
  // There is no conversion from kcal: the unit has no factor, and the caller gets an empty result.
  EXPECT_FALSE(io_h5md_force_unit_factor("kcal mol-1 A-1"));
}

TEST(H5md, TruncatedAndCorruptFilesFailCleanly) {
  auto p = tmp_path("whole.h5md");
  {
    auto w = io_h5md_create_writer(p.string(), 50);
    ASSERT_TRUE(w);
    std::vector<Float3> xyz(50, Float3{1, 2, 3});
    for (int f = 0; f < 20; ++f)
      ASSERT_TRUE(io_h5md_write_frame(**w, xyz, FrameBox::orthorhombic(10, 10, 10), f, std::nullopt,
                                      xyz, {}));
  }
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::size_t opened = 0;
  // Cuts from an empty file to one that lacks only its last 200 bytes. When a cut file does open,
  // its frames are read too; that read may fail, but it has to return.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{100}, bytes.size() / 4, bytes.size() / 2, bytes.size() - 200}) {
    auto q = tmp_path("cut.h5md");
    std::ofstream(q, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    auto r = open(q);
    if (!r) {
      EXPECT_TRUE(r.error().to_string().starts_with("parse error: ")) << r.error().to_string();
      continue;
    }
    ++opened;
    auto b = FrameChunkBuilder::with_capacity(50, 20);
    (void)(*r)->read_chunk(20, b);
  }
  // Goes through the file in steps of a 37th of its size and overwrites up to 16 bytes at each
  // place, clipped at the end. No outcome is fixed: open and read only have to come back.
  for (std::size_t off = 0; off < bytes.size(); off += bytes.size() / 37) {
    auto bad = bytes;
    for (std::size_t k = off; k < std::min(bad.size(), off + 16); ++k) bad[k] = char(0xA5);
    auto q = tmp_path("flip.h5md");
    std::ofstream(q, std::ios::binary).write(bad.data(), static_cast<std::streamsize>(bad.size()));
    if (auto r = open(q)) {
      auto b = FrameChunkBuilder::with_capacity(50, 20);
      b.include_velocities = true;
      (void)(*r)->read_chunk(20, b);
    }
  }
  (void)opened;
}

namespace {

std::vector<char> file_bytes(const fs::path& p) {
  // istreambuf_iterator passes bytes through unchanged, whereas a formatted istream_iterator would
  // drop whitespace bytes.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opens a damaged copy and reads every frame with its extras; returns the
// first error's text, or "" when everything read.
// The error of opening and reading the bytes as a file, without the
// "h5md error: <path>: [frame N: ]" that places every such error.
std::string read_damaged(const std::vector<char>& bytes, std::size_t length) {
  // Only the first length bytes are written, so a caller makes a shortened file by passing a
  // smaller length and needs no copy.
  auto q = tmp_path("damaged.h5md");
  std::ofstream(q, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(length));
  // Puts the kind's prefix back in front of the message after taking out the file, and the frame
  // if it is named. "h5md error: <path>: frame 0: text" becomes "parse error: text" for a parse
  // error. A message that does not begin with the file fails the test.
  const auto unplaced = [&](const sylo::core::TrajError& e) {
    std::string text = e.message();
    const std::string at = "h5md error: " + q.string() + ": ";
    EXPECT_TRUE(text.starts_with(at)) << text;
    if (text.starts_with(at)) text.erase(0, at.size());
    if (text.starts_with("frame ")) text.erase(0, text.find(": ") + 2);
    return std::string(sylo::core::TrajError::prefix(e.kind())) + text;
  };
  auto r = open(q);
  if (!r) return unplaced(r.error());
  auto b = FrameChunkBuilder::with_capacity((*r)->n_atoms(), 2);
  b.include_velocities = b.include_forces = true;
  for (;;) {
    auto n = (*r)->read_chunk(2, b);
    if (!n) return unplaced(n.error());
    if (*n == 0) return "";
  }
}

// Returns the size of the buffer when nothing matches, so callers compare the result with size()
// before they use it.
std::size_t find_bytes(const std::vector<char>& bytes, std::string_view what) {
  auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
  return static_cast<std::size_t>(it - bytes.begin());
}

}  // namespace

// HDF5 1.10 trusts sizes it decodes from object headers and global heap
// collections (where the variable-length unit strings live): damaged ones
// made it loop for ever, divide by zero, or read and copy past its buffers.
// Each kind of field is spoiled once; then every byte of a collection's
// head in turn, bytes across the whole metadata, and cuts at many lengths.
TEST(H5md, DamagedMetadataFailsCleanly) {
  auto made = tmp_path("made.h5md");
  {
    auto w = io_h5md_create_writer(made.string(), 7);
    ASSERT_TRUE(w);
    std::vector<Float3> xyz(7, Float3{1, 2, 3});
    for (int f = 0; f < 3; ++f)
      ASSERT_TRUE(
          io_h5md_write_frame(**w, xyz, FrameBox::orthorhombic(10, 11, 12), f, 0.5f * f, xyz, xyz));
  }
  struct Source {
    fs::path path;
    // 0 means that the border is not known; the byte sweep below then runs over the whole file.
    std::size_t metadata_end;  // raw coordinates follow
  };
  std::vector<Source> sources{{made, 0}};
  if (auto cobro = fixtures_dir() / "peer/cobrotoxin.h5md"; fs::exists(cobro))
    sources.push_back({cobro, 27296});

  // One spoiled field of each kind the library trusts, found by its
  // surroundings in the file our writer made.
  {
    const auto good = file_bytes(made);
    const std::size_t heap = find_bytes(good, "GCOL"), root_names = find_bytes(good, "HEAP");
    // The length is given because the pattern contains NUL bytes; built from the literal alone,
    // the view would end after "unit".
    const std::size_t unit = find_bytes(good, std::string_view("unit\0\0\0\0", 8));
    // The heap object of the positions' unit ("nm", the first unit read):
    // its index field, 16 bytes before its text.
    const std::string_view nm("nm\0\0\0\0\0\0", 8);
    // The search starts at the heap collection so that "nm" bytes earlier in the file cannot
    // match. The 16 bytes taken off are the heap object's header: index, reference count, reserved
    // bytes and size.
    const std::size_t nm_object =
        static_cast<std::size_t>(std::search(good.begin() + static_cast<std::ptrdiff_t>(heap),
                                             good.end(), nm.begin(), nm.end()) -
                                 good.begin()) -
        16;
    // An old-style header message's data: the first or the last of its kind.
    auto message = [&](unsigned char type, unsigned char size, bool last) {
      // An old-style message header is 8 bytes: type and size in two bytes each, a flag byte and
      // three reserved ones. The + 8 below steps over it to the message's data.
      const char head[8] = {char(type), 0, char(size), 0, 0, 0, 0, 0};
      const std::string_view h(head, 8);
      auto it = last ? std::find_end(good.begin(), good.end(), h.begin(), h.end())
                     : std::search(good.begin(), good.end(), h.begin(), h.end());
      return static_cast<std::size_t>(it - good.begin()) + 8;
    };
    // The first chunked layout of a rank-3 dataset (positions), and the
    // last header continuation (the box group's, which the reader walks).
    const std::size_t layout = message(0x08, 0x20, false), continuation = message(0x10, 0x10, true);
    const std::size_t space = message(0x01, 0x38, false);  // the first rank-3 dataspace (positions)
    ASSERT_LT(layout + 1, good.size());
    // The pattern could occur by chance elsewhere; these two bytes confirm that a version 3 layout
    // message of the chunked class was found.
    ASSERT_EQ(good[layout], 3);
    ASSERT_EQ(good[layout + 1], 2);
    ASSERT_LT(std::max({heap, root_names, unit, layout, continuation, space, nm_object}),
              good.size());
    struct Case {
      std::size_t at;
      std::vector<char> bytes;
      const char* error;
    };
    const Case cases[] = {
        {heap + 8, {char(0xFF)}, "global heap object overruns its collection"},
        {nm_object, {char(0xFF)}, "reference to a missing global heap object"},
        {unit + 8, {char(0x18)}, "attribute datatype overruns its message"},
        {unit + 23, {char(0xFF)}, "variable-length attribute of unexpected base size"},
        {layout + 11, {0, 0, 0, 0}, "zero chunk dimension"},
        {continuation + 12, {char(0xFF)}, "object header block beyond end of file"},
        {root_names + 13, {char(0xFF)}, "local heap beyond end of file"},
        {space + 1, {2}, "chunk rank does not match the dataspace"},
    };
    // Each case starts from a fresh copy, so only one field is wrong at a time. Start and end of
    // the message are compared, because its middle part varies with the object it names.
    for (const auto& c : cases) {
      auto bad = good;
      std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
      const std::string e = read_damaged(bad, bad.size());
      EXPECT_TRUE(e.starts_with("parse error: H5MD error: damaged ") && e.ends_with(c.error))
          << "byte " << c.at << " (" << c.error << "): " << e;
    }
    // A local heap's free list that leads back to itself: the library
    // follows it, allocating, until memory runs out.
    {
      auto bad = good;
      std::uint64_t data = 0;
      // The address of the heap's data lies 24 bytes into the heap header, low byte first, so it
      // is put together from the highest byte down.
      for (int i = 7; i >= 0; --i)
        data = (data << 8) | static_cast<unsigned char>(good[root_names + 24 + i]);
      ASSERT_LT(data + 24, good.size());
      // Read as 8-byte numbers, these are 8 and 16. The list's head is pointed at offset 8 of the
      // heap data, and the block there names offset 8 as the next one and 16 as its size. The
      // first step of the walk thus leads back to the same block.
      const char loop[8] = {8, 0, 0, 0, 0, 0, 0, 0}, length[8] = {16, 0, 0, 0, 0, 0, 0, 0};
      std::copy(loop, loop + 8, bad.begin() + static_cast<std::ptrdiff_t>(root_names + 16));
      std::copy(loop, loop + 8, bad.begin() + static_cast<std::ptrdiff_t>(data + 8));
      std::copy(length, length + 8, bad.begin() + static_cast<std::ptrdiff_t>(data + 16));
      const std::string e = read_damaged(bad, bad.size());
      EXPECT_TRUE(e.starts_with("parse error: H5MD error: damaged ") &&
                  e.ends_with("local heap free list loops"))
          << e;
    }
  }

  // A particle group found by scanning reports what is wrong with it, not
  // that the conventional group is missing. The positions' chunked layout
  // (chunks 1 x 5 x 3 x 4 bytes) is marked as a layout version HDF5 1.10
  // cannot read.
  if (auto small = fixtures_dir() / "peer/coordinates/test.h5md"; fs::exists(small)) {
    auto bad = file_bytes(small);
    const char dims[16] = {1, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    const std::size_t at = find_bytes(bad, std::string_view(dims, 16));
    // In a version 3 layout the chunk dimensions start 11 bytes after the version byte, so the
    // byte there must be 3 before it is changed.
    ASSERT_TRUE(at < bad.size() && at >= 11 && bad[at - 11] == 3);
    bad[at - 11] = 5;
    EXPECT_EQ(read_damaged(bad, bad.size()),
              "parse error: H5MD error: damaged object header at "
              "/particles/trajectory/position/value: layout "
              "message version 5 (written by a newer HDF5 than this build reads)");
  }

  for (const auto& src : sources) {
    SCOPED_TRACE(src.path.string());
    const auto good = file_bytes(src.path);
    // The undamaged file must read without error, or the checks below would prove nothing.
    ASSERT_EQ(read_damaged(good, good.size()), "");
    const std::size_t heap = find_bytes(good, "GCOL");
    ASSERT_LT(heap, good.size());
    // A damaged copy may read in full or fail with one of these four kinds of error; any other
    // text fails the test. The error is returned so that the first sweep can count what was
    // refused.
    auto expect_clean = [&](const std::vector<char>& bad, std::size_t length, std::size_t at) {
      const std::string e = read_damaged(bad, length);
      EXPECT_TRUE(e.empty() || e.starts_with("parse error: ") || e.starts_with("io error: ") ||
                  e.starts_with("unsupported: ") || e.starts_with("mismatch: "))
          << "byte " << at << ": " << e;
      return e;
    };
    // Header, collection size and the first objects' index, count and size fields.
    std::size_t refused = 0;
    for (std::size_t at = heap; at < std::min(good.size(), heap + 96); ++at) {
      auto bad = good;
      // A byte that is already 0xFF becomes 0x7F, so each copy really differs from the good file.
      bad[at] = char(good[at] == char(0xFF) ? 0x7F : 0xFF);
      refused += expect_clean(bad, bad.size(), at).find("damaged attribute") != std::string::npos;
    }
    // At least one change must be caught as a damaged attribute. Otherwise the sweep missed the
    // collection that the unit strings live in.
    EXPECT_GT(refused, 0u);
    const std::size_t end = src.metadata_end ? src.metadata_end : good.size();
    // A full read follows each change, so only each 131st byte is tried; all its bits are flipped.
    for (std::size_t at = 0; at < end; at += 131) {
      auto bad = good;
      bad[at] = char(bad[at] ^ 0xFF);
      expect_clean(bad, bad.size(), at);
    }
    // The + 1 keeps the step above zero for a tiny file and the number of cuts at 40 or below.
    for (std::size_t cut = 0; cut < good.size(); cut += good.size() / 40 + 1)
      expect_clean(good, cut, cut);
  }
}

// Filtered chunks: the library copies a whole chunk out of whatever its
// filters return and places chunks by the offsets in their index, so a
// damaged layout, chunk key or frame count made it read and write past its
// buffers. Each is refused (or, for the frame count, cut to what is stored).
TEST(H5md, DamagedFilteredChunksFailCleanly) {
  auto make = [](const std::string& name, hsize_t frames) {
    auto p = tmp_path(name);
    // The RawFile is a temporary and dies at the end of this statement, so the file is closed
    // before its bytes are read.
    RawFile(p).filtered_positions(frames, 4);
    return file_bytes(p);
  };
  const auto three = make("filtered3.h5md", 3), one = make("filtered1.h5md", 1);
  ASSERT_EQ(read_damaged(three, three.size()), "");
  {
    auto r = open(tmp_path("filtered3.h5md"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->n_frames_hint(), 3u);
    auto c = read_all(**r, false);
    ASSERT_EQ(c.n_frames, 3u);
    // coords[4] is atom 0 of frame 1, whose x is element 12 of the values: 12 % 7 + 1 = 6 nm, or
    // 60 Å.
    EXPECT_FLOAT_EQ(c.coords[4].x, 10.0f * float(12 % 7 + 1));
  }

  // The layout's chunk dimensions (frames, atoms, xyz, element bytes).
  const char dims[16] = {1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  const std::size_t layout = find_bytes(three, std::string_view(dims, 16));
  ASSERT_LT(layout, three.size());
  // The first key of the chunk B-tree: stored size, then filter mask.
  const char tree[5] = {'T', 'R', 'E', 'E', 1};
  // The B-tree node's header is 24 bytes long and the first key follows it: four bytes of stored
  // size, then four of filter mask, which key + 4 addresses.
  const std::size_t key = find_bytes(three, std::string_view(tree, 5)) + 24;
  ASSERT_LT(key, three.size());
  // The dataspace's current frame count (3 frames of 4 x 3, 8-byte sizes).
  const char shape[24] = {3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t space = find_bytes(three, std::string_view(shape, 24));
  ASSERT_LT(space, three.size());

  const std::string header =
      "parse error: H5MD error: damaged object header at /particles/system/position/value: ";
  const std::string index =
      "parse error: H5MD error: damaged chunk index of /particles/system/position/value: ";
  const std::string chunk =
      "parse error: H5MD error: damaged chunk of /particles/system/position/value: ";
  struct Case {
    // Selects the one-frame file. Making a chunk two frames long shows up differently in each:
    // with three frames, the chunk at frame 1 no longer starts on a multiple of 2. With one frame,
    // the chunk at 0 still does, and the error comes only on decoding: 1 * 4 * 3 * 4 = 48 bytes
    // where 2 * 4 * 3 * 4 = 96 are expected.
    bool single;
    std::size_t at;
    // In the filter mask a set bit means that the filter was skipped. 8 is bit 3, a fourth filter
    // that this dataset lacks. 7 claims that all three were skipped, so the compressed bytes would
    // be taken as they are and have the wrong size.
    char value;
    std::string error;  // its start
  };
  const Case cases[] = {
      {false, layout, 2, index + "chunk offset not on a chunk boundary"},
      {false, layout + 8, 4, header + "chunk larger than its dimension"},
      {false, layout + 12, 8, header + "chunk element size does not match the datatype"},
      {false, key + 4, 8, index + "chunk skips filters the dataset does not have"},
      {false, key + 4, 7, chunk + "chunk decodes to "},
      {true, layout, 2, chunk + "chunk decodes to 48 bytes, not 96"},
  };
  for (const auto& c : cases) {
    // The offsets were found in the three-frame file and are used for the other one too, since
    // both are built by the same calls.
    auto bad = c.single ? one : three;
    bad[c.at] = c.value;
    const std::string e = read_damaged(bad, bad.size());
    EXPECT_TRUE(e.starts_with(c.error)) << "byte " << c.at << ": " << e;
  }

  // A frame count beyond the stored chunks: those frames are fill values,
  // whether the count was damaged or the frames never written, and
  // whichever chunk index the file uses (the newest format's headers carry
  // checksums, so only its never-written frames are tried).
  auto longer = three;
  // Sets the two low bytes of the count, so the file claims 65535 frames while three are stored.
  longer[space] = char(0xFF);
  longer[space + 1] = char(0xFF);
  auto q = tmp_path("longer.h5md");
  std::ofstream(q, std::ios::binary | std::ios::trunc)
      .write(longer.data(), std::streamsize(longer.size()));
  for (bool latest : {false, true}) {
    SCOPED_TRACE(latest ? "latest format" : "default format");
    auto grown = tmp_path(latest ? "grown_latest.h5md" : "grown.h5md");
    // The filters go with the newest format only, so the default-format file also covers plain
    // unfiltered chunks. Of the 500 frames three are written.
    RawFile(grown, latest).filtered_positions(3, 4, latest, 500);
    for (const auto& path :
         latest ? std::vector<fs::path>{grown} : std::vector<fs::path>{q, grown}) {
      auto r = open(path);
      ASSERT_TRUE(r) << r.error().to_string();
      // Frames without a stored chunk are not counted, so the hint and the read agree on three.
      EXPECT_EQ((*r)->n_frames_hint(), 3u) << path;
      EXPECT_EQ(read_all(**r, false).n_frames, 3u) << path;
    }
  }
}
}  // namespace h5md_test
