// mmCIF/PDBx: a minimal writer and an _atom_site loop reader.

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iterator>
#include <numbers>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/structure/formats.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/pdb_gro.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::structure {

namespace {

using detail::starts_with;

bool istarts_with(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != p[i]) return false;
  }
  return true;
}

// A word that ends a loop where a value could stand: a data block or save
// frame heading.
bool cif_heading(std::string_view t) {
  return istarts_with(t, "data_") || istarts_with(t, "save_") || istarts_with(t, "global_") ||
         istarts_with(t, "stop_");
}

// Whether `q` can quote `v`: a quote of its kind inside it must not stand
// before white space, where a reader would end the value.
bool cif_quotes(std::string_view v, char q) {
  for (std::size_t at = v.find(q); at != std::string_view::npos; at = v.find(q, at + 1))
    if (at + 1 < v.size() && ws_len_at(v, at + 1) != 0) return false;
  return true;
}

// A CIF value as written: bare when it cannot be mistaken for anything
// else, otherwise quoted so that rows keep their number of values (in a
// quote it holds none of where it can, else in one that reads back whole).
void put_cif_value(std::string& out, std::string_view v) {
  bool plain = !v.empty() && v != "." && v != "?";
  if (plain) {
    char c = v.front();
    plain = c != '_' && c != '#' && c != '$' && c != '[' && c != ']' && c != ';' && c != '\'' &&
            c != '"';
  }
  if (plain)
    plain = !istarts_with(v, "loop_") && !cif_heading(v);
  if (plain && v.find_first_of("'\"") != std::string_view::npos) plain = false;
  // Bare values are printable ASCII: CIF 1.1 readers (gemmi) end a bare
  // value at any other byte (UTF-8, a control character), in quotes they
  // take it.
  for (std::size_t i = 0; plain && i < v.size(); ++i) plain = v[i] > ' ' && v[i] < 0x7f;
  const bool single = v.find('\'') == std::string_view::npos;
  const bool twin = v.find('"') == std::string_view::npos;
  const bool lines = v.find('\n') != std::string_view::npos;
  if (plain) {
    out += v;
  } else if (!lines && (single || (!twin && cif_quotes(v, '\'')))) {
    out += '\'';
    out += v;
    out += '\'';
  } else if (!lines && cif_quotes(v, '"')) {
    out += '"';
    out += v;
    out += '"';
  } else {
    // A quote of each kind before a blank, or a line break: a text field on
    // lines of its own.
    out += "\n;\n";
    out += v;
    out += "\n;\n";
  }
}

// A one-character column (location, insertion code); `none` where blank.
void put_cif_char(std::string& out, std::optional<char32_t> c, char none) {
  std::string v;
  if (c) append_utf8(v, *c);
  if (is_blank(v))
    out += none;
  else
    put_cif_value(out, v);
}

// A run of atoms that is a chain and entity of its own in the label columns:
// it starts at a new chain or segment id, or where the residue number goes
// back within a chain. The first segment of a chain is named as the chain,
// the k-th as the chain and k. Its author chain is the chain, except where
// it repeats a residue (number and insertion code) of an earlier segment of
// that chain: readers that key residues by author chain (gemmi) would fold
// the two, or take one's atoms for alternatives of the other's, so that
// segment keeps its label name there too. Either way the chain identifier
// (whole, however long) begins the name.
struct MmcifSegment {
  std::size_t first = 0;
  std::string label, author;
};

std::vector<MmcifSegment> mmcif_segments(const std::vector<StructureAtom>& atoms) {
  std::vector<MmcifSegment> out;
  using Key = std::pair<std::int32_t, char32_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                                             k.first))
                                         << 32) |
                                        k.second);
    }
  };
  std::unordered_map<std::string, std::size_t> segments_of_chain;
  std::unordered_map<std::string, std::unordered_set<Key, KeyHash>> earlier;  // per chain
  std::unordered_set<Key, KeyHash> own;
  std::string chain, prev_chain;
  for (std::size_t i = 0; i <= atoms.size(); ++i) {
    const StructureAtom* a = i < atoms.size() ? &atoms[i] : nullptr;
    const StructureAtom* prev = i > 0 ? &atoms[i - 1] : nullptr;
    prev_chain = std::move(chain);
    chain = a ? structure_atom_chain(*a) : std::string();
    if (prev && a && prev_chain == chain && prev->segid == a->segid && a->resid >= prev->resid) {
      own.insert(Key{a->resid, insertion_code_of(*a).value_or(U' ')});
      continue;
    }
    if (prev) {  // the segment that ends here
      MmcifSegment& done = out.back();
      auto& seen = earlier[prev_chain];
      const bool repeats = std::any_of(own.begin(), own.end(),
                                       [&](const Key& k) { return seen.contains(k); });
      if (!repeats) done.author = prev_chain;
      seen.insert(own.begin(), own.end());
      own.clear();
    }
    if (!a) break;
    MmcifSegment next;
    next.first = i;
    next.label = chain;
    if (const std::size_t k = ++segments_of_chain[chain]; k > 1) next.label += std::to_string(k);
    next.author = next.label;
    out.push_back(std::move(next));
    own.insert(Key{a->resid, insertion_code_of(*a).value_or(U' ')});
  }
  return out;
}

}  // namespace

std::string render_mmcif(const StructureData& data, float scale, float box_sides_fix) {
  std::string out;
  out.reserve(data.atoms.size() * 112 + 640);
  out += "data_kelm_pack\n";
  // The cell in double, written to 6 decimals: the box vectors a reader
  // builds back from it lie within 1e-4 of the box's.
  const auto cell = box_matrix_cell(output_box_vectors(data, box_sides_fix));
  // No cell for a structure without a box: readers that build box vectors
  // from the cell (OpenMM) fail on lengths of zero.
  if (cell[0] != 0.0 || cell[1] != 0.0 || cell[2] != 0.0) {
    fmt::format_to(std::back_inserter(out),
                   "_cell.length_a {:.6f}\n_cell.length_b {:.6f}\n_cell.length_c {:.6f}\n"
                   "_cell.angle_alpha {:.6f}\n_cell.angle_beta {:.6f}\n_cell.angle_gamma {:.6f}\n",
                   cell[0] * scale, cell[1] * scale, cell[2] * scale, cell[3], cell[4], cell[5]);
  }
  out += "_symmetry.space_group_name_H-M 'P 1'\nloop_\n";
  for (const char* tag :
       {"_atom_site.group_PDB", "_atom_site.id", "_atom_site.type_symbol",
        "_atom_site.label_atom_id", "_atom_site.label_comp_id", "_atom_site.label_asym_id",
        "_atom_site.label_seq_id", "_atom_site.Cartn_x", "_atom_site.Cartn_y", "_atom_site.Cartn_z",
        // Without an alternate-location column common mmCIF
        // readers build no model from the loop.
        "_atom_site.label_alt_id",
        // The author columns number residues and chains as a PDB file does
        // (with insertion codes, which the label columns have none of).
        "_atom_site.pdbx_PDB_ins_code", "_atom_site.occupancy", "_atom_site.B_iso_or_equiv",
        "_atom_site.auth_seq_id", "_atom_site.auth_comp_id", "_atom_site.auth_asym_id",
        "_atom_site.auth_atom_id", "_atom_site.pdbx_PDB_model_num",
        // Each chain segment is an entity of its own.
        "_atom_site.label_entity_id"}) {
    out += tag;
    out += '\n';
  }
  const std::vector<MmcifSegment> segments = mmcif_segments(data.atoms);
  std::size_t seg = 0;
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    if (seg + 1 < segments.size() && segments[seg + 1].first == i) ++seg;
    const MmcifSegment& sg = segments[seg];
    const std::string& asym = sg.label;
    const std::string& auth = sg.author;
    const std::size_t entity = seg + 1;
    out += "ATOM ";
    put_int(out, static_cast<std::int64_t>(i + 1));
    out += ' ';
    // An atom without an element or a mass is a virtual site, an unknown
    // type symbol, which reads back as no element and no mass; one with a
    // mass of its own (a united-atom CH2) is its name's element.
    if (const std::string element = is_blank(a.element) && a.mass && *a.mass > 0.0f
                                        ? written_element(data.atoms, i)
                                        : a.element;
        is_blank(element))
      out += '?';
    else
      put_cif_value(out, element);
    out += ' ';
    put_cif_value(out, a.name);
    out += ' ';
    put_cif_value(out, a.resname);
    out += ' ';
    put_cif_value(out, asym);
    out += ' ';
    put_int(out, a.resid);
    for (int k = 0; k < 3; ++k) {
      out += ' ';
      put_fixed(out, a.coords[k] * scale, 3);
    }
    out += ' ';
    put_cif_char(out, a.pdb ? a.pdb->alt_loc : std::nullopt, '.');
    out += ' ';
    put_cif_char(out, a.pdb ? a.pdb->insertion_code : std::nullopt, '?');
    out += ' ';
    // Absent values as the PDB writer gives them.
    put_fixed(out, a.pdb && a.pdb->occupancy ? *a.pdb->occupancy : 1.0f, 2);
    out += ' ';
    put_fixed(out, a.pdb && a.pdb->b_factor ? *a.pdb->b_factor : 0.0f, 2);
    out += ' ';
    put_int(out, a.resid);
    out += ' ';
    put_cif_value(out, a.resname);
    out += ' ';
    put_cif_value(out, auth);
    out += ' ';
    put_cif_value(out, a.name);
    out += " 1 ";
    put_int(out, static_cast<std::int64_t>(entity));
    out += '\n';
  }
  return out;
}

std::optional<StructureError> mmcif_values_refusal(const StructureData& data) {
  if (auto refused = structure_values_refusal(data)) return refused;
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const auto& x = data.atoms[i].pdb;
    if (!x) continue;
    for (auto [what, v] : {std::pair{"occupancy", x->occupancy}, {"b_factor", x->b_factor}})
      if (v && !std::isfinite(*v))
        return StructureError::invalid_data(
            fmt::format("atom {} {} {} is not a finite number", i, what, *v));
  }
  return std::nullopt;
}

std::optional<StructureError> mmcif_write_refusal(const StructureData& data, float scale,
                                                  float box_sides_fix) {
  if (auto refused = mmcif_values_refusal(data)) return refused;
  if (auto refused = structure_cell_refusal(data, box_sides_fix)) return refused;
  return structure_scaled_refusal(data, scale, box_sides_fix);
}

StructResult<void> structure_write_mmcif(const StructureData& data, const std::string& path,
                                         float scale, float box_sides_fix) {
  if (auto refused = mmcif_write_refusal(data, scale, box_sides_fix))
    return structure_fail(std::move(*refused));
  return write_file_atomic(path, render_mmcif(data, scale, box_sides_fix));
}

namespace {

struct Columns {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t x = none, y = none, z = none, label_atom = none, auth_atom = none, type_symbol = none,
              label_comp = none, auth_comp = none, label_asym = none, auth_asym = none,
              label_seq = none, auth_seq = none, ins_code = none, group = none, model = none,
              alt = none, occupancy = none, b_iso = none;

  explicit Columns(const std::vector<std::string_view>& tags) {
    auto find = [&](std::string_view name) {
      auto it = std::find_if(tags.begin(), tags.end(), [&](std::string_view tag) {
        return sylo::core::ascii_iequals(tag, name);
      });
      return it == tags.end() ? none : static_cast<std::size_t>(it - tags.begin());
    };
    x = find("_atom_site.Cartn_x");
    y = find("_atom_site.Cartn_y");
    z = find("_atom_site.Cartn_z");
    label_atom = find("_atom_site.label_atom_id");
    auth_atom = find("_atom_site.auth_atom_id");
    type_symbol = find("_atom_site.type_symbol");
    label_comp = find("_atom_site.label_comp_id");
    auth_comp = find("_atom_site.auth_comp_id");
    label_asym = find("_atom_site.label_asym_id");
    auth_asym = find("_atom_site.auth_asym_id");
    label_seq = find("_atom_site.label_seq_id");
    auth_seq = find("_atom_site.auth_seq_id");
    ins_code = find("_atom_site.pdbx_PDB_ins_code");
    group = find("_atom_site.group_PDB");
    model = find("_atom_site.pdbx_PDB_model_num");
    alt = find("_atom_site.label_alt_id");
    occupancy = find("_atom_site.occupancy");
    b_iso = find("_atom_site.B_iso_or_equiv");
  }
};

// "?" (unknown) and "." (not applicable) stand for no value.
bool cif_unknown(std::string_view v) { return v == "?" || v == "."; }

// A type symbol is kept as written when it names an element (a charge
// suffix such as Fe2+ aside) or is X, the unknown atom; any other text (XX)
// names none and leaves the atom without one, as gemmi reads it.
bool type_symbol_names_element(std::string_view text) {
  std::string_view t = ws_trim(text);
  if (t == "X" || t == "x") return true;
  while (!t.empty() && (t.back() == '+' || t.back() == '-')) t.remove_suffix(1);
  while (!t.empty() && t.back() >= '0' && t.back() <= '9') t.remove_suffix(1);
  return sylo::core::element_lookup_symbol(t).has_value();
}

// A row's atom. The author columns (auth_seq_id with its insertion code,
// auth_asym_id) number residues and chains as the entry's PDB file does;
// the label columns stand in where they are absent. `element_given` is
// false when the row has no type_symbol column; a type symbol `?` or `.`
// (the writer's for a virtual site) is no element.
std::optional<StructureAtom> row_atom(std::span<const std::string_view> row, const Columns& c,
                                      bool& element_given, DefaultedValues& defaulted) {
  using C = Columns;
  if (c.x == C::none || c.y == C::none || c.z == C::none) return std::nullopt;
  auto x = parse_f32(row[c.x]), y = parse_f32(row[c.y]), z = parse_f32(row[c.z]);
  if (!x || !y || !z) return std::nullopt;
  auto given = [&](std::size_t col) { return col != C::none && !cif_unknown(row[col]); };
  StructureAtom a;
  a.coords = {*x, *y, *z};
  std::size_t name_col = c.label_atom != C::none ? c.label_atom : c.auth_atom;
  a.name = name_col != C::none ? std::string(row[name_col]) : std::string("X");
  element_given = c.type_symbol != C::none;
  if (given(c.type_symbol) && type_symbol_names_element(row[c.type_symbol]))
    a.element = std::string(row[c.type_symbol]);
  std::size_t comp_col = c.label_comp != C::none ? c.label_comp : c.auth_comp;
  a.resname = comp_col != C::none ? std::string(row[comp_col]) : std::string("MOL");
  // The chain whole and in its case (AA, AB, A1 and a beside A are chains
  // of their own).
  std::size_t asym_col =
      given(c.auth_asym) && !row[c.auth_asym].empty() ? c.auth_asym : c.label_asym;
  structure_atom_set_chain(a, asym_col != C::none ? row[asym_col] : std::string_view("A"), U'A');
  std::optional<std::int32_t> resid;
  if (c.auth_seq != C::none) resid = parse_i32(row[c.auth_seq]);
  if (!resid && c.label_seq != C::none) resid = parse_i32(row[c.label_seq]);
  a.resid = resid.value_or(1);
  // Occupancy and B-factor as a PDB file's columns read: 1 and 0 where
  // unknown, unreadable or not finite (counted in `defaulted`).
  auto number = [&](std::size_t col, float none, std::size_t& not_finite) {
    const float v = given(col) ? parse_f32(row[col]).value_or(none) : none;
    if (std::isfinite(v)) return v;
    ++not_finite;
    return none;
  };
  PdbAtomExtras& extras = a.pdb.emplace();
  extras.occupancy = number(c.occupancy, 1.0f, defaulted.occupancy);
  extras.b_factor = number(c.b_iso, 0.0f, defaulted.b_factor);
  if (given(c.alt)) extras.alt_loc = first_char(row[c.alt]);
  if (given(c.ins_code)) extras.insertion_code = first_char(row[c.ins_code]);
  a.record_kind =
      (c.group != C::none && row[c.group] == "HETATM") ? RecordKind::HETATM : RecordKind::ATOM;
  return a;
}

// What names a row's residue for telling alternate locations apart: its
// label chain (two segments of one author chain have their own), author
// number and insertion code, each after its length.
void residue_of_row(std::string& key, std::span<const std::string_view> row, const Columns& c) {
  using C = Columns;
  key.clear();
  for (std::size_t col : {c.label_asym != C::none ? c.label_asym : c.auth_asym,
                          c.auth_seq != C::none ? c.auth_seq : c.label_seq, c.ins_code}) {
    std::string_view v = col != C::none ? row[col] : std::string_view{};
    key += std::to_string(v.size());
    key += ':';
    key += v;
  }
}

// One token of a CIF line: a data value (bare, quoted or a text field's),
// a tag, loop_, or a heading that ends any loop (data_, save_, global_,
// stop_). Reserved words are told without case; a quoted value is a value
// whatever it holds.
enum class CifKind { Value, Tag, Loop, Heading };

struct CifToken {
  CifKind kind;
  std::string_view text;
};

CifKind cif_kind(std::string_view bare) {
  const char c = sylo::core::ascii_lower_char(bare.front());
  if (c == '_') return CifKind::Tag;
  if (c != 'l' && c != 'd' && c != 's' && c != 'g') return CifKind::Value;
  if (sylo::core::ascii_iequals(bare, "loop_")) return CifKind::Loop;
  if (istarts_with(bare, "data_") || istarts_with(bare, "save_") ||
      sylo::core::ascii_iequals(bare, "global_") || sylo::core::ascii_iequals(bare, "stop_"))
    return CifKind::Heading;
  return CifKind::Value;
}

// Splits a line (or the rest of a text field's closing line) into tokens.
// A # where a token would begin opens a comment to the line's end; inside
// a value it is part of it (1#c). A quote opens a value only where one
// begins and closes it only before white space or the line's end, so a
// quote inside a value (C1', 'A'"') is part of it; a quoted value keeps its
// content literally (an empty one is a value too: it keeps the row
// aligned). False for a quote that does not close on its line.
bool cif_tokens(std::string_view line, std::vector<CifToken>& out) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  const auto closes = [&](std::size_t q) { return q + 1 == n || ws_len_at(line, q + 1) != 0; };
  while (i < n) {
    if (std::size_t w = ws_len_at(line, i)) {
      i += w;
      continue;
    }
    const char c = line[i];
    if (c == '#') return true;
    if (c == '\'' || c == '"') {
      std::size_t close = line.find(c, i + 1);
      while (close != std::string_view::npos && !closes(close)) close = line.find(c, close + 1);
      if (close == std::string_view::npos) return false;
      out.push_back({CifKind::Value, line.substr(i + 1, close - i - 1)});
      i = close + 1;
      continue;
    }
    const std::size_t start = i;
    while (i < n && ws_len_at(line, i) == 0) ++i;
    const std::string_view bare = line.substr(start, i - start);
    out.push_back({cif_kind(bare), bare});
  }
  return true;
}

}  // namespace

namespace {

// Whether a tag (given in lower case) stands in the text where a tag can
// (at a line's start or after a blank), in any case.
bool cif_has_tag(std::string_view text, std::string_view tag) {
  for (std::size_t at = text.find('_'); at != std::string_view::npos; at = text.find('_', at + 1))
    if ((at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ' || text[at - 1] == '\t') &&
        istarts_with(text.substr(at), tag))
      return true;
  return false;
}

// A CIF of no atom_site model: a small-molecule structure (a cell and
// fractional sites) or a chemical component (one residue's definition) says
// what it is and what reads it; none for any other.
std::optional<std::string> cif_without_model_message(std::string_view text) {
  if (cif_has_tag(text, "_atom_site_fract_x") || cif_has_tag(text, "_cell_length_a"))
    return "a small-molecule CIF (a unit cell and its atom sites, no atom_site model), which is "
           "not read: gemmi (gemmi.read_small_structure) and chemfiles read it; write it as a PDB "
           "there (chemfiles: Trajectory(path).read(), then Trajectory('x.pdb', 'w').write(frame)) "
           "and read that";
  if (cif_has_tag(text, "_chem_comp_atom."))
    return "a chemical-component CIF (a chem_comp_atom table, no atom_site model), which is not "
           "read: gemmi reads it (gemmi.make_structure_from_chemcomp_block(gemmi.cif.read(path)"
           "[0]) gives a structure to write with write_pdb) and read that";
  return std::nullopt;
}

// _cell.length_a … _cell.angle_gamma as read; none where absent, ? or .
using MmcifCell = std::array<std::optional<float>, 6>;

// Takes one _cell item into `cell`; a value that is no number (its
// standard uncertainty, "(3)", aside) or not finite is refused.
std::optional<StructureError> read_cell_item(MmcifCell& cell, std::string_view tag,
                                             std::string_view value, const LineCursor& cur) {
  static constexpr std::string_view items[6] = {"_cell.length_a",    "_cell.length_b",
                                                "_cell.length_c",    "_cell.angle_alpha",
                                                "_cell.angle_beta",  "_cell.angle_gamma"};
  const auto* it = std::find_if(std::begin(items), std::end(items), [&](std::string_view item) {
    return sylo::core::ascii_iequals(item, tag);
  });
  if (it == std::end(items) || cif_unknown(value)) return std::nullopt;
  std::string_view number = value;
  if (const std::size_t open = number.find('(');
      open != std::string_view::npos && number.back() == ')')
    number = number.substr(0, open);
  auto x = parse_f32(number);
  if (!x)
    return at_line(cur, StructureError::parse(fmt::format(
                            "{} '{}' is not a number", tag, sylo::core::capped_value(value))));
  if (auto refused = nonfinite_value(cur, tag, *x, value)) return refused;
  cell[static_cast<std::size_t>(it - std::begin(items))] = *x;
  return std::nullopt;
}

}  // namespace

namespace {

// One loop_ of the file as it is read: its tags and how many values it has
// held. A loop ends at the next loop_, at a tag or a data_/save_ heading
// after its values, at a _cell item and at the end of the file; its values
// must then fill whole rows, else every row after a missing or repeated
// tag would take its neighbour's values.
struct CifLoop {
  bool open = false;
  std::size_t line = 0;  // of its loop_
  std::vector<std::string_view> tags;
  std::size_t values = 0;
  bool atom_site = false;
  bool cell = false;  // a _cell loop: its one row is the cell

  // "the _atom_site loop", by its first tag's category (it has one).
  std::string name() const {
    const std::string_view first = tags.front();
    const std::size_t dot = first.find('.');
    if (dot == std::string_view::npos)
      return fmt::format("the loop of {}", sylo::core::capped_value(first));
    return fmt::format("the {} loop", sylo::core::capped_value(first.substr(0, dot)));
  }
};

}  // namespace

StructResult<StructureData> structure_read_mmcif(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  // A file of no atom_site tag holds no atoms: a small-molecule or
  // chemical-component CIF is told as such before its loops are read, and
  // the loops of any other are no atoms' rows to check.
  const bool model = cif_has_tag(*bytes, "_atom_site.");
  if (!model)
    if (auto told = cif_without_model_message(*bytes))
      return structure_fail(structure_error_in_file(path, StructureError::parse(*told)));
  StructureData data;
  LineCursor cur(*bytes);
  CifLoop loop;
  std::vector<std::string_view> pending;  // values of the atom_site loop not yet in a row
  std::size_t consumed = 0;
  std::deque<std::string> owned;  // joined text fields
  // The item whose value comes next (a tag outside a loop); a _cell
  // loop's first row.
  std::optional<std::string_view> item;
  std::vector<std::string_view> cell_row;
  std::optional<Columns> columns;
  std::vector<std::uint8_t> element_from_name;
  // The first row's model, which the structure is; rows of other models
  // are passed over.
  std::optional<std::optional<std::int32_t>> first_model;
  sylo::core::PdbAltLocs alt_locs;
  std::string residue;
  MmcifCell cell;
  DefaultedValues defaulted;
  std::size_t atom_rows = 0;  // rows of the current atom_site loop, from 1
  // A row's refusal waits for its loop's end: a loop whose values fill no
  // whole rows is refused for that, which is why its rows are wrong.
  std::optional<StructureError> row_refusal;
  // The data block read (its heading and line; 0 before any heading), the
  // one whose rows gave atoms, and the tags each scope has given, lower
  // case, with their lines: a save frame's tags are its own.
  struct Block {
    std::size_t index = 0;
    std::string_view heading;
    std::size_t line = 0;
  };
  Block block;
  std::optional<Block> atoms_block;
  std::unordered_map<std::string, std::size_t> block_tags, frame_tags;
  bool in_frame = false;
  std::string tag_key;

  auto fail = [&](StructureError e) { return structure_fail(structure_error_in_file(path, e)); };
  // Ends the open loop; the refusal of a loop that is no whole rows, or
  // of its first bad row.
  auto close_loop = [&]() -> std::optional<StructureError> {
    std::optional<StructureError> refused;
    // Without an atom_site loop no loop's values can shift an atom's.
    if (model && loop.open && loop.values > 0 && loop.tags.empty())
      refused = sylo::core::error_at_line(
          StructureError::parse(
              fmt::format("a loop holds {} values and names no tags", loop.values)),
          loop.line);
    else if (model && loop.open && !loop.tags.empty() && loop.values % loop.tags.size() != 0)
      refused = sylo::core::error_at_line(
          StructureError::parse(fmt::format(
              "{} holds {} values for its {} tags, no whole number of rows ({} rows and {} "
              "values over): a tag is left out or one too many, or a value lacks its quotes, "
              "and its rows would take each other's values",
              loop.name(), loop.values, loop.tags.size(), loop.values / loop.tags.size(),
              loop.values % loop.tags.size())),
          loop.line);
    else if (row_refusal)
      refused = std::move(row_refusal);
    loop = CifLoop{};
    cell_row.clear();
    pending.clear();
    consumed = 0;
    columns.reset();
    atom_rows = 0;
    row_refusal.reset();
    return refused;
  };
  // A row of the atom_site loop: an atom, a row of another model passed
  // over, or the refusal of a row that cannot be placed.
  auto take_row = [&](std::span<const std::string_view> row) -> std::optional<StructureError> {
    ++atom_rows;
    // An atom without coordinates cannot be placed: no row is passed over,
    // of whatever model.
    for (const auto& [col, tag] : {std::pair{columns->x, "_atom_site.Cartn_x"},
                                   std::pair{columns->y, "_atom_site.Cartn_y"},
                                   std::pair{columns->z, "_atom_site.Cartn_z"}}) {
      if (col == Columns::none)
        return StructureError::parse(fmt::format(
            "the _atom_site table has no {} column: its atoms cannot be placed", tag));
      if (!parse_f32(row[col]))
        return at_line(cur, StructureError::parse(fmt::format(
                                "_atom_site row {}: {} '{}' is not a number: an atom "
                                "without coordinates cannot be placed",
                                atom_rows, tag, sylo::core::capped_value(row[col]))));
    }
    // The integer columns read: a value that is no integer (1#c, 2.5) is
    // refused, as a model or residue taken from it would be a guess.
    auto integer = [&](std::size_t col, const char* tag) -> std::optional<StructureError> {
      if (col == Columns::none || cif_unknown(row[col]) || parse_i32(row[col]))
        return std::nullopt;
      return at_line(cur, StructureError::parse(fmt::format(
                              "_atom_site row {}: {} '{}' is not an integer", atom_rows, tag,
                              sylo::core::capped_value(row[col]))));
    };
    const bool auth_seq = columns->auth_seq != Columns::none && !cif_unknown(row[columns->auth_seq]);
    for (const auto& [col, tag] :
         {std::pair{columns->model, "_atom_site.pdbx_PDB_model_num"},
          auth_seq ? std::pair{columns->auth_seq, "_atom_site.auth_seq_id"}
                   : std::pair{columns->label_seq, "_atom_site.label_seq_id"}})
      if (auto refused = integer(col, tag)) return refused;
    if (columns->model != Columns::none) {
      const std::string_view m = row[columns->model];
      const std::optional<std::int32_t> number = cif_unknown(m) ? std::nullopt : parse_i32(m);
      if (!first_model)
        first_model.emplace(number);
      else if (number != *first_model)
        return std::nullopt;
    }
    bool element_given = false;
    if (auto a = row_atom(row, *columns, element_given, defaulted)) {
      for (int k = 0; k < 3; ++k)
        if (auto refused = nonfinite_coordinate(cur, k, a->coords[k],
                row[k == 0 ? columns->x : k == 1 ? columns->y : columns->z]))
          return refused;
      residue_of_row(residue, row, *columns);
      std::string_view alt = columns->alt != Columns::none ? row[columns->alt] : "";
      alt_locs.add(a->name, a->resname, residue, cif_unknown(alt) ? "" : alt);
      if (!atoms_block || atoms_block->index != block.index) {
        if (atoms_block)
          return sylo::core::error_at_line(
              StructureError::parse(fmt::format(
                  "atoms stand in two data blocks, {} (line {}) and {}: one structure is read "
                  "from one block; write each block to a file of its own",
                  atoms_block->heading.empty() ? std::string("the file's start")
                                               : sylo::core::capped_value(atoms_block->heading),
                  atoms_block->line, sylo::core::capped_value(block.heading))),
              block.line);
        atoms_block = block;
      }
      data.atoms.push_back(std::move(*a));
      element_from_name.push_back(element_given ? 0 : 1);
    }
    return std::nullopt;
  };
  auto take_rows = [&] {
    if (!loop.atom_site || loop.tags.empty() || row_refusal) return;
    if (!columns) columns.emplace(loop.tags);
    while (!row_refusal && pending.size() - consumed >= loop.tags.size()) {
      std::span<const std::string_view> row(pending.data() + consumed, loop.tags.size());
      consumed += loop.tags.size();
      row_refusal = take_row(row);
    }
    if (consumed == pending.size() || row_refusal) {
      pending.clear();
      consumed = 0;
    }
  };

  // A tag a block (or save frame) has given before, in any letter case,
  // as an item or in a loop: its second value or column would stand in
  // for the first.
  auto tag_once = [&](std::string_view tag) -> std::optional<StructureError> {
    if (!model) return std::nullopt;  // no atoms' values to take the wrong one
    tag_key.assign(tag);
    for (char& c : tag_key) c = sylo::core::ascii_lower_char(c);
    auto& seen = in_frame ? frame_tags : block_tags;
    const auto [at, fresh] = seen.try_emplace(tag_key, cur.line_number());
    if (fresh) return std::nullopt;
    return at_line(cur, StructureError::parse(fmt::format(
                            "{} is given twice in {} (first at line {}), letter case apart: a tag "
                            "holds one value or column in a block",
                            sylo::core::capped_value(tag),
                            in_frame ? std::string("its save frame")
                            : block.heading.empty()
                                ? std::string("the file's first block")
                                : fmt::format("data block {}", sylo::core::capped_value(block.heading)),
                            at->second)));
  };
  auto take_cell_row = [&]() -> std::optional<StructureError> {
    for (std::size_t k = 0; k < loop.tags.size(); ++k)
      if (auto refused = read_cell_item(cell, loop.tags[k], cell_row[k], cur)) return refused;
    return std::nullopt;
  };
  auto take = [&](const CifToken& tok) -> std::optional<StructureError> {
    switch (tok.kind) {
      case CifKind::Loop:
      case CifKind::Heading: {
        if (auto refused = close_loop()) return refused;
        item.reset();
        loop.open = tok.kind == CifKind::Loop;
        loop.line = cur.line_number();
        if (tok.kind == CifKind::Heading) {
          if (istarts_with(tok.text, "save_")) {
            // save_NAME opens a frame, a bare save_ closes it.
            in_frame = tok.text.size() > 5;
            frame_tags.clear();
          } else if (istarts_with(tok.text, "data_") || sylo::core::ascii_iequals(tok.text, "global_")) {
            block = {block.index + 1, tok.text, cur.line_number()};
            block_tags.clear();
            frame_tags.clear();
            in_frame = false;
          }
        }
        return std::nullopt;
      }
      case CifKind::Tag: {
        if (loop.open && loop.values == 0) {
          for (std::size_t k = 0; model && k < loop.tags.size(); ++k)
            if (sylo::core::ascii_iequals(loop.tags[k], tok.text))  // tags ignore letter case
              return at_line(cur, StructureError::parse(fmt::format(
                                      "{} (line {}) names {} twice (tags {} and {}): its rows "
                                      "would take one column for two",
                                      loop.name(), loop.line, sylo::core::capped_value(tok.text),
                                      k + 1, loop.tags.size() + 1)));
          if (auto refused = tag_once(tok.text)) return refused;
          loop.tags.push_back(tok.text);
          if (tok.text.size() >= 11 && istarts_with(tok.text, "_atom_site.")) loop.atom_site = true;
          if (istarts_with(tok.text, "_cell.")) loop.cell = true;
          columns.reset();
          return std::nullopt;
        }
        // A tag after a loop's values ends it and is an item.
        if (auto refused = close_loop()) return refused;
        if (auto refused = tag_once(tok.text)) return refused;
        item = tok.text;
        return std::nullopt;
      }
      case CifKind::Value:
        break;
    }
    if (item) {
      const std::string_view tag = *item;
      item.reset();
      return istarts_with(tag, "_cell.") ? read_cell_item(cell, tag, tok.text, cur) : std::nullopt;
    }
    if (!loop.open) return std::nullopt;
    ++loop.values;
    if (loop.atom_site && !row_refusal) {
      pending.push_back(tok.text);
      if (pending.size() - consumed >= loop.tags.size()) take_rows();
    }
    if (loop.cell && !loop.tags.empty()) {
      if (loop.values > loop.tags.size())
        return at_line(cur, StructureError::parse(fmt::format(
                                "{} (line {}) holds a second row: a structure has one cell",
                                loop.name(), loop.line)));
      cell_row.push_back(tok.text);
      if (cell_row.size() == loop.tags.size()) return take_cell_row();
    }
    return std::nullopt;
  };

  std::vector<CifToken> tokens;
  for (;;) {
    auto next = cur.next();
    if (!next) return fail(next.error());
    if (!*next) break;
    std::string_view line = **next;
    tokens.clear();
    if (!line.empty() && line.front() == ';') {
      // A text field: the rest of its opening line (none when blank) and
      // every line up to one opening with ';', joined by line feeds; the
      // closing line goes on after its ';'.
      const std::size_t opened = cur.line_number();
      std::string value;
      const std::string_view first = line.substr(1);
      bool empty = is_blank(first);
      // Only values read are kept: the atom_site rows and the cell's.
      const bool kept = loop.atom_site || loop.cell || (item && istarts_with(*item, "_cell."));
      if (!empty && kept) value = first;
      for (;;) {
        auto l = cur.next();
        if (!l) return fail(l.error());
        if (!*l)
          return fail(sylo::core::error_at_line(
              StructureError::parse("a text field (';') is not closed before the file's end"),
              opened));
        line = **l;
        if (!line.empty() && line.front() == ';') break;
        if (kept) {
          if (!empty) value += '\n';
          value += line;
        }
        empty = false;
      }
      owned.push_back(std::move(value));
      tokens.push_back({CifKind::Value, owned.back()});
      line.remove_prefix(1);
    }
    if (!cif_tokens(line, tokens))
      return fail(at_line(cur, StructureError::parse(
                                   "a quoted value is not closed on its line (a quote that "
                                   "closes it stands before white space or the line's end)")));
    for (const CifToken& tok : tokens) {
      if (tok.kind == CifKind::Value && loop.open && !item && !loop.cell) {
        // A row's value, the common case, on its short path.
        ++loop.values;
        if (loop.atom_site && !row_refusal) {
          pending.push_back(tok.text);
          if (pending.size() - consumed >= loop.tags.size()) take_rows();
        }
        continue;
      }
      if (auto refused = take(tok)) return fail(std::move(*refused));
    }
  }
  if (auto refused = close_loop()) return fail(std::move(*refused));
  if (alt_locs.any_other()) {
    // One copy of each atom given at alternate locations.
    const auto keep = alt_locs.keep();
    std::size_t n = 0;
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (!keep[i]) continue;
      if (n != i) {
        data.atoms[n] = std::move(data.atoms[i]);
        element_from_name[n] = element_from_name[i];
      }
      ++n;
    }
    data.atoms.resize(n);
    element_from_name.resize(n);
  }
  if (data.atoms.empty())
    return structure_fail(structure_error_in_file(
        path, StructureError::parse(cif_without_model_message(*bytes).value_or(
                  "no atoms found in pdbx"))));
  // A cell lacking an item, or holding one as ? or ., is no cell.
  if (std::all_of(cell.begin(), cell.end(), [](const auto& v) { return v.has_value(); })) {
    const float v[6] = {*cell[0], *cell[1], *cell[2], *cell[3], *cell[4], *cell[5]};
    auto box = structure_cell_box(v, path, "_cell");
    if (!box) return structure_fail(structure_error_in_file(path, box.error()));
    if (*box) data.box_matrix = **box;
  }
  // Rows of a loop without type symbols: the element from the name, as PDB
  // files without an element column have it.
  assign_elements_from_names(data.atoms, element_from_name, "");
  defaulted.notice(path);
  return data;
}

}  // namespace kelm::structure
