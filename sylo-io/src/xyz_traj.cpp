#include "sylo/io/xyz_traj.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "gro_text.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

namespace {

TrajError parse_error(std::string msg) { return TrajError::parse(std::move(msg)); }

// Reads every frame; counts[k] is the atom count of frame k.
[[nodiscard]] TrajResult<void> read_frames(TextLineReader& lines, std::vector<Float3>& positions,
                                           std::vector<std::size_t>& counts) {
  for (;;) {
    auto next = lines.next_raw_line();
    if (!next) return traj_fail(next.error());
    if (!*next) return {};
    std::string_view count_line = core::unicode_trim(**next);
    if (count_line.empty()) continue;
    auto n = detail::parse_unsigned_text(count_line);
    if (!n) return traj_fail(parse_error(fmt::format("invalid atom count in XYZ: {}", count_line)));

    auto comment = lines.next_raw_line();
    if (!comment) return traj_fail(comment.error());
    if (!*comment) return traj_fail(parse_error("unexpected EOF reading XYZ comment line"));

    // The declared count is trusted only as far as lines are actually there.
    for (std::size_t i = 1; i <= *n; ++i) {
      auto line = lines.next_raw_line();
      if (!line) return traj_fail(line.error());
      if (!*line)
        return traj_fail(
            parse_error(fmt::format("unexpected EOF reading atom coordinate line {}/{}", i, *n)));
      std::string_view tok[4];
      std::size_t k = 0;
      core::for_each_unicode_word(**line, [&](std::string_view w) {
        if (k < 4) tok[k] = w;
        ++k;
      });
      if (k == 0)
        return traj_fail(parse_error(fmt::format("missing atom element on coordinate line {}", i)));
      static constexpr const char* axes[3] = {"x", "y", "z"};
      float v[3];
      for (std::size_t a = 0; a < 3; ++a) {
        if (k < a + 2)
          return traj_fail(
              parse_error(fmt::format("missing {} coordinate on line {}", axes[a], i)));
        auto x = detail::parse_f32(tok[a + 1]);
        if (!x)
          return traj_fail(
              parse_error(fmt::format("invalid {} coordinate on line {}", axes[a], i)));
        v[a] = *x;
      }
      positions.push_back(Float3{v[0], v[1], v[2]});
    }
    counts.push_back(*n);
  }
}

}  // namespace

TrajResult<XyzTrajReader> io_xyz_traj_open(const std::string& path) {
  try {
    auto lines = TextLineReader::open(path);
    if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "xyz", path));
    std::vector<Float3> positions;
    std::vector<std::size_t> counts;
    if (auto ok = read_frames(*lines, positions, counts); !ok)
      return traj_fail(
          detail::at_file(std::move(ok.error()), "xyz", path, counts.size(), false));
    const auto at_file = [&](TrajError e) {
      return traj_fail(detail::at_file(std::move(e), "xyz", path));
    };
    if (counts.empty() || counts[0] == 0) return at_file(parse_error("no atoms found in XYZ"));
    for (std::size_t k = 1; k < counts.size(); ++k)
      if (counts[k] != counts[0])
        return at_file(
            parse_error(fmt::format("frame {} atom count mismatch in XYZ (expected {}, found {})",
                                    k, counts[0], counts[k])));
    XyzTrajReader r;
    positions.shrink_to_fit();
    r.positions_ = std::move(positions);
    r.n_atoms_ = counts[0];
    r.n_frames_ = counts.size();
    r.cursor_ = 0;
    return r;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> XyzTrajReader::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(n_atoms_, m);
    std::size_t done = 0;
    for (; done < m && cursor_ < n_frames_; ++done, ++cursor_) {
      auto lanes = builder.begin_frame(core::FrameBox::none(), std::nullopt);
      auto src = frame(cursor_);
      for (std::size_t a = 0; a < n_atoms_; ++a)
        lanes[a] = Float4{src[a].x, src[a].y, src[a].z, 1.0f};
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> XyzTrajReader::skip_frames(std::size_t n) {
  std::size_t k = std::min(n, n_frames_ - cursor_);
  cursor_ += k;
  return k;
}

TrajResult<std::size_t> XyzTrajReader::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(atom_indices.size(), m);
    std::size_t done = 0;
    for (; done < m && cursor_ < n_frames_; ++done, ++cursor_) {
      auto lanes = builder.begin_frame(core::FrameBox::none(), std::nullopt);
      auto src = frame(cursor_);
      for (std::size_t k = 0; k < atom_indices.size(); ++k) {
        const Float3& p = src[atom_indices[k]];
        lanes[k] = Float4{p.x, p.y, p.z, 1.0f};
      }
    }
    return done;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace sylo::io
