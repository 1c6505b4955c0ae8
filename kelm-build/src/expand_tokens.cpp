// Linear token lists, terminus tokens, cap attachment, junction binding and
// token placement: the pieces every target expansion is made of.

#include "kelm/build/expand.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "expand_internal.hpp"
#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/common/json_record.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::build {

using namespace kelm::common;
using sylo::core::capped_value;
namespace v = view;

namespace {

using sylo::core::ascii_iequals;

// Expects text that has already been trimmed, since a run of spaces would not count as empty here.
// An empty policy means the same as the three words, and the words match in any ASCII letter case,
// so "Default" and "TRAINING" both pass.
bool is_default_word(std::string_view trimmed) {
  return trimmed.empty() || ascii_iequals(trimmed, "default") ||
         ascii_iequals(trimmed, "training") || ascii_iequals(trimmed, "source_default");
}

// Gives a pair only when the key holds an array of exactly two elements. A missing key, another
// type or another length gives nullopt, which lets the caller fall back to the next source of the
// value.
std::optional<std::pair<float, float>> opt_pair(const JsonValue* record, std::string_view key) {
  const JsonValue* m = v::at(record, key);
  const auto* a = m ? std::get_if<JsonArray>(&m->storage()) : nullptr;
  if (!a || a->size() != 2) return std::nullopt;
  // A JSON number may be stored as a double, an unsigned integer or a negative integer, so 1.5, 60
  // and -60 each arrive in a different alternative and need their own branch.
  const auto num = [](const JsonValue& x) -> float {
    if (const auto* d = std::get_if<double>(&x.storage())) return static_cast<float>(*d);
    if (const auto* u = std::get_if<std::uint64_t>(&x.storage())) return static_cast<float>(*u);
    if (const auto* i = std::get_if<JsonNegInt>(&x.storage())) return static_cast<float>(i->value);
    return 0.0f;
  };
  return std::pair{num((*a)[0]), num((*a)[1])};
}

std::optional<float> opt_f32(const JsonValue* record, std::string_view key) {
  if (auto d = v::opt_num(record, key)) return static_cast<float>(*d);
  return std::nullopt;
}

}  // namespace

// Builds the pointer from plain text segments, so callers turn array positions into text first.
// For {"motif_library", "M", "edges", "3"} the first three become keys and "3" becomes index 3. If
// no pointer can be formed, the result is an empty string.
std::string build_bundle_pointer(std::initializer_list<std::string_view> segments) {
  JsonPath path;
  for (std::string_view s : segments) {
    std::size_t index = 0;
    const bool numeric =
        !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most 18 digits are converted, and the largest such number, 10^18 - 1, fits in 64 bits, so
    // the loop below cannot overflow. A longer run of digits stays a text key.
    if (numeric && s.size() < 19) {
      for (char c : s) index = index * 10 + static_cast<std::size_t>(c - '0');
      path.emplace_back(index);
    } else {
      path.emplace_back(std::string(s));
    }
  }
  return agent_json_pointer(path).value_or("");
}

// Linear token lists ----------------------------------------------------------------

IssueResult<std::vector<std::string>> build_linear_target_sequence(const JsonValue& target,
                                                                   std::uint64_t seed) {
  const std::string_view mode = v::text(target, "mode");
  std::vector<std::string> out;
  if (mode == "linear_homopolymer") {
    const std::string_view token = unicode_trim(v::text(target, "repeat_unit"));
    if (token.empty()) return out;
    const auto n = v::opt_u64(target, "n_repeat");
    // n_repeat wins whenever it is readable, even when it is 0: n_repeat 0 with total_units 50
    // gives an empty list, not 50 units. The refusal below names whichever field supplied the
    // count.
    const auto count = n ? n : v::opt_u64(target, "total_units");
    if (!count || *count == 0) return out;
    if (*count > kMaxExpandedResidues)
      return expand_too_many(n ? "/target/n_repeat" : "/target/total_units");
    out.assign(*count, std::string(token));
    return out;
  }
  if (mode == "linear_sequence_polymer") {
    const auto& seq = v::arr(target, "sequence");
    if (seq.empty()) return out;
    const auto rc = v::opt_u64(target, "repeat_count");
    const std::uint64_t repeat = rc.value_or(1);
    if (repeat == 0)
      return expand_fail("E_INVALID_TARGET", "/target/repeat_count", "repeat_count must be >= 1");
    // The product is taken in 128 bits because it could wrap in 64: 2 tokens repeated 2^63 times
    // would come out as 0 and slip under the limit. Once the limit check has passed, the narrowing
    // cast in reserve loses nothing.
    unsigned __int128 total = static_cast<unsigned __int128>(seq.size()) * repeat;
    if (total > kMaxExpandedResidues)
      return expand_too_many(rc ? "/target/repeat_count" : "/target/sequence");
    // The whole list is appended once per repeat, so [A, B] with repeat_count 3 gives A B A B A B.
    const auto tokens = v::text_list(seq);
    out.reserve(static_cast<std::size_t>(total));
    for (std::uint64_t r = 0; r < repeat; ++r) out.insert(out.end(), tokens.begin(), tokens.end());
    return out;
  }
  if (mode == "block_copolymer") {
    if (!v::has_array(&target, "blocks"))
      return expand_fail("E_INVALID_TARGET", "/target/blocks", "block_copolymer requires blocks");
    const auto& blocks = v::arr(target, "blocks");
    if (blocks.empty())
      return expand_fail("E_INVALID_TARGET", "/target/blocks",
                         "block_copolymer requires at least one block");
    // The first pass checks every block and adds up the counts, so nothing is allocated for a
    // target that will be refused. The second pass can then rely on each count being at least 1.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::string_view token = v::text(blocks[i], "token");
      const std::uint64_t count = v::opt_u64(blocks[i], "count").value_or(0);
      if (unicode_trim(token).empty() || count == 0)
        return expand_fail("E_INVALID_TARGET", fmt::format("/target/blocks/{}", i),
                           "each block requires token and count >= 1");
      // Comparing with the room that is left avoids adding first, which could wrap for a huge
      // count. The subtraction cannot go below zero, because total has passed this same test for
      // each earlier block. With a limit of 100 and 90 used, a count of 10 passes and 11 is
      // refused.
      if (count > kMaxExpandedResidues - total)
        return expand_too_many(fmt::format("/target/blocks/{}/count", i));
      total += count;
    }
    out.reserve(total);
    // Blocks are laid down in the order given, each as one unbroken run: A with count 2, then B
    // with count 3, gives A A B B B. The trim above only tests for a blank token, and the token
    // itself goes in as written.
    for (const auto& b : blocks)
      out.insert(out.end(), v::opt_u64(b, "count").value_or(0), std::string(v::text(b, "token")));
    return out;
  }
  if (mode == "random_copolymer") {
    const JsonValue* comp = v::at(target, "composition");
    if (!comp || !comp->is_object())
      return expand_fail("E_INVALID_TARGET", "/target/composition",
                         "random_copolymer requires composition");
    // The members are taken in sorted order so that the list before shuffling does not depend on
    // how the request ordered its keys. Without this, the same composition and seed could give
    // different chains.
    const auto members = v::sorted_members(std::get<JsonObject>(comp->storage()));
    // Counts are 64-bit, so the sum is kept in 128 bits: two counts of 2^63 would wrap to 0 in 64
    // and pass both checks below. A count that is not an unsigned integer adds 0 here and inserts
    // nothing in the loop further down, which keeps the two passes in agreement.
    unsigned __int128 sum = 0;
    for (const auto& [key, count] : members) {
      const auto* u = std::get_if<std::uint64_t>(&count->storage());
      sum += u ? *u : 0;
    }
    // total_units is optional and serves only as a cross-check, since the composition alone
    // decides the length. This runs before the size limit, so a target that fails both is reported
    // as a mismatch.
    if (const auto total = v::opt_u64(target, "total_units"); total && sum != *total)
      return expand_fail("E_INVALID_TARGET", "/target/total_units",
                         fmt::format("target.total_units ({}) must equal composition total ({})",
                                     *total, json_u128_text(sum)));
    if (sum > kMaxExpandedResidues) return expand_too_many("/target/composition");
    out.reserve(static_cast<std::size_t>(sum));
    for (const auto& [key, count] : members) {
      const auto* u = std::get_if<std::uint64_t>(&count->storage());
      out.insert(out.end(), u ? *u : 0, std::string(key));
    }
    // Catches a composition with no members as well as one whose counts are all 0. The shuffle
    // needs this, because size() - 1 on an empty list would wrap to a huge index.
    if (out.empty())
      return expand_fail("E_INVALID_TARGET", "/target/composition",
                         "random_copolymer requires a non-empty composition");
    // Seed 0 is replaced by 1, so those two seeds give the same chain.
    std::uint64_t x = seed == 0 ? 1 : seed;
    // Fisher-Yates shuffle from the back, driven by a 64-bit linear congruential step whose
    // wrap-around is intended. Because the arithmetic is fixed here and not left to a library
    // generator, a seed gives the same chain everywhere; changing the constants, the loop
    // direction or the modulo changes the result for existing seeds. With seed 1 and A A B, the
    // first step gives x % 3 = 1 and swaps positions 2 and 1, the second gives x % 2 = 1 and
    // changes nothing, leaving A B A.
    for (std::size_t i = out.size() - 1; i >= 1; --i) {
      x = x * 6364136223846793005ULL + 1;
      std::swap(out[i], out[static_cast<std::size_t>(x % (i + 1))]);
    }
    return out;
  }
  std::string names;
  for (std::string_view m : kTargetModes) names += (names.empty() ? "" : ", ") + std::string(m);
  return expand_fail("E_UNSUPPORTED_TARGET", "/target/mode",
                     fmt::format("target mode '{}' unsupported; supported: {}",
                                 capped_value(mode), names));
}

// Maps a termini policy to the token to place at that chain end. Default words keep end_token, the
// token the caller already has there, and any other value must name a library token. The path is
// used only in refusals.
IssueResult<std::string> build_resolve_terminus_token(const JsonValue& bundle,
                                                      std::string_view policy,
                                                      std::string_view end_token,
                                                      std::string_view path) {
  const std::string_view value = unicode_trim(policy);
  if (is_default_word(value)) return std::string(end_token);
  // The motif library is asked first, so a name found there is judged as a motif: it must expose
  // both head and tail, whichever end it is meant for. A unit only has to exist at this point, and
  // its junctions are not checked.
  const JsonValue* motif = v::lookup(v::obj(bundle, "motif_library"), value);
  if (motif) {
    const auto& ports = v::obj(motif, "exposed_ports");
    if (v::lookup(ports, "head") && v::lookup(ports, "tail")) return std::string(value);
    return expand_fail(
        "E_UNSUPPORTED_TERMINI", std::string(path),
        fmt::format("motif token '{}' must expose head and tail ports for linear termini use",
                    capped_value(value)));
  }
  if (v::lookup(v::obj(bundle, "unit_library"), value)) return std::string(value);
  return expand_fail(
      "E_UNSUPPORTED_TERMINI", std::string(path),
      fmt::format(
          "unsupported termini policy '{}' ; expected default/source_default or a token from "
          "unit_library/motif_library",
          capped_value(value)));
}

// Chooses the name through which a cap attaches: a junction name for a unit, an exposed port name
// for a motif. Both are valid keys into the ports map that build_instantiate_token fills, because
// a unit's ports carry its junction names. An explicit name must exist and is never replaced by a
// guess.
IssueResult<std::string> build_resolve_cap_attachment(const JsonValue& bundle, const JsonValue& cap,
                                                      std::string_view path) {
  const std::string_view token = v::text(cap, "token");
  if (const JsonValue* unit = v::lookup(v::obj(bundle, "unit_library"), token)) {
    const auto& junctions = v::obj(unit, "junctions");
    if (auto j = v::opt_text(cap, "junction")) {
      if (v::lookup(junctions, *j)) return std::string(*j);
      return expand_fail(
          "E_SOURCE_SCHEMA", std::string(path),
          fmt::format("cap token '{}' does not expose requested junction '{}'",
                      capped_value(token), capped_value(*j)));
    }
    // Without an explicit junction, a sole one is taken whatever its name, then head, then tail. A
    // unit with head and tail therefore attaches by head, while one with only "a" and "b", or with
    // none at all, is refused.
    const auto names = v::sorted_members(junctions);
    if (names.size() == 1) return std::string(names.front().first);
    if (v::lookup(junctions, "head")) return std::string("head");
    if (v::lookup(junctions, "tail")) return std::string("tail");
    return expand_fail("E_SOURCE_SCHEMA", std::string(path),
                       fmt::format("cap token '{}' is ambiguous; provide cap.junction",
                                   capped_value(token)));
  }
  if (const JsonValue* motif = v::lookup(v::obj(bundle, "motif_library"), token)) {
    const auto& ports = v::obj(motif, "exposed_ports");
    if (auto p = v::opt_text(cap, "port")) {
      if (v::lookup(ports, *p)) return std::string(*p);
      return expand_fail(
          "E_SOURCE_SCHEMA", std::string(path),
          fmt::format("cap motif '{}' does not expose requested port '{}'", capped_value(token),
                      capped_value(*p)));
    }
    // Motifs get no head or tail preference, unlike units: with more than one port the cap has to
    // name the one it wants.
    const auto names = v::sorted_members(ports);
    if (names.size() == 1) return std::string(names.front().first);
    return expand_fail("E_SOURCE_SCHEMA", std::string(path),
                       fmt::format("cap motif '{}' is ambiguous; provide cap.port",
                                   capped_value(token)));
  }
  return expand_fail("E_UNKNOWN_TOKEN", std::string(path),
                     fmt::format("cap token '{}' missing from source token libraries",
                                 capped_value(token)));
}

// A missing list, a value that is not an array and an empty array all mean no restriction.
bool build_cap_binding_allowed(const JsonValue* allowed, const JsonValue& cap) {
  const auto* list = allowed ? std::get_if<JsonArray>(&allowed->storage()) : nullptr;
  if (!list || list->empty()) return true;
  // Token, port and junction must all agree, and an absent field matches only an absent field. An
  // allowed entry with just a token therefore does not admit a cap that has the same token but
  // also names a port.
  return std::any_of(list->begin(), list->end(), [&](const JsonValue& a) {
    return v::text(a, "token") == v::text(cap, "token") &&
           v::opt_text(a, "port") == v::opt_text(cap, "port") &&
           v::opt_text(a, "junction") == v::opt_text(cap, "junction");
  });
}

// Junction binding --------------------------------------------------------------------

kelm::build::BuildResult<std::string> build_resolve_junction_selector(const JsonValue& selector) {
  const std::string_view scope = v::text(selector, "scope");
  if (unicode_trim(scope) != "unit")
    return kelm::build::invalid_config(
        fmt::format("unsupported junction selector scope '{}'; only 'unit' is executable",
                    capped_value(scope)));
  const std::string_view raw = v::text(selector, "selector");
  const std::string_view trimmed = unicode_trim(raw);
  std::string lower(trimmed.substr(0, 5));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The space is part of the keyword, so a bare "name" is refused. Since the text was trimmed
  // beforehand, a match also proves that something other than blanks follows, so the returned atom
  // name is not empty.
  if (lower != "name ")
    return kelm::build::invalid_config(
        fmt::format("unsupported junction selector '{}'; only 'name <atom>' is executable",
                    capped_value(raw)));
  return std::string(unicode_trim(trimmed.substr(5)));
}

// Takes two hops: the unit maps its junction name to a key, and that key finds the entry in
// junction_library. Each hop has its own refusal. The result points into the bundle, so the bundle
// must outlive it and stay unchanged while it is in use.
IssueResult<UnitJunction> build_lookup_unit_junction(const JsonValue& bundle,
                                                     std::string_view token,
                                                     std::string_view junction,
                                                     std::string_view path) {
  const JsonValue* unit = v::lookup(v::obj(bundle, "unit_library"), token);
  if (!unit)
    return expand_fail(
        "E_UNKNOWN_TOKEN", std::string(path),
        fmt::format("sequence token '{}' not present in source unit_library",
                    capped_value(token)));
  const std::string* key = v::str(v::lookup(v::obj(unit, "junctions"), junction));
  if (!key)
    return expand_fail(
        "E_SOURCE_SCHEMA", std::string(path),
        fmt::format("unit '{}' missing required junction binding '{}'", capped_value(token),
                    capped_value(junction)));
  const JsonValue* entry = v::lookup(v::obj(bundle, "junction_library"), *key);
  if (!entry)
    return expand_fail("E_SOURCE_SCHEMA", std::string(path),
                       fmt::format("junction '{}' missing from junction_library",
                                   capped_value(*key)));
  return UnitJunction{*key, entry};
}

// Resolves both ends against the libraries and returns a complete edge without adding it to a
// list. Parent problems are reported before child problems, all at the caller's path. Policy and
// override may each be null, and then the built-in defaults apply.
IssueResult<ExpandedEdge> build_bind_junction_edge(const JsonValue& bundle, std::string edge_id,
                                                   EdgeEnd parent, EdgeEnd child,
                                                   const JsonValue* policy,
                                                   const JsonValue* edge_override,
                                                   std::string_view path) {
  auto pj = build_lookup_unit_junction(bundle, parent.token, parent.port, path);
  if (!pj) return std::unexpected(std::move(pj.error()));
  auto cj = build_lookup_unit_junction(bundle, child.token, child.port, path);
  if (!cj) return std::unexpected(std::move(cj.error()));
  // Selector errors carry no location of their own, so they are rewrapped here as schema refusals
  // at the caller's path.
  const auto selector_issue = [&](const kelm::build::BuildError& e) {
    return expand_fail("E_SOURCE_SCHEMA", std::string(path), e.to_string());
  };
  ExpandedEdge e;
  const JsonValue* pa = v::at(pj->entry, "attach_atom");
  const JsonValue* ca = v::at(cj->entry, "attach_atom");
  auto patom = pa ? build_resolve_junction_selector(*pa)
                  : kelm::build::invalid_config("missing attach_atom");
  if (!patom) return selector_issue(patom.error());
  auto catom = ca ? build_resolve_junction_selector(*ca)
                  : kelm::build::invalid_config("missing attach_atom");
  if (!catom) return selector_issue(catom.error());
  for (const auto& s : v::arr(pj->entry, "leaving_atoms")) {
    auto a = build_resolve_junction_selector(s);
    if (!a) return selector_issue(a.error());
    e.parent_leaving_atoms.push_back(std::move(*a));
  }
  for (const auto& s : v::arr(cj->entry, "leaving_atoms")) {
    auto a = build_resolve_junction_selector(s);
    if (!a) return selector_issue(a.error());
    e.child_leaving_atoms.push_back(std::move(*a));
  }
  // A missing bond order counts as 1. The clamp comes before the cast because a plain narrowing
  // would turn 256 into 0.
  const auto order = [](const JsonValue* entry) {
    return static_cast<std::uint8_t>(
        std::min<std::uint64_t>(v::opt_u64(entry, "bond_order").value_or(1), 255));
  };
  e.edge_id = std::move(edge_id);
  e.parent_index = parent.index;
  e.child_index = child.index;
  e.parent_port = std::string(parent.port);
  e.child_port = std::string(child.port);
  e.parent_junction = std::move(pj->key);
  e.child_junction = std::move(cj->key);
  e.parent_attach_atom = std::move(*patom);
  e.child_attach_atom = std::move(*catom);
  // The higher of the two orders wins, so a junction that asks for 2 gives a double bond even when
  // its partner says 1 or nothing.
  e.bond_order = std::max(order(pj->entry), order(cj->entry));
  e.layout_mode = policy ? std::string(v::text(policy, "layout_mode")) : std::string("auto");
  e.branch_spread = policy ? std::string(v::text(policy, "branch_spread"))
                           : std::string(build_default_branch_spread());
  e.torsion_mode = edge_override ? std::string(v::text(edge_override, "torsion_mode"))
                   : policy      ? std::string(v::text(policy, "default_torsion"))
                                 : std::string("trans");
  // Each of the angle, the window and the ring mode falls back on its own: an override that sets
  // only torsion_deg still takes its window and ring mode from the policy. With neither source,
  // these fields keep their defaults.
  if (auto d = opt_f32(edge_override, "torsion_deg"))
    e.torsion_deg = d;
  else if (policy)
    e.torsion_deg = opt_f32(policy, "default_torsion_deg");
  if (auto w = opt_pair(edge_override, "torsion_window_deg"))
    e.torsion_window_deg = w;
  else if (policy)
    e.torsion_window_deg = opt_pair(policy, "torsion_window_deg");
  if (auto r = v::opt_text(edge_override, "ring_mode"))
    e.ring_mode = std::string(*r);
  else if (policy)
    e.ring_mode = std::string(v::text(policy, "ring_mode"));
  return e;
}

// Joins two placed tokens by their outward port names and appends one edge, or leaves edges
// untouched on a refusal. The instances store node indexes, so nodes must be the same vector they
// were placed into.
IssueResult<void> build_connect_instance_ports(
    const JsonValue& bundle, const std::vector<ExpandedNode>& nodes,
    std::vector<ExpandedEdge>& edges, const TokenInstance& parent, std::string_view parent_port,
    const TokenInstance& child, std::string_view child_port, std::string edge_id,
    const JsonValue* policy, const JsonValue* edge_override, std::string_view path,
    BoundEdgeMemo* memo) {
  const auto pp = parent.ports.find(std::string(parent_port));
  if (pp == parent.ports.end())
    return expand_fail(
        "E_SOURCE_SCHEMA", std::string(path),
        fmt::format("token '{}' does not expose required port '{}'",
                    capped_value(parent.token), capped_value(parent_port)));
  const auto cp = child.ports.find(std::string(child_port));
  if (cp == child.ports.end())
    return expand_fail(
        "E_SOURCE_SCHEMA", std::string(path),
        fmt::format("token '{}' does not expose required port '{}'",
                    capped_value(child.token), capped_value(child_port)));
  const InstancePort& a = pp->second;
  const InstancePort& b = cp->second;
  // The end is described by the port's underlying junction on its node, not by the outward name.
  // For a motif whose port "head" maps to junction "x" of an inner node, the edge is bound to, and
  // records, "x".
  const EdgeEnd pe{a.node_index, nodes.at(a.node_index).sequence_token, a.junction};
  const EdgeEnd ce{b.node_index, nodes.at(b.node_index).sequence_token, b.junction};
  // Long chains repeat the same kind of link, so the last bound edge is reused when both tokens,
  // both junctions, policy and override match. The last two are compared by address, and the
  // bundle is not compared at all, so a memo must serve one bundle whose JSON stays put and
  // unchanged.
  if (memo && memo->edge && memo->policy == policy && memo->edge_override == edge_override &&
      memo->parent_token == pe.token && memo->parent_port == pe.port &&
      memo->child_token == ce.token && memo->child_port == ce.port) {
    // The identity and the two node indexes are the parts that differ between matching links, so
    // all three must be overwritten; the copied indexes still belong to the earlier edge.
    ExpandedEdge& e = edges.emplace_back(*memo->edge);
    e.edge_id = std::move(edge_id);
    e.parent_index = pe.index;
    e.child_index = ce.index;
    return {};
  }
  auto edge =
      build_bind_junction_edge(bundle, std::move(edge_id), pe, ce, policy, edge_override, path);
  if (!edge) return std::unexpected(std::move(edge.error()));
  // Only a successful binding is remembered, so a refused link is resolved again next time and
  // reported with its own path. The memo keeps its own copies of the strings, as nodes may grow
  // and move between calls.
  if (memo) {
    *memo = {std::string(pe.token),
             std::string(pe.port),
             std::string(ce.token),
             std::string(ce.port),
             policy,
             edge_override,
             *edge};
    memo->edge->edge_id.clear();
  }
  edges.push_back(std::move(*edge));
  return {};
}

// Tries the preferred junction, then the alternative. Only unit_library is searched, so a motif
// token is refused as unknown here.
IssueResult<std::string> build_pick_cap_junction(const JsonValue& bundle, std::string_view token,
                                                 std::string_view preferred,
                                                 std::string_view alternative,
                                                 std::string_view path) {
  const JsonValue* unit = v::lookup(v::obj(bundle, "unit_library"), token);
  if (!unit)
    return expand_fail(
        "E_UNKNOWN_TOKEN", std::string(path),
        fmt::format("sequence token '{}' not present in source unit_library",
                    capped_value(token)));
  const auto& junctions = v::obj(unit, "junctions");
  if (v::lookup(junctions, preferred)) return std::string(preferred);
  if (v::lookup(junctions, alternative)) return std::string(alternative);
  return expand_fail("E_SOURCE_SCHEMA", std::string(path),
                     fmt::format("cap token '{}' must expose '{}' or '{}' junction binding",
                                 capped_value(token), capped_value(preferred),
                                 capped_value(alternative)));
}

std::string_view build_default_branch_spread() { return "even"; }

// Token placement -----------------------------------------------------------------------

ErrorDetail build_motif_root_issue(std::string_view motif_key, std::string_view root_id) {
  return ErrorDetail{"E_SOURCE_SCHEMA", "error",
                     fmt::format("motif root_node_id '{}' not present in motif nodes",
                                 capped_value(root_id)),
                     build_bundle_pointer({"motif_library", motif_key, "root_node_id"})};
}

namespace detail {

IssueResult<ExpandedNode> make_node(const JsonValue& bundle, std::size_t node_count,
                                    std::string_view token, TokenNodeContext context,
                                    std::optional<std::string_view> resname) {
  // node_count is the size before this node is added, so a graph may hold exactly the limit and
  // the next node is refused. Testing here covers unit and motif nodes alike.
  if (node_count >= kMaxExpandedResidues) return expand_too_many("/target");
  // Stands in when the bundle has no unit_library, so the token check still runs and judges the
  // token against an empty set.
  static const JsonValue no_units{JsonObject{}};
  const JsonValue* units = v::at(bundle, "unit_library");
  auto n =
      build_check_sequence_token(token, units ? *units : no_units, std::move(context), resname);
  if (!n) return std::unexpected(std::move(n.error()));
  ExpandedNode node;
  node.node_id = std::move(n->node_id);
  node.request_node_id = std::move(n->request_node_id);
  node.sequence_token = std::move(n->sequence_token);
  node.token_kind = std::move(n->token_kind);
  node.source_token = std::move(n->source_token);
  node.template_resname = std::move(n->template_resname);
  node.applied_resname = std::move(n->applied_resname);
  node.branch_path = std::move(n->branch_path);
  node.motif_instance_id = std::move(n->motif_instance_id);
  node.motif_token = std::move(n->motif_token);
  node.branch_depth = n->branch_depth;
  return node;
}

}  // namespace detail

using detail::make_node;

// Places one token and returns its named ports and root. A unit adds one node, and a motif adds
// all its nodes and inner edges. A refusal partway through a motif leaves what was already
// appended in both vectors, so a caller that carries on must not treat them as untouched.
IssueResult<TokenInstance> build_instantiate_token(const JsonValue& bundle, std::string_view token,
                                                   TokenNaming naming,
                                                   std::vector<ExpandedNode>& nodes,
                                                   std::vector<ExpandedEdge>& edges,
                                                   const JsonValue* policy) {
  TokenInstance inst;
  inst.request_node_id = std::string(naming.request_node_id);
  inst.token = std::string(token);
  if (const JsonValue* unit = v::lookup(v::obj(bundle, "unit_library"), token)) {
    // Taken before the push, so it is the position the new node will have. Links are held as
    // indexes because pointers would dangle when the vector grows.
    const std::uint64_t index = nodes.size();
    auto node = make_node(
        bundle, nodes.size(), token,
        {std::string(naming.node_id_base), std::string(naming.request_node_id), "unit",
         std::string(token), std::string(naming.branch_path), std::nullopt, std::nullopt, 0},
        naming.applied_resname);
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
    for (const auto& [name, key] :
         v::obj(unit, "junctions"))  // the map orders them; a repeated name keeps its last
      inst.ports.insert_or_assign(name,
                                  InstancePort{std::string(naming.node_id_base), name, index});
    inst.root_node_index = index;
    return inst;
  }
  // Reached only when no unit has this name, so a unit hides a motif of the same name.
  const JsonValue* motif = v::lookup(v::obj(bundle, "motif_library"), token);
  if (!motif)
    return expand_fail(
        "E_UNKNOWN_TOKEN", std::nullopt,
        fmt::format("sequence token '{}' not present in source token libraries",
                    capped_value(token)));
  const auto& motif_nodes = v::arr(motif, "nodes");
  if (motif_nodes.empty())
    return std::unexpected(ErrorDetail{"E_SOURCE_SCHEMA", "error",
                                       "motif must declare at least one node",
                                       build_bundle_pointer({"motif_library", token, "nodes"})});
  // Maps the motif's own node ids to the index and full id of the placed copies, so edges, ports
  // and root below can be resolved for this instance. If an id repeats, both nodes are placed but
  // the name leads to the last one.
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> ids;
  for (const auto& mn : motif_nodes) {
    const std::string_view id = v::text(mn, "id");
    const std::uint64_t index = nodes.size();
    // Prefixing the instance's base id keeps copies of one motif apart: node "a" under base "n1"
    // becomes "n1::a", and under "n2" it becomes "n2::a". All nodes of the instance share one
    // request_node_id, which ties them back to the request.
    std::string node_id = fmt::format("{}::{}", naming.node_id_base, id);
    auto node = make_node(bundle, nodes.size(), v::text(mn, "token"),
                          {node_id, std::string(naming.request_node_id), "motif",
                           std::string(token), fmt::format("{}::{}", naming.branch_path, id),
                           fmt::format("motif::{}", naming.request_node_id), std::string(token), 0},
                          v::opt_text(mn, "applied_resname"));
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
    ids.insert_or_assign(std::string(id), std::pair{index, std::move(node_id)});
  }
  const auto& motif_edges = v::arr(motif, "edges");
  // Fixed before the loop, as edges grows inside it. Each pass adds one edge, so base + k + 1 is
  // the edge's 1-based position in the whole list: with 4 edges present, the motif's first gets an
  // id such as "n1::a:tail->n1::b:head#5".
  const std::size_t base = edges.size();
  for (std::size_t k = 0; k < motif_edges.size(); ++k) {
    const JsonValue& me = motif_edges[k];
    const std::string ks = std::to_string(k);
    const auto from = ids.find(v::text(me, "from"));
    if (from == ids.end())
      return std::unexpected(
          ErrorDetail{"E_SOURCE_SCHEMA", "error",
                      fmt::format("motif edge references unknown node '{}'",
                                  capped_value(v::text(me, "from"))),
                      build_bundle_pointer({"motif_library", token, "edges", ks, "from"})});
    const auto to = ids.find(v::text(me, "to"));
    if (to == ids.end())
      return std::unexpected(
          ErrorDetail{"E_SOURCE_SCHEMA", "error",
                      fmt::format("motif edge references unknown node '{}'",
                                  capped_value(v::text(me, "to"))),
                      build_bundle_pointer({"motif_library", token, "edges", ks, "to"})});
    const std::string_view fj = v::text(me, "from_junction"), tj = v::text(me, "to_junction");
    std::string edge_id = fmt::format("{}:{}->{}:{}#{}", from->second.second, fj, to->second.second,
                                      tj, base + k + 1);
    const std::uint64_t fi = from->second.first, ti = to->second.first;
    // No override is passed, so inner edges take their torsion and ring settings from the policy
    // or the defaults.
    auto edge =
        build_bind_junction_edge(bundle, std::move(edge_id), {fi, nodes[fi].sequence_token, fj},
                                 {ti, nodes[ti].sequence_token, tj}, policy, nullptr,
                                 build_bundle_pointer({"motif_library", token, "edges", ks}));
    if (!edge) return std::unexpected(std::move(edge.error()));
    const auto order = static_cast<std::uint8_t>(
        std::min<std::uint64_t>(v::opt_u64(me, "bond_order").value_or(1), 255));
    // The motif may raise the order found from the junctions but not lower it: junctions giving 2
    // and a motif edge saying 1 still make 2.
    edge->bond_order = std::max(edge->bond_order, order);
    edges.push_back(std::move(*edge));
  }
  // Each outward name is tied to a junction on one inner node. Whether that unit really has the
  // junction is not tested here; it shows up when build_connect_instance_ports binds an edge
  // through the port.
  for (const auto& [port, spec] : v::sorted_members(v::obj(motif, "exposed_ports"))) {
    const std::string_view node_id = v::text(spec, "node_id");
    const auto it = ids.find(node_id);
    if (it == ids.end())
      return std::unexpected(ErrorDetail{
          "E_SOURCE_SCHEMA", "error",
          fmt::format("motif exposed port references unknown node '{}'",
                      capped_value(node_id)),
          build_bundle_pointer({"motif_library", token, "exposed_ports", port, "node_id"})});
    inst.ports.emplace(
        std::string(port),
        InstancePort{it->second.second, std::string(v::text(spec, "junction")), it->second.first});
  }
  std::string root(unicode_trim(v::text(motif, "root_node_id")));
  // A blank root means the first declared node. That fallback is sure to be found, since the id
  // was stored in the map above, so the refusal below concerns only a root that was named
  // explicitly.
  if (root.empty()) root = std::string(v::text(motif_nodes.front(), "id"));
  const auto r = ids.find(root);
  if (r == ids.end()) return std::unexpected(build_motif_root_issue(token, root));
  inst.root_node_index = r->second.first;
  return inst;
}

}  // namespace kelm::build
