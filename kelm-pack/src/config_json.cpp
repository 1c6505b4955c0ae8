// The packing job read from JSON text.
#include <fmt/format.h>

#include "kelm/common/json_record.hpp"
#include "kelm/common/json_rules.hpp"
#include "kelm/pack/config.hpp"

namespace kelm::pack {

using namespace kelm::common::rules;
using kelm::common::JsonNegInt;
using kelm::common::JsonObject;
using kelm::common::JsonReadError;
using kelm::common::JsonValue;

namespace {

auto str_ = [](Reader& r) { return read_string(r); };
auto bool_ = [](Reader& r) { return read_bool(r); };
auto f32_ = [](Reader& r) { return read_f32(r); };
auto usize_ = [](Reader& r) { return read_unsigned(r, "usize"); };
auto u64_ = [](Reader& r) { return read_unsigned(r, "u64"); };
auto i32_ = [](Reader& r) { return read_i32(r); };
auto vec3_ = [](Reader& r) { return read_fixed<3>(r, f32_); };
template <typename F>
auto opt(F f) {
    return [f](Reader& r) { return read_optional(r, f); };
}

template <typename Rec>
Field<Rec> def(std::string_view key, std::function<Res<void>(Reader&, Rec&)> read, std::string_view alias = {}) {
    return {key, alias, false, false, std::move(read)};
}

// ------------------------------------------------------------------ constraints

constexpr std::string_view kModes[] = {"inside", "outside", "above", "below", "over"};
constexpr std::string_view kShapes[] = {"box", "cube", "sphere", "ellipsoid", "cylinder", "plane", "xygauss"};

std::string names_of(std::span<const std::string_view> names) { return kelm::common::json_name_list(names); }

struct Kept {
    std::string key;
    JsonValue value;
    std::size_t at;
};

Res<float> f32_of(Reader& r, const Kept& k) {
    const auto& s = k.value.storage();
    if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<float>(*u);
    if (const auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<float>(i->value);
    if (const auto* d = std::get_if<double>(&s)) return static_cast<float>(*d);
    return type_error(r, k.at, k.value, "f32");
}

template <std::size_t N>
Res<std::array<float, N>> vec_of(Reader& r, const Kept& k) {
    const std::string expected = "an array of length " + std::to_string(N);
    const auto* a = std::get_if<kelm::common::JsonArray>(&k.value.storage());
    if (!a) return type_error(r, k.at, k.value, expected);
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N && i < a->size(); ++i) {
        auto v = f32_of(r, Kept{k.key, (*a)[i], k.at});
        if (!v) return fail(v.error());
        out[i] = *v;
    }
    if (a->size() < N) return fail(r.error_at(k.at, fmt::format("invalid length {}, expected {}", a->size(), expected)));
    if (a->size() > N)
        return fail(r.error_at(k.at, fmt::format("invalid length {}, expected {} elements in sequence", a->size(), N)));
    return out;
}

Res<ConstraintMode> read_mode(Reader& r) {
    auto c = r.peek();
    const std::size_t at = r.offset();
    auto by_name = [&](std::string_view name) -> Res<ConstraintMode> {
        for (std::size_t i = 0; i < std::size(kModes); ++i)
            if (kModes[i] == name) return static_cast<ConstraintMode>(i);
        return fail(r.error_at(at, fmt::format("unknown variant `{}`, expected {}", name, names_of(kModes))));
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
        if (obj.size() != 1) return fail(r.error_at(at, "invalid value: map, expected map with a single key"));
        if (!obj.front().second.is_null())
            return type_error(r, at, obj.front().second, "unit variant");
        return by_name(obj.front().first);
    }
    return fail(r.error_here("expected value"));
}

// Field names of each shape in declaration order, and how many floats each holds.
struct ShapeField {
    std::string_view key;
    int width;  // 1: a number, 2 or 3: a vector
};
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
    if (r.peek() != '{') {
        auto l = leaf(r);
        if (!l) return fail(l.error());
        return type_error(r, l->second, l->first, "struct ConstraintSpec");
    }
    if (auto e = r.enter('{'); !e) return fail(e.error());
    std::optional<ConstraintMode> mode;
    std::vector<Kept> kept;
    auto n = r.peek();
    if (!n) return fail(r.error_here("EOF while parsing an object"));
    if (*n == '}') {
        r.bump();
    } else {
        for (;;) {
            auto key = r.member_key();
            if (!key) return fail(key.error());
            if (*key == "mode") {
                r.peek();
                if (mode) return fail(r.error_here("duplicate field `mode`"));
                auto m = read_mode(r);
                if (!m) return fail(m.error());
                mode = *m;
            } else {
                r.peek();
                const std::size_t at = r.offset();
                auto v = r.parse_value();
                if (!v) return fail(v.error());
                kept.push_back({std::move(*key), std::move(*v), at});
            }
            auto more = r.next_in('}', "EOF while parsing an object");
            if (!more) return fail(more.error());
            if (!*more) break;
        }
    }
    r.leave();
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
                return fail(r.error_at(k.at, fmt::format("unknown variant `{}`, expected {}", *t, names_of(kShapes))));
        } else if (const auto* u = std::get_if<std::uint64_t>(&s)) {
            if (*u >= 7)
                return fail(r.error_at(k.at, fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", *u)));
            tag = static_cast<std::size_t>(*u);
        } else {
            return type_error(r, k.at, k.value, "variant identifier");
        }
    }
    if (!tag) return fail(r.error_here("missing field `shape`"));
    const auto& fields = shape_fields(*tag);
    std::vector<std::array<float, 3>> vals(fields.size());
    std::vector<std::uint8_t> seen(fields.size(), 0);
    for (const auto& k : kept) {
        if (k.key == "shape") continue;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != k.key) continue;
            if (seen[i]) return fail(r.error_at(k.at, fmt::format("duplicate field `{}`", k.key)));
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
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i]) return fail(r.error_here(fmt::format("missing field `{}`", fields[i].key)));
    ConstraintSpec c;
    c.mode = *mode;
    auto v2 = [](const std::array<float, 3>& a) { return std::array<float, 2>{a[0], a[1]}; };
    switch (*tag) {
        case 0: c.shape = ShapeSpec::Box{vals[0], vals[1]}; break;
        case 1: c.shape = ShapeSpec::Cube{vals[0], vals[1][0]}; break;
        case 2: c.shape = ShapeSpec::Sphere{vals[0], vals[1][0]}; break;
        case 3: c.shape = ShapeSpec::Ellipsoid{vals[0], vals[1]}; break;
        case 4: c.shape = ShapeSpec::Cylinder{vals[0], vals[1], vals[2][0], vals[3][0]}; break;
        case 5: c.shape = ShapeSpec::Plane{vals[0], vals[1]}; break;
        default: c.shape = ShapeSpec::XyGauss{v2(vals[0]), v2(vals[1]), vals[2][0], vals[3][0]}; break;
    }
    return c;
}

// ------------------------------------------------------------------ records

kelm::common::JsonReadResult<AtomOverride> pack_read_atom_override(Reader& r) {
    using A = AtomOverride;
    static const std::vector<Field<A>> f{
        required<A>("indices", into(&A::indices, [](Reader& rr) { return read_list(rr, usize_); })),
        def<A>("radius", into(&A::radius, opt(f32_))),
        def<A>("fscale", into(&A::fscale, opt(f32_))),
        def<A>("short_radius", into(&A::short_radius, opt(f32_))),
        def<A>("short_radius_scale", into(&A::short_radius_scale, opt(f32_))),
    };
    // The positional form needs at least the index list.
    auto rec = read_record<A>(r, "AtomOverride", f);
    return rec;
}

kelm::common::JsonReadResult<AtomConstraintSpec> pack_read_atom_constraint_spec(Reader& r) {
    using A = AtomConstraintSpec;
    static const std::vector<Field<A>> f{
        required<A>("indices", into(&A::indices, [](Reader& rr) { return read_list(rr, usize_); })),
        required<A>("constraint", into(&A::constraint, [](Reader& rr) { return pack_read_constraint_spec(rr); })),
    };
    return read_record<A>(r, "AtomConstraintSpec", f);
}

kelm::common::JsonReadResult<StructureSpec> pack_read_structure_spec(Reader& r) {
    using S = StructureSpec;
    auto vec3_list = [](Reader& rr) { return read_list(rr, vec3_); };
    static const std::vector<Field<S>> f{
        {"path", {}, true, true, into(&S::path, str_)},
        def<S>("count", into(&S::count, usize_)),
        def<S>("name", into(&S::name, opt(str_))),
        def<S>("topology", into(&S::topology, opt(str_))),
        def<S>("restart_from", into(&S::restart_from, opt(str_))),
        def<S>("restart_to", into(&S::restart_to, opt(str_))),
        def<S>("fixed_eulers", into(&S::fixed_eulers, opt(vec3_list))),
        def<S>("chain", into(&S::chain, opt(str_))),
        def<S>("changechains", into(&S::changechains, bool_)),
        def<S>("segid", into(&S::segid, opt(str_))),
        def<S>("connect", into(&S::connect, bool_)),
        def<S>("format", into(&S::format, opt(str_)), "filetype"),
        def<S>("rotate", into(&S::rotate, bool_)),
        def<S>("fixed", into(&S::fixed, bool_)),
        def<S>("positions", into(&S::positions, opt(vec3_list))),
        def<S>("translate", into(&S::translate, opt(vec3_))),
        def<S>("center", into(&S::center, bool_)),
        def<S>("min_distance", into(&S::min_distance, opt(f32_))),
        def<S>("resnumbers", into(&S::resnumbers, opt(i32_))),
        def<S>("maxmove", into(&S::maxmove, opt(usize_))),
        def<S>("nloop", into(&S::nloop, opt(usize_))),
        def<S>("nloop0", into(&S::nloop0, opt(usize_))),
        def<S>("constraints", into(&S::constraints, [](Reader& rr) { return read_list(rr, pack_read_constraint_spec); })),
        def<S>("radius", into(&S::radius, opt(f32_))),
        def<S>("fscale", into(&S::fscale, opt(f32_))),
        def<S>("short_radius", into(&S::short_radius, opt(f32_))),
        def<S>("short_radius_scale", into(&S::short_radius_scale, opt(f32_))),
        def<S>("atom_overrides", into(&S::atom_overrides, [](Reader& rr) { return read_list(rr, pack_read_atom_override); })),
        def<S>("atom_constraints",
               into(&S::atom_constraints, [](Reader& rr) { return read_list(rr, pack_read_atom_constraint_spec); })),
        def<S>("rot_bounds", into(&S::rot_bounds, opt([](Reader& rr) {
                   return read_fixed<3>(rr, [](Reader& r2) { return read_fixed<2>(r2, f32_); });
               }))),
    };
    return read_record<S>(r, "StructureSpec", f);
}

namespace {

Res<BoxSpec> read_box(Reader& r) {
    static const std::vector<Field<BoxSpec>> f{
        required<BoxSpec>("size", into(&BoxSpec::size, vec3_)),
        def<BoxSpec>("shape", into(&BoxSpec::shape, str_)),
    };
    return read_record<BoxSpec>(r, "BoxSpec", f);
}

Res<OutputSpec> read_output(Reader& r) {
    static const std::vector<Field<OutputSpec>> f{
        required<OutputSpec>("path", into(&OutputSpec::path, str_)),
        def<OutputSpec>("format", into(&OutputSpec::format, str_)),
        def<OutputSpec>("scale", into(&OutputSpec::scale, opt(f32_))),
    };
    return read_record<OutputSpec>(r, "OutputSpec", f);
}

}  // namespace

kelm::common::JsonReadResult<PackConfig> pack_read_config(Reader& r) {
    using C = PackConfig;
    static const std::vector<Field<C>> f{
        required<C>("box", into(&C::box, read_box)),
        required<C>("structures", into(&C::structures, [](Reader& rr) { return read_list(rr, pack_read_structure_spec); })),
        def<C>("seed", into(&C::seed, opt(u64_))),
        def<C>("max_attempts", into(&C::max_attempts, opt(usize_))),
        def<C>("min_distance", into(&C::min_distance, opt(f32_))),
        def<C>("filetype", into(&C::filetype, opt(str_))),
        def<C>("add_box_sides", into(&C::add_box_sides, bool_)),
        def<C>("add_box_sides_fix", into(&C::add_box_sides_fix, opt(f32_))),
        def<C>("add_amber_ter", into(&C::add_amber_ter, bool_)),
        def<C>("amber_ter_preserve", into(&C::amber_ter_preserve, bool_)),
        def<C>("hexadecimal_indices", into(&C::hexadecimal_indices, bool_)),
        def<C>("ignore_conect", into(&C::ignore_conect, bool_)),
        def<C>("non_standard_conect", into(&C::non_standard_conect, bool_)),
        def<C>("pbc", into(&C::pbc, bool_)),
        def<C>("pbc_min", into(&C::pbc_min, opt(vec3_))),
        def<C>("pbc_max", into(&C::pbc_max, opt(vec3_))),
        def<C>("maxit", into(&C::maxit, opt(usize_))),
        def<C>("nloop", into(&C::nloop, opt(usize_))),
        def<C>("nloop0", into(&C::nloop0, opt(usize_))),
        def<C>("avoid_overlap", into(&C::avoid_overlap, bool_)),
        def<C>("packall", into(&C::packall, bool_)),
        def<C>("check", into(&C::check, bool_)),
        def<C>("sidemax", into(&C::sidemax, opt(f32_))),
        def<C>("discale", into(&C::discale, opt(f32_))),
        def<C>("precision", into(&C::precision, opt(f32_))),
        def<C>("chkgrad", into(&C::chkgrad, bool_)),
        def<C>("iprint1", into(&C::iprint1, opt(i32_))),
        def<C>("iprint2", into(&C::iprint2, opt(i32_))),
        def<C>("gencan_maxit", into(&C::gencan_maxit, opt(usize_))),
        def<C>("gencan_step", into(&C::gencan_step, opt(f32_))),
        def<C>("use_short_tol", into(&C::use_short_tol, bool_)),
        def<C>("short_tol_dist", into(&C::short_tol_dist, opt(f32_))),
        def<C>("short_tol_scale", into(&C::short_tol_scale, opt(f32_))),
        def<C>("movefrac", into(&C::movefrac, opt(f32_))),
        def<C>("movebadrandom", into(&C::movebadrandom, bool_)),
        def<C>("disable_movebad", into(&C::disable_movebad, bool_)),
        def<C>("maxmove", into(&C::maxmove, opt(usize_))),
        def<C>("randominitialpoint", into(&C::randominitialpoint, bool_)),
        def<C>("fbins", into(&C::fbins, opt(f32_))),
        def<C>("writeout", into(&C::writeout, opt(f32_))),
        def<C>("writebad", into(&C::writebad, bool_)),
        def<C>("restart_from", into(&C::restart_from, opt(str_))),
        def<C>("restart_to", into(&C::restart_to, opt(str_))),
        def<C>("relax_steps", into(&C::relax_steps, opt(usize_))),
        def<C>("relax_step", into(&C::relax_step, opt(f32_))),
        def<C>("write_crd", into(&C::write_crd, opt(str_)), "writecrd"),
        def<C>("output", into(&C::output, opt(read_output))),
    };
    return read_record<C>(r, "PackConfig", f);
}

kelm::common::JsonReadResult<PackConfig> pack_config_from_json(std::string_view text) {
    return read_document<PackConfig>(text, pack_read_config);
}

}  // namespace kelm::pack
