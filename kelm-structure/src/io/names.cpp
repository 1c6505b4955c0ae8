// Residue and atom names longer than a fixed-column format holds: the
// writers keep their first characters, and say which names they cut.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::structure {

namespace {

// How one format writes names: its label in messages, the characters its
// columns hold, and what a reader reads back of a residue or atom name.
struct NameColumns {
  std::string_view label;
  std::size_t width;
  std::string (*resname)(std::string_view);
  std::string (*name)(std::string_view);
};

std::string pdb_resname_kept(std::string_view s) { return pdb_resname_columns(s); }
std::string pdb_atom_kept(std::string_view s) { return std::string(pdb_name_kept(s)); }
std::string gromacs_kept(std::string_view s) { return std::string(gromacs_name_kept(s)); }

std::optional<NameColumns> name_columns(std::string_view format) {
  if (format == "pdb" || format == "brk" || format == "ent" || format == "pdb-strict")
    return NameColumns{"PDB", 4, pdb_resname_kept, pdb_atom_kept};
  if (format == "pqr") return NameColumns{"PQR", 4, pdb_atom_kept, pdb_atom_kept};
  if (format == "gro") return NameColumns{"GRO", 5, gromacs_kept, gromacs_kept};
  if (format == "g96" || format == "gromos96")
    return NameColumns{"Gromos96", 5, gromacs_kept, gromacs_kept};
  return std::nullopt;
}

// One name the writer cuts, with the atoms that bear it.
struct Cut {
  bool residue;
  std::string name, kept;
  std::size_t first = 0, atoms = 0;
};

}  // namespace

std::optional<std::string> structure_names_cut(const StructureData& data,
                                               std::string_view format) {
  const auto columns = name_columns(format);
  if (!columns) return std::nullopt;
  std::vector<Cut> cuts;
  auto note = [&](bool residue, std::string_view name, const std::string& kept, std::size_t i) {
    name = ws_trim(name);
    if (ws_trim(kept) == name) return;
    for (Cut& c : cuts)
      if (c.residue == residue && c.name == name) {
        ++c.atoms;
        return;
      }
    cuts.push_back({residue, std::string(name), std::string(ws_trim(kept)), i, 1});
  };
  for (std::size_t i = 0; i < data.atoms.size(); ++i) {
    const StructureAtom& a = data.atoms[i];
    note(true, a.resname, columns->resname(a.resname), i);
    note(false, a.name, columns->name(a.name), i);
  }
  if (cuts.empty()) return std::nullopt;
  std::string named;
  for (const Cut& c : cuts) {
    if (!named.empty()) named += ", ";
    const std::string atoms = c.atoms == 1 ? fmt::format("atom {}", c.first)
                                           : fmt::format("{} atoms from atom {}", c.atoms, c.first);
    named += fmt::format("{} name '{}' to '{}' ({})", c.residue ? "residue" : "atom", c.name,
                         c.kept, atoms);
  }
  return fmt::format(
      "{} output cut {} name{} to the {} characters its columns hold: {}; write mmcif to keep "
      "every name whole",
      columns->label, cuts.size(), cuts.size() == 1 ? "" : "s", columns->width, named);
}

}  // namespace kelm::structure
