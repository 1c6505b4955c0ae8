// One membrane build from a validated request: footprints, leaflets,
// inserted components, charges, solvent and ions, box, diagnostics, result
// and files, in that order; the first failure ends it.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelm/cg/contract/build_run.hpp"
#include "kelm/cg/membrane/inserted.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/leaflet_emit.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"
#include "kelm/cg/membrane/protein_footprint.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::cg {

using common::JsonValue;

namespace {

// Compares against the room left below the maximum, because adding first could wrap. With b = 5
// and a one below the maximum, a exceeds max - 5 and the result is the maximum; 2 and 3 give 5.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

const common::JsonArray& array_member(const JsonValue& v, std::string_view key) {
  return cg_json_list(v, key);
}

std::optional<std::string> opt_text(const JsonValue& v, std::string_view key) {
  return cg_json_text(cg_json_member(v, key));
}

// Without an outputs object the defaults stand, so no output path is set from the request.
BuildArtifacts artifacts_of(const JsonValue& request) {
  BuildArtifacts a;
  const JsonValue* o = cg_json_member(request, "outputs");
  if (!o) return a;
  a.coordinates = opt_text(*o, "coordinates");
  a.gro = opt_text(*o, "gro");
  a.pdb = opt_text(*o, "pdb");
  a.cif = opt_text(*o, "cif");
  a.topology = opt_text(*o, "topology");
  a.log = opt_text(*o, "log");
  a.snapshot = opt_text(*o, "snapshot");
  a.manifest = build_text_of(*o, "manifest");
  // Only a JSON boolean replaces the policy's default; a string such as "true" or a number leaves
  // it as it was. The same holds for backup_existing below.
  if (const JsonValue* f = cg_json_member(*o, "overwrite");
      f && std::holds_alternative<bool>(f->storage()))
    a.output_policy.overwrite = std::get<bool>(f->storage());
  if (const JsonValue* f = cg_json_member(*o, "backup_existing");
      f && std::holds_alternative<bool>(f->storage()))
    a.output_policy.backup_existing = std::get<bool>(f->storage());
  return a;
}

// Largest in-plane distance of the atoms from (cx, cy); NaN distances skipped.
float footprint_radius(const structure::StructureData& d, float cx, float cy) {
  // Starting at zero means a structure with no usable atoms gives radius 0. Height plays no part:
  // from centre (10, 10), an atom at (13, 14, 50) is 5 away.
  float r = 0.0f;
  for (const auto& a : d.atoms) {
    const float dx = a.coords[0] - cx, dy = a.coords[1] - cy;
    const float dist = std::sqrt(dx * dx + dy * dy);
    if (!std::isnan(dist) && dist > r) r = dist;
  }
  return r;
}

}  // namespace

// Turns each protein's footprint into a disc, using what the request states and measuring the rest
// from the coordinate file. A stated centre and radius need no file, a stated centre alone has its
// radius measured, and without a centre the file supplies it. The zones keep the order of the
// proteins, and a value that is not an array gives none.
std::expected<std::vector<ExclusionZone>, std::string> resolve_protein_footprints(
    const JsonValue& proteins) {
  std::vector<ExclusionZone> out;
  const auto* arr = std::get_if<common::JsonArray>(&proteins.storage());
  if (!arr) return out;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const JsonValue& comp = (*arr)[i];
    const JsonValue* fv = cg_json_member(comp, "footprint");
    // A protein without a footprint member contributes no disc here, which is not an error.
    if (!fv) continue;
    const ComponentFootprint f = component_footprint_from_value(*fv);
    const auto coordinates = opt_text(comp, "coordinates");
    structure::StructureReadOptions opts;
    opts.format = opt_text(comp, "format");
    float cx = 0, cy = 0, radius = 0;
    if (f.center_angstrom) {
      cx = (*f.center_angstrom)[0];
      cy = (*f.center_angstrom)[1];
      if (f.radius_angstrom) {
        // With both values stated the file is never opened, so coordinates may be absent.
        radius = *f.radius_angstrom;
      } else {
        // One message serves both a missing path and an unreadable file; the reader's own error is
        // not passed on in this branch, unlike in the one below.
        const std::string failed =
            fmt::format("proteins[{}] footprint radius could not be resolved", i);
        if (!coordinates) return std::unexpected(failed);
        auto data = structure::structure_read_file(*coordinates, opts);
        if (!data) return std::unexpected(failed);
        radius = footprint_radius(*data, cx, cy);
      }
    } else {
      // With neither a centre nor a file there is nowhere to put a disc, so the protein is
      // skipped, even if a radius was stated. A stated centre without a radius or file is an error
      // instead.
      if (!coordinates) continue;
      auto data = structure::structure_read_file(*coordinates, opts);
      if (!data) return std::unexpected(structure::fmt_structure_error(data.error()));
      // The inverted infinities let the first usable coordinate set both bounds. If none is found
      // they remain, and their sum is NaN, which the finite check below turns into an error.
      float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
      for (const auto& a : data->atoms)
        for (int k = 0; k < 2; ++k) {
          if (std::isnan(a.coords[k])) continue;
          lo[k] = std::min(lo[k], a.coords[k]);
          hi[k] = std::max(hi[k], a.coords[k]);
        }
      // The centre is the middle of the bounding box, not the mean of the atoms, so a dense side
      // does not pull it over: x values from 10 to 30 give 20 however they are spread.
      cx = (lo[0] + hi[0]) * 0.5f;
      cy = (lo[1] + hi[1]) * 0.5f;
      // A file without usable atoms has no centre; a NaN disc would
      // push every lipid of every leaflet.
      if (!std::isfinite(cx) || !std::isfinite(cy))
        return std::unexpected(
            fmt::format("proteins[{}] footprint center could not be resolved", i));
      // A stated radius wins over the measured one. Atoms at (0, 0) and (6, 8) give centre (3, 4)
      // and a measured radius of 5.
      radius = f.radius_angstrom ? *f.radius_angstrom : footprint_radius(*data, cx, cy);
    }
    // The buffer widens stated and measured radii alike, so a radius of 20 with a buffer of 3
    // keeps out to 23.
    out.push_back({fmt::format("protein:{}:footprint", build_text_of(comp, "name")),
                   {cx, cy},
                   radius + f.buffer_angstrom});
  }
  return out;
}

// The bead list only ever grows at its end, because each molecule records the index of its first
// bead in it; inserting or reordering beads would break those records. The running residue number
// passes through the placing steps in the same order. No output is written until every step before
// the files has succeeded.
std::expected<BuildResult, std::string> cg_build_system(const JsonValue& request,
                                                        BuildClock::time_point start) {
  // Gives the proteins reference an array to bind to when the key is absent, so the steps below
  // need no null check.
  static const JsonValue kEmptyList{common::JsonArray{}};
  const JsonValue* proteins_v = cg_json_member(request, "proteins");
  const JsonValue& proteins = proteins_v ? *proteins_v : kEmptyList;
  const JsonValue* sys = cg_json_member(request, "system");
  const BuildSystem system = sys ? build_system_from_value(*sys) : BuildSystem{};

  BuildResult result;
  result.run_id = opt_text(request, "run_id");
  result.mode = build_text_of(request, "mode");
  // Numbering starts at 1 and is held in 64 bits here; the solvent step narrows it to 32 bits
  // after a range check.
  std::int64_t residue = 1;
  std::vector<PlacedBead> beads;
  std::vector<PlacedMolecule> molecules;
  std::vector<ChargeEntry> entries;
  auto& charge = result.charge;
  auto& summary = result.summary;
  auto& placement = result.placement;

  // 1. Footprints.
  auto footprints = resolve_protein_footprints(proteins);
  if (!footprints) return std::unexpected(footprints.error());
  std::vector<KeepoutDisc> footprint_discs;
  for (const auto& z : *footprints)
    footprint_discs.push_back({z.name, z.center_angstrom, z.radius_angstrom});

  // 2. Leaflets.
  SolventBuildInput solvent_in = solvent_build_input_from_request(request);
  const auto& membranes = array_member(request, "membranes");
  for (std::size_t mi = 0; mi < membranes.size(); ++mi) {
    const JsonValue& membrane = membranes[mi];
    const std::string mname = build_text_of(membrane, "name");
    // Holds one entry per leaflet, in request order, and the entry is empty for a leaflet that
    // emitted no beads.
    std::vector<std::optional<float>> heads;
    for (const auto& leaflet : array_member(membrane, "leaflets")) {
      const std::string lname = build_text_of(leaflet, "name");
      // The leaflet's own keep-outs and the protein boundary beads are joined into one list, which
      // the emitter receives and whose length is reported as exclusion_count.
      std::vector<KeepoutDisc> zones = leaflet_keepout_discs(leaflet, footprint_discs);
      auto bead_zones = protein_boundary_bead_zones(membrane, leaflet, proteins);
      if (!bead_zones) return std::unexpected(bead_zones.error());
      for (const auto& z : *bead_zones)
        zones.push_back({z.name, z.center_angstrom, z.radius_angstrom});
      // The plan fixes which lipids are placed and how many; the emitter and the charge summary
      // below both work from its components, so it has to come first.
      auto plan = build_leaflet_areas(request, membrane, leaflet, proteins);
      if (!plan) return std::unexpected(plan.error());
      auto emitted = build_emit_leaflet(request, membrane, leaflet, proteins, zones,
                                        plan->components, residue);
      if (!emitted) return std::unexpected(emitted.error());
      LeafletPlacementSummary ls;
      ls.membrane = mname;
      ls.leaflet = lname;
      for (const auto& c : plan->components) ls.lipid_count = sat_add(ls.lipid_count, c.count);
      ls.exclusion_count = zones.size();
      ls.area = plan->area;
      ls.metrics = emitted->metrics;
      ls.geometry = emitted->geometry;
      placement.leaflet_metrics.push_back(std::move(ls));

      // The leaflet's outermost bead height bounds its slab for the solvent.
      const bool upper = build_text_of(leaflet, "side") == "upper";
      // Beads at heights 85, 90 and 88 give 90 in an upper leaflet and 85 in any other. The
      // infinite fallback makes the first bead win its comparison.
      std::optional<float> head;
      for (const auto& b : emitted->beads)
        head = upper ? std::max(head.value_or(-INFINITY), b.position_angstrom[2])
                     : std::min(head.value_or(INFINITY), b.position_angstrom[2]);
      heads.push_back(head);
      // Each lipid is one residue and one molecule of its lipid's block.
      for (std::size_t i = 0; i < emitted->beads.size(); ++i) {
        const auto& b = emitted->beads[i];
        // A change of residue number opens a new molecule. Its start is beads.size() + i because
        // the leaflet's beads are not yet appended: with 300 beads present and 12 per lipid,
        // molecules start at 300, 312 and so on. The i == 0 test also protects the look back and
        // ensures that back() has an entry.
        if (i == 0 || b.residue_id != emitted->beads[i - 1].residue_id)
          molecules.push_back({b.residue_name, {}, beads.size() + i, 0});
        ++molecules.back().bead_count;
      }
      // Must follow the loop above, whose start indices rely on the size before this append.
      beads.insert(beads.end(), emitted->beads.begin(), emitted->beads.end());

      for (const auto& c : plan->components) {
        // Keyed by lipid name alone, so the same lipid in several leaflets or membranes adds up to
        // one total.
        summary.lipid_counts[c.lipid] += c.count;
        float s = 0.0f;
        for (const auto& b : c.beads) s += b.charge_e;
        ComponentChargeSummary cs;
        cs.name = fmt::format("membrane:{}:{}:{}", mname, lname, c.lipid);
        cs.count = c.count;
        cs.per_instance_net_charge_e = c.net_charge_e;
        cs.per_instance_bead_charge_sum_e = s;
        // Shows how far the beads' own charges stray from the lipid's net charge: beads summing to
        // -0.75 against a net of -1 give 0.25. The total and the entry for the system sum use the
        // net charge, so 40 lipids at -1 count as -40 whatever the beads say.
        cs.charge_balance_delta_e = s - c.net_charge_e;
        cs.total_charge_e = static_cast<float>(c.count) * c.net_charge_e;
        cs.source = c.charge_source;
        charge.component_charges.push_back(std::move(cs));
        entries.push_back({c.lipid, c.net_charge_e, c.count});
        charge.charge_sources.push_back(c.charge_source);
        // The template label joins the charge sources too; repeats from other leaflets are removed
        // in the charge step.
        charge.charge_sources.push_back(c.template_label);
      }
    }
    // Heights are matched to the solvent input by membrane index, and the bound covers an input
    // that holds fewer membranes than the request. This must happen before the solvent is emitted.
    if (mi < solvent_in.membranes.size())
      solvent_in.membranes[mi].leaflet_head_z = std::move(heads);
  }

  // 3. Inserted proteins, then solutes.
  for (const bool is_solute : {false, true}) {
    for (const auto& comp : array_member(request, is_solute ? "solutes" : "proteins")) {
      auto placed = build_inserted_components(comp, is_solute, system, beads,
                                              placement.inserted_flood, residue);
      if (!placed) return std::unexpected(placed.error());
      const bool places = inserted_component_places_beads(comp, is_solute);
      // Takes beads.size() as the index of the component's first bead, so it must run before the
      // placed beads are appended.
      auto mols = inserted_component_molecules(comp, is_solute, beads.size(), placed->size());
      molecules.insert(molecules.end(), mols.begin(), mols.end());
      beads.insert(beads.end(), placed->begin(), placed->end());
      // A component that places nothing adds no molecules and no charge.
      if (places) count_inserted_molecule_types(comp, summary.inserted_counts);
      // A component that places nothing is still passed on, with a count of 0, so an error in its
      // charge data still ends the build.
      auto ok = build_inserted_charges(comp, places ? build_count_of(comp) : 0,
                                       charge.component_charges, entries, charge.charge_sources);
      if (!ok) return std::unexpected(ok.error());
    }
  }

  // 4. Charge.
  std::sort(charge.charge_sources.begin(), charge.charge_sources.end());
  // unique only drops neighbours that are equal, so the sort above is what makes it remove every
  // repeat.
  charge.charge_sources.erase(
      std::unique(charge.charge_sources.begin(), charge.charge_sources.end()),
      charge.charge_sources.end());
  charge.net_charge_before_neutralization_e = sum_charge_entries(entries);
  // The counts are planned before any solvent exists, because the emitter takes them as input.
  charge.neutralization =
      build_neutralize_counts(solvent_in.ions, charge.net_charge_before_neutralization_e);

  // 5. Solvent and ions.
  if (solvent_in.solvent.enabled) {
    // Marks where solvent and ions begin, so that the loop below leaves lipids and inserted
    // components out of the placed charge.
    const std::size_t first = beads.size();
    if (residue > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(
          "environment.solvent needs more residue numbers than a build can number");
    auto counter = static_cast<std::int32_t>(residue);
    auto emitted = build_emit_solvent(solvent_in, charge.net_charge_before_neutralization_e,
                                      charge.neutralization, beads, counter);
    if (!emitted) return std::unexpected(emitted.error());
    // Carries the number reached by the emitter back into the build's own counter.
    residue = counter;
    summary.solvent_counts = emitted->solvent_counts;
    charge.solvent_charge_e = emitted->solvent_charge_e;
    charge.baseline_ion_charge_e = emitted->baseline_ion_charge_e;
    charge.neutralization_input_charge_e = emitted->neutralization_input_charge_e;
    // The move comes last because the lines above still read from the emitted record.
    placement.solvent = std::move(*emitted);
    // Sums the bead charges of solvent and ions only. With components at -43 and placed beads at
    // +43 the residual is 0. If the component charge is unknown, the residual is cleared instead
    // of reporting the solvent's share as the whole.
    float placed_charge = 0.0f;
    for (std::size_t i = first; i < beads.size(); ++i) {
      placed_charge += beads[i].charge_e;
      const auto& b = beads[i];
      // Here the beads are already in the list, so i itself is the molecule's first index, without
      // the offset the leaflet loop needs.
      if (i == first || b.residue_id != beads[i - 1].residue_id) {
        using Kind = MoleculeBlockSource::Kind;
        const auto tmpl = builtin_molecule_template(b.residue_name);
        // A built-in template counts only if its own residue name equals the bead's, so a name
        // that merely leads to a template does not take this branch. Ions are tried next, and
        // whatever is left is marked FirstCopy.
        const Kind kind = tmpl && tmpl->residue_name == b.residue_name ? Kind::Template
                          : resolve_ion_species(b.residue_name)        ? Kind::Ion
                                                                       : Kind::FirstCopy;
        molecules.push_back({b.residue_name, {kind, {}}, i, 0});
      }
      ++molecules.back().bead_count;
    }
    // The residual is the built system's charge: what the components
    // carry plus every solvent and ion bead placed, all zones.
    if (charge.net_charge_before_neutralization_e)
      charge.neutralization.residual_charge_e =
          *charge.net_charge_before_neutralization_e + placed_charge;
    else
      charge.neutralization.residual_charge_e.reset();
  } else {
    // With solvent disabled this step places no ions, so the residual is the components' charge
    // even when neutralization counts were planned.
    charge.neutralization.residual_charge_e = charge.net_charge_before_neutralization_e;
  }

  // 6. Counts and box.
  summary.membrane_count = membranes.size();
  for (const auto& m : membranes) summary.leaflet_count += array_member(m, "leaflets").size();
  // Taken after all placing, so it covers lipids, inserted components, solvent and ions.
  summary.bead_count = beads.size();
  for (const auto& p : array_member(request, "proteins"))
    summary.protein_count = sat_add(summary.protein_count, build_count_of(p));
  for (const auto& s : array_member(request, "solutes"))
    summary.solute_count = sat_add(summary.solute_count, build_count_of(s));
  auto box = build_box_vectors(system);
  if (!box) return std::unexpected(box.error());
  result.box_meta = *box;

  // 7. Diagnostics.
  placement.diagnostics = build_placement_diagnostics(system, beads);

  // 8. Result.
  placement.algorithm =
      system.placement.mode == "seeded" && system.placement.candidate_source == "random"
          ? "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation"
          : "rectangular_grid_pair_edge_exclusion_relaxation";
  // These are reported beside the algorithm name because that name tells only part: the random one
  // is chosen when the mode is seeded and the source is random, so a seeded mode with another
  // source still reports the rectangular grid.
  placement.mode = system.placement.mode;
  placement.candidate_source = system.placement.candidate_source;
  placement.random_seed = system.placement.random_seed;
  result.artifacts = artifacts_of(request);
  // A result number that is not finite ends the build before any file.
  for (const auto& [field, value] :
       {std::pair<const char*, std::optional<float>>{"net_charge_before_neutralization_e",
                                                     charge.net_charge_before_neutralization_e},
        {"residual_charge_e", charge.neutralization.residual_charge_e}})
    if (value && !std::isfinite(*value))
      return std::unexpected(fmt::format("build result field {} is not a finite number", field));
  // Set before the writers run, because they are handed this result; the time therefore leaves out
  // writing the files.
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(BuildClock::now() - start).count());

  // 9. Files.
  if (auto ok = build_write_outputs(request, result, beads, molecules); !ok)
    return std::unexpected(ok.error());
  // The manifest comes last, so it is attempted only once the other outputs have succeeded.
  if (auto ok = build_write_manifest(result); !ok) return std::unexpected(ok.error());
  return result;
}

}  // namespace kelm::cg
