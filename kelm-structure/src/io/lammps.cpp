// LAMMPS data files.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "kelm/structure/lammps.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/elements.hpp"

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

// Standard weight of an element text in any letter case; 1.0 for a text
// that names no element.
float element_weight_or_one(std::string_view element) {
  float mass = sylo::core::element_mass_by_symbol(element);
  if (mass <= 0.0f)
    if (auto sym = sylo::core::element_lookup_symbol(element))
      mass = sylo::core::element_mass_by_symbol(*sym);
  return mass > 0.0f ? mass : 1.0f;
}

enum class Section : std::uint8_t { Header, Masses, Atoms, Bonds, Ignored };

// Section headers of the data format that carry no atoms: every
// "... Coeffs" section and the bonded and per-body sections.
bool is_other_section(std::string_view content) {
  auto toks = collect_whitespace_tokens(content);
  if (toks.empty()) return false;
  if (toks.size() >= 2 && toks.back() == "Coeffs") return true;
  if (toks.size() != 1) return false;
  for (std::string_view k : {"Angles", "Dihedrals", "Impropers", "Velocities", "Ellipsoids",
                             "Lines", "Triangles", "Bodies", "CS-Info"})
    if (toks[0] == k) return true;
  return false;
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

StructResult<StructureData> parse_lammps_data(std::string_view text) {
  LineCursor lines(text);

  Section section = Section::Header;
  std::optional<std::string> style;
  struct TypeMass {
    std::string label;  // first word of the line's comment, or empty
    float mass;
  };
  std::unordered_map<std::int32_t, TypeMass> masses;
  std::vector<std::int32_t> atom_types;  // per atom: named and weighed once Masses is known
  std::vector<std::int32_t> atom_ids;  // per atom, in file order
  std::vector<std::pair<std::int32_t, std::int32_t>> raw_bonds;
  StructureData out;
  std::optional<std::array<float, 2>> bounds[3];
  std::array<float, 3> tilt{};

  for (;;) {
    auto next = lines.next();
    if (!next) return structure_fail(next.error());
    if (!*next) break;
    const std::string_view line = ws_trim(**next);
    if (line.empty()) continue;
    const std::string_view first = *WhitespaceSplitter(line).next();
    if (first == "Masses") {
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
      continue;
    }
    if (line.front() == '#') continue;
    if (is_other_section(before_comment(line))) {
      section = Section::Ignored;
      continue;
    }
    const std::string_view content = before_comment(line);
    auto toks = collect_whitespace_tokens(content);
    switch (section) {
      case Section::Header: {
        // Box bounds "lo hi xlo xhi" and tilt factors "xy xz yz xy xz yz".
        if (toks.size() == 4) {
          static constexpr std::string_view lo[] = {"xlo", "ylo", "zlo"};
          static constexpr std::string_view hi[] = {"xhi", "yhi", "zhi"};
          for (int k = 0; k < 3; ++k)
            if (toks[2] == lo[k] && toks[3] == hi[k]) {
              auto a = parse_f32(toks[0]), b = parse_f32(toks[1]);
              if (a && b) bounds[k] = std::array<float, 2>{*a, *b};
            }
        } else if (toks.size() == 6 && toks[3] == "xy" && toks[4] == "xz" && toks[5] == "yz") {
          auto a = parse_f32(toks[0]), b = parse_f32(toks[1]), c = parse_f32(toks[2]);
          if (a && b && c) tilt = {*a, *b, *c};
        }
        break;
      }
      case Section::Masses: {
        if (toks.size() < 2) break;
        auto type = parse_i32(toks[0]);
        auto mass = parse_f32(toks[1]);
        if (!type || !mass) break;
        std::string label;
        if (auto c = comment_of(line); c && WhitespaceSplitter(*c).next())
          label = *WhitespaceSplitter(*c).next();
        masses[*type] = TypeMass{std::move(label), *mass};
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
        if (st->q >= 0) out.charges_given = true;
        StructureAtom atom;
        atom.resname = "MOL";
        atom.resid = a->mol;
        atom.mol_id = a->mol;
        atom.charge = a->charge;
        atom.coords = {a->x, a->y, a->z};
        atom_ids.push_back(a->id);
        out.atoms.push_back(std::move(atom));
        atom_types.push_back(a->atom_type);
        break;
      }
      case Section::Bonds: {
        if (toks.size() < 4) break;
        auto i = parse_i32(toks[2]), j = parse_i32(toks[3]);
        if (i && j) raw_bonds.emplace_back(*i, *j);
        break;
      }
      case Section::Ignored:
        break;
    }
  }
  if (out.atoms.empty()) return structure_fail(parse_err("no atoms found in lammps data"));
  // Atoms in ID order, as LAMMPS numbers them and its sorted dumps list them
  // (an atom's index is the same in both); bonds name atoms by ID.
  if (!std::is_sorted(atom_ids.begin(), atom_ids.end())) {
    std::vector<std::size_t> order(atom_ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return atom_ids[a] < atom_ids[b]; });
    std::vector<StructureAtom> atoms;
    std::vector<std::int32_t> types, sorted_ids;
    atoms.reserve(order.size());
    for (std::size_t i : order) {
      atoms.push_back(std::move(out.atoms[i]));
      types.push_back(atom_types[i]);
      sorted_ids.push_back(atom_ids[i]);
    }
    out.atoms = std::move(atoms);
    atom_types = std::move(types);
    atom_ids = std::move(sorted_ids);
  }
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
  }
  for (auto [i, j] : raw_bonds) {
    auto a = ids.find(i), b = ids.find(j);
    if (a != ids.end() && b != ids.end()) out.bonds.emplace_back(a->second, b->second);
  }
  if (bounds[0] && bounds[1] && bounds[2]) {
    BoxMatrix m{};
    m[0] = {(*bounds[0])[1] - (*bounds[0])[0], 0.0f, 0.0f};
    m[1] = {tilt[0], (*bounds[1])[1] - (*bounds[1])[0], 0.0f};
    m[2] = {tilt[1], tilt[2], (*bounds[2])[1] - (*bounds[2])[0]};
    out.box_matrix = m;
  }
  return out;
}

}  // namespace

StructResult<StructureData> structure_read_lammps_data(const std::string& path) {
  return read_then_parse(path, parse_lammps_data);
}

StructResult<void> structure_write_lammps_data(const StructureData& s, const std::string& path,
                                               float scale, float d) {
  const std::size_t n = s.atoms.size();
  for (const auto& b : s.bonds)
    if (b.first >= n || b.second >= n)
      return structure_fail(
          StructureError::invalid_data("bond index outside structure atom count"));
  // One type per distinct element text and mass: the atom's own mass where it
  // has one, else its element's standard weight, else 1.0.
  struct Type {
    std::string_view element;
    float mass;
  };
  std::vector<Type> types;
  std::vector<std::size_t> type_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    const StructureAtom& a = s.atoms[i];
    const Type t{a.element, a.mass ? *a.mass : element_weight_or_one(a.element)};
    auto it = std::find_if(types.begin(), types.end(), [&](const Type& u) {
      return u.element == t.element &&
             (u.mass == t.mass || (std::isnan(u.mass) && std::isnan(t.mass)));
    });
    type_of[i] = static_cast<std::size_t>(it - types.begin()) + 1;
    if (it == types.end()) types.push_back(t);
  }
  std::string out = "kelm_pack lammps data\n\n";
  fmt::format_to(std::back_inserter(out), "{} atoms\n", n);
  if (!s.bonds.empty()) fmt::format_to(std::back_inserter(out), "{} bonds\n", s.bonds.size());
  fmt::format_to(std::back_inserter(out), "{} atom types\n", types.size());
  if (!s.bonds.empty()) out += "1 bond types\n";
  out += '\n';
  static constexpr std::string_view axes[] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k)
    fmt::format_to(std::back_inserter(out), "0.0 {} {}lo {}hi\n",
                   fixed_text((s.box[k] + d) * scale, 6), axes[k], axes[k]);
  out += "\nMasses\n\n";
  for (std::size_t t = 0; t < types.size(); ++t) {
    std::string m = shortest_decimal(types[t].mass);
    if (m.find_first_of(".eE") == std::string::npos) m += ".0";
    fmt::format_to(std::back_inserter(out), "{} {} # {}\n", t + 1, m, types[t].element);
  }
  out += "\nAtoms # full\n\n";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = s.atoms[i];
    fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {} {}\n", i + 1,
                   a.mol_id >= 2 ? a.mol_id : 1, type_of[i], fixed_text(a.charge, 4),
                   fixed_text(a.coords[0] * scale, 6), fixed_text(a.coords[1] * scale, 6),
                   fixed_text(a.coords[2] * scale, 6));
  }
  if (!s.bonds.empty()) {
    out += "\nBonds\n\n";
    for (std::size_t k = 0; k < s.bonds.size(); ++k)
      fmt::format_to(std::back_inserter(out), "{} 1 {} {}\n", k + 1, s.bonds[k].first + 1,
                     s.bonds[k].second + 1);
  }
  return write_file_atomic(path, out);
}

}  // namespace kelm::structure
