// Readers of the topology-graph document and its records.
#include "kelm/common/json_rules.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::topology {

using namespace kelm::common::rules;

namespace {

auto u8_ = [](Reader& r) -> Res<std::uint8_t> {
  auto v = read_unsigned(r, "u8", 255);
  if (!v) return fail(v.error());
  return static_cast<std::uint8_t>(*v);
};
auto strs_ = [](Reader& r) { return read_list(r, text); };
auto usizes_ = [](Reader& r) { return read_list(r, usize); };
template <typename E>
auto enum_() {
  return [](Reader& r) -> Res<E> {
    auto v = read_open_enum(
        r, E::Tag::type,
        std::vector<std::string_view>(std::begin(E::Tag::names), std::end(E::Tag::names)));
    if (!v) return fail(v.error());
    return E{v->known, std::move(v->text)};
  };
}

Res<std::map<std::string, std::uint64_t>> read_species(Reader& r) {
  if (r.peek() != '{') {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    return type_error(r, l->second, l->first, "a map");
  }
  std::map<std::string, std::uint64_t> out;
  auto walked = for_each_member(r, [&](std::string key) -> Res<void> {
    auto v = usize(r);
    if (!v) return fail(v.error());
    out[std::move(key)] = *v;
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

ReadResult<ResiduePort> topo_de_residue_port(Reader& r) {
  using T = ResiduePort;
  static const std::vector<Field<T>> f{
      required<T>("name", into(&T::name, text)),
      {"attach_atom", {}, false, true, into(&T::attach_atom, optional_of(text))},
      required<T>("leaving_atoms", into(&T::leaving_atoms, strs_)),
  };
  return read_record<T>(r, "ResiduePort", f);
}

ReadResult<Residue> topo_de_residue(Reader& r) {
  using T = Residue;
  static const std::vector<Field<T>> f{
      required<T>("resid", into(&T::resid, usize)),
      required<T>("resname", into(&T::resname, text)),
      defaulted<T>("node_id", into(&T::node_id, optional_of(text))),
      defaulted<T>("request_node_id", into(&T::request_node_id, optional_of(text))),
      defaulted<T>("sequence_token", into(&T::sequence_token, optional_of(text))),
      defaulted<T>("token_kind", into(&T::token_kind, optional_of(enum_<TokenKind>()))),
      defaulted<T>("source_token", into(&T::source_token, optional_of(text))),
      defaulted<T>("motif_instance_id", into(&T::motif_instance_id, optional_of(text))),
      defaulted<T>("motif_token", into(&T::motif_token, optional_of(text))),
      defaulted<T>("branch_depth", into(&T::branch_depth, optional_of(usize))),
      defaulted<T>("branch_path", into(&T::branch_path, optional_of(text))),
      required<T>("atom_indices", into(&T::atom_indices, usizes_)),
      defaulted<T>("ports", into(&T::ports, list_of(topo_de_residue_port))),
  };
  return read_record<T>(r, "Residue", f);
}

ReadResult<Atom> topo_de_atom(Reader& r) {
  using T = Atom;
  static const std::vector<Field<T>> f{
      required<T>("index", into(&T::index, usize)),
      required<T>("name", into(&T::name, text)),
      required<T>("element", into(&T::element, text)),
      required<T>("resid", into(&T::resid, i32)),
      required<T>("resname", into(&T::resname, text)),
      required<T>("charge_e", into(&T::charge_e, f32)),
      required<T>("mass", into(&T::mass, f32)),
      required<T>("atom_type_index", into(&T::atom_type_index, i32)),
      required<T>("amber_atom_type", into(&T::amber_atom_type, text)),
      required<T>("lj_class", into(&T::lj_class, text)),
      required<T>("position",
                  into(&T::position, [](Reader& rr) { return read_fixed<3>(rr, f32); })),
      required<T>("neighbors", into(&T::neighbors, usizes_)),
  };
  return read_record<T>(r, "Atom", f);
}

ReadResult<Exclusion> topo_de_exclusion(Reader& r) {
  using T = Exclusion;
  static const std::vector<Field<T>> f{
      required<T>("atom_index", into(&T::atom_index, usize)),
      required<T>("excluded_atoms", into(&T::excluded_atoms, usizes_))};
  return read_record<T>(r, "Exclusion", f);
}

ReadResult<NonbondedTyping> topo_de_nonbonded_typing(Reader& r) {
  using T = NonbondedTyping;
  static const std::vector<Field<T>> f{
      required<T>("atom_type_indices", into(&T::atom_type_indices, list_of(i32))),
      required<T>("amber_atom_types", into(&T::amber_atom_types, strs_)),
      required<T>("lj_classes", into(&T::lj_classes, strs_))};
  return read_record<T>(r, "NonbondedTyping", f);
}

ReadResult<CapBinding> topo_de_cap_binding(Reader& r) {
  using T = CapBinding;
  static const std::vector<Field<T>> f{
      required<T>("token", into(&T::token, text)),
      defaulted<T>("port", into(&T::port, optional_of(text))),
      defaulted<T>("junction", into(&T::junction, optional_of(text)))};
  return read_record<T>(r, "CapBinding", f);
}

ReadResult<SaltRequest> pack_de_salt_request(Reader& r) {
  using T = SaltRequest;
  static const std::vector<Field<T>> f{
      defaulted<T>("name", into(&T::name, optional_of(text))),
      defaulted<T>("formula", into(&T::formula, optional_of(text))),
      defaulted<T>("species", into(&T::species, optional_of(read_species))),
      defaulted<T>("molar", into(&T::molar, optional_of(f32)))};
  return read_record<T>(r, "SaltRequest", f);
}

ReadResult<Pair> topo_de_pair(Reader& r) {
  static const std::vector<Field<Pair>> f{required<Pair>("a", into(&Pair::a, usize)),
                                          required<Pair>("b", into(&Pair::b, usize))};
  return read_record<Pair>(r, "Pair", f);
}

ReadResult<Angle> topo_de_angle(Reader& r) {
  using T = Angle;
  static const std::vector<Field<T>> f{required<T>("a", into(&T::a, usize)),
                                       required<T>("b", into(&T::b, usize)),
                                       required<T>("c", into(&T::c, usize))};
  return read_record<T>(r, "Angle", f);
}

ReadResult<Torsion> topo_de_torsion(Reader& r) {
  using T = Torsion;
  static const std::vector<Field<T>> f{
      required<T>("a", into(&T::a, usize)), required<T>("b", into(&T::b, usize)),
      required<T>("c", into(&T::c, usize)), required<T>("d", into(&T::d, usize))};
  return read_record<T>(r, "Torsion", f);
}

ReadResult<InterResidueBond> topo_de_inter_residue_bond(Reader& r) {
  using T = InterResidueBond;
  static const std::vector<Field<T>> f{required<T>("a", into(&T::a, usize)),
                                       required<T>("b", into(&T::b, usize)),
                                       required<T>("resid_a", into(&T::resid_a, i32)),
                                       required<T>("resid_b", into(&T::resid_b, i32))};
  return read_record<T>(r, "InterResidueBond", f);
}

ReadResult<ConnectionDefinition> topo_de_connection_definition(Reader& r) {
  using T = ConnectionDefinition;
  static const std::vector<Field<T>> f{
      defaulted<T>("edge_id", into(&T::edge_id, optional_of(text))),
      required<T>("parent_resid", into(&T::parent_resid, usize)),
      required<T>("child_resid", into(&T::child_resid, usize)),
      required<T>("parent_port", into(&T::parent_port, text)),
      required<T>("child_port", into(&T::child_port, text)),
      required<T>("parent_junction", into(&T::parent_junction, text)),
      required<T>("child_junction", into(&T::child_junction, text)),
      required<T>("parent_attach_atom", into(&T::parent_attach_atom, text)),
      required<T>("child_attach_atom", into(&T::child_attach_atom, text)),
      required<T>("parent_leaving_atoms", into(&T::parent_leaving_atoms, strs_)),
      required<T>("child_leaving_atoms", into(&T::child_leaving_atoms, strs_)),
      required<T>("bond_order", into(&T::bond_order, u8_)),
  };
  return read_record<T>(r, "ConnectionDefinition", f);
}

ReadResult<BranchPoint> topo_de_branch_point(Reader& r) {
  using T = BranchPoint;
  static const std::vector<Field<T>> f{
      required<T>("atom_index", into(&T::atom_index, usize)),
      required<T>("degree", into(&T::degree, usize)),
      defaulted<T>("resid", into(&T::resid, optional_of(i32))),
      defaulted<T>("atom_name", into(&T::atom_name, optional_of(text)))};
  return read_record<T>(r, "BranchPoint", f);
}

ReadResult<CycleRecord> topo_de_cycle_record(Reader& r) {
  using T = CycleRecord;
  static const std::vector<Field<T>> f{required<T>("cycle_id", into(&T::cycle_id, text)),
                                       required<T>("node_ids", into(&T::node_ids, strs_)),
                                       required<T>("residue_ids", into(&T::residue_ids, usizes_)),
                                       required<T>("edge_ids", into(&T::edge_ids, strs_))};
  return read_record<T>(r, "CycleRecord", f);
}

ReadResult<OpenPort> topo_de_open_port(Reader& r) {
  using T = OpenPort;
  static const std::vector<Field<T>> f{
      required<T>("node_id", into(&T::node_id, text)),
      defaulted<T>("request_node_id", into(&T::request_node_id, optional_of(text))),
      required<T>("resid", into(&T::resid, usize)),
      required<T>("port_name", into(&T::port_name, text)),
      required<T>("junction", into(&T::junction, text)),
      defaulted<T>("port_class", into(&T::port_class, optional_of(text)))};
  return read_record<T>(r, "OpenPort", f);
}

ReadResult<PortPolicy> topo_de_port_policy(Reader& r) {
  using T = PortPolicy;
  static const std::vector<Field<T>> f{
      required<T>("node_id", into(&T::node_id, text)),
      defaulted<T>("request_node_id", into(&T::request_node_id, optional_of(text))),
      required<T>("resid", into(&T::resid, usize)),
      required<T>("port_name", into(&T::port_name, text)),
      required<T>("junction", into(&T::junction, text)),
      defaulted<T>("port_class", into(&T::port_class, optional_of(text))),
      defaulted<T>("default_cap", into(&T::default_cap, optional_of(topo_de_cap_binding))),
      defaulted<T>("allowed_caps", into(&T::allowed_caps, list_of(topo_de_cap_binding)))};
  return read_record<T>(r, "PortPolicy", f);
}

ReadResult<AppliedCap> topo_de_applied_cap(Reader& r) {
  using T = AppliedCap;
  static const std::vector<Field<T>> f{
      required<T>("node_id", into(&T::node_id, text)),
      defaulted<T>("request_node_id", into(&T::request_node_id, optional_of(text))),
      required<T>("resid", into(&T::resid, usize)),
      required<T>("port_name", into(&T::port_name, text)),
      required<T>("junction", into(&T::junction, text)),
      required<T>("cap", into(&T::cap, topo_de_cap_binding)),
      required<T>("application_source", into(&T::application_source, text)),
      required<T>("cap_node_id", into(&T::cap_node_id, text)),
      required<T>("cap_resid", into(&T::cap_resid, usize))};
  return read_record<T>(r, "AppliedCap", f);
}

ReadResult<MotifPortBinding> topo_de_motif_port_binding(Reader& r) {
  using T = MotifPortBinding;
  static const std::vector<Field<T>> f{required<T>("port_name", into(&T::port_name, text)),
                                       required<T>("node_id", into(&T::node_id, text)),
                                       required<T>("junction", into(&T::junction, text))};
  return read_record<T>(r, "MotifPortBinding", f);
}

ReadResult<MotifInstance> topo_de_motif_instance(Reader& r) {
  using T = MotifInstance;
  static const std::vector<Field<T>> f{
      required<T>("motif_instance_id", into(&T::motif_instance_id, text)),
      required<T>("motif_token", into(&T::motif_token, text)),
      required<T>("request_node_id", into(&T::request_node_id, text)),
      required<T>("expanded_node_ids", into(&T::expanded_node_ids, strs_)),
      required<T>("expanded_resids", into(&T::expanded_resids, usizes_)),
      required<T>("exposed_ports", into(&T::exposed_ports, list_of(topo_de_motif_port_binding)))};
  return read_record<T>(r, "MotifInstance", f);
}

ReadResult<TerminiRequest> topo_de_termini_request(Reader& r) {
  using T = TerminiRequest;
  static const std::vector<Field<T>> f{required<T>("head", into(&T::head, text)),
                                       required<T>("tail", into(&T::tail, text))};
  return read_record<T>(r, "TerminiRequest", f);
}

ReadResult<BuildPlan> topo_de_build_plan(Reader& r) {
  using T = BuildPlan;
  static const std::vector<Field<T>> f{
      required<T>("target_mode", into(&T::target_mode, enum_<TargetMode>())),
      required<T>("realization_mode", into(&T::realization_mode, enum_<RealizationMode>())),
      required<T>("resolved_sequence", into(&T::resolved_sequence, strs_)),
      defaulted<T>("request_root_node_id", into(&T::request_root_node_id, optional_of(text))),
      defaulted<T>("expanded_root_node_id", into(&T::expanded_root_node_id, optional_of(text))),
      defaulted<T>("root_token", into(&T::root_token, optional_of(text))),
      defaulted<T>("arm_count", into(&T::arm_count, optional_of(usize))),
      defaulted<T>("max_branch_depth", into(&T::max_branch_depth, optional_of(usize))),
      defaulted<T>("graph_has_cycle", into(&T::graph_has_cycle, optional_of(boolean))),
      required<T>("requested_termini", into(&T::requested_termini, topo_de_termini_request))};
  return read_record<T>(r, "BuildPlan", f);
}

namespace {

Res<RelaxMetadata> relax_metadata(Reader& r) {
  using T = RelaxMetadata;
  static const std::vector<Field<T>> f{
      required<T>("mode", into(&T::mode, enum_<RelaxMode>())),
      required<T>("steps_requested", into(&T::steps_requested, usize)),
      required<T>("steps_executed", into(&T::steps_executed, usize)),
      required<T>("initial_max_clash", into(&T::initial_max_clash, f32)),
      required<T>("final_max_clash", into(&T::final_max_clash, f32)),
      defaulted<T>("initial_overlap_pairs", into(&T::initial_overlap_pairs, usize)),
      defaulted<T>("final_overlap_pairs", into(&T::final_overlap_pairs, usize)),
      defaulted<T>("overlap_metric", into(&T::overlap_metric, enum_<RelaxOverlapMetric>())),
      required<T>("rms_displacement", into(&T::rms_displacement, f32)),
      defaulted<T>("raw_coordinates", into(&T::raw_coordinates, optional_of(text)))};
  return read_record<T>(r, "RelaxMetadata", f);
}

}  // namespace

ReadResult<std::optional<RelaxMetadata>> topo_de_relax_metadata(Reader& r) {
  return read_optional(r, relax_metadata);
}

ReadResult<ConformerEdge> topo_de_conformer_edge(Reader& r) {
  using T = ConformerEdge;
  static const std::vector<Field<T>> f{
      required<T>("edge_id", into(&T::edge_id, text)),
      required<T>("layout_mode", into(&T::layout_mode, enum_<ConformerLayoutMode>())),
      required<T>("torsion_mode", into(&T::torsion_mode, enum_<ConformerTorsionMode>())),
      defaulted<T>("torsion_deg", into(&T::torsion_deg, optional_of(f32))),
      defaulted<T>("torsion_window_deg", into(&T::torsion_window_deg, optional_of([](Reader& rr) {
                     return read_fixed<2>(rr, f32);
                   }))),
      defaulted<T>("ring_mode", into(&T::ring_mode, optional_of(enum_<ConformerRingMode>())))};
  return read_record<T>(r, "ConformerEdge", f);
}

ReadResult<AlignmentPath> topo_de_alignment_path(Reader& r) {
  using T = AlignmentPath;
  static const std::vector<Field<T>> f{
      required<T>("kind", into(&T::kind, enum_<AlignmentPathKind>())),
      required<T>("residue_ids", into(&T::residue_ids, usizes_)),
      required<T>("node_ids", into(&T::node_ids, strs_))};
  return read_record<T>(r, "AlignmentPath", f);
}

ReadResult<TopologyGraph> topo_de_topology_graph_value(Reader& r) {
  using T = TopologyGraph;
  static const std::vector<Field<T>> f{
      {"schema_version", "version", false, false, into(&T::schema_version, text)},
      required<T>("request_id", into(&T::request_id, text)),
      required<T>("bundle_id", into(&T::bundle_id, text)),
      required<T>("build_plan", into(&T::build_plan, topo_de_build_plan)),
      required<T>("atoms", into(&T::atoms, list_of(topo_de_atom))),
      required<T>("bonds", into(&T::bonds, list_of(topo_de_pair))),
      required<T>("angles", into(&T::angles, list_of(topo_de_angle))),
      required<T>("dihedrals", into(&T::dihedrals, list_of(topo_de_torsion))),
      required<T>("impropers", into(&T::impropers, list_of(topo_de_torsion))),
      required<T>("exclusions", into(&T::exclusions, list_of(topo_de_exclusion))),
      required<T>("branch_points", into(&T::branch_points, list_of(topo_de_branch_point))),
      required<T>("residue_connections", into(&T::residue_connections, list_of(topo_de_pair))),
      required<T>("inter_residue_bonds",
                  into(&T::inter_residue_bonds, list_of(topo_de_inter_residue_bond))),
      required<T>("connection_definitions",
                  into(&T::connection_definitions, list_of(topo_de_connection_definition))),
      required<T>("nonbonded_typing", into(&T::nonbonded_typing, topo_de_nonbonded_typing)),
      required<T>("residues", into(&T::residues, list_of(topo_de_residue))),
      required<T>("sequence", into(&T::sequence, strs_)),
      required<T>("template_sequence_resnames", into(&T::template_sequence_resnames, strs_)),
      required<T>("applied_residue_resnames", into(&T::applied_residue_resnames, strs_)),
      defaulted<T>("motif_instances", into(&T::motif_instances, list_of(topo_de_motif_instance))),
      defaulted<T>("cycle_basis", into(&T::cycle_basis, list_of(topo_de_cycle_record))),
      defaulted<T>("open_ports", into(&T::open_ports, list_of(topo_de_open_port))),
      defaulted<T>("port_policies", into(&T::port_policies, list_of(topo_de_port_policy))),
      defaulted<T>("applied_caps", into(&T::applied_caps, list_of(topo_de_applied_cap))),
      defaulted<T>("conformer_edges", into(&T::conformer_edges, list_of(topo_de_conformer_edge))),
      defaulted<T>("alignment_paths", into(&T::alignment_paths, list_of(topo_de_alignment_path))),
      defaulted<T>("relax_metadata", into(&T::relax_metadata, topo_de_relax_metadata)),
      defaulted<T>("metadata", into(&T::metadata, [](Reader& rr) { return read_any(rr); })),
  };
  return read_record<T>(r, "TopologyGraph", f);
}

ReadResult<TopologyGraph> topo_read_topology_graph(std::string_view text) {
  return read_document<TopologyGraph>(text, topo_de_topology_graph_value);
}

}  // namespace kelm::topology
