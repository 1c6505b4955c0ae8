// How each plan class divides among workers: by blocks of frames whose
// results join (frames), by blocks of frames whose sums add (sums), by shares
// of its atoms or groups over every frame (atoms), or not at all, with why.
//
// A frames entry says how the blocks' results join: "a" an array of frames
// along its first axis (concatenated), "a1" along its second, "l" a list of
// per-frame items, "n" a frame count (added), "=" the same in every block
// (given once), "t(...)" a tuple and "d{key:rule,...}" a dict of such rules
// (keys not named: "=").
#include <algorithm>
#include <array>

#include "plans/plan_surface.hpp"

namespace sylo::py {

namespace {

constexpr SplitKind F = SplitKind::Frames, S = SplitKind::Sums, A = SplitKind::Atoms,
                    N = SplitKind::None;

// Reasons shared by several classes.
constexpr const char* kRunsOn =
    "its state runs from frame to frame (each frame's result depends on the frames before it)";
constexpr const char* kLags =
    "its lags pair frames of different blocks, and it does not split by atoms";

constexpr std::array kTable = std::to_array<SplitEntry>({
    {"PyRgPlan", F, "a"},
    {"PyRmsdPlan", F, "a"},
    {"PyDistancePlan", F, "a"},
    {"PyRdfPlan", S, ""},
    {"PyMsdPlan", N, kLags},
    {"PyRunningAveragePlan", N, kRunsOn},
});

}  // namespace

const SplitEntry& split_entry(std::string_view class_name) {
  static const SplitEntry unknown{"", SplitKind::None, "it is not known to split"};
  for (const auto& e : kTable)
    if (class_name == e.name) return e;
  return unknown;
}

const char* split_kind_text(SplitKind k) {
  switch (k) {
    case SplitKind::Frames:
      return "frames";
    case SplitKind::Sums:
      return "sums";
    case SplitKind::Atoms:
      return "atoms";
    case SplitKind::None:
      break;
  }
  return nullptr;
}

}  // namespace sylo::py
