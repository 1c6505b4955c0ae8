#pragma once
// The analysis-plan contract and the per-run settings record.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/system.hpp"
#include "sylo/engine/plan_output.hpp"

namespace sylo::engine {

// Where a plan runs. This build has only the CPU.
enum class Device : std::uint8_t { Cpu = 0 };

// Trims, then accepts "auto"/"cpu" in any ASCII case; "cuda..." and anything
// else fail as unsupported.
core::TrajResult<Device> engine_parse_device(std::string_view text);

// One run's settings: its own System copy, frames per read (never 0), device.
struct Executor {
  core::System system;
  std::uint64_t chunk_frames = 128;
  Device device = Device::Cpu;

  explicit Executor(core::System sys) : system(std::move(sys)) {}
};

core::TrajResult<Executor> engine_executor_with_device(Executor exec, std::string_view device);
Executor engine_executor_with_chunk_frames(Executor exec, std::uint64_t n);

// Negative indices count from the end; results outside [0, n) are dropped;
// order and repeats are kept.
std::vector<std::size_t> engine_normalize_frame_indices(std::span<const std::int64_t> indices,
                                                        std::size_t n);
// True for 0, 1, ..., m-1 (and for the empty list).
bool engine_selection_is_identity(std::span<const std::size_t> indices);

// What every engine plan provides. The loop calls, in order: set_frame_hint,
// init, io_selection/needs_box/needs_time, process_chunk(_selected) per
// chunk, finalize.
template <class P>
concept AnalysisPlan = requires(P& p, const P& cp, const core::System& sys, Device dev,
                                const core::FrameChunk& chunk,
                                std::span<const std::uint32_t> source_sel,
                                std::optional<std::size_t> hint) {
  {p.set_frame_hint(hint)};
  { p.init(sys, dev) } -> std::same_as<core::TrajResult<void>>;
  { cp.io_selection() } -> std::same_as<std::optional<std::span<const std::uint32_t>>>;
  { cp.needs_box() } -> std::same_as<bool>;
  { cp.needs_time() } -> std::same_as<bool>;
  { p.process_chunk(chunk, sys, dev) } -> std::same_as<core::TrajResult<void>>;
  { p.process_chunk_selected(chunk, source_sel, sys, dev) } -> std::same_as<core::TrajResult<void>>;
  { p.finalize() } -> std::same_as<core::TrajResult<PlanOutput>>;
};

// Defaults a plan may inherit: hint ignored, boxes and times wanted, no IO
// selection, selected processing refused.
struct PlanDefaults {
  void set_frame_hint(std::optional<std::size_t>) {}
  std::optional<std::span<const std::uint32_t>> io_selection() const { return std::nullopt; }
  bool needs_box() const { return true; }
  bool needs_time() const { return true; }
  core::TrajResult<void> process_chunk_selected(const core::FrameChunk&,
                                                std::span<const std::uint32_t>, const core::System&,
                                                Device) {
    return core::traj_fail(core::TrajError::invalid("plan does not read selected atoms"));
  }
};

}  // namespace sylo::engine
