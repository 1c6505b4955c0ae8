/*
 * Holds a built polymer topology as plain records gathered in one TopologyGraph, with the
 * declarations that read it from JSON. The records own their data and refer to each other by
 * number or by text id, not by pointer, so nothing here keeps those references in step when a list
 * changes. Mode names are open: a name outside the known list is kept as text instead of being
 * refused, and survives being written out again. Each reader takes a JsonTextReader by reference,
 * except the one that starts from the document text.
 */
#pragma once
// The topology-graph document "kelm-build.topology-graph.v5": its records,
// open enumerations and readers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::topology {

// TopologyGraph starts out with this text as its schema version, and topo_default_schema_version
// returns a copy of it.
inline constexpr std::string_view kTopologyGraphVersion = "kelm-build.topology-graph.v5";

// An open enumeration: one of the known names of `Tag`, or any other text.
template <typename TagT>
struct OpenEnum {
  using Tag = TagT;
  // Empty for custom text. The index follows the order of the names in the macro call, so
  // inserting a name before others shifts theirs; compare text where a lasting value is needed.
  std::optional<std::size_t> known;  // index into Tag::names
  std::string text;                  // the name, or the custom text

  // Matches the whole name, case included, and cannot fail. For RealizationMode, "aligned" gives
  // known = 2, while "Aligned" gives no index and keeps its text. Empty input also counts as
  // custom text.
  static OpenEnum from_str(std::string_view t) {
    for (std::size_t i = 0; i < std::size(Tag::names); ++i)
      if (Tag::names[i] == t) return {i, std::string(t)};
    return {std::nullopt, std::string(t)};
  }
  // The view points into this object and must not outlive it or a change to text.
  std::string_view str() const { return text; }
  // Compares the index and the text. Values made by from_str agree exactly when their texts do,
  // and a default-constructed value equals from_str of empty text.
  friend bool operator==(const OpenEnum&, const OpenEnum&) = default;
};

// Each use makes its own tag type, so two enumerations never convert into each other even where
// their names overlap. At least one name is needed, since names takes its size from the list and
// an array cannot be empty.
#define KELM_TOPO_ENUM(NAME, ...)                              \
  struct NAME##Tag {                                           \
    static constexpr std::string_view type = #NAME;            \
    static constexpr std::string_view names[] = {__VA_ARGS__}; \
  };                                                           \
  using NAME = OpenEnum<NAME##Tag>;
KELM_TOPO_ENUM(TargetMode, "linear_homopolymer", "linear_sequence_polymer", "block_copolymer",
               "random_copolymer", "star_polymer", "branched_polymer", "polymer_graph")
KELM_TOPO_ENUM(RealizationMode, "extended", "random_walk", "aligned", "ensemble")
KELM_TOPO_ENUM(TokenKind, "unit")
KELM_TOPO_ENUM(AlignmentPathKind, "longest_residue_path", "terminal_path")
KELM_TOPO_ENUM(ConformerLayoutMode, "auto", "tree_radial", "cycle_planar", "mixed")
KELM_TOPO_ENUM(ConformerTorsionMode, "trans", "cis", "gauche_plus", "gauche_minus", "fixed_deg",
               "sample_window")
KELM_TOPO_ENUM(ConformerRingMode, "auto", "planar", "puckered")
KELM_TOPO_ENUM(RelaxMode, "graph_spring", "targeted_steric")
KELM_TOPO_ENUM(RelaxOverlapMetric, "vdw_overlap_pairs_excluding_1_2_and_1_3")
#undef KELM_TOPO_ENUM

// Text conversions of the open enumerations.
inline TargetMode topo_target_mode_from_str(std::string_view t) { return TargetMode::from_str(t); }
inline TargetMode topo_target_mode_from(std::string_view t) { return TargetMode::from_str(t); }
inline RealizationMode topo_realization_mode_from_str(std::string_view t) {
  return RealizationMode::from_str(t);
}
inline RealizationMode topo_realization_mode_from(std::string_view t) {
  return RealizationMode::from_str(t);
}
// The view made from t lives only during the call, but from_str copies the text into its result,
// so nothing dangles. The same holds for the other conversions that take a std::string by value.
inline TokenKind topo_token_kind_from_string(std::string t) { return TokenKind::from_str(t); }
inline AlignmentPathKind topo_alignment_path_kind_from_str(std::string_view t) {
  return AlignmentPathKind::from_str(t);
}
inline AlignmentPathKind topo_alignment_path_kind_from(std::string_view t) {
  return AlignmentPathKind::from_str(t);
}
inline ConformerLayoutMode topo_conformer_layout_mode_from_str(std::string_view t) {
  return ConformerLayoutMode::from_str(t);
}
inline ConformerLayoutMode topo_conformer_layout_mode_from(std::string t) {
  return ConformerLayoutMode::from_str(t);
}
inline ConformerTorsionMode topo_conformer_torsion_mode_from_str(std::string_view t) {
  return ConformerTorsionMode::from_str(t);
}
inline ConformerTorsionMode topo_conformer_torsion_mode_from(std::string t) {
  return ConformerTorsionMode::from_str(t);
}
inline ConformerRingMode topo_conformer_ring_mode_from_str(std::string_view t) {
  return ConformerRingMode::from_str(t);
}
inline ConformerRingMode topo_conformer_ring_mode_from(std::string t) {
  return ConformerRingMode::from_str(t);
}
inline RelaxMode topo_relax_mode_from_str(std::string_view t) { return RelaxMode::from_str(t); }
inline RelaxMode topo_relax_mode_from(std::string t) { return RelaxMode::from_str(t); }
inline RelaxOverlapMetric topo_relax_overlap_metric_from_str(std::string_view t) {
  return RelaxOverlapMetric::from_str(t);
}
// The text must match the name in the list above letter for letter. Any difference would still
// compile and quietly give a custom value without an index.
inline RelaxOverlapMetric topo_relax_overlap_metric_default() {
  return RelaxOverlapMetric::from_str("vdw_overlap_pairs_excluding_1_2_and_1_3");
}
// JSON value: the name of a known value or the custom text.
template <typename Tag>
kelm::common::JsonValue topo_open_enum_to_json(const OpenEnum<Tag>& v) {
  // Only the text is written; the index is worked out again by from_str when the value is read, so
  // reordering the known names leaves documents unchanged.
  return kelm::common::JsonValue(v.text);
}
inline kelm::common::JsonValue topo_alignment_path_kind_to_json(const AlignmentPathKind& v) {
  return topo_open_enum_to_json(v);
}
inline kelm::common::JsonValue topo_conformer_layout_mode_to_json(const ConformerLayoutMode& v) {
  return topo_open_enum_to_json(v);
}
inline kelm::common::JsonValue topo_conformer_torsion_mode_to_json(const ConformerTorsionMode& v) {
  return topo_open_enum_to_json(v);
}
inline kelm::common::JsonValue topo_relax_overlap_metric_to_json(const RelaxOverlapMetric& v) {
  return topo_open_enum_to_json(v);
}
// Display: the text unchanged, whatever width or fill is asked for.
template <typename Tag>
std::string topo_open_enum_display(const OpenEnum<Tag>& v) {
  return v.text;
}
inline std::string topo_default_schema_version() { return std::string(kTopologyGraphVersion); }
inline std::string_view topo_cap_binding_schema_name() { return "CapBinding"; }

using OptText = std::optional<std::string>;

struct ResiduePort {
  std::string name;
  OptText attach_atom;
  std::vector<std::string> leaving_atoms;
};
// The residue number is an unsigned 64-bit value here but a signed 32-bit one in Atom,
// InterResidueBond and BranchPoint. Convert deliberately when comparing: a negative number turns
// into a huge one when made unsigned.
struct Residue {
  std::uint64_t resid = 0;
  std::string resname;
  OptText node_id, request_node_id, sequence_token;
  // Absent differs from a kind with empty text, which would be a custom value.
  std::optional<TokenKind> token_kind;
  OptText source_token, motif_instance_id, motif_token;
  std::optional<std::uint64_t> branch_depth;
  OptText branch_path;
  std::vector<std::uint64_t> atom_indices;
  std::vector<ResiduePort> ports;
};
struct Atom {
  // Atoms are numbered from 1, so the default 0 names no atom, and a number must be lowered by one
  // before it is used as a position in a list that runs in the same order.
  std::uint64_t index = 0;
  std::string name, element;
  std::int32_t resid = 0;
  std::string resname;
  float charge_e = 0.0f, mass = 0.0f;
  std::int32_t atom_type_index = 0;
  std::string amber_atom_type, lj_class;
  // The braces zero all three coordinates; without them a default-constructed atom would hold
  // indeterminate values.
  std::array<float, 3> position{};
  std::vector<std::uint64_t> neighbors;
};
struct Exclusion {
  std::uint64_t atom_index = 0;
  std::vector<std::uint64_t> excluded_atoms;
};
// Gathers into three lists the typing that Atom also carries atom by atom. Nothing here keeps the
// lists equally long or in agreement with the atoms, so a change to one side has to be made on the
// other.
struct NonbondedTyping {
  std::vector<std::int32_t> atom_type_indices;
  std::vector<std::string> amber_atom_types, lj_classes;
};
struct CapBinding {
  std::string token;
  OptText port, junction;
};
struct SaltRequest {
  OptText name, formula;
  // Three cases can be told apart: no map, an empty map, and a map with counts. Entries come out
  // sorted by name, not in the order they were added.
  std::optional<std::map<std::string, std::uint64_t>> species;
  std::optional<float> molar;
};
// Serves both bonds and residue_connections, so the numbers can be read only together with the
// list that holds them.
struct Pair {
  std::uint64_t a = 0, b = 0;
};
struct Angle {
  std::uint64_t a = 0, b = 0, c = 0;
};
// Shared by dihedrals and impropers; the list an entry stands in is what tells the two apart.
struct Torsion {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
};
struct InterResidueBond {
  std::uint64_t a = 0, b = 0;
  std::int32_t resid_a = 0, resid_b = 0;
};
// Describes one link from both sides, with each parent field mirrored by a child field. Swapping
// the direction means swapping all of them together.
struct ConnectionDefinition {
  OptText edge_id;
  std::uint64_t parent_resid = 0, child_resid = 0;
  std::string parent_port, child_port, parent_junction, child_junction, parent_attach_atom,
      child_attach_atom;
  std::vector<std::string> parent_leaving_atoms, child_leaving_atoms;
  // An 8-bit integer is a character type to iostreams: widen it before printing, or order 1 comes
  // out as a control character.
  std::uint8_t bond_order = 0;
};
struct BranchPoint {
  std::uint64_t atom_index = 0, degree = 0;
  // Absent means that no residue is given, which is not the same as residue 0.
  std::optional<std::int32_t> resid;
  OptText atom_name;
};
struct CycleRecord {
  std::string cycle_id;
  std::vector<std::string> node_ids;
  std::vector<std::uint64_t> residue_ids;
  std::vector<std::string> edge_ids;
};
struct OpenPort {
  std::string node_id;
  OptText request_node_id;
  std::uint64_t resid = 0;
  std::string port_name, junction;
  OptText port_class;
};
// Names its port with the same fields as OpenPort and AppliedCap, so entries of the three lists
// can be matched by node_id and port_name.
struct PortPolicy {
  std::string node_id;
  OptText request_node_id;
  std::uint64_t resid = 0;
  std::string port_name, junction;
  OptText port_class;
  // Nothing in the record requires the default to appear among allowed_caps as well.
  std::optional<CapBinding> default_cap;
  std::vector<CapBinding> allowed_caps;
};
struct AppliedCap {
  std::string node_id;
  OptText request_node_id;
  std::uint64_t resid = 0;
  std::string port_name, junction;
  CapBinding cap;
  std::string application_source, cap_node_id;
  std::uint64_t cap_resid = 0;
};
struct MotifPortBinding {
  std::string port_name, node_id, junction;
};
// Links one motif in the request to what it expanded into, given both as node ids and as residue
// numbers.
struct MotifInstance {
  std::string motif_instance_id, motif_token, request_node_id;
  std::vector<std::string> expanded_node_ids;
  std::vector<std::uint64_t> expanded_resids;
  std::vector<MotifPortBinding> exposed_ports;
};
struct TerminiRequest {
  std::string head, tail;
};
struct BuildPlan {
  // Both modes begin with empty text and no index, which is none of the known names, so a plan
  // built in code has to set them.
  TargetMode target_mode;
  RealizationMode realization_mode;
  std::vector<std::string> resolved_sequence;
  OptText request_root_node_id, expanded_root_node_id, root_token;
  std::optional<std::uint64_t> arm_count, max_branch_depth;
  // Has three states. Testing the optional itself asks only whether a value was given: an optional
  // holding false still counts as true in a condition.
  std::optional<bool> graph_has_cycle;
  TerminiRequest requested_termini;
};
struct RelaxMetadata {
  RelaxMode mode;
  std::uint64_t steps_requested = 0, steps_executed = 0;
  float initial_max_clash = 0.0f, final_max_clash = 0.0f;
  std::uint64_t initial_overlap_pairs = 0, final_overlap_pairs = 0;
  // Unlike mode, this begins with a known name, so a record that never sets it still states how
  // its overlap pairs were counted.
  RelaxOverlapMetric overlap_metric = topo_relax_overlap_metric_default();
  float rms_displacement = 0.0f;
  OptText raw_coordinates;
};
struct ConformerEdge {
  std::string edge_id;
  ConformerLayoutMode layout_mode;
  ConformerTorsionMode torsion_mode;
  // The angle and the window are separate from torsion_mode, and the type allows any combination.
  // Code that handles "fixed_deg" or "sample_window" must check that the matching value is there.
  std::optional<float> torsion_deg;
  std::optional<std::array<float, 2>> torsion_window_deg;
  std::optional<ConformerRingMode> ring_mode;
};
struct AlignmentPath {
  AlignmentPathKind kind;
  std::vector<std::uint64_t> residue_ids;
  std::vector<std::string> node_ids;
};

// A default-constructed graph already carries the schema version, while its lists, ids and modes
// are empty.
struct TopologyGraph {
  std::string schema_version = std::string(kTopologyGraphVersion);
  std::string request_id, bundle_id;
  BuildPlan build_plan;
  std::vector<Atom> atoms;
  // Bonds name atoms by number, not by position: with three atoms, {2, 3} is fine and {3, 4}
  // points outside. topo_first_bond_outside_atoms looks for such an entry, and an empty result
  // means that it found none.
  std::vector<Pair> bonds;
  std::vector<Angle> angles;
  std::vector<Torsion> dihedrals, impropers;
  std::vector<Exclusion> exclusions;
  std::vector<BranchPoint> branch_points;
  std::vector<Pair> residue_connections;
  std::vector<InterResidueBond> inter_residue_bonds;
  std::vector<ConnectionDefinition> connection_definitions;
  NonbondedTyping nonbonded_typing;
  std::vector<Residue> residues;
  std::vector<std::string> sequence, template_sequence_resnames, applied_residue_resnames;
  std::vector<MotifInstance> motif_instances;
  std::vector<CycleRecord> cycle_basis;
  std::vector<OpenPort> open_ports;
  std::vector<PortPolicy> port_policies;
  std::vector<AppliedCap> applied_caps;
  std::vector<ConformerEdge> conformer_edges;
  std::vector<AlignmentPath> alignment_paths;
  // Empty when the graph has no relaxation record, which differs from a record whose counts are
  // all zero.
  std::optional<RelaxMetadata> relax_metadata;
  kelm::common::JsonValue metadata;
};

template <typename T>
using ReadResult = kelm::common::JsonReadResult<T>;
using kelm::common::JsonTextReader;

// These functions take the reader by non-const reference, so a call can move it on, and the reader
// for an enclosing record can hand the same object to the one for a nested record.
ReadResult<Residue> topo_de_residue(JsonTextReader& r);
ReadResult<ResiduePort> topo_de_residue_port(JsonTextReader& r);
ReadResult<Atom> topo_de_atom(JsonTextReader& r);
ReadResult<Exclusion> topo_de_exclusion(JsonTextReader& r);
ReadResult<NonbondedTyping> topo_de_nonbonded_typing(JsonTextReader& r);
ReadResult<CapBinding> topo_de_cap_binding(JsonTextReader& r);
ReadResult<SaltRequest> pack_de_salt_request(JsonTextReader& r);
ReadResult<Pair> topo_de_pair(JsonTextReader& r);
ReadResult<Angle> topo_de_angle(JsonTextReader& r);
ReadResult<Torsion> topo_de_torsion(JsonTextReader& r);
ReadResult<InterResidueBond> topo_de_inter_residue_bond(JsonTextReader& r);
ReadResult<ConnectionDefinition> topo_de_connection_definition(JsonTextReader& r);
ReadResult<BranchPoint> topo_de_branch_point(JsonTextReader& r);
ReadResult<CycleRecord> topo_de_cycle_record(JsonTextReader& r);
ReadResult<OpenPort> topo_de_open_port(JsonTextReader& r);
ReadResult<PortPolicy> topo_de_port_policy(JsonTextReader& r);
ReadResult<AppliedCap> topo_de_applied_cap(JsonTextReader& r);
ReadResult<MotifPortBinding> topo_de_motif_port_binding(JsonTextReader& r);
ReadResult<MotifInstance> topo_de_motif_instance(JsonTextReader& r);
ReadResult<TerminiRequest> topo_de_termini_request(JsonTextReader& r);
ReadResult<BuildPlan> topo_de_build_plan(JsonTextReader& r);
// Two layers to check: whether the read succeeded, and then whether there was a record at all. A
// successful read may hold an empty optional, which fits the relax_metadata field of the graph.
ReadResult<std::optional<RelaxMetadata>> topo_de_relax_metadata(JsonTextReader& r);
ReadResult<ConformerEdge> topo_de_conformer_edge(JsonTextReader& r);
ReadResult<AlignmentPath> topo_de_alignment_path(JsonTextReader& r);
// Reads the graph as a value from a reader that already exists, while topo_read_topology_graph
// takes the text itself.
ReadResult<TopologyGraph> topo_de_topology_graph_value(JsonTextReader& r);
// The whole document text, object or positional form.
ReadResult<TopologyGraph> topo_read_topology_graph(std::string_view text);

// Position in `bonds` of the first bond naming an atom the graph does not
// have; atoms are numbered from 1.
std::optional<std::size_t> topo_first_bond_outside_atoms(const TopologyGraph& graph);

}  // namespace kelm::topology
