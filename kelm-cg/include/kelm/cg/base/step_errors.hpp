#pragma once
// The messages shared CG steps raise over a lower-level error, so that
// every caller reports them alike.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelm::cg {

inline std::string cg_err_topology_bonds(std::string_view structure_error) {
  return "failed to read topology bonds: " + std::string(structure_error);
}
inline std::string cg_err_prmtop_topology_bonds(std::string_view structure_error) {
  return "failed to read prmtop topology bonds: " + std::string(structure_error);
}
inline std::string cg_err_make_whole(std::string_view core_error) {
  return "failed to make trajectory whole: " + std::string(core_error);
}
inline std::string cg_err_mapping_atom_index(std::uint64_t index, std::uint64_t selected) {
  return fmt::format("mapping atom index {} is outside selected target atom count {}", index,
                     selected);
}
inline std::string cg_err_stacked_layer(std::size_t stack, std::size_t layer,
                                        std::string_view inner) {
  return fmt::format("stacked_membranes[{}].layers[{}]: {}", stack, layer, inner);
}
// A coordinate output of a built system that cannot be written: the
// structure error's own text.
inline std::string cg_err_structure_output(std::string_view structure_error) {
  return std::string(structure_error);
}

}  // namespace kelm::cg
