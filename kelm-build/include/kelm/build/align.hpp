#pragma once
// Rigid rotation of a built chain so that its first-to-last vector points
// along a signed coordinate axis.

#include <string_view>
#include <vector>

#include "kelm/build/bond_graph.hpp"

namespace kelm::build {

// Axis text "x", "+x", "-x", "y", "+y", "-y", "-z"; anything else is +z.
void build_align_chain_to_axis(std::vector<BuiltAtom>& atoms, std::string_view axis);

}  // namespace kelm::build
