// Files of a membrane build: coordinates, a self-contained topology whose
// [ molecules ] describe the coordinates, a log, a snapshot and the manifest.

#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "kelm/cg/base/envelope.hpp"
#include "kelm/cg/contract/build_run.hpp"
#include "kelm/cg/contract/molecule_definition.hpp"
#include "kelm/cg/fit/molecule_types.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/molecule_itp.hpp"
#include "kelm/cg/topology/gromacs_top.hpp"
#include "kelm/common/json.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// The path is prepared under the overwrite and backup policy first, and a refusal there returns
// before anything is written. Log, snapshot and manifest all go through here.
std::expected<void, std::string> store_text(const std::string& path, std::string_view text,
                                            const BuildOutputPolicy& p) {
  if (auto ok = build_prepare_output_path(path, p.overwrite, p.backup_existing); !ok) return ok;
  auto written = structure::write_file_atomic(path, text);
  if (!written) return std::unexpected(structure::fmt_structure_error(written.error()));
  return {};
}

// ---- log value rendering ----

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shortest digits of a 32-bit real; exponent form at 1e16 and above and
// below 1e-4 (not 0), else plain with a decimal point.
std::string real_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // The formatter may answer in plain or exponent form, depending on the value. The code below
  // splits either form into digits and an exponent, then lays them out by its own rules, so the
  // log does not depend on where the formatter switches.
  const std::string shortest = fmt::format("{}", f);
  // Digits and decimal exponent of the shortest text.
  std::string digits;
  int exp10 = 0;
  bool neg = false, seen_point = false;
  int frac = 0;
  std::size_t i = 0;
  if (shortest[0] == '-') neg = true, i = 1;
  for (; i < shortest.size() && shortest[i] != 'e'; ++i) {
    if (shortest[i] == '.') {
      seen_point = true;
      continue;
    }
    digits += shortest[i];
    if (seen_point) ++frac;
  }
  // The index stops at 'e' when there is one, and the signed exponent follows it. For "1.5e+20"
  // the digits are 15 with one fractional place, so the exponent becomes 20 - 1 = 19.
  if (i < shortest.size()) exp10 = std::atoi(shortest.c_str() + i + 1);
  exp10 -= frac;  // value = digits × 10^exp10
  // Leading zeros carry no value: "0.47" yields the digits 047, which become 47. Digits that are
  // all zero mean the value is zero, and this returns before the small-value test below would put
  // it in exponent form. The sign of negative zero is kept.
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return neg ? "-0.0" : "0.0";
  digits = digits.substr(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back(), ++exp10;
  // For 1250 the digits shrink to 125 with exponent 1, so point is 4. For 0.05 the digit is 5 with
  // exponent -2, so point is -1. The choice between the plain layouts below rests on this number.
  const int point = static_cast<int>(digits.size()) + exp10;  // digits before the decimal point
  const float a = std::fabs(f);
  std::string out = neg ? "-" : "";
  if (a >= 1e16f || a < 1e-4f) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    // In exponent form one digit stands before the point, so the exponent is point - 1. For
    // 1.5e20, point is 21 and the result is "1.5e20".
    return out + fmt::format("e{}", point - 1);
  }
  // The value is below 1, so -point zeros go between the decimal point and the digits. With point
  // -1 and digit 5 this gives "0.05", and with point 0 and digits 47 it gives "0.47".
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // The digits end at or before the decimal point, so zeros fill the gap and ".0" marks the value
  // as a real. Digits 125 with point 4 become "1250.0".
  if (point >= static_cast<int>(digits.size()))
    return out + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

// Writes an explicit None for a missing value, so that in the log an unknown charge differs from a
// charge of zero, which reads Some(0.0).
std::string opt_real(const std::optional<float>& f) {
  return f ? "Some(" + real_text(*f) + ")" : "None";
}
std::string opt_str(const std::optional<std::string>& s) {
  return s ? "Some(" + quote_text(*s) + ")" : "None";
}
std::string bool_text(bool b) { return b ? "true" : "false"; }
// Keys are quoted and escaped, so a name containing a comma or a colon cannot be confused with the
// separators. An empty map gives "{}".
std::string map_text(const CountMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += quote_text(k) + ": " + std::to_string(v);
  }
  return out + "}";
}
// The callable turns one item into text, which lets the same function serve reals, booleans and
// quoted strings. An empty list gives "[]".
template <typename T, typename F>
std::string list_text(const T& items, F f) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    out += f(x);
  }
  return out + "]";
}

// ---- topology blocks ----

struct BlockAtom {
  std::string type;
  std::uint64_t resnr = 1;
  std::string residue, atom;
  std::uint64_t cgnr = 0;
  float charge = 0.0f;
};

// Writes a molecule read from a topology file directly into the output, so that the result needs
// no include. The name is passed through cg_moleculetype_name, as build_topology_text does for [
// molecules ]; the two have to match for the block to be found.
std::string inline_block(const MoleculeTopology& t) {
  const std::string m = cg_moleculetype_name(t.name);
  std::string out = fmt::format("[ moleculetype ]\n; name  nrexcl\n{:<16} 1\n\n", m);
  out += "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge";
  // Rows start with a newline instead of ending with one. That is why the section headings below
  // open with two newlines and the return adds the last one; changing one of these means changing
  // the others.
  for (const auto& a : t.atoms)
    out += fmt::format("\n{:>5} {:<6} {:>5} {:<8} {:<6} {:>5} {:>8.3f}", a.nr,
                       cg_moleculetype_name(a.atom_type), a.residue_nr,
                       cg_moleculetype_name(a.residue_name), cg_moleculetype_name(a.atom_name),
                       a.charge_group, a.charge);
  // Sections without terms are left out entirely, heading included, and the same goes for angles
  // and dihedrals.
  if (!t.bonds.empty()) {
    out += "\n\n[ bonds ]\n; i  j  funct  length(nm)  force";
    for (const auto& b : t.bonds)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>10.5f} {:>10.3f}", b.ai, b.aj, b.function,
                         b.length.value_or(0.47f), b.force.value_or(1250.0f));
  }
  if (!t.angles.empty()) {
    out += "\n\n[ angles ]\n; i  j  k  funct  angle(deg)  force";
    for (const auto& a : t.angles)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>5} {:>10.3f} {:>10.3f}", a.ai, a.aj, a.ak,
                         a.function, a.value.value_or(180.0f), a.force.value_or(25.0f));
  }
  if (!t.dihedrals.empty()) {
    out += "\n\n[ dihedrals ]\n; i  j  k  l  funct  phase(deg)  force  mult";
    for (const auto& d : t.dihedrals)
      out += fmt::format("\n{:>5} {:>5} {:>5} {:>5} {:>5} {:>10.3f} {:>10.3f} {:>5}", d.ai, d.aj,
                         d.ak, d.al, d.function, d.phase.value_or(0.0f), d.force.value_or(0.0f),
                         d.multiplicity.value_or(1));
  }
  return out + "\n";
}

// A block of the first copy's beads; ion atoms keep their placed name so
// the coordinates and the topology agree.
std::string first_copy_block(const std::string& type, std::span<const PlacedBead> beads,
                             bool keep_atom_names) {
  // Without the need to keep names, the shared molecule writer does the work, with empty bond,
  // angle and dihedral lists because placed beads carry only names and charges. The result
  // describes separate beads, whatever the molecule looks like.
  if (!keep_atom_names) {
    std::vector<ItpAtom> atoms;
    for (const auto& b : beads) atoms.push_back({b.bead_name, b.charge_e});
    return build_write_molecule_itp(type, atoms, {}, {}, {});
  }
  // The atom column keeps the placed name; the type column is sanitised.
  const std::string m = cg_moleculetype_name(type);
  std::string out = fmt::format("[ moleculetype ]\n; name  nrexcl\n{:<16} 1\n\n", m);
  out += "[ atoms ]\n; nr  type  resnr  residue  atom  cgnr  charge\n";
  // Numbers start at 1 within the block, whatever the bead's place in the system. The same number
  // is written as the charge group, so each bead forms its own group.
  std::size_t n = 0;
  for (const auto& b : beads) {
    ++n;
    out += fmt::format("{:>5} {:<6} {:>5} {:<8} {:<6} {:>5} {:>8.3f}\n", n,
                       cg_moleculetype_name(b.bead_name), 1, m, b.bead_name, n, b.charge_e);
  }
  return out;
}

// What a definition's terms leave to the placeholders, as "<molecule>:
// bonds 1-2, 2-3; angles 1-2-3" (1-based beads), or "" for none.
std::string placeholder_terms(const std::string& molecule, const MoleculeDefinition& def) {
  // A bond or angle is listed when either its value or its force is absent, since one missing half
  // is enough to need a placeholder. Bead indexes are zero-based in the definition, so beads 0 and
  // 1 are shown as 1-2.
  std::string bonds, angles;
  for (const auto& b : def.bonds)
    if (!b.length_nm || !b.force_kj_mol_nm2)
      bonds += fmt::format("{}{}-{}", bonds.empty() ? "" : ", ", b.beads[0] + 1, b.beads[1] + 1);
  for (const auto& a : def.angles)
    if (!a.angle_degrees || !a.force_kj_mol_rad2)
      angles += fmt::format("{}{}-{}-{}", angles.empty() ? "" : ", ", a.beads[0] + 1,
                            a.beads[1] + 1, a.beads[2] + 1);
  if (bonds.empty() && angles.empty()) return {};
  std::string out = molecule + ":";
  if (!bonds.empty()) out += " bonds " + bonds + " at 0.47 nm and 1250 kJ mol-1 nm-2";
  // The semicolon only separates angles from a bond list before them. With no bonds, the angles
  // follow the molecule name and colon directly.
  if (!angles.empty())
    out += fmt::format("{} angles {} at 180 degrees and 25 kJ mol-1 rad-2",
                       bonds.empty() ? "" : ";", angles);
  return out;
}

// Produces the [ moleculetype ] text for one molecule, using the source recorded when it was
// placed. Only definitions add to placeholders, and only when some of their terms lack values.
std::expected<std::string, std::string> block_for(const PlacedMolecule& m,
                                                  std::span<const PlacedBead> beads,
                                                  std::vector<std::string>& placeholders) {
  using Kind = MoleculeBlockSource::Kind;
  // The view is taken for every kind, so first_bead and bead_count must lie within beads even for
  // kinds that never read it. A count of 0, as given to the further types of a component, yields
  // an empty view.
  const auto copy = beads.subspan(m.first_bead, m.bead_count);
  switch (m.source.kind) {
    case Kind::FirstCopy:
      return first_copy_block(m.type, copy, false);
    case Kind::Ion:
      // Ions keep their placed atom names, where the plain first-copy form passes the names to the
      // molecule writer.
      return first_copy_block(m.type, copy, true);
    case Kind::Definition: {
      auto def = load_molecule_definition(m.source.path);
      if (!def) return std::unexpected(def.error());
      // The note uses the sanitised name, so it matches the name that a reader finds in the
      // topology itself.
      if (auto note = placeholder_terms(cg_moleculetype_name(m.type), *def); !note.empty())
        placeholders.push_back(std::move(note));
      std::vector<ItpAtom> atoms;
      for (const auto& b : def->beads) atoms.push_back({b.name, b.charge_e});
      // Missing lengths and forces are passed on as unset values, and the writer settles what is
      // printed for them. The note above is what tells the user that this happened.
      std::vector<ItpBond> bonds;
      for (const auto& b : def->bonds)
        bonds.push_back({b.beads[0], b.beads[1], b.length_nm, b.force_kj_mol_nm2});
      std::vector<ItpAngle> angles;
      for (const auto& a : def->angles)
        angles.push_back(
            {a.beads[0], a.beads[1], a.beads[2], a.angle_degrees, a.force_kj_mol_rad2});
      std::vector<ItpDihedral> dihedrals;
      for (const auto& d : def->dihedrals)
        dihedrals.push_back({d.beads[0], d.beads[1], d.beads[2], d.beads[3], d.phase_degrees,
                             d.force_kj_mol, d.multiplicity});
      return build_write_molecule_itp(m.type, atoms, bonds, angles, dihedrals);
    }
    case Kind::Topology: {
      // The file is read again here by path and type, so it has to stay readable until the
      // topology is written. A failure stops the topology from being built.
      auto t = read_gromacs_molecule_topology(m.source.path, m.type);
      if (!t) return std::unexpected(t.error());
      return inline_block(*t);
    }
    case Kind::Library: {
      const LibraryEntry* e = library_entry_lookup(m.type);
      // If the name is not in the library, the block falls back to the placed beads of the first
      // copy instead of failing. The template case below does the same.
      if (!e) return first_copy_block(m.type, copy, false);
      return build_library_residue_moleculetype(e->name, e->beads);
    }
    case Kind::Template: {
      auto t = builtin_molecule_template(m.type);
      if (!t) return first_copy_block(m.type, copy, false);
      return build_template_moleculetype(*t);
    }
  }
  // Reached only when the kind matches none of the cases, so that every path returns a value. A
  // new kind needs its own case above, or its block would be left empty without an error.
  return std::string();
}

// Captures the result as it stands at the time of the call, so artifact paths and warnings must be
// settled before this runs.
std::string snapshot_text(const JsonValue& request, const BuildResult& result) {
  JsonObject o{{"request", cg_build_request_to_value(request)},
               {"request_schema_version", JsonValue(std::string(kBuildSchemaVersion))},
               {"result", build_result_value(result)},
               {"schema_version", JsonValue("kelm-cg.build.snapshot.v1")}};
  return common::json_write_pretty(JsonValue(std::move(o)));
}

}  // namespace

// Works in two passes over the molecules: the first writes one block per type, the second writes
// the counts. On error nothing is stored in placeholders, which may also be null when the caller
// does not want the notes.
std::expected<std::string, std::string> build_topology_text(
    std::span<const PlacedBead> beads, std::span<const PlacedMolecule> molecules,
    std::vector<std::string>* placeholders) {
  std::string blocks;
  std::vector<std::string> notes;
  // Types are compared by sanitised name, because that is the name written out and a repeated [
  // moleculetype ] would be a duplicate definition. Where several molecules share a name, the
  // first one supplies the block.
  std::set<std::string> written;
  for (const auto& m : molecules) {
    const std::string name = cg_moleculetype_name(m.type);
    if (!written.insert(name).second) continue;
    auto block = block_for(m, beads, notes);
    if (!block) return std::unexpected(block.error());
    blocks += *block + "\n";
  }
  std::string text = "; Generated by kelm-cg build\n";
  // Notes go above the blocks as comment lines, yet they are known only once every block has been
  // built. The blocks are therefore collected in a separate string first.
  for (const auto& n : notes)
    text += "; placeholder values, not a model to run: " + n + "\n";
  text += "\n" + blocks;
  // The notes are moved out, so this has to stay after the loop that prints them.
  if (placeholders) *placeholders = std::move(notes);
  text += "[ system ]\nkelm-cg membrane\n\n[ molecules ]\n";
  // Placed molecules in system order, runs of one type merged.
  std::string last;
  // A run of 0 means that no type has been seen yet. The order must follow the coordinates, so
  // only neighbours are merged: A, A, B, A gives A 2, B 1, A 1, and not A 3.
  std::uint64_t run = 0;
  for (const auto& m : molecules) {
    const std::string name = cg_moleculetype_name(m.type);
    if (run && name == last) {
      ++run;
      continue;
    }
    if (run) text += fmt::format("{:<16} {}\n", last, run);
    last = name;
    run = 1;
  }
  // The loop writes a run only when the next type begins, so the last one is still pending here.
  // An empty molecule list leaves run at 0 and adds no row.
  if (run) text += fmt::format("{:<16} {}\n", last, run);
  return text;
}

// Renders the request's run_id and the finished result as plain text with fixed sections, and
// writes nothing itself. The paths it prints are the ones in the result at that moment, so the
// coordinate files must be written first.
std::string build_log_text(const JsonValue& request, const BuildResult& r) {
  const auto& b = r.box_meta;
  const auto& s = r.summary;
  const auto& c = r.charge;
  const auto& p = r.placement;
  const auto& f = p.inserted_flood;
  const auto& d = p.diagnostics;
  const auto& a = r.artifacts;
  std::string t;
  // Every log line goes through this helper, which adds the newline, so an empty string makes a
  // blank line between sections.
  auto line = [&](const std::string& l) { t += l + "\n"; };
  line("kelm-cg build");
  line("schema_version: " + r.schema_version);
  line("run_id: " + cg_json_text(cg_json_member(request, "run_id")).value_or(""));
  line("status: " + r.status);
  line("mode: " + r.mode);
  line(fmt::format("elapsed_ms: {}", r.elapsed_ms));
  line("");
  line("[ box ]");
  line("box_type: " + b.box_type);
  line("pbc: " + b.pbc);
  line("box_size_angstrom: " + list_text(b.box_size_angstrom, real_text));
  line("unit_cell_angstrom: " + list_text(b.unit_cell_angstrom, real_text));
  line("");
  line("[ summary ]");
  line(fmt::format("membrane_count: {}", s.membrane_count));
  line(fmt::format("leaflet_count: {}", s.leaflet_count));
  line(fmt::format("bead_count: {}", s.bead_count));
  line(fmt::format("protein_count: {}", s.protein_count));
  line(fmt::format("solute_count: {}", s.solute_count));
  line("lipid_counts: " + map_text(s.lipid_counts));
  line("inserted_counts: " + map_text(s.inserted_counts));
  line("solvent_counts: " + map_text(s.solvent_counts));
  line("");
  line("[ charge ]");
  line("net_charge_before_neutralization_e: " + opt_real(c.net_charge_before_neutralization_e));
  line("solvent_charge_e: " + opt_real(c.solvent_charge_e));
  line("baseline_ion_charge_e: " + opt_real(c.baseline_ion_charge_e));
  line("neutralization_input_charge_e: " + opt_real(c.neutralization_input_charge_e));
  line("neutralization: " + bool_text(c.neutralization.enabled));
  line("residual_charge_e: " + opt_real(c.neutralization.residual_charge_e));
  line("charge_sources: " +
       list_text(c.charge_sources, [](const std::string& x) { return quote_text(x); }));
  line("");
  line("[ placement ]");
  line("algorithm: " + p.algorithm);
  line("mode: " + p.mode);
  line("random_seed: " +
       (p.random_seed ? fmt::format("Some({})", *p.random_seed) : std::string("None")));
  line(fmt::format(
      "inserted_flood: candidate_count={} grid_squeeze_pass_count={} squeezed_candidate_count={} "
      "min_spacing_angstrom={} kick_attempt_count={} kicked_inserted_count={}",
      f.candidate_count, f.grid_squeeze_pass_count, f.squeezed_candidate_count,
      opt_real(f.min_spacing_angstrom), f.kick_attempt_count, f.kicked_inserted_count));
  line(fmt::format("leaflet_metric_count: {}", p.leaflet_metrics.size()));
  line("solvent: " + bool_text(p.solvent.has_value()));
  line(fmt::format(
      "diagnostics: bead_count={} distinct_residue_count={} excluded_bead_count={} pbc_axes={} "
      "min_inter_residue_distance_angstrom={} min_exclusion_margin_angstrom={} "
      "exclusion_violation_count={}",
      d.bead_count, d.distinct_residue_count, d.excluded_bead_count,
      list_text(d.pbc_axes, bool_text), opt_real(d.min_inter_residue_distance_angstrom),
      opt_real(d.min_exclusion_margin_angstrom), d.exclusion_violation_count));
  line("");
  line("[ artifacts ]");
  line("coordinates: " + opt_str(a.coordinates));
  line("gro: " + opt_str(a.gro));
  line("pdb: " + opt_str(a.pdb));
  line("cif: " + opt_str(a.cif));
  line("topology: " + opt_str(a.topology));
  line("log: " + opt_str(a.log));
  line("snapshot: " + opt_str(a.snapshot));
  line("manifest: " + a.manifest);
  line("overwrite: " + bool_text(a.output_policy.overwrite));
  line("backup_existing: " + bool_text(a.output_policy.backup_existing));
  line("");
  line("[ warnings ]");
  line("count: 0");
  return t;
}

// Writes whichever artifacts have a path, in the order coordinates, topology, log, snapshot. The
// order matters because the earlier steps can change paths and add warnings in result. The first
// error returns at once, and files already written stay in place.
std::expected<void, std::string> build_write_outputs(const JsonValue& request, BuildResult& result,
                                                     std::span<const PlacedBead> beads,
                                                     std::span<const PlacedMolecule> molecules) {
  // This is a reference, so path changes made below reach the caller's result and the later log
  // and snapshot.
  auto& a = result.artifacts;
  const BuildOutputPolicy policy = a.output_policy;
  // The atom list is built once and shared by all coordinate formats, and it is skipped when none
  // is requested. Atoms keep the order of beads, which the molecule order in the topology relies
  // on.
  if (a.coordinates || a.gro || a.pdb || a.cif) {
    structure::StructureData data;
    data.atoms.reserve(beads.size());
    for (const auto& b : beads) {
      structure::StructureAtom at;
      at.coords = b.position_angstrom;
      at.name = b.bead_name;
      at.element = std::string("X");  // assigning the literal trips GCC 12 -Wrestrict
      at.resname = b.residue_name;
      at.resid = b.residue_id;
      at.chain = U'A';
      at.charge = b.charge_e;
      data.atoms.push_back(std::move(at));
    }
    data.box_matrix = result.box_meta.box_vectors_angstrom;
    data.box = result.box_meta.box_size_angstrom;
    // The first entry has no fixed format, so that choice is left to the writer, while the other
    // three name theirs. Pointers to the optional paths are used so that the path actually written
    // can be stored back.
    for (auto [path, format] : {std::pair{&a.coordinates, std::optional<std::string>{}},
                                std::pair{&a.gro, std::optional<std::string>{"gro"}},
                                std::pair{&a.pdb, std::optional<std::string>{"pdb"}},
                                std::pair{&a.cif, std::optional<std::string>{"cif"}}}) {
      if (!*path) continue;
      auto written = build_write_structure_output(data, **path, format, policy.overwrite,
                                                  policy.backup_existing);
      if (!written) return std::unexpected(written.error());
      *path = *written;  // a PDB past its limits is written as mmCIF beside it
    }
  }
  if (a.topology) {
    if (auto ok = build_prepare_output_path(*a.topology, policy.overwrite, policy.backup_existing);
        !ok)
      return ok;
    std::vector<std::string> placeholders;
    auto text = build_topology_text(beads, molecules, &placeholders);
    if (!text) return std::unexpected(text.error());
    // Each definition with missing terms gives its own warning. They are added before the snapshot
    // is made, so the result it serialises already holds them.
    for (const auto& p : placeholders)
      result.warnings.push_back(cg_issue_value(
          "W_PLACEHOLDER_TERMS",
          "the topology gives placeholder values where the molecule definition gives none, "
          "which make it no model to run: " +
              p + "; give the values in the definition or take them from a Martini topology",
          "", "warning"));
    auto written = structure::write_file_atomic(*a.topology, *text);
    if (!written) return std::unexpected(structure::fmt_structure_error(written.error()));
  }
  if (a.log)
    if (auto ok = store_text(*a.log, build_log_text(request, result), policy); !ok) return ok;
  if (a.snapshot)
    if (auto ok = store_text(*a.snapshot, snapshot_text(request, result), policy); !ok) return ok;
  return {};
}

// Kept apart from build_write_outputs and taking a const result, since the manifest records the
// final state. Run it after that function, which may still replace artifact paths or add warnings.
// It uses the same overwrite and backup policy as the other files.
std::expected<void, std::string> build_write_manifest(const BuildResult& result) {
  return store_text(result.artifacts.manifest, build_result_pretty(result),
                    result.artifacts.output_policy);
}

}  // namespace kelm::cg
