// Tripos mol2: MOLECULE, CRYSIN, ATOM, BOND and SUBSTRUCTURE sections.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/projection.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"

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
  // SYBYL's own types of chromium and cobalt; every other element goes as
  // its symbol (H, Cl, Fe; Ni and Hg outside SYBYL's list read back by the
  // atom name that begins with them).
  if (sym == "Cr") return "Cr.oh";
  if (sym == "Co") return "Co.oh";
  return sym;
}

// The box as the writer gives it: the structure's vectors, or its edge
// lengths widened by d; none for a structure without one (zeros only).
std::optional<BoxMatrix> written_box(const StructureData& data, float d) {
  if (!structure_box_given(data)) return std::nullopt;
  return output_box_vectors(data, d);
}

// The CRYSIN record of the box (lengths scaled, angles in degrees), or the
// refusal of a box that readers would take as no cell.
StructResult<std::string> crysin_record(const BoxMatrix& m, float scale) {
  static constexpr const char* kEdges[3] = {"a", "b", "c"};
  // A box vector leaves the origin along its own axis (a along x, b in
  // the xy plane): a negative diagonal is a negative edge.
  for (int k = 0; k < 3; ++k)
    if (m[k][k] < 0.0f)
      return structure_fail(StructureError::invalid_data(
          fmt::format("mol2 box edge {} {} Å is negative: give the box's edge lengths, or no box",
                      kEdges[k], m[k][k])));
  double len[3];
  for (int k = 0; k < 3; ++k) {
    len[k] = std::sqrt(double(m[k][0]) * m[k][0] + double(m[k][1]) * m[k][1] +
                       double(m[k][2]) * m[k][2]);
    // Checked in double: a length past the float range is no number to write.
    if (const double v = len[k] * scale; !(std::fabs(v) <= std::numeric_limits<float>::max()))
      return structure_fail(StructureError::invalid_data(
          fmt::format("mol2 box edge {} {} Å is not a finite number", kEdges[k],
                      std::isnan(v) ? v : std::numeric_limits<double>::infinity())));
  }
  const auto angle = [&](int u, int v) {
    if (len[u] == 0.0 || len[v] == 0.0) return 90.0;
    const double d = double(m[u][0]) * m[v][0] + double(m[u][1]) * m[v][1] +
                     double(m[u][2]) * m[v][2];
    return std::acos(std::clamp(d / (len[u] * len[v]), -1.0, 1.0)) * 180.0 / std::numbers::pi;
  };
  const double cell[6] = {len[0] * scale, len[1] * scale, len[2] * scale,
                          angle(1, 2),    angle(0, 2),    angle(0, 1)};
  // The cell as its text reads back must be one: three edges above zero
  // that span a volume.
  std::string text[6];
  float back[6];
  for (int k = 0; k < 6; ++k) {
    text[k] = fixed_text(static_cast<float>(cell[k]), 4);
    back[k] = parse_f32(text[k]).value_or(0.0f);
  }
  if (!box_from_cell(back))
    return structure_fail(StructureError::invalid_data(fmt::format(
        "mol2 box is singular (a {}, b {}, c {} Å, alpha {}, beta {}, gamma {} degrees): its "
        "vectors span no volume, which no reader takes as a cell; give three independent box "
        "vectors, or no box",
        text[0], text[1], text[2], text[3], text[4], text[5])));
  std::string out = "@<TRIPOS>CRYSIN\n";
  for (int k = 0; k < 6; ++k) {
    if (k) out += ' ';
    put_text(out, text[k], 10, Align::Right);
  }
  out += " 1 1\n";
  return out;
}

// One residue as mol2 files part them: the writer's substructures, and
// the reader's test of a subst_id that SUBSTRUCTURE would join.
bool same_mol2_residue(const StructureAtom& x, const StructureAtom& y) {
  return x.chain == y.chain && x.resid == y.resid && x.resname == y.resname &&
         x.segid == y.segid && insertion_code_of(x) == insertion_code_of(y);
}

// Whether the structure's bonds are not every bond: a list the source
// format leaves partial (a PDB's CONECT records), or none listed (GRO,
// mmCIF, XYZ …).
bool mol2_bonds_implied(const StructureData& data) {
  return data.bonds_partial || data.bonds.empty();
}

// The bonds written: the listed ones and, where they are not every bond,
// those its residues and distances imply, as a mol2 reader takes the BOND
// section for every bond.
StructResult<std::vector<BondPair>> mol2_written_bonds(const StructureData& data) {
  if (!mol2_bonds_implied(data)) return data.bonds;
  auto sys = structure_project_into_system(data, true);
  if (!sys) return structure_fail(std::move(sys.error()));
  const std::span<const sylo::core::Float4> positions =
      sys->positions0 ? std::span<const sylo::core::Float4>(*sys->positions0)
                      : std::span<const sylo::core::Float4>{};
  std::vector<BondPair> out;
  for (const auto& [i, j] : sylo::core::system_all_bonds(*sys, positions)) out.emplace_back(i, j);
  return out;
}

}  // namespace

StructResult<void> structure_write_mol2(const StructureData& given, const std::string& path,
                                        float scale, float box_sides_fix) {
  auto bonds = mol2_written_bonds(given);
  if (!bonds) return structure_fail(std::move(bonds.error()));
  StructureData implied;
  const bool with_implied = mol2_bonds_implied(given) && !bonds->empty();
  if (with_implied) {
    implied = given;
    implied.bonds = std::move(*bonds);
  }
  const StructureData& data = with_implied ? implied : given;
  if (auto refused = structure_charges_refusal(data, "mol2")) return structure_fail(std::move(*refused));
  std::string crysin;
  if (const auto box = written_box(data, box_sides_fix)) {
    auto record = crysin_record(*box, scale);
    if (!record) return structure_fail(std::move(record.error()));
    crysin = std::move(*record);
  }
  if (auto refused = structure_scaled_refusal(data, scale, box_sides_fix))
    return structure_fail(std::move(*refused));
  // subst_id numbers the residues in order, a new one at each change of
  // chain, number, insertion code, name or segment, so that every reader
  // (MDAnalysis and chemfiles group atoms by subst_id) keeps them apart;
  // SUBSTRUCTURE gives each its chain, number, insertion code and segment.
  std::vector<std::size_t> first;  // each residue's first atom
  std::vector<std::size_t> residue_of(data.atoms.size());
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    const StructureAtom* prev = i ? &data.atoms[i - 1] : nullptr;
    if (!prev || !same_mol2_residue(*prev, a)) first.push_back(i);
    residue_of[i] = first.size() - 1;
  }
  std::vector<std::size_t> inter_bonds(first.size());
  for (auto [i, j] : data.bonds)
    if (i < residue_of.size() && j < residue_of.size() && residue_of[i] != residue_of[j]) {
      ++inter_bonds[residue_of[i]];
      ++inter_bonds[residue_of[j]];
    }
  std::string out;
  // Partner counts tell a hybridisation only where hydrogens are bonded too.
  std::vector<std::size_t> partners(data.atoms.size());
  for (auto [i, j] : data.bonds)
    for (auto k : {i, j})
      if (k < partners.size()) ++partners[k];
  bool by_partners = false;
  for (std::size_t i = 0; i < data.atoms.size() && !by_partners; ++i)
    by_partners = partners[i] > 0 && sybyl_type(data.atoms[i].element, 0, false) == "H";
  out.reserve(data.atoms.size() * 80 + data.bonds.size() * 32 + first.size() * 64 + 256);
  out += fmt::format("@<TRIPOS>MOLECULE\nkelm_pack\n{} {} {} 0 0\nSMALL\nUSER_CHARGES\n",
                     data.atoms.size(), data.bonds.size(), first.size());
  out += crysin;
  out += "@<TRIPOS>ATOM\n";
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    put_int(out, static_cast<std::int64_t>(i + 1), 7);
    out += ' ';
    put_text(out, a.name, 4, Align::Left);
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 4, 10);
    }
    // An atom of no element (a coarse-grained bead, a virtual site) is the
    // dummy type: its name (PO4, BB, W) would read back as another element.
    out += ' ';
    put_text(out, sybyl_type(a.element, partners[i], by_partners), 6, Align::Left);
    out += ' ';
    put_int(out, static_cast<std::int64_t>(residue_of[i]) + 1, 4);
    out += ' ';
    put_text(out, a.resname, 6, Align::Left);
    out += ' ';
    put_fixed(out, a.charge, 4, 7);
    out += '\n';
  }
  // The section is written without bonds too: readers (chemfiles) refuse a
  // file without it.
  out += "@<TRIPOS>BOND\n";
  for (std::size_t k = 0; k < data.bonds.size(); ++k)
    out += fmt::format("{:>6} {:>6} {:>6} 1\n", k + 1, data.bonds[k].first + 1,
                       data.bonds[k].second + 1);
  // subst_id subst_name root_atom subst_type dict_type chain sub_type
  // inter_bonds status, then the residue number (and insertion code and
  // segment) as the comment, which mol2 has no field for. The segment comes
  // last: it is the rest of the line, blanks and all.
  out += "@<TRIPOS>SUBSTRUCTURE\n";
  for (std::size_t r = 0; r < first.size(); ++r) {
    const StructureAtom& a = data.atoms[first[r]];
    put_int(out, static_cast<std::int64_t>(r) + 1, 6);
    out += ' ';
    put_text(out, a.resname, 6, Align::Left);
    out += ' ';
    put_int(out, static_cast<std::int64_t>(first[r]) + 1, 6);
    out += " RESIDUE    1 ";
    if (a.chain == U' ' || a.chain == 0) {
      out += "****";
    } else {
      std::string chain = utf8_of(a.chain);
      put_text(out, chain, 4, Align::Left);
    }
    out += ' ';
    put_text(out, a.resname, 6, Align::Left);
    out += ' ';
    put_int(out, static_cast<std::int64_t>(inter_bonds[r]), 4);
    out += " **** resid=";
    put_int(out, a.resid);
    if (auto code = insertion_code_of(a)) {
      out += " icode=";
      append_utf8(out, *code);
    }
    if (const std::string_view seg = ws_trim(a.segid); !seg.empty()) {
      out += " segid=";
      out += seg;
    }
    out += '\n';
  }
  return write_file_atomic(path, out);
}

namespace {

// What a SUBSTRUCTURE line gives its residue: the chain, and where the line
// carries them as this module writes them, the residue number and code.
struct Substructure {
  std::string_view chain;  // empty where the line gives none
  std::optional<std::int32_t> resid;
  std::optional<char32_t> insertion_code;
  std::optional<std::string_view> segid;
  bool tagged = false;  // the line carries "resid="
};

StructResult<Substructure> parse_substructure(const Tokens<16>& t, std::string_view line) {
  Substructure s;
  if (t.count > 5) s.chain = t[5];
  // The comment follows the status (token 8).
  for (std::size_t k = 9; k < std::min<std::size_t>(t.count, 16); ++k) {
    if (starts_with(t[k], "resid=")) {
      s.resid = parse_i32(t[k].substr(6));
      if (!s.resid)
        return structure_fail(StructureError::parse(
            fmt::format("bad mol2 substructure residue number '{}'", t[k].substr(6))));
      s.tagged = true;
    } else if (starts_with(t[k], "icode=")) {
      const std::string_view code = t[k].substr(6);
      if (char_count(code) != 1)
        return structure_fail(StructureError::parse(
            fmt::format("bad mol2 substructure insertion code '{}'", code)));
      s.insertion_code = first_char(code);
    } else if (starts_with(t[k], "segid=")) {
      s.segid = ws_trim(line.substr(static_cast<std::size_t>(t[k].data() - line.data()) + 6));
      break;
    }
  }
  return s;
}

// CRYSIN: a, b, c (Å), alpha, beta, gamma (degrees), space group, setting.
StructResult<std::optional<BoxMatrix>> parse_crysin(std::string_view line) {
  Tokens<6> t(line);
  float cell[6];
  for (std::size_t k = 0; k < 6; ++k) {
    auto v = k < t.count ? parse_f32(t[k]) : std::nullopt;
    if (!v)
      return structure_fail(StructureError::parse(
          "bad mol2 CRYSIN: it needs six numbers, a, b, c, alpha, beta, gamma"));
    cell[k] = *v;
  }
  if (cell[0] == 0.0f && cell[1] == 0.0f && cell[2] == 0.0f) return std::optional<BoxMatrix>();
  auto m = box_from_cell(cell);
  if (!m)
    return structure_fail(StructureError::parse(
        fmt::format("mol2 CRYSIN {} {} {} {} {} {} makes no cell: edges must be finite and above "
                    "0 and span a volume",
                    t[0], t[1], t[2], t[3], t[4], t[5])));
  return std::optional<BoxMatrix>(*m);
}

// The element an atom type gives: a SYBYL type's; none (the empty text) for
// Du, X, SYBYL's query types (Any, Hal, Het, Hev), CHARMM's Drude
// particles (DRUD), lone pairs (LP, LPA, LP1) and cpptraj's vector tips
// (VXYZ); an element symbol outside
// SYBYL's types (Ni, Hg, as our writer gives them) only where the atom name
// begins with it, since force fields spell types like symbols (GLYCAM's Ho
// hydrogen, Os oxygen: glycam_types_by_name). Otherwise nothing: the atom
// name decides.
std::optional<std::string> mol2_type_element(std::string_view type, std::string_view name) {
  if (auto e = element_from_type_column(type, false)) return e;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  std::string utype(type);
  for (char& c : utype) c = upper(c);
  // SYBYL's dummy and query types, CHARMM's Drude particles and lone pairs,
  // and the tip of cpptraj's vector pseudo-trajectories (type VXYZ, which
  // cpptraj reads as no element; its origin OXYZ it reads as oxygen) name
  // no element.
  if (utype == "DU" || utype.starts_with("DU.") || utype == "DRUD" || utype.starts_with("LP") ||
      utype == "ANY" || utype == "HAL" || utype == "HET" || utype == "HEV" || utype == "VXYZ")
    return std::string();
  if (const auto* e = sylo::core::element_by_symbol(type)) {
    std::string head(ws_trim(name).substr(0, e->symbol.size()));
    std::string usym(e->symbol);
    for (char& c : head) c = upper(c);
    for (char& c : usym) c = upper(c);
    if (head == usym) return std::string(e->symbol);
  }
  return std::nullopt;
}

// GLYCAM types its hydroxyl hydrogens Ho (HO1, one bond) and its ether and
// ring oxygens Os (two bonds): an atom of those types bonded so is no
// holmium or osmium, and its name decides, as ParmEd reads it. Holmium and
// osmium as our writer types them (ions, or bonded otherwise) stay.
void glycam_types_by_name(StructureData& data, std::vector<std::uint8_t>& from_name) {
  const std::size_t n = data.atoms.size();
  std::vector<std::uint32_t> degree(n, 0);
  for (auto [i, j] : data.bonds)
    if (i < n && j < n && i != j) ++degree[i], ++degree[j];
  for (std::size_t i = 0; i < n && i < from_name.size(); ++i) {
    const std::string_view type = data.atoms[i].type;
    if (!from_name[i] && ((type == "Ho" && degree[i] == 1) || (type == "Os" && degree[i] == 2))) {
      from_name[i] = 1;
      data.atoms[i].element.clear();
    }
  }
}

// A count of the MOLECULE counts line: a non-negative integer, else refused
// naming the line.
StructResult<std::uint64_t> molecule_count(const LineCursor& cur, std::string_view text,
                                           std::string_view what) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto n = parse_count(text)) return *n;
    return structure_fail(at_line(cur, StructureError::parse(fmt::format(
                                           "mol2 {} count {} is too large", what,
                                           sylo::core::capped_value(text)))));
  }
  return structure_fail(at_line(
      cur, StructureError::parse(fmt::format("mol2 MOLECULE counts line: {} count '{}' is not a "
                                             "non-negative integer",
                                             what, sylo::core::capped_value(text)))));
}

StructResult<StructureData> parse_mol2(std::string_view text, std::size_t* molecules_held) {
  enum class Section {
    None,
    Molecule,
    Atom,
    Bond,
    Crysin,
    Substructure
  } section = Section::None;
  StructureData data;
  std::vector<std::uint8_t> from_name;
  // Each atom's subst_id where its line gives one and a name after it.
  std::vector<std::optional<std::int32_t>> subst_ids;
  std::map<std::pair<std::int32_t, std::string_view>, Substructure> substructures;
  LineCursor cur(text);
  int molecules = 0;
  bool no_charges = false;  // the MOLECULE section's charge type says the file holds none
  std::size_t molecule_line = 0;  // line of the MOLECULE section, its header 0
  std::optional<std::uint64_t> declared;  // the atom count its counts line gives
  std::optional<std::uint64_t> declared_bonds;  // and its bond count, where it gives one
  std::size_t bond_lines = 0;
  for (;;) {
    auto next = cur.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    std::string_view line = ws_trim(**next);
    if (section == Section::Molecule) ++molecule_line;
    if (line.empty()) continue;
    if (starts_with(line, "@<TRIPOS>")) {
      molecule_line = 0;
      // A library of molecules: the structure is the first one.
      if (starts_with(line, "@<TRIPOS>MOLECULE") && ++molecules == 2) {
        // The others are only counted, for the caller to tell.
        if (molecules_held) {
          for (;;) {
            auto more = cur.next();
            if (!more || !*more) break;
            if (starts_with(ws_trim(**more), "@<TRIPOS>MOLECULE")) ++molecules;
          }
          *molecules_held = static_cast<std::size_t>(molecules);
        }
        break;
      }
      // Atoms with no MOLECULE section before them: no counts, no name.
      if (starts_with(line, "@<TRIPOS>ATOM") && molecules == 0)
        return structure_fail(at_line(
            cur, StructureError::parse("mol2 ATOM section stands before any MOLECULE section")));
      section = starts_with(line, "@<TRIPOS>ATOM")           ? Section::Atom
                : starts_with(line, "@<TRIPOS>BOND")         ? Section::Bond
                : starts_with(line, "@<TRIPOS>MOLECULE")     ? Section::Molecule
                : starts_with(line, "@<TRIPOS>CRYSIN")       ? Section::Crysin
                : starts_with(line, "@<TRIPOS>SUBSTRUCTURE") ? Section::Substructure
                                                             : Section::None;
      continue;
    }
    if (section == Section::Molecule) {
      // Name, counts, molecule type, charge type (a name line may be blank).
      if (line == "NO_CHARGES") no_charges = true;
      if (molecule_line == 2 && !declared) {
        WhitespaceSplitter words(line);
        auto atoms = molecule_count(cur, *words.next(), "atom");
        if (!atoms) return structure_fail(std::move(atoms.error()));
        declared = *atoms;
        if (const auto bonds_text = words.next()) {
          auto bonds = molecule_count(cur, *bonds_text, "bond");
          if (!bonds) return structure_fail(std::move(bonds.error()));
          declared_bonds = *bonds;
        }
      }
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
        if (auto refused = nonfinite_coordinate(cur, k, *x, t[2 + k]))
          return structure_fail(std::move(*refused));
        a.coords[k] = *x;
      }
      auto elem = mol2_type_element(t[5], t[1]);
      if (elem) a.element = std::move(*elem);
      from_name.push_back(elem ? 0 : 1);
      a.type = t[5];
      std::optional<std::int32_t> id;
      if (t.count > 6) id = parse_i32(t[6]);
      a.resid = id.value_or(1);
      if (t.count > 7) a.resname = t[7];
      subst_ids.push_back(t.count > 7 ? id : std::nullopt);
      if (t.count > 8) {
        a.charge = parse_f32(t[8]).value_or(0.0f);
        if (auto refused = nonfinite_value(cur, "charge", a.charge, t[8]))
          return structure_fail(std::move(*refused));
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
      ++bond_lines;
    } else if (section == Section::Crysin) {
      auto box = parse_crysin(line);
      if (!box) return structure_fail(std::move(box.error()));
      data.box_matrix = *box;
      section = Section::None;  // one line
    } else if (section == Section::Substructure) {
      Tokens<16> t(line);
      const auto id = t.count >= 2 ? parse_i32(t[0]) : std::nullopt;
      if (!id) continue;
      auto sub = parse_substructure(t, line);
      if (!sub) return structure_fail(std::move(sub.error()));
      substructures.try_emplace({*id, t[1]}, *sub);
    }
  }
  if (data.atoms.empty()) return structure_fail(StructureError::parse("no atoms found in mol2"));
  // A file cut short is refused, not read in part; so is one holding more
  // atoms than it declares (which of the two counts is the molecule's?).
  if (declared && *declared > data.atoms.size())
    return structure_fail(StructureError::parse(
        fmt::format("mol2 MOLECULE section declares {} atoms but its ATOM section holds only {}",
                    *declared, data.atoms.size())));
  if (declared && *declared < data.atoms.size())
    return structure_fail(StructureError::parse(
        fmt::format("mol2 MOLECULE section declares {} atoms but its ATOM section holds {}",
                    *declared, data.atoms.size())));
  if (declared_bonds && bond_lines < *declared_bonds)
    return structure_fail(StructureError::parse(
        fmt::format("mol2 MOLECULE section declares {} bonds but its BOND section holds only {}",
                    *declared_bonds, bond_lines)));
  if (declared_bonds && bond_lines > *declared_bonds)
    return structure_fail(StructureError::parse(
        fmt::format("mol2 MOLECULE section declares {} bonds but its BOND section holds {}",
                    *declared_bonds, bond_lines)));
  for (auto [i, j] : data.bonds)
    if (i >= data.atoms.size() || j >= data.atoms.size())
      return structure_fail(StructureError::parse("mol2 bond references atom outside atom table"));
  // Each atom takes what the SUBSTRUCTURE line of its subst_id and name
  // gives: the chain (one character; "****" for none on the lines this
  // module writes), the residue number, insertion code and segment.
  if (!substructures.empty()) {
    for (std::size_t i = 0; i < data.atoms.size(); ++i) {
      if (!subst_ids[i]) continue;
      StructureAtom& a = data.atoms[i];
      auto it = substructures.find({*subst_ids[i], a.resname});
      if (it == substructures.end()) continue;
      const Substructure& sub = it->second;
      if (sub.chain == "****") {
        if (sub.tagged) a.chain = U' ';
      } else if (char_count(sub.chain) == 1) {
        a.chain = first_char(sub.chain).value_or(a.chain);
      }
      if (sub.resid) a.resid = *sub.resid;
      if (sub.insertion_code) {
        if (!a.pdb) a.pdb.emplace();
        a.pdb->insertion_code = sub.insertion_code;
      }
      if (sub.segid) a.segid = *sub.segid;
    }
    // A new subst_id starts a new residue, as MDAnalysis, ParmEd and
    // chemfiles read it: one that SUBSTRUCTURE would join to the residue
    // before keeps its subst_id as its number, as they number it.
    bool renumber = false;
    for (std::size_t i = 1; i < data.atoms.size(); ++i) {
      if (subst_ids[i] != subst_ids[i - 1])
        renumber =
            subst_ids[i] && subst_ids[i - 1] && same_mol2_residue(data.atoms[i], data.atoms[i - 1]);
      if (renumber) data.atoms[i].resid = *subst_ids[i];
    }
  }
  glycam_types_by_name(data, from_name);
  assign_elements_from_names(data.atoms, from_name, "X");
  return data;
}

}  // namespace

StructResult<StructureData> structure_parse_mol2(std::string_view text) {
  return parse_mol2(text, nullptr);
}

StructResult<StructureData> structure_read_mol2(const std::string& path) {
  std::size_t molecules = 1;
  auto data = read_then_parse(
      path, [&](std::string_view text) { return parse_mol2(text, &molecules); });
  // A library of molecules: the structure is the first, the others are told.
  if (data && molecules > 1)
    sylo::core::read_notice(fmt::format(
        "mol2 file {} holds {} molecules: the structure is the first of them, and the {} after it "
        "are left out",
        path, molecules, molecules - 1));
  return data;
}

}  // namespace kelm::structure
