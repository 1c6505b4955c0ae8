#include "sylo/core/residue_names.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sylo/core/ascii.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view upper) noexcept {
  return std::ranges::find(names, upper) != names.end();
}

// A name trimmed and upper-cased, for the lists below (all upper case).
std::string folded(std::string_view text) { return ascii_upper(unicode_trim(text)); }

// The massless extra sites of four- and five-site water models under the
// names engines and force fields give them: TIP4P's M site (GROMACS's MW,
// AMBER's EPW, CHARMM's OM, OpenMM's M) and TIP5P's lone pairs.
constexpr std::array<std::string_view, 5> kWaterSites = {"MW", "EPW", "OM", "M", "LP"};
constexpr std::array<std::string_view, 6> kLonePairSites = {"M1",  "M2",  "LP1",
                                                            "LP2", "EP1", "EP2"};

// Residues of one ion: their element's name, CHARMM's and AMBER's names
// and those with their charge.
constexpr std::array<std::string_view, 32> kLoneIonResidues = {
    "NA",   "CL",   "K",   "MG",  "CA",  "ZN",  "LI",  "CS",  "RB",  "F",    "BR",
    "I",    "SOD",  "CLA", "POT", "CAL", "CES", "LIT", "ZN2", "ION", "NA+",  "CL-",
    "K+",   "MG2+", "CA2+", "ZN2+", "LI+", "CS+", "RB+", "F-", "BR-", "I-"};

// CHARMM and AMBER ion names that do not spell their element.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kIonNames = {{
    {"SOD", "Na"}, {"POT", "K"}, {"CLA", "Cl"}, {"CAL", "Ca"},
    {"CES", "Cs"}, {"LIT", "Li"}, {"ZN2", "Zn"}, {"MG", "Mg"},
}};

// Residues of proteins, where a lone atom is never an ion (C-alpha traces
// keep their carbons).
constexpr std::array<std::string_view, 96> kAminoAcidResidues = {
    // amino acids
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET",
    "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL", "MSE",
    // protonation and bridge states: AMBER, CHARMM, GROMACS/GROMOS
    "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "CYX", "CYM", "ASH", "GLH", "LYN", "ASPP", "GLUP",
    "HISD", "HISE", "HISH", "HISA", "HISB", "HIS1", "HIS2", "LYSH", "LYSN", "ARGN", "ASPH",
    "GLUH", "CYSH", "CYS1", "CYS2",
    // common modified residues of the PDB archive
    "SEP", "TPO", "PTR", "HYP", "NLE", "NVA", "ORN", "ABA", "AIB", "SAR", "MLY", "M3L", "ALY",
    "KCX", "LLP", "CSO", "CSD", "CME", "OCS", "CAS", "CGU", "PCA", "FME", "TYS", "HIC", "MLE",
    "MVA", "DAL", "DAR", "DAS", "DCY", "DGL", "DGN", "DHI", "DIL", "DLE", "DLY", "DPN", "DPR",
    "DSG", "DSN", "DTH", "DTR", "DTY", "DVA"};
// Nucleotides: PDB, CHARMM, AMBER with their 5'/3' terminal and free forms,
// and common modified bases (nucleotide traces keep their atoms).
constexpr std::array<std::string_view, 62> kNucleicResidues = {
    "A", "C", "G", "U", "T", "I", "DA", "DC", "DG", "DT", "DU", "DI", "RA", "RC", "RG", "RU",
    "ADE", "CYT", "GUA", "THY", "URA", "DA5", "DA3", "DAN", "DC5", "DC3", "DCN", "DG5", "DG3",
    "DT5", "DT3", "DTN", "RA5", "RA3", "RAN", "RC5", "RC3", "RCN", "RG5", "RG3", "RGN", "RU5",
    "RU3", "RUN", "A5", "A3", "C5", "C3", "G5", "G3", "U5", "U3", "PSU", "5MC", "5MU", "1MA",
    "2MG", "M2G", "7MG", "OMC", "OMG", "H2U"};

// Protein residue names as force fields give them: the standard residues,
// AMBER's protonation and disulfide states (HID/HIE/HIP, CYX/CYM, ASH, GLH,
// LYN), CHARMM's histidines (HSD/HSE/HSP), GROMOS and OPLS names (HISA, LYSH,
// CYS1 ...), AMBER's N- and C-terminal forms (NALA, CALA ...) and the ACE/NME
// caps. The names are MDAnalysis's protein residue list (MDAnalysis 2.11), so
// `protein` selects what it selects; sorted, for the binary search.
constexpr std::array<std::string_view, 104> kProteinResidues = {
    "ACE", "ALA", "ALAD", "ARG", "ARGN", "ASF", "ASH", "ASN", "ASN1", "ASP", "ASPH", "CALA", "CARG",
    "CASF", "CASN", "CASP", "CCYS", "CCYX", "CGLN", "CGLU", "CGLY", "CHID", "CHIE", "CHIP", "CILE",
    "CLEU", "CLYS", "CME", "CMET", "CPHE", "CPRO", "CSER", "CTHR", "CTRP", "CTYR", "CVAL", "CYM",
    "CYS", "CYS1", "CYS2", "CYSH", "CYX", "DAB", "GLH", "GLN", "GLU", "GLUH", "GLY", "HID", "HIE",
    "HIP", "HIS", "HIS1", "HIS2", "HISA", "HISB", "HISD", "HISE", "HISH", "HSD", "HSE", "HSP",
    "HYP", "ILE", "LEU", "LYN", "LYS", "LYSH", "MET", "MSE", "NALA", "NARG", "NASN", "NASP", "NCYS",
    "NCYX", "NGLN", "NGLU", "NGLY", "NHID", "NHIE", "NHIP", "NILE", "NLEU", "NLYS", "NME", "NMET",
    "NPHE", "NPRO", "NSER", "NTHR", "NTRP", "NTYR", "NVAL", "ORN", "PGLU", "PHE", "PRO", "QLN",
    "SER", "THR", "TRP", "TYR", "VAL"};
static_assert(std::ranges::is_sorted(kProteinResidues));

// Residue names of water models, as engines, builders and force fields'
// residue libraries write them (CHARMM's TP3M, GROMACS's HO4 and HO5).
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
static_assert(kWaterResidueTemplate == kSpecs.size() - 2 &&
              kNoResidueTemplate == kSpecs.size() - 1);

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

std::vector<ResidueTemplate> build_templates() {
  std::vector<ResidueTemplate> out(kSpecs.size());
  for (std::size_t t = 0; t < kSpecs.size(); ++t) {
    ResidueTemplate& T = out[t];
    T.kind = kSpecs[t].kind;
    T.name = kSpecs[t].name;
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

const std::vector<ResidueTemplate>& template_table() {
  static const std::vector<ResidueTemplate> t = build_templates();
  return t;
}

std::size_t spec_index(std::string_view name) {
  for (std::size_t t = 0; t < kSpecs.size() - 1; ++t)
    if (kSpecs[t].name == name) return t;
  return kNoResidueTemplate;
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

// Of a trimmed, upper-case name.
std::size_t template_of(std::string_view r) {
  if (listed(kWaterResidues, r)) return kWaterResidueTemplate;
  for (auto [variant, base] : kVariants)
    if (r == variant) return spec_index(base);
  if (std::size_t t = spec_index(r); t != kNoResidueTemplate && kSpecs[t].kind != ResidueKind::Nucleic)
    return t;
  // AMBER's chain ends: NALA, CASN (of the twenty and their variants).
  if (r.size() == 4 && (r[0] == 'N' || r[0] == 'C')) {
    std::size_t t = template_of(r.substr(1));
    if (t != kNoResidueTemplate && kSpecs[t].kind == ResidueKind::Amino) return t;
  }
  if (auto base = nucleic_base(r)) return spec_index(*base);
  return kNoResidueTemplate;
}

std::string spelt_atom_name(std::string_view name) {
  std::string n = ascii_upper(unicode_trim(name));
  std::size_t digits = 0;
  while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
  if (digits > 0 && digits < n.size() && n[digits] == 'H')
    n = n.substr(digits) + n.substr(0, digits);
  std::replace(n.begin(), n.end(), '*', '\'');
  return n;
}

}  // namespace

// Where a hydrogen of a templated residue is bonded, as slots to try in
// turn (the first whose atom the residue holds): the backbone amide and
// amine hydrogens on N (CHARMM's HT1-HT3 on its C-terminal cap's CAT or NT
// where the residue holds one; a cap's H1-H3 on its methyl C, else on N),
// CHARMM's HY1-HY3 on CAY, the 5' and 3'
// terminal hydrogens of AMBER's nucleotides on O5' and O3', and any other
// on the heavy atom its name's remoteness and branch name: HB2 on CB,
// HG21 on CG2, HH11 on NH1, HO2' on O2', H61 on N6 (N before C, C before
// O: H5' is C5''s, not O5''s).
std::vector<std::uint8_t> residue_hydrogen_partner_slots(const ResidueTemplate& T,
                                                         std::string_view name) {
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

bool is_water_residue_name(std::string_view resname) {
  return listed(kWaterResidues, folded(resname));
}

bool is_water_site_name(std::string_view name) {
  const std::string n = folded(name);
  return listed(kWaterSites, n) || listed(kLonePairSites, n);
}

bool is_water_site(std::string_view name, std::string_view resname) {
  return is_water_site_name(name) && is_water_residue_name(resname);
}

bool is_lone_pair_site_name(std::string_view name) { return listed(kLonePairSites, folded(name)); }

bool site_name_letter(char first) noexcept {
  const char c = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  return c == 'M' || c == 'E' || c == 'L';
}

bool is_lone_ion_residue_name(std::string_view resname) {
  return listed(kLoneIonResidues, folded(resname));
}

std::optional<std::string_view> ion_name_element(std::string_view name) {
  const std::string n = folded(name);
  for (const auto& [ion, element] : kIonNames)
    if (ion == n) return element;
  return std::nullopt;
}

bool amino_acid_residue(std::string_view resname) noexcept {
  return listed(kAminoAcidResidues, folded(resname));
}

bool nucleic_residue(std::string_view resname) noexcept {
  return listed(kNucleicResidues, folded(resname));
}

bool polymer_residue(std::string_view resname) noexcept {
  const std::string r = folded(resname);
  return listed(kAminoAcidResidues, r) || listed(kNucleicResidues, r);
}

bool is_protein_residue(std::string_view resname) {
  if (resname.size() < 3 || resname.size() > 4) return false;
  const std::string up = ascii_upper(resname);
  return std::binary_search(kProteinResidues.begin(), kProteinResidues.end(), up,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::optional<std::string_view> drude_host_name(std::string_view name) {
  name = unicode_trim(name);
  if (name.size() < 2 || (name[0] != 'D' && name[0] != 'd')) return std::nullopt;
  return name.substr(1);
}

std::span<const ResidueTemplate> residue_templates() { return template_table(); }

std::size_t residue_template_of(std::string_view resname) { return template_of(folded(resname)); }

std::string residue_table_atom_name(std::string_view name) { return spelt_atom_name(name); }

bool residue_table_names(std::string_view resname, std::string_view atom_name) {
  const std::size_t t = residue_template_of(resname);
  if (t == kWaterResidueTemplate || t == kNoResidueTemplate) return false;
  return template_table()[t].slot_of.contains(spelt_atom_name(atom_name));
}

bool residue_names_one_atom(std::string_view resname, std::string_view a, std::string_view b) {
  const std::string x = spelt_atom_name(a), y = spelt_atom_name(b);
  if (x == y) return true;
  const std::size_t t = residue_template_of(resname);
  if (t == kWaterResidueTemplate) {
    constexpr std::array<std::string_view, 3> kOxygen = {"O", "OW", "OH2"};
    return listed(kOxygen, x) && listed(kOxygen, y);
  }
  if (t == kNoResidueTemplate) return false;
  const auto& slots = template_table()[t].slot_of;
  const auto i = slots.find(x), j = slots.find(y);
  return i != slots.end() && j != slots.end() && i->second == j->second;
}

ResidueKind residue_kind_of(std::string_view resname) {
  return kSpecs[residue_template_of(resname)].kind;
}

}  // namespace sylo::core
