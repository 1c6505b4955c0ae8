// JSON value forms of the port, cap, motif, cycle, conformer and relaxation
// records.
#include "kelm/topology/serialize.hpp"

namespace kelm::topology {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

JsonValue opt(const OptText& t) { return t ? JsonValue(*t) : JsonValue(); }
JsonValue num(float f) { return JsonValue(static_cast<double>(f)); }
JsonValue strs(const std::vector<std::string>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
JsonValue uints(const std::vector<std::uint64_t>& v) {
  JsonArray a;
  a.reserve(v.size());
  for (auto u : v) a.emplace_back(u);
  return a;
}
template <typename T, typename F>
JsonValue list(const std::vector<T>& v, F f) {
  JsonArray a;
  a.reserve(v.size());
  for (const auto& x : v) a.push_back(f(x));
  return a;
}

}  // namespace

JsonValue topo_serialize_residue_port(const ResiduePort& v) {
  return JsonObject{{"name", v.name},
                    {"attach_atom", opt(v.attach_atom)},
                    {"leaving_atoms", strs(v.leaving_atoms)}};
}

JsonValue topo_serialize_open_port(const OpenPort& v) {
  return JsonObject{{"node_id", v.node_id},   {"request_node_id", opt(v.request_node_id)},
                    {"resid", v.resid},       {"port_name", v.port_name},
                    {"junction", v.junction}, {"port_class", opt(v.port_class)}};
}

JsonValue topo_serialize_cap_binding(const CapBinding& v) {
  return JsonObject{{"token", v.token}, {"port", opt(v.port)}, {"junction", opt(v.junction)}};
}

JsonValue topo_serialize_port_policy(const PortPolicy& v) {
  return JsonObject{
      {"node_id", v.node_id},
      {"request_node_id", opt(v.request_node_id)},
      {"resid", v.resid},
      {"port_name", v.port_name},
      {"junction", v.junction},
      {"port_class", opt(v.port_class)},
      {"default_cap", v.default_cap ? topo_serialize_cap_binding(*v.default_cap) : JsonValue()},
      {"allowed_caps", list(v.allowed_caps, topo_serialize_cap_binding)}};
}

JsonValue topo_serialize_applied_cap(const AppliedCap& v) {
  return JsonObject{{"node_id", v.node_id},
                    {"request_node_id", opt(v.request_node_id)},
                    {"resid", v.resid},
                    {"port_name", v.port_name},
                    {"junction", v.junction},
                    {"cap", topo_serialize_cap_binding(v.cap)},
                    {"application_source", v.application_source},
                    {"cap_node_id", v.cap_node_id},
                    {"cap_resid", v.cap_resid}};
}

JsonValue topo_serialize_motif_port_binding(const MotifPortBinding& v) {
  return JsonObject{{"port_name", v.port_name}, {"node_id", v.node_id}, {"junction", v.junction}};
}

JsonValue topo_serialize_motif_instance(const MotifInstance& v) {
  return JsonObject{{"motif_instance_id", v.motif_instance_id},
                    {"motif_token", v.motif_token},
                    {"request_node_id", v.request_node_id},
                    {"expanded_node_ids", strs(v.expanded_node_ids)},
                    {"expanded_resids", uints(v.expanded_resids)},
                    {"exposed_ports", list(v.exposed_ports, topo_serialize_motif_port_binding)}};
}

JsonValue topo_serialize_cycle_record(const CycleRecord& v) {
  return JsonObject{{"cycle_id", v.cycle_id},
                    {"node_ids", strs(v.node_ids)},
                    {"residue_ids", uints(v.residue_ids)},
                    {"edge_ids", strs(v.edge_ids)}};
}

JsonValue topo_serialize_alignment_path(const AlignmentPath& v) {
  return JsonObject{{"kind", topo_open_enum_to_json(v.kind)},
                    {"residue_ids", uints(v.residue_ids)},
                    {"node_ids", strs(v.node_ids)}};
}

JsonValue topo_serialize_conformer_edge(const ConformerEdge& v) {
  JsonValue window;
  if (v.torsion_window_deg)
    window = JsonArray{num((*v.torsion_window_deg)[0]), num((*v.torsion_window_deg)[1])};
  return JsonObject{
      {"edge_id", v.edge_id},
      {"layout_mode", topo_open_enum_to_json(v.layout_mode)},
      {"torsion_mode", topo_open_enum_to_json(v.torsion_mode)},
      {"torsion_deg", v.torsion_deg ? num(*v.torsion_deg) : JsonValue()},
      {"torsion_window_deg", window},
      {"ring_mode", v.ring_mode ? topo_open_enum_to_json(*v.ring_mode) : JsonValue()}};
}

JsonValue topo_serialize_relax_metadata(const RelaxMetadata& v) {
  return JsonObject{{"mode", topo_open_enum_to_json(v.mode)},
                    {"steps_requested", v.steps_requested},
                    {"steps_executed", v.steps_executed},
                    {"initial_max_clash", num(v.initial_max_clash)},
                    {"final_max_clash", num(v.final_max_clash)},
                    {"initial_overlap_pairs", v.initial_overlap_pairs},
                    {"final_overlap_pairs", v.final_overlap_pairs},
                    {"overlap_metric", topo_open_enum_to_json(v.overlap_metric)},
                    {"rms_displacement", num(v.rms_displacement)},
                    {"raw_coordinates", opt(v.raw_coordinates)}};
}

}  // namespace kelm::topology
