/*
 * Sorts the bonds, angles and dihedrals of a coarse-grained model into classes, starting from
 * template groups and an optional JSON block. The block's mode decides whether the template is
 * used as it stands, edited by merge, split and rename steps, or replaced by classes listed
 * explicitly. Members are compared in a canonical form throughout, so a term and its reverse count
 * as the same one. The classes are returned with a JSON summary of counts, and a bad request comes
 * back as an error text instead.
 */
#include "kelm/cg/source/bonded_classing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/collection_helpers.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// One row describes a term kind, and the pointer to member selects its list, so the same loop can
// serve all three kinds.
struct TermKind {
  std::string_view word;    // "bonds"
  std::string_view single;  // "bond"
  std::string_view prefix;  // "bond."
  std::size_t arity;
  std::vector<BondedTermGroup> BondedTermGroups::*list;
};

// The row position is also the index into the per-kind arrays below, and kind_counts names
// positions 0, 1 and 2 outright; a changed order would mislabel the counts.
constexpr std::array<TermKind, 3> kKinds{{
    {"bonds", "bond", "bond.", 2, &BondedTermGroups::bond_groups},
    {"angles", "angle", "angle.", 3, &BondedTermGroups::angle_groups},
    {"dihedrals", "dihedral", "dihedral.", 4, &BondedTermGroups::dihedral_groups},
}};

std::string member_text(const std::vector<std::size_t>& m) {
  return fmt::format("[{}]", fmt::join(m, ", "));
}

// A missing key and a value that is not text both give nullopt, so a caller's default covers
// either: a mode of 5 is read as "auto".
std::optional<std::string> text_member(const JsonValue* obj, std::string_view key) {
  if (const JsonValue* v = cg_json_member(obj, key))
    if (const auto* s = std::get_if<std::string>(&v->storage())) return *s;
  return std::nullopt;
}

// The result refers into the caller's JSON, which must outlive it. The fallback is static so that
// the reference stays valid when there is no such array.
const JsonArray& array_member(const JsonValue* obj, std::string_view key) {
  static const JsonArray empty;
  if (const JsonValue* v = cg_json_member(obj, key))
    if (const auto* a = std::get_if<JsonArray>(&v->storage())) return *a;
  return empty;
}

// Keeps just the elements stored as unsigned integers; a value that is no array gives an empty
// list.
std::vector<std::size_t> member_indices(const JsonValue& v) {
  std::vector<std::size_t> out;
  if (const auto* a = std::get_if<JsonArray>(&v.storage()))
    for (const auto& e : *a)
      if (const auto* u = std::get_if<std::uint64_t>(&e.storage())) out.push_back(*u);
  return out;
}

std::vector<std::string> text_list(const JsonValue* obj, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : array_member(obj, key))
    if (const auto* s = std::get_if<std::string>(&e.storage())) out.push_back(*s);
  return out;
}

// Applied to new labels before the empty test, so a label of blanks alone is refused. Labels that
// refer to existing classes are compared as written.
std::string trimmed(std::string_view s) { return std::string(common::unicode_trim(s)); }

// Repeated and reversed members collapse, so the set can be smaller than the number of members in
// the groups.
CanonicalSet canonical_set(const std::vector<BondedTermGroup>& groups) {
  CanonicalSet out;
  for (const auto& g : groups)
    for (const auto& m : g.members) out.insert(canonical_members(m));
  return out;
}

// The bound is exclusive: with n = 4, indices 0 to 3 pass and 4 is refused.
std::expected<void, std::string> check_indices(const TermKind& k, const std::vector<std::size_t>& m,
                                               std::uint64_t n) {
  for (std::size_t i : m)
    if (i >= n)
      return std::unexpected(
          fmt::format("mapping.bonded_classing.{} member {} has bead index {} outside 0..{}",
                      k.word, member_text(m), i, n));
  return {};
}

// Returns a row of kKinds, so two labels are of one kind exactly when the pointers are equal. The
// dot is part of the prefix: "bond.a" matches, "bonds.a" does not.
const TermKind* kind_of_label(std::string_view label) {
  for (const auto& k : kKinds)
    if (label.starts_with(k.prefix)) return &k;
  return nullptr;
}

std::string no_prefix(std::string_view label) {
  return fmt::format(
      "mapping.bonded_classing.patch class label must start with bond., angle., or dihedral.: {}",
      label);
}

std::string missing_label(const TermKind& k, std::string_view labels) {
  return fmt::format("mapping.bonded_classing.patch requested {} class label does not exist: {}",
                     k.word, labels);
}

// Works in two passes: the first builds the listed classes and records which members they cover,
// the second applies on_unclassified to the template members left over. Listed members must exist
// in the template, so this mode regroups terms and cannot invent them.
std::expected<BondedTermGroups, std::string> explicit_classes(const JsonValue& block,
                                                              const BondedTermGroups& tmpl,
                                                              std::uint64_t n) {
  const std::string dup = text_member(&block, "on_duplicate_member").value_or("error");
  if (dup != "error" && dup != "allow")
    return std::unexpected(fmt::format(
        "mapping.bonded_classing.on_duplicate_member must be error or allow, got '{}'", dup));
  BondedTermGroups result;
  // Canonical forms already claimed, one set per kind.
  std::array<CanonicalSet, 3> classified;
  for (std::size_t ki = 0; ki < kKinds.size(); ++ki) {
    const TermKind& k = kKinds[ki];
    const CanonicalSet generated = canonical_set(tmpl.*k.list);
    const JsonArray& entries = array_member(&block, k.word);
    for (std::size_t ci = 0; ci < entries.size(); ++ci) {
      const JsonValue& cls = entries[ci];
      const std::string label = trimmed(text_member(&cls, "label").value_or(""));
      if (label.empty())
        return std::unexpected(
            fmt::format("mapping.bonded_classing.{}[{}].label must not be empty", k.word, ci));
      const JsonArray& members = array_member(&cls, "members");
      if (members.empty())
        return std::unexpected(
            fmt::format("mapping.bonded_classing.{} class has no members", k.word));
      BondedTermGroup out{{}, label};
      for (const auto& mv : members) {
        const auto m = member_indices(mv);
        if (auto ok = check_indices(k, m, n); !ok) return std::unexpected(ok.error());
        auto form = canonical_members(m);
        if (!generated.contains(form))
          return std::unexpected(
              fmt::format("mapping.bonded_classing.{} member {} is not present in the generated CG "
                          "bonded graph",
                          k.word, member_text(m)));
        // The insert has to run under "allow" as well, because the second pass relies on this set
        // to know what is covered; that is why it stands before the policy test.
        if (!classified[ki].insert(std::move(form)).second && dup == "error")
          return std::unexpected(
              fmt::format("mapping.bonded_classing.{} member {} is assigned to more than one class",
                          k.word, member_text(m)));
        // The member is stored in the order it was written; only the comparison uses the canonical
        // form, so [2, 1, 0] matches a template angle [0, 1, 2] and stays [2, 1, 0].
        out.members.push_back(m);
      }
      (result.*k.list).push_back(std::move(out));
    }
  }
  const std::string policy = text_member(&block, "on_unclassified").value_or("auto");
  if (policy != "auto" && policy != "singleton" && policy != "drop" && policy != "error")
    return std::unexpected(fmt::format(
        "mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error, got '{}'",
        policy));
  // Template members that no explicit class covers.
  for (std::size_t ki = 0; ki < kKinds.size(); ++ki) {
    const TermKind& k = kKinds[ki];
    for (const auto& g : tmpl.*k.list) {
      std::vector<std::vector<std::size_t>> left;
      for (const auto& m : g.members)
        if (!classified[ki].contains(canonical_members(m))) left.push_back(m);
      // A template class that is fully covered leaves nothing behind.
      if (left.empty()) continue;
      // Under "auto" the leftovers stay together under the template class's name. "drop" matches
      // none of the branches, so its leftovers are omitted and show up only in the summary's
      // unclassified counts.
      if (policy == "auto") {
        (result.*k.list).push_back({std::move(left), g.name, g.has_label});
      } else if (policy == "singleton") {
        // One class per member: the angle {0, 1, 2} becomes "angle.singleton.0_1_2".
        for (auto& m : left)
          (result.*k.list)
              .push_back({{m}, fmt::format("{}.singleton.{}", k.single, fmt::join(m, "_"))});
      } else if (policy == "error") {
        return std::unexpected(fmt::format(
            "mapping.bonded_classing.on_unclassified=error but generated {} remain unclassified",
            k.word));
      }
    }
  }
  return result;
}

JsonValue kind_counts(const std::array<std::uint64_t, 3>& c) {
  return JsonValue(JsonObject{
      {"angles", JsonValue(c[1])}, {"bonds", JsonValue(c[0])}, {"dihedrals", JsonValue(c[2])}});
}

}  // namespace

// A term reads the same from either end, so the lexicographically smaller of the two directions
// stands for both: {3, 1, 2} reversed is {2, 1, 3}, which is smaller and is returned. Only
// reversal is evened out; {1, 2, 3} remains a different term.
std::vector<std::uint64_t> canonical_members(const std::vector<std::size_t>& member) {
  std::vector<std::uint64_t> fwd(member.begin(), member.end()), rev(member.rbegin(), member.rend());
  return rev < fwd ? rev : fwd;
}

// Counts in one direction only: forms present in result but not in generated add nothing.
std::uint64_t count_unclassified_members(CanonicalSet generated, CanonicalSet result) {
  std::uint64_t n = 0;
  for (const auto& f : generated) n += !result.contains(f);
  return n;
}

// The set spans all classes of a kind, so a member found in two classes, or twice in one, is
// refused, as is the pair {0, 1} and {1, 0}. It starts anew for each kind.
std::expected<void, std::string> cg_check_duplicate_members(const BondedTermGroups& classes) {
  for (const auto& k : kKinds) {
    CanonicalSet seen;
    for (const auto& g : classes.*k.list)
      for (const auto& m : g.members)
        if (!seen.insert(canonical_members(m)).second)
          return std::unexpected(
              fmt::format("mapping.bonded_classing produced duplicate {} member", k.single));
  }
  return {};
}

// Runs all merges, then all splits, then all renames, whatever their order in the block, and each
// step sees the lists the earlier ones left. A split therefore cannot find a class under a label
// that a merge has used up, unless the merge gave that label out again. The classes are taken by
// value, so an edit that fails halfway leaves the caller's groups as they were.
std::expected<BondedTermGroups, std::string> cg_apply_bonded_class_edits(const JsonValue& block,
                                                                         BondedTermGroups classes,
                                                                         std::uint64_t n) {
  if (text_member(&block, "base").value_or("auto") != "auto")
    return std::unexpected(std::string("mapping.bonded_classing.patch base must be auto"));
  // The incoming classes are checked before any edit, so the steps below can count on non-empty
  // classes and indices in range.
  for (const auto& k : kKinds)
    for (const auto& g : classes.*k.list) {
      if (g.members.empty())
        return std::unexpected(fmt::format("generated bonded class has no {} members", k.single));
      for (const auto& m : g.members)
        if (auto ok = check_indices(k, m, n); !ok) return std::unexpected(ok.error());
    }
  // A class without has_label cannot be addressed by an edit, even if its name matches.
  auto named = [](const BondedTermGroup& g, std::string_view label) {
    return g.has_label && g.name == label;
  };

  const JsonArray& merges = array_member(&block, "merge");
  for (std::size_t mi = 0; mi < merges.size(); ++mi) {
    const JsonValue& merge = merges[mi];
    const std::string label = trimmed(text_member(&merge, "label").value_or(""));
    if (label.empty())
      return std::unexpected(
          fmt::format("mapping.bonded_classing.merge[{}].label must not be empty", mi));
    const auto from = text_list(&merge, "from");
    if (from.empty())
      return std::unexpected(
          fmt::format("mapping.bonded_classing.merge[{}].from must not be empty", mi));
    const TermKind* k = kind_of_label(from[0]);
    if (!k) return std::unexpected(no_prefix(from[0]));
    // The first label sets the kind. A later label without a known prefix yields null, which
    // differs from k and is refused here as well.
    for (const auto& f : from)
      if (kind_of_label(f) != k)
        return std::unexpected(fmt::format(
            "mapping.bonded_classing.merge[{}].from must reference one term kind", mi));
    auto& list = classes.*k->list;
    std::vector<std::vector<std::size_t>> merged;
    std::set<std::string> found;
    // Takes the named classes out of the list and moves their members into merged. Labels that
    // matched nothing are worked out afterwards from found.
    bonded_class_merge_take(list, from, merged, found);
    std::vector<std::string> missing;
    for (const auto& f : from)
      if (!found.contains(f)) missing.push_back(f);
    if (!missing.empty())
      return std::unexpected(missing_label(*k, fmt::format("{}", fmt::join(missing, ", "))));
    list.push_back({std::move(merged), label});
  }

  const JsonArray& splits = array_member(&block, "split");
  for (std::size_t si = 0; si < splits.size(); ++si) {
    const JsonValue& split = splits[si];
    const std::string from = text_member(&split, "from").value_or("");
    const TermKind* k = kind_of_label(from);
    if (!k) return std::unexpected(no_prefix(from));
    auto& list = classes.*k->list;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& g) { return named(g, from); });
    if (it == list.end()) return std::unexpected(missing_label(*k, from));
    // The class is moved out and erased before the targets are added, because push_back may
    // reallocate the list and leave the iterator dangling.
    BondedTermGroup source = std::move(*it);
    list.erase(it);
    // The braces copy source, so its members are still there for the remainder below.
    const CanonicalSet source_set = canonical_set({source});
    CanonicalSet taken;
    const JsonArray& into = array_member(&split, "into");
    for (std::size_t ti = 0; ti < into.size(); ++ti) {
      const JsonValue& target = into[ti];
      const std::string label = trimmed(text_member(&target, "label").value_or(""));
      if (label.empty())
        return std::unexpected(fmt::format(
            "mapping.bonded_classing.split[{}].into[{}].label must not be empty", si, ti));
      const JsonArray& members = array_member(&target, "members");
      if (members.empty())
        return std::unexpected(
            std::string("mapping.bonded_classing.split target class has no members"));
      BondedTermGroup out{{}, label};
      for (const auto& mv : members) {
        const auto m = member_indices(mv);
        // The length is tested first, so a member of the wrong size gets its own message rather
        // than being reported as absent from the source class.
        if (m.size() != k->arity)
          return std::unexpected(
              fmt::format("mapping.bonded_classing.split member {} has wrong tuple length for {}",
                          member_text(m), k->word));
        if (auto ok = check_indices(*k, m, n); !ok) return std::unexpected(ok.error());
        auto form = canonical_members(m);
        if (!source_set.contains(form))
          return std::unexpected(fmt::format(
              "mapping.bonded_classing.split member {} is not in source class", member_text(m)));
        // The set is shared by all targets of this split, so a repeat inside one target is refused
        // too, in either direction.
        if (!taken.insert(std::move(form)).second)
          return std::unexpected(fmt::format(
              "mapping.bonded_classing.split member {} appears in more than one split target",
              member_text(m)));
        out.members.push_back(m);
      }
      list.push_back(std::move(out));
    }
    // Members no target claimed stay under the old label. Splitting {0, 1}, {1, 2}, {2, 3} with a
    // target that takes [2, 1] leaves {0, 1} and {2, 3}; when everything is claimed, the old class
    // disappears.
    BondedTermGroup rest{{}, source.name, source.has_label};
    for (auto& m : source.members)
      if (!taken.contains(canonical_members(m))) rest.members.push_back(std::move(m));
    if (!rest.members.empty()) list.push_back(std::move(rest));
  }

  const JsonArray& renames = array_member(&block, "rename");
  for (std::size_t ri = 0; ri < renames.size(); ++ri) {
    const JsonValue& rename = renames[ri];
    const std::string to = trimmed(text_member(&rename, "to").value_or(""));
    if (to.empty())
      return std::unexpected(
          fmt::format("mapping.bonded_classing.rename[{}].to must not be empty", ri));
    const std::string from = text_member(&rename, "from").value_or("");
    const TermKind* k = kind_of_label(from);
    if (!k) return std::unexpected(no_prefix(from));
    bool any = false;
    // Each class carrying the label is renamed, whereas a split works on the first one it finds.
    for (auto& g : classes.*k->list)
      if (named(g, from)) {
        g.name = to;
        any = true;
      }
    if (!any) return std::unexpected(missing_label(*k, from));
  }
  // The edits only move members between classes, so a duplicate found here was already present in
  // the groups passed in.
  if (auto ok = cg_check_duplicate_members(classes); !ok) return std::unexpected(ok.error());
  return classes;
}

// Without a block the mode is "auto", so the branches that dereference block run only when there
// is one. tmpl is copied rather than moved into the result, because the counts below compare the
// two.
std::expected<ClassingResult, std::string> cg_classify_bonded_terms(const JsonValue* block,
                                                                    BondedTermGroups tmpl,
                                                                    std::uint64_t n) {
  const std::string mode = block ? text_member(block, "mode").value_or("auto") : "auto";
  BondedTermGroups result;
  std::string class_source;
  if (mode == "auto") {
    result = tmpl;
    class_source = "template";
  } else if (mode == "patch") {
    auto edited = cg_apply_bonded_class_edits(*block, tmpl, n);
    if (!edited) return std::unexpected(edited.error());
    result = std::move(*edited);
    class_source = "patch";
  } else if (mode == "explicit") {
    auto made = explicit_classes(*block, tmpl, n);
    if (!made) return std::unexpected(made.error());
    result = std::move(*made);
    class_source = "explicit";
  } else {
    return std::unexpected(fmt::format(
        "mapping.bonded_classing.mode must be auto, explicit, or patch, got '{}'", mode));
  }
  // raw counts each template member, repeats included, while unclassified counts distinct
  // canonical forms that the result lacks. In "auto" mode the latter is zero, the result being the
  // template itself.
  std::array<std::uint64_t, 3> raw{}, classes{}, unclassified{};
  for (std::size_t ki = 0; ki < kKinds.size(); ++ki) {
    const TermKind& k = kKinds[ki];
    for (const auto& g : tmpl.*k.list) raw[ki] += g.members.size();
    classes[ki] = (result.*k.list).size();
    unclassified[ki] =
        count_unclassified_members(canonical_set(tmpl.*k.list), canonical_set(result.*k.list));
  }
  JsonValue summary(JsonObject{
      {"base",
       JsonValue(block ? text_member(block, "base").value_or("auto") : std::string("auto"))},
      {"class_counts", kind_counts(classes)},
      {"class_source", JsonValue(class_source)},
      {"enabled", JsonValue(true)},
      {"mode", JsonValue(mode)},
      {"raw_instance_counts", kind_counts(raw)},
      {"source", JsonValue(block ? text_member(block, "source").value_or("template_role_order")
                                 : std::string("template_role_order"))},
      {"unclassified_counts", kind_counts(unclassified)},
      {"warnings", JsonValue(JsonArray{})},
  });
  return ClassingResult{std::move(result), std::move(summary)};
}

// Links neighbouring beads inside each group, then the end of one residue span to the start of the
// next. For groups {0, 1, 2} and {3, 4} the inner links are 0-1, 1-2 and 3-4, and spans of (0, 2)
// and (3, 4) add 2-3. An empty group or one with a single bead has no inner link.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cg_role_order_connections(
    const std::vector<std::vector<std::uint64_t>>& groups) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    out.emplace_back(std::min(a, b), std::max(a, b));
  };
  for (const auto& g : groups)
    for (std::size_t i = 1; i < g.size(); ++i) add(g[i - 1], g[i]);
  const auto spans = collect_residue_bead_spans(groups);
  for (std::size_t i = 1; i < spans.size(); ++i) add(spans[i - 1].second, spans[i].first);
  // unique removes only adjacent repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Splits classes in two: labelled ones named in from give their members to merged, the others stay
// in their old order. Members arrive in the order of classes, not of from. merged and taken are
// added to, never cleared, and taken tells the caller which labels were found. An empty from
// changes nothing.
void bonded_class_merge_take(std::vector<BondedTermGroup>& classes,
                             const std::vector<std::string>& from,
                             std::vector<std::vector<std::size_t>>& merged,
                             std::set<std::string>& taken) {
  if (from.empty()) return;
  std::vector<BondedTermGroup> kept;
  kept.reserve(classes.size());
  for (auto& g : classes) {
    if (g.has_label && std::find(from.begin(), from.end(), g.name) != from.end()) {
      taken.insert(g.name);
      for (auto& m : g.members) merged.push_back(std::move(m));
    } else {
      kept.push_back(std::move(g));
    }
  }
  classes = std::move(kept);
}

}  // namespace kelm::cg
