// Plain XYZ (read and write) and Tinker XYZ (read).

#include <algorithm>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::structure {

namespace {

StructureAtom xyz_atom(std::string_view symbol, float x, float y, float z) {
  StructureAtom a;
  a.coords = {x, y, z};
  a.name = symbol;
  a.element = symbol;
  return a;
}

// Room to reserve for a count read from a header: never more than the
// remaining text can hold.
std::size_t reserve_for(std::uint64_t count, std::size_t remaining_bytes, std::size_t min_line) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining_bytes / min_line + 1));
}

}  // namespace

StructResult<StructureData> structure_read_xyz(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  LineCursor cur(*bytes);
  auto first = cur.next();
  if (!first) return structure_fail(first.error());
  if (!*first) return structure_fail(StructureError::parse("xyz missing atom count"));
  auto count = parse_count(ws_trim(**first));
  if (!count) return structure_fail(StructureError::parse("invalid xyz count"));
  StructureData data;
  data.atoms.reserve(reserve_for(*count, cur.remaining_bytes(), 8));
  (void)cur.next();  // comment line, whatever it holds
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    Tokens<4> t(**next);
    if (t.count < 4) continue;
    static constexpr const char* msgs[3] = {"bad xyz x", "bad xyz y", "bad xyz z"};
    float v[3];
    for (int k = 0; k < 3; ++k) {
      auto x = parse_f32(t[1 + k]);
      if (!x) return structure_fail(StructureError::parse(msgs[k]));
      v[k] = *x;
    }
    data.atoms.push_back(xyz_atom(t[0], v[0], v[1], v[2]));
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in xyz"));
  return data;
}

StructResult<StructureData> structure_read_tinker_xyz(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  LineCursor cur(*bytes);
  auto header = cur.next();
  if (!header) return structure_fail(header.error());
  if (!*header) return structure_fail(StructureError::parse("tinker xyz missing header"));
  WhitespaceSplitter hs(**header);
  auto first = hs.next();
  if (!first) return structure_fail(StructureError::parse("tinker xyz missing atom count"));
  auto count = parse_count(*first);
  if (!count) return structure_fail(StructureError::parse("invalid tinker xyz count"));
  StructureData data;
  data.atoms.reserve(reserve_for(*count, cur.remaining_bytes(), 10));
  while (data.atoms.size() < *count) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    Tokens<5> t(**next);
    if (t.count < 5) continue;
    static constexpr const char* msgs[3] = {"bad tinker x", "bad tinker y", "bad tinker z"};
    float v[3];
    for (int k = 0; k < 3; ++k) {
      auto x = parse_f32(t[2 + k]);
      if (!x) return structure_fail(StructureError::parse(msgs[k]));
      v[k] = *x;
    }
    data.atoms.push_back(xyz_atom(t[1], v[0], v[1], v[2]));
  }
  if (data.atoms.size() != *count)
    return structure_fail(StructureError::parse(
        fmt::format("tinker xyz expected {} atoms, found {}", *count, data.atoms.size())));
  return data;
}

StructResult<void> structure_write_xyz(const StructureData& data, const std::string& path,
                                       float scale) {
  std::string out;
  out.reserve(data.atoms.size() * 40 + 32);
  put_int(out, static_cast<std::int64_t>(data.atoms.size()));
  out += "\nkelm_pack";
  for (const StructureAtom& a : data.atoms) {
    out += '\n';
    out += a.element;
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 6);
    }
  }
  out += '\n';
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
