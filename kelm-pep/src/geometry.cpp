/*
 * Turns fixed tables of bond lengths, angles and dihedrals into ResidueGeometry templates for the
 * twenty amino acids and their modified forms. pep_spec_geometry picks a special form, a variant
 * or a plain kind, and each of these paths ends in amino_acid_geometry, which joins one kBackbone
 * row with the matching kSide rows. The special forms then edit their own copy, and mirroring
 * comes last, so it acts on the finished template.
 */
#include "kelm/pep/geometry.hpp"

#include <iterator>

namespace kelm::pep {

namespace {

// Holds the backbone values, in degrees, that differ between amino acids. Bond lengths and the
// remaining angles are the same for all twenty and are set in amino_acid_geometry.
struct BackboneRow {
  double n_ca_c_angle;
  double ca_c_o_angle;
  double n_ca_c_o_dihedral;
};

// Indexed by ResidueKind, GLY to TRP.
constexpr BackboneRow kBackbone[20] = {
    {110.8914, 120.5117, 180}, {111.068, 120.5, -60.5},   {111.2812, 120.5, -60},
    {110.8856, 120.5, -60},    {109.7698, 120.5686, -60}, {109.7202, 120.5403, -60},
    {110.8652, 120.4647, 120}, {110.7014, 120.5359, 120}, {110.98, 120.54, 120},
    {111.08, 120.54, 120},     {111.03, 120.51, 120},     {111.1703, 120.511, 120},
    {111.5, 120.4826, -60},    {111.0849, 120.5029, 120}, {110.9416, 120.4816, 120},
    {111.0859, 120.4732, 120}, {112.7499, 120.2945, -45}, {110.7528, 120.5316, 120},
    {110.9288, 120.5434, 120}, {110.8914, 120.5117, 120},
};

// Places one side-chain atom from three atoms that already exist. The new atom is bonded to c, the
// angle is b-c-atom and the dihedral is a-b-c-atom. For SER, OG lies 1.417 angstroms from CB, with
// CA-CB-OG at 110.773 degrees and N-CA-CB-OG at -63.3.
struct SideRow {
  ResidueKind kind;
  const char* name;
  const char* element;
  const char* a;
  const char* b;
  const char* c;
  double length, angle, dihedral;
};

using K = ResidueKind;

// Every kind's rows in placement order.
constexpr SideRow kSide[] = {
    {K::ALA, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.686},
    {K::SER, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6618},
    {K::SER, "OG", "O", "N", "CA", "CB", 1.417, 110.773, -63.3},
    {K::CYS, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.5037},
    {K::CYS, "SG", "S", "N", "CA", "CB", 1.808, 113.8169, -62.2},
    {K::VAL, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347},
    {K::VAL, "CG1", "C", "N", "CA", "CB", 1.527, 110.7, 177.2},
    {K::VAL, "CG2", "C", "N", "CA", "CB", 1.527, 110.4, -63.3},
    {K::ILE, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347},
    {K::ILE, "CG1", "C", "N", "CA", "CB", 1.527, 110.7, 59.7},
    {K::ILE, "CG2", "C", "N", "CA", "CB", 1.527, 110.4, -61.6},
    {K::ILE, "CD1", "C", "CA", "CB", "CG1", 1.52, 113.97, 169.8},
    {K::LEU, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.4948},
    {K::LEU, "CG", "C", "N", "CA", "CB", 1.53, 116.1, -60.1},
    // CD1 is the methyl that makes CG's (CB, CD1, CD2) volume negative, as
    // the IUPAC names and the force fields' residue libraries have it.
    {K::LEU, "CD1", "C", "CA", "CB", "CG", 1.525, 110.58, 66.7},
    {K::LEU, "CD2", "C", "CA", "CB", "CG", 1.524, 110.27, 174.9},
    {K::THR, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.0953},
    {K::THR, "OG1", "O", "N", "CA", "CB", 1.43, 109.18, 60},
    {K::THR, "CG2", "C", "N", "CA", "CB", 1.53, 111.13, -60.3},
    {K::ARG, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76},
    {K::ARG, "CG", "C", "N", "CA", "CB", 1.52, 113.83, -65.2},
    {K::ARG, "CD", "C", "CA", "CB", "CG", 1.52, 111.79, -179.2},
    {K::ARG, "NE", "N", "CB", "CG", "CD", 1.46, 111.68, -179.3},
    {K::ARG, "CZ", "C", "CG", "CD", "NE", 1.33, 124.79, -178.7},
    {K::ARG, "NH1", "N", "CD", "NE", "CZ", 1.33, 120.64, 0},
    {K::ARG, "NH2", "N", "CD", "NE", "CZ", 1.33, 119.63, 180},
    {K::LYS, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76},
    {K::LYS, "CG", "C", "N", "CA", "CB", 1.52, 113.83, -64.5},
    {K::LYS, "CD", "C", "CA", "CB", "CG", 1.52, 111.79, -178.1},
    {K::LYS, "CE", "C", "CB", "CG", "CD", 1.46, 111.68, -179.6},
    {K::LYS, "NZ", "N", "CG", "CD", "CE", 1.33, 124.79, 179.6},
    {K::ASP, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.82},
    {K::ASP, "CG", "C", "N", "CA", "CB", 1.52, 113.06, -66.4},
    {K::ASP, "OD1", "O", "CA", "CB", "CG", 1.25, 119.22, -46.7},
    {K::ASP, "OD2", "O", "CA", "CB", "CG", 1.25, 118.218, 133.3},
    {K::GLU, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8702},
    {K::GLU, "CG", "C", "N", "CA", "CB", 1.52, 113.82, -63.8},
    {K::GLU, "CD", "C", "CA", "CB", "CG", 1.52, 113.31, -179.8},
    {K::GLU, "OE1", "O", "CB", "CG", "CD", 1.25, 119.02, -6.2},
    {K::GLU, "OE2", "O", "CB", "CG", "CD", 1.25, 118.08, 173.8},
    {K::ASN, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2254},
    {K::ASN, "CG", "C", "N", "CA", "CB", 1.52, 112.62, -65.5},
    {K::ASN, "OD1", "O", "CA", "CB", "CG", 1.23, 120.85, -58.3},
    {K::ASN, "ND2", "N", "CA", "CB", "CG", 1.33, 116.48, 121.7},
    {K::GLN, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8134},
    {K::GLN, "CG", "C", "N", "CA", "CB", 1.52, 113.75, -60.2},
    {K::GLN, "CD", "C", "CA", "CB", "CG", 1.52, 112.78, -69.6},
    {K::GLN, "OE1", "O", "CB", "CG", "CD", 1.24, 120.86, -50.5},
    {K::GLN, "NE2", "N", "CB", "CG", "CD", 1.33, 116.5, 129.5},
    {K::MET, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6733},
    {K::MET, "CG", "C", "N", "CA", "CB", 1.52, 113.68, -64.4},
    {K::MET, "SD", "S", "CA", "CB", "CG", 1.81, 112.69, -179.6},
    {K::MET, "CE", "C", "CB", "CG", "SD", 1.79, 100.61, 70.1},
    {K::HIS, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6711},
    {K::HIS, "CG", "C", "N", "CA", "CB", 1.49, 113.74, -63.2},
    {K::HIS, "ND1", "N", "CA", "CB", "CG", 1.38, 122.85, -75.7},
    {K::HIS, "CD2", "C", "CA", "CB", "CG", 1.35, 130.61, 104.3},
    {K::HIS, "CE1", "C", "CB", "CG", "ND1", 1.32, 108.5, 180},
    {K::HIS, "NE2", "N", "CB", "CG", "CD2", 1.35, 108.5, 180},
    {K::PRO, "CB", "C", "N", "C", "CA", 1.52, 109.5, 115.2975},
    {K::PRO, "CG", "C", "N", "CA", "CB", 1.49, 104.21, 29.6},
    {K::PRO, "CD", "C", "CA", "CB", "CG", 1.5, 105.03, -34.8},
    {K::PHE, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6054},
    {K::PHE, "CG", "C", "N", "CA", "CB", 1.5, 113.85, -64.7},
    {K::PHE, "CD1", "C", "CA", "CB", "CG", 1.39, 120, 93.3},
    {K::PHE, "CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180},
    {K::PHE, "CD2", "C", "CA", "CB", "CG", 1.39, 120, -86.7},
    {K::PHE, "CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180},
    {K::PHE, "CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0},
    {K::TYR, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6023},
    {K::TYR, "CG", "C", "N", "CA", "CB", 1.51, 113.8, -64.3},
    {K::TYR, "CD1", "C", "CA", "CB", "CG", 1.39, 120.98, 93.1},
    {K::TYR, "CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180},
    {K::TYR, "CD2", "C", "CA", "CB", "CG", 1.39, 120.82, -86.9},
    {K::TYR, "CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180},
    {K::TYR, "CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0},
    {K::TYR, "OH", "O", "CD1", "CE1", "CZ", 1.39, 119.78, 180},
    {K::TRP, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6112},
    {K::TRP, "CG", "C", "N", "CA", "CB", 1.5, 114.1, -66.4},
    {K::TRP, "CD1", "C", "CA", "CB", "CG", 1.37, 127.07, 96.3},
    {K::TRP, "CD2", "C", "CA", "CB", "CG", 1.43, 126.66, -83.7},
    {K::TRP, "NE1", "N", "CB", "CG", "CD1", 1.38, 108.5, 180},
    {K::TRP, "CE2", "C", "CB", "CG", "CD2", 1.4, 108.5, 180},
    {K::TRP, "CE3", "C", "CB", "CG", "CD2", 1.4, 133.83, 0},
    {K::TRP, "CZ2", "C", "CG", "CD2", "CE2", 1.4, 120, 180},
    {K::TRP, "CZ3", "C", "CG", "CD2", "CE3", 1.4, 120, 180},
    {K::TRP, "CH2", "C", "CD2", "CE2", "CZ2", 1.4, 120, 0},
};

// The template of an amino-acid kind that is not a cap.
ResidueGeometry amino_acid_geometry(ResidueKind kind) {
  // The kind is used directly as the row index, so it must be below 20. ACE and NME come after TRP
  // and would read past the end, which is why pep_residue_geometry turns them away first.
  const BackboneRow& b = kBackbone[static_cast<std::size_t>(kind)];
  ResidueGeometry g;
  g.c_n_length = 1.33;
  g.ca_c_n_angle = 116.642992978143;
  g.c_n_ca_angle = 121.382215820277;
  g.n_ca_c_angle = b.n_ca_c_angle;
  g.n_ca_length = 1.46;
  g.ca_c_length = 1.52;
  // An extended backbone conformation, with omega at 180 for a trans peptide bond.
  g.phi = -120;
  g.psi_im1 = 140;
  g.omega = 180;
  g.c_o_length = 1.23;
  g.ca_c_o_angle = b.ca_c_o_angle;
  g.n_ca_c_o_dihedral = b.n_ca_c_o_dihedral;
  g.kind = kind;
  // Keeps the table's row order, so a parent enters side_chain before the atoms that hang from it.
  // In PHE, CZ needs CD1 and CE1, which stand earlier; otherwise pep_apply_mutation would report a
  // missing parent. GLY matches no row and gets an empty side chain.
  for (const SideRow& r : kSide)
    if (r.kind == kind)
      g.side_chain.push_back({r.name, r.element, r.a, r.b, r.c, r.length, r.angle, r.dihedral});
  return g;
}

}  // namespace

PepResult<ResidueGeometry> pep_residue_geometry(ResidueKind kind) {
  if (kind == ResidueKind::ACE || kind == ResidueKind::NME)
    return pep_fail("geometry() is not applicable to terminal caps ACE/NME");
  return amino_acid_geometry(kind);
}

// Puts selenium in place of the sulfur in the MET template. The kind field stays MET, and SE keeps
// the sulfur's place ahead of CE.
ResidueGeometry pep_mse_geometry() {
  ResidueGeometry g = amino_acid_geometry(ResidueKind::MET);
  for (SideChainAtomSpec& s : g.side_chain) {
    if (s.name == "SD") {
      s.name = "SE";
      s.element = "SE";
      s.length = 1.95;
    } else if (s.name == "CE") {
      // CE is the one atom built on SD. References are looked up by name, so this one has to
      // follow the rename or the parent would not be found.
      s.ref_c = "SE";
    }
  }
  return g;
}

// Drops one carboxyl oxygen from the GLU template; the kind field stays GLU. No other GLU row
// names OE2 as a reference, so the remaining atoms can still be placed.
ResidueGeometry pep_pca_geometry() {
  ResidueGeometry g = amino_acid_geometry(ResidueKind::GLU);
  std::erase_if(g.side_chain, [](const SideChainAtomSpec& s) { return s.name == "OE2"; });
  return g;
}

// The template depends on the base kind alone: HID, HIE and HIP all yield the HIS geometry, and
// CYX that of CYS.
ResidueGeometry pep_variant_geometry(ResidueVariant variant) {
  // Variant bases are amino acids, never caps.
  return amino_acid_geometry(pep_variant_base(variant));
}

// Reflects the residue by changing the sign of its dihedrals; lengths and bond angles are the same
// in a mirror image. ALA's CB goes from 122.686 to -122.686, the other side of the N-CA-C plane.
// The whole side chain is flipped, so the CB centres of THR and ILE are inverted too. phi, psi_im1
// and omega are left alone.
void pep_mirror_geometry(ResidueGeometry& g) {
  for (SideChainAtomSpec& s : g.side_chain) s.dihedral = -s.dihedral;
  g.n_ca_c_o_dihedral = -g.n_ca_c_o_dihedral;
}

// A special form wins over a variant, and a variant over the kind. Only the last branch can fail,
// with the cap error; the others yield a plain geometry that converts to a successful result.
PepResult<ResidueGeometry> pep_spec_geometry(const ResidueSpec& spec) {
  PepResult<ResidueGeometry> g = spec.special == SpecialForm::MSE   ? pep_mse_geometry()
                                 : spec.special == SpecialForm::PCA ? pep_pca_geometry()
                                 : spec.variant ? pep_variant_geometry(*spec.variant)
                                                : pep_residue_geometry(spec.kind);
  // A failed result holds no geometry to dereference, so g has to be tested first.
  if (g && spec.mirror) pep_mirror_geometry(*g);
  return g;
}

}  // namespace kelm::pep
