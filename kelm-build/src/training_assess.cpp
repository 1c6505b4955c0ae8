/*
 * Grades the geometry of a training oligomer and decides where its parameters should come from.
 * The oligomer is read and split into residue templates, its bonds are taken from the file or
 * inferred, and contacts, bond lengths, neighbour counts and junction atoms are measured. These
 * metrics set the quality grade and the list of reasons. Any grade but the worst keeps the
 * parameters derived from the PDB; the worst turns to the source prmtop, then to the force field
 * XML, and ends in rejection if neither serves. Poor geometry is a result, not an error: only a
 * failure to read or split the oligomer is returned as one.
 */
#include "kelm/build/training_assess.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "ascii_text.hpp"
#include "kelm/build/charges.hpp"
#include "kelm/build/chem.hpp"
#include "kelm/build/ffxml.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::build {

namespace {

// Plain Euclidean distance between the stored coordinates; no periodic image is considered.
float atom_distance(const BuiltAtom& a, const BuiltAtom& b) {
  const float dx = a.coords[0] - b.coords[0], dy = a.coords[1] - b.coords[1],
              dz = a.coords[2] - b.coords[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing. A directory counts as existing.
bool path_given_exists(const std::optional<std::string>& p) {
  if (!p) return false;
  std::error_code ec;
  const bool ok = std::filesystem::exists(*p, ec);
  return ok && !ec;
}

struct Oligomer {
  kelm::structure::StructureData structure;
  std::vector<ResidueTemplate> templates;
};

kelm::build::BuildResult<Oligomer> read_oligomer(const std::string& path) {
  kelm::structure::StructureReadOptions opts;
  opts.non_standard_conect = true;
  auto s = kelm::structure::structure_read_file(path, opts);
  if (!s) return build_fail(BuildError::from(s.error()));
  auto templates = build_split_training_oligomer(*s);
  if (!templates) return build_fail(templates.error());
  // The split above works on the structure, so the structure may be moved out only after it.
  return Oligomer{std::move(*s), std::move(*templates)};
}

// Too many neighbours for the element, or a typing near a class boundary.
bool atom_ill_defined(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                      std::size_t i) {
  // An atom without a neighbour list counts as having no neighbours. The comparison below is
  // strict, so an atom exactly at its maximum valence passes.
  const std::size_t k = i < nbrs.size() ? nbrs[i].size() : 0;
  return k > build_max_valence(atoms[i].element) || build_is_ambiguous_assignment(atoms, nbrs, i);
}

// Gathers for each template the junction atoms of all nodes that use it, then requires every one
// to be present in the template and to be well defined along with its bonded neighbours. Nodes
// whose token has no junction and templates that no such node uses are passed over, so empty input
// gives true.
bool junctions_consistent(const std::vector<ResidueTemplate>& templates,
                          const std::vector<ResidueBuildSpec>& nodes,
                          const std::map<std::string, AppliedJunctionSummary>& junctions) {
  std::map<std::string, std::set<std::string>> names;
  for (const auto& node : nodes) {
    const auto it = junctions.find(node.token);
    if (it == junctions.end()) continue;
    auto& set = names[node.template_resname];
    const auto& j = it->second;
    if (j.head_attach_atom) set.insert(trim(*j.head_attach_atom));
    if (j.tail_attach_atom) set.insert(trim(*j.tail_attach_atom));
    for (const auto& n : j.head_leaving_atoms) set.insert(trim(n));
    for (const auto& n : j.tail_leaving_atoms) set.insert(trim(n));
  }
  for (const auto& tpl : templates) {
    const auto it = names.find(tpl.name);
    if (it == names.end()) continue;
    // A template without atoms is acceptable only when no junction atom is expected in it.
    if (tpl.atoms.empty() && !it->second.empty()) return false;
    BondList bonds(tpl.bonds.begin(), tpl.bonds.end());
    const auto nbrs = build_adjacency_lists(tpl.atoms.size(), bonds);
    // A set, so that an atom that is both a junction atom and another's neighbour is examined
    // once.
    std::set<std::size_t> involved;
    for (const auto& name : it->second) {
      const auto a = std::find_if(tpl.atoms.begin(), tpl.atoms.end(),
                                  [&](const BuiltAtom& at) { return trim(at.name) == name; });
      if (a == tpl.atoms.end()) return false;
      const auto idx = static_cast<std::size_t>(a - tpl.atoms.begin());
      involved.insert(idx);
      involved.insert(nbrs[idx].begin(), nbrs[idx].end());
    }
    for (std::size_t i : involved)
      if (i < tpl.atoms.size() && atom_ill_defined(tpl.atoms, nbrs, i)) return false;
  }
  return true;
}

// Empty on success, else the display text of the first failure.
std::optional<std::string> ffxml_covers_residues(const TrainingSourcePaths& paths,
                                                 const std::vector<ResidueBuildSpec>& nodes) {
  // The optional is dereferenced without a test, so the caller must already know that the path is
  // set.
  auto ff = build_read_ffxml(*paths.forcefield_xml);
  if (!ff) return ff.error().to_string();
  auto olig = read_oligomer(paths.training);
  if (!olig) return olig.error().to_string();
  std::optional<TemplateChargeTable> table;
  if (paths.charge_manifest) {
    auto t = build_load_training_templates(paths.training, *paths.charge_manifest);
    if (!t) return t.error().to_string();
    table = std::move(*t);
  }
  const auto in_use = build_node_template_resname_set(nodes);
  for (const auto& tpl : olig->templates) {
    // Residues that no node uses may lack force field entries without causing a failure.
    if (!in_use.contains(tpl.name)) continue;
    for (const auto& a : tpl.atoms) {
      const std::string name = trim(a.name);
      // Stays empty when there is no manifest or the manifest has no entry for this atom; the
      // resolver is then called without a charge.
      std::optional<float> charge;
      if (table)
        if (const auto c = table->find({tpl.name, name}); c != table->end()) charge = c->second;
      if (auto r = build_resolve_ffxml_atom(*ff, tpl.name, name, charge); !r)
        return r.error().to_string();
    }
  }
  return std::nullopt;
}

}  // namespace

// Stores the smaller index first, so lookups must use the same order: a bond (7, 3) is found as
// {3, 7}.
ExcludedPairs build_bond_pair_set(const BondList& bonds) {
  ExcludedPairs out;
  for (const auto& [a, b] : bonds) out.emplace(std::min(a, b), std::max(a, b));
  return out;
}

std::set<std::string> build_node_template_resname_set(const std::vector<ResidueBuildSpec>& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n.template_resname);
  return out;
}

kelm::build::BuildResult<TrainingSourceAssessment> build_assess_training_source(
    const TrainingSourcePaths& paths, const std::vector<ResidueBuildSpec>& nodes,
    const std::map<std::string, AppliedJunctionSummary>& junctions) {
  auto olig = read_oligomer(paths.training);
  if (!olig) return build_fail(olig.error());
  const auto& atoms = olig->structure.atoms;
  const std::size_t n = atoms.size();

  BondList bonds;
  // Bonds given by the file win; inference is used only when it has none.
  if (!olig->structure.bonds.empty()) {
    // Ordering each pair and sorting the list brings duplicates together, as std::unique drops
    // only adjacent ones. (2, 1) and (1, 2) both become (1, 2) and one is kept; otherwise the bond
    // would be measured twice below.
    for (const auto& [a, b] : olig->structure.bonds)
      bonds.emplace_back(std::min<std::size_t>(a, b), std::max<std::size_t>(a, b));
    std::sort(bonds.begin(), bonds.end());
    bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
  } else {
    for (const auto& [a, b] : build_infer_residue_bonds(atoms)) bonds.emplace_back(a, b);
  }
  const auto nbrs = build_adjacency_lists(n, bonds);
  std::vector<UffAtomParams> types;
  types.reserve(n);
  for (std::size_t i = 0; i < n; ++i) types.push_back(build_uff_type_for_atom(atoms, nbrs, i));
  const auto excluded = build_excluded_pairs_1_2_1_3(n, bonds);

  TrainingSourceMetrics m;
  // Visits each pair once with i < j, which is quadratic in the atom count: 1000 atoms make 499500
  // pairs. The minimum stays empty if every pair is excluded.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (excluded.contains({i, j})) continue;
      const float d = atom_distance(atoms[i], atoms[j]);
      if (!m.min_nonbonded_distance_angstrom)
        m.min_nonbonded_distance_angstrom = d;
      else if (d < *m.min_nonbonded_distance_angstrom)
        m.min_nonbonded_distance_angstrom = d;
    }

  // UFF natural bond length with bond-order and electronegativity corrections.
  float max_excess = 0.0f;
  for (const auto& [i, j] : bonds) {
    const auto ti = i < types.size() ? types[i] : build_uff_params_for_type("C_3");
    const auto tj = j < types.size() ? types[j] : build_uff_params_for_type("C_3");
    if (i >= n || j >= n) continue;  // a bond naming a missing atom has no length
    const float order = build_estimate_bond_order(atoms, nbrs, types, i, j);
    const float ri = ti.bond_radius, rj = tj.bond_radius;
    const float dchi = std::sqrt(ti.electronegativity) - std::sqrt(tj.electronegativity);
    // With both radii 0.75, equal electronegativities and order 2 this gives 1.5 - 0.1332 * 1.5 *
    // ln 2, about 1.36. The two inner floors keep the logarithm finite and the divisor above zero.
    float expected = ri + rj - 0.1332f * (ri + rj) * std::log(std::max(order, 0.001f)) -
                     ri * rj * dchi * dchi /
                         std::max(ti.electronegativity * ri + tj.electronegativity * rj, 1e-6f);
    // Keeps a very small computed length from inflating the ratio and the excess.
    expected = std::max(expected, 0.8f);
    const float d = atom_distance(atoms[i], atoms[j]);
    const float ratio = d / std::max(expected, 0.001f);
    if (!m.max_local_bond_ratio)
      m.max_local_bond_ratio = ratio;
    else if (ratio > *m.max_local_bond_ratio)
      m.max_local_bond_ratio = ratio;
    // Only stretching counts; a bond shorter than expected adds 0.
    max_excess = std::max(max_excess, std::max(d - expected, 0.0f));
  }

  for (std::size_t i = 0; i < n; ++i) {
    // Hydrogens are left out of both counts, whereas the junction check makes no exception for
    // them.
    const auto g = sylo::core::guess_element_from_name(atoms[i].element);
    if (g && *g == "H") continue;
    if (nbrs[i].size() > build_max_valence(atoms[i].element))
      ++m.impossible_valence_count;
    else if (build_is_ambiguous_assignment(atoms, nbrs, i))
      ++m.ambiguous_assignment_count;
  }
  m.junction_consistency_ok = junctions_consistent(olig->templates, nodes, junctions);

  // Both references point into m, so m must stay in place until the reasons and the grade are
  // settled; it is moved out at the end.
  const auto& dmin = m.min_nonbonded_distance_angstrom;
  const auto& ratio = m.max_local_bond_ratio;
  // Either measure is enough. A bond of 1.8 where 1.5 is expected has a ratio of 1.2, merely
  // stretched, but its excess of 0.3 is over 0.25 and makes it severe.
  const bool severe_bonds = (ratio && *ratio > 1.3f) || max_excess > 0.25f;
  const bool stretched_bonds = (ratio && *ratio > 1.15f) || max_excess > 0.1f;

  TrainingSourceAssessment out;
  // The worst grade is tested first and the first match decides. A missing minimum distance counts
  // as no contact problem.
  if (severe_bonds || m.impossible_valence_count > 0 || (dmin && *dmin < 0.6f))
    out.quality = "unreliable";
  else if (stretched_bonds || (dmin && *dmin < 0.9f) || !m.junction_consistency_ok ||
           m.ambiguous_assignment_count > 0)
    out.quality = "risky";
  else
    out.quality = "trusted";

  // Reasons are collected apart from the grade, so several can appear together, in this order.
  auto& r = out.reasons;
  if (m.impossible_valence_count > 0) r.emplace_back("impossible_valence_detected");
  if (!m.junction_consistency_ok) r.emplace_back("junction_geometry_inconsistent");
  if (dmin) {
    if (*dmin < 0.6f)
      r.emplace_back("severe_nonbonded_overlap");
    else if (*dmin < 0.9f)
      r.emplace_back("tight_nonbonded_contacts");
  }
  if (ratio) {
    if (severe_bonds)
      r.emplace_back("severely_stretched_local_bonds");
    else if (stretched_bonds)
      r.emplace_back("stretched_local_bonds");
  }
  if (m.ambiguous_assignment_count > 0) r.emplace_back("heuristic_assignment_required");

  if (out.quality != "unreliable") {
    out.parameter_source = "synthetic_pdb";
  } else if (path_given_exists(paths.source_topology) &&
             build_topology_path_is_prmtop(*paths.source_topology)) {
    r.emplace_back("switched_to_source_topology_ref");
    out.parameter_source = "source_topology_ref";
  } else if (path_given_exists(paths.forcefield_xml)) {
    // A returned text means failure, and it is carried into the reason list; an empty optional
    // means that the residues in use all resolved.
    if (auto failure = ffxml_covers_residues(paths, nodes)) {
      r.emplace_back("ffxml_unsupported_feature");
      r.push_back("ffxml_validation_failed:" + *failure);
      out.parameter_source = "rejected";
    } else {
      r.emplace_back("switched_to_forcefield_ref");
      out.parameter_source = "forcefield_ref";
    }
  } else {
    r.emplace_back("no_strong_parameter_source_available");
    out.parameter_source = "rejected";
  }
  out.metrics = std::move(m);
  return out;
}

}  // namespace kelm::build
