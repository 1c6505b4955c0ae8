// The packing job read from JSON text.
#include <algorithm>

#include <fmt/format.h>

#include "kelm/common/json_record.hpp"
#include "kelm/common/json_rules.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/pack/config.hpp"
#include "pack_internal.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack {

using namespace kelm::common::rules;
using kelm::common::JsonNegInt;
using kelm::common::JsonObject;
using kelm::common::JsonReadError;
using kelm::common::JsonValue;

namespace {

// Differs from the usize reader used for counts in the type name it passes on, "u64"; the seed
// field uses it.
auto u64_ = [](Reader& r) { return read_unsigned(r, "u64"); };

// ------------------------------------------------------------------ constraints

using detail::kModes;
// The position in this list is the shape's tag. shape_fields and the switch at the end of
// pack_read_constraint_spec depend on the same order, so a shape must be added or moved in all
// three places.
constexpr std::string_view kShapes[] = {"box",      "cube",  "sphere", "ellipsoid",
                                        "cylinder", "plane", "xygauss"};

std::string names_of(std::span<const std::string_view> names) {
  return kelm::common::json_name_list(names);
}

// A member of a constraint object set aside until the shape is known. The offset lets an error
// found later still point to where the value stood in the text.
struct Kept {
  std::string key;
  JsonValue value;
  std::size_t at;
};

// JSON numbers arrive in three forms: unsigned integer, negative integer or double. All three are
// narrowed to a 32-bit float, so 3, -3 and 3.0 are equally valid where a float is expected.
Res<float> f32_of(Reader& r, const Kept& k) {
  const auto& s = k.value.storage();
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<float>(*u);
  if (const auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<float>(i->value);
  if (const auto* d = std::get_if<double>(&s)) return static_cast<float>(*d);
  return type_error(r, k.at, k.value, "f32");
}

template <std::size_t N>
Res<std::array<float, N>> vec_of(Reader& r, const Kept& k) {
  // Elements are converted before the length is judged, so for N = 3 the array [1, "x"] is
  // reported for its string and not for being too short. Element errors carry the offset of the
  // whole member, as elements have none of their own.
  const std::string expected = "an array of length " + std::to_string(N);
  const auto* a = std::get_if<kelm::common::JsonArray>(&k.value.storage());
  if (!a) return type_error(r, k.at, k.value, expected);
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N && i < a->size(); ++i) {
    auto v = f32_of(r, Kept{k.key, (*a)[i], k.at});
    if (!v) return fail(v.error());
    out[i] = *v;
  }
  if (a->size() < N)
    return fail(
        r.error_at(k.at, fmt::format("invalid length {}, expected {}", a->size(), expected)));
  if (a->size() > N)
    return fail(r.error_at(
        k.at, fmt::format("invalid length {}, expected {}", a->size(), expected)));
  return out;
}

// A mode can be a plain string or an object with one key and a null value: with a name from
// kModes, "name" and {"name": null} give the same result.
Res<ConstraintMode> read_mode(Reader& r) {
  auto c = r.peek();
  const std::size_t at = r.offset();
  auto by_name = [&](std::string_view name) -> Res<ConstraintMode> {
    // The list index is cast straight to the enum, so kModes must keep the order in which
    // ConstraintMode declares its values.
    for (std::size_t i = 0; i < std::size(kModes); ++i)
      if (kModes[i] == name) return static_cast<ConstraintMode>(i);
    return fail(
        r.error_at(at, fmt::format("unknown variant `{}`, expected {}",
                                   sylo::core::capped_value(name), names_of(kModes))));
  };
  if (c == '"') {
    auto s = r.parse_string();
    if (!s) return fail(s.error());
    return by_name(*s);
  }
  if (c == '{') {
    auto v = r.parse_value();
    if (!v) return fail(v.error());
    const auto& obj = std::get<JsonObject>(v->storage());
    // Exactly one key is required, and this test must come before the front() calls below, which
    // are undefined on an empty object.
    if (obj.size() != 1)
      return fail(r.error_at(at, "invalid value: object, expected an object with a single key"));
    if (!obj.front().second.is_null()) return type_error(r, at, obj.front().second, "unit variant");
    return by_name(obj.front().first);
  }
  return fail(r.error_here("expected value"));
}

// Field names of each shape in declaration order, and how many floats each holds.
struct ShapeField {
  std::string_view key;
  int width;  // 1: a number, 2 or 3: a vector
};
// The table is indexed by the tag without a check, so callers must pass a value below 7. The order
// of the fields in a row matters as well, because the parsed values are later picked out by that
// position.
const std::vector<ShapeField>& shape_fields(std::size_t tag) {
  static const std::vector<ShapeField> t[7] = {
      {{"min", 3}, {"max", 3}},
      {{"center", 3}, {"side", 1}},
      {{"center", 3}, {"radius", 1}},
      {{"center", 3}, {"radii", 3}},
      {{"base", 3}, {"axis", 3}, {"radius", 1}, {"height", 1}},
      {{"point", 3}, {"normal", 3}},
      {{"center", 2}, {"sigma", 2}, {"z0", 1}, {"amplitude", 1}},
  };
  return t[tag];
}

}  // namespace

kelm::common::JsonReadResult<ConstraintSpec> pack_read_constraint_spec(Reader& r) {
  // A constraint that is not an object is still consumed as a single value, so that the error can
  // say what was found in its place.
  if (r.peek() != '{') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return type_error(r, l->second, l->first, "struct ConstraintSpec");
  }
  std::optional<ConstraintMode> mode;
  // Which fields are legal, and how wide they are, depends on the shape, and JSON members may come
  // in any order. The first pass therefore only stores the members, and they are interpreted once
  // the tag is known. The mode does not depend on the shape and is read at once.
  std::vector<Kept> kept;
  auto walked = for_each_member(r, [&](std::string key) -> Res<void> {
    r.peek();
    if (key == "mode") {
      if (mode) return fail(r.error_here("duplicate field `mode`"));
      auto m = read_mode(r);
      if (!m) return fail(m.error());
      mode = *m;
      return {};
    }
    const std::size_t at = r.offset();
    auto v = r.parse_value();
    if (!v) return fail(v.error());
    kept.push_back({std::move(key), std::move(*v), at});
    return {};
  });
  if (!walked) return fail(walked.error());
  if (!mode) return fail(r.error_here("missing field `mode`"));
  std::optional<std::size_t> tag;
  for (const auto& k : kept) {
    if (k.key != "shape") continue;
    if (tag) return fail(r.error_at(k.at, "duplicate field `shape`"));
    const auto& s = k.value.storage();
    if (const auto* t = std::get_if<std::string>(&s)) {
      for (std::size_t i = 0; i < std::size(kShapes); ++i)
        if (kShapes[i] == *t) tag = i;
      if (!tag)
        return fail(r.error_at(
            k.at, fmt::format("unknown variant `{}`, expected {}",
                              sylo::core::capped_value(*t), names_of(kShapes))));
    } else if (const auto* u = std::get_if<std::uint64_t>(&s)) {
      // A shape may be given by its index: 2 means the same as "sphere". Seven and above are
      // refused here, which is what keeps the table lookup below in range. A negative integer is
      // stored as another type and ends in the type error.
      if (*u >= 7)
        return fail(r.error_at(
            k.at,
            fmt::format("invalid value: integer `{}`, expected a variant index from 0 to 6", *u)));
      tag = static_cast<std::size_t>(*u);
    } else {
      return type_error(r, k.at, k.value, "the name or index of a variant");
    }
  }
  if (!tag) return fail(r.error_here("missing field `shape`"));
  const auto& fields = shape_fields(*tag);
  // Entry i belongs to fields[i] and has room for three floats whatever the field's width; a plain
  // number uses only the first. Seen records which entries were filled, since a value of 0 cannot
  // be told from an absent one.
  std::vector<std::array<float, 3>> vals(fields.size());
  std::vector<std::uint8_t> seen(fields.size(), 0);
  for (const auto& k : kept) {
    if (k.key == "shape") continue;
    // A key that matches no field of the chosen shape falls through without an error, such as a
    // radius given for a box. It is passed to note_skipped_key further down, once the required
    // fields are known to be present.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k.key) continue;
      if (seen[i]) return fail(r.error_at(k.at, fmt::format("duplicate field `{}`",
                                                            sylo::core::capped_value(k.key))));
      seen[i] = 1;
      if (fields[i].width == 1) {
        auto v = f32_of(r, k);
        if (!v) return fail(v.error());
        vals[i][0] = *v;
      } else if (fields[i].width == 2) {
        auto v = vec_of<2>(r, k);
        if (!v) return fail(v.error());
        vals[i] = {(*v)[0], (*v)[1], 0.0f};
      } else {
        auto v = vec_of<3>(r, k);
        if (!v) return fail(v.error());
        vals[i] = *v;
      }
    }
  }
  // None of a shape's fields is optional: a cylinder without height fails here even if the rest is
  // complete.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return fail(r.error_here(fmt::format("missing field `{}`", fields[i].key)));
  for (const auto& k : kept)
    if (k.key != "shape" && std::ranges::none_of(fields, [&](const ShapeField& sf) {
          return sf.key == k.key;
        }))
      note_skipped_key(k.key);
  ConstraintSpec c;
  c.mode = *mode;
  auto v2 = [](const std::array<float, 3>& a) { return std::array<float, 2>{a[0], a[1]}; };
  // Turns the generic slots into the typed shape. For a cylinder they are base, axis, radius and
  // height, so the last two take just the first float of slots 2 and 3. Sizes and signs are not
  // judged here; validate_structure does that through shape_spec_validate.
  switch (*tag) {
    case 0:
      c.shape = ShapeSpec::Box{vals[0], vals[1]};
      break;
    case 1:
      c.shape = ShapeSpec::Cube{vals[0], vals[1][0]};
      break;
    case 2:
      c.shape = ShapeSpec::Sphere{vals[0], vals[1][0]};
      break;
    case 3:
      c.shape = ShapeSpec::Ellipsoid{vals[0], vals[1]};
      break;
    case 4:
      c.shape = ShapeSpec::Cylinder{vals[0], vals[1], vals[2][0], vals[3][0]};
      break;
    case 5:
      c.shape = ShapeSpec::Plane{vals[0], vals[1]};
      break;
    // Stands for tag 6 alone, because the checks above let nothing beyond 6 through.
    default:
      c.shape = ShapeSpec::XyGauss{v2(vals[0]), v2(vals[1]), vals[2][0], vals[3][0]};
      break;
  }
  return c;
}

// ------------------------------------------------------------------ records

kelm::common::JsonReadResult<AtomOverride> pack_read_atom_override(Reader& r) {
  using A = AtomOverride;
  // Built on the first call and reused afterwards; C++ makes this initialization thread-safe. Only
  // the index list is required, so an override can change a single property of the atoms it names.
  // That the indices exist is checked in pack_check_atom_radii, where the number of atoms is
  // known.
  static const std::vector<Field<A>> f{
      required<A>("indices", into(&A::indices, [](Reader& rr) { return read_list(rr, usize); })),
      defaulted<A>("radius", into(&A::radius, optional_of(f32))),
      defaulted<A>("fscale", into(&A::fscale, optional_of(f32))),
      defaulted<A>("short_radius", into(&A::short_radius, optional_of(f32))),
      defaulted<A>("short_radius_scale", into(&A::short_radius_scale, optional_of(f32))),
  };
  // The positional form needs at least the index list.
  auto rec = read_record<A>(r, "AtomOverride", f);
  return rec;
}

kelm::common::JsonReadResult<AtomConstraintSpec> pack_read_atom_constraint_spec(Reader& r) {
  using A = AtomConstraintSpec;
  // Both members are required, as a constraint without atoms would have nothing to act on. An
  // empty index list still reads successfully here and is refused later by validate_structure.
  static const std::vector<Field<A>> f{
      required<A>("indices", into(&A::indices, [](Reader& rr) { return read_list(rr, usize); })),
      required<A>("constraint",
                  into(&A::constraint, [](Reader& rr) { return pack_read_constraint_spec(rr); })),
  };
  return read_record<A>(r, "AtomConstraintSpec", f);
}

kelm::common::JsonReadResult<StructureSpec> pack_read_structure_spec(Reader& r) {
  using S = StructureSpec;
  // Captures nothing, so the static table built from it on the first call does not refer to
  // anything local to that call.
  auto vec3_list = [](Reader& rr) { return read_list(rr, vec3); };
  static const std::vector<Field<S>> f{
      {"path", {}, true, true, into(&S::path, text)},
      defaulted<S>("count", into(&S::count, usize)),
      defaulted<S>("name", into(&S::name, optional_of(text))),
      defaulted<S>("topology", into(&S::topology, optional_of(text))),
      defaulted<S>("restart_from", into(&S::restart_from, optional_of(text))),
      defaulted<S>("restart_to", into(&S::restart_to, optional_of(text))),
      defaulted<S>("fixed_eulers", into(&S::fixed_eulers, optional_of(vec3_list))),
      defaulted<S>("chain", into(&S::chain, optional_of(text))),
      defaulted<S>("changechains", into(&S::changechains, boolean)),
      defaulted<S>("segid", into(&S::segid, optional_of(text))),
      defaulted<S>("connect", into(&S::connect, boolean)),
      defaulted<S>("format", into(&S::format, optional_of(text)), "filetype"),
      defaulted<S>("rotate", into(&S::rotate, boolean)),
      defaulted<S>("fixed", into(&S::fixed, boolean)),
      defaulted<S>("positions", into(&S::positions, optional_of(vec3_list))),
      defaulted<S>("translate", into(&S::translate, optional_of(vec3))),
      defaulted<S>("center", into(&S::center, boolean)),
      defaulted<S>("min_distance", into(&S::min_distance, optional_of(f32))),
      defaulted<S>("resnumbers", into(&S::resnumbers, optional_of(i32))),
      defaulted<S>("maxmove", into(&S::maxmove, optional_of(usize))),
      defaulted<S>("nloop", into(&S::nloop, optional_of(usize))),
      defaulted<S>("nloop0", into(&S::nloop0, optional_of(usize))),
      defaulted<S>("constraints",
                   into(&S::constraints,
                        [](Reader& rr) { return read_list(rr, pack_read_constraint_spec); })),
      defaulted<S>("radius", into(&S::radius, optional_of(f32))),
      defaulted<S>("fscale", into(&S::fscale, optional_of(f32))),
      defaulted<S>("short_radius", into(&S::short_radius, optional_of(f32))),
      defaulted<S>("short_radius_scale", into(&S::short_radius_scale, optional_of(f32))),
      defaulted<S>("atom_overrides",
                   into(&S::atom_overrides,
                        [](Reader& rr) { return read_list(rr, pack_read_atom_override); })),
      defaulted<S>("atom_constraints",
                   into(&S::atom_constraints,
                        [](Reader& rr) { return read_list(rr, pack_read_atom_constraint_spec); })),
      defaulted<S>("rot_bounds", into(&S::rot_bounds, optional_of([](Reader& rr) {
                     // Expects exactly three pairs, for instance [[0, 1], [0, 0], [-1, 1]]. That
                     // the first number of a pair does not exceed the second is left to
                     // validate_structure.
                     return read_fixed<3>(rr, [](Reader& r2) { return read_fixed<2>(r2, f32); });
                   }))),
  };
  return read_record<S>(r, "StructureSpec", f);
}

namespace {

// The shape is read as free text, so an unsupported name is not a JSON error; pack_validate_config
// refuses it later.
Res<BoxSpec> read_box(Reader& r) {
  static const std::vector<Field<BoxSpec>> f{
      required<BoxSpec>("size", into(&BoxSpec::size, vec3)),
      defaulted<BoxSpec>("shape", into(&BoxSpec::shape, text)),
  };
  return read_record<BoxSpec>(r, "BoxSpec", f);
}

// The format is likewise plain text at this point. It is judged together with the rest by
// output_spec_validate and then settled by structure_output_format during normalization.
Res<OutputSpec> read_output(Reader& r) {
  static const std::vector<Field<OutputSpec>> f{
      required<OutputSpec>("path", into(&OutputSpec::path, text)),
      defaulted<OutputSpec>("format", into(&OutputSpec::format, text)),
      defaulted<OutputSpec>("scale", into(&OutputSpec::scale, optional_of(f32))),
  };
  return read_record<OutputSpec>(r, "OutputSpec", f);
}

}  // namespace

// Checks names and types but not ranges: a zero count or an empty structures list reads
// successfully and is refused by pack_validate_config. Options that are absent should stay unset
// here, because pack_normalize_config fills in a default only where no value is present. A new
// config key needs an entry in this table to be readable.
kelm::common::JsonReadResult<PackConfig> pack_read_config(Reader& r) {
  using C = PackConfig;
  static const std::vector<Field<C>> f{
      required<C>("box", into(&C::box, read_box)),
      required<C>(
          "structures",
          into(&C::structures, [](Reader& rr) { return read_list(rr, pack_read_structure_spec); })),
      defaulted<C>("seed", into(&C::seed, optional_of(u64_))),
      defaulted<C>("max_attempts", into(&C::max_attempts, optional_of(usize))),
      defaulted<C>("min_distance", into(&C::min_distance, optional_of(f32))),
      defaulted<C>("filetype", into(&C::filetype, optional_of(text))),
      defaulted<C>("add_box_sides", into(&C::add_box_sides, boolean)),
      defaulted<C>("add_box_sides_fix", into(&C::add_box_sides_fix, optional_of(f32))),
      defaulted<C>("add_amber_ter", into(&C::add_amber_ter, boolean)),
      defaulted<C>("amber_ter_preserve", into(&C::amber_ter_preserve, boolean)),
      defaulted<C>("hexadecimal_indices", into(&C::hexadecimal_indices, boolean)),
      defaulted<C>("ignore_conect", into(&C::ignore_conect, boolean)),
      defaulted<C>("non_standard_conect", into(&C::non_standard_conect, boolean)),
      defaulted<C>("pbc", into(&C::pbc, boolean)),
      defaulted<C>("pbc_min", into(&C::pbc_min, optional_of(vec3))),
      defaulted<C>("pbc_max", into(&C::pbc_max, optional_of(vec3))),
      defaulted<C>("maxit", into(&C::maxit, optional_of(usize))),
      defaulted<C>("nloop", into(&C::nloop, optional_of(usize))),
      defaulted<C>("nloop0", into(&C::nloop0, optional_of(usize))),
      defaulted<C>("avoid_overlap", into(&C::avoid_overlap, boolean)),
      defaulted<C>("packall", into(&C::packall, boolean)),
      defaulted<C>("check", into(&C::check, boolean)),
      defaulted<C>("sidemax", into(&C::sidemax, optional_of(f32))),
      defaulted<C>("discale", into(&C::discale, optional_of(f32))),
      defaulted<C>("precision", into(&C::precision, optional_of(f32))),
      defaulted<C>("chkgrad", into(&C::chkgrad, boolean)),
      defaulted<C>("iprint1", into(&C::iprint1, optional_of(i32))),
      defaulted<C>("iprint2", into(&C::iprint2, optional_of(i32))),
      defaulted<C>("gencan_maxit", into(&C::gencan_maxit, optional_of(usize))),
      defaulted<C>("gencan_step", into(&C::gencan_step, optional_of(f32))),
      defaulted<C>("use_short_tol", into(&C::use_short_tol, boolean)),
      defaulted<C>("short_tol_dist", into(&C::short_tol_dist, optional_of(f32))),
      defaulted<C>("short_tol_scale", into(&C::short_tol_scale, optional_of(f32))),
      defaulted<C>("movefrac", into(&C::movefrac, optional_of(f32))),
      defaulted<C>("movebadrandom", into(&C::movebadrandom, boolean)),
      defaulted<C>("disable_movebad", into(&C::disable_movebad, boolean)),
      defaulted<C>("maxmove", into(&C::maxmove, optional_of(usize))),
      defaulted<C>("randominitialpoint", into(&C::randominitialpoint, boolean)),
      defaulted<C>("fbins", into(&C::fbins, optional_of(f32))),
      defaulted<C>("writeout", into(&C::writeout, optional_of(f32))),
      defaulted<C>("writebad", into(&C::writebad, boolean)),
      defaulted<C>("restart_from", into(&C::restart_from, optional_of(text))),
      defaulted<C>("restart_to", into(&C::restart_to, optional_of(text))),
      defaulted<C>("relax_steps", into(&C::relax_steps, optional_of(usize))),
      defaulted<C>("relax_step", into(&C::relax_step, optional_of(f32))),
      defaulted<C>("write_crd", into(&C::write_crd, optional_of(text)), "writecrd"),
      defaulted<C>("output", into(&C::output, optional_of(read_output))),
  };
  return read_record<C>(r, "PackConfig", f);
}

// The text is parsed a second time because pbc is a plain bool: after reading, a missing key and
// an explicit false look alike. An explicit "pbc": false is therefore respected, and a document
// that is not an object keeps what was read. Callers of pack_read_config do not get this default.
// It also has an effect on validation, since the test of the total volume against the box applies
// to periodic jobs.
kelm::common::JsonReadResult<PackConfig> pack_config_from_json(std::string_view text) {
  auto c = read_document<PackConfig>(text, pack_read_config);
  // The box a pack writes is periodic (PDB's CRYST1, GRO's box line): a
  // document that does not say otherwise packs with its images, so that
  // the tolerance holds across the faces as well.
  if (c)
    if (auto raw = kelm::common::json_parse(text); raw && raw->is_object() && !raw->find("pbc"))
      c->pbc = true;
  return c;
}

}  // namespace kelm::pack
