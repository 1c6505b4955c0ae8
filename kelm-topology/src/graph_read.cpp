// Readers of the topology-graph document and its records.
#include "kelm/common/json_rules.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::topology {

using namespace kelm::common::rules;

namespace {

auto str_ = [](Reader& r) { return read_string(r); };
auto bool_ = [](Reader& r) { return read_bool(r); };
auto f32_ = [](Reader& r) { return read_f32(r); };
auto usize_ = [](Reader& r) { return read_unsigned(r, "usize"); };
auto u8_ = [](Reader& r) -> Res<std::uint8_t> {
    auto v = read_unsigned(r, "u8", 255);
    if (!v) return fail(v.error());
    return static_cast<std::uint8_t>(*v);
};
auto i32_ = [](Reader& r) { return read_i32(r); };
auto strs_ = [](Reader& r) { return read_list(r, str_); };
auto usizes_ = [](Reader& r) { return read_list(r, usize_); };
template <typename F>
auto opt(F f) {
    return [f](Reader& r) { return read_optional(r, f); };
}
template <typename F>
auto list(F f) {
    return [f](Reader& r) { return read_list(r, f); };
}
template <typename E>
auto enum_() {
    return [](Reader& r) -> Res<E> {
        auto v = read_open_enum(r, E::Tag::type,
                                std::vector<std::string_view>(std::begin(E::Tag::names), std::end(E::Tag::names)));
        if (!v) return fail(v.error());
        return E{v->known, std::move(v->text)};
    };
}

// Required in both forms; defaulted (left as the record starts) in both; or
// optional in the object form only.
template <typename Rec>
Field<Rec> req(std::string_view k, std::function<Res<void>(Reader&, Rec&)> f) {
    return {k, {}, true, true, std::move(f)};
}
template <typename Rec>
Field<Rec> def(std::string_view k, std::function<Res<void>(Reader&, Rec&)> f, std::string_view alias = {}) {
    return {k, alias, false, false, std::move(f)};
}

Res<std::map<std::string, std::uint64_t>> read_species(Reader& r) {
    if (r.peek() != '{') {
        auto l = leaf(r);
        if (!l) return fail(l.error());
        return type_error(r, l->second, l->first, "a map");
    }
    if (auto e = r.enter('{'); !e) return fail(e.error());
    std::map<std::string, std::uint64_t> out;
    auto n = r.peek();
    if (!n) return fail(r.error_here("EOF while parsing an object"));
    if (*n == '}') {
        r.bump();
    } else {
        for (;;) {
            auto key = r.member_key();
            if (!key) return fail(key.error());
            auto v = usize_(r);
            if (!v) return fail(v.error());
            out[*key] = *v;
            auto more = r.next_in('}', "EOF while parsing an object");
            if (!more) return fail(more.error());
            if (!*more) break;
        }
    }
    r.leave();
    return out;
}

Res<std::optional<TokenKind>> read_token_kind(Reader& r) {
    auto l = leaf(r);
    if (!l) return fail(l.error());
    if (l->first.is_null()) return std::optional<TokenKind>{};
    if (const auto* s = std::get_if<std::string>(&l->first.storage())) return std::optional(TokenKind::from_str(*s));
    return fail(r.error_here("data did not match any variant of untagged enum TokenKind"));
}

}  // namespace

ReadResult<ResiduePort> topo_de_residue_port(Reader& r) {
    using T = ResiduePort;
    static const std::vector<Field<T>> f{
        req<T>("name", into(&T::name, str_)),
        {"attach_atom", {}, false, true, into(&T::attach_atom, opt(str_))},
        req<T>("leaving_atoms", into(&T::leaving_atoms, strs_)),
    };
    return read_record<T>(r, "ResiduePort", f);
}

ReadResult<Residue> topo_de_residue(Reader& r) {
    using T = Residue;
    static const std::vector<Field<T>> f{
        req<T>("resid", into(&T::resid, usize_)),
        req<T>("resname", into(&T::resname, str_)),
        def<T>("node_id", into(&T::node_id, opt(str_))),
        def<T>("request_node_id", into(&T::request_node_id, opt(str_))),
        def<T>("sequence_token", into(&T::sequence_token, opt(str_))),
        def<T>("token_kind", into(&T::token_kind, read_token_kind)),
        def<T>("source_token", into(&T::source_token, opt(str_))),
        def<T>("motif_instance_id", into(&T::motif_instance_id, opt(str_))),
        def<T>("motif_token", into(&T::motif_token, opt(str_))),
        def<T>("branch_depth", into(&T::branch_depth, opt(usize_))),
        def<T>("branch_path", into(&T::branch_path, opt(str_))),
        req<T>("atom_indices", into(&T::atom_indices, usizes_)),
        def<T>("ports", into(&T::ports, list(topo_de_residue_port))),
    };
    return read_record<T>(r, "Residue", f);
}

ReadResult<Atom> topo_de_atom(Reader& r) {
    using T = Atom;
    static const std::vector<Field<T>> f{
        req<T>("index", into(&T::index, usize_)),
        req<T>("name", into(&T::name, str_)),
        req<T>("element", into(&T::element, str_)),
        req<T>("resid", into(&T::resid, i32_)),
        req<T>("resname", into(&T::resname, str_)),
        req<T>("charge_e", into(&T::charge_e, f32_)),
        req<T>("mass", into(&T::mass, f32_)),
        req<T>("atom_type_index", into(&T::atom_type_index, i32_)),
        req<T>("amber_atom_type", into(&T::amber_atom_type, str_)),
        req<T>("lj_class", into(&T::lj_class, str_)),
        req<T>("position", into(&T::position, [](Reader& rr) { return read_fixed<3>(rr, f32_); })),
        req<T>("neighbors", into(&T::neighbors, usizes_)),
    };
    return read_record<T>(r, "Atom", f);
}

ReadResult<Exclusion> topo_de_exclusion(Reader& r) {
    using T = Exclusion;
    static const std::vector<Field<T>> f{req<T>("atom_index", into(&T::atom_index, usize_)),
                                          req<T>("excluded_atoms", into(&T::excluded_atoms, usizes_))};
    return read_record<T>(r, "Exclusion", f);
}

ReadResult<NonbondedTyping> topo_de_nonbonded_typing(Reader& r) {
    using T = NonbondedTyping;
    static const std::vector<Field<T>> f{req<T>("atom_type_indices", into(&T::atom_type_indices, list(i32_))),
                                          req<T>("amber_atom_types", into(&T::amber_atom_types, strs_)),
                                          req<T>("lj_classes", into(&T::lj_classes, strs_))};
    return read_record<T>(r, "NonbondedTyping", f);
}

ReadResult<CapBinding> topo_de_cap_binding(Reader& r) {
    using T = CapBinding;
    static const std::vector<Field<T>> f{req<T>("token", into(&T::token, str_)),
                                          def<T>("port", into(&T::port, opt(str_))),
                                          def<T>("junction", into(&T::junction, opt(str_)))};
    return read_record<T>(r, "CapBinding", f);
}

ReadResult<SaltRequest> pack_de_salt_request(Reader& r) {
    using T = SaltRequest;
    static const std::vector<Field<T>> f{def<T>("name", into(&T::name, opt(str_))),
                                          def<T>("formula", into(&T::formula, opt(str_))),
                                          def<T>("species", into(&T::species, opt(read_species))),
                                          def<T>("molar", into(&T::molar, opt(f32_)))};
    return read_record<T>(r, "SaltRequest", f);
}

ReadResult<Pair> topo_de_pair(Reader& r) {
    static const std::vector<Field<Pair>> f{req<Pair>("a", into(&Pair::a, usize_)), req<Pair>("b", into(&Pair::b, usize_))};
    return read_record<Pair>(r, "Pair", f);
}

ReadResult<Angle> topo_de_angle(Reader& r) {
    using T = Angle;
    static const std::vector<Field<T>> f{req<T>("a", into(&T::a, usize_)), req<T>("b", into(&T::b, usize_)),
                                          req<T>("c", into(&T::c, usize_))};
    return read_record<T>(r, "Angle", f);
}

ReadResult<Torsion> topo_de_torsion(Reader& r) {
    using T = Torsion;
    static const std::vector<Field<T>> f{req<T>("a", into(&T::a, usize_)), req<T>("b", into(&T::b, usize_)),
                                          req<T>("c", into(&T::c, usize_)), req<T>("d", into(&T::d, usize_))};
    return read_record<T>(r, "Torsion", f);
}

ReadResult<InterResidueBond> topo_de_inter_residue_bond(Reader& r) {
    using T = InterResidueBond;
    static const std::vector<Field<T>> f{req<T>("a", into(&T::a, usize_)), req<T>("b", into(&T::b, usize_)),
                                          req<T>("resid_a", into(&T::resid_a, i32_)),
                                          req<T>("resid_b", into(&T::resid_b, i32_))};
    return read_record<T>(r, "InterResidueBond", f);
}

ReadResult<ConnectionDefinition> topo_de_connection_definition(Reader& r) {
    using T = ConnectionDefinition;
    static const std::vector<Field<T>> f{
        def<T>("edge_id", into(&T::edge_id, opt(str_))),
        req<T>("parent_resid", into(&T::parent_resid, usize_)),
        req<T>("child_resid", into(&T::child_resid, usize_)),
        req<T>("parent_port", into(&T::parent_port, str_)),
        req<T>("child_port", into(&T::child_port, str_)),
        req<T>("parent_junction", into(&T::parent_junction, str_)),
        req<T>("child_junction", into(&T::child_junction, str_)),
        req<T>("parent_attach_atom", into(&T::parent_attach_atom, str_)),
        req<T>("child_attach_atom", into(&T::child_attach_atom, str_)),
        req<T>("parent_leaving_atoms", into(&T::parent_leaving_atoms, strs_)),
        req<T>("child_leaving_atoms", into(&T::child_leaving_atoms, strs_)),
        req<T>("bond_order", into(&T::bond_order, u8_)),
    };
    return read_record<T>(r, "ConnectionDefinition", f);
}

ReadResult<BranchPoint> topo_de_branch_point(Reader& r) {
    using T = BranchPoint;
    static const std::vector<Field<T>> f{req<T>("atom_index", into(&T::atom_index, usize_)),
                                          req<T>("degree", into(&T::degree, usize_)),
                                          def<T>("resid", into(&T::resid, opt(i32_))),
                                          def<T>("atom_name", into(&T::atom_name, opt(str_)))};
    return read_record<T>(r, "BranchPoint", f);
}

ReadResult<CycleRecord> topo_de_cycle_record(Reader& r) {
    using T = CycleRecord;
    static const std::vector<Field<T>> f{req<T>("cycle_id", into(&T::cycle_id, str_)),
                                          req<T>("node_ids", into(&T::node_ids, strs_)),
                                          req<T>("residue_ids", into(&T::residue_ids, usizes_)),
                                          req<T>("edge_ids", into(&T::edge_ids, strs_))};
    return read_record<T>(r, "CycleRecord", f);
}

ReadResult<OpenPort> topo_de_open_port(Reader& r) {
    using T = OpenPort;
    static const std::vector<Field<T>> f{req<T>("node_id", into(&T::node_id, str_)),
                                          def<T>("request_node_id", into(&T::request_node_id, opt(str_))),
                                          req<T>("resid", into(&T::resid, usize_)),
                                          req<T>("port_name", into(&T::port_name, str_)),
                                          req<T>("junction", into(&T::junction, str_)),
                                          def<T>("port_class", into(&T::port_class, opt(str_)))};
    return read_record<T>(r, "OpenPort", f);
}

ReadResult<PortPolicy> topo_de_port_policy(Reader& r) {
    using T = PortPolicy;
    static const std::vector<Field<T>> f{req<T>("node_id", into(&T::node_id, str_)),
                                          def<T>("request_node_id", into(&T::request_node_id, opt(str_))),
                                          req<T>("resid", into(&T::resid, usize_)),
                                          req<T>("port_name", into(&T::port_name, str_)),
                                          req<T>("junction", into(&T::junction, str_)),
                                          def<T>("port_class", into(&T::port_class, opt(str_))),
                                          def<T>("default_cap", into(&T::default_cap, opt(topo_de_cap_binding))),
                                          def<T>("allowed_caps", into(&T::allowed_caps, list(topo_de_cap_binding)))};
    return read_record<T>(r, "PortPolicy", f);
}

ReadResult<AppliedCap> topo_de_applied_cap(Reader& r) {
    using T = AppliedCap;
    static const std::vector<Field<T>> f{req<T>("node_id", into(&T::node_id, str_)),
                                          def<T>("request_node_id", into(&T::request_node_id, opt(str_))),
                                          req<T>("resid", into(&T::resid, usize_)),
                                          req<T>("port_name", into(&T::port_name, str_)),
                                          req<T>("junction", into(&T::junction, str_)),
                                          req<T>("cap", into(&T::cap, topo_de_cap_binding)),
                                          req<T>("application_source", into(&T::application_source, str_)),
                                          req<T>("cap_node_id", into(&T::cap_node_id, str_)),
                                          req<T>("cap_resid", into(&T::cap_resid, usize_))};
    return read_record<T>(r, "AppliedCap", f);
}

ReadResult<MotifPortBinding> topo_de_motif_port_binding(Reader& r) {
    using T = MotifPortBinding;
    static const std::vector<Field<T>> f{req<T>("port_name", into(&T::port_name, str_)),
                                          req<T>("node_id", into(&T::node_id, str_)),
                                          req<T>("junction", into(&T::junction, str_))};
    return read_record<T>(r, "MotifPortBinding", f);
}

ReadResult<MotifInstance> topo_de_motif_instance(Reader& r) {
    using T = MotifInstance;
    static const std::vector<Field<T>> f{
        req<T>("motif_instance_id", into(&T::motif_instance_id, str_)),
        req<T>("motif_token", into(&T::motif_token, str_)),
        req<T>("request_node_id", into(&T::request_node_id, str_)),
        req<T>("expanded_node_ids", into(&T::expanded_node_ids, strs_)),
        req<T>("expanded_resids", into(&T::expanded_resids, usizes_)),
        req<T>("exposed_ports", into(&T::exposed_ports, list(topo_de_motif_port_binding)))};
    return read_record<T>(r, "MotifInstance", f);
}

ReadResult<TerminiRequest> topo_de_termini_request(Reader& r) {
    using T = TerminiRequest;
    static const std::vector<Field<T>> f{req<T>("head", into(&T::head, str_)), req<T>("tail", into(&T::tail, str_))};
    return read_record<T>(r, "TerminiRequest", f);
}

ReadResult<BuildPlan> topo_de_build_plan(Reader& r) {
    using T = BuildPlan;
    static const std::vector<Field<T>> f{
        req<T>("target_mode", into(&T::target_mode, enum_<TargetMode>())),
        req<T>("realization_mode", into(&T::realization_mode, enum_<RealizationMode>())),
        req<T>("resolved_sequence", into(&T::resolved_sequence, strs_)),
        def<T>("request_root_node_id", into(&T::request_root_node_id, opt(str_))),
        def<T>("expanded_root_node_id", into(&T::expanded_root_node_id, opt(str_))),
        def<T>("root_token", into(&T::root_token, opt(str_))),
        def<T>("arm_count", into(&T::arm_count, opt(usize_))),
        def<T>("max_branch_depth", into(&T::max_branch_depth, opt(usize_))),
        def<T>("graph_has_cycle", into(&T::graph_has_cycle, opt(bool_))),
        req<T>("requested_termini", into(&T::requested_termini, topo_de_termini_request))};
    return read_record<T>(r, "BuildPlan", f);
}

namespace {

Res<RelaxMetadata> relax_metadata(Reader& r) {
    using T = RelaxMetadata;
    static const std::vector<Field<T>> f{
        req<T>("mode", into(&T::mode, enum_<RelaxMode>())),
        req<T>("steps_requested", into(&T::steps_requested, usize_)),
        req<T>("steps_executed", into(&T::steps_executed, usize_)),
        req<T>("initial_max_clash", into(&T::initial_max_clash, f32_)),
        req<T>("final_max_clash", into(&T::final_max_clash, f32_)),
        def<T>("initial_overlap_pairs", into(&T::initial_overlap_pairs, usize_)),
        def<T>("final_overlap_pairs", into(&T::final_overlap_pairs, usize_)),
        def<T>("overlap_metric", into(&T::overlap_metric, enum_<RelaxOverlapMetric>())),
        req<T>("rms_displacement", into(&T::rms_displacement, f32_)),
        def<T>("raw_coordinates", into(&T::raw_coordinates, opt(str_)))};
    return read_record<T>(r, "RelaxMetadata", f);
}

}  // namespace

ReadResult<std::optional<RelaxMetadata>> topo_de_relax_metadata(Reader& r) { return read_optional(r, relax_metadata); }

ReadResult<ConformerEdge> topo_de_conformer_edge(Reader& r) {
    using T = ConformerEdge;
    static const std::vector<Field<T>> f{
        req<T>("edge_id", into(&T::edge_id, str_)),
        req<T>("layout_mode", into(&T::layout_mode, enum_<ConformerLayoutMode>())),
        req<T>("torsion_mode", into(&T::torsion_mode, enum_<ConformerTorsionMode>())),
        def<T>("torsion_deg", into(&T::torsion_deg, opt(f32_))),
        def<T>("torsion_window_deg", into(&T::torsion_window_deg, opt([](Reader& rr) { return read_fixed<2>(rr, f32_); }))),
        def<T>("ring_mode", into(&T::ring_mode, opt(enum_<ConformerRingMode>())))};
    return read_record<T>(r, "ConformerEdge", f);
}

ReadResult<AlignmentPath> topo_de_alignment_path(Reader& r) {
    using T = AlignmentPath;
    static const std::vector<Field<T>> f{req<T>("kind", into(&T::kind, enum_<AlignmentPathKind>())),
                                          req<T>("residue_ids", into(&T::residue_ids, usizes_)),
                                          req<T>("node_ids", into(&T::node_ids, strs_))};
    return read_record<T>(r, "AlignmentPath", f);
}

ReadResult<TopologyGraph> topo_de_topology_graph_value(Reader& r) {
    using T = TopologyGraph;
    static const std::vector<Field<T>> f{
        {"schema_version", "version", false, false, into(&T::schema_version, str_)},
        req<T>("request_id", into(&T::request_id, str_)),
        req<T>("bundle_id", into(&T::bundle_id, str_)),
        req<T>("build_plan", into(&T::build_plan, topo_de_build_plan)),
        req<T>("atoms", into(&T::atoms, list(topo_de_atom))),
        req<T>("bonds", into(&T::bonds, list(topo_de_pair))),
        req<T>("angles", into(&T::angles, list(topo_de_angle))),
        req<T>("dihedrals", into(&T::dihedrals, list(topo_de_torsion))),
        req<T>("impropers", into(&T::impropers, list(topo_de_torsion))),
        req<T>("exclusions", into(&T::exclusions, list(topo_de_exclusion))),
        req<T>("branch_points", into(&T::branch_points, list(topo_de_branch_point))),
        req<T>("residue_connections", into(&T::residue_connections, list(topo_de_pair))),
        req<T>("inter_residue_bonds", into(&T::inter_residue_bonds, list(topo_de_inter_residue_bond))),
        req<T>("connection_definitions", into(&T::connection_definitions, list(topo_de_connection_definition))),
        req<T>("nonbonded_typing", into(&T::nonbonded_typing, topo_de_nonbonded_typing)),
        req<T>("residues", into(&T::residues, list(topo_de_residue))),
        req<T>("sequence", into(&T::sequence, strs_)),
        req<T>("template_sequence_resnames", into(&T::template_sequence_resnames, strs_)),
        req<T>("applied_residue_resnames", into(&T::applied_residue_resnames, strs_)),
        def<T>("motif_instances", into(&T::motif_instances, list(topo_de_motif_instance))),
        def<T>("cycle_basis", into(&T::cycle_basis, list(topo_de_cycle_record))),
        def<T>("open_ports", into(&T::open_ports, list(topo_de_open_port))),
        def<T>("port_policies", into(&T::port_policies, list(topo_de_port_policy))),
        def<T>("applied_caps", into(&T::applied_caps, list(topo_de_applied_cap))),
        def<T>("conformer_edges", into(&T::conformer_edges, list(topo_de_conformer_edge))),
        def<T>("alignment_paths", into(&T::alignment_paths, list(topo_de_alignment_path))),
        def<T>("relax_metadata", into(&T::relax_metadata, topo_de_relax_metadata)),
        def<T>("metadata", into(&T::metadata, [](Reader& rr) { return read_any(rr); })),
    };
    return read_record<T>(r, "TopologyGraph", f);
}

ReadResult<TopologyGraph> topo_read_topology_graph(std::string_view text) {
    return read_document<TopologyGraph>(text, topo_de_topology_graph_value);
}

}  // namespace kelm::topology
