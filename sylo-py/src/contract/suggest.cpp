// Goal-based analysis suggestions: a fixed points system over phrase and
// keyword tables, catalog names, aliases, tags, parameters, output kinds and
// description words, each point with its reason.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "contract/agent_ops.hpp"
#include "sylo/core/ascii.hpp"

namespace sylo::contract {

using kelm::common::JsonArray;
using kelm::common::JsonObject;

namespace {

struct Weighted {
  std::string_view analysis;
  double weight;
};
struct PhraseRule {
  std::string_view phrase;
  std::initializer_list<Weighted> analyses;
};
struct KeywordRule {
  std::initializer_list<std::string_view> words;
  std::initializer_list<std::string_view> analyses;
};

const PhraseRule kPhraseRules[] = {
    {"radius of gyration", {{"rg", 12}}},
    {"secondary structure", {{"dssp", 12}}},
    {"mean square displacement", {{"msd", 12}}},
    {"diffusion coefficient", {{"diffusion", 11}, {"msd", 8}}},
    {"pair distribution", {{"rdf", 11}}},
    {"radial distribution", {{"rdf", 11}}},
    {"hydrogen bond", {{"hbond", 12}}},
    {"hydrogen bonds", {{"hbond", 12}}},
    {"free volume", {{"free_volume", 12}, {"bondi_ffv", 9}}},
    {"fractional free volume", {{"bondi_ffv", 13}}},
    {"water shell", {{"watershell", 12}}},
    {"solvation shell", {{"watershell", 12}}},
    {"count water", {{"water_count", 12}}},
    {"count waters", {{"water_count", 12}}},
    {"water count", {{"water_count", 12}}},
    {"molecular docking", {{"docking", 12}}},
    {"binding pose", {{"docking", 12}}},
    {"ligand contacts", {{"docking", 12}}},
};

const KeywordRule kKeywordRules[] = {
    {{"alignment"}, {"rmsd", "dipole_alignment"}},
    {{"backbone"}, {"dssp", "rmsd"}},
    {{"binding", "dock", "docking", "ligand", "pose", "receptor"}, {"docking"}},
    {{"bondi", "ffv"}, {"bondi_ffv"}},
    {{"charge"}, {"dipole_alignment", "conductivity"}},
    {{"cluster"}, {"ion_pair_correlation"}},
    {{"compactness", "gyration", "radius", "size"}, {"rg"}},
    {{"conductivity"}, {"conductivity"}},
    {{"contact"}, {"native_contacts", "hbond"}},
    {{"correlation"}, {"rdf", "ion_pair_correlation", "rotacf"}},
    {{"density"}, {"density", "volmap"}},
    {{"dielectric", "permittivity"}, {"dielectric"}},
    {{"diffusion"}, {"diffusion", "msd"}},
    {{"dihedral"}, {"jcoupling", "tordiff"}},
    {{"dipole", "polarization"}, {"dipole_alignment"}},
    {{"displacement"}, {"msd"}},
    {{"distribution"}, {"rdf", "bond_length_distribution", "bond_angle_distribution"}},
    {{"electrostatic"}, {"dielectric", "dipole_alignment", "conductivity"}},
    {{"energy"}, {"equipartition", "gist"}},
    {{"free", "void"}, {"free_volume", "bondi_ffv"}},
    {{"grid", "map"}, {"volmap", "free_volume", "gist"}},
    {{"hydration", "shell"}, {"watershell"}},
    {{"hydrogen"}, {"hbond"}},
    {{"kinetic"}, {"equipartition"}},
    {{"motion"}, {"msd", "diffusion"}},
    {{"neighbor"}, {"rdf", "native_contacts"}},
    {{"pair", "radial"}, {"rdf"}},
    {{"polymer"},
     {"free_volume", "bondi_ffv", "rg", "chain_rg", "contour_length", "end_to_end",
      "persistence_length"}},
    {{"profile"}, {"density", "rdf"}},
    {{"protein"}, {"dssp", "rmsd", "rg", "native_contacts"}},
    {{"rmsd"}, {"rmsd"}},
    {{"secondary"}, {"dssp"}},
    {{"solvation"}, {"watershell", "free_volume", "gist"}},
    {{"spatial"}, {"water_count", "free_volume", "volmap"}},
    {{"structure"}, {"rmsd", "dssp", "native_contacts"}},
    {{"temperature"}, {"conductivity", "dielectric", "equipartition"}},
    {{"torsion"}, {"tordiff", "jcoupling"}},
    {{"transport"}, {"diffusion", "msd", "conductivity"}},
    {{"volume"}, {"free_volume", "bondi_ffv", "volmap"}},
    {{"water", "waters"}, {"water_count", "watershell", "rdf"}},
};

constexpr std::string_view kStopWords[] = {
    "find",     "over",     "show",      "time",      "want",     "count",
    "track",    "around",   "series",    "analyze",   "compute",  "measure",
    "analysis", "function", "calculate", "determine", "interface"};
constexpr std::string_view kCommonTags[] = {"structural", "transport", "dynamic", "polymer",
                                            "protein",    "solvent",   "spatial"};
constexpr std::string_view kDockingWords[] = {"binding", "dock", "docking",
                                              "ligand",  "pose", "receptor"};

using sylo::core::ascii_lower;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool names_analysis(std::string_view listed, const CatalogEntry& e) {
  return listed == e.name || std::ranges::find(e.aliases, listed) != e.aliases.end();
}

}  // namespace

std::set<std::string> suggest_word_set(std::string_view text) {
  std::set<std::string> out;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && word_char(text[i])) ++i;
    std::string w(text.substr(start, i - start));
    if (w.size() >= 5) {
      if (w.ends_with("ies"))
        out.insert(w.substr(0, w.size() - 3) + "y");
      else if (w.ends_with("s"))
        out.insert(w.substr(0, w.size() - 1));
    }
    out.insert(std::move(w));
  }
  return out;
}

std::vector<JsonValue> suggestion_entries_build(std::vector<SuggestionCandidate> candidates,
                                                std::uint64_t top_n,
                                                const std::set<std::string>& provided,
                                                const CatalogLookup& lookup) {
  std::vector<JsonValue> out;
  const std::size_t taken =
      static_cast<std::size_t>(std::min<std::uint64_t>(top_n, candidates.size()));
  out.reserve(taken);
  for (std::size_t k = 0; k < taken; ++k) {
    SuggestionCandidate& c = candidates[k];
    const auto entry = lookup(c.name);
    if (!entry) continue;
    JsonArray missing;
    for (const auto& f : entry->required_fields)
      if (!provided.contains(f)) missing.emplace_back(f);
    // Members in ascending key order.
    out.emplace_back(
        JsonObject{{"missing_fields", JsonValue(std::move(missing))},
                   {"name", JsonValue(std::move(c.name))},
                   {"reason", JsonValue(std::move(c.reason))},
                   {"score", std::isfinite(c.score) ? JsonValue(c.score) : JsonValue(nullptr)}});
  }
  return out;
}

JsonValue contract_suggest_analyses(std::string_view goal, const std::set<std::string>& provided,
                                    std::uint64_t top_n) {
  const AnalysisCatalog& catalog = catalog_init_once();
  const std::string g = ascii_lower(goal);
  const auto goal_words = suggest_word_set(g);
  const bool docking_open =
      std::ranges::any_of(kDockingWords, [&](auto w) { return contains(g, w); });

  std::vector<SuggestionCandidate> candidates;
  for (const auto& e : catalog.analyses) {
    if (e.name == "docking" && !docking_open) continue;
    double score = 0;
    std::vector<std::string> reasons;
    auto hit = [&](double points, std::string reason) {
      score += points;
      reasons.push_back(std::move(reason));
    };
    for (const auto& rule : kPhraseRules)
      if (contains(g, rule.phrase))
        for (const auto& w : rule.analyses)
          if (names_analysis(w.analysis, e))
            hit(w.weight, fmt::format("phrase match: {}", rule.phrase));
    if (contains(g, e.name)) hit(10, "name match: " + e.name);
    for (const auto& alias : e.aliases) {
      std::string underscored = alias;
      std::ranges::replace(underscored, '-', '_');
      if (contains(g, alias) || contains(g, underscored)) hit(8, "alias match: " + alias);
    }
    for (const auto& tag : e.tags)
      if (contains(g, tag))
        hit(std::ranges::find(kCommonTags, tag) != std::end(kCommonTags) ? 1 : 3,
            "tag match: " + tag);
    const auto description_words = suggest_word_set(ascii_lower(e.description));
    int counted = 0;
    for (const auto& w : goal_words)
      if (w.size() >= 4 && std::ranges::find(kStopWords, w) == std::end(kStopWords) &&
          description_words.contains(w))
        ++counted;
    if (counted) hit(1.5 * counted, "description match");
    for (const auto& w : goal_words)
      for (const auto& rule : kKeywordRules)
        if (std::ranges::find(rule.words, w) != rule.words.end())
          for (auto a : rule.analyses)
            if (names_analysis(a, e)) hit(4, "keyword match: " + w);
    for (const auto& [pname, spec] : e.fields)
      if (contains(g, pname)) hit(2, "field match: " + pname);
    for (const auto& out : e.outputs)
      if (contains(g, out.kind)) hit(2, "output kind: " + out.kind);
    if (score > 0) {
      std::vector<std::string> distinct;
      for (auto& r : reasons)
        if (std::ranges::find(distinct, r) == distinct.end()) distinct.push_back(std::move(r));
      candidates.push_back({e.name, score, fmt::format("{}", fmt::join(distinct, ", "))});
    }
  }
  std::ranges::sort(candidates, [](const SuggestionCandidate& a, const SuggestionCandidate& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });

  JsonArray items =
      suggestion_entries_build(std::move(candidates), top_n, provided, catalog_lookup_entry);
  return JsonValue(
      JsonObject{{"candidates", JsonValue(std::move(items))},
                 {"goal", JsonValue(goal)},
                 {"total_analyses", JsonValue(std::uint64_t{catalog.analyses.size()})}});
}

}  // namespace sylo::contract
