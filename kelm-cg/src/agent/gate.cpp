// The agent's request gate: a fixed, ordered list of rules between reading a
// request and running it. It fills in nothing and rewrites nothing.
#include <fmt/format.h>

#include "kelm/cg/records/request.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/base/messages.hpp"
#include "kelm/cg/graph/molecule_graph.hpp"
#include "kelm/cg/source/auto_map.hpp"
#include "kelm/cg/source/xtb.hpp"
#include "kelm/structure/dispatch.hpp"
#include "rule_helpers.hpp"
#include "sylo/core/ascii.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {

using namespace rules;

namespace {

// The empty object is static because a reference to it is returned and must stay valid after the
// call.
const JsonValue& object_or_empty(const JsonValue* v) {
  static const JsonValue kEmpty{JsonObject{}};
  return v ? *v : kEmpty;
}

// Atoms one SMILES may write. The model's beads are laid out 4.7 A apart
// in a line when no reference gives coordinates, and a PDB coordinate field
// ends at 9999.999 A: 2128 beads. A bead holds at least one atom, so 2000
// atoms always fit, far beyond any molecule or repeat unit mapped this way.
constexpr std::size_t kMaxSmilesAtoms = 2000;

// Checks the version, the name and the molecule input. The version comes first, so a request
// written for another schema is refused for that reason and not for some later field. A missing
// version is reported as an empty value.
CgCheck check_identity(const JsonValue& r) {
  const std::string* version = text(r, "schema_version");
  if (!version || *version != kCgAgentSchemaVersion)
    return fail(fmt::format("schema_version must be {}, got {}", kCgAgentSchemaVersion,
                            sylo::core::capped_value(version ? *version : "")));
  if (missing_or_blank(r, "name")) return fail("name is required");
  if (given_blank(r, "smiles")) return fail("smiles must not be empty");
  if (given_blank(r, "repeat_smiles")) return fail("repeat_smiles must not be empty");
  // SMILES is an ASCII notation; refuse anything else here, quoting the whole
  // character, rather than at the parse behind the gate.
  for (std::string_view key : {"smiles", "repeat_smiles"})
    if (const std::string* t = text(r, key))
      for (std::size_t i = 0; i < t->size(); ++i)
        if (static_cast<unsigned char>((*t)[i]) >= 0x80)
          return fail(fmt::format("{} must be ASCII: unexpected character '{}' at byte {}", key,
                                  common::unicode_char_at(*t, i), i));
  // A run without a source maps the SMILES (or else the repeat SMILES): its
  // grammar and size are checked here, before any graph is built.
  if (!member(r, "source"))
    for (std::string_view key : {"smiles", "repeat_smiles"})
      if (const std::string* t = text(r, key)) {
        // Counting before building the graph bounds the work: 2001 atoms are refused here, while
        // 2000 go on to molecule_graph_from_smiles().
        auto atoms = smiles_atom_count(*t);
        if (!atoms) return fail(std::move(atoms.error()));
        if (*atoms > kMaxSmilesAtoms)
          return fail(fmt::format("{} has {} atoms, more than the {} a SMILES request may map", key,
                                  *atoms, kMaxSmilesAtoms));
        // What the run maps: a molecule its elements can hold, with a bead.
        auto graph = molecule_graph_from_smiles(*t);
        if (!graph) return fail(std::move(graph.error()));
        // Size 1 only serves to ask whether a bead comes out at all. The requested
        // target_bead_size is not used, because check_mapping() has not looked at it yet and it
        // could still be 0.
        if (cg_auto_map_molecule(*graph, 1).bead_names.empty())
          return fail(cg_err_smiles_no_bead(key));
        // Stops after the first field present, since smiles_road maps only that one. A
        // repeat_smiles beside smiles is held just to the blank and ASCII rules above.
        break;
      }
  // Mirrors the condition that opens the NDX run in cg_agent_execute(): a trajectory can stand in
  // for a molecule only when mapping.mode is ndx.
  const bool ndx_reference =
      member(r, "trajectory_source") && is_one_of(text(member(r, "mapping"), "mode"), {"ndx"});
  // At least one input must be there. Several may be given together, and the executor then chooses
  // by its own precedence.
  if (!member(r, "smiles") && !member(r, "repeat_smiles") && !member(r, "source") && !ndx_reference)
    return fail(
        "request requires one of smiles, repeat_smiles, source, or trajectory_source with "
        "mapping.mode=ndx");
  return {};
}

// Works in three passes: the kind, then the optional fields that were given, then the fields each
// kind needs. A blank path is therefore reported as blank before the last pass asks whether it is
// present.
CgCheck check_source(const JsonValue& s) {
  if (missing_or_blank(s, "kind")) return fail("source.kind is required");
  // The test above has returned for a missing kind, so the dereference is valid.
  const std::string& kind = *text(s, "kind");
  if (!is_one_of(&kind, {"structure", "polymer_build_manifest", "polymer_pack_manifest",
                         "coordinates_topology", "coordinates_topology_charge_manifest",
                         "source_manifest"}))
    return fail(
        "source.kind must be structure, polymer_build_manifest, polymer_pack_manifest, "
        "coordinates_topology, coordinates_topology_charge_manifest, or source_manifest");
  for (std::string_view key : {"path", "coordinates", "topology", "charge_manifest", "trajectory",
                               "target_selection", "selection"})
    if (given_blank(s, key)) return fail(fmt::format("source.{} must not be empty", key));
  // Nothing ranks one of these fields over the other, so giving both is refused rather than one
  // being silently ignored.
  if (member(s, "selection") && member(s, "target_selection"))
    return fail("use either source.selection or source.target_selection, not both");
  // The coordinates are read by the format named, in any letter case.
  if (const std::string* format = text(s, "format")) {
    if (blank(*format)) return fail("source.format must not be empty");
    if (!structure::structure_format_readable(sylo::core::ascii_lower(*format)))
      return fail(fmt::format("source.format must name a structure format the readers take, got '{}'",
                              sylo::core::capped_value(*format)));
  }
  const bool coordinates = member(s, "coordinates"), topology = member(s, "topology");
  // From here on each kind states its minimum. Fields beyond it are not refused: a structure with
  // coordinates and a topology passes, while one with only a path fails.
  if (kind == "structure" && !coordinates)
    return fail("source.coordinates is required for structure");
  if ((kind == "source_manifest" || kind == "polymer_build_manifest" ||
       kind == "polymer_pack_manifest") &&
      !member(s, "path"))
    return fail(fmt::format("source.path is required for {}", kind));
  if (kind == "coordinates_topology" && !(coordinates && topology))
    return fail("source.coordinates and source.topology are required for coordinates_topology");
  if (kind == "coordinates_topology_charge_manifest" &&
      !(coordinates && topology && member(s, "charge_manifest")))
    return fail(
        "source.coordinates, source.topology, and source.charge_manifest are required for "
        "coordinates_topology_charge_manifest");
  return {};
}

// Covers four optional blocks that do not depend on each other; one left out passes. Hints are
// checked in list order, so the first bad hint gives the message.
CgCheck check_bonding_and_chemistry(const JsonValue& r) {
  if (const JsonValue* bonding = member(r, "bonding")) {
    if (given_not_one_of(*bonding, "source",
                         {"explicit_topology", "infer_from_coordinates", "template"}))
      return fail("bonding.source must be explicit_topology, infer_from_coordinates, or template");
    if (given_not_one_of(*bonding, "on_ambiguous", {"warn", "error"}))
      return fail("bonding.on_ambiguous must be warn or error");
  }
  if (const JsonArray* hints = list(r, "chemistry_hints"))
    for (const JsonValue& hint : *hints) {
      const std::string* kind = text(hint, "kind");
      // A missing kind fails this test as well, which is what makes the uses of *kind below valid.
      if (!is_one_of(kind, {"smiles", "template", "inline_graph"}))
        return fail("chemistry_hints[].kind must be smiles, template, or inline_graph");
      if (!is_one_of(text(hint, "scope"), {"molecule", "repeat_unit", "residue", "residue_role"}))
        return fail(
            "chemistry_hints[].scope must be molecule, repeat_unit, residue, or residue_role");
      // A template hint refers to a path, while smiles and inline_graph carry their content in
      // value. A smiles hint with only a path is refused, and so is a template hint with only a
      // value.
      if (*kind != "template" && missing_or_blank(hint, "value"))
        return fail(fmt::format("chemistry_hints[] with kind {} requires value", *kind));
      if (*kind == "template" && missing_or_blank(hint, "path"))
        return fail("chemistry_hints[] with kind template requires path");
    }
  if (const JsonValue* policy = member(r, "chemistry_policy")) {
    if (given_not_one_of(*policy, "hint_mode",
                         {"validate", "fill_missing", "prefer_hint", "prefer_geometry"}))
      return fail(
          "chemistry_policy.hint_mode must be validate, fill_missing, prefer_hint, or "
          "prefer_geometry");
    if (given_not_one_of(*policy, "on_conflict", {"warn", "error"}))
      return fail("chemistry_policy.on_conflict must be warn or error");
  }
  if (const JsonValue* polymer = member(r, "polymer"))
    if (auto ok = cg_validate_polymer_policy(*polymer); !ok) return ok;
  return {};
}

// The whole request comes along because some rules depend on what there is to map, not on the
// mapping block alone.
CgCheck check_mapping(const JsonValue& m, const JsonValue& r) {
  if (missing_or_blank(m, "mode")) return fail("mapping.mode must not be empty");
  const std::string& mode = *text(m, "mode");
  if (!is_one_of(&mode, {"auto", "template", "ndx"}))
    return fail("mapping.mode must be auto, template, or ndx");
  // Applies only beside a source. Without one, smiles_road builds its beads with
  // cg_auto_map_molecule() from the graph and the bead size, and the mode does not enter into it.
  if (mode == "template" && !member(m, "template") && member(r, "source"))
    return fail("mapping.mode=template requires mapping.template");
  if (given_not_one_of(m, "template_policy", {"strict_graph", "assignment_only"}))
    return fail("mapping.template_policy must be strict_graph or assignment_only");
  if (given_not_one_of(m, "on_bead_count_mismatch", {"warn", "error"}))
    return fail("mapping.on_bead_count_mismatch must be warn or error");
  for (const common::JsonMember* entry : sorted_entries(m, "expected_beads_per_role")) {
    if (entry->first != "head" && entry->first != "middle" && entry->first != "tail" &&
        entry->first != "standalone")
      return fail("mapping.expected_beads_per_role keys must be head, middle, tail, or standalone");
    // Only a value held as an unsigned 64-bit integer counts. One held as another type, such as
    // the string "2", is refused with the same message as 0.
    const auto* n = std::get_if<std::uint64_t>(&entry->second.storage());
    if (!n || *n == 0)
      return fail("mapping.expected_beads_per_role values must be greater than zero");
  }
  if (mode == "ndx") {
    // There are two separate needs: the NDX file itself, and a structure or trajectory to apply it
    // to.
    if (!member(m, "ndx")) return fail("mapping.mode=ndx requires mapping.ndx");
    if (!member(r, "source") && !member(r, "trajectory_source"))
      return fail("mapping.mode=ndx requires source or trajectory_source");
  }
  if (given_blank(m, "template")) return fail("mapping.template must not be empty");
  if (given_blank(m, "ndx")) return fail("mapping.ndx must not be empty");
  // Only an NDX mapping reads the file: given with another mode it would be
  // passed over in silence.
  if (member(m, "ndx") && mode != "ndx")
    return fail(fmt::format("mapping.ndx requires mapping.mode=ndx (mapping.mode is {})", mode));
  // Only a given 0 is refused; when the field is absent, smiles_road falls back to 4.
  if (given_zero(m, "target_bead_size"))
    return fail("mapping.target_bead_size must be greater than zero");
  if (given_blank(m, "repeat_unit_hint")) return fail("mapping.repeat_unit_hint must not be empty");
  // The verdict is returned directly, so a rule placed after this would be skipped whenever the
  // block is present. New rules belong above it; the closing checks of the output, trajectory and
  // reference functions work the same way.
  if (const JsonValue* classing = member(m, "bonded_classing"))
    return cg_validate_bonded_classing(*classing);
  return {};
}

// The longest suffix a run gives the files it names after the request's name.
constexpr std::string_view kLongestNameSuffix = "_simulation_readiness.json";

// The folder and the files named after `name` in it must be paths the file
// system takes, as the run will make them.
CgCheck check_output_names(const JsonValue& r, const std::string& out_dir) {
  // Both parts pass the path test on their own before any lengths are added up, so the message
  // points at the field at fault.
  if (auto e = sylo::core::output_dir_path_problem("output.out_dir", out_dir)) return fail(*e);
  const std::string* name = text(&r, "name");
  // Within check_request() a missing name has already been refused by check_identity(); this keeps
  // the dereferences below valid without relying on that.
  if (!name) return {};
  if (auto e = sylo::core::output_dir_path_problem("name", *name)) return fail(*e);
  // Measured with the longest suffix, so that shorter ones fit too. The suffix has 26 bytes, so
  // the name sub/benzene with its 11 bytes gives 37.
  const std::string file = *name + std::string(kLongestNameSuffix);
  // Length of the last path component alone. In sub/benzene the slash is at index 3, so 37 - (3 +
  // 1) = 33. Without a slash rfind() gives npos, whose + 1 wraps to 0, and the whole string
  // counts.
  const std::size_t last = file.size() - (file.rfind('/') + 1);
  if (last > sylo::core::kFileNameMax)
    return fail(fmt::format("name gives file names of {} bytes (with \"{}\"), more than the {} a "
                            "file name may have",
                            last, kLongestNameSuffix, sylo::core::kFileNameMax));
  // The 1 is the separator between folder and file. With out_dir "out" and the 37 bytes above, the
  // path has 3 + 1 + 37 = 41 bytes.
  const std::size_t whole = out_dir.size() + 1 + file.size();
  if (whole > sylo::core::kPathMax)
    return fail(fmt::format("output.out_dir and name give paths of {} bytes (with \"{}\"), more "
                            "than the {} a path may have",
                            whole, kLongestNameSuffix, sylo::core::kPathMax));
  return {};
}

// The folder is the only field an output block must have; the file names are optional and refused
// only when given blank.
CgCheck check_output(const JsonValue& o) {
  if (missing_or_blank(o, "out_dir")) return fail("output.out_dir must not be empty");
  if (given_blank(o, "mapped_trajectory"))
    return fail("output.mapped_trajectory must not be empty");
  if (given_blank(o, "cg_pdb")) return fail("output.cg_pdb must not be empty");
  if (flag(o, "write_topology_top") && !flag(o, "write_topology_itp"))
    return fail(
        "output.write_topology_top requires output.write_topology_itp because the .top includes "
        "the "
        "generated .itp");
  if (const JsonValue* exclusions = member(o, "exclusions"))
    return cg_validate_exclusion_emission(*exclusions);
  return {};
}

// The whole request is needed for one rule: mass_weighted accepts a topology from the top level as
// well as from this block.
CgCheck check_trajectory_source(const JsonValue& t, const JsonValue& r) {
  if (missing_or_blank(t, "path")) return fail("trajectory_source.path is required");
  if (given_blank(t, "topology")) return fail("trajectory_source.topology must not be empty");
  if (!is_one_of(text(t, "kind"), {"external"}))
    return fail("trajectory_source.kind must be external");
  if (given_zero(t, "stride")) return fail("trajectory_source.stride must be greater than zero");
  auto start = count(t, "start");
  auto stop = count(t, "stop");
  // The bound must lie past the start: 10 and 10 is refused, 10 and 11 passes. With only one of
  // them given there is nothing to compare, so a range open at one end is allowed.
  if (start && stop && !(*stop > *start))
    return fail("trajectory_source.stop must be greater than start");
  // Atoms are chosen by index or by selection text, not both. The list is looked at first, so a
  // blank target_selection beside it gets the message about both, and the blank test below is
  // reached only without a list.
  if (const JsonArray* atoms = list(t, "atom_indices")) {
    if (atoms->empty()) return fail("trajectory_source.atom_indices must not be empty");
    if (member(t, "target_selection"))
      return fail("use either trajectory_source.target_selection or atom_indices, not both");
  } else if (given_blank(t, "target_selection")) {
    return fail("trajectory_source.target_selection must not be empty");
  }
  if (given_blank(t, "environment_selection"))
    return fail("trajectory_source.environment_selection must not be empty");
  if (flag(t, "mass_weighted") && !member(t, "topology") && !member(r, "topology"))
    return fail(
        "trajectory_source.mass_weighted requires trajectory_source.topology or top-level "
        "topology");
  if (const JsonValue* sasa = member(t, "sasa"))
    return cg_validate_sasa_request(*sasa, "trajectory_source.sasa");
  return {};
}

// The kind is mandatory once this block is present, although reference_kind() reads an absent
// block as external. Each sub-block given is checked whatever the kind, so a bad xtb block is
// refused even under precomputed.
CgCheck check_reference_source(const JsonValue& s) {
  if (!is_one_of(text(s, "kind"), {"external", "xtb", "precomputed"}))
    return fail("reference_source.kind must be external, xtb, or precomputed");
  if (const JsonValue* xtb = member(s, "xtb"))
    if (auto ok = cg_validate_xtb_request(*xtb, "reference_source.xtb"); !ok) return ok;
  if (const JsonValue* precomputed = member(s, "precomputed"))
    if (auto ok = cg_validate_precomputed_reference(*precomputed); !ok) return ok;
  if (const JsonValue* bonded = member(s, "bonded_terms"))
    if (auto ok = cg_validate_bonded_term_source(*bonded); !ok) return ok;
  if (const JsonArray* metrics = list(s, "metrics"))
    for (const JsonValue& metric : *metrics)
      if (auto ok = cg_validate_reference_metric_source(metric); !ok) return ok;
  if (const JsonValue* transform = member(s, "transform"))
    return cg_validate_reference_transform(*transform);
  return {};
}

// Every path a run writes under the request's own names must stay inside
// output.out_dir: no absolute path, no ".." component.
CgCheck check_write_paths(const JsonValue& r) {
  const JsonValue* output = member(r, "output");
  const JsonValue* optimization = member(r, "optimization");
  const JsonValue* json_file = member(member(optimization, "evaluator"), "json_file");
  // Each row pairs a path with the field name its message will use. A new request field that names
  // something to be written needs a row here, or this function will not confine it. Inputs such as
  // source.path are not listed, and neither is out_dir, the folder the others are held to.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"name", text(r, "name")},
      {"output.cg_pdb", text(output, "cg_pdb")},
      {"output.mapped_trajectory", text(output, "mapped_trajectory")},
      {"optimization.evaluator.json_file.work_dir", text(json_file, "work_dir")},
      {"optimization.evaluator.json_file.request_filename", text(json_file, "request_filename")},
      {"optimization.evaluator.json_file.result_filename", text(json_file, "result_filename")},
      {"optimization.runner.work_dir", text(member(optimization, "runner"), "work_dir")},
      {"optimization.pso.checkpoint_path", text(member(optimization, "pso"), "checkpoint_path")},
      {"optimization.bo.checkpoint_path", text(member(optimization, "bo"), "checkpoint_path")},
      {"reference_source.xtb.work_dir",
       text(member(member(r, "reference_source"), "xtb"), "work_dir")},
  };
  // An absent field is null and skipped. A name such as sub/benzene stays inside the folder;
  // ../benzene would leave it.
  for (const auto& [field, value] : paths)
    if (value)
      if (auto ok = cg_check_inside_out_dir(field, *value); !ok) return ok;
  return {};
}

// Applies the rules in a fixed order and returns at the first failure, so a request with several
// faults reports one at a time. Later steps lean on earlier ones: check_output() requires out_dir
// before check_output_names() measures it.
CgCheck check_request(const JsonValue& r) {
  if (auto ok = check_identity(r); !ok) return ok;
  if (const JsonValue* source = member(r, "source"))
    if (auto ok = check_source(*source); !ok) return ok;
  if (auto ok = check_bonding_and_chemistry(r); !ok) return ok;
  if (const JsonValue* mapping = member(r, "mapping"))
    if (auto ok = check_mapping(*mapping, r); !ok) return ok;
  if (given_blank(r, "topology")) return fail("topology must not be empty");
  // An absent output block is judged as an empty one, where the other optional blocks are skipped,
  // because out_dir is required.
  const JsonValue& output = object_or_empty(member(r, "output"));
  if (auto ok = check_output(output); !ok) return ok;
  if (const std::string* out_dir = text(&output, "out_dir"))
    if (auto ok = check_output_names(r, *out_dir); !ok) return ok;
  if (const JsonValue* forcefield = member(r, "forcefield"))
    if (auto ok = validate_forcefield_request(forcefield_request_from_value(*forcefield)); !ok)
      return ok;
  // A mapped trajectory needs frames, so naming one requires a trajectory_source, a trajectory on
  // the source, or an xtb run; a precomputed reference alone does not count. The rule spans
  // several blocks, so it sits here and not in check_output().
  if (member(output, "mapped_trajectory") && !member(r, "trajectory_source") &&
      !member(member(r, "source"), "trajectory") &&
      !is_one_of(text(member(r, "reference_source"), "kind"), {"xtb"}))
    return fail(
        "output.mapped_trajectory requires trajectory_source, source.trajectory, or "
        "reference_source.kind=xtb");
  if (const JsonValue* trajectory = member(r, "trajectory_source"))
    if (auto ok = check_trajectory_source(*trajectory, r); !ok) return ok;
  if (const JsonValue* reference = member(r, "reference_source"))
    if (auto ok = check_reference_source(*reference); !ok) return ok;
  if (const JsonValue* optimization = member(r, "optimization"))
    if (auto ok = cg_validate_optimization_request(*optimization, r); !ok) return ok;
  return check_write_paths(r);
}

}  // namespace

// A request that passes comes back unchanged, despite the function's name, and otherwise the error
// is the message of the first broken rule. Defaults are not written in, so code behind the gate
// must still handle absent optional fields, as smiles_road does for the bead size.
std::expected<JsonValue, std::string> cg_agent_normalize_request(JsonValue request) {
  if (auto ok = check_request(request); !ok) return std::unexpected(std::move(ok.error()));
  return request;
}

}  // namespace kelm::cg
