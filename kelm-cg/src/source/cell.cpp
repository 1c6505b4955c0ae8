/*
 * Reads the unit cell from the first CRYST1 record of a PDB file and converts its three lengths
 * and three angles into a matrix of cell vectors. An empty optional means there is no cell to
 * report: the format is not PDB, the record is absent, or its values stand for "no cell". An error
 * means that the file could not be read or a field of the record did not parse.
 */
#include "kelm/cg/source/cell.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelm/common/unicode_text.hpp"
#include "../base/cg_helpers.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/pdb_gro.hpp"

namespace kelm::cg {

namespace {

using detail::ascii_lower;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes [from, to) of the line, or empty when they do not lie wholly inside it
// or cut a multi-byte character.
std::string_view field(std::string_view line, std::size_t from, std::size_t to) {
  // A record shorter than 54 bytes leaves at least its last field empty, which the caller reports
  // as invalid.
  if (to > line.size()) return {};
  if (continuation(static_cast<unsigned char>(line[from]))) return {};
  if (to < line.size() && continuation(static_cast<unsigned char>(line[to]))) return {};
  return line.substr(from, to - from);
}

std::optional<float> parse_f32(std::string_view s) {
  s = common::unicode_trim(s);
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float v = 0.0f;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed, so "12.5A" is refused instead of read as 12.5.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<std::optional<CellMatrix>, std::string> cg_source_cryst1_box(
    const std::string& path, const std::optional<std::string>& format) {
  std::string name;
  if (format) {
    name = ascii_lower(*format);
  } else {
    const auto ext = sylo::core::format_extension(path);
    if (!ext || ext->empty()) return std::nullopt;
    name = ascii_lower(std::string(*ext));
  }
  if (name != "pdb" && name != "ent" && name != "brk") return std::nullopt;

  if (path.find('\0') != std::string::npos)
    return std::unexpected(
        std::string("failed to read source coordinates for CRYST1 box: path contains a NUL byte"));
  auto read = sylo::core::read_regular_file(path);
  if (!read)
    return std::unexpected("failed to read source coordinates for CRYST1 box: " +
                           read.error().message());
  const std::string text = std::move(*read);

  std::string_view rest(text);
  std::optional<std::string_view> record;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.size() >= 6 && line.starts_with("CRYST1")) {
      record = line;
      break;
    }
  }
  if (!record) return std::nullopt;

  struct Field {
    std::size_t from, to;
    const char* label;
  };
  static constexpr Field kFields[] = {{6, 15, "CRYST1 a"},     {15, 24, "CRYST1 b"},
                                      {24, 33, "CRYST1 c"},    {33, 40, "CRYST1 alpha"},
                                      {40, 47, "CRYST1 beta"}, {47, 54, "CRYST1 gamma"}};
  float v[6];
  for (int i = 0; i < 6; ++i) {
    auto f = parse_f32(field(*record, kFields[i].from, kFields[i].to));
    if (!f)
      return std::unexpected("invalid " + std::string(kFields[i].label) +
                             " field in source PDB CRYST1 record");
    v[i] = *f;
  }
  if (sylo::core::pdb_cryst1_means_no_cell(v[0], v[1], v[2], v[3], v[4], v[5]))
    return std::nullopt;
  constexpr float kDeg = static_cast<float>(M_PI / 180.0);
  constexpr float kGuard = 1.1920929e-7f;
  const float a = v[0], b = v[1], c = v[2];
  const float gamma = v[5] * kDeg, beta = v[4] * kDeg;
  const float sg = std::sin(gamma), cg = std::cos(gamma), cb = std::cos(beta);
  // The rows are the cell vectors: a lies along x, b in the xy plane, and c takes what the angles
  // leave. With b = 20 and gamma = 60 degrees, the second row is about (10, 17.32, 0).
  CellMatrix m{};
  m[0] = {a, 0.0f, 0.0f};
  m[1] = {b * cg, b * sg, 0.0f};
  const float x = c * cb;
  float y = 0.0f;
  // The guard avoids dividing by a sine near zero when a and b are almost parallel; y then stays
  // 0.
  if (std::fabs(b * sg) > kGuard) y = ((std::cos(v[3] * kDeg) - cb * cg) * c) / sg;
  // Rounding or angles that cannot form a cell may make the difference negative; clamping it to 0
  // keeps the square root from giving NaN.
  m[2] = {x, y, std::sqrt(std::max((c * c - x * x) - y * y, 0.0f))};
  return m;
}

}  // namespace kelm::cg
