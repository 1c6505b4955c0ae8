/*
 * Decides whether a parsed build request may run. build_validate_request hands the JSON to
 * check_request, which walks it section by section and stops at the first broken rule; a rule
 * reports through an optional string, empty when it holds and otherwise carrying the text for the
 * user. The system block is read early, since the membrane and solvent checks need its box, axes
 * and force field. Field rules run before the size estimates that rely on them, and the lipid
 * tally gathered over the membranes feeds the solvent estimate. An accepted request comes back
 * unchanged.
 */
#include "kelm/cg/membrane/request_gate.hpp"
#include "../base/request_fields.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/layout.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/leaflet_emit.hpp"
#include "kelm/cg/membrane/solvent.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/unicode_text.hpp"
#include "../geometry/membrane_math.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;
using Msg = std::optional<std::string>;

using detail::f32;
float f32(const JsonValue& v, std::string_view key) { return f32(cg_json_member(v, key)); }

// Clamps unsigned values past INT64_MAX to that limit, so a huge count cannot turn negative in the
// cast. A missing value, a text or a number stored as a double, such as 2.5, gives 0; callers that
// refuse 0 thereby refuse those as well.
std::int64_t integer(const JsonValue* v) {
  if (!v) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage()))
    return *u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*u);
  if (const auto* i = std::get_if<common::JsonNegInt>(&v->storage())) return i->value;
  return 0;
}

// A missing or non-text value gives an empty view, which lets the blank and allowed-word tests
// refuse a missing field without a separate presence test. The view points into the JSON value's
// own string, so that value must outlive it.
std::string_view text_view(const JsonValue* v) {
  if (v)
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return {};
}
std::string_view text_view(const JsonValue& v, std::string_view key) {
  return text_view(cg_json_member(v, key));
}

using detail::list;

// A missing field or a non-array gives an empty vector. The all_finite helpers below pass an empty
// vector, so a rule built on them judges the values that are there and not how many there are.
std::vector<float> floats(const JsonValue* v) {
  std::vector<float> out;
  if (const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr)
    for (const auto& x : *a) out.push_back(f32(&x));
  return out;
}

bool blank(std::string_view s) { return common::unicode_trim(s).empty(); }
bool finite(float x) { return std::isfinite(x); }
// The comparison alone rejects NaN but would let infinity through, which is why isfinite is asked
// as well. The same goes for finite_nonneg.
bool finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }
bool finite_nonneg(float x) { return std::isfinite(x) && x >= 0.0f; }
bool finite_unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }
bool all_finite(const std::vector<float>& xs) {
  for (float x : xs)
    if (!finite(x)) return false;
  return true;
}
bool all_finite_positive(const std::vector<float>& xs) {
  for (float x : xs)
    if (!finite_positive(x)) return false;
  return true;
}

// Comparison-only rules fail with their own text; an infinite (or NaN) value
// is refused with a text that names finiteness.
Msg compare_rule(float x, bool holds, std::string_view path, std::string_view bound) {
  // Finiteness is tested first so that the wording fits the value: with a bound of ">= 0",
  // infinity is told that it must be finite and >= 0, while -1 is told just that it must be >= 0.
  if (!finite(x)) return fmt::format("{} must be finite and {}", path, bound);
  if (!holds) return fmt::format("{} must be {}", path, bound);
  return std::nullopt;
}

// A path the file system can name: no component over 255 bytes (NAME_MAX),
// the whole within 4,096 (PATH_MAX). The file itself is written through a
// temporary ".<name>.tmpXXXXXX" beside it, so its name keeps 11 bytes free.
Msg output_path_length(std::string_view key, std::string_view path) {
  constexpr std::size_t kNameMax = 255, kPathMax = 4096, kTempExtra = 11;
  if (path.size() > kPathMax)
    return fmt::format("outputs.{} is {} bytes long, more than the {} a path may have", key,
                       path.size(), kPathMax);
  std::size_t start = 0;
  // Walks the directory components up to the last slash; what begins at start afterwards is the
  // file name. An empty component, from a leading or doubled slash, has length 0 and passes.
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    if (slash - start > kNameMax)
      return fmt::format("outputs.{} has a component of {} bytes, more than the {} a file name may "
                         "have",
                         key, slash - start, kNameMax);
    start = slash + 1;
  }
  const std::size_t name = path.size() - start;
  // The file name has the tighter limit of 255 - 11 = 244 bytes: a name of 245 bytes is refused
  // here, although a directory of 255 bytes passed the loop above.
  if (name > kNameMax - kTempExtra)
    return fmt::format("outputs.{} has a file name of {} bytes, more than the {} a file written "
                       "through a temporary name beside it may have",
                       key, name, kNameMax - kTempExtra);
  return std::nullopt;
}

// The seven outputs in the first list are optional and are refused when given but blank. The
// manifest is required, because a missing one reads as an empty text. The length check then runs
// over the eight keys, where an absent output counts as an empty path and passes.
Msg validate_build_outputs(const JsonValue& outputs) {
  for (std::string_view key : {"coordinates", "gro", "pdb", "cif", "topology", "log", "snapshot"})
    if (const JsonValue* v = cg_json_member(outputs, key); v && blank(text_view(v)))
      return fmt::format("outputs.{} must not be empty", key);
  if (blank(text_view(outputs, "manifest")))
    return std::string("outputs.manifest must not be empty");
  for (std::string_view key :
       {"coordinates", "gro", "pdb", "cif", "topology", "log", "snapshot", "manifest"})
    if (auto m = output_path_length(key, text_view(outputs, key))) return m;
  // Asking for backups without overwriting is refused as a contradiction rather than quietly
  // ignored.
  if (cg_json_flag(outputs, "backup_existing") && !cg_json_flag(outputs, "overwrite"))
    return std::string("outputs.backup_existing requires outputs.overwrite to be true");
  return std::nullopt;
}

// An inserted component's name names what it places: the molecule of its
// beads where it gives a file or beads, and for a solute that gives neither
// the library molecule it places (any other name placed none of its copies).
// A protein with neither is a footprint alone, whose name names nothing built.
Msg validate_inserted_name(std::string_view list_name, std::size_t i, const JsonValue& c) {
  const bool own_beads = cg_json_member(c, "coordinates") || cg_json_member(c, "definition") ||
                         !list(c, "beads").empty();
  if (!own_beads && list_name != "solutes") return std::nullopt;
  const std::string_view name = text_view(c, "name");
  if (blank(name)) return fmt::format("{}[{}].name must not be empty", list_name, i);
  // A component with its own beads may carry whatever non-blank name it likes. Without them, a hit
  // in either of the two library lookups is enough.
  if (own_beads || library_entry_lookup(name) || builtin_molecule_template(name))
    return std::nullopt;
  return fmt::format(
      "{}[{}].name '{}' is no molecule of the library (ARG, DMSO, SUCR, ...; the build "
      "capabilities list them as known_solutes and known_solvents): give a known name, or its "
      "coordinates, definition or beads",
      list_name, i, sylo::core::capped_value(name));
}

Msg validate_inserted(std::string_view list_name, std::size_t i, const JsonValue& c,
                      const JsonValue& request) {
  // integer gives 0 for a missing count and for one written as 2.5, so both are refused here
  // together with a plain 0.
  if (integer(cg_json_member(c, "count")) == 0)
    return fmt::format("{}[{}].count must be > 0", list_name, i);
  for (std::string_view key : {"coordinates", "format", "definition"})
    if (const JsonValue* v = cg_json_member(c, key); v && blank(text_view(v)))
      return fmt::format("{}[{}].{} must not be empty", list_name, i, key);
  // The order decides which message appears when several rules are broken: charge fields, beads,
  // placement, seeded orientation and last the name. The orientation check gets the whole request
  // because its rule depends on the system block, not on the component alone.
  if (auto m = validate_component_charge_fields(list_name, i, c)) return m;
  if (auto m = validate_component_beads(list_name, i, c)) return m;
  if (auto m = validate_component_placement(list_name, i, c)) return m;
  if (auto m = validate_component_seeded_orientation(list_name, i, c, request)) return m;
  return validate_inserted_name(list_name, i, c);
}

// The role is required, whereas a region without geometry passes on its role alone. The shape then
// decides which fields are looked at. A circle skips the rotation check, since the containment and
// distance tests for circles do not use the angle.
Msg validate_leaflet_region(std::size_t mi, std::size_t li, std::size_t ri,
                            const JsonValue& region) {
  const std::string path = fmt::format("membranes[{}].leaflets[{}].regions[{}]", mi, li, ri);
  const std::string_view role = text_view(region, "role");
  if (role != "hole" && role != "patch") return path + ".role must be hole or patch";
  const JsonValue* g = cg_json_member(region, "geometry");
  if (!g) return std::nullopt;
  const std::string_view shape = text_view(*g, "shape");
  // Shared by circle, ellipse and rectangle. A polygon takes its position from its points, and
  // region_polygon_vertices does not read the centre, so that branch leaves it out.
  const auto centre = [&]() -> Msg {
    if (!all_finite(floats(cg_json_member(*g, "center_angstrom"))))
      return path + ".center_angstrom values must be finite";
    return std::nullopt;
  };
  const auto rotation = [&]() -> Msg {
    if (!finite(f32(*g, "rotate_degrees"))) return path + ".rotate_degrees must be finite";
    return std::nullopt;
  };
  if (shape == "circle") {
    if (auto m = centre()) return m;
    if (!finite_positive(f32(*g, "radius_angstrom")))
      return path + ".radius_angstrom must be finite and > 0";
  } else if (shape == "ellipse") {
    if (auto m = centre()) return m;
    if (!all_finite_positive(floats(cg_json_member(*g, "radius_angstrom"))))
      return path + ".radius_angstrom values must be finite and > 0";
    return rotation();
  } else if (shape == "rectangle") {
    if (auto m = centre()) return m;
    if (!all_finite_positive(floats(cg_json_member(*g, "size_angstrom"))))
      return path + ".size_angstrom values must be finite and > 0";
    return rotation();
  } else if (shape == "polygon") {
    const auto points = list(*g, "points_angstrom");
    // Three points are the fewest that enclose an area, and region_contains_point treats a shorter
    // ring as containing nothing.
    if (points.size() < 3) return path + ".points_angstrom must contain at least three points";
    for (const auto& p : points)
      if (!all_finite(floats(&p))) return path + ".points_angstrom values must be finite";
    // A zero factor would flatten the polygon onto a line and a negative one would mirror it, so
    // both are refused. An absent scale_xy is fine: the vertices are then built with a factor of 1
    // on both axes.
    if (const JsonValue* s = cg_json_member(*g, "scale_xy"); s && !all_finite_positive(floats(s)))
      return path + ".scale_xy values must be finite and > 0";
    return rotation();
  }
  return std::nullopt;
}

// A composition entry's lipid: a name the force field's library holds, or
// any non-blank name where the entry gives its beads.
Msg validate_lipid_name(const std::string& at, const JsonValue& entry,
                        std::string_view force_field) {
  const std::string_view name = text_view(entry, "lipid");
  if (blank(name)) return at + ".lipid must not be empty";
  if (!list(entry, "beads").empty() || lipid_template(name, force_field)) return std::nullopt;
  return fmt::format(
      "{}.lipid '{}' is no lipid of the {} library (POPC, DOPC, CHOL, ...): give a known name, or "
      "the lipid's beads",
      at, sylo::core::capped_value(name), sylo::core::capped_value(force_field));
}

// Checks one membrane's own fields, then its leaflets in order, then that both sides are there. It
// needs just the JSON and the force field's name; limits that depend on the box or the area are
// left to validate_leaflet_sizes, which check_request calls right after it.
Msg validate_membrane(std::size_t i, const JsonValue& m, std::string_view force_field) {
  const std::string p = fmt::format("membranes[{}]", i);
  const auto leaflets = list(m, "leaflets");
  if (leaflets.empty()) return p + ".leaflets cannot be empty";
  if (const JsonValue* c = cg_json_member(m, "center_xy_angstrom"); c && !all_finite(floats(c)))
    return p + ".center_xy_angstrom values must be finite";
  if (const JsonValue* z = cg_json_member(m, "center_z_angstrom"); z && !finite(f32(z)))
    return p + ".center_z_angstrom must be finite";
  if (const JsonValue* s = cg_json_member(m, "size_xy_angstrom");
      s && !all_finite_positive(floats(s)))
    return p + ".size_xy_angstrom values must be finite and > 0";
  // Read with no presence test, unlike the optional centre and size above. The two distances at
  // the end of protein_boundary are read the same way.
  if (!finite_positive(f32(m, "solvent_exclusion_half_thickness_angstrom")))
    return p + ".solvent_exclusion_half_thickness_angstrom must be finite and > 0";
  if (const JsonValue* b = cg_json_member(m, "protein_boundary")) {
    const std::string q = p + ".protein_boundary";
    // Mode, geometry and radius_strategy have no default here: a missing one reads as an empty
    // text and fails its list of allowed words. The quantile, protein, centre, radius and alpha
    // radius are optional, whichever geometry or strategy is named.
    if (text_view(*b, "mode") != "inside") return q + ".mode must be inside";
    const std::string_view geometry = text_view(*b, "geometry");
    if (geometry != "circle" && geometry != "convex_hull" && geometry != "concave_hull" &&
        geometry != "alpha_shape")
      return q + ".geometry must be circle, convex_hull, concave_hull, or alpha_shape";
    const std::string_view strategy = text_view(*b, "radius_strategy");
    if (strategy != "outer" && strategy != "radial_quantile")
      return q + ".radius_strategy must be outer or radial_quantile";
    if (const JsonValue* v = cg_json_member(*b, "radius_quantile"); v && !finite_unit(f32(v)))
      return q + ".radius_quantile must be finite and between 0 and 1";
    if (const JsonValue* v = cg_json_member(*b, "protein"); v && blank(text_view(v)))
      return q + ".protein must not be empty";
    if (const JsonValue* v = cg_json_member(*b, "center_angstrom"); v && !all_finite(floats(v)))
      return q + ".center_angstrom values must be finite";
    if (const JsonValue* v = cg_json_member(*b, "radius_angstrom"); v && !finite_positive(f32(v)))
      return q + ".radius_angstrom must be finite and > 0";
    if (const JsonValue* v = cg_json_member(*b, "alpha_radius_angstrom");
        v && !finite_positive(f32(v)))
      return q + ".alpha_radius_angstrom must be finite and > 0";
    if (!finite_nonneg(f32(*b, "buffer_angstrom")))
      return q + ".buffer_angstrom must be finite and >= 0";
    if (!finite_nonneg(f32(*b, "bead_exclusion_radius_angstrom")))
      return q + ".bead_exclusion_radius_angstrom must be finite and >= 0";
  }
  for (std::size_t j = 0; j < leaflets.size(); ++j) {
    const JsonValue& l = leaflets[j];
    const std::string lp = fmt::format("{}.leaflets[{}]", p, j);
    const std::string_view side = text_view(l, "side");
    // With the side limited to two words and repeats refused below, no more than two leaflets can
    // pass: a third would have to match one of those before it.
    if (side != "upper" && side != "lower") return lp + ".side must be upper or lower";
    // A membrane is one bilayer: more layers are stacked membranes.
    for (std::size_t k = 0; k < j; ++k)
      if (text_view(leaflets[k], "side") == side)
        return fmt::format(
            "{}.side {} repeats the side of {}.leaflets[{}]: a membrane holds one upper and one "
            "lower leaflet (stacked_membranes builds more layers)",
            lp, side, p, k);
    const auto composition = list(l, "composition");
    if (composition.empty()) return lp + ".composition cannot be empty";
    const auto exclusions = list(l, "exclusions");
    for (std::size_t k = 0; k < exclusions.size(); ++k) {
      if (!finite_positive(f32(exclusions[k], "radius_angstrom")))
        return fmt::format("{}.exclusions[{}].radius_angstrom must be finite and > 0", lp, k);
      if (!all_finite(floats(cg_json_member(exclusions[k], "center_angstrom"))))
        return fmt::format("{}.exclusions[{}].center_angstrom values must be finite", lp, k);
    }
    const auto regions = list(l, "regions");
    for (std::size_t k = 0; k < regions.size(); ++k)
      if (auto msg = validate_leaflet_region(i, j, k, regions[k])) return msg;
    for (std::size_t k = 0; k < composition.size(); ++k) {
      const JsonValue& c = composition[k];
      const std::string cp = fmt::format("{}.composition[{}]", lp, k);
      if (auto msg = validate_lipid_name(cp, c, force_field)) return msg;
      // An entry may leave its count out, but a count written as 0 is refused, and so is one such
      // as 2.5, which integer reads as 0.
      if (const JsonValue* v = cg_json_member(c, "count"); v && integer(v) == 0)
        return cp + ".count must be > 0";
      if (const JsonValue* v = cg_json_member(c, "fraction")) {
        const float f = f32(v);
        // Unlike the count, a fraction of exactly 0 is accepted. compare_rule picks between its
        // two wordings, so a negative fraction and an infinite one get different messages.
        if (auto msg = compare_rule(f, f >= 0.0f, cp + ".fraction", ">= 0")) return msg;
      }
      if (const JsonValue* v = cg_json_member(c, "radius_angstrom"); v && !finite_positive(f32(v)))
        return cp + ".radius_angstrom must be finite and > 0";
      for (const auto& b : list(c, "beads")) {
        // Bead entries are names or bead records carrying a name.
        const std::string_view name = b.is_string() ? text_view(&b) : text_view(b, "name");
        if (blank(name)) return cp + ".beads names cannot be empty";
      }
    }
  }
  // No monolayer: the sides are told apart above, so one leaflet is one side.
  if (leaflets.size() == 1) {
    // Placed after the loop, so a fault inside the one leaflet is reported before the missing
    // partner. The side has been found to be upper or lower by now, which makes this two-way
    // choice of words complete.
    const bool upper = text_view(leaflets[0], "side") == "upper";
    return fmt::format(
        "{} holds only {} leaflet: a membrane holds one upper and one lower leaflet (add {} "
        "leaflet)",
        p, upper ? "an upper" : "a lower", upper ? "a lower" : "an upper");
  }
  return std::nullopt;
}

// What one leaflet may be asked to hold. No lipid packs tighter than about
// 38 A^2 (cholesterol); 10 A^2 leaves a factor of four before a request is
// called impossible. The ceiling keeps a build's working set to a few GB
// (a 2.4 x 2.4 um leaflet at 60 A^2 per lipid is 10^7 lipids).
constexpr double kMinLipidAreaAngstrom2 = 10.0;
constexpr std::uint64_t kMaxLeafletLipids = 10'000'000;
// Placement tests a point against every periodic image of a region that
// can reach the leaflet, so a region spanning n leaflet periods costs about
// n^2 tests per point; ten periods already cover the leaflet a hundred times.
constexpr float kMaxRegionSpanPeriods = 10.0f;
// One solvent zone's molecules: like the packer's atom ceiling, 10^8 is
// about 10 GB of placed beads.
constexpr std::uint64_t kMaxZoneMolecules = 100'000'000;

// Per leaflet: the area per lipid the emitter requires, the span of each
// region over the periodic leaflet box, and the lipid count. `lipids`
// gathers an upper bound of the membrane's lipids.
Msg validate_leaflet_sizes(std::size_t i, const JsonValue& request, const JsonValue& m,
                           const BuildSystem& sys, std::uint64_t& lipids) {
  // The membrane's own size counts when it holds exactly two numbers; otherwise the x and y
  // extents of the build cell stand in.
  std::array<float, 2> size;
  if (const auto s = floats(cg_json_member(m, "size_xy_angstrom")); s.size() == 2)
    size = {s[0], s[1]};
  else {
    const Vec3f e = build_cell_extents(sys);
    size = {e[0], e[1]};
  }
  // The first factor is widened before the multiplication, so the product is formed in double and
  // keeps its digits for the comparisons with lipid counts below.
  const double area = static_cast<double>(size[0]) * size[1];
  // The periodic axes, the layout rectangle and the in-plane cell, which may be absent, belong to
  // the membrane rather than to a leaflet, so they are worked out once before the loop.
  const auto axes = parse_periodic_axes(sys.pbc);
  const AxisBox rect = layout_rectangle(m, sys);
  const InPlaneCell cell = build_in_plane_cell(request, m, axes[0], axes[1]);
  const auto leaflets = list(m, "leaflets");
  for (std::size_t j = 0; j < leaflets.size(); ++j) {
    const JsonValue& l = leaflets[j];
    const std::string lp = fmt::format("membranes[{}].leaflets[{}]", i, j);
    // The emitter's own rule, with its text.
    if (const auto apl = cg_json_f32(cg_json_member(l, "apl_angstrom2")))
      if (auto refused =
              apl_refusal(cg_json_text(cg_json_member(l, "name")).value_or(""), *apl))
        return *refused;
    const auto regions = list(l, "regions");
    for (std::size_t k = 0; k < regions.size(); ++k) {
      const JsonValue* g = cg_json_member(regions[k], "geometry");
      if (!g) continue;
      // The span is counted in periods of the leaflet and not in angstrom, so the limit scales
      // with the box. A span of exactly 10 passes. The message names the axes a and b when an
      // in-plane cell is in use, and x and y otherwise.
      const auto span =
          region_periodic_span(region_geometry_from_value(*g), rect, axes[0], axes[1], cell);
      for (int a = 0; a < 2; ++a)
        if (span[a] > kMaxRegionSpanPeriods)
          return fmt::format(
              "{}.regions[{}] spans {:.1f} periods of its leaflet along {}, more than the {} a "
              "region may span",
              lp, k, span[a], cell.present ? (a == 0 ? "a" : "b") : (a == 0 ? "x" : "y"),
              kMaxRegionSpanPeriods);
    }
    // An exclusion disc over the whole leaflet leaves its lipids no place.
    const auto exclusions = list(l, "exclusions");
    for (std::size_t k = 0; k < exclusions.size(); ++k) {
      const auto c = floats(cg_json_member(exclusions[k], "center_angstrom"));
      // Without a two-number centre there is nothing to measure the disc against, so the entry is
      // passed over.
      if (c.size() != 2) continue;
      const float r = f32(exclusions[k], "radius_angstrom");
      // dx and dy run to the farther side of the rectangle on their axis, so together they give
      // the corner farthest from the centre; a disc that reaches it covers the rest too. For a 100
      // x 100 A rectangle and a centre in its middle both are 50, so a radius of 71 is refused
      // (5041 against 5000) and 70 passes (4900).
      const double dx = std::max(std::fabs(c[0] - rect.min_x), std::fabs(c[0] - rect.max_x));
      const double dy = std::max(std::fabs(c[1] - rect.min_y), std::fabs(c[1] - rect.max_y));
      if (static_cast<double>(r) * r >= dx * dx + dy * dy)
        return fmt::format(
            "{}.exclusions[{}].radius_angstrom of {} covers the whole leaflet ({} x {} A)", lp, k,
            r, rect.max_x - rect.min_x, rect.max_y - rect.min_y);
    }
    // The counts add up in 128 bits, so several near the 64-bit limit cannot wrap round to a
    // small, acceptable sum. An entry without a count adds nothing.
    unsigned __int128 sum = 0;
    const auto composition = list(l, "composition");
    for (const auto& c : composition)
      if (const JsonValue* v = cg_json_member(c, "count"))
        if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) sum += *u;
    const std::string asked = common::json_u128_text(sum);
    // This ceiling has to come before the uses of sum further down: once it has passed, sum is at
    // most 10,000,000, and the narrowing to 64 bits and the conversion to double are exact.
    if (sum > kMaxLeafletLipids)
      return fmt::format("{} asks for {} lipids, more than the {} one leaflet may hold", lp, asked,
                         kMaxLeafletLipids);
    // A 100 x 100 A leaflet has 10,000 A^2 and so room for 1,000 lipids by this rule; a request
    // for 1,001 is refused. A sum of 0 means that the leaflet is sized by its area per lipid
    // instead, which is handled below.
    if (sum > 0 && static_cast<double>(sum) * kMinLipidAreaAngstrom2 > area)
      return fmt::format(
          "{} asks for {} lipids but its area of {:.0f} A^2 holds at most {} (one lipid per {} "
          "A^2)",
          lp, asked, area, static_cast<std::uint64_t>(area / kMinLipidAreaAngstrom2),
          kMinLipidAreaAngstrom2);
    // Counted lipids whose area per lipid leaves the placement grids too few
    // points: the run's own refusal.
    if (sum > 0) {
      // The input borrows the placement, membrane and leaflet by pointer, so they must stay alive
      // through the call; here they outlast the loop pass. A leaflet that gives no area per lipid
      // is tried with 60, the same value the uncounted case below uses.
      LeafletCandidateInput in;
      in.placement = &sys.placement;
      in.area_per_lipid = cg_json_f32(cg_json_member(l, "apl_angstrom2")).value_or(60.0f);
      in.bounds = rect;
      in.cell = cell;
      in.membrane = &m;
      in.leaflet = &l;
      if (auto msg = leaflet_candidate_shortfall(in, static_cast<std::uint64_t>(sum))) return msg;
    }
    // What this leaflet adds to the running tally: the counted lipids if there are any, otherwise
    // an estimate from the area.
    double planned = static_cast<double>(sum);
    if (sum == 0) {
      // Counts follow from the area per lipid (60 A^2 when not given).
      const JsonValue* v = cg_json_member(l, "apl_angstrom2");
      const float apl = v ? f32(v) : 60.0f;
      // The quotient is compared as a double before it is turned into an integer, so a tiny area
      // per lipid with an enormous result is refused here and does not reach the cast. The apl > 0
      // test keeps a zero from dividing.
      if (apl > 0.0f && area / apl > static_cast<double>(kMaxLeafletLipids))
        return fmt::format(
            "{} apl_angstrom2 of {} over {:.0f} A^2 asks for {:.0f} lipids, more than the {} "
            "one leaflet may hold",
            lp, apl, area, std::floor(area / apl), kMaxLeafletLipids);
      // Rounding down and adding one gives a figure above the plain quotient: 10,000 A^2 at 60 A^2
      // per lipid is 166.7, which becomes 167. The tally then takes one more per composition
      // entry, so three entries make it 170. An area per lipid of zero, below zero or NaN gives 0
      // here.
      planned = apl > 0.0f && std::isfinite(area / apl) ? std::floor(area / apl) + 1.0 : 0.0;
    }
    // Within the ceilings above, so the sum stays far from overflow.
    lipids += static_cast<std::uint64_t>(planned) + composition.size();
  }
  return std::nullopt;
}

// Every zone the solvent stage fills, counted as if nothing kept solvent
// out of it: the run's own counts never exceed these.
Msg validate_solvent_sizes(const JsonValue& request, std::uint64_t lipids) {
  // The solvent input is parsed once and shared by the zones. The lipids argument must already
  // cover the membranes of the whole request, because it goes into the bound of each zone.
  const SolventBuildInput in = solvent_build_input_from_request(request);
  const auto check = [&](const SolventPolicy& zone, const IonPolicy& ions,
                         const std::string& path) -> Msg {
    const SolventZoneBound b = solvent_zone_bound(in, zone, ions, lipids);
    // The sum stops at UINT64_MAX instead of wrapping, so two huge bounds cannot add up to a small
    // total that slips under the ceiling.
    const std::uint64_t total = b.solvent > UINT64_MAX - b.ions ? UINT64_MAX : b.solvent + b.ions;
    // A zone thinner than one solvent bead holds none of the molecules it
    // asks for: no grid point keeps its distance from its own images.
    const Vec3f extent = zone.box_size_angstrom.value_or(build_cell_extents(in.system));
    const float bead = 2.0f * zone.excluded_bead_radius_angstrom;
    // A zone that asks for nothing skips this test, however thin it is. Otherwise an extent equal
    // to the bead's width passes and a smaller one is refused: a radius of 2.5 A makes the bead 5
    // A across, so a zone 4.9 A high fails. The message points at the zone's own box if it has
    // one, else at the system's.
    for (int a = 0; a < 3 && total > 0; ++a)
      if (extent[a] < bead)
        return fmt::format(
            "{} is {} A along {}, too thin for one solvent bead ({} A across, twice "
            "excluded_bead_radius_angstrom) of the {} molecules it asks for",
            zone.box_size_angstrom ? path + ".box_size_angstrom" : std::string("system.box_size_angstrom"),
            extent[a], "xyz"[a], bead, total);
    // Solvent molecules and salt ions share one ceiling, since total holds both. The text below
    // cites solvent_per_lipid when the zone sets it and the molarity otherwise, so the user sees
    // which setting to lower.
    if (total <= kMaxZoneMolecules) return std::nullopt;
    const std::string basis =
        zone.solvent_per_lipid ? fmt::format("solvent_per_lipid {}", *zone.solvent_per_lipid)
                               : fmt::format("molarity_mol_l {}", zone.molarity_mol_l);
    return fmt::format(
        "{} asks for up to {} solvent molecules ({}) and {} salt ions (salt_molarity_mol_l {}) "
        "over {:.0f} nm^3, more than the {} molecules a solvent zone may hold",
        path, b.solvent, basis, b.ions, ions.salt_molarity_mol_l, b.volume_nm3,
        kMaxZoneMolecules);
  };
  // Once zones are listed, they are what is checked, each with the policy and ions that
  // solvent_zone_policy gives for it; the top-level solvent is measured as a zone of its own just
  // when the list is empty.
  if (in.solvent.zones.empty()) return check(in.solvent, in.ions, "environment.solvent");
  for (std::size_t z = 0; z < in.solvent.zones.size(); ++z) {
    const auto [zone, ions] = solvent_zone_policy(in, z);
    if (auto m = check(zone, ions, fmt::format("environment.solvent.zones[{}]", z))) return m;
  }
  return std::nullopt;
}

// A charge_e of 0 counts as not given, and the ion species found by name supplies the charge
// instead. An unknown name then yields 0, which validate_ions refuses for cations and anions
// alike.
std::int64_t effective_ion_charge(const JsonValue& ion) {
  const std::int64_t given = integer(cg_json_member(ion, "charge_e"));
  if (given != 0) return given;
  if (const auto known = resolve_ion_species(text_view(ion, "name"))) return known->charge_e;
  return 0;
}

// A text that reads as a number, "NaN" and "inf" included: what a writer
// puts where a value went missing, never the name of an ion.
bool reads_as_number(std::string_view text) {
  std::string_view t = common::unicode_trim(text);
  // from_chars accepts a leading minus but no plus, so one sign of either kind is taken off by
  // hand. A second sign then rules the text out; without that test "--5" would lose one minus and
  // still parse as -5.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || t.front() == '-') return false;
  double v = 0.0;
  // The parse has to use up the whole text: "2" and "1e3" are numbers, while "2X" is not, because
  // parsing stops before the X. from_chars itself recognises nan and inf in either letter case, so
  // they need no list of their own.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size();
}

// An ion name: not empty, and no number.
Msg validate_ion_name(const std::string& path, std::string_view name) {
  if (blank(name)) return path + " must not be empty";
  if (reads_as_number(name))
    return fmt::format("{} must name an ion, not the number '{}'", path,
                       sylo::core::capped_value(name));
  return std::nullopt;
}

// The two general charges come first and must carry the right sign; integer gives 0 for a missing
// one, and 0 fails both tests. The cation and anion names are optional, but a name that is given
// has to pass validate_ion_name.
Msg validate_ions(const JsonValue& ions) {
  if (integer(cg_json_member(ions, "cation_charge_e")) <= 0)
    return std::string("environment.ions.cation_charge_e must be positive");
  if (integer(cg_json_member(ions, "anion_charge_e")) >= 0)
    return std::string("environment.ions.anion_charge_e must be negative");
  // The counter-ions of neutralisation and of lists left empty.
  for (std::string_view key : {"cation", "anion"})
    if (const JsonValue* v = cg_json_member(ions, key))
      if (auto m = validate_ion_name(fmt::format("environment.ions.{}", key), text_view(v)))
        return m;
  // Both lists go through one body, and the flag picks the key and the sign to insist on. An empty
  // list passes, since there is no entry to judge.
  for (const bool cation : {true, false}) {
    const std::string_view key = cation ? "cations" : "anions";
    const auto entries = list(ions, key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string p = fmt::format("environment.ions.{}[{}]", key, i);
      if (auto m = validate_ion_name(p + ".name", text_view(entries[i], "name"))) return m;
      if (!finite_positive(f32(entries[i], "ratio"))) return p + ".ratio must be finite and > 0";
      // The sign is tested on the charge in effect, so an entry may leave out charge_e if its name
      // is a known ion. An entry with an unknown name and no charge ends up at 0 and is told that
      // its charge_e is wrong, not its name.
      const std::int64_t q = effective_ion_charge(entries[i]);
      if (cation && q <= 0) return p + ".charge_e must be positive";
      if (!cation && q >= 0) return p + ".charge_e must be negative";
    }
  }
  const std::string_view method = text_view(ions, "salt_method");
  if (method != "add" && method != "remove" && method != "mean")
    return std::string("environment.ions.salt_method must be add, remove, or mean");
  if (!finite_nonneg(f32(ions, "salt_molarity_mol_l")))
    return std::string("environment.ions.salt_molarity_mol_l must be finite and >= 0");
  return std::nullopt;
}

Msg validate_solvent(const JsonValue& s) {
  const std::string_view name = text_view(s, "name");
  if (blank(name)) return std::string("environment.solvent.name must not be empty");
  // The tail code is judged before the library lookup, so a malformed generated name gets the text
  // that lists the accepted forms instead of being called unknown. This test applies even where
  // species lists take the name's place; the lookup further down does not.
  if (auto m = validate_generated_solvent_name("environment.solvent.name", name)) return m;
  // The name is placed where no species list replaces it: at the top level,
  // or in a zone that gives none of its own.
  const auto zone_list = list(s, "zones");
  // With two zones, one listing species and the other not, the name still fills the second zone
  // and has to be known. If both list species, or the top level does, the name is not placed and
  // the library is not asked about it.
  const bool name_placed =
      list(s, "species").empty() &&
      (zone_list.empty() || std::any_of(zone_list.begin(), zone_list.end(), [](const JsonValue& z) {
         return list(z, "species").empty();
       }));
  if (name_placed)
    if (auto m = validate_known_solvent("environment.solvent.name", name)) return m;
  // A row ties a field to its test and to the words that describe the test, so holds and bound
  // must be changed together. The rows are tried in order, and the first that fails is reported.
  struct Rule {
    std::string_view key;
    bool (*holds)(float);
    std::string_view bound;
  };
  static constexpr Rule kScalars[] = {
      {"molarity_mol_l", finite_nonneg, "finite and >= 0"},
      {"mapping_ratio", finite_positive, "finite and > 0"},
      {"molar_mass_g_mol", finite_positive, "finite and > 0"},
      {"density_kg_m3", finite_positive, "finite and > 0"},
  };
  for (const auto& r : kScalars)
    if (!r.holds(f32(s, r.key)))
      return fmt::format("environment.solvent.{} must be {}", r.key, r.bound);
  if (const JsonValue* v = cg_json_member(s, "box_size_angstrom");
      v && !all_finite_positive(floats(v)))
    return std::string("environment.solvent.box_size_angstrom values must be finite and > 0");
  if (const JsonValue* v = cg_json_member(s, "center_angstrom"); v && !all_finite(floats(v)))
    return std::string("environment.solvent.center_angstrom values must be finite");
  static constexpr Rule kSpacing[] = {
      {"excluded_bead_radius_angstrom", finite_positive, "finite and > 0"},
      {"grid_spacing_angstrom", finite_positive, "finite and > 0"},
      {"exclusion_buffer_angstrom", finite_nonneg, "finite and >= 0"},
  };
  for (const auto& r : kSpacing)
    if (!r.holds(f32(s, r.key)))
      return fmt::format("environment.solvent.{} must be {}", r.key, r.bound);
  // Optional, and refused at 0 when given, whereas the cutoff below is read without a presence
  // test and may be 0 or 1 exactly.
  if (const JsonValue* v = cg_json_member(s, "solvent_per_lipid"); v && !finite_positive(f32(v)))
    return std::string("environment.solvent.solvent_per_lipid must be finite and > 0");
  if (!finite_unit(f32(s, "solvent_per_lipid_cutoff")))
    return std::string(
        "environment.solvent.solvent_per_lipid_cutoff must be finite and between 0 and 1");
  const auto species = list(s, "species");
  for (std::size_t i = 0; i < species.size(); ++i)
    if (auto m =
            validate_solvent_species(fmt::format("environment.solvent.species[{}]", i), species[i]))
      return m;
  const auto zones = list(s, "zones");
  // A zone's fields are optional and are tested when present, with the same bounds as their
  // counterparts outside the zone. Its species go through the same function as the top-level ones,
  // with the zone's path as prefix, so a rule added there covers both.
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const JsonValue& z = zones[i];
    const std::string zp = fmt::format("environment.solvent.zones[{}]", i);
    if (const JsonValue* v = cg_json_member(z, "name"); v && blank(text_view(v)))
      return zp + ".name must not be empty";
    if (const JsonValue* v = cg_json_member(z, "box_size_angstrom");
        v && !all_finite_positive(floats(v)))
      return zp + ".box_size_angstrom values must be finite and > 0";
    if (const JsonValue* v = cg_json_member(z, "center_angstrom"); v && !all_finite(floats(v)))
      return zp + ".center_angstrom values must be finite";
    if (const JsonValue* v = cg_json_member(z, "molarity_mol_l"); v && !finite_nonneg(f32(v)))
      return zp + ".molarity_mol_l must be finite and >= 0";
    if (const JsonValue* v = cg_json_member(z, "salt_molarity_mol_l"); v && !finite_nonneg(f32(v)))
      return zp + ".salt_molarity_mol_l must be finite and >= 0";
    if (const JsonValue* v = cg_json_member(z, "solvent_per_lipid"); v && !finite_positive(f32(v)))
      return zp + ".solvent_per_lipid must be finite and > 0";
    if (const JsonValue* v = cg_json_member(z, "solvent_per_lipid_cutoff");
        v && !finite_unit(f32(v)))
      return zp + ".solvent_per_lipid_cutoff must be finite and between 0 and 1";
    const auto zs = list(z, "species");
    for (std::size_t k = 0; k < zs.size(); ++k)
      if (auto m = validate_solvent_species(fmt::format("{}.species[{}]", zp, k), zs[k])) return m;
  }
  return std::nullopt;
}

// The coordinates file is GRO, whose columns hold -999.999 to 9999.999 nm:
// the leaflet rectangle and the bilayer's height, with room for the lipids'
// own reach, stay inside it. Checked after the sizes, whose limits name a
// box too large to fill first.
Msg validate_gro_reach(std::size_t i, const JsonValue& m, const BuildSystem& sys) {
  const AxisBox rect = layout_rectangle(m, sys);
  // The GRO column limits in nm, times ten, give these bounds in angstrom, and kReach widens the
  // membrane by 50 A on either side. An upper edge at 99,960 A thus reaches 100,010 and is
  // refused, while one at 99,940 reaches 99,990 and passes.
  constexpr double kGroLow = -9999.99, kGroHigh = 99999.99, kReach = 50.0;
  const double z = f32(m, "center_z_angstrom");
  // z enters as a span of no width, so the bilayer's height goes through the same margin test as
  // the x and y edges.
  const std::array<std::array<double, 2>, 3> spans{
      {{rect.min_x, rect.max_x}, {rect.min_y, rect.max_y}, {z, z}}};
  for (int a = 0; a < 3; ++a)
    if (spans[a][0] - kReach < kGroLow || spans[a][1] + kReach > kGroHigh)
      return fmt::format(
          "membranes[{}] reaches {} {:.6g} to {:.6g} A with its lipids, past the {} to {} A a GRO "
          "file holds",
          i, "xyz"[a], spans[a][0] - kReach, spans[a][1] + kReach, kGroLow, kGroHigh);
  return std::nullopt;
}

// Runs the rules in a fixed order, which also decides the message when several are broken. Later
// steps lean on earlier ones: sys must pass build_validate_system before membranes are measured
// with it, and the lipid tally must be complete before the solvent is sized.
Msg check_request(const JsonValue& r) {
  const std::string_view version = text_view(r, "schema_version");
  if (version != kBuildSchemaVersion)
    return fmt::format("schema_version must be {}, got {}", kBuildSchemaVersion,
                       sylo::core::capped_value(version));
  if (text_view(r, "mode") != "membrane") return std::string("build mode must be membrane");
  const JsonValue* system = cg_json_member(r, "system");
  // A request without a system block is answered in the same terms as one without a usable box.
  if (!system) return std::string("system.box_size_angstrom values must be finite and > 0");
  const BuildSystem sys = build_system_from_value(*system);
  if (auto m = build_validate_system(sys)) return m;  // box, cell, placement
  const JsonValue* environment = cg_json_member(r, "environment");
  const JsonValue* solvent = environment ? cg_json_member(*environment, "solvent") : nullptr;
  // Solvent counts when its block exists and is switched on. A block that is switched off has its
  // own fields left unchecked, and it cannot make an otherwise empty request acceptable in the
  // test below.
  const bool solvent_enabled = solvent && cg_json_flag(*solvent, "enabled");
  const auto proteins = list(r, "proteins");
  const auto solutes = list(r, "solutes");
  if (list(r, "membranes").empty() && proteins.empty() && solutes.empty() && !solvent_enabled)
    return std::string(
        "build request must contain membranes, inserted components, or enabled solvent");
  if (const JsonValue* outputs = cg_json_member(r, "outputs"))
    if (auto m = validate_build_outputs(*outputs)) return m;
  for (std::size_t i = 0; i < proteins.size(); ++i) {
    if (auto m = validate_inserted("proteins", i, proteins[i], r)) return m;
    // The footprint is optional, and so is its radius as long as no centre is given. The buffer
    // may be 0, but a radius that is given may not.
    if (const JsonValue* fp = cg_json_member(proteins[i], "footprint")) {
      if (!finite_nonneg(f32(*fp, "buffer_angstrom")))
        return fmt::format("proteins[{}].footprint.buffer_angstrom must be finite and >= 0", i);
      const JsonValue* radius = cg_json_member(*fp, "radius_angstrom");
      if (radius && !finite_positive(f32(radius)))
        return fmt::format("proteins[{}].footprint.radius_angstrom must be finite and > 0", i);
      if (const JsonValue* c = cg_json_member(*fp, "center_angstrom")) {
        if (!all_finite(floats(c)))
          return fmt::format("proteins[{}].footprint.center_angstrom values must be finite", i);
        // A centre says where the footprint lies but not how large it is. With no radius and no
        // coordinates there is nothing to take the size from, so the radius becomes required.
        if (!radius && !cg_json_member(proteins[i], "coordinates"))
          return fmt::format(
              "proteins[{}].footprint.radius_angstrom is required when center_angstrom is "
              "provided without coordinates",
              i);
      }
    }
  }
  for (std::size_t i = 0; i < solutes.size(); ++i)
    if (auto m = validate_inserted("solutes", i, solutes[i], r)) return m;
  const auto membranes = list(r, "membranes");
  // Starts once for the whole request: validate_leaflet_sizes adds to it through a reference,
  // membrane by membrane, and validate_solvent_sizes reads the final value. Resetting it inside
  // the loop would leave just the last membrane's lipids in the solvent estimate.
  std::uint64_t lipids = 0;
  for (std::size_t i = 0; i < membranes.size(); ++i) {
    // The field rules go first, so by the time the sizes are worked out the leaflets have known
    // sides, non-empty compositions and finite region values.
    if (auto m = validate_membrane(i, membranes[i], sys.force_field)) return m;
    if (auto m = validate_leaflet_sizes(i, r, membranes[i], sys, lipids)) return m;
  }
  // The ions are checked whenever their block is there, even if solvent is switched off.
  if (environment)
    if (const JsonValue* ions = cg_json_member(*environment, "ions"))
      if (auto m = validate_ions(*ions)) return m;
  // Both ways out end with this test: the early return when solvent is off, and the last line once
  // the solvent checks have passed.
  auto gro_reach = [&]() -> Msg {
    for (std::size_t i = 0; i < membranes.size(); ++i)
      if (auto m = validate_gro_reach(i, membranes[i], sys)) return m;
    return std::nullopt;
  };
  if (!solvent_enabled) return gro_reach();
  if (auto m = validate_solvent(*solvent)) return m;
  if (auto m = validate_solvent_sizes(r, lipids)) return m;
  return gro_reach();
}

}  // namespace

// Three cases pass: the name has no family prefix, the prefix is not a tail family, or the name
// parses as a tail code. What is left, a known family whose code does not parse, gets the text
// with the accepted forms. Passing here does not mean that the name can be built; that is for
// validate_known_solvent.
std::optional<std::string> validate_generated_solvent_name(std::string_view prefix,
                                                           std::string_view name) {
  const auto cut = split_solvent_family_prefix(name);
  if (!cut) return std::nullopt;
  if (!tail_family_word(cut->first)) return std::nullopt;
  if (parse_lipid_tail_code(name)) return std::nullopt;
  return fmt::format(
      "{} has an invalid generated solvent tail code; expected hydrocarbon:<tailcode>, "
      "fattyacid:<tailcode>, "
      "monoglyceride:<tailcode>, diglyceride:<tailcode>,<tailcode>, "
      "triglyceride:<tailcode>,<tailcode>,<tailcode>, "
      "bmp2:<tailcode>,<tailcode>, bmp3:<tailcode>,<tailcode>, "
      "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>, "
      "or sphingolipid:<head>,<tailcode>,<tailcode> with C/c/D/T/t/F codes",
      prefix);
}

// A solvent the build places by its name is one the molecule library
// resolves: any other name would become one bead of a type no force field
// defines, written so into the topology.
std::optional<std::string> validate_known_solvent(std::string_view at, std::string_view name) {
  if (builtin_molecule_template(name)) return std::nullopt;
  return fmt::format(
      "{} '{}' is no solvent of the molecule library (W, TIP3P, OCT, CHLOROFORM, ...; the build "
      "capabilities list them as known_solvents): give a known name",
      at, sylo::core::capped_value(name));
}

// Serves the top-level species and those of a zone; prefix carries the path for the message. The
// malformed tail code is looked for before the library is asked, which gives the more helpful text
// of the two.
std::optional<std::string> validate_solvent_species(std::string_view prefix,
                                                    const JsonValue& species) {
  const std::string_view name = text_view(species, "name");
  if (blank(name)) return fmt::format("{}.name must not be empty", prefix);
  if (auto m = validate_generated_solvent_name(fmt::format("{}.name", prefix), name)) return m;
  if (auto m = validate_known_solvent(fmt::format("{}.name", prefix), name)) return m;
  // These four must be above 0, whereas charge_e may be negative, zero or positive as long as it
  // is finite.
  for (std::string_view key : {"ratio", "mapping_ratio", "molar_mass_g_mol", "density_kg_m3"})
    if (!finite_positive(f32(species, key)))
      return fmt::format("{}.{} must be finite and > 0", prefix, key);
  if (!finite(f32(species, "charge_e"))) return fmt::format("{}.charge_e must be finite", prefix);
  return std::nullopt;
}

std::optional<std::string> validate_component_charge_fields(std::string_view l, std::size_t i,
                                                            const JsonValue& c) {
  // Absent is fine and blank is not: the single texts are tested when present, and the entries of
  // the two lists one by one, so an empty list passes.
  if (const JsonValue* v = cg_json_member(c, "charge_topology"); v && blank(text_view(v)))
    return fmt::format("{}[{}].charge_topology must not be empty", l, i);
  const auto topologies = list(c, "charge_topologies");
  for (const auto& t : topologies)
    if (blank(text_view(&t)))
      return fmt::format("{}[{}].charge_topologies entries must not be empty", l, i);
  if (const JsonValue* v = cg_json_member(c, "charge_molecule_type"); v && blank(text_view(v)))
    return fmt::format("{}[{}].charge_molecule_type must not be empty", l, i);
  const auto types = list(c, "molecule_types");
  for (const auto& t : types)
    if (blank(text_view(&t)))
      return fmt::format("{}[{}].molecule_types entries must not be empty", l, i);
  // Leaving molecule_types out still counts as one type, so a single charge topology is then
  // accepted and two are refused. With two types, two topologies are needed. Giving no topologies
  // at all is accepted in both cases.
  const std::size_t resolved = types.empty() ? 1 : types.size();
  if (!topologies.empty() && topologies.size() != resolved)
    return fmt::format("{}[{}].charge_topologies length must match resolved molecule_types length",
                       l, i);
  return std::nullopt;
}

// A component without beads passes, since the list is empty. For a bead that is listed the name is
// required, while a missing offset reads as an empty list and is not refused here.
std::optional<std::string> validate_component_beads(std::string_view l, std::size_t i,
                                                    const JsonValue& c) {
  const auto beads = list(c, "beads");
  for (std::size_t j = 0; j < beads.size(); ++j) {
    if (blank(text_view(beads[j], "name")))
      return fmt::format("{}[{}].beads[{}].name must not be empty", l, i, j);
    if (!all_finite(floats(cg_json_member(beads[j], "offset_angstrom"))))
      return fmt::format("{}[{}].beads[{}].offset_angstrom values must be finite", l, i, j);
    if (!finite(f32(beads[j], "charge_e")))
      return fmt::format("{}[{}].beads[{}].charge_e must be finite", l, i, j);
  }
  return std::nullopt;
}

// A component without a placement block passes. With one, center_method and orientation must be
// spelled out, since a missing text matches none of the allowed words; the centre and the rotation
// may be absent, because an empty list counts as finite.
std::optional<std::string> validate_component_placement(std::string_view l, std::size_t i,
                                                        const JsonValue& c) {
  const JsonValue* p = cg_json_member(c, "placement");
  if (!p) return std::nullopt;
  if (!all_finite(floats(cg_json_member(*p, "center_angstrom"))))
    return fmt::format("{}[{}].placement.center_angstrom values must be finite", l, i);
  const std::string_view method = text_view(*p, "center_method");
  if (method != "cog" && method != "none")
    return fmt::format("{}[{}].placement.center_method must be cog or none", l, i);
  const std::string_view orientation = text_view(*p, "orientation");
  if (orientation != "fixed" && orientation != "seeded_random")
    return fmt::format("{}[{}].placement.orientation must be fixed or seeded_random", l, i);
  if (!all_finite(floats(cg_json_member(*p, "rotate_degrees_xyz"))))
    return fmt::format("{}[{}].placement.rotate_degrees_xyz values must be finite", l, i);
  return std::nullopt;
}

// The rule joins two places of the request: the component's orientation and the placement mode of
// the system. Other orientations pass without a look at the system.
std::optional<std::string> validate_component_seeded_orientation(std::string_view l, std::size_t i,
                                                                 const JsonValue& c,
                                                                 const JsonValue& request) {
  const JsonValue* p = cg_json_member(c, "placement");
  if (!p || text_view(*p, "orientation") != "seeded_random") return std::nullopt;
  const JsonValue* system = cg_json_member(request, "system");
  const JsonValue* placement = system ? cg_json_member(*system, "placement") : nullptr;
  // A missing system or placement block leaves this pointer null and is treated like a mode other
  // than seeded, so the component is refused.
  if (placement && text_view(*placement, "mode") == "seeded") return std::nullopt;
  return fmt::format(
      "{}[{}].placement.orientation seeded_random requires system.placement.mode seeded", l, i);
}

// Takes the request by value and gives the same value back on success, so the caller goes on with
// exactly what was checked. On failure the first message is moved into the error, and the request
// is not returned.
std::expected<JsonValue, std::string> build_validate_request(JsonValue request) {
  if (auto m = check_request(request)) return std::unexpected(std::move(*m));
  return request;
}

}  // namespace kelm::cg
