#pragma once
// Build quality checks: stretched junction bonds and severe nonbonded clashes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "kelm/build/error.hpp"

namespace kelm::build {

struct BuiltInterResidueBond {
  std::string edge_id;
  std::string parent_atom;
  std::string child_atom;
  std::uint64_t parent_resid = 0;
  std::uint64_t child_resid = 0;
  std::uint64_t parent_atom_index = 0;
  std::uint64_t child_atom_index = 0;
  float expected_distance_angstrom = 1.5f;
};

struct BuildQcContext {
  std::vector<BuiltInterResidueBond> junction_bonds;
  std::uint64_t inter_residue_bond_count = 0;
  bool terminal_connectivity_consistent = false;
  bool sequence_token_template_consistent = false;
};

struct BondQcViolation {
  std::string edge_id;
  std::uint64_t parent_resid = 0;
  std::uint64_t child_resid = 0;
  std::string parent_atom;
  std::string child_atom;
  float measured_distance_angstrom = 0.0f;
  float expected_distance_angstrom = 0.0f;
};

struct ClashQcViolation {
  std::uint64_t atom_a = 0;  // 1-based
  std::uint64_t atom_b = 0;
  float distance_angstrom = 0.0f;
};

struct BuildQcReport {
  std::uint64_t inter_residue_bond_count = 0;
  bool terminal_connectivity_consistent = false;
  bool sequence_token_template_consistent = false;
  std::optional<float> min_nonbonded_distance_angstrom;
  std::uint64_t severe_nonbonded_clash_count = 0;
  std::vector<BondQcViolation> severe_bond_violations;
  std::vector<ClashQcViolation> severe_clash_examples;
  // 1-based: the first atom whose position is not finite, which no distance
  // test can catch (a NaN distance compares false).
  std::optional<std::uint64_t> non_finite_atom;
};

BuildQcReport build_qc_report(const std::vector<BuiltAtom>& atoms,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
                              const BuildQcContext& context);

// The 1-2 and 1-3 pairs of a bond list, each atom's larger partners sorted,
// so that repeated QC runs over one chain derive them once.
struct QcExclusions {
  std::vector<std::size_t> offsets;     // atom count + 1
  std::vector<std::uint64_t> partners;  // partners j > i of atom i at [offsets[i], offsets[i + 1])
  std::size_t pair_count = 0;           // distinct excluded pairs
};
QcExclusions build_qc_exclusions(std::size_t n,
                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds);
BuildQcReport build_qc_report_excluding(const std::vector<BuiltAtom>& atoms,
                                        const QcExclusions& exclusions,
                                        const BuildQcContext& context);
// Passes, or an invalid-config error naming the first atom placed at a
// non-finite position, else the first bond violation or clash.
kelm::build::BuildResult<void> build_qc_failure_message(const BuildQcReport& report);

}  // namespace kelm::build
