/*
 * Writes one molecule as GROMACS topology text: moleculetype and atoms sections, then bonds,
 * angles and dihedrals when those lists are not empty. Names are first reduced to plain ASCII
 * tokens, because the format separates columns by whitespace.
 */
#include "kelm/cg/source/molecule_itp.hpp"

#include <fmt/format.h>

namespace kelm::cg {

// Drops other characters and cuts at 16, so "Poly(A)-12" becomes "PolyA-12"; if nothing survives,
// "MOL" keeps the column filled. Different names can end up equal.
std::string cg_moleculetype_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep && out.size() < 16) out.push_back(c);
  }
  return out.empty() ? "MOL" : out;
}

std::string build_write_molecule_itp(std::string_view molecule, const std::vector<ItpAtom>& atoms,
                                     const std::vector<ItpBond>& bonds,
                                     const std::vector<ItpAngle>& angles,
                                     const std::vector<ItpDihedral>& dihedrals) {
  const std::string m = cg_moleculetype_name(molecule);
  std::string out = fmt::format("[ moleculetype ]\n; name  nrexcl\n{:<16} 1\n\n", m);
  out += "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge";
  // File numbering starts at 1. Each atom is its own charge group in residue 1, and its cleaned
  // name serves as type and atom name.
  for (std::size_t n = 1; n <= atoms.size(); ++n) {
    const std::string a = cg_moleculetype_name(atoms[n - 1].name);
    out += fmt::format("\n{:>5} {:<6} {:>5} {:<8} {:<6} {:>5} {:>8.3f}", n, a, 1, m, a, n,
                       atoms[n - 1].charge);
  }
  if (!bonds.empty()) {
    out += "\n\n[ bonds ]\n; i  j  funct  length(nm)  force";
    // Input indices are zero-based, hence the + 1 here and in the sections below: bond 0-1 is
    // written as 1 2. A default replaces only a missing value; a stored zero stays zero.
    for (const auto& b : bonds)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>10.5f} {:>10.3f}", b.i + 1, b.j + 1, 1,
                         b.length_nm.value_or(0.47f), b.force.value_or(1250.0f));
  }
  if (!angles.empty()) {
    out += "\n\n[ angles ]\n; i  j  k  funct  angle(deg)  force";
    for (const auto& a : angles)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>5} {:>10.3f} {:>10.3f}", a.i + 1, a.j + 1, a.k + 1,
                         2, a.angle_deg.value_or(180.0f), a.force.value_or(25.0f));
  }
  if (!dihedrals.empty()) {
    out += "\n\n[ dihedrals ]\n; i  j  k  l  funct  phase(deg)  force  mult";
    for (const auto& d : dihedrals)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>5} {:>5} {:>10.3f} {:>10.3f} {:>5}", d.i + 1,
                         d.j + 1, d.k + 1, d.l + 1, 1, d.phase_deg.value_or(0.0f),
                         d.force.value_or(0.0f), d.multiplicity.value_or(1));
  }
  out += "\n";
  return out;
}

}  // namespace kelm::cg
