/*
 * Collects the massless atoms that plans select and words one notice about them. A MassNoticeScope
 * registers itself for its thread while it lives; note_massless_atoms passes each selection to the
 * innermost scope, and text() sums up what has gathered. Atoms are stored as they come, repeats
 * included, and are made distinct only when the text is built.
 */
#include "sylo/engine/mass_notice.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "sylo/core/residue_names.hpp"

namespace sylo::engine {

namespace {

// Innermost live scope of this thread, or null. Notes from other threads do not reach it.
thread_local MassNoticeScope* g_scope = nullptr;

// Takes a copy, because sorting must not reorder the caller's list.
std::size_t distinct(std::vector<std::uint32_t> v) {
  std::ranges::sort(v);
  return static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin());
}

}  // namespace

bool is_massless_water_site(std::string_view name, std::string_view resname) {
  return core::is_water_site(name, resname);
}

// Scopes nest as a stack: while an inner one lives it takes the notes, and the outer one gets none
// of them.
MassNoticeScope::MassNoticeScope() : outer_(g_scope) { g_scope = this; }

// Scopes must end in reverse order on the thread that made them, or the pointer is left on the
// wrong scope.
MassNoticeScope::~MassNoticeScope() { g_scope = outer_; }

// Plans note once per selection, so a plan of many small groups notes many
// times: each note only appends, and text() counts distinct atoms.
void MassNoticeScope::add(std::string_view plan, std::span<const std::uint32_t> atoms,
                          const core::System& sys, std::string_view hint) {
  const auto& mass = sys.atoms.mass;
  const auto& name = sys.atoms.name;
  const auto& resname = sys.atoms.resname;
  auto text = [&](const std::vector<std::uint32_t>& col, std::uint32_t a) {
    return a < col.size() ? sys.strings.text_of(col[a]).value_or(std::string_view{})
                          : std::string_view{};
  };
  // Every selected atom is kept, not just the massless ones, since the notice gives their number
  // as its total.
  selected_.insert(selected_.end(), atoms.begin(), atoms.end());
  for (const std::uint32_t a : atoms) {
    if (a >= mass.size() || mass[a] != 0.0f) continue;
    if (is_massless_water_site(text(name, a), text(resname, a))) continue;
    // The first massless atom settles which plan and hint the notice quotes; later plans add only
    // atoms and names.
    if (massless_.empty()) {
      plan_ = plan;
      hint_ = hint;
    }
    massless_.push_back(a);
    const std::uint32_t id = a < name.size() ? name[a] : std::numeric_limits<std::uint32_t>::max();
    if (seen_names_.insert(id).second) names_.emplace_back(text(name, a));
  }
}

std::optional<std::string> MassNoticeScope::text() const {
  if (massless_.empty()) return std::nullopt;
  constexpr std::size_t kShown = 8;
  std::string names;
  for (std::size_t i = 0; i < names_.size() && i < kShown; ++i)
    names += (i ? ", " : "") + (names_[i].empty() ? std::string("(no name)") : names_[i]);
  // With 11 names, 8 are listed, followed by " and 3 more names".
  if (names_.size() > kShown) names += fmt::format(" and {} more names", names_.size() - kShown);
  const std::size_t n = distinct(massless_);
  const bool one = n == 1;
  return fmt::format(
      "{}: {} of the {} selected atoms {} 0 (named {}), so its mass-weighted result leaves {} "
      "out; give {}{}{}",
      plan_, n, distinct(selected_), one ? "weighs" : "weigh", names,
      one ? "it" : "them", one ? "it a mass" : "them masses", hint_.empty() ? "" : " or ", hint_);
}

void note_massless_atoms(std::string_view plan, std::span<const std::uint32_t> atoms,
                         const core::System& sys, std::string_view hint) {
  if (g_scope) g_scope->add(plan, atoms, sys, hint);
}

}  // namespace sylo::engine
