#pragma once
// Angles, proper dihedrals and impropers of a built chain from its bond
// graph, each typed by analogy against a source AMBER topology.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/build/bond_graph.hpp"
#include "kelm/build/error.hpp"
#include "kelm/structure/amber.hpp"

namespace kelm::build {

using Quad = std::array<std::uint64_t, 4>;

struct TransferredBondedTerms {
  std::vector<std::array<std::uint64_t, 2>> bonds;
  std::vector<std::uint64_t> bond_types;
  std::vector<std::array<std::uint64_t, 3>> angles;
  std::vector<std::uint64_t> angle_types;
  std::vector<Quad> dihedrals;
  std::vector<std::uint64_t> dihedral_types;
  std::vector<Quad> impropers;  // centre second
  std::vector<std::uint64_t> improper_types;
};

// (i, j, k, l) for every bond (j, k); sorted, without repeats.
std::vector<Quad> build_enumerate_proper_dihedrals(const NeighbourLists& nbrs,
                                                   const BondList& bonds);
// (p, c, q, r) for every triple of neighbours of a centre c; sorted, without repeats.
std::vector<Quad> build_enumerate_impropers(const NeighbourLists& nbrs);

std::vector<std::string> build_transfer_atom_labels(const std::vector<std::uint64_t>& atoms,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& types);
kelm::build::BuildError build_missing_term_typing_error(std::string_view kind,
                                                        const std::vector<std::uint64_t>& atoms,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& types);

// Labels are (a, b) keys of the bond tables.
using LabelKey = std::vector<std::string>;
std::vector<std::string> build_bond_type_key(const std::string& a, const std::string& b);
std::vector<std::string> build_angle_type_key(const std::string& a, const std::string& b,
                                              const std::string& c);
std::vector<std::string> build_dihedral_type_key(const std::string& a, const std::string& b,
                                                 const std::string& c, const std::string& d);
std::vector<std::string> build_improper_type_key(const std::string& a, const std::string& b,
                                                 const std::string& c, const std::string& d);

// Bond parameter index per built bond: by its ordered label pair, else by its
// ordered type pair when the source gives that pair one index; else the
// missing-typing error for the bond.
kelm::build::BuildResult<std::vector<std::uint64_t>> build_transfer_bond_type_indices(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, const std::vector<std::string>& names,
    const std::vector<std::string>& types, const std::map<LabelKey, std::uint64_t>& label_pairs,
    const std::map<LabelKey, std::optional<std::uint64_t>>& type_pairs);

kelm::build::BuildResult<TransferredBondedTerms> build_generate_bonded_terms(
    const kelm::structure::PrmtopTopology& source, const std::vector<std::string>& names,
    std::uint64_t atom_count, const std::vector<std::string>& types,
    const std::vector<std::array<std::uint64_t, 2>>& bonds);

}  // namespace kelm::build
