/*
 * Builds JSON Schema documents from the specs that describe JSON types. type_schema maps a type to
 * a schema; named types go through reference, which stores the body in defs_ and hands back a
 * `$ref`, and the bodies call type_schema again for their members. root_document comes last: it
 * moves the gathered definitions into the document and empties defs_, but leaves registry_ alone,
 * so a type keeps its definition name in a later document. The free functions rewrite schemas that
 * are already built.
 */
#include "kelm/common/json_schema.hpp"
#include "kelm/common/json_access.hpp"

#include <algorithm>

namespace kelm::common {

namespace {

// Gives the first match, or null when the key is absent. The pointer refers into the object, so
// don't hold it across an insertion or removal.
JsonValue* find_member(JsonObject& o, std::string_view key) {
  for (auto& m : o)
    if (m.first == key) return &m.second;
  return nullptr;
}

JsonValue null_schema() { return json_obj({{"type", JsonValue("null")}}); }

JsonValue unsigned_schema(double minimum, std::string_view format) {
  return json_obj({{"format", JsonValue(std::string(format))},
                   {"minimum", JsonValue(minimum)},
                   {"type", JsonValue("integer")}});
}

// A record value with every key: absent optional members become null, at
// every depth of nested records.
void fill_absent_members(const JsonRecordSpec& spec, JsonValue& v) {
  auto* o = std::get_if<JsonObject>(&v.storage());
  if (!o) return;
  for (const auto& f : spec.fields) {
    JsonValue* m = find_member(*o, f.key);
    if (!m) {
      // Only Optional members are filled in; an absent member of any other presence stays absent.
      if (f.presence == JsonPresence::Optional)
        o->emplace_back(std::string(f.key), JsonValue(nullptr));
    } else if (f.type->kind == JsonKind::Record) {
      // A nested value that is not an object, such as null, is left as it is by the check at the
      // top. Records inside lists or maps are not visited.
      fill_absent_members(*f.type->record, *m);
    }
  }
}

}  // namespace

// Widens a schema to admit null as well. `{"type": "string"}` becomes `{"type": ["string",
// "null"]}`, true already admits null, and false turns into the null schema.
JsonValue json_schema_optional(JsonValue schema) {
  if (const bool* b = std::get_if<bool>(&schema.storage()))
    return *b ? JsonValue(true) : null_schema();
  auto* o = std::get_if<JsonObject>(&schema.storage());
  if (!o) return schema;
  if (JsonValue* t = find_member(*o, "type")) {
    if (const auto* s = std::get_if<std::string>(&t->storage())) {
      if (*s != "null") *t = JsonValue(JsonArray{JsonValue(*s), JsonValue("null")});
    } else if (auto* a = std::get_if<JsonArray>(&t->storage())) {
      // The search keeps a second "null" out of a list that already has one.
      if (std::find(a->begin(), a->end(), JsonValue("null")) == a->end()) a->emplace_back("null");
    }
    return schema;
  }
  // A schema without "type", such as a `$ref`, cannot be widened in place, so it becomes the first
  // of two alternatives.
  return json_obj({{"anyOf", JsonValue(JsonArray{std::move(schema), null_schema()})}});
}

// Containers recurse inline, while records, enums, unions and tagged types go through reference.
// That is what lets a type that contains itself come to an end.
JsonValue JsonSchemaGenerator::type_schema(const JsonType& t) {
  switch (t.kind) {
    case JsonKind::String:
      return json_obj({{"type", JsonValue("string")}});
    case JsonKind::Bool:
      return json_obj({{"type", JsonValue("boolean")}});
    case JsonKind::U64:
      return unsigned_schema(0.0, "uint64");
    case JsonKind::NonZeroU64:
      return unsigned_schema(1.0, "uint64");
    case JsonKind::U8:
      return unsigned_schema(0.0, "uint8");
    case JsonKind::U32:
      return unsigned_schema(0.0, "uint32");
    case JsonKind::Usize:
      return unsigned_schema(0.0, "uint");
    case JsonKind::U128:
      return unsigned_schema(0.0, "uint128");
    case JsonKind::I32:
      return json_obj({{"format", JsonValue("int32")}, {"type", JsonValue("integer")}});
    case JsonKind::I64:
      return json_obj({{"format", JsonValue("int64")}, {"type", JsonValue("integer")}});
    case JsonKind::Isize:
      return json_obj({{"format", JsonValue("int")}, {"type", JsonValue("integer")}});
    case JsonKind::F32:
      return json_obj({{"format", JsonValue("float")}, {"type", JsonValue("number")}});
    case JsonKind::Fixed:
      // A second type makes this a pair: "items" is then an array of two schemas matched by
      // position, and both length bounds are 2.
      if (t.second) {
        JsonValue first = type_schema(*t.item);
        JsonValue second = type_schema(*t.second);
        return json_obj({{"items", JsonValue(JsonArray{std::move(first), std::move(second)})},
                         {"maxItems", JsonValue(std::uint64_t{2})},
                         {"minItems", JsonValue(std::uint64_t{2})},
                         {"type", JsonValue("array")}});
      }
      // One schema covers all the elements; a length of 3 sets both bounds to 3.
      return json_obj({{"items", type_schema(*t.item)},
                       {"maxItems", JsonValue(std::uint64_t{t.length})},
                       {"minItems", JsonValue(std::uint64_t{t.length})},
                       {"type", JsonValue("array")}});
    case JsonKind::F64:
      return json_obj({{"format", JsonValue("double")}, {"type", JsonValue("number")}});
    case JsonKind::Any:
      return JsonValue(true);
    case JsonKind::Object:
      return json_obj({{"additionalProperties", JsonValue(true)}, {"type", JsonValue("object")}});
    case JsonKind::List: {
      JsonValue items = type_schema(*t.item);
      return json_obj({{"items", std::move(items)}, {"type", JsonValue("array")}});
    }
    case JsonKind::Map: {
      JsonValue values = type_schema(*t.item);
      return json_obj({{"additionalProperties", std::move(values)}, {"type", JsonValue("object")}});
    }
    case JsonKind::Record:
      return reference(t.record, t.record->name, &JsonSchemaGenerator::record_body_id);
    case JsonKind::Enum:
      return reference(t.enumeration, t.enumeration->name, &JsonSchemaGenerator::enum_body_id);
    case JsonKind::Union:
      return reference(t.union_type, t.union_type->name, &JsonSchemaGenerator::union_body_id);
    case JsonKind::Tagged:
      return reference(t.tagged, t.tagged->name, &JsonSchemaGenerator::tagged_body_id);
  }
  return JsonValue(true);
}

// The order matters when the optional step wraps the schema in `anyOf`: minimum and description,
// set before it, stay inside the first alternative, while the default, set after it, lands on the
// outer object.
JsonValue JsonSchemaGenerator::field_schema(const JsonFieldSpec& f) {
  JsonValue s = type_schema(*f.type);
  // Zero means the field has no minimum of its own, so an unsigned type keeps the one from
  // type_schema.
  if (f.schema_minimum > 0)
    if (auto* o = std::get_if<JsonObject>(&s.storage()))
      json_set_member(*o, "minimum", JsonValue(static_cast<double>(f.schema_minimum)));
  if (!f.description.empty()) {
    // A boolean schema has no members, so a field of kind Any loses its description here.
    if (auto* o = std::get_if<JsonObject>(&s.storage()))
      json_set_member(*o, "description", JsonValue(std::string(f.description)));
  }
  // Leaves before the null widening and the default, so a field marked Always gets neither, even
  // if its presence is Optional.
  if (f.schema_required == JsonSchemaRequired::Always) return s;
  if (f.presence == JsonPresence::Optional) {
    s = json_schema_optional(std::move(s));
    if (settings_.optional_default_null && f.schema_default) {
      // A default needs an object to sit in, so true becomes `{}` and false becomes `{"not": {}}`,
      // which accept the same values. Without this the std::get below would throw.
      if (const bool* b = std::get_if<bool>(&s.storage()))
        s = *b ? json_obj({}) : json_obj({{"not", json_obj({})}});
      json_set_member(std::get<JsonObject>(s.storage()), "default", JsonValue(nullptr));
    }
    return s;
  }
  if (f.presence == JsonPresence::Defaulted && f.schema_default && f.default_value) {
    if (const bool* b = std::get_if<bool>(&s.storage()))
      s = *b ? json_obj({}) : json_obj({{"not", json_obj({})}});
    JsonValue d = json_field_default_value(f);
    if (settings_.record_defaults_in_full && f.type->kind == JsonKind::Record) {
      fill_absent_members(*f.type->record, d);
      // Filled-in members were appended at the end, so the order has to be restored.
      d = json_sorted(d);
    }
    json_set_member(std::get<JsonObject>(s.storage()), "default", std::move(d));
  }
  return s;
}

JsonValue JsonSchemaGenerator::record_body(const JsonRecordSpec& spec) {
  JsonObject props;
  JsonArray required;
  for (const auto& f : spec.fields) {
    // A field kept out of the schema is also kept out of "required".
    if (!f.in_schema) continue;
    props.emplace_back(std::string(f.key), field_schema(f));
    // ByPresence lists just the Required fields; otherwise Always lists the field whatever its
    // presence, and any other setting leaves it out.
    const bool listed = f.schema_required == JsonSchemaRequired::ByPresence
                            ? f.presence == JsonPresence::Required
                            : f.schema_required == JsonSchemaRequired::Always;
    if (listed) required.emplace_back(std::string(f.key));
  }
  // Sorting makes the output independent of the order in which fields are declared.
  std::sort(props.begin(), props.end(),
            [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  std::sort(required.begin(), required.end(), [](const JsonValue& a, const JsonValue& b) {
    return std::get<std::string>(a.storage()) < std::get<std::string>(b.storage());
  });
  JsonObject out;
  // A policy other than Reject or Keep writes no "additionalProperties" at all.
  if (spec.policy == JsonKeyPolicy::Reject)
    out.emplace_back("additionalProperties", JsonValue(false));
  if (spec.policy == JsonKeyPolicy::Keep) out.emplace_back("additionalProperties", JsonValue(true));
  out.emplace_back("properties", JsonValue(std::move(props)));
  // An empty list is left out, so tagged_body has to cope with a body that has no "required".
  if (!required.empty()) out.emplace_back("required", JsonValue(std::move(required)));
  out.emplace_back("type", JsonValue("object"));
  return JsonValue(std::move(out));
}

JsonValue JsonSchemaGenerator::enum_body(const JsonEnumSpec& spec) {
  JsonArray names;
  for (auto n : spec.names) names.emplace_back(std::string(n));
  return json_obj({{"enum", JsonValue(std::move(names))}, {"type", JsonValue("string")}});
}

JsonValue JsonSchemaGenerator::union_body(const JsonUnionSpec& spec) {
  JsonArray alts;
  for (const JsonType* t : spec.alternatives) alts.push_back(type_schema(*t));
  return json_obj({{"anyOf", JsonValue(std::move(alts))}});
}

// One alternative per variant: the tag fixed to its name, beside the
// variant's own members.
JsonValue JsonSchemaGenerator::tagged_body(const JsonTaggedSpec& spec) {
  JsonArray alts;
  for (const auto& var : spec.variants) {
    // record_body is called directly, so the variant's members are written inline and the variant
    // gets no definition of its own.
    JsonValue alt = var.body
                        ? record_body(*var.body)
                        : json_obj({{"properties", json_obj({})}, {"type", JsonValue("object")}});
    auto& o = std::get<JsonObject>(alt.storage());
    // The dereference relies on both branches above writing "properties".
    auto& props = std::get<JsonObject>(find_member(o, "properties")->storage());
    props.emplace_back(std::string(spec.tag_key),
                       json_obj({{"enum", JsonValue(JsonArray{JsonValue(std::string(var.name))})},
                                 {"type", JsonValue("string")}}));
    JsonValue* req = find_member(o, "required");
    if (!req) {
      json_set_member(o, "required", JsonValue(JsonArray{}));
      // Looked up again because setting the member gives no pointer to it.
      req = find_member(o, "required");
    }
    auto& names = std::get<JsonArray>(req->storage());
    names.emplace_back(std::string(spec.tag_key));
    // The tag was appended to a sorted list: `id`, `zone` plus a tag `kind` must end as `id`,
    // `kind`, `zone`.
    std::sort(names.begin(), names.end(), [](const JsonValue& a, const JsonValue& b) {
      return std::get<std::string>(a.storage()) < std::get<std::string>(b.storage());
    });
    alts.push_back(json_sorted(alt));
  }
  return json_obj({{"oneOf", JsonValue(std::move(alts))}});
}

// The spec's address identifies the type and is also handed to body as an untyped pointer, so
// callers must pass the body function that matches the spec.
JsonValue JsonSchemaGenerator::reference(const void* id, std::string_view name,
                                         JsonValue (JsonSchemaGenerator::*body)(const void*)) {
  std::string def;
  if (auto it = registry_.find(id); it != registry_.end()) {
    def = it->second;
  } else {
    def = std::string(name);
    // Different specs may share a name: the first `Item` keeps it, the next becomes `Item2`, then
    // `Item3`.
    for (int n = 2; names_in_use_.contains(def); ++n) def = std::string(name) + std::to_string(n);
    names_in_use_.insert(def);
    registry_[id] = def;
  }
  // Checked apart from registry_, since after root_document a type can have a name but no body,
  // which is then built again.
  if (!defs_.contains(def)) {
    // A body that refers back to its own type finds this entry and returns a `$ref`; without it
    // the recursion would not end.
    defs_[def] = JsonValue(false);  // placeholder while the body is built
    JsonValue built = (this->*body)(id);
    defs_[def] = std::move(built);
  }
  return json_obj({{"$ref", JsonValue(settings_.ref_prefix + def)}});
}

// Moves a `$ref` that has sibling members into `allOf`, since schema drafts up to 7 ignore
// keywords beside a `$ref`. `{"$ref": R, "description": D}` becomes `{"allOf": [{"$ref": R}],
// "description": D}`; a lone `$ref` stays.
void json_schema_refs_to_all_of(JsonValue& v) {
  if (auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (auto& e : *a) json_schema_refs_to_all_of(e);
    return;
  }
  auto* o = std::get_if<JsonObject>(&v.storage());
  if (!o) return;
  for (auto& m : *o) json_schema_refs_to_all_of(m.second);
  if (o->size() < 2) return;
  auto it =
      std::find_if(o->begin(), o->end(), [](const JsonMember& m) { return m.first == "$ref"; });
  if (it == o->end()) return;
  // The value is moved out first, because the erase ends the use of the iterator.
  JsonValue ref = json_obj({{"$ref", std::move(it->second)}});
  o->erase(it);
  // An existing `allOf` array is extended, so its conditions still apply.
  if (JsonValue* all = find_member(*o, "allOf"); all && all->is_array())
    std::get<JsonArray>(all->storage()).push_back(std::move(ref));
  else
    json_set_member(*o, "allOf", JsonValue(JsonArray{std::move(ref)}));
}

JsonValue JsonSchemaGenerator::root_document(std::string_view title, JsonValue root) {
  if (const bool* b = std::get_if<bool>(&root.storage()))
    root = *b ? json_obj({}) : json_obj({{"not", json_obj({})}});
  auto& members = std::get<JsonObject>(root.storage());
  if (!find_member(members, "title")) members.emplace_back("title", JsonValue(std::string(title)));
  // Must follow the title: a root that is a bare `$ref` gains a sibling there and needs wrapping.
  json_schema_refs_to_all_of(root);
  JsonObject defs;
  for (auto& [name, schema] : defs_) {
    json_schema_refs_to_all_of(schema);
    // Empties the stored schema; the clear below then makes reference build the body afresh for
    // the next document.
    defs.emplace_back(name, std::move(schema));
  }
  defs_.clear();
  JsonObject doc;
  doc.emplace_back("$schema", JsonValue(settings_.meta_schema));
  for (auto& m : std::get<JsonObject>(root.storage())) doc.push_back(std::move(m));
  // An empty "definitions" is still written unless the settings ask to omit it.
  if (!defs.empty() || !settings_.omit_empty_definitions)
    doc.emplace_back("definitions", JsonValue(std::move(defs)));
  return json_sorted(JsonValue(std::move(doc)));
}

// Renames "definitions" to defs_key at every depth and redirects the references. With from
// `#/definitions/` and to `#/$defs/`, `#/definitions/Item` becomes `#/$defs/Item`.
void json_schema_move_definitions(JsonValue& v, std::string_view defs_key, std::string_view from,
                                  std::string_view to) {
  if (auto* a = std::get_if<JsonArray>(&v.storage())) {
    for (auto& e : *a) json_schema_move_definitions(e, defs_key, from, to);
    return;
  }
  auto* o = std::get_if<JsonObject>(&v.storage());
  if (!o) return;
  auto it = std::find_if(o->begin(), o->end(),
                         [](const JsonMember& m) { return m.first == "definitions"; });
  if (it != o->end()) {
    JsonValue defs = std::move(it->second);
    o->erase(it);
    // A member already under the new key is dropped, contents included, so that the key does not
    // appear twice.
    std::erase_if(*o, [&](const JsonMember& m) { return m.first == defs_key; });
    o->emplace_back(std::string(defs_key), std::move(defs));
    std::sort(o->begin(), o->end(),
              [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  }
  // Runs after the move, so references inside the moved definitions are rewritten too.
  for (auto& m : *o) {
    if (m.first == "$ref") {
      if (auto* s = std::get_if<std::string>(&m.second.storage());
          s && s->size() >= from.size() && s->starts_with(from))
        *s = std::string(to) + s->substr(from.size());
      continue;
    }
    json_schema_move_definitions(m.second, defs_key, from, to);
  }
}

}  // namespace kelm::common
