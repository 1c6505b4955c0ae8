/*
 * Describes each topology-graph record once, at compile time, as a tuple of typed rows, so that
 * reading, writing and describing its JSON form take no hand-written code per record. A row pairs
 * a JSON key with a pointer to the member and an empty kind tag. A consumer walks the rows with a
 * generic callable, picks an overload by the tag, and follows a nested-record tag into that
 * record's own table. Rows can be visited in table order or in ascending key order, the latter
 * sorted during compilation. The tables are constants, so the walks share no changing state and
 * need no set-up call.
 */
#pragma once
// The field tables of the topology-graph records: one row per field (key,
// member, value kind, presence), in the document's field order. The stream
// writer, the value serialisers, the schema and the readers all walk these
// tables; each gives the value kinds its own meaning.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "kelm/topology/graph.hpp"

namespace kelm::topology::fields {

// Value kinds.
struct Str {};
// Kinds are empty types: a walker passes `K{}` along and overload resolution picks the code for
// it. A kind added here therefore needs an overload in every walker whose records use it, or that
// walker stops compiling.
struct U64 {};
struct U8 {};
// Signed, unlike U64. The two are not interchangeable even for like-named fields: `resid` is I32
// in Atom but U64 in Residue.
struct I32 {};
struct F32 {};
struct Bool {};
struct Any {};  // a free JSON value
// E must carry a nested Tag with a type name and a list of known names; the reader and the schema
// both take them from there, so the two cannot drift apart.
template <typename E>
struct Enum {};  // an open enumeration
// Wraps another kind, so null is admitted around whatever K means: `Opt<Floats<2>>` is null or an
// array of two numbers. It says nothing about whether the key may be left out; that is the row's
// Presence.
template <typename K>
struct Opt {};  // std::optional of K, null when absent
template <typename K>
struct List {};
// N is an exact length, not a limit: the schema writes it as both the smallest and the largest
// item count.
template <std::size_t N>
struct Floats {};  // std::array<float, N>
// R needs its own Table specialisation, which the walkers reach through this tag.
template <typename R>
struct Rec {};  // a nested record with its own table

// Whether the key may be missing, separate from whether its value may be null. Only Required keys
// enter the schema's "required" list, and only Default ones get a "default" there. The reader
// turns the three cases into two flags per row.
enum class Presence : std::uint8_t {
  Required,
  Optional,  // may be left out of the object form; no default
  Default,   // may be left out; `fallback` is the schema's default
};

// One row of a table. R is the record, M the member's C++ type and K the value kind; since M and K
// differ from row to row, a table is a tuple and not an array, and a callable that walks it must
// be generic.
template <typename R, typename M, typename K>
struct Field {
  // Must be a string literal: the schema code takes `key.data()` as a C string, which relies on
  // the terminating NUL, and the view must outlive every use of the table.
  std::string_view key;
  // A pointer to member, so that one constant row serves every instance: `v.*member` reads the
  // field of the record at hand.
  M R::*member;
  K kind;
  Presence presence;
  // Set for Default rows and null for the others, so it may be called only after checking the
  // presence. A function and not a value, because the JSON value is then built at run time while
  // the row itself stays a compile-time constant.
  kelm::common::JsonValue (*fallback)() = nullptr;
  // Handed to the reader rows only; the schema and the value serialisers use `key` alone, so a
  // document is still written and described under the main key.
  std::string_view alias{};  // a second key the reader accepts
};

// Callers name only K; R and M are deduced from the member pointer. Nothing here ties K to M, so
// the kind has to be chosen to fit the member's type.
template <typename K, typename R, typename M>
constexpr Field<R, M, K> req(std::string_view key, M R::*member) {
  return {key, member, K{}, Presence::Required};
}
// For a key that may be missing while the schema states no default for it, as with `attach_atom`
// of ResiduePort.
template <typename K, typename R, typename M>
constexpr Field<R, M, K> opt(std::string_view key, M R::*member) {
  return {key, member, K{}, Presence::Optional};
}
// `fallback` has no default argument, which keeps every Default row callable by the schema code.
// It feeds the schema only: the reader starts from a default-constructed record, so the member's
// initial value and this function have to state the same default.
template <typename K, typename R, typename M>
constexpr Field<R, M, K> def(std::string_view key, M R::*member,
                             kelm::common::JsonValue (*fallback)(), std::string_view alias = {}) {
  return {key, member, K{}, Presence::Default, fallback, alias};
}

inline kelm::common::JsonValue null_() { return kelm::common::JsonValue(nullptr); }
// An empty array and not null: list fields left out of a document stand for no entries, and their
// kind does not admit null.
inline kelm::common::JsonValue empty_() {
  return kelm::common::JsonValue(kelm::common::JsonArray{});
}
inline kelm::common::JsonValue zero_() { return kelm::common::JsonValue(0); }

// Nullable text, the most common optional field.
template <typename R>
constexpr auto opt_text(std::string_view key, OptText R::*member) {
  // Note the presence: the key becomes a Default row with a null default, unlike `opt<Opt<Str>>`,
  // which leaves the schema without any "default" for it.
  return def<Opt<Str>>(key, member, null_);
}

// Declared without a body, so that using a record that has no table is a compile error and not an
// empty object.
template <typename R>
struct Table;

// `T` is declared before the rows, which lets them write `&T::name` whatever the record is.
// `#TYPE` makes the record's C++ name a literal that serves as its schema definition name and is
// also given to the record reader, so renaming a struct renames its definition. The row order in
// the arguments is the field order of the document.
#define KELM_TOPO_TABLE(TYPE, ...)                               \
  template <>                                                    \
  struct Table<TYPE> {                                           \
    using T = TYPE;                                              \
    static constexpr std::string_view name = #TYPE;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// Adding a field to a record means adding a row here as well: a member without a row is neither
// read, serialised nor put in the schema. Inserting a row in the middle shifts the field order for
// all walkers that follow it.
KELM_TOPO_TABLE(ResiduePort, req<Str>("name", &T::name),
                opt<Opt<Str>>("attach_atom", &T::attach_atom),
                req<List<Str>>("leaving_atoms", &T::leaving_atoms))
KELM_TOPO_TABLE(Residue, req<U64>("resid", &T::resid), req<Str>("resname", &T::resname),
                opt_text("node_id", &T::node_id), opt_text("request_node_id", &T::request_node_id),
                opt_text("sequence_token", &T::sequence_token),
                def<Opt<Enum<TokenKind>>>("token_kind", &T::token_kind, null_),
                opt_text("source_token", &T::source_token),
                opt_text("motif_instance_id", &T::motif_instance_id),
                opt_text("motif_token", &T::motif_token),
                def<Opt<U64>>("branch_depth", &T::branch_depth, null_),
                opt_text("branch_path", &T::branch_path),
                req<List<U64>>("atom_indices", &T::atom_indices),
                def<List<Rec<ResiduePort>>>("ports", &T::ports, empty_))
KELM_TOPO_TABLE(Atom, req<U64>("index", &T::index), req<Str>("name", &T::name),
                req<Str>("element", &T::element), req<I32>("resid", &T::resid),
                req<Str>("resname", &T::resname), req<F32>("charge_e", &T::charge_e),
                req<F32>("mass", &T::mass), req<I32>("atom_type_index", &T::atom_type_index),
                req<Str>("amber_atom_type", &T::amber_atom_type),
                req<Str>("lj_class", &T::lj_class), req<Floats<3>>("position", &T::position),
                req<List<U64>>("neighbors", &T::neighbors))
KELM_TOPO_TABLE(Exclusion, req<U64>("atom_index", &T::atom_index),
                req<List<U64>>("excluded_atoms", &T::excluded_atoms))
KELM_TOPO_TABLE(NonbondedTyping, req<List<I32>>("atom_type_indices", &T::atom_type_indices),
                req<List<Str>>("amber_atom_types", &T::amber_atom_types),
                req<List<Str>>("lj_classes", &T::lj_classes))
KELM_TOPO_TABLE(CapBinding, req<Str>("token", &T::token), opt_text("port", &T::port),
                opt_text("junction", &T::junction))
KELM_TOPO_TABLE(Pair, req<U64>("a", &T::a), req<U64>("b", &T::b))
KELM_TOPO_TABLE(Angle, req<U64>("a", &T::a), req<U64>("b", &T::b), req<U64>("c", &T::c))
KELM_TOPO_TABLE(Torsion, req<U64>("a", &T::a), req<U64>("b", &T::b), req<U64>("c", &T::c),
                req<U64>("d", &T::d))
KELM_TOPO_TABLE(InterResidueBond, req<U64>("a", &T::a), req<U64>("b", &T::b),
                req<I32>("resid_a", &T::resid_a), req<I32>("resid_b", &T::resid_b))
KELM_TOPO_TABLE(ConnectionDefinition, opt_text("edge_id", &T::edge_id),
                req<U64>("parent_resid", &T::parent_resid),
                req<U64>("child_resid", &T::child_resid), req<Str>("parent_port", &T::parent_port),
                req<Str>("child_port", &T::child_port),
                req<Str>("parent_junction", &T::parent_junction),
                req<Str>("child_junction", &T::child_junction),
                req<Str>("parent_attach_atom", &T::parent_attach_atom),
                req<Str>("child_attach_atom", &T::child_attach_atom),
                req<List<Str>>("parent_leaving_atoms", &T::parent_leaving_atoms),
                req<List<Str>>("child_leaving_atoms", &T::child_leaving_atoms),
                req<U8>("bond_order", &T::bond_order))
KELM_TOPO_TABLE(BranchPoint, req<U64>("atom_index", &T::atom_index), req<U64>("degree", &T::degree),
                def<Opt<I32>>("resid", &T::resid, null_), opt_text("atom_name", &T::atom_name))
KELM_TOPO_TABLE(CycleRecord, req<Str>("cycle_id", &T::cycle_id),
                req<List<Str>>("node_ids", &T::node_ids),
                req<List<U64>>("residue_ids", &T::residue_ids),
                req<List<Str>>("edge_ids", &T::edge_ids))
KELM_TOPO_TABLE(OpenPort, req<Str>("node_id", &T::node_id),
                opt_text("request_node_id", &T::request_node_id), req<U64>("resid", &T::resid),
                req<Str>("port_name", &T::port_name), req<Str>("junction", &T::junction),
                opt_text("port_class", &T::port_class))
KELM_TOPO_TABLE(PortPolicy, req<Str>("node_id", &T::node_id),
                opt_text("request_node_id", &T::request_node_id), req<U64>("resid", &T::resid),
                req<Str>("port_name", &T::port_name), req<Str>("junction", &T::junction),
                opt_text("port_class", &T::port_class),
                def<Opt<Rec<CapBinding>>>("default_cap", &T::default_cap, null_),
                def<List<Rec<CapBinding>>>("allowed_caps", &T::allowed_caps, empty_))
KELM_TOPO_TABLE(AppliedCap, req<Str>("node_id", &T::node_id),
                opt_text("request_node_id", &T::request_node_id), req<U64>("resid", &T::resid),
                req<Str>("port_name", &T::port_name), req<Str>("junction", &T::junction),
                req<Rec<CapBinding>>("cap", &T::cap),
                req<Str>("application_source", &T::application_source),
                req<Str>("cap_node_id", &T::cap_node_id), req<U64>("cap_resid", &T::cap_resid))
KELM_TOPO_TABLE(MotifPortBinding, req<Str>("port_name", &T::port_name),
                req<Str>("node_id", &T::node_id), req<Str>("junction", &T::junction))
KELM_TOPO_TABLE(MotifInstance, req<Str>("motif_instance_id", &T::motif_instance_id),
                req<Str>("motif_token", &T::motif_token),
                req<Str>("request_node_id", &T::request_node_id),
                req<List<Str>>("expanded_node_ids", &T::expanded_node_ids),
                req<List<U64>>("expanded_resids", &T::expanded_resids),
                req<List<Rec<MotifPortBinding>>>("exposed_ports", &T::exposed_ports))
KELM_TOPO_TABLE(TerminiRequest, req<Str>("head", &T::head), req<Str>("tail", &T::tail))
KELM_TOPO_TABLE(BuildPlan, req<Enum<TargetMode>>("target_mode", &T::target_mode),
                req<Enum<RealizationMode>>("realization_mode", &T::realization_mode),
                req<List<Str>>("resolved_sequence", &T::resolved_sequence),
                opt_text("request_root_node_id", &T::request_root_node_id),
                opt_text("expanded_root_node_id", &T::expanded_root_node_id),
                opt_text("root_token", &T::root_token),
                def<Opt<U64>>("arm_count", &T::arm_count, null_),
                def<Opt<U64>>("max_branch_depth", &T::max_branch_depth, null_),
                def<Opt<Bool>>("graph_has_cycle", &T::graph_has_cycle, null_),
                req<Rec<TerminiRequest>>("requested_termini", &T::requested_termini))
KELM_TOPO_TABLE(RelaxMetadata, req<Enum<RelaxMode>>("mode", &T::mode),
                req<U64>("steps_requested", &T::steps_requested),
                req<U64>("steps_executed", &T::steps_executed),
                req<F32>("initial_max_clash", &T::initial_max_clash),
                req<F32>("final_max_clash", &T::final_max_clash),
                def<U64>("initial_overlap_pairs", &T::initial_overlap_pairs, zero_),
                def<U64>("final_overlap_pairs", &T::final_overlap_pairs, zero_),
                def<Enum<RelaxOverlapMetric>>("overlap_metric", &T::overlap_metric,
                                              [] {
                                                // Asks the same function that names the default
                                                // metric elsewhere, so the schema's default follows
                                                // it. The lambda captures nothing, which is what
                                                // lets it convert to the plain function pointer of
                                                // the row.
                                                return kelm::common::JsonValue(
                                                    topo_relax_overlap_metric_default().text);
                                              }),
                req<F32>("rms_displacement", &T::rms_displacement),
                opt_text("raw_coordinates", &T::raw_coordinates))
KELM_TOPO_TABLE(ConformerEdge, req<Str>("edge_id", &T::edge_id),
                req<Enum<ConformerLayoutMode>>("layout_mode", &T::layout_mode),
                req<Enum<ConformerTorsionMode>>("torsion_mode", &T::torsion_mode),
                def<Opt<F32>>("torsion_deg", &T::torsion_deg, null_),
                def<Opt<Floats<2>>>("torsion_window_deg", &T::torsion_window_deg, null_),
                def<Opt<Enum<ConformerRingMode>>>("ring_mode", &T::ring_mode, null_))
KELM_TOPO_TABLE(AlignmentPath, req<Enum<AlignmentPathKind>>("kind", &T::kind),
                req<List<U64>>("residue_ids", &T::residue_ids),
                req<List<Str>>("node_ids", &T::node_ids))
KELM_TOPO_TABLE(
    TopologyGraph,
    def<Str>(
        "schema_version", &T::schema_version,
        [] { return kelm::common::JsonValue(std::string(kTopologyGraphVersion)); }, "version"),
    req<Str>("request_id", &T::request_id), req<Str>("bundle_id", &T::bundle_id),
    req<Rec<BuildPlan>>("build_plan", &T::build_plan), req<List<Rec<Atom>>>("atoms", &T::atoms),
    req<List<Rec<Pair>>>("bonds", &T::bonds), req<List<Rec<Angle>>>("angles", &T::angles),
    req<List<Rec<Torsion>>>("dihedrals", &T::dihedrals),
    req<List<Rec<Torsion>>>("impropers", &T::impropers),
    req<List<Rec<Exclusion>>>("exclusions", &T::exclusions),
    req<List<Rec<BranchPoint>>>("branch_points", &T::branch_points),
    req<List<Rec<Pair>>>("residue_connections", &T::residue_connections),
    req<List<Rec<InterResidueBond>>>("inter_residue_bonds", &T::inter_residue_bonds),
    req<List<Rec<ConnectionDefinition>>>("connection_definitions", &T::connection_definitions),
    req<Rec<NonbondedTyping>>("nonbonded_typing", &T::nonbonded_typing),
    req<List<Rec<Residue>>>("residues", &T::residues), req<List<Str>>("sequence", &T::sequence),
    req<List<Str>>("template_sequence_resnames", &T::template_sequence_resnames),
    req<List<Str>>("applied_residue_resnames", &T::applied_residue_resnames),
    def<List<Rec<MotifInstance>>>("motif_instances", &T::motif_instances, empty_),
    def<List<Rec<CycleRecord>>>("cycle_basis", &T::cycle_basis, empty_),
    def<List<Rec<OpenPort>>>("open_ports", &T::open_ports, empty_),
    def<List<Rec<PortPolicy>>>("port_policies", &T::port_policies, empty_),
    def<List<Rec<AppliedCap>>>("applied_caps", &T::applied_caps, empty_),
    def<List<Rec<ConformerEdge>>>("conformer_edges", &T::conformer_edges, empty_),
    def<List<Rec<AlignmentPath>>>("alignment_paths", &T::alignment_paths, empty_),
    def<Opt<Rec<RelaxMetadata>>>("relax_metadata", &T::relax_metadata, null_),
    def<Any>("metadata", &T::metadata, null_))

#undef KELM_TOPO_TABLE

template <typename R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Table<R>::fields)>;

// The fields' positions in ascending byte order of their keys.
template <typename R>
constexpr std::array<std::size_t, kFieldCount<R>> key_order() {
  // The keys are first copied out of the tuple, whose elements have different types and cannot be
  // indexed at run time, into an array the comparison can index.
  std::array<std::string_view, kFieldCount<R>> keys{};
  std::apply(
      [&](const auto&... f) {
        // The comma fold runs left to right, so slot i receives the key of row i.
        std::size_t i = 0;
        ((keys[i++] = f.key), ...);
      },
      Table<R>::fields);
  std::array<std::size_t, kFieldCount<R>> order{};
  // Positions are sorted instead of rows, since a tuple's elements cannot change places. For
  // ResiduePort the keys name, attach_atom, leaving_atoms start as {0, 1, 2} and end as {1, 2, 0}.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // `std::string_view` compares chars as unsigned bytes, which gives byte order without regard to
  // locale. Keys within a table must differ, as equal ones would have no defined order.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}
// Being constexpr, the order is computed once per record type during compilation and can be used
// as a template argument below.
template <typename R>
inline constexpr auto kKeyOrder = key_order<R>();

// Calls f on every field, in field order.
template <typename R, typename F>
void for_each_field(F&& f) {
  // Visits strictly left to right, which is what gives callers that append to a list or an object
  // the document's field order.
  std::apply([&](const auto&... field) { (f(field), ...); }, Table<R>::fields);
}
// Calls f on every field, in ascending key order.
template <typename R, typename F>
void for_each_field_by_key(F&& f) {
  // `std::get` needs its index at compile time, so the sorted positions are expanded through an
  // index sequence. For ResiduePort this calls f on rows 1, 2 and 0, in that order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<kKeyOrder<R>[I]>(Table<R>::fields)), ...);
  }
  (std::make_index_sequence<kFieldCount<R>>{});
}

}  // namespace kelm::topology::fields
