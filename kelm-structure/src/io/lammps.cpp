// LAMMPS data files.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/lammps.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/read_notices.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/residue_names.hpp"
#include "sylo/core/water_sites.hpp"

namespace kelm::structure {

namespace {

using detail::parse_err;

struct Style {
  std::size_t min_tokens;
  const char* too_short;
  int mol, type, q, x;  // token positions, -1 when the style has no such column
};

constexpr Style kFull{7, "bad lammps full atom line", 1, 2, 3, 4};
constexpr Style kAtomic{5, "bad lammps atomic atom line", -1, 1, -1, 2};
constexpr Style kCharge{6, "bad lammps charge atom line", -1, 1, 2, 3};
constexpr Style kMolecular{6, "bad lammps molecular atom line", 1, 2, -1, 3};

[[nodiscard]] StructResult<LammpsAtomLine> parse_atom(std::span<const std::string_view> t,
                                                      const Style& s) {
  if (t.size() < s.min_tokens) return structure_fail(parse_err(s.too_short));
  LammpsAtomLine a;
  auto id = parse_i32(t[0]);
  if (!id) return structure_fail(parse_err("bad atom id"));
  a.id = *id;
  if (s.mol >= 0) a.mol = parse_i32(t[static_cast<std::size_t>(s.mol)]).value_or(1);
  a.atom_type = parse_i32(t[static_cast<std::size_t>(s.type)]).value_or(1);
  if (s.q >= 0) a.charge = parse_f32(t[static_cast<std::size_t>(s.q)]).value_or(0.0f);
  const char* names[] = {"bad lammps x", "bad lammps y", "bad lammps z"};
  float* dst[] = {&a.x, &a.y, &a.z};
  for (int k = 0; k < 3; ++k) {
    auto v = parse_f32(t[static_cast<std::size_t>(s.x + k)]);
    if (!v) return structure_fail(parse_err(names[k]));
    *dst[k] = *v;
  }
  return a;
}

// The text before the first "#", and the text between it and the next "#".
std::string_view before_comment(std::string_view line) { return line.substr(0, line.find('#')); }
std::optional<std::string_view> comment_of(std::string_view line) {
  auto h = line.find('#');
  if (h == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(h + 1);
  return rest.substr(0, rest.find('#'));
}

// Standard weight of an element text in any letter case; none for a text
// that names no element.
std::optional<float> standard_weight_of(std::string_view element) {
  float mass = sylo::core::element_mass_by_symbol(element);
  if (mass <= 0.0f)
    if (auto sym = sylo::core::element_lookup_symbol(element))
      mass = sylo::core::element_mass_by_symbol(*sym);
  if (mass > 0.0f) return mass;
  return std::nullopt;
}

enum class Section : std::uint8_t {
  Header,
  Masses,
  Atoms,
  Bonds,
  Terms,
  Types,
  Velocities,
  Ignored,
  Labels
};

// Section headers of the data format that carry neither atoms nor terms the
// reader keeps: the per-body sections and coefficient sections of no known
// kind.
bool is_other_section(const std::vector<std::string_view>& toks) {
  if (toks.empty()) return false;
  if (toks.size() >= 2 && toks.back() == "Coeffs") return true;
  if (toks.size() != 1) return false;
  for (std::string_view k : {"Ellipsoids", "Lines", "Triangles", "Bodies", "CS-Info"})
    if (toks[0] == k) return true;
  return false;
}

using TypeKind = TypedTopology::Kind;

// The sections giving types their values, in the order they are written,
// with the kind of type each is indexed by.
struct TypeSectionRow {
  std::string_view header;
  TypeKind kind;
};
constexpr TypeSectionRow kTypeSections[] = {
    {"Masses", TypedTopology::kAtom},
    {"Pair Coeffs", TypedTopology::kAtom},
    {"PairIJ Coeffs", TypedTopology::kAtom},
    {"Bond Coeffs", TypedTopology::kBond},
    {"Angle Coeffs", TypedTopology::kAngle},
    {"BondBond Coeffs", TypedTopology::kAngle},
    {"BondAngle Coeffs", TypedTopology::kAngle},
    {"Dihedral Coeffs", TypedTopology::kDihedral},
    {"MiddleBondTorsion Coeffs", TypedTopology::kDihedral},
    {"EndBondTorsion Coeffs", TypedTopology::kDihedral},
    {"AngleTorsion Coeffs", TypedTopology::kDihedral},
    {"AngleAngleTorsion Coeffs", TypedTopology::kDihedral},
    {"BondBond13 Coeffs", TypedTopology::kDihedral},
    {"Improper Coeffs", TypedTopology::kImproper},
    {"AngleAngle Coeffs", TypedTopology::kImproper},
};

const TypeSectionRow* type_section_row(std::string_view header) {
  for (const auto& row : kTypeSections)
    if (row.header == header) return &row;
  return nullptr;
}

// Header words joined by single blanks ("Pair  Coeffs" is "Pair Coeffs").
std::string header_words(const std::vector<std::string_view>& toks) {
  std::string h;
  for (auto t : toks) (h.empty() ? h : h += ' ') += t;
  return h;
}

// The bonded-term sections: their keyword, kind and atoms per term.
struct TermSectionRow {
  std::string_view keyword;
  TypeKind kind;
  std::size_t atoms;
};
constexpr TermSectionRow kTermSections[] = {{"Angles", TypedTopology::kAngle, 3},
                                            {"Dihedrals", TypedTopology::kDihedral, 4},
                                            {"Impropers", TypedTopology::kImproper, 4}};

// Whether a line's first word begins as a number does: a section's data
// line, not a heading.
bool numbered_line(const std::vector<std::string_view>& toks) {
  if (toks.empty()) return false;
  const char c = toks[0].front();
  return (c >= '0' && c <= '9') || c == '-' || c == '+';
}

// Per kind: the header's word ("N bonds") and the section's heading.
constexpr std::string_view kTermWords[] = {"atoms", "bonds", "angles", "dihedrals", "impropers"};
constexpr std::string_view kSectionNames[] = {"Atoms", "Bonds", "Angles", "Dihedrals", "Impropers"};

std::vector<TypedTerm>& terms_of(TypedTopology& t, TypeKind k) {
  return k == TypedTopology::kAngle ? t.angles
         : k == TypedTopology::kDihedral ? t.dihedrals
                                         : t.impropers;
}
const std::vector<TypedTerm>& terms_of(const TypedTopology& t, TypeKind k) {
  return terms_of(const_cast<TypedTopology&>(t), k);
}

// The text of a line after its first token, trimmed.
std::string rest_after(std::string_view line, std::string_view first) {
  const std::size_t end = static_cast<std::size_t>(first.data() - line.data()) + first.size();
  return std::string(ws_trim(line.substr(end)));
}

// A PairIJ line's rest: its second type, then the coefficients.
std::string offset_pair_ij(std::string_view rest, std::int32_t offset) {
  WhitespaceSplitter sp(rest);
  auto j = sp.next();
  auto v = j ? parse_i32(*j) : std::nullopt;
  if (!v) return std::string(rest);
  std::string tail = rest_after(rest, *j);
  return tail.empty() ? fmt::format("{}", *v + offset) : fmt::format("{} {}", *v + offset, tail);
}

}  // namespace

StructResult<LammpsAtomLine> lammps_parse_atom_full(std::span<const std::string_view> t) {
  return parse_atom(t, kFull);
}
StructResult<LammpsAtomLine> lammps_parse_atom_atomic(std::span<const std::string_view> t) {
  return parse_atom(t, kAtomic);
}
StructResult<LammpsAtomLine> lammps_parse_atom_charge(std::span<const std::string_view> t) {
  return parse_atom(t, kCharge);
}
StructResult<LammpsAtomLine> lammps_parse_atom_molecular(std::span<const std::string_view> t) {
  return parse_atom(t, kMolecular);
}

namespace {

// Parses a data file's text; `open_cell` gets the edges of bounds that make
// a cell open along an axis (finite, none negative, some but not all of no
// extent: a two-dimensional run's), which read as no box.
// The first bond of a file that joins two molecule ids: its atom ids and
// the two molecule ids.
struct BondAcrossIds {
  std::int32_t atoms[2];
  std::int32_t mols[2];
};

// Molecules as the bonds join them where a bond joins atoms of two molecule
// ids (VMD's TopoTools gives each atom an id of its own; a protein written
// residue by residue): the components, numbered from 1 in atom order, and
// that first bond. Where no bond crosses an id, the column as the file
// gives it (molecules the bonds do not join may share one).
std::optional<BondAcrossIds> lammps_molecules_by_bonds(StructureData& out,
                                                        std::span<const std::int32_t> atom_ids) {
  std::optional<BondAcrossIds> across;
  for (const auto& [i, j] : out.bonds)
    if (out.atoms[i].mol_id != out.atoms[j].mol_id) {
      across = BondAcrossIds{{atom_ids[i], atom_ids[j]},
                             {out.atoms[i].mol_id, out.atoms[j].mol_id}};
      break;
    }
  if (!across) return std::nullopt;
  out.molecules_from_bonds = true;
  std::vector<sylo::core::Bond> bonds;
  bonds.reserve(out.bonds.size());
  for (const auto& [i, j] : out.bonds)
    bonds.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
  const auto mol = sylo::core::bond_components(out.atoms.size(), bonds);
  for (std::size_t i = 0; i < out.atoms.size(); ++i)
    out.atoms[i].mol_id = static_cast<std::int32_t>(mol[i]);
  return across;
}

StructResult<StructureData> parse_lammps_data(std::string_view text,
                                              std::optional<std::array<float, 3>>& open_cell,
                                              std::optional<BondAcrossIds>& across) {
  LineCursor lines(text);

  Section section = Section::Header;
  std::optional<std::string> style;
  struct TypeMass {
    std::string label;  // first word of the line's comment, or empty
    float mass;
  };
  std::unordered_map<std::int32_t, TypeMass> masses;
  std::unordered_map<std::int32_t, std::string> type_labels;  // "Atom Type Labels"
  std::vector<std::int32_t> atom_types;  // per atom: named and weighed once Masses is known
  std::vector<std::int32_t> atom_ids;  // per atom, in file order
  struct RawTerm {
    std::int32_t type;
    std::array<std::int32_t, 4> ids;
    std::size_t line = 0;
  };
  std::vector<RawTerm> raw_bonds;
  std::array<std::vector<RawTerm>, TypedTopology::kKinds> raw_terms;
  const TermSectionRow* term_section = nullptr;
  TypedTopology typed;
  TypeSection* type_section = nullptr;
  StructureData out;
  std::optional<std::array<float, 2>> bounds[3];
  std::array<float, 3> tilt{};
  std::optional<std::uint64_t> declared_atoms;  // the header's "N atoms"
  std::vector<std::size_t> atom_lines;           // per atom, its line
  // Per kind of term (bonds from 1 on; atoms unused): the header's count
  // and its line, the first line of its section and the lines it holds.
  struct TermCount {
    std::optional<std::uint64_t> declared;
    std::size_t declared_at = 0, section_at = 0;
    std::uint64_t held = 0;
  };
  std::array<TermCount, TypedTopology::kKinds> term_counts;
  std::size_t declared_atoms_at = 0;
  std::size_t velocities_at = 0;  // the first line of Velocities
  std::size_t velocities = 0;     // its lines
  struct VelocityId {
    std::int64_t id;
    std::size_t line;
  };
  std::vector<VelocityId> velocity_ids;  // each line's atom, found once the atoms are known

  // The section that a header line opens, when it is one of the kept kinds.
  auto open_types = [&](std::string header, std::string_view line) {
    auto it = std::find_if(typed.sections.begin(), typed.sections.end(),
                           [&](const TypeSection& t) { return t.header == header; });
    if (it == typed.sections.end()) {
      typed.sections.push_back({std::move(header), {}, {}});
      it = typed.sections.end() - 1;
    }
    if (auto c = comment_of(line)) it->style = std::string(ws_trim(*c));
    type_section = &*it;
    section = Section::Types;
  };

  for (;;) {
    auto next = lines.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    const std::string_view line = ws_trim(**next);
    if (line.empty()) continue;
    const std::string_view first = *WhitespaceSplitter(line).next();
    if (first == "Masses") {
      open_types("Masses", line);
      section = Section::Masses;
      continue;
    }
    if (first == "Atoms") {
      section = Section::Atoms;
      if (auto c = comment_of(line)) {
        std::string s(ws_trim(*c));
        for (char& ch : s)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        style = std::move(s);
      } else {
        style.reset();
      }
      continue;
    }
    if (first == "Bonds") {
      section = Section::Bonds;
      if (!term_counts[TypedTopology::kBond].section_at)
        term_counts[TypedTopology::kBond].section_at = lines.line_number();
      continue;
    }
    if (first == "Velocities") {
      section = Section::Velocities;
      if (!velocities_at) velocities_at = lines.line_number();
      continue;
    }
    if (line.ends_with("Type Labels")) {
      section = line == "Atom Type Labels" ? Section::Labels : Section::Ignored;
      continue;
    }
    if (line.front() == '#') continue;
    const std::string_view content = before_comment(line);
    auto toks = collect_whitespace_tokens(content);
    if (auto it = std::find_if(std::begin(kTermSections), std::end(kTermSections),
                               [&](const TermSectionRow& r) { return r.keyword == first; });
        it != std::end(kTermSections) && toks.size() == 1) {
      section = Section::Terms;
      term_section = it;
      if (!term_counts[it->kind].section_at) term_counts[it->kind].section_at = lines.line_number();
      continue;
    }
    // Every type section but Masses (taken above) is a "... Coeffs" header.
    if (toks.size() >= 2 && toks.back() == "Coeffs") {
      if (std::string h = header_words(toks); type_section_row(h)) {
        open_types(std::move(h), line);
        continue;
      }
    }
    if (is_other_section(toks)) {
      section = Section::Ignored;
      continue;
    }
    switch (section) {
      case Section::Header: {
        // Box bounds "lo hi xlo xhi" and tilt factors "xy xz yz xy xz yz".
        if (toks.size() == 4) {
          static constexpr std::string_view lo[] = {"xlo", "ylo", "zlo"};
          static constexpr std::string_view hi[] = {"xhi", "yhi", "zhi"};
          for (int k = 0; k < 3; ++k)
            if (toks[2] == lo[k] && toks[3] == hi[k]) {
              auto a = parse_f32(toks[0]), b = parse_f32(toks[1]);
              if (!a || !b) continue;
              for (int j = 0; j < 2; ++j)
                if (auto refused = nonfinite_value(lines, fmt::format("box bound {}", toks[2 + j]),
                                                   j ? *b : *a, toks[j]))
                  return structure_fail(std::move(*refused));
              bounds[k] = std::array<float, 2>{*a, *b};
            }
        } else if (toks.size() == 6 && toks[3] == "xy" && toks[4] == "xz" && toks[5] == "yz") {
          auto a = parse_f32(toks[0]), b = parse_f32(toks[1]), c = parse_f32(toks[2]);
          if (a && b && c) {
            tilt = {*a, *b, *c};
            for (int j = 0; j < 3; ++j)
              if (auto refused = nonfinite_value(lines, fmt::format("tilt factor {}", toks[3 + j]),
                                                 tilt[j], toks[j]))
                return structure_fail(std::move(*refused));
          }
        } else if (toks.size() == 2 && toks[1] == "atoms") {
          declared_atoms = parse_count(toks[0]);
          declared_atoms_at = lines.line_number();
          if (!declared_atoms)
            return structure_fail(parse_err(fmt::format("lammps data atom count '{}' is invalid",
                                                        sylo::core::capped_value(toks[0]))));
        } else if (toks.size() == 2) {
          // "N bonds", "N angles" ...: as many lines as their section holds.
          for (std::size_t k = TypedTopology::kBond; k < TypedTopology::kKinds; ++k) {
            if (toks[1] != kTermWords[k]) continue;
            auto n = parse_count(toks[0]);
            if (!n)
              return structure_fail(at_line(
                  lines, parse_err(fmt::format("lammps data {} count '{}' is not a non-negative "
                                               "integer",
                                               kTermWords[k], sylo::core::capped_value(toks[0])))));
            term_counts[k].declared = *n;
            term_counts[k].declared_at = lines.line_number();
          }
        } else if (toks.size() == 3 && toks[2] == "types") {
          // "N atom types", "N bond types" ...
          static constexpr std::string_view kinds[] = {"atom", "bond", "angle", "dihedral",
                                                       "improper"};
          auto n = parse_i32(toks[0]);
          for (std::size_t k = 0; k < TypedTopology::kKinds; ++k) {
            if (toks[1] != kinds[k]) continue;
            // Every atom has a type: at least one; other kinds may have none.
            if (!n || *n < (k == TypedTopology::kAtom ? 1 : 0))
              return structure_fail(at_line(
                  lines, parse_err(fmt::format("lammps data {} type count '{}' is not a {} integer",
                                               kinds[k], sylo::core::capped_value(toks[0]),
                                               k == TypedTopology::kAtom ? "positive"
                                                                         : "non-negative"))));
            if (*n > 0) typed.type_counts[k] = *n;
          }
        }
        break;
      }
      case Section::Labels: {
        if (toks.size() < 2) break;
        if (auto type = parse_i32(toks[0])) type_labels[*type] = std::string(toks[1]);
        break;
      }
      case Section::Masses: {
        // Every line up to the next heading gives a type and its mass: one
        // skipped would leave its atoms weighing nothing.
        auto type = toks.empty() ? std::nullopt : parse_i32(toks[0]);
        // A type may go by its label where Atom Type Labels gave one.
        for (const auto& [id, label] : type_labels)
          if (!type && !toks.empty() && label == toks[0]) type = id;
        auto mass = toks.size() < 2 ? std::nullopt : parse_f32(toks[1]);
        if (!type || !mass)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data Masses line '{}' gives no {}: a Masses "
                                           "line is a type number and its mass",
                                           sylo::core::capped_value(content),
                                           !type ? "type number" : "mass"))));
        if (auto refused = nonfinite_value(lines, "mass", *mass, toks[1]))
          return structure_fail(std::move(*refused));
        // LAMMPS's read_data takes no mass of 0 either.
        if (*mass <= 0.0f)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data mass {} of type {} is {}: each type "
                                           "weighs more than 0, as read_data takes them",
                                           sylo::core::capped_value(toks[1]), *type,
                                           *mass < 0.0f ? "negative" : "zero"))));
        // A type the header does not count, or one weighed twice, is no
        // mass an atom can take (LAMMPS's read_data refuses both).
        if (const auto types = typed.type_counts[TypedTopology::kAtom];
            types > 0 && (*type < 1 || *type > types))
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data Masses line '{}' gives type {}, outside "
                                           "the header's {} atom types",
                                           sylo::core::capped_value(content), *type, types))));
        if (masses.contains(*type))
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data Masses line '{}' gives type {} a second "
                                           "mass",
                                           sylo::core::capped_value(content), *type))));
        std::string label;
        if (auto c = comment_of(line); c && WhitespaceSplitter(*c).next())
          label = *WhitespaceSplitter(*c).next();
        masses[*type] = TypeMass{std::move(label), *mass};
        type_section->lines.emplace_back(*type, rest_after(line, toks[0]));
        break;
      }
      case Section::Types: {
        if (toks.size() < 2) break;
        if (auto type = parse_i32(toks[0]))
          type_section->lines.emplace_back(*type, rest_after(line, toks[0]));
        break;
      }
      case Section::Atoms: {
        // Comments after an atom line (written by some converters)
        // are not columns.
        if (toks.size() < 5) break;
        const Style* st = nullptr;
        if (style == "full")
          st = &kFull;
        else if (style == "atomic")
          st = &kAtomic;
        else if (style == "charge")
          st = &kCharge;
        else if (style == "molecular")
          st = &kMolecular;
        else if (toks.size() >= 7)
          st = &kFull;
        else if (toks.size() == 5)
          st = &kAtomic;
        else
          st = parse_i32(toks[2]) ? &kMolecular : &kCharge;
        auto a = parse_atom(toks, *st);
        if (!a) return structure_fail(a.error());
        // LAMMPS numbers atoms from 1.
        if (a->id < 1)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data atom id {} is not positive: atom ids are "
                                           "1 or more",
                                           a->id))));
        const float values[3] = {a->x, a->y, a->z};
        for (int k = 0; k < 3; ++k)
          if (auto refused = nonfinite_coordinate(lines, k, values[k],
                                                  toks[static_cast<std::size_t>(st->x + k)]))
            return structure_fail(std::move(*refused));
        if (st->q >= 0)
          if (auto refused = nonfinite_value(lines, "charge", a->charge,
                                             toks[static_cast<std::size_t>(st->q)]))
            return structure_fail(std::move(*refused));
        if (st->q >= 0) out.charges_given = true;
        StructureAtom atom;
        atom.resname = "MOL";
        atom.resid = a->mol;
        atom.mol_id = a->mol;
        atom.charge = a->charge;
        atom.coords = {a->x, a->y, a->z};
        atom_ids.push_back(a->id);
        atom_lines.push_back(lines.line_number());
        out.atoms.push_back(std::move(atom));
        atom_types.push_back(a->atom_type);
        break;
      }
      case Section::Bonds:
      case Section::Terms: {
        // A line that begins with no number heads a section this reader
        // does not know (a fix's, such as CMAP); every other is one term.
        if (!numbered_line(toks)) {
          section = Section::Ignored;
          break;
        }
        const bool bond = section == Section::Bonds;
        const std::size_t kind = bond ? TypedTopology::kBond : term_section->kind;
        const std::size_t m = bond ? 2 : term_section->atoms;
        ++term_counts[kind].held;
        RawTerm t{toks.size() > 1 ? parse_i32(toks[1]).value_or(1) : 1, {},
                  lines.line_number()};
        bool ok = toks.size() >= 2 + m;
        for (std::size_t k = 0; k < m && ok; ++k) {
          auto id = parse_i32(toks[2 + k]);
          ok = id.has_value();
          if (ok) t.ids[k] = *id;
        }
        // A line that names no term would leave its count one short.
        if (!ok)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data {} line '{}' gives no {} atom ids: each "
                                           "line is a term's id, its type and its {} atom ids",
                                           kSectionNames[kind], sylo::core::capped_value(content),
                                           m, m))));
        if (bond)
          raw_bonds.push_back(t);
        else
          raw_terms[kind].push_back(t);
        break;
      }
      case Section::Velocities: {
        if (!numbered_line(toks)) {
          section = Section::Ignored;
          break;
        }
        ++velocities;
        const auto id = parse_i64(toks[0]);
        if (!id)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data Velocities line '{}' gives no atom id: "
                                           "each line is an atom's id and its velocity",
                                           sylo::core::capped_value(content)))));
        if (*id < 1)
          return structure_fail(at_line(
              lines, parse_err(fmt::format("lammps data Velocities atom id {} is not positive: "
                                           "atom ids are 1 or more",
                                           *id))));
        velocity_ids.push_back({*id, lines.line_number()});
        break;
      }
      case Section::Ignored:
        break;
    }
  }
  if (out.atoms.empty()) return structure_fail(parse_err("no atoms found in lammps data"));
  // A file cut short of the atoms its header declares is refused, not
  // read in part.
  if (declared_atoms && *declared_atoms > out.atoms.size())
    return structure_fail(sylo::core::error_at_line(
        parse_err(fmt::format("lammps data header declares {} atoms but its Atoms section holds "
                              "only {}",
                              *declared_atoms, out.atoms.size())),
        declared_atoms_at));
  // More atoms than declared: LAMMPS reads the declared count and stops at
  // the first line past it when any section follows, so neither count is
  // sure to be the system's.
  if (declared_atoms && *declared_atoms < out.atoms.size())
    return structure_fail(sylo::core::error_at_line(
        parse_err(fmt::format("lammps data header declares {} atoms but its Atoms section holds {}",
                              *declared_atoms, out.atoms.size())),
        declared_atoms_at));
  // The terms likewise, as read_data reads them: the count's lines, a
  // section for a count and a count for a section.
  for (std::size_t k = TypedTopology::kBond; k < TypedTopology::kKinds; ++k) {
    const TermCount& c = term_counts[k];
    const std::string_view words = kTermWords[k];
    const std::string_view section_name = kSectionNames[k];
    if (c.declared && *c.declared > 0 && !c.section_at)
      return structure_fail(sylo::core::error_at_line(
          parse_err(fmt::format("lammps data header declares {} {} but the file has no {} "
                                "section",
                                *c.declared, words, section_name)),
          c.declared_at));
    if (c.section_at && c.held > 0 && (!c.declared || *c.declared == 0))
      return structure_fail(sylo::core::error_at_line(
          parse_err(fmt::format("lammps data {} section holds {} {} but the header declares "
                                "none: read_data takes the section only with its count (a "
                                "header line \"{} {}\")",
                                section_name, c.held, words, c.held, words)),
          c.section_at));
    if (c.declared && c.section_at && *c.declared != c.held)
      return structure_fail(sylo::core::error_at_line(
          parse_err(fmt::format("lammps data header declares {} {} but its {} section (line "
                                "{}) holds {}{}",
                                *c.declared, words, section_name, c.section_at,
                                *c.declared > c.held ? "only " : "", c.held)),
          c.declared_at));
  }
  // Velocities: one line per atom.
  if (velocities_at && velocities != out.atoms.size())
    return structure_fail(sylo::core::error_at_line(
        parse_err(fmt::format("lammps data Velocities section holds {} lines for the {} atoms: "
                              "one line per atom",
                              velocities, out.atoms.size())),
        velocities_at));
  // Atoms in ID order, as LAMMPS numbers them and its sorted dumps list them
  // (an atom's index is the same in both); bonds name atoms by ID.
  if (!std::is_sorted(atom_ids.begin(), atom_ids.end())) {
    std::vector<std::size_t> order(atom_ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return atom_ids[a] < atom_ids[b]; });
    std::vector<StructureAtom> atoms;
    std::vector<std::int32_t> types, sorted_ids;
    std::vector<std::size_t> sorted_lines;
    atoms.reserve(order.size());
    for (std::size_t i : order) {
      atoms.push_back(std::move(out.atoms[i]));
      types.push_back(atom_types[i]);
      sorted_ids.push_back(atom_ids[i]);
      sorted_lines.push_back(atom_lines[i]);
    }
    out.atoms = std::move(atoms);
    atom_types = std::move(types);
    atom_ids = std::move(sorted_ids);
    atom_lines = std::move(sorted_lines);
  }
  // One atom an id, as read_data takes them (the sort keeps file order).
  for (std::size_t i = 1; i < atom_ids.size(); ++i)
    if (atom_ids[i] == atom_ids[i - 1])
      return structure_fail(sylo::core::error_at_line(
          parse_err(fmt::format("lammps data atom id {} is given twice (lines {} and {}): each "
                                "atom has an id of its own",
                                atom_ids[i], atom_lines[i - 1], atom_lines[i])),
          atom_lines[i]));
  std::unordered_map<std::int32_t, std::size_t> ids;
  ids.reserve(atom_ids.size());
  for (std::size_t i = 0; i < atom_ids.size(); ++i) ids[atom_ids[i]] = i;
  // Wherever the Masses section stands, its masses are what the atoms weigh
  // and, with the comments, decide their elements; the comment stays the name.
  for (std::size_t i = 0; i < out.atoms.size(); ++i) {
    StructureAtom& atom = out.atoms[i];
    auto it = masses.find(atom_types[i]);
    if (it != masses.end()) {
      atom.mass = it->second.mass;
      atom.element =
          sylo::core::element_symbol_from_type(it->second.label, it->second.mass).value_or("");
      atom.name = it->second.label;
    }
    if (atom.name.empty())
      atom.name = atom.element.empty() ? fmt::format("T{}", atom_types[i]) : atom.element;
    auto label = type_labels.find(atom_types[i]);
    atom.type = label != type_labels.end() ? label->second : std::to_string(atom_types[i]);
  }
  // Velocities and terms name atoms the file holds, as read_data has them.
  for (const VelocityId& v : velocity_ids)
    if (v.id > std::numeric_limits<std::int32_t>::max() ||
        !ids.contains(static_cast<std::int32_t>(v.id)))
      return structure_fail(sylo::core::error_at_line(
          parse_err(fmt::format("lammps data Velocities line names atom id {}, which no Atoms "
                                "line gives: each line gives the velocity of an atom of the file",
                                v.id)),
          v.line));
  auto resolve = [&](const RawTerm& t, std::size_t m, std::size_t kind,
                     std::array<std::uint64_t, 4>& at) -> std::optional<StructureError> {
    for (std::size_t k = 0; k < m; ++k) {
      auto it = ids.find(t.ids[k]);
      if (it == ids.end())
        return sylo::core::error_at_line(
            parse_err(fmt::format("lammps data {} line names atom id {}, which no Atoms line "
                                  "gives: each term joins atoms of the file",
                                  kSectionNames[kind], t.ids[k])),
            t.line);
      at[k] = it->second;
    }
    return std::nullopt;
  };
  for (const RawTerm& b : raw_bonds) {
    std::array<std::uint64_t, 4> at{};
    if (auto refused = resolve(b, 2, TypedTopology::kBond, at))
      return structure_fail(std::move(*refused));
    out.bonds.emplace_back(at[0], at[1]);
    typed.bond_type.push_back(b.type);
  }
  across = lammps_molecules_by_bonds(out, atom_ids);
  for (const auto& row : kTermSections)
    for (const RawTerm& t : raw_terms[row.kind]) {
      TypedTerm term{t.type, {}};
      if (auto refused = resolve(t, row.atoms, row.kind, term.atoms))
        return structure_fail(std::move(*refused));
      terms_of(typed, row.kind).push_back(term);
    }
  typed.atom_type = std::move(atom_types);
  // Every type used or given a value is counted.
  auto count = [&](TypeKind k, std::int32_t type) {
    typed.type_counts[k] = std::max(typed.type_counts[k], type);
  };
  for (auto t : typed.atom_type) count(TypedTopology::kAtom, t);
  for (auto t : typed.bond_type) count(TypedTopology::kBond, t);
  for (const auto& row : kTermSections)
    for (const auto& t : terms_of(typed, row.kind)) count(row.kind, t.type);
  for (const auto& sec : typed.sections)
    for (const auto& [type, rest] : sec.lines) count(type_section_row(sec.header)->kind, type);
  // Types from 1, as LAMMPS numbers them, and no more of a kind than a file
  // can list; a file of other numbers is written by its elements.
  auto numbered = [](std::int32_t t) { return t >= 1; };
  bool sound = std::all_of(typed.atom_type.begin(), typed.atom_type.end(), numbered) &&
               std::all_of(typed.bond_type.begin(), typed.bond_type.end(), numbered);
  for (const auto& row : kTermSections)
    for (const auto& t : terms_of(typed, row.kind)) sound = sound && numbered(t.type);
  for (auto c : typed.type_counts) sound = sound && c <= kLammpsMaxTypes;
  if (sound) out.typed = std::move(typed);
  if (bounds[0] && bounds[1] && bounds[2]) {
    BoxMatrix m{};
    m[0] = {(*bounds[0])[1] - (*bounds[0])[0], 0.0f, 0.0f};
    m[1] = {tilt[0], (*bounds[1])[1] - (*bounds[1])[0], 0.0f};
    m[2] = {tilt[1], tilt[2], (*bounds[2])[1] - (*bounds[2])[0]};
    const std::array<float, 3> edges{m[0][0], m[1][1], m[2][2]};
    const auto zero = [](float e) { return e == 0.0f; };
    if (std::none_of(edges.begin(), edges.end(), [](float e) { return e < 0.0f; }) &&
        std::any_of(edges.begin(), edges.end(), zero) &&
        !std::all_of(edges.begin(), edges.end(), zero)) {
      open_cell = edges;
      return out;
    }
    // LAMMPS keeps each upper bound above its lower one: bounds that make
    // no cell (but for bounds of no extent, no box) are a damaged file's.
    using sylo::core::FrameBox;
    const bool tilted = tilt[0] != 0.0f || tilt[1] != 0.0f || tilt[2] != 0.0f;
    const FrameBox box =
        tilted ? FrameBox::triclinic({m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2],
                                      m[2][0], m[2][1], m[2][2]})
               : FrameBox::orthorhombic(m[0][0], m[1][1], m[2][2]);
    if (auto fault = sylo::core::box_cell_fault(box, "lammps data box"))
      return structure_fail(parse_err(std::move(*fault)));
    out.box_matrix = m;
  }
  return out;
}

}  // namespace

StructResult<StructureData> structure_read_lammps_data(const std::string& path) {
  std::optional<std::array<float, 3>> open_cell;
  std::optional<BondAcrossIds> across;
  auto data = read_then_parse(
      path, [&](std::string_view text) { return parse_lammps_data(text, open_cell, across); });
  if (data && across)
    sylo::core::read_notice(fmt::format(
        "LAMMPS data file {}: its bonds join atoms of different molecule ids (the first, atoms {} "
        "and {}, joins molecules {} and {}): the molecules are taken from the bonds, {} of them",
        path, across->atoms[0], across->atoms[1], across->mols[0], across->mols[1],
        std::ranges::max_element(data->atoms, {}, &StructureAtom::mol_id)->mol_id));
  if (data && open_cell)
    sylo::core::read_notice(fmt::format(
        "LAMMPS data file {}: its box bounds give edges {}, {} and {} Å, open along an axis of "
        "no extent, which is no cell: the structure is read without a box",
        path, (*open_cell)[0], (*open_cell)[1], (*open_cell)[2]));
  return data;
}

namespace {

// A cell as LAMMPS's restricted triclinic form holds it: a along x, b in
// the xy plane, c above it; edges lx, ly, lz and tilts xy, xz, yz within
// |xy|, |xz| <= lx/2 and |yz| <= ly/2 (read_data refuses larger ones), each
// reduced by a lattice vector where the given cell exceeds them. `rotation`
// turns the given frame into that one, where the cell is not in it already.
struct RestrictedCell {
  double lx, ly, lz, xy, xz, yz;
  std::optional<std::array<std::array<double, 3>, 3>> rotation;
};

// The restricted form of a tilted or turned cell; none for a box of edges
// along the axes, which the bounds alone hold.
std::optional<RestrictedCell> restricted_cell(const StructureData& s) {
  if (!s.box_matrix) return std::nullopt;
  const BoxMatrix& m = *s.box_matrix;
  if (m[0][1] == 0.0f && m[0][2] == 0.0f && m[1][0] == 0.0f && m[1][2] == 0.0f &&
      m[2][0] == 0.0f && m[2][1] == 0.0f)
    return std::nullopt;
  using V = std::array<double, 3>;
  const V a{m[0][0], m[0][1], m[0][2]}, b{m[1][0], m[1][1], m[1][2]}, c{m[2][0], m[2][1], m[2][2]};
  const auto dot = [](const V& u, const V& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  RestrictedCell r{};
  r.lx = std::sqrt(dot(a, a));
  const V ex{a[0] / r.lx, a[1] / r.lx, a[2] / r.lx};
  r.xy = dot(b, ex);
  V ey{b[0] - r.xy * ex[0], b[1] - r.xy * ex[1], b[2] - r.xy * ex[2]};
  r.ly = std::sqrt(dot(ey, ey));
  for (double& v : ey) v /= r.ly;
  const V ez{ex[1] * ey[2] - ex[2] * ey[1], ex[2] * ey[0] - ex[0] * ey[2],
             ex[0] * ey[1] - ex[1] * ey[0]};
  r.xz = dot(c, ex);
  r.yz = dot(c, ey);
  r.lz = dot(c, ez);
  const bool in_frame = a[1] == 0.0 && a[2] == 0.0 && b[2] == 0.0 && a[0] > 0.0 && b[1] > 0.0;
  if (!in_frame) r.rotation = std::array<V, 3>{ex, ey, ez};
  // The same lattice with the shortest tilts: b less whole a's, then c
  // less whole b's and a's. A tilt at its limit stays as given.
  const auto whole = [](double tilt, double edge) {
    return std::abs(tilt) > 0.5 * edge * (1.0 + 1e-6) ? std::round(tilt / edge) : 0.0;
  };
  r.xy -= whole(r.xy, r.lx) * r.lx;
  const double k = whole(r.yz, r.ly);
  r.yz -= k * r.ly;
  r.xz -= k * r.xy;
  r.xz -= whole(r.xz, r.lx) * r.lx;
  return r;
}

// The text of a tilt within half of the edge's text, as read_data checks
// it (the tilt over the edge, read back, at most one half): a tilt past the
// limit by rounding alone is written at the last digit inside it, in
// double, as a float cannot hold that digit at every edge.
std::string tilt_text(double tilt, const std::string& edge) {
  const auto value = [](const std::string& text) {
    double v = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  const double length = value(edge);
  const auto past = [&](const std::string& text) { return std::abs(value(text)) / length > 0.5; };
  std::string t = fixed_text(static_cast<float>(tilt), 6);
  for (double at = std::floor(0.5 * length * 1e6); past(t) && at > 0.0; at -= 1.0)
    t = fmt::format("{:.6f}", std::copysign(at / 1e6, tilt));
  return t == "-0.000000" ? std::string("0.000000") : t;
}

void put_box(std::string& out, const StructureData& s, float scale, float d) {
  static constexpr std::string_view axes[] = {"x", "y", "z"};
  if (const auto cell = restricted_cell(s)) {
    const double edge[3] = {cell->lx, cell->ly, cell->lz};
    std::string edges[3];
    for (int k = 0; k < 3; ++k) {
      edges[k] = fixed_text(static_cast<float>(edge[k] * scale), 6);
      fmt::format_to(std::back_inserter(out), "0.0 {} {}lo {}hi\n", edges[k], axes[k], axes[k]);
    }
    const std::string xy = tilt_text(cell->xy * scale, edges[0]);
    const std::string xz = tilt_text(cell->xz * scale, edges[0]);
    const std::string yz = tilt_text(cell->yz * scale, edges[1]);
    if (xy != "0.000000" || xz != "0.000000" || yz != "0.000000")
      fmt::format_to(std::back_inserter(out), "{} {} {} xy xz yz\n", xy, xz, yz);
    return;
  }
  for (int k = 0; k < 3; ++k)
    fmt::format_to(std::back_inserter(out), "0.0 {} {}lo {}hi\n",
                   fixed_text((s.box[k] + d) * scale, 6), axes[k], axes[k]);
}

// The structure in the frame of its restricted cell: its atoms turned with
// the cell where the cell is not in that frame already.
const StructureData& in_cell_frame(const StructureData& s, StructureData& turned) {
  const auto cell = restricted_cell(s);
  if (!cell || !cell->rotation) return s;
  turned = s;
  const auto& r = *cell->rotation;
  for (auto& a : turned.atoms) {
    const double x = a.coords[0], y = a.coords[1], z = a.coords[2];
    for (int k = 0; k < 3; ++k)
      a.coords[k] = static_cast<float>(r[k][0] * x + r[k][1] * y + r[k][2] * z);
  }
  return turned;
}

void put_atom_line(std::string& out, std::size_t i, std::int64_t mol, std::int64_t type,
                   float charge, const std::array<float, 3>& x, float scale) {
  fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {} {}\n", i + 1, mol, type,
                 fixed_text(charge, 4), fixed_text(x[0] * scale, 6), fixed_text(x[1] * scale, 6),
                 fixed_text(x[2] * scale, 6));
}

// The molecule id an atom is written with: its own from 2 up, else 1.
std::int64_t written_mol_id(const StructureAtom& a) { return a.mol_id >= 2 ? a.mol_id : 1; }

std::string mass_text(float mass) {
  std::string m = shortest_decimal(mass);
  if (m.find_first_of(".eE") == std::string::npos) m += ".0";
  return m;
}

// Whether the typing covers the structure: a type per atom and per bond.
bool typing_fits(const StructureData& s) {
  return s.typed && !s.atoms.empty() && s.typed->atom_type.size() == s.atoms.size() &&
         (s.typed->bond_type.size() == s.bonds.size() || s.typed->bond_type.empty());
}

// What an atom weighs: its own mass, else its element's standard weight;
// none for an atom of neither (LAMMPS takes no mass of 0).
std::optional<float> atom_weight(const StructureAtom& a) {
  if (a.mass && std::isfinite(*a.mass) && *a.mass > 0.0f) return *a.mass;
  if (auto w = standard_weight_of(a.element)) return w;
  return std::nullopt;
}

// A site a water model defines as massless: left out of the file, as
// LAMMPS's TIP4P pair styles place the M site from the O and H atoms.
bool massless_water_site(const StructureAtom& a) {
  return !atom_weight(a) && sylo::core::is_water_site(a.name, a.resname);
}

bool same_residue(const StructureAtom& a, const StructureAtom& b) {
  const auto code = [](const StructureAtom& x) {
    return x.pdb ? x.pdb->insertion_code : std::optional<char32_t>{};
  };
  return a.resid == b.resid && a.resname == b.resname && a.chain == b.chain &&
         a.segid == b.segid && code(a) == code(b);
}

// The massless sites water models hold, told by their place too: an atom
// of no weight beside one O and two H in its residue, whatever the names
// (a GROMACS TIP4P's VS1, which the readers take as no element).
std::vector<bool> massless_water_sites(const StructureData& s) {
  const std::size_t n = s.atoms.size();
  std::vector<bool> out(n, false);
  std::vector<std::string_view> elements;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && same_residue(s.atoms[end], s.atoms[begin]) &&
           s.atoms[end].mol_id == s.atoms[begin].mol_id)
      ++end;
    elements.clear();
    for (std::size_t i = begin; i < end; ++i) elements.push_back(ws_trim(s.atoms[i].element));
    for (std::size_t k : sylo::core::water_extra_sites(elements))
      if (!atom_weight(s.atoms[begin + k])) out[begin + k] = true;
    for (std::size_t i = begin; i < end; ++i)
      out[i] = out[i] || massless_water_site(s.atoms[i]);
    begin = end;
  }
  return out;
}

// The atoms' names, each once, at most eight, for a message.
std::string listed_names(const StructureData& s, std::span<const std::size_t> atoms,
                         bool with_element) {
  constexpr std::size_t kShown = 8;
  std::vector<std::string> names;
  for (std::size_t i : atoms) {
    const StructureAtom& a = s.atoms[i];
    const std::string_view name = ws_trim(a.name);
    std::string label(name.empty() ? "(no name)" : name);
    if (with_element && !is_blank(a.element))
      label += fmt::format(" of element '{}'", ws_trim(a.element));
    if (std::find(names.begin(), names.end(), label) == names.end()) names.push_back(label);
  }
  std::string out;
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k)
    out += fmt::format("{}{}", k ? ", " : "", names[k]);
  if (names.size() > kShown) out += fmt::format(" and {} other names", names.size() - kShown);
  return out;
}

// The file's layout without types: the atoms kept, numbered in file order
// past the water sites left out, each TIP4P water's O and then its two H
// atoms (the TIP4P pair styles take the H atoms as the two ids after the
// O's); one atom type per element text and mass, a water oxygen whose M
// site was left out in a type of its own (those pair styles take every
// atom of its type for such an oxygen); the bonds, of one type, and those
// waters' O-H bonds, of another, with their H-O-H angles, which the pair
// styles need. Such a water's O atom carries its M site's charge, which the
// pair styles put back on the M site, and each water is a molecule of its own.
struct ElementLayout {
  static constexpr std::size_t kOut = static_cast<std::size_t>(-1);
  std::vector<std::size_t> id_of;    // 0-based file id, kOut for a site left out
  std::vector<std::size_t> atom_at;  // the atom of each file id
  std::size_t n = 0;
  std::vector<std::size_t> left_out;
  struct Type {
    std::string_view element;
    float mass;
    bool water_oxygen;
  };
  std::vector<Type> types;
  std::vector<std::size_t> type_of;  // per atom, from 1
  std::vector<float> charge;         // per atom, as written
  std::vector<std::int64_t> mol;     // per atom, as written
  struct Bond {
    std::size_t i, j;  // file ids
    int type;
  };
  std::vector<Bond> bonds;
  int bond_types = 0;
  std::vector<std::array<std::size_t, 3>> angles;  // file ids: H, O, H
  int water_bond_type = 0;                         // 0: no such waters
  std::vector<std::size_t> oxygen_types, hydrogen_types;
  std::vector<float> qdist;  // per TIP4P water: its O-M distance, Å
};

StructResult<ElementLayout> lay_out_by_element(const StructureData& s) {
  using Layout = ElementLayout;
  const std::size_t n_atoms = s.atoms.size();
  Layout L;
  L.id_of.assign(n_atoms, Layout::kOut);
  std::vector<std::size_t> weightless;
  std::vector<float> mass(n_atoms, 0.0f);
  std::vector<bool> kept(n_atoms, false);
  const std::vector<bool> water_site = massless_water_sites(s);
  for (std::size_t i = 0; i < n_atoms; ++i) {
    const StructureAtom& a = s.atoms[i];
    if (auto w = atom_weight(a)) {
      mass[i] = *w;
      kept[i] = true;
      ++L.n;
    } else if (water_site[i]) {
      L.left_out.push_back(i);
    } else {
      weightless.push_back(i);
    }
  }
  if (!weightless.empty()) {
    const std::size_t k = weightless.size();
    return structure_fail(StructureError::invalid_data(fmt::format(
        "lammps data: {} atom{} no mass and no element that gives one ({}; first atom {}): "
        "LAMMPS needs the mass of every atom type, so give {} a mass (a \"mass\" column) or an "
        "element",
        k, k == 1 ? " has" : "s have", listed_names(s, weightless, true), weightless.front(),
        k == 1 ? "it" : "them")));
  }

  // The waters that lost a site: one TIP4P M site beside one O and two H
  // atoms. TIP5P's lone pairs have no pair style to place them; a site's
  // charge with no such water to carry it would be lost.
  struct Water {
    std::size_t o, h[2], m;
    bool bonded[2];
  };
  std::vector<Water> waters;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> water_of(n_atoms, kNone);
  std::vector<bool> oxygen(n_atoms, false);
  std::vector<std::size_t> tip5p, polarisable, stranded;
  for (std::size_t begin = 0; !L.left_out.empty() && begin < n_atoms;) {
    std::size_t end = begin + 1;
    while (end < n_atoms && same_residue(s.atoms[end], s.atoms[begin]) &&
           s.atoms[end].mol_id == s.atoms[begin].mol_id)
      ++end;
    // One O and two H atoms besides the sites, by element, else by mass.
    std::size_t o = kNone, h[2] = {kNone, kNone}, others = 0, hs = 0;
    std::vector<std::size_t> sites;
    for (std::size_t i = begin; i < end; ++i) {
      if (!kept[i]) {
        if (water_site[i]) sites.push_back(i);
        continue;
      }
      auto symbol = sylo::core::element_lookup_symbol(s.atoms[i].element);
      const std::string e = symbol ? std::string(*symbol)
                                   : sylo::core::element_symbol_from_mass(mass[i]).value_or("");
      if (e == "O" && o == kNone)
        o = i;
      else if (e == "H" && hs < 2)
        h[hs++] = i;
      else
        ++others;
    }
    // TIP5P: named lone pairs, or, whatever the names (OpenMM's M1 and M2),
    // one O and two H with two massless sites, one charged at least.
    // Several M sites in one residue otherwise are waters that share it:
    // their charges are stranded below, with the remedy that says so.
    const bool tip5p_shape =
        sites.size() == 2 && others == 0 && o != kNone && hs == 2 &&
        std::any_of(sites.begin(), sites.end(), [&](std::size_t i) { return s.atoms[i].charge != 0.0f; });
    const bool lone_pairs =
        tip5p_shape || std::any_of(sites.begin(), sites.end(), [&](std::size_t i) {
          return sylo::core::is_lone_pair_site_name(s.atoms[i].name);
        });
    // A polarisable water's Drude particle (SWM4-NDP's DOH2 on its O).
    const bool drude = o != kNone && std::any_of(sites.begin(), sites.end(), [&](std::size_t i) {
      const auto host = sylo::core::drude_host_name(s.atoms[i].name);
      return host && sylo::core::residue_names_one_atom(s.atoms[begin].resname, *host,
                                                        ws_trim(s.atoms[o].name));
    });
    if (drude) {
      polarisable.insert(polarisable.end(), sites.begin(), sites.end());
    } else if (lone_pairs) {
      tip5p.insert(tip5p.end(), sites.begin(), sites.end());
    } else if (sites.size() == 1 && others == 0 && o != kNone && hs == 2) {
      for (std::size_t i : {o, h[0], h[1]}) water_of[i] = waters.size();
      oxygen[o] = true;
      waters.push_back({o, {h[0], h[1]}, sites[0], {false, false}});
    } else {
      for (std::size_t i : sites)
        if (s.atoms[i].charge != 0.0f) stranded.push_back(i);
    }
    begin = end;
  }
  if (!polarisable.empty())
    return structure_fail(StructureError::invalid_data(fmt::format(
        "lammps data: {} massless site{} of polarisable waters ({}; first atom {}): no LAMMPS "
        "pair style places a water's Drude particle and M site from the O and H atoms, as the "
        "TIP4P styles place the M site, and a site without mass is no atom LAMMPS can "
        "integrate; give the Drude particles their mass, write the waters as TIP4P, TIP3P or "
        "SPC/E, or write another format",
        polarisable.size(), polarisable.size() == 1 ? "" : "s",
        listed_names(s, polarisable, false), polarisable.front())));
  if (!tip5p.empty())
    return structure_fail(StructureError::invalid_data(fmt::format(
        "lammps data: {} massless site{} of TIP5P waters ({}; first atom {}): no LAMMPS pair "
        "style places TIP5P's lone pairs from the O and H atoms, as the TIP4P styles place the "
        "M site, and a lone pair without mass is no atom LAMMPS can integrate; write the "
        "waters as TIP4P, TIP3P or SPC/E, or write another format",
        tip5p.size(), tip5p.size() == 1 ? "" : "s", listed_names(s, tip5p, false),
        tip5p.front())));
  if (!stranded.empty())
    return structure_fail(StructureError::invalid_data(fmt::format(
        "lammps data: {} massless water site{} ({}; first atom {}) carr{} a charge but {} no "
        "water of one O and two H atoms to put it on, and LAMMPS takes no atom without mass: "
        "give each water its own residue, or write another format",
        stranded.size(), stranded.size() == 1 ? "" : "s", listed_names(s, stranded, false),
        stranded.front(), stranded.size() == 1 ? "ies" : "y",
        stranded.size() == 1 ? "is in" : "are in")));
  if (L.n == 0)
    return structure_fail(StructureError::invalid_data(
        n_atoms == 0 ? std::string("lammps data: no atoms to write")
                     : fmt::format("lammps data: no atoms to write: the {} atom{} massless "
                                   "water site{}, left out",
                                   n_atoms, n_atoms == 1 ? " is a" : "s are",
                                   n_atoms == 1 ? "" : "s")));

  // File ids in atom order, a water's O and H atoms together at its first.
  L.atom_at.reserve(L.n);
  for (std::size_t i = 0; i < n_atoms; ++i) {
    if (!kept[i] || L.id_of[i] != Layout::kOut) continue;
    if (water_of[i] == kNone) {
      L.id_of[i] = L.atom_at.size();
      L.atom_at.push_back(i);
      continue;
    }
    const Water& w = waters[water_of[i]];
    for (std::size_t k : {w.o, w.h[0], w.h[1]}) {
      L.id_of[k] = L.atom_at.size();
      L.atom_at.push_back(k);
    }
  }

  L.charge.resize(n_atoms);
  L.mol.resize(n_atoms);
  std::unordered_map<std::int64_t, std::size_t> atoms_of_mol;
  for (std::size_t i = 0; i < n_atoms; ++i) {
    L.charge[i] = s.atoms[i].charge;
    L.mol[i] = written_mol_id(s.atoms[i]);
    if (kept[i]) ++atoms_of_mol[L.mol[i]];
  }
  // A water sharing its molecule id with other atoms gets one of its own,
  // numbered on after the ids the other atoms keep.
  std::vector<bool> renumbered(n_atoms, false);
  for (const Water& w : waters) {
    const std::int64_t m = L.mol[w.o];
    if (L.mol[w.h[0]] != m || L.mol[w.h[1]] != m || atoms_of_mol[m] != 3)
      for (std::size_t i : {w.o, w.h[0], w.h[1]}) renumbered[i] = true;
  }
  std::int64_t last_mol = 0;
  for (std::size_t i = 0; i < n_atoms; ++i)
    if (kept[i] && !renumbered[i]) last_mol = std::max(last_mol, L.mol[i]);
  for (const Water& w : waters) {
    L.charge[w.o] += s.atoms[w.m].charge;
    if (renumbered[w.o]) {
      ++last_mol;
      for (std::size_t i : {w.o, w.h[0], w.h[1]}) L.mol[i] = last_mol;
    }
    const auto& x = s.atoms[w.o].coords;
    const auto& y = s.atoms[w.m].coords;
    L.qdist.push_back(static_cast<float>(std::sqrt(
        (double(y[0]) - x[0]) * (double(y[0]) - x[0]) + (double(y[1]) - x[1]) * (double(y[1]) - x[1]) +
        (double(y[2]) - x[2]) * (double(y[2]) - x[2]))));
  }

  L.type_of.assign(n_atoms, 0);
  for (const std::size_t i : L.atom_at) {
    // A bead (no element, its mass given) is typed by its bead type, else
    // its name, so that beads of one mass stay apart.
    const StructureAtom& a = s.atoms[i];
    std::string_view label = kelm::common::unicode_trim(a.element);
    if (label.empty()) label = kelm::common::unicode_trim(a.type);
    if (label.empty()) label = kelm::common::unicode_trim(a.name);
    const Layout::Type t{label, mass[i], oxygen[i]};
    auto it = std::find_if(L.types.begin(), L.types.end(), [&](const Layout::Type& u) {
      return u.element == t.element && u.mass == t.mass && u.water_oxygen == t.water_oxygen;
    });
    L.type_of[i] = static_cast<std::size_t>(it - L.types.begin()) + 1;
    if (it == L.types.end()) L.types.push_back(t);
  }

  // A bond of a water's O and one of its H atoms is its O-H bond.
  auto water_arm = [&](std::size_t i, std::size_t j) -> int {
    if (water_of[i] == kNone || water_of[i] != water_of[j]) return -1;
    const Water& w = waters[water_of[i]];
    const std::size_t h = i == w.o ? j : j == w.o ? i : kNone;
    return h == w.h[0] ? 0 : h == w.h[1] ? 1 : -1;
  };
  bool other_bonds = false;
  for (auto [i, j] : s.bonds) {
    if (L.id_of[i] == Layout::kOut || L.id_of[j] == Layout::kOut) continue;
    if (const int arm = water_arm(i, j); arm >= 0)
      waters[water_of[i]].bonded[arm] = true;
    else
      other_bonds = true;
  }
  if (!waters.empty()) L.water_bond_type = other_bonds ? 2 : 1;
  for (auto [i, j] : s.bonds) {
    if (L.id_of[i] == Layout::kOut || L.id_of[j] == Layout::kOut) continue;
    L.bonds.push_back({L.id_of[i], L.id_of[j], water_arm(i, j) >= 0 ? L.water_bond_type : 1});
  }
  for (const Water& w : waters) {
    for (int k = 0; k < 2; ++k)
      if (!w.bonded[k]) L.bonds.push_back({L.id_of[w.o], L.id_of[w.h[k]], L.water_bond_type});
    L.angles.push_back({L.id_of[w.h[0]], L.id_of[w.o], L.id_of[w.h[1]]});
    auto add = [](std::vector<std::size_t>& v, std::size_t t) {
      if (std::find(v.begin(), v.end(), t) == v.end()) v.push_back(t);
    };
    add(L.oxygen_types, L.type_of[w.o]);
    for (std::size_t h : w.h) add(L.hydrogen_types, L.type_of[h]);
  }
  L.bond_types = L.bonds.empty() ? 0 : std::max(other_bonds ? 1 : 0, L.water_bond_type);
  return L;
}

// The file as written without types.
std::string render_by_element(const StructureData& s, const ElementLayout& L, float scale,
                              float d) {
  std::string out = "kelm_pack lammps data\n\n";
  fmt::format_to(std::back_inserter(out), "{} atoms\n", L.n);
  if (!L.bonds.empty()) fmt::format_to(std::back_inserter(out), "{} bonds\n", L.bonds.size());
  if (!L.angles.empty()) fmt::format_to(std::back_inserter(out), "{} angles\n", L.angles.size());
  fmt::format_to(std::back_inserter(out), "{} atom types\n", L.types.size());
  if (!L.bonds.empty()) fmt::format_to(std::back_inserter(out), "{} bond types\n", L.bond_types);
  if (!L.angles.empty()) out += "1 angle types\n";
  out += '\n';
  put_box(out, s, scale, d);
  out += "\nMasses\n\n";
  for (std::size_t t = 0; t < L.types.size(); ++t)
    fmt::format_to(std::back_inserter(out), "{} {} # {}\n", t + 1, mass_text(L.types[t].mass),
                   L.types[t].element);
  out += "\nAtoms # full\n\n";
  for (std::size_t id = 0; id < L.atom_at.size(); ++id) {
    const std::size_t i = L.atom_at[id];
    put_atom_line(out, id, L.mol[i], static_cast<std::int64_t>(L.type_of[i]), L.charge[i],
                  s.atoms[i].coords, scale);
  }
  if (!L.bonds.empty()) {
    out += "\nBonds\n\n";
    for (std::size_t k = 0; k < L.bonds.size(); ++k)
      fmt::format_to(std::back_inserter(out), "{} {} {} {}\n", k + 1, L.bonds[k].type,
                     L.bonds[k].i + 1, L.bonds[k].j + 1);
  }
  if (!L.angles.empty()) {
    out += "\nAngles\n\n";
    for (std::size_t k = 0; k < L.angles.size(); ++k)
      fmt::format_to(std::back_inserter(out), "{} 1 {} {} {}\n", k + 1, L.angles[k][0] + 1,
                     L.angles[k][1] + 1, L.angles[k][2] + 1);
  }
  return out;
}

// A box LAMMPS takes: every side of positive length, or the refusal naming
// the box.
std::optional<StructureError> box_refusal(const StructureData& s, float scale, float d) {
  std::array<float, 3> side{};
  for (int k = 0; k < 3; ++k) side[k] = (s.box[k] + d) * scale;
  if (std::all_of(side.begin(), side.end(), [](float v) { return std::isfinite(v) && v > 0.0f; }))
    return std::nullopt;
  const std::string box = fmt::format("{} x {} x {}", shortest_decimal(side[0]),
                                      shortest_decimal(side[1]), shortest_decimal(side[2]));
  const bool none = s.box == std::array<float, 3>{} && d == 0.0f;
  return StructureError::invalid_data(fmt::format(
      "lammps data: {}, which LAMMPS refuses: give the structure a box (its \"box\") or a "
      "margin (add_box_sides)",
      none ? fmt::format("the structure has no box ({})", box)
           : fmt::format("the box {} has a side of no length", box)));
}

// Types of each kind the typed file declares: those the file counts, uses
// or gives a value.
std::array<std::int32_t, TypedTopology::kKinds> typed_counts(const StructureData& s) {
  const TypedTopology& t = *s.typed;
  auto n = t.type_counts;
  auto at_least = [&](TypeKind k, std::int32_t v) { n[k] = std::max(n[k], v); };
  for (auto v : t.atom_type) at_least(TypedTopology::kAtom, v);
  for (auto v : t.bond_type) at_least(TypedTopology::kBond, v);
  if (t.bond_type.empty() && !s.bonds.empty()) at_least(TypedTopology::kBond, 1);
  for (const auto& row : kTermSections)
    for (const auto& term : terms_of(t, row.kind)) at_least(row.kind, term.type);
  for (const auto& sec : t.sections)
    if (const auto* row = type_section_row(sec.header))
      for (const auto& [type, rest] : sec.lines) at_least(row->kind, type);
  return n;
}

// Types from 1 and atoms within the structure, or the refusal naming the first
// that is not.
std::optional<StructureError> typed_refusal(const StructureData& s) {
  const TypedTopology& t = *s.typed;
  const std::size_t n = s.atoms.size();
  for (std::size_t i = 0; i < n; ++i)
    if (t.atom_type[i] < 1)
      return StructureError::invalid_data(
          fmt::format("lammps atom type {} of atom {} is not 1 or more", t.atom_type[i], i));
  for (std::size_t k = 0; k < t.bond_type.size(); ++k)
    if (t.bond_type[k] < 1)
      return StructureError::invalid_data(
          fmt::format("lammps bond type {} of bond {} is not 1 or more", t.bond_type[k], k));
  static constexpr std::string_view names[] = {"atom", "bond", "angle", "dihedral", "improper"};
  const auto counts = typed_counts(s);
  for (std::size_t k = 0; k < TypedTopology::kKinds; ++k)
    if (counts[k] > kLammpsMaxTypes)
      return StructureError::invalid_data(fmt::format(
          "lammps {} types {} exceed the {} a data file is written with", names[k], counts[k],
          kLammpsMaxTypes));
  for (const auto& row : kTermSections) {
    const auto& terms = terms_of(t, row.kind);
    for (std::size_t k = 0; k < terms.size(); ++k) {
      if (terms[k].type < 1)
        return StructureError::invalid_data(fmt::format("lammps {} type {} of {} {} is not 1 or more",
                                                        names[row.kind], terms[k].type,
                                                        names[row.kind], k));
      for (std::size_t j = 0; j < row.atoms; ++j)
        if (terms[k].atoms[j] >= n)
          return StructureError::invalid_data(
              fmt::format("{} index outside structure atom count", names[row.kind]));
    }
  }
  return std::nullopt;
}

// The file as its types give it: each type with its mass and the comment
// it came with, the bonded terms by type and the coefficient sections.
std::string render_typed(const StructureData& s, float scale, float d) {
  const TypedTopology& t = *s.typed;
  const std::size_t n = s.atoms.size();
  const auto counts = typed_counts(s);
  static constexpr std::string_view terms[] = {"atoms", "bonds", "angles", "dihedrals",
                                               "impropers"};
  static constexpr std::string_view kinds[] = {"atom", "bond", "angle", "dihedral", "improper"};
  const std::size_t sizes[] = {n, s.bonds.size(), t.angles.size(), t.dihedrals.size(),
                               t.impropers.size()};
  std::string out = "kelm_pack lammps data\n\n";
  for (std::size_t k = 0; k < TypedTopology::kKinds; ++k)
    if (k == 0 || sizes[k] > 0) fmt::format_to(std::back_inserter(out), "{} {}\n", sizes[k], terms[k]);
  for (std::size_t k = 0; k < TypedTopology::kKinds; ++k)
    if (k == 0 || counts[k] > 0)
      fmt::format_to(std::back_inserter(out), "{} {} types\n", counts[k], kinds[k]);
  out += '\n';
  put_box(out, s, scale, d);
  auto section_of = [&](std::string_view header) -> const TypeSection* {
    for (const auto& sec : t.sections)
      if (sec.header == header) return &sec;
    return nullptr;
  };
  // Masses: the type's own line, else what its first atom weighs and is named.
  out += "\nMasses\n\n";
  std::vector<const std::string*> given(static_cast<std::size_t>(counts[0]) + 1, nullptr);
  if (const auto* m = section_of("Masses"))
    for (const auto& [type, rest] : m->lines)
      if (type >= 1 && type <= counts[0]) given[static_cast<std::size_t>(type)] = &rest;
  std::vector<std::size_t> first_atom(given.size(), n);
  for (std::size_t i = n; i-- > 0;) first_atom[static_cast<std::size_t>(t.atom_type[i])] = i;
  for (std::size_t type = 1; type < given.size(); ++type) {
    if (given[type]) {
      fmt::format_to(std::back_inserter(out), "{} {}\n", type, *given[type]);
    } else if (first_atom[type] < n) {
      const StructureAtom& a = s.atoms[first_atom[type]];
      // A mass of 0 is none given, which read_data would refuse.
      const float mass = atom_weight(a).value_or(1.0f);
      fmt::format_to(std::back_inserter(out), "{} {} # {}\n", type, mass_text(mass), a.name);
    } else {
      fmt::format_to(std::back_inserter(out), "{} 1.0\n", type);
    }
  }
  for (const auto& row : kTypeSections) {
    const TypeSection* sec = row.header == "Masses" ? nullptr : section_of(row.header);
    if (!sec || counts[row.kind] == 0) continue;
    fmt::format_to(std::back_inserter(out), "\n{}{}{}\n\n", row.header,
                   sec->style.empty() ? "" : " # ", sec->style);
    auto lines = sec->lines;
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [type, rest] : lines)
      fmt::format_to(std::back_inserter(out), "{} {}\n", type, rest);
  }
  out += "\nAtoms # full\n\n";
  for (std::size_t i = 0; i < n; ++i)
    put_atom_line(out, i, written_mol_id(s.atoms[i]), t.atom_type[i], s.atoms[i].charge,
                  s.atoms[i].coords, scale);
  if (!s.bonds.empty()) {
    out += "\nBonds\n\n";
    for (std::size_t k = 0; k < s.bonds.size(); ++k)
      fmt::format_to(std::back_inserter(out), "{} {} {} {}\n", k + 1,
                     t.bond_type.empty() ? 1 : t.bond_type[k], s.bonds[k].first + 1,
                     s.bonds[k].second + 1);
  }
  for (const auto& row : kTermSections) {
    const auto& list = terms_of(t, row.kind);
    if (list.empty()) continue;
    fmt::format_to(std::back_inserter(out), "\n{}\n\n", row.keyword);
    for (std::size_t k = 0; k < list.size(); ++k) {
      fmt::format_to(std::back_inserter(out), "{} {}", k + 1, list[k].type);
      for (std::size_t j = 0; j < row.atoms; ++j)
        fmt::format_to(std::back_inserter(out), " {}", list[k].atoms[j] + 1);
      out += '\n';
    }
  }
  return out;
}

}  // namespace

StructResult<void> structure_write_lammps_data(const StructureData& s, const std::string& path,
                                               float scale, float d) {
  const std::size_t n = s.atoms.size();
  for (const auto& b : s.bonds)
    if (b.first >= n || b.second >= n)
      return structure_fail(
          StructureError::invalid_data("bond index outside structure atom count"));
  if (auto refused = structure_charges_refusal(s, "lammps data"))
    return structure_fail(std::move(*refused));
  // A mass given is written as given; 0 is none given (the element's weight).
  for (std::size_t i = 0; i < n; ++i)
    if (const auto& m = s.atoms[i].mass; m && (!std::isfinite(*m) || *m < 0.0f))
      return structure_fail(StructureError::invalid_data(fmt::format(
          "lammps data: mass {} of atom {} ({}) is not a finite number of 0 or more", *m, i,
          ws_trim(s.atoms[i].name).empty() ? std::string_view("no name")
                                           : ws_trim(s.atoms[i].name))));
  if (typing_fits(s)) {
    if (auto refused = typed_refusal(s)) return structure_fail(std::move(*refused));
    if (auto refused = box_refusal(s, scale, d)) return structure_fail(std::move(*refused));
    if (auto refused = structure_cell_refusal(s, d)) return structure_fail(std::move(*refused));
    if (auto refused = structure_scaled_refusal(s, scale, d)) return structure_fail(std::move(*refused));
    StructureData turned;
    return write_file_atomic(path, render_typed(in_cell_frame(s, turned), scale, d));
  }
  auto layout = lay_out_by_element(s);
  if (!layout) return structure_fail(std::move(layout.error()));
  if (auto refused = box_refusal(s, scale, d)) return structure_fail(std::move(*refused));
  if (auto refused = structure_cell_refusal(s, d)) return structure_fail(std::move(*refused));
  if (auto refused = structure_scaled_refusal(s, scale, d)) return structure_fail(std::move(*refused));
  StructureData turned;
  return write_file_atomic(path, render_by_element(in_cell_frame(s, turned), *layout, scale, d));
}

std::optional<std::string> lammps_zero_masses_warning(const StructureData& s) {
  const auto zero = [](const StructureAtom& a) { return a.mass && *a.mass == 0.0f; };
  if (std::none_of(s.atoms.begin(), s.atoms.end(), zero)) return std::nullopt;
  // Each type written with the weight of an atom given a mass of 0: the
  // type, that atom, the weight.
  struct Named {
    std::size_t type, atom;
    float weight;
  };
  std::vector<Named> named;
  if (typing_fits(s)) {
    const TypedTopology& t = *s.typed;
    std::set<std::int32_t> given;
    for (const auto& sec : t.sections)
      if (sec.header == "Masses")
        for (const auto& line : sec.lines) given.insert(line.first);
    std::map<std::int32_t, std::size_t> first;
    for (std::size_t i = 0; i < s.atoms.size(); ++i) first.try_emplace(t.atom_type[i], i);
    for (const auto& [type, i] : first)
      if (!given.contains(type) && zero(s.atoms[i]))
        if (auto w = atom_weight(s.atoms[i]))
          named.push_back({static_cast<std::size_t>(type), i, *w});
  } else {
    auto layout = lay_out_by_element(s);
    if (!layout) return std::nullopt;  // refused by the writer itself
    std::vector<bool> told(layout->types.size() + 1, false);
    for (std::size_t i = 0; i < s.atoms.size(); ++i) {
      const std::size_t type = layout->type_of[i];
      if (type == 0 || !zero(s.atoms[i]) || told[type]) continue;
      told[type] = true;
      if (auto w = atom_weight(s.atoms[i])) named.push_back({type, i, *w});
    }
  }
  if (named.empty()) return std::nullopt;
  std::sort(named.begin(), named.end(),
            [](const Named& a, const Named& b) { return a.type < b.type; });
  constexpr std::size_t kShown = 8;
  std::string list;
  for (std::size_t k = 0; k < named.size() && k < kShown; ++k) {
    const StructureAtom& a = s.atoms[named[k].atom];
    const std::string_view name = ws_trim(a.name).empty() ? "no name" : ws_trim(a.name);
    list += fmt::format("{}type {} (atom {}, {}) {}", k ? ", " : "", named[k].type, named[k].atom,
                        name, mass_text(named[k].weight));
  }
  if (named.size() > kShown) list += fmt::format(" and {} more", named.size() - kShown);
  return fmt::format(
      "lammps data: {} atom type{} given a mass of 0 written with {} element's standard weight, "
      "as LAMMPS takes no mass of 0: {}",
      named.size(), named.size() == 1 ? "" : "s", named.size() == 1 ? "its" : "their", list);
}

std::optional<std::string> lammps_virtual_sites_warning(const StructureData& s, float scale) {
  if (typing_fits(s)) return std::nullopt;
  auto layout = lay_out_by_element(s);
  if (!layout || layout->left_out.empty()) return std::nullopt;
  const ElementLayout& L = *layout;
  const std::size_t count = L.left_out.size();
  std::string text = fmt::format(
      "lammps data: {} massless water site{} ({}) left out, as LAMMPS takes no mass of 0",
      count, count == 1 ? "" : "s", listed_names(s, L.left_out, false));
  if (L.angles.empty()) return text;
  auto types = [](const std::vector<std::size_t>& v) {
    std::string out;
    for (std::size_t k = 0; k < v.size(); ++k) out += fmt::format("{}{}", k ? ", " : "", v[k]);
    return out;
  };
  const std::size_t waters = L.angles.size();
  text += fmt::format(
      "; {} TIP4P water{} keep{} O-H bonds (bond type {}) and an H-O-H angle (angle type 1), "
      "with O atom type {} and H atom type {}, each its M site's charge on its O atom (as "
      "LAMMPS's TIP4P pair styles take the O atom's charge to the M site) and each a molecule "
      "of its own",
      waters, waters == 1 ? "" : "s", waters == 1 ? "s" : "", L.water_bond_type,
      types(L.oxygen_types), types(L.hydrogen_types));
  // The O-M distance of the structure's own M sites, in the file's unit.
  float lo = L.qdist.front(), hi = lo;
  double sum = 0.0;
  for (float q : L.qdist) {
    lo = std::min(lo, q);
    hi = std::max(hi, q);
    sum += q;
  }
  const float qdist = static_cast<float>(sum / static_cast<double>(L.qdist.size())) * scale;
  const std::string spread =
      fixed_text(lo * scale, 4) == fixed_text(hi * scale, 4)
          ? std::string()
          : fmt::format(" (their mean; from {} to {})", fixed_text(lo * scale, 4),
                        fixed_text(hi * scale, 4));
  if (L.oxygen_types.size() == 1 && L.hydrogen_types.size() == 1)
    text += fmt::format(
        ", so that pair_style lj/cut/tip4p/long (or lj/cut/tip4p/cut) with types {} {} {} 1 and "
        "qdist {}{}, the O-M distance of the structure's M sites, places each water's M site "
        "and its charge (kspace_style pppm/tip4p)",
        L.oxygen_types[0], L.hydrogen_types[0], L.water_bond_type, fixed_text(qdist, 4), spread);
  else
    text += fmt::format("; their O-M distance (the TIP4P pair styles' qdist) is {}{}",
                        fixed_text(qdist, 4), spread);
  return text;
}

bool lammps_type_section_known(std::string_view header) { return type_section_row(header); }

std::optional<LammpsTypeMerge> lammps_merge_typings(
    std::span<const TypedTopology* const> typings) {
  if (typings.empty()) return std::nullopt;
  LammpsTypeMerge m;
  TypedTopology& out = m.merged;
  for (const TypedTopology* t : typings) {
    if (!t) return std::nullopt;
    m.offsets.push_back(out.type_counts);
    for (std::size_t k = 0; k < TypedTopology::kKinds; ++k)
      if (__builtin_add_overflow(out.type_counts[k], t->type_counts[k], &out.type_counts[k]) ||
          out.type_counts[k] > kLammpsMaxTypes)
        return std::nullopt;
  }
  for (const auto& row : kTypeSections) {
    // The templates holding types of the section's kind must all give it,
    // in one style; PairIJ lines name pairs of types, which those of two
    // templates never form.
    std::vector<std::size_t> need;
    for (std::size_t i = 0; i < typings.size(); ++i)
      if (typings[i]->type_counts[row.kind] > 0) need.push_back(i);
    if (need.empty()) continue;
    std::vector<const TypeSection*> have;
    for (std::size_t i : need)
      for (const auto& sec : typings[i]->sections)
        if (sec.header == row.header) have.push_back(&sec);
    for (const TypeSection* sec : have)
      if (row.header != "Masses" && sec->style != have.front()->style) return std::nullopt;
    const bool whole = have.size() == need.size();
    if (row.header != "Masses" && (!whole || (row.header == "PairIJ Coeffs" && need.size() > 1)))
      continue;
    TypeSection merged{std::string(row.header), have.empty() ? "" : have.front()->style, {}};
    for (std::size_t i : need)
      for (const auto& sec : typings[i]->sections) {
        if (sec.header != row.header) continue;
        const std::int32_t off = m.offsets[i][row.kind];
        for (const auto& [type, rest] : sec.lines)
          merged.lines.emplace_back(type + off, row.header == "PairIJ Coeffs"
                                                    ? offset_pair_ij(rest, off)
                                                    : rest);
      }
    out.sections.push_back(std::move(merged));
  }
  return m;
}

void lammps_append_typing(TypedTopology& out, const TypedTopology& tmpl,
                          const std::array<std::int32_t, TypedTopology::kKinds>& type_offset,
                          std::uint64_t atom_offset, bool bonded) {
  for (auto t : tmpl.atom_type) out.atom_type.push_back(t + type_offset[TypedTopology::kAtom]);
  if (!bonded) return;
  for (auto t : tmpl.bond_type) out.bond_type.push_back(t + type_offset[TypedTopology::kBond]);
  for (const auto& row : kTermSections)
    for (TypedTerm term : terms_of(tmpl, row.kind)) {
      term.type += type_offset[row.kind];
      for (std::size_t j = 0; j < row.atoms; ++j) term.atoms[j] += atom_offset;
      terms_of(out, row.kind).push_back(term);
    }
}

}  // namespace kelm::structure
