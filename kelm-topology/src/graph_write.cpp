// The topology-graph document as a value tree and as stored text. One walk
// over the record, in key order, drives either a text emitter (streamed, so
// large graphs need no intermediate tree) or a tree builder; the two cannot
// disagree.

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "kelm/common/json_record.hpp"
#include "kelm/topology/serialize.hpp"

namespace kelm::topology {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

class TextEmitter {
 public:
  // With a sink, the text goes out in pieces of about `chunk` bytes (whole
  // records), so a large graph never sits in memory whole.
  explicit TextEmitter(std::string& out, const TextSink* sink = nullptr, std::size_t chunk = 0)
      : out_(out), sink_(sink), chunk_(chunk) {
    pad_.assign(1 + 2 * kPadDepth, ' ');
    pad_[0] = '\n';
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Keys are this file's literal identifiers: nothing in them needs escaping.
  void key(std::string_view k) {
    item();
    out_ += '"';
    out_.append(k);
    out_.append("\": ", 3);
    keyed_ = true;
  }
  void str(std::string_view s) {
    item();
    kelm::common::json_append_string(out_, s);
  }
  void u64(std::uint64_t v) {
    item();
    integer(v);
  }
  void i64(std::int64_t v) {
    item();
    integer(v);
  }
  void f32(float v) {
    item();
    if (std::isfinite(v))
      kelm::common::append_f64_document(out_, static_cast<double>(v));
    else
      out_ += "null";
  }
  void boolean(bool b) {
    item();
    out_ += b ? "true" : "false";
  }
  void null() {
    item();
    out_ += "null";
  }
  void any(const JsonValue& v) {
    item();
    // Free values print as a tree would: sorted keys, nested indentation.
    std::string text = kelm::common::json_write_pretty(
        kelm::common::json_sorted(v), {.sort_keys = true, .signed_exponent = true});
    const std::string pad(2 * depth_, ' ');
    for (char c : text) {
      out_ += c;
      if (c == '\n') out_ += pad;
    }
  }
  // Hands what is left to the sink; false when the sink refused a piece.
  bool finish() {
    if (sink_ && !failed_ && !out_.empty()) failed_ = !(*sink_)(out_);
    if (sink_) out_.clear();
    return !failed_;
  }

 private:
  static constexpr std::size_t kPadDepth = 32;
  template <typename T>
  void integer(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  // A value inside a container starts its own line, unless it follows a key.
  void item() {
    if (keyed_) {
      keyed_ = false;
      return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    newline();
  }
  void newline() {
    if (depth_ <= kPadDepth) {
      out_.append(pad_.data(), 1 + 2 * depth_);
    } else {
      out_ += '\n';
      out_.append(2 * depth_, ' ');
    }
  }
  void open(char c) {
    item();
    out_ += c;
    counts_.push_back(0);
    ++depth_;
  }
  void close(char c) {
    --depth_;
    if (counts_.back() > 0) newline();
    counts_.pop_back();
    out_ += c;
    if (sink_ && out_.size() >= chunk_) {
      // After a refused piece the rest is dropped as it comes.
      if (!failed_) failed_ = !(*sink_)(out_);
      out_.clear();
    }
  }
  std::string& out_;
  const TextSink* sink_;
  std::size_t chunk_;
  bool failed_ = false;
  std::string pad_;
  std::vector<std::size_t> counts_;
  std::size_t depth_ = 0;
  bool keyed_ = false;
};

class TreeEmitter {
 public:
  void begin_object() { push(JsonValue(JsonObject{})); }
  void end_object() { pop(); }
  void begin_array() { push(JsonValue(JsonArray{})); }
  void end_array() { pop(); }
  void key(std::string_view k) { key_ = std::string(k); }
  void str(std::string_view s) { put(JsonValue(s)); }
  void u64(std::uint64_t v) { put(JsonValue(v)); }
  void i64(std::int64_t v) { put(JsonValue(v)); }
  void f32(float v) {
    put(std::isfinite(v) ? JsonValue(static_cast<double>(v)) : JsonValue(nullptr));
  }
  void boolean(bool b) { put(JsonValue(b)); }
  void null() { put(JsonValue(nullptr)); }
  void any(const JsonValue& v) { put(kelm::common::json_sorted(v)); }
  JsonValue take() { return std::move(root_); }

 private:
  struct Frame {
    JsonValue value;
    std::string key;
  };
  void push(JsonValue v) { stack_.push_back({std::move(v), std::move(key_)}); }
  void pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    put(std::move(f.value));
  }
  void put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    auto& top = stack_.back().value.storage();
    if (auto* a = std::get_if<JsonArray>(&top))
      a->push_back(std::move(v));
    else
      std::get<JsonObject>(top).emplace_back(std::move(key_), std::move(v));
  }
  std::vector<Frame> stack_;
  std::string key_;
  JsonValue root_;
};

template <typename E>
void opt_str(E& e, const OptText& t) {
  if (t)
    e.str(*t);
  else
    e.null();
}
template <typename E>
void opt_u64(E& e, const std::optional<std::uint64_t>& v) {
  if (v)
    e.u64(*v);
  else
    e.null();
}
template <typename E>
void strs(E& e, const std::vector<std::string>& v) {
  e.begin_array();
  for (const auto& s : v) e.str(s);
  e.end_array();
}
template <typename E>
void uints(E& e, const std::vector<std::uint64_t>& v) {
  e.begin_array();
  for (auto u : v) e.u64(u);
  e.end_array();
}
template <typename E, typename T, typename F>
void list(E& e, const std::vector<T>& v, F f) {
  e.begin_array();
  for (const auto& x : v) f(e, x);
  e.end_array();
}

// Each record's members below come in ascending key order.

template <typename E>
void atom(E& e, const Atom& a) {
  e.begin_object();
  e.key("amber_atom_type"), e.str(a.amber_atom_type);
  e.key("atom_type_index"), e.i64(a.atom_type_index);
  e.key("charge_e"), e.f32(a.charge_e);
  e.key("element"), e.str(a.element);
  e.key("index"), e.u64(a.index);
  e.key("lj_class"), e.str(a.lj_class);
  e.key("mass"), e.f32(a.mass);
  e.key("name"), e.str(a.name);
  e.key("neighbors"), uints(e, a.neighbors);
  e.key("position");
  e.begin_array();
  for (float x : a.position) e.f32(x);
  e.end_array();
  e.key("resid"), e.i64(a.resid);
  e.key("resname"), e.str(a.resname);
  e.end_object();
}

template <typename E>
void pair(E& e, const Pair& p) {
  e.begin_object();
  e.key("a"), e.u64(p.a);
  e.key("b"), e.u64(p.b);
  e.end_object();
}
template <typename E>
void angle(E& e, const Angle& p) {
  e.begin_object();
  e.key("a"), e.u64(p.a);
  e.key("b"), e.u64(p.b);
  e.key("c"), e.u64(p.c);
  e.end_object();
}
template <typename E>
void torsion(E& e, const Torsion& p) {
  e.begin_object();
  e.key("a"), e.u64(p.a);
  e.key("b"), e.u64(p.b);
  e.key("c"), e.u64(p.c);
  e.key("d"), e.u64(p.d);
  e.end_object();
}
template <typename E>
void exclusion(E& e, const Exclusion& x) {
  e.begin_object();
  e.key("atom_index"), e.u64(x.atom_index);
  e.key("excluded_atoms"), uints(e, x.excluded_atoms);
  e.end_object();
}
template <typename E>
void branch_point(E& e, const BranchPoint& b) {
  e.begin_object();
  e.key("atom_index"), e.u64(b.atom_index);
  e.key("atom_name"), opt_str(e, b.atom_name);
  e.key("degree"), e.u64(b.degree);
  e.key("resid");
  if (b.resid)
    e.i64(*b.resid);
  else
    e.null();
  e.end_object();
}
template <typename E>
void inter_residue_bond(E& e, const InterResidueBond& b) {
  e.begin_object();
  e.key("a"), e.u64(b.a);
  e.key("b"), e.u64(b.b);
  e.key("resid_a"), e.i64(b.resid_a);
  e.key("resid_b"), e.i64(b.resid_b);
  e.end_object();
}
template <typename E>
void connection(E& e, const ConnectionDefinition& c) {
  e.begin_object();
  e.key("bond_order"), e.u64(c.bond_order);
  e.key("child_attach_atom"), e.str(c.child_attach_atom);
  e.key("child_junction"), e.str(c.child_junction);
  e.key("child_leaving_atoms"), strs(e, c.child_leaving_atoms);
  e.key("child_port"), e.str(c.child_port);
  e.key("child_resid"), e.u64(c.child_resid);
  e.key("edge_id"), opt_str(e, c.edge_id);
  e.key("parent_attach_atom"), e.str(c.parent_attach_atom);
  e.key("parent_junction"), e.str(c.parent_junction);
  e.key("parent_leaving_atoms"), strs(e, c.parent_leaving_atoms);
  e.key("parent_port"), e.str(c.parent_port);
  e.key("parent_resid"), e.u64(c.parent_resid);
  e.end_object();
}
template <typename E>
void residue_port(E& e, const ResiduePort& p) {
  e.begin_object();
  e.key("attach_atom"), opt_str(e, p.attach_atom);
  e.key("leaving_atoms"), strs(e, p.leaving_atoms);
  e.key("name"), e.str(p.name);
  e.end_object();
}
template <typename E>
void residue(E& e, const Residue& r) {
  e.begin_object();
  e.key("atom_indices"), uints(e, r.atom_indices);
  e.key("branch_depth"), opt_u64(e, r.branch_depth);
  e.key("branch_path"), opt_str(e, r.branch_path);
  e.key("motif_instance_id"), opt_str(e, r.motif_instance_id);
  e.key("motif_token"), opt_str(e, r.motif_token);
  e.key("node_id"), opt_str(e, r.node_id);
  e.key("ports"), list(e, r.ports, residue_port<E>);
  e.key("request_node_id"), opt_str(e, r.request_node_id);
  e.key("resid"), e.u64(r.resid);
  e.key("resname"), e.str(r.resname);
  e.key("sequence_token"), opt_str(e, r.sequence_token);
  e.key("source_token"), opt_str(e, r.source_token);
  e.key("token_kind");
  if (r.token_kind)
    e.str(r.token_kind->str());
  else
    e.null();
  e.end_object();
}
template <typename E>
void port_binding(E& e, const MotifPortBinding& p) {
  e.begin_object();
  e.key("junction"), e.str(p.junction);
  e.key("node_id"), e.str(p.node_id);
  e.key("port_name"), e.str(p.port_name);
  e.end_object();
}
template <typename E>
void motif_instance(E& e, const MotifInstance& m) {
  e.begin_object();
  e.key("expanded_node_ids"), strs(e, m.expanded_node_ids);
  e.key("expanded_resids"), uints(e, m.expanded_resids);
  e.key("exposed_ports"), list(e, m.exposed_ports, port_binding<E>);
  e.key("motif_instance_id"), e.str(m.motif_instance_id);
  e.key("motif_token"), e.str(m.motif_token);
  e.key("request_node_id"), e.str(m.request_node_id);
  e.end_object();
}
template <typename E>
void cycle(E& e, const CycleRecord& c) {
  e.begin_object();
  e.key("cycle_id"), e.str(c.cycle_id);
  e.key("edge_ids"), strs(e, c.edge_ids);
  e.key("node_ids"), strs(e, c.node_ids);
  e.key("residue_ids"), uints(e, c.residue_ids);
  e.end_object();
}
template <typename E>
void open_port(E& e, const OpenPort& p) {
  e.begin_object();
  e.key("junction"), e.str(p.junction);
  e.key("node_id"), e.str(p.node_id);
  e.key("port_class"), opt_str(e, p.port_class);
  e.key("port_name"), e.str(p.port_name);
  e.key("request_node_id"), opt_str(e, p.request_node_id);
  e.key("resid"), e.u64(p.resid);
  e.end_object();
}
template <typename E>
void cap_binding(E& e, const CapBinding& c) {
  e.begin_object();
  e.key("junction"), opt_str(e, c.junction);
  e.key("port"), opt_str(e, c.port);
  e.key("token"), e.str(c.token);
  e.end_object();
}
template <typename E>
void port_policy(E& e, const PortPolicy& p) {
  e.begin_object();
  e.key("allowed_caps"), list(e, p.allowed_caps, cap_binding<E>);
  e.key("default_cap");
  if (p.default_cap)
    cap_binding(e, *p.default_cap);
  else
    e.null();
  e.key("junction"), e.str(p.junction);
  e.key("node_id"), e.str(p.node_id);
  e.key("port_class"), opt_str(e, p.port_class);
  e.key("port_name"), e.str(p.port_name);
  e.key("request_node_id"), opt_str(e, p.request_node_id);
  e.key("resid"), e.u64(p.resid);
  e.end_object();
}
template <typename E>
void applied_cap(E& e, const AppliedCap& c) {
  e.begin_object();
  e.key("application_source"), e.str(c.application_source);
  e.key("cap"), cap_binding(e, c.cap);
  e.key("cap_node_id"), e.str(c.cap_node_id);
  e.key("cap_resid"), e.u64(c.cap_resid);
  e.key("junction"), e.str(c.junction);
  e.key("node_id"), e.str(c.node_id);
  e.key("port_name"), e.str(c.port_name);
  e.key("request_node_id"), opt_str(e, c.request_node_id);
  e.key("resid"), e.u64(c.resid);
  e.end_object();
}
template <typename E>
void conformer_edge(E& e, const ConformerEdge& c) {
  e.begin_object();
  e.key("edge_id"), e.str(c.edge_id);
  e.key("layout_mode"), e.str(c.layout_mode.str());
  e.key("ring_mode");
  if (c.ring_mode)
    e.str(c.ring_mode->str());
  else
    e.null();
  e.key("torsion_deg");
  if (c.torsion_deg)
    e.f32(*c.torsion_deg);
  else
    e.null();
  e.key("torsion_mode"), e.str(c.torsion_mode.str());
  e.key("torsion_window_deg");
  if (c.torsion_window_deg) {
    e.begin_array();
    for (float x : *c.torsion_window_deg) e.f32(x);
    e.end_array();
  } else {
    e.null();
  }
  e.end_object();
}
template <typename E>
void alignment_path(E& e, const AlignmentPath& p) {
  e.begin_object();
  e.key("kind"), e.str(p.kind.str());
  e.key("node_ids"), strs(e, p.node_ids);
  e.key("residue_ids"), uints(e, p.residue_ids);
  e.end_object();
}
template <typename E>
void relax_metadata(E& e, const RelaxMetadata& r) {
  e.begin_object();
  e.key("final_max_clash"), e.f32(r.final_max_clash);
  e.key("final_overlap_pairs"), e.u64(r.final_overlap_pairs);
  e.key("initial_max_clash"), e.f32(r.initial_max_clash);
  e.key("initial_overlap_pairs"), e.u64(r.initial_overlap_pairs);
  e.key("mode"), e.str(r.mode.str());
  e.key("overlap_metric"), e.str(r.overlap_metric.str());
  e.key("raw_coordinates"), opt_str(e, r.raw_coordinates);
  e.key("rms_displacement"), e.f32(r.rms_displacement);
  e.key("steps_executed"), e.u64(r.steps_executed);
  e.key("steps_requested"), e.u64(r.steps_requested);
  e.end_object();
}
template <typename E>
void build_plan(E& e, const BuildPlan& p) {
  e.begin_object();
  e.key("arm_count"), opt_u64(e, p.arm_count);
  e.key("expanded_root_node_id"), opt_str(e, p.expanded_root_node_id);
  e.key("graph_has_cycle");
  if (p.graph_has_cycle)
    e.boolean(*p.graph_has_cycle);
  else
    e.null();
  e.key("max_branch_depth"), opt_u64(e, p.max_branch_depth);
  e.key("realization_mode"), e.str(p.realization_mode.str());
  e.key("request_root_node_id"), opt_str(e, p.request_root_node_id);
  e.key("requested_termini");
  e.begin_object();
  e.key("head"), e.str(p.requested_termini.head);
  e.key("tail"), e.str(p.requested_termini.tail);
  e.end_object();
  e.key("resolved_sequence"), strs(e, p.resolved_sequence);
  e.key("root_token"), opt_str(e, p.root_token);
  e.key("target_mode"), e.str(p.target_mode.str());
  e.end_object();
}

template <typename E>
void document(E& e, const TopologyGraph& g) {
  e.begin_object();
  e.key("alignment_paths"), list(e, g.alignment_paths, alignment_path<E>);
  e.key("angles"), list(e, g.angles, angle<E>);
  e.key("applied_caps"), list(e, g.applied_caps, applied_cap<E>);
  e.key("applied_residue_resnames"), strs(e, g.applied_residue_resnames);
  e.key("atoms"), list(e, g.atoms, atom<E>);
  e.key("bonds"), list(e, g.bonds, pair<E>);
  e.key("branch_points"), list(e, g.branch_points, branch_point<E>);
  e.key("build_plan"), build_plan(e, g.build_plan);
  e.key("bundle_id"), e.str(g.bundle_id);
  e.key("conformer_edges"), list(e, g.conformer_edges, conformer_edge<E>);
  e.key("connection_definitions"), list(e, g.connection_definitions, connection<E>);
  e.key("cycle_basis"), list(e, g.cycle_basis, cycle<E>);
  e.key("dihedrals"), list(e, g.dihedrals, torsion<E>);
  e.key("exclusions"), list(e, g.exclusions, exclusion<E>);
  e.key("impropers"), list(e, g.impropers, torsion<E>);
  e.key("inter_residue_bonds"), list(e, g.inter_residue_bonds, inter_residue_bond<E>);
  e.key("metadata"), e.any(g.metadata);
  e.key("motif_instances"), list(e, g.motif_instances, motif_instance<E>);
  e.key("nonbonded_typing");
  e.begin_object();
  e.key("amber_atom_types"), strs(e, g.nonbonded_typing.amber_atom_types);
  e.key("atom_type_indices");
  e.begin_array();
  for (auto i : g.nonbonded_typing.atom_type_indices) e.i64(i);
  e.end_array();
  e.key("lj_classes"), strs(e, g.nonbonded_typing.lj_classes);
  e.end_object();
  e.key("open_ports"), list(e, g.open_ports, open_port<E>);
  e.key("port_policies"), list(e, g.port_policies, port_policy<E>);
  e.key("relax_metadata");
  if (g.relax_metadata)
    relax_metadata(e, *g.relax_metadata);
  else
    e.null();
  e.key("request_id"), e.str(g.request_id);
  e.key("residue_connections"), list(e, g.residue_connections, pair<E>);
  e.key("residues"), list(e, g.residues, residue<E>);
  e.key("schema_version"), e.str(g.schema_version);
  e.key("sequence"), strs(e, g.sequence);
  e.key("template_sequence_resnames"), strs(e, g.template_sequence_resnames);
  e.end_object();
}

// Required floats must be finite; the first offender is named.
[[nodiscard]] std::expected<void, std::string> check_finite(const TopologyGraph& g) {
  auto bad = [](std::string field) {
    return std::unexpected(fmt::format("topology graph: `{}` is not a finite number", field));
  };
  for (std::size_t i = 0; i < g.atoms.size(); ++i) {
    const Atom& a = g.atoms[i];
    if (!std::isfinite(a.charge_e)) return bad(fmt::format("atoms[{}].charge_e", i));
    if (!std::isfinite(a.mass)) return bad(fmt::format("atoms[{}].mass", i));
    for (std::size_t k = 0; k < 3; ++k)
      if (!std::isfinite(a.position[k])) return bad(fmt::format("atoms[{}].position[{}]", i, k));
  }
  if (const auto& r = g.relax_metadata) {
    if (!std::isfinite(r->initial_max_clash)) return bad("relax_metadata.initial_max_clash");
    if (!std::isfinite(r->final_max_clash)) return bad("relax_metadata.final_max_clash");
    if (!std::isfinite(r->rms_displacement)) return bad("relax_metadata.rms_displacement");
  }
  return {};
}

}  // namespace

std::expected<JsonValue, std::string> topology_graph_to_value(const TopologyGraph& g) {
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  TreeEmitter e;
  document(e, g);
  return e.take();
}

std::expected<std::string, std::string> topology_graph_stored_text(const TopologyGraph& g) {
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  std::string out;
  out.reserve(512 + 420 * g.atoms.size() + 60 * (g.bonds.size() + g.angles.size()));
  TextEmitter e(out);
  document(e, g);
  out += '\n';
  return out;
}

std::expected<bool, std::string> topology_graph_stream_text(const TopologyGraph& g,
                                                            const TextSink& sink,
                                                            std::size_t chunk) {
  if (auto c = check_finite(g); !c) return std::unexpected(c.error());
  std::string out;
  out.reserve(chunk + 4096);
  TextEmitter e(out, &sink, chunk);
  document(e, g);
  out += '\n';
  return e.finish();
}

}  // namespace kelm::topology
