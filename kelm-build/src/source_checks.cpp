// Source-bundle file and unit-library checks for source inspection, and the
// small output-side operations of a build run: artifact digests and path
// maps, the force-field copy, run warnings, member paths and labels.

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/bond_graph.hpp"
#include "kelm/build/charges.hpp"
#include "kelm/build/collections.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/common/json_schema.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"
#include "sylo/core/output_path.hpp"

namespace kelm::build {

using namespace kelm::common;
namespace v = view;
namespace fs = std::filesystem;

namespace {

// A query that fails, for example on a directory that cannot be read, counts as a missing file.
// The error code overload keeps such a failure from throwing out of the checks.
bool path_exists(const std::string& p) {
  std::error_code ec;
  const bool e = fs::exists(p, ec);
  return e && !ec;
}

// Decodes the path into code points and encodes them again, so the returned text is built from
// what unicode_chars could read and not from the raw bytes of the path.
std::string lossy(const fs::path& p) {
  std::string out;
  for (char32_t c : unicode_chars(p.string())) unicode_append(out, c);
  return out;
}

}  // namespace

// Appends one error per source that lacks the atom, so a single call can add two. A null topology
// means there is none to compare with, and that half is skipped. Errors are appended and nothing
// is returned, which lets the caller carry on with the next atom.
void build_check_junction_atom(std::vector<ErrorDetail>& errors,
                               const ResidueAtomIndexView& coordinates,
                               const ResidueAtomIndexView* topology, std::string_view template_name,
                               std::string_view atom, std::string_view role,
                               const std::string& path) {
  // A template that is absent altogether counts as lacking the atom, so callers need not test for
  // the template first.
  const auto lacks = [&](const ResidueAtomIndexView& index) {
    const auto it = index.find(template_name);
    return it == index.end() || !it->second.contains(atom);
  };
  if (lacks(coordinates))
    errors.push_back(
        ErrorDetail{"E_SOURCE_SCHEMA", "error",
                    fmt::format("{} atom '{}' missing from template '{}' in source coordinates",
                                role, atom, template_name),
                    path});
  if (topology && lacks(*topology))
    errors.push_back(
        ErrorDetail{"E_SOURCE_SCHEMA", "error",
                    fmt::format("{} atom '{}' missing from template '{}' in source topology", role,
                                atom, template_name),
                    path});
}

namespace {

std::string topology_unreadable(const kelm::structure::StructureError& e) {
  return "source topology could not be read: " + kelm::structure::fmt_structure_error(e);
}
std::string manifest_unreadable(const BuildError& e) {
  return "source charge manifest could not be read: " + e.to_string();
}

}  // namespace

// Returns the first problem found, or nullopt when the sources can be used. The manifest is loaded
// before the topology because whether it carries atom charges helps decide if the topology has to
// be opened at all.
std::optional<ErrorDetail> build_check_route_sources(
    const std::optional<std::string>& charge_manifest, const std::optional<std::string>& topology,
    std::string_view parameter_source) {
  const auto refused = [](std::string message) {
    return build_error_detail("E_SOURCE_ARTIFACT", "/source_ref/bundle_path", std::move(message));
  };
  bool atom_charges = false;
  if (charge_manifest) {
    auto m = build_load_charge_manifest(*charge_manifest);
    if (!m) return refused(manifest_unreadable(m.error()));
    // An atom charge table that is present but empty counts as no atom charges.
    atom_charges = m->atom_charges && !m->atom_charges->empty();
  }
  if (!topology) return std::nullopt;
  // The topology is parsed when the parameters come from it, when no manifest supplies charges, or
  // when a synthetic_pdb route has a manifest without atom charges and the path is a prmtop. For
  // instance, synthetic_pdb with a filled atom charge table returns without opening the topology,
  // so a damaged topology does not refuse that route.
  const bool read = parameter_source == "source_topology_ref" || !charge_manifest ||
                    (parameter_source == "synthetic_pdb" && !atom_charges &&
                     build_topology_path_is_prmtop(*topology));
  if (!read) return std::nullopt;
  if (auto t = kelm::structure::structure_read_prmtop(*topology); !t)
    return refused(topology_unreadable(t.error()));
  return std::nullopt;
}

// Collects problems instead of stopping at the first. The artifact checks run first and leave
// behind two indexes of template name to atom names, one from the coordinates and an optional one
// from the topology. The unit loop then resolves each junction selector and looks the atom up in
// both.
SourceValidationIssues build_validate_unit_library(const std::string& bundle_path,
                                                   const JsonValue& bundle) {
  SourceValidationIssues out;
  const JsonValue* arts = v::at(bundle, "artifacts");
  const auto artifact_issue = [&](std::string_view key, std::string message) {
    out.errors.push_back(build_error_detail("E_SOURCE_ARTIFACT", fmt::format("artifacts.{}", key),
                                            std::move(message)));
  };
  ResidueAtomIndexView coords;
  kelm::structure::StructureReadOptions opts;
  opts.non_standard_conect = true;
  const std::string coords_path =
      build_resolve_relative_path(bundle_path, v::text(arts, "source_coordinates"));
  if (auto s = kelm::structure::structure_read_file(coords_path, opts)) {
    // Names are trimmed on both levels because the lookups below use trimmed text. Residues
    // sharing a name fall into one entry, which holds the union of their atom names.
    for (const auto& a : s->atoms)
      coords[std::string(unicode_trim(a.resname))].emplace(unicode_trim(a.name));
  } else {
    artifact_issue("source_coordinates", "source coordinates could not be read: " +
                                             kelm::structure::fmt_structure_error(s.error()));
  }
  // Stays unset when no topology is referenced or it cannot be read. The later checks then skip
  // the topology side, so one unreadable file does not also produce an error for each template and
  // atom.
  std::optional<ResidueAtomIndexView> topo;
  if (auto ref = v::opt_text(arts, "source_topology_ref")) {
    const std::string p = build_resolve_relative_path(bundle_path, *ref);
    if (!path_exists(p)) {
      artifact_issue("source_topology_ref", fmt::format("source topology '{}' does not exist", p));
    } else if (auto t = kelm::structure::structure_read_prmtop(p); !t) {
      artifact_issue("source_topology_ref", topology_unreadable(t.error()));
    } else {
      topo.emplace();
      const std::uint64_t n = t->atom_names.size();
      const auto& ptr = t->residue_pointers;
      for (std::size_t r = 0; r < t->residue_labels.size(); ++r) {
        // Residue pointers count from 1, so each is lowered by one, and a residue ends where the
        // next begins. With pointers 1 and 11 and 25 atoms, the first residue covers indexes 0 to
        // 9 and the second 10 to 24. The test for a positive pointer keeps a zero from wrapping
        // round.
        std::uint64_t start = r < ptr.size() && ptr[r] > 0 ? ptr[r] - 1 : 0;
        std::uint64_t end = r + 1 < ptr.size() ? (ptr[r + 1] > 0 ? ptr[r + 1] - 1 : 0) : n;
        // Keeps a pointer beyond the atom list from reading past atom_names.
        end = std::min(end, n);
        // The entry is created before its atoms are added, so a residue label with an empty range
        // still counts as a known template.
        auto& entry = (*topo)[std::string(unicode_trim(t->residue_labels[r]))];
        for (std::uint64_t i = start; i < end; ++i) entry.emplace(unicode_trim(t->atom_names[i]));
      }
    }
  }
  if (auto ref = v::opt_text(arts, "source_charge_manifest")) {
    const std::string p = build_resolve_relative_path(bundle_path, *ref);
    if (!path_exists(p))
      artifact_issue("source_charge_manifest",
                     fmt::format("source charge manifest '{}' does not exist", p));
    else if (auto m = build_load_charge_manifest(p); !m)
      artifact_issue("source_charge_manifest", manifest_unreadable(m.error()));
  }
  if (auto ref = v::opt_text(arts, "forcefield_ref")) {
    const std::string p = build_resolve_relative_path(bundle_path, *ref);
    // A placeholder force field is a warning and not an error: the bundle remains usable, but the
    // file is not passed on.
    if (!path_exists(p))
      artifact_issue("forcefield_ref", fmt::format("forcefield_ref '{}' does not exist", p));
    else if (auto reason = build_check_forcefield_placeholder(p))
      out.warnings.push_back(build_warning_detail(
          "W_PLACEHOLDER_FORCEFIELD", "artifacts.forcefield_ref",
          *reason + "; it will not be copied as an MD-ready force-field artifact"));
  }
  // With no template read from the coordinates there is nothing to compare the units with, so the
  // artifact results are returned alone.
  if (coords.empty()) return out;
  const auto& library = v::obj(bundle, "junction_library");
  for (const auto& [token, unit] : v::sorted_members(v::obj(bundle, "unit_library"))) {
    const std::string resname_path =
        build_bundle_pointer({"unit_library", token, "template_resname"});
    const std::string_view tpl = unicode_trim(v::text(unit, "template_resname"));
    const auto schema = [&](std::string path, std::string message) {
      out.errors.push_back(
          ErrorDetail{"E_SOURCE_SCHEMA", "error", std::move(message), std::move(path)});
    };
    // Without a template name no atom can be looked up, so the junctions of this unit are not
    // examined.
    if (tpl.empty()) {
      schema(resname_path, "sequence-capable unit definitions must declare template_resname");
      continue;
    }
    // A missing template does not end the checks for this unit. Its junction atoms are still
    // looked up under the same name, so each resolved selector adds its own error as well.
    if (!coords.contains(tpl))
      schema(resname_path,
             fmt::format("template_resname '{}' missing from source coordinates", tpl));
    if (topo && !topo->contains(tpl))
      schema(resname_path, fmt::format("template_resname '{}' missing from source topology", tpl));
    for (const auto& [name, key_value] : v::sorted_members(v::obj(unit, "junctions"))) {
      const std::string* key = v::str(key_value);
      // A junction value that is not a string is looked up as an empty key, and the error below
      // then shows an empty name.
      const std::string_view k = key ? std::string_view(*key) : std::string_view();
      const JsonValue* entry = v::lookup(library, k);
      if (!entry) {
        schema(build_bundle_pointer({"unit_library", token, "junctions", name}),
               fmt::format("junction '{}' missing from junction_library", k));
        continue;
      }
      // Resolves a selector to an atom name and tests it against the template of the current unit.
      // Error paths point into junction_library, so a junction shared by two units can be reported
      // twice under one path, once for each template.
      const auto check = [&](const JsonValue& selector, std::string_view role, std::string path) {
        auto atom = build_resolve_junction_selector(selector);
        if (!atom) {
          schema(std::move(path), atom.error().to_string());
          return;
        }
        build_check_junction_atom(out.errors, coords, topo ? &*topo : nullptr, tpl,
                                  unicode_trim(*atom), role, path);
      };
      // Stands in for an absent attach_atom, so that case goes through the same resolver as a
      // malformed selector and is reported at the same path.
      static const JsonValue no_selector{JsonObject{}};
      const JsonValue* attach = v::at(entry, "attach_atom");
      check(attach ? *attach : no_selector, "attach",
            build_bundle_pointer({"junction_library", k, "attach_atom", "selector"}));
      const auto& leaving = v::arr(entry, "leaving_atoms");
      for (std::size_t i = 0; i < leaving.size(); ++i)
        check(leaving[i], "leaving",
              build_bundle_pointer(
                  {"junction_library", k, "leaving_atoms", std::to_string(i), "selector"}));
      const auto& anchors = v::arr(entry, "anchor_atoms");
      for (std::size_t i = 0; i < anchors.size(); ++i)
        check(anchors[i], "anchor",
              build_bundle_pointer(
                  {"junction_library", k, "anchor_atoms", std::to_string(i), "selector"}));
    }
  }
  return out;
}

// Output side of a build run ------------------------------------------------------------------------------

namespace {
// Shared by the path map and the JSON path set; in the latter, members appear in this order.
constexpr std::string_view kArtifactKeys[] = {
    "coordinates", "raw_coordinates", "build_manifest",    "charge_manifest", "inpcrd",
    "topology",    "topology_graph",  "ensemble_manifest", "forcefield_ref"};
}

// Writes each of its keys on every call, with null where no path is given or the file cannot be
// digested, so readers can rely on the key being there. The build manifest is not among the keys.
JsonValue build_artifact_digests(const JsonValue& artifacts) {
  JsonObject o;
  for (std::string_view key :
       {"charge_manifest", "coordinates", "ensemble_manifest", "forcefield_ref", "inpcrd",
        "raw_coordinates", "topology", "topology_graph"}) {
    JsonValue value(nullptr);
    if (auto p = v::opt_text(artifacts, key))
      if (auto d = build_file_sha256_digest(std::string(*p))) value = JsonValue(*d);
    o.emplace_back(std::string(key), std::move(value));
  }
  return JsonValue(std::move(o));
}

// Unlike the digests, an artifact without a path is left out instead of being given an empty
// value.
std::map<std::string, std::string> build_artifact_path_map(const JsonValue& artifacts) {
  std::map<std::string, std::string> out;
  for (std::string_view key : kArtifactKeys)
    if (auto p = v::opt_text(artifacts, key)) out.emplace(key, *p);
  return out;
}

// Returns nullopt on success. The three steps report under the same code and path, and only the
// message tells them apart.
std::optional<ErrorDetail> build_copy_forcefield_ref(const std::string& source,
                                                     const std::string& destination) {
  if (auto made = build_ensure_parent_dir(destination); !made)
    return build_error_detail("E_OUTPUT_WRITE", "/artifacts/forcefield_ref",
                              "io error: " + made.error());
  // Published as every artifact is (a failed copy leaves what stood there,
  // a link planted at the path replaced, the mode kept, the data synced).
  auto data = build_read_regular_file(source);
  // The source is read in full before the destination is touched, so an unreadable source leaves
  // an existing file there as it was.
  if (!data)
    return build_error_detail("E_OUTPUT_WRITE", "/artifacts/forcefield_ref", data.error());
  if (auto w = kelm::structure::write_file_atomic(destination, *data, sylo::core::LinkAtPath::Replace);
      !w)
    return build_error_detail("E_OUTPUT_WRITE", "/artifacts/forcefield_ref", w.error().message());
  return std::nullopt;
}

// The staged warning is present in each result; the raw one is added when raw coordinates were
// kept.
std::vector<ErrorDetail> build_debug_artifact_warnings(const std::string& staged,
                                                       const std::optional<std::string>& raw) {
  std::vector<ErrorDetail> out{
      build_warning_detail("W_DEBUG_ARTIFACT", "/artifacts/coordinates",
                           fmt::format("staged debug coordinates retained at '{}' for "
                                       "recovery/debugging; final build artifacts were not written",
                                       staged))};
  if (raw)
    out.push_back(build_warning_detail(
        "W_DEBUG_ARTIFACT", "/artifacts/raw_coordinates",
        fmt::format("raw debug coordinates retained at '{}' for recovery/debugging", *raw)));
  return out;
}

// Carries over just the message of the failure; its code and path are replaced by those of the
// salvage warning.
ErrorDetail build_salvaged_build_warning(const ErrorDetail& qc_failure) {
  return build_warning_detail(
      "W_SALVAGED_BUILD", "/realization/qc_policy",
      "QC failed under salvage mode; non-final outputs were written for recovery/minimization: " +
          qc_failure.message);
}

// Inserts a member number, counted from 1 and padded to three digits, before the extension:
// out/chain.pdb with index 0 gives out/chain.member_001.pdb. The padding is a minimum, so index
// 999 gives member_1000. Only the last extension is split off, so a.tar.gz becomes
// a.tar.member_001.gz.
std::string build_member_output_path(const std::string& path, std::uint64_t index) {
  const fs::path p(path);
  // A replacement character marks a name that did not decode cleanly. Such a stem or extension
  // gives way to the default, as an empty one does.
  const auto valid = [](const std::string& s) {
    const auto chars = unicode_chars(s);
    return std::find(chars.begin(), chars.end(), U'\uFFFD') == chars.end();
  };
  std::string stem = p.filename().empty() ? std::string() : p.stem().string();
  std::string ext = p.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  if (stem.empty() || !valid(stem)) stem = "polymer";
  if (ext.empty() || !valid(ext)) ext = "pdb";
  fs::path dir = p.parent_path();
  // An empty path gets an explicit current directory and becomes ./polymer.member_001.pdb, while a
  // bare file name such as chain.pdb stays without a directory.
  if (dir.empty() && (path.empty() || p.has_root_path())) dir = ".";
  const std::string name = fmt::format("{}.member_{:03}.{}", stem, index + 1, ext);
  // Stem and extension have already passed the replacement test, so this conversion matters for
  // the directory part.
  return lossy(dir.empty() ? fs::path(name) : dir / name);
}

// A single member keeps the requested path unchanged; any other count gets numbered names, even
// for the first member.
std::string build_ensemble_member_path(std::uint64_t count, std::uint64_t index,
                                       const std::string& path) {
  return count == 1 ? path : build_member_output_path(path, index);
}

JsonValue build_artifact_path_set(const JsonValue& resolved) {
  JsonObject o;
  for (std::string_view key : kArtifactKeys)
    if (auto p = v::opt_text(resolved, key)) o.emplace_back(std::string(key), JsonValue(*p));
  return JsonValue(std::move(o));
}

// Drops the reason for a failure; callers learn only that there is no digest.
std::optional<std::string> build_optional_file_digest(const std::string& path) {
  auto d = build_file_sha256_digest(path);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Passes JsonNonFinite::Error to the writer, and hands any failure back to the caller as text
// instead of writing a file itself.
[[nodiscard]] std::expected<std::string, std::string> build_write_applied_termini_summary(
    const JsonValue& head, const JsonValue& tail) {
  return json_record_write_pretty(kAppliedTerminiSummary,
                                  JsonValue(JsonObject{{"head", head}, {"tail", tail}}),
                                  JsonNonFinite::Error, JsonNumberStyle::Document);
}

JsonValue build_schema_handoff_chain_instance_mapping() {
  JsonSchemaGenerator g;
  return g.record_body(kHandoffChainInstanceMapping);
}

std::string_view build_acceptance_label(bool salvaged) {
  return salvaged ? "salvaged" : "accepted";
}
std::string_view build_charge_label_prmtop_total() { return "prmtop.total_charge"; }
std::string_view build_charge_label_bundle_transfer() { return "source_bundle_transfer"; }
std::string_view build_default_qc_policy() { return "strict"; }

}  // namespace kelm::build
