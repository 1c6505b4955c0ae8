#pragma once
// What every trajectory or structure writer refuses in a frame before any
// of it reaches the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"

namespace sylo::io {

// Invalid "<format> step does not fit in i64" for a step above 2^63 - 1.
// XTC and TRR hold 32-bit steps and refuse larger ones with the next.
std::optional<core::TrajError> io_step_refusal(std::string_view format, std::uint64_t step);
// Invalid "<format> step <step> exceeds 2147483647, the largest step the
// <format> format holds" for a step of 2^31 or more.
std::optional<core::TrajError> io_i32_step_refusal(std::string_view format, std::uint64_t step);

// Invalid "frame time_ps <t> is not a finite number" for a NaN or infinite time.
std::optional<core::TrajError> io_time_refusal(std::optional<float> time_ps);
// Invalid "frame lambda_value <l> is not a finite number" likewise.
std::optional<core::TrajError> io_lambda_refusal(std::optional<float> lambda);

// Invalid "frame <field> value <v> of atom <i> is not a finite number" for the
// first NaN or infinite coordinate (then velocity, then force), or "frame box
// value <v> is not a finite number": no writer puts such a number into a file.
// A finite box must then pass `io_cell_refusal`.
// The flat form holds three coordinates per atom.
std::optional<core::TrajError> io_values_refusal(
    std::span<const float> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt,
    std::optional<std::span<const core::Float3>> forces = std::nullopt);
std::optional<core::TrajError> io_values_refusal(
    std::span<const core::Float3> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt,
    std::optional<std::span<const core::Float3>> forces = std::nullopt);

// Whether rows given are NaN only: what a read gives for a frame without
// velocities (or forces), which a writer whose format can say so takes as none.
bool io_rows_absent(std::optional<std::span<const core::Float3>> rows);

// Invalid when a finite box is no cell a reader takes back: an edge of
// length 1e-6 or less (negative edges included), or box vectors that are
// singular or left-handed. No box, and a box of nothing but zeros (the "no
// box" of GRO and TNG), are not cells and pass, as do non-finite values,
// which `io_values_refusal` names. `subject` opens the message ("frame 3
// box" names the frame).
std::optional<core::TrajError> io_cell_refusal(const core::FrameBox& box,
                                               std::string_view subject = "frame box");

// How a format writes one numeric field, and so which values it holds.
// With `room` > 0 the value is fixed-point text of `decimals` decimals that
// may take `room` characters: the field's columns, one fewer where a reader
// splitting at blanks needs one before it. With `room` 0 it holds every
// value within ±`limit`, or every finite value when `limit` is 0.
// `label` names the field, "{}" standing for the axis or box component.
// PDB-family forms word the refusal as the PDB writer's limits do, ending in
// "use mmcif", on which the structure dispatcher falls back to mmCIF.
struct ValueForm {
  std::string_view format;
  std::string_view label;
  std::string_view unit;
  int room = 0;
  int decimals = 0;
  double limit = 0.0;
  bool mmcif = false;
};

// The columns every text writer gives its numbers, in the file's units.
namespace forms {
inline constexpr ValueForm kGroCoordinate{"GRO", "{} coordinate", "nm", 8, 3};
inline constexpr ValueForm kGroVelocity{"GRO", "{} velocity", "nm/ps", 8, 4};
// The trajectory writer's box line: ten columns a value, read at blanks.
inline constexpr ValueForm kGroBoxFirst{"GRO", "box {}", "nm", 10, 5};
inline constexpr ValueForm kGroBox{"GRO", "box {}", "nm", 9, 5};
// Fifteen columns a value, read at blanks: a line's first value may fill them.
inline constexpr ValueForm kG96CoordinateFirst{"Gromos96", "{} coordinate", "nm", 15, 9};
inline constexpr ValueForm kG96Coordinate{"Gromos96", "{} coordinate", "nm", 14, 9};
inline constexpr ValueForm kG96VelocityFirst{"Gromos96", "{} velocity", "nm/ps", 15, 9};
inline constexpr ValueForm kG96Velocity{"Gromos96", "{} velocity", "nm/ps", 14, 9};
inline constexpr ValueForm kG96BoxFirst{"Gromos96", "box {}", "nm", 15, 9};
inline constexpr ValueForm kG96Box{"Gromos96", "box {}", "nm", 14, 9};
inline constexpr ValueForm kPdbCoordinate{"pdb", "{} coordinate", "Å", 8, 3, 0.0, true};
inline constexpr ValueForm kPdbCellLength{"pdb", "CRYST1 {}", "Å", 9, 3, 0.0, true};
inline constexpr ValueForm kPqrCellLength{"PQR", "CRYST1 {}", "Å", 9, 3};
// Twenty columns, read at blanks after a name that may fill its own.
inline constexpr ValueForm kCrdCoordinate{"CHARMM crd", "{} coordinate", "Å", 19, 10};
inline constexpr ValueForm kCrdWeighting{"CHARMM crd", "weighting", "", 19, 10};
// Twelve columns, seven decimals where they fit and at least one.
inline constexpr ValueForm kInpcrdCoordinate{"amber inpcrd", "{} coordinate", "Å", 12, 1};
}  // namespace forms

// A form ready to test values with: the range it holds (for a fixed-point
// form, the extremes its text can show) and the refusal of a value beyond.
class ValueCheck {
 public:
  explicit ValueCheck(const ValueForm& form);
  // Whether the form holds `v` (in the file's unit); never NaN or infinities.
  bool holds(float v) const noexcept {
    const double x = v;
    return (x >= fast_lo_ && x <= fast_hi_) || rounds_into_room(v);
  }
  // Invalid naming the format, the field (its "{}" filled with `part`), the
  // value, the atom when given, and the range.
  core::TrajError refusal(float v, std::string_view part = {},
                          std::optional<std::size_t> atom = std::nullopt) const;

 private:
  bool rounds_into_room(float v) const noexcept;
  ValueForm form_;
  // The range as the message gives it; within fast_lo_ to fast_hi_ every
  // value is held, beyond out_lo_ to out_hi_ none.
  double lo_ = 0.0, hi_ = 0.0, fast_lo_ = 0.0, fast_hi_ = 0.0, out_lo_ = 0.0, out_hi_ = 0.0;
};

// The refusal of `v` when `form` does not hold it.
std::optional<core::TrajError> io_value_refusal(const ValueForm& form, float v,
                                                std::string_view part = {},
                                                std::optional<std::size_t> atom = std::nullopt);

// The same over rows of x, y, z, each multiplied by `scale` in 32-bit
// arithmetic as the writers do; x by `x_form`, y and z by `yz_form`.
std::optional<core::TrajError> io_rows_refusal(const ValueForm& x_form, const ValueForm& yz_form,
                                               std::span<const core::Float3> rows,
                                               float scale = 1.0f);

// The values of one box line, named by `parts`: the first by `first_form`,
// the others by `rest_form`.
std::optional<core::TrajError> io_line_refusal(const ValueForm& first_form,
                                               const ValueForm& rest_form,
                                               std::span<const float> values,
                                               std::span<const std::string_view> parts);

// The names of the values of a GRO or Gromos96 box line, in their order.
inline constexpr std::string_view kGroBoxParts[9] = {"a.x", "b.y", "c.z", "a.y", "a.z",
                                                      "b.x", "b.z", "c.x", "c.y"};
// The same for a box matrix whose rows are the vectors a, b, c.
inline constexpr std::string_view kMatrixParts[9] = {"a.x", "a.y", "a.z", "b.x", "b.y",
                                                      "b.z", "c.x", "c.y", "c.z"};

// XTC: positions (n_atoms x 3, nm) compressed to integers at `precision`
// must each lie within the 32-bit range, and on each axis within 2^31 of one
// another. Frames of nine atoms or fewer store plain floats and hold any.
// The writer asks only when its encoder refused a frame (nothing of which
// reached the file), to say which value and why.
std::optional<core::TrajError> io_xtc_coords_refusal(std::span<const float> nm,
                                                     std::size_t n_atoms, float precision);

// The forms of a text trajectory writer's positions, velocities and box line.
struct TextFrameForms {
  std::string_view format;
  ValueForm x, yz, vx, vyz, box_first, box;
};
inline constexpr TextFrameForms kGroFrameForms{"GRO",
                                               forms::kGroCoordinate,
                                               forms::kGroCoordinate,
                                               forms::kGroVelocity,
                                               forms::kGroVelocity,
                                               forms::kGroBoxFirst,
                                               forms::kGroBox};
inline constexpr TextFrameForms kG96FrameForms{"Gromos96",
                                               forms::kG96CoordinateFirst,
                                               forms::kG96Coordinate,
                                               forms::kG96VelocityFirst,
                                               forms::kG96Velocity,
                                               forms::kG96BoxFirst,
                                               forms::kG96Box};

// All of the above for a frame of the text writers (GRO, Gromos96), after the
// atom counts of the coordinates and velocities against the writer's:
// positions, velocities and box as they are written (times 0.1, in nm).
std::optional<core::TrajError> io_text_frame_refusal(
    const TextFrameForms& text, std::size_t n_atoms, std::span<const core::Float3> coords,
    const core::FrameBox& box, std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities);

}  // namespace sylo::io
