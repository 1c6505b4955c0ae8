// PySystem.from_file: a structure or topology file projected into a System.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "io/classes.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/projection.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/elements.hpp"

namespace sylo::py {

namespace {

// Formats whose files give every atom's mass (or LAMMPS data, its types').
bool format_gives_masses(std::string_view key) {
  for (std::string_view k : {"prmtop", "parm7", "top", "psf", "lmp", "lammps", "lammps-data", "data"})
    if (key == k) return true;
  return false;
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

constexpr std::string_view kWater[] = {"SOL",  "WAT",   "HOH",  "H2O",  "TIP3", "TIP3P", "TIP4",
                                       "TIP4P", "TIP5", "TIP5P", "T3P", "T4P",  "T5P",   "SPC",
                                       "SPCE", "OPC",   "OPC3", "SWM4", "SWM6", "TIP4E", "TP4E"};
constexpr std::string_view kIons[] = {
    "NA",  "CL",  "K",    "MG",   "CA",   "ZN",   "LI",  "CS",  "RB",  "F",   "BR",  "I",
    "SOD", "CLA", "POT",  "CAL",  "CES",  "LIT",  "ZN2", "ION", "NA+", "CL-", "K+",  "MG2+",
    "CA2+", "ZN2+", "LI+", "CS+", "RB+", "F-", "BR-", "I-"};
constexpr std::string_view kLipids[] = {
    "POPC", "POPE", "POPG", "POPS", "POPA", "POPI", "DPPC", "DOPC", "DMPC", "DLPC", "DSPC",
    "DOPE", "DOPG", "DOPS", "DPPE", "DPPG", "DMPE", "DMPG", "DLPE", "DSPE", "PAPC", "PIPC",
    "DAPC", "DUPC", "DIPC", "DYPC", "DXPC", "SDPC", "PSM",  "DPSM", "CHOL", "CHL1", "CHL",
    "CLR",  "POP2", "PIP2", "CDL2", "CARD", "DPG1", "LPPC", "PGPC", "OPPC"};
// Martini's solvent beads; its amino acids and lipids go by the names above.
constexpr std::string_view kMartiniSolvent[] = {"W", "WF", "PW", "BMW", "SW", "TW"};

// Elements of biomolecular systems; any other read from a name in a residue
// of the sets above is more likely a site named like it (MN1, PO4, HO).
constexpr std::string_view kCommonElements[] = {"H",  "D",  "C",  "N", "O",  "S",  "P",
                                                "F",  "CL", "BR", "I", "NA", "K",  "MG",
                                                "CA", "ZN", "FE", "CU", "LI", "CS", "RB", "SE"};

// Warns once where a file that carries no masses weighs atoms by elements
// guessed from names that a run is likely to weigh otherwise: a rare element
// in a water, ion, amino-acid, lipid or Martini residue, a water site other
// than its O and H that reads as an element, and the carbons of a residue
// without hydrogens (united atoms) outside proteins and nucleic acids. The
// last only where the file names no elements (GRO, XYZ) or holds hydrogens
// somewhere: crystal structures leave them out of every residue.
void warn_guessed_masses(const core::System& sys, const std::string& path, std::string_view key) {
  const auto& t = sys.atoms;
  const std::size_t n = t.n_atoms();
  const auto text = [&](std::uint32_t id) { return sys.strings.text_of(id).value_or(""); };
  // The element's standard weight, where the atom's mass is that weight.
  const auto guessed = [&](std::size_t i) -> std::optional<std::string_view> {
    const auto sym = core::element_lookup_symbol(text(t.element[i]));
    if (!sym || t.mass[i] <= 0.0f || t.mass[i] != core::element_mass_by_symbol(*sym))
      return std::nullopt;
    return sym;
  };
  bool any_hydrogen = false;
  for (std::size_t i = 0; i < n && !any_hydrogen; ++i) {
    const std::string_view e = text(t.element[i]);
    any_hydrogen = e == "H" || e == "D";
  }
  bool names_only = false;
  for (std::string_view k : {"gro", "g96", "gromos96", "xyz", "crd", "cor", "txyz", "tinker", "arc"})
    names_only = names_only || key == k;
  const bool united_atoms_possible = names_only || any_hydrogen;
  std::vector<std::string> listed_atoms;
  std::set<std::string> seen;
  const auto flag = [&](std::size_t i, std::string_view sym) {
    std::string key = fmt::format("{} of {}", text(t.name[i]), text(t.resname[i]));
    if (!seen.insert(key).second) return;
    listed_atoms.push_back(fmt::format("{} as {} ({:g} u)", key, sym, t.mass[i]));
  };
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && t.resid[end] == t.resid[begin] && t.resname[end] == t.resname[begin] &&
           t.chain[end] == t.chain[begin])
      ++end;
    const std::string_view res = text(t.resname[begin]);
    const bool water = listed(kWater, res), ion = listed(kIons, res),
               polymer = kelm::structure::polymer_residue_name(res);
    const bool common = water || ion || polymer || listed(kLipids, res) || listed(kMartiniSolvent, res);
    bool carbon = false, hydrogen = false;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view e = text(t.element[i]);
      carbon = carbon || e == "C";
      hydrogen = hydrogen || e == "H" || e == "D";
      const auto sym = guessed(i);
      if (!sym) continue;
      std::string upper(*sym);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if ((common && !listed(kCommonElements, upper)) || (water && upper != "O" && upper != "H"))
        flag(i, *sym);
    }
    if (united_atoms_possible && carbon && !hydrogen && !polymer && !water && !ion)
      for (std::size_t i = begin; i < end; ++i)
        if (text(t.element[i]) == "C" && guessed(i)) flag(i, "C");
    begin = end;
  }
  if (listed_atoms.empty()) return;
  constexpr std::size_t kShown = 8;
  std::string atoms;
  for (std::size_t k = 0; k < std::min(kShown, listed_atoms.size()); ++k)
    atoms += (k ? ", " : "") + listed_atoms[k];
  if (listed_atoms.size() > kShown) atoms += fmt::format(" and {} more", listed_atoms.size() - kShown);
  warn_user(fmt::format(
      "{} carries no masses, so each atom weighs the element its name reads as, and these may not "
      "be what the run weighs (a united atom, a mass or virtual site, a shell): {}; give the "
      "masses with PySystem.from_arrays (a \"mass\" column) or read the system from its "
      "topology (prmtop, PSF, LAMMPS data)",
      path, atoms));
}

}  // namespace

PyObject* system_from_file(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"path", true}, {"format", false}}};
    auto a = bind("PySystem.from_file()", params, args, kw);
    std::string path = arg_req("path", a[0], to_string);
    std::optional<std::string> format = arg_opt("format", a[1], to_string);
    std::optional<std::string_view> fmt_view;
    if (format) fmt_view = *format;
    auto sys = kelm::structure::system_from_structure_file(path, fmt_view);
    if (!sys) {
      // Structure errors carry over kind for kind: io, parse, invalid.
      using K = kelm::structure::StructureError::Kind;
      const auto& e = sys.error();
      core::TrajError te = e.kind() == K::Io      ? core::TrajError::io(e.message())
                           : e.kind() == K::Parse ? core::TrajError::parse(e.message())
                                                  : core::TrajError::invalid(e.message());
      raise_traj_error(te);
    }
    std::string key = format ? *format : kelm::structure::structure_format_key(path).value_or("");
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!format_gives_masses(key)) warn_guessed_masses(*sys, path, key);
    return create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(*sys)), path});
  });
}

}  // namespace sylo::py
