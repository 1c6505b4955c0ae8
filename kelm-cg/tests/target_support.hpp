#pragma once
// A reference target built in one call, for the parameter and map tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/fit/targets.hpp"

namespace kelm::cg::test_support {

// Beads are the first member; mean and spread in `units`.
inline ReferenceDistributionTarget target(ReferenceTargetKind kind,
                                          std::vector<std::vector<std::uint64_t>> members,
                                          double mean, double std, std::string units = "nm",
                                          std::optional<std::string> label = std::nullopt) {
  ReferenceDistributionTarget t;
  t.kind = kind;
  t.label = std::move(label);
  t.members = std::move(members);
  if (!t.members.empty()) t.beads = t.members.front();
  t.units = std::move(units);
  t.mean = mean;
  t.std = std;
  return t;
}

}  // namespace kelm::cg::test_support
