// CHARMM coordinate files: read normal and extended layouts, write extended.

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"

namespace kelm::structure {

StructResult<StructureData> structure_read_charmm_crd(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  StructureData data;
  std::vector<std::uint8_t> from_name;
  bool count_seen = false;
  LineCursor cur(*bytes);
  static constexpr const char* msgs[3] = {"bad crd x", "bad crd y", "bad crd z"};
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    std::string_view t = ws_trim(**next);
    if (t.empty() || t.front() == '*') continue;
    if (!count_seen) {
      WhitespaceSplitter s(t);
      auto first = s.next();
      if (first && parse_count(*first)) {
        count_seen = true;
        data.atoms.reserve(
            std::min<std::uint64_t>(*parse_count(*first), cur.remaining_bytes() / 40 + 1));
      }
      continue;
    }
    // Tokens: atom number, residue number, residue name, atom name, x, y, z,
    // segment id, residue id, weighting.
    Tokens<8> tok(t);
    if (tok.count < 7) continue;
    StructureAtom a;
    for (int k = 0; k < 3; ++k) {
      auto v = parse_f32(tok[4 + k]);
      if (!v) return structure_fail(StructureError::parse(msgs[k]));
      a.coords[k] = *v;
    }
    a.resid = parse_i32(tok[1]).value_or(1);
    a.resname = tok[2];
    a.name = tok[3];
    if (tok.count > 7) a.segid = tok[7];
    a.charge = parse_f32(tok.last).value_or(0.0f);
    data.atoms.push_back(std::move(a));
    from_name.push_back(1);
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in crd"));
  assign_elements_from_names(data.atoms, from_name, "X");
  return data;
}

std::string crd_text_field(std::string_view text) {
  return std::string(first_bytes_whole(ws_trim(text), 8));
}

StructResult<void> structure_write_charmm_crd(const StructureData& data, const std::string& path,
                                              float scale) {
  // Twenty columns a number, each after a field that may fill its own: a
  // reader splitting at blanks needs one before it.
  namespace forms = sylo::io::forms;
  if (auto refused = structure_coordinates_refusal(data, forms::kCrdCoordinate,
                                                   forms::kCrdCoordinate, scale))
    return structure_fail(std::move(*refused));
  const sylo::io::ValueCheck weighting(forms::kCrdWeighting);
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    if (const float q = data.atoms[i].charge; !weighting.holds(q))
      return structure_fail(structure_refusal(weighting.refusal(q, {}, i)));
  std::string out;
  out.reserve(data.atoms.size() * 150 + 128);
  out += "* TITLE kelm-pack\n* Packmol-style CHARMM CRD export\n*\n";
  put_int(out, static_cast<std::int64_t>(data.atoms.size()), 10);
  out += " EXT\n";
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    put_int(out, static_cast<std::int64_t>(i + 1), 10);
    put_int(out, a.resid, 10);
    out += "  ";
    put_text(out, crd_text_field(a.resname), 8, Align::Left);
    out += "  ";
    put_text(out, crd_text_field(a.name), 8, Align::Left);
    for (int k = 0; k < 3; ++k) put_fixed(out, a.coords[k] * scale, 10, 20);
    out += "  ";
    std::string seg = crd_text_field(a.segid);
    put_text(out, seg.empty() ? crd_text_field(a.resname) : seg, 8, Align::Left);
    out += "  ";
    put_text(out, crd_text_field(fmt::format("{}", a.resid)), 8, Align::Left);
    put_fixed(out, a.charge, 10, 20);
    out += '\n';
  }
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
