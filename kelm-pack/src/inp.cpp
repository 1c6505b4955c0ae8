// Packmol-style input files: one pass over the lines into a configuration.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack {

namespace {

using Tokens = std::vector<std::string_view>;
// Used for the degree-to-radian conversion and as the default full-turn limits in
// constrain_rotation.
constexpr float kPi = 3.1415927f;
// Largest explicit `atoms i j` range; more atoms than any template holds.
constexpr std::uint64_t kMaxAtomsRange = 16777216;

using sylo::core::ascii_iequals;

// Returns an unexpected value rather than a result, so the same call can be returned from
// functions whose PackResult types differ.
std::unexpected<PackError> parse_error(std::string m) {
  return pack_fail(PackError::parse(std::move(m)));
}

// Index n counts the keyword itself as token 0, so the first argument of a line is n = 1. The same
// numbering holds for the other argument readers below.
[[nodiscard]] PackResult<float> float_arg(const Tokens& t, std::size_t n) {
  if (n >= t.size()) return parse_error("missing value");
  auto v = pack_parse_f32_token(t[n]);
  if (!v) return parse_error("invalid float: " + sylo::core::capped_value(t[n]));
  return *v;
}

// Parses by hand so that the whole token must be digits after at most one sign. "12a", "", "+" and
// "1.5" are all refused instead of being read up to the first odd character.
[[nodiscard]] PackResult<std::int64_t> int_token(std::string_view tok) {
  std::size_t i = 0;
  bool neg = false;
  if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) neg = tok[0] == '-', i = 1;
  if (i == tok.size()) return parse_error("invalid integer: " + sylo::core::capped_value(tok));
  // The magnitude is gathered unsigned, because the lowest int64 value has a magnitude that does
  // not fit in a positive int64.
  std::uint64_t mag = 0;
  for (; i < tok.size(); ++i) {
    if (tok[i] < '0' || tok[i] > '9')
      return parse_error("invalid integer: " + sylo::core::capped_value(tok));
    const std::uint64_t d = static_cast<std::uint64_t>(tok[i] - '0');
    // Tests before multiplying: mag <= (max - d) / 10 guarantees that mag * 10 + d cannot wrap, so
    // a very long digit string fails here instead of turning into a small number.
    if (mag > (UINT64_MAX - d) / 10)
      return parse_error("invalid integer: " + sylo::core::capped_value(tok));
    mag = mag * 10 + d;
  }
  // Negative values may reach 2^63 and positive ones 2^63 - 1, the exact int64 range.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (mag > limit) return parse_error("invalid integer: " + sylo::core::capped_value(tok));
  // Negation happens in unsigned arithmetic, where it is defined for every magnitude. For "-5", 0
  // - 5 wraps to 2^64 - 5, which converts to -5; negating a signed 2^63 would overflow.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

[[nodiscard]] PackResult<std::int64_t> int_arg(const Tokens& t, std::size_t n) {
  if (n >= t.size()) return parse_error("missing value");
  return int_token(t[n]);
}

// Zero is refused along with negatives. Counts and 1-based atom numbers both come through here, so
// later code can subtract 1 from an index without wrapping.
[[nodiscard]] PackResult<std::uint64_t> positive_arg(const Tokens& t, std::size_t n) {
  auto v = int_arg(t, n);
  if (!v) return pack_fail(v.error());
  if (*v <= 0) return parse_error("value must be positive");
  return static_cast<std::uint64_t>(*v);
}

// A 32-bit signed value; wider ones are refused rather than cut to 32 bits.
[[nodiscard]] PackResult<std::int32_t> i32_arg(const Tokens& t, std::size_t n) {
  auto v = int_arg(t, n);
  if (!v) return pack_fail(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX)
    return parse_error("invalid integer: " + sylo::core::capped_value(t[n]));
  return static_cast<std::int32_t>(*v);
}

// The positive-integer list of the tokens from `from` on.
[[nodiscard]] PackResult<std::vector<std::uint64_t>> positive_list(const Tokens& t,
                                                                   std::size_t from) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i < t.size(); ++i) {
    auto v = positive_arg(t, i);
    if (!v) return pack_fail(v.error());
    out.push_back(*v);
  }
  return out;
}

// A missing argument is not an error: it yields nullopt, so a bare keyword such as "chain" clears
// a value set by an earlier line.
std::optional<std::string> text_arg(const Tokens& t, std::size_t n) {
  if (n >= t.size()) return std::nullopt;
  return std::string(t[n]);
}

// Only "yes" in any letter case counts. For the switches that use this, any other word, "true" and
// "1" included, turns the option off.
bool is_yes(std::string_view t) { return t.size() == 3 && ascii_iequals(t, "yes"); }

[[nodiscard]] PackResult<Vec3f> vec3_args(const Tokens& t, std::size_t from) {
  Vec3f v{};
  for (std::size_t k = 0; k < 3; ++k) {
    auto x = float_arg(t, from + k);
    if (!x) return pack_fail(x.error());
    v[k] = *x;
  }
  return v;
}

// Expects a keyword already in lower case. "over" is a second spelling of "above", and nullopt
// tells the caller that the line is no constraint at all.
std::optional<ConstraintMode> constraint_mode(std::string_view kw) {
  if (kw == "inside") return ConstraintMode::Inside;
  if (kw == "outside") return ConstraintMode::Outside;
  if (kw == "above" || kw == "over") return ConstraintMode::Above;
  if (kw == "below") return ConstraintMode::Below;
  return std::nullopt;
}

// Stores a read argument into an optional field.
template <typename T>
[[nodiscard]] PackResult<bool> set_from(std::optional<T>& field, PackResult<T> v) {
  // On failure the field keeps its earlier value. On success the returned true doubles as the
  // "keyword matched" answer, so keyword handlers can return this call directly.
  if (!v) return pack_fail(v.error());
  field = *v;
  return true;
}

// Axis-aligned box around the "inside" shapes seen so far. It is held in an optional, because a
// zero-filled box would wrongly pull the origin into the union.
struct Bounds {
  Vec3f lo{}, hi{};
};

// The first box is taken as it is and later ones only grow it. Boxes 0..10 and 5..20 on one axis
// give 0..20.
void widen(std::optional<Bounds>& b, const Vec3f& lo, const Vec3f& hi) {
  if (!b) {
    b = Bounds{lo, hi};
    return;
  }
  for (int k = 0; k < 3; ++k) {
    if (lo[k] < b->lo[k]) b->lo[k] = lo[k];
    if (hi[k] > b->hi[k]) b->hi[k] = hi[k];
  }
}

// Turns a shape into its bounding box. A cube is stored by centre and full side, so half the side
// goes each way: centre 5 with side 4 spans 3..7.
void widen_by(std::optional<Bounds>& b, const ShapeSpec& shape) {
  Vec3f lo{}, hi{};
  if (auto* x = std::get_if<ShapeSpec::Box>(&shape.value)) {
    lo = x->min, hi = x->max;
  } else if (auto* c = std::get_if<ShapeSpec::Cube>(&shape.value)) {
    for (int k = 0; k < 3; ++k)
      lo[k] = c->center[k] - c->side * 0.5f, hi[k] = c->center[k] + c->side * 0.5f;
  } else if (auto* s = std::get_if<ShapeSpec::Sphere>(&shape.value)) {
    for (int k = 0; k < 3; ++k) lo[k] = s->center[k] - s->radius, hi[k] = s->center[k] + s->radius;
  } else if (auto* e = std::get_if<ShapeSpec::Ellipsoid>(&shape.value)) {
    for (int k = 0; k < 3; ++k)
      lo[k] = e->center[k] - e->radii[k], hi[k] = e->center[k] + e->radii[k];
  } else {
    // Cylinders, planes and xygauss shapes add nothing to the bounds, so an input holding only
    // those leaves the box unset.
    return;
  }
  widen(b, lo, hi);
}

// State carried from line to line. At any moment the reader is at top level, inside a structure,
// or inside an atoms block of that structure, and line() uses open and in_atoms to choose which
// keyword table sees the tokens.
struct Reader {
  PackConfig cfg;
  // The section being filled. It reaches cfg.structures only when "end structure" is read, so the
  // list holds finished sections in input order.
  std::optional<StructureSpec> open;
  // Line of the open `structure` keyword and of the line being read.
  std::uint64_t open_line = 0;
  std::uint64_t line_number = 0;
  bool in_atoms = false;
  // The 1-based atom numbers picked by the current atoms line. They are copied into each
  // constraint or override, so clearing them later does not touch what is already stored.
  std::vector<std::uint64_t> atoms;
  // Union over all structures, used by pack_parse_inp as the periodic box when no pbc line gave
  // one.
  std::optional<Bounds> inside;

  // Also ends an atoms block that is still open, so "end structure" works without a preceding "end
  // atoms". With no open structure nothing is added to the list.
  void close_structure() {
    if (open) cfg.structures.push_back(std::move(*open));
    open.reset();
    in_atoms = false;
    atoms.clear();
  }

  // Block keywords; true when the line was one of them.
  PackResult<bool> block(const std::string& kw, const Tokens& t) {
    // The path is taken from t[1] in its original letter case; only the keyword was lowered.
    if (kw == "structure") {
      if (t.size() < 2) return parse_error("structure requires a path");
      // Packmol refuses a section left open; closing it here would pack the
      // wrong molecules in silence.
      if (open)
        return parse_error(fmt::format(
            "structure at line {} starts inside the structure of line {}: end that one with \"end structure\" first",
            line_number, open_line));
      open = StructureSpec{};
      open_line = line_number;
      open->path = std::string(t[1]);
      return true;
    }
    if (kw == "end" && t.size() >= 2) {
      const std::string what = kelm::common::unicode_lower(t[1]);
      if (what == "structure") {
        close_structure();
        return true;
      }
      if (what == "atoms") {
        in_atoms = false;
        atoms.clear();
        return true;
      }
      // An "end" with another word is not claimed here and goes on to the other tables, where it
      // ends as an unknown keyword error.
      return false;
    }
    if (kw == "atoms") {
      if (t.size() < 2) return parse_error("atoms block missing indices");
      std::vector<std::uint64_t> list;
      // Exactly two numbers mean a range, not two atoms: "atoms 3 6" selects 3, 4, 5 and 6, and
      // "atoms 6 3" selects the same. One number, or three and more, are taken as a plain list.
      if (t.size() == 3) {
        auto a = positive_arg(t, 1);
        if (!a) return pack_fail(a.error());
        auto b = positive_arg(t, 2);
        if (!b) return pack_fail(b.error());
        const auto lo = std::min(*a, *b), hi = std::max(*a, *b);
        // Checked before the loop, so a mistyped bound fails at once instead of filling memory.
        // The largest range accepted holds exactly kMaxAtomsRange atoms.
        if (hi - lo >= kMaxAtomsRange) return parse_error("atoms range too large");
        for (auto i = lo; i <= hi; ++i) list.push_back(i);
      } else {
        auto l = positive_list(t, 1);
        if (!l) return pack_fail(l.error());
        list = std::move(*l);
      }
      // State changes only after the whole line has parsed. A second atoms line inside a block
      // replaces the selection; it does not add to it.
      in_atoms = true;
      atoms = std::move(list);
      return true;
    }
    return false;
  }

  // Needs an open structure, since it dereferences open without a test. Unlike structure keywords,
  // an unknown word here is an error at once: general settings are not accepted inside an atoms
  // block.
  [[nodiscard]] PackResult<void> atoms_keyword(const std::string& kw, const Tokens& t) {
    auto& s = *open;
    if (auto mode = constraint_mode(kw)) {
      if (atoms.empty()) return parse_error("atoms block missing indices");
      auto c = pack_parse_constraint_line(t, *mode);
      if (!c) return pack_fail(c.error());
      // These constraints do not widen the inside bounds; only constraints on the whole structure
      // do.
      s.atom_constraints.push_back({atoms, *c});
      return {};
    }
    if (kw == "radius" || kw == "fscale" || kw == "short_radius" || kw == "short_radius_scale") {
      auto v = float_arg(t, 1);
      if (!v) return pack_fail(v.error());
      AtomOverride o;
      // Numbers after the value name their own atoms and take the place of the block's selection.
      // "radius 1.5 2 4" applies to atoms 2 and 4, while "radius 1.5" applies to the atoms of the
      // surrounding block.
      if (t.size() > 2) {
        auto l = positive_list(t, 2);
        if (!l) return pack_fail(l.error());
        o.indices = std::move(*l);
      } else {
        if (atoms.empty()) return parse_error("atoms block missing indices");
        o.indices = atoms;
      }
      (kw == "radius"         ? o.radius
       : kw == "fscale"       ? o.fscale
       : kw == "short_radius" ? o.short_radius
                              : o.short_radius_scale) = *v;
      s.atom_overrides.push_back(std::move(o));
      return {};
    }
    return parse_error("unknown atoms keyword " + sylo::core::capped_value(kw));
  }

  // Structure keywords; true when matched.
  [[nodiscard]] PackResult<bool> structure_keyword(const std::string& kw, const Tokens& t) {
    // Needs an open structure. Names found here shadow the general ones, so "nloop" or "filetype"
    // inside a section sets the structure's field and leaves the global one alone.
    auto& s = *open;
    auto set_pos = [&](std::optional<std::uint64_t>& f) { return set_from(f, positive_arg(t, 1)); };
    auto set_f = [&](std::optional<float>& f) { return set_from(f, float_arg(t, 1)); };
    if (kw == "number") {
      auto v = positive_arg(t, 1);
      if (!v) return pack_fail(v.error());
      s.count = *v;
      return true;
    }
    if (auto mode = constraint_mode(kw)) {
      auto c = pack_parse_constraint_line(t, *mode);
      if (!c) return pack_fail(c.error());
      s.constraints.push_back(*c);
      // Only "inside" encloses the molecules; the other modes do not bound a region, so they must
      // not affect the derived periodic box.
      if (kw == "inside") widen_by(inside, c->shape);
      return true;
    }
    // The assignment's value, true, is also the "matched" result.
    if (kw == "center" || kw == "centerofmass") return s.center = true;
    if (kw == "rotate") return s.rotate = true;
    // Negated because the assignment itself yields false, which would report the keyword as
    // unmatched and send the line on to top_keyword.
    if (kw == "norotate") return !(s.rotate = false);
    if (kw == "changechains") return s.changechains = true;
    if (kw == "connect") {
      // A bare "connect" switches it on; with an argument, only "yes" does.
      s.connect = t.size() < 2 || is_yes(t[1]);
      return true;
    }
    if (kw == "nloop") return set_pos(s.nloop);
    if (kw == "nloop0") return set_pos(s.nloop0);
    if (kw == "maxmove") return set_pos(s.maxmove);
    if (kw == "radius") return set_f(s.radius);
    if (kw == "fscale") return set_f(s.fscale);
    if (kw == "short_radius") return set_f(s.short_radius);
    if (kw == "short_radius_scale") return set_f(s.short_radius_scale);
    if (kw == "resnumbers") return set_from(s.resnumbers, i32_arg(t, 1));
    // The comma makes the line count as matched whether or not a value was given.
    if (kw == "chain") return s.chain = text_arg(t, 1), true;
    if (kw == "segid") return s.segid = text_arg(t, 1), true;
    if (kw == "filetype") return s.format = text_arg(t, 1), true;
    if (kw == "restart_from") return s.restart_from = text_arg(t, 1), true;
    if (kw == "restart_to") return s.restart_to = text_arg(t, 1), true;
    if (kw == "translate") {
      if (t.size() < 4) return parse_error("translate requires x y z");
      auto v = vec3_args(t, 1);
      if (!v) return pack_fail(v.error());
      s.translate = *v;
      return true;
    }
    if (kw == "fixed") {
      if (t.size() < 4) return parse_error("fixed requires x y z");
      auto p = vec3_args(t, 1);
      if (!p) return pack_fail(p.error());
      Vec3f e{};
      // Angles count only when all three are present; with one or two of them the extra tokens are
      // ignored and the rotation stays zero. They are stored as written, with no conversion here.
      if (t.size() >= 7) {
        auto a = vec3_args(t, 4);
        if (!a) return pack_fail(a.error());
        e = *a;
      }
      s.fixed = true;
      // Both lists are created and extended together, so entry i of fixed_eulers always belongs to
      // entry i of positions. Repeated "fixed" lines add further placements.
      if (!s.positions) s.positions.emplace();
      if (!s.fixed_eulers) s.fixed_eulers.emplace();
      s.positions->push_back(*p);
      s.fixed_eulers->push_back(e);
      return true;
    }
    if (kw == "constrain_rotation") {
      if (t.size() < 4) return parse_error("constrain_rotation requires axis center delta");
      const std::string axis = kelm::common::unicode_lower(t[1]);
      auto c = float_arg(t, 2);
      if (!c) return pack_fail(c.error());
      auto d = float_arg(t, 3);
      if (!d) return pack_fail(d.error());
      // The slots do not follow x, y, z order: x goes to slot 2, y to slot 0 and z to slot 1.
      // Readers of rot_bounds must use the same mapping.
      int slot = axis == "x" || axis == "1"   ? 2
                 : axis == "y" || axis == "2" ? 0
                 : axis == "z" || axis == "3" ? 1
                                              : -1;
      if (slot < 0) return parse_error("invalid rotation axis");
      // The first limit opens all three angles to a full turn, so axes without a line of their own
      // stay unrestricted. Later lines replace just their own slot.
      if (!s.rot_bounds) s.rot_bounds = {{{-kPi, kPi}, {-kPi, kPi}, {-kPi, kPi}}};
      // Input is centre and half-width in degrees. "x 90 10" becomes 80 to 100 degrees, about
      // 1.396 to 1.745 radians. The absolute value keeps the lower limit at or below the upper one
      // when delta is negative.
      const float cr = *c * kPi / 180.0f, w = std::fabs(*d) * kPi / 180.0f;
      (*s.rot_bounds)[static_cast<std::size_t>(slot)] = {cr - w, cr + w};
      return true;
    }
    return false;
  }

  // Also reached from inside a structure, for words structure_keyword did not match, so a general
  // setting such as "tolerance" may stand within a section. When a setting is repeated, the last
  // line wins.
  [[nodiscard]] PackResult<bool> top_keyword(const std::string& kw, const Tokens& t) {
    auto& c = cfg;
    auto set_pos = [&](std::optional<std::uint64_t>& f) { return set_from(f, positive_arg(t, 1)); };
    auto set_f = [&](std::optional<float>& f) { return set_from(f, float_arg(t, 1)); };
    auto set_i32 = [&](std::optional<std::int32_t>& f) { return set_from(f, i32_arg(t, 1)); };
    if (kw == "tolerance") return set_f(c.min_distance);
    if (kw == "seed") {
      auto v = int_arg(t, 1);
      if (!v) return pack_fail(v.error());
      // A positive seed is used as given, -1 takes the current clock in seconds and so differs
      // between runs, and 0 or any other negative value becomes 0.
      if (*v > 0) {
        c.seed = static_cast<std::uint64_t>(*v);
      } else if (*v == -1) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        c.seed = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
      } else {
        c.seed = 0;
      }
      return true;
    }
    if (kw == "output") {
      if (t.size() < 2) return parse_error("output requires path");
      // The format comes from the file name's own extension, so a
      // directory with a "." in its name or a path like ./mixture works.
      c.output = OutputSpec{std::string(t[1]), kelm::structure::structure_format_from_path(t[1]),
                            std::nullopt};
      return true;
    }
    if (kw == "filetype") return c.filetype = text_arg(t, 1), true;
    if (kw == "pbc") {
      std::vector<float> vals;
      for (std::size_t i = 1; i < t.size(); ++i) {
        // "none" is skipped before the values are counted, so it does not take up a position in
        // the list.
        if (ascii_iequals(t[i], "none")) continue;
        auto v = pack_parse_f32_token(t[i]);
        if (!v) return parse_error("invalid float: " + sylo::core::capped_value(t[i]));
        vals.push_back(*v);
      }
      // Three values are box lengths from the origin; six are the minimum corner, then the
      // maximum. "pbc 30 30 40" spans 0 to 30, 30 and 40. Four or five values are refused, and
      // those past the sixth are ignored.
      if (vals.size() == 3) {
        c.pbc_min = Vec3f{0, 0, 0};
        c.pbc_max = Vec3f{vals[0], vals[1], vals[2]};
      } else if (vals.size() >= 6) {
        c.pbc_min = Vec3f{vals[0], vals[1], vals[2]};
        c.pbc_max = Vec3f{vals[3], vals[4], vals[5]};
      } else {
        return parse_error("pbc requires 3 or 6 values");
      }
      c.pbc = true;
      return true;
    }
    if (kw == "maxit") {
      auto v = positive_arg(t, 1);
      if (!v) return pack_fail(v.error());
      // One number feeds both limits; pack_movebad reads gencan_maxit when it sizes its repair
      // runs.
      c.maxit = c.gencan_maxit = *v;
      return true;
    }
    if (kw == "nloop") return set_pos(c.nloop);
    if (kw == "nloop0") return set_pos(c.nloop0);
    if (kw == "precision") return set_f(c.precision);
    if (kw == "discale") return set_f(c.discale);
    if (kw == "sidemax") return set_f(c.sidemax);
    if (kw == "movefrac") return set_f(c.movefrac);
    if (kw == "fbins") return set_f(c.fbins);
    if (kw == "writeout") return set_f(c.writeout);
    if (kw == "short_tol_dist") return set_f(c.short_tol_dist);
    if (kw == "short_tol_scale") return set_f(c.short_tol_scale);
    if (kw == "iprint1") return set_i32(c.iprint1);
    if (kw == "iprint2") return set_i32(c.iprint2);
    if (kw == "writecrd") return c.write_crd = text_arg(t, 1), true;
    if (kw == "restart_from") return c.restart_from = text_arg(t, 1), true;
    if (kw == "restart_to") return c.restart_to = text_arg(t, 1), true;
    if (kw == "avoid_overlap") {
      c.avoid_overlap = t.size() < 2 || is_yes(t[1]);
      return true;
    }
    if (kw == "add_box_sides") {
      c.add_box_sides = true;
      // The number is optional, and a token that does not parse as one is passed over without an
      // error: the option is still on and add_box_sides_fix keeps its value.
      if (t.size() >= 2)
        if (auto v = pack_parse_f32_token(t[1])) c.add_box_sides_fix = *v;
      return true;
    }
    // Runs parallel to names below: entry i of one belongs to entry i of the other, so an option
    // must be added at the same position in both. These keywords can only switch on; words after
    // them are ignored.
    bool PackConfig::*flags[] = {&PackConfig::check,
                                 &PackConfig::chkgrad,
                                 &PackConfig::packall,
                                 &PackConfig::writebad,
                                 &PackConfig::ignore_conect,
                                 &PackConfig::movebadrandom,
                                 &PackConfig::add_amber_ter,
                                 &PackConfig::use_short_tol,
                                 &PackConfig::disable_movebad,
                                 &PackConfig::randominitialpoint,
                                 &PackConfig::amber_ter_preserve,
                                 &PackConfig::non_standard_conect,
                                 &PackConfig::hexadecimal_indices};
    constexpr std::string_view names[] = {"check",
                                          "chkgrad",
                                          "packall",
                                          "writebad",
                                          "ignore_conect",
                                          "movebadrandom",
                                          "add_amber_ter",
                                          "use_short_tol",
                                          "disable_movebad",
                                          "randominitialpoint",
                                          "amber_ter_preserve",
                                          "non_standard_conect",
                                          "hexadecimal_indices"};
    for (std::size_t i = 0; i < std::size(names); ++i)
      if (kw == names[i]) return c.*flags[i] = true;
    return false;
  }

  // Needs at least one token. Block keywords are tried first, because "end atoms" must be seen
  // while the atoms table would otherwise claim, and reject, every line.
  PackResult<void> line(const Tokens& t) {
    const std::string kw = kelm::common::unicode_lower(t[0]);
    auto b = block(kw, t);
    if (!b) return pack_fail(b.error());
    if (*b) return {};
    if (open && in_atoms) return atoms_keyword(kw, t);
    if (open) {
      auto s = structure_keyword(kw, t);
      if (!s) return pack_fail(s.error());
      if (*s) return {};
    }
    auto top = top_keyword(kw, t);
    if (!top) return pack_fail(top.error());
    if (!*top) return parse_error("unrecognized keyword: " + sylo::core::capped_value(kw));
    return {};
  }
};

}  // namespace

// Token 0 is the mode keyword, which the caller has already turned into mode; token 1 is the shape
// and the numbers start at token 2.
PackResult<ConstraintSpec> pack_parse_constraint_line(const Tokens& t, ConstraintMode mode) {
  if (t.size() < 2) return parse_error("constraint shape missing");
  const std::string name = kelm::common::unicode_lower(t[1]);
  // Here tokens is the least length of the line, keyword and shape included, and numbers is how
  // many values are read. They need not differ by two: an ellipsoid line must have 9 tokens, yet
  // only the first 6 numbers are used.
  struct Need {
    std::string_view name;
    std::size_t tokens, numbers;
    std::string_view message;
  };
  // Row order matters, since the switch below picks the shape by row index. The array v must also
  // hold the largest numbers entry, 8 for the cylinder.
  static constexpr Need needs[] = {
      {"box", 8, 6, "box requires min and max"},
      {"cube", 6, 4, "cube requires center x y z side"},
      {"sphere", 6, 4, "sphere requires center and radius"},
      {"ellipsoid", 9, 6, "ellipsoid requires center and radii"},
      {"cylinder", 10, 8, "cylinder requires base, axis, radius, height"},
      {"plane", 6, 4, "plane requires nx ny nz d"},
      {"xygauss", 8, 6, "xygauss requires x y sx sy z0 amp"},
  };
  const Need* need = nullptr;
  for (const auto& n : needs)
    if (n.name == name) need = &n;
  if (!need) return parse_error("unsupported constraint shape: " + sylo::core::capped_value(name));
  if (t.size() < need->tokens) return parse_error(std::string(need->message));
  float v[8];
  for (std::size_t i = 0; i < need->numbers; ++i) {
    auto x = float_arg(t, 2 + i);
    if (!x) return pack_fail(x.error());
    v[i] = *x;
  }
  ConstraintSpec c;
  c.mode = mode;
  switch (need - needs) {
    case 0:
      c.shape = ShapeSpec::Box{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
      break;
    case 1:
      c.shape = ShapeSpec::Cube{{v[0], v[1], v[2]}, v[3]};
      break;
    case 2:
      c.shape = ShapeSpec::Sphere{{v[0], v[1], v[2]}, v[3]};
      break;
    case 3:
      c.shape = ShapeSpec::Ellipsoid{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
      break;
    case 4:
      c.shape = ShapeSpec::Cylinder{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, v[6], v[7]};
      break;
    case 5: {
      // Turns the plane n·x = d into a point on it plus its normal. The point n * d / |n|² is the
      // one nearest the origin: normal (0, 0, 2) with d = 6 gives q = 4 and the point (0, 0, 3),
      // and 2 * 3 = 6.
      const float q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      const float d = v[3];
      Vec3f point{0, 0, d};
      // A normal close to zero would make the division blow up, so the point stays at (0, 0, d).
      // The normal itself is stored unscaled either way.
      if (q > 1e-8f) point = {v[0] * d / q, v[1] * d / q, v[2] * d / q};
      c.shape = ShapeSpec::Plane{point, {v[0], v[1], v[2]}};
      break;
    }
    default:
      c.shape = ShapeSpec::XyGauss{{v[0], v[1]}, {v[2], v[3]}, v[4], v[5]};
      break;
  }
  return c;
}

// Stops at the first bad line. Tokens are views into text, so text must stay alive during the
// call; the configuration keeps its own strings for paths and names.
PackResult<PackConfig> pack_parse_inp(std::string_view text) {
  Reader r;
  // Defaults are set before reading so that input lines can override them.
  r.cfg.box = BoxSpec{{1.0f, 1.0f, 1.0f}, "orthorhombic"};
  r.cfg.add_box_sides = false;
  r.cfg.non_standard_conect = true;
  r.cfg.avoid_overlap = true;
  std::size_t pos = 0;
  std::uint64_t line_number = 0;
  // The <= lets text without a final newline, and empty text, pass through the loop. After the
  // last line pos becomes size + 1, which ends it.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    // Measured on the raw line, before comments are cut, so an overlong comment is refused too.
    if (line.size() > sylo::core::kMaxTextLineBytes)
      return parse_error(sylo::core::text_line_too_long(line_number));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment starts at the first "#" or "!" anywhere in the line, even in the middle of a word,
    // so paths cannot contain either character.
    if (auto cut = line.find_first_of("#!"); cut != std::string_view::npos)
      line = line.substr(0, cut);
    line = kelm::structure::ws_trim(line);
    if (line.empty()) continue;
    Tokens toks;
    kelm::structure::WhitespaceSplitter split(line);
    while (auto tok = split.next()) toks.push_back(*tok);
    // Set before the line is handled, because block() stores it as the opening line of a structure
    // for later messages.
    r.line_number = line_number;
    if (auto ok = r.line(toks); !ok) return pack_fail(ok.error());
  }
  if (r.open)
    return parse_error(fmt::format("structure of line {} has no \"end structure\"", r.open_line));
  // Checked only at the end, since these settings may come after the structures.
  if (!r.cfg.min_distance) return parse_error("tolerance not set in input");
  if (!r.cfg.output) return parse_error("output not set in input");
  // An explicit pbc line wins over the derived bounds. Only the corners are filled in here; the
  // pbc flag is left as it was.
  if (!r.cfg.pbc_min && r.inside) {
    r.cfg.pbc_min = r.inside->lo;
    r.cfg.pbc_max = r.inside->hi;
  }
  // The explicit move is needed: cfg is a member of r, so it would otherwise be copied with all
  // its structures.
  return std::move(r.cfg);
}

}  // namespace kelm::pack
