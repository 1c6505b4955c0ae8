// Chain alignment onto a signed axis.
#include <gtest/gtest.h>

#include "kelm/build/align.hpp"

namespace align_test {

using namespace kelm::build;

namespace {

std::vector<BuiltAtom> line(const std::array<float, 3>& from, const std::array<float, 3>& to) {
  std::vector<BuiltAtom> atoms(3);
  for (int k = 0; k < 3; ++k) {
    atoms[0].coords[k] = from[k];
    atoms[2].coords[k] = to[k];
    atoms[1].coords[k] = 0.5f * (from[k] + to[k]) + (k == 1 ? 0.3f : 0.0f);
  }
  return atoms;
}

std::array<float, 3> direction(const std::vector<BuiltAtom>& a) {
  return {a.back().coords[0] - a.front().coords[0], a.back().coords[1] - a.front().coords[1],
          a.back().coords[2] - a.front().coords[2]};
}

}  // namespace

TEST(BuildAlign, TurnsChainOntoAxis) {
  struct Case {
    std::array<float, 3> from, to;
    const char* axis;
    std::array<float, 3> want;
  };
  const Case cases[] = {
      {{1, 0, 0}, {-1, 0, 0}, "x", {2, 0, 0}},    // -x onto +x
      {{0, 0, 0}, {0, 0, 3}, " +X ", {3, 0, 0}},  // plus sign, capital letter, blanks
      {{0, 0, 0}, {0, 0, 3}, "x+", {0, 0, 3}},    // sign after the letter: +z, unchanged
      {{0, 0, 2}, {0, 0, -2}, "z", {0, 0, 4}},    // antiparallel to +z
      {{0, 0, -2}, {0, 0, 2}, "-z", {0, 0, -4}},  // antiparallel to -z
      {{1, 2, 3}, {1, 2, 3}, "y", {0, 0, 0}},     // coincident ends stay coincident
  };
  for (const auto& c : cases) {
    auto atoms = line(c.from, c.to);
    build_align_chain_to_axis(atoms, c.axis);
    const auto d = direction(atoms);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], c.want[k], 1e-5f) << c.axis << " " << k;
  }
  // -x onto +x is a half turn about z through the centroid.
  auto atoms = line({1, 0, 0}, {-1, 0, 0});
  build_align_chain_to_axis(atoms, "x");
  EXPECT_NEAR(atoms[1].coords[1], -0.1f, 1e-5f);  // y 0.3 mirrored through the centroid y 0.1
  std::vector<BuiltAtom> none;
  build_align_chain_to_axis(none, "x");
  EXPECT_TRUE(none.empty());
}
}  // namespace align_test
