// Charge projection inference from mol2 files: which training atoms form the
// middle repeat, how fake-cap charges move onto it, and which atoms the chain
// ends cover (bond-graph embedding of the end contexts).

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/qm/cli.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/text.hpp"
#include "kelm/structure/dispatch.hpp"
#include "adapter_util.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::structure::StructureData;

// Each list comes out sorted and free of duplicates. has() needs the order for its binary search,
// and the list size serves as the atom's degree, so a bond given twice must count once. A bond
// naming an atom at or past n is dropped without an error, which keeps the indexing in range.
std::vector<std::vector<std::size_t>> qm_mol2_neighbor_sets(
    std::size_t n, const std::vector<kelm::structure::BondPair>& bonds) {
  std::vector<std::vector<std::size_t>> sets(n);
  for (const auto& [a, b] : bonds) {
    if (a >= n || b >= n) continue;
    sets[a].push_back(static_cast<std::size_t>(b));
    sets[b].push_back(static_cast<std::size_t>(a));
  }
  for (auto& s : sets) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  return sets;
}

namespace {

using sylo::core::ascii_iequals;

bool has(const std::vector<std::size_t>& sorted, std::size_t v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

// Backtracking search that places context atoms one at a time on unused training atoms. The
// reference members are borrowed, so what they name must outlive the search, and assignment and
// used must be sized before extend(0) is called.
struct Search {
  const std::vector<std::size_t>& order;
  const std::vector<std::vector<std::size_t>>& candidates;
  const std::vector<std::vector<std::size_t>>& ctx_nb;
  const std::vector<std::vector<std::size_t>>& train_nb;
  const StructureData& ctx;
  const StructureData& train;
  std::uint64_t budget;

  std::vector<std::optional<std::size_t>> assignment{};
  std::vector<bool> used{};
  std::optional<std::size_t> best_score{};
  std::optional<std::vector<std::size_t>> best{};
  bool ambiguous = false;
  std::uint64_t steps = 0;
  bool exhausted = false;

  void extend(std::size_t depth) {
    if (exhausted) return;
    const std::size_t m = order.size();
    // A full placement is scored by how many atom names agree, ignoring ASCII case. Names
    // therefore rank the matches but do not rule one out here.
    if (depth == m) {
      std::size_t score = 0;
      std::vector<std::size_t> mapping(m);
      for (std::size_t c = 0; c < m; ++c) {
        mapping[c] = *assignment[c];
        if (ascii_iequals(ctx.atoms[c].name, train.atoms[mapping[c]].name)) ++score;
      }
      // A better score also clears a tie found among weaker matches. With different mappings
      // scoring 2, 2 and 3, the second sets ambiguous and the third resets it.
      if (!best_score || score > *best_score) {
        best_score = score;
        best = std::move(mapping);
        ambiguous = false;
      } else if (score == *best_score && mapping != *best) {
        // Mappings are compared role by role, so swapping two like atoms with equal name scores
        // counts as a second match even when the same training atoms are covered.
        ambiguous = true;
      }
      return;
    }
    const std::size_t c = order[depth];
    for (std::size_t t : candidates[c]) {
      if (used[t]) continue;
      // Steps are counted over the whole search, one for each unused candidate tried. With a
      // budget of 3 the fourth try sets exhausted, and the checks on that flag unwind all levels.
      if (++steps > budget) {
        exhausted = true;
        return;
      }
      bool consistent = true;
      for (std::size_t j = 0; j < m && consistent; ++j) {
        if (!assignment[j]) continue;
        // Bonded pairs must land on bonded pairs and unbonded pairs on unbonded ones. A three-atom
        // chain therefore does not match a three-membered ring, whose end atoms are bonded to each
        // other.
        consistent = has(ctx_nb[c], j) == has(train_nb[t], *assignment[j]);
      }
      if (!consistent) continue;
      assignment[c] = t;
      used[t] = true;
      extend(depth + 1);
      // The placement is undone before the next candidate is tried; otherwise t would stay taken
      // for the sibling branches.
      used[t] = false;
      assignment[c].reset();
      if (exhausted) return;
    }
  }
};

[[nodiscard]] std::expected<StructureData, std::string> read_mol2(const std::string& path) {
  kelm::structure::StructureReadOptions opts;
  opts.format = "mol2";
  auto s = kelm::structure::structure_read_file(path, opts);
  if (!s) return std::unexpected(s.error().to_string());
  return std::move(*s);
}

}  // namespace

// Returns the covered training atoms in ascending order, so which context atom matched which is
// not kept. The match fails when it is missing, tied or too costly to find.
std::expected<std::vector<std::size_t>, std::string> qm_match_structures(
    const StructureData& context, const StructureData& training, std::string_view role,
    std::uint64_t budget) {
  const auto train_nb = qm_mol2_neighbor_sets(training.atoms.size(), training.bonds);
  const auto ctx_nb = qm_mol2_neighbor_sets(context.atoms.size(), context.bonds);
  const std::size_t m = context.atoms.size();
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  // Atoms with the most neighbours go first because they tend to restrict later choices soonest.
  // The stable sort keeps file order among equal degrees, so the step count is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ctx_nb[a].size() > ctx_nb[b].size();
  });
  const auto candidates = qm_mol2_atom_candidates(context.atoms, training.atoms);
  for (const auto& c : candidates)
    if (c.empty())
      return std::unexpected(
          fmt::format("{} mol2 contains an atom with no element-compatible training atom", role));
  Search s{order, candidates, ctx_nb, train_nb, context, training, budget};
  s.assignment.assign(m, std::nullopt);
  s.used.assign(training.atoms.size(), false);
  s.extend(0);
  // This is tested before the result, because a search cut short may hold a best match that a
  // later branch would have beaten or tied.
  if (s.exhausted)
    return std::unexpected(fmt::format(
        "{} mol2 matching exceeded its search budget; use distinct atom names or a smaller context",
        role));
  if (s.ambiguous)
    return std::unexpected(
        fmt::format("{} mol2 matches multiple training subgraphs equally; use distinct cap atom "
                    "names or a more specific template",
                    role));
  if (!s.best)
    return std::unexpected(fmt::format(
        "{} mol2 could not be matched to the training graph by element/connectivity context",
        role));
  std::vector<std::size_t> out = *s.best;
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<std::size_t>, std::string> qm_match_mol2_contexts(
    const std::optional<std::string>& path, const StructureData& training,
    const std::vector<std::size_t>& mid, std::string_view role) {
  // Without an end template, that chain end covers just the middle atoms.
  if (!path) return mid;
  auto ctx = read_mol2(*path);
  if (!ctx) return std::unexpected(fmt::format("failed to read {} mol2: {}", role, ctx.error()));
  return qm_match_structures(*ctx, training, role);
}

namespace {

// Names are matched exactly, case included, and a repeated name is an error because a name must
// identify one atom.
[[nodiscard]] std::expected<std::map<std::string, std::size_t>, std::string> name_index(
    const StructureData& s, std::string_view role) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < s.atoms.size(); ++i)
    if (!index.emplace(s.atoms[i].name, i).second)
      return std::unexpected(
          fmt::format("{} mol2 has duplicate atom name '{}'; projection inference v1 requires "
                      "unique atom names",
                      role, s.atoms[i].name));
  return index;
}

JsonValue index_list(const std::vector<std::size_t>& v) {
  JsonArray a;
  for (std::size_t i : v) a.emplace_back(std::uint64_t{i});
  return JsonValue(std::move(a));
}

}  // namespace

std::expected<JsonValue, std::string> qm_infer_charge_projection(
    const std::string& training_mol2, const std::string& middle_mol2,
    const std::optional<std::string>& start_mol2, const std::optional<std::string>& end_mol2,
    std::string_view policy) {
  auto training = read_mol2(training_mol2);
  if (!training)
    return std::unexpected(fmt::format("failed to read training mol2: {}", training.error()));
  auto middle = read_mol2(middle_mol2);
  if (!middle)
    return std::unexpected(fmt::format("failed to read middle mol2: {}", middle.error()));
  auto middle_names = name_index(*middle, "middle");
  if (!middle_names) return std::unexpected(middle_names.error());
  auto training_names = name_index(*training, "training");
  if (!training_names) return std::unexpected(training_names.error());

  std::vector<std::size_t> mid;
  // The map yields names in alphabetical order, so mid is not in index order until the sort below,
  // which has() depends on.
  for (const auto& [name, _] : *middle_names) {
    auto it = training_names->find(name);
    if (it == training_names->end())
      return std::unexpected(fmt::format("middle atom '{}' was not found in training mol2", name));
    mid.push_back(it->second);
  }
  std::sort(mid.begin(), mid.end());

  const std::size_t n = training->atoms.size();
  std::vector<std::size_t> caps;
  for (std::size_t i = 0; i < n; ++i)
    if (!has(mid, i)) caps.push_back(i);
  // A repeated bond stays repeated here. That does no harm, since visited filters the walk and the
  // anchor search skips atoms it already holds.
  std::vector<std::vector<std::size_t>> adjacency(n);
  for (const auto& [a, b] : training->bonds) {
    if (a >= n || b >= n) continue;
    adjacency[a].push_back(static_cast<std::size_t>(b));
    adjacency[b].push_back(static_cast<std::size_t>(a));
  }

  JsonArray rules;
  std::vector<bool> visited(n, false);
  // Each pass gathers one group of cap atoms joined by bonds that do not cross a middle atom. If
  // atom 0 is a cap bonded to caps 5, 6 and 7 and to middle atom 1, the group is 0, 5, 6, 7 and
  // atom 1 is left out.
  for (std::size_t start : caps) {
    if (visited[start]) continue;
    std::vector<std::size_t> component;
    std::deque<std::size_t> queue{start};
    visited[start] = true;
    while (!queue.empty()) {
      const std::size_t a = queue.front();
      queue.pop_front();
      component.push_back(a);
      for (std::size_t b : adjacency[a])
        if (!visited[b] && !has(mid, b)) {
          visited[b] = true;
          queue.push_back(b);
        }
    }
    // Anchors are the distinct middle atoms bonded to the group. A detached group has none and a
    // group bridging two middle atoms has two; both are rejected because the charge would have no
    // single destination.
    std::vector<std::size_t> anchors;
    for (std::size_t a : component)
      for (std::size_t b : adjacency[a])
        if (has(mid, b) && std::find(anchors.begin(), anchors.end(), b) == anchors.end())
          anchors.push_back(b);
    if (anchors.size() != 1)
      return std::unexpected(fmt::format(
          "fake cap component [{}] must attach to exactly one real middle atom; found {}",
          fmt::join(component, ", "), anchors.size()));
    // Each cap atom gets its own rule sending its whole charge, weight 1.0, to the anchor. The
    // group 0, 5, 6, 7 above gives four rules, all with target 1.
    for (std::size_t a : component)
      rules.emplace_back(JsonObject{{"source_atom", JsonValue(std::uint64_t{a})},
                                    {"target_atoms", index_list({anchors[0]})},
                                    {"weights", JsonValue(JsonArray{JsonValue(1.0)})}});
  }

  auto head = qm_match_mol2_contexts(start_mol2, *training, mid, "start");
  if (!head) return std::unexpected(head.error());
  auto tail = qm_match_mol2_contexts(end_mol2, *training, mid, "end");
  if (!tail) return std::unexpected(tail.error());

  auto set = [](std::string_view name, std::string_view role,
                const std::vector<std::size_t>& atoms) {
    return JsonValue(
        JsonObject{{"atom_indices", index_list(atoms)}, {"name", name}, {"role", role}});
  };
  // An end file that was not given is recorded as null, so the provenance keys are the same in
  // both cases.
  auto opt = [](const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); };
  return JsonValue(JsonObject{
      {"deployable_sets", JsonValue(JsonArray{set("head", "head_cap_plus_first_repeat", *head),
                                              set("mid", "interior_repeat", mid),
                                              set("tail", "last_repeat_plus_tail_cap", *tail)})},
      {"policy", policy},
      {"provenance",
       JsonValue(JsonObject{{"end_mol2", opt(end_mol2)},
                            {"indexing", "zero_based atom indices into training_mol2"},
                            {"matching", "graph_context_subset_v2"},
                            {"middle_mol2", middle_mol2},
                            {"start_mol2", opt(start_mol2)},
                            {"tool", "kelm-qm"},
                            {"training_mol2", training_mol2}})},
      {"redistribution", JsonValue(std::move(rules))},
      {"retained_source_policy", "preserve"},
  });
}

// All inference errors, unreadable files included, end in the same exit code and error code; the
// message tells them apart.
QmOpResult qm_projection_infer(const std::string& training_mol2, const std::string& middle_mol2,
                               const std::optional<std::string>& start_mol2,
                               const std::optional<std::string>& end_mol2,
                               std::string_view policy) {
  auto r = qm_infer_charge_projection(training_mol2, middle_mol2, start_mol2, end_mol2, policy);
  if (r) return {kExitOk, std::move(*r)};
  return {kExitInvalidRequest,
          detail::failure_document("E_CHARGE_PROJECTION_INVALID", r.error(), kQmAgentVersion)};
}

}  // namespace kelm::qm
