#include "tng_layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sylo::io::tng {

namespace {

enum class Variant {
  Ahead,     // frame numbers run ahead by one at each velocity or force step
  Late,      // positions of such a step numbered one past it
  Together,  // every block numbered by its step
  Phantom,   // as Together, but no velocities or forces written (the box is)
};

struct Strides {
  std::int64_t x = 0, v = 0, f = 0;
};

// Floor division for any sign of the numerator.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Multiples of m in [a, b).
std::int64_t multiples(std::int64_t m, std::int64_t a, std::int64_t b) {
  if (m <= 0 || b <= a) return 0;
  return floor_div(b - 1, m) - floor_div(a - 1, m);
}

// The smallest multiple of m at or after s.
std::int64_t next_multiple(std::int64_t m, std::int64_t s) { return floor_div(s + m - 1, m) * m; }

struct Model {
  Variant variant;
  Strides st;
  std::int64_t s0;  // the first step written
  // Times that give one frame set's first frame another step than the
  // others' do not rule the layout out: that frame set is named.
  bool loose_times = false;

  bool writes_extras() const { return variant != Variant::Phantom; }
  bool event(std::int64_t s) const {
    return writes_extras() && ((st.v > 0 && s % st.v == 0) || (st.f > 0 && s % st.f == 0));
  }
  // Steps writing velocities or forces in [s0, s).
  std::int64_t events_before(std::int64_t s) const {
    if (!writes_extras()) return 0;
    std::int64_t both = 0;
    if (st.v > 0 && st.f > 0) both = multiples(std::lcm(st.v, st.f), s0, s);
    return multiples(st.v, s0, s) + multiples(st.f, s0, s) - both;
  }
  // The frame number a block's write at step s is stored under.
  std::int64_t frame(BlockKind kind, std::int64_t s) const {
    const std::int64_t ahead = variant == Variant::Ahead ? events_before(s) : 0;
    const bool late = (kind == kPosBlock || (kind == kBoxBlock && variant == Variant::Ahead)) &&
                      (variant == Variant::Ahead || variant == Variant::Late) && event(s);
    return s + ahead + (late ? 1 : 0);
  }
};

// A write of one kind, at step s in increasing order: the steps on the
// kind's grid (the box: every output step).
class Writes {
 public:
  Writes(const Model& m, BlockKind kind) {
    const Strides& st = m.st;
    if (kind == kPosBlock) grids_ = {st.x};
    if (kind == kVelBlock && m.writes_extras()) grids_ = {st.v};
    if (kind == kForceBlock && m.writes_extras()) grids_ = {st.f};
    // The box at every output step of the run, in an -x file written
    // beside -o too, and at its first step (a continuation's, off the
    // strides).
    if (kind == kBoxBlock) grids_ = {st.x, st.v, st.f}, start_ = m.s0;
    std::erase(grids_, 0);
    for (const std::int64_t g : grids_) next_.push_back(next_multiple(g, m.s0));
  }
  std::optional<std::int64_t> next() {
    if (grids_.empty()) return std::nullopt;
    const std::int64_t s = *std::min_element(next_.begin(), next_.end());
    if (start_ && *start_ < s) return std::exchange(start_, std::nullopt);
    start_.reset();
    for (std::size_t i = 0; i < grids_.size(); ++i)
      if (next_[i] == s) next_[i] += grids_[i];
    return s;
  }

 private:
  std::vector<std::int64_t> grids_, next_;
  std::optional<std::int64_t> start_;
};

constexpr std::int64_t kHole = -1;
// Candidate first steps tried at most.
constexpr std::size_t kMaxStarts = 4096;

struct Placed {
  // Per kind and frame set: the step each slot holds, or kHole.
  std::array<std::vector<std::vector<std::int64_t>>, kKinds> slots;
  std::vector<std::int64_t> lost;  // steps whose positions no slot holds
  // Per frame set: the step its first frame's time belongs to.
  std::vector<std::optional<std::int64_t>> step_of_first;
  // (loose times) The frame set whose first time the others contradict,
  // and the time of step 0 they give.
  std::optional<std::size_t> mistimed;
  double zero = 0.0;
  // Per frame set without positions but with a block of an id no kind has:
  // the first frame and number of the positions written into it.
  std::vector<std::pair<std::int64_t, std::int64_t>> unheld;
};

bool started_any(const std::vector<std::int64_t>& slots) {
  return std::any_of(slots.begin(), slots.end(), [](std::int64_t s) { return s != kHole; });
}

// Whether any of the frame sets holds blocks of the kind.
bool in_any(std::span<const ScannedSet> sets, BlockKind kind) {
  return std::any_of(sets.begin(), sets.end(), [kind](const ScannedSet& s) { return s.blocks[kind].count > 0; });
}

}  // namespace

bool numbers_run_ahead(std::span<const ScannedSet> sets) {
  const bool compressed = std::any_of(sets.begin(), sets.end(), [](const ScannedSet& s) {
    return s.blocks[kPosBlock].count > 0 && s.compressed_positions;
  });
  return compressed && (in_any(sets, kVelBlock) || in_any(sets, kForceBlock));
}

namespace {

// Frame sets whose times give steps: a continuation's part puts its first
// frame set's time a rounding error below zero.
bool timed_set(const ScannedSet& s) {
  return s.has_times && s.time_per_frame > 0.0 && s.first_time >= -0.5 * s.time_per_frame;
}

bool every_frame(const ScannedSet& s, BlockKind kind) {
  const BlockFrames& b = s.blocks[kind];
  return b.stride == 1 && b.first == s.first_frame;
}

// The placement `out` where the frame sets' first times agree on the time
// of step 0 but for one frame set's (an edited or damaged time, or first
// frame): the time most frame sets give holds (on a tie, the one nearest
// zero, where runs start), and that frame set is `mistimed`. A frame set no
// write reaches holds the run's last step alone, at its box's frame.
std::optional<Placed> loose_times(std::span<const ScannedSet> sets, const Model& m, Placed out) {
  const double per = sets[0].time_per_frame;
  if (!(per > 0.0) || !std::isfinite(per)) return std::nullopt;
  std::vector<std::pair<std::size_t, double>> zeros;
  for (std::size_t j = 0; j < sets.size(); ++j) {
    const ScannedSet& s = sets[j];
    if (!out.step_of_first[j]) {
      if (j == 0 && sets[0].first_frame + sets[0].n_frames <= m.s0) continue;
      // The step whose box the model numbers within the frame set (the
      // numbers only grow with the steps).
      std::int64_t lo = m.s0, hi = std::max(m.s0, s.first_frame);
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (m.frame(kBoxBlock, mid) < s.first_frame)
          lo = mid + 1;
        else
          hi = mid;
      }
      const std::int64_t F = m.frame(kBoxBlock, lo);
      if (F < s.first_frame || F >= s.first_frame + s.n_frames) return std::nullopt;
      out.step_of_first[j] = lo - (F - s.first_frame);
    }
    if (!s.has_times || s.time_per_frame != per) return std::nullopt;
    zeros.emplace_back(j, s.first_time - per * static_cast<double>(*out.step_of_first[j]));
  }
  const auto agree = [&](double a, double b) { return std::isfinite(a) && std::isfinite(b) && std::abs(a - b) <= 0.5 * per; };
  std::optional<double> zero;
  std::size_t most = 0;
  for (const auto& [j, z] : zeros) {
    if (!std::isfinite(z)) continue;
    const auto n = static_cast<std::size_t>(
        std::count_if(zeros.begin(), zeros.end(), [&](const auto& o) { return agree(z, o.second); }));
    if (n > most || (n == most && std::abs(z) < std::abs(*zero))) most = n, zero = z;
  }
  if (!zero || most + 1 != zeros.size()) return std::nullopt;
  for (const auto& [j, z] : zeros)
    if (!agree(*zero, z)) out.mistimed = j;
  // (a time of step 0 a rounding error off zero, as the other frame sets'
  // 32-bit times give it, is zero's)
  double scale = per;
  for (const auto& [j, z] : zeros)
    if (agree(*zero, z)) scale = std::max(scale, std::abs(sets[j].first_time));
  out.zero = std::abs(*zero) <= 1e-6 * scale ? 0.0 : *zero;
  return out;
}

// What a block left out of the layout is marked with, while it is tried.
constexpr const char* kLeftOut = "left out";

// A frame set without a kind's blocks but with one of an id no kind has
// (which may be the kind's, its id damaged), or whose block of the kind is
// left out: a write of the kind there is none of its blocks'.
bool open(const ScannedSet& s, BlockKind kind) {
  return s.blocks[kind].count <= 0 && (!s.odd.empty() || s.damage[kind] == kLeftOut);
}

// Simulates the model's writes into the file's frame sets; none where the
// file's frame sets do not fit it.
std::optional<Placed> place(std::span<const ScannedSet> sets, const Model& m) {
  Placed out;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    out.slots[kind].resize(sets.size());
    for (std::size_t k = 0; k < sets.size(); ++k)
      out.slots[kind][k].assign(static_cast<std::size_t>(std::max<std::int64_t>(sets[k].blocks[kind].count, 0)),
                                kHole);
  }
  out.step_of_first.resize(sets.size());
  out.unheld.resize(sets.size());
  // Blocks mdrun never writes appear in a file's first frame set alone.
  if (!m.writes_extras())
    for (std::size_t k = 1; k < sets.size(); ++k)
      if (sets[k].blocks[kVelBlock].count > 0 || sets[k].blocks[kForceBlock].count > 0)
        return std::nullopt;
  const std::int64_t end = sets.back().first_frame + sets.back().n_frames;
  std::vector<std::int64_t> first_frame_of_write(sets.size(), INT64_MAX);
  for (const BlockKind kind : {kPosBlock, kVelBlock, kForceBlock, kBoxBlock}) {
    // (a velocity or force block left out while it is tried keeps its
    // kind's writes, which number the frames, in the layout)
    const bool in_file = std::any_of(sets.begin(), sets.end(), [kind](const ScannedSet& s) {
      return s.blocks[kind].count > 0 || ((kind == kVelBlock || kind == kForceBlock) && s.damage[kind] == kLeftOut);
    });
    if (!in_file) continue;
    Writes writes(m, kind);
    std::vector<bool> started(sets.size(), false);
    std::size_t k = 0;
    // A run writes about as often as the file holds slots of the kind: a
    // layout that writes far more is not the file's (and a crafted frame
    // set of many frames would take for ever).
    std::int64_t budget = 16;
    for (const ScannedSet& s : sets)
      budget += open(s, kind)
                    ? std::min<std::int64_t>(2 * std::max<std::int64_t>(s.n_frames, 0), std::int64_t{1} << 22)
                    : 2 * std::max<std::int64_t>(s.blocks[kind].count, 0);
    while (auto s = writes.next()) {
      if (--budget < 0) return std::nullopt;
      const std::int64_t F = m.frame(kind, *s);
      if (F >= end) break;
      while (k < sets.size() && F >= sets[k].first_frame + sets[k].n_frames) ++k;
      if (k == sets.size()) break;
      const ScannedSet& set = sets[k];
      const BlockFrames& b = set.blocks[kind];
      // A write between frame sets, or into one without the block: not this
      // layout (but for a frame set holding a block of an id no kind has,
      // which may be the kind's, its id damaged: the write is none of its).
      if (F >= set.first_frame && open(set, kind)) {
        if (F < first_frame_of_write[k]) {
          first_frame_of_write[k] = F;
          out.step_of_first[k] = *s - (F - set.first_frame);
        }
        if (kind == kPosBlock && out.unheld[k].second++ == 0) out.unheld[k].first = F;
        continue;
      }
      if (F < set.first_frame || b.count <= 0 || b.stride < 1) return std::nullopt;
      std::int64_t slot = 0;
      if (every_frame(set, kind)) {
        slot = F - set.first_frame;
      } else if (!started[k]) {
        // The write that starts the block, or (a continuation's first frame
        // set) a block started at the frame set's first frame without one.
        if (F == b.first)
          slot = 0;
        else if ((k == 0 || kind == kBoxBlock) && b.first == set.first_frame && F > b.first)
          slot = (F - set.first_frame) / b.stride;
        else
          return std::nullopt;
      } else {
        if (F < b.first) return std::nullopt;
        slot = F == b.first ? 0 : (F - set.first_frame) / b.stride;
      }
      started[k] = true;
      if (F < first_frame_of_write[k]) {
        first_frame_of_write[k] = F;
        out.step_of_first[k] = *s - (F - set.first_frame);
      }
      auto& into = out.slots[kind][k];
      if (slot >= b.count) {
        if (kind == kPosBlock) out.lost.push_back(*s);
        continue;
      }
      std::int64_t& held = into[static_cast<std::size_t>(slot)];
      if (held != kHole && kind == kPosBlock) out.lost.push_back(held);
      held = *s;
    }
    // Every frame set holding positions (velocities, forces) holds a write,
    // but a continuation's first, written before the run's first step.
    if (kind != kBoxBlock && (kind == kPosBlock || m.writes_extras()))
      for (std::size_t j = 0; j < sets.size(); ++j)
        if (sets[j].blocks[kind].count > 0 && !started_any(out.slots[kind][j]) &&
            !(j == 0 && sets[0].first_frame + sets[0].n_frames <= m.s0))
          return std::nullopt;
  }
  if (m.loose_times) return loose_times(sets, m, std::move(out));
  // The frame sets' times follow the steps their first frames belong to.
  // A frame set no write reaches holds the run's last step alone (its box,
  // written whatever the strides): its time gives the step, whose box the
  // layout must number within the frame set.
  std::optional<std::pair<double, std::int64_t>> ref;
  double per = 0.0;
  for (std::size_t j = 0; j < sets.size(); ++j) {
    const ScannedSet& s = sets[j];
    const bool timed = timed_set(s);
    if (!out.step_of_first[j]) {
      if (j == 0 && sets[0].first_frame + sets[0].n_frames <= m.s0) continue;
      if (!timed || !ref || s.time_per_frame != per) return std::nullopt;
      const double steps = (s.first_time - ref->first) / per;
      if (!(std::abs(steps) < 1e15)) return std::nullopt;
      const std::int64_t last = ref->second + static_cast<std::int64_t>(std::llround(steps));
      if (last < m.s0) return std::nullopt;
      const std::int64_t F = m.frame(kBoxBlock, last);
      if (F < s.first_frame || F >= s.first_frame + s.n_frames) return std::nullopt;
      out.step_of_first[j] = last - (F - s.first_frame);
      continue;
    }
    // (a time that is not finite is no step's; one below zero, of a run
    // started before time zero, is checked as the others are)
    if (!timed && s.has_times && s.time_per_frame > 0.0 && !std::isfinite(s.first_time)) return std::nullopt;
    if (!timed && !(s.has_times && s.time_per_frame > 0.0)) continue;
    if (!ref) {
      ref = {s.first_time, *out.step_of_first[j]};
      per = s.time_per_frame;
      continue;
    }
    if (s.time_per_frame != per) continue;
    const double steps = (s.first_time - ref->first) / per;
    if (std::abs(steps - static_cast<double>(*out.step_of_first[j] - ref->second)) > 0.5)
      return std::nullopt;
  }
  return out;
}

std::string steps_text(const std::vector<std::int64_t>& steps, const char* last = "and") {
  std::string text;
  const std::size_t shown = std::min<std::size_t>(steps.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == steps.size() ? fmt::format(" {} ", last) : ", ";
    text += std::to_string(steps[i]);
  }
  if (steps.size() > shown) text += fmt::format(" and {} more", steps.size() - shown);
  return text;
}

struct Fit {
  std::int64_t s0;
  Variant v;
  Placed p;
};

// The layouts that fit the frame sets `sets`, of strides `st`.
std::vector<Fit> search(std::span<const ScannedSet> sets, const Strides& st, const SlotProbe& probe,
                        bool loose = false) {
  // Compressed positions are `-x`'s, written apart from the velocities and
  // forces (late, ahead, or beside blocks mdrun never writes); others are
  // `-o`'s, written with them.
  const bool compressed = std::all_of(sets.begin(), sets.end(), [](const ScannedSet& s) {
    return s.blocks[kPosBlock].count <= 0 || s.compressed_positions;
  });
  const bool ahead_possible = compressed && std::all_of(sets.begin(), sets.end(), [](const ScannedSet& s) {
    return s.blocks[kBoxBlock].count <= 0 || every_frame(s, kBoxBlock);
  });
  const bool boxed = in_any(sets, kBoxBlock), has_vel = in_any(sets, kVelBlock),
             has_frc = in_any(sets, kForceBlock);
  // The run's first step: the file's first frame, or, for a continuation's
  // part, where one of its blocks or its second frame set starts.
  std::vector<std::int64_t> starts = {sets[0].first_frame};
  for (std::size_t k = 0; k < std::min<std::size_t>(sets.size(), 2); ++k) {
    const ScannedSet& s = sets[k];
    // Any block may start where the run's first write lands (a part's
    // positions may be numbered from the frame set's first frame).
    for (const BlockKind kind : {kPosBlock, kVelBlock, kForceBlock, kBoxBlock})
      if (s.blocks[kind].count > 0) starts.push_back(s.blocks[kind].first);
    if (k > 0) starts.push_back(s.first_frame);
    if (timed_set(s) &&
        s.first_time / s.time_per_frame < 1e15)
      starts.push_back(static_cast<std::int64_t>(std::llround(s.first_time / s.time_per_frame)));
  }
  // Steps within the file's frames (the library's numbers reach past them).
  const std::int64_t end = sets.back().first_frame + sets.back().n_frames;
  std::erase_if(starts, [end](std::int64_t s0) { return s0 < 0 || s0 >= end; });
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  const auto tried = [&](Variant v) {
    if (v == Variant::Ahead && !ahead_possible) return false;
    if (v == Variant::Late && ahead_possible && boxed) return false;
    if ((v == Variant::Together) == compressed) return false;
    if (v == Variant::Phantom && !has_vel && !has_frc) return false;
    return true;
  };
  constexpr std::array kVariants = {Variant::Ahead, Variant::Late, Variant::Together, Variant::Phantom};
  // The earliest first step that fits: a later one would take a fresh
  // run's first frame set for a continuation's unwritten one. With a box
  // at every frame, a run that writes velocities or forces beside
  // compressed positions numbers its frames ahead, never merely late. An
  // -x file written beside -o holds velocity and force blocks mdrun never
  // writes (whatever its memory held), in a layout that may fit as well.
  std::vector<Fit> fits;
  for (const std::int64_t s0 : starts) {
    for (const Variant v : kVariants)
      if (tried(v))
        if (auto p = place(sets, Model{v, st, s0, loose})) fits.push_back({s0, v, std::move(*p)});
    if (!fits.empty()) break;
  }
  // A continuation's part starts at a step no header names, its first
  // frame set numbered from frame 0 (or from the part's first write), and
  // it may fit -x's layout with velocities and forces written or never
  // written. A run writes alike from any first step up to its next output
  // step, so the output steps within the first frame set stand for every
  // start. Where the layouts that fit the first frame sets write the first
  // one's slots apart, its values decide: the layouts that read the fewest
  // slots holding no write, and leave the fewest written ones unread.
  if (probe) {
    const ScannedSet& first = sets[0];
    std::vector<Fit> heads;
    // The slots of the first frame set that look written, of the kinds the
    // layouts in `among` write apart.
    std::array<std::optional<std::vector<Shown>>, kKinds> shown;
    std::array<bool, kKinds> asked{};
    // Asked of `probe` once; none where their count is not the layouts' `slots`.
    const auto ask = [&](BlockKind kind, std::size_t slots) {
      if (!std::exchange(asked[kind], true)) {
        shown[kind] = probe(0, kind);
        if (shown[kind] && shown[kind]->size() != slots) shown[kind].reset();
      }
      return shown[kind].has_value();
    };
    const auto show = [&](BlockKind kind, const std::vector<Fit>& among) {
      if (first.blocks[kind].count <= 0 || among.empty()) return false;
      const bool apart = std::any_of(among.begin(), among.end(), [&](const Fit& f) {
        return f.p.slots[kind][0] != among[0].p.slots[kind][0];
      });
      return apart && ask(kind, among[0].p.slots[kind][0].size());
    };
    // Slots a layout reads that hold no write, and written ones it leaves.
    const auto misses = [&](const Fit& f, std::initializer_list<BlockKind> kinds) {
      std::size_t n = 0;
      for (const BlockKind kind : kinds)
        if (shown[kind])
          for (std::size_t slot = 0; slot < shown[kind]->size(); ++slot)
            n += (*shown[kind])[slot] == (f.p.slots[kind][0][slot] != kHole ? Shown::Unwritten : Shown::Written);
      return n;
    };
    // Other starts are tried where the structure chose none, or where the
    // positions its layouts read look unwritten.
    bool others = fits.empty();
    if (!others && first.blocks[kPosBlock].count > 0)
      others = ask(kPosBlock, fits[0].p.slots[kPosBlock][0].size()) &&
               std::all_of(fits.begin(), fits.end(), [&](const Fit& f) { return misses(f, {kPosBlock}) > 0; });
    if (others) {
      std::vector<std::int64_t> every = starts;
      for (const std::int64_t g : {st.x, st.v, st.f}) {
        if (g <= 0) continue;
        for (std::int64_t s = next_multiple(g, first.first_frame);
             s < first.first_frame + first.n_frames && every.size() < kMaxStarts; s += g)
          every.push_back(s);
      }
      std::sort(every.begin(), every.end());
      every.erase(std::unique(every.begin(), every.end()), every.end());
      const auto head = sets.first(std::min<std::size_t>(sets.size(), 2));
      for (const std::int64_t s0 : every)
        for (const Variant v : kVariants)
          if (tried(v))
            if (auto p = place(head, Model{v, st, s0, loose})) heads.push_back({s0, v, std::move(*p)});
    }
    const auto same = [](const Fit& a, const Fit& b) { return a.s0 == b.s0 && a.v == b.v; };
    // The first step, by the positions: the values overrule the structure's
    // choice only where they show another start better. (Where the
    // structure chose none, as no header names a part's first step, the
    // earliest start whose layout fits is taken.)
    if (show(kPosBlock, heads) || fits.empty()) {
      std::size_t best = SIZE_MAX;
      for (const Fit& h : heads) best = std::min(best, misses(h, {kPosBlock}));
      const auto best_at = [&](const Fit& f) {
        return std::any_of(heads.begin(), heads.end(), [&](const Fit& h) {
          return same(h, f) && misses(h, {kPosBlock}) == best;
        });
      };
      if (std::any_of(fits.begin(), fits.end(), best_at)) {
        std::erase_if(fits, [&](const Fit& f) { return !best_at(f); });
      } else {
        std::vector<Fit> chosen;
        for (const Fit& h : heads) {
          if (misses(h, {kPosBlock}) != best || (!chosen.empty() && h.s0 != chosen[0].s0)) continue;
          if (auto p = place(sets, Model{h.v, st, h.s0, loose})) chosen.push_back({h.s0, h.v, std::move(*p)});
        }
        if (!chosen.empty()) fits = std::move(chosen);
      }
    }
    // Layouts of the chosen first step that place the first frame set's
    // positions apart: so too by their values, where they tell them.
    if (fits.size() > 1 && show(kPosBlock, fits)) {
      std::size_t best = SIZE_MAX;
      for (const Fit& f : fits) best = std::min(best, misses(f, {kPosBlock}));
      std::erase_if(fits, [&](const Fit& f) { return misses(f, {kPosBlock}) != best; });
    }
    // Velocities and forces written or never written: by their values.
    const bool vel = show(kVelBlock, fits), frc = show(kForceBlock, fits);
    if (vel || frc) {
      std::size_t best = SIZE_MAX;
      for (const Fit& f : fits) best = std::min(best, misses(f, {kVelBlock, kForceBlock}));
      std::erase_if(fits, [&](const Fit& f) { return misses(f, {kVelBlock, kForceBlock}) != best; });
    }
  }
  return fits;
}

// Whether frame set j's first time gives its first frame the step a layout
// of the frame sets before it numbers so: its header, not its time, then
// disagrees with theirs.
bool time_fits_before(std::span<const ScannedSet> sets, const Strides& st, const SlotProbe& probe, std::size_t j) {
  if (j == 0 || !timed_set(sets[j])) return false;
  for (const Fit& f : search(sets.first(j), st, probe))
    for (std::size_t k = 0; k < j; ++k) {
      const ScannedSet& s = sets[k];
      if (!f.p.step_of_first[k] || !timed_set(s) || s.time_per_frame != sets[j].time_per_frame) continue;
      const double steps = (sets[j].first_time - s.first_time) / s.time_per_frame;
      if (!(std::abs(steps) < 1e15)) break;
      const std::int64_t step = *f.p.step_of_first[k] + static_cast<std::int64_t>(std::llround(steps));
      const Model m{f.v, st, f.s0};
      if (m.frame(kBoxBlock, step) == sets[j].first_frame || m.frame(kPosBlock, step) == sets[j].first_frame)
        return true;
      break;
    }
  return false;
}

// The positions every fitting layout writes into the frames [first,
// first + n) of a frame set whose blocks do not tell them, in the slots a
// block from its first write would hold them in, as the library numbers
// them (two writes of one slot keep the later); where `box` is given, only
// writes beside a box frame it holds. None where the layouts disagree; a
// count of 0 where they write none there.
std::optional<BlockFrames> written_positions(const std::vector<Fit>& fits, const Strides& st, std::int64_t first,
                                             std::int64_t n, const BlockFrames* box) {
  if (fits.empty() || st.x <= 0 || n < 1) return std::nullopt;
  const std::int64_t end = first + n;
  std::optional<std::vector<std::int64_t>> agreed;
  for (const Fit& f : fits) {
    const Model m{f.v, st, f.s0};
    Writes writes(m, kPosBlock);
    std::vector<std::int64_t> frames;
    for (std::int64_t budget = 4'000'000; budget > 0; --budget) {
      const auto step = writes.next();
      if (!step) break;
      const std::int64_t F = m.frame(kPosBlock, *step);
      if (F >= end) break;
      if (F >= first && (!box || box->holds(m.frame(kBoxBlock, *step)))) frames.push_back(F);
    }
    if (agreed && *agreed != frames) return std::nullopt;
    agreed = std::move(frames);
  }
  if (agreed->empty()) return BlockFrames{first, st.x, 0};
  const std::int64_t from = agreed->front(), slots = (end - 1 - from) / st.x + 1;
  std::vector<std::int64_t> held;
  for (const std::int64_t F : *agreed)
    if (const std::int64_t slot = F == from ? 0 : (F - first) / st.x; slot < slots) held.push_back(slot);
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return BlockFrames{from, st.x, static_cast<std::int64_t>(held.size())};
}

// The positions a file's last frame set, ended by the layout search, was
// due to hold where it holds no positions block (mdrun writes it with the
// box and lambdas: a file cut where they end): those the layouts of the
// frame sets before write there, each beside a box frame its box block
// holds where it holds one. mdrun's last frame set of the run's last box
// alone holds no such write: its step is off the positions' stride.
std::optional<BlockFrames> cut_before_positions(const Scan& scan, std::size_t k, const std::vector<Fit>& fits,
                                                const Strides& st, const SetCheck& whole) {
  if (k == 0 || k + 1 != scan.sets.size() || !scan.later.empty()) return std::nullopt;
  const ScannedSet& last = scan.sets[k];
  const ScannedSet& before = scan.sets[k - 1];
  // (one that holds velocities or forces holds the run's last step's beside
  // its box: a file the layout fits no longer is damaged, not cut there)
  if (!last.block_at[kPosBlock].empty() || !last.odd.empty() ||
      last.first_frame != before.first_frame + before.n_frames ||
      !last.block_at[kVelBlock].empty() || !last.block_at[kForceBlock].empty())
    return std::nullopt;
  // (the frames its box holds by its data, where fewer than its header counts)
  BlockFrames box = last.blocks[kBoxBlock];
  if (scan.last_box_held && box.mapped.empty()) box.count = std::min(box.count, *scan.last_box_held);
  const bool boxed = box.count > 0 && !last.block_at[kBoxBlock].empty();
  if (boxed && whole && whole(k, 1u << kBoxBlock)) return std::nullopt;
  auto held = written_positions(fits, st, last.first_frame, last.n_frames, boxed ? &box : nullptr);
  if (!held || held->count < 1) return std::nullopt;
  return held;
}

}  // namespace

std::string mistimed_notice(std::size_t k, const ScannedSet& s, double was) {
  // (the file's value, in seconds where picoseconds would overflow)
  const double ps = was * 1e12;
  const std::string time =
      std::isfinite(ps) || !std::isfinite(was) ? fmt::format("{} ps", ps) : fmt::format("{} s", was);
  return fmt::format("frame set {} (at byte {}) is damaged: its first frame's time ({}) disagrees with its first "
                     "frame ({}) and the times of the other frame sets: its frames' times are told from their steps",
                     k, s.at, time, s.first_frame);
}

bool place_mdrun_frames(Scan& scan, const SlotProbe& probe, const SetCheck& whole) {
  if (!scan.program.starts_with("gmx mdrun") || scan.sets.empty()) return false;
  // Box, velocity and force blocks already found damaged are none of the layout's.
  std::vector<ScannedSet> view = scan.sets;
  for (ScannedSet& s : view)
    for (const BlockKind kind : {kVelBlock, kForceBlock, kBoxBlock})
      if (!s.damage[kind].empty()) s.blocks[kind].count = 0;

  // The strides, one per kind for the run. A frame set that holds a kind at
  // another (mdrun appending to a file it cannot continue: every 100 frames)
  // ends the run's frames.
  Strides st;
  std::size_t n_sets = scan.sets.size();
  std::string broken;
  bool first_positions_left = false;
  // Where frame numbers are steps, the positions' stride is the one most
  // frame sets hold; between strides as common, the one more frame sets'
  // first positions frames are multiples of (mdrun writes at multiples of
  // its interval); then the one more of the other kinds' blocks hold. A
  // first frame set holding another is damaged there, its positions left
  // out (named), not the frame sets after it.
  if (n_sets > 1 && !numbers_run_ahead(view)) {
    const BlockFrames& p0 = view[0].blocks[kPosBlock];
    const auto score = [&](std::int64_t v) {
      std::tuple<std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t> n{0, 0, 0};
      for (const ScannedSet& s : view) {
        if (const BlockFrames& b = s.blocks[kPosBlock]; b.count > 0 && b.mapped.empty()) {
          std::get<0>(n) += b.stride == v;
          std::get<1>(n) += v > 0 && b.first % v == 0;
        }
        for (const BlockKind kind : {kVelBlock, kForceBlock, kBoxBlock})
          std::get<2>(n) += s.blocks[kind].count > 0 && s.blocks[kind].mapped.empty() && s.blocks[kind].stride == v;
      }
      return n;
    };
    if (p0.count > 0 && p0.stride > 0 && p0.mapped.empty() && !view[0].block_at[kPosBlock].empty()) {
      const auto own = score(p0.stride);
      std::int64_t best = 0;
      for (const ScannedSet& s : view)
        if (const BlockFrames& b = s.blocks[kPosBlock];
            b.count > 0 && b.stride > 0 && b.stride != p0.stride && b.mapped.empty() && score(b.stride) > own)
          best = b.stride;
      if (best > 0) {
        scan.sets[0].damage[kPosBlock] = fmt::format(
            "block POSITIONS at byte {} holds frames from {} every {}, where the file's other frame sets hold "
            "positions every {}",
            scan.sets[0].block_at[kPosBlock].front(), p0.first, p0.stride, best);
        view[0].blocks[kPosBlock].count = 0;
        view[0].damage[kPosBlock] = kLeftOut;
        first_positions_left = true;
      }
    }
  }
  for (std::size_t k = 0; k < n_sets; ++k)
    for (const auto& [kind, into, what] :
         {std::tuple{kPosBlock, &st.x, "positions"}, {kVelBlock, &st.v, "velocities"},
          {kForceBlock, &st.f, "forces"}}) {
      const BlockFrames& b = view[k].blocks[kind];
      if (b.count <= 0) continue;
      if (b.stride < 1) return false;
      // A velocity or force block of the first frame set whose stride the
      // next one of its kind contradicts, and whose data its own fields
      // contradict where the other's agree, is damage in the first frame
      // set: the run's stride is the other's.
      if (*into != 0 && *into != b.stride && kind != kPosBlock && whole && view[0].blocks[kind].count > 0 &&
          view[0].blocks[kind].stride == *into &&
          std::none_of(view.begin() + 1, view.begin() + static_cast<std::ptrdiff_t>(k),
                       [&](const ScannedSet& s) { return s.blocks[kind].count > 0; }))
        if (const auto why = whole(0, 1u << kind); why && !whole(k, 1u << kind)) {
          scan.sets[0].damage[kind] = fmt::format("{}, where its kind's block in frame set {} has stride {}: {}",
                                                  kind == kVelBlock ? "block VELOCITIES" : "block FORCES", k,
                                                  b.stride, *why);
          view[0].blocks[kind].count = 0;
          view[0].damage[kind] = kLeftOut;
          *into = b.stride;
          continue;
        }
      if (*into != 0 && *into != b.stride) {
        if (k == 0) return false;
        broken = fmt::format("frame set {} (at byte {}) is damaged: it holds {} every {} frames, "
                             "where the frame sets before hold them every {}",
                             k, scan.sets[k].at, what, b.stride, *into);
        n_sets = k;
        break;
      }
      *into = b.stride;
    }
  if (st.x == 0) return false;
  std::span<const ScannedSet> sets(view.data(), n_sets);
  // Each kind's values are read once, whatever the layouts asked.
  std::array<std::optional<std::optional<std::vector<Shown>>>, kKinds> held;
  const SlotProbe once = [&](std::size_t k, BlockKind kind) -> std::optional<std::vector<Shown>> {
    if (!probe || k != 0) return std::nullopt;
    if (!held[kind]) held[kind] = probe(k, kind);
    return *held[kind];
  };
  std::vector<Fit> fits = search(sets, st, once);
  // Frame sets that fit but for one frame set's first time (edited or
  // damaged), from the file's first frame: read so, that frame set's times
  // told from its steps, where no layout fits them all from there (a later
  // first step that time may name).
  const auto from_first = [&](const std::vector<Fit>& f) {
    return std::any_of(f.begin(), f.end(), [&](const Fit& x) { return x.s0 == sets[0].first_frame; });
  };
  const auto longest = [&](auto&& good) -> std::size_t {
    std::size_t fit = 0, unfit = n_sets;
    while (unfit - fit > 1) {
      const std::size_t mid = fit + (unfit - fit) / 2;
      (good(search(sets.first(mid), st, once)) ? fit : unfit) = mid;
    }
    return fit;
  };
  // A block the layout of the file's other blocks contradicts (its first
  // frame or stride, its data) is damage in its frame set: where no layout
  // fits, the blocks of the first frame set and of those where the fitting
  // frame sets end are each tried left out.
  // (`first_only`: only a layout from the file's first frame is taken)
  std::optional<std::pair<std::size_t, BlockKind>> left;
  if (first_positions_left) left = {0, kPosBlock};
  BlockFrames left_was;
  const auto leave_one_out = [&](bool first_only) {
    const std::size_t upto = n_sets > 1 ? longest([](const std::vector<Fit>& f) { return !f.empty(); }) : 0;
    std::vector<std::size_t> at = {0};
    if (upto > 0) at.push_back(upto - 1);
    if (upto < n_sets) at.push_back(upto);
    for (const std::size_t j : at)
      for (const BlockKind kind : {kVelBlock, kForceBlock, kBoxBlock, kPosBlock}) {
        const BlockFrames b = view[j].blocks[kind];
        if (left || b.count <= 0) continue;
        view[j].blocks[kind].count = 0;
        view[j].damage[kind] = kLeftOut;
        // (a kind no other frame set holds has no stride of the run's)
        Strides without = st;
        if (kind == kVelBlock && !in_any(sets, kind)) without.v = 0;
        if (kind == kForceBlock && !in_any(sets, kind)) without.f = 0;
        auto again = search(sets, without, once);
        // (from the file's first frame, the kind's writes may still number
        // the frames at its stride: its first frame is what was damaged)
        if (first_only && !from_first(again) && (without.v != st.v || without.f != st.f))
          if (auto kept = search(sets, st, once); from_first(kept)) {
            again = std::move(kept);
            without = st;
          }
        // (where the layout places the kind's first write in the frame set)
        std::optional<std::int64_t> placed;
        if (!again.empty()) {
          const Model m{again[0].v, without, again[0].s0};
          Writes writes(m, kind);
          for (std::int64_t budget = 4'000'000; budget > 0 && !placed; --budget) {
            const auto s = writes.next();
            if (!s) break;
            const std::int64_t F = m.frame(kind, *s);
            if (F >= view[j].first_frame + view[j].n_frames) break;
            if (F >= view[j].first_frame) placed = F;
          }
        }
        const std::int64_t every = kind == kPosBlock ? st.x : kind == kVelBlock ? st.v : kind == kForceBlock ? st.f : 0;
        if (!again.empty() && (!first_only || from_first(again)) &&
            (!placed || b.first != *placed || (every > 0 && b.stride != every) || whole(j, 1u << kind))) {
          fits = std::move(again);
          st = without;
          left = {j, kind};
          left_was = b;
          // (positions left out keep the grid the layout gives them, for
          // the frame sets after)
          if (kind == kPosBlock && placed) view[j].blocks[kind].first = *placed;
          const char* name = block_kind_name(kind);
          scan.sets[j].damage[kind] = fmt::format(
              "block {} at byte {} holds frames from {} every {}, where mdrun's layout of the file's other blocks "
              "writes {}",
              name, scan.sets[j].block_at[kind].empty() ? scan.sets[j].at : scan.sets[j].block_at[kind].front(),
              b.first, b.stride,
              placed ? fmt::format("its first at frame {}", *placed) : std::string("none of its kind there"));
        } else {
          view[j].blocks[kind] = b;
          view[j].damage[kind].clear();
        }
      }
    return left.has_value();
  };
  // A first frame set's block of an id no kind has where the file holds no
  // velocities (forces): where the layout from the file's first frame fits
  // with that kind's writes at the block's own stride, it is the kind's,
  // its id damaged (named as such), and its writes number the frames.
  const auto odd_kind = [&] {
    if (sets[0].odd.empty() || sets[0].odd_stride < 1) return false;
    for (const BlockKind kind : {kVelBlock, kForceBlock}) {
      Strides with = st;
      std::int64_t& every = kind == kVelBlock ? with.v : with.f;
      if (every != 0) continue;
      every = sets[0].odd_stride;
      if (auto again = search(sets, with, once); from_first(again)) {
        fits = std::move(again);
        st = with;
        return true;
      }
    }
    return false;
  };
  if (n_sets > 1 && !from_first(fits)) {
    std::vector<Fit> loose = search(sets, st, once, true);
    // (the layouts whose time of step 0 is nearest zero, where runs start)
    double nearest = INFINITY;
    for (const Fit& f : loose) nearest = std::min(nearest, std::abs(f.p.zero));
    std::erase_if(loose, [&](const Fit& f) { return std::abs(f.p.zero) != nearest; });
    std::erase_if(loose, [&](const Fit& f) { return f.s0 != sets[0].first_frame; });
    // (the layout the frame sets before that one fit, where they tell it)
    if (!loose.empty() && *loose[0].p.mistimed > 0) {
      const std::vector<Fit> before = search(sets.first(*loose[0].p.mistimed), st, once);
      std::erase_if(loose, [&](const Fit& f) {
        return std::none_of(before.begin(), before.end(), [&](const Fit& b) { return b.s0 == f.s0 && b.v == f.v; });
      });
    }
    if (!loose.empty() &&
        std::all_of(loose.begin(), loose.end(), [&](const Fit& f) {
          return f.p.mistimed && f.p.mistimed == loose[0].p.mistimed;
        }) &&
        !time_fits_before(sets, st, once, *loose[0].p.mistimed) &&
        // (a block of the first frame set its layout contradicts, left
        // out, fits every time: that block is the damage)
        !(whole && leave_one_out(true)) && !odd_kind())
      fits = std::move(loose);
  }
  // Frame sets no layout fits end the frames before them, told: the
  // longest run of frame sets from the first that one fits is read. So
  // too where the layouts that fit read none of the first frame set's
  // positions (a continuation's part whose first frame set mdrun never
  // wrote) but its values show them written, and the frame sets before
  // the one whose header disagrees hold more frames.
  const auto reads_first = [](const std::vector<Fit>& f) {
    return std::any_of(f.begin(), f.end(), [](const Fit& x) { return started_any(x.p.slots[kPosBlock][0]); });
  };
  const auto positions_read = [](const std::vector<Fit>& f) {
    std::size_t n = 0;
    if (!f.empty())
      for (const auto& slots : f[0].p.slots[kPosBlock])
        n += static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](std::int64_t s) { return s != kHole; }));
    return n;
  };
  const auto end_at = [&](std::size_t k) {
    fits = search(sets.first(k), st, once);
    broken = fmt::format("frame set {} (at byte {}) is damaged: its frames do not follow mdrun's layout "
                         "of the frame sets before it (its header disagrees with theirs)",
                         k, scan.sets[k].at);
    n_sets = k;
    sets = sets.first(k);
  };
  const auto first_written = [&] {
    const auto shown = once(0, kPosBlock);
    return shown && std::find(shown->begin(), shown->end(), Shown::Written) != shown->end();
  };
  // (A last frame set that lacks a kind the one before holds is one cut
  // where a block ends: its blocks are read at the frame numbers they give.)
  const auto lacks = [&](std::size_t k) {
    for (const BlockKind kind : {kPosBlock, kVelBlock, kForceBlock, kBoxBlock})
      if (sets[k - 1].blocks[kind].count > 0 && sets[k].blocks[kind].count <= 0) return true;
    return false;
  };
  // Files whose frame numbers are their steps (full-precision positions,
  // or compressed ones with no velocity or force blocks): where every frame
  // set agrees with its own header and keeps the run's strides, each block
  // starting within a stride of its frame set's first frame, mdrun's
  // writes land where the blocks declare. Where no layout fits them all,
  // or none reads the first frame set whose positions do not look
  // unwritten, the frames are read at the numbers the blocks give.
  const auto declared = [&] {
    if (n_sets != scan.sets.size() || numbers_run_ahead(sets)) return false;
    std::int64_t end = sets[0].first_frame;
    for (const ScannedSet& s : sets) {
      // (a block of an id no kind has beside the positions is none of this
      // frame set's kinds, told apart)
      if (s.first_frame < end || s.n_frames < 1 || (!s.odd.empty() && s.block_at[kPosBlock].empty())) return false;
      end = s.first_frame + s.n_frames;
      for (const auto& [kind, every] : {std::pair{kPosBlock, st.x}, {kVelBlock, st.v}, {kForceBlock, st.f},
                                        {kBoxBlock, std::int64_t{0}}}) {
        const BlockFrames& b = s.blocks[kind];
        if (b.count <= 0) continue;
        // (mdrun writes each kind at the multiples of its interval)
        if (b.stride < 1 || (every > 0 && (b.stride != every || b.first % every != 0)) || b.first < s.first_frame ||
            (every > 0 && b.first - s.first_frame >= every) ||
            b.first + (b.count - 1) * b.stride >= end)
          return false;
      }
    }
    if (!whole) return false;
    for (std::size_t k = 0; k < n_sets; ++k)
      if (whole(k, (1u << kPosBlock) | (1u << kVelBlock) | (1u << kForceBlock) | (1u << kBoxBlock))) return false;
    // (none shown: positions at rest tell nothing, and look written)
    const auto shown = once(0, kPosBlock);
    return !shown || std::find(shown->begin(), shown->end(), Shown::Unwritten) == shown->end();
  };
  // Fits only from a later first step (a continuation's part), whose first
  // frame set's positions look written.
  const auto later_only = [&] {
    return !fits.empty() && sets[0].blocks[kPosBlock].count > 0 &&
           std::all_of(fits.begin(), fits.end(), [&](const Fit& f) { return f.s0 > sets[0].first_frame; }) &&
           first_written();
  };
  // A last frame set cut before its positions ends the frames before it,
  // its frames named (below), before any block is taken for damaged.
  // A last frame set without positions whose header's first frame does not
  // follow on from the frame set before (mdrun's run on) is a damaged
  // header: the frames end before it, before any block of the frame sets
  // before is taken for damaged.
  if (fits.empty() && n_sets > 1 && n_sets == scan.sets.size() && view[n_sets - 1].block_at[kPosBlock].empty() &&
      view[n_sets - 1].odd.empty() &&
      view[n_sets - 1].first_frame != view[n_sets - 2].first_frame + view[n_sets - 2].n_frames &&
      !search(sets.first(n_sets - 1), st, once).empty())
    end_at(n_sets - 1);
  // A last frame set cut where its positions end (the file ends where its
  // blocks do) lacks the velocities and forces the frame set before holds:
  // the layout's writes of those there are none of its blocks'.
  // (where frame numbers are steps, such a frame set reads at the numbers
  // its blocks give, below)
  if (fits.empty() && n_sets > 1 && n_sets == scan.sets.size() && scan.sets.back().group_end == scan.size &&
      !view[n_sets - 1].block_at[kPosBlock].empty() && numbers_run_ahead(sets)) {
    ScannedSet& cut = view[n_sets - 1];
    std::vector<BlockKind> lost;
    for (const BlockKind kind : {kVelBlock, kForceBlock})
      if (cut.block_at[kind].empty() && cut.blocks[kind].count <= 0 && view[n_sets - 2].blocks[kind].count > 0 &&
          cut.damage[kind].empty())
        lost.push_back(kind);
    for (const BlockKind kind : lost) cut.damage[kind] = kLeftOut;
    if (!lost.empty()) fits = search(sets, st, once);
    if (fits.empty()) {
      for (const BlockKind kind : lost) cut.damage[kind].clear();
    } else if (!lost.empty()) {
      const char* what = lost.size() == 2 ? "velocity or force" : lost[0] == kVelBlock ? "velocity" : "force";
      scan.damage_notices.push_back(fmt::format(
          "frame set {} (at byte {}) holds no {} block where the frame set before it holds them (the file ends "
          "where its last block ends: a file cut short?): its frames have no {}",
          n_sets - 1, cut.at, what, lost.size() == 2 ? "velocities or forces" : lost[0] == kVelBlock ? "velocities" : "forces"));
    }
  }
  // (of the layouts the frame sets before fit, those that write positions
  // beside its box: at rest, those frame sets alone may fit others; and at
  // rest the whole file may fit only as a continuation's part, its first
  // frame set unread, where the frame sets before fit from its first frame)
  const bool part_only = !fits.empty() && std::all_of(fits.begin(), fits.end(), [&](const Fit& f) {
    return f.s0 > sets[0].first_frame;
  });
  // (only where the frame sets before hold what their fields give: one
  // whose block's fields are damaged fits a layout that numbers its frames
  // apart from the run's)
  const auto before_whole = [&] {
    for (std::size_t j = 0; j + 1 < n_sets; ++j) {
      unsigned kinds = 0;
      for (const BlockKind kind : {kPosBlock, kVelBlock, kForceBlock, kBoxBlock})
        if (!scan.sets[j].block_at[kind].empty() && scan.sets[j].damage[kind].empty()) kinds |= 1u << kind;
      if (kinds && whole && whole(j, kinds)) return false;
    }
    return true;
  };
  if ((fits.empty() || part_only) && n_sets > 1 && n_sets == scan.sets.size() && numbers_run_ahead(sets) &&
      before_whole()) {
    std::vector<Fit> before = search(sets.first(n_sets - 1), st, once);
    std::erase_if(before, [&](const Fit& f) {
      return !cut_before_positions(scan, n_sets - 1, {f}, st, whole) || (part_only && f.s0 != sets[0].first_frame);
    });
    if (!before.empty() && cut_before_positions(scan, n_sets - 1, before, st, whole)) {
      end_at(n_sets - 1);
      fits = std::move(before);
    }
  }
  if ((fits.empty() || (sets[0].blocks[kPosBlock].count > 0 && !reads_first(fits)) || later_only()) && n_sets > 1 &&
      declared())
    return false;
  if (fits.empty() && whole) leave_one_out(false);
  if (fits.empty() && n_sets > 1) {
    const std::size_t k = longest([](const std::vector<Fit>& f) { return !f.empty(); });
    // (read at the frame numbers its blocks give only where those are
    // steps: in an -x file with velocities or forces they run ahead)
    if (k == 0 || (k + 1 == n_sets && lacks(k) && !numbers_run_ahead(sets))) return false;
    end_at(k);
  } else if (!fits.empty() && n_sets > 1 && sets[0].blocks[kPosBlock].count > 0 && !reads_first(fits) &&
             first_written()) {
    const std::size_t k = longest(reads_first);
    if (k > 0) {
      const std::size_t now = positions_read(fits);
      if (positions_read(search(sets.first(k), st, once)) > now) end_at(k);
    }
  } else if (n_sets > 1 && later_only()) {
    // Read as a continuation's part only because a later frame set's
    // header disagrees: where the frame sets before it fit the run from
    // the file's first frame, reading more of the positions that look
    // written, the frames end before it, told.
    const std::size_t k = longest(from_first);
    if (k > 0 && positions_read(search(sets.first(k), st, once)) > positions_read(fits)) end_at(k);
  } else if (n_sets > 1 && !fits.empty() && sets[0].blocks[kPosBlock].count > 0 && !reads_first(fits) &&
             std::all_of(fits.begin(), fits.end(), [&](const Fit& f) { return f.s0 > sets[0].first_frame; })) {
    // So too where the first frame set's positions show nothing (at rest,
    // frozen): the layout from the file's first frame is read where none
    // of the slots it reads looks unwritten.
    const auto shown = once(0, kPosBlock);
    const auto unfit = [&](const Fit& x) {
      if (x.s0 != sets[0].first_frame) return true;
      for (std::size_t slot = 0; shown && slot < x.p.slots[kPosBlock][0].size() && slot < shown->size(); ++slot)
        if (x.p.slots[kPosBlock][0][slot] != kHole && (*shown)[slot] == Shown::Unwritten) return true;
      return false;
    };
    const std::size_t k = longest(from_first);
    if (k > 0) {
      std::vector<Fit> before = search(sets.first(k), st, once);
      std::erase_if(before, unfit);
      if (positions_read(before) > positions_read(fits)) {
        end_at(k);
        fits = std::move(before);
      }
    }
  }
  if (fits.empty()) return false;
  // A file cut in a frame set whose header stands (the frame sets after it
  // unread): where the layouts that fit the frame sets before number its
  // first frame apart, its first time tells the run's (frozen or resting
  // atoms show none in their values).
  if (fits.size() > 1 && n_sets == scan.sets.size() && !scan.later.empty() && scan.later[0].times &&
      timed_set(sets[0]) &&
      scan.later[0].first_frame == sets[n_sets - 1].first_frame + sets[n_sets - 1].n_frames) {
    const auto [time, per] = *scan.later[0].times;
    const std::int64_t first = scan.later[0].first_frame;
    std::vector<Fit> timed;
    for (const Fit& f : fits) {
      const auto& zero_step = f.p.step_of_first[0];
      if (!zero_step || per != sets[0].time_per_frame || !std::isfinite(time)) continue;
      const Model m{f.v, st, f.s0};
      // (the first step whose box the layout numbers at or past the frame,
      // the numbers only growing with the steps; its earliest write there)
      std::int64_t lo = f.s0, hi = std::max(f.s0, first);
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (m.frame(kBoxBlock, mid) < first ? lo = mid + 1 : hi = mid);
      }
      std::int64_t at = m.frame(kBoxBlock, lo);
      for (const auto& [kind, every] : {std::pair{kPosBlock, st.x}, {kVelBlock, st.v}, {kForceBlock, st.f}})
        if (every > 0 && lo % every == 0 && (kind == kPosBlock || m.writes_extras()))
          if (const std::int64_t F = m.frame(kind, lo); F >= first) at = std::min(at, F);
      const std::int64_t step = lo - (at - first);
      const double zero = sets[0].first_time - per * static_cast<double>(*zero_step);
      if (std::abs(time - zero - per * static_cast<double>(step)) <= 0.5 * per) timed.push_back(f);
    }
    if (!timed.empty()) fits = std::move(timed);
  }
  bool written = false, phantom = false;
  for (const Fit& f : fits) (f.v == Variant::Phantom ? phantom : written) = true;
  const bool has_vel = in_any(sets, kVelBlock), has_frc = in_any(sets, kForceBlock);
  if (!broken.empty()) {
    // The positions dropped, by the frame numbers the file gives them.
    std::vector<std::int64_t> dropped;
    std::int64_t total = 0;
    for (std::size_t k = n_sets; k < scan.sets.size(); ++k) {
      const BlockFrames& b = scan.sets[k].blocks[kPosBlock];
      for (std::int64_t i = 0; i < b.count && dropped.size() < 10; ++i) dropped.push_back(b.frame(i));
      total += std::max<std::int64_t>(b.count, 0);
    }
    if (!dropped.empty()) {
      std::string text = total > 10 ? fmt::format("{} and {} more", fmt::join(dropped, ", "), total - 10)
                                    : steps_text(dropped);
      // Their steps: past the last step every fitting layout places in the
      // frame sets read (the frame sets dropped break the layout, which
      // gives no step of theirs).
      std::optional<std::int64_t> after;
      for (const Fit& f : fits) {
        std::optional<std::int64_t> last;
        for (const auto& slots : f.p.slots[kPosBlock])
          for (const std::int64_t s : slots)
            if (s != kHole) last = std::max(last.value_or(s), s);
        if (!last) {
          after.reset();
          break;
        }
        after = std::min(after.value_or(*last), *last);
      }
      broken += fmt::format(" (positions at frame{} {} of the file's numbering{})", total == 1 ? "" : "s", text,
                            after ? fmt::format(", of steps after step {}", *after) : "");
    }
    // Positions whose data do not hold what their block's fields give (its
    // stride or first frame damaged) are counted as the frame sets before
    // give their frame set.
    const bool unsure = whole && whole(n_sets, 1u << kPosBlock).has_value();
    const auto cut = cut_before_positions(scan, n_sets, fits, st, whole);
    if (cut) {
      const ScannedSet& last = scan.sets[n_sets];
      broken = fmt::format("frame set {} (at byte {}) holds no positions block where mdrun's layout of the frame "
                           "sets before it writes positions{}",
                           n_sets, last.at,
                           last.group_end == scan.size ? " (the file ends where its last block ends: a file cut "
                                                         "short?)"
                                                       : "");
    }
    scan.end_before(n_sets, std::move(broken));
    if (unsure) scan.later.front().known = false;
    if (cut) scan.later.front().held = *cut;
  }
  // Where frame numbers run ahead of the steps, a frame set left out holds
  // the positions the layout of those read writes into its frames, not one
  // at every stride frame its header spans: mdrun declares slots there it
  // never writes. (Its header's frames, where the frame sets around it
  // agree with them.)
  if (!scan.later.empty() && (st.v > 0 || st.f > 0) &&
      std::all_of(fits.begin(), fits.end(), [](const Fit& f) { return f.v == Variant::Ahead || f.v == Variant::Late; })) {
    std::optional<std::vector<std::optional<BlockFrames>>> agreed;
    for (const Fit& f : fits) {
      std::vector<std::optional<BlockFrames>> held(scan.later.size());
      const Model m{f.v, st, f.s0};
      Writes writes(m, kPosBlock);
      std::size_t j = 0;
      // (a crafted header's frames far past the writes are not walked to)
      for (std::int64_t budget = 4'000'000; budget > 0 && j < scan.later.size(); --budget) {
        const auto s = writes.next();
        if (!s) break;
        const std::int64_t F = m.frame(kPosBlock, *s);
        while (j < scan.later.size() && F >= scan.later[j].first_frame + scan.later[j].n_frames) ++j;
        if (j == scan.later.size()) break;
        const Scan::Later& l = scan.later[j];
        // (a frame set known to hold no positions holds none of these; one
        // whose header breaks the chain of frame sets is counted as before)
        const std::int64_t from = j == 0 ? (scan.sets.empty() ? l.first_frame
                                                              : scan.sets.back().first_frame + scan.sets.back().n_frames)
                                         : scan.later[j - 1].first_frame + scan.later[j - 1].n_frames;
        const bool chained = from == l.first_frame && j + 1 < scan.later.size() &&
                             scan.later[j + 1].first_frame == l.first_frame + l.n_frames;
        if (F < l.first_frame || (l.known && l.pos.count <= 0 && !l.held) || !chained) continue;
        auto& h = held[j];
        if (!h) h = BlockFrames{F, st.x, 0};
        ++h->count;
      }
      if (j < scan.later.size() && !std::all_of(held.begin() + static_cast<std::ptrdiff_t>(j), held.end(),
                                                [](const auto& h) { return !h; }))
        held.assign(held.size(), std::nullopt);
      const auto same = [](const std::optional<BlockFrames>& a, const std::optional<BlockFrames>& b) {
        return a.has_value() == b.has_value() && (!a || (a->first == b->first && a->count == b->count));
      };
      if (!agreed) agreed = std::move(held);
      else
        for (std::size_t i = 0; i < held.size(); ++i)
          if (!same((*agreed)[i], held[i])) (*agreed)[i].reset();
    }
    for (std::size_t i = 0; agreed && i < agreed->size(); ++i)
      if ((*agreed)[i]) scan.later[i].held = (*agreed)[i];
    // The file's last frame set, cut in or before its blocks, running on
    // from the frames read: it holds what the layouts write into its
    // frames (none in mdrun's frame set of the run's last box alone), not
    // every slot its positions block declares.
    if (Scan::Later& l = scan.later.back(); scan.later.size() == 1 && !l.known && !scan.sets.empty() &&
                                            l.first_frame == scan.sets.back().first_frame + scan.sets.back().n_frames)
      // (within the slots its positions block holds by its own data, where
      // it tells them: its header's count may be damaged; where its own
      // stride or first frame is damaged, the frames its data hold bound
      // the writes of the whole frame set instead)
      if (auto held = written_positions(
              fits, st, l.first_frame,
              l.held && l.held->count > 0 && l.held->stride > 0
                  ? std::min(l.n_frames, l.held->first + (l.held->count - 1) * l.held->stride + 1 - l.first_frame)
                  : l.n_frames,
              nullptr)) {
        if (l.held && l.held->count > held->count && l.held->stride > 0)
          if (auto all = written_positions(fits, st, l.first_frame, l.n_frames, nullptr); all && all->count > held->count) {
            all->count = std::min(all->count, l.held->count);
            held = all;
          }
        if (held->count > 0) {
          l.held = *held;
        } else {
          l.known = true;
          l.pos = BlockFrames{};
        }
      }
  }

  // A first frame set read as a continuation's that mdrun never wrote,
  // whose positions look written: its header disagrees with the later
  // ones', and its frames are named.
  std::vector<std::int64_t> unplaced;
  bool named_first = false;
  // A first frame set whose positions block is damaged, which no fitting
  // layout reads: its frames, on the grid of the positions after it up to
  // the next frame set, are named.
  if (const BlockFrames& b = sets[0].blocks[kPosBlock]; b.count > 0 && !reads_first(fits) && whole && n_sets > 1)
    if (const auto why = whole(0, 1u << kPosBlock)) {
      const BlockFrames& next = sets[1].blocks[kPosBlock];
      const std::int64_t by = next.count > 0 ? next.stride : b.stride, end = sets[1].first_frame;
      std::int64_t first = sets[0].first_frame;
      if (next.count > 0 && by > 0) first += ((next.first - first) % by + by) % by;
      if (by > 0 && first < end) {
        const std::int64_t count = (end - 1 - first) / by + 1;
        named_first = true;
        scan.damage_notices.push_back(fmt::format(
            "frame set 0 (at byte {}) holds a damaged positions block ({}), which no layout of mdrun's that fits "
            "the frame sets after it reads: its {} frame{} ({} of the file's numbering) left out",
            sets[0].at, *why, count, count == 1 ? "" : "s",
            count == 1 ? fmt::format("frame {}", first)
                       : fmt::format("frames {} to {}", first, first + (count - 1) * by)));
      }
    }
  // (so too its written slots that no fitting layout reads, where the
  // others are read: a block edited to start later)
  const auto read_by_any = [&](std::size_t slot) {
    return std::any_of(fits.begin(), fits.end(), [&](const Fit& f) {
      const auto& slots = f.p.slots[kPosBlock][0];
      return slot < slots.size() && slots[slot] != kHole;
    });
  };
  if (const BlockFrames& b = sets[0].blocks[kPosBlock]; b.count > 0 && !named_first) {
    const bool none_read = !reads_first(fits);
    if (const auto shown = once(0, kPosBlock)) {
      for (std::size_t slot = 0; slot < shown->size(); ++slot)
        if ((*shown)[slot] == Shown::Written && (none_read || !read_by_any(slot)))
          unplaced.push_back(b.first + static_cast<std::int64_t>(slot) * b.stride);
    } else if (none_read && whole && !whole(0, 1u << kPosBlock)) {
      // (an undamaged block whose every frame tells nothing, at rest or
      // frozen: each of its frames is one the run wrote)
      for (std::int64_t i = 0; i < b.count; ++i) unplaced.push_back(b.frame(i));
    }
  }
  if (!unplaced.empty())
    scan.layout_notices.push_back(fmt::format(
        "frame set 0 (at byte {}) holds positions at frame{} {}, which no layout of mdrun's that fits "
        "the frame sets after it places (its header disagrees with theirs): {} no frame",
        sets[0].at, unplaced.size() == 1 ? "" : "s", steps_text(unplaced),
        unplaced.size() == 1 ? "it is" : "they are"));
  // Slots the fitting layouts place alike are read; positions they place
  // apart are left out, named with the steps.
  std::vector<std::string> ambiguous;
  std::vector<std::vector<std::int64_t>> undecided(fits.size());  // each layout's steps of those slots
  std::vector<std::int64_t> lost = fits[0].p.lost;
  for (std::size_t k = 0; k < scan.sets.size(); ++k) {
    ScannedSet& set = scan.sets[k];
    for (const BlockKind kind : {kPosBlock, kVelBlock, kForceBlock, kBoxBlock}) {
      BlockFrames& b = set.blocks[kind];
      if (b.count <= 0) continue;
      std::vector<std::pair<std::int64_t, std::int64_t>> mapped;
      for (std::size_t slot = 0; slot < fits[0].p.slots[kind][k].size(); ++slot) {
        std::vector<std::int64_t> seen;
        for (const Fit& f : fits)
          if (!std::ranges::count(seen, f.p.slots[kind][k][slot])) seen.push_back(f.p.slots[kind][k][slot]);
        if (seen.size() == 1) {
          if (seen[0] != kHole) mapped.emplace_back(seen[0], static_cast<std::int64_t>(slot));
          continue;
        }
        if (kind != kPosBlock) continue;
        const bool none = std::erase(seen, kHole) > 0;
        std::sort(seen.begin(), seen.end());
        std::string which = "step " + steps_text(seen, "or");
        if (none) which += ", or none";
        ambiguous.push_back(
            fmt::format("{} ({})", b.first + static_cast<std::int64_t>(slot) * b.stride, which));
        for (std::size_t i = 0; i < fits.size(); ++i)
          if (const std::int64_t step = fits[i].p.slots[kind][k][slot]; step != kHole) undecided[i].push_back(step);
      }
      std::sort(mapped.begin(), mapped.end());
      b.mapped = std::move(mapped);
      b.count = static_cast<std::int64_t>(b.mapped.size());
    }
    if (const auto& p = fits[0].p.step_of_first[k]) set.drift = set.first_frame - *p;
    if (left && left->first == k && left->second == kPosBlock) {
      auto [first, count] = fits[0].p.unheld[k];
      // (where no other frame set holds positions, the layout writes none
      // for the block left out: its own frames are named)
      const std::int64_t by = count > 0 ? st.x : left_was.stride;
      if (count == 0 && !in_any(sets, kPosBlock)) first = left_was.first, count = left_was.count;
      if (count > 0)
        scan.damage_notices.push_back(fmt::format(
            "frame set {} (at byte {}) holds a damaged positions block ({}): its {} frame{} ({} of the file's "
            "numbering) left out",
            k, set.at, set.damage[kPosBlock], count, count == 1 ? "" : "s",
            count == 1 ? fmt::format("frame {}", first)
                       : fmt::format("frames {} to {}", first, first + (count - 1) * by)));
      set.damage[kPosBlock].clear();
      set.blocks[kPosBlock].first = view[k].blocks[kPosBlock].first;
      set.blocks[kPosBlock].stride = st.x;
    }
    // (the positions a block of an id no kind has stood in for, as named)
    const auto unheld = fits[0].p.unheld[k];
    if ((set.odd_positions || set.block_at[kPosBlock].empty()) && unheld.second > 0 &&
        std::all_of(fits.begin(), fits.end(), [&](const Fit& f) { return f.p.unheld[k] == unheld; }))
      set.odd_positions = BlockFrames{unheld.first, st.x, unheld.second};
  }
  if (const auto j = fits[0].p.mistimed; j && *j < n_sets && fits[0].p.step_of_first[*j]) {
    ScannedSet& set = scan.sets[*j];
    const double was = set.first_time;
    set.first_time = fits[0].p.zero + set.time_per_frame * static_cast<double>(*fits[0].p.step_of_first[*j]);
    scan.layout_notices.push_back(mistimed_notice(*j, set, was));
  }
  // A frame whose step's box no written slot holds (a hole, or slots the
  // layouts place apart) takes the box of the latest step before it in its
  // frame set that has one, or has none.
  std::vector<std::int64_t> boxless, earlier;
  for (std::size_t k = 0; k < scan.sets.size(); ++k) {
    BlockFrames& box = scan.sets[k].blocks[kBoxBlock];
    if (fits[0].p.slots[kBoxBlock][k].empty()) continue;
    const ScannedSet& set = scan.sets[k];
    std::vector<std::pair<std::int64_t, std::int64_t>> taken;
    for (const auto& [step, slot] : set.blocks[kPosBlock].mapped) {
      const auto it = std::lower_bound(box.mapped.begin(), box.mapped.end(), std::pair{step, INT64_MIN});
      if (it != box.mapped.end() && it->first == step) continue;
      if (it == box.mapped.begin()) {
        boxless.push_back(step);
        continue;
      }
      taken.emplace_back(step, std::prev(it)->second);
      earlier.push_back(step);
    }
    box.mapped.insert(box.mapped.end(), taken.begin(), taken.end());
    std::sort(box.mapped.begin(), box.mapped.end());
    box.count = static_cast<std::int64_t>(box.mapped.size());
  }
  for (std::size_t i = 1; i < fits.size(); ++i)
    std::erase_if(lost, [&](std::int64_t s) { return !std::ranges::count(fits[i].p.lost, s); });
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
  // A slot every frame set reads for another step holds none of a lost one's.
  if (!lost.empty())
    scan.layout_notices.push_back(fmt::format(
        "mdrun's TNG library stored no positions for step{} {} of this run (a stride step of its "
        "positions, within the frames the file holds): {} no frame",
        lost.size() == 1 ? "" : "s", steps_text(lost), lost.size() == 1 ? "it is" : "they are"));
  const auto box_notice = [&](std::vector<std::int64_t>& steps, const char* then) {
    if (steps.empty()) return;
    std::sort(steps.begin(), steps.end());
    scan.layout_notices.push_back(fmt::format(
        "mdrun's TNG library stored no box for step{} {} of this run (the box block's slots there hold "
        "whatever mdrun's memory held): {} {}",
        steps.size() == 1 ? "" : "s", steps_text(steps), steps.size() == 1 ? "its frame" : "their frames", then));
  };
  // Velocities and forces of the run's steps on their stride whose
  // positions are read but that no slot the layouts agree on holds (the
  // library stored them past a block's last slot, or over another's).
  const std::int64_t first_step =
      std::min_element(fits.begin(), fits.end(), [](const Fit& a, const Fit& b) { return a.s0 < b.s0; })->s0;
  for (const auto& [kind, every, what] :
       {std::tuple{kVelBlock, st.v, "velocities"}, {kForceBlock, st.f, "forces"}}) {
    if (!written || phantom || every <= 0 || !in_any(sets, kind)) continue;
    std::vector<std::int64_t> gone;
    // (a frame set holding a block of an id no kind has in place of the kind's: named so)
    const auto skipped = [&](const ScannedSet& set, BlockKind kind) {
      const std::size_t k = static_cast<std::size_t>(&set - scan.sets.data());
      return k < view.size() && view[k].blocks[kind].count <= 0 &&
             (!view[k].odd.empty() || (view[k].damage[kind] == kLeftOut && set.block_at[kind].empty()));
    };
    for (const ScannedSet& set : scan.sets)
      for (const auto& [step, slot] : set.blocks[kPosBlock].mapped)
        if (set.damage[kind].empty() && !skipped(set, kind) && step >= first_step && step % every == 0 && !set.blocks[kind].holds(step)) gone.push_back(step);
    if (!gone.empty())
      scan.layout_notices.push_back(fmt::format(
          "mdrun's TNG library stored no {} for step{} {} of this run (a stride step of its {}, whose positions "
          "are read) in a slot its layout places them in: {} none",
          what, gone.size() == 1 ? "" : "s", steps_text(gone), what,
          gone.size() == 1 ? "its frame has" : "their frames have"));
  }
  box_notice(earlier, "take the box of the latest step before them in their frame set that has one");
  box_notice(boxless, "have no box");
  if (written && phantom) {
    const char* what = has_vel && has_frc ? "velocity and force blocks may be ones"
                       : has_vel          ? "velocity block may be one"
                                          : "force block may be one";
    scan.layout_notices.push_back(fmt::format(
        "its {} mdrun declares in an -x file but never writes (holding whatever its memory held; "
        "mdrun writes velocities and forces into the -x file only with nstxout = 0 and no -o TNG "
        "file), and neither its frame sets nor its values tell which: its frames have no {}",
        what, has_vel && has_frc ? "velocities or forces" : has_vel ? "velocities" : "forces"));
  }
  if (!ambiguous.empty()) {
    std::string text;
    for (std::size_t i = 0; i < ambiguous.size() && i < 10; ++i)
      text += (i ? ", " : "") + ambiguous[i];
    if (ambiguous.size() > 10) text += fmt::format(" and {} more", ambiguous.size() - 10);
    // The frames they hold: the steps a layout places there that no frame
    // read has (the fewest of any layout: a slot may hold none).
    std::vector<std::int64_t> read;
    for (const ScannedSet& set : scan.sets)
      for (const auto& [step, slot] : set.blocks[kPosBlock].mapped) read.push_back(step);
    std::sort(read.begin(), read.end());
    std::optional<std::size_t> held;
    for (std::vector<std::int64_t>& steps : undecided) {
      std::sort(steps.begin(), steps.end());
      steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
      const auto n = static_cast<std::size_t>(std::ranges::count_if(
          steps, [&](std::int64_t s) { return !std::binary_search(read.begin(), read.end(), s); }));
      held = std::min(held.value_or(n), n);
    }
    scan.layout_notices.push_back(fmt::format(
        "the positions stored at frame{} {} belong to one of these steps, which mdrun's layout does "
        "not decide here: {} no frame ({} frame{} of the run left out)",
        ambiguous.size() == 1 ? "" : "s", text, ambiguous.size() == 1 ? "it is" : "they are", *held,
        *held == 1 ? "" : "s"));
  }
  return true;
}

}  // namespace sylo::io::tng
