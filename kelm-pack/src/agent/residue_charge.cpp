// The net charge of a structure of standard residues, counted from its
// residue names as pdb2gmx and tleap count them: side chains at the
// protonation their names give, each protein chain's free termini, one
// negative charge per nucleic-acid phosphorus, water and monatomic ions.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kelm/pack/handoff.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::pack::agent {

namespace {

// Adds up a structure's net charge in elementary charges and words a short account of it. A first
// pass groups atoms into residues, looks their names up in a fixed table and counts phosphorus
// atoms. Names the table lacks are gathered and returned as the error, so a partly known structure
// gets no charge. A second pass charges water, ions and nucleotides one by one and joins amino
// acids and caps into chains, whose uncapped ends add +1 and -1. Both passes find TER positions by
// binary search, so s.ter_after must be sorted ascending.
enum class ResidueClass : std::uint8_t { AminoAcid, NCap, CCap, Nucleic, Other };

struct ResidueEntry {
  std::string_view name;
  ResidueClass cls;
  int charge_e;  // the side chain's, or the whole residue's for water and ions
};

// Names are looked up in upper case without surrounding spaces, so a new row must be written that
// way. The charge in a Nucleic row is not read: pack_residue_name_charge counts phosphorus atoms
// for those instead.
constexpr ResidueEntry kResidues[] = {
    // Amino acids, charged side chains.
    {"ARG", ResidueClass::AminoAcid, 1},
    {"LYS", ResidueClass::AminoAcid, 1},
    {"HIP", ResidueClass::AminoAcid, 1},
    {"HSP", ResidueClass::AminoAcid, 1},
    {"ASP", ResidueClass::AminoAcid, -1},
    {"GLU", ResidueClass::AminoAcid, -1},
    {"CYM", ResidueClass::AminoAcid, -1},
    // Neutral side chains and neutral protonation states.
    {"ALA", ResidueClass::AminoAcid, 0},
    {"GLY", ResidueClass::AminoAcid, 0},
    {"SER", ResidueClass::AminoAcid, 0},
    {"THR", ResidueClass::AminoAcid, 0},
    {"VAL", ResidueClass::AminoAcid, 0},
    {"LEU", ResidueClass::AminoAcid, 0},
    {"ILE", ResidueClass::AminoAcid, 0},
    {"MET", ResidueClass::AminoAcid, 0},
    {"PHE", ResidueClass::AminoAcid, 0},
    {"TYR", ResidueClass::AminoAcid, 0},
    {"TRP", ResidueClass::AminoAcid, 0},
    {"PRO", ResidueClass::AminoAcid, 0},
    {"ASN", ResidueClass::AminoAcid, 0},
    {"GLN", ResidueClass::AminoAcid, 0},
    {"HIS", ResidueClass::AminoAcid, 0},
    {"HID", ResidueClass::AminoAcid, 0},
    {"HIE", ResidueClass::AminoAcid, 0},
    {"HSD", ResidueClass::AminoAcid, 0},
    {"HSE", ResidueClass::AminoAcid, 0},
    {"ASH", ResidueClass::AminoAcid, 0},
    {"GLH", ResidueClass::AminoAcid, 0},
    {"LYN", ResidueClass::AminoAcid, 0},
    {"CYS", ResidueClass::AminoAcid, 0},
    {"CYX", ResidueClass::AminoAcid, 0},
    // Caps.
    {"ACE", ResidueClass::NCap, 0},
    {"NME", ResidueClass::CCap, 0},
    {"NH2", ResidueClass::CCap, 0},
    // Nucleotides: the charge is their phosphorus atoms'.
    {"DA", ResidueClass::Nucleic, 0},
    {"DC", ResidueClass::Nucleic, 0},
    {"DG", ResidueClass::Nucleic, 0},
    {"DT", ResidueClass::Nucleic, 0},
    {"DA5", ResidueClass::Nucleic, 0},
    {"DC5", ResidueClass::Nucleic, 0},
    {"DG5", ResidueClass::Nucleic, 0},
    {"DT5", ResidueClass::Nucleic, 0},
    {"DA3", ResidueClass::Nucleic, 0},
    {"DC3", ResidueClass::Nucleic, 0},
    {"DG3", ResidueClass::Nucleic, 0},
    {"DT3", ResidueClass::Nucleic, 0},
    {"A", ResidueClass::Nucleic, 0},
    {"C", ResidueClass::Nucleic, 0},
    {"G", ResidueClass::Nucleic, 0},
    {"U", ResidueClass::Nucleic, 0},
    {"RA", ResidueClass::Nucleic, 0},
    {"RC", ResidueClass::Nucleic, 0},
    {"RG", ResidueClass::Nucleic, 0},
    {"RU", ResidueClass::Nucleic, 0},
    {"RA5", ResidueClass::Nucleic, 0},
    {"RC5", ResidueClass::Nucleic, 0},
    {"RG5", ResidueClass::Nucleic, 0},
    {"RU5", ResidueClass::Nucleic, 0},
    {"RA3", ResidueClass::Nucleic, 0},
    {"RC3", ResidueClass::Nucleic, 0},
    {"RG3", ResidueClass::Nucleic, 0},
    {"RU3", ResidueClass::Nucleic, 0},
    // Water and ions.
    {"HOH", ResidueClass::Other, 0},
    {"WAT", ResidueClass::Other, 0},
    {"SOL", ResidueClass::Other, 0},
    {"NA", ResidueClass::Other, 1},
    {"K", ResidueClass::Other, 1},
    {"CL", ResidueClass::Other, -1},
    {"MG", ResidueClass::Other, 2},
    {"CA", ResidueClass::Other, 2},
    {"ZN", ResidueClass::Other, 2},
};

// Returns a pointer into the static table, valid for the whole program, or null when no row has
// exactly this name.
const ResidueEntry* find_residue(std::string_view name) {
  for (const auto& e : kResidues)
    if (e.name == name) return &e;
  return nullptr;
}

// Strips spaces only and raises ASCII letters only, whatever the locale: " Na " becomes "NA".
std::string upper_trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Residue {
  // Null for an unknown name while the atoms are read. The second pass dereferences it untested,
  // which holds because unknown names return before it starts.
  const ResidueEntry* entry;
  std::string name;
  char32_t chain;
  // Index into s.atoms, kept so that the second pass can ask whether a TER follows this residue.
  std::uint64_t last_atom;
  int phosphorus = 0;
};

}  // namespace

std::expected<ResidueNameCharge, std::vector<std::string>> pack_residue_name_charge(
    const kelm::structure::StructureData& s) {
  // Residues in file order: a new one where the chain, number, insertion
  // code or name changes.
  std::vector<Residue> residues;
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    const auto& a = s.atoms[i];
    // The first atom is compared with itself, which keeps the index in range.
    const auto& p = s.atoms[i == 0 ? 0 : i - 1];
    auto icode = [](const kelm::structure::StructureAtom& x) {
      return x.pdb && x.pdb->insertion_code ? *x.pdb->insertion_code : U' ';
    };
    // The test for i == 0 must stay first: it short-circuits the rest, so i - 1 is not evaluated
    // for the first atom and cannot wrap.
    const bool fresh = i == 0 || a.chain != p.chain || a.resid != p.resid ||
                       icode(a) != icode(p) || a.resname != p.resname ||
                       std::binary_search(s.ter_after.begin(), s.ter_after.end(), i - 1);
    std::string name = upper_trimmed(a.resname);
    if (fresh) {
      const ResidueEntry* e = find_residue(name);
      // An unknown name is listed once, in the order first met, however many residues carry it.
      if (!e && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
        unknown.push_back(name);
      // The name is moved away here, so the lookup and the unknown list above have to use it
      // first.
      residues.push_back({e, std::move(name), a.chain, i});
    }
    residues.back().last_atom = i;
    if (upper_trimmed(a.name) == "P") ++residues.back().phosphorus;
  }
  if (!unknown.empty()) return std::unexpected(std::move(unknown));

  ResidueNameCharge out;
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> charged;  // name: count, charge
  // Neutral residues leave no trace in the account: three LYS and five ALA are reported as "3 LYS
  // (+3 e)" alone.
  auto count = [&](const std::string& label, int q) {
    if (q == 0) return;
    auto& [n, total] = charged[label];
    ++n;
    total += q;
    out.net_e += q;
  };
  // A protein chain: consecutive amino acids and caps of one chain, with no
  // TER between them; its ends are free unless capped.
  std::uint64_t free_n = 0, free_c = 0;
  for (std::size_t r = 0; r < residues.size();) {
    const Residue& first = residues[r];
    const auto cls = first.entry->cls;
    if (cls != ResidueClass::AminoAcid && cls != ResidueClass::NCap &&
        cls != ResidueClass::CCap) {
      // The number reported for a nucleotide name is its phosphorus atoms, not its residues. A 5'
      // residue without phosphorus adds nothing.
      if (cls == ResidueClass::Nucleic)
        for (int k = 0; k < first.phosphorus; ++k) count(first.name, -1);
      else
        count(first.name, first.entry->charge_e);
      ++r;
      continue;
    }
    std::size_t end = r;
    while (end + 1 < residues.size()) {
      const Residue& prev = residues[end];
      const Residue& next = residues[end + 1];
      const auto c = next.entry->cls;
      const bool protein = c == ResidueClass::AminoAcid || c == ResidueClass::NCap ||
                           c == ResidueClass::CCap;
      // A chain also ends after a C cap and before an N cap, so ACE ALA NME ACE GLY splits after
      // NME even without a TER. A jump in residue numbers does not split it, so a gap adds no
      // termini.
      if (!protein || next.chain != prev.chain || prev.entry->cls == ResidueClass::CCap ||
          c == ResidueClass::NCap ||
          std::binary_search(s.ter_after.begin(), s.ter_after.end(), prev.last_atom))
        break;
      ++end;
    }
    bool amino = false;
    for (std::size_t k = r; k <= end; ++k) {
      count(residues[k].name, residues[k].entry->charge_e);
      amino = amino || residues[k].entry->cls == ResidueClass::AminoAcid;
    }
    // A run made of caps alone has no termini to charge. For an uncapped LYS-ALA the side chain
    // gives +1 and the ends +1 and -1, so the net is +1.
    if (amino) {
      if (residues[r].entry->cls != ResidueClass::NCap) {
        ++free_n;
        out.net_e += 1;
      }
      if (residues[end].entry->cls != ResidueClass::CCap) {
        ++free_c;
        out.net_e -= 1;
      }
    }
    // The end is at least r, so the walk moves on by one residue or more each time.
    r = end + 1;
  }
  std::vector<std::string> parts;
  for (const auto& [name, nq] : charged)
    parts.push_back(fmt::format("{} {} ({:+} e)", nq.first, name, nq.second));
  if (free_n) parts.push_back(fmt::format("{} free N-terminus (+{} e)", free_n, free_n));
  if (free_c) parts.push_back(fmt::format("{} free C-terminus (-{} e)", free_c, free_c));
  out.counted = parts.empty() ? std::string("no charged residues") : fmt::format("{}", fmt::join(parts, ", "));
  return out;
}

}  // namespace kelm::pack::agent
