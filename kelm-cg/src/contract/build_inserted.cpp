// Inserted proteins and solutes of a membrane build: their beads, copies,
// molecule types and checked charges.

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kelm/cg/contract/build_run.hpp"
#include "kelm/cg/contract/molecule_definition.hpp"
#include "kelm/cg/membrane/inserted.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/topology/gromacs_top.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/dispatch.hpp"

namespace kelm::cg {

using common::JsonValue;

// A missing key and a value that is not text both come back as the empty string, so callers cannot
// tell them apart. Where that difference matters, the code calls cg_json_member or cg_json_text
// directly.
std::string build_text_of(const JsonValue& c, std::string_view key) {
  return cg_json_text(cg_json_member(c, key)).value_or("");
}

// A component without a count stands for one copy. A count held as any type other than an unsigned
// 64-bit integer, such as a string, also falls through to 1 instead of raising an error. An
// explicit 0 is kept, so callers have to cope with zero copies.
std::uint64_t build_count_of(const JsonValue& c) {
  const JsonValue* v = cg_json_member(c, "count");
  if (v)
    if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return 1;
}

namespace {

// Entries that are not strings are dropped without an error, so the result can be shorter than the
// JSON array and its indexes need not match. Length checks on the result therefore count only the
// strings.
std::vector<std::string> texts_of(const JsonValue& c, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : cg_json_list(c, key))
    if (v.is_string()) out.push_back(std::get<std::string>(v.storage()));
  return out;
}

// Reads the component's own bead list. Placement and the charge sum both go through this function,
// so the charges written on the beads and the charge reported for the component come from the same
// parsing.
std::vector<BuildBeadTemplate> explicit_beads(const JsonValue& c) {
  std::vector<BuildBeadTemplate> out;
  for (const auto& b : cg_json_list(c, "beads")) {
    BuildBeadTemplate t;
    t.name = build_text_of(b, "name");
    if (const JsonValue* o = cg_json_member(b, "offset_angstrom"); o && o->is_array()) {
      const auto& a = std::get<common::JsonArray>(o->storage());
      // Short arrays are accepted: [1.5, 2] sets x and y and leaves z at its default, while
      // entries past the third are ignored. An entry that does not read as a number counts as 0.
      for (std::size_t k = 0; k < 3 && k < a.size(); ++k)
        t.offset_angstrom[k] = cg_json_f32(&a[k]).value_or(0.0f);
    }
    t.charge_e = cg_json_f32(cg_json_member(b, "charge_e")).value_or(0.0f);
    out.push_back(std::move(t));
  }
  return out;
}

std::string charge_text(float f) { return common::format_f32_shortest(f); }

// Charges print without a trailing ".0" in messages.
std::string message_charge(float f) {
  std::string s = charge_text(f);
  // The size test keeps at least one character in front of the suffix. For example, "-1.0" becomes
  // "-1", while "0.5" is left as it is.
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

bool mismatch(std::optional<float> given, float derived) {
  return given && std::abs(*given - derived) > 1e-4f;
}

// Converts a library entry to the bead form used for explicit and definition beads, so that
// place_template_component can serve all of these sources.
std::vector<BuildBeadTemplate> library_beads(const LibraryEntry& e) {
  std::vector<BuildBeadTemplate> out;
  for (const auto& b : e.beads) out.push_back({std::string(b.name), {b.x, b.y, b.z}, b.charge_e});
  return out;
}

InsertedWording wording(bool is_solute) {
  return is_solute ? InsertedWording::Flood : InsertedWording::Protein;
}

// Folds one component's placement result into running totals shared by all components placed with
// the same summary. Call it once per successful placement, because a second call would count the
// same beads' centres again.
void add_counters(InsertedFloodPlacementSummary& s, const InsertedPlacementResult& r) {
  auto& d = s.density;
  d.target_count += r.target_count;
  d.placed_count += r.centres.size();
  d.initial_candidate_count += r.initial_candidate_count;
  d.final_candidate_count += r.final_candidate_count;
  s.candidate_count += r.final_candidate_count;
  s.grid_squeeze_pass_count += r.grid_squeeze_pass_count;
  s.squeezed_candidate_count += r.squeezed_candidate_count;
  s.kick_attempt_count += r.kick_attempt_count;
  s.kicked_inserted_count += r.kicked_inserted_count;
  // Keeps the smallest spacing seen so far. A component that reports no spacing leaves the earlier
  // minimum alone, and the value stays unset until some component reports one.
  if (r.min_spacing_angstrom)
    s.min_spacing_angstrom = s.min_spacing_angstrom
                                 ? std::min(*s.min_spacing_angstrom, *r.min_spacing_angstrom)
                                 : *r.min_spacing_angstrom;
  // Both ratios are recomputed from the accumulated totals, so this must follow the additions
  // above. With targets of 10 and 30 and final candidates of 20 and 40, the ratio is 60/40 = 1.5,
  // not the mean of the two separate ratios. A zero denominator leaves the ratio unset instead of
  // dividing by it.
  d.candidate_to_target_ratio =
      d.target_count == 0 ? std::nullopt
                          : std::optional<float>(static_cast<float>(d.final_candidate_count) /
                                                 static_cast<float>(d.target_count));
  d.placement_fill_fraction =
      d.final_candidate_count == 0
          ? std::nullopt
          : std::optional<float>(static_cast<float>(d.placed_count) /
                                 static_cast<float>(d.final_candidate_count));
  d.grid_squeeze_required = s.grid_squeeze_pass_count > 0;
}

// Residue numbers are 32-bit: refuse a component before expanding it.
std::expected<void, std::string> check_numbering(const std::string& name, std::uint64_t copies,
                                                 std::uint64_t residues_per_copy,
                                                 std::int64_t residue) {
  // The product of two 64-bit counts can exceed 64 bits and wrap to a small number that would pass
  // the test, so it is formed in 128 bits.
  const unsigned __int128 need = static_cast<unsigned __int128>(copies) * residues_per_copy;
  // The next free number is itself usable, hence the + 1. With residue at 2147483000 there is room
  // for 648 numbers: 324 copies of two residues fit exactly, and 325 copies are refused.
  const std::int64_t room =
      static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) - residue + 1;
  // Once the counter has passed the 32-bit limit, room is zero or negative. It is clamped before
  // the unsigned cast, since a negative value would turn into a huge one and let everything
  // through.
  if (need > static_cast<unsigned __int128>(std::max<std::int64_t>(room, 0)))
    return std::unexpected(fmt::format(
        "inserted component {} needs {} copies, more than a build can number", name, copies));
  return {};
}

// Places copies of a bead template in which each copy is a single residue. The residue counter
// belongs to the caller and moves on by one for each copy placed, so numbering continues across
// components. The new beads are returned and are not added to placed.
std::expected<std::vector<PlacedBead>, std::string> place_template_component(
    const JsonValue& component, const std::string& residue_name,
    const std::vector<BuildBeadTemplate>& beads, bool is_solute, const BuildSystem& system,
    std::span<const PlacedBead> placed, InsertedFloodPlacementSummary& summary,
    std::int64_t& residue) {
  const std::string name = build_text_of(component, "name");
  // This runs before any placement work, so an excessive count fails early and the narrowing cast
  // of the residue number further down stays in range for up to that many copies.
  if (auto ok = check_numbering(name, build_count_of(component), 1, residue); !ok)
    return std::unexpected(ok.error());
  const JsonValue* pv = cg_json_member(component, "placement");
  const InsertedPlacement pl = pv ? inserted_placement_from_value(*pv) : InsertedPlacement{};
  // The rotation requested in the component's placement is the same for every copy, so it is
  // applied once here. The placement search receives these rotated offsets, and the per-copy
  // orientation is added later on top of them.
  std::vector<Vec3f> offsets;
  offsets.reserve(beads.size());
  for (const auto& b : beads)
    offsets.push_back(rotate_by_euler_degrees(b.offset_angstrom, pl.rotate_degrees_xyz));
  auto where = place_inserted_component(component, system, placed, offsets, wording(is_solute));
  if (!where) return std::unexpected(where.error());
  add_counters(summary, *where);
  // Solute beads carry 0 and all other inserted beads carry 2. place_structure_component uses the
  // same pair, and the two functions must stay in step.
  const float flag = is_solute ? 0.0f : 2.0f;
  std::vector<PlacedBead> out;
  out.reserve(where->centres.size() * beads.size());
  for (std::size_t k = 0; k < where->centres.size(); ++k) {
    const Vec3f& c = where->centres[k];
    const auto id = static_cast<std::int32_t>(residue++);
    // The orientation depends on the copy index k as well as on the placement settings and the
    // component. Changing the order in which centres are visited would therefore pair centres with
    // different orientations.
    const Vec3f angles = inserted_seeded_orientation(system.placement, component, k);
    for (std::size_t i = 0; i < beads.size(); ++i) {
      const Vec3f r = rotate_by_euler_degrees(offsets[i], angles);
      out.push_back({residue_name,
                     beads[i].name,
                     id,
                     beads[i].charge_e,
                     {r[0] + c[0], r[1] + c[1], r[2] + c[2]},
                     flag});
    }
  }
  return out;
}

// Places copies of a molecule read from a coordinate file. Unlike the template path, one copy may
// span several residues, so the file has to be read and its residues counted before the numbering
// check can be made.
std::expected<std::vector<PlacedBead>, std::string> place_structure_component(
    const JsonValue& component, bool is_solute, const BuildSystem& system,
    std::span<const PlacedBead> placed, InsertedFloodPlacementSummary& summary,
    std::int64_t& residue) {
  const std::string name = build_text_of(component, "name");
  structure::StructureReadOptions opts;
  opts.format = cg_json_text(cg_json_member(component, "format"));
  auto data = structure::structure_read_file(build_text_of(component, "coordinates"), opts);
  if (!data) return std::unexpected(structure::fmt_structure_error(data.error()));
  const auto& atoms = data->atoms;
  // An empty structure is refused here, which also keeps the division by the atom count below from
  // dividing by zero.
  if (atoms.empty())
    return std::unexpected(
        fmt::format("inserted component {} coordinate file contains no atoms", name));
  const JsonValue* pv = cg_json_member(component, "placement");
  const InsertedPlacement pl = pv ? inserted_placement_from_value(*pv) : InsertedPlacement{};
  // With "none" the centre stays at the origin, so the file's own coordinates act as offsets from
  // each placed centre. With "cog" it is the unweighted mean: atoms at x = 1, 2 and 6 have centre
  // 3 and offsets -2, -1 and 3.
  Vec3f centre{0, 0, 0};
  if (pl.center_method == "cog") {
    for (const auto& a : atoms)
      for (int k = 0; k < 3; ++k) centre[k] += a.coords[k];
    const float inv = static_cast<float>(atoms.size());
    for (auto& x : centre) x /= inv;
  } else if (pl.center_method != "none") {
    return std::unexpected(
        fmt::format("inserted component {} placement center_method must be cog or none, got {}",
                    name, pl.center_method));
  }
  // Distinct residues in order of first appearance.
  std::vector<std::pair<std::int32_t, std::string>> residues;
  // Maps each atom to the position of its residue in residues. Atoms numbered 5, 5 and 6 with
  // matching names give 0, 0, 1. The key is number plus name, so atoms that share both belong to
  // one residue even when they are not adjacent in the file.
  std::vector<std::size_t> residue_of(atoms.size());
  {
    std::map<std::pair<std::int32_t, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      auto key = std::make_pair(atoms[i].resid, atoms[i].resname);
      // emplace does nothing when the key already exists and returns the old entry, so
      // residues.size() is used as an index only for a residue seen for the first time.
      auto [it, fresh] = index.emplace(key, residues.size());
      if (fresh) residues.push_back(key);
      residue_of[i] = it->second;
    }
  }
  if (auto ok = check_numbering(name, build_count_of(component), residues.size(), residue); !ok)
    return std::unexpected(ok.error());
  std::vector<Vec3f> offsets;
  offsets.reserve(atoms.size());
  for (const auto& a : atoms)
    offsets.push_back(rotate_by_euler_degrees(
        {a.coords[0] - centre[0], a.coords[1] - centre[1], a.coords[2] - centre[2]},
        pl.rotate_degrees_xyz));
  auto where = place_inserted_component(component, system, placed, offsets, wording(is_solute));
  if (!where) return std::unexpected(where.error());
  add_counters(summary, *where);
  const float flag = is_solute ? 0.0f : 2.0f;
  std::vector<PlacedBead> out;
  out.reserve(where->centres.size() * atoms.size());
  std::vector<std::int32_t> ids(residues.size());
  for (std::size_t k = 0; k < where->centres.size(); ++k) {
    // Every copy takes a fresh run of numbers, one per distinct residue, and the numbers in the
    // file are not kept. With two residues and the counter at 10, the first copy gets 10 and 11
    // and the second gets 12 and 13.
    for (auto& id : ids) id = static_cast<std::int32_t>(residue++);
    const Vec3f& c = where->centres[k];
    const Vec3f angles = inserted_seeded_orientation(system.placement, component, k);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const Vec3f r = rotate_by_euler_degrees(offsets[i], angles);
      out.push_back({atoms[i].resname,
                     atoms[i].name,
                     ids[residue_of[i]],
                     atoms[i].charge,
                     {r[0] + c[0], r[1] + c[1], r[2] + c[2]},
                     flag});
    }
  }
  return out;
}

// Either the single path or the list of paths is enough. The charge and molecule functions both
// test this first, so a topology takes precedence over the other sources in both.
bool has_topology(const JsonValue& c) {
  return cg_json_member(c, "charge_topology") || !cg_json_list(c, "charge_topologies").empty();
}

}  // namespace

// One unknown charge makes the whole sum unknown, so that a partial total is never taken for the
// real one. This holds even for an entry with a count of 0. An empty span sums to 0.
std::optional<float> sum_charge_entries(std::span<const ChargeEntry> entries) {
  float sum = 0.0f;
  for (const auto& e : entries) {
    if (!e.charge_e) return std::nullopt;
    sum += static_cast<float>(e.count) * *e.charge_e;
  }
  return sum;
}

// The explicit list wins, then the single charge_molecule_type, then the component's name. The
// result therefore holds at least one entry, which inserted_component_molecules relies on when it
// calls front().
std::vector<std::string> inserted_molecule_types(const JsonValue& component) {
  auto types = texts_of(component, "molecule_types");
  if (!types.empty()) return types;
  if (auto t = cg_json_text(cg_json_member(component, "charge_molecule_type"))) return {*t};
  return {build_text_of(component, "name")};
}

// Returns paths that line up by index with the n molecule types, or an empty list when no topology
// is named. A list must have exactly n text entries, while a single charge_topology is repeated so
// that every type is looked up in the same file.
std::expected<std::vector<std::string>, std::string> inserted_charge_topologies(
    const JsonValue& component, std::size_t n) {
  auto list = texts_of(component, "charge_topologies");
  if (!list.empty()) {
    if (list.size() != n)
      return std::unexpected(fmt::format(
          "inserted component {} charge_topologies length must match molecule_types length",
          build_text_of(component, "name")));
    return list;
  }
  if (auto t = cg_json_text(cg_json_member(component, "charge_topology")))
    return std::vector<std::string>(n, *t);
  return std::vector<std::string>{};
}

// Tells whether build_inserted_components has a bead source for this component. The two must agree
// on the sources, including the rule that a bare name is looked up only for solutes. A protein
// known only by name places no beads.
bool inserted_component_places_beads(const JsonValue& c, bool is_solute) {
  if (cg_json_member(c, "coordinates") || cg_json_member(c, "definition") ||
      !cg_json_list(c, "beads").empty())
    return true;
  if (!is_solute) return false;
  const std::string name = build_text_of(c, "name");
  return library_entry_lookup(name) || builtin_molecule_template(name);
}

// Sources are tried in a fixed order: coordinate file, definition, explicit beads, then, for
// solutes, the library and the built-in templates. The first match decides, so a component with
// both coordinates and beads is built from the file.
std::expected<std::vector<PlacedBead>, std::string> build_inserted_components(
    const JsonValue& component, bool is_solute, const BuildSystem& system,
    std::span<const PlacedBead> placed, InsertedFloodPlacementSummary& summary,
    std::int64_t& residue) {
  const std::string name = build_text_of(component, "name");
  if (cg_json_member(component, "coordinates"))
    return place_structure_component(component, is_solute, system, placed, summary, residue);
  if (auto path = cg_json_text(cg_json_member(component, "definition"))) {
    auto def = load_molecule_definition(*path);
    if (!def) return std::unexpected(def.error());
    std::vector<BuildBeadTemplate> beads;
    for (const auto& b : def->beads) beads.push_back({b.name, b.offset_angstrom, b.charge_e});
    // The definition's own name, when it has one, becomes the residue name of the beads. Messages
    // about the component still use the name in the request.
    return place_template_component(component, def->name.value_or(name), beads, is_solute, system,
                                    placed, summary, residue);
  }
  if (!cg_json_list(component, "beads").empty())
    return place_template_component(component, name, explicit_beads(component), is_solute, system,
                                    placed, summary, residue);
  if (is_solute) {
    if (const LibraryEntry* e = library_entry_lookup(name))
      return place_template_component(component, std::string(e->name), library_beads(*e), is_solute,
                                      system, placed, summary, residue);
    if (auto t = builtin_molecule_template(name))
      return place_template_component(component, t->residue_name, t->beads, is_solute, system,
                                      placed, summary, residue);
  }
  // Having nothing to place is not an error: the caller gets an empty list, and both the residue
  // counter and the summary are left unchanged.
  return std::vector<PlacedBead>{};
}

// Each copy contributes one molecule of every type it lists. Three copies with types A and B add 3
// to both, and a type listed twice is counted twice.
void count_inserted_molecule_types(const JsonValue& component, CountMap& counts) {
  const std::uint64_t n = build_count_of(component);
  for (const auto& t : inserted_molecule_types(component)) counts[t] += n;
}

// Derives the charge of one copy from the best source present and checks it against net_charge_e
// where both are known. The three output vectors are appended to only after every error return, so
// a failed component leaves no partial record in them.
std::expected<void, std::string> build_inserted_charges(
    const JsonValue& component, std::uint64_t copies, std::vector<ComponentChargeSummary>& charges,
    std::vector<ChargeEntry>& entries, std::vector<std::string>& sources) {
  const std::string name = build_text_of(component, "name");
  const std::optional<float> given = cg_json_f32(cg_json_member(component, "net_charge_e"));
  std::optional<float> charge;
  std::optional<std::string> label;
  // This dereferences the given charge, so it may be called only after mismatch has returned true,
  // which implies that a charge was given.
  auto mismatch_text = [&](std::string_view what, float derived) {
    return fmt::format("inserted component {} net_charge_e ({}) does not match {} ({})", name,
                       message_charge(*given), what, message_charge(derived));
  };
  if (has_topology(component)) {
    const auto types = inserted_molecule_types(component);
    auto paths = inserted_charge_topologies(component, types.size());
    if (!paths) return std::unexpected(paths.error());
    float sum = 0.0f;
    std::string joined;
    for (std::size_t i = 0; i < types.size() && i < paths->size(); ++i) {
      auto q = gromacs_topology_net_charge((*paths)[i], types[i]);
      if (!q) return std::unexpected(q.error());
      // The molecule types together make up one copy, so their charges add: types of +2 and -1
      // give +1 per copy. The label joins their sources with '+' in the same order.
      sum += q->net_charge;
      if (!joined.empty()) joined += '+';
      joined += q->source;
    }
    if (mismatch(given, sum))
      return std::unexpected(mismatch_text("charge_topology-derived charge", sum));
    charge = sum;
    label = joined;
  } else if (auto path = cg_json_text(cg_json_member(component, "definition"))) {
    auto def = load_molecule_definition(*path);
    if (!def) return std::unexpected(def.error());
    // The given charge is handed to definition_charge instead of being compared here, so any
    // disagreement has to come back as that call's error.
    auto q = definition_charge(name, *path, *def, given);
    if (!q) return std::unexpected(q.error());
    charge = q->charge_e;
    label = q->source;
  } else if (!cg_json_list(component, "beads").empty()) {
    float sum = 0.0f;
    for (const auto& b : explicit_beads(component)) sum += b.charge_e;
    if (mismatch(given, sum))
      return std::unexpected(mismatch_text("explicit bead charge sum", sum));
    charge = sum;
    label = "inserted_component.beads.charge_e";
  } else if (const LibraryEntry* e = library_entry_lookup(name)) {
    float sum = 0.0f;
    for (const auto& b : e->beads) sum += b.charge_e;
    if (mismatch(given, sum))
      return std::unexpected(mismatch_text("solute-template-derived charge", sum));
    charge = sum;
    label = fmt::format("solute_template:{}", e->library_key);
  } else if (auto t = builtin_molecule_template(name)) {
    auto q = solvent_library_component_charge(component, *t);
    if (!q) return std::unexpected(q.error());
    charge = q->charge_e;
    label = q->source;
  } else {
    // No source can confirm the charge here, so the given value is taken as it is and may be
    // absent. The label is then the component's charge_source, or the default below when that is
    // missing too.
    charge = given;
    label = cg_json_text(cg_json_member(component, "charge_source"));
  }
  const std::string source = label.value_or("inserted_component.net_charge_e");
  ComponentChargeSummary s;
  s.name = name;
  s.count = copies;
  s.per_instance_net_charge_e = charge;
  if (charge) s.total_charge_e = static_cast<float>(copies) * *charge;
  s.source = source;
  charges.push_back(std::move(s));
  // The entry is added even when the charge is unknown. sum_charge_entries then returns nothing
  // for a span holding it, instead of treating the component as neutral.
  entries.push_back({name, charge, copies});
  if (charge) sources.push_back(source);
  return {};
}

// Describes the placed beads as molecules for the topology. The beads of this component must be
// contiguous from first_bead and ordered copy by copy, as the two placement functions emit them.
std::vector<PlacedMolecule> inserted_component_molecules(const JsonValue& component, bool is_solute,
                                                         std::size_t first_bead,
                                                         std::size_t bead_total) {
  std::vector<PlacedMolecule> out;
  if (bead_total == 0 || !inserted_component_places_beads(component, is_solute)) return out;
  const std::uint64_t copies = build_count_of(component);
  // The test on copies avoids a division by zero; with 0 copies the loop at the end adds nothing
  // anyway. Twelve beads in 3 copies starting at bead 100 give molecules that start at 100, 104
  // and 108.
  const std::size_t per_copy = copies ? bead_total / copies : bead_total;
  using Kind = MoleculeBlockSource::Kind;
  const std::string name = build_text_of(component, "name");
  std::vector<std::pair<std::string, MoleculeBlockSource>> types;
  if (has_topology(component)) {
    const auto t = inserted_molecule_types(component);
    auto paths = inserted_charge_topologies(component, t.size());
    // A list of the wrong length gives empty paths here, because this function has no way to
    // return an error. build_inserted_charges reports that same condition as an error.
    for (std::size_t i = 0; i < t.size(); ++i)
      types.push_back(
          {t[i], {Kind::Topology, paths && i < paths->size() ? (*paths)[i] : std::string()}});
  } else if (auto path = cg_json_text(cg_json_member(component, "definition"))) {
    types.push_back({name, {Kind::Definition, *path}});
  } else if (cg_json_member(component, "coordinates") ||
             !cg_json_list(component, "beads").empty()) {
    // Without a topology or definition, the whole copy is one molecule type whose block is written
    // from the placed beads, so only the first type name is used.
    types.push_back({inserted_molecule_types(component).front(), {Kind::FirstCopy, {}}});
  } else if (const LibraryEntry* e = library_entry_lookup(name)) {
    types.push_back({std::string(e->name), {Kind::Library, {}}});
  } else if (auto t = builtin_molecule_template(name)) {
    types.push_back({t->residue_name, {Kind::Template, {}}});
  }
  // The order is copy by copy, with all types of a copy together. The first type owns all beads of
  // the copy and the others get 0, so the bead counts still add up to the beads placed.
  for (std::uint64_t k = 0; k < copies; ++k)
    for (std::size_t i = 0; i < types.size(); ++i)
      out.push_back(
          {types[i].first, types[i].second, first_bead + k * per_copy, i == 0 ? per_copy : 0});
  return out;
}

}  // namespace kelm::cg
