// PQR: white-space separated atom records with charge and radius.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "internal.hpp"
#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/pdb_gro.hpp"

namespace kelm::structure {

namespace {

using detail::starts_with;

// No matrix for a record that means "no cell" (placeholder or zero
// lengths, or an open axis, which `path`'s notice tells).
[[nodiscard]] StructResult<std::optional<BoxMatrix>> parse_cryst1(std::string_view line,
                                                                  std::string_view path) {
  static constexpr std::size_t starts[6] = {6, 15, 24, 33, 40, 47};
  static constexpr std::size_t ends[6] = {15, 24, 33, 40, 47, 54};
  static constexpr std::string_view names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  float v[6];
  for (int k = 0; k < 6; ++k) {
    std::optional<float> x;
    if (line.size() >= ends[k]) {
      Field f = fixed_column_field(line, starts[k], ends[k]);
      if (f.present() && !f.text.empty()) x = parse_f32(f.text);
    }
    if (!x)
      return structure_fail(
          StructureError::parse(fmt::format("invalid CRYST1 {} field", names[k])));
    v[k] = *x;
  }
  return structure_cell_box(v, path, "CRYST1 cell");
}

bool element_column_text(std::string_view t) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return (t.size() == 1 || t.size() == 2) && std::all_of(t.begin(), t.end(), letter);
}

}  // namespace

StructResult<std::int32_t> pqr_parse_resid(std::string_view token) {
  if (auto v = parse_i32(token)) return *v;
  return structure_fail(StructureError::parse(
      fmt::format("invalid pqr residue id '{}'", sylo::core::capped_value(token))));
}

StructResult<PqrResidue> pqr_parse_residue(std::string_view token) {
  // pdb2pqr writes an insertion code after the number: "36A".
  if (auto r = parse_residue_number(token)) return *r;
  auto v = pqr_parse_resid(token);
  if (!v) return structure_fail(v.error());
  return PqrResidue{*v, std::nullopt};
}

StructResult<std::int32_t> pqr_parse_serial(std::string_view token) {
  if (auto v = parse_i32(token)) return *v;
  return structure_fail(StructureError::parse(
      fmt::format("invalid pqr serial '{}'", sylo::core::capped_value(token))));
}

StructResult<StructureData> structure_read_pqr(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  StructureData data;
  data.atoms.reserve(std::min<std::size_t>(bytes->size() / 60 + 1, 1u << 22));
  std::vector<std::uint8_t> from_name;
  DefaultedValues defaulted;
  LineCursor cur(*bytes);
  // Errors name the file, and the line they were met on.
  const auto bad = [&](StructureError e) {
    return structure_fail(structure_error_in_file(path, at_line(cur, std::move(e))));
  };
  const auto parse_bad = [&](std::string_view what, std::string_view text) {
    return bad(StructureError::parse(fmt::format("{}: {}", what, sylo::core::capped_value(text))));
  };
  for (;;) {
    auto next = cur.next();
    if (!next) return bad(next.error());
    if (!*next) break;
    std::string_view line = **next;
    if (starts_with(line, "CRYST1")) {
      auto box = parse_cryst1(line, path);
      if (!box) return bad(box.error());
      if (*box) data.box_matrix = **box;
      else data.box_matrix.reset();
      continue;
    }
    if (starts_with(line, "TER")) {
      if (!data.atoms.empty()) data.ter_after.push_back(data.atoms.size() - 1);
      continue;
    }
    if (!starts_with(line, "ATOM") && !starts_with(line, "HETATM")) continue;
    Tokens<13> t(line);
    if (t.count < 10) return parse_bad("invalid pqr atom line", line);
    // PDB2PQR and ParmEd may write the element (one or two letters) after
    // the radius; it decides as a PDB element column does.
    std::size_t n = t.count;
    std::optional<std::string> element;
    if ((n == 11 || n == 12) && element_column_text(t.last)) {
      element = element_of_column(t.last);
      --n;
    }
    if (n > 11) return parse_bad("unsupported pqr atom layout", line);
    auto serial = pqr_parse_serial(t[1]);
    if (!serial) return bad(serial.error());
    if (t[0] != "ATOM" && t[0] != "HETATM") return parse_bad("unsupported pqr record type", t[0]);
    const bool chained = n == 11;
    auto resid = pqr_parse_residue(t[chained ? 5 : 4]);
    if (!resid) return bad(resid.error());
    static constexpr std::string_view fields[5] = {"x", "y", "z", "charge", "radius"};
    float v[5];
    for (std::size_t k = 0; k < 5; ++k) {
      std::string_view tok = t[n - 5 + k];
      auto x = parse_f32(tok);
      if (!x)
        return bad(StructureError::parse(
            fmt::format("invalid pqr {} '{}'", fields[k], sylo::core::capped_value(tok))));
      v[k] = *x;
      if (k == 4) break;  // a radius not finite is none
      auto refused = k < 3 ? nonfinite_coordinate(cur, static_cast<int>(k), *x, tok)
                           : nonfinite_value(cur, fields[k], *x, tok);
      if (refused) return structure_fail(structure_error_in_file(path, std::move(*refused)));
    }
    StructureAtom a;
    a.coords = {v[0], v[1], v[2]};
    a.charge = v[3];
    a.name = t[2];
    a.resname = t[3];
    a.chain = chained ? first_char(t[4]).value_or(U'A') : U'A';
    a.resid = resid->number;
    a.record_kind = t[0] == "HETATM" ? RecordKind::HETATM : RecordKind::ATOM;
    PdbAtomExtras x;
    if (!std::isfinite(v[4]))
      ++defaulted.radius;
    else if (v[4] < 0.0f)
      ++defaulted.negative_radius;  // no atom has one: a placeholder such as -1.0
    else
      x.radius = v[4];
    x.insertion_code = resid->insertion_code;
    a.pdb = x;
    from_name.push_back(element ? 0 : 1);
    if (element) a.element = std::move(*element);
    data.atoms.push_back(std::move(a));
  }
  if (data.atoms.empty())
    return structure_fail(
        structure_error_in_file(path, StructureError::parse("no atoms found in pqr")));
  assign_elements_from_names(data.atoms, from_name, "X");
  data.charges_given = true;
  std::sort(data.ter_after.begin(), data.ter_after.end());
  data.ter_after.erase(std::unique(data.ter_after.begin(), data.ter_after.end()),
                       data.ter_after.end());
  defaulted.notice(path);
  return data;
}

bool pqr_chains_written(const StructureData& data) noexcept {
  return std::any_of(data.atoms.begin(), data.atoms.end(),
                     [](const StructureAtom& a) { return a.chain != U' '; });
}

namespace {

// Record name and serial; a space keeps them apart when both fill their columns.
void put_record_serial(std::string& out, bool het, std::uint64_t serial) {
  out += het ? "HETATM" : "ATOM  ";
  char buf[24];
  auto r = fmt::format_to_n(buf, sizeof buf, "{}", serial);
  std::string_view s(buf, r.size);
  if (het && s.size() >= 5) out += ' ';
  put_text(out, s, 5, Align::Right);
}

}  // namespace

StructResult<void> structure_write_pqr(const StructureData& data, const std::string& path,
                                       float scale, bool add_box_sides, float box_sides_fix) {
  // Atom fields stand apart and hold any finite value; CRYST1 is read by
  // columns.
  if (auto refused = structure_charges_refusal(data, "PQR")) return structure_fail(std::move(*refused));
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    if (const auto& x = data.atoms[i].pdb; x && x->radius && !std::isfinite(*x->radius))
      return structure_fail(StructureError::invalid_data(
          fmt::format("PQR radius {} of atom {} is not a finite number", *x->radius, i)));
  // The chain stands in one byte, as in PDB; another alphabet's would shift
  // the columns after it.
  for (std::size_t i = 0; i < data.atoms.size(); ++i)
    if (const char32_t c = data.atoms[i].chain; c >= 0x80)
      return structure_fail(StructureError::invalid_data(
          fmt::format("PQR chain '{}' of atom {} takes {} bytes where its column holds one",
                      utf8_of(c), i, utf8_of(c).size())));
  // A box the structure has is written as the PDB writer writes it.
  const bool cryst1 = add_box_sides || structure_box_given(data);
  const float d = add_box_sides ? box_sides_fix : 0.0f;
  if (cryst1) {
    if (auto refused = structure_cell_refusal(data, d)) return structure_fail(std::move(*refused));
    if (auto refused = cryst1_refusal(data, scale, d, sylo::io::forms::kPqrCellLength))
      return structure_fail(std::move(*refused));
  }
  if (auto refused = structure_scaled_refusal(data, scale, d))
    return structure_fail(std::move(*refused));
  std::string out;
  out.reserve(data.atoms.size() * 80 + 128);
  if (cryst1) write_cryst1(out, data, scale, d);
  // A file of atoms without chains leaves the column blank (lines of ten
  // fields, as PDB2PQR writes them); one where some atoms have a chain
  // gives the others "A", as readers take one layout for the whole file.
  const char32_t blank = pqr_chains_written(data) ? U'A' : U' ';
  const auto chain_of = [&](const StructureAtom& a) { return a.chain == U' ' ? blank : a.chain; };
  std::size_t ter = 0;
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    const std::uint64_t serial = (i + 1) % 100000;
    put_record_serial(out, a.record_kind == RecordKind::HETATM, serial);
    out += ' ';
    put_column(out, pdb_name_kept(a.name), 4, Align::Left);
    // Every field stands apart from its neighbours, so that white-space
    // readers find residue name, chain and residue number, which is
    // written whole: a wider one widens the line.
    out += ' ';
    std::string_view resname = pdb_name_kept(a.resname);
    put_column(out, resname, 4, Align::Right);
    out += ' ';
    append_utf8(out, chain_of(a));
    out += ' ';
    put_int(out, a.resid, 4);
    // The insertion code right after the number, where pdb2pqr writes it:
    // a letter (a digit would read back as one of the number's).
    const auto code = insertion_code_of(a);
    out += code && pqr_code_kept(*code) ? static_cast<char>(*code) : ' ';
    out += "  ";
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 3, 8);
    }
    // Charge and radius to four decimals, as PDB2PQR writes them.
    out += ' ';
    put_fixed(out, a.charge, 4, 7);
    out += ' ';
    put_fixed(out, a.pdb && a.pdb->radius ? *a.pdb->radius : 0.0f, 4, 6);
    out += '\n';
    if (ter < data.ter_after.size() && data.ter_after[ter] == i) {
      ++ter;
      out += "TER   ";
      put_int(out, static_cast<std::int64_t>((serial + 1) % 100000), 5);
      out += "      ";
      put_text(out, resname, 4, Align::Right);
      out += ' ';
      append_utf8(out, chain_of(a));
      out += ' ';
      put_int(out, a.resid, 4);
      out += '\n';
    }
  }
  out += "END\n";
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
