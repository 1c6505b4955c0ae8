/*
 * Counts, frame by frame, how many water oxygens fall in the voxels of a 3D grid and how those
 * waters are turned relative to the solute's centre. A builder checks the water vectors and either
 * allocates a grid given by the caller or leaves it to be sized during the run. After that, init
 * clears the run state, process_chunk bins the wanted frames and finalize flattens the counts to
 * one row per voxel. Both count vectors share one flat voxel index, and empty counts mean that no
 * grid is laid out yet. For a run in parts, take_partial exports the counts and absorb_partial
 * adds them to another plan.
 */
#include "sylo/engine/plans/analysis/gist/grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/profiles.hpp"
#include "sylo/engine/plans/analysis/solvent_orientation.hpp"
#include "../plan_math.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
using core::Vec3d;

// Floors to an unsigned integer with clamping, because casting a double outside the target's range
// is undefined: 2.9 gives 2, -0.5 gives 0.
std::uint64_t floor_u64(double v) {
  const double f = std::floor(v);
  // Written as a negated comparison so that NaN also ends up here.
  if (!(f > 0.0)) return 0;
  // The constant is 2^64, the first double past the range; UINT64_MAX itself has no exact double.
  if (f >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(f);
}

using detail::scaled;

// Sticks at the maximum, since wrapping would turn a very full voxel into an empty one.
void sat_inc(std::uint32_t& c) {
  if (c != UINT32_MAX) ++c;
}

// The four vectors are parallel: entry w of each describes water w. bin_waters indexes them all
// with one w and does not compare their sizes again.
core::TrajResult<void> check_waters(const std::vector<std::uint32_t>& o,
                                    const std::vector<std::uint32_t>& h1,
                                    const std::vector<std::uint32_t>& h2,
                                    const std::vector<std::uint8_t>& valid) {
  if (o.size() != h1.size() || o.size() != h2.size() || o.size() != valid.size())
    return traj_fail(TrajError::mismatch("gist water index vectors must have identical length"));
  return {};
}

// Sizes and zeroes both count vectors from dims and orientation_bins. Dims of 10 x 10 x 10 with 6
// bins give 1000 voxel counts and 6000 orientation counts. The size check comes first, so a
// refused grid leaves the vectors as they were.
core::TrajResult<void> allocate(GistGridState& s) {
  // A 32-bit count per voxel and orientation bin, and its 32-bit entry in the
  // output; per voxel the same for the water count and what the plan keeps beside.
  std::uint64_t n = 0, voxel_bytes = 0;
  // A wrapped product could look like a small grid, so an overflow in any step is passed on as the
  // largest possible size.
  if (__builtin_mul_overflow(s.dims[0], s.dims[1], &n) ||
      __builtin_mul_overflow(n, s.dims[2], &n) ||
      __builtin_mul_overflow(n, 8 + s.extra_voxel_bytes, &voxel_bytes))
    voxel_bytes = UINT64_MAX;
  if (auto r = check_grid_size("gist grid", {s.dims[0], s.dims[1], s.dims[2], s.orientation_bins},
                               8, voxel_bytes);
      !r)
    return r;
  const std::uint64_t m = n * s.orientation_bins;
  s.counts.assign(static_cast<std::size_t>(n), 0);
  s.orientation_counts.assign(static_cast<std::size_t>(m), 0);
  return {};
}
}  // namespace

// Unweighted mean position of all atoms in frame k, after scaling; masses play no part.
core::TrajResult<Vec3d> gist_atom_centroid(const core::FrameChunk& chunk, std::size_t k,
                                           double length_scale) {
  if (chunk.n_atoms == 0) return traj_fail(TrajError::mismatch("gist requires at least one atom"));
  Vec3d c{};
  for (const auto& p : chunk.frame_coords(k)) {
    const Vec3d v = scaled(p, length_scale);
    for (int a = 0; a < 3; ++a) c[a] += v[a];
  }
  for (double& v : c) v /= static_cast<double>(chunk.n_atoms);
  return c;
}

// Unweighted mean over the solute atoms. An empty selection falls back to all atoms of the chunk,
// any waters among them. An index listed twice is added twice and also counted twice in the
// divisor, so it pulls the centre towards that atom.
core::TrajResult<Vec3d> gist_solute_centroid(const core::FrameChunk& chunk, std::size_t k,
                                             double length_scale,
                                             std::span<const std::uint32_t> solute) {
  if (solute.empty()) return gist_atom_centroid(chunk, k, length_scale);
  const auto frame = chunk.frame_coords(k);
  Vec3d c{};
  for (std::uint32_t i : solute) {
    if (i >= chunk.n_atoms)
      return traj_fail(TrajError::mismatch("gist solute selection index out of bounds"));
    const Vec3d v = scaled(frame[i], length_scale);
    for (int a = 0; a < 3; ++a) c[a] += v[a];
  }
  for (double& v : c) v /= static_cast<double>(solute.size());
  return c;
}

// Lays the counts out row by row in voxel order: column 0 is the water count, column 1 + b is
// orientation bin b. Values become floats, which hold whole numbers exactly only up to 2^24.
core::TrajResult<PlanOutput> gist_output_matrix(
    const std::vector<std::uint32_t>& counts, const std::vector<std::uint32_t>& orientation_counts,
    const std::array<std::uint64_t, 3>& dims, std::uint64_t orientation_bins) {
  out::Matrix m;
  m.cols = static_cast<std::size_t>(orientation_bins + 1);
  // An auto grid that never saw a wanted frame gives a matrix with no rows, though its column
  // count is already set.
  if (counts.empty()) return PlanOutput{std::move(m)};
  const std::uint64_t n = dims[0] * dims[1] * dims[2];
  if (counts.size() != n || orientation_counts.size() != n * orientation_bins)
    return traj_fail(TrajError::mismatch("gist output buffer shape mismatch"));
  m.rows = static_cast<std::size_t>(n);
  m.data.reserve(m.rows * m.cols);
  for (std::size_t v = 0; v < n; ++v) {
    m.data.push_back(static_cast<float>(counts[v]));
    for (std::size_t b = 0; b < orientation_bins; ++b)
      m.data.push_back(static_cast<float>(orientation_counts[v * orientation_bins + b]));
  }
  return PlanOutput{std::move(m)};
}

// Tells whether frame k of the current chunk is to be used, going by its index in the whole run.
// It moves frame_cursor forward, so call it once per frame and in rising order. With the list {2,
// 5}, frames_delivered 4 and k 1, the index is 5: the cursor skips 2, matches 5 and steps past it.
bool GistGridState::wants_frame(std::size_t k) {
  const std::uint64_t g = frames_delivered + k;
  if (max_frames && n_frames >= *max_frames) return false;
  if (!frame_indices) return true;
  const auto& list = *frame_indices;
  while (frame_cursor < list.size() && list[frame_cursor] < g) ++frame_cursor;
  if (frame_cursor >= list.size() || list[frame_cursor] > g) return false;
  ++frame_cursor;
  return true;
}

// Prepares for a new run. An auto grid drops its buffers, because empty counts are what make
// process_chunk size it again; a fixed grid keeps its origin and dims and only has its counts
// zeroed.
void GistGridState::reset_run() {
  frame_cursor = n_frames = frames_delivered = 0;
  if (auto_grid) {
    counts.clear();
    orientation_counts.clear();
    origin = {};
    dims = {};
  } else {
    std::fill(counts.begin(), counts.end(), 0u);
    std::fill(orientation_counts.begin(), orientation_counts.end(), 0u);
  }
}

// bin_waters writes at computed offsets without bounds checks, so process_chunk confirms first
// that the buffers match the dims.
core::TrajResult<void> GistGridState::check_shape() const {
  const std::uint64_t n = voxels();
  if (n != counts.size() || n * orientation_bins != orientation_counts.size())
    return traj_fail(TrajError::mismatch("gist grid buffer shape mismatch"));
  return {};
}

// Every oxygen must exist in the system, but hydrogens are checked only for waters flagged valid,
// so an unflagged water may carry any hydrogen index.
core::TrajResult<void> GistGridState::check_atoms(std::size_t n_atoms) const {
  for (std::size_t w = 0; w < oxygen_indices.size(); ++w) {
    if (oxygen_indices[w] >= n_atoms)
      return traj_fail(TrajError::mismatch("gist oxygen index out of bounds"));
    if (w < orientation_valid.size() && orientation_valid[w] && w < hydrogen1_indices.size() &&
        w < hydrogen2_indices.size())
      if (auto r = core::io_check_selection_bounds(
              std::array{hydrogen1_indices[w], hydrogen2_indices[w]}, n_atoms);
          !r)
        return r;
  }
  return core::io_check_selection_bounds(solute_selection.view(), n_atoms);
}

// Fits the grid to the bounding box of the solute, or of all atoms when none is selected, widened
// by padding on both sides. An axis running from 0 to 10 with padding 2 and spacing 0.5 starts at
// -2 and gets (10 + 4) / 0.5 = 28 voxels.
core::TrajResult<void> GistGridState::size_auto_grid(const core::FrameChunk& chunk, std::size_t k) {
  if (chunk.n_atoms == 0)
    return traj_fail(TrajError::mismatch("gist grid requires at least one atom"));
  const auto frame = chunk.frame_coords(k);
  // Inverted limits, so the first coordinate that is a number replaces both. If an axis has none,
  // its origin stays infinite and no water lands inside the grid.
  Vec3d lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  auto take = [&](std::uint32_t i) {
    const Vec3d v = scaled(frame[i], length_scale);
    for (int a = 0; a < 3; ++a)
      if (!std::isnan(v[a])) {
        lo[a] = std::min(lo[a], v[a]);
        hi[a] = std::max(hi[a], v[a]);
      }
  };
  if (solute_selection.empty()) {
    for (std::uint32_t i = 0; i < chunk.n_atoms; ++i) take(i);
  } else {
    for (std::uint32_t i : solute_selection.view()) {
      if (i >= chunk.n_atoms)
        return traj_fail(TrajError::mismatch("gist solute selection index out of bounds"));
      take(i);
    }
  }
  for (int a = 0; a < 3; ++a) {
    origin[a] = lo[a] - padding;
    const double n = std::ceil((hi[a] - lo[a] + 2.0 * padding) / spacing);
    // A flat solute with no padding has zero extent, and still gets one voxel along that axis.
    dims[a] = std::max<std::uint64_t>(1, floor_u64(n));
  }
  return allocate(*this);
}

// Adds one frame to the counts. When cells is given, it receives the voxel of each water, or
// nullopt for a water outside the grid.
core::TrajResult<void> GistGridState::bin_waters(const core::FrameChunk& chunk, std::size_t k,
                                                 std::vector<std::optional<std::uint64_t>>* cells) {
  auto c = gist_solute_centroid(chunk, k, length_scale, solute_selection.view());
  if (!c) return traj_fail(c.error());
  const auto frame = chunk.frame_coords(k);
  if (cells) cells->assign(oxygen_indices.size(), std::nullopt);
  for (std::size_t w = 0; w < oxygen_indices.size(); ++w) {
    const std::uint32_t o = oxygen_indices[w];
    if (o >= chunk.n_atoms)
      return traj_fail(TrajError::mismatch("gist oxygen index out of bounds"));
    const Vec3d p = scaled(frame[o], length_scale);
    std::array<std::uint64_t, 3> ix{};
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      const double f = (p[a] - origin[a]) / spacing;
      // This must come before floor_u64, which would clamp -0.3 or NaN to 0 and count a water
      // outside the grid in its edge voxel.
      if (f < 0.0 || std::isnan(f)) {
        inside = false;
        break;
      }
      ix[a] = floor_u64(f);
      // The upper edge is exclusive: with 28 voxels, f = 28.0 is already outside.
      if (ix[a] >= dims[a]) {
        inside = false;
        break;
      }
    }
    if (!inside) continue;
    // The last axis runs fastest. Dims {4, 5, 6} and cell {1, 2, 3} give 3 + 6 * (2 + 5 * 1) = 45.
    const std::uint64_t v = ix[2] + dims[2] * (ix[1] + dims[1] * ix[0]);
    if (cells) (*cells)[w] = v;
    // The position is counted before the hydrogens are looked at, so a voxel's orientation bins
    // can add up to less than its water count.
    sat_inc(counts[v]);
    const std::uint32_t h1 = hydrogen1_indices[w], h2 = hydrogen2_indices[w];
    if (!orientation_valid[w] || h1 >= chunk.n_atoms || h2 >= chunk.n_atoms) continue;
    const Vec3d a1 = scaled(frame[h1], length_scale), a2 = scaled(frame[h2], length_scale);
    // Points from the oxygen to the midpoint of the two hydrogens; its direction is compared with
    // that from the solute's centre to the oxygen.
    const Vec3d to_h{(a1[0] + a2[0]) / 2.0 - p[0], (a1[1] + a2[1]) / 2.0 - p[1],
                     (a1[2] + a2[2]) / 2.0 - p[2]};
    const Vec3d from_c{p[0] - (*c)[0], p[1] - (*c)[1], p[2] - (*c)[2]};
    if (auto b = orientation_bin(to_h, from_c, orientation_bins))
      sat_inc(orientation_counts[v * orientation_bins + *b]);
  }
  return {};
}

// Sorted because wants_frame only moves forward: with {5, 2} the cursor would wait at 5 and frame
// 2 would be missed. No list means no filtering by index, while an empty list selects no frame at
// all.
void gist_grid_plan_set_frame_indices(GistGridState& plan,
                                      std::optional<std::vector<std::uint64_t>> frames) {
  if (frames) {
    std::sort(frames->begin(), frames->end());
    frames->erase(std::unique(frames->begin(), frames->end()), frames->end());
  }
  plan.frame_indices = std::move(frames);
}

// The waters, the solute and the grid settings both builders store.
static GistGridPlan grid_plan_with(std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1,
                                   std::vector<std::uint32_t> h2, std::vector<std::uint8_t> valid,
                                   core::Selection solute, double spacing, double padding,
                                   std::uint64_t orientation_bins) {
  GistGridPlan plan;
  plan.oxygen_indices = std::move(oxygen);
  plan.hydrogen1_indices = std::move(h1);
  plan.hydrogen2_indices = std::move(h2);
  plan.orientation_valid = std::move(valid);
  plan.solute_selection = std::move(solute);
  plan.spacing = spacing;
  plan.padding = padding;
  // A request for 0 bins becomes 1, so the orientation buffer has at least one entry per voxel.
  plan.orientation_bins = std::max<std::uint64_t>(1, orientation_bins);
  return plan;
}

// Builds a plan on a grid fixed by the caller. Its buffers are allocated here, so a grid that is
// too large is refused before any frame is read.
core::TrajResult<GistGridPlan> gist_grid_plan_new(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, core::Selection solute, const Vec3d& origin,
    const std::array<std::uint64_t, 3>& dims, double spacing, std::uint64_t orientation_bins) {
  // The negated form refuses NaN as well as zero and negative spacing.
  if (!(spacing > 0.0)) return traj_fail(TrajError::parse("gist spacing must be > 0"));
  if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0)
    return traj_fail(TrajError::parse("gist dims must be positive"));
  if (auto r = check_waters(oxygen, h1, h2, valid); !r) return traj_fail(r.error());
  GistGridPlan plan =
      grid_plan_with(std::move(oxygen), std::move(h1), std::move(h2), std::move(valid),
                     std::move(solute), spacing, 0.0, orientation_bins);
  plan.origin = origin;
  plan.dims = dims;
  if (auto r = allocate(plan); !r) return traj_fail(r.error());
  return plan;
}

// Builds a plan whose grid is not known yet: nothing is allocated, and a size that is refused
// shows up only in process_chunk.
core::TrajResult<GistGridPlan> gist_grid_plan_new_padded(
    std::vector<std::uint32_t> oxygen, std::vector<std::uint32_t> h1, std::vector<std::uint32_t> h2,
    std::vector<std::uint8_t> valid, core::Selection solute, double spacing, double padding,
    std::uint64_t orientation_bins) {
  if (!(spacing > 0.0)) return traj_fail(TrajError::parse("gist spacing must be > 0"));
  if (auto r = check_waters(oxygen, h1, h2, valid); !r) return traj_fail(r.error());
  if (padding < 0.0) return traj_fail(TrajError::parse("gist padding must be non-negative"));
  GistGridPlan plan =
      grid_plan_with(std::move(oxygen), std::move(h1), std::move(h2), std::move(valid),
                     std::move(solute), spacing, padding, orientation_bins);
  plan.auto_grid = true;
  return plan;
}

core::TrajResult<void> GistGridPlan::init(const core::System& sys, Device) {
  reset_run();
  return check_atoms(sys.n_atoms());
}

core::TrajResult<void> GistGridPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  if (auto r = check_shape(); !r) return r;
  for (std::size_t k = 0; k < chunk.n_frames; ++k) {
    if (!wants_frame(k)) continue;
    // The grid is laid out once, from layout_frame if it is set, else from the first wanted frame.
    // Later frames reuse it, so their waters may fall outside.
    if (auto_grid && counts.empty())
      if (auto r = layout_frame ? size_auto_grid(*layout_frame, 0) : size_auto_grid(chunk, k); !r)
        return r;
    if (auto r = bin_waters(chunk, k); !r) return r;
    ++n_frames;
  }
  // Skipped frames count too, as frame_indices refer to the whole run. It is advanced after the
  // loop because wants_frame adds k to it.
  frames_delivered += chunk.n_frames;
  return {};
}

namespace {
core::TrajError own_frames() {
  return TrajError::mismatch(
      "gist with its own frame_indices or max_frames does not run in parts: they count frames "
      "from the start of its run");
}
}  // namespace

// Writes the grid, the counts widened to 64 bits and the frame number into p. Plans with their own
// frame choice are refused, because a part cannot know how many frames came before it.
core::TrajResult<void> GistGridState::put_counts(PlanPartial& p) const {
  if (frame_indices || max_frames) return traj_fail(own_frames());
  Vec3d o = origin;
  std::array<double, 3> d{static_cast<double>(dims[0]), static_cast<double>(dims[1]),
                          static_cast<double>(dims[2])};
  put_grid(p, !counts.empty(),
           {{"origin0", &o[0]}, {"origin1", &o[1]}, {"origin2", &o[2]}, {"dims0", &d[0]},
            {"dims1", &d[1]}, {"dims2", &d[2]}});
  p.put("counts", std::vector<std::uint64_t>(counts.begin(), counts.end()));
  p.put("orientation_counts",
        std::vector<std::uint64_t>(orientation_counts.begin(), orientation_counts.end()));
  p.put("n_frames", n_frames);
  return {};
}

// Adds another part's counts to this plan and returns whether that part had a grid. *adopted is
// set when this plan had none and took over the incoming one.
core::TrajResult<bool> GistGridState::absorb_counts(const PartialReader& r, bool* adopted) {
  *adopted = false;
  if (frame_indices || max_frames) return traj_fail(own_frames());
  std::array<double, 3> d{static_cast<double>(dims[0]), static_cast<double>(dims[1]),
                          static_cast<double>(dims[2])};
  bool laid = !counts.empty();
  // Kept apart because take_grid is handed a pointer to laid.
  const bool had = laid;
  auto theirs = take_grid(r, &laid,
                          {{"origin0", &origin[0]}, {"origin1", &origin[1]}, {"origin2", &origin[2]},
                           {"dims0", &d[0]}, {"dims1", &d[1]}, {"dims2", &d[2]}},
                          "gist");
  if (!theirs) return theirs;
  // The origin was passed by pointer and is in place already; the dims went through doubles, so
  // they are converted back before the buffers are allocated.
  if (*theirs && !had) {
    for (int k = 0; k < 3; ++k) dims[k] = static_cast<std::uint64_t>(d[k]);
    if (auto a = allocate(*this); !a) return traj_fail(a.error());
    *adopted = true;
  }
  auto frames = r.count("n_frames");
  if (!frames) return traj_fail(frames.error());
  if (*theirs) {
    auto c = r.counts("counts", counts.size());
    auto o = r.counts("orientation_counts", orientation_counts.size());
    if (!c) return traj_fail(c.error());
    if (!o) return traj_fail(o.error());
    // Saturating, as the counts are counted.
    const auto add = [](std::vector<std::uint32_t>& into, const std::vector<std::uint64_t>& from) {
      // The sum is made in 64 bits and then capped: 4294967290 + 10 is stored as 4294967295.
      for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{into[i]} + from[i], UINT32_MAX));
    };
    // Both vectors have been read by now, so a failed read of one never leaves the other already
    // added.
    add(counts, **c);
    add(orientation_counts, **o);
  }
  // A part without a grid still contributes its frame number.
  n_frames += *frames;
  return *theirs;
}

core::TrajResult<PlanPartial> GistGridPlan::take_partial() {
  PlanPartial p;
  if (auto r = put_counts(p); !r) return traj_fail(r.error());
  return p;
}

core::TrajResult<void> GistGridPlan::absorb_partial(const PlanPartial& part) {
  bool adopted = false;
  auto r = absorb_counts(PartialReader(part, "gist grid"), &adopted);
  if (!r) return traj_fail(r.error());
  return {};
}

// Returns raw totals over the run, not divided by n_frames.
core::TrajResult<PlanOutput> GistGridPlan::finalize() {
  return gist_output_matrix(counts, orientation_counts, dims, orientation_bins);
}

}  // namespace sylo::engine
