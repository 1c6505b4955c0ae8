#include "sylo/engine/plans/analysis/surface_typing.hpp"

#include <cstdint>
#include <utility>

#include "sylo/core/elements.hpp"
#include "sylo/core/interner.hpp"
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
// the same protonation states); caps take no terminal types.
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

bool recognised_element(std::string_view e) {
  for (std::string_view s : {"C", "F", "H", "N", "O", "P", "S", "CL", "MG"})
    if (e == s) return true;
  return false;
}

// Bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// CL or MG from the first two characters of the name, else its first character.
std::string symbol_from_name(const std::string& name) {
  if (name.starts_with("CL") || name.starts_with("MG")) return name.substr(0, 2);
  if (name.empty()) return {};
  return name.substr(0, std::min(name.size(), utf8_length(static_cast<unsigned char>(name[0]))));
}

double covalent_radius(std::string_view s) {
  if (s == "C") return 0.76;
  if (s == "F") return 0.57;
  if (s == "H") return 0.31;
  if (s == "N") return 0.71;
  if (s == "O") return 0.66;
  if (s == "P") return 1.07;
  if (s == "S") return 1.05;
  if (s == "CL") return 1.02;
  if (s == "MG") return 1.3;
  return 0.77;
}

constexpr double kBondTolerance = 0.45;

bool within_bond(const core::Float4& a, const core::Float4& b, double ra, double rb) {
  const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double d2 =
      static_cast<double>(dx) * dx + static_cast<double>(dy) * dy + static_cast<double>(dz) * dz;
  const double bound = ra + rb + kBondTolerance;
  return bound * bound >= d2;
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
  std::string e = core::system_atom_element_upper(sys, atom);
  if (recognised_element(e)) return e;
  return symbol_from_name(name_upper(sys, atom));
}

std::size_t count_bonded_neighbours(const core::System& sys, std::size_t atom, bool heavy_only) {
  if (auto n = core::bond_neighbour_count(sys, atom, heavy_only)) return *n;
  if (!sys.positions0 || atom >= sys.positions0->size()) return 0;
  const auto& pos = *sys.positions0;
  const double ra = covalent_radius(surface_element(sys, atom));
  std::size_t count = 0;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    if (i == atom) continue;
    const std::string s = surface_element(sys, i);
    if (heavy_only && s == "H") continue;
    count += within_bond(pos[atom], pos[i], ra, covalent_radius(s));
  }
  return count;
}

namespace {

// The element of the LCPO rows: an element the table has no row for (Na,
// K, Ca, Cu …) takes the last row, not the row of its name's first letter;
// zinc takes the Z row and iron the F row, as cpptraj types them.
std::string lcpo_symbol(const core::System& sys, std::size_t atom) {
  std::string e = core::system_atom_element_upper(sys, atom);
  if (e == "ZN") return "Z";
  if (e == "FE") return "F";
  if (!recognised_element(e) && core::element_lookup_symbol(e)) return e;
  return surface_element(sys, atom);
}

}  // namespace

LcpoAtomType lcpo_atom_type(const core::System& sys, std::size_t atom) {
  return SurfaceTyper(sys).lcpo(atom);
}

SurfaceTyper::SurfaceTyper(const core::System& sys) : sys_(sys) {}

void SurfaceTyper::prepare_positions() {
  if (prepared_) return;
  prepared_ = true;
  const auto& pos = *sys_.positions0;
  const std::size_t n = pos.size();
  radius_.resize(n);
  hydrogen_.resize(n);
  double rmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string s = surface_element(sys_, i);
    radius_[i] = covalent_radius(s);
    hydrogen_[i] = s == "H";
    rmax = std::max(rmax, radius_[i]);
  }
  std::vector<std::uint32_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
  // Padded so that the inclusive bound is never cut by the search radius.
  cells_.build(pos, all, {0.0f, 0.0f, 0.0f},
               static_cast<float>(2.0 * rmax + kBondTolerance + 0.01));
}

std::pair<std::size_t, std::size_t> SurfaceTyper::neighbour_counts(std::size_t atom) {
  if (auto total = core::bond_neighbour_count(sys_, atom, false))
    return {*total, core::bond_neighbour_count(sys_, atom, true).value_or(0)};
  if (!sys_.positions0 || atom >= sys_.positions0->size()) return {0, 0};
  prepare_positions();
  const auto& pos = *sys_.positions0;
  std::size_t total = 0, heavy = 0;
  cells_.for_each_range(pos[atom], [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::uint32_t i = cells_.items()[k];
      if (i == atom || !within_bond(pos[atom], pos[i], radius_[atom], radius_[i])) continue;
      ++total;
      heavy += !hydrogen_[i];
    }
  });
  return {total, heavy};
}

LcpoAtomType SurfaceTyper::lcpo(std::size_t atom) {
  const auto [total, heavy] = neighbour_counts(atom);
  return lcpo_row(lcpo_symbol(sys_, atom), type_text(atom, heavy), total, heavy);
}

void SurfaceTyper::prepare_residues() {
  if (residues_prepared_) return;
  residues_prepared_ = true;
  const auto& t = sys_.atoms;
  residue_ = core::system_residue_index(sys_);
  const std::size_t n = residue_.size(), n_res = n ? residue_.back() + 1 : 0;
  family_.assign(n_res, static_cast<std::uint8_t>(AminoFamily::None));
  terminus_.assign(n_res, 0);
  std::vector<std::size_t> start(n_res + 1, n), n_atom(n_res, n), c_atom(n_res, n);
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
    const std::string name = name_upper(sys_, a);
    if (name == "N" && n_atom[r] == n) n_atom[r] = a;
    if (name == "C" && c_atom[r] == n) c_atom[r] = a;
  }
  if (!sys_.bonds.empty()) {
    bonded_across_.assign(n, 0);
    for (auto [a, b] : sys_.bonds)
      if (a < n && b < n && residue_[a] != residue_[b]) bonded_across_[a] = bonded_across_[b] = 1;
  }
  // A chain's ends: an amino acid whose N (C) is joined to no other residue.
  for (std::size_t r = 0; r < n_res; ++r) {
    const auto f = static_cast<AminoFamily>(family_[r]);
    if (f == AminoFamily::None || f == AminoFamily::Cap) continue;
    if (n_atom[r] < n && !joined_outside(n_atom[r])) terminus_[r] |= 1;
    if (c_atom[r] < n && !joined_outside(c_atom[r])) terminus_[r] |= 2;
  }
}

bool SurfaceTyper::joined_outside(std::size_t atom) {
  const std::uint32_t r = residue_[atom];
  if (!sys_.bonds.empty()) return bonded_across_[atom] != 0;
  if (sys_.positions0 && atom < sys_.positions0->size()) {
    prepare_positions();
    const auto& pos = *sys_.positions0;
    bool joined = false;
    cells_.for_each_range(pos[atom], [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e && !joined; ++k) {
        const std::uint32_t i = cells_.items()[k];
        joined = i < residue_.size() && residue_[i] != r &&
                 within_bond(pos[atom], pos[i], radius_[atom], radius_[i]);
      }
    });
    return joined;
  }
  // Neither bonds nor positions: the residue beside it in the file, of one
  // chain, an amino acid or a cap.
  const auto& chain = sys_.atoms.chain;
  auto chain_of = [&](std::size_t a) { return a < chain.size() ? chain[a] : 0u; };
  const std::string name = name_upper(sys_, atom);
  std::size_t a = atom;
  if (name == "N") {
    while (a > 0 && residue_[a - 1] == r) --a;
    if (a == 0) return false;
    --a;
  } else {
    while (a + 1 < residue_.size() && residue_[a + 1] == r) ++a;
    if (a + 1 >= residue_.size()) return false;
    ++a;
  }
  return family_[residue_[a]] != static_cast<std::uint8_t>(AminoFamily::None) &&
         chain_of(a) == chain_of(atom);
}

// The AMBER atom type where the system holds them (the coefficients are
// defined per AMBER type); else, in an amino acid, the type its residue
// and atom names give where the name alone tells another row (chain ends,
// lysine's amine, carboxylates and their protonated forms, amide oxygens,
// thiols and disulfides); else the name.
std::string SurfaceTyper::type_text(std::size_t atom, std::size_t heavy) {
  if (sys_.amber_types && atom < sys_.atoms.type.size())
    return upper_trimmed(sys_.text_or_empty(sys_.atoms.type[atom]));
  std::string name = name_upper(sys_, atom);
  prepare_residues();
  if (atom >= residue_.size()) return name;
  const std::uint32_t r = residue_[atom];
  const auto f = static_cast<AminoFamily>(family_[r]);
  if (f == AminoFamily::None || f == AminoFamily::Cap) return name;
  if (name == "N") return terminus_[r] & 1 ? "N3" : name;
  if (terminus_[r] & 2 && carboxyl_terminal_oxygen(name)) return "O2";
  switch (f) {
    case AminoFamily::Lys: return name == "NZ" ? "N3" : name;
    case AminoFamily::Asp: return name == "OD1" || name == "OD2" ? "O2" : name;
    case AminoFamily::Glu: return name == "OE1" || name == "OE2" ? "O2" : name;
    case AminoFamily::Ash: return name == "OD1" ? "O" : name == "OD2" ? "OH" : name;
    case AminoFamily::Glh: return name == "OE1" ? "O" : name == "OE2" ? "OH" : name;
    case AminoFamily::Asn: return name == "OD1" ? "O" : name;
    case AminoFamily::Gln: return name == "OE1" ? "O" : name;
    // A cysteine's SG bonded to another sulfur is a disulfide's.
    case AminoFamily::Cys: return name == "SG" ? (heavy >= 2 ? "S" : "SH") : name;
    case AminoFamily::Cyx: return name == "SG" ? "S" : name;
    default: return name;
  }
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
          push(gb_table(e.empty() ? symbol_from_name(name_upper(sys, a)) : e));
        } else {
          push(1.7);
        }
        break;
    }
  }
  return out;
}

}  // namespace sylo::engine
