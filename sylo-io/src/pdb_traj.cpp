#include "sylo/io/pdb_traj.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "file_context.hpp"
#include "gro_text.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::io {

using core::Float3;
using core::Float4;
using core::FrameBox;
using core::FrameChunkBuilder;
using core::traj_fail;
using core::TrajError;
using core::TrajResult;

using core::utf8_is_boundary;

std::string_view pdb_traj_column(std::string_view line, std::size_t start, std::size_t end) {
  if (end > line.size() || start > end || !utf8_is_boundary(line, start) ||
      !utf8_is_boundary(line, end))
    return {};
  return core::unicode_trim(line.substr(start, end - start));
}

TrajResult<float> pdb_traj_parse_coord(std::string_view text, std::string_view name) {
  if (auto v = core::parse_f32_text(text)) return *v;
  return traj_fail(TrajError::parse(fmt::format("invalid {} coordinate: {}", name,
                                                core::capped_value(core::unicode_trim(text)))));
}

TrajResult<FrameBox> pdb_traj_parse_cryst1(std::string_view line) {
  struct Field {
    std::size_t start, end;
    const char* name;
  };
  static constexpr Field fields[6] = {{6, 15, "CRYST1 a"},     {15, 24, "CRYST1 b"},
                                      {24, 33, "CRYST1 c"},    {33, 40, "CRYST1 alpha"},
                                      {40, 47, "CRYST1 beta"}, {47, 54, "CRYST1 gamma"}};
  float v[6];
  for (int k = 0; k < 6; ++k) {
    // A record that ends inside a field (some writers stop at column 53)
    // is read as far as it goes.
    const std::size_t end = std::min(fields[k].end, std::max(line.size(), fields[k].start));
    auto x = pdb_traj_parse_coord(pdb_traj_column(line, fields[k].start, end), fields[k].name);
    if (!x) return traj_fail(x.error());
    v[k] = *x;
  }
  if (core::pdb_cryst1_means_no_cell(v[0], v[1], v[2], v[3], v[4], v[5])) return FrameBox::none();
  const double alpha = v[3], beta = v[4], gamma = v[5];
  if (std::fabs(alpha - 90.0) < 1e-3 && std::fabs(beta - 90.0) < 1e-3 &&
      std::fabs(gamma - 90.0) < 1e-3)
    return FrameBox::orthorhombic(v[0], v[1], v[2]);
  constexpr double deg = std::numbers::pi / 180.0;
  const double ca = std::cos(alpha * deg), cb = std::cos(beta * deg);
  const double cg = std::cos(gamma * deg), sg = std::sin(gamma * deg);
  if (std::fabs(sg) < 1e-8)
    return traj_fail(TrajError::parse("invalid CRYST1 box: gamma angle produces singular cell"));
  const double a = v[0], b = v[1], c = v[2];
  const double cx = c * cb;
  const double cy = c * (ca - cb * cg) / sg;
  const double w = c * c - cx * cx - cy * cy;
  if (w < -1e-6)
    return traj_fail(TrajError::parse("invalid CRYST1 box: negative triclinic z component"));
  const double cz = std::sqrt(std::max(w, 0.0));
  return FrameBox::triclinic({static_cast<float>(a), 0.0f, 0.0f, static_cast<float>(b * cg),
                              static_cast<float>(b * sg), 0.0f, static_cast<float>(cx),
                              static_cast<float>(cy), static_cast<float>(cz)});
}

namespace {

// An atom's coordinate field: a number, and a finite one. A line that ends
// inside the field gives the part that is there, as the structure readers
// take it.
TrajResult<float> atom_coord(std::string_view line, std::size_t start, std::size_t end,
                             std::string_view name) {
  const std::string_view text = core::fixed_column_field(line, start, end).value_or("");
  auto v = pdb_traj_parse_coord(text, name);
  if (v && !std::isfinite(*v)) return traj_fail(core::coordinate_not_finite(name, text));
  return v;
}

// Errors name the file, and the model being read where there is one.
[[nodiscard]] TrajResult<void> open_impl(const std::string& path, std::vector<Float3>& positions,
                                         std::vector<FrameBox>& boxes,
                                         std::vector<std::size_t>& counts) {
  auto lines = TextLineReader::open(path);
  if (!lines) return traj_fail(detail::at_file(std::move(lines.error()), "pdb", path));
  const auto fail = [&](TrajError e) {
    return traj_fail(detail::at_file(std::move(e), "pdb", path, counts.size(), false));
  };

  FrameBox current_box = FrameBox::none();
  // Every CRYST1 in file order: as many as there are models give each model
  // its own, wherever it stands (before its MODEL, inside it or after its
  // ENDMDL); otherwise a frame takes the record in force when it closes.
  std::vector<FrameBox> cells;
  bool models_seen = false, in_model = false;
  std::size_t frame_start = 0;
  // Alternate locations are settled per frame; a line at a location other
  // than A or blank that does not read fails only when it is kept.
  core::PdbAltLocs alt_locs;
  std::vector<std::pair<std::size_t, TrajError>> deferred;
  auto settle_alt_locs = [&]() -> TrajResult<void> {
    if (alt_locs.any_other()) {
      const auto keep = alt_locs.keep();
      for (auto& [i, e] : deferred)
        if (keep[i]) return traj_fail(std::move(e));
      std::size_t n = frame_start;
      for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) positions[n++] = positions[frame_start + i];
      positions.resize(n);
    }
    alt_locs.clear();
    deferred.clear();
    return {};
  };
  auto close_frame = [&] {
    counts.push_back(positions.size() - frame_start);
    boxes.push_back(current_box);
    frame_start = positions.size();
  };
  auto has_atoms = [&] { return positions.size() > frame_start; };

  for (;;) {
    auto next = lines->next_raw_line();
    if (!next) return fail(next.error());
    if (!*next) break;
    std::string_view line = **next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.starts_with("CRYST1")) {
      // A record that gives no cell leaves the frames without a box, as
      // the structure readers do, rather than refusing the file.
      auto box = pdb_traj_parse_cryst1(line);
      current_box = box ? *box : FrameBox::none();
      cells.push_back(current_box);
    } else if (line.starts_with("MODEL")) {
      in_model = true;
      if (auto ok = settle_alt_locs(); !ok) return fail(ok.error());
      if (has_atoms()) close_frame();
      models_seen = true;
    } else if (line.starts_with("ENDMDL")) {
      if (!models_seen) continue;
      if (auto ok = settle_alt_locs(); !ok) return fail(ok.error());
      if (has_atoms()) close_frame();
      in_model = false;
    } else if (models_seen && !in_model) {
      continue;
    } else if (line.starts_with("ATOM") || line.starts_with("HETATM")) {
      const auto alt = core::nth_char_of_line(line, 16);
      const bool primary = !alt || *alt == "A" || *alt == " ";
      auto x = atom_coord(line, 30, 38, "x");
      auto y = x ? atom_coord(line, 38, 46, "y") : TrajResult<float>(0);
      auto z = y ? atom_coord(line, 46, 54, "z") : TrajResult<float>(0);
      for (auto* r : {&x, &y, &z}) {
        if (*r) continue;
        TrajError e = core::error_at_line(r->error(), lines->line_number());
        if (primary) return fail(std::move(e));
        deferred.emplace_back(alt_locs.size(), std::move(e));
        break;
      }
      alt_locs.add(line);
      positions.push_back(Float3{x.value_or(0), y.value_or(0), z.value_or(0)});
    }
  }
  if (auto ok = settle_alt_locs(); !ok) return fail(ok.error());
  if (has_atoms()) close_frame();
  const auto at_file = [&](TrajError e) {
    return traj_fail(detail::at_file(std::move(e), "pdb", path));
  };
  if (counts.empty()) return at_file(TrajError::parse("no atoms found in PDB/PDBQT"));
  if (cells.size() == counts.size()) boxes = std::move(cells);
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i] != counts[0])
      return at_file(TrajError::parse(fmt::format("frame {} atom count mismatch in PDB/PDBQT", i)));
  return {};
}

}  // namespace

TrajResult<PdbTrajReader> io_pdb_traj_open(const std::string& path) {
  try {
    std::vector<Float3> positions;
    std::vector<FrameBox> boxes;
    std::vector<std::size_t> counts;
    auto r = open_impl(path, positions, boxes, counts);
    if (!r) return traj_fail(r.error());
    PdbTrajReader reader;
    reader.n_atoms_ = counts[0];
    positions.shrink_to_fit();
    reader.positions_ = std::move(positions);
    reader.boxes_ = std::move(boxes);
    reader.cursor = 0;
    return reader;
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

namespace {

template <typename Gather>
std::size_t deliver(std::size_t& cursor, std::size_t n_frames, std::size_t m,
                    FrameChunkBuilder& builder, const std::vector<FrameBox>& boxes,
                    Gather&& gather) {
  std::size_t done = 0;
  while (cursor < n_frames && done < m) {
    auto lanes = builder.begin_frame(boxes[cursor], std::nullopt);
    gather(cursor, lanes);
    ++cursor;
    ++done;
  }
  return done;
}

}  // namespace

TrajResult<std::size_t> PdbTrajReader::read_chunk(std::size_t max_frames,
                                                  FrameChunkBuilder& builder) {
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(n_atoms_, m);
    return deliver(cursor, n_frames(), m, builder, boxes_,
                   [&](std::size_t f, std::span<Float4> lanes) {
                     auto src = frame(f);
                     for (std::size_t a = 0; a < n_atoms_; ++a)
                       lanes[a] = Float4{src[a].x, src[a].y, src[a].z, 1.0f};
                   });
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

TrajResult<std::size_t> PdbTrajReader::skip_frames(std::size_t n) {
  std::size_t k = std::min(n, n_frames() - std::min(cursor, n_frames()));
  cursor += k;
  return k;
}

TrajResult<std::size_t> PdbTrajReader::read_chunk_selected(
    std::size_t max_frames, std::span<const std::uint32_t> atom_indices,
    FrameChunkBuilder& builder) {
  if (auto ok = core::io_check_selection_bounds(atom_indices, n_atoms_); !ok)
    return traj_fail(ok.error());
  try {
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    builder.reset(atom_indices.size(), m);
    return deliver(cursor, n_frames(), m, builder, boxes_,
                   [&](std::size_t f, std::span<Float4> lanes) {
                     auto src = frame(f);
                     for (std::size_t k = 0; k < atom_indices.size(); ++k) {
                       const Float3& p = src[atom_indices[k]];
                       lanes[k] = Float4{p.x, p.y, p.z, 1.0f};
                     }
                   });
  } catch (const std::bad_alloc&) {
    return traj_fail(TrajError::io("out of memory"));
  }
}

}  // namespace sylo::io
