#include "sylo/engine/plans/analysis/contract.hpp"

#include <map>

#include <fmt/format.h>

namespace sylo::engine {

PairIoLayout pair_io_layout(std::span<const std::uint32_t> sel_a, std::span<const std::uint32_t> sel_b) {
  PairIoLayout out;
  std::map<std::uint32_t, std::uint64_t> slot;
  auto place = [&](std::uint32_t idx) {
    auto [it, fresh] = slot.try_emplace(idx, out.io_selection.size());
    if (fresh) out.io_selection.push_back(idx);
    return it->second;
  };
  out.a_slots.reserve(sel_a.size());
  out.b_slots.reserve(sel_b.size());
  for (std::uint32_t i : sel_a) out.a_slots.push_back(place(i));
  for (std::uint32_t j : sel_b) out.b_slots.push_back(place(j));
  return out;
}

std::vector<float> pair_bin_centers(std::size_t bins, float w) {
  std::vector<float> r(bins);
  for (std::size_t i = 0; i < bins; ++i) r[i] = static_cast<float>(i) * w + 0.5f * w;
  return r;
}

core::TrajResult<void> check_selected_io(std::string_view name, std::span<const std::uint32_t> given,
                                         std::span<const std::uint32_t> expected) {
  if (given.size() != expected.size() || !std::equal(given.begin(), given.end(), expected.begin()))
    return core::traj_fail(
        core::TrajError::mismatch(fmt::format("{} selected chunk does not match expected IO selection", name)));
  return {};
}

}  // namespace sylo::engine
