#pragma once
// Bead templates written inline in a membrane request entry.

#include <cstddef>
#include <utility>
#include <vector>

#include "kelm/cg/base/json_fields.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_access.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg::detail {

// The "beads" of a request entry: name, charge and up to three offset
// components, each number 0 when absent or not a number.
inline std::vector<BuildBeadTemplate> entry_beads(const common::JsonValue& entry) {
  std::vector<BuildBeadTemplate> out;
  for (const auto& b : cg_json_list(entry, "beads")) {
    BuildBeadTemplate t{
        common::json_str_or(cg_json_member(b, "name")), {}, f32(cg_json_member(b, "charge_e"))};
    if (const auto* o = cg_json_member(b, "offset_angstrom"); o && o->is_array()) {
      const auto& a = std::get<common::JsonArray>(o->storage());
      for (std::size_t k = 0; k < 3 && k < a.size(); ++k) t.offset_angstrom[k] = f32(&a[k]);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kelm::cg::detail
