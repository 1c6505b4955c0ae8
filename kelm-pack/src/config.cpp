/*
 * Validates a packing job, fills in its defaults, and derives from it the atom radii, volume
 * bounds, restart rows and random rotations that packing needs. pack_normalize_config copies the
 * job, runs pack_validate_config on the copy and then sets the options left open, so the defaults
 * do not pass through validation themselves. Validation starts with finiteness, because the later
 * range comparisons rely on it, and ends with a capacity test built from the radii rules. The
 * first failed check ends the run and comes back as a PackError inside a PackResult. Restart rows
 * are written as text that the reader here accepts again.
 */
#include "kelm/pack/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "kelm/structure/text.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::pack {

// Io and Parse keep their kind; whatever else a TrajError may be becomes an invalid config. A kind
// added to that enum later therefore lands here without a compile error.
PackError PackError::from(const sylo::core::TrajError& e) {
  using K = sylo::core::TrajError::Kind;
  if (e.kind() == K::Io) return io(e.message());
  if (e.kind() == K::Parse) return parse(e.message());
  return invalid_config(e.message());
}

PackError PackError::from(const kelm::structure::StructureError& e) {
  using K = kelm::structure::StructureError::Kind;
  if (e.kind() == K::Io) return io(e.message());
  if (e.kind() == K::Parse) return parse(e.message());
  return invalid_config(e.message());
}

std::string PackError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Parse:
      return "parse error: " + detail_;
    case Kind::InvalidConfig:
      return "invalid config: " + detail_;
    case Kind::Placement:
      return "placement failed: " + detail_;
  }
  // Reached only if kind_ holds none of the listed enumerators. The switch has no default label,
  // so a compiler can still warn when a new kind is left out.
  return detail_;
}

namespace {

bool finite3(const Vec3f& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Picks the test by the alternative the variant holds. The final else has no type check of its
// own: it takes whatever alternative remains, so a new shape without center, sigma, z0 and
// amplitude members fails to compile until it gets its own branch.
bool shape_finite(const ShapeSpec& s) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ShapeSpec::Box>)
          return finite3(v.min) && finite3(v.max);
        else if constexpr (std::is_same_v<T, ShapeSpec::Cube>)
          return finite3(v.center) && std::isfinite(v.side);
        else if constexpr (std::is_same_v<T, ShapeSpec::Sphere>)
          return finite3(v.center) && std::isfinite(v.radius);
        else if constexpr (std::is_same_v<T, ShapeSpec::Ellipsoid>)
          return finite3(v.center) && finite3(v.radii);
        else if constexpr (std::is_same_v<T, ShapeSpec::Cylinder>)
          return finite3(v.base) && finite3(v.axis) && std::isfinite(v.radius) &&
                 std::isfinite(v.height);
        else if constexpr (std::is_same_v<T, ShapeSpec::Plane>)
          return finite3(v.point) && finite3(v.normal);
        else
          return std::isfinite(v.center[0]) && std::isfinite(v.center[1]) &&
                 std::isfinite(v.sigma[0]) && std::isfinite(v.sigma[1]) && std::isfinite(v.z0) &&
                 std::isfinite(v.amplitude);
      },
      s.value);
}

// Name of the first float that is NaN or infinite, if any.
std::optional<std::string> first_non_finite(const PackConfig& c) {
  // True only for a value that is set and not finite; an unset option counts as fine, since its
  // default is filled in later.
  auto opt = [](const std::optional<float>& v) { return v && !std::isfinite(*v); };
  if (!finite3(c.box.size)) return "box.size";
  if (opt(c.min_distance)) return "min_distance";
  if (opt(c.add_box_sides_fix)) return "add_box_sides_fix";
  if (c.pbc_min && !finite3(*c.pbc_min)) return "pbc_min";
  if (c.pbc_max && !finite3(*c.pbc_max)) return "pbc_max";
  if (opt(c.sidemax)) return "sidemax";
  if (opt(c.discale)) return "discale";
  if (opt(c.precision)) return "precision";
  if (opt(c.gencan_step)) return "gencan_step";
  if (opt(c.short_tol_dist)) return "short_tol_dist";
  if (opt(c.short_tol_scale)) return "short_tol_scale";
  if (opt(c.movefrac)) return "movefrac";
  if (opt(c.fbins)) return "fbins";
  if (opt(c.writeout)) return "writeout";
  if (opt(c.relax_step)) return "relax_step";
  if (c.output && opt(c.output->scale)) return "output.scale";
  // Structure fields are reported with a zero-based index: a NaN radius in the second structure
  // yields "structures[1].radius", which pack_validate_config completes to "structures[1].radius
  // must be finite".
  for (std::size_t i = 0; i < c.structures.size(); ++i) {
    const auto& s = c.structures[i];
    auto key = [&](const char* k) { return fmt::format("structures[{}].{}", i, k); };
    auto list_ok = [](const std::optional<std::vector<Vec3f>>& l) {
      if (!l) return true;
      for (const auto& v : *l)
        if (!finite3(v)) return false;
      return true;
    };
    if (!list_ok(s.fixed_eulers)) return key("fixed_eulers");
    if (!list_ok(s.positions)) return key("positions");
    if (s.translate && !finite3(*s.translate)) return key("translate");
    if (opt(s.min_distance)) return key("min_distance");
    for (const auto& cs : s.constraints)
      if (!shape_finite(cs.shape)) return key("constraints");
    if (opt(s.radius)) return key("radius");
    if (opt(s.fscale)) return key("fscale");
    if (opt(s.short_radius)) return key("short_radius");
    if (opt(s.short_radius_scale)) return key("short_radius_scale");
    for (const auto& o : s.atom_overrides)
      if (opt(o.radius) || opt(o.fscale) || opt(o.short_radius) || opt(o.short_radius_scale))
        return key("atom_overrides");
    for (const auto& ac : s.atom_constraints)
      if (!shape_finite(ac.constraint.shape)) return key("atom_constraints");
    if (s.rot_bounds)
      for (const auto& p : *s.rot_bounds)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return key("rot_bounds");
  }
  return std::nullopt;
}

using sylo::core::ascii_iequals;

// Packmol's inputs hold loop and iteration counts as 32-bit integers: a
// larger count is no count it can have been meant as, and would loop for
// ever.
constexpr std::uint64_t kMaxLoopCount = std::numeric_limits<std::int32_t>::max();
// The farthest a box side or periodic corner may reach (A). Coordinates are
// 32-bit floats: at 10^6 A they step by 0.06 A, beyond that a molecule loses
// its shape.
constexpr float kMaxBoxReach = 1e6f;

// An unset count passes, and the limit itself is allowed: 2147483647 is accepted, 2147483648 is
// refused. Zero is not looked at here, so callers test for it separately where it matters.
[[nodiscard]] PackResult<void> check_count_ceiling(std::string_view name,
                                                   const std::optional<std::uint64_t>& v) {
  if (v && *v > kMaxLoopCount)
    return invalid_config(fmt::format("{} must be at most {}, got {}", name, kMaxLoopCount, *v));
  return {};
}

// Compares magnitudes, so a corner at -2e6 is refused just like one at 2e6, while exactly 1e6
// passes. A NaN would slip through this comparison, which is why first_non_finite has to run
// earlier.
[[nodiscard]] PackResult<void> check_box_reach(std::string_view name, const Vec3f& v) {
  for (int k = 0; k < 3; ++k)
    if (std::fabs(v[k]) > kMaxBoxReach)
      return invalid_config(fmt::format("{}[{}] of {} A is beyond the {} A a packing box may reach",
                                        name, k, v[k], kMaxBoxReach));
  return {};
}

// Checks one structure against itself; the job is consulted only for its restart_from. Assumes
// that the floats are already known to be finite, because tests such as p[0] > p[1] are false for
// NaN.
[[nodiscard]] PackResult<void> validate_structure(const PackConfig& c, const StructureSpec& s) {
  if (s.count == 0) return invalid_config("structure count must be > 0");
  if (s.positions && s.fixed_eulers && s.positions->size() != s.fixed_eulers->size())
    return invalid_config("fixed_eulers length must match positions length");
  if (s.rot_bounds)
    for (const auto& p : *s.rot_bounds)
      if (p[0] > p[1]) return invalid_config("rotation bounds must satisfy min <= max");
  if (s.resnumbers && (*s.resnumbers < 0 || *s.resnumbers > 3))
    return invalid_config("resnumbers must be 0, 1, 2, or 3");
  if (s.maxmove && *s.maxmove == 0) return invalid_config("structure maxmove must be > 0");
  if (s.nloop && *s.nloop == 0) return invalid_config("structure nloop must be > 0");
  if (s.nloop0 && *s.nloop0 == 0) return invalid_config("structure nloop0 must be > 0");
  // The list holds pointers to the optionals, so v is dereferenced once to reach the optional. The
  // first entry spells out std::pair to let the compiler deduce the type of the braced entries
  // after it.
  for (const auto& [name, v] : {std::pair{"structure maxmove", &s.maxmove},
                                {"structure nloop", &s.nloop},
                                {"structure nloop0", &s.nloop0}})
    if (auto r = check_count_ceiling(name, *v); !r) return r;
  // A radius is a length: a negative one is a typing slip, not its size.
  if (s.radius && *s.radius < 0.0f)
    return invalid_config(fmt::format("structure radius must not be negative, got {}", *s.radius));
  for (const auto& o : s.atom_overrides)
    if (o.radius && *o.radius < 0.0f)
      return invalid_config(
          fmt::format("atom override radius must not be negative, got {}", *o.radius));
  if (s.chain && s.chain->empty()) return invalid_config("chain cannot be empty");
  if (s.chain && s.changechains) return invalid_config("changechains and chain are not compatible");
  if (s.segid && s.segid->empty()) return invalid_config("segid cannot be empty");
  // Several fixed copies need a source for their separate places: a positions list, or a restart
  // file named by the structure or by the job. A single fixed copy is exempt.
  if (s.fixed && s.count != 1 && !s.positions && !s.restart_from && !c.restart_from)
    return invalid_config("fixed structures with count>1 require positions or restart_from");
  // A fixed structure with count 3 and two positions is refused, since one copy would have no
  // place.
  if (s.fixed && s.count != 1 && s.positions && s.positions->size() != s.count)
    return invalid_config("fixed positions length must match count");
  if (s.positions && s.restart_from)
    return invalid_config("structure cannot use positions and restart_from together");
  // The geometric rules of a shape are kept in shape_spec_validate; its error is translated so
  // that callers see a PackError throughout.
  for (const auto& cs : s.constraints)
    if (auto r = sylo::core::shape_spec_validate(cs); !r)
      return pack_fail(PackError::from(r.error()));
  for (const auto& ac : s.atom_constraints) {
    if (ac.indices.empty()) return invalid_config("atom constraint indices must be non-empty");
    // Zero is refused because atoms are counted from 1. An upper limit cannot be tested at this
    // point, as the template's atom count is not an input of this function.
    for (auto i : ac.indices)
      if (i == 0) return invalid_config("atom constraint indices must be 1-based");
    if (auto r = sylo::core::shape_spec_validate(ac.constraint); !r)
      return pack_fail(PackError::from(r.error()));
  }
  return {};
}

}  // namespace

PackResult<void> pack_validate_config(const PackConfig& c) {
  // Must stay the first check. A test such as v <= 0.0f is false for NaN, so without it a NaN box
  // side or tolerance would pass the range checks below.
  if (auto bad = first_non_finite(c)) return invalid_config(*bad + " must be finite");
  if (c.structures.empty()) return invalid_config("structures list is empty");
  if (c.pbc_min.has_value() != c.pbc_max.has_value())
    return invalid_config("pbc_min and pbc_max must be provided together");
  // The comparison is strict on each axis, so the side that pack_normalize_config later computes
  // as max minus min is above zero.
  if (c.pbc_min && c.pbc_max)
    for (int k = 0; k < 3; ++k)
      if ((*c.pbc_min)[k] >= (*c.pbc_max)[k])
        return invalid_config("pbc_max must be greater than pbc_min");
  // Applies even when periodic corners are given, although normalization then replaces the size
  // with the distance between those corners.
  for (float v : c.box.size)
    if (v <= 0.0f) return invalid_config("box size must be positive");
  if (auto r = check_box_reach("box.size", c.box.size); !r) return r;
  if (c.pbc_min && c.pbc_max) {
    if (auto r = check_box_reach("pbc_min", *c.pbc_min); !r) return r;
    if (auto r = check_box_reach("pbc_max", *c.pbc_max); !r) return r;
  }
  if (!ascii_iequals(c.box.shape, "cubic") && !ascii_iequals(c.box.shape, "orthorhombic"))
    return invalid_config("only orthorhombic boxes are supported (cubic is accepted as an alias)");
  if (c.sidemax && *c.sidemax <= 0.0f) return invalid_config("sidemax must be > 0");
  if (c.sidemax)
    for (float v : c.box.size)
      if (v > *c.sidemax) return invalid_config("box size exceeds sidemax");
  if (c.maxit && *c.maxit == 0) return invalid_config("maxit must be > 0");
  if (c.nloop && *c.nloop == 0) return invalid_config("nloop must be > 0");
  if (c.nloop0 && *c.nloop0 == 0) return invalid_config("nloop0 must be > 0");
  for (const auto& [name, v] : {std::pair{"maxit", &c.maxit},
                                {"nloop", &c.nloop},
                                {"nloop0", &c.nloop0},
                                {"gencan_maxit", &c.gencan_maxit},
                                {"maxmove", &c.maxmove}})
    if (auto r = check_count_ceiling(name, *v); !r) return r;
  if (c.discale && *c.discale <= 0.0f) return invalid_config("discale must be a positive scale");
  if (c.precision && *c.precision <= 0.0f)
    return invalid_config("precision must be a positive tolerance");
  if (c.gencan_step && *c.gencan_step <= 0.0f)
    return invalid_config("gencan_step must be a positive value");
  if (c.gencan_maxit && *c.gencan_maxit == 0) return invalid_config("gencan_maxit must be > 0");
  if (c.min_distance && *c.min_distance <= 0.0f)
    return invalid_config("min_distance must be positive");
  if (c.short_tol_dist && *c.short_tol_dist <= 0.0f)
    return invalid_config("short_tol_dist must be positive");
  if (c.short_tol_dist && c.min_distance && *c.short_tol_dist > *c.min_distance)
    return invalid_config("short_tol_dist must be <= tolerance");
  if (c.short_tol_scale && *c.short_tol_scale <= 0.0f)
    return invalid_config("short_tol_scale must be positive");
  // Zero is excluded and one is included: 1.0 passes, 0.0 and 1.01 do not.
  if (c.movefrac && (*c.movefrac <= 0.0f || *c.movefrac > 1.0f))
    return invalid_config("movefrac must be in (0, 1]");
  if (c.maxmove && *c.maxmove == 0) return invalid_config("maxmove must be > 0");
  if (c.fbins && *c.fbins < 1.0f) return invalid_config("fbins must be >= 1.0");
  if (c.writeout && *c.writeout <= 0.0f)
    return invalid_config("writeout must be a positive number of seconds");
  if (c.relax_step && *c.relax_step <= 0.0f)
    return invalid_config("relax_step must be a positive value");
  if (c.output)
    if (auto r = kelm::structure::output_spec_validate(*c.output); !r)
      return pack_fail(PackError::from(r.error()));
  for (const auto& s : c.structures)
    if (auto r = validate_structure(c, s); !r) return r;
  // Molecule numbers are 32-bit signed; a sum that wraps or outgrows them is refused.
  std::uint64_t total = 0;
  // The overflow test has to come first in the condition. Two counts of 2^63 add up to 2^64, which
  // wraps to 0 and would look like a small total if only the second comparison were made.
  for (const auto& s : c.structures)
    if (__builtin_add_overflow(total, s.count, &total) ||
        total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return invalid_config("too many molecules");
  // Without the templates each copy is at least one atom of the smallest
  // radius it may be given.
  std::vector<CopyNeeds> needs;
  for (const auto& s : c.structures) {
    // Asks for the radii of a one-atom template. An override for atom 2 or higher is out of range
    // there and makes the call fail; the failure is not reported, and the lower radius starts from
    // 0 instead. The volume demand is then 0, which keeps it a valid lower bound, so such a
    // structure is not refused for lack of room at this stage.
    auto r = pack_check_atom_radii(c, s, 1, 1.0f);
    float lo = r ? r->front().radius : 0.0f, hi = lo;
    for (const auto& o : s.atom_overrides)
      if (o.radius)
        lo = std::min(lo, std::fabs(*o.radius)), hi = std::max(hi, std::fabs(*o.radius));
    // The smallest radius gives the volume and the largest gives the margin by which a region may
    // be exceeded, so both err towards accepting. With min_distance 2.0 and no overrides the
    // radius is 1.0 and a copy counts as about 4.19 A^3.
    needs.push_back({4.0 / 3.0 * M_PI * std::pow(static_cast<double>(lo), 3), 1, hi});
  }
  return pack_check_capacity(c, needs);
}

// The caller's config stays untouched; the result is a completed copy. Validation runs before any
// default is set, so the steps below may dereference and subtract without further checks.
PackResult<PackConfig> pack_normalize_config(const PackConfig& config) {
  PackConfig c = config;
  if (auto r = pack_validate_config(c); !r) return pack_fail(r.error());
  // Both accepted names were matched without regard to case, so this settles on one spelling:
  // "Cubic" becomes "orthorhombic", and "Orthorhombic" is lowered.
  if (ascii_iequals(c.box.shape, "cubic"))
    c.box.shape = "orthorhombic";
  else
    c.box.shape = sylo::core::ascii_lower(c.box.shape);
  // Corners take precedence over both pbc and the given size. A pair of -10 and 30 on one axis
  // turns periodicity on and sets that side to 40.
  if (c.pbc_min && c.pbc_max) {
    c.pbc = true;
    for (int k = 0; k < 3; ++k) c.box.size[k] = (*c.pbc_max)[k] - (*c.pbc_min)[k];
  }
  const std::uint64_t ns = c.structures.size();
  if (!c.seed) c.seed = 1234567;
  if (!c.max_attempts) c.max_attempts = 100000;
  if (!c.min_distance) c.min_distance = 2.0f;
  // The loop defaults grow with the number of structure entries, not with the number of molecules:
  // three entries give nloop0 = 60 and nloop = 600.
  if (!c.nloop0) c.nloop0 = 20 * ns;
  if (!c.nloop) c.nloop = 200 * ns;
  if (!c.precision) c.precision = 0.01f;
  if (!c.movefrac) c.movefrac = 0.05f;
  if (!c.discale) c.discale = 1.1f;
  if (!c.fbins) c.fbins = kSqrt3f;
  if (!c.relax_steps) c.relax_steps = 0;
  if (!c.relax_step) c.relax_step = 0.5f;
  // An explicit gencan_maxit wins, then maxit, then 20. Maxit itself stays unset if the job did
  // not give it.
  if (!c.gencan_maxit) c.gencan_maxit = c.maxit ? *c.maxit : 20;
  if (c.output) c.output->format = kelm::structure::structure_output_format(*c.output);
  return c;
}

// ------------------------------------------------------------------ restart files

std::string pack_format_restart_line(const RestartRow& row) {
  // Fields are right-aligned to 23 characters and separated by one space. The value 1.5 becomes
  // "1.5000000000000000e0", 20 characters, and gets three spaces in front. The widest case, a
  // negative number with a two-digit negative exponent, fills the 23 exactly.
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Exact value widened to double, 16 digits after the point; exponent
    // without "+" or leading zeros.
    std::string num = fmt::format("{:.16e}", static_cast<double>(row[i]));
    // "nan" and "inf" contain no 'e', so find returns npos and e + 1 wraps round to 0: mant and ex
    // both receive the whole text. The test for NaN and infinity further down undoes this by
    // clearing ex.
    const auto e = num.find('e');
    std::string mant = num.substr(0, e);
    std::string ex = num.substr(e + 1);
    bool neg = false;
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      neg = ex[0] == '-';
      ex.erase(0, 1);
    }
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    if (std::isnan(row[i]) || std::isinf(row[i])) {
      mant = num;
      ex.clear();
    }
    std::string field = ex.empty() ? mant : mant + "e" + (neg ? "-" : "") + ex;
    if (i) line += ' ';
    if (field.size() < 23) line.append(23 - field.size(), ' ');
    line += field;
  }
  return line;
}

// A float token of the restart grammar, nearest 32-bit float.
std::optional<float> pack_parse_f32_token(std::string_view t) {
  // Accepts an optional sign, digits with an optional point, and an optional exponent, and the
  // whole token must match. "5.", ".5" and "1e3" pass; an empty token, ".", "1e" and "1.0f" give
  // nullopt.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string_view rest = t.substr(i);
  auto lower_eq = [](std::string_view a, std::string_view b) { return ascii_iequals(a, b); };
  // Reading t[0] is valid because a match means that rest, and so t, is not empty. The word has to
  // be compared before digits are looked for, since it has none.
  if (lower_eq(rest, "inf") || lower_eq(rest, "infinity"))
    return t[0] == '-' ? -INFINITY : INFINITY;
  if (lower_eq(rest, "nan")) return NAN;
  std::size_t digits = 0, frac = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
  }
  if (digits == 0 && frac == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // strtof needs a terminated string, which a string_view does not promise, hence the copy. The
  // grammar has already been checked, so no end pointer is needed. A number too large for a float,
  // such as 1e40, comes back as infinity and not as a failure.
  std::string s(t);
  return std::strtof(s.c_str(), nullptr);
}

PackResult<std::vector<RestartRow>> pack_read_restart_file(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read) {
    // Only a System error is worded as a failure to open; the other kinds are reported as a
    // failure to read.
    const bool opened = read.error().kind != sylo::core::FileReadError::Kind::System;
    return invalid_config(fmt::format("failed to {} restart file {}: {}", opened ? "read" : "open",
                                      path, read.error().reason()));
  }
  const std::string content = std::move(*read);
  if (kelm::structure::utf8_valid_prefix(content) != content.size())
    return invalid_config(
        fmt::format("failed to read restart file {}: stream did not contain valid UTF-8", path));
  std::vector<RestartRow> rows;
  std::size_t pos = 0, line_no = 0;
  // Works with or without a final newline: on the last line end is the content size, and pos then
  // moves past it and stops the loop. A file with no data lines gives an empty list, not an error.
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + pos, end - pos);
    pos = end + 1;
    ++line_no;
    line = kelm::structure::ws_trim(line);
    // Skipped lines have already been counted, so line_no in the messages matches the line an
    // editor shows. A '#' or ';' marks a comment only at the start of a line; after the values it
    // is taken as a token and fails as a number.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    kelm::structure::WhitespaceSplitter split(line);
    std::vector<float> vals;
    while (auto tok = split.next()) {
      auto v = pack_parse_f32_token(*tok);
      if (!v)
        return invalid_config(
            fmt::format("invalid number in restart file {} on line {}", path, line_no));
      vals.push_back(*v);
    }
    // Further values on a line are tolerated and dropped, but they must still parse as numbers,
    // because the loop above converts the whole line first.
    if (vals.size() < 6)
      return invalid_config(
          fmt::format("restart file {} line {} must have 6 values", path, line_no));
    rows.push_back({vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]});
  }
  return rows;
}

PackResult<void> pack_write_restart_file(const std::string& path,
                                         const std::vector<RestartRow>& rows) {
  std::string text;
  // A row takes 144 bytes: six fields of 23, five spaces between them and the newline, 138 + 5 +
  // 1. This keeps the string from being reallocated as it grows.
  text.reserve(rows.size() * 144);
  for (const auto& r : rows) {
    text += pack_format_restart_line(r);
    text += '\n';
  }
  // The text is complete in memory before the path is touched, so a failure while formatting
  // cannot leave a partly written restart file.
  if (auto w = kelm::structure::write_file_atomic(path, text, sylo::core::LinkAtPath::Replace); !w)
    return invalid_config(
        fmt::format("failed to write restart file {}: {}", path, w.error().message()));
  return {};
}

// ------------------------------------------------------------------ radii

PackResult<std::vector<AtomRadii>> pack_check_atom_radii(const PackConfig& c,
                                                         const StructureSpec& s, std::size_t n,
                                                         float scale) {
  // Builds one default entry, copies it to the n atoms, applies the overrides and checks the
  // result. The radius comes from the first source that is set: the structure's radius, half its
  // min_distance, half the job's min_distance, or 1. With only a job min_distance of 2.0 and a
  // scale of 1.1 the radius is 1.1.
  AtomRadii d;
  if (s.radius)
    d.radius = std::fabs(*s.radius) * scale;
  else if (s.min_distance)
    d.radius = std::fabs(*s.min_distance * 0.5f) * scale;
  else if (c.min_distance)
    d.radius = std::fabs(*c.min_distance * 0.5f) * scale;
  else
    d.radius = scale;
  d.fscale = s.fscale ? *s.fscale : 1.0f;
  if (s.short_radius)
    d.short_radius = std::fabs(*s.short_radius) * scale;
  else if (c.short_tol_dist)
    d.short_radius = std::fabs(*c.short_tol_dist * 0.5f) * scale;
  else
    d.short_radius = 0.0f;
  // This is a factor and not a length, so it is not multiplied by scale.
  if (s.short_radius_scale)
    d.short_radius_scale = std::fabs(*s.short_radius_scale);
  else if (c.short_tol_scale)
    d.short_radius_scale = *c.short_tol_scale;
  else
    d.short_radius_scale = 1.0f;
  // Giving either short value on the structure switches the short radius on for its atoms, even
  // when the job leaves use_short_tol off.
  d.has_short = (s.short_radius || s.short_radius_scale) ? true : c.use_short_tol;
  std::vector<AtomRadii> out(n, d);
  // Overrides are applied in list order, so when two of them name the same atom the later one wins
  // for the fields it sets. Indices count from 1, hence the j - 1 below.
  for (const auto& o : s.atom_overrides)
    for (auto j : o.indices) {
      if (j == 0 || j > n)
        return invalid_config(fmt::format("atom override index {} out of range", j));
      auto& r = out[j - 1];
      if (o.radius) r.radius = std::fabs(*o.radius);
      if (o.fscale) r.fscale = *o.fscale;
      if (o.short_radius) r.short_radius = std::fabs(*o.short_radius), r.has_short = true;
      if (o.short_radius_scale)
        r.short_radius_scale = std::fabs(*o.short_radius_scale), r.has_short = true;
    }
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = out[i];
    // Written as a negated comparison so that NaN is refused together with zero; a plain radius <=
    // 0 would let NaN pass. The indices in these messages count from 1, like those in the
    // overrides.
    if (!(r.radius > 0.0f))
      return invalid_config(fmt::format("atom radius must be positive (index {})", i + 1));
    if (r.has_short) {
      if (!(r.short_radius > 0.0f))
        return invalid_config(fmt::format("short radius must be positive (index {})", i + 1));
      if (r.short_radius >= r.radius)
        return invalid_config(
            fmt::format("short radius must be smaller than radius (index {})", i + 1));
    }
    if (!(r.fscale > 0.0f))
      return invalid_config(fmt::format("fscale must be positive (index {})", i + 1));
    // A factor that is zero or NaN does not fail the call but falls back to 1.
    if (!(r.short_radius_scale > 0.0f)) r.short_radius_scale = 1.0f;
  }
  return out;
}

namespace {

// The room an "inside" constraint leaves, grown by r on every side; none for
// the shapes that are not weighed here.
std::optional<double> inside_room(const ConstraintSpec& c, double r) {
  // No value means no limit on the room, not zero room, and pack_check_capacity ignores such
  // constraints. That covers modes other than Inside and the shapes not handled below.
  if (c.mode != ConstraintMode::Inside) return std::nullopt;
  if (const auto* b = std::get_if<ShapeSpec::Box>(&c.shape.value)) {
    double v = 1.0;
    // Spheres whose centres lie inside can stick out by r at both ends of each axis. A box of side
    // 10 with r = 1 gives 12^3 = 1728 A^3; an axis with max below min counts as width zero plus
    // the margin.
    for (int k = 0; k < 3; ++k)
      v *= std::max(0.0, static_cast<double>(b->max[k]) - b->min[k]) + 2.0 * r;
    return v;
  }
  if (const auto* q = std::get_if<ShapeSpec::Cube>(&c.shape.value))
    return std::pow(std::fabs(static_cast<double>(q->side)) + 2.0 * r, 3);
  if (const auto* s = std::get_if<ShapeSpec::Sphere>(&c.shape.value))
    return 4.0 / 3.0 * M_PI * std::pow(std::fabs(static_cast<double>(s->radius)) + r, 3);
  return std::nullopt;
}

}  // namespace

PackResult<void> pack_check_atom_count(std::uint64_t total_atoms) {
  if (total_atoms > kMaxPackedAtoms)
    return invalid_config(
        fmt::format("too many atoms: at least {} requested, at most {} per packing job",
                    total_atoms, kMaxPackedAtoms));
  return {};
}

// Needs must hold one entry per structure, in the order of c.structures, since it is indexed
// without a check. Volumes are lower bounds and rooms are upper bounds, so a refusal here means
// the job cannot fit, while passing does not promise that it will.
PackResult<void> pack_check_capacity(const PackConfig& c, const std::vector<CopyNeeds>& needs) {
  std::uint64_t total_atoms = 0;
  for (std::size_t s = 0; s < c.structures.size(); ++s) {
    std::uint64_t here = 0;
    // On overflow the total is pinned to the largest 64-bit value. It stays there, because adding
    // zero leaves it unchanged and adding more overflows again, so a wrapped small total cannot
    // reach the atom limit check.
    if (__builtin_mul_overflow(needs[s].atoms, c.structures[s].count, &here) ||
        __builtin_add_overflow(total_atoms, here, &total_atoms))
      total_atoms = std::numeric_limits<std::uint64_t>::max();
  }
  if (auto r = pack_check_atom_count(total_atoms); !r) return r;
  const bool periodic = c.pbc || (c.pbc_min && c.pbc_max);
  double box = 1.0;
  // The corners are read directly because validation calls this before pack_normalize_config has
  // copied their distance into box.size.
  for (int k = 0; k < 3; ++k)
    box *= c.pbc_min && c.pbc_max ? static_cast<double>((*c.pbc_max)[k]) - (*c.pbc_min)[k]
                                  : static_cast<double>(c.box.size[k]);
  std::uint64_t free_copies = 0;
  double free_needed = 0.0;
  for (std::size_t s = 0; s < c.structures.size(); ++s) {
    const auto& st = c.structures[s];
    if (st.fixed) continue;
    const double needed = static_cast<double>(st.count) * needs[s].volume;
    free_copies += st.count;
    free_needed += needed;
    std::optional<double> room;
    // A copy has to satisfy its constraints together, so the smallest room is the one that counts;
    // the true overlap of the regions can only be smaller.
    for (const auto& cs : st.constraints)
      if (auto v = inside_room(cs, needs[s].max_radius)) room = std::min(room.value_or(*v), *v);
    // An inside sphere of radius 5 with atoms of radius 1 offers 4/3 pi 6^3, about 905 A^3. 217
    // one-atom copies need about 909 A^3 and are refused.
    if (room && needed > *room)
      return invalid_config(
          fmt::format("molecules do not fit: {} copies of {} need at least {:.0f} A^3 of "
                      "non-overlapping atom spheres but "
                      "their region holds {:.0f} A^3",
                      st.count, st.path, needed, *room));
  }
  // Here the demands of the free structures are added up, since they share one box. Without
  // periodic images spheres may reach past the faces, so the box volume would not be a limit.
  if (periodic && free_needed > box)
    return invalid_config(
        fmt::format("molecules do not fit in the periodic box: {} molecules need at least {:.0f} "
                    "A^3 of non-overlapping atom "
                    "spheres but the box holds {:.0f} A^3",
                    free_copies, free_needed, box));
  return {};
}

double pack_excluded_volume_bound(const std::vector<std::array<float, 3>>& coords,
                                  const std::vector<AtomRadii>& radii) {
  // Greedy pick of atoms whose spheres are disjoint from those picked so
  // far; bounded so that a large template costs a few hundred thousand
  // distance checks at most.
  constexpr std::size_t kScan = 4096, kPick = 64;
  // Spheres that do not overlap can be summed, so the result is a lower bound on the space the
  // template takes; skipping atoms or stopping early only makes it smaller. Radii needs an entry
  // for each coordinate that is scanned.
  std::vector<std::size_t> picked;
  double volume = 0.0;
  for (std::size_t i = 0; i < coords.size() && i < kScan && picked.size() < kPick; ++i) {
    bool apart = true;
    for (std::size_t j : picked) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(coords[i][k]) - coords[j][k];
        d2 += d * d;
      }
      const double reach = static_cast<double>(radii[i].radius) + radii[j].radius;
      // Touching spheres still count as apart. Two atoms of radius 1 at distance 2 give 4 < 4,
      // which is false, and both volumes are added; at distance 1.5 the second atom is skipped.
      if (d2 < reach * reach) {
        apart = false;
        break;
      }
    }
    if (!apart) continue;
    picked.push_back(i);
    volume += 4.0 / 3.0 * M_PI * std::pow(static_cast<double>(radii[i].radius), 3);
  }
  return volume;
}

std::vector<AtomRadii> pack_scale_radii(const std::vector<AtomRadii>& radii, float scale) {
  // A scale within one float step of 1 returns the radii unchanged. Otherwise just the two lengths
  // are multiplied; fscale and short_radius_scale are factors and has_short is a flag, so they
  // carry over.
  if (std::fabs(scale - 1.0f) < 0x1p-23f) return radii;
  std::vector<AtomRadii> out = radii;
  for (auto& r : out) {
    r.radius *= scale;
    r.short_radius *= scale;
  }
  return out;
}

sylo::core::Quaternion pack_random_quaternion(kelm::common::ChaCha12& rng) {
  // Each call takes three draws in this order. Changing their number or order would change the
  // rotations, and the later random values, that a given seed produces.
  const std::uint32_t w1 = rng.next_u32(), w2 = rng.next_u32(), w3 = rng.next_u32();
  // Dropping 8 bits leaves 24, which a float holds exactly, so u stays below 1. Converting the
  // full 32 bits could round up to 1.0.
  const float u = static_cast<float>(w1 >> 8) * 0x1p-24f;
  const float t1 = static_cast<float>(w2 >> 8) * 0x1p-24f * 6.2831855f;
  const float t2 = static_cast<float>(w3 >> 8) * 0x1p-24f * 6.2831855f;
  // The squares of the four components add up to (1 - u) + u = 1, so the quaternion has unit
  // length without a normalizing step. The square roots are what make the rotations uniform.
  const float a = std::sqrt(1.0f - u), b = std::sqrt(u);
  return {a * std::sin(t1), a * std::cos(t1), b * std::sin(t2), b * std::cos(t2)};
}

}  // namespace kelm::pack
