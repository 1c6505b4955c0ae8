#pragma once
// Profiles and maps along box axes: the linear density profile, the
// two-dimensional density map and the electrostatic potential profile.
// Coordinates and box lengths are multiplied by `length_scale` as read.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/partial.hpp"
#include "sylo/engine/plan.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/collections.hpp"

namespace sylo::engine {

// Nearest integer of a bin-count ratio (halves away from zero); negative
// and NaN give 0, huge values saturate. Raised to 1 when 0.
std::uint64_t bin_count_of(double ratio);

// Weighting of the linear density profile.
enum class LinearWeight : std::uint8_t { Number = 0, Mass = 1, Charge = 2 };

class LinearDensityPlan : public PlanDefaults {
 public:
  core::Selection selection;
  std::uint32_t axis = 2;
  double bin = 1.0;
  std::optional<std::pair<double, double>> range;
  LinearWeight weight = LinearWeight::Number;
  bool norm = false;
  std::vector<double> charges;
  std::optional<double> cross_section_area;
  double length_scale = 1.0;

  double lower = 0.0, upper = 0.0;
  std::uint64_t n_bins = 0;
  bool bounds_from_box = false;
  bool initialized = false;
  std::vector<double> density_sums, weight_sums;
  double extent_sum = 0.0;
  std::uint64_t n_frames = 0;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // The run's first frame, where this run is a part of a longer one: the
  // grid is laid on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // The sums of a part's frames and the grid they lie on.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  core::TrajResult<void> first_frame(std::span<const core::Float4> frame,
                                     const core::FrameBox& box);
  std::vector<double> weights_;  // per selected atom
};

LinearDensityPlan linear_density_plan_configure(LinearDensityPlan plan,
                                                std::vector<double> charges);

// Normalisation of the density map cells.
enum class DensityMapUnit : std::uint8_t { Volume = 0, Area = 1, Count = 2 };
// The unit's label.
std::string_view densmap_unit_label(DensityMapUnit u);

class DensityMapPlan : public PlanDefaults {
 public:
  core::Selection selection;
  std::uint32_t average_axis = 2;
  double bin = 0.25;
  std::optional<std::uint64_t> n1, n2;
  std::optional<double> xmin, xmax;
  DensityMapUnit unit = DensityMapUnit::Volume;
  double length_scale = 1.0;

  std::array<std::uint32_t, 2> plane_axes{0, 1};
  std::array<double, 4> bounds{};
  double average_span = 0.0;
  std::uint64_t bins1 = 0, bins2 = 0;
  std::vector<double> grid;
  std::uint64_t n_frames = 0;
  std::array<double, 2> box_length_sums{};
  bool used_box = false;
  bool initialized = false;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // The run's first frame, where this run is a part of a longer one: the
  // grid is laid on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // The sums of a part's frames and the grid they lie on.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

 private:
  core::TrajResult<void> first_frame(std::span<const core::Float4> frame,
                                     const core::FrameBox& box);
};

// Plane axes of an averaging axis: x -> (y, z), y -> (x, z), z -> (x, y).
std::array<std::uint32_t, 2> densmap_plane_axes(std::uint32_t average_axis);

class PotentialPlan : public PlanDefaults {
 public:
  core::Selection selection;
  std::vector<double> charges;
  std::uint32_t axis = 2;
  double bin = 0.25;
  std::optional<std::uint64_t> n_slices;
  std::optional<core::Selection> center_selection;
  bool symmetrize = false;
  bool correct = false;
  std::uint64_t discard_start = 0, discard_end = 0;
  double length_scale = 1.0;

  std::uint64_t n_slices_used = 0;
  double lower = 0.0, upper = 0.0;
  std::uint64_t n_frames = 0;
  double extent_sum = 0.0;
  double area = 0.0;
  std::vector<double> density_sums;
  bool used_box = false;
  bool has_center = false;
  bool initialized = false;

  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<PlanOutput> finalize();

  // The run's first frame, where this run is a part of a longer one: the
  // grid is laid on it, not on the first frame the part reads.
  std::optional<core::FrameChunk> layout_frame;
  // The sums of a part's frames and the grid they lie on.
  core::TrajResult<PlanPartial> take_partial();
  core::TrajResult<void> absorb_partial(const PlanPartial& part);

  // Centre of the centre selection along the axis in one frame (0 without
  // one), wrapped into [0, wrap) when binning in the box.
  double center_coordinate(std::span<const core::Float4> frame, std::span<const float> masses,
                           double wrap) const;

 private:
  core::TrajResult<void> first_frame(std::span<const core::Float4> frame, const core::FrameBox& box,
                                     std::span<const float> masses);
};

PotentialPlan potential_plan_configure(PotentialPlan plan, core::Selection center);

// Running trapezoid integral of v from `start`, stopping `end` entries short
// of the end; entries outside that range are 0.
std::vector<double> cumulative_trapezoid(std::span<const double> v, double width,
                                         std::uint64_t start, std::uint64_t end);

// Volts for one elementary charge over the vacuum permittivity and one nm.
inline constexpr double kPotentialFactor = 18.095128179727826;

static_assert(AnalysisPlan<LinearDensityPlan>);
static_assert(AnalysisPlan<DensityMapPlan>);
static_assert(AnalysisPlan<PotentialPlan>);
static_assert(CombinesPartials<LinearDensityPlan> && CombinesPartials<DensityMapPlan> &&
              CombinesPartials<PotentialPlan>);

}  // namespace sylo::engine
