#pragma once
// AMBER parameter-topology files (prmtop) and coordinate files (inpcrd/rst7):
// the topology record, its reader and writer, radii derived from it, its
// charges and its projection into a System.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/structure.hpp"
#include "sylo/core/system.hpp"

namespace kelm::structure {

// Atom indices inside terms are 0-based; every other index (residue
// pointers, type indices, excluded-atom numbers) keeps the file's 1-based
// numbering. Charges are in elementary charges.
struct PrmtopTopology {
  std::vector<std::string> atom_names;
  std::vector<std::string> residue_labels;
  std::vector<std::uint64_t> residue_pointers;
  // RESIDUE_CHAINID: a chain per residue, empty when the file has none.
  std::vector<std::string> residue_chain_ids;
  // RESIDUE_NUMBER: the residues' own numbers, empty when the file has none.
  std::vector<std::int32_t> residue_numbers;
  std::vector<std::int32_t> atomic_numbers;
  std::vector<float> masses;
  std::vector<float> charges;
  std::vector<std::uint64_t> atom_type_indices;
  std::vector<std::string> amber_atom_types;
  std::vector<float> radii;
  std::vector<float> screen;
  std::vector<std::array<std::uint64_t, 2>> bonds;  // smaller index first
  std::vector<std::uint64_t> bond_types;
  std::vector<float> bond_force_constants;
  std::vector<float> bond_equil_values;
  std::vector<std::array<std::uint64_t, 3>> angles;
  std::vector<std::uint64_t> angle_types;
  std::vector<float> angle_force_constants;
  std::vector<float> angle_equil_values;                // radians
  std::vector<std::array<std::uint64_t, 4>> dihedrals;  // proper
  std::vector<std::uint64_t> dihedral_types;
  std::vector<float> dihedral_force_constants;
  std::vector<float> dihedral_periodicities;
  std::vector<float> dihedral_phases;
  std::vector<float> scee_scale_factors;
  std::vector<float> scnb_scale_factors;
  std::vector<float> solty;
  std::vector<std::array<std::uint64_t, 4>> impropers;  // central atom third
  std::vector<std::uint64_t> improper_types;
  std::vector<std::vector<std::uint64_t>> excluded_atoms;  // 0 is the file's placeholder
  // Negative entries point into the 10-12 (hydrogen-bond) tables.
  std::vector<std::int64_t> nonbonded_parm_index;
  std::vector<float> lennard_jones_acoef;
  std::vector<float> lennard_jones_bcoef;
  std::vector<float> lennard_jones_14_acoef;
  std::vector<float> lennard_jones_14_bcoef;
  std::vector<float> hbond_acoef;
  std::vector<float> hbond_bcoef;
  std::vector<float> hbcut;
  std::vector<std::string> tree_chain_classification;
  std::vector<std::uint64_t> join_array;
  std::vector<std::uint64_t> irotat;
  std::vector<std::uint64_t> solvent_pointers;
  std::vector<std::uint64_t> atoms_per_molecule;
  std::vector<float> box_dimensions;  // an angle, then a, b, c
  // POINTERS' IFBOX: 0 no box, 1 rectangular, 2 a truncated octahedron, 3 a
  // general triclinic cell (whose angles only the coordinate files hold:
  // BOX_DIMENSIONS' angle is then one of them, β or α as the writer chose).
  std::uint64_t ifbox = 0;
  std::optional<std::string> radius_set;
  std::uint64_t ipol = 0;
  // NTYPES of the file's POINTERS (types no atom uses count too); 0 when
  // not given, the largest type index then standing in.
  std::uint64_t ntypes = 0;
  // How many of `masses` the file gave (the reader fills the rest with
  // 12.0); every entry of a topology built in memory.
  std::size_t masses_given = SIZE_MAX;

  friend bool operator==(const PrmtopTopology&, const PrmtopTopology&) = default;
};

// Reads a prmtop file. Per-atom lists that the file leaves out get defaults
// and every per-atom list is lengthened to at least `min_atoms` entries.
[[nodiscard]] StructResult<PrmtopTopology> structure_read_prmtop_with(const std::string& path,
                                                                      std::uint64_t min_atoms);
[[nodiscard]] StructResult<PrmtopTopology> structure_read_prmtop(const std::string& path);
// The same from text already in memory.
[[nodiscard]] StructResult<PrmtopTopology> structure_parse_prmtop(std::string_view text,
                                                                  std::uint64_t min_atoms);

// Writes a complete prmtop file; missing terms, exclusions and parameters
// are derived or defaulted. The title section holds the first residue label
// (or "sylo"). The target is replaced only when the whole file has been
// written.
[[nodiscard]] StructResult<void> structure_write_prmtop(const std::string& path,
                                                        const PrmtopTopology& topology);
// Exclusions derived from bonds: per atom, the 1-based numbers of the atoms
// above it that lie within three bonds, ascending.
std::vector<std::vector<std::uint64_t>> prmtop_derive_exclusions(
    std::size_t n, const std::vector<std::array<std::uint64_t, 2>>& bonds);
// The file text that structure_write_prmtop writes.
[[nodiscard]] StructResult<std::string> structure_render_prmtop(const PrmtopTopology& topology);

// Section writers: "%FLAG name", the format line and the values.
void prmtop_write_unsigned_section(std::string& out, std::string_view name,
                                   const std::vector<std::uint64_t>& values);
void prmtop_write_signed_section(std::string& out, std::string_view name,
                                 const std::vector<std::int64_t>& values);
void prmtop_write_float_section(std::string& out, std::string_view name,
                                const std::vector<float>& values);
void prmtop_write_text_section(std::string& out, std::string_view name,
                               const std::vector<std::string>& values);

// AMBER coordinate files. With a topology path the atoms take names,
// elements, residues, charges and bonds from that topology.
[[nodiscard]] StructResult<StructureData> structure_read_inpcrd(
    const std::string& path, const std::optional<std::string>& prmtop_path);
// The same from the file's text; `path` names the file in its errors.
[[nodiscard]] StructResult<StructureData> structure_parse_inpcrd(
    std::string_view text, const std::string& path,
    const std::optional<std::string>& prmtop_path);
// Positions times `scale`, then, for a structure with a box (its box
// vectors, or its `box` lengths widened by `box_sides_fix`), AMBER's box
// line: lengths and angles. A box that line cannot hold is refused.
[[nodiscard]] StructResult<void> structure_write_inpcrd(const StructureData& structure,
                                                        const std::string& path, float scale,
                                                        float box_sides_fix = 0.0f);
// Cell lengths and angles (degrees, six values) to box vectors: a along x,
// b in the xy plane; none for lengths or angles that make no cell.
std::optional<BoxMatrix> box_from_cell(const float* v);

// The number of atom types that sizes the Lennard-Jones tables: the
// larger of `ntypes` and the largest type index.
std::uint64_t prmtop_ntypes(const PrmtopTopology& topology);

// Whether atom i is a massless site (an extra point or lone pair): mass 0
// and no atomic number of an element (0, or no ATOMIC_NUMBER section). It
// has no element; such an atom with a mass takes its element from the name.
bool prmtop_massless_site(const PrmtopTopology& topology, std::size_t i);
// Number of residue r (1-based): its RESIDUE_NUMBER entry, else r.
std::int32_t prmtop_residue_number(const PrmtopTopology& topology, std::size_t r);
// The residues (1-based) of a topology's atoms taken in order: the one
// before the first RESIDUE_POINTER past the atom (the first at least), the
// pointers walked once for all the atoms, in any order a file gives them.
class PrmtopResidueWalk {
 public:
  explicit PrmtopResidueWalk(const PrmtopTopology& topology) : pointers_(topology.residue_pointers) {}
  // The residue of atom i (from 0); atoms asked in ascending order.
  std::size_t residue_of(std::size_t i);

 private:
  const std::vector<std::uint64_t>& pointers_;
  std::size_t next_ = 0;       // the first pointer past the atom, or the count
  std::uint64_t highest_ = 0;  // the largest pointer before next_
};
// Whether a text is a topology in the layout before %FLAG sections (a title
// and thirty pointers, twelve six-column integers a line).
bool prmtop_text_is_old_layout(std::string_view text) noexcept;
// Chain of residue r (1-based): its RESIDUE_CHAINID entry, "A" without one.
std::string_view prmtop_residue_chain(const PrmtopTopology& topology, std::size_t r);
// Element symbol of atom i: by its atomic number, none for a massless site,
// else by its name, then its type, with its mass
// (sylo::core::element_symbol_from_type), else the first character of its
// name ("X" for an empty name).
std::string_view prmtop_atom_element(const PrmtopTopology& topology, std::size_t i);

// Per-atom PARSE radii (by element) and van der Waals radii (from the
// Lennard-Jones tables); the latter is empty when the tables cannot give them.
std::vector<float> prmtop_parse_radii(const PrmtopTopology& topology);
std::vector<float> prmtop_vdw_radii(const PrmtopTopology& topology);

// Charges of a prmtop file and their single-precision sum.
[[nodiscard]] StructResult<std::vector<float>> prmtop_read_charges(const std::string& path);
StructResult<float> prmtop_net_charge(const std::string& path);

// A System built from a topology: names, elements, residues, masses, bonds,
// molecule ids, the three radius columns and, where the file gives them,
// the charges.
[[nodiscard]] StructResult<sylo::core::System> project_prmtop(const PrmtopTopology& topology,
                                                              bool charges_given = true);
// Reads the prmtop file at path and projects it.
[[nodiscard]] StructResult<sylo::core::System> system_from_prmtop_file(const std::string& path);

}  // namespace kelm::structure
