// The draft-07 JSON Schema of the topology-graph document, generated from
// field tables: every record and enumeration is one named definition.
#include <algorithm>
#include <functional>
#include <map>

#include "graph_fields.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/common/json_schema.hpp"
#include "kelm/topology/graph.hpp"
#include "kelm/topology/schema.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::topology {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

// Declared first because a Schema takes a Gen and Gen's own method takes a Schema.
struct Gen;
using Schema = std::function<JsonValue(Gen&)>;

// Carries the definitions collected so far through one generation. Schemas are functions of it, so
// that building a field's schema can register the named types it meets.
struct Gen {
  std::map<std::string, JsonValue> defs;  // by name, ascending

  // The reference to a named type, its body built on first use.
  JsonValue ref(const std::string& name, const Schema& body) {
    // The name alone decides: once it is registered, a later body under the same name is never
    // run. Records and enumerations share this map, so their names must not collide.
    if (!defs.count(name)) {
      // Entered before the body runs, so that a type that refers to itself would find its name
      // taken and get a reference instead of recursing without end.
      defs[name] = JsonValue(false);  // placeholder while the body is built
      JsonValue b = body(*this);
      defs[name] = std::move(b);
    }
    return JsonValue(JsonObject{{"$ref", "#/definitions/" + name}});
  }
};

using kelm::common::json_obj;
JsonValue type(const char* t) { return json_obj({{"type", t}}); }

Schema uint_ = [](Gen&) {
  return json_obj({{"format", "uint"}, {"minimum", JsonValue(0.0)}, {"type", "integer"}});
};
// The upper bound shows only in the format name; no "maximum" is written.
Schema uint8_ = [](Gen&) {
  return json_obj({{"format", "uint8"}, {"minimum", JsonValue(0.0)}, {"type", "integer"}});
};
Schema int32_ = [](Gen&) { return json_obj({{"format", "int32"}, {"type", "integer"}}); };
Schema float_ = [](Gen&) { return json_obj({{"format", "float"}, {"type", "number"}}); };
Schema bool_ = [](Gen&) { return type("boolean"); };
Schema string_ = [](Gen&) { return type("string"); };
// In draft-07 the schema `true` accepts every value.
Schema any_ = [](Gen&) { return JsonValue(true); };

// The item is captured by value, since the returned function outlives this call.
Schema list(Schema item) {
  return [item](Gen& g) { return json_obj({{"items", item(g)}, {"type", "array"}}); };
}
Schema fixed(int n) {
  return [n](Gen& g) {
    return json_obj({{"items", float_(g)},
                     {"maxItems", JsonValue(n)},
                     {"minItems", JsonValue(n)},
                     {"type", "array"}});
  };
}
// Admits null (the shared optional form).
Schema optional(Schema inner) {
  return [inner](Gen& g) { return kelm::common::json_schema_optional(inner(g)); };
}

// `optional` and `default_value` both keep a field out of "required"; neither changes whether null
// is accepted, which is part of the schema itself.
struct FieldDef {
  const char* name;
  Schema schema;
  bool optional = false;                     // absent is allowed without a default
  std::optional<JsonValue> default_value{};  // carried under "default"
};

JsonValue record_body(Gen& g, const std::vector<FieldDef>& fields) {
  JsonObject props;
  JsonArray required;
  for (const auto& f : fields) {
    JsonValue s = f.schema(g);
    if (f.default_value) {
      // A boolean schema has no room for a "default", so `true` is replaced by the equivalent
      // empty object. The graph's `metadata` takes this path and ends as {"default": null}. Any
      // other schema must already be an object here, or `std::get` throws.
      if (std::holds_alternative<bool>(s.storage())) s = json_obj({});
      std::get<JsonObject>(s.storage()).emplace_back("default", *f.default_value);
    }
    props.emplace_back(f.name, std::move(s));
    if (!f.optional && !f.default_value) required.emplace_back(f.name);
  }
  // "required" is an array, so its order is content and not key order. Residue's resid, resname,
  // atom_indices become atom_indices, resid, resname.
  std::sort(required.begin(), required.end(), [](const JsonValue& a, const JsonValue& b) {
    return std::get<std::string>(a.storage()) < std::get<std::string>(b.storage());
  });
  JsonObject o{{"properties", JsonValue(std::move(props))}};
  if (!required.empty()) o.emplace_back("required", JsonValue(std::move(required)));
  o.emplace_back("type", "object");
  return JsonValue(std::move(o));
}

// Takes the function that makes the field list, not the list, so the fields of a record are built
// only when its definition is first needed.
Schema named(const char* name, std::vector<FieldDef> (*fields)()) {
  return [name, fields](Gen& g) {
    return g.ref(name, [fields](Gen& gg) { return record_body(gg, fields()); });
  };
}

// Registers two definitions per enumeration: one under "Known" plus the name with the listed
// spellings, and one that accepts either those or any string. An unlisted spelling therefore still
// validates, while the known ones stay documented.
template <typename E>
Schema open_enum() {
  return [](Gen& g) {
    const std::string name(E::Tag::type);
    return g.ref(name, [name](Gen& gg) {
      JsonValue known = gg.ref("Known" + name, [](Gen&) {
        JsonArray names;
        for (auto n : E::Tag::names) names.emplace_back(n);
        return json_obj({{"enum", JsonValue(std::move(names))}, {"type", "string"}});
      });
      return json_obj({{"anyOf", JsonValue(JsonArray{std::move(known), type("string")})}});
    });
  };
}

using namespace fields;

// Tag-dispatched so that a kind's overload is found from inside another's.
struct ToSchema {};

// Declared ahead since the Rec overload below points to it, and its body calls the overloads in
// turn.
template <typename R>
std::vector<FieldDef> record_fields();

Schema schema_of(ToSchema, Str) { return string_; }
Schema schema_of(ToSchema, U64) { return uint_; }
Schema schema_of(ToSchema, U8) { return uint8_; }
Schema schema_of(ToSchema, I32) { return int32_; }
Schema schema_of(ToSchema, F32) { return float_; }
Schema schema_of(ToSchema, Bool) { return bool_; }
Schema schema_of(ToSchema, Any) { return any_; }
template <typename E>
Schema schema_of(ToSchema, Enum<E>) {
  return open_enum<E>();
}
template <std::size_t N>
Schema schema_of(ToSchema, Floats<N>) {
  return fixed(N);
}
template <typename K>
Schema schema_of(ToSchema t, Opt<K>) {
  return optional(schema_of(t, K{}));
}
template <typename K>
Schema schema_of(ToSchema t, List<K>) {
  return list(schema_of(t, K{}));
}
template <typename R>
Schema schema_of(ToSchema, Rec<R>) {
  // `data()` serves as a C string because the table's name is a stringised literal.
  return named(Table<R>::name.data(), record_fields<R>);
}

template <typename R>
std::vector<FieldDef> record_fields() {
  std::vector<FieldDef> out;
  for_each_field<R>([&](const auto& f) {
    // The schema only depends on key, kind and presence here; the reader's alias is left out.
    FieldDef d{f.key.data(), schema_of(ToSchema{}, f.kind)};
    d.optional = f.presence == Presence::Optional;
    // The presence is tested first, as the other rows hold a null function pointer.
    if (f.presence == Presence::Default) d.default_value = f.fallback();
    out.push_back(std::move(d));
  });
  return out;
}

}  // namespace

JsonValue topo_topology_graph_schema() {
  Gen g;
  // Builds the root directly and not through `ref`, so the graph's fields sit at the top level and
  // it gets no definition of its own. This call also fills `g.defs`, so it must come before they
  // are copied out.
  JsonValue body = record_body(g, record_fields<TopologyGraph>());
  JsonObject root{{"$schema", "http://json-schema.org/draft-07/schema#"}};
  for (auto& m : std::get<JsonObject>(body.storage())) root.push_back(std::move(m));
  root.emplace_back("title", "TopologyGraph");
  JsonObject defs;
  // The 23 nested records give one definition each and the 9 enumerations two, which makes 23 + 18
  // = 41.
  for (auto& [name, d] : g.defs) defs.emplace_back(name, std::move(d));
  root.emplace_back("definitions", JsonValue(std::move(defs)));
  JsonValue out(std::move(root));
  // Draft-07 ignores keywords that stand beside "$ref", and fields such as `overlap_metric` have a
  // "default" next to one. The pass takes the whole tree, so the definitions have to be in place
  // by now.
  kelm::common::json_schema_refs_to_all_of(out);
  // Sorting comes last, because the steps above append keys such as "default" and "definitions"
  // out of order.
  out = kelm::common::json_sorted(out);
  return out;
}

}  // namespace kelm::topology
