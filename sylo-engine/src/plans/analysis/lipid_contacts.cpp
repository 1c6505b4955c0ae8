// Lipid contacts: neighbour counts, the contact matrix and the largest
// connected cluster. Candidate atom pairs come from the cell list; each is
// then measured by the contact rule itself (scaled doubles, nearest image
// per axis), so the contacts are those of the plain all-pairs test.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/engine/plans/analysis/lipid.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// Pairs come out as positions in `which`, not lipid indices, each once, smaller first and in
// ascending order. index_, owner_ and found_ are members rewritten on every call, so one object
// cannot serve two calls at once.
void LipidContactSearch::contacts(std::span<const core::Float4> frame,
                                  std::span<const LipidResidue> lipids,
                                  std::span<const std::uint64_t> which, double s, double cutoff,
                                  const LipidBox& box,
                                  std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  pairs.clear();
  const double raw[3] = {box.lx, box.ly, box.lz};
  const double L[3] = {box.lx * s, box.ly * s, box.lz * s};
  const double c2 = cutoff * cutoff;
  index_.clear();
  owner_.clear();
  // Both arrays grow together: slot i holds an atom and the position in `which` of its lipid. The
  // cell list hands back slots, which is why note and touch take slots rather than atom numbers.
  for (std::size_t p = 0; p < which.size(); ++p)
    for (std::uint64_t a : lipids[which[p]].atoms) {
      index_.push_back(static_cast<std::uint32_t>(a));
      owner_.push_back(static_cast<std::uint32_t>(p));
    }
  // The contact rule itself: scaled doubles, nearest image per axis.
  auto touch = [&](std::uint32_t i, std::uint32_t j) {
    const LipidPoint a = lipid_atom(frame, index_[i], s), b = lipid_atom(frame, index_[j], s);
    const double dx = lipid_nearest_image(a.x - b.x, L[0]);
    const double dy = lipid_nearest_image(a.y - b.y, L[1]);
    const double dz = lipid_nearest_image(a.z - b.z, L[2]);
    return dx * dx + dy * dy + dz * dz <= c2;
  };
  found_.assign(which.size(), {});
  // The cheap tests run first, so a distance is measured only for two different lipids not yet
  // known to touch. Ordering p below q gives a pair one home: owners 5 and 2 are looked up and
  // stored as 5 in found_[2], whichever atom comes first.
  auto note = [&](std::uint32_t i, std::uint32_t j) {
    std::uint32_t p = owner_[i], q = owner_[j];
    if (p == q) return;
    if (p > q) std::swap(p, q);
    auto& seen = found_[p];
    if (std::find(seen.begin(), seen.end(), q) != seen.end()) return;
    if (touch(i, j)) seen.push_back(q);
  };
  // The cell list works on unscaled coordinates, so the cutoff is taken back to their unit: 8 with
  // a scale of 10 becomes 0.8. A scale that is zero, negative or not finite goes to the all-pairs
  // loop instead.
  const double raw_cut = cutoff / s;
  if (s > 0.0 && std::isfinite(s) && std::isfinite(raw_cut)) {
    // Candidates from the cell list over the raw coordinates; periodic
    // along the axes where the nearest image applies.
    std::array<float, 3> periodic{};
    for (int a = 0; a < 3; ++a)
      periodic[a] = L[a] > 0.0 && std::isfinite(L[a]) ? static_cast<float>(raw[a]) : 0.0f;
    cells_.build(frame, index_, periodic, static_cast<float>(raw_cut));
    const std::uint32_t* items = cells_.items();
    for (std::size_t i = 0; i < cells_.size(); ++i)
      cells_.for_each_half_range(i, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) note(items[i], items[j]);
      });
  } else {
    for (std::uint32_t i = 0; i < index_.size(); ++i)
      for (std::uint32_t j = i + 1; j < index_.size(); ++j) note(i, j);
  }
  // Sorting hides the order in which the cells were walked. lipid_contact_groups follows pair
  // order, so without it the member order inside a group could depend on the search path.
  for (std::uint32_t p = 0; p < found_.size(); ++p) {
    std::sort(found_[p].begin(), found_[p].end());
    for (std::uint32_t q : found_[p]) pairs.emplace_back(p, q);
  }
}

// Connected components by a depth-first walk over packed neighbour lists. Pair entries must be
// below n. A member without pairs forms a group of one: n = 4 with pairs (0,1) and (1,2) gives
// start = 0, 1, 3, 4, 4 and the groups {0,1,2} and {3}.
std::vector<std::vector<std::uint32_t>> lipid_contact_groups(
    std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::uint32_t> start(n + 1, 0), adj(pairs.size() * 2);
  for (const auto& [j, k] : pairs) {
    ++start[j + 1];
    ++start[k + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  {
    // Neighbours in the order the pairs append them.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const auto& [j, k] : pairs) {
      adj[fill[j]++] = k;
      adj[fill[k]++] = j;
    }
  }
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint32_t> stack;
  // Seeds rise, so groups are ordered by their lowest member; the curved leaflet plan depends on
  // that when sizes tie.
  for (std::size_t s = 0; s < n; ++s) {
    if (visited[s]) continue;
    visited[s] = 1;
    stack.assign(1, static_cast<std::uint32_t>(s));
    std::vector<std::uint32_t> group;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      group.push_back(v);
      for (std::uint32_t e = start[v]; e < start[v + 1]; ++e)
        if (!visited[adj[e]]) {
          // Marked when pushed, not when popped; otherwise a member reached from two neighbours
          // could enter the group twice.
          visited[adj[e]] = 1;
          stack.push_back(adj[e]);
        }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

namespace {

std::string fmt_matrix_limit(std::uint64_t values) {
  return "lipid_neighbour_matrix table of " + std::to_string(values) +
         " values exceeds the limit of " + std::to_string(kNeighbourMatrixMaxValues);
}

}  // namespace

core::TrajResult<void> LipidContactPlan::start(const core::System& sys, const char* name) {
  if (!engine::finite_positive(cutoff))
    return traj_fail(TrajError::parse(std::string(name) + " cutoff must be > 0"));
  auto l = build_lipid_residues(sys, selection);
  if (!l) return traj_fail(l.error());
  lipids = std::move(*l);
  values.clear();
  n_frames = 0;
  all_.resize(lipids.size());
  // The identity list makes positions in pairs_ equal to indices into lipids, which the plans
  // below use directly.
  for (std::size_t i = 0; i < all_.size(); ++i) all_[i] = i;
  return {};
}

// Leaves the frame's contacts in pairs_, which the next call overwrites, so callers must use them
// before moving on.
core::TrajResult<void> LipidContactPlan::frame_contacts(const core::FrameChunk& chunk,
                                                        std::size_t f) {
  auto box = lipid_box_lengths(chunk.boxes, f);
  if (!box) return traj_fail(box.error());
  search_.contacts(chunk.frame_coords(f), lipids, all_, length_scale, cutoff, *box, pairs_);
  return {};
}

core::TrajResult<void> LipidNeighbourPlan::process_chunk(const core::FrameChunk& chunk,
                                                         const core::System&, Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = frame_contacts(chunk, f); !r) return r;
    std::vector<float> counts(lipids.size(), 0.0f);
    // Each touching pair is listed once, so both ends are raised here. The count is of lipids,
    // however many of their atoms touch.
    for (const auto& [j, k] : pairs_) {
      counts[j] += 1.0f;
      counts[k] += 1.0f;
    }
    values.insert(values.end(), counts.begin(), counts.end());
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> LipidNeighbourPlan::finalize() {
  return lipid_table_from_frames("neighbour_counts", values, lipids.size(), n_frames, lipids);
}

core::TrajResult<void> LipidNeighbourMatrixPlan::init(const core::System& sys, Device) {
  if (auto r = start(sys, "lipid_neighbour_matrix"); !r) return r;
  const std::uint64_t n = lipids.size();
  if (n > kNeighbourMatrixMaxValues / n)
    return traj_fail(TrajError::mismatch(fmt_matrix_limit(n * n)));
  return {};
}

core::TrajResult<void> LipidNeighbourMatrixPlan::process_chunk(const core::FrameChunk& chunk,
                                                               const core::System&, Device) {
  const std::size_t n = lipids.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Tests the total over all frames so far, and does so before the resize, so the table never
    // grows past the limit. With 100 lipids a frame adds 10000 values.
    const std::uint64_t after = (n_frames + 1) * n * n;
    if (after > kNeighbourMatrixMaxValues)
      return traj_fail(TrajError::mismatch(fmt_matrix_limit(after)));
    if (auto r = frame_contacts(chunk, f); !r) return r;
    const std::size_t base = values.size();
    values.resize(base + n * n, 0.0f);
    for (const auto& [j, k] : pairs_) {
      // Both halves are written to keep the matrix symmetric; the diagonal stays 0, as a lipid is
      // never paired with itself.
      values[base + j * n + k] = 1.0f;
      values[base + k * n + j] = 1.0f;
    }
    ++n_frames;
  }
  return {};
}

// Turns frame-after-frame storage into one row per lipid pair and one column per frame. With 2
// lipids and 3 frames, pair (1,0) is row 2, and its value in frame 1 moves from values[6] to
// table[7]. values is emptied on the way, so finalize works once per run.
core::TrajResult<PlanOutput> LipidNeighbourMatrixPlan::finalize() {
  const std::uint64_t n = lipids.size(), rows = n * n, cols = n_frames;
  std::vector<float> table(static_cast<std::size_t>(rows * cols),
                           std::numeric_limits<float>::quiet_NaN());
  if (values.size() == rows * cols)
    for (std::uint64_t f = 0; f < cols; ++f)
      for (std::uint64_t r = 0; r < rows; ++r) table[r * cols + f] = values[f * rows + r];
  std::vector<float>().swap(values);
  std::vector<std::int32_t> ids;
  for (const auto& l : lipids) ids.push_back(l.resid);
  return lipid_table_output("neighbour_matrix", std::move(table), rows, cols, std::move(ids));
}

core::TrajResult<void> LipidLargestClusterPlan::process_chunk(const core::FrameChunk& chunk,
                                                              const core::System&, Device) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (auto r = frame_contacts(chunk, f); !r) return r;
    std::size_t largest = 0;
    // A lipid without contacts is a group of one, so the result is at least 1 whenever there are
    // lipids.
    for (const auto& g : lipid_contact_groups(lipids.size(), pairs_))
      largest = std::max(largest, g.size());
    values.push_back(static_cast<float>(largest));
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> LipidLargestClusterPlan::finalize() {
  return lipid_table_output("largest_cluster", std::move(values), 1, n_frames, {0});
}

}  // namespace sylo::engine
