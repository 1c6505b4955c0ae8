#pragma once
// AMBER topologies of a built chain: from a force-field XML and the
// synthetic UFF-like route. Bond and angle constants are written as AMBER's
// K of K(x - x0)², half the k of ½k(x - x0)² that the XML and the minimiser use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/build/charges.hpp"
#include "kelm/build/chem.hpp"
#include "kelm/build/ffxml.hpp"
#include "kelm/build/residue_graph.hpp"
#include "kelm/build/solver.hpp"
#include "kelm/build/error.hpp"
#include "kelm/structure/amber.hpp"

namespace kelm::build {

// The built chain the later stages read.
struct BuiltPolymer {
  std::string built_solute_path;
  std::vector<std::string> tokens;
  std::vector<std::string> template_resnames;
  std::vector<std::string> applied_resnames;
  kelm::structure::StructureData structure;
  BuildQcContext qc_context;
  BuildQcReport qc;
  std::optional<BuildSolverReport> solver;  // random-walk builds only
  float step_length_angstrom = 0.0f;
};

std::uint8_t build_atomic_number(std::string_view element);
float build_atom_mass_from_name(std::string_view text);
std::vector<std::array<std::uint64_t, 3>> build_angle_triples(const NeighbourLists& nbrs);

struct LjPairTables {
  std::vector<std::int64_t> nonbonded_parm_index;
  std::vector<float> acoef;
  std::vector<float> bcoef;
};
// Lorentz-Berthelot tables over (sigma, epsilon) per type in AMBER's
// symmetric layout: T² indices into T(T + 1)/2 coefficient rows.
LjPairTables build_lj_pair_tables(const std::vector<std::pair<float, float>>& sigma_epsilon);

// RESIDUE_POINTER from resids (raised to 1) and the label count.
std::vector<std::uint64_t> build_residue_pointers(const std::vector<BuiltAtom>& atoms,
                                                  std::size_t label_count);

// Distance between two attach atoms in consecutive training templates.
std::optional<float> build_training_junction_bond_length(
    const std::vector<ResidueTemplate>& templates, const std::string& first_template,
    const std::string& second_template, std::string_view first_atom, std::string_view second_atom);

// Writes the XML-derived topology; returns the net charge.
kelm::build::BuildResult<float> build_topology_from_forcefield_ref(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path, const std::string& forcefield_path,
    const std::string& output_path);

std::array<std::string, 4> build_training_angle_key(const std::string& template_name,
                                                    std::string_view a, std::string_view centre,
                                                    std::string_view b);
// The in-memory synthetic topology: k of ½k(x - x0)² for bonds and angles,
// V of ½V(1 + cos) for propers, exclusions derived from the bonds.
kelm::build::BuildResult<kelm::structure::PrmtopTopology> build_synthetic_uff_topology(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path);
// The same topology in AMBER's file convention (halved constants), written to
// path; without per-atom charges in the manifest the charges are the source
// prmtop's, so that the file carries the training oligomer's charges.
kelm::build::BuildResult<void> build_write_synthetic_prmtop(
    const BuiltPolymer& built, const std::string& training_path,
    const std::optional<std::string>& manifest_path,
    const std::optional<std::string>& source_prmtop, const std::string& prmtop_path);
// AMBER file convention of an in-memory topology: bond and angle K halved;
// the first `halved_dihedrals` dihedral constants halved too.
kelm::structure::PrmtopTopology build_topology_file_form(kelm::structure::PrmtopTopology t,
                                                         std::size_t halved_dihedrals);

}  // namespace kelm::build

namespace kelm::build {

// Transfers per-atom data and typed bonded terms from the training
// oligomer's prmtop to the built chain and writes the result. Atoms are
// emitted in built order, each taking its residue template's entry of the
// same trimmed name.
kelm::build::BuildResult<void> build_topology_from_source_prmtop(const BuiltPolymer& built,
                                                                 const std::string& source_path,
                                                                 const std::string& output_path);

}  // namespace kelm::build
