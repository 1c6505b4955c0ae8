#pragma once
// Lipid membrane plans: lipids as the file's residues of selected atoms,
// per-frame tables of one value per lipid, leaflet labels (+1 upper, -1
// lower, 0 none) and the plans built on them.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

struct LipidResidue {
  std::vector<std::uint64_t> atoms;  // ascending
  std::int32_t resid = 0;
  std::uint32_t residue = 0;  // the file's residue (core::system_residue_index)
  // Every atom of that residue, selected or not: [first_atom, end_atom).
  std::uint64_t first_atom = 0, end_atom = 0;
};

// Groups a selection by the file's residues, ordered by chain id, then
// residue id, then file order. Fails on an empty selection, an index beyond
// the System, or no lipid.
core::TrajResult<std::vector<LipidResidue>> build_lipid_residues(const core::System& sys,
                                                                 const core::Selection& sel);

struct LipidBox {
  double lx = 0, ly = 0, lz = 0;
};
// Unscaled orthorhombic lengths of frame f of the chunk.
core::TrajResult<LipidBox> lipid_box_lengths(std::span<const core::FrameBox> boxes, std::size_t f);

// The frame walk of the lipid plans: each frame's box check, then
// f(frame coordinates, unscaled box); the first error ends the walk.
template <class F>
core::TrajResult<void> lipid_frames(const core::FrameChunk& chunk, F&& f) {
  for (std::size_t i = 0; i < chunk.n_frames; ++i) {
    auto box = lipid_box_lengths(chunk.boxes, i);
    if (!box) return core::traj_fail(box.error());
    if (auto r = f(chunk.frame_coords(i), *box); !r) return r;
  }
  return {};
}

// Lateral cell along one axis for scaled coordinate c, scaled length len.
std::uint64_t lipid_axis_cell(double c, double len, std::uint64_t bins);
inline std::uint64_t lipid_lateral_cell(double x, double y, double lx, double ly,
                                        std::uint64_t bins) {
  return lipid_axis_cell(x, lx, bins) * bins + lipid_axis_cell(y, ly, bins);
}

// d - n * len with n the nearest integer to d / len (halves away from zero);
// len not finite and positive leaves d.
double lipid_nearest_image(double d, double len);

// Scaled position of an atom of frame `frame`.
struct LipidPoint {
  double x = 0, y = 0, z = 0;
};
inline LipidPoint lipid_atom(std::span<const core::Float4> frame, std::uint64_t a, double s) {
  const core::Float4& p = frame[a];
  return {static_cast<double>(p.x) * s, static_cast<double>(p.y) * s, static_cast<double>(p.z) * s};
}
// Plain mean of the lipid's scaled atom positions.
LipidPoint lipid_centre(std::span<const core::Float4> frame, const LipidResidue& lipid, double s);

// One frame's lipids as a membrane plan measures them across the periodic
// boundary: each lipid made whole (every atom at the minimum image of the
// lipid's first atom) and then moved by whole box heights so that its
// centre lies within half a box height of the membrane's midplane. Scaled
// positions, lipid after lipid; atoms already in place are left untouched.
struct LipidPlacement {
  std::vector<LipidPoint> atoms;
  std::vector<std::size_t> first;  // lipid i: atoms [first[i], first[i + 1])
  std::vector<LipidPoint> centres;
  std::span<const LipidPoint> atoms_of(std::size_t i) const {
    return std::span<const LipidPoint>(atoms).subspan(first[i], first[i + 1] - first[i]);
  }
};
// Scaled box lengths of a frame.
struct LipidScaledBox {
  double x = 0, y = 0, z = 0;
};
inline LipidScaledBox lipid_scaled_box(const LipidBox& box, double s) {
  return {box.lx * s, box.ly * s, box.lz * s};
}
// The height the lipids are placed about, inside the bilayer for any box
// height it fits in and any selection of its atoms: each lipid's residue,
// made whole along z about its first atom, points from its centre towards
// the lipid's selected atoms, or, where every atom of the residue is
// selected, towards its first atom (a lipid's topology begins with its head
// group); the height where most lipids that point up lie above and most
// that point down lie below places each residue's centre, and their mean is
// the reference, at the image nearest the selected atoms' plain mean z.
// Unless some residues point up and some down (one leaflet, or lipids of
// one site), the circular mean of the selected atoms' z over the box
// height; the plain mean when the box height is not finite and positive, 0
// without finite atoms. `heads_doubtful`, when given, is set where the
// residues that took their first atom as head mostly point toward the
// height found, or it lies in a layer empty of the lipids' atoms (a water
// gap) over twice as wide as the one half a box height away: their first
// atoms are likely not heads.
double lipid_midplane_reference(std::span<const core::Float4> frame,
                                std::span<const LipidResidue> lipids, double length_scale,
                                double lz, bool* heads_doubtful = nullptr);
// The warning of a run whose lipids' first atoms, taken as heads, seem not
// to be, naming the atom names taken; "" when no lipid takes its first atom.
std::string lipid_head_warning(std::string_view plan, std::span<const LipidResidue> lipids,
                               const core::System& sys);
// Fills `out` with `lipids` made whole and placed about height `z_ref`
// (no move along an axis whose scaled length is not finite and positive).
void lipid_place(std::span<const core::Float4> frame, std::span<const LipidResidue> lipids,
                 double length_scale, const LipidScaledBox& box, double z_ref,
                 LipidPlacement& out);

// Midplane heights: B x B cells (x-cell * B + y-cell) of the mean z of the
// placed atoms, empty cells at the overall mean. Box lengths scaled.
std::vector<double> lipid_height_grid(const LipidPlacement& placed, std::uint64_t bins,
                                      const LipidScaledBox& box);

// Label of lipid i at frame counter k; one column serves every frame.
core::TrajResult<std::int8_t> leaflet_label_at(std::span<const std::int8_t> labels,
                                               std::uint64_t n_rows, std::uint64_t n_cols,
                                               std::uint64_t lipid, std::uint64_t frame);
// True when the matrix holds n_rows x n_cols labels and neither is 0.
bool leaflet_shape_ok(std::span<const std::int8_t> labels, std::uint64_t n_rows,
                      std::uint64_t n_cols);

// Table from frame-major values (frame f, lipid r at f * R + r); the values
// are released.
PlanOutput lipid_table_from_frames(std::string kind, std::vector<float>& values,
                                   std::uint64_t n_lipids, std::uint64_t n_frames,
                                   std::span<const LipidResidue> lipids);
PlanOutput lipid_table_output(std::string kind, std::vector<float> values, std::uint64_t n_rows,
                              std::uint64_t n_cols, std::vector<std::int32_t> residue_ids);

// True for finite values > 0 (subnormals pass).
inline bool finite_positive(double v) { return v > 0.0 && v < HUGE_VAL; }

// A plan's watch over the heads its lipids' first atoms stand for: the
// warning text of lipid_head_warning, set at init, and whether a frame
// doubted them.
struct LipidHeadCheck {
  std::string text;
  bool doubtful = false;
  void reset(std::string t) {
    text = std::move(t);
    doubtful = false;
  }
  bool* flag() { return text.empty() ? nullptr : &doubtful; }
  std::optional<std::string> warning() const {
    if (!doubtful) return std::nullopt;
    return text;
  }
};

// Base of the lipid plans: whole frames, box wanted, no times.
struct LipidPlanBase : PlanDefaults {
  bool needs_time() const { return false; }
};

// ---- leaflets and flip-flops ----

class LipidLeafletPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  std::optional<core::Selection> midplane_selection;
  double midplane_cutoff = 0.0;
  std::uint64_t bins = 1;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids, midplane_lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidLeafletPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
  // Said once a run, after it: see LipidHeadCheck.
  std::optional<std::string> run_warning() const { return heads_.warning(); }

 private:
  LipidHeadCheck heads_;
  LipidPlacement placed_, placed_midplane_;
};
LipidLeafletPlan& lipid_leaflet_plan_set_bins(LipidLeafletPlan& p, std::uint64_t bins);
LipidLeafletPlan& lipid_leaflet_plan_configure(LipidLeafletPlan& p, core::Selection midplane,
                                               double cutoff);

class LipidFlipFlopPlan : public LipidPlanBase {
 public:
  std::vector<std::int8_t> leaflets;
  std::uint64_t n_rows = 0, n_cols = 0;
  std::vector<std::int32_t> residue_ids;
  std::uint64_t frame_cutoff = 1;

  bool needs_box() const { return false; }
  core::TrajResult<void> init(const core::System&, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk&, const core::System&, Device) {
    return {};
  }
  core::TrajResult<PlanOutput> finalize();
};
LipidFlipFlopPlan lipid_flip_flop_plan_configure(std::vector<std::int8_t> labels,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::vector<std::int32_t> residue_ids,
                                                 std::uint64_t frame_cutoff);

// Events of one label row: (start, end, leaflet, status).
struct FlipFlopEvent {
  std::int32_t start = 0, end = 0;
  std::int8_t leaflet = 0;
  const char* status = "";
};
std::vector<FlipFlopEvent> flip_flop_row_events(std::span<const std::int8_t> row,
                                                std::uint64_t frame_cutoff);

// ---- heights, thickness, registration ----

class LipidZPositionPlan : public LipidPlanBase {
 public:
  core::Selection membrane_selection, height_selection;
  std::uint64_t bins = 1;
  double length_scale = 1.0;

  std::vector<LipidResidue> membrane_lipids, height_lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  LipidZPositionPlan(core::Selection membrane, core::Selection height)
      : membrane_selection(std::move(membrane)), height_selection(std::move(height)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
  // Said once a run, after it: see LipidHeadCheck.
  std::optional<std::string> run_warning() const { return heads_.warning(); }

 private:
  LipidHeadCheck heads_;
  LipidPlacement membrane_placed_, height_placed_;
};
LipidZPositionPlan& lipid_z_position_plan_configure(LipidZPositionPlan& p, std::uint64_t bins);

class LipidZThicknessPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidZThicknessPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

class LipidMembraneThicknessPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  std::vector<std::int8_t> leaflets;
  std::uint64_t n_rows = 0, n_cols = 0;
  std::uint64_t bins = 1;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidMembraneThicknessPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
  // Said once a run, after it: see LipidHeadCheck.
  std::optional<std::string> run_warning() const { return heads_.warning(); }

 private:
  LipidHeadCheck heads_;
  LipidPlacement placed_;
};
LipidMembraneThicknessPlan& lipid_membrane_thickness_plan_configure(LipidMembraneThicknessPlan& p,
                                                                    std::uint64_t bins);

class LipidRegistrationPlan : public LipidPlanBase {
 public:
  core::Selection upper_selection, lower_selection;
  std::vector<std::int8_t> leaflets;
  std::uint64_t n_rows = 0, n_cols = 0;
  std::uint64_t bins = 1;
  double gaussian_sd = 0.0;
  double length_scale = 1.0;

  std::vector<LipidResidue> upper_lipids, lower_lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  LipidRegistrationPlan(core::Selection upper, core::Selection lower)
      : upper_selection(std::move(upper)), lower_selection(std::move(lower)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  LipidPlacement upper_placed_, lower_placed_;
};
LipidRegistrationPlan& lipid_registration_plan_configure(LipidRegistrationPlan& p,
                                                         std::uint64_t bins);

// Smoothing limits of a registration plan: half-width R (cells) of the
// kernel, and kernel terms per frame (2 (2R + 1) per cell).
inline constexpr std::uint64_t kRegistrationMaxRadius = 1024;
// The largest smoothing width (Å) the catalog offers: more than any box's
// edge smooths the grid flat, and at one bin it runs on boxes from 4 Å.
inline constexpr double kRegistrationMaxSd = 1000.0;
inline constexpr std::uint64_t kRegistrationMaxTerms = std::uint64_t{1} << 32;
// Periodic Gaussian smoothing of a B x B grid (cell (i, j) at i * B + j),
// sigma in cells, as scipy.ndimage.gaussian_filter(mode="wrap") smooths:
// a 1-D kernel exp(-k^2 / 2 sigma^2) over |k| <= int(4 sigma + 0.5),
// normalised, along each axis in turn. B = 0 or sigma <= 0 returns the grid
// unchanged.
std::vector<double> smooth_grid_periodic(std::vector<double> grid, std::uint64_t bins,
                                         double sigma);

// ---- contacts ----

// Lipids in contact in one frame as pairs (j, k), j < k, in order of j then k.
struct LipidContactSearch {
  // Fills `pairs` for the lipids listed in `which` (positions into the list
  // are reported). Box lengths are scaled.
  void contacts(std::span<const core::Float4> frame, std::span<const LipidResidue> lipids,
                std::span<const std::uint64_t> which, double length_scale, double cutoff,
                const LipidBox& box, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

 private:
  core::CellList cells_;
  std::vector<std::uint32_t> index_, owner_;
  std::vector<std::vector<std::uint32_t>> found_;  // per lipid: partners above it
};

// What the three contact plans share: parameters, lipids, collected values
// and the per-frame contact search.
class LipidContactPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  double cutoff = 10.0;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidContactPlan(core::Selection sel) : selection(std::move(sel)) {}

 protected:
  // Checks the cutoff (message led by `name`), builds the lipids, clears
  // the collected values.
  core::TrajResult<void> start(const core::System& sys, const char* name);
  // Fills pairs_ with the contacts of frame f, after its box check.
  core::TrajResult<void> frame_contacts(const core::FrameChunk& chunk, std::size_t f);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;

 private:
  LipidContactSearch search_;
  std::vector<std::uint64_t> all_;
};

class LipidNeighbourPlan : public LipidContactPlan {
 public:
  using LipidContactPlan::LipidContactPlan;
  core::TrajResult<void> init(const core::System& sys, Device) {
    return start(sys, "lipid_neighbours");
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

// Largest table a neighbour-matrix run may collect (n^2 x frames values).
inline constexpr std::uint64_t kNeighbourMatrixMaxValues = std::uint64_t{1} << 31;

class LipidNeighbourMatrixPlan : public LipidContactPlan {
 public:
  using LipidContactPlan::LipidContactPlan;
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

class LipidLargestClusterPlan : public LipidContactPlan {
 public:
  using LipidContactPlan::LipidContactPlan;
  core::TrajResult<void> init(const core::System& sys, Device) {
    return start(sys, "lipid_largest_cluster");
  }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

// Connected groups of n nodes joined by `pairs`, by a depth-first walk from
// each unvisited node in order; members in the order they were popped.
std::vector<std::vector<std::uint32_t>> lipid_contact_groups(
    std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

// ---- area ----

class LipidAreaPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  std::vector<std::int8_t> leaflets;
  std::uint64_t n_rows = 0, n_cols = 0;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidAreaPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

// Areas of the periodic Voronoi cells of sites (x, y), wrapped into an
// Lx x Ly box. Clipping sites come from a grid search; the second form
// clips by every other site and serves as the reference in tests.
std::vector<double> periodic_voronoi_areas(std::span<const double> xs, std::span<const double> ys,
                                           double lx, double ly);
std::vector<double> periodic_voronoi_areas_all_sites(std::span<const double> xs,
                                                     std::span<const double> ys, double lx,
                                                     double ly);

// ---- order and tilt ----

class LipidSccPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  std::optional<std::vector<float>> normals;
  std::uint64_t n_rows = 0, n_cols = 0;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidSccPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};
LipidSccPlan& lipid_scc_plan_configure(LipidSccPlan& p, std::vector<float> normals,
                                       std::uint64_t n_rows, std::uint64_t n_cols);

class LipidZAnglePlan : public LipidPlanBase {
 public:
  core::Selection atom_a, atom_b;
  bool degrees = true;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  LipidZAnglePlan(core::Selection a, core::Selection b)
      : atom_a(std::move(a)), atom_b(std::move(b)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};

// ---- lateral MSD ----

class LipidMsdPlan : public LipidPlanBase {
 public:
  // Its lags are steps between the frames it is given (sorted, evenly spaced).
  const char* lag_frames_name() const { return "lipid msd"; }
  core::Selection selection;
  std::optional<core::Selection> com_removal_selection;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<std::uint64_t> reference_atoms;
  std::vector<std::vector<double>> paths;  // per lipid: x0, y0, x1, y1, ...

  explicit LipidMsdPlan(core::Selection sel) : selection(std::move(sel)) {}
  bool needs_box() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();
};
LipidMsdPlan& lipid_msd_plan_configure(LipidMsdPlan& p, core::Selection reference);

// MSD(tau) for tau = 0 .. F-1 of one path (x, y interleaved).
void lateral_msd_row(std::span<const double> path, std::span<float> out);

// ---- curved leaflets ----

class LipidCurvedLeafletPlan : public LipidPlanBase {
 public:
  core::Selection selection;
  double cutoff = 15.0;
  std::optional<core::Selection> midplane_selection;
  double midplane_cutoff = 0.0;
  double length_scale = 1.0;

  std::vector<LipidResidue> lipids;
  std::vector<std::uint32_t> midplane_ids;  // the file's residues, sorted
  std::vector<float> values;
  std::uint64_t n_frames = 0;

  explicit LipidCurvedLeafletPlan(core::Selection sel) : selection(std::move(sel)) {}
  core::TrajResult<void> init(const core::System& sys, Device);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System&, Device);
  core::TrajResult<PlanOutput> finalize();

 private:
  LipidContactSearch search_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};
// Mean nearest-image distance of the listed lipids' centres from `point`
// (box lengths L scaled).
double mean_centre_distance(std::span<const core::Float4> frame,
                            std::span<const LipidResidue> lipids,
                            std::span<const std::uint32_t> which, double length_scale,
                            const LipidPoint& point, const double L[3]);
// Smallest squared nearest-image distance between an atom of `lipid` and an
// atom of a listed lipid; +infinity for an empty list.
double min_sq_distance_to_group(std::span<const core::Float4> frame, const LipidResidue& lipid,
                                std::span<const LipidResidue> lipids,
                                std::span<const std::uint32_t> which, double length_scale,
                                const double L[3]);
LipidCurvedLeafletPlan lipid_curved_leaflet_plan_new(core::Selection sel, double cutoff);
LipidCurvedLeafletPlan& lipid_curved_leaflet_plan_configure(LipidCurvedLeafletPlan& p,
                                                            core::Selection midplane,
                                                            double midplane_cutoff);

static_assert(AnalysisPlan<LipidLeafletPlan>);
static_assert(AnalysisPlan<LipidFlipFlopPlan>);
static_assert(AnalysisPlan<LipidZPositionPlan>);
static_assert(AnalysisPlan<LipidZThicknessPlan>);
static_assert(AnalysisPlan<LipidMembraneThicknessPlan>);
static_assert(AnalysisPlan<LipidRegistrationPlan>);
static_assert(AnalysisPlan<LipidNeighbourPlan>);
static_assert(AnalysisPlan<LipidNeighbourMatrixPlan>);
static_assert(AnalysisPlan<LipidLargestClusterPlan>);
static_assert(AnalysisPlan<LipidAreaPlan>);
static_assert(AnalysisPlan<LipidSccPlan>);
static_assert(AnalysisPlan<LipidZAnglePlan>);
static_assert(AnalysisPlan<LipidMsdPlan>);
static_assert(AnalysisPlan<LipidCurvedLeafletPlan>);

}  // namespace sylo::engine
