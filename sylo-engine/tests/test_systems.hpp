#pragma once
// Small Systems for plan tests.
#include <cstddef>

#include "sylo/core/system.hpp"

namespace sylo::engine::testing {

// `n` anonymous atoms of unit mass in residue 1.
inline core::System system_of(std::size_t n) {
  core::System s;
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  s.atoms.resid.assign(n, 1);
  s.atoms.mass.assign(n, 1.0f);
  return s;
}

}  // namespace sylo::engine::testing
