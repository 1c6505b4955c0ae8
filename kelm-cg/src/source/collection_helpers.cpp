/*
 * Reshapes mapping data into the plain lists that other steps consume: feature lists from beads,
 * filtered atom lists from the molecule graph, typed statistics from JSON targets, and one-member
 * groups from index tuples. The functions keep no state and leave their inputs alone, and the
 * lists follow the order of the input. JSON of the wrong shape raises no error here; numbers
 * become 0 and targets with too few beads are left out.
 */
#include "kelm/cg/source/collection_helpers.hpp"

#include <fmt/format.h>

#include "kelm/cg/records/simulate.hpp"
#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/mapping_rows.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonValue;

namespace {

// Both atom and the members of its neighbour list index g.atoms(), so atom must be a valid index
// of this graph. The set narrows the result to one part of the molecule.
std::vector<std::uint32_t> neighbours_with(const MoleculeGraph& g, std::uint32_t atom,
                                           const std::set<std::uint32_t>& among,
                                           std::uint8_t element) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : g.neighbors(atom))
    if (among.contains(n) && g.atoms()[n].element == element) out.push_back(n);
  return out;
}

struct TargetNumbers {
  std::vector<std::uint64_t> beads;
  double mean = 0.0, std = 0.0;
  std::uint64_t samples = 0;
};

// The JSON value keeps doubles, unsigned integers and negative integers as separate types, so all
// three are tried; 120, 120.0 and -120 are each read as numbers. A missing or non-numeric value
// gives 0.
double number(const JsonValue* v) {
  if (!v) return 0.0;
  if (const auto* d = std::get_if<double>(&v->storage())) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return static_cast<double>(*u);
  if (const auto* n = std::get_if<common::JsonNegInt>(&v->storage()))
    return static_cast<double>(n->value);
  return 0.0;
}

// Bead entries that are not unsigned integers are left out, and the length checks in the callers
// see only what remains.
TargetNumbers target_numbers(const JsonValue& t) {
  TargetNumbers out;
  if (const JsonValue* b = cg_json_member(&t, "beads"))
    if (const auto* a = std::get_if<JsonArray>(&b->storage()))
      for (const auto& e : *a)
        if (const auto* u = std::get_if<std::uint64_t>(&e.storage())) out.beads.push_back(*u);
  out.mean = number(cg_json_member(&t, "mean"));
  out.std = number(cg_json_member(&t, "std"));
  if (const JsonValue* s = cg_json_member(&t, "samples"))
    if (const auto* u = std::get_if<std::uint64_t>(&s->storage())) out.samples = *u;
  return out;
}

}  // namespace

// The lists returned hold each bead's features, not its name.
std::vector<std::vector<std::string>> collect_bead_name_lists(
    const std::vector<SourceBead>& beads) {
  std::vector<std::vector<std::string>> out;
  out.reserve(beads.size());
  for (const auto& b : beads) out.push_back(b.features);
  return out;
}

// Both ends of a span are inclusive, and a residue without beads is skipped, so positions in the
// result need not match residue numbers: {0,1,2}, {}, {3} gives (0,2), (3,3). The ends are the
// lowest and highest bead only if each list is ascending.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_residue_bead_spans(
    const std::vector<std::vector<std::uint64_t>>& residue_beads) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& r : residue_beads)
    if (!r.empty()) out.emplace_back(r.front(), r.back());
  return out;
}

std::vector<std::uint32_t> collect_nitrogen_neighbours(const MoleculeGraph& g, std::uint32_t atom,
                                                       const std::set<std::uint32_t>& among) {
  // 7 is the atomic number of nitrogen; the oxygen variant below passes 8.
  return neighbours_with(g, atom, among, 7);
}

std::vector<std::uint32_t> collect_oxygen_neighbours(const MoleculeGraph& g, std::uint32_t atom,
                                                     const std::set<std::uint32_t>& among) {
  return neighbours_with(g, atom, among, 8);
}

std::vector<std::uint32_t> collect_heavy_atoms(const MoleculeGraph& g,
                                               const std::vector<std::uint32_t>& atoms) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t a : atoms)
    if (g.atoms()[a].element > 1) out.push_back(a);
  return out;
}

std::vector<std::string> collect_selected_element_symbols(
    const std::vector<structure::StructureAtom>& atoms, const std::vector<std::uint64_t>& indices) {
  return template_atom_elements(atoms, indices);
}

std::vector<std::string> collect_element_symbols(
    const std::vector<structure::StructureAtom>& atoms) {
  std::vector<std::string> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(atom_element_symbol(a));
  return out;
}

std::vector<AngleStatistic> collect_precomputed_angle_stats(const JsonArray& targets) {
  std::vector<AngleStatistic> out;
  for (const auto& t : targets) {
    const auto n = target_numbers(t);
    // Three beads are needed; beads past the third are ignored.
    if (n.beads.size() > 2)
      out.push_back({n.beads[0], n.beads[1], n.beads[2], n.mean, n.std, n.samples});
  }
  return out;
}

std::vector<DihedralStatistic> collect_precomputed_dihedral_stats(const JsonArray& targets) {
  std::vector<DihedralStatistic> out;
  for (const auto& t : targets) {
    const auto n = target_numbers(t);
    // Same rule as for angles, with four beads needed.
    if (n.beads.size() > 3)
      out.push_back({n.beads[0], n.beads[1], n.beads[2], n.beads[3], n.mean, n.std, n.samples});
  }
  return out;
}

// Puts each angle in a group of its own, named by its indices: 3, 4, 5 becomes "angle_3_4_5". The
// indices are not put in order, so 5, 4, 3 would get a different name.
std::vector<BondedTermGroup> collect_singleton_angle_classes(
    const std::vector<std::array<std::size_t, 3>>& angles) {
  std::vector<BondedTermGroup> out;
  out.reserve(angles.size());
  for (const auto& a : angles)
    out.push_back({{{a[0], a[1], a[2]}}, fmt::format("angle_{}_{}_{}", a[0], a[1], a[2])});
  return out;
}

std::vector<BondedTermGroup> collect_singleton_dihedral_classes(
    const std::vector<std::array<std::size_t, 4>>& dihedrals) {
  std::vector<BondedTermGroup> out;
  out.reserve(dihedrals.size());
  for (const auto& d : dihedrals)
    out.push_back(
        {{{d[0], d[1], d[2], d[3]}}, fmt::format("dihedral_{}_{}_{}_{}", d[0], d[1], d[2], d[3])});
  return out;
}

JsonValue default_simulation_output_files() { return default_simulation_outputs(); }

}  // namespace kelm::cg
