// Tripos mol2: MOLECULE, ATOM and BOND sections.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::structure {

namespace {
using detail::starts_with;

// The SYBYL type readers map to the atom's element: C.3, N.3, O.3, S.3 and
// P.3 (by the number of bonded partners where the structure holds its
// hydrogens and bonds: C.2, C.1, N.4, N.2, N.1, O.2, S.2), the symbol for
// other elements (H, Cl, Ca, Fe), Du for an atom of no known element (a
// virtual site).
std::string_view sybyl_type(std::string_view element, std::size_t partners, bool by_partners) {
  const sylo::core::ElementRecord* e = nullptr;
  if (element.size() <= 2) {
    std::string sym(element);
    if (!sym.empty() && sym[0] >= 'a' && sym[0] <= 'z') sym[0] = static_cast<char>(sym[0] - 32);
    if (sym.size() == 2 && sym[1] >= 'A' && sym[1] <= 'Z') sym[1] = static_cast<char>(sym[1] + 32);
    e = sylo::core::element_by_symbol(sym);
  }
  if (!e) return "Du";
  const std::string_view sym = e->symbol;
  if (sym == "C") {
    if (by_partners && partners == 3) return "C.2";
    if (by_partners && partners == 2) return "C.1";
    return "C.3";
  }
  if (sym == "N") {
    if (by_partners && partners >= 4) return "N.4";
    if (by_partners && partners == 2) return "N.2";
    if (by_partners && partners == 1) return "N.1";
    return "N.3";
  }
  if (sym == "O") return by_partners && partners == 1 ? "O.2" : "O.3";
  if (sym == "S") return by_partners && partners == 1 ? "S.2" : "S.3";
  if (sym == "P") return "P.3";
  return sym;
}

}  // namespace

StructResult<void> structure_write_mol2(const StructureData& data, const std::string& path,
                                        float scale) {
  if (auto refused = structure_charges_refusal(data, "mol2")) return structure_fail(std::move(*refused));
  // mol2 has no column for insertion codes: where residues carry them,
  // subst_id numbers the residues in order (a new one at each change of
  // chain, number, code, name or segment), so that 60 and 60A stay two
  // residues for every reader, and subst_name holds the code after the
  // name. Otherwise subst_id is the residue number.
  const bool coded = std::any_of(data.atoms.begin(), data.atoms.end(),
                                 [](const StructureAtom& a) { return insertion_code_of(a); });
  std::int64_t ordinal = 0;
  std::string out;
  std::string element, subst;
  // Partner counts tell a hybridisation only where hydrogens are bonded too.
  std::vector<std::size_t> partners(data.atoms.size());
  for (auto [i, j] : data.bonds)
    for (auto k : {i, j})
      if (k < partners.size()) ++partners[k];
  bool by_partners = false;
  for (std::size_t i = 0; i < data.atoms.size() && !by_partners; ++i)
    by_partners = partners[i] > 0 && sybyl_type(written_element(data.atoms, i), 0, false) == "H";
  out.reserve(data.atoms.size() * 80 + data.bonds.size() * 32 + 128);
  out +=
      fmt::format("@<TRIPOS>MOLECULE\nkelm_pack\n{} {} 0 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n",
                  data.atoms.size(), data.bonds.size());
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    put_int(out, static_cast<std::int64_t>(i + 1), 7);
    out += ' ';
    put_text(out, a.name, 4, Align::Left);
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 4, 10);
    }
    // An atom of no element takes its name's, else the dummy type (a
    // virtual site, MW), so that the type column is never blank.
    out += ' ';
    element = written_element(data.atoms, i);
    put_text(out, sybyl_type(element, partners[i], by_partners), 6, Align::Left);
    out += ' ';
    if (coded) {
      const StructureAtom* prev = i ? &data.atoms[i - 1] : nullptr;
      if (!prev || prev->chain != a.chain || prev->resid != a.resid ||
          insertion_code_of(*prev) != insertion_code_of(a) || prev->resname != a.resname ||
          prev->segid != a.segid)
        ++ordinal;
    }
    put_int(out, coded ? ordinal : a.resid, 4);
    out += ' ';
    subst = a.resname;
    if (auto code = insertion_code_of(a)) append_utf8(subst, *code);
    put_text(out, subst, 6, Align::Left);
    out += ' ';
    put_fixed(out, a.charge, 4, 7);
    out += '\n';
  }
  // The section is written without bonds too: readers (chemfiles) refuse a
  // file without it.
  {
    out += "@<TRIPOS>BOND\n";
    for (std::size_t k = 0; k < data.bonds.size(); ++k) {
      out += fmt::format("{:>6} {:>6} {:>6} 1\n", k + 1, data.bonds[k].first + 1,
                         data.bonds[k].second + 1);
    }
  }
  return write_file_atomic(path, out);
}

namespace {

StructResult<StructureData> parse_mol2(std::string_view text) {
  enum class Section { None, Molecule, Atom, Bond } section = Section::None;
  StructureData data;
  std::vector<std::uint8_t> from_name;
  LineCursor cur(text);
  int molecules = 0;
  bool no_charges = false;  // the MOLECULE section's charge type says the file holds none
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    std::string_view line = ws_trim(**next);
    if (line.empty()) continue;
    if (starts_with(line, "@<TRIPOS>")) {
      // A library of molecules: the structure is the first one.
      if (starts_with(line, "@<TRIPOS>MOLECULE") && ++molecules == 2) break;
      section = starts_with(line, "@<TRIPOS>ATOM")       ? Section::Atom
                : starts_with(line, "@<TRIPOS>BOND")     ? Section::Bond
                : starts_with(line, "@<TRIPOS>MOLECULE") ? Section::Molecule
                                                         : Section::None;
      continue;
    }
    if (section == Section::Molecule) {
      // Name, counts, molecule type, charge type (a name line may be blank).
      if (line == "NO_CHARGES") no_charges = true;
      continue;
    }
    if (section == Section::Atom) {
      Tokens<9> t(line);
      if (t.count < 6) continue;
      StructureAtom a;
      a.name = t[1];
      static constexpr const char* msgs[3] = {"bad mol2 x", "bad mol2 y", "bad mol2 z"};
      for (int k = 0; k < 3; ++k) {
        auto x = parse_f32(t[2 + k]);
        if (!x) return structure_fail(StructureError::parse(msgs[k]));
        a.coords[k] = *x;
      }
      // SYBYL and GAFF types name the element, X none; other types
      // (AMBER's CA, dummies, opls_135) leave it to the atom name.
      auto elem = element_from_type_column(t[5], false);
      if (elem) a.element = std::move(*elem);
      // Du, the dummy type, is no element (a virtual site), whatever the name.
      from_name.push_back(elem || t[5] == "Du" ? 0 : 1);
      a.type = t[5];
      if (t.count > 6) a.resid = parse_i32(t[6]).value_or(1);
      if (t.count > 7) a.resname = t[7];
      if (t.count > 8) {
        a.charge = parse_f32(t[8]).value_or(0.0f);
        data.charges_given = !no_charges;
      }
      data.atoms.push_back(std::move(a));
    } else if (section == Section::Bond) {
      Tokens<4> t(line);
      if (t.count < 4) continue;
      std::uint64_t ids[2];
      for (int k = 0; k < 2; ++k) {
        auto id = parse_count(t[1 + k]);
        if (!id) return structure_fail(StructureError::parse("bad mol2 bond atom id"));
        if (*id == 0)
          return structure_fail(StructureError::parse("mol2 bond atom ids must be >= 1"));
        ids[k] = *id;
      }
      data.bonds.emplace_back(ids[0] - 1, ids[1] - 1);
    }
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in mol2"));
  for (auto [i, j] : data.bonds)
    if (i >= data.atoms.size() || j >= data.atoms.size())
      return structure_fail(StructureError::parse("mol2 bond references atom outside atom table"));
  assign_elements_from_names(data.atoms, from_name, "X");
  return data;
}

}  // namespace

StructResult<StructureData> structure_read_mol2(const std::string& path) {
  return read_then_parse(path, parse_mol2);
}

}  // namespace kelm::structure
