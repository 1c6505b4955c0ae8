// Reader of the build specification document: object or positional form,
// duplicate and missing fields, and the JSON type of every field.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/pep/spec.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::pep {

namespace {

using common::JsonReadError;
using common::JsonReadResult;
using common::JsonTextReader;

// Wraps an error so that it converts to a JsonReadResult of whatever value type the caller
// returns.
std::unexpected<JsonReadError> fail(JsonReadError e) { return std::unexpected<JsonReadError>(std::move(e)); }

// The invalid-type error for the value at the reader's position.
JsonReadError wrong_type(JsonTextReader& r, std::string_view expected) {
    auto c = r.peek();
    if (!c) return r.error_here("EOF while parsing a value");
    // The offset is taken before parse_value moves the reader, so the error points at the start of
    // the value. Arrays and objects are named from their first character without being read. A
    // scalar is parsed so that its text can be quoted, and if it is malformed its own parse error
    // is returned instead.
    const std::size_t at = r.offset();
    std::string found;
    if (*c == '[') {
        found = "sequence";
    } else if (*c == '{') {
        found = "map";
    } else {
        auto v = r.parse_value();
        if (!v) return v.error();
        found = common::json_found_text(*v);
    }
    return r.error_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Elements of an array, each read by `element`; the next character is '['.
template <typename F>
JsonReadResult<void> read_array(JsonTextReader& r, F&& element) {
    if (auto e = r.enter('['); !e) return e;
    auto c = r.peek();
    if (!c) return fail(r.error_here("EOF while parsing a list"));
    // An empty array is handled apart because next_in is asked only after an element. It reports
    // whether another element follows and takes the closing bracket itself, which is why only this
    // branch calls bump.
    if (*c == ']') {
        r.bump();
    } else {
        for (;;) {
            if (auto e = element(); !e) return e;
            auto more = r.next_in(']', "EOF while parsing a list");
            if (!more) return fail(more.error());
            if (!*more) break;
        }
    }
    // Pairs with the enter call above. Error returns skip it, since the callers pass the error up
    // and reading ends there.
    r.leave();
    return {};
}

JsonReadResult<std::string> read_string(JsonTextReader& r) {
    auto c = r.peek();
    // Null is refused here like any other non-string; fields that allow null go through
    // read_nullable first. At the end of the text wrong_type reports the early end instead.
    if (!c || *c != '"') return fail(wrong_type(r, "a string"));
    return r.parse_string();
}

JsonReadResult<void> read_string_list(JsonTextReader& r, std::vector<std::string>& out) {
    auto c = r.peek();
    if (!c || *c != '[') return fail(wrong_type(r, "a sequence"));
    // The list is replaced, not extended, so nothing from before the call remains in it.
    out.clear();
    return read_array(r, [&]() -> JsonReadResult<void> {
        auto s = read_string(r);
        if (!s) return fail(s.error());
        out.push_back(std::move(*s));
        return {};
    });
}

// The literal null gives none.
template <typename T, typename F>
JsonReadResult<void> read_nullable(JsonTextReader& r, std::optional<T>& out, F&& read) {
    // The first letter is enough to choose this branch, because no other JSON value begins with n.
    // A broken literal such as nul is then refused by parse_value.
    if (r.peek() == 'n') {
        auto v = r.parse_value();
        if (!v) return fail(v.error());
        out.reset();
        return {};
    }
    // The value is read into a local and moved over only on success, so a failed read leaves out
    // as it was.
    T value{};
    if (auto e = read(value); !e) return e;
    out = std::move(value);
    return {};
}

JsonReadResult<void> read_opt_string(JsonTextReader& r, std::optional<std::string>& out) {
    return read_nullable(r, out, [&](std::string& v) -> JsonReadResult<void> {
        auto s = read_string(r);
        if (!s) return fail(s.error());
        v = std::move(*s);
        return {};
    });
}

// Null and an empty array stay distinct: null gives no value, while [] gives a vector that is
// present but empty.
JsonReadResult<void> read_opt_angles(JsonTextReader& r, std::optional<std::vector<double>>& out) {
    return read_nullable(r, out, [&](std::vector<double>& v) -> JsonReadResult<void> {
        auto c = r.peek();
        if (!c || *c != '[') return fail(wrong_type(r, "a sequence"));
        return read_array(r, [&]() -> JsonReadResult<void> {
            auto e = r.peek();
            // Only a minus sign or a digit gets through, so parse_value can return nothing but a
            // number and the three storage cases below cover it.
            if (!e || !(*e == '-' || (*e >= '0' && *e <= '9'))) return fail(wrong_type(r, "f64"));
            auto num = r.parse_value();
            if (!num) return fail(num.error());
            const auto& st = num->storage();
            // Whole numbers are stored apart from fractions and are widened to double here. In
            // [-57, -57.5] the first arrives as JsonNegInt and the second as double.
            if (auto* u = std::get_if<std::uint64_t>(&st)) v.push_back(static_cast<double>(*u));
            else if (auto* i = std::get_if<common::JsonNegInt>(&st)) v.push_back(static_cast<double>(i->value));
            else v.push_back(std::get<double>(st));
            return {};
        });
    });
}

JsonReadResult<void> read_bool(JsonTextReader& r, bool& out) {
    auto c = r.peek();
    // The first letter decides: after t or f, parse_value either fails or yields a boolean, so the
    // std::get below cannot meet another type.
    if (!c || (*c != 't' && *c != 'f')) return fail(wrong_type(r, "a boolean"));
    auto v = r.parse_value();
    if (!v) return fail(v.error());
    out = std::get<bool>(v->storage());
    return {};
}

// Reads a record of N fields given as an object or as a positional array.
// `field(i)` reads field i; `finish(seen)` checks what an object left out;
// `short_array(n)` checks an array of n elements.
template <std::size_t N, typename Field, typename Finish, typename Short>
JsonReadResult<void> read_record(JsonTextReader& r, const std::array<std::string_view, N>& keys,
                                 std::string_view type_name, Field&& field, Finish&& finish, Short&& short_array) {
    auto c = r.peek();
    if (!c) return fail(r.error_here("EOF while parsing a value"));
    // Positional form: the element's place is the index passed to field. For ["A", ["ALA"]] that
    // means field(0), field(1) and then short_array(2).
    if (*c == '[') {
        std::size_t count = 0;
        if (auto e = r.enter('['); !e) return e;
        auto n = r.peek();
        if (!n) return fail(r.error_here("EOF while parsing a list"));
        if (*n == ']') {
            r.bump();
        } else {
            for (;;) {
                // Tested before the element is read, so element N + 1 is refused whatever it
                // holds. With the three fields of ChainDef, that is the fourth.
                if (count == N) return fail(r.error_here("trailing characters"));
                if (auto e = field(count); !e) return e;
                ++count;
                auto more = r.next_in(']', "EOF while parsing a list");
                if (!more) return fail(more.error());
                if (!*more) break;
            }
        }
        r.leave();
        return short_array(count);
    }
    if (*c != '{') return fail(wrong_type(r, fmt::format("struct {}", type_name)));
    // Tracks the fields met in object form. An array needs no such record, because its count alone
    // shows which trailing fields are absent.
    std::array<bool, N> seen{};
    if (auto e = r.enter('{'); !e) return e;
    auto n = r.peek();
    if (!n) return fail(r.error_here("EOF while parsing an object"));
    if (*n == '}') {
        r.bump();
    } else {
        for (;;) {
            auto key = r.member_key();
            if (!key) return fail(key.error());
            // N is one past the last valid index and stands for a key that matched nothing.
            std::size_t idx = N;
            for (std::size_t i = 0; i < N; ++i)
                if (keys[i] == *key) idx = i;
            if (idx == N) {
                if (auto e = r.skip_value(); !e) return e;
            } else {
                // Tested before the value is read, and a null value counts as seen too, so a
                // second `phi` is refused even if both are null.
                if (seen[idx]) return fail(r.error_here(fmt::format("duplicate field `{}`", *key)));
                if (auto e = field(idx); !e) return e;
                seen[idx] = true;
            }
            auto more = r.next_in('}', "EOF while parsing an object");
            if (!more) return fail(more.error());
            if (!*more) break;
        }
    }
    r.leave();
    // Runs after the closing brace, so an error about a missing field carries the position just
    // past the object.
    return finish(seen);
}

JsonReadResult<ChainDef> read_chain_def(JsonTextReader& r) {
    // The order is part of the format: it gives the place of each field in positional form and
    // must agree with the case numbers in the switch below.
    static constexpr std::array<std::string_view, 3> kKeys{"id", "residues", "preset"};
    ChainDef d;
    auto field = [&](std::size_t i) -> JsonReadResult<void> {
        switch (i) {
            case 0: {
                auto s = read_string(r);
                if (!s) return fail(s.error());
                d.id = std::move(*s);
                return {};
            }
            case 1: return read_string_list(r, d.residues);
            default: return read_opt_string(r, d.preset);
        }
    };
    // Checks `id` before `residues`, so an empty object is reported as lacking `id`. A missing
    // preset is accepted and stays unset.
    auto finish = [&](const std::array<bool, 3>& seen) -> JsonReadResult<void> {
        if (!seen[0]) return fail(r.error_here("missing field `id`"));
        if (!seen[1]) return fail(r.error_here("missing field `residues`"));
        return {};
    };
    auto short_array = [&](std::size_t n) -> JsonReadResult<void> {
        // Only the last field may be left out: ["B", ["ALA", "GLY"]] passes with no preset, while
        // ["A"] fails with length 1.
        if (n < 2) return fail(r.error_here(fmt::format("invalid length {}, expected struct ChainDef with 3 elements", n)));
        return {};
    };
    if (auto e = read_record(r, kKeys, "ChainDef", field, finish, short_array); !e) return fail(e.error());
    return d;
}

JsonReadResult<BuildSpec> read_build_spec(JsonTextReader& r) {
    // As with ChainDef, the positions here, the case numbers below and the array size must change
    // together. A field inserted in the middle would shift the meaning of existing positional
    // documents, while one added at the end would not.
    static constexpr std::array<std::string_view, 11> kKeys{"residues", "chains", "preset", "phi", "psi", "omega",
                                                            "oxt", "detect_ss", "mutations", "output", "format"};
    BuildSpec b;
    auto field = [&](std::size_t i) -> JsonReadResult<void> {
        switch (i) {
            case 0: return read_string_list(r, b.residues);
            case 1: {
                auto c = r.peek();
                if (!c || *c != '[') return fail(wrong_type(r, "a sequence"));
                b.chains.clear();
                return read_array(r, [&]() -> JsonReadResult<void> {
                    // Each entry picks its own form, so one list may mix object and positional
                    // chains.
                    auto d = read_chain_def(r);
                    if (!d) return fail(d.error());
                    b.chains.push_back(std::move(*d));
                    return {};
                });
            }
            case 2: return read_opt_string(r, b.preset);
            case 3: return read_opt_angles(r, b.phi);
            case 4: return read_opt_angles(r, b.psi);
            case 5: return read_opt_angles(r, b.omega);
            case 6: return read_bool(r, b.oxt);
            case 7: return read_bool(r, b.detect_ss);
            case 8: return read_string_list(r, b.mutations);
            case 9: return read_opt_string(r, b.output);
            default: return read_opt_string(r, b.format);
        }
    };
    // No field is required at this level, so {} and [] both give a default BuildSpec. Whether
    // there is anything to build is not decided here.
    auto none_missing = [](const auto&) -> JsonReadResult<void> { return {}; };
    auto any_length = [](std::size_t) -> JsonReadResult<void> { return {}; };
    if (auto e = read_record(r, kKeys, "BuildSpec", field, none_missing, any_length); !e) return fail(e.error());
    return b;
}

}  // namespace

PepResult<BuildSpec> pep_deserialize_build_spec(std::string_view text) {
    JsonTextReader r(text);
    auto spec = read_build_spec(r);
    if (!spec) return pep_fail(spec.error().to_string());
    // One complete value is not enough: finish refuses further text after it, so "{} {}" fails
    // although its first object is valid.
    if (auto e = r.finish(); !e) return pep_fail(e.error().to_string());
    return std::move(*spec);
}

PepResult<BuildSpec> pep_read_build_spec(const std::string& path) {
    // The file type is checked before opening, because opening a named pipe with no writer would
    // block. stat follows symbolic links, so a link to a regular file is accepted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pep_fail(fmt::format("failed to read '{}': {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return pep_fail(fmt::format("failed to read '{}': not a regular file", path));
    auto bytes = kelm::structure::read_file_bytes(path);
    if (!bytes) return pep_fail(fmt::format("failed to read '{}': {}", path, bytes.error().message()));
    // A valid prefix shorter than the file means a bad byte somewhere. This is reported as a read
    // failure, apart from the JSON errors below.
    if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
        return pep_fail(fmt::format("failed to read '{}': stream did not contain valid UTF-8", path));
    auto spec = pep_deserialize_build_spec(*bytes);
    // The parser knows only the text, so the path is added here, in front of its message and
    // position.
    if (!spec) return pep_fail(fmt::format("invalid JSON in '{}': {}", path, spec.error()));
    return spec;
}

}  // namespace kelm::pep
