#pragma once
// Internal-coordinate templates of the residues: backbone lengths, angles and
// default dihedrals, and each side-chain atom placed from three earlier atoms.
// Lengths in Å, angles and dihedrals in degrees.

#include <string>
#include <vector>

#include "kelm/pep/model.hpp"

namespace kelm::pep {

struct SideChainAtomSpec {
  std::string name;
  std::string element;
  std::string ref_a;
  std::string ref_b;
  std::string ref_c;  // the new atom bonds to this one
  double length = 0;
  double angle = 0;
  double dihedral = 0;
  friend bool operator==(const SideChainAtomSpec&, const SideChainAtomSpec&) = default;
};

struct ResidueGeometry {
  std::vector<SideChainAtomSpec> side_chain;
  double c_n_length = 0;
  double ca_c_n_angle = 0;
  double c_n_ca_angle = 0;
  double n_ca_c_angle = 0;
  double n_ca_length = 0;
  double ca_c_length = 0;
  double phi = 0;
  double psi_im1 = 0;
  double omega = 0;
  double c_o_length = 0;
  double ca_c_o_angle = 0;
  double n_ca_c_o_dihedral = 0;
  ResidueKind kind = ResidueKind::GLY;
  friend bool operator==(const ResidueGeometry&, const ResidueGeometry&) = default;
};

// Template of an amino-acid kind; the caps ACE and NME have none (an error).
[[nodiscard]] PepResult<ResidueGeometry> pep_residue_geometry(ResidueKind kind);
// MET with selenium in place of SD.
ResidueGeometry pep_mse_geometry();
// GLU without OE2.
ResidueGeometry pep_pca_geometry();
ResidueGeometry pep_variant_geometry(ResidueVariant variant);
// Turns a template into its mirror image (the D amino acid) in place.
void pep_mirror_geometry(ResidueGeometry& geometry);
// Special form, else variant, else kind; mirrored when asked. Fails only
// for a cap kind.
[[nodiscard]] PepResult<ResidueGeometry> pep_spec_geometry(const ResidueSpec& spec);

}  // namespace kelm::pep
