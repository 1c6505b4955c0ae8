#include "kelm/structure/coarse_grained.hpp"

#include <algorithm>
#include <atomic>

namespace kelm::structure {

namespace {

std::atomic<CoarseGrainedLookup> g_lookup{nullptr};

bool bead_name_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view bead_trimmed(std::string_view t) noexcept {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

void set_coarse_grained_lookup(CoarseGrainedLookup lookup) noexcept { g_lookup.store(lookup); }

CoarseGrainedResidues::CoarseGrainedResidues() : lookup_(g_lookup.load()) {}

const CoarseGrainedMolecule* CoarseGrainedResidues::molecule(std::string_view resname) {
  resname = bead_trimmed(resname);
  if (has_last_ && resname == last_name_) return last_;
  auto it = known_.find(std::string(resname));
  if (it == known_.end()) it = known_.emplace(std::string(resname), lookup_(resname)).first;
  last_name_.assign(resname);
  last_ = it->second ? &*it->second : nullptr;
  has_last_ = true;
  return last_;
}

void CoarseGrainedResidues::add(std::string_view resname, std::span<const std::string_view> names) {
  std::uint8_t kind = 0;
  if (lookup_ && !names.empty())
    if (const CoarseGrainedMolecule* m = molecule(resname)) {
      const bool beads = std::all_of(names.begin(), names.end(), [&](std::string_view n) {
        n = bead_trimmed(n);
        return std::any_of(m->beads.begin(), m->beads.end(),
                           [&](const std::string& b) { return bead_name_equal(n, b); });
      });
      if (beads) kind = m->ion ? 2 : 1;
    }
  other_ = other_ || kind == 1;
  kind_.push_back(kind);
}

std::vector<std::uint8_t> CoarseGrainedResidues::verdicts() const {
  std::vector<std::uint8_t> out(kind_.size());
  for (std::size_t r = 0; r < kind_.size(); ++r) out[r] = kind_[r] == 1 || (kind_[r] == 2 && other_);
  return out;
}

}  // namespace kelm::structure
