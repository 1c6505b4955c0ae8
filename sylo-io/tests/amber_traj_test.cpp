#include "sylo/io/amber_traj.hpp"

#include <string>

#include <gtest/gtest.h>

#include "gro_test_support.hpp"
#include "sylo/io/netcdf.hpp"

namespace amber_traj_test {

using namespace sylo::io;
using sylo::core::FrameBox;
using sylo_test::ScratchDir;

TEST(AmberTraj, ContentOfTheFirstBytes) {
  using Case = std::pair<std::string, AmberContent>;
  for (auto [head, want] : {Case{"CDF\x02rest", AmberContent::Netcdf},
                            {"\x89HDF\r\n\x1a\nrest", AmberContent::Netcdf},
                            {"CDF\x05", AmberContent::Netcdf},
                            {"title\n   22  0.1000000E+01\n", AmberContent::Restart},
                            {"title\n   22\n", AmberContent::Restart},
                            {"title\n   1.000   2.000-300.000\n", AmberContent::Mdcrd},
                            {"* charmm\n*\n    3\n", AmberContent::Other},
                            {"title only", AmberContent::Other}})
    EXPECT_EQ(io_amber_content(head), want) << head;
}

TEST(AmberTraj, RestartValuesThatTouchAndItsBox) {
  ScratchDir dir;
  // Values filling their 12 columns touch; a truncated octahedron's box.
  auto r = io_amber_restart_open(dir.write(
      "t.rst7", "t\n    1\n-100.1234567-200.1234567   3.0000000\n"
                "  40.0000000  40.0000000  40.0000000 109.4712206 109.4712206 109.4712206\n"));
  ASSERT_TRUE(r) << r.error().to_string();
  sylo::core::FrameChunkBuilder b;
  auto got = (*r)->read_chunk(4, b);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(*got, 1u);
  EXPECT_FLOAT_EQ(b.coords[0].x, -100.1234567f);
  EXPECT_FLOAT_EQ(b.coords[0].y, -200.1234567f);
  EXPECT_FALSE((*r)->time());
  const auto* tri = b.boxes[0].as_triclinic();
  ASSERT_TRUE(tri);
  EXPECT_NEAR(io_box_cell(b.boxes[0])[3], 109.4712206, 1e-4);
}

TEST(AmberTraj, MdcrdBoxLineByWhiteSpace) {
  ScratchDir dir;
  // Four atoms: 12 values on two lines; MDTraj's box line: %8.3f joined by blanks.
  std::string text = "title\n";
  for (int f = 0; f < 2; ++f) {
    text += "   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000  10.000\n";
    text += "  11.000  12.000\n";
    text += "  30.000   31.000   32.000\n";
  }
  auto r = io_mdcrd_open(dir.write("t.mdcrd", text), 4);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE((*r)->boxed());
  EXPECT_EQ((*r)->n_frames_hint(), 2u);
  sylo::core::FrameChunkBuilder b;
  auto got = (*r)->read_chunk(4, b);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(*got, 2u);
  EXPECT_EQ(b.boxes[1], FrameBox::orthorhombic(30, 31, 32));
  EXPECT_FLOAT_EQ(b.coords[4 + 3].z, 12.0f);
}

}  // namespace amber_traj_test
