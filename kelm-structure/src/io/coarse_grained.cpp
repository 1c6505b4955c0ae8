#include "kelm/structure/coarse_grained.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "sylo/core/ascii.hpp"

namespace kelm::structure {

namespace {

std::atomic<CoarseGrainedLookup> g_lookup{nullptr};

// A lookup's answer is fixed by the name, and making it (the builder's
// molecule tables) costs more than reading a small file: the answers of the
// names a process meets are kept, up to a cap, for every later structure
// (the reader and the mass notice of one file ask for the same names).
class SharedAnswers {
 public:
  std::optional<CoarseGrainedMolecule> get(CoarseGrainedLookup lookup, std::string_view name) {
    {
      std::scoped_lock hold(mutex_);
      if (lookup_ == nullptr) lookup_ = lookup;
      if (lookup_ == lookup)
        if (auto it = answers_.find(name); it != answers_.end()) return it->second;
    }
    std::optional<CoarseGrainedMolecule> answer = lookup(name);
    std::scoped_lock hold(mutex_);
    if (lookup_ == lookup && answers_.size() < kNames) answers_.emplace(name, answer);
    return answer;
  }

 private:
  static constexpr std::size_t kNames = 4096;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::mutex mutex_;
  CoarseGrainedLookup lookup_ = nullptr;  // the answers' own (tests install others)
  std::unordered_map<std::string, std::optional<CoarseGrainedMolecule>, Hash, std::equal_to<>>
      answers_;
};

SharedAnswers& shared_answers() {
  static SharedAnswers answers;
  return answers;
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
  if (it == known_.end())
    it = known_.emplace(std::string(resname), shared_answers().get(lookup_, resname)).first;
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
                           [&](const std::string& b) { return sylo::core::ascii_iequals(n, b); });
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
