// PySystem.from_file: a structure or topology file projected into a System.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/args.hpp"
#include "io/classes.hpp"
#include "kelm/structure/coarse_grained.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/projection.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/residue_names.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/water_sites.hpp"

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

constexpr std::string_view kLipids[] = {
    "POPC", "POPE", "POPG", "POPS", "POPA", "POPI", "DPPC", "DOPC", "DMPC", "DLPC", "DSPC",
    "DOPE", "DOPG", "DOPS", "DPPE", "DPPG", "DMPE", "DMPG", "DLPE", "DSPE", "PAPC", "PIPC",
    "DAPC", "DUPC", "DIPC", "DYPC", "DXPC", "SDPC", "PSM",  "DPSM", "CHOL", "CHL1", "CHL",
    "CLR",  "POP2", "PIP2", "CDL2", "CARD", "DPG1", "LPPC", "PGPC", "OPPC"};
// Martini's solvent beads; its amino acids and lipids go by the names above.
constexpr std::string_view kMartiniSolvent[] = {"W", "WF", "PW", "BMW", "SW", "TW"};

// The elements a hydrogen bonds to in molecules (not metals, nor itself).
constexpr std::string_view kHydrogenPartners[] = {"B",  "C", "N",  "O",  "F",  "SI", "P",
                                                  "S",  "CL", "AS", "SE", "BR", "TE", "I"};

// Bond length of an O-H or C-H pair, Å: any site within it of a water's O
// is one of its sites.
constexpr float kBondLength = 1.2f;

// What the notice needs of a residue name, worked out once per name.
struct ResidueKind {
  bool water = false, ion = false, polymer = false, common = false, lipid = false;
};

// Amino and nucleic acids, also when named with their number (VAL395, as
// mol2 substructures are).
bool polymer_by_name(std::string_view res) {
  if (kelm::structure::polymer_residue_name(res)) return true;
  std::string_view stem = res;
  while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
  return stem.size() >= 3 && stem.size() < res.size() && kelm::structure::polymer_residue_name(stem);
}

ResidueKind residue_kind(std::string_view res) {
  ResidueKind k;
  k.water = core::is_water_residue_name(res);
  k.ion = core::is_lone_ion_residue_name(res);
  k.polymer = polymer_by_name(res);
  k.lipid = listed(kLipids, res);
  k.common = k.water || k.ion || k.polymer || k.lipid || listed(kMartiniSolvent, res);
  return k;
}

// What the notice needs of an element text, worked out once per text.
struct ElementKind {
  std::optional<std::string_view> symbol;  // as the table spells it
  float weight = 0.0f;
  bool hydrogen = false;  // H or D
  bool plain_h = false, carbon = false, oxygen = false, common = false, partner = false;
};

ElementKind element_kind(std::string_view text) {
  ElementKind k;
  k.symbol = core::element_lookup_symbol(text);
  if (!k.symbol) return k;
  k.weight = core::element_mass_by_symbol(*k.symbol);
  const std::string upper = core::ascii_upper(*k.symbol);
  k.plain_h = upper == "H";
  k.hydrogen = k.plain_h || upper == "D";
  k.carbon = upper == "C";
  k.oxygen = upper == "O";
  k.common = core::common_biomolecular_element(upper);
  k.partner = listed(kHydrogenPartners, upper);
  return k;
}

// Classes of interned texts, filled on first use.
template <typename Kind, typename Make>
class KindsById {
 public:
  KindsById(const core::System& sys, Make make) : sys_(sys), make_(make), done_(sys.strings.size()) {}
  const Kind& operator[](std::uint32_t id) {
    if (id >= done_.size()) return none_;
    if (!done_[id]) {
      if (kinds_.size() < done_.size()) kinds_.resize(done_.size());
      kinds_[id] = make_(sys_.text_or_empty(id));
      done_[id] = true;
    }
    return kinds_[id];
  }

 private:
  const core::System& sys_;
  Make make_;
  std::vector<bool> done_;
  std::vector<Kind> kinds_;
  Kind none_{};
};

float squared_distance(const core::Float4& a, const core::Float4& b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

// Warns once where a file that carries no masses weighs atoms by elements
// guessed from names that a run is likely to weigh otherwise: a rare element
// read from a name, or in a water, ion, amino-acid, lipid or Martini
// residue; a site of a water
// (a residue named as one, or one O with two H within bond length and
// nothing else beyond it, whatever its name) other than its O and H that
// reads as an element; hydrogens in a residue whose other atoms are none a
// hydrogen bonds to (the dummy sites of a zinc model); and the carbons of a residue without
// hydrogens (united atoms) outside amino and nucleic acids, in a file that
// names no elements or holds hydrogens somewhere, unless its amino acids
// hold none (a crystal structure's heavy atoms) or its hydrogens sit on
// carbons (an all-atom file, whose ligands without hydrogens are heavy
// atoms as crystal structures leave them), lipids excepted (united-atom
// lipids beside an all-atom protein). The beads of coarse-grained residues
// read no element: they are named as weighing 0. One pass over the
// residues, each name and element text classed once.
void warn_guessed_masses(const core::System& sys, const std::string& path, std::string_view key) {
  const auto& t = sys.atoms;
  const std::size_t n = t.n_atoms();
  const std::vector<core::Float4>* pos = sys.positions0 ? &*sys.positions0 : nullptr;
  KindsById<ResidueKind, ResidueKind (*)(std::string_view)> residue(sys, &residue_kind);
  KindsById<ElementKind, ElementKind (*)(std::string_view)> element(sys, &element_kind);
  // The element's standard weight, where the atom's mass is that weight.
  const auto guessed = [&](std::size_t i) -> const ElementKind* {
    const ElementKind& e = element[t.element[i]];
    if (!e.symbol || t.mass[i] <= 0.0f || t.mass[i] != e.weight) return nullptr;
    return &e;
  };
  bool names_only = false;
  for (std::string_view k : {"gro", "g96", "gromos96", "xyz", "crd", "cor", "txyz", "tinker", "arc"})
    names_only = names_only || key == k;
  // Whether an atom's element was read from its name: always in a file
  // that names no elements; in a mol2, where its type does not spell the
  // element (a SYBYL type, or a symbol our writer gives).
  const auto by_name = [&](std::size_t i, std::string_view symbol) {
    if (names_only) return true;
    if (key != "mol2" || i >= t.type.size()) return false;
    const std::string_view type = sys.text_or_empty(t.type[i]);
    return !(type == symbol || (type.starts_with(symbol) && type.size() > symbol.size() &&
                                type[symbol.size()] == '.'));
  };
  const auto near = [&](std::size_t a, std::size_t b) {
    if (pos && a < pos->size() && b < pos->size() &&
        squared_distance((*pos)[a], (*pos)[b]) <= kBondLength * kBondLength)
      return true;
    return std::binary_search(sys.bonds.begin(), sys.bonds.end(),
                              core::Bond{static_cast<std::uint32_t>(std::min(a, b)),
                                         static_cast<std::uint32_t>(std::max(a, b))});
  };

  std::vector<std::size_t> flagged;  // atoms, in no order yet
  std::vector<std::size_t> weightless;  // atoms of no element, weighing 0
  struct Run {
    std::size_t begin, end;
    bool lipid;
  };
  std::vector<Run> united;  // residues of carbons without hydrogens
  bool any_hydrogen = false, carbon_hydrogen = false, polymer = false, polymer_hydrogen = false;
  kelm::structure::CoarseGrainedResidues cg;
  std::vector<Run> cg_runs;
  std::vector<std::string_view> names, symbols;
  std::vector<std::size_t> sites;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && t.resid[end] == t.resid[begin] && t.resname[end] == t.resname[begin] &&
           t.chain[end] == t.chain[begin])
      ++end;
    const ResidueKind& res = residue[t.resname[begin]];
    std::size_t oxygens = 0, oxygen = 0;
    bool carbon = false, hydrogen = false, partner = false, other = false;
    for (std::size_t i = begin; i < end; ++i) {
      const ElementKind& e = element[t.element[i]];
      carbon = carbon || e.carbon;
      hydrogen = hydrogen || e.hydrogen;
      partner = partner || e.partner;
      other = other || (e.symbol && !e.hydrogen);
      if (e.oxygen) oxygen = i, ++oxygens;
    }
    // Hydrogens beside atoms none of which a hydrogen bonds to (metals):
    // the dummy sites of a metal model.
    const bool dummies = hydrogen && other && !partner;
    // A water by its atoms: one O, two H and its other sites within bond
    // length of the O.
    bool water = res.water;
    if (!water && oxygens == 1 && hydrogen && end - begin >= 3) {
      std::size_t h = 0;
      bool whole = true;
      for (std::size_t i = begin; i < end && whole; ++i) {
        if (i == oxygen) continue;
        whole = near(oxygen, i);
        h += element[t.element[i]].plain_h;
      }
      water = whole && h == 2;
    }
    const bool common = res.common || water;
    // In a residue named as water, its model's extra sites weigh 0 without
    // a word; elsewhere they are named, wherever the molecule lies.
    sites.clear();
    if (res.water && end - begin >= 4 && end - begin <= 5) {
      symbols.clear();
      for (std::size_t i = begin; i < end; ++i)
        symbols.push_back(element[t.element[i]].symbol.value_or(""));
      sites = core::water_extra_sites(symbols);
    }
    for (std::size_t i = begin; i < end; ++i) {
      const bool site = std::ranges::find(sites, i - begin) != sites.end() ||
                        (res.water && core::is_water_site_name(sys.text_or_empty(t.name[i])));
      if (t.mass[i] == 0.0f && !element[t.element[i]].symbol && !site) weightless.push_back(i);
      const ElementKind* e = guessed(i);
      if (!e) continue;
      // A rare element read from a name, in any residue (a lone HO as
      // holmium), and in the residues above one read from a column too.
      if (((common || by_name(i, *e->symbol)) && !e->common) ||
          (water && !e->oxygen && !e->plain_h) || (e->hydrogen && dummies))
        flagged.push_back(i);
    }
    // Hydrogens on carbons: H atoms listed within a few atoms of a carbon
    // of their residue, as files list them.
    if (!carbon_hydrogen && carbon && hydrogen) {
      constexpr std::size_t kReach = 8;
      for (std::size_t i = begin; i < end && !carbon_hydrogen; ++i) {
        if (!element[t.element[i]].plain_h) continue;
        for (std::size_t j = i > begin + kReach ? i - kReach : begin;
             j < std::min(end, i + kReach + 1) && !carbon_hydrogen; ++j)
          carbon_hydrogen = element[t.element[j]].carbon && near(i, j);
      }
    }
    any_hydrogen = any_hydrogen || hydrogen;
    polymer = polymer || res.polymer;
    polymer_hydrogen = polymer_hydrogen || (res.polymer && hydrogen);
    if (carbon && !hydrogen && !res.polymer && !water && !res.ion)
      united.push_back({begin, end, res.lipid});
    if (cg.known(sys.text_or_empty(t.resname[begin]))) {
      names.clear();
      for (std::size_t i = begin; i < end; ++i) names.push_back(sys.text_or_empty(t.name[i]));
      cg.add(sys.text_or_empty(t.resname[begin]), names);
      cg_runs.push_back({begin, end, false});
    }
    begin = end;
  }
  const bool heavy_atoms_only = polymer && !polymer_hydrogen;
  if ((names_only || any_hydrogen) && !heavy_atoms_only)
    for (const Run& r : united)
      if (r.lipid || !carbon_hydrogen)
        for (std::size_t i = r.begin; i < r.end; ++i)
          if (const ElementKind* e = guessed(i); e && e->carbon) flagged.push_back(i);

  std::ranges::sort(flagged);
  std::vector<std::string> listed_atoms;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (std::size_t i : flagged)
    if (seen.insert({t.name[i], t.resname[i]}).second)
      listed_atoms.push_back(fmt::format("{} of {} as {} ({:g} u)", sys.text_or_empty(t.name[i]),
                                         sys.text_or_empty(t.resname[i]), *guessed(i)->symbol,
                                         t.mass[i]));
  // The beads that weigh nothing, each name once, and their residues.
  std::vector<std::string_view> beads, bead_residues;
  std::vector<bool> bead(n, false);
  const std::vector<std::uint8_t> coarse = cg.verdicts();
  for (std::size_t r = 0; r < cg_runs.size(); ++r) {
    if (!coarse[r]) continue;
    bool any = false;
    for (std::size_t i = cg_runs[r].begin; i < cg_runs[r].end; ++i) {
      if (t.mass[i] != 0.0f) continue;
      any = bead[i] = true;
      const std::string_view b = sys.text_or_empty(t.name[i]);
      if (std::ranges::find(beads, b) == beads.end()) beads.push_back(b);
    }
    const std::string_view res = sys.text_or_empty(t.resname[cg_runs[r].begin]);
    if (any && std::ranges::find(bead_residues, res) == bead_residues.end())
      bead_residues.push_back(res);
  }
  // Atoms whose names read as no element (GROMOS's united-atom ME1, a
  // water's extra sites other than its massless ones), each name once.
  std::vector<std::string> unweighed;
  seen.clear();
  for (std::size_t i : weightless)
    if (!bead[i] && seen.insert({t.name[i], t.resname[i]}).second)
      unweighed.push_back(fmt::format("{} of {}", sys.text_or_empty(t.name[i]),
                                      sys.text_or_empty(t.resname[i])));
  if (listed_atoms.empty() && beads.empty() && unweighed.empty()) return;
  const auto joined = [](const auto& items, std::size_t shown, std::string_view more) {
    std::string out;
    for (std::size_t k = 0; k < std::min(shown, items.size()); ++k)
      out += fmt::format("{}{}", k ? ", " : "", items[k]);
    if (items.size() > shown) out += fmt::format(" and {} more{}", items.size() - shown, more);
    return out;
  };
  std::string text = fmt::format("{} carries no masses", path);
  if (!listed_atoms.empty())
    text += fmt::format(
        ", so each atom weighs the element its name reads as, and these may not be what the run "
        "weighs (a united atom, a mass or virtual site, a shell): {}",
        joined(listed_atoms, 8, ""));
  if (!unweighed.empty())
    text += fmt::format("{} these atoms read as no element, so they weigh 0 and "
                        "mass-weighted results leave them out: {}",
                        listed_atoms.empty() ? ", and" : "; and", joined(unweighed, 8, ""));
  if (!beads.empty())
    text += fmt::format(
        "{} the beads of its coarse-grained residues ({}) read no element, so they weigh 0: {}",
        listed_atoms.empty() && unweighed.empty() ? ", and" : "; and",
        joined(bead_residues, 16, " residue names"), joined(beads, 40, " bead names"));
  warn_user(text +
            "; give the masses with PySystem.from_arrays (a \"mass\" column) or read the system "
            "from its topology (prmtop, PSF, LAMMPS data)");
}

}  // namespace

PyObject* system_from_file(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 2> params{{{"path", true}, {"format", false}}};
    auto a = bind("PySystem.from_file()", params, args, kw);
    std::string path = arg_req("path", a[0], to_path);
    std::optional<std::string> format = arg_opt("format", a[1], to_string);
    std::optional<std::string_view> fmt_view;
    if (format) fmt_view = *format;
    auto sys = kelm::structure::system_from_structure_file(path, fmt_view);
    if (!sys) {
      // Structure errors carry over kind for kind: io, parse, invalid; a
      // format no reader here takes is the trajectory openers' error too,
      // and a file that does not open the OSError of its cause.
      using K = kelm::structure::StructureError::Kind;
      const auto& e = sys.error();
      // A format no reader takes, or another than the name gives, by content.
      const bool unknown = e.message().starts_with("unsupported structure or topology format") ||
                           e.message().find(" by its first bytes, not ") != std::string::npos;
      if (e.kind() == K::Parse && unknown)
        raise_unknown_format(core::TrajError::parse(e.message()).to_string());
      refuse_unopenable_input(path);
      // A format no name tells and no file there (a FIFO, say) to tell by.
      if (unknown) raise_unknown_format(core::TrajError::parse(e.message()).to_string());
      core::TrajError te = e.kind() == K::Io      ? core::TrajError::io(e.message())
                           : e.kind() == K::Parse ? core::TrajError::parse(e.message())
                                                  : core::TrajError::invalid(e.message());
      raise_traj_error(te);
    }
    // The format as the readers took it: trimmed, any case.
    std::string key = format ? std::string(core::unicode_trim(*format))
                             : kelm::structure::structure_format_key(path).value_or("");
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!format_gives_masses(key)) warn_guessed_masses(*sys, path, key);
    return create_instance<PySystemClass>(SystemPayload{UseCell<core::System>(std::move(*sys)), path});
  });
}

}  // namespace sylo::py
