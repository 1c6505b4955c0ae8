#pragma once
// Helpers shared by the structure writers (most of them by the PDB family).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/structure/structure.hpp"

namespace kelm::structure {

// CRYST1 record from the output box vectors, lengths scaled.
void write_cryst1(std::string& out, const StructureData& data, float scale, float d);

// The whole text of an mmCIF file.
std::string render_mmcif(const StructureData& data, float scale, float box_sides_fix);

// Invalid data "atom <i> <axis> coordinate <v> is not a finite number" (or
// "box value <v> …") for the first NaN or infinite coordinate or box value:
// no writer puts one into a file.
std::optional<StructureError> structure_values_refusal(const StructureData& data);

namespace detail {

inline bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

// Remainder into 0..modulus-1: the residue number a fixed-width column holds.
inline std::int64_t wrap(std::int64_t v, std::int64_t modulus) {
  std::int64_t r = v % modulus;
  return r < 0 ? r + modulus : r;
}

inline StructureError parse_err(std::string m) { return StructureError::parse(std::move(m)); }

}  // namespace detail

}  // namespace kelm::structure
