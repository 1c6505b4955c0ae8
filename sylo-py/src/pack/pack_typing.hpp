// The LAMMPS typing of a packed structure in its dictionary: "atom_type",
// "bond_type", "angles", "dihedrals", "impropers" and "coeffs".
#pragma once
#include <optional>
#include <vector>

#include "binding/common.hpp"
#include "kelm/structure/structure.hpp"

namespace sylo::py {

// A new list of make(item) for each item.
template <typename T, typename F>
Ref py_list(const std::vector<T>& v, F make) {
  Ref l = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), make(v[i]).release());
  return l;
}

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
