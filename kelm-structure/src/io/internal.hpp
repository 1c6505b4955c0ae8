#pragma once
// Helpers shared by the writers of the PDB family.

#include <string>

#include "kelm/structure/structure.hpp"

namespace kelm::structure {

// CRYST1 record from the output box vectors, lengths scaled.
void write_cryst1(std::string& out, const StructureData& data, float scale, float d);

// The whole text of an mmCIF file.
std::string render_mmcif(const StructureData& data, float scale, float box_sides_fix);

}  // namespace kelm::structure
