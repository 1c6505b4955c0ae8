// What a fixed-column format cannot hold of a structure's names, chains,
// residue numbers and insertion codes: the writers keep what fits, and say
// what they cut or changed.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::structure {

namespace {

// These wrappers give helpers of differing return types the one signature that the function
// pointers in FieldColumns need. Each returns an owned string, so a result does not depend on the
// lifetime of the view passed in.
std::string pdb_resname_kept(std::string_view s) { return pdb_resname_columns(s); }
std::string pdb_atom_kept(std::string_view s) { return std::string(pdb_name_kept(s)); }
std::string pdb_atom_written(std::string_view s) { return pdb_atom_name_written(s); }
std::string gromacs_kept(std::string_view s) { return std::string(gromacs_name_kept(s)); }
std::string crd_kept(std::string_view s) { return crd_text_field(s); }

// The residue number as a format's column holds it, none where it holds it whole.
std::optional<std::string> pdb_resid_kept(std::int32_t r, bool hex) {
  // Compares in 64 bits, so the column's value is never narrowed before the test. An equal value
  // means nothing was lost and nothing is reported.
  const std::int64_t kept = pdb_resid_column(r, hex);
  if (kept == r) return std::nullopt;
  return std::to_string(kept);
}
std::optional<std::string> gromacs_resid_kept(std::int32_t r, bool) {
  // 99999 is the widest number five digits hold, so 100000 is the first to reach
  // gromacs_resid_column. The unnamed flag is there only to match the pointer type; hexadecimal
  // numbering has no effect here.
  if (r <= 99999) return std::nullopt;
  return std::to_string(gromacs_resid_column(r));
}
std::optional<std::string> crd_resid_kept(std::int32_t r, bool) {
  // The comparison is on text, not value, because this column is cut as characters: by the rule
  // given for CRD below, 123456789 would be kept as 12345678. A minus sign takes up one of the
  // characters.
  const std::string whole = std::to_string(r);
  std::string kept = crd_text_field(whole);
  if (kept == whole) return std::nullopt;
  return kept;
}

// Refuses every code, so for formats that use it each insertion code present is reported as left
// out.
bool no_code_kept(char32_t) { return false; }

// How one format writes these fields: its label in messages, the characters
// its name columns hold and what a reader reads back of a residue or atom
// name; whether its chain column holds one character; what its residue
// number column holds; which insertion codes it keeps, and why not others.
struct FieldColumns {
  std::string_view label;
  // Used only in the message; the cutting itself is done by the two functions below, so the number
  // must agree with them.
  std::size_t width;
  std::string (*resname)(std::string_view);
  std::string (*name)(std::string_view);
  bool one_char_chain;
  // May be null, in which case residue numbers are not checked for the format.
  std::optional<std::string> (*resid)(std::int32_t, bool hex);
  std::string_view resid_rule;
  bool (*code_kept)(char32_t);
  std::string_view code_rule;
};

// Matches the format name exactly, with no case folding. An unknown name gives none, which the
// caller treats as nothing to report. The views in the result point at string literals, so it can
// be copied and kept freely.
std::optional<FieldColumns> columns_of(std::string_view format) {
  if (format == "pdb" || format == "brk" || format == "ent" || format == "pdb-strict")
    return FieldColumns{"PDB",          4, pdb_resname_kept, pdb_atom_written, true, pdb_resid_kept,
                   "last four digits its column holds", ascii_alnum, "its column holds a letter or digit"};
  // With a null resid function no residue number is ever noted, so the empty rule text beside it
  // is never printed.
  if (format == "pqr")
    return FieldColumns{"PQR", 4, pdb_atom_kept, pdb_atom_kept, true, nullptr, {}, pqr_code_kept,
                   "a PQR line keeps a letter after the number, where a digit would read back "
                   "as one of the number's"};
  if (format == "gro" || format == "g96" || format == "gromos96")
    return FieldColumns{format == "gro" ? "GRO" : "Gromos96",
                   5,
                   gromacs_kept,
                   gromacs_kept,
                   false,
                   gromacs_resid_kept,
                   "last five digits its column holds, as GROMACS writes them",
                   no_code_kept,
                   "the format has no column for them"};
  if (format == "crd")
    return FieldColumns{"CRD", 8, crd_kept, crd_kept, false, crd_resid_kept,
                   "first eight characters its column holds",
                   no_code_kept,
                   "MDAnalysis reads the residue-id column as a number, and a digit code would "
                   "read back as one of its digits"};
  return std::nullopt;
}

// One value the writer cuts or changes, with the atoms bearing it.
struct Cut {
  std::string what, kept;
  // `first` is the zero-based index of the first atom with the value; `atoms` counts all of them.
  std::size_t first = 0, atoms = 0;
};

// Cuts of one kind, each value once, in the order of their first atoms.
struct Cuts {
  std::vector<Cut> list;
  // Maps a value to its position in `list`. Positions stay valid when the vector grows, where
  // pointers to its elements would not.
  std::unordered_map<std::string, std::size_t> index;

  void note(std::string what, std::string kept, std::size_t atom) {
    // The size is taken before the push, so it is the position the new entry will get. `what` is
    // copied as the key here, which leaves it intact to be moved on the next line.
    auto [it, fresh] = index.try_emplace(what, list.size());
    // A new entry starts at zero atoms because the line below counts the current atom for new and
    // known values alike. For a known value, the `kept` of the first call stays.
    if (fresh) list.push_back({std::move(what), std::move(kept), atom, 0});
    ++list[it->second].atoms;
  }
};

std::string atoms_text(const Cut& c) {
  return c.atoms == 1 ? fmt::format("atom {}", c.first)
                      : fmt::format("{} atoms from atom {}", c.atoms, c.first);
}

// The first entries of a list, and how many more there are.
constexpr std::size_t kShown = 8;
// Ten entries print the first eight and then " and 2 more". Entries are formatted through a plain
// function pointer, so the lambdas passed in cannot capture.
std::string listed(const Cuts& cuts, std::string (*entry)(const Cut&)) {
  std::string out;
  for (std::size_t k = 0; k < cuts.list.size() && k < kShown; ++k) {
    if (k) out += ", ";
    out += entry(cuts.list[k]);
  }
  if (cuts.list.size() > kShown) out += fmt::format(" and {} more", cuts.list.size() - kShown);
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

namespace {

// Gives none both for an unknown format and when nothing was cut, so a caller cannot tell the two
// apart.
std::optional<std::string> names_cut_of(AtomRange atoms, std::string_view format,
                                        bool hexadecimal_indices) {
  const auto columns = columns_of(format);
  if (!columns) return std::nullopt;
  // Every residue and atom name cut, each once, in the order first met.
  struct NameCut : Cut {
    // Keeps residue and atom names apart: the same text cut in both roles makes two entries.
    bool residue;
  };
  std::vector<NameCut> names;
  auto note_name = [&](bool residue, std::string_view name, const std::string& kept,
                       std::size_t i) {
    name = ws_trim(name);
    // Both sides are trimmed, so padding or alignment blanks alone do not count as a cut.
    if (ws_trim(kept) == name) return;
    for (NameCut& c : names)
      if (c.residue == residue && c.what == name) {
        ++c.atoms;
        return;
      }
    names.push_back({{std::string(name), std::string(ws_trim(kept)), i, 1}, residue});
  };
  Cuts chains, resids, codes;
  std::size_t unchained = 0, first_unchained = 0;
  // Whether blank chains will be written as 'A'. The whole structure is searched before the main
  // loop, since a blank atom may come before the first one with a chain: for chains ' ', 'B', atom
  // 0 must already be counted.
  bool blank_as_a = false;
  if (format == "pqr")
    for (std::size_t i = 0; i < atoms.size() && !blank_as_a; ++i) blank_as_a = atoms[i].chain != U' ';
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const StructureAtom& a = atoms[i];
    note_name(true, a.resname, columns->resname(a.resname), i);
    note_name(false, a.name, columns->name(a.name), i);
    if (columns->one_char_chain && !a.long_chain.empty())
      chains.note(a.long_chain, utf8_of(a.chain), i);
    // The counter rises only when both earlier tests hold, and the index is stored only while the
    // old count is zero, that is, for the first such atom.
    if (blank_as_a && a.chain == U' ' && unchained++ == 0) first_unchained = i;
    if (columns->resid)
      if (auto kept = columns->resid(a.resid, hexadecimal_indices))
        resids.note(std::to_string(a.resid), std::move(*kept), i);
    // The key joins code and residue number but not the chain, so code 'A' of residue 52 in two
    // chains is one entry with the atoms of both.
    if (const auto code = insertion_code_of(a); code && !columns->code_kept(*code))
      codes.note(fmt::format("'{}' of residue {}", utf8_of(*code), a.resid), {}, i);
  }
  std::vector<std::string> parts, kinds;
  if (!names.empty()) {
    std::string named;
    for (const NameCut& c : names) {
      if (!named.empty()) named += ", ";
      named += fmt::format("{} name '{}' to '{}' ({})", c.residue ? "residue" : "atom", c.what,
                           c.kept, atoms_text(c));
    }
    // Columns are bytes: a name of another alphabet keeps the whole
    // characters that fit them.
    const bool wide = std::any_of(names.begin(), names.end(), [](const NameCut& c) {
      return std::any_of(c.what.begin(), c.what.end(),
                         [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    });
    parts.push_back(fmt::format("cut {} name{} to the {} {} its columns hold: {}", names.size(),
                                names.size() == 1 ? "" : "s", columns->width,
                                wide ? "bytes (whole UTF-8 characters)" : "characters", named));
    kinds.emplace_back("name");
  }
  if (!chains.list.empty()) {
    parts.push_back(fmt::format(
        "wrote {} as the one character its column holds: {}",
        plural(chains.list.size(), "chain", "chains"), listed(chains, [](const Cut& c) {
          return fmt::format("'{}' as '{}' ({})", c.what, c.kept, atoms_text(c));
        })));
  }
  if (unchained > 0)
    parts.push_back(fmt::format(
        "wrote {} without a chain in chain 'A' (first atom {}), as readers take every line of a "
        "PQR file to have a chain once one has",
        plural(unchained, "atom", "atoms"), first_unchained));
  // Both chain clauses share one kind, so the closing advice names "chain" once even when both
  // apply.
  if (!chains.list.empty() || unchained > 0) kinds.emplace_back("chain");
  if (!resids.list.empty()) {
    parts.push_back(fmt::format(
        "wrote {} as the {}: {}",
        plural(resids.list.size(), "residue number", "residue numbers"), columns->resid_rule,
        listed(resids, [](const Cut& c) {
          return fmt::format("{} as {} ({})", c.what, c.kept, atoms_text(c));
        })));
    kinds.emplace_back("residue number");
  }
  if (!codes.list.empty()) {
    parts.push_back(fmt::format(
        "left out {} ({}): {}", plural(codes.list.size(), "insertion code", "insertion codes"),
        columns->code_rule,
        listed(codes, [](const Cut& c) { return fmt::format("{} ({})", c.what, atoms_text(c)); })));
    kinds.emplace_back("insertion code");
  }
  if (parts.empty()) return std::nullopt;
  std::string every;
  // Three kinds join as "name, chain and residue number", two as "name and chain".
  for (std::size_t k = 0; k < kinds.size(); ++k)
    every += fmt::format("{}{}", k == 0 ? "" : k + 1 == kinds.size() ? " and " : ", ", kinds[k]);
  std::string text = fmt::format("{} output ", columns->label);
  for (std::size_t k = 0; k < parts.size(); ++k) text += (k ? "; " : "") + parts[k];
  return text + fmt::format("; write mmcif to keep every {} whole", every);
}

}  // namespace

std::optional<std::string> structure_names_cut(const StructureData& data, std::string_view format,
                                               bool hexadecimal_indices) {
  return names_cut_of(data.atoms, format, hexadecimal_indices);
}

// The temporary atom view lives until the call returns, and the returned text owns its characters,
// so nothing refers to the view afterwards.
std::optional<std::string> structure_names_cut(const CompactStructure& s, std::string_view format,
                                               bool hexadecimal_indices) {
  // Names do not depend on positions: none are given.
  return names_cut_of(CompactAtoms(s, {}), format, hexadecimal_indices);
}

}  // namespace kelm::structure
