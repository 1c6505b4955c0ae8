// The canonical compact JSON text of a packing configuration.
#include <cmath>

#include "kelm/common/json.hpp"
#include "kelm/pack/config.hpp"
#include "pack_internal.hpp"

namespace kelm::pack {

namespace {

using kelm::common::format_f32_shortest_banded;

// Appends one record at a time; remembers the first non-finite float.
struct Writer {
  // Refers to the caller's string, so text appended straight to that string and text added through
  // the Writer land in one sequence.
  std::string& out;
  std::string bad{};  // key path of the first non-finite float
  // Prefix for error paths, empty at top level and otherwise ending in a dot, such as "box." or
  // "structures[2].". It never reaches the JSON text; num joins it to the key when a float is not
  // finite.
  std::string where{};
  // True just after an opening brace, when the next key must go without a comma. One flag serves
  // every nesting level because close sets it to false for the enclosing object.
  bool first = true;

  // Goes through the shared JSON writer rather than adding quotes here, so keys and string values
  // get the same treatment.
  void str(std::string_view s) {
    out += kelm::common::json_write_compact(kelm::common::JsonValue(s));
  }
  void key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    str(k);
    out += ':';
  }
  void open() {
    out += '{';
    first = true;
  }
  void close() {
    out += '}';
    // The object just closed is itself a value in its parent, so the next key there needs a comma,
    // even if this object was empty.
    first = false;
  }
  // JSON has no form for NaN or infinity. A bad value is written as null so that writing can run
  // on without an error check at each call; pack_config_to_json looks at bad once at the end and
  // then drops the text.
  void num(float v, std::string_view k) {
    if (!std::isfinite(v)) {
      // Only the first failure is kept. With where "box." and key "size" the path is "box.size";
      // vec passes the same key for each component, so the path does not say which one failed.
      if (bad.empty()) bad = where + std::string(k);
      out += "null";
      return;
    }
    out += format_f32_shortest_banded(v);
  }
  template <std::size_t N>
  void vec(const std::array<float, N>& v, std::string_view k) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ',';
      num(v[i], k);
    }
    out += ']';
  }

  void f(std::string_view k, float v) { key(k), num(v, k); }
  // An absent optional still writes its key, with null as the value. The other optional overloads
  // do the same, so the set of keys does not depend on which settings are present.
  void f(std::string_view k, const std::optional<float>& v) {
    key(k);
    v ? num(*v, k) : void(out += "null");
  }
  void u(std::string_view k, std::uint64_t v) { key(k), out += std::to_string(v); }
  void u(std::string_view k, const std::optional<std::uint64_t>& v) {
    key(k);
    out += v ? std::to_string(*v) : "null";
  }
  void i(std::string_view k, const std::optional<std::int32_t>& v) {
    key(k);
    out += v ? std::to_string(*v) : "null";
  }
  void b(std::string_view k, bool v) { key(k), out += v ? "true" : "false"; }
  void s(std::string_view k, const std::string& v) { key(k), str(v); }
  // With both overloads of s in place, a bare string literal would convert equally well to
  // std::string and to the optional, which is ambiguous. That is why callers wrap literals in
  // std::string.
  void s(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    v ? str(*v) : void(out += "null");
  }
  void v3(std::string_view k, const Vec3f& v) { key(k), vec(v, k); }
  void v3(std::string_view k, const std::optional<Vec3f>& v) {
    key(k);
    v ? vec(*v, k) : void(out += "null");
  }
  // Absent and empty stay distinct: no value gives null, while an empty vector gives [].
  void rows(std::string_view k, const std::optional<std::vector<Vec3f>>& v) {
    key(k);
    if (!v) {
      out += "null";
      return;
    }
    out += '[';
    for (std::size_t n = 0; n < v->size(); ++n) {
      if (n) out += ',';
      vec((*v)[n], k);
    }
    out += ']';
  }
  void uints(std::string_view k, const std::vector<std::uint64_t>& v) {
    key(k);
    out += '[';
    for (std::size_t n = 0; n < v.size(); ++n) {
      if (n) out += ',';
      out += std::to_string(v[n]);
    }
    out += ']';
  }
  // Writes an array whose elements are produced by the callback, which must append exactly one
  // JSON value per call. The commas between elements are added here, not by key.
  template <typename T, typename F>
  void list(std::string_view k, const std::vector<T>& v, F each) {
    key(k);
    out += '[';
    // Saved so that nested lists can extend the path and put it back. Inside structures[1],
    // element 0 of "constraints" gets the prefix "structures[1].constraints[0].", and a bad radius
    // there is reported as "structures[1].constraints[0].radius".
    const std::string outer = where;
    for (std::size_t n = 0; n < v.size(); ++n) {
      if (n) out += ',';
      where = outer;
      where.append(k);
      where += '[';
      where += std::to_string(n);
      where += "].";
      each(v[n]);
    }
    where = outer;
    out += ']';
    first = false;
  }
};

using detail::kModes;

void write_constraint(Writer& w, const ConstraintSpec& c) {
  w.open();
  // The enum value is used directly as an index into kModes, so the order of that table must match
  // the order of the enumerators.
  w.s("mode", std::string(kModes[static_cast<std::size_t>(c.mode)]));
  // The shape name and its parameters share one flat object with the mode; "shape" tells a reader
  // which parameter keys follow.
  std::visit(
      [&](const auto& sh) {
        using S = std::decay_t<decltype(sh)>;
        if constexpr (std::is_same_v<S, ShapeSpec::Box>) {
          w.s("shape", std::string("box")), w.v3("min", sh.min), w.v3("max", sh.max);
        } else if constexpr (std::is_same_v<S, ShapeSpec::Cube>) {
          w.s("shape", std::string("cube")), w.v3("center", sh.center), w.f("side", sh.side);
        } else if constexpr (std::is_same_v<S, ShapeSpec::Sphere>) {
          w.s("shape", std::string("sphere")), w.v3("center", sh.center), w.f("radius", sh.radius);
        } else if constexpr (std::is_same_v<S, ShapeSpec::Ellipsoid>) {
          w.s("shape", std::string("ellipsoid")), w.v3("center", sh.center),
              w.v3("radii", sh.radii);
        } else if constexpr (std::is_same_v<S, ShapeSpec::Cylinder>) {
          w.s("shape", std::string("cylinder")), w.v3("base", sh.base), w.v3("axis", sh.axis);
          w.f("radius", sh.radius), w.f("height", sh.height);
        } else if constexpr (std::is_same_v<S, ShapeSpec::Plane>) {
          w.s("shape", std::string("plane")), w.v3("point", sh.point), w.v3("normal", sh.normal);
        } else {
          // This last branch takes whatever alternative is left. A shape added to the variant
          // needs its own branch above, or it will land here and either fail to compile or be
          // labelled xygauss.
          w.s("shape", std::string("xygauss"));
          // Calls key and vec directly because vec accepts an array of any length, while v3 takes
          // only Vec3f.
          w.key("center"), w.vec(sh.center, "center");
          w.key("sigma"), w.vec(sh.sigma, "sigma");
          w.f("z0", sh.z0), w.f("amplitude", sh.amplitude);
        }
      },
      c.shape.value);
  w.close();
}

void write_override(Writer& w, const AtomOverride& o) {
  w.open();
  w.uints("indices", o.indices);
  w.f("radius", o.radius), w.f("fscale", o.fscale);
  w.f("short_radius", o.short_radius), w.f("short_radius_scale", o.short_radius_scale);
  w.close();
}

// The constraint is nested as an object under its own key, so write_constraint can be shared with
// the structure's own constraint list.
void write_atom_constraint(Writer& w, const AtomConstraintSpec& a) {
  w.open();
  w.uints("indices", a.indices);
  w.key("constraint");
  write_constraint(w, a.constraint);
  w.close();
}

// The order of these calls is the order of keys in the text. Moving a call changes the output for
// the same configuration, which matters to anything that compares or hashes the text.
void write_structure(Writer& w, const StructureSpec& s) {
  w.open();
  w.s("path", s.path), w.u("count", s.count), w.s("name", s.name), w.s("topology", s.topology);
  w.s("restart_from", s.restart_from), w.s("restart_to", s.restart_to),
      w.rows("fixed_eulers", s.fixed_eulers);
  w.s("chain", s.chain), w.b("changechains", s.changechains), w.s("segid", s.segid),
      w.b("connect", s.connect);
  w.s("format", s.format), w.b("rotate", s.rotate), w.b("fixed", s.fixed),
      w.rows("positions", s.positions);
  w.v3("translate", s.translate), w.b("center", s.center), w.f("min_distance", s.min_distance);
  w.i("resnumbers", s.resnumbers), w.u("maxmove", s.maxmove), w.u("nloop", s.nloop),
      w.u("nloop0", s.nloop0);
  w.list("constraints", s.constraints, [&](const ConstraintSpec& c) { write_constraint(w, c); });
  w.f("radius", s.radius), w.f("fscale", s.fscale), w.f("short_radius", s.short_radius);
  w.f("short_radius_scale", s.short_radius_scale);
  w.list("atom_overrides", s.atom_overrides, [&](const AtomOverride& o) { write_override(w, o); });
  w.list("atom_constraints", s.atom_constraints,
         [&](const AtomConstraintSpec& a) { write_atom_constraint(w, a); });
  // Written by hand since the value is an optional holding three rows of fixed count, which rows
  // does not accept. The result is null or an array of three arrays.
  w.key("rot_bounds");
  if (!s.rot_bounds) {
    w.out += "null";
  } else {
    w.out += '[';
    for (std::size_t n = 0; n < 3; ++n) {
      if (n) w.out += ',';
      w.vec((*s.rot_bounds)[n], "rot_bounds");
    }
    w.out += ']';
  }
  w.close();
}

}  // namespace

// Writes every key in a fixed order and returns the text, or an error naming the first non-finite
// float, for example "box.size is not a finite number".
std::expected<std::string, std::string> pack_config_to_json(const PackConfig& c) {
  std::string out;
  Writer w{out};
  w.open();
  w.key("box");
  // Plain nested objects set the path prefix by hand; only list maintains it by itself. It is
  // cleared after the box, or later top-level keys would be reported under "box.".
  w.where = "box.";
  w.open();
  w.v3("size", c.box.size), w.s("shape", c.box.shape);
  w.close();
  w.where.clear();
  w.list("structures", c.structures, [&](const StructureSpec& s) { write_structure(w, s); });
  w.u("seed", c.seed), w.u("max_attempts", c.max_attempts), w.f("min_distance", c.min_distance);
  w.s("filetype", c.filetype), w.b("add_box_sides", c.add_box_sides),
      w.f("add_box_sides_fix", c.add_box_sides_fix);
  w.b("add_amber_ter", c.add_amber_ter), w.b("amber_ter_preserve", c.amber_ter_preserve);
  w.b("hexadecimal_indices", c.hexadecimal_indices), w.b("ignore_conect", c.ignore_conect);
  w.b("non_standard_conect", c.non_standard_conect), w.b("pbc", c.pbc), w.v3("pbc_min", c.pbc_min);
  w.v3("pbc_max", c.pbc_max), w.u("maxit", c.maxit), w.u("nloop", c.nloop), w.u("nloop0", c.nloop0);
  w.b("avoid_overlap", c.avoid_overlap), w.b("packall", c.packall), w.b("check", c.check);
  w.f("sidemax", c.sidemax), w.f("discale", c.discale), w.f("precision", c.precision),
      w.b("chkgrad", c.chkgrad);
  w.i("iprint1", c.iprint1), w.i("iprint2", c.iprint2), w.u("gencan_maxit", c.gencan_maxit);
  w.f("gencan_step", c.gencan_step), w.b("use_short_tol", c.use_short_tol);
  w.f("short_tol_dist", c.short_tol_dist), w.f("short_tol_scale", c.short_tol_scale),
      w.f("movefrac", c.movefrac);
  w.b("movebadrandom", c.movebadrandom), w.b("disable_movebad", c.disable_movebad),
      w.u("maxmove", c.maxmove);
  w.b("randominitialpoint", c.randominitialpoint), w.f("fbins", c.fbins),
      w.f("writeout", c.writeout);
  w.b("writebad", c.writebad), w.s("restart_from", c.restart_from), w.s("restart_to", c.restart_to);
  w.u("relax_steps", c.relax_steps), w.f("relax_step", c.relax_step), w.s("write_crd", c.write_crd);
  w.key("output");
  if (!c.output) {
    // Appends to the same string that w refers to, right after the key it has just written.
    out += "null";
  } else {
    w.where = "output.";
    w.open();
    w.s("path", c.output->path), w.s("format", c.output->format), w.f("scale", c.output->scale);
    w.close();
  }
  w.close();
  if (!w.bad.empty()) return std::unexpected(w.bad + " is not a finite number");
  return out;
}

}  // namespace kelm::pack
