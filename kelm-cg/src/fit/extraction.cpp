/*
 * Turns JSON request blocks into the option structs and bonded term groups used for trajectory
 * extraction. trajectory_extraction_options reads one block; cg_resolve_sasa_config and
 * cg_candidate_extraction_config build on it, while cg_source_trajectory_options fills the same
 * struct from a handoff. mapped_trajectory_settings then carries that struct, together with a
 * path, into the settings form. Reading is lenient, with unusable values dropped or replaced, and
 * only the bonded terms file can produce an error.
 */
#include "kelm/cg/fit/extraction.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "../base/cg_helpers.hpp"
#include "../base/request_fields.hpp"
#include "kelm/cg/mapped/extract.hpp"
#include "kelm/cg/source/handoff.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;
using detail::opt_bool;
using detail::opt_string;
using detail::opt_u64;

namespace {

using detail::json_number;

// Copies the string out, so the result does not depend on the lifetime of the JSON value.
std::optional<std::string> text(const JsonValue* object, std::string_view key) {
  const std::string* s = opt_string(object, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Keeps just the entries stored as unsigned 64-bit integers, so a list holding 3, "x" and 5 gives
// {3, 5} and later entries move up. A value that is not an array gives an empty list, the same as
// an empty array.
std::vector<std::uint64_t> indices_of(const JsonValue& list) {
  std::vector<std::uint64_t> out;
  if (const auto* a = std::get_if<JsonArray>(&list.storage()))
    for (const JsonValue& x : *a)
      if (const auto* u = std::get_if<std::uint64_t>(&x.storage())) out.push_back(*u);
  return out;
}

// Adds one group per target, even if no member qualifies, so groups stay in target order. Members
// shorter than arity are skipped and longer ones are cut: with arity 2, {4, 7, 9} becomes {4, 7}.
void append_groups(std::vector<BondedTermGroup>& out,
                   const std::vector<ReferenceDistributionTarget>& targets, std::size_t arity) {
  for (const auto& t : targets) {
    BondedTermGroup g;
    // The flag keeps an empty label distinct from a missing one, which name alone could not show.
    g.has_label = t.label.has_value();
    if (t.label) g.name = *t.label;
    for (const auto& m : t.members) {
      if (m.size() < arity) continue;
      g.members.emplace_back(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(arity));
    }
    out.push_back(std::move(g));
  }
}

}  // namespace

// There is no error path here: where a helper yields nothing, the field stays empty or keeps the
// default of the struct.
TrajectoryExtractionOptions trajectory_extraction_options(const JsonValue& block) {
  TrajectoryExtractionOptions o;
  o.start = opt_u64(&block, "start");
  o.stop = opt_u64(&block, "stop");
  o.stride = opt_u64(&block, "stride");
  o.chunk_frames = opt_u64(&block, "chunk_frames");
  o.topology = text(&block, "topology");
  o.topology_format = text(&block, "topology_format");
  o.format = text(&block, "format");
  o.target_selection = text(&block, "target_selection");
  if (const JsonValue* a = cg_json_member(block, "atom_indices")) o.atom_indices = indices_of(*a);
  if (auto scale = json_number(cg_json_member(block, "length_scale")))
    o.length_scale = static_cast<float>(*scale);
  o.mass_weighted = opt_bool(&block, "mass_weighted").value_or(false);
  o.make_whole = opt_bool(&block, "make_whole").value_or(false);
  // These keys sit in a nested object. Each field is assigned only after a successful read, so a
  // partial sasa block leaves the other defaults in place.
  if (const JsonValue* sasa = cg_json_member(block, "sasa")) {
    if (auto v = json_number(cg_json_member(sasa, "probe_radius_nm"))) o.probe_radius_nm = *v;
    if (auto v = opt_u64(sasa, "n_sphere_points")) o.n_sphere_points = *v;
    if (auto v = json_number(cg_json_member(sasa, "fallback_radius_nm"))) o.fallback_radius_nm = *v;
    if (const JsonValue* r = cg_json_member(sasa, "radii_nm"))
      if (const auto* list = std::get_if<JsonArray>(&r->storage())) {
        // An unreadable entry becomes NaN instead of being dropped as in indices_of, so radius i
        // still belongs to list position i: 0.17, "x", 0.15 gives {0.17, NaN, 0.15}.
        std::vector<double> radii;
        for (const JsonValue& x : *list)
          radii.push_back(json_number(&x).value_or(std::numeric_limits<double>::quiet_NaN()));
        o.radii_nm = std::move(radii);
      }
  }
  return o;
}

// Copies field by field, with the radius and sphere settings going into the nested sasa member. A
// new option reaches the settings only if a line for it is added here.
MappedTrajectorySettings mapped_trajectory_settings(const TrajectoryExtractionOptions& o,
                                                    std::string path) {
  MappedTrajectorySettings s;
  s.path = std::move(path);
  s.format = o.format;
  s.topology = o.topology;
  s.topology_format = o.topology_format;
  s.start = o.start;
  s.stop = o.stop;
  s.stride = o.stride;
  s.chunk_frames = o.chunk_frames;
  s.length_scale = o.length_scale;
  s.target_selection = o.target_selection;
  s.atom_indices = o.atom_indices;
  s.mass_weighted = o.mass_weighted;
  s.make_whole = o.make_whole;
  s.sasa.radii_nm = o.radii_nm;
  s.sasa.probe_radius_nm = o.probe_radius_nm;
  s.sasa.n_sphere_points = o.n_sphere_points;
  s.sasa.fallback_radius_nm = o.fallback_radius_nm;
  return s;
}

// A trajectory_source in the request wins outright, and path is then ignored. The object built
// otherwise carries the topology only if the request has one.
JsonValue cg_external_trajectory_source(const JsonValue& request, const std::string& path) {
  if (const JsonValue* ts = cg_json_member(request, "trajectory_source")) return *ts;
  JsonObject o{{"path", JsonValue(path)}};
  if (const JsonValue* top = cg_json_member(request, "topology")) o.emplace_back("topology", *top);
  o.emplace_back("kind", JsonValue("external"));
  return JsonValue(std::move(o));
}

// A null source is allowed and leaves the defaults plus the topology of the request. A topology in
// the source takes precedence over that one.
TrajectoryExtractionOptions cg_resolve_sasa_config(const JsonValue& request,
                                                   const JsonValue* source) {
  TrajectoryExtractionOptions o;
  if (source) {
    o = trajectory_extraction_options(*source);
    // Any chunk size read from the source is discarded, while its other options are kept.
    o.chunk_frames.reset();
  }
  if (!o.topology) o.topology = text(&request, "topology");
  return o;
}

TrajectoryExtractionOptions cg_source_trajectory_options(const JsonValue& source_block,
                                                         const SourceHandoff& handoff) {
  TrajectoryExtractionOptions o;
  // The coordinates double as the topology when the handoff names no separate one.
  o.topology = handoff.topology ? *handoff.topology : handoff.coordinates;
  o.topology_format = handoff.topology_format;
  // The selection "polymer" leaves target_selection unset, exactly as if the block had no
  // selection.
  if (auto sel = text(&source_block, "target_selection"); sel && *sel != "polymer")
    o.target_selection = sel;
  return o;
}

// The arity is the number of leading beads kept per member: two for constraints and bonds, three
// for angles, four for dihedrals.
BondedTermGroups cg_term_groups_from_targets(const ReferenceTargetSet& t) {
  BondedTermGroups g;
  append_groups(g.constraint_groups, t.constraints, 2);
  append_groups(g.bond_groups, t.bonds, 2);
  append_groups(g.angle_groups, t.angles, 3);
  append_groups(g.dihedral_groups, t.dihedrals, 4);
  return g;
}

// Explicit bonded_terms replace the groups derived from targets; the two are not merged. A read or
// parse failure returns before the rest of the block is looked at.
std::expected<CandidateExtractionConfig, std::string> cg_candidate_extraction_config(
    const JsonValue& block, const ReferenceTargetSet& targets) {
  CandidateExtractionConfig c;
  if (const JsonValue* terms = cg_json_member(block, "bonded_terms")) {
    const std::string path = text(terms, "path").value_or("");
    const std::string molecule = text(terms, "molecule_type").value_or("");
    auto body = cg_read_file_bytes(path);
    if (!body)
      return std::unexpected(
          fmt::format("failed to read evaluator candidate_extraction.bonded_terms.path '{}': {}",
                      path, body.error()));
    auto parsed = cg_parse_molecule_bonded_terms(*body, molecule);
    if (!parsed)
      return std::unexpected(
          fmt::format("failed to parse evaluator candidate_extraction.bonded_terms for "
                      "molecule_type '{}' from '{}': {}",
                      molecule, path, parsed.error()));
    c.bonded_terms = std::move(*parsed);
  } else {
    c.bonded_terms = cg_term_groups_from_targets(targets);
  }
  if (const JsonValue* mapping = cg_json_member(block, "mapping")) {
    if (const JsonValue* names = cg_json_member(mapping, "bead_names"))
      if (const auto* list = std::get_if<JsonArray>(&names->storage()))
        for (const JsonValue& n : *list)
          if (const auto* s = std::get_if<std::string>(&n.storage())) c.bead_names.push_back(*s);
    // Adds one list per bead entry, even an empty one for an entry that is not an array, so list i
    // stays with entry i.
    if (const JsonValue* atoms = cg_json_member(mapping, "atom_indices"))
      if (const auto* list = std::get_if<JsonArray>(&atoms->storage()))
        for (const JsonValue& bead : *list) c.bead_atom_indices.push_back(indices_of(bead));
  }
  if (const JsonValue* conn = cg_json_member(block, "connections"))
    if (const auto* list = std::get_if<JsonArray>(&conn->storage()))
      for (const JsonValue& pair : *list) {
        // The first two usable indices form the connection: 2, 5, 9 gives {2, 5}. An entry with
        // fewer than two is skipped.
        auto v = indices_of(pair);
        if (v.size() >= 2) c.connections.push_back({v[0], v[1]});
      }
  c.options = trajectory_extraction_options(block);
  c.mapped_trajectory_name = text(&block, "mapped_trajectory_name");
  return c;
}

}  // namespace kelm::cg
