// The request issue collection: every problem of a build request against its
// source bundle, in a fixed order of sections, each section appending its
// issues and letting the next one run.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "expand_internal.hpp"
#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/collections.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/unicode_text.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::build {

using namespace kelm::common;
using sylo::core::capped_value;
namespace v = view;

// Settings ------------------------------------------------------------------------------

IssueResult<std::string> build_parse_validation_depth(std::string_view depth) {
  // The match is exact, so "Deep" or an empty text is refused. The echoed value goes through
  // capped_value, since it comes straight from the request.
  if (depth == "shallow" || depth == "deep") return std::string(depth);
  return std::unexpected(build_error_detail(
      "E_INVALID_REQUEST", "/validation/depth",
      fmt::format("unsupported validation depth '{}'; expected 'shallow' or 'deep'",
                  capped_value(depth))));
}

// check_envelope uses the result twice: it reports the error, and it reads the accepted mode to
// decide whether a cache_dir is needed.
IssueResult<std::string> build_parse_cache_mode(std::string_view mode) {
  if (mode == "off" || mode == "record" || mode == "prefer" || mode == "require")
    return std::string(mode);
  return std::unexpected(
      build_error_detail("E_INVALID_REQUEST", "/validation/cache_mode",
                         fmt::format("unsupported validation cache_mode '{}'; expected 'off', "
                                     "'record', 'prefer', or 'require'",
                                     capped_value(mode))));
}

// Follows the same contract as the two parsers above: the accepted word comes back unchanged, and
// anything else becomes an error tied to its place in the request.
IssueResult<std::string> build_parse_qc_policy(std::string_view policy) {
  if (policy == "strict" || policy == "salvage") return std::string(policy);
  return std::unexpected(build_error_detail(
      "E_INVALID_REQUEST", "/realization/qc_policy",
      fmt::format("unsupported qc_policy '{}'; expected 'strict' or 'salvage'",
                  capped_value(policy))));
}

// Returns the reason a force-field file is unusable, or nothing. Nothing does not prove the file
// good: a file that cannot be read or is not UTF-8 also gives no reason, so callers must not take
// it as proof that the file exists.
std::optional<std::string> build_check_forcefield_placeholder(const std::string& path) {
  auto text = build_read_regular_file(path);
  if (!text) return std::nullopt;
  std::string compact;
  for (char32_t c : unicode_chars(*text)) {
    if (c == 0xFFFD) return std::nullopt;  // not UTF-8
    // These are the code points with the Unicode White_Space property. Dropping them all lets the
    // comparison below ignore indentation, line breaks and blanks inside the tag.
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
                       c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                       c == 0x202F || c == 0x205F || c == 0x3000;
    if (space) continue;
    // Only ASCII letters are folded, which is enough for the tag name. As an example, "<ForceField
    // />" and "<FORCEFIELD/>" both end up as "<forcefield/>".
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    unicode_append(compact, c);
  }
  if (compact == "<forcefield/>" || compact == "<forcefield></forcefield>")
    return std::string("forcefield_ref is an empty <ForceField/> placeholder");
  // The searches run on the original text and not on the compacted one, so they depend on letter
  // case and on the blank after a tag name. That blank keeps "<Atom " from matching "<AtomTypes",
  // which would otherwise satisfy both tests with one element.
  const auto has = [&](std::string_view s) { return text->find(s) != std::string::npos; };
  const bool types = has("<AtomTypes") && has("<Type ");
  const bool residues = has("<Residues") && has("<Residue ");
  // This is a plain substring test and no XML parse: it shows that the sections occur somewhere,
  // not that they are nested properly or hold usable values.
  if (!has("<NonbondedForce") || !types || !residues || !has("<Atom "))
    return std::string(
        "forcefield_ref does not contain AtomTypes, Residues, and NonbondedForce parameters");
  return std::nullopt;
}

namespace {

constexpr std::string_view kStereoModes[] = {"inherit", "atactic", "training", "isotactic",
                                             "syndiotactic"};

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
// Elements that are not strings are passed over, so a malformed capability list simply fails to
// match.
bool contains(const JsonArray& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const JsonValue& x) {
    const std::string* t = v::str(&x);
    return t && *t == s;
  });
}
// For these modes check_target drops the error of the linear expansion, and check_termini resolves
// a policy per side instead of looking at the end tokens. A new graph-like mode has to be added
// here to get both.
bool is_graph_mode(std::string_view mode) {
  return mode == "star_polymer" || mode == "polymer_graph" || mode == "branched_polymer";
}

// Holds only a reference to the issue list, so the list must outlive it. Issues are appended and
// never reordered, which makes the order of the check calls the order the user sees.
struct Collector {
  std::vector<ErrorDetail>& out;
  void add(std::string_view code, std::optional<std::string> path, std::string message) {
    out.push_back(build_error_detail(code, std::move(path), std::move(message)));
  }
  // Unlike add, this fills the ErrorDetail directly and stores the pointer as given. The library
  // checks use it with pointers made by build_bundle_pointer, which refer to the bundle and not to
  // the request.
  void add_at(std::string_view code, std::string pointer, std::string message) {
    out.push_back(ErrorDetail{std::string(code), "error", std::move(message), std::move(pointer)});
  }
  // Keeps only the error and discards a successful value, for checks that are run just to learn
  // whether something resolves.
  template <typename T>
  void take(const IssueResult<T>& r) {
    if (!r) out.push_back(r.error());
  }
};

// The issues of one check run over many positions of a target: a text that
// arises at several positions is reported once, at the first of them, with
// how many there were, so a long target repeating one bad token gives one
// issue rather than one per residue.
class RepeatedIssues {
 public:
  // The code and the unit are kept as views, so they must outlive the object; the callers pass
  // string literals.
  RepeatedIssues(Collector& c, std::string_view code, std::string_view unit)
      : c_(c), code_(code), unit_(unit) {}
  // The destructor does the reporting, so a copy would report the same rows a second time.
  RepeatedIssues(const RepeatedIssues&) = delete;
  RepeatedIssues& operator=(const RepeatedIssues&) = delete;
  // Nothing reaches the collector before this runs, so the object's scope decides where its issues
  // land among the others. A message added three times with the unit "positions" comes out once,
  // ending in "(at 3 positions)", while one added once is left unchanged.
  ~RepeatedIssues() {
    for (auto& [message, path, count] : rows_)
      c_.add(code_, std::move(path),
             count == 1 ? std::move(message) : fmt::format("{} (at {} {})", message, count, unit_));
  }
  // The message text is the key, so two problems are merged only when their wording is identical.
  // Later paths are dropped in favour of the first one.
  void add(std::string path, std::string message) {
    if (auto it = index_.find(message); it != index_.end()) {
      ++std::get<2>(rows_[it->second]);
      return;
    }
    // The index takes its copy of the message and the row number before the message is moved into
    // the row; the other order would index a moved-from string.
    index_.emplace(message, rows_.size());
    rows_.emplace_back(std::move(message), std::move(path), 1);
  }

 private:
  Collector& c_;
  std::string_view code_, unit_;
  // Rows keep the order of first occurrence for the output, while the map below only finds the row
  // of a known message, so its sorting never shows.
  std::vector<std::tuple<std::string, std::string, std::size_t>> rows_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Section 1: the motif library against itself and the unit library.
void check_motif_library(Collector& c, const JsonValue& bundle) {
  const auto& units = v::obj(bundle, "unit_library");
  // Members are visited in sorted order, so the same bundle gives the same sequence of issues.
  // Token collisions of all motifs are reported before the inside of any motif is looked at.
  const auto motifs = v::sorted_members(v::obj(bundle, "motif_library"));
  for (const auto& [m, motif] : motifs)
    if (v::lookup(units, m))
      c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m}),
               fmt::format("token '{}' collides across unit_library and motif_library",
                           capped_value(m)));
  const auto& motif_lib = v::obj(bundle, "motif_library");
  for (const auto& [m, motif] : motifs) {
    const auto& nodes = v::arr(motif, "nodes");
    if (nodes.empty()) {
      c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m, "nodes"}),
               "motif must contain at least one node");
      // The rest of the loop body needs a node to exist, as nodes.front() on an empty list would
      // be undefined.
      continue;
    }
    // Maps a node id to its position in nodes. The root, the edges and the exposed ports are all
    // resolved through it.
    std::map<std::string, std::size_t, std::less<>> index;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string is = std::to_string(i);
      const std::string_view id = v::text(nodes[i], "id");
      const std::string id_path = build_bundle_pointer({"motif_library", m, "nodes", is, "id"});
      if (unicode_trim(id).empty())
        c.add_at("E_SOURCE_SCHEMA", id_path, "motif node id must be non-empty");
      // The later node replaces the earlier one under a repeated id, so edges, root and ports
      // refer to the last. With two nodes both called "a", the index holds only position 1, the
      // walk below reaches one node of two, and the motif is reported as unconnected as well.
      if (auto [it, fresh] = index.insert_or_assign(std::string(id), i); !fresh)
        c.add_at("E_SOURCE_SCHEMA", id_path,
                 fmt::format("duplicate motif node id '{}'", capped_value(id)));
      const std::string_view token = v::text(nodes[i], "token");
      const std::string token_path =
          build_bundle_pointer({"motif_library", m, "nodes", is, "token"});
      // The two token tests are independent. A token found only in the motif library fails both,
      // while one found in both libraries fails just this one.
      if (v::lookup(motif_lib, token))
        c.add_at("E_SOURCE_SCHEMA", token_path,
                 "motif nodes may reference unit_library tokens only");
      if (!v::lookup(units, token))
        c.add_at("E_SOURCE_SCHEMA", token_path,
                 fmt::format("motif node token '{}' missing from unit_library",
                             capped_value(token)));
    }
    std::string root(unicode_trim(v::text(motif, "root_node_id")));
    // A blank root means the first node. Its id is taken exactly as it was indexed, so the lookup
    // that follows succeeds.
    if (root.empty()) root = std::string(v::text(nodes.front(), "id"));
    const auto root_it = index.find(root);
    if (root_it == index.end())
      c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m, "root_node_id"}),
               fmt::format("motif root_node_id '{}' missing from motif nodes", capped_value(root)));
    // Neighbours are stored in both directions because only connectedness matters here, not which
    // end of an edge is "from".
    std::vector<std::vector<std::size_t>> adj(nodes.size());
    const auto& edges = v::arr(motif, "edges");
    for (std::size_t j = 0; j < edges.size(); ++j) {
      const std::string js = std::to_string(j);
      const std::string_view from = v::text(edges[j], "from"), to = v::text(edges[j], "to");
      const auto a = index.find(from);
      if (a == index.end()) {
        c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m, "edges", js, "from"}),
                 fmt::format("motif edge references unknown node '{}'", capped_value(from)));
        // An edge with an unknown end adds no link. When "from" is unknown, "to" is not examined,
        // so one edge gives at most one issue here.
        continue;
      }
      const auto b = index.find(to);
      if (b == index.end()) {
        c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m, "edges", js, "to"}),
                 fmt::format("motif edge references unknown node '{}'", capped_value(to)));
        continue;
      }
      adj[a->second].push_back(b->second);
      adj[b->second].push_back(a->second);
    }
    // Without a known root there is nowhere to start the walk, and the missing root has already
    // been reported.
    if (root_it != index.end()) {
      std::vector<char> seen(nodes.size(), 0);
      // The queue is never shortened, so it doubles as the list of reached nodes. Marking a node
      // when it is pushed keeps it from entering twice, which the size comparison after the walk
      // relies on.
      std::vector<std::size_t> queue{root_it->second};
      seen[root_it->second] = 1;
      for (std::size_t h = 0; h < queue.size(); ++h)
        for (std::size_t w : adj[queue[h]])
          if (!seen[w]) {
            seen[w] = 1;
            queue.push_back(w);
          }
      // With nodes a, b, c and the single edge a-b, a walk from a ends with a queue of 2 against 3
      // nodes, and the issue is raised.
      if (queue.size() != nodes.size())
        c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"motif_library", m, "edges"}),
                 "motif graph must be connected");
    }
    for (const auto& [p, spec] : v::sorted_members(v::obj(motif, "exposed_ports"))) {
      const std::string_view node_id = v::text(spec, "node_id");
      const auto it = index.find(node_id);
      if (it == index.end()) {
        c.add_at("E_SOURCE_SCHEMA",
                 build_bundle_pointer({"motif_library", m, "exposed_ports", p, "node_id"}),
                 fmt::format("motif exposed port references unknown node '{}'",
                             capped_value(node_id)));
        // The checks below read the node behind the port, so an unknown node ends the work on this
        // port, including its caps.
        continue;
      }
      const std::string_view t = v::text(nodes[it->second], "token");
      const std::string_view junction = v::text(spec, "junction");
      // A token missing from the unit library was reported in the node loop, so the junction is
      // tested only when the unit exists.
      if (const JsonValue* unit = v::lookup(units, t);
          unit && !v::lookup(v::obj(unit, "junctions"), junction))
        c.add_at(
            "E_SOURCE_SCHEMA",
            build_bundle_pointer({"motif_library", m, "exposed_ports", p, "junction"}),
            fmt::format(
                "motif exposed port '{}' references unknown junction binding '{}' on token '{}'",
                capped_value(p), capped_value(junction), capped_value(t)));
      if (const JsonValue* cap = v::at(spec, "default_cap")) {
        const std::string path =
            build_bundle_pointer({"motif_library", m, "exposed_ports", p, "default_cap"});
        // Resolving the cap and testing it against allowed_caps are separate questions, and a
        // default cap that fails both gives two issues at the same path.
        c.take(build_resolve_cap_attachment(bundle, *cap, path));
        if (!build_cap_binding_allowed(v::at(spec, "allowed_caps"), *cap))
          c.add_at(
              "E_SOURCE_SCHEMA", path,
              "default_cap must also be present in allowed_caps when allowed_caps is non-empty");
      }
      const auto& allowed = v::arr(spec, "allowed_caps");
      // Each entry is resolved on its own with its position in the pointer, so one bad cap does
      // not hide the next.
      for (std::size_t k = 0; k < allowed.size(); ++k)
        c.take(build_resolve_cap_attachment(
            bundle, allowed[k],
            build_bundle_pointer(
                {"motif_library", m, "exposed_ports", p, "allowed_caps", std::to_string(k)})));
    }
  }
}

// Section 11: every unit names its template and known junction entries.
void check_unit_library(Collector& c, const JsonValue& bundle) {
  const auto& junctions = v::obj(bundle, "junction_library");
  for (const auto& [u, unit] : v::sorted_members(v::obj(bundle, "unit_library"))) {
    if (unicode_trim(v::text(unit, "template_resname")).empty())
      c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"unit_library", u, "template_resname"}),
               "sequence-capable unit definitions must declare template_resname");
    for (const auto& [name, key] : v::sorted_members(v::obj(unit, "junctions"))) {
      // A junction value that is not a string is looked up as an empty name, so it takes the same
      // path as an unknown junction.
      const std::string* k = v::str(key);
      const std::string_view j = k ? std::string_view(*k) : std::string_view();
      // The pointer stops at the junctions object, so the message is what tells apart two bad
      // junctions of one unit.
      if (!v::lookup(junctions, j))
        c.add_at("E_SOURCE_SCHEMA", build_bundle_pointer({"unit_library", u, "junctions"}),
                 fmt::format("junction '{}' missing from junction_library", capped_value(j)));
    }
  }
}

// Section 2: relax settings and the raw coordinates they allow.
void check_relax(Collector& c, const JsonValue& request) {
  const JsonValue* relax = v::at(v::at(request, "realization"), "relax");
  // Leaving out relax is valid and ends the section. The one thing to check then is that no raw
  // coordinates were asked for, as that output is accepted only together with relax.
  if (!relax) {
    if (v::opt_text(v::at(request, "artifacts"), "raw_coordinates"))
      c.add("E_INVALID_TARGET", "/artifacts/raw_coordinates",
            "raw_coordinates is only valid when realization.relax is set");
    return;
  }
  const std::string_view mode = v::text(relax, "mode");
  // Both spellings of the steric mode are accepted, so removing either would refuse requests that
  // pass today.
  if (mode != "targeted_steric" && mode != "targeted_stearic" && mode != "graph_spring")
    c.add("E_INVALID_TARGET", "/realization/relax/mode",
          fmt::format("unsupported relax mode '{}'", capped_value(mode)));
  // Missing steps are no issue here; only a given number is held to the range from 1 to
  // kMaxRelaxSteps, both ends included.
  if (const auto steps = v::opt_u64(relax, "steps")) {
    if (*steps == 0)
      c.add("E_INVALID_TARGET", "/realization/relax/steps", "relax.steps must be >= 1");
    if (*steps > kMaxRelaxSteps)
      c.add("E_INVALID_TARGET", "/realization/relax/steps",
            fmt::format("relax.steps must be <= {}", kMaxRelaxSteps));
  }
  // The test is written as "not greater than zero" so that a NaN is refused too; "less than or
  // equal to zero" would let it through, as every ordered comparison with NaN is false.
  if (const auto s = v::opt_num(relax, "step_scale"); s && !(*s > 0))
    c.add("E_INVALID_TARGET", "/realization/relax/step_scale", "relax.step_scale must be > 0");
  if (const auto s = v::opt_num(relax, "clash_scale"); s && !(*s > 0))
    c.add("E_INVALID_TARGET", "/realization/relax/clash_scale", "relax.clash_scale must be > 0");
}

// Section 3: port cap overrides against the request graph and the motif library.
void check_port_cap_overrides(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const auto& list = v::arr(request, "port_cap_overrides");
  if (list.empty()) return;
  const JsonValue* target = v::at(request, "target");
  // In another mode there are no graph nodes to match against, so the whole list gets one issue
  // instead of one per override.
  if (v::text(target, "mode") != "polymer_graph") {
    c.add("E_INVALID_TARGET", "port_cap_overrides",
          "port_cap_overrides are only supported for polymer_graph requests");
    return;
  }
  // The keys are views into the request, which must stay alive and unchanged during the check. A
  // repeated node id resolves to its last node.
  std::map<std::string_view, const JsonValue*> nodes;
  for (const auto& n : v::arr(target, "graph_nodes")) nodes.insert_or_assign(v::text(n, "id"), &n);
  // The first set holds the node and junction names at both ends of the graph edges; the second
  // holds the node and port pairs that earlier overrides have named.
  std::set<std::pair<std::string_view, std::string_view>> consumed, seen;
  for (const auto& e : v::arr(target, "graph_edges")) {
    consumed.emplace(v::text(e, "from"), v::text(e, "from_junction"));
    consumed.emplace(v::text(e, "to"), v::text(e, "to_junction"));
  }
  const auto& motifs = v::obj(bundle, "motif_library");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const JsonValue& o = list[i];
    const std::string_view node_id = v::text(o, "node_id"), port = v::text(o, "port");
    const std::string base = fmt::format("port_cap_overrides[{}]", i);
    // The pair is recorded before anything else is checked, so a second override for the same port
    // counts as a duplicate even when the first one was itself invalid.
    if (!seen.emplace(node_id, port).second) {
      c.add("E_INVALID_TARGET", base,
            fmt::format("duplicate port cap override for node '{}' port '{}'",
                        capped_value(node_id), capped_value(port)));
      continue;
    }
    // From here each step needs the one before it: node, then motif, then port. The first failure
    // ends the work on this override, so it gives one issue instead of a chain of follow-ups.
    const auto node = nodes.find(node_id);
    if (node == nodes.end()) {
      c.add("E_INVALID_TARGET", base + ".node_id",
            fmt::format("override node '{}' not present in graph_nodes", capped_value(node_id)));
      continue;
    }
    const std::string_view token = v::text(node->second, "token");
    const JsonValue* motif = v::lookup(motifs, token);
    if (!motif) {
      c.add("E_INVALID_TARGET", base + ".node_id",
            fmt::format("graph node '{}' does not reference a motif token",
                        capped_value(node_id)));
      continue;
    }
    const JsonValue* spec = v::lookup(v::obj(motif, "exposed_ports"), port);
    if (!spec) {
      c.add("E_INVALID_TARGET", base + ".port",
            fmt::format("motif token '{}' does not expose port '{}'", capped_value(token),
                        capped_value(port)));
      continue;
    }
    // An edge may name the port itself or the junction it is bound to, so both names are tried. If
    // port "p1" is bound to junction "j1", an edge that names either of them on this node uses up
    // the port.
    if (consumed.contains({node_id, port}) ||
        consumed.contains({node_id, v::text(spec, "junction")})) {
      c.add(
          "E_INVALID_TARGET", base,
          fmt::format("port '{}' on node '{}' is already consumed by graph_edges",
                      capped_value(port), capped_value(node_id)));
      continue;
    }
    // An override without a cap is checked as if it had an empty object, so the two functions
    // below get a real value and decide themselves how to treat it.
    static const JsonValue no_cap{JsonObject{}};
    const JsonValue* cap = v::at(o, "cap");
    if (!cap) cap = &no_cap;
    // Both cap checks run, so a cap that does not resolve and is not allowed either is reported
    // for each reason.
    c.take(build_resolve_cap_attachment(bundle, *cap, base + ".cap"));
    if (!build_cap_binding_allowed(v::at(spec, "allowed_caps"), *cap))
      c.add("E_INVALID_TARGET", base + ".cap",
            fmt::format("cap '{}' not allowed on node '{}' port '{}'",
                        capped_value(v::text(cap, "token")), capped_value(node_id),
                        capped_value(port)));
  }
}

// Sections 4 to 7: validation settings, QC policy, schema version, source reference.
void check_envelope(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* validation = v::at(request, "validation");
  // Each parser is run only for its error; the settings themselves are not stored in the scan
  // result.
  c.take(build_parse_validation_depth(v::text(validation, "depth")));
  const auto cache_mode = build_parse_cache_mode(v::text(validation, "cache_mode"));
  c.take(cache_mode);
  // Only a valid "off" excuses a missing cache_dir. A mode that failed to parse is treated like an
  // active cache, so a misspelt mode without a directory gives two issues. The first test also
  // guards the dereference in the second.
  if ((!cache_mode || *cache_mode != "off") && !v::opt_text(validation, "cache_dir"))
    c.add("E_INVALID_REQUEST", "/validation/cache_dir",
          "validation.cache_dir is required when validation.cache_mode is not 'off'");
  c.take(build_parse_qc_policy(v::text(v::at(request, "realization"), "qc_policy")));
  const std::string_view version = v::text(request, "schema_version");
  if (version != kRequestSchemaVersion)
    c.add("E_CONFIG_VERSION", "schema_version",
          fmt::format("unsupported schema '{}'; expected {}", capped_value(version),
                      kRequestSchemaVersion));
  const JsonValue* ref = v::at(request, "source_ref");
  // The ids are compared as exact text, and a mismatch does not stop the digest check below.
  if (v::text(ref, "bundle_id") != v::text(bundle, "bundle_id"))
    c.add("E_SOURCE_ID", "/source_ref/bundle_id", "source_ref.bundle_id does not match bundle_id");
  // The digest is optional, and the file is read only when the request states one. A failed read
  // is reported as a load problem on the path, and a differing digest as a mismatch on the digest
  // itself.
  if (const auto expected = v::opt_text(ref, "bundle_digest")) {
    const std::string bundle_path(v::text(ref, "bundle_path"));
    auto digest = build_file_sha256_digest(bundle_path);
    if (!digest)
      c.add("E_SOURCE_LOAD", "/source_ref/bundle_path",
            fmt::format("io error: {}: {}", capped_value(bundle_path), digest.error()));
    else if (*digest != *expected)
      c.add("E_SOURCE_DIGEST", "/source_ref/bundle_digest",
            fmt::format("bundle digest mismatch: expected {}, got {}", capped_value(*expected),
                        *digest));
  }
}

// What check_target hands to the later sections. A failed step leaves its default in place: this
// seed, an empty token list or no graph. Readers must therefore test the graph before use and
// expect the list to be empty.
struct TargetWorking {
  std::uint64_t seed = 1234567;
  std::vector<std::string> linear_tokens;
  std::optional<ExpandedGraph> graph;
};

// Section 8: mode, advertised mode, per-mode fields, then the working values.
TargetWorking check_target(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  static const JsonValue none{JsonObject{}};
  const JsonValue* target = v::at(request, "target");
  // The expansion below dereferences the target, so a missing one is replaced by an empty object
  // and is reported through its missing fields.
  if (!target) target = &none;
  const JsonValue* caps = v::at(bundle, "capabilities");
  const std::string_view mode = v::text(target, "mode");
  // This tests the modes known to the builder, and the next one the modes the bundle lists. A
  // misspelt mode normally fails both and is reported twice on the same path.
  if (!contains(kTargetModes, mode)) {
    std::string names;
    // The separator is added before every name but the first, giving "a, b, c" with no trailing
    // comma.
    for (std::string_view m : kTargetModes) names += (names.empty() ? "" : ", ") + std::string(m);
    c.add("E_UNSUPPORTED_TARGET", "/target/mode",
          fmt::format("target mode '{}' unsupported; supported: {}", capped_value(mode), names));
  }
  if (!contains(v::arr(caps, "supported_target_modes"), mode))
    c.add("E_UNSUPPORTED_TARGET", "/target/mode",
          "source bundle does not advertise requested target mode");
  // A text of white space alone counts as missing, as the fields read through this helper must
  // name a token.
  const auto blank = [&](std::string_view key) {
    return unicode_trim(v::text(target, key)).empty();
  };
  const auto no_list = [&](std::string_view key) { return v::arr(target, key).empty(); };
  const auto no_obj = [&](std::string_view key) { return v::obj(target, key).empty(); };
  if (mode == "star_polymer") {
    if (blank("core_token"))
      c.add("E_INVALID_TARGET", "/target/core_token", "star_polymer requires core_token");
    if (no_list("core_junctions"))
      c.add("E_INVALID_TARGET", "/target/core_junctions", "star_polymer requires core_junctions");
    if (no_list("arm_sequence"))
      c.add("E_INVALID_TARGET", "/target/arm_sequence", "star_polymer requires arm_sequence");
    // A missing count is read as zero, so absent and explicit zero get the same issue.
    if (v::opt_u64(target, "arm_repeat_count").value_or(0) == 0)
      c.add("E_INVALID_TARGET", "/target/arm_repeat_count", "arm_repeat_count must be >= 1");
  } else if (mode == "polymer_graph") {
    if (no_list("graph_nodes"))
      c.add("E_INVALID_TARGET", "/target/graph_nodes", "polymer_graph requires graph_nodes");
  } else if (mode == "block_copolymer") {
    if (no_list("blocks"))
      c.add("E_INVALID_TARGET", "/target/blocks", "block_copolymer requires blocks");
  } else if (mode == "random_copolymer") {
    if (no_obj("composition"))
      c.add("E_INVALID_TARGET", "/target/composition", "random_copolymer requires composition");
  } else if (mode == "branched_polymer") {
    if (!v::at(target, "branch_tree"))
      c.add("E_INVALID_TARGET", "/target/branch_tree", "branched_polymer requires branch_tree");
  } else if (mode == "linear_homopolymer") {
    if (blank("repeat_unit"))
      c.add("E_INVALID_TARGET", "/target/repeat_unit", "linear_homopolymer requires repeat_unit");
    const auto n = v::opt_u64(target, "n_repeat");
    // n_repeat wins whenever it is present, even as zero. With n_repeat 0 and total_units 50 the
    // count is 0 and the issue is raised; total_units is used only if n_repeat is absent.
    const auto count = n ? n : v::opt_u64(target, "total_units");
    if (!count || *count == 0)
      c.add("E_INVALID_TARGET", "/target/n_repeat", "n_repeat or total_units must be >= 1");
  } else if (mode == "linear_sequence_polymer") {
    if (no_list("sequence"))
      c.add("E_INVALID_TARGET", "/target/sequence", "linear_sequence_polymer requires sequence");
    // Independent of the sequence itself: a bundle without this capability refuses the mode even
    // for a well-formed list.
    if (!v::at(caps, "sequence_token_support"))
      c.add("E_UNSUPPORTED_TARGET", "/target/sequence",
            "source bundle does not advertise sequence token support");
  }
  TargetWorking w;
  // The seed comes first because both expansions below take it. When it cannot be resolved, its
  // error is recorded and the default seed lets the expansions run, so their problems show in the
  // same pass.
  if (auto seed = build_resolve_seed(request))
    w.seed = seed->first;
  else
    c.out.push_back(seed.error());
  // A graph mode has no linear sequence to demand, so a failure here is dropped for those modes
  // and reported for all others.
  if (auto tokens = build_linear_target_sequence(*target, w.seed))
    w.linear_tokens = std::move(*tokens);
  else if (!is_graph_mode(mode))
    c.out.push_back(tokens.error());
  // The expansion is tried even after field issues were found, so a broken target can be reported
  // once by field and again by the expansion.
  if (auto graph = build_expand_target(request, bundle, w.seed))
    w.graph = std::move(*graph);
  else
    c.out.push_back(graph.error());
  return w;
}

// Section 9: conformer policy and its edge overrides.
void check_conformer_policy(Collector& c, const JsonValue& request,
                            const std::optional<ExpandedGraph>& graph) {
  const JsonValue* policy = v::at(request, "conformer_policy");
  // The policy is optional, and without it nothing in this section applies.
  if (!policy) return;
  static constexpr std::string_view layouts[] = {"auto", "mixed", "tree_radial", "cycle_planar"};
  static constexpr std::string_view torsions[] = {"cis",         "trans",        "fixed_deg",
                                                  "gauche_plus", "gauche_minus", "sample_window"};
  static constexpr std::string_view spreads[] = {"staggered", "even"};
  static constexpr std::string_view rings[] = {"puckered", "planar", "auto"};
  // The key serves as field name, path and message text. A ring_mode of "flat" gives the path
  // /conformer_policy/ring_mode and the message "unsupported ring_mode 'flat'".
  const auto vocab = [&](std::string_view key, std::span<const std::string_view> words) {
    const std::string_view value = v::text(policy, key);
    if (!contains(words, value))
      c.add("E_INVALID_TARGET", fmt::format("/conformer_policy/{}", key),
            fmt::format("unsupported {} '{}'", key, capped_value(value)));
  };
  vocab("layout_mode", layouts);
  vocab("default_torsion", torsions);
  vocab("branch_spread", spreads);
  vocab("ring_mode", rings);
  // Two torsion words need a companion value: fixed_deg an angle, sample_window a window. The same
  // rule is applied to each edge override further down.
  const std::string_view dt = v::text(policy, "default_torsion");
  if (dt == "fixed_deg" && !v::at(policy, "default_torsion_deg"))
    c.add("E_INVALID_TARGET", "/conformer_policy/default_torsion_deg",
          "fixed_deg default_torsion requires default_torsion_deg");
  if (dt == "sample_window" && !v::at(policy, "torsion_window_deg"))
    c.add("E_INVALID_TARGET", "/conformer_policy/torsion_window_deg",
          "sample_window default_torsion requires torsion_window_deg");
  const auto& overrides = v::arr(policy, "edge_overrides");
  // The wrong mode is reported once, and the entries are still checked one by one after it.
  if (!overrides.empty() && v::text(v::at(request, "target"), "mode") != "polymer_graph")
    c.add("E_INVALID_TARGET", "/conformer_policy/edge_overrides",
          "edge_overrides are only supported for polymer_graph requests");
  // The ids are views into the expanded graph, so the graph must not be moved or changed while
  // this function runs.
  std::set<std::string_view> ids;
  if (graph)
    for (const auto& e : graph->edges) ids.insert(e.edge_id);
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const JsonValue& o = overrides[i];
    const std::string_view mode = v::text(o, "torsion_mode");
    // Overrides draw on the same torsion words as the default, so a word added to that list
    // becomes valid in both places.
    if (!contains(torsions, mode))
      c.add("E_INVALID_TARGET", fmt::format("conformer_policy.edge_overrides[{}].torsion_mode", i),
            fmt::format("unsupported torsion_mode '{}'", capped_value(mode)));
    if (mode == "fixed_deg" && !v::at(o, "torsion_deg"))
      c.add("E_INVALID_TARGET", fmt::format("conformer_policy.edge_overrides[{}].torsion_deg", i),
            "fixed_deg edge override requires torsion_deg");
    if (mode == "sample_window" && !v::at(o, "torsion_window_deg"))
      c.add("E_INVALID_TARGET",
            fmt::format("conformer_policy.edge_overrides[{}].torsion_window_deg", i),
            "sample_window edge override requires torsion_window_deg");
    const std::string_view id = v::text(o, "edge_id");
    // An empty set means that the expansion failed or produced no edges. The test is then skipped,
    // as every id would otherwise be called unknown on top of the real cause.
    if (!ids.empty() && !ids.contains(id))
      c.add("E_INVALID_TARGET", fmt::format("/conformer_policy/edge_overrides/{}/edge_id", i),
            fmt::format("edge_id '{}' not present in compiled graph", capped_value(id)));
  }
}

// Section 10: the expanded tokens against the unit library and the declared support.
void check_token_list(Collector& c, const JsonValue& bundle, const std::vector<std::string>& tokens,
                      const std::optional<ExpandedGraph>& graph) {
  // With no tokens the loops below have nothing to test, so the empty target is the only issue of
  // this section.
  if (tokens.empty()) {
    c.add("E_INVALID_TARGET", "target", "target expands to an empty sequence");
    return;
  }
  const auto& units = v::obj(bundle, "unit_library");
  {
    // The enclosing block ends this object's life, and with it writes the issues, before the
    // support checks start. Without the block these issues would come out at the end of the
    // function, after the others.
    RepeatedIssues unknown(c, "E_UNKNOWN_TOKEN", "positions");
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (!v::lookup(units, tokens[i]))
        unknown.add(fmt::format("/target/sequence/{}", i),
                    fmt::format("sequence token '{}' not present in source unit_library",
                                capped_value(tokens[i])));
  }
  const JsonValue* support = v::at(v::at(bundle, "capabilities"), "sequence_token_support");
  // A bundle that declares no token support sets no further limits here, so tokens need only exist
  // in the unit library.
  if (!support) return;
  const auto& allowed_tokens = v::arr(support, "tokens");
  // An empty token list means no restriction, not that nothing is allowed; the adjacency list
  // below is read the same way.
  if (!allowed_tokens.empty()) {
    std::set<std::string_view> allowed;
    for (const auto& t : allowed_tokens)
      if (const std::string* s = v::str(&t)) allowed.insert(*s);
    RepeatedIssues unsupported(c, "E_UNKNOWN_TOKEN", "positions");
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (!allowed.contains(tokens[i]))
        unsupported.add(fmt::format("/target/sequence/{}", i),
                        fmt::format("sequence token '{}' not present in sequence_token_support",
                                    capped_value(tokens[i])));
  }
  const auto& pairs_list = v::arr(support, "allowed_adjacencies");
  if (pairs_list.empty()) return;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& p : pairs_list) {
    // Only a two-element array of strings makes a pair; other entries are passed over and allow
    // nothing.
    const auto* a = std::get_if<JsonArray>(&p.storage());
    if (a && a->size() == 2 && v::str(&(*a)[0]) && v::str(&(*a)[1]))
      pairs.emplace(*v::str(&(*a)[0]), *v::str(&(*a)[1]));
  }
  // This object lives until the function returns, and its destructor also runs on the early return
  // of the graph branch, so both branches get their issues written.
  RepeatedIssues adjacency(c, "E_INVALID_TARGET", "bonds");
  const auto bad = [&](std::string_view a, std::string_view b) {
    adjacency.add("/target/sequence", fmt::format("unsupported token adjacency '{}-{}'",
                                                  capped_value(a), capped_value(b)));
  };
  // Graph bonds are accepted in either order, while the plain sequence below is tested only as
  // written. If only A-B is allowed, a graph edge from B to A passes, but a sequence B, A without
  // a graph is reported.
  if (graph && !graph->edges.empty()) {
    for (const auto& e : graph->edges) {
      const std::string& a = graph->nodes.at(e.parent_index).sequence_token;
      const std::string& b = graph->nodes.at(e.child_index).sequence_token;
      if (!pairs.contains({a, b}) && !pairs.contains({b, a})) bad(a, b);
    }
    return;
  }
  // The bound is written as k + 1 so that it holds for any length without a subtraction: three
  // tokens give the pairs 0-1 and 1-2, and a single token gives none.
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k)
    if (!pairs.contains({tokens[k], tokens[k + 1]})) bad(tokens[k], tokens[k + 1]);
}

// Section 12: tokens written in the request against both libraries.
void check_request_tokens(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* target = v::at(request, "target");
  const auto& units = v::obj(bundle, "unit_library");
  const auto& motifs = v::obj(bundle, "motif_library");
  // Names as written in the request may be units or motifs, whereas check_token_list accepts units
  // alone, because it looks at the result of the expansion.
  const auto known = [&](std::string_view t) {
    return v::lookup(units, t) || v::lookup(motifs, t);
  };
  const auto& seq = v::arr(target, "sequence");
  {
    RepeatedIssues unknown(c, "E_UNKNOWN_TOKEN", "positions");
    for (std::size_t i = 0; i < seq.size(); ++i) {
      // An element that is not a string is passed over here, so this loop reports unknown names
      // and not wrong types.
      const std::string* t = v::str(&seq[i]);
      if (t && !known(*t))
        unknown.add(fmt::format("/target/sequence/{}", i),
                    fmt::format("sequence token '{}' not present in source token libraries",
                                capped_value(*t)));
    }
  }
  const auto& nodes = v::arr(target, "graph_nodes");
  // Each node has a path of its own to point at, so unknown graph tokens are reported one by one
  // instead of being merged like the sequence positions above.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string_view t = v::text(nodes[i], "token");
    if (!known(t))
      c.add("E_UNKNOWN_TOKEN", fmt::format("/target/graph_nodes/{}/token", i),
            fmt::format("graph token '{}' not present in source token libraries",
                        capped_value(t)));
  }
}

// Section 13: conformation mode, ensemble size, alignment axis.
void check_realization(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* real = v::at(request, "realization");
  const std::string_view mode = v::text(real, "conformation_mode");
  // This value stands in when the mode cannot be mapped. The mapping error is recorded, and the
  // capability check still runs, against "extended".
  std::string base = "extended";
  if (auto b = build_base_conformation_mode(mode))
    base = std::move(*b);
  else
    c.out.push_back(b.error());
  // The bundle is asked for the base mode and not for the word in the request, so modes that share
  // a base need just that one capability.
  if (!contains(v::arr(v::at(bundle, "capabilities"), "supported_conformation_modes"), base))
    c.add("E_UNSUPPORTED_REALIZATION", "/realization/conformation_mode",
          "source bundle does not advertise requested conformation mode");
  // A missing ensemble size is read as zero and refused, as an ensemble has no implied number of
  // members.
  if (mode == "ensemble" && v::opt_u64(real, "ensemble_size").value_or(0) == 0)
    c.add("E_INVALID_TARGET", "/realization/ensemble_size",
          "ensemble realization requires ensemble_size >= 1");
  if (mode == "aligned" && unicode_trim(v::text(real, "alignment_axis")).empty())
    c.add("E_INVALID_TARGET", "/realization/alignment_axis",
          "aligned realization requires alignment_axis");
}

// Section 14: stereochemistry.
void check_stereo(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const std::string_view s = v::text(v::at(v::at(request, "target"), "stereochemistry"), "mode");
  // The first test asks whether the bundle offers the mode and the second whether the builder
  // knows it. A mode must pass both, so listing a new word in a bundle is not enough without
  // adding it to kStereoModes.
  if (!contains(v::arr(v::at(bundle, "capabilities"), "supported_tacticity_modes"), s))
    c.add("E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode",
          "source bundle does not advertise requested stereochemistry mode");
  if (!contains(kStereoModes, s))
    c.add("E_UNSUPPORTED_STEREOCHEMISTRY", "/target/stereochemistry/mode",
          fmt::format("unsupported stereochemistry mode '{}'", capped_value(s)));
}

// Section 15: termini. An empty value is the default policy (a missing `termini`).
void check_termini(Collector& c, const JsonValue& request, const JsonValue& bundle,
                   const std::vector<std::string>& check_tokens,
                   const std::vector<std::string>& linear_tokens) {
  const JsonValue* target = v::at(request, "target");
  const JsonValue* termini = v::at(target, "termini");
  const std::string_view mode = v::text(target, "mode");
  const auto& caps_policies = v::arr(v::at(bundle, "capabilities"), "supported_termini_policies");
  const auto& units = v::obj(bundle, "unit_library");
  // The tokens of the expanded graph decide the chain ends, with the linear sequence as the
  // fallback when they are empty.
  const std::vector<std::string>& ends = check_tokens.empty() ? linear_tokens : check_tokens;
  // Head and tail are checked separately, so a problem at one end does not hide a problem at the
  // other.
  for (int side = 0; side < 2; ++side) {
    const std::string_view key = side == 0 ? "head" : "tail";
    const std::string path = fmt::format("target.termini.{}", key);
    const std::string_view value = v::text(termini, key);
    // A graph has no single first and last token, so its termini are resolved from the policy
    // value alone and the rest of the loop does not apply.
    if (is_graph_mode(mode)) {
      c.take(build_resolve_termini_policy(bundle, value, path));
      continue;
    }
    // Besides the policies the bundle lists, the two default words and any unit token are
    // accepted, the latter naming the unit for that end directly.
    const bool accepted = value.empty() || contains(caps_policies, value) || value == "default" ||
                          value == "source_default" || v::lookup(units, value);
    if (!accepted) {
      c.add("E_UNSUPPORTED_TERMINI", path, fmt::format("unsupported termini policy '{}'",
                                                   capped_value(value)));
      continue;
    }
    // Without tokens there is no end to attach to, and front() or back() on an empty list would be
    // undefined. The empty target itself is reported by check_token_list.
    if (!ends.empty())
      c.take(build_resolve_terminus_token(bundle, value, side == 0 ? ends.front() : ends.back(),
                                          path));
  }
}

std::string lexical_normal(std::string_view path) {
  // Works on the text alone and never touches the disk: "out/./a.pdb" and "out/x/../a.pdb" both
  // become "out/a.pdb". Links are not followed, so two names for one file through a link stay
  // different.
  return std::filesystem::path(path).lexically_normal().generic_string();
}

// Section 16: output paths and the force-field hand-off. Each path names a
// file the file system can make: a NUL would cut it short, an empty last
// component, "." or ".." names a folder, and no component may pass 255 bytes
// nor the whole 4,095.
void check_artifacts(Collector& c, const JsonValue& request, const JsonValue& bundle) {
  const JsonValue* artifacts = v::at(request, "artifacts");
  std::vector<std::string> paths;
  // The listing order is the order of the path issues. A new output has to be added here to take
  // part in the path and collision checks.
  for (std::string_view key :
       {"coordinates", "build_manifest", "charge_manifest", "raw_coordinates", "inpcrd", "topology",
        "topology_graph", "ensemble_manifest", "forcefield_ref"}) {
    const auto p = v::opt_text(artifacts, key);
    if (!p) continue;
    // Every given path is collected before it is judged, so paths that are refused below still
    // count towards the collision test.
    paths.emplace_back(*p);
    // White space alone names no file the writers take.
    if (!p->empty() && sylo::core::unicode_trim_strict(*p).empty()) {
      c.add("E_OUTPUT_WRITE", fmt::format("/artifacts/{}", key),
            fmt::format("artifacts.{} cannot be empty", key));
      continue;
    }
    // A wholly empty path is let past the white space test above and is judged here together with
    // the remaining path rules.
    if (auto problem = sylo::core::output_file_path_problem(fmt::format("artifacts.{}", key), *p))
      c.add("E_OUTPUT_WRITE", fmt::format("/artifacts/{}", key), std::move(*problem));
  }
  // Sorting puts equal paths side by side, so one pass over neighbours finds any repeat, and one
  // issue covers them all. The comparison is on exact text: "a.pdb" and "./a.pdb" pass here, while
  // build_output_paths_collide treats them as one.
  std::sort(paths.begin(), paths.end());
  if (std::adjacent_find(paths.begin(), paths.end()) != paths.end())
    c.add("E_OUTPUT_COLLISION", "artifacts", "output artifact paths must differ");
  // The remaining checks concern the hand-off and apply only when the request asks for a
  // force-field file.
  if (!v::opt_text(artifacts, "forcefield_ref")) return;
  const auto bundle_ff = v::opt_text(v::at(bundle, "artifacts"), "forcefield_ref");
  if (!bundle_ff) {
    c.add("E_UNSUPPORTED_TARGET", "/artifacts/forcefield_ref",
          "artifacts.forcefield_ref requires bundle.artifacts.forcefield_ref to point to a "
          "transferable .ffxml");
    // Without a source file in the bundle there is nothing to resolve or open below.
    return;
  }
  // The file examined is the one the bundle names, located with the help of the request's
  // bundle_path; the request's own forcefield_ref is the output and is not read.
  const std::string resolved =
      build_resolve_relative_path(v::text(v::at(request, "source_ref"), "bundle_path"), *bundle_ff);
  if (auto reason = build_check_forcefield_placeholder(resolved))
    c.add("E_UNSUPPORTED_TARGET", "/artifacts/forcefield_ref",
          "artifacts.forcefield_ref requires a non-placeholder .ffxml: " + *reason);
}

}  // namespace

// The derived output paths collide with each other or with written ones:
// compared after lexical normalisation over the whole resolved set.
bool build_output_paths_collide(const std::vector<std::string>& paths) {
  // Works on normalised copies, so the caller's list keeps its spelling and its order.
  std::vector<std::string> norm;
  norm.reserve(paths.size());
  for (const auto& p : paths) norm.push_back(lexical_normal(p));
  std::sort(norm.begin(), norm.end());
  // Equal names are neighbours after sorting, so comparing each with the next is enough, and lists
  // of zero or one path never collide.
  return std::adjacent_find(norm.begin(), norm.end()) != norm.end();
}

// Runs all sections over one request and returns the issues together with the expanded graph, so
// that a caller can go on with the graph without expanding the target again. The graph may be
// present even when there are issues, so both have to be looked at.
RequestIssueScan build_scan_request_issues(const JsonValue& request, const JsonValue& bundle) {
  RequestIssueScan scan;
  Collector c{scan.issues};
  check_motif_library(c, bundle);
  check_relax(c, request);
  check_port_cap_overrides(c, request, bundle);
  check_envelope(c, request, bundle);
  // Has to run before the conformer, token and termini checks, which read the graph and the tokens
  // it produces.
  TargetWorking w = check_target(c, request, bundle);
  check_conformer_policy(c, request, w.graph);
  std::vector<std::string> check_tokens;
  if (w.graph) {
    check_tokens.reserve(w.graph->nodes.size());
    // The tokens are copied out of the graph, so the list does not depend on the graph staying in
    // place.
    for (const auto& n : w.graph->nodes) check_tokens.push_back(n.sequence_token);
  } else {
    // A copy and not a move, because check_termini still receives the linear tokens as its
    // fallback.
    check_tokens = w.linear_tokens;
  }
  check_token_list(c, bundle, check_tokens, w.graph);
  check_unit_library(c, bundle);
  check_request_tokens(c, request, bundle);
  check_realization(c, request, bundle);
  check_stereo(c, request, bundle);
  check_termini(c, request, bundle, check_tokens, w.linear_tokens);
  check_artifacts(c, request, bundle);
  // The graph is moved out only after the last section that reads it; moving it earlier would
  // leave the checks with emptied nodes and edges.
  scan.graph = std::move(w.graph);
  return scan;
}

std::vector<ErrorDetail> build_collect_request_issues(const JsonValue& request,
                                                      const JsonValue& bundle) {
  // For callers that need the issues alone; the expansion is still carried out, and its graph is
  // thrown away.
  return build_scan_request_issues(request, bundle).issues;
}

}  // namespace kelm::build
