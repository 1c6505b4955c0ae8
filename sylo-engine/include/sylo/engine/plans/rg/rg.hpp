#pragma once
// Size and shape of a selection, one row per frame: the radius of gyration
// in float (RgPlan) and in double with optional extra columns (RadgyrPlan),
// the gyration tensor (RadgyrTensorPlan) and the shape descriptors from its
// eigenvalues (ShapeDescriptorsPlan). Weights are the stored masses when
// mass-weighted, else 1; an empty selection or a zero total weight gives
// zeros, and a run refuses a weighted selection that weighs nothing. The
// plans read only the selected atoms, or pick them from whole frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan.hpp"

namespace sylo::engine {

// Gyration tensor, radius of gyration, largest distance from the (weighted)
// centre and the radii about the x, y and z axes of one frame.
struct GyrationFrame {
  float xx = 0, yy = 0, zz = 0, xy = 0, xz = 0, yz = 0;
  float rg = 0, max = 0, rx = 0, ry = 0, rz = 0;
};

// Atom i of the selection is frame[indices[i]], or frame[i] when `indices`
// is empty and the frame holds only the selected atoms. `weights` is empty
// when unweighted.
GyrationFrame gyration_frame(std::span<const core::Float4> frame,
                             std::span<const std::uint32_t> indices, std::size_t n_atoms,
                             std::span<const float> weights);

// Appends rg, lambda1..3 (ascending eigenvalues of the tensor), asphericity,
// acylindricity and relative shape anisotropy.
void gyration_shape_descriptors(const GyrationFrame& g, std::vector<float>& data);

// Common state: the selection, the selected atoms' masses (copied at init
// when weighted) and the rows so far.
struct GyrationPlanBase : PlanDefaults {
  core::Selection selection;
  std::vector<float> masses;
  std::vector<float> data;
  std::uint64_t frames = 0;
  bool mass_weighted = false;
  bool selected_io = false;
  const char* short_name = "rg";  // starts the messages

  std::optional<std::span<const std::uint32_t>> io_selection() const;
  bool needs_box() const { return false; }
  bool needs_time() const { return false; }
  core::TrajResult<void> init(const core::System& sys, Device dev);

 protected:
  // Checks a chunk and returns the index list to read it through (empty for
  // a selected chunk).
  core::TrajResult<std::span<const std::uint32_t>> chunk_indices(
      const core::FrameChunk& chunk, bool selected, std::span<const std::uint32_t> source) const;
};

struct RgPlan : GyrationPlanBase {
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_chunk(const core::FrameChunk& chunk, bool selected,
                                   std::span<const std::uint32_t> src);
};

struct RadgyrPlan : GyrationPlanBase {
  bool include_max = false;
  bool include_axes = false;
  bool include_tensor = false;

  RadgyrPlan() {
    mass_weighted = true;
    short_name = "radgyr";
  }
  std::size_t columns() const { return 1 + include_max + 3 * include_axes + 6 * include_tensor; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_chunk(const core::FrameChunk& chunk, bool selected,
                                   std::span<const std::uint32_t> src);
};

// Appends one row of the plan's columns for frame record g.
void radgyr_push_frame_row(RadgyrPlan& plan, const GyrationFrame& g);

struct RadgyrTensorPlan : GyrationPlanBase {
  RadgyrTensorPlan() { short_name = "radgyr_tensor"; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_chunk(const core::FrameChunk& chunk, bool selected,
                                   std::span<const std::uint32_t> src);
};

struct ShapeDescriptorsPlan : GyrationPlanBase {
  ShapeDescriptorsPlan() { short_name = "shape_descriptors"; }
  core::TrajResult<void> process_chunk(const core::FrameChunk& chunk, const core::System& sys,
                                       Device dev);
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk& chunk,
                                                std::span<const std::uint32_t> source,
                                                const core::System& sys, Device dev);
  core::TrajResult<PlanOutput> finalize();

 private:
  core::TrajResult<void> run_chunk(const core::FrameChunk& chunk, bool selected,
                                   std::span<const std::uint32_t> src);
};

static_assert(AnalysisPlan<RgPlan>);
static_assert(AnalysisPlan<RadgyrPlan>);
static_assert(AnalysisPlan<RadgyrTensorPlan>);
static_assert(AnalysisPlan<ShapeDescriptorsPlan>);

}  // namespace sylo::engine
