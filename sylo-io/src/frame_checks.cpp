/*
 * Checks a frame's values against what a format can hold: a check returns nothing when they pass
 * and otherwise an error naming the first fault it met. The simple checks cover step, time,
 * lambda, finiteness and cell. ValueCheck turns a ValueForm into numeric bounds, and the row, line
 * and XTC checks apply it. io_text_frame_refusal chains them for text formats, from atom counts
 * through finite values to column widths, and stops at the first refusal.
 */
#include "sylo/io/frame_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
#include "sylo/io/gro_traj.hpp"
#include "xdr/xtc_codec.hpp"

namespace sylo::io {

std::optional<core::TrajError> io_step_refusal(std::string_view format, std::uint64_t step) {
  if (step <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return core::TrajError::invalid(fmt::format("{} step does not fit in i64", format));
}

std::optional<core::TrajError> io_i32_step_refusal(std::string_view format, std::uint64_t step) {
  // Widened to 64 bits so that the step is compared whole: 2147483647 passes and 2147483648 is
  // refused.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int32_t>::max();
  if (step <= kLargest) return std::nullopt;
  return core::TrajError::invalid(fmt::format(
      "{0} step {1} exceeds {2}, the largest step the {0} format holds", format, step, kLargest));
}

std::optional<core::TrajError> io_time_refusal(std::optional<float> time_ps) {
  // A frame without a time passes; NaN and both infinities are refused.
  if (!time_ps || std::isfinite(*time_ps)) return std::nullopt;
  return core::TrajError::invalid(
      fmt::format("frame time_ps {} is not a finite number", *time_ps));
}

std::optional<core::TrajError> io_lambda_refusal(std::optional<float> lambda) {
  if (!lambda || std::isfinite(*lambda)) return std::nullopt;
  return core::TrajError::invalid(
      fmt::format("frame lambda_value {} is not a finite number", *lambda));
}

bool io_rows_absent(std::optional<std::span<const core::Float3>> rows) {
  // One component that is not NaN makes the rows present. An empty span passes all_of and so
  // counts as absent, while no span at all gives false.
  return rows && std::all_of(rows->begin(), rows->end(), [](const core::Float3& v) {
           return std::isnan(v.x) && std::isnan(v.y) && std::isnan(v.z);
         });
}

std::optional<core::TrajError> io_cell_refusal(const core::FrameBox& box,
                                               std::string_view subject) {
  if (auto fault = core::box_cell_fault(box, subject)) return core::TrajError::invalid(*fault);
  return std::nullopt;
}

namespace {

std::optional<core::TrajError> not_finite(std::string_view field, float v, std::size_t atom) {
  return core::TrajError::invalid(
      fmt::format("frame {} value {} of atom {} is not a finite number", field, v, atom));
}

std::optional<core::TrajError> rows_refusal(std::string_view field,
                                            std::span<const core::Float3> rows) {
  // Goes in atom order, x before y before z, so the error names the first faulty value.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (const float v : {rows[i].x, rows[i].y, rows[i].z})
      if (!std::isfinite(v)) return not_finite(field, v, i);
  return std::nullopt;
}

// The checks both overloads of io_values_refusal end with. Box numbers are tested for NaN and
// infinity first, so the cell check that follows works on finite values.
std::optional<core::TrajError> rest_refusal(const core::FrameBox& box,
                                            std::optional<std::span<const core::Float3>> velocities,
                                            std::optional<std::span<const core::Float3>> forces) {
  for (const float v : box.values())
    if (!std::isfinite(v))
      return core::TrajError::invalid(
          fmt::format("frame box value {} is not a finite number", v));
  if (auto refused = io_cell_refusal(box)) return refused;
  if (velocities)
    if (auto refused = rows_refusal("velocities", *velocities)) return refused;
  if (forces)
    if (auto refused = rows_refusal("forces", *forces)) return refused;
  return std::nullopt;
}

}  // namespace

std::optional<core::TrajError> io_values_refusal(
    std::span<const float> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities,
    std::optional<std::span<const core::Float3>> forces) {
  // Coordinates come flat here, three to an atom: index 7 is the y of atom 2.
  for (std::size_t i = 0; i < coords.size(); ++i)
    if (!std::isfinite(coords[i])) return not_finite("coords", coords[i], i / 3);
  return rest_refusal(box, velocities, forces);
}

std::optional<core::TrajError> io_values_refusal(
    std::span<const core::Float3> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities,
    std::optional<std::span<const core::Float3>> forces) {
  if (auto refused = rows_refusal("coords", coords)) return refused;
  return rest_refusal(box, velocities, forces);
}

ValueCheck::ValueCheck(const ValueForm& form) : form_(form) {
  if (form.room > 0) {
    // The widest texts of `decimals` decimals in `room` characters. Near
    // them (where a double may not tell a value from the bound) the text
    // itself decides; a relative margin covers the doubles' rounding.
    const double last = std::pow(10.0, -form.decimals);
    // With room 8 and 3 decimals `last` is 0.001, so hi_ is 10^4 - 0.001 = 9999.999 and lo_ is
    // -(10^3 - 0.001) = -999.999; the minus sign costs one digit.
    lo_ = -(std::pow(10.0, form.room - form.decimals - 2) - last);
    hi_ = std::pow(10.0, form.room - form.decimals - 1) - last;
    const double near = std::max(last, 1e-12 * hi_);
    // In the same example `near` is 0.001: the fast bounds, -999.998 and 9999.998, lie one step
    // inside the limits, and the out bounds, -1000.001 and 10000.001, two steps beyond them.
    fast_lo_ = lo_ + near;
    fast_hi_ = hi_ - near;
    out_lo_ = lo_ - 2 * near;
    out_hi_ = hi_ + 2 * near;
  } else {
    // Without a room the limit applies to both signs alike, and a limit of 0 or less means the
    // largest float. The fast and out bounds coincide, as there is no rounding to text to allow
    // for.
    hi_ = form.limit > 0.0 ? form.limit : std::numeric_limits<float>::max();
    lo_ = -hi_;
    fast_lo_ = out_lo_ = lo_;
    fast_hi_ = out_hi_ = hi_;
  }
}

// Prints v with the form's decimals and counts the characters. With room 8 and 3 decimals,
// -999.9994 prints as -999.999 and fits, while -999.9996 prints as -1000.000, nine characters, and
// does not.
bool ValueCheck::rounds_into_room(float v) const noexcept {
  const double x = v;
  // Written as a negated range test so that NaN, which fails each comparison, is turned away too.
  if (form_.room <= 0 || !(x >= out_lo_ && x <= out_hi_)) return false;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, form_.decimals);
  return r.ec == std::errc() && r.ptr - buf <= form_.room;
}

core::TrajError ValueCheck::refusal(float v, std::string_view part,
                                    std::optional<std::size_t> atom) const {
  const ValueForm& f = form_;
  // A fixed-point form's extremes are all nines, which a double may not show.
  auto bound = [&f](double x) {
    if (f.room <= 0) return fmt::format("{}", x);
    // Room 8 with 3 decimals leaves four nines before the point above zero and three below it, so
    // the range reads -999.999 to 9999.999.
    const int digits = f.room - f.decimals - (x < 0 ? 2 : 1);
    const auto nines = [](int k) { return std::string(static_cast<std::size_t>(k), '9'); };
    return fmt::format("{}{}.{}", x < 0 ? "-" : "", nines(digits), nines(f.decimals));
  };
  // The label is itself a format string known only at run time: "{} coordinate" with part "x"
  // becomes "x coordinate".
  const std::string label = fmt::format(fmt::runtime(f.label), part);
  const std::string unit = f.unit.empty() ? std::string() : fmt::format(" {}", f.unit);
  const std::string of_atom = atom ? fmt::format(" of atom {}", *atom) : std::string();
  const std::string range = fmt::format("{} to {}{}", bound(lo_), bound(hi_), unit);
  if (f.mmcif)
    return core::TrajError::invalid(
        fmt::format("{} {} '{}'{}, outside {}, exceeds fixed-column width; use mmcif", f.format,
                    label, v, of_atom, range));
  return core::TrajError::invalid(fmt::format("{} {} {}{}{} is outside the range {} holds, {}",
                                              f.format, label, v, unit, of_atom, f.format, range));
}

std::optional<core::TrajError> io_value_refusal(const ValueForm& form, float v,
                                                std::string_view part,
                                                std::optional<std::size_t> atom) {
  const ValueCheck check(form);
  if (check.holds(v)) return std::nullopt;
  return check.refusal(v, part, atom);
}

namespace {
constexpr std::string_view kAxes[3] = {"x", "y", "z"};
}  // namespace

std::optional<core::TrajError> io_rows_refusal(const ValueForm& x_form, const ValueForm& yz_form,
                                               std::span<const core::Float3> rows, float scale) {
  // Built once, outside the loop, because working out the bounds can take several calls of pow.
  const ValueCheck x_check(x_form), yz_check(yz_form);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Scaled to the unit of the file before the test, so the error shows the number as the file
    // would hold it.
    const float v[3] = {rows[i].x * scale, rows[i].y * scale, rows[i].z * scale};
    for (int k = 0; k < 3; ++k) {
      const ValueCheck& c = k == 0 ? x_check : yz_check;
      if (!c.holds(v[k])) return c.refusal(v[k], kAxes[k], i);
    }
  }
  return std::nullopt;
}

std::optional<core::TrajError> io_line_refusal(const ValueForm& first_form,
                                               const ValueForm& rest_form,
                                               std::span<const float> values,
                                               std::span<const std::string_view> parts) {
  // A value beyond the end of `parts` gets an empty name; it is still checked.
  for (std::size_t k = 0; k < values.size(); ++k)
    if (auto refused = io_value_refusal(k == 0 ? first_form : rest_form, values[k],
                                        k < parts.size() ? parts[k] : std::string_view()))
      return refused;
  return std::nullopt;
}

std::optional<core::TrajError> io_xtc_coords_refusal(std::span<const float> nm,
                                                     std::size_t n_atoms, float precision) {
  // XTC stores a frame this small as plain floats, so neither of the grid limits below applies to
  // it.
  if (n_atoms <= static_cast<std::size_t>(xdr::kXtcPlainAtoms)) return std::nullopt;
  // Dividing the grid limit by the precision gives it in nm. Room 0 makes ValueCheck go by this
  // limit and not by a text width.
  const ValueForm each{"XTC", "{} coordinate", "nm", 0, 0,
                       static_cast<double>(xdr::kXtcGridLimit) / precision};
  std::int32_t lo[3] = {}, hi[3] = {};
  std::size_t lo_atom[3] = {}, hi_atom[3] = {};
  for (std::size_t i = 0; i < n_atoms; ++i)
    for (int k = 0; k < 3; ++k) {
      const float v = nm[3 * i + static_cast<std::size_t>(k)];
      std::int32_t g = 0;
      if (!xdr::xtc_grid_value(v, precision, g)) return ValueCheck(each).refusal(v, kAxes[k], i);
      // Keeps the lowest and highest grid value of each axis with its atom. The first atom seeds
      // both, as the initial 0 is no coordinate; strict comparisons keep the earlier atom when two
      // are equal.
      if (i == 0 || g < lo[k]) lo[k] = g, lo_atom[k] = i;
      if (i == 0 || g > hi[k]) hi[k] = g, hi_atom[k] = i;
    }
  // Coordinates that each fit the grid can still lie too far apart. The spread is tested on the
  // grid integers, and the message goes back to the nm values of the two atoms.
  for (int k = 0; k < 3; ++k)
    if (!xdr::xtc_extent_fits(lo[k], hi[k]))
      return core::TrajError::invalid(fmt::format(
          "XTC {} coordinates {} nm of atom {} and {} nm of atom {} lie farther apart than the "
          "{} nm XTC holds within a frame",
          kAxes[k], nm[3 * lo_atom[k] + static_cast<std::size_t>(k)], lo_atom[k],
          nm[3 * hi_atom[k] + static_cast<std::size_t>(k)], hi_atom[k],
          static_cast<double>(xdr::kXtcExtentLimit) / precision));
  return std::nullopt;
}

std::optional<core::TrajError> io_text_frame_refusal(
    const TextFrameForms& text, std::size_t n_atoms, std::span<const core::Float3> coords,
    const core::FrameBox& box, std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities) {
  auto count_refusal = [n_atoms](std::string_view what, std::size_t n) {
    return core::TrajError::mismatch(
        fmt::format("{} atom count {} does not match writer atom count {}", what, n, n_atoms));
  };
  // Wrong counts give a Mismatch, the refusals after them Invalid.
  if (coords.size() != n_atoms) return count_refusal("frame", coords.size());
  if (velocities && velocities->size() != n_atoms)
    return count_refusal("velocity", velocities->size());
  if (auto refused = io_step_refusal(text.format, step)) return refused;
  if (auto refused = io_time_refusal(time)) return refused;
  if (auto refused = io_values_refusal(coords, box, velocities)) return refused;
  // The product with 0.1f is the one write_g96_text prints, so the width is judged on the very
  // number that is written.
  if (auto refused = io_rows_refusal(text.x, text.yz, coords, 0.1f)) return refused;
  if (velocities)
    if (auto refused = io_rows_refusal(text.vx, text.vyz, *velocities, 0.1f)) return refused;
  // The box line goes through the same scaling; an empty one has nothing to refuse.
  std::vector<float> line = gro_box_write_values(box);
  for (float& v : line) v *= 0.1f;
  return io_line_refusal(text.box_first, text.box, line, kGroBoxParts);
}

}  // namespace sylo::io
