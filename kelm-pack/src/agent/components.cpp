// Resolution of a packing request's inputs into components: the template
// summary of the coordinates, the net charge of one copy and, for a polymer
// taken over from the builder, the builder's provenance and chain mapping.

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/config.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/pack/support.hpp"
#include "kelm/pack/json_values.hpp"
#include "kelm/pack/planning_geometry.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"
#include "values.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

// Keeps an absent list (null) apart from an empty one (an empty array). Passed through put, the
// first leaves no member while the second is written.
JsonValue opt_texts_value(const std::optional<std::vector<std::string>>& v) {
  if (!v) return JsonValue();
  JsonArray a;
  for (const auto& s : *v) a.emplace_back(s);
  return a;
}

// The string elements of an array member, in order; none when not an array.
std::optional<std::vector<std::string>> string_list(const JsonValue* v) {
  const auto* a = v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  // Elements of another type are skipped without an error, so positions can shift: ["A", 1, "B"]
  // gives A and B.
  for (const auto& e : *a)
    if (const auto* s = std::get_if<std::string>(&e.storage())) out.push_back(*s);
  return out;
}

// Accepts only a value stored as an unsigned integer; a missing member, text or a fraction all
// give nullopt, and the caller chooses the default.
std::optional<std::uint64_t> unsigned_member(const JsonValue* v) {
  if (v)
    if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return std::nullopt;
}

JsonValue copy_or_null(const JsonValue* v) { return v ? pack_json_value_copy(*v) : JsonValue(); }

// Leaves the member out when the value is null. The records below use it for optional members, and
// call emplace_back directly where a null must remain visible.
void put(JsonObject& o, std::string_view key, JsonValue v) {
  if (!v.is_null()) o.emplace_back(std::string(key), std::move(v));
}

}  // namespace

// Charge sources ---------------------------------------------------------------

PackResult<kelm::common::ChargeManifest> pack_read_charge_manifest(const std::string& path) {
  // The checks run from the outside in: reading the file, UTF-8, the JSON form, then the manifest
  // version. The first two fail as I/O errors, the third as a parse error and the last as an
  // invalid configuration.
  auto bytes = kelm::structure::read_file_bytes(path);
  if (!bytes) return pack_fail(PackError::io(bytes.error().message()));
  // The valid prefix covers the whole file only if no byte breaks the encoding, so a shorter
  // prefix means invalid text.
  if (kelm::structure::utf8_valid_prefix(*bytes) != bytes->size())
    return pack_fail(PackError::io("stream did not contain valid UTF-8"));
  auto m = kelm::common::charge_manifest_from_json(*bytes);
  if (!m) return pack_fail(PackError::parse(m.error().to_string()));
  if (auto ok = kelm::common::charge_manifest_check_version(*m); !ok)
    return invalid_config(ok.error());
  return std::move(*m);
}

// Returns the charge together with its source label, the same label that pack_component_charge
// records when it takes the charge from a prmtop.
PackResult<std::pair<std::string, float>> pack_prmtop_charge_source(const std::string& path) {
  auto net = kelm::structure::prmtop_net_charge(path);
  if (!net) return pack_fail(PackError::from(net.error()));
  return std::pair<std::string, float>{"prmtop.total_charge", *net};
}

namespace {

// Why a prmtop's charges cannot stand for the component's atoms: it lists
// none (NATOM 0), or another number than the structure has.
std::optional<std::string> prmtop_atoms_mismatch(const std::vector<float>& charges,
                                                 std::optional<std::uint64_t> atom_count) {
  // Tested first so that an empty list is refused even when the structure's atom count is unknown.
  // Without that count, any list that is not empty passes.
  if (charges.empty()) return std::string("it lists no atoms");
  if (atom_count && charges.size() != *atom_count)
    return fmt::format("it lists {} atoms, the structure {}", charges.size(), *atom_count);
  return std::nullopt;
}

}  // namespace

// Finds the charge of one copy. A charge manifest comes first and a prmtop can only correct it;
// without a manifest, the prmtop is the source itself. If neither applies, the result has no
// charge and this is not an error.
PackResult<ComponentCharge> pack_component_charge(const std::optional<std::string>& charge_manifest,
                                                  const std::optional<std::string>& topology,
                                                  std::optional<std::uint64_t> atom_count) {
  ComponentCharge out;
  if (charge_manifest) {
    auto m = pack_read_charge_manifest(*charge_manifest);
    if (!m) return std::unexpected(m.error());
    out.charge_source_kinds = kelm::common::charge_manifest_fields(*m);
    // Without a net charge in the manifest the prmtop is not consulted either, because the return
    // below ends the manifest case. The charge then stays unset for the caller to deal with.
    if (auto net = kelm::common::charge_manifest_net_charge(*m)) {
      out.charge_source = net->source;
      out.per_instance_net_charge_e = net->net_charge;
      // A prmtop of the component's atoms carries the charges a simulation
      // runs on; one that cannot be read, or lists other atoms, leaves the
      // manifest's charge standing, and the caller is told so.
      if (topology && pack_is_prmtop_path(*topology) && atom_count) {
        // Problems with the prmtop are only noted in dropped_topology here, since the manifest
        // already supplies a charge.
        auto q = kelm::structure::prmtop_read_charges(*topology);
        if (!q) {
          out.dropped_topology = "it cannot be read: " + PackError::from(q.error()).to_string();
        } else if (auto why = prmtop_atoms_mismatch(*q, atom_count)) {
          out.dropped_topology = std::move(*why);
        } else if (!kelm::common::charges_match_net_charge(
                       net->net_charge, *q, kelm::common::kChargeAgreementTolerance)) {
          // The manifest's value is saved before it is replaced. If the manifest says -1 and the
          // atoms sum to -2, beyond the tolerance, this field holds -1 and the charge becomes -2.
          // The source kinds then list the manifest's fields and the prmtop.
          out.overruled_manifest_charge_e = net->net_charge;
          out.charge_source = "prmtop.total_charge";
          out.per_instance_net_charge_e = kelm::common::sum_charges(*q);
          out.charge_source_kinds.push_back(*out.charge_source);
        }
      }
    }
    return out;
  }
  // With no manifest to fall back on, an unreadable prmtop or a differing atom count is an error
  // here. A topology that is not a prmtop path is passed over and leaves the charge unset.
  if (topology && pack_is_prmtop_path(*topology)) {
    auto q = kelm::structure::prmtop_read_charges(*topology);
    if (!q) return pack_fail(PackError::from(q.error()));
    if (auto why = prmtop_atoms_mismatch(*q, atom_count))
      return invalid_config(fmt::format("topology '{}' cannot give the charge: {}",
                                        sylo::core::capped_value(*topology), *why));
    out.charge_source = "prmtop.total_charge";
    out.per_instance_net_charge_e = kelm::common::sum_charges(*q);
    out.charge_source_kinds.push_back(*out.charge_source);
  }
  return out;
}

// Resolved components --------------------------------------------------------

std::optional<std::string> pack_component_manifest_version(const ResolvedComponent& component) {
  // Reads the version back from the handoff record that pack_resolve_polymer_handoff builds.
  // Artifact components have no such record, and a build manifest without a version leaves the
  // member out; both give nullopt.
  if (!component.md_handoff) return std::nullopt;
  return opt_text_of(component.md_handoff->find("manifest_version"));
}

namespace {

// The summary without the structure: the atom list is not kept.
void take_summary(ResolvedComponent& c, TemplateSummary&& s) {
  // The cast moves just the base part of the summary. Whatever needs the atom list, such as the
  // charge by residue names, must run before this call.
  c.structure = std::move(static_cast<StructureSummary&>(s));
}

// On overflow the result is the largest u64 instead of a small wrapped number that could slip
// under the atom limit. For example, 2^33 copies of 2^32 atoms would wrap to 0.
std::uint64_t saturating_atoms(std::uint64_t count, std::uint64_t atoms) {
  std::uint64_t n = 0;
  return __builtin_mul_overflow(count, atoms, &n) ? UINT64_MAX : n;
}

// Moves the strings out of the charge result, so it must not be read afterwards. The note on
// counted residues is not part of that result and is set separately.
void take_charge(ResolvedComponent& c, ComponentCharge&& q) {
  c.charge_source = std::move(q.charge_source);
  c.per_instance_net_charge_e = q.per_instance_net_charge_e;
  c.charge_source_kinds = std::move(q.charge_source_kinds);
  c.overruled_manifest_charge_e = q.overruled_manifest_charge_e;
  c.dropped_topology = std::move(q.dropped_topology);
}

}  // namespace

// Builds a component from the builder's handoff documents. All reading and checking comes first,
// so the component is filled in only once nothing can be refused any more.
PackResult<ResolvedComponent> pack_resolve_polymer_handoff(std::string name, std::uint64_t count,
                                                           const JsonValue& ref) {
  auto docs = pack_read_build_handoff(ref);
  if (!docs) return invalid_config(docs.error().message);
  // A reference into docs, as are the pointers found through it below, so docs must stay alive and
  // its manifest unmoved until the records are built.
  const JsonValue& m = docs->manifest;
  using kelm::common::json_pointer_get;

  const JsonValue target = copy_or_null(json_pointer_get(m, "/normalized_request/target"));
  const JsonValue* realization_v = m.find("realization");
  // The manifest's own realization takes precedence; the one in the normalized request is used
  // only when that member is missing.
  if (!realization_v) realization_v = json_pointer_get(m, "/normalized_request/realization");
  const JsonValue realization = copy_or_null(realization_v);
  const JsonValue* summary_v = m.find("summary");
  const JsonValue summary = copy_or_null(summary_v);
  const JsonValue source_bundle = copy_or_null(m.find("source_bundle"));
  const JsonValue source_ref = copy_or_null(json_pointer_get(m, "/normalized_request/source_ref"));

  auto loaded = pack_template_summary(docs->coordinates, docs->topology);
  if (!loaded) return std::unexpected(loaded.error());

  const auto source_structure =
      opt_text_of(json_pointer_get(m, "/resolved_inputs/resolved_source_artifacts/coordinates"));
  const auto source_topology =
      opt_text_of(json_pointer_get(m, "/resolved_inputs/resolved_source_artifacts/topology"));
  std::optional<std::string> manifest_version = opt_text_of(m.find("schema_version"));
  // The older-looking key is a fallback for a missing schema_version only. If schema_version is
  // present but yields no text, the version stays unset.
  if (!manifest_version && !m.find("schema_version"))
    manifest_version = opt_text_of(m.find("version"));
  // Guards the lookups below: a summary that is missing or not an object gives a null pointer for
  // each key, so the values read from it are simply left unset.
  auto summary_key = [&](std::string_view key) -> const JsonValue* {
    return summary_v && summary_v->is_object() ? summary_v->find(key) : nullptr;
  };
  const auto tokens = string_list(summary_key("resolved_sequence"));
  const auto template_resnames = string_list(summary_key("template_sequence_resnames"));
  const auto applied_resnames = string_list(summary_key("applied_residue_resnames"));
  const auto build_mode = opt_text_of(summary_key("build_mode"));
  const auto target_n_repeat = unsigned_member(summary_key("total_repeat_units"));
  const auto conformation_mode = opt_text_of(summary_key("conformation_mode"));
  const auto seed = unsigned_member(summary_key("seed"));

  // Copied out now because loaded is moved from before the chain mapping needs this number.
  const std::uint64_t chains = loaded->chain_count;
  if (docs->topology_graph) {
    const auto& g = *docs->topology_graph;
    // The graph must describe the same atoms and residues as the coordinates. Only the totals are
    // compared, not names or order.
    if (g.atoms.size() != loaded->atom_count)
      return invalid_config("topology_graph atom count does not match coordinates");
    // The summary counts residues by name, so the total is their sum: 3 of one name and 2 of
    // another require 5 residues in the graph.
    std::uint64_t residues = 0;
    for (const auto& [resname, n] : loaded->residue_name_counts) residues += n;
    if (g.residues.size() != residues)
      return invalid_config("topology_graph residue count does not match coordinates");
  }
  // The copies are mapped one by one below: refuse a job the packer never could.
  if (auto r = pack_check_atom_count(saturating_atoms(count, loaded->atom_count)); !r)
    return std::unexpected(r.error());

  // The atom count passed is that of a single copy, so the charge found is per copy and not for
  // all of them.
  auto charge = pack_component_charge(docs->charge_manifest, docs->topology, loaded->atom_count);
  if (!charge) return std::unexpected(charge.error());

  ResolvedComponent c;
  c.name = std::move(name);
  c.count = count;
  c.source_kind = "polymer_build";
  c.kind = "polymer_chain";
  c.path = docs->coordinates;
  c.topology = docs->topology;
  c.topology_graph = docs->topology_graph_path;
  c.charge_manifest = docs->charge_manifest;
  c.build_manifest = docs->build_manifest;
  c.forcefield_ref = docs->forcefield_ref;
  c.connectivity_hint = "polymer_build_handoff";
  c.parameter_source = std::string(kBuildAgentVersion);
  // From here on loaded and charge have been moved from; later code reads the component's fields
  // instead.
  take_summary(c, std::move(*loaded));
  take_charge(c, std::move(*charge));

  // Record of where the component came from. Kind and path are always written, the other members
  // only when they have a value.
  JsonObject src;
  src.emplace_back("kind", JsonValue(c.kind));
  src.emplace_back("path", JsonValue(c.path));
  put(src, "topology", opt_text_value(c.topology));
  put(src, "topology_graph", opt_text_value(c.topology_graph));
  put(src, "charge_manifest", opt_text_value(c.charge_manifest));
  put(src, "build_manifest", opt_text_value(c.build_manifest));
  put(src, "connectivity_hint", opt_text_value(c.connectivity_hint));
  put(src, "parameter_source", opt_text_value(c.parameter_source));
  put(src, "forcefield_ref", opt_text_value(c.forcefield_ref));
  put(src, "source_structure_path", opt_text_value(source_structure));
  put(src, "source_topology_path", opt_text_value(source_topology));
  put(src, "source_sequence_tokens", opt_texts_value(tokens));
  put(src, "template_sequence_resnames", opt_texts_value(template_resnames));
  put(src, "applied_residue_resnames", opt_texts_value(applied_resnames));
  c.source_artifact = JsonValue(std::move(src));

  JsonObject built;
  built.emplace_back("path", JsonValue(c.path));
  built.emplace_back("build_manifest", JsonValue(docs->build_manifest));
  put(built, "build_mode", opt_text_value(build_mode));
  // Numbers are tested directly, so a seed of 0 is still written while an absent one leaves no
  // member.
  if (target_n_repeat) built.emplace_back("target_n_repeat", JsonValue(*target_n_repeat));
  put(built, "conformation_mode", opt_text_value(conformation_mode));
  if (seed) built.emplace_back("seed", JsonValue(*seed));
  // Written even when null, unlike the optional members around it.
  built.emplace_back("source_bundle", source_bundle);
  put(built, "forcefield_ref", opt_text_value(c.forcefield_ref));
  put(built, "source_sequence_tokens", opt_texts_value(tokens));
  put(built, "template_sequence_resnames", opt_texts_value(template_resnames));
  put(built, "applied_residue_resnames", opt_texts_value(applied_resnames));
  c.built_artifact = JsonValue(std::move(built));

  // One entry per copy, with indices from 0: a count of 3 asks for copies 0, 1 and 2, and a count
  // of 0 leaves an empty array. The list grows with the count, which is why the atom limit is
  // checked earlier.
  JsonArray mapping;
  for (std::uint64_t i = 0; i < count; ++i)
    mapping.push_back(pack_chain_instance_mapping(chains, i));
  // The record that goes on with the packed system. It repeats the source paths and sequences and
  // adds the number of copies and their chain mapping, so it can be read without the other two
  // records.
  JsonObject handoff;
  handoff.emplace_back("build_manifest", JsonValue(docs->build_manifest));
  put(handoff, "manifest_version", opt_text_value(manifest_version));
  handoff.emplace_back("coordinates", JsonValue(c.path));
  put(handoff, "charge_manifest", opt_text_value(c.charge_manifest));
  put(handoff, "topology", opt_text_value(c.topology));
  put(handoff, "topology_graph", opt_text_value(c.topology_graph));
  put(handoff, "forcefield_ref", opt_text_value(c.forcefield_ref));
  handoff.emplace_back("source_bundle", source_bundle);
  handoff.emplace_back("summary", summary);
  put(handoff, "source_structure_path", opt_text_value(source_structure));
  put(handoff, "source_topology_path", opt_text_value(source_topology));
  put(handoff, "source_sequence_tokens", opt_texts_value(tokens));
  put(handoff, "template_sequence_resnames", opt_texts_value(template_resnames));
  put(handoff, "applied_residue_resnames", opt_texts_value(applied_resnames));
  handoff.emplace_back("copy_count", JsonValue(count));
  handoff.emplace_back("source_chain_count_per_copy", JsonValue(chains));
  handoff.emplace_back("chain_instance_mapping", JsonValue(std::move(mapping)));
  c.md_handoff = JsonValue(std::move(handoff));

  // Target, realization and source_ref remain as null when the manifest has none. The first two
  // are used again in the controls below, so they are copied here and not moved.
  c.polymer_artifact = JsonValue(JsonObject{{"build_manifest", JsonValue(docs->build_manifest)},
                                            {"source_ref", source_ref},
                                            {"target", target},
                                            {"realization", realization}});
  // The handoff source is the builder constant, not the version text read from this manifest.
  c.polymer_controls =
      JsonValue(JsonObject{{"handoff_source", JsonValue(std::string(kBuildManifestVersion))},
                           {"target", target},
                           {"realization", realization}});
  // Moved last, after the size checks that read the graph through a reference into docs.
  c.graph = std::move(docs->topology_graph);
  return c;
}

// Builds a component from files named directly in the request. Its charge may stay unknown unless
// the box is to be neutralized; then the residue names are tried as a last source, and failing
// that the request is refused.
PackResult<ResolvedComponent> pack_resolve_artifact_component(std::string name, std::uint64_t count,
                                                              const JsonValue& ref,
                                                              bool neutralizing) {
  const std::string path = text_of(ref.find("path"));
  const auto topology = opt_text_of(member(&ref, "topology"));
  const auto charge_manifest = opt_text_of(member(&ref, "charge_manifest"));
  auto loaded = pack_template_summary(path, topology);
  if (!loaded) return std::unexpected(loaded.error());
  auto charge = pack_component_charge(charge_manifest, topology, loaded->atom_count);
  if (!charge) return std::unexpected(charge.error());
  std::optional<std::string> counted;
  // Reached only when neither manifest nor topology gave a charge. It must come before
  // take_summary, because it needs the atom list in loaded.
  if (neutralizing && !charge->per_instance_net_charge_e) {
    auto q = pack_residue_name_charge(loaded->structure);
    // The error holds the names of the residues that have no standard charge. Each is capped
    // before it enters the message, and the wording follows their number, singular for one and
    // plural otherwise.
    if (!q) {
      std::vector<std::string> names;
      for (const auto& n : q.error()) names.push_back(sylo::core::capped_value(n));
      const bool one = names.size() == 1;
      return invalid_config(fmt::format(
          "neutralize requires {}: {} {} {} whose charge the residue names give; a charge "
          "manifest is a JSON file such as {}",
          name == "solute" ? std::string("solute.charge_manifest or solute.topology")
                           : fmt::format("component '{}' charge_manifest or topology",
                                         sylo::core::capped_value(name)),
          one ? "residue" : "residues", fmt::join(names, ", "),
          one ? "is not a standard residue" : "are not standard residues", kChargeManifestForm));
    }
    charge->charge_source = "standard_residues";
    charge->per_instance_net_charge_e = static_cast<float>(q->net_e);
    charge->charge_source_kinds.push_back(*charge->charge_source);
    // Kept outside this block because q ends with it; the component takes it over once it exists.
    counted = std::move(q->counted);
  }

  ResolvedComponent c;
  c.name = std::move(name);
  c.count = count;
  c.source_kind = "artifact";
  // A reference that states no kind is treated as an assembly.
  c.kind = opt_text_of(member(&ref, "kind")).value_or("assembly");
  c.path = path;
  c.topology = topology;
  c.charge_manifest = charge_manifest;
  c.connectivity_hint = opt_text_of(member(&ref, "connectivity_hint"));
  c.parameter_source = opt_text_of(member(&ref, "parameter_source"));
  take_summary(c, std::move(*loaded));
  take_charge(c, std::move(*charge));
  c.residue_charge_counted = std::move(counted);
  JsonObject src;
  src.emplace_back("kind", JsonValue(c.kind));
  src.emplace_back("path", JsonValue(c.path));
  put(src, "topology", opt_text_value(c.topology));
  put(src, "charge_manifest", opt_text_value(c.charge_manifest));
  put(src, "connectivity_hint", opt_text_value(c.connectivity_hint));
  put(src, "parameter_source", opt_text_value(c.parameter_source));
  c.source_artifact = JsonValue(std::move(src));
  return c;
}

// Takes the first of three input forms that is present: components, then solute, then
// polymer_build. The forms are not combined, so a request with components ignores the other two,
// and an empty components list gives an empty result.
PackResult<std::vector<ResolvedComponent>> pack_agent_resolve_inputs(const JsonValue& request) {
  std::vector<ResolvedComponent> out;
  const JsonValue* ions = member(member(&request, "environment"), "ions");
  // Without an ions member there is nothing to neutralize, and unknown charges are then accepted.
  const bool neutralizing = ions && pack_neutralize_enabled(*ions);
  if (const JsonValue* components = member(&request, "components")) {
    std::uint64_t atoms = 0;
    if (const auto* list = std::get_if<JsonArray>(&components->storage()))
      for (const auto& c : *list) {
        const JsonValue* source = member(&c, "source");
        const std::string name = text_of(member(&c, "name"));
        // A count that is absent or not stored as an unsigned integer means one copy.
        const std::uint64_t count = unsigned_member(member(&c, "count")).value_or(1);
        // A polymer_build source takes precedence over an artifact. The neutralizing flag goes to
        // the artifact route alone, so residue names never supply a polymer's charge. With neither
        // source, an empty object is passed on.
        PackResult<ResolvedComponent> r =
            member(source, "polymer_build")
                ? pack_resolve_polymer_handoff(name, count, *member(source, "polymer_build"))
                : pack_resolve_artifact_component(name, count,
                                                  source && member(source, "artifact")
                                                      ? *member(source, "artifact")
                                                      : JsonValue(JsonObject{}),
                                                  neutralizing);
        if (!r) return std::unexpected(r.error());
        const std::uint64_t here = saturating_atoms(r->count, r->structure.atom_count);
        // Adds without wrapping: if the sum would pass the largest u64, it stays at that value.
        // The running total is checked after each component, so an oversized request stops before
        // the next one's files are read.
        atoms = here > UINT64_MAX - atoms ? UINT64_MAX : atoms + here;
        if (auto fits = pack_check_atom_count(atoms); !fits) return std::unexpected(fits.error());
        out.push_back(std::move(*r));
      }
    return out;
  }
  if (const JsonValue* solute = member(&request, "solute")) {
    // A solute is a single copy under the fixed name "solute", which also selects the wording of
    // the missing charge error.
    auto r = pack_resolve_artifact_component("solute", 1, *solute, neutralizing);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return out;
  }
  if (const JsonValue* polymer = member(&request, "polymer_build")) {
    // A polymer given on its own is likewise one copy, and its atom limit is checked inside the
    // handoff function.
    auto r = pack_resolve_polymer_handoff("polymer", 1, *polymer);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return out;
  }
  return invalid_config("provide one of components, solute, or polymer_build");
}

}  // namespace kelm::pack::agent
