// Projection of fitted charges onto redistribution rules and deployable sets
// (engine.settings.charge_projection, read leniently from raw JSON).

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapter_util.hpp"

namespace kelm::qm {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

namespace {

// A rule that passed rule_from_json: source is below the charge count, targets is not empty and
// weights has the same length. Targets are not range-checked until the rules are applied.
// source_charge is taken from the fitted charges, so applying one rule does not change what
// another hands out.
struct Rule {
  std::uint64_t source;
  std::vector<std::uint64_t> targets;
  std::vector<double> weights;
  double source_charge;
};

// Accepts only a value held as an unsigned 64-bit integer; a string, a floating-point number or a
// negative number gives nullopt.
std::optional<std::uint64_t> as_index(const JsonValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return *u;
  return std::nullopt;
}

// Elements that are not indices are skipped silently, so the result can be shorter than the array;
// a value that is not an array gives an empty list.
std::vector<std::uint64_t> collect_u64(const JsonValue& v) {
  std::vector<std::uint64_t> out;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a)
      if (auto i = as_index(e)) out.push_back(*i);
  return out;
}

const JsonArray* array_of(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = qm_get(obj, key);
  return v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
}

void warn(std::vector<std::string>* w, std::string text) {
  if (w) w->push_back(std::move(text));
}

// Validates one redistribution entry. A bad entry costs only itself: drop records a warning under
// its position and the caller goes on with the next one.
std::optional<Rule> rule_from_json(const JsonValue& e, std::size_t pos,
                                   const std::vector<double>& q, std::vector<std::string>* w) {
  auto drop = [&](std::string_view why) {
    warn(w, fmt::format("charge_projection.redistribution[{}] dropped: {}", pos, why));
    return std::nullopt;
  };
  auto source = as_index(detail::member(e, "source_atom"));
  if (!source) return drop("source_atom is not a non-negative integer");
  const JsonValue* targets_v = qm_get(e, "target_atoms");
  if (!targets_v || !targets_v->is_array()) return drop("target_atoms is not an array");
  auto targets = collect_u64(*targets_v);
  // Also catches an array in which no element was a usable index, and keeps the equal-share
  // division below from dividing by zero.
  if (targets.empty()) return drop("no target atom");
  if (*source >= q.size())
    return drop(fmt::format("source_atom {} is not below the {} charges", *source, q.size()));
  std::vector<double> weights;
  const JsonArray* wa = array_of(e, "weights");
  // An empty list (the schema's default) means equal shares, like a missing one.
  if (!wa || wa->empty()) {
    // Four targets get 0.25 each.
    weights.assign(targets.size(), 1.0 / static_cast<double>(targets.size()));
  } else {
    for (const auto& x : *wa)
      if (auto d = qm_number(x)) weights.push_back(*d);
    // Non-numeric weights were skipped above, so they show up here as a count mismatch as well.
    if (weights.size() != targets.size())
      return drop(fmt::format("{} weights for {} targets", weights.size(), targets.size()));
  }
  // Negative zero is the exact additive identity, so even a sum of negative zeros keeps its sign.
  double s = -0.0;
  for (double x : weights) s += x;
  // Scales the weights to sum to one: 1 and 3 become 0.25 and 0.75. A sum already within 1e-12 of
  // one is left alone so the given values are not disturbed by rounding, and a zero sum cannot be
  // divided by.
  if (s != 0.0 && std::fabs(s - 1.0) > 1e-12)
    for (double& x : weights) x /= s;
  return Rule{*source, std::move(targets), std::move(weights), q[*source]};
}

// Computes the charges of one deployable set. Members start from their fitted charge, and only
// rules whose source lies outside the set move charge into it.
std::optional<JsonValue> set_from_json(const JsonValue& e, std::size_t pos,
                                       const std::vector<double>& q, const std::vector<Rule>& rules,
                                       std::vector<std::string>* w) {
  auto drop = [&](std::string_view why) {
    warn(w, fmt::format("charge_projection.deployable_sets[{}] dropped: {}", pos, why));
    return std::nullopt;
  };
  auto name = qm_get_string(e, "name");
  if (!name) return drop("name is not a string");
  const JsonValue* idx_v = qm_get(e, "atom_indices");
  if (!idx_v || !idx_v->is_array()) return drop("atom_indices is not an array");
  auto indices = collect_u64(*idx_v);
  for (auto i : indices)
    if (i >= q.size())
      return drop(fmt::format("atom index {} is not below the {} charges", i, q.size()));
  // The set removes duplicates for the arithmetic, while indices keeps the requested order and
  // repeats for the output.
  std::set<std::uint64_t> members(indices.begin(), indices.end());
  std::map<std::uint64_t, double> work;
  for (auto i : members) work[i] = q[i];
  for (const auto& r : rules) {
    // A source kept in the set still carries its own charge, so handing it to the targets too
    // would count it twice.
    if (members.contains(r.source)) continue;
    std::vector<std::pair<std::uint64_t, double>> pairs;
    for (std::size_t k = 0; k < r.targets.size() && k < r.weights.size(); ++k)
      if (members.contains(r.targets[k])) pairs.emplace_back(r.targets[k], r.weights[k]);
    double j = -0.0;
    for (const auto& p : pairs) j += p.second;
    // Either no target of the rule is in the set or the weights present cancel out; there is
    // nothing to divide by, so the rule adds nothing here.
    if (j == 0.0) continue;
    // The whole source charge goes to the targets present, with their weights rescaled by the sum
    // j. For a source charge of 0.4 and weights 0.5, 0.3 and 0.2 with only the last two present, j
    // is 0.5 and they receive 0.24 and 0.16, again 0.4 in total.
    for (const auto& [t, wt] : pairs) work[t] = (wt * r.source_charge) / j + work[t];
  }
  JsonArray idx, charges;
  for (auto i : indices) {
    idx.emplace_back(i);
    charges.emplace_back(work[i]);
  }
  auto role = qm_get_string(e, "role");
  return JsonValue(JsonObject{{"name", *name},
                              {"atom_indices", JsonValue(std::move(idx))},
                              {"charges_e", JsonValue(std::move(charges))},
                              {"role", role ? JsonValue(*role) : JsonValue()}});
}

}  // namespace

// Returns nullopt when the settings have no charge_projection block, or when the projection as a
// whole is abandoned with a warning. Bad single rules or sets are only left out.
std::optional<JsonValue> qm_apply_charge_projection(const JsonValue& settings,
                                                    const std::vector<double>& q,
                                                    std::vector<std::string>* warnings) {
  const JsonValue* block_p = qm_get(settings, "charge_projection");
  if (!block_p) return std::nullopt;
  // A block that is not an object is read as an empty one, giving the default policies, unchanged
  // charges and empty lists. It is static because block is a reference to it.
  static const JsonValue empty(JsonObject{});
  const JsonValue& block = block_p->is_object() ? *block_p : empty;
  const std::string policy = qm_get_string(block, "policy").value_or("explicit");
  const auto retained = qm_get_string(block, "retained_source_policy");
  const std::string retained_text = retained.value_or("preserve");
  const JsonArray* rules_in = array_of(block, "redistribution");
  const JsonArray* sets_in = array_of(block, "deployable_sets");

  // This scan reads the raw entries before any rule is validated, so the source of a rule that
  // would later be dropped still counts. A rule with source 3 and a set holding 1 and 3 abandons
  // the projection.
  if (retained && *retained == "error") {
    std::set<std::uint64_t> sources;
    if (rules_in)
      for (const auto& r : *rules_in)
        if (auto s = as_index(detail::member(r, "source_atom"))) sources.insert(*s);
    if (sets_in)
      for (std::size_t k = 0; k < sets_in->size(); ++k)
        for (auto i : collect_u64(detail::member((*sets_in)[k], "atom_indices")))
          if (sources.contains(i)) {
            warn(warnings,
                 fmt::format("charge projection dropped: redistribution source_atom {} is retained "
                             "in deployable_sets[{}] under retained_source_policy 'error'",
                             i, k));
            return std::nullopt;
          }
  }
  std::vector<Rule> rules;
  if (rules_in)
    for (std::size_t k = 0; k < rules_in->size(); ++k)
      if (auto r = rule_from_json((*rules_in)[k], k, q, warnings)) rules.push_back(std::move(*r));

  std::vector<double> projected = q;
  for (const auto& r : rules) {
    projected[r.source] = 0.0;
    for (std::size_t k = 0; k < r.targets.size() && k < r.weights.size(); ++k) {
      // Unlike a bad source, a target out of range abandons the whole projection. The check must
      // come before the indexing below.
      if (r.targets[k] >= q.size()) {
        warn(warnings,
             fmt::format(
                 "charge projection dropped: redistribution target atom {} is not below the {} "
                 "charges",
                 r.targets[k], q.size()));
        return std::nullopt;
      }
      projected[r.targets[k]] = r.weights[k] * r.source_charge + projected[r.targets[k]];
    }
  }
  // Sets are computed from the fitted charges q, not from projected, because which rules apply
  // differs from set to set.
  JsonArray sets;
  if (sets_in)
    for (std::size_t k = 0; k < sets_in->size(); ++k)
      if (auto s = set_from_json((*sets_in)[k], k, q, rules, warnings))
        sets.push_back(std::move(*s));
  // Echoes the accepted rules with their normalised weights, so the output shows what was applied,
  // not what was requested.
  JsonArray rule_values, proj;
  for (const auto& r : rules) {
    JsonArray t, w;
    for (auto x : r.targets) t.emplace_back(x);
    for (auto x : r.weights) w.emplace_back(x);
    rule_values.emplace_back(JsonObject{{"source_atom", JsonValue(r.source)},
                                        {"target_atoms", JsonValue(std::move(t))},
                                        {"weights", JsonValue(std::move(w))},
                                        {"source_charge_e", JsonValue(r.source_charge)}});
  }
  for (double x : projected) proj.emplace_back(x);
  return JsonValue(JsonObject{
      {"policy", policy},
      {"projected_charges_e", JsonValue(std::move(proj))},
      {"deployable_sets", JsonValue(std::move(sets))},
      {"redistribution", JsonValue(std::move(rule_values))},
      {"provenance", JsonValue(JsonObject{
                         {"deployable_projection", "set_aware_redistribute_only_omitted_sources"},
                         {"indexing", "zero_based atom indices into atom_charges_e"},
                         {"retained_source_policy", retained_text},
                         {"source", "engine.settings.charge_projection"}})},
  });
}

}  // namespace kelm::qm
