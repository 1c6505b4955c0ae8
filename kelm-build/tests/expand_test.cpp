// Target expansion: linear token lists and their limits, junction binding,
// token placement, branch trees, termini and motif caps, finalisation, plan
// compilation and residue-graph searches, on a small test-made bundle.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelm/build/documents.hpp"
#include "kelm/build/expand.hpp"

namespace kelm::build::expand_test {
namespace {

using kelm::common::JsonValue;

// Units A, B, X (head/tail), S (head/tail/side), caps HC (tail only) and TC
// (head only); motif DI = A-B with open ports head (m1) and tail (m2, default
// cap TC); motif Q exposes one port.
constexpr std::string_view kBundle = R"({
  "schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
  "training_context": {"mode": "oligomer", "training_oligomer_n": 3},
  "unit_library": {
    "A": {"template_resname": "AAA", "junctions": {"head": "jh", "tail": "jt"}},
    "B": {"template_resname": "BBB", "junctions": {"head": "jh", "tail": "jt2"}},
    "X": {"template_resname": "XXX", "junctions": {"head": "jh", "tail": "jt"}},
    "S": {"template_resname": "SSS", "junctions": {"head": "jh", "tail": "jt", "side": "jt"}},
    "HC": {"template_resname": "HCP", "junctions": {"tail": "jt"}},
    "TC": {"template_resname": "TCP", "junctions": {"head": "jh"}},
    "AB": {"template_resname": "ABX", "junctions": {"a": "jh", "b": "jt"}}
  },
  "motif_library": {
    "DI": {"root_node_id": " m1 ", "nodes": [{"id": "m1", "token": "A"}, {"id": "m2", "token": "B"}],
           "edges": [{"from": "m1", "to": "m2", "from_junction": "tail", "to_junction": "head", "bond_order": 2}],
           "exposed_ports": {"head": {"node_id": "m1", "junction": "head"},
                             "tail": {"node_id": "m2", "junction": "tail", "default_cap": {"token": "TC"},
                                      "allowed_caps": [{"token": "TC"}, {"token": "HC"}]}}},
    "Q": {"nodes": [{"id": "q", "token": "A"}], "exposed_ports": {"only": {"node_id": "q", "junction": "tail"}}}
  },
  "junction_library": {
    "jh": {"attach_atom": {"scope": "unit", "selector": "name N1"}, "leaving_atoms": [{"scope": "unit", "selector": "name H1"}], "bond_order": 1},
    "jt": {"attach_atom": {"scope": "unit", "selector": "name C2"}, "leaving_atoms": [], "bond_order": 1},
    "jt2": {"attach_atom": {"scope": " unit", "selector": "NAME   c3 "}, "bond_order": 2}
  },
  "capabilities": {"supported_target_modes": ["linear_homopolymer"]},
  "artifacts": {"source_coordinates": "training.pdb"}
})";

// The literal is parsed on the first call and kept in a function-local static; later calls reuse
// the parsed value. The result is dereferenced without a check, so an edit to kBundle must still
// satisfy the bundle deserialiser, or tests that use it break together.
JsonValue bundle() {
  static const JsonValue b = *build_deserialize_source_bundle(kBundle);
  return b;
}

// Doubled braces are literal braces for fmt; the three single pairs take the target, then the
// extra text. Since the extra text lands right after the artifacts object closes, it must start
// with a comma and hold complete members, such as , "port_cap_overrides": [...].
JsonValue request(std::string_view target, std::string_view extra = "") {
  const std::string text = fmt::format(
      R"({{"request_id": "r", "source_ref": {{"bundle_id": "t", "bundle_path": "b.json"}}, "target": {},
            "realization": {{"conformation_mode": "extended"}},
            "artifacts": {{"coordinates": "o.pdb", "build_manifest": "m.json", "charge_manifest": "c.json"}}{}}})",
      target, extra);
  auto r = build_parse_request_json(text);
  // EXPECT is used because the ASSERT macros return void and cannot appear in a function that
  // returns a value. After a failed parse the test carries on with a default JsonValue.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

// Passing the text through the full request parser gives the builders a target in the form a real
// request would have. The found pointer belongs to a temporary request, so the value is taken
// within the same expression; holding the pointer in a variable would leave it dangling.
JsonValue target(std::string_view text) {
  return request(text).find("target") ? *request(text).find("target") : JsonValue();
}

// Keeps the storage order of the nodes, so tests that compare this list also pin the residue order
// and not just the set of ids.
std::vector<std::string> ids(const ExpandedGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.nodes) out.push_back(n.node_id);
  return out;
}
// Edge order matters as well: comparing this list checks the order in which links were appended,
// along with their ids.
std::vector<std::string> edge_ids(const ExpandedGraph& g) {
  std::vector<std::string> out;
  for (const auto& e : g.edges) out.push_back(e.edge_id);
  return out;
}

// The seed matters for random_copolymer targets, whose order comes from a shuffle; the other modes
// tested here list their tokens explicitly.
ExpandedGraph expand(std::string_view target_text, std::string_view extra = "",
                     std::uint64_t seed = 1) {
  auto g = build_expand_target(request(target_text, extra), bundle(), seed);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message);
  // Two layers are unwrapped: the outer result may hold an error, and the value inside it may be
  // empty. Either case gives an empty graph, so a caller that indexes nodes or edges relies on the
  // expansion having succeeded.
  return g && *g ? std::move(**g) : ExpandedGraph{};
}

// Counterpart of expand for targets that must fail. An unexpected success is recorded as a test
// failure and returns a blank ErrorDetail, so the caller's comparisons then fail too instead of
// reading an absent error.
ErrorDetail expand_error(std::string_view target_text, std::string_view extra = "") {
  auto g = build_expand_target(request(target_text, extra), bundle(), 1);
  EXPECT_FALSE(g.has_value());
  return g ? ErrorDetail{} : g.error();
}

TEST(BuildLinearSequence, ModesTable) {
  struct Row {
    std::string_view target;
    std::vector<std::string> tokens;
  };
  // total_units can stand in for n_repeat, and the unit token is trimmed. A missing count or a
  // blank unit gives an empty list, not an error; the plan compiler rejects that emptiness later.
  // An empty sequence with repeat_count 0 also passes, whereas a non-empty one with 0 is an error
  // in the failure table below.
  const Row rows[] = {
      {R"({"mode": "linear_homopolymer", "repeat_unit": " A ", "n_repeat": 3})", {"A", "A", "A"}},
      {R"({"mode": "linear_homopolymer", "repeat_unit": "A", "total_units": 2})", {"A", "A"}},
      {R"({"mode": "linear_homopolymer", "repeat_unit": "A"})", {}},
      {R"({"mode": "linear_homopolymer", "repeat_unit": "  ", "n_repeat": 2})", {}},
      {R"({"mode": "linear_sequence_polymer", "sequence": ["A", "B"], "repeat_count": 2})",
       {"A", "B", "A", "B"}},
      {R"({"mode": "linear_sequence_polymer", "sequence": [], "repeat_count": 0})", {}},
      {R"({"mode": "block_copolymer", "blocks": [{"token": "A", "count": 2}, {"token": "B", "count": 1}]})",
       {"A", "A", "B"}},
  };
  for (const Row& r : rows) {
    auto t = build_linear_target_sequence(target(r.target), 7);
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(t.has_value()) << r.target;
    EXPECT_EQ(*t, r.tokens) << r.target;
  }
}

// The expected orders are fixed literals, so a change to the generator, the shuffle or the token
// order before shuffling shows up here. Such a change would make the same request and seed build a
// different polymer.
TEST(BuildLinearSequence, RandomShuffleFollowsTheSeed) {
  // Two A and one B have only three distinct orders, so it is no surprise that seeds 0 and 1
  // agree. The composition lists B first, yet the result does not follow that order.
  const JsonValue ab = target(R"({"mode": "random_copolymer", "composition": {"B": 1, "A": 2}})");
  for (std::uint64_t seed : {0, 1})
    EXPECT_EQ(*build_linear_target_sequence(ab, seed), (std::vector<std::string>{"A", "B", "A"}));
  // Five tokens with counts 2, 2 and 1 have 30 distinct orders, a stronger check than the
  // three-token case. C is not in the test bundle, which is fine here: this function gets no
  // bundle, so it cannot check tokens against a library.
  const JsonValue abc =
      target(R"({"mode": "random_copolymer", "composition": {"A": 2, "B": 2, "C": 1}})");
  EXPECT_EQ(*build_linear_target_sequence(abc, 42),
            (std::vector<std::string>{"A", "C", "B", "A", "B"}));
}

TEST(BuildLinearSequence, FailuresAndLimits) {
  struct Row {
    std::string_view target, code, path, message;
  };
  // The large numbers are chosen to defeat unchecked 64-bit arithmetic. Two tokens times
  // 9223372036854775808 wraps to 0, which would look small. The composition 18446744073709551615
  // plus 2 wraps to 1, which would equal the requested total_units of 1. In the block row, 999999
  // passes by itself and the second block takes the sum to 1000001, so the error names blocks/1.
  const Row rows[] = {
      {R"({"mode": "block_copolymer", "blocks": [{"token": "A", "count": 2}, {"token": "B", "count": 0}]})",
       "E_INVALID_TARGET", "/target/blocks/1", "each block requires token and count >= 1"},
      {R"({"mode": "block_copolymer"})", "E_INVALID_TARGET", "/target/blocks",
       "block_copolymer requires blocks"},
      {R"({"mode": "random_copolymer", "composition": {"B": 1, "A": 2}, "total_units": 4})",
       "E_INVALID_TARGET", "/target/total_units",
       "/target/total_units (4) must equal composition total (3)"},
      {R"({"mode": "random_copolymer", "composition": {"A": 0}, "total_units": 0})",
       "E_INVALID_TARGET", "/target/composition",
       "random_copolymer requires a non-empty composition"},
      {R"({"mode": "LINEAR_HOMOPOLYMER"})", "E_UNSUPPORTED_TARGET", "/target/mode",
       "target mode 'LINEAR_HOMOPOLYMER' unsupported; supported: linear_homopolymer, "
       "linear_sequence_polymer, "
       "block_copolymer, random_copolymer, star_polymer, branched_polymer, polymer_graph"},
      {R"({"mode": "linear_sequence_polymer", "sequence": ["A"], "repeat_count": 0})",
       "E_INVALID_TARGET", "/target/repeat_count", "repeat_count must be >= 1"},
      // Counts past the residue limit fail before anything is allocated.
      {R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 1000000000000000})",
       "E_INVALID_TARGET", "/target/n_repeat", "target expands to more than 1000000 residues"},
      {R"({"mode": "linear_sequence_polymer", "sequence": ["A", "B"], "repeat_count": 9223372036854775808})",
       "E_INVALID_TARGET", "/target/repeat_count", "target expands to more than 1000000 residues"},
      {R"({"mode": "block_copolymer", "blocks": [{"token": "A", "count": 999999}, {"token": "B", "count": 2}]})",
       "E_INVALID_TARGET", "/target/blocks/1/count",
       "target expands to more than 1000000 residues"},
      // A sum that wraps 64 bits is a mismatch, printed in full.
      {R"({"mode": "random_copolymer", "composition": {"A": 18446744073709551615, "B": 2}, "total_units": 1})",
       "E_INVALID_TARGET", "/target/total_units",
       "/target/total_units (1) must equal composition total (18446744073709551617)"},
  };
  for (const Row& r : rows) {
    auto t = build_linear_target_sequence(target(r.target), 1);
    ASSERT_FALSE(t.has_value()) << r.target;
    EXPECT_EQ(t.error().code, r.code);
    // The error path is optional, so this comparison also fails when no path was given.
    EXPECT_EQ(t.error().path, std::string(r.path));
    EXPECT_EQ(t.error().message, r.message);
  }
}

TEST(BuildTerminusAndCaps, Resolution) {
  const JsonValue b = bundle();
  // The policy word is trimmed and matched without regard to case. It yields the third argument,
  // the token the chain would have had at that end.
  EXPECT_EQ(*build_resolve_terminus_token(b, " Default ", "A", "target.termini.head"), "A");
  EXPECT_EQ(*build_resolve_terminus_token(b, "HC", "A", "target.termini.head"), "HC");
  // A motif can serve as a terminus when it exposes both a head and a tail port, as DI does. Q has
  // a single port called only, so the next call is refused.
  EXPECT_EQ(*build_resolve_terminus_token(b, "DI", "A", "target.termini.head"), "DI");
  auto q = build_resolve_terminus_token(b, "Q", "A", "target.termini.tail");
  EXPECT_EQ(q.error().message,
            "motif token 'Q' must expose head and tail ports for linear termini use");
  // The word none is not a request for an uncapped end; it is looked up like a token and refused.
  // The dotted location passed in comes back as a slash-separated path.
  auto none = build_resolve_terminus_token(b, "none", "A", "target.termini.tail");
  EXPECT_EQ(none.error().code, "E_UNSUPPORTED_TERMINI");
  EXPECT_EQ(none.error().path, "/target/termini/tail");

  const auto cap = [](std::string_view text) { return *kelm::common::json_parse(text); };
  // A declares both head and tail, and head wins. HC has no head, so its tail is taken. AB has two
  // junctions with neither name, so nothing decides between them and the cap must say which one it
  // means.
  EXPECT_EQ(*build_resolve_cap_attachment(b, cap(R"({"token": "A"})"), "c"), "head");
  EXPECT_EQ(*build_resolve_cap_attachment(b, cap(R"({"token": "HC"})"), "c"), "tail");
  EXPECT_EQ(build_resolve_cap_attachment(b, cap(R"({"token": "AB"})"), "c").error().message,
            "cap token 'AB' is ambiguous; provide cap.junction");
  // A motif with one exposed port uses that port whatever its name. The head preference for units
  // does not carry over to motifs: DI exposes head and tail and is still ambiguous.
  EXPECT_EQ(*build_resolve_cap_attachment(b, cap(R"({"token": "Q"})"), "c"), "only");
  EXPECT_EQ(build_resolve_cap_attachment(b, cap(R"({"token": "DI"})"), "c").error().message,
            "cap motif 'DI' is ambiguous; provide cap.port");
  EXPECT_EQ(build_resolve_cap_attachment(b, cap(R"({"token": "zz"})"), "c").error().code,
            "E_UNKNOWN_TOKEN");
  const JsonValue allowed = cap(R"([{"token": "TC"}, {"token": "HC", "junction": "tail"}])");
  EXPECT_TRUE(build_cap_binding_allowed(&allowed, cap(R"({"token": "HC", "junction": "tail"})")));
  // The binding is compared as written, not as resolved. HC without a junction would attach by its
  // tail, the same as the allowed entry, but the missing field makes it a different binding and it
  // is refused.
  EXPECT_FALSE(build_cap_binding_allowed(&allowed, cap(R"({"token": "HC"})")));
  const JsonValue empty = cap("[]");
  // An empty list means no restriction, so even a token found in no library passes. Whether the
  // token exists is left to other checks.
  EXPECT_TRUE(build_cap_binding_allowed(&empty, cap(R"({"token": "nowhere"})")));
}

TEST(BuildJunctionSelector, Cases) {
  const auto sel = [](std::string_view scope, std::string_view selector) {
    return build_resolve_junction_selector(JsonValue(
        kelm::common::JsonObject{{"scope", JsonValue(scope)}, {"selector", JsonValue(selector)}}));
  };
  // The scope is trimmed but stays case-sensitive, and the error quotes it untrimmed. The keyword
  // name may be in any case with extra spaces around it, while the atom name keeps its case: the
  // second call gives c1, not C1.
  EXPECT_EQ(*sel("unit", "name C1"), "C1");
  EXPECT_EQ(*sel(" unit ", "  NAME    c1 "), "c1");
  EXPECT_EQ(
      sel(" Unit", "name C1").error().to_string(),
      "invalid config: unsupported junction selector scope ' Unit'; only 'unit' is executable");
  // The tab row shows that the keyword must be followed by a space and not just any whitespace.
  // The bare keyword fails for want of an atom name.
  for (std::string_view bad : {"name", "name\tC1", "element C", "index 3"})
    EXPECT_EQ(
        sel("unit", bad).error().message(),
        fmt::format("unsupported junction selector '{}'; only 'name <atom>' is executable", bad));
}

TEST(BuildExpand, LinearChainIdsAndTermini) {
  const ExpandedGraph g =
      expand(R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3})");
  // Node ids count from 1, while node and edge indices in the graph count from 0. An edge id has
  // the form parent:port->child:port#number, with the number counting from 1 as well.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"linear.1", "linear.2", "linear.3"}));
  EXPECT_EQ(edge_ids(g), (std::vector<std::string>{"linear.1:tail->linear.2:head#1",
                                                   "linear.2:tail->linear.3:head#2"}));
  EXPECT_EQ(g.request_root_node_id, "linear.1");
  EXPECT_EQ(g.root_token, "A");
  // The atoms come from the junction library through the unit: A's tail is jt, which attaches at
  // C2, and A's head is jh, which drops H1.
  EXPECT_EQ(g.edges[0].parent_attach_atom, "C2");
  EXPECT_EQ(g.edges[0].child_leaving_atoms, (std::vector<std::string>{"H1"}));
  // The path takes a node index, so 2 means linear.3, and lists the ids from the root down to that
  // node.
  EXPECT_EQ(build_branch_path(g, 2), "linear.1>linear.2>linear.3");
  const ExpandedGraph capped = expand(
      R"({"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 2, "termini": {"head": "HC", "tail": "default"}})");
  EXPECT_EQ(capped.root_token, "HC");
  // In a linear chain a terminus replaces the end unit instead of adding one. Two repeats of A
  // with head HC become HC, A, and the node count stays 2. HC can stand there because the first
  // unit needs only a tail.
  EXPECT_EQ(capped.nodes.size(), 2u);
  EXPECT_EQ(capped.nodes[0].sequence_token, "HC");
}

// A linear chain reuses the edge bound for the link before when the ends
// repeat: every edge must still equal a fresh bind of its own ends.
TEST(BuildExpand, LinearEdgesEqualFreshBinds) {
  const JsonValue b = bundle();
  // The first target never has the same token pair on two neighbouring links (A-A, A-B, B-B, B-A,
  // A-B, then B-A into the next repeat), so an edge reused too eagerly would show. The homopolymer
  // is the opposite: one HC-B link, then seven B-B links in a row. The random one mixes both.
  for (
      const char* target :
      {R"({"mode": "linear_sequence_polymer", "sequence": ["A", "A", "B", "B", "A", "B"], "repeat_count": 3})",
       R"({"mode": "random_copolymer", "composition": {"A": 12, "B": 10}})",
       R"({"mode": "linear_homopolymer", "repeat_unit": "B", "n_repeat": 9, "termini": {"head": "HC", "tail": "default"}})"}) {
    const ExpandedGraph g = expand(target, "", 7);
    // Guards against a hollow pass: with no edges the loop below would check nothing.
    ASSERT_GE(g.edges.size(), 2u) << target;
    for (const auto& e : g.edges) {
      // The fresh bind is given the edge's own id, indices, tokens and ports, so the two can
      // differ only in what the binding derives, such as attach atoms, leaving atoms or bond
      // order.
      auto fresh = build_bind_junction_edge(
          b, e.edge_id, {e.parent_index, g.nodes[e.parent_index].sequence_token, e.parent_port},
          {e.child_index, g.nodes[e.child_index].sequence_token, e.child_port}, nullptr, nullptr,
          "/target");
      ASSERT_TRUE(fresh) << target;
      EXPECT_EQ(*fresh, e) << target << " " << e.edge_id;
    }
  }
}

TEST(BuildExpand, StarAndBranchIds) {
  // Arms are numbered from 1 in the order of core_junctions, so side carries arm1 and tail carries
  // arm2. The edge counter runs on across arms: arm1 uses #1 and #2, and arm2 therefore starts at
  // #3.
  const ExpandedGraph star = expand(
      R"({"mode": "star_polymer", "core_token": "S", "core_junctions": ["side", "tail"], "arm_sequence": ["X"], "arm_repeat_count": 2})");
  EXPECT_EQ(ids(star), (std::vector<std::string>{"root", "arm1.1", "arm1.2", "arm2.1", "arm2.2"}));
  EXPECT_EQ(star.edges[0].edge_id, "root:side->arm1.1:head#1");
  EXPECT_EQ(star.edges[2].edge_id, "root:tail->arm2.1:head#3");
  EXPECT_EQ(star.arm_count, 2u);
  // Depth counts links from the root: root to arm1.1 to arm1.2 is 2.
  EXPECT_EQ(star.max_branch_depth, 2u);

  const ExpandedGraph tree =
      expand(R"({"mode": "branched_polymer", "branch_tree": {"token": "S", "children": [
        {"parent_junction": "side", "child_junction": "head", "sequence": ["A", "X"], "repeat_count": 2,
         "child": {"token": "S", "children": [{"parent_junction": "side", "child_junction": "head", "sequence": ["X"], "repeat_count": 1}]}}]}})");
  // Ids in a branch tree are built from the dotted location of the child in the request. The
  // two-token sequence repeated twice gives units .1 to .4, the node at the end of the segment
  // adds .branch, and its own children extend that prefix.
  const std::string c0 = "target.branch_tree.children[0]";
  EXPECT_EQ(ids(tree), (std::vector<std::string>{"root", c0 + ".1", c0 + ".2", c0 + ".3", c0 + ".4",
                                                 c0 + ".branch", c0 + ".branch.children[0].1"}));
  EXPECT_EQ(tree.edges[0].edge_id, "root:side->" + c0 + ".1:head#1");
  EXPECT_EQ(tree.edges[1].edge_id, c0 + ".1:tail->" + c0 + ".2:head#2");
  EXPECT_EQ(tree.edges[4].edge_id, c0 + ".4:tail->" + c0 + ".branch:head#5");

  // The second child has an empty sequence and no end node, so it would add no residue, yet its
  // claim on side is still checked. The inner S may use side again although the root S did,
  // because reuse is tracked per node.
  const ErrorDetail reused =
      expand_error(R"({"mode": "branched_polymer", "branch_tree": {"token": "S", "children": [
        {"parent_junction": "side", "child_junction": "head", "sequence": ["A"], "repeat_count": 1, "child": {"token": "S", "children": [
          {"parent_junction": "side", "child_junction": "head", "sequence": ["A"], "repeat_count": 1},
          {"parent_junction": "side", "child_junction": "head", "sequence": [], "repeat_count": 1}]}}]}})");
  EXPECT_EQ(reused.path, "/target/branch_tree/children/0/branch/children/1/parent_junction");
  EXPECT_EQ(reused.message, "junction 'side' reused on the same node");
  // One arm of 1000000 units is exactly the limit; the core residue makes it 1000001, so the core
  // is counted too.
  const ErrorDetail star_arms = expand_error(
      R"({"mode": "star_polymer", "core_token": "S", "core_junctions": ["side"], "arm_sequence": ["X"], "arm_repeat_count": 1000000})");
  EXPECT_EQ(star_arms.message, "target expands to more than 1000000 residues");
}

TEST(BuildExpand, TerminiCapsOnEveryOpenEnd) {
  // A single star core with no arms on head/tail: both ends capped, head first.
  ExpandedGraph g;
  // The graph is made by hand to test capping by itself. Unit A declares head and tail, and no
  // edge uses them, so both are open ends.
  g.nodes.push_back(
      {.node_id = "root", .request_node_id = "root", .sequence_token = "A", .branch_path = "root"});
  g.expanded_root_node_id = "root";
  // Unlike a linear chain, where a terminus replaces the end unit, this adds cap nodes beside the
  // existing ones. The same g is passed to the later calls, which count on it still being a single
  // uncapped node.
  auto capped = build_resolve_termini(
      target(R"({"mode": "star_polymer", "termini": {"head": "HC", "tail": "TC"}})"), bundle(),
      nullptr, g);
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_EQ(ids(*capped), (std::vector<std::string>{"root", "root.head_cap", "root.tail_cap"}));
  // Each cap binds by the opposite port: HC's tail meets the root's head, and TC's head meets the
  // root's tail.
  EXPECT_EQ(edge_ids(*capped), (std::vector<std::string>{"root:head->root.head_cap:tail#1",
                                                         "root:tail->root.tail_cap:head#2"}));
  // TC declares only "head": the head cap binds it, the id still names "tail".
  auto only_head = build_resolve_termini(
      target(R"({"mode": "star_polymer", "termini": {"head": "TC", "tail": " SOURCE_DEFAULT"}})"),
      bundle(), nullptr, g);
  // Code that needs the real port must read child_port, because the edge id does not always match
  // it.
  EXPECT_EQ(only_head->edges[0].child_port, "head");
  EXPECT_EQ(only_head->edges[0].edge_id, "root:head->root.head_cap:tail#1");
  auto none = build_resolve_termini(
      target(R"({"mode": "star_polymer", "termini": {"head": "none"}})"), bundle(), nullptr, g);
  EXPECT_EQ(none.error().message,
            "unsupported termini policy 'none' ; expected default/source_default or a token from "
            "unit_library");
  EXPECT_TRUE(build_is_source_default_termini("  defAULT "));
  EXPECT_FALSE(build_is_source_default_termini("none"));
}

TEST(BuildExpand, MotifPlacementAndPortCaps) {
  // DI bonded on head by the chain gets its default cap on the open tail.
  const ExpandedGraph g = expand(R"({"mode": "linear_sequence_polymer", "sequence": ["A", "DI"]})");
  EXPECT_EQ(ids(g), (std::vector<std::string>{"linear.1", "linear.2::m1", "linear.2::m2",
                                              "linear.2::tail::cap"}));
  ASSERT_EQ(g.applied_caps.size(), 1u);
  EXPECT_EQ(g.applied_caps[0].application_source, "bundle_default");
  EXPECT_EQ(g.applied_caps[0].port_name, "tail");
  // Residue ids are node positions counted from 1: the cap is nodes[3], so its resid is 4.
  EXPECT_EQ(g.applied_caps[0].cap_resid, 4u);
  EXPECT_EQ(g.nodes[1].token_kind, "motif");
  EXPECT_EQ(g.nodes[1].motif_instance_id, "motif::linear.2");
  // The motif's inner edge is stored before the link that joins the motif to the chain, and both
  // end in #1: the link takes its place along the chain, while the cap takes its place in the
  // whole edge list, #3. The number alone is therefore not unique; the full id is what tells edges
  // apart.
  EXPECT_EQ(g.edges[0].edge_id, "linear.2::m1:tail->linear.2::m2:head#1");
  // The order 2 comes from the motif's own edge entry. The junctions at its ends, jt and jh, both
  // say 1, so the edge entry takes precedence.
  EXPECT_EQ(g.edges[0].bond_order, 2);
  EXPECT_EQ(g.edges[1].edge_id, "linear.1:tail->linear.2:head#1");
  EXPECT_EQ(g.edges[2].edge_id, "linear.2::m2:tail->linear.2::tail::cap:head#3");

  // Exposed ports are reported whether bound or not: head is listed although the chain already
  // uses it. The resid is that of the node behind the port, so head maps to linear.2::m1, residue
  // 2.
  const auto policies = build_motif_port_policies(&g, *bundle().find("motif_library"));
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[0].port_name, "head");
  EXPECT_EQ(policies[0].resid, 2u);
  EXPECT_EQ(policies[1].node_id, "linear.2::m2");
  EXPECT_EQ(policies[1].default_cap->token, "TC");
  EXPECT_EQ(policies[1].allowed_caps.size(), 2u);
  EXPECT_TRUE(build_motif_port_policies(nullptr, *bundle().find("motif_library")).empty());

  const std::string graph_target =
      R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}, {"id": "d", "token": "DI"}],
        "graph_edges": [{"from": "a", "to": "d", "from_junction": "tail", "to_junction": "head"}]})";
  // HC is on the port's allowed list, so it takes the place of the default TC. One applied cap,
  // not two, shows that the default is not added on top of the override.
  const ExpandedGraph over = expand(
      graph_target,
      R"(, "port_cap_overrides": [{"node_id": "d", "port": "tail", "cap": {"token": "HC"}}])");
  ASSERT_EQ(over.applied_caps.size(), 1u);
  EXPECT_EQ(over.applied_caps[0].application_source, "request_override");
  EXPECT_EQ(over.applied_caps[0].cap.token, "HC");
  // A motif node in a polymer graph gets the prefix graph. for its inner nodes, while its cap is
  // named after the plain request id d. HC has only a tail, so the cap binds tail to tail.
  EXPECT_EQ(over.edges.back().edge_id, "graph.d::m2:tail->d::tail::cap:tail#3");

  // The edge from a already uses d's head. An override can fill an open port but cannot displace a
  // bond.
  const ErrorDetail bound = expand_error(
      graph_target,
      R"(, "port_cap_overrides": [{"node_id": "d", "port": "head", "cap": {"token": "HC"}}])");
  EXPECT_EQ(bound.message, "port 'head' on node 'd' is already bound by the graph");
  // A exists in the unit library and could attach by its head, but the port's allowed list holds
  // TC and HC only. The path gives the position of the override in the request.
  const ErrorDetail refused = expand_error(
      graph_target,
      R"(, "port_cap_overrides": [{"node_id": "d", "port": "tail", "cap": {"token": "A"}}])");
  EXPECT_EQ(refused.path, "/port_cap_overrides/0/cap");
  EXPECT_EQ(refused.message, "cap 'A' not allowed on motif 'DI' port 'tail'");
}

TEST(BuildExpand, PolymerGraphChecks) {
  const ExpandedGraph ring = expand(
      R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}, {"id": "b", "token": "X"}],
        "graph_edges": [{"from": "a", "to": "b", "from_junction": "tail", "to_junction": "head"},
                        {"from": "b", "to": "a", "from_junction": "tail", "to_junction": "head"}]})");
  // Closing the ring reuses no port: each node gives its tail to one edge and its head to the
  // other. Both edges touch the root a, which is why arm_count below is 2 although there are no
  // separate arms.
  EXPECT_EQ(edge_ids(ring), (std::vector<std::string>{"a:tail->b:head#1", "b:tail->a:head#2"}));
  EXPECT_TRUE(ring.graph_has_cycle);
  EXPECT_EQ(ring.arm_count, 2u);
  struct Row {
    std::string_view target, path, message;
  };
  // In the third row a's tail is first used as the from end of edge 0 and then as the to end of
  // edge 1. Reuse is thus tracked per node and junction whatever the edge direction, and the error
  // names the second use. The duplicate id row likewise points at the later entry.
  const Row rows[] = {
      {R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}, {"id": "b", "token": "A"}]})",
       "/target/graph_edges", "compiled build graph must be connected"},
      {R"({"mode": "polymer_graph", "graph_root": "zz", "graph_nodes": [{"id": "a", "token": "A"}]})",
       "/target/graph_root", "graph_root 'zz' not present in graph_nodes"},
      {R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}, {"id": "b", "token": "A"}, {"id": "c", "token": "A"}],
             "graph_edges": [{"from": "a", "to": "b", "from_junction": "tail", "to_junction": "head"},
                             {"from": "c", "to": "a", "from_junction": "head", "to_junction": "tail"}]})",
       "/target/graph_edges/1/to_junction", "junction 'tail' reused on graph node 'a'"},
      {R"({"mode": "polymer_graph", "graph_nodes": [{"id": "a", "token": "A"}, {"id": "a", "token": "A"}]})",
       "/target/graph_nodes/1/id", "duplicate graph node id 'a'"},
  };
  for (const Row& r : rows) {
    const ErrorDetail e = expand_error(r.target);
    EXPECT_EQ(e.path, std::string(r.path)) << r.target;
    EXPECT_EQ(e.message, r.message);
  }
}

TEST(BuildExpand, FinalisationTable) {
  // Builds nodes n0, n1 and so on with nothing but an id, and edges with nothing but two indices.
  // Finalisation can therefore be tested on shapes that no request in this file produces.
  const auto graph = [](std::size_t n, std::vector<std::pair<std::uint64_t, std::uint64_t>> edges,
                        std::string root) {
    ExpandedGraph g;
    for (std::size_t i = 0; i < n; ++i) g.nodes.push_back({.node_id = "n" + std::to_string(i)});
    for (auto [p, c] : edges) g.edges.push_back({.parent_index = p, .child_index = c});
    g.expanded_root_node_id = std::move(root);
    return build_finalize_expanded_graph(std::move(g));
  };
  auto one = graph(1, {}, "n0");
  EXPECT_EQ(build_branch_path(*one, 0), "n0");
  EXPECT_FALSE(one->graph_has_cycle);
  // The root has one neighbour, hence one arm, and n3 lies three links away.
  auto chain = graph(4, {{0, 1}, {1, 2}, {2, 3}}, "n0");
  EXPECT_EQ(chain->arm_count, 1u);
  EXPECT_EQ(chain->max_branch_depth, 3u);
  auto ring = graph(3, {{0, 1}, {1, 2}, {2, 0}}, "n0");
  EXPECT_TRUE(ring->graph_has_cycle);
  // Two edges between the same pair count as a cycle and as two arms, so both figures follow edges
  // and not distinct neighbours.
  auto twice = graph(2, {{0, 1}, {0, 1}}, "n0");
  EXPECT_TRUE(twice->graph_has_cycle);
  EXPECT_EQ(twice->arm_count, 2u);
  // The root is the child end of both edges here. The path from n2 to n0 runs against the edge
  // direction, so the walk from the root must treat edges as undirected.
  auto late_root = graph(3, {{0, 2}, {1, 2}}, "n2");
  EXPECT_EQ(build_branch_path(*late_root, 0), "n2>n0");
  EXPECT_EQ(graph(2, {}, "n0").error().path, "/target/graph_edges");
  // A root id that matches no node is reported as a build error and not as a fault in the target.
  EXPECT_EQ(graph(2, {}, "nx").error().code, "E_RUNTIME_BUILD");
  // With no nodes at all there is no request location to blame, so the error carries no path.
  EXPECT_FALSE(graph(0, {}, "n0").error().path.has_value());

  std::vector<std::vector<std::uint64_t>> star{{1, 2, 3}, {0}, {0}, {0}};
  // Leaves 1, 2 and 3 are all one step from the centre, and the tie goes to the last of them.
  // Changing the comparison would change which node is picked.
  EXPECT_EQ(build_graph_bfs_farthest(4, star, 0).farthest, 3u);
  std::vector<std::vector<std::uint64_t>> split{{1}, {0}, {}};
  auto s = build_graph_bfs_farthest(3, split, 0);
  EXPECT_EQ(s.farthest, 1u);
  // Node 2 cannot be reached and keeps the marker UINT64_MAX. Although that is the largest number
  // in the list, it must not count as a distance, and the farthest node above is still 1.
  EXPECT_EQ(s.distances[2], UINT64_MAX);
}

TEST(BuildCompile, AppliedJunctionsOncePerToken) {
  auto plan = build_compile_target_plan(
      request(
          R"({"mode": "linear_sequence_polymer", "sequence": ["A", "B"], "repeat_count": 26, "termini": {"head": "HC", "tail": "default"}})"),
      bundle(), 3);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // Two tokens repeated 26 times give 52. The head terminus replaces the first A, so the length
  // does not change, and the other 25 A units keep A among the applied junctions.
  EXPECT_EQ(plan->sequence_tokens.size(), 52u);
  EXPECT_EQ(plan->node_specs.size(), 52u);
  ASSERT_EQ(plan->applied_junctions.size(), 3u);
  EXPECT_EQ(plan->applied_junctions.begin()->first, "A");
  const auto& hc = plan->applied_junctions.at("HC");
  // HC declares no head junction, so the field is left unset and not filled with an empty name.
  EXPECT_FALSE(hc.head_attach_atom.has_value());
  EXPECT_EQ(hc.tail_attach_atom, "C2");
  // B's tail uses jt2, whose selector has odd spacing and an upper-case keyword; the atom name
  // arrives trimmed and still in lower case.
  EXPECT_EQ(plan->applied_junctions.at("B").tail_attach_atom, "c3");
  EXPECT_EQ(plan->base_conformation_mode, "extended");
  // Compiling a plan runs none of these three stages, so their timings must still be zero.
  EXPECT_EQ(
      plan->timings_ms.build_graph + plan->timings_ms.solver_cleanup + plan->timings_ms.user_relax,
      0u);
  auto empty = build_compile_target_plan(
      request(R"({"mode": "linear_homopolymer", "repeat_unit": "A"})"), bundle(), 3);
  // The missing repeat count gives a valid empty list from the sequence builder, as in the modes
  // table. Rejecting it is the job of this later step, which blames the target as a whole.
  EXPECT_EQ(empty.error().path, "/target");
  EXPECT_EQ(empty.error().message, "target expands to an empty sequence");
}

TEST(BuildInstantiate, MotifFaultsUseWholeKeysAsSegments) {
  // The motif keys contain a dot and brackets on purpose. If the path were made by splitting
  // dotted text, m.v2 would become two segments and e[1] would gain an index. The bundle parser
  // accepts the dangling edge and the empty node list, so both faults surface at instantiation.
  JsonValue b = *build_deserialize_source_bundle(
      R"({"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
      "training_context": {"mode": "oligomer"}, "unit_library": {"A": {"junctions": {}}},
      "motif_library": {"m.v2": {"nodes": [{"id": "a", "token": "A"}], "edges": [{"from": "x", "to": "y", "from_junction": "t", "to_junction": "h"}]},
                        "e[1]": {"nodes": []}},
      "capabilities": {}, "artifacts": {"source_coordinates": "t.pdb"}})");
  std::vector<ExpandedNode> nodes;
  std::vector<ExpandedEdge> edges;
  auto bad_edge =
      build_instantiate_token(b, "m.v2", {"r", "r", "r", std::nullopt}, nodes, edges, nullptr);
  EXPECT_EQ(bad_edge.error().path, "/motif_library/m.v2/edges/0/from");
  // Nodes may remain from the failed call above; clearing them makes the later emptiness check
  // speak for the calls that follow.
  nodes.clear();
  auto empty =
      build_instantiate_token(b, "e[1]", {"r", "r", "r", std::nullopt}, nodes, edges, nullptr);
  EXPECT_EQ(empty.error().path, "/motif_library/e[1]/nodes");
  EXPECT_TRUE(nodes.empty());
  EXPECT_EQ(build_motif_root_issue("a.b", "x").path, "/motif_library/a.b/root_node_id");
  auto unknown =
      build_instantiate_token(b, "zz", {"r", "r", "r", std::nullopt}, nodes, edges, nullptr);
  EXPECT_EQ(unknown.error().message, "sequence token 'zz' not present in source token libraries");
  // An unknown token has no entry in the libraries to point at, so only the message is set.
  EXPECT_FALSE(unknown.error().path.has_value());
}

}  // namespace
}  // namespace kelm::build::expand_test
