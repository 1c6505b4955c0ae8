#include "sylo/core/residue_bonds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "sylo/core/ascii.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/cell_list.hpp"
#include "sylo/core/element_guess.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/water_sites.hpp"

namespace sylo::core {

namespace {

// Residue names of water models, as engines, builders and force fields'
// residue libraries write them (CHARMM's TP3M, GROMACS's HO4 and HO5). The
// one list: readers and writers ask is_water_residue_name.
constexpr std::array<std::string_view, 29> kWaterResidues = {
    "HOH", "WAT", "SOL",  "H2O", "TIP",  "TIP3", "TIP4", "TIP5",  "TIP3P", "TIP4P",
    "TIP5P", "T3P", "T4P", "T5P", "TP3", "TP4", "TP5", "TP3M", "SPC", "SPCE",
    "OPC", "OPC3", "SWM4", "SWM6", "TIP4E", "TP4E", "T4E", "HO4", "HO5"};

// A residue's heavy-atom bonds, written "A-B C-D|E": an atom named after a
// bar is another name of the one before it.
struct TemplateSpec {
  std::string_view name;
  ResidueKind kind;
  std::string_view bonds;
};

constexpr std::string_view kAminoBackbone =
    "N-CA CA-C C-O|OT1|OC1|O1 C-OXT|OT2|OC2|O2 "
    // CHARMM's caps inside the first and last residue: acetyl (CAY, CY,
    // OY), N-methylamide (NT, CAT) and amide (NT).
    "CAY-CY CY-OY CY-N C-NT NT-CAT";
constexpr std::string_view kNucleicBackbone =
    "P-OP1|O1P P-OP2|O2P P-OP3|O3P P-O5' O5'-C5' C5'-C4' C4'-O4' C4'-C3' C3'-O3' C3'-C2' "
    "C2'-C1' C1'-O4' C2'-O2'";
constexpr std::string_view kPurine =
    "C1'-N9 N9-C8 C8-N7 N7-C5 C5-C6 C6-N1 N1-C2 C2-N3 N3-C4 C4-C5 C4-N9";
constexpr std::string_view kPyrimidine = "C1'-N1 N1-C2 C2-O2 C2-N3 N3-C4 C4-C5 C5-C6 C6-N1";

constexpr std::array<TemplateSpec, 32> kSpecs = {{
    {"ALA", ResidueKind::Amino, "CA-CB"},
    {"ARG", ResidueKind::Amino, "CA-CB CB-CG CG-CD CD-NE NE-CZ CZ-NH1 CZ-NH2"},
    {"ASN", ResidueKind::Amino, "CA-CB CB-CG CG-OD1 CG-ND2"},
    {"ASP", ResidueKind::Amino, "CA-CB CB-CG CG-OD1 CG-OD2"},
    {"CYS", ResidueKind::Amino, "CA-CB CB-SG"},
    {"GLN", ResidueKind::Amino, "CA-CB CB-CG CG-CD CD-OE1 CD-NE2"},
    {"GLU", ResidueKind::Amino, "CA-CB CB-CG CG-CD CD-OE1 CD-OE2"},
    {"GLY", ResidueKind::Amino, ""},
    {"HIS", ResidueKind::Amino, "CA-CB CB-CG CG-ND1 ND1-CE1 CE1-NE2 NE2-CD2 CD2-CG"},
    {"ILE", ResidueKind::Amino, "CA-CB CB-CG1 CB-CG2 CG1-CD1|CD"},
    {"LEU", ResidueKind::Amino, "CA-CB CB-CG CG-CD1 CG-CD2"},
    {"LYS", ResidueKind::Amino, "CA-CB CB-CG CG-CD CD-CE CE-NZ"},
    {"MET", ResidueKind::Amino, "CA-CB CB-CG CG-SD SD-CE"},
    {"PHE", ResidueKind::Amino, "CA-CB CB-CG CG-CD1 CD1-CE1 CE1-CZ CZ-CE2 CE2-CD2 CD2-CG"},
    {"PRO", ResidueKind::Amino, "CA-CB CB-CG CG-CD CD-N"},
    {"SER", ResidueKind::Amino, "CA-CB CB-OG"},
    {"THR", ResidueKind::Amino, "CA-CB CB-OG1 CB-CG2"},
    {"TRP", ResidueKind::Amino,
     "CA-CB CB-CG CG-CD1 CD1-NE1 NE1-CE2 CE2-CD2 CD2-CG CE2-CZ2 CZ2-CH2 CH2-CZ3 CZ3-CE3 CE3-CD2"},
    {"TYR", ResidueKind::Amino, "CA-CB CB-CG CG-CD1 CD1-CE1 CE1-CZ CZ-CE2 CE2-CD2 CD2-CG CZ-OH"},
    {"VAL", ResidueKind::Amino, "CA-CB CB-CG1 CB-CG2"},
    {"HYP", ResidueKind::Amino, "CA-CB CB-CG CG-CD|CD2 CD-N CG-OD1"},  // GROMOS: CD2
    {"ACE", ResidueKind::Cap, "CH3|CA-C C-O"},  // GROMOS's methyl: CA
    {"NME", ResidueKind::Cap, "N-CH3|C|CA"},
    {"NHE", ResidueKind::Cap, "N"},
    {"NH2", ResidueKind::Cap, "N"},
    {"A", ResidueKind::Nucleic, "C6-N6"},
    {"G", ResidueKind::Nucleic, "C6-O6 C2-N2"},
    {"C", ResidueKind::Nucleic, "C4-N4"},
    {"U", ResidueKind::Nucleic, "C4-O4"},
    {"T", ResidueKind::Nucleic, "C4-O4 C5-C7|C5M"},
    {"HOH", ResidueKind::Water, ""},
    {"", ResidueKind::Other, ""},
}};
constexpr std::size_t kWaterTemplate = kSpecs.size() - 2;
constexpr std::size_t kNoTemplate = kSpecs.size() - 1;

// Names of the protonation states, tautomers and other spellings that share
// a residue's heavy atoms (ff14SB's, GROMACS's, GROMOS's and CHARMM's; CT3
// is CHARMM's N-methylamide as a residue of its own).
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kVariants = {{
    {"HID", "HIS"},  {"HIE", "HIS"},  {"HIP", "HIS"},  {"HSD", "HIS"},  {"HSE", "HIS"},
    {"HSP", "HIS"},  {"HISD", "HIS"}, {"HISE", "HIS"}, {"HISH", "HIS"}, {"HISA", "HIS"},
    {"HISB", "HIS"}, {"HIS1", "HIS"}, {"HIS2", "HIS"}, {"CYX", "CYS"},  {"CYM", "CYS"},
    {"CYS2", "CYS"}, {"CYSH", "CYS"}, {"LYN", "LYS"},  {"LYSH", "LYS"}, {"LSN", "LYS"},
    {"ASH", "ASP"},  {"ASPH", "ASP"}, {"ASPP", "ASP"}, {"GLH", "GLU"},  {"GLUH", "GLU"},
    {"GLUP", "GLU"}, {"ARGN", "ARG"}, {"NH3", "NHE"},  {"CYS1", "CYS"}, {"ASN1", "ASN"},
    {"CT3", "NME"}}};

struct Template {
  ResidueKind kind = ResidueKind::Other;
  std::vector<std::string> slots;  // first names
  std::unordered_map<std::string, std::uint8_t> slot_of;  // every name
  std::vector<std::pair<std::uint8_t, std::uint8_t>> bonds;
};

std::vector<Template> build_templates() {
  std::vector<Template> out(kSpecs.size());
  for (std::size_t t = 0; t < kSpecs.size(); ++t) {
    Template& T = out[t];
    T.kind = kSpecs[t].kind;
    std::string text;
    if (T.kind == ResidueKind::Amino) text = std::string(kAminoBackbone) + " ";
    if (T.kind == ResidueKind::Nucleic) {
      const bool purine = kSpecs[t].name == "A" || kSpecs[t].name == "G";
      text = std::string(kNucleicBackbone) + " " + std::string(purine ? kPurine : kPyrimidine) + " ";
    }
    text += kSpecs[t].bonds;
    auto slot = [&](std::string_view names) {
      const std::string_view first = names.substr(0, names.find('|'));
      auto it = T.slot_of.find(std::string(first));
      if (it != T.slot_of.end()) return it->second;
      const auto s = static_cast<std::uint8_t>(T.slots.size());
      T.slots.emplace_back(first);
      for (std::size_t b = 0; b <= names.size();) {
        const std::size_t e = std::min(names.find('|', b), names.size());
        T.slot_of.emplace(std::string(names.substr(b, e - b)), s);
        b = e + 1;
      }
      return s;
    };
    for (std::size_t b = 0; b < text.size();) {
      const std::size_t e = std::min(text.find(' ', b), text.size());
      const std::string_view token = std::string_view(text).substr(b, e - b);
      b = e + 1;
      if (token.empty()) continue;
      const std::size_t dash = token.find('-');
      if (dash == std::string_view::npos) {
        slot(token);
        continue;
      }
      const std::uint8_t x = slot(token.substr(0, dash));
      const std::uint8_t y = slot(token.substr(dash + 1));
      T.bonds.emplace_back(x, y);
    }
  }
  return out;
}

const std::vector<Template>& templates() {
  static const std::vector<Template> t = build_templates();
  return t;
}

std::size_t spec_index(std::string_view name) {
  for (std::size_t t = 0; t < kSpecs.size() - 1; ++t)
    if (kSpecs[t].name == name) return t;
  return kNoTemplate;
}

// The base of a nucleotide's name: DA, RA, A, A5, DA3, DAN (AMBER's ends),
// ADE (CHARMM's), DADE (GROMOS's) all read as A; none for another name.
std::optional<std::string_view> nucleic_base(std::string_view r) {
  if (r.size() == 4 && r[0] == 'D') r.remove_prefix(1);
  for (auto [full, base] : std::array<std::pair<std::string_view, std::string_view>, 5>{
           {{"ADE", "A"}, {"GUA", "G"}, {"CYT", "C"}, {"URA", "U"}, {"THY", "T"}}})
    if (r == full) return base;
  if (r.size() >= 2 && (r[0] == 'D' || r[0] == 'R')) r.remove_prefix(1);
  if (r.size() == 2 && (r[1] == '5' || r[1] == '3' || r[1] == 'N')) r.remove_suffix(1);
  if (r.size() == 1 && std::string_view("ACGTU").find(r[0]) != std::string_view::npos) return r;
  return std::nullopt;
}

std::size_t template_of(std::string_view r) {
  if (is_water_residue_name(r)) return kWaterTemplate;
  for (auto [variant, base] : kVariants)
    if (r == variant) return spec_index(base);
  if (std::size_t t = spec_index(r); t != kNoTemplate && kSpecs[t].kind != ResidueKind::Nucleic)
    return t;
  // AMBER's chain ends: NALA, CASN (of the twenty and their variants).
  if (r.size() == 4 && (r[0] == 'N' || r[0] == 'C')) {
    std::size_t t = template_of(r.substr(1));
    if (t != kNoTemplate && kSpecs[t].kind == ResidueKind::Amino) return t;
  }
  if (auto base = nucleic_base(r)) return spec_index(*base);
  return kNoTemplate;
}

std::string_view trimmed(std::string_view t) { return unicode_trim(t); }

// An atom name as the tables spell it: old PDB hydrogens' leading digits
// moved behind ("1HB" is HB1), a nucleotide's '*' as a prime.
std::string table_name(std::string_view name) {
  std::string n(trimmed(name));
  std::size_t digits = 0;
  while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
  if (digits > 0 && digits < n.size() && n[digits] == 'H')
    n = n.substr(digits) + n.substr(0, digits);
  std::replace(n.begin(), n.end(), '*', '\'');
  return n;
}

// Whether atoms i and j lie in one residue (system_residue_index's rule).
bool same_residue(const System& sys, std::size_t i, std::size_t j) {
  const AtomTable& t = sys.atoms;
  auto same = [&](const auto& col) {
    return (i < col.size() ? col[i] : 0) == (j < col.size() ? col[j] : 0);
  };
  return same(t.segid) && same(t.chain) && same(t.resid) && same(t.insertion_code) &&
         same(t.resname);
}

// Bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

constexpr std::uint8_t kNoSlot = 0xff;

// Where a hydrogen of a templated residue is bonded, as slots to try in
// turn (the first whose atom the residue holds): the backbone amide and
// amine hydrogens on N (CHARMM's HT1-HT3 on its C-terminal cap's CAT or NT
// where the residue holds one; a cap's H1-H3 on its methyl C, else on N), CHARMM's HY1-HY3 on CAY, the 5' and 3'
// terminal hydrogens of AMBER's nucleotides on O5' and O3', and any other
// on the heavy atom its name's remoteness and branch name: HB2 on CB,
// HG21 on CG2, HH11 on NH1, HO2' on O2', H61 on N6 (N before C, C before
// O: H5' is C5''s, not O5''s).
std::vector<std::uint8_t> hydrogen_partner_slots(const Template& T, std::string_view name) {
  std::vector<std::uint8_t> out;
  auto add = [&](std::string_view slot_name) {
    auto it = T.slot_of.find(std::string(slot_name));
    if (it != T.slot_of.end() && std::ranges::find(out, it->second) == out.end())
      out.push_back(it->second);
  };
  if (T.kind == ResidueKind::Cap) {
    // tleap's caps: ACE's and NME's H1-H3 on the methyl C, NHE's on N.
    if (name == "H" || name == "HN") add("N");
    for (std::string_view h : {"H1", "H2", "H3", "HN1", "HN2"})
      if (name == h) {
        add("CH3");
        add("N");
      }
    if (!out.empty()) return out;
  }
  if (T.kind == ResidueKind::Amino) {
    for (std::string_view h : {"H", "HN", "H1", "H2", "H3", "HN1", "HN2", "HN3"})
      if (name == h) add("N");
    if (name == "HT1" || name == "HT2" || name == "HT3") {
      add("CAT");
      add("NT");
      add("N");
    }
    if (name == "HY1" || name == "HY2" || name == "HY3") add("CAY");
    if (!out.empty()) return out;
  }
  if (T.kind == ResidueKind::Nucleic) {
    if (name == "H5T") add("O5'");
    if (name == "H3T") add("O3'");
    // GROMACS's HO'2 for HO2'.
    if (name.starts_with("HO'")) add("O" + std::string(name.substr(3)) + "'");
    if (name == "H51" || name == "H52" || name == "H53") add("C7");  // CHARMM's C5M
    if (!out.empty()) return out;
  }
  if (name.size() < 2) return out;
  const std::string_view rest = name.substr(1);
  for (std::size_t k = rest.size(); k >= 1; --k) {
    const std::string_view t = rest.substr(0, k);
    add(t);
    std::string named(1 + t.size(), ' ');
    t.copy(named.data() + 1, t.size());
    for (char x : {'N', 'C', 'O', 'S', 'P'}) {
      named[0] = x;
      add(named);
    }
  }
  return out;
}

// Sorted a \ b of sorted unique lists.
std::vector<Bond> minus(const std::vector<Bond>& a, const std::vector<Bond>& b) {
  std::vector<Bond> out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  std::uint32_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    std::uint32_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// One residue of the file's run (system_residue_index) as the tables read it.
struct ResidueInfo {
  std::uint32_t first = 0, end = 0;
  std::size_t tmpl = kNoTemplate;
  // Chain links: N (P) and C (O3') where the residue holds them.
  std::uint32_t head = UINT32_MAX, tail = UINT32_MAX;
  bool head_end = false, tail_end = false;  // the atoms say: a chain end
  std::uint32_t group = 0;  // the file's residue this is a copy of
};

// A distance as fractions of each cell axis: over the distance between the
// cell's sides along it (the inverse's column norm is one over that).
Vec3d fractions_of_distance(const CellMatrices& m, double distance) {
  const auto& g = m.h_inv;
  Vec3d f;
  for (int i = 0; i < 3; ++i)
    f[i] = distance * std::sqrt(g[0][i] * g[0][i] + g[1][i] * g[1][i] + g[2][i] * g[2][i]);
  return f;
}

// The nearest image in a cell that makes one; none for no box, a cell that
// is none or one thinner than a bond's reach (no molecule lies in it).
MinimumImage bond_image(const FrameBox& cell, double reach) {
  const FrameBox box = box_along_axes(cell.zero_as_none());
  if (box.is_none() || box_cell_fault(box, "cell")) return {};
  for (float v : box.values())
    if (!std::isfinite(v)) return {};
  auto m = box_cell_matrices(box);
  if (!m) return {};
  for (double f : fractions_of_distance(*m, reach))
    if (!(f < 1.0)) return {};
  auto image = MinimumImage::of(box);
  return image ? *image : MinimumImage{};
}

class ImpliedBonds {
 public:
  ImpliedBonds(const System& sys, std::span<const Float4> positions, const FrameBox& cell)
      : sys_(sys), n_(sys.n_atoms()),
        pos_(positions.size() == n_ ? positions : std::span<const Float4>{}), cell_(cell) {}

  std::vector<Bond> run() {
    symbols();
    if (!pos_.empty()) image_ = bond_image(cell_, 2.0 * max_radius_ + 0.46);
    residues();
    links();
    geometry();
    std::sort(out_.begin(), out_.end());
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return minus(out_, sys_.bonds);
  }
  // After run(): the extra sites of waters with their O (no bonds).
  const std::vector<Bond>& site_joins() const { return joins_; }
  // The chain links alone: the first that the names make and the positions
  // do not (tail, head), its tail and head linked to no other residue.
  std::optional<Bond> unlinked_chain_pair() {
    if (pos_.empty()) return std::nullopt;
    symbols();
    image_ = bond_image(cell_, 2.0 * max_radius_ + 0.46);
    residues();
    links();
    return unlinked_;
  }

 private:
  std::string_view text(const std::vector<std::uint32_t>& col, std::size_t a) const {
    return a < col.size() ? trimmed(sys_.text_or_empty(col[a])) : std::string_view{};
  }
  void add(std::uint32_t a, std::uint32_t b) {
    if (a != b) out_.emplace_back(std::min(a, b), std::max(a, b));
  }
  // Squared distance at the nearest image (differences in 32-bit floats,
  // the rest in 64-bit).
  double dist2(std::uint32_t a, std::uint32_t b) const {
    const float dx = pos_[b].x - pos_[a].x, dy = pos_[b].y - pos_[a].y, dz = pos_[b].z - pos_[a].z;
    Vec3d d{dx, dy, dz};
    if (image_.images()) d = image_.apply(d);
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  // Within bonding distance: the two covalent radii plus 0.45 Å at most.
  bool near(std::uint32_t a, std::uint32_t b) const {
    if (pos_.empty()) return false;
    const double bound = radius_[a] + radius_[b] + 0.45;
    return bound * bound >= dist2(a, b);
  }

  // Symbol classes: the elements bonds are told by, the rest, and a name
  // no table knows (an atom, bonded by distance, never taken for an ion).
  enum Sym : std::uint8_t { kH, kC, kN, kO, kS, kP, kOther, kUnknown };

  void symbols() {
    radius_.resize(n_);
    sym_.resize(n_);
    // By (element, name, residue name) id and whether the atom is its
    // residue's only one (what atom_symbol reads): files repeat a handful.
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>;
    std::map<Key, std::pair<double, Sym>> memo;
    auto id = [](const std::vector<std::uint32_t>& col, std::size_t a) {
      return a < col.size() ? col[a] : 0xffffffffu;
    };
    for (std::size_t a = 0; a < n_; ++a) {
      const bool lone = (a == 0 || !same_residue(sys_, a, a - 1)) &&
                        (a + 1 >= n_ || !same_residue(sys_, a, a + 1));
      const auto key = std::tuple{id(sys_.atoms.element, a), id(sys_.atoms.name, a),
                                  id(sys_.atoms.resname, a), lone};
      auto it = memo.find(key);
      if (it == memo.end()) {
        const std::string s = atom_symbol(sys_, a);
        Sym c = s == kUnknownElement ? kUnknown : kOther;
        for (auto [t, v] : {std::pair{"H", kH}, {"C", kC}, {"N", kN}, {"O", kO}, {"S", kS},
                            {"P", kP}})
          if (s == t) c = v;
        it = memo.emplace(key, std::pair{covalent_radius(s), c}).first;
      }
      radius_[a] = it->second.first;
      sym_[a] = it->second.second;
      max_radius_ = std::max(max_radius_, radius_[a]);
    }
    // A Drude particle, lone pair or virtual site is neither hydrogen nor
    // oxygen, though its name may read so (a water's OM): it holds no slot
    // of a residue, is no water's O and no hydrogen's partner, and by
    // distance goes to its nearest atom alone, so that it stays in the
    // molecule of the atom it sits on.
    site_.assign(n_, 0);
    for (std::size_t a = 0; a < n_; ++a)
      if (massless_site(sys_, a)) site_[a] = 1, sym_[a] = kOther;
  }
  bool hydrogen(std::size_t a) const { return sym_[a] == kH; }

  // A lone atom of an element no chain or ligand is built of (an ion):
  // its symbol, or its element text (calcium named CA), says so.
  bool ion(std::uint32_t b, std::uint32_t e) const {
    if (e - b != 1) return false;
    if (sym_[b] == kOther) return true;
    return text(sys_.atoms.element, b).size() > 1;
  }

  // Slot of a name in a template, memoised by (template, name id).
  std::uint8_t slot(std::size_t t, std::size_t a) {
    const std::uint32_t id = a < sys_.atoms.name.size() ? sys_.atoms.name[a] : 0xffffffffu;
    const std::uint64_t key = (std::uint64_t{t} << 32) | id;
    auto it = slot_memo_.find(key);
    if (it != slot_memo_.end()) return it->second;
    const Template& T = templates()[t];
    auto s = T.slot_of.find(table_name(text(sys_.atoms.name, a)));
    const std::uint8_t v = s == T.slot_of.end() ? kNoSlot : s->second;
    slot_memo_.emplace(key, v);
    return v;
  }
  const std::vector<std::uint8_t>& h_slots(std::size_t t, std::size_t a) {
    const std::uint32_t id = a < sys_.atoms.name.size() ? sys_.atoms.name[a] : 0xffffffffu;
    const std::uint64_t key = (std::uint64_t{t} << 32) | id;
    auto it = h_memo_.find(key);
    if (it == h_memo_.end())
      it = h_memo_
               .emplace(key, hydrogen_partner_slots(templates()[t],
                                                    table_name(text(sys_.atoms.name, a))))
               .first;
    return it->second;
  }

  // The atoms of one copy where the residue [b, e) is two or more copies of
  // one list of names (of two atoms or more) one after another; else all.
  std::uint32_t copy_size(std::uint32_t b, std::uint32_t e) const {
    const auto& name = sys_.atoms.name;
    if (e > name.size() || e - b < 4) return e - b;
    std::uint32_t size = 1;
    while (b + size < e && name[b + size] != name[b]) ++size;
    if (size < 2 || size == e - b || (e - b) % size != 0) return e - b;
    for (std::uint32_t a = b + size; a < e; ++a)
      if (name[a] != name[b + (a - b) % size]) return e - b;
    return size;
  }

  void residues() {
    const std::vector<std::uint32_t> residue = system_residue_index(sys_);
    open_.assign(n_, 0);
    partner_ok_.assign(n_, 1);
    std::unordered_map<std::uint32_t, std::size_t> tmpl_of_resname;
    std::vector<std::uint32_t> at;  // atom of each slot in the residue
    std::vector<std::uint8_t> n_hydrogens;
    std::uint32_t group = 0;
    for (std::uint32_t b = 0, e = 0; b < n_; b = e) {
      for (e = b + 1; e < n_ && residue[e] == residue[b];) ++e;
      ResidueInfo R;
      R.first = b;
      R.end = e;
      const std::uint32_t res_id = b < sys_.atoms.resname.size() ? sys_.atoms.resname[b] : 0;
      auto it = tmpl_of_resname.find(res_id);
      if (it == tmpl_of_resname.end())
        it = tmpl_of_resname
                 .emplace(res_id, template_of(ascii_upper(text(sys_.atoms.resname, b))))
                 .first;
      R.tmpl = it->second;
      R.group = group++;
      if (R.tmpl == kWaterTemplate) {
        water(b, e);
        residues_.push_back(R);
        continue;
      }
      // Each copy of a residue that several copies share (a structure's
      // copies merged by residue number, as gemmi writes a tiled box) is
      // read as a residue of its own.
      const std::uint32_t size = copy_size(b, e);
      for (std::uint32_t c = b; c < e; c += size) {
        R.first = c;
        R.end = c + size;
        if (R.tmpl == kNoTemplate) {
          // An ion is bonded only where the file lists it.
          const bool lone = ion(c, c + size);
          for (std::uint32_t a = c; a < c + size; ++a) {
            open_[a] = !lone;
            partner_ok_[a] = !lone;
          }
        } else {
          templated(R, at, n_hydrogens);
        }
        residues_.push_back(R);
      }
    }
    for (std::uint32_t a = 0; a < n_; ++a)
      if (site_[a]) partner_ok_[a] = 0;
  }

  // A water residue: a lone O takes every H; several waters are split by
  // the shared rule (water_sites.hpp): their layout, else, where positions
  // are given, each H with its nearest O within a water's reach, at most two
  // to an O.
  void water(std::uint32_t b, std::uint32_t e) {
    std::vector<std::uint32_t>& oxygens = oxygens_;
    oxygens.clear();
    std::vector<std::uint8_t>& site = water_site_;
    site.assign(e - b, 0);
    for (std::uint32_t a = b; a < e; ++a) {
      partner_ok_[a] = 0;
      site[a - b] = water_site_atom(sys_, a);  // a massless_site too
      if (sym_[a] == kO && !site[a - b]) oxygens.push_back(a);
    }
    if (oxygens.empty()) return;
    // An extra site (TIP4P's MW, TIP5P's lone pairs) is its water's
    // without a bond; an H is bonded to its O.
    auto take = [&](std::uint32_t a, std::uint32_t o) {
      if (hydrogen(a) && !site[a - b]) add(a, o);
      else joins_.emplace_back(std::min(a, o), std::max(a, o));
    };
    if (oxygens.size() == 1) {
      for (std::uint32_t a = b; a < e; ++a)
        if (a != oxygens[0]) take(a, oxygens[0]);
      return;
    }
    // A site is what weighs nothing, or, without masses, any atom but an O or H.
    std::vector<WaterPart> parts;
    parts.reserve(e - b);
    for (std::uint32_t a = b; a < e; ++a)
      parts.push_back(site[a - b]     ? WaterPart::Site
                      : sym_[a] == kO ? WaterPart::Oxygen
                      : hydrogen(a) ? WaterPart::Hydrogen
                      : a >= sys_.atoms.mass.size() || sys_.atoms.mass[a] == 0.0f
                          ? WaterPart::Site
                          : WaterPart::Other);
    if (const auto laid = water_layout(parts)) {
      for (std::uint32_t a = b; a < e; ++a)
        if (parts[a - b] != WaterPart::Oxygen && (*laid)[a - b] != kNoWaterOxygen)
          take(a, b + (*laid)[a - b]);
      return;
    }
    if (pos_.empty()) return;
    // By position, at the nearest image of the cell: each H and site with
    // its nearest O, found in a grid of them where they are many.
    std::vector<WaterContact> contacts;
    for (std::uint32_t a = b; a < e; ++a) {
      if (parts[a - b] != WaterPart::Hydrogen && parts[a - b] != WaterPart::Site) continue;
      auto consider = [&](std::uint32_t o) {
        const double d2 = dist2(a, o);
        if (d2 <= kWaterReach * kWaterReach) contacts.push_back({d2, a - b, o - b});
      };
      if (oxygens.size() > 16) {
        if (!oxygen_grid_)
          oxygen_grid_.emplace(pos_, oxygens, image_.images() ? &cell_ : nullptr,
                               kWaterReach + 0.01);
        oxygen_grid_->for_each(pos_[a], consider);
      } else {
        for (std::uint32_t o : oxygens) consider(o);
      }
    }
    oxygen_grid_.reset();
    const std::vector<std::uint32_t> pair = water_pairs(parts, std::move(contacts));
    for (std::uint32_t a = b; a < e; ++a)
      if (parts[a - b] != WaterPart::Oxygen && pair[a - b] != kNoWaterOxygen)
        take(a, b + pair[a - b]);
  }

  // The name the ribose's 2'-hydroxyl hydrogen goes by where that name
  // alone would put it on C2': CHARMM's H2' (beside C2''s H2''), GROMACS
  // charmm27's H2'1 (beside H2'2) and GROMOS's united-atom H2' (no H1', no
  // HO2'); none elsewhere (H2' and H2'1 are C2''s, as AMBER names them).
  std::string_view ribose_hydroxyl(const ResidueInfo& R, const std::vector<std::uint32_t>& at,
                                   const Template& T) const {
    const auto o2 = T.slot_of.find("O2'");
    if (o2 == T.slot_of.end() || at[o2->second] == UINT32_MAX) return {};
    bool h2pp = false, h22 = false, h2 = false, other = false;
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (!hydrogen(a)) continue;
      const std::string n = table_name(text(sys_.atoms.name, a));
      h2pp = h2pp || n == "H2''";
      h22 = h22 || n == "H2'2";
      h2 = h2 || n == "H2'";
      other = other || n == "H1'" || n == "HO2'" || n == "HO'2" || n == "H2'1";
    }
    if (h2pp) return "H2'";
    if (h22) return "H2'1";
    return h2 && !other ? "H2'" : "";
  }

  void templated(ResidueInfo& R, std::vector<std::uint32_t>& at,
                 std::vector<std::uint8_t>& n_hydrogens) {
    const Template& T = templates()[R.tmpl];
    at.assign(T.slots.size(), UINT32_MAX);
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (hydrogen(a)) continue;
      const std::uint8_t s = site_[a] ? kNoSlot : slot(R.tmpl, a);
      if (s == kNoSlot || at[s] != UINT32_MAX) {
        open_[a] = 1;  // a name the table does not know, or met twice
        continue;
      }
      at[s] = a;
    }
    for (auto [x, y] : T.bonds)
      if (at[x] != UINT32_MAX && at[y] != UINT32_MAX) add(at[x], at[y]);
    n_hydrogens.assign(T.slots.size(), 0);
    const std::string_view hydroxyl =
        T.kind == ResidueKind::Nucleic ? ribose_hydroxyl(R, at, T) : std::string_view{};
    for (std::uint32_t a = R.first; a < R.end; ++a) {
      if (!hydrogen(a)) continue;
      std::uint8_t to = kNoSlot;
      for (std::uint8_t s : h_slots(R.tmpl, a))
        if (at[s] != UINT32_MAX) {
          to = s;
          break;
        }
      if (!hydroxyl.empty() && table_name(text(sys_.atoms.name, a)) == hydroxyl)
        to = T.slot_of.at("O2'");
      if (to == kNoSlot) {
        open_[a] = 1;
        continue;
      }
      add(a, at[to]);
      ++n_hydrogens[to];
    }
    auto slot_atom = [&](std::string_view name) {
      auto it = T.slot_of.find(std::string(name));
      return it == T.slot_of.end() ? UINT32_MAX : at[it->second];
    };
    auto slot_hydrogens = [&](std::string_view name) {
      auto it = T.slot_of.find(std::string(name));
      return it == T.slot_of.end() ? 0 : n_hydrogens[it->second];
    };
    const std::string_view res = kSpecs[R.tmpl].name;
    if (T.kind == ResidueKind::Amino || T.kind == ResidueKind::Cap) {
      if (res != "ACE") R.head = slot_atom("N");
      if (res != "NME" && res != "NHE" && res != "NH2") R.tail = slot_atom("C");
      // An amine (two or three hydrogens on N) starts a chain; a second
      // terminal O on C, or CHARMM's C-terminal cap, ends one.
      R.head_end = T.kind == ResidueKind::Amino &&
                   (slot_hydrogens("N") >= 2 || slot_atom("CY") != UINT32_MAX);
      R.tail_end = slot_atom("OXT") != UINT32_MAX || slot_atom("NT") != UINT32_MAX;
      if (res == "CYS") sulfurs_.push_back(slot_atom("SG"));
    } else if (T.kind == ResidueKind::Nucleic) {
      R.head = slot_atom("P");
      R.tail = slot_atom("O3'");
      R.head_end = slot_hydrogens("O5'") > 0;
      R.tail_end = slot_hydrogens("O3'") > 0;
    }
  }

  std::string_view chain_key(const std::vector<std::uint32_t>& col, std::uint32_t a) const {
    return text(col, a);
  }

  // Residues of a chain: the tail of one to the head of the next, unless a
  // TER record lies between or the atoms say an end. Where the atoms have
  // positions, only within bonding distance (a chain's pieces either side
  // of a missing loop, or a mask's residues, are apart), first those next
  // to each other in the file (of one chain or across a change of chain or
  // segment), then each tail left unlinked to the nearest head left unlinked
  // of its chain and segment, wherever that residue stands in the file (a
  // file whose residues are out of order). Without positions, by file order
  // and the names alone, never across a change of chain or segment. The
  // copies of a residue link to those of the next within bonding distance;
  // without positions, copy to copy where both residues hold as many.
  void links() {
    const std::size_t n = residues_.size();
    tail_linked_.assign(n, 0);
    head_linked_.assign(n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> apart;  // names link them, distance not
    auto group_end = [&](std::size_t k) {
      while (++k < n && residues_[k].group == residues_[k - 1].group) {
      }
      return k;
    };
    for (std::size_t g = 0, h = group_end(0); h < n;) {
      const std::size_t next = group_end(h);
      // Copies share their residue's name: a residue no table names links none.
      if (residues_[g].tmpl != kNoTemplate && residues_[h].tmpl != kNoTemplate)
        for (std::size_t a = g; a < h; ++a)
          for (std::size_t b = h; b < next; ++b) {
            const bool copies = h - g == next - h && a - g == b - h;
            if (!linkable(a, b) || (pos_.empty() && !copies)) continue;
            const ResidueInfo &A = residues_[a], &B = residues_[b];
            if (pos_.empty() ? same_chain(A, B) : near(A.tail, B.head)) {
              add(A.tail, B.head);
              tail_linked_[a] = head_linked_[b] = 1;
            } else if (copies && same_chain(A, B)) {
              apart.emplace_back(a, b);
            }
          }
      g = h;
      h = next;
    }
    if (pos_.empty()) return;
    link_out_of_order();
    for (auto [a, b] : apart)
      if (!tail_linked_[a] && !head_linked_[b]) {
        unlinked_ = Bond{residues_[a].tail, residues_[b].head};
        break;
      }
  }

  // Whether the tail of residue a may link to the head of residue b: amino
  // acids (and caps) or nucleotides both, each holding its end, neither
  // said an end, and no TER record after a.
  bool linkable(std::size_t a, std::size_t b) const {
    const ResidueInfo &A = residues_[a], &B = residues_[b];
    if (A.tmpl == kNoTemplate || B.tmpl == kNoTemplate) return false;
    const ResidueKind ka = kSpecs[A.tmpl].kind, kb = kSpecs[B.tmpl].kind;
    const bool amino = (ka == ResidueKind::Amino || ka == ResidueKind::Cap) &&
                       (kb == ResidueKind::Amino || kb == ResidueKind::Cap);
    const bool nucleic = ka == ResidueKind::Nucleic && kb == ResidueKind::Nucleic;
    if (!(amino || nucleic) || A.tail == UINT32_MAX || B.head == UINT32_MAX) return false;
    if (A.tail_end || B.head_end) return false;
    return !ter_after(A);
  }
  bool ter_after(const ResidueInfo& R) const {
    return std::binary_search(sys_.ter_after.begin(), sys_.ter_after.end(), R.end - 1);
  }
  bool same_chain(const ResidueInfo& A, const ResidueInfo& B) const {
    return chain_key(sys_.atoms.chain, A.first) == chain_key(sys_.atoms.chain, B.first) &&
           chain_key(sys_.atoms.segid, A.first) == chain_key(sys_.atoms.segid, B.first);
  }

  // The tails no residue next in the file took, each to the nearest head
  // within bonding distance (at the nearest image) that none took, of its
  // chain and segment, found in a grid of those heads; nearest pairs first,
  // one head to a tail. A head just after a TER record starts a chain.
  void link_out_of_order() {
    const std::size_t n = residues_.size();
    std::vector<std::size_t> tails;
    std::vector<std::uint32_t> heads;
    std::unordered_map<std::uint32_t, std::size_t> residue_of_head;
    double tail_radius = 0.0, head_radius = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      const ResidueInfo& R = residues_[r];
      if (R.tmpl == kNoTemplate) continue;
      const ResidueKind k = kSpecs[R.tmpl].kind;
      if (k != ResidueKind::Amino && k != ResidueKind::Cap && k != ResidueKind::Nucleic) continue;
      if (!tail_linked_[r] && R.tail != UINT32_MAX && !R.tail_end && !ter_after(R)) {
        tails.push_back(r);
        tail_radius = std::max(tail_radius, radius_[R.tail]);
      }
      const bool after_ter = r > 0 && residues_[r - 1].end == R.first && ter_after(residues_[r - 1]);
      if (!head_linked_[r] && R.head != UINT32_MAX && !R.head_end && !after_ter) {
        heads.push_back(R.head);
        residue_of_head.emplace(R.head, r);
        head_radius = std::max(head_radius, radius_[R.head]);
      }
    }
    if (tails.empty() || heads.empty()) return;
    const Reach reach(pos_, heads, image_.images() ? &cell_ : nullptr,
                      tail_radius + head_radius + 0.45 + 0.01);
    struct Candidate {
      double d2;
      std::size_t a, b;
      bool operator<(const Candidate& o) const {
        return std::tie(d2, a, b) < std::tie(o.d2, o.a, o.b);
      }
    };
    std::vector<Candidate> found;
    for (std::size_t a : tails) {
      const ResidueInfo& A = residues_[a];
      reach.for_each(pos_[A.tail], [&](std::uint32_t head) {
        const std::size_t b = residue_of_head.at(head);
        if (b == a || !linkable(a, b) || !same_chain(A, residues_[b]) || !near(A.tail, head))
          return;
        found.push_back({dist2(A.tail, head), a, b});
      });
    }
    std::sort(found.begin(), found.end());
    for (const Candidate& c : found) {
      if (tail_linked_[c.a] || head_linked_[c.b]) continue;
      add(residues_[c.a].tail, residues_[c.b].head);
      tail_linked_[c.a] = head_linked_[c.b] = 1;
    }
  }

  // Distances: the atoms no table names (a ligand's, a residue's of another
  // name, a name a residue does not know) with every heavy atom of a chain
  // or ligand within bonding distance (a hydrogen with the nearest one
  // alone), and the disulfides of cysteines.
  void geometry() {
    if (pos_.empty()) return;
    const bool any_open = std::ranges::any_of(open_, [](std::uint8_t o) { return o != 0; });
    if (!any_open && sulfurs_.size() < 2) return;
    std::vector<std::uint32_t> index;
    double rmax = 0.0;
    for (std::uint32_t a = 0; a < n_; ++a)
      if (partner_ok_[a] && !hydrogen(a)) {
        index.push_back(a);
        rmax = std::max(rmax, radius_[a]);
      }
    if (index.empty()) return;
    double rquery = covalent_radius("H");
    for (std::uint32_t a = 0; a < n_; ++a)
      if (open_[a]) rquery = std::max(rquery, radius_[a]);
    // Padded so that the inclusive bound is never cut by the search radius.
    const Reach reach(pos_, index, image_.images() ? &cell_ : nullptr,
                      rmax + std::max(rmax, rquery) + 0.45 + 0.01);
    for (std::uint32_t a = 0; a < n_; ++a) {
      if (!open_[a]) continue;
      std::uint32_t best = UINT32_MAX;
      double best_d2 = std::numeric_limits<double>::infinity();
      reach.for_each(pos_[a], [&](std::uint32_t i) {
        if (i == a || !near(a, i)) return;
        if (!hydrogen(a) && !site_[a]) {
          add(a, i);
          return;
        }
        const double d2 = dist2(a, i);
        if (d2 < best_d2 || (d2 == best_d2 && i < best)) best_d2 = d2, best = i;
      });
      if ((hydrogen(a) || site_[a]) && best != UINT32_MAX) add(a, best);
    }
    // A thiol's SG (one that carries a hydrogen, listed, named or by
    // distance) is no disulfide's.
    std::vector<std::uint8_t> sulfur(n_, 0);
    for (std::uint32_t s : sulfurs_)
      if (s != UINT32_MAX) sulfur[s] = 1;
    const std::vector<Bond>& listed = sys_.bonds;
    for (const std::vector<Bond>* list : {&std::as_const(out_), &listed})
      for (const auto& [a, b] : *list)
        if (a < n_ && b < n_ && (sulfur[a] || sulfur[b]) && (hydrogen(a) || hydrogen(b)))
          sulfur[a] = sulfur[b] = 0;
    for (std::uint32_t s : sulfurs_) {
      if (s == UINT32_MAX || !sulfur[s]) continue;
      reach.for_each(pos_[s], [&](std::uint32_t i) {
        if (i != s && sulfur[i] && near(s, i)) add(s, i);
      });
    }
  }

  // The atoms of `index` in a grid, found around a point. In a cell, every
  // point is taken into the cell, and those within the cutoff of a face
  // have their images beyond it too, so that a query finds each atom within
  // the cutoff at its nearest image (the cell is more than a cutoff thick).
  class Reach {
   public:
    Reach(std::span<const Float4> pos, std::span<const std::uint32_t> index,
          const FrameBox* cell, double cutoff) {
      if (cell) {
        if (auto m = box_cell_matrices(box_along_axes(*cell))) cell_ = *m;
      }
      if (!cell_) {
        cells_.build(pos, index, {0.0f, 0.0f, 0.0f}, static_cast<float>(cutoff));
        atom_.assign(index.begin(), index.end());
        return;
      }
      const Vec3d reach = fractions_of_distance(*cell_, cutoff);
      for (std::uint32_t a : index) {
        if (!finite(pos[a])) continue;  // no finite distance reaches it
        const Vec3d f = inside(pos[a]);
        int lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
          lo[i] = f[i] > 1.0 - reach[i] ? -1 : 0;
          hi[i] = f[i] < reach[i] ? 1 : 0;
        }
        for (int x = lo[0]; x <= hi[0]; ++x)
          for (int y = lo[1]; y <= hi[1]; ++y)
            for (int z = lo[2]; z <= hi[2]; ++z) {
              points_.push_back(place({f[0] + x, f[1] + y, f[2] + z}));
              atom_.push_back(a);
            }
      }
      std::vector<std::uint32_t> all(points_.size());
      for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::uint32_t>(k);
      cells_.build(points_, all, {0.0f, 0.0f, 0.0f}, static_cast<float>(cutoff));
    }

    // Calls f(atom) for every atom within the cutoff of p (and maybe more;
    // an atom may come more than once).
    template <class F>
    void for_each(const Float4& p, F&& f) const {
      if (!finite(p)) return;
      const Float4 q = cell_ ? place(inside(p)) : p;
      cells_.for_each_range(q, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) f(atom_[cells_.items()[k]]);
      });
    }

   private:
    static bool finite(const Float4& p) {
      return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    }
    // Fractions of p in the cell, each in [0, 1).
    Vec3d inside(const Float4& p) const {
      const auto& g = cell_->h_inv;
      Vec3d f;
      for (int i = 0; i < 3; ++i) {
        f[i] = double(p.x) * g[0][i] + double(p.y) * g[1][i] + double(p.z) * g[2][i];
        f[i] -= std::floor(f[i]);
        if (!(f[i] < 1.0)) f[i] = 0.0;
      }
      return f;
    }
    Float4 place(const Vec3d& f) const {
      const auto& h = cell_->h;
      Float4 r{0.0f, 0.0f, 0.0f, 1.0f};
      r.x = static_cast<float>(f[0] * h[0][0] + f[1] * h[1][0] + f[2] * h[2][0]);
      r.y = static_cast<float>(f[0] * h[0][1] + f[1] * h[1][1] + f[2] * h[2][1]);
      r.z = static_cast<float>(f[0] * h[0][2] + f[1] * h[1][2] + f[2] * h[2][2]);
      return r;
    }

    std::optional<CellMatrices> cell_;
    CellList cells_;
    std::vector<Float4> points_;
    std::vector<std::uint32_t> atom_;  // of each point
  };

  const System& sys_;
  const std::size_t n_;
  const std::span<const Float4> pos_;
  const FrameBox cell_;
  MinimumImage image_;  // none without a cell
  double max_radius_ = 0.0;
  std::vector<double> radius_;
  std::vector<Sym> sym_;
  std::vector<std::uint8_t> open_;        // bonded by distance
  std::vector<std::uint8_t> partner_ok_;  // may be bonded by distance (not water, not an ion)
  std::vector<std::uint8_t> site_;        // of no element and no mass
  std::vector<ResidueInfo> residues_;
  std::vector<std::uint8_t> tail_linked_, head_linked_;  // of each residue
  std::optional<Bond> unlinked_;  // the first link the names make and distance does not
  std::vector<std::uint32_t> sulfurs_;  // cysteines' SG
  std::vector<std::uint32_t> oxygens_;  // scratch: a water residue's
  std::vector<std::uint8_t> water_site_;  // scratch: its sites
  std::optional<Reach> oxygen_grid_;     // scratch: of those oxygens
  std::unordered_map<std::uint64_t, std::uint8_t> slot_memo_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> h_memo_;
  std::vector<Bond> out_;
  std::vector<Bond> joins_;
};

}  // namespace

bool is_water_residue_name(std::string_view resname) {
  return std::ranges::find(kWaterResidues, resname) != kWaterResidues.end();
}

bool residue_table_names(std::string_view resname, std::string_view atom_name) {
  const std::size_t t = template_of(resname);
  if (t == kWaterTemplate || t == kNoTemplate) return false;
  return templates()[t].slot_of.contains(table_name(atom_name));
}

bool residue_names_one_atom(std::string_view resname, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::size_t t = template_of(resname);
  if (t == kWaterTemplate) {
    constexpr std::string_view kOxygen[] = {"O", "OW", "OH2"};
    return std::ranges::find(kOxygen, a) != std::end(kOxygen) &&
           std::ranges::find(kOxygen, b) != std::end(kOxygen);
  }
  if (t == kNoTemplate) return false;
  const auto& slots = templates()[t].slot_of;
  const auto x = slots.find(table_name(a)), y = slots.find(table_name(b));
  return x != slots.end() && y != slots.end() && x->second == y->second;
}

ResidueKind residue_kind_of(std::string_view resname) {
  return kSpecs[template_of(resname)].kind;
}

std::string atom_symbol(const System& sys, std::size_t atom) {
  std::string e = system_atom_element_upper(sys, atom);
  if (e.size() == 1 && std::string_view("CHNOPS").find(e[0]) != std::string_view::npos) return e;
  if (auto known = element_lookup_symbol(e)) return *known == "D" ? "H" : ascii_upper(*known);
  auto text = [&](const std::vector<std::uint32_t>& col) {
    return atom < col.size() ? trimmed(sys.text_or_empty(col[atom])) : std::string_view{};
  };
  const std::string_view name = text(sys.atoms.name);
  if (name.empty()) return {};
  const bool lone = (atom == 0 || !same_residue(sys, atom, atom - 1)) &&
                    (atom + 1 >= sys.n_atoms() || !same_residue(sys, atom, atom + 1));
  const auto guess = guess_element(name, text(sys.atoms.resname), lone);
  // A name without a letter: its first character stands for itself.
  if (!guess)
    return ascii_upper(name.substr(0, std::min(name.size(), utf8_length(static_cast<unsigned char>(name[0])))));
  return ascii_upper(*guess);
}

double covalent_radius(std::string_view s) { return covalent_radius_of_element(s).value_or(0.77); }

bool system_bonds_complete(const System& sys) { return !sys.bonds.empty() && !sys.bonds_partial; }

FrameBox system_positions0_box(const System& sys) {
  if (!sys.positions0_cell) return FrameBox::none();
  return FrameBox::triclinic(*sys.positions0_cell);
}

std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions,
                                       const FrameBox& cell) {
  if (system_bonds_complete(sys)) return {};
  return ImpliedBonds(sys, positions, cell).run();
}

std::vector<Bond> system_implied_bonds(const System& sys, std::span<const Float4> positions) {
  return system_implied_bonds(sys, positions, system_positions0_box(sys));
}

std::optional<Bond> system_unlinked_chain_pair(const System& sys,
                                               std::span<const Float4> positions,
                                               const FrameBox& cell) {
  if (system_bonds_complete(sys)) return std::nullopt;
  return ImpliedBonds(sys, positions, cell).unlinked_chain_pair();
}

std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions) {
  return system_all_bonds(sys, positions, system_positions0_box(sys));
}

std::vector<Bond> system_all_bonds(const System& sys, std::span<const Float4> positions,
                                   const FrameBox& cell) {
  std::vector<Bond> implied = system_implied_bonds(sys, positions, cell);
  std::vector<Bond> out;
  out.reserve(sys.bonds.size() + implied.size());
  std::merge(sys.bonds.begin(), sys.bonds.end(), implied.begin(), implied.end(),
             std::back_inserter(out));
  return out;
}

std::vector<std::uint32_t> system_implied_molecules(const System& sys,
                                                   std::span<const Float4> positions,
                                                   const FrameBox& cell) {
  // Every bond listed: no other is implied, but a water's extra sites
  // (unbonded, as GROMACS, OpenMM and CHARMM topologies list them) still
  // go with their O.
  const bool complete = system_bonds_complete(sys);
  ImpliedBonds implied(sys, positions, cell);
  std::vector<Bond> all = implied.run();
  if (complete) all.clear();
  all.insert(all.end(), sys.bonds.begin(), sys.bonds.end());
  all.insert(all.end(), implied.site_joins().begin(), implied.site_joins().end());
  // Beads as read (no element, no mass: a coarse-grained residue's) that no
  // bond joins go with the other such beads of their residue: neither names
  // nor covalent distances bond beads, and a coarse-grained residue is one
  // molecule.
  const std::size_t n = sys.n_atoms();
  std::vector<std::uint8_t> bonded(n, 0);
  for (auto [i, j] : all)
    if (i < n && j < n) bonded[i] = bonded[j] = 1;
  const std::vector<std::uint32_t> residue = system_residue_index(sys);
  std::unordered_map<std::uint32_t, std::uint32_t> first_bead;
  for (std::uint32_t k = 0; k < n; ++k)
    if (!bonded[k] && massless_site(sys, k)) {
      const auto [at, fresh] = first_bead.try_emplace(residue[k], k);
      if (!fresh) all.emplace_back(at->second, k);
    }
  return bond_components(n, all);
}

std::vector<std::uint32_t> system_implied_molecules(const System& sys,
                                                   std::span<const Float4> positions) {
  return system_implied_molecules(sys, positions, system_positions0_box(sys));
}

std::vector<std::uint32_t> bond_components(std::size_t n, std::span<const Bond> bonds) {
  std::vector<std::uint32_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = static_cast<std::uint32_t>(k);
  for (auto [i, j] : bonds) {
    if (i >= n || j >= n) continue;
    std::uint32_t ri = find_root(parent, i), rj = find_root(parent, j);
    if (ri != rj) parent[rj] = ri;
  }
  std::vector<std::uint32_t> id_of_root(n, 0);
  std::vector<std::uint32_t> ids(n);
  std::uint32_t next = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t r = find_root(parent, static_cast<std::uint32_t>(k));
    if (id_of_root[r] == 0) id_of_root[r] = next++;
    ids[k] = id_of_root[r];
  }
  return ids;
}

bool massless_site(const System& sys, std::size_t atom) {
  return atom < sys.atoms.mass.size() && sys.atoms.mass[atom] == 0.0f &&
         atom < sys.atoms.element.size() &&
         trimmed(sys.text_or_empty(sys.atoms.element[atom])).empty();
}

BondAdjacency bond_adjacency(std::size_t n, std::span<const Bond> bonds) {
  BondAdjacency g;
  g.offsets.assign(n + 1, 0);
  for (auto [i, j] : bonds)
    if (i < n && j < n) ++g.offsets[i + 1], ++g.offsets[j + 1];
  for (std::size_t k = 0; k < n; ++k) g.offsets[k + 1] += g.offsets[k];
  g.partners.assign(g.offsets[n], 0);
  std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (auto [i, j] : bonds)
    if (i < n && j < n) {
      g.partners[fill[i]++] = j;
      g.partners[fill[j]++] = i;
    }
  return g;
}

}  // namespace sylo::core
