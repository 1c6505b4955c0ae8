#include "sylo/engine/plans/analysis/surface_typing.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sylo/core/elements.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/unicode_text.hpp"
#include "surface_typing_internal.hpp"

namespace sylo::engine {

namespace {

std::string upper_trimmed(std::string_view t) { return core::ascii_upper(core::unicode_trim(t)); }

std::string name_upper(const core::System& sys, std::size_t atom) {
  if (atom >= sys.atoms.name.size()) return {};
  return upper_trimmed(sys.text_or_empty(sys.atoms.name[atom]));
}

// Amino acid residues whose atoms' AMBER types the N3, O, O2 and SH rows
// can be told from by name (ff14SB's, with the GROMACS and CHARMM names of
// the same protonation states, CHARMM's ASPP, GLUP and LSN among them);
// caps take no terminal types.
enum class AminoFamily : std::uint8_t { None, Plain, Lys, Asp, Ash, Glu, Glh, Asn, Gln, Cys, Cyx, Cap };

AminoFamily amino_family_of(std::string_view res) {
  struct Entry {
    std::string_view name;
    AminoFamily family;
  };
  static constexpr Entry kTable[] = {
      {"ALA", AminoFamily::Plain}, {"ARG", AminoFamily::Plain},  {"ARGN", AminoFamily::Plain},
      {"GLY", AminoFamily::Plain}, {"HIS", AminoFamily::Plain},  {"HID", AminoFamily::Plain},
      {"HIE", AminoFamily::Plain}, {"HIP", AminoFamily::Plain},  {"HISD", AminoFamily::Plain},
      {"HISE", AminoFamily::Plain}, {"HISH", AminoFamily::Plain}, {"HSD", AminoFamily::Plain},
      {"HSE", AminoFamily::Plain}, {"HSP", AminoFamily::Plain},  {"ILE", AminoFamily::Plain},
      {"LEU", AminoFamily::Plain}, {"MET", AminoFamily::Plain},  {"PHE", AminoFamily::Plain},
      {"PRO", AminoFamily::Plain}, {"SER", AminoFamily::Plain},  {"THR", AminoFamily::Plain},
      {"TRP", AminoFamily::Plain}, {"TYR", AminoFamily::Plain},  {"VAL", AminoFamily::Plain},
      {"LYS", AminoFamily::Lys},   {"LYN", AminoFamily::Lys},    {"LYSH", AminoFamily::Lys},
      {"ASP", AminoFamily::Asp},   {"ASH", AminoFamily::Ash},    {"ASPH", AminoFamily::Ash},
      {"GLU", AminoFamily::Glu},   {"GLH", AminoFamily::Glh},    {"GLUH", AminoFamily::Glh},
      {"ASPP", AminoFamily::Ash},  {"GLUP", AminoFamily::Glh},   {"LSN", AminoFamily::Lys},
      {"ASN", AminoFamily::Asn},   {"GLN", AminoFamily::Gln},    {"CYS", AminoFamily::Cys},
      {"CYSH", AminoFamily::Cys},  {"CYM", AminoFamily::Cys},    {"CYX", AminoFamily::Cyx},
      {"CYS2", AminoFamily::Cyx},  {"ACE", AminoFamily::Cap},    {"NME", AminoFamily::Cap},
      {"NHE", AminoFamily::Cap},   {"NH2", AminoFamily::Cap}};
  for (const Entry& e : kTable)
    if (e.name == res) return e.family;
  return AminoFamily::None;
}

// A residue's family and the terminus its name gives (AMBER's NALA, CASN …:
// 1 N-terminal, 2 C-terminal).
std::pair<AminoFamily, std::uint8_t> amino_residue(std::string_view res) {
  if (const AminoFamily f = amino_family_of(res); f != AminoFamily::None) return {f, 0};
  if (res.size() == 4 && (res[0] == 'N' || res[0] == 'C')) {
    const AminoFamily f = amino_family_of(res.substr(1));
    if (f != AminoFamily::None && f != AminoFamily::Cap && res.substr(1).size() == 3)
      return {f, res[0] == 'N' ? std::uint8_t{1} : std::uint8_t{2}};
  }
  return {AminoFamily::None, 0};
}

bool carboxyl_terminal_oxygen(std::string_view name) {
  for (std::string_view n : {"O", "OXT", "OT1", "OT2", "OC1", "OC2", "O1", "O2"})
    if (name == n) return true;
  return false;
}

// `type` is the AMBER type, or the name of an atom without one.
LcpoAtomType lcpo_row(std::string_view sym, std::string_view type, std::size_t total,
                      std::size_t heavy) {
  const std::string_view two = type.substr(0, std::min<std::size_t>(type.size(), 2));
  if (sym == "C") {
    if (total == 4) {
      if (heavy == 2) return {1.7, 0.56482, -0.19608, -0.0010219, 0.0002658};
      if (heavy == 3) return {1.7, 0.23348, -0.072627, -0.00020079, 0.00007967};
      if (heavy == 4) return {1.7, 0, 0, 0, 0};
      return {1.7, 0.77887, -0.28063, -0.0012968, 0.00039328};
    }
    if (heavy == 2) return {1.7, 0.51245, -0.15966, -0.00019781, 0.00016392};
    if (heavy == 3) return {1.7, 0.070344, -0.019015, -0.000022009, 0.000016875};
    return {1.7, 0.77887, -0.28063, -0.0012968, 0.00039328};
  }
  if (sym == "N") {
    if (two == "N3") {
      if (heavy == 2) return {1.65, 0.22599, -0.036648, -0.0012297, 0.000080038};
      if (heavy == 3) return {1.65, 0.051481, -0.012603, -0.00032006, 0.000024774};
      return {1.65, 0.078602, -0.29198, -0.0006537, 0.00036247};
    }
    if (heavy == 1) return {1.65, 0.73511, -0.22116, -0.00089148, 0.0002523};
    if (heavy == 2) return {1.65, 0.41102, -0.12254, -0.000075448, 0.00011804};
    if (heavy == 3) return {1.65, 0.062577, -0.017874, -0.00008312, 0.000019849};
    return {1.65, 0.078602, -0.29198, -0.0006537, 0.00036247};
  }
  if (sym == "O") {
    if (type == "O") return {1.6, 0.68563, -0.1868, -0.00135573, 0.00023743};
    if (two == "O2") return {1.6, 0.88857, -0.33421, -0.0018683, 0.00049372};
    if (heavy == 2) return {1.6, 0.49392, -0.16038, -0.00015512, 0.00016453};
    return {1.6, 0.77914, -0.25262, -0.0016056, 0.00035071};
  }
  if (sym == "F") return {1.47, 0.68563, -0.1868, -0.00135573, 0.00023743};
  if (sym == "P") {
    if (heavy == 4) return {1.9, 0.03873, -0.0089339, 0.0000083582, 0.0000030381};
    return {1.9, 0.3865, -0.18249, -0.0036598, 0.0004264};
  }
  if (sym == "S") {
    if (two == "SH") return {1.9, 0.7722, -0.26393, 0.0010629, 0.0002179};
    return {1.9, 0.54581, -0.19477, -0.0012873, 0.00029247};
  }
  if (sym == "H" || sym == "Z") return {0, 0, 0, 0, 0};
  if (sym == "MG") return {1.18, 0.49392, -0.16038, -0.00015512, 0.00016453};
  return {1.7, 0.51245, -0.15966, -0.00019781, 0.00016392};
}

double gb_table(std::string_view s) {
  if (s == "CL") return 1.75;
  if (s == "MG") return 1.18;
  if (s == "F") return 1.47;
  if (s == "H") return 1.2;
  if (s == "N") return 1.55;
  if (s == "O") return 1.52;
  if (s == "P") return 1.8;
  if (s == "S") return 1.8;
  return 1.7;
}

double parse_table(std::string_view s) {
  if (s == "C") return 1.7;
  if (s == "H") return 1.0;
  if (s == "N") return 1.5;
  if (s == "O") return 1.4;
  if (s == "P") return 2.0;
  if (s == "S") return 1.85;
  return 0.0;
}

}  // namespace

std::optional<RadiiMode> parse_radii_mode(std::string_view text) {
  const std::string t = core::ascii_lower(core::unicode_trim(text));
  if (t == "gb") return RadiiMode::Gb;
  if (t == "parse") return RadiiMode::Parse;
  if (t == "vdw") return RadiiMode::Vdw;
  return std::nullopt;
}

std::string surface_element(const core::System& sys, std::size_t atom) {
  return core::atom_symbol(sys, atom);
}

std::size_t count_bonded_neighbours(const core::System& sys, std::size_t atom, bool heavy_only) {
  SurfaceTyper typer(sys, core::system_positions0_view(sys));
  const auto [total, heavy] = typer.neighbour_counts(atom);
  return heavy_only ? heavy : total;
}

namespace {

// The element of the LCPO rows (surface_element): an element the table has
// no row for (Na, K, Ca, Cu …) takes the last row, not the row of its
// name's first letter; zinc takes the Z row and iron the F row, as cpptraj
// types them.
std::string lcpo_symbol(const core::System& sys, std::size_t atom) {
  std::string e = surface_element(sys, atom);
  if (e == "ZN") return "Z";
  if (e == "FE") return "F";
  return e;
}

}  // namespace

LcpoAtomType lcpo_atom_type(const core::System& sys, std::size_t atom) {
  return SurfaceTyper(sys, core::system_positions0_view(sys)).lcpo(atom);
}

SurfaceTyper::SurfaceTyper(const core::System& sys, std::span<const core::Float4> positions,
                           std::optional<core::FrameBox> cell)
    : sys_(sys), positions_(positions), cell_(cell) {}

void SurfaceTyper::prepare() {
  if (prepared_) return;
  prepared_ = true;
  const std::size_t n = sys_.n_atoms();
  // A complete list is every bond; else the bonds the residues imply (and
  // the distances, in the positions given) join those listed.
  complete_ = core::system_bonds_complete(sys_);
  bonds_ = complete_ ? sys_.bonds
                     : core::system_all_bonds(sys_, positions_,
                                              cell_ ? *cell_ : core::system_positions0_box(sys_));
  // A Drude particle or lone pair is no atom's bonded neighbour.
  std::erase_if(bonds_, [&](const core::Bond& b) {
    return core::massless_site(sys_, b.first) || core::massless_site(sys_, b.second);
  });
  graph_ = core::bond_adjacency(n, bonds_);
  // A topology's bonds count their partners by element text; atoms read
  // from a structure file by the symbol the distances read them as.
  light_.assign(n, 0);
  for (std::size_t a = 0; a < n; ++a)
    light_[a] = complete_ ? core::system_atom_element_upper(sys_, a) == "H"
                          : surface_element(sys_, a) == "H";
}

std::pair<std::size_t, std::size_t> SurfaceTyper::neighbour_counts(std::size_t atom) {
  prepare();
  if (atom >= sys_.n_atoms()) return {0, 0};
  std::size_t heavy = 0;
  const auto partners = graph_.of(atom);
  for (std::uint32_t p : partners) heavy += !light_[p];
  return {partners.size(), heavy};
}

const std::vector<core::Bond>& SurfaceTyper::bonds() {
  prepare();
  return bonds_;
}

LcpoAtomType SurfaceTyper::lcpo(std::size_t atom) {
  const auto [total, heavy] = neighbour_counts(atom);
  return lcpo_row(lcpo_symbol(sys_, atom), type_text(atom, total, heavy), total, heavy);
}

void SurfaceTyper::prepare_residues() {
  if (residues_prepared_) return;
  residues_prepared_ = true;
  prepare();
  const auto& t = sys_.atoms;
  residue_ = core::system_residue_index(sys_);
  const std::size_t n = residue_.size(), n_res = n ? residue_.back() + 1 : 0;
  family_.assign(n_res, static_cast<std::uint8_t>(AminoFamily::None));
  terminus_.assign(n_res, 0);
  std::vector<std::size_t> start(n_res + 1, n), n_atom(n_res, n);
  std::vector<std::uint8_t> hydrogens(n_res, 0);
  c_atom_.assign(n_res, n);
  has_hydrogens_.assign(n_res, 0);
  for (std::size_t a = n; a-- > 0;) start[residue_[a]] = a;
  for (std::size_t r = 0; r < n_res; ++r) {
    const std::size_t a = start[r];
    const auto [family, named] =
        amino_residue(upper_trimmed(a < t.resname.size() ? sys_.text_or_empty(t.resname[a]) : ""));
    family_[r] = static_cast<std::uint8_t>(family);
    terminus_[r] = named;
  }
  for (std::size_t a = 0; a < n; ++a) {
    const std::uint32_t r = residue_[a];
    if (family_[r] == static_cast<std::uint8_t>(AminoFamily::None)) continue;
    hydrogens[r] |= light_[a];
    has_hydrogens_[r] = hydrogens[r];
    const std::string name = name_upper(sys_, a);
    if (name == "N" && n_atom[r] == n) n_atom[r] = a;
    if (name == "C" && c_atom_[r] == n) c_atom_[r] = a;
  }
  auto joined_outside = [&](std::size_t atom) {
    for (std::uint32_t p : graph_.of(atom))
      if (residue_[p] != residue_[atom]) return true;
    return false;
  };
  // A chain's ends, as the residue's own atoms tell them: an amine N (two
  // or three hydrogens) starts a chain, a C with two terminal oxygens ends
  // one (OXT, OT1/OT2, O1/O2 beside it). A residue without hydrogens says
  // neither: an amino acid whose N (C) is joined to no other residue (at a
  // TER record, a chain change, the file's ends) is an end.
  for (std::size_t r = 0; r < n_res; ++r) {
    const auto f = static_cast<AminoFamily>(family_[r]);
    if (f == AminoFamily::None || f == AminoFamily::Cap) continue;
    if (const std::size_t a = n_atom[r]; a < n) {
      std::size_t h = 0;
      for (std::uint32_t p : graph_.of(a)) h += light_[p];
      if (hydrogens[r] ? h >= 2 : !joined_outside(a)) terminus_[r] |= 1;
    }
    if (const std::size_t c = c_atom_[r]; c < n) {
      std::size_t oxygens = 0;
      for (std::uint32_t p : graph_.of(c)) {
        if (surface_element(sys_, p) != "O") continue;
        std::size_t heavy = 0;
        for (std::uint32_t q : graph_.of(p)) heavy += !light_[q];
        oxygens += heavy == 1;
      }
      if (oxygens >= 2 || (!hydrogens[r] && !joined_outside(c))) terminus_[r] |= 2;
    }
  }
}

// The text an O, N or S takes from its bonds, where no table names it: a
// phosphate's, sulfate's or carboxylate's terminal O is O2, another terminal
// O a carbonyl's O, an O bonded to two heavy atoms OS and to one and a
// hydrogen OH (a water's OW); an N with four neighbours N3; an S with one
// heavy atom and a hydrogen SH. An atom without bonds keeps its name.
std::string SurfaceTyper::bonded_text(std::size_t atom, std::size_t total, std::size_t heavy) {
  std::string name = name_upper(sys_, atom);
  if (total == 0) return name;
  const std::string sym = surface_element(sys_, atom);
  if (sym == "N") return total == 4 ? "N3" : "N";
  if (sym == "S") return heavy == 1 && total > heavy ? "SH" : "S";
  if (sym != "O") return name;
  if (heavy >= 2) return "OS";
  if (heavy == 0) return "OW";
  if (total > heavy) return "OH";
  std::uint32_t x = 0;
  for (std::uint32_t p : graph_.of(atom))
    if (!light_[p]) x = p;
  const std::string xs = surface_element(sys_, x);
  if (xs == "P") return "O2";
  if (xs != "C" && xs != "S") return "O";
  std::size_t terminal = 0;
  for (std::uint32_t p : graph_.of(x)) {
    if (surface_element(sys_, p) != "O") continue;
    const auto [t, h] = neighbour_counts(p);
    terminal += t == 1 && h == 1;
  }
  return terminal >= 2 ? "O2" : "O";
}

// The AMBER atom type where the system holds them (the coefficients are
// defined per AMBER type); else, in an amino acid, the type its residue
// and atom names give where the name alone tells another row (chain ends,
// lysine's amine, carboxylates and their protonated forms, amide oxygens,
// thiols and disulfides, CHARMM's acetyl O); else, in any other residue,
// the type its bonds give; else the name.
std::string SurfaceTyper::type_text(std::size_t atom, std::size_t total, std::size_t heavy) {
  if (sys_.amber_types && atom < sys_.atoms.type.size())
    return upper_trimmed(sys_.text_or_empty(sys_.atoms.type[atom]));
  std::string name = name_upper(sys_, atom);
  prepare_residues();
  if (atom >= residue_.size()) return name;
  const std::uint32_t r = residue_[atom];
  const auto f = static_cast<AminoFamily>(family_[r]);
  if (f == AminoFamily::Cap) return name;
  if (f == AminoFamily::None) return bonded_text(atom, total, heavy);
  if (name == "N") {
    if (!(terminus_[r] & 1)) return name;
    // CHARMM's charged N terminus (HT1-HT3) takes its own type, NH3, on no
    // amine row, as a chamber topology of the same atoms gives.
    for (std::uint32_t p : graph_.of(atom)) {
      const std::string h = name_upper(sys_, p);
      if (light_[p] && (h == "HT1" || h == "HT2" || h == "HT3")) return "NH3";
    }
    return "N3";
  }
  if (terminus_[r] & 2 && surface_element(sys_, atom) == "O") {
    for (std::uint32_t p : graph_.of(atom))
      if (p == c_atom_[r]) return "O2";
    if (graph_.of(atom).empty() && carboxyl_terminal_oxygen(name)) return "O2";
  }
  if (name == "OY") return "O";
  // An atom the residue's table does not name (a ligand's bonded to it, a
  // name of another convention), or one joined to such an atom of its own
  // residue (a carboxylated lysine's NZ, an extra substituent), is typed by
  // its bonds.
  const std::string res = upper_trimmed(
      atom < sys_.atoms.resname.size() ? sys_.text_or_empty(sys_.atoms.resname[atom]) : "");
  if (!core::residue_table_names(res, name)) return bonded_text(atom, total, heavy);
  for (std::uint32_t p : graph_.of(atom))
    if (!light_[p] && residue_[p] == r && !core::residue_table_names(res, name_upper(sys_, p)))
      return bonded_text(atom, total, heavy);
  switch (f) {
    case AminoFamily::Lys: return name == "NZ" ? "N3" : name;
    case AminoFamily::Asp:
    case AminoFamily::Ash:
      if (name == "OD1" || name == "OD2")
        return acid_text(atom, r, f == AminoFamily::Ash, name == "OD2");
      return name;
    case AminoFamily::Glu:
    case AminoFamily::Glh:
      if (name == "OE1" || name == "OE2")
        return acid_text(atom, r, f == AminoFamily::Glh, name == "OE2");
      return name;
    case AminoFamily::Asn: return name == "OD1" ? "O" : name;
    case AminoFamily::Gln: return name == "OE1" ? "O" : name;
    // A cysteine's SG bonded to another sulfur is a disulfide's.
    case AminoFamily::Cys: return name == "SG" ? (heavy >= 2 ? "S" : "SH") : name;
    case AminoFamily::Cyx: return name == "SG" ? "S" : name;
    default: break;
  }
  return name;
}

// A side-chain carboxyl O of ASP or GLU: where the residue holds hydrogens
// they tell the acid (its OH and its carbonyl O, whatever the residue's
// name) from the carboxylate (two O2); without any, the name does (ASH's
// and GLH's OD2/OE2 carry the H).
std::string SurfaceTyper::acid_text(std::size_t atom, std::uint32_t r, bool named_acid,
                                    bool second) {
  auto carries_h = [&](std::size_t a) {
    for (std::uint32_t p : graph_.of(a))
      if (light_[p]) return true;
    return false;
  };
  if (!has_hydrogens_[r]) return named_acid ? (second ? "OH" : "O") : "O2";
  if (carries_h(atom)) return "OH";
  // The other O of the same carboxyl C.
  for (std::uint32_t c : graph_.of(atom)) {
    if (light_[c] || surface_element(sys_, c) != "C") continue;
    for (std::uint32_t o : graph_.of(c))
      if (o != atom && residue_[o] == r && surface_element(sys_, o) == "O" && carries_h(o))
        return "O";
  }
  return "O2";
}

std::string massless_sites_note(const core::System& sys, std::span<const std::uint32_t> atoms) {
  std::vector<std::string> named;
  std::size_t count = 0;
  for (std::uint32_t a : atoms) {
    if (!core::massless_site(sys, a)) continue;
    if (++count <= 8) {
      const std::string res =
          a < sys.atoms.resname.size() ? std::string(sys.text_or_empty(sys.atoms.resname[a])) : "";
      named.push_back(fmt::format("{} of {} {}", name_upper(sys, a), res,
                                  a < sys.atoms.resid.size() ? sys.atoms.resid[a] : 0));
    }
  }
  if (count == 0) return {};
  if (count > 8) named.push_back(fmt::format("... ({} in all)", count));
  return fmt::format(
      "surf: {} particle{} without element or mass (Drude particles, lone pairs, virtual sites) "
      "left out, with no area and burying none: {}",
      count, count == 1 ? "" : "s", fmt::join(named, ", "));
}

core::TrajResult<std::vector<double>> assign_surface_radii(
    const core::System& sys, std::span<const std::uint32_t> atoms,
    const std::optional<std::vector<float>>& custom, RadiiMode mode, double offset) {
  std::vector<double> out;
  out.reserve(atoms.size());
  auto push = [&](double m) { out.push_back(std::max(m + offset, 0.0)); };
  if (custom) {
    if (custom->size() != atoms.size())
      return core::traj_fail(
          core::TrajError::parse("surf radii length must match selected atom count"));
    for (float r : *custom) push(r);
    return out;
  }
  for (std::uint32_t a : atoms) {
    switch (mode) {
      case RadiiMode::Vdw:
        if (a >= sys.vdw_radius.size())
          return core::traj_fail(core::TrajError::parse(
              "vdw radii requested but system does not carry nonbonded vdW radii"));
        push(sys.vdw_radius[a]);
        break;
      case RadiiMode::Parse:
        push(a < sys.parse_radius.size() ? sys.parse_radius[a]
                                         : parse_table(surface_element(sys, a)));
        break;
      case RadiiMode::Gb:
        if (a < sys.gb_radius.size()) {
          push(sys.gb_radius[a]);
        } else if (a < sys.n_atoms()) {
          std::string e = core::system_atom_element_upper(sys, a);
          push(gb_table(e.empty() ? core::atom_symbol(sys, a) : e));
        } else {
          push(1.7);
        }
        break;
    }
  }
  return out;
}

}  // namespace sylo::engine
