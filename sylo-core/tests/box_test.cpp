#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sylo/core/box.hpp"
#include "sylo/core/read_notices.hpp"

namespace box_test {

using namespace sylo::core;

namespace {

void expect_vec(const Vec3d& got, const Vec3d& want, double tol = 1e-9) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "axis " << i;
}

const FrameBox kTric = FrameBox::triclinic({30, 0, 0, 5, 40, 0, 3, 4, 50});

double length(const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The shortest image of d by exhaustion. From the rounded image r
// (fractions f, |f_i| <= 1/2), any image b bounds the nearest r + nH, whose
// fraction f_i + n_i is then at most |b| / h_i: |n_i| <= 1/2 + |b| |H^-1 col i|.
double exhaustive_nearest(const Vec3d& d, const CellMatrices& cm) {
  Vec3d r = d;
  for (int i = 0; i < 3; ++i) {
    const double k =
        std::round(d[0] * cm.h_inv[0][i] + d[1] * cm.h_inv[1][i] + d[2] * cm.h_inv[2][i]);
    for (int j = 0; j < 3; ++j) r[j] -= k * cm.h[i][j];
  }
  const auto search = [&](const double (&reach)[3]) {
    double best = INFINITY;
    for (double a = -reach[0]; a <= reach[0]; ++a)
      for (double b = -reach[1]; b <= reach[1]; ++b)
        for (double c = -reach[2]; c <= reach[2]; ++c) {
          Vec3d t = r;
          for (int j = 0; j < 3; ++j) t[j] += a * cm.h[0][j] + b * cm.h[1][j] + c * cm.h[2][j];
          best = std::min(best, length(t));
        }
    return best;
  };
  const double bound = search({1, 1, 1});
  double reach[3];
  for (int i = 0; i < 3; ++i)
    reach[i] = std::floor(
        0.5 + bound * length({cm.h_inv[0][i], cm.h_inv[1][i], cm.h_inv[2][i]}) + 1e-9);
  return search(reach);
}

struct Lcg {  // uniform in [lo, hi)
  std::uint64_t state;
  double operator()(double lo, double hi) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * (double(state >> 11) / double(1ull << 53));
  }
};

// The image of n random displacements across the cell, and its length by
// the loops' route, equal the exhaustive one; no image is shorter than the
// fractions' bound.
void expect_nearest_images(const FrameBox& box, int n, std::uint64_t seed) {
  auto cm = box_cell_matrices(box);
  ASSERT_TRUE(cm);
  auto im = MinimumImage::of(box);
  ASSERT_TRUE(im);
  Lcg u{seed};
  double reach = 0;
  for (const auto& row : cm->h) reach = std::max(reach, 2 * length(row));
  for (int k = 0; k < n; ++k) {
    const Vec3d d{u(-reach, reach), u(-reach, reach), u(-reach, reach)};
    const double want = exhaustive_nearest(d, *cm);
    ASSERT_NEAR(length(im->apply(d)), want, 1e-9)
        << "displacement " << d[0] << ", " << d[1] << ", " << d[2];
    const Vec3d df = im->fractions(d);
    ASSERT_NEAR(std::sqrt(im->length2(d, df)), want, 1e-9);
    ASSERT_LE(im->floor2(df), want * want);
  }
}

}  // namespace

TEST(BoxGeometry, OrthorhombicMinimumImage) {
  const Vec3d l{10, 10, 10};
  expect_vec(minimum_image_orthorhombic({1, 1, 1}, {9, 1, 6}, l), {-2, 0, -5});
  expect_vec(minimum_image_orthorhombic({1, 1, 1}, {6, 1, 1}, l), {-5, 0, 0});  // round(0.5) = 1
  expect_vec(minimum_image_orthorhombic({0, 0, 0}, {9, 9, 9}, Vec3d{10, 0, -1}), {-1, 9, 9});
  expect_vec(minimum_image_orthorhombic({0, 0, 0}, {9, 9, 9}, std::nullopt), {9, 9, 9});
}

// The inline rounding of the orthorhombic image is std::round to the bit.
TEST(BoxGeometry, RoundHalfAwayIsRound) {
  const double cases[] = {0.5,  -0.5, 1.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                          2.5000000000000004, 4503599627370497.0, 2251799813685248.5, -0.0,
                          0.3, -7.7, 1e300, std::nextafter(0.5, 1.0), std::nextafter(-1.5, 0.0)};
  for (const double x : cases) {
    EXPECT_EQ(round_half_away(x), std::round(x)) << x;
    EXPECT_EQ(std::signbit(round_half_away(x)), std::signbit(std::round(x))) << x;
  }
}

TEST(BoxGeometry, MinimumImageVectorCases) {
  struct Case {
    FrameBox box;
    Vec3d d;
    double scale;
    Vec3d want;
  };
  const Case cases[] = {
      {FrameBox::orthorhombic(10, 0, 10), {9, 9, 9}, 1.0, {-1, 9, -1}},
      {FrameBox::none(), {99, 99, 99}, 1.0, {99, 99, 99}},
      {kTric, {29, 1, 1}, 1.0, {-1, 1, 1}},
      // another cell between two calls in the same one: no image of the last is kept
      {FrameBox::triclinic({50, 0, 0, 0, 50, 0, 25, 25, 35.355339f}), {40, 0, 0}, 1.0, {-10, 0, 0}},
      {kTric, {16, 21, 26}, 1.0, {13, 17, -24}},
      {kTric, {29, 1, 1}, 2.0, {29, 1, 1}},
      {kTric, {29, 1, 1}, 0.1, {-1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto r = minimum_image_vector(c.d, c.box, c.scale);
    ASSERT_TRUE(r);
    expect_vec(*r, c.want);
  }
  auto r = minimum_image_displacement({1, 0, 0}, {30, 1, 1}, kTric, 1.0);
  ASSERT_TRUE(r);
  expect_vec(*r, {-1, 1, 1});
}

// In skewed cells rounding the fractional coordinates misses the nearest
// image for about a quarter of far displacements; the image must not.
TEST(BoxGeometry, NearestImageInSkewedCells) {
  const double r2 = std::sqrt(2.0) / 2, r3 = std::sqrt(3.0);
  const FrameBox cells[] = {
      FrameBox::triclinic({50, 0, 0, 0, 50, 0, 25, 25, float(50 * r2)}),  // dodecahedron
      FrameBox::triclinic({50, 0, 0, 25, float(25 * r3), 0, 25, float(25 / r3),
                           float(50 * std::sqrt(2.0 / 3.0))}),  // dodecahedron, hexagon
      FrameBox::triclinic({60, 0, 0, 20, float(40 * r2), 0, -20, float(20 * r2),
                           float(20 * std::sqrt(6.0))}),  // truncated octahedron
      FrameBox::triclinic({40, 0, 0, 19, 44, 0, -17, 21, 50}),
      // far from reduced: rounding and one search miss up to 80 % of images
      FrameBox::triclinic({40, 0, 0, 110, 30, 0, 150, 80, 30}),
      FrameBox::triclinic({30, 0, 0, 70, 20, 0, -50, 45, 25}),
  };
  for (const FrameBox& box : cells) {
    expect_nearest_images(box, 200, 12345);
    const Vec3d near{1.2345678901, -3.3, 0.7};
    EXPECT_EQ(MinimumImage::of(box)->apply(near), near);  // no image needed: bit for bit
  }
}

// Thin cells in GROMACS's reduced form (|b_x|, |c_x| <= a_x / 2, |c_y| <=
// b_y / 2), where rounding and the 26 neighbours are not enough: an image
// two cell vectors beyond the rounded one.
TEST(BoxGeometry, NearestImageInThinReducedCells) {
  const FrameBox thin =
      FrameBox::triclinic({40, 0, 0, -18.054f, 31.86f, 0, 6.28f, 12.166f, 8.794f});
  auto im = MinimumImage::of(thin);
  ASSERT_TRUE(im);
  EXPECT_NEAR(length(im->apply({-28.468, 22.370, -22.614})), 14.6712, 1e-4);
  expect_nearest_images(thin, 20000, 7);
  // 40 random reduced cells, edges 3 to 60 Å, the longest up to 10 times the shortest.
  Lcg u{99};
  for (int n = 0; n < 40; ++n) {
    const double lo = u(3, 6), ax = u(lo, 10 * lo), by = u(lo, 10 * lo), cz = u(lo, 10 * lo);
    const FrameBox box =
        FrameBox::triclinic({float(ax), 0, 0, float(u(-ax / 2, ax / 2)), float(by), 0,
                             float(u(-ax / 2, ax / 2)), float(u(-by / 2, by / 2)), float(cz)});
    SCOPED_TRACE(box_cell_text(box));
    expect_nearest_images(box, 500, 1000 + n);
    const Vec3d near{0.12345678901, -0.33, 0.07};
    EXPECT_EQ(MinimumImage::of(box)->apply(near), near);
  }
}

TEST(BoxGeometry, BoxErrors) {
  struct Case {
    FrameBox box;
    const char* cells;    // box_cell_matrices
    const char* lengths;  // box_orthorhombic_lengths
  };
  const Case cases[] = {
      {FrameBox::none(), "mismatch: box vectors required",
       "mismatch: orthorhombic box required for PBC"},
      {FrameBox::orthorhombic(10, 0, 10), "mismatch: image requires nonzero box lengths", nullptr},
      {FrameBox::triclinic({1, 2, 3, 1, 2, 3, 0, 0, 1}), "mismatch: box matrix not invertible",
       "mismatch: orthorhombic box required for PBC"},
  };
  for (const auto& c : cases) {
    auto m = box_cell_matrices(c.box);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.cells);
    auto l = box_orthorhombic_lengths(c.box);
    if (c.lengths) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().to_string(), c.lengths);
    } else {
      EXPECT_TRUE(l);
    }
  }
  auto bad = minimum_image_vector({1, 1, 1}, FrameBox::triclinic({1, 2, 3, 1, 2, 3, 0, 0, 1}), 1.0);
  ASSERT_FALSE(bad);
  // Negative and NaN lengths are not rejected.
  EXPECT_TRUE(box_cell_matrices(FrameBox::orthorhombic(-1, NAN, 2)));
}

// A box is orthorhombic by its vectors: zero off-diagonals, however many
// numbers gave them, give the diagonal; any tilt (a NaN one too) does not.
TEST(BoxGeometry, OrthorhombicByItsVectors) {
  const FrameBox along = FrameBox::triclinic({30, 0, 0, -0.0f, 40, 0, 0, 0, 50});
  auto l = box_orthorhombic_lengths(along);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (Vec3d{30, 40, 50}));
  EXPECT_EQ(box_along_axes(along), FrameBox::orthorhombic(30, 40, 50));
  // An open axis stays open as lengths: their image skips it, as with three
  // given; as vectors they are singular.
  const FrameBox flat = FrameBox::triclinic({10, 0, 0, 0, 10, 0, 0, 0, 0});
  EXPECT_EQ(box_along_axes(flat), FrameBox::orthorhombic(10, 10, 0));
  EXPECT_EQ(MinimumImage::of(flat).error().to_string(), "mismatch: box matrix not invertible");
  auto open = MinimumImage::of(box_along_axes(flat));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->triclinic());
  EXPECT_EQ(open->apply({9, 1, 30}), (Vec3d{-1, 1, 30}));
  auto im = MinimumImage::of(along);
  ASSERT_TRUE(im);
  EXPECT_FALSE(im->triclinic());
  for (const float tilt : {1e-30f, -1e-30f, NAN}) {
    for (int k : {1, 2, 3, 5, 6, 7}) {
      std::array<float, 9> m{30, 0, 0, 0, 40, 0, 0, 0, 50};
      m[static_cast<std::size_t>(k)] = tilt;
      const FrameBox box = FrameBox::triclinic(m);
      EXPECT_FALSE(orthorhombic_edges(box)) << k;
      EXPECT_TRUE(box_along_axes(box).as_triclinic());
      ASSERT_FALSE(box_orthorhombic_lengths(box));
      EXPECT_EQ(box_orthorhombic_lengths(box).error().to_string(),
                "mismatch: orthorhombic box required for PBC");
    }
  }
  EXPECT_FALSE(orthorhombic_edges(FrameBox::none()));
}

TEST(BoxGeometry, CellMatrixInverse) {
  auto cm = box_cell_matrices(kTric);
  ASSERT_TRUE(cm);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double acc = 0;
      for (int k = 0; k < 3; ++k) acc += cm->h[i][k] * cm->h_inv[k][j];
      EXPECT_NEAR(acc, i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(BoxGeometry, Angles) {
  EXPECT_FLOAT_EQ(vector_angle({1, 0, 0}, {0, 2, 0}, true), 90.0f);
  EXPECT_FLOAT_EQ(vector_angle({1, 0, 0}, {-3, 0, 0}, false), float(M_PI));
  EXPECT_EQ(vector_angle({0, 0, 0}, {0, 2, 0}, true), 0.0f);
  EXPECT_EQ(vector_angle({1, 0, 0}, {0, 0, 0}, true), 0.0f);
  EXPECT_TRUE(std::isnan(vector_angle({NAN, 0, 0}, {1, 0, 0}, true)));

  const Vec3d b1{1, 0, 0}, b2{0, 1, 0}, b3{0, 0, 1};
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, true, false), -90.0f);
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, true, true), 270.0f);
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, b3, false, true), float(1.5 * M_PI));
  EXPECT_FLOAT_EQ(dihedral_angle(b1, b2, {0, 0, -1}, true, false), 90.0f);
  EXPECT_EQ(dihedral_angle(b1, {0, 0, 0}, b3, true, true), 0.0f);
}
TEST(BoxGeometry, CellFaultsOfLengthsAndOfVectorsAgree) {
  // Lengths and angles fail the test exactly where the vectors they build
  // (a along x, b in the xy plane) do; zeros and non-finite values pass.
  const auto vectors = [](const double (&c)[6]) {
    constexpr double r = 3.14159265358979323846 / 180.0;
    const double ca = std::cos(c[3] * r), cb = std::cos(c[4] * r), cg = std::cos(c[5] * r);
    const double sg = std::sin(c[5] * r);
    const double cy = c[2] * (ca - cb * cg) / sg;
    const double cz = std::sqrt(std::max(c[2] * c[2] - c[2] * cb * c[2] * cb - cy * cy, 0.0));
    const auto f = [](double x) { return static_cast<float>(x); };
    return FrameBox::triclinic({f(c[0]), 0, 0, f(c[1] * cg), f(c[1] * sg), 0, f(c[2] * cb), f(cy), f(cz)});
  };
  struct Case {
    double cell[6];
    const char* fault;  // of the lengths and angles; nullptr: a cell
  } cases[] = {
      {{30, 31, 32, 90, 90, 90}, nullptr},
      {{40, 40, 40, 109.4712206, 109.4712206, 109.4712206}, nullptr},
      {{10, 10, 10, 60, 60, 60}, nullptr},
      {{30, 30, 30, 120, 120, 120},
       "c lengths 30, 30 and 30 Å and angles 120, 120 and 120 degrees are singular: they span no "
       "volume"},
      {{30, 30, 30, 60, 60, 120}, "c lengths 30, 30 and 30 Å and angles 60, 60 and 120 degrees are "
                                  "singular: they span no volume"},
      {{10, 10, 10, 10, 170, 90}, "c lengths 10, 10 and 10 Å and angles 10, 170 and 90 degrees are "
                                  "singular: they span no volume"},
  };
  for (const auto& c : cases) {
    const auto fault = cell_lengths_fault(c.cell, "c");
    EXPECT_EQ(fault.value_or("cell"), c.fault ? c.fault : "cell") << c.cell[3];
    EXPECT_EQ(box_cell_fault(vectors(c.cell), "c").has_value(), c.fault != nullptr) << c.cell[3];
  }
  const double negative[6] = {-30, 31, 32, 90, 90, 90}, flat_angle[6] = {30, 31, 32, 180, 90, 90};
  EXPECT_EQ(*cell_lengths_fault(negative, "c"),
            "c lengths -30, 31 and 32 Å make no cell: each must exceed 1e-06 Å");
  EXPECT_EQ(*cell_lengths_fault(flat_angle, "c"),
            "c angles 180, 90 and 90 degrees make no cell: each must lie between 0 and 180 degrees");
  const double zeros[6] = {0, 0, 0, 0, 0, 0}, nan[6] = {NAN, 31, 32, 90, 90, 90};
  EXPECT_FALSE(cell_lengths_fault(zeros, "c") || cell_lengths_fault(nan, "c"));
  // Vectors: in the unit given, mirrored, and zeros.
  EXPECT_EQ(*box_cell_fault(FrameBox::orthorhombic(3, 0, 3), "GRO box", "nm", 1e-7),
            "GRO box edge lengths 3, 0 and 3 nm make no cell: each must exceed 1e-07 nm");
  EXPECT_EQ(*box_cell_fault(FrameBox::triclinic({3, 0, 0, 0, -3.1f, 0, 0, 0, 3}), "b"),
            "b vectors a = (3, 0, 0), b = (0, -3.1, 0), c = (0, 0, 3) Å are left-handed: their "
            "lengths and angles would give the mirror image");
  EXPECT_FALSE(box_cell_fault(FrameBox::triclinic({}), "b") || box_cell_fault(FrameBox::none(), "b"));
}

TEST(BoxCellTest, OpenAxisIsZeroEdgesBesideOthersNoneNegative) {
  const struct {
    FrameBox box;
    bool open;
  } cases[] = {
      {FrameBox::orthorhombic(10, 10, 0), true},
      {FrameBox::orthorhombic(0, 5, 0), true},
      {FrameBox::orthorhombic(0, 0, 0), false},
      {FrameBox::orthorhombic(10, -10, 0), false},
      {FrameBox::orthorhombic(10, NAN, 0), false},
      {FrameBox::orthorhombic(10, 10, 10), false},
      {FrameBox::triclinic({10, 0, 0, 5, 8, 0, 0, 0, 0}), true},
      {FrameBox::triclinic({10, 0, 0, 0, -8, 0, 0, 0, 0}), false},
      {FrameBox::triclinic({10, 0, 0, 0, 8, 0, 0, 1, 0}), false},
      {FrameBox::none(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(box_open_axis(c.box), c.open) << box_cell_text(c.box);
  EXPECT_EQ(box_cell_text(FrameBox::triclinic({3, 0, 0, 0, 3, 0, 0, 0, 0}), "nm"),
            "edge lengths 3, 3 and 0 nm");
  // Told once per reader, at the first frame that has one.
  ReadNoticeScope scope;
  OpenAxisCells cells;
  EXPECT_EQ(cells.take(FrameBox::orthorhombic(30, 31, 32), "f", 0),
            FrameBox::orthorhombic(30, 31, 32));
  EXPECT_TRUE(cells.take(FrameBox::orthorhombic(30, 0, 32), "f", 1).is_none());
  EXPECT_TRUE(cells.take(FrameBox::orthorhombic(30, 0, 33), "f", 2).is_none());
  EXPECT_EQ(scope.take(),
            std::vector<std::string>{
                "f: frame 1: its cell of edge lengths 30, 0 and 32 Å has an open axis (an edge of "
                "zero length), which no periodic cell has: the frame and every later frame whose "
                "cell has one are read without a box"});
}

}  // namespace box_test
