// Field-by-field checks of a read packing request, and the small readers of
// its box size, alignment axis and topology paths.

#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/structure/dispatch.hpp"
#include "values.hpp"
#include "sylo/core/compression.hpp"
#include "sylo/core/output_path.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kValidation = "E_CONFIG_VALIDATION";
constexpr std::string_view kUnsupported = "E_UNSUPPORTED_FEATURE";

constexpr std::string_view kSolventModels[] = {"tip4pew", "tip3p", "tip5p", "spce"};
constexpr std::string_view kMorphologies[] = {"single_chain_solution", "amorphous_bulk",
                                              "backbone_aligned_bulk"};
constexpr std::string_view kKinds[] = {"protein", "complex", "assembly", "polymer_chain",
                                       "small_molecule"};

template <std::size_t N>
bool one_of(std::string_view v, const std::string_view (&set)[N]) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

bool blank(std::string_view s) { return unicode_trim(s).empty(); }

// Paths that name one file once `.` and `..` are resolved lexically.
bool same_file_path(std::string_view a, std::string_view b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

bool pdb_family(std::string_view format) {
  return format == "pdb" || format == "brk" || format == "ent" || format == "pdb-strict";
}

struct Issues {
  std::vector<ErrorDetail> list;
  void add(std::string_view code, std::string path, std::string message) {
    list.push_back(agent_error_detail(code, std::move(path), std::move(message)));
  }
  void add(std::string path, std::string message) {
    add(kValidation, std::move(path), std::move(message));
  }
};

}  // namespace

PackResult<std::array<float, 3>> pack_parse_box_size(const JsonValue& value) {
  auto number = [](const JsonValue& v) -> std::optional<double> {
    const auto& s = v.storage();
    if (const auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<JsonNegInt>(&s)) return static_cast<double>(i->value);
    if (const auto* d = std::get_if<double>(&s)) return *d;
    if (const auto* b = std::get_if<JsonBigUint>(&s)) return static_cast<double>(b->value);
    return std::nullopt;
  };
  // An edge that rounds to infinity or is not positive would give a box of
  // no or infinite volume; refuse it rather than plan with it.
  auto edge = [](double d) -> std::optional<float> {
    const float f = static_cast<float>(d);
    if (!std::isfinite(f) || !(f > 0.0f)) return std::nullopt;
    return f;
  };
  if (auto n = number(value)) {
    auto f = edge(*n);
    if (!f) return invalid_config("size_angstrom must be a finite number > 0");
    return std::array<float, 3>{*f, *f, *f};
  }
  if (const auto* a = std::get_if<JsonArray>(&value.storage()); a && a->size() == 3) {
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = number((*a)[i]);
      if (!n) return invalid_config(fmt::format("size_angstrom[{}] must be numeric", i));
      auto f = edge(*n);
      if (!f)
        return invalid_config(fmt::format("size_angstrom[{}] must be a finite number > 0", i));
      out[i] = *f;
    }
    return out;
  }
  return invalid_config("environment.box.size_angstrom must be a number or 3-vector");
}

bool pack_is_prmtop_path(std::string_view path) {
  return kelm::structure::structure_is_prmtop_path(path);
}

std::expected<std::array<float, 3>, ErrorDetail> pack_parse_alignment_axis(std::string_view text) {
  const std::string key = pack_registry_key(text);
  float sign = 1.0f;
  std::string_view axis = key;
  if (axis.size() == 2 && (axis[0] == '+' || axis[0] == '-')) {
    sign = axis[0] == '-' ? -1.0f : 1.0f;
    axis.remove_prefix(1);
  }
  if (axis == "x") return std::array<float, 3>{sign, 0.0f, 0.0f};
  if (axis == "y") return std::array<float, 3>{0.0f, sign, 0.0f};
  if (axis == "z") return std::array<float, 3>{0.0f, 0.0f, sign};
  return std::unexpected(agent_error_detail(kValidation, "/environment/morphology/alignment_axis",
                                            "alignment_axis must be one of x, y, z, -x, -y, -z"));
}

std::vector<ErrorDetail> pack_agent_validate_fields(const JsonValue& request) {
  Issues out;
  const JsonValue* env = member(&request, "environment");
  const JsonValue* box = member(env, "box");
  const JsonValue* solvent = member(env, "solvent");
  const JsonValue* ions = member(env, "ions");
  const JsonValue* morph = member(env, "morphology");
  const JsonValue* outputs = member(&request, "outputs");
  const JsonValue empty_object{JsonObject{}};
  const JsonValue& ions_v = ions ? *ions : empty_object;

  // 1. Catalog.
  std::optional<ChemistryCatalog> catalog;
  if (auto c = pack_load_chemistry_catalog(ions_v))
    catalog = std::move(*c);
  else
    out.add("/environment/ions/catalog", c.error().to_string());

  // 2. Version.
  const std::string version = text_of(member(&request, "schema_version"));
  if (version != kAgentSchemaVersion)
    out.add(
        "E_CONFIG_VERSION", "schema_version",
        fmt::format("unsupported schema_version '{}'; expected {}",
                    sylo::core::capped_value(version), kAgentSchemaVersion));

  // 3. Inputs.
  const JsonValue* components = member(&request, "components");
  const JsonValue* solute = member(&request, "solute");
  const JsonValue* polymer = member(&request, "polymer_build");
  const int inputs = int(components != nullptr) + int(solute != nullptr) + int(polymer != nullptr);
  if (inputs == 0)
    out.add("components", "provide one of components, solute, or polymer_build");
  else if (inputs > 1)
    out.add("components", "provide exactly one of components, solute, or polymer_build");

  // 4-6. Outputs.
  const std::string coordinates = text_of(member(outputs, "coordinates"));
  const std::string manifest = text_of(member(outputs, "manifest"));
  if (blank(coordinates)) out.add("/outputs/coordinates", "outputs.coordinates cannot be empty");
  if (blank(manifest)) out.add("/outputs/manifest", "outputs.manifest cannot be empty");
  // Each output names a file the file system can make (no NUL, a file name,
  // components of at most 255 bytes, at most 4,095 in all), the package's
  // derived name included.
  const auto path_shape = [&](std::string_view key, std::string_view field, std::string_view p) {
    if (auto problem = sylo::core::output_file_path_problem(field, p))
      out.add(fmt::format("/outputs/{}", key), std::move(*problem));
  };
  if (!blank(coordinates)) path_shape("coordinates", "outputs.coordinates", coordinates);
  if (!blank(manifest)) path_shape("manifest", "outputs.manifest", manifest);
  if (const JsonValue* given = member(outputs, "md_package"); given && !given->is_null()) {
    const std::string md = text_of(given);
    if (blank(md))
      out.add("/outputs/md_package", "outputs.md_package cannot be empty");
    else
      path_shape("md_package", "outputs.md_package", md);
  } else if (outputs && !blank(manifest) &&
             !sylo::core::output_file_path_problem("", manifest)) {
    path_shape("md_package", "outputs.md_package (derived from outputs.manifest)",
               pack_md_ready_manifest_path(*outputs));
  }
  const std::string format = outputs ? pack_output_format(*outputs) : std::string("pdb");
  // A PDB target too large for the format is written as mmCIF beside it, so
  // that path must not collide with the other outputs either.
  std::vector<std::string> coordinate_paths{coordinates};
  if (pdb_family(format) && !blank(coordinates))
    coordinate_paths.push_back(kelm::structure::structure_mmcif_fallback_path(coordinates));
  auto hits = [&](std::string_view other) {
    for (const auto& c : coordinate_paths)
      if (same_file_path(c, other)) return true;
    return false;
  };
  if (hits(manifest))
    out.add("/outputs/manifest", "outputs.coordinates and outputs.manifest must differ");
  if (auto refused = sylo::core::compressed_output_refusal(coordinates))
    out.add("/outputs/coordinates", std::move(*refused));
  if (!kelm::structure::structure_format_writable(format))
    out.add("/outputs/format", fmt::format("unsupported output format '{}'",
                                           sylo::core::capped_value(format)));
  const std::string md_package = outputs ? pack_md_ready_manifest_path(*outputs) : std::string();
  if (hits(md_package) || same_file_path(md_package, manifest))
    out.add("/outputs/md_package",
            "outputs.md_package must differ from outputs.coordinates and outputs.manifest");

  // 7-8. Box.
  const std::string box_mode = text_of(member(box, "mode"));
  const JsonValue* size = member(box, "size_angstrom");
  const auto density = opt_number_of(member(morph, "target_density_g_cm3"));
  if (box_mode == "padding") {
    const auto padding = opt_number_of(member(box, "padding_angstrom"));
    if (!padding || !(*padding > 0.0))
      out.add("/environment/box/padding_angstrom",
              "padding mode requires positive padding_angstrom");
  } else if (box_mode == "fixed_size") {
    if (!size && !density)
      out.add("/environment/box/size_angstrom",
              "fixed_size mode requires size_angstrom or target_density_g_cm3");
  } else {
    out.add("/environment/box/mode", fmt::format("unsupported box mode '{}'",
                                                 sylo::core::capped_value(box_mode)));
  }
  const std::string shape = text_of(member(box, "shape"));
  if (shape != "cubic" && shape != "orthorhombic")
    out.add("/environment/box/shape", fmt::format("unsupported box shape '{}'",
                                                  sylo::core::capped_value(shape)));

  // 9. Solvent.
  const std::string solvent_mode = text_of(member(solvent, "mode"));
  if (solvent_mode == "explicit") {
    if (auto model = opt_text_of(member(solvent, "model")); !model)
      out.add("/environment/solvent/model", "explicit solvent mode requires solvent.model");
    else if (!one_of(*model, kSolventModels))
      out.add("/environment/solvent/model", fmt::format("unsupported solvent model '{}'",
                                                        sylo::core::capped_value(*model)));
  } else if (solvent_mode != "none") {
    out.add("/environment/solvent/mode",
            fmt::format("unsupported solvent mode '{}'", sylo::core::capped_value(solvent_mode)));
  }

  // 10-16. Ions.
  auto lookup = [&](std::string_view name) -> std::optional<IonSpeciesRecord> {
    if (!catalog) return std::nullopt;
    return pack_ion_registry_lookup(catalog->ions, name);
  };
  const auto cation = opt_text_of(member(ions, "cation"));
  const auto anion = opt_text_of(member(ions, "anion"));
  if (cation) {
    if (auto rec = lookup(*cation); !rec)
      out.add("/environment/ions/cation", fmt::format("unsupported cation '{}'",
                                                      sylo::core::capped_value(*cation)));
    else if (rec->charge_e <= 0)
      out.add("/environment/ions/cation", "cation must have positive charge");
  }
  if (anion) {
    if (auto rec = lookup(*anion); !rec)
      out.add("/environment/ions/anion", fmt::format("unsupported anion '{}'",
                                                     sylo::core::capped_value(*anion)));
    else if (rec->charge_e >= 0)
      out.add("/environment/ions/anion", "anion must have negative charge");
  }
  if (cation && anion && *cation == *anion)
    out.add("/environment/ions/anion", "cation and anion must differ");
  if (auto m = opt_number_of(member(ions, "salt_molar")); m && *m < 0.0)
    out.add("/environment/ions/salt_molar", "salt_molar must be >= 0");
  if (auto m = opt_number_of(member(member(ions, "salt"), "molar")); m && *m < 0.0)
    out.add("/environment/ions/salt/molar", "salt.molar must be >= 0");
  const JsonValue* neutralize = member(ions, "neutralize");
  if (neutralize && neutralize->is_object())
    if (auto with = opt_text_of(member(neutralize, "with")); with && !lookup(*with))
      out.add("/environment/ions/neutralize/with",
              fmt::format("unsupported neutralize.with ion species '{}'",
                          sylo::core::capped_value(*with)));
  if (catalog)
    if (auto salt = pack_resolve_salt(ions_v, *catalog); !salt)
      out.add("/environment/ions/salt", salt.error().to_string());

  // 17-21. Morphology.
  const std::string morph_mode = text_of(member(morph, "mode"));
  if (!one_of(morph_mode, kMorphologies))
    out.add(kUnsupported, "/environment/morphology/mode",
            fmt::format("morphology mode '{}' is not executable; supported: {}",
                        sylo::core::capped_value(morph_mode),
                        fmt::join(kMorphologies, ", ")));
  if (density) {
    const std::string path = "/environment/morphology/target_density_g_cm3";
    if (!(*density > 0.0)) out.add(path, "target_density_g_cm3 must be > 0");
    if (morph_mode == "single_chain_solution")
      out.add(kUnsupported, path, "target_density_g_cm3 is only executable for bulk morphologies");
    if (solvent_mode != "none" && !size)
      out.add(
          kUnsupported, "/environment/solvent/mode",
          "target_density_g_cm3 with explicit solvent currently requires fixed box size_angstrom");
  }
  const bool bulk = morph_mode == "amorphous_bulk" || morph_mode == "backbone_aligned_bulk";
  if (bulk) {
    if (box_mode != "fixed_size")
      out.add("/environment/box/mode", fmt::format("{} requires fixed_size box mode", morph_mode));
    if (!density && !size)
      out.add("/environment/box/size_angstrom",
              fmt::format("{} requires size_angstrom or target_density_g_cm3", morph_mode));
  }
  const bool aligned = morph_mode == "backbone_aligned_bulk";
  const auto axis = opt_text_of(member(morph, "alignment_axis"));
  if (aligned && !axis)
    out.add("/environment/morphology/alignment_axis",
            "backbone_aligned_bulk requires alignment_axis");
  if (axis)
    if (auto a = pack_parse_alignment_axis(*axis); !a) out.list.push_back(a.error());

  // 22-24. Inputs and the instance total (checked so it cannot wrap).
  const bool neutralizing = pack_neutralize_enabled(ions_v);
  std::uint64_t instances = 0;
  bool instances_overflow = false;
  auto add_instances = [&](std::uint64_t n) {
    instances_overflow = instances_overflow || __builtin_add_overflow(instances, n, &instances);
  };
  auto check_artifact = [&](const JsonValue& ref, const std::string& prefix, bool is_solute) {
    if (blank(text_of(member(&ref, "path"))))
      out.add(prefix + ".path",
              is_solute ? "solute.path cannot be empty" : "artifact path cannot be empty");
    const auto kind = opt_text_of(member(&ref, "kind"));
    if (kind && !one_of(*kind, kKinds))
      out.add(prefix + ".kind",
              fmt::format("unsupported {} kind '{}'",
                          is_solute ? "solute" : "component", sylo::core::capped_value(*kind)));
    // Without a manifest or topology, resolution counts the charge from
    // the residue names, or refuses naming the residues it cannot count.
    if (aligned && kind.value_or("") != "polymer_chain")
      out.add(prefix + ".kind", is_solute
                                    ? "backbone_aligned_bulk requires polymer_chain inputs"
                                    : "backbone_aligned_bulk requires polymer_chain components");
  };
  // A hand-off whose documents do not read is reported with its own issue,
  // moved under the component's source when it is one.
  auto check_handoff = [&](const JsonValue& ref, std::string_view prefix,
                           const std::string& charge_path) {
    auto docs = pack_read_build_handoff(ref);
    if (!docs) {
      ErrorDetail d = docs.error();
      if (d.path) {
        std::string& p = *d.path;
        constexpr std::string_view kFrom = "/polymer_build";
        for (auto at = p.find(kFrom); at != std::string::npos;
             at = p.find(kFrom, at + prefix.size()))
          p.replace(at, kFrom.size(), prefix);
      }
      out.list.push_back(std::move(d));
    } else if (neutralizing && !docs->charge_manifest && !docs->topology) {
      out.add(charge_path, "neutralize requires polymer_build charge_manifest or topology");
    }
  };
  if (components) {
    const auto* list = std::get_if<JsonArray>(&components->storage());
    if (!list || list->empty()) out.add("components", "components cannot be empty");
    if (list)
      for (std::size_t i = 0; i < list->size(); ++i) {
        const JsonValue& c = (*list)[i];
        if (blank(text_of(member(&c, "name"))))
          out.add(fmt::format("components[{}].name", i), "component name cannot be empty");
        const auto count = static_cast<std::uint64_t>(int_of(member(&c, "count")));
        if (count == 0)
          out.add(fmt::format("components[{}].count", i), "component count must be >= 1");
        add_instances(count);
        const JsonValue* source = member(&c, "source");
        if (const JsonValue* build = member(source, "polymer_build"))
          check_handoff(*build, fmt::format("/components/{}/source/polymer_build", i),
                        fmt::format("components[{}].source.polymer_build.charge_manifest", i));
        else if (const JsonValue* art = member(source, "artifact"))
          check_artifact(*art, fmt::format("components[{}].source.artifact", i), false);
      }
  }
  if (solute) {
    add_instances(1);
    check_artifact(*solute, "solute", true);
  }
  if (polymer) {
    check_handoff(*polymer, "/polymer_build", "/polymer_build/charge_manifest");
    add_instances(1);
  }
  if (instances_overflow || instances > 2147483647u)
    out.add("components", "total component instances exceed 2147483647");

  // 25. Single chain.
  if (morph_mode == "single_chain_solution" && (instances_overflow || instances != 1))
    out.add("components", "single_chain_solution requires exactly one total component instance");
  return std::move(out.list);
}

}  // namespace kelm::pack::agent
