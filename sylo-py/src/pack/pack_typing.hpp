// The LAMMPS typing of a packed structure in its dictionary: "atom_type",
// "bond_type", "angles", "dihedrals", "impropers" and "coeffs".
#pragma once
#include <optional>

#include "binding/common.hpp"
#include "kelm/structure/structure.hpp"

namespace sylo::py {

// Puts the six keys into `dict`: empty lists and an empty dict for a
// structure without a typing.
void py_put_typing(PyObject* dict, const kelm::structure::StructureData& s);

// The typing a dictionary (or an object with those attributes) gives a
// structure of `n_atoms` atoms and `n_bonds` bonds; none when "atom_type" is
// absent or empty. RuntimeError for lengths, entries and sections that do
// not fit, TypeError for values of the wrong type.
std::optional<kelm::structure::TypedTopology> py_read_typing(PyObject* result, std::size_t n_atoms,
                                                             std::size_t n_bonds);

}  // namespace sylo::py
