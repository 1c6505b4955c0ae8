#pragma once
// Mass-weighted plans that start over selected atoms weighing 0 (where some
// atoms still weigh: a selection that weighs nothing is refused) note those
// atoms here, since the result then leaves them out without a word. A
// caller that tells its user opens a MassNoticeScope on its thread around
// the run and reads the one notice of the run after it; without a scope
// nothing is kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sylo/core/system.hpp"

namespace sylo::engine {

class MassNoticeScope {
 public:
  MassNoticeScope();
  ~MassNoticeScope();
  MassNoticeScope(const MassNoticeScope&) = delete;
  MassNoticeScope& operator=(const MassNoticeScope&) = delete;

  // "{plan}: {n} of the {m} selected atoms weigh 0 (named …), so its
  // mass-weighted result leaves them out; give them masses[ or {hint}]"
  // (in the singular for one atom), the plan and hint those of the first
  // note; none without a note.
  std::optional<std::string> text() const;

  void add(std::string_view plan, std::span<const std::uint32_t> atoms, const core::System& sys,
           std::string_view hint);

 private:
  MassNoticeScope* outer_;
  std::string plan_;
  std::string hint_;
  std::vector<std::uint32_t> selected_;  // every noted selection's atoms, repeats kept
  std::vector<std::uint32_t> massless_;  // those of them that weigh 0, repeats kept
  std::unordered_set<std::uint32_t> seen_names_;
  std::vector<std::string> names_;  // their distinct names, in order of first note
};

// Notes the atoms of `atoms` that weigh 0 in the System's mass column, the
// massless sites of water models excepted (they weigh 0 in every engine).
void note_massless_atoms(std::string_view plan, std::span<const std::uint32_t> atoms,
                         const core::System& sys, std::string_view hint);

// MW, EPW, OM, LP, M, EP1/EP2, LP1/LP2 in a water residue (upper-cased texts).
bool is_massless_water_site(std::string_view name, std::string_view resname);

}  // namespace sylo::engine
