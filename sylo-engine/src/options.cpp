/*
 * Maps the text of a group_by option to its GroupBy value by exact, case-sensitive match, and
 * refuses anything else with the list of accepted words.
 */
#include "sylo/engine/options.hpp"

#include <fmt/format.h>

#include "sylo/core/utf8.hpp"

namespace sylo::engine {

core::TrajResult<GroupBy> parse_group_by(std::string_view text) {
  if (text == "atom") return GroupBy::Atom;
  if (text == "resid") return GroupBy::Resid;
  if (text == "chain") return GroupBy::Chain;
  // Both word orders mean the same grouping.
  if (text == "resid_chain" || text == "chain_resid") return GroupBy::ResidChain;
  if (text == "segid") return GroupBy::Segid;
  return core::traj_fail(core::TrajError::parse(
      fmt::format("invalid group_by '{}' (use atom, resid, chain, resid_chain, segid)",
                  core::capped_value(text))));
}

}  // namespace sylo::engine
