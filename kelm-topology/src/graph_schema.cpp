// The draft-07 JSON Schema of the topology-graph document, generated from
// field tables: every record and enumeration is one named definition.
#include <algorithm>
#include <functional>
#include <map>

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

struct Gen;
using Schema = std::function<JsonValue(Gen&)>;

struct Gen {
  std::map<std::string, JsonValue> defs;  // by name, ascending

  // The reference to a named type, its body built on first use.
  JsonValue ref(const std::string& name, const Schema& body) {
    if (!defs.count(name)) {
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
Schema uint8_ = [](Gen&) {
  return json_obj({{"format", "uint8"}, {"minimum", JsonValue(0.0)}, {"type", "integer"}});
};
Schema int32_ = [](Gen&) { return json_obj({{"format", "int32"}, {"type", "integer"}}); };
Schema float_ = [](Gen&) { return json_obj({{"format", "float"}, {"type", "number"}}); };
Schema bool_ = [](Gen&) { return type("boolean"); };
Schema string_ = [](Gen&) { return type("string"); };
Schema any_ = [](Gen&) { return JsonValue(true); };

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

struct FieldDef {
  const char* name;
  Schema schema;
  bool optional = false;                   // absent is allowed without a default
  std::optional<JsonValue> default_value;  // carried under "default"
};

JsonValue record_body(Gen& g, const std::vector<FieldDef>& fields) {
  JsonObject props;
  JsonArray required;
  for (const auto& f : fields) {
    JsonValue s = f.schema(g);
    if (f.default_value) {
      if (std::holds_alternative<bool>(s.storage())) s = json_obj({});
      std::get<JsonObject>(s.storage()).emplace_back("default", *f.default_value);
    }
    props.emplace_back(f.name, std::move(s));
    if (!f.optional && !f.default_value) required.emplace_back(f.name);
  }
  std::sort(required.begin(), required.end(), [](const JsonValue& a, const JsonValue& b) {
    return std::get<std::string>(a.storage()) < std::get<std::string>(b.storage());
  });
  JsonObject o{{"properties", JsonValue(std::move(props))}};
  if (!required.empty()) o.emplace_back("required", JsonValue(std::move(required)));
  o.emplace_back("type", "object");
  return JsonValue(std::move(o));
}

Schema named(const char* name, std::vector<FieldDef> (*fields)()) {
  return [name, fields](Gen& g) {
    return g.ref(name, [fields](Gen& gg) { return record_body(gg, fields()); });
  };
}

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

const JsonValue kNull{nullptr};
const JsonValue kEmpty{JsonArray{}};

std::vector<FieldDef> cap_binding() {
  return {{"token", string_},
          {"port", optional(string_), true, kNull},
          {"junction", optional(string_), true, kNull}};
}
Schema cap_binding_ = named("CapBinding", cap_binding);

std::vector<FieldDef> residue_port() {
  return {{"name", string_},
          {"attach_atom", optional(string_), true},
          {"leaving_atoms", list(string_)}};
}
std::vector<FieldDef> residue() {
  auto os = [](const char* n) { return FieldDef{n, optional(string_), true, kNull}; };
  return {{"resid", uint_},
          {"resname", string_},
          os("node_id"),
          os("request_node_id"),
          os("sequence_token"),
          {"token_kind", optional(open_enum<TokenKind>()), true, kNull},
          os("source_token"),
          os("motif_instance_id"),
          os("motif_token"),
          {"branch_depth", optional(uint_), true, kNull},
          os("branch_path"),
          {"atom_indices", list(uint_)},
          {"ports", list(named("ResiduePort", residue_port)), false, kEmpty}};
}
std::vector<FieldDef> atom() {
  return {{"index", uint_},      {"name", string_},           {"element", string_},
          {"resid", int32_},     {"resname", string_},        {"charge_e", float_},
          {"mass", float_},      {"atom_type_index", int32_}, {"amber_atom_type", string_},
          {"lj_class", string_}, {"position", fixed(3)},      {"neighbors", list(uint_)}};
}
std::vector<FieldDef> pair() { return {{"a", uint_}, {"b", uint_}}; }
std::vector<FieldDef> angle() { return {{"a", uint_}, {"b", uint_}, {"c", uint_}}; }
std::vector<FieldDef> torsion() { return {{"a", uint_}, {"b", uint_}, {"c", uint_}, {"d", uint_}}; }
std::vector<FieldDef> exclusion() {
  return {{"atom_index", uint_}, {"excluded_atoms", list(uint_)}};
}
std::vector<FieldDef> inter_residue_bond() {
  return {{"a", uint_}, {"b", uint_}, {"resid_a", int32_}, {"resid_b", int32_}};
}
std::vector<FieldDef> nonbonded_typing() {
  return {{"atom_type_indices", list(int32_)},
          {"amber_atom_types", list(string_)},
          {"lj_classes", list(string_)}};
}
std::vector<FieldDef> branch_point() {
  return {{"atom_index", uint_},
          {"degree", uint_},
          {"resid", optional(int32_), true, kNull},
          {"atom_name", optional(string_), true, kNull}};
}
std::vector<FieldDef> connection_definition() {
  return {{"edge_id", optional(string_), true, kNull},
          {"parent_resid", uint_},
          {"child_resid", uint_},
          {"parent_port", string_},
          {"child_port", string_},
          {"parent_junction", string_},
          {"child_junction", string_},
          {"parent_attach_atom", string_},
          {"child_attach_atom", string_},
          {"parent_leaving_atoms", list(string_)},
          {"child_leaving_atoms", list(string_)},
          {"bond_order", uint8_}};
}
std::vector<FieldDef> termini_request() { return {{"head", string_}, {"tail", string_}}; }
std::vector<FieldDef> build_plan() {
  return {{"target_mode", open_enum<TargetMode>()},
          {"realization_mode", open_enum<RealizationMode>()},
          {"resolved_sequence", list(string_)},
          {"request_root_node_id", optional(string_), true, kNull},
          {"expanded_root_node_id", optional(string_), true, kNull},
          {"root_token", optional(string_), true, kNull},
          {"arm_count", optional(uint_), true, kNull},
          {"max_branch_depth", optional(uint_), true, kNull},
          {"graph_has_cycle", optional(bool_), true, kNull},
          {"requested_termini", named("TerminiRequest", termini_request)}};
}
// The port fields that open ports, port policies and applied caps share.
std::vector<FieldDef> port_head() {
  return {{"node_id", string_},
          {"request_node_id", optional(string_), true, kNull},
          {"resid", uint_},
          {"port_name", string_},
          {"junction", string_}};
}
std::vector<FieldDef> open_port() {
  auto f = port_head();
  f.push_back({"port_class", optional(string_), true, kNull});
  return f;
}
std::vector<FieldDef> port_policy() {
  auto f = open_port();
  f.push_back({"default_cap", optional(cap_binding_), true, kNull});
  f.push_back({"allowed_caps", list(cap_binding_), false, kEmpty});
  return f;
}
std::vector<FieldDef> applied_cap() {
  auto f = port_head();
  f.push_back({"cap", cap_binding_});
  f.push_back({"application_source", string_});
  f.push_back({"cap_node_id", string_});
  f.push_back({"cap_resid", uint_});
  return f;
}
std::vector<FieldDef> motif_port_binding() {
  return {{"port_name", string_}, {"node_id", string_}, {"junction", string_}};
}
std::vector<FieldDef> motif_instance() {
  return {{"motif_instance_id", string_},
          {"motif_token", string_},
          {"request_node_id", string_},
          {"expanded_node_ids", list(string_)},
          {"expanded_resids", list(uint_)},
          {"exposed_ports", list(named("MotifPortBinding", motif_port_binding))}};
}
std::vector<FieldDef> cycle_record() {
  return {{"cycle_id", string_},
          {"node_ids", list(string_)},
          {"residue_ids", list(uint_)},
          {"edge_ids", list(string_)}};
}
std::vector<FieldDef> alignment_path() {
  return {{"kind", open_enum<AlignmentPathKind>()},
          {"residue_ids", list(uint_)},
          {"node_ids", list(string_)}};
}
std::vector<FieldDef> conformer_edge() {
  return {{"edge_id", string_},
          {"layout_mode", open_enum<ConformerLayoutMode>()},
          {"torsion_mode", open_enum<ConformerTorsionMode>()},
          {"torsion_deg", optional(float_), true, kNull},
          {"torsion_window_deg", optional(fixed(2)), true, kNull},
          {"ring_mode", optional(open_enum<ConformerRingMode>()), true, kNull}};
}
std::vector<FieldDef> relax_metadata() {
  return {{"mode", open_enum<RelaxMode>()},
          {"steps_requested", uint_},
          {"steps_executed", uint_},
          {"initial_max_clash", float_},
          {"final_max_clash", float_},
          {"initial_overlap_pairs", uint_, false, JsonValue(0)},
          {"final_overlap_pairs", uint_, false, JsonValue(0)},
          {"overlap_metric", open_enum<RelaxOverlapMetric>(), false,
           JsonValue("vdw_overlap_pairs_excluding_1_2_and_1_3")},
          {"rms_displacement", float_},
          {"raw_coordinates", optional(string_), true, kNull}};
}
std::vector<FieldDef> topology_graph() {
  auto l = [](const char* name, const char* type, std::vector<FieldDef> (*f)()) {
    return list(named(type, f));
  };
  return {{"schema_version", string_, false, JsonValue(std::string(kTopologyGraphVersion))},
          {"request_id", string_},
          {"bundle_id", string_},
          {"build_plan", named("BuildPlan", build_plan)},
          {"atoms", l("atoms", "Atom", atom)},
          {"bonds", l("bonds", "Pair", pair)},
          {"angles", l("angles", "Angle", angle)},
          {"dihedrals", l("dihedrals", "Torsion", torsion)},
          {"impropers", l("impropers", "Torsion", torsion)},
          {"exclusions", l("exclusions", "Exclusion", exclusion)},
          {"branch_points", l("branch_points", "BranchPoint", branch_point)},
          {"residue_connections", l("residue_connections", "Pair", pair)},
          {"inter_residue_bonds", l("inter_residue_bonds", "InterResidueBond", inter_residue_bond)},
          {"connection_definitions",
           l("connection_definitions", "ConnectionDefinition", connection_definition)},
          {"nonbonded_typing", named("NonbondedTyping", nonbonded_typing)},
          {"residues", l("residues", "Residue", residue)},
          {"sequence", list(string_)},
          {"template_sequence_resnames", list(string_)},
          {"applied_residue_resnames", list(string_)},
          {"motif_instances", l("motif_instances", "MotifInstance", motif_instance), false, kEmpty},
          {"cycle_basis", l("cycle_basis", "CycleRecord", cycle_record), false, kEmpty},
          {"open_ports", l("open_ports", "OpenPort", open_port), false, kEmpty},
          {"port_policies", l("port_policies", "PortPolicy", port_policy), false, kEmpty},
          {"applied_caps", l("applied_caps", "AppliedCap", applied_cap), false, kEmpty},
          {"conformer_edges", l("conformer_edges", "ConformerEdge", conformer_edge), false, kEmpty},
          {"alignment_paths", l("alignment_paths", "AlignmentPath", alignment_path), false, kEmpty},
          {"relax_metadata", optional(named("RelaxMetadata", relax_metadata)), true, kNull},
          {"metadata", any_, false, kNull}};
}

}  // namespace

JsonValue topo_topology_graph_schema() {
  Gen g;
  JsonValue body = record_body(g, topology_graph());
  JsonObject root{{"$schema", "http://json-schema.org/draft-07/schema#"}};
  for (auto& m : std::get<JsonObject>(body.storage())) root.push_back(std::move(m));
  root.emplace_back("title", "TopologyGraph");
  JsonObject defs;
  for (auto& [name, d] : g.defs) defs.emplace_back(name, std::move(d));
  root.emplace_back("definitions", JsonValue(std::move(defs)));
  JsonValue out(std::move(root));
  kelm::common::json_schema_refs_to_all_of(out);
  out = kelm::common::json_sorted(out);
  return out;
}

}  // namespace kelm::topology
