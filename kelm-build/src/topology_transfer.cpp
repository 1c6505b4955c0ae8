/*
 * Writes an AMBER prmtop for a built polymer from the data in a source prmtop. The source is cut
 * into one template per residue, each built residue is given a template by name or else by
 * position, and each built atom takes its per-atom values from the template atom with the same
 * trimmed name. Bonded terms are generated from the built bonds, while the source's parameter
 * tables are carried over whole. Problems come back as errors in the BuildResult, and the output
 * is written as the last step, once all checks have passed.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ascii_text.hpp"
#include "kelm/build/bonded_terms.hpp"
#include "kelm/build/topology_routes.hpp"
#include "kelm/build/transfer_rules.hpp"

namespace kelm::build {

using kelm::structure::PrmtopTopology;

namespace {

// One source residue. The vectors run in parallel, position k describing the same atom in each, so
// they must be filled together.
struct PrmtopResidueTemplate {
  std::string label;
  bool labelled = false;  // RESIDUE_LABEL had an entry for it
  std::vector<std::string> names;
  std::vector<std::int32_t> atomic_numbers;
  std::vector<float> masses, charges, radii, screen;
  std::vector<std::uint64_t> type_indices;
  std::vector<std::string> amber_types;
  std::map<std::string, std::size_t> first_of_name;  // trimmed name -> first position
};

// Lets a short or absent prmtop column fall back to a default instead of being read past its end.
template <typename T>
T at_or(const std::vector<T>& v, std::size_t i, T dflt) {
  return i < v.size() ? v[i] : dflt;
}

kelm::build::BuildResult<std::vector<PrmtopResidueTemplate>> cut_templates(
    const PrmtopTopology& s) {
  const std::size_t atoms = s.atom_names.size();
  std::vector<PrmtopResidueTemplate> out;
  for (std::size_t r = 0; r < s.residue_pointers.size(); ++r) {
    // RESIDUE_POINTER counts atoms from 1. The max keeps a stored 0 from wrapping round in the
    // unsigned subtraction. Pointers 1 and 5 with 9 atoms give the half-open ranges [0, 4) and [4,
    // 9).
    const std::uint64_t begin = std::max<std::uint64_t>(s.residue_pointers[r], 1) - 1;
    const std::uint64_t end = r + 1 < s.residue_pointers.size()
                                  ? std::max<std::uint64_t>(s.residue_pointers[r + 1], 1) - 1
                                  : atoms;
    if (begin > atoms || end > atoms || end < begin)
      return invalid_config(
          fmt::format("source prmtop RESIDUE_POINTER must be non-decreasing and within the {} "
                      "atoms of ATOM_NAME",
                      atoms));
    // Atomic numbers are indexed directly in the loop, with no default as for masses or radii, so
    // their coverage has to be proved first.
    if (end > s.atomic_numbers.size())
      return invalid_config(
          "source prmtop ATOMIC_NUMBER does not cover every atom of its residues");
    PrmtopResidueTemplate t;
    t.labelled = r < s.residue_labels.size();
    t.label = t.labelled ? s.residue_labels[r] : std::string("MOL");
    // Yields one entry per atom of the range, with a placeholder where the source has no type, so
    // it lines up with the vectors filled below.
    t.amber_types = build_source_amber_atom_types(s, begin, end);
    for (std::uint64_t a = begin; a < end; ++a) {
      // names.size() is read before the push on the next line, so it is this atom's own position.
      // try_emplace leaves an earlier position alone when a name repeats.
      t.first_of_name.try_emplace(trim(s.atom_names[a]), t.names.size());
      t.names.push_back(s.atom_names[a]);
      t.atomic_numbers.push_back(s.atomic_numbers[a]);
      t.masses.push_back(at_or(s.masses, a, 12.0f));
      t.charges.push_back(at_or(s.charges, a, 0.0f));
      // Without a stored type index an atom gets one of its own, counted from 1: atom 0 becomes
      // type 1.
      t.type_indices.push_back(at_or<std::uint64_t>(s.atom_type_indices, a, a + 1));
      t.radii.push_back(at_or(s.radii, a, 1.5f));
      t.screen.push_back(at_or(s.screen, a, 0.8f));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Residue name -> template position; unlabelled templates are left out and
// a later template of the same name replaces an earlier one.
std::map<std::string, std::size_t> build_source_templates_by_resname(
    const std::vector<PrmtopResidueTemplate>& templates) {
  std::map<std::string, std::size_t> out;
  for (std::size_t k = 0; k < templates.size(); ++k)
    if (templates[k].labelled) out[templates[k].label] = k;
  return out;
}

}  // namespace

kelm::build::BuildResult<void> build_topology_from_source_prmtop(const BuiltPolymer& built,
                                                                 const std::string& source_path,
                                                                 const std::string& output_path) {
  auto src = kelm::structure::structure_read_prmtop(source_path);
  if (!src) return build_fail(BuildError::from(src.error()));
  auto templates = cut_templates(*src);
  if (!templates) return build_fail(templates.error());
  if (templates->empty())
    return invalid_config("source prmtop does not contain any residue templates");
  if (built.template_resnames.size() != built.applied_resnames.size())
    return invalid_config("built polymer residue metadata is inconsistent");
  const std::size_t n_res = built.template_resnames.size();
  const auto by_label = build_source_templates_by_resname(*templates);

  // These pointers refer to elements of *templates, which must not be resized or moved from while
  // they are in use.
  std::vector<const PrmtopResidueTemplate*> chosen(n_res);
  for (std::size_t i = 0; i < n_res; ++i) {
    // A name the source lacks is resolved by position: the first residue takes the first template,
    // the last takes the last, and those between take the middle one, index 1 of 3. A polymer of
    // one residue counts as first.
    if (auto it = by_label.find(built.template_resnames[i]); it != by_label.end())
      chosen[i] = &(*templates)[it->second];
    else if (i == 0)
      chosen[i] = &templates->front();
    else if (i + 1 == n_res)
      chosen[i] = &templates->back();
    else
      chosen[i] = &(*templates)[templates->size() / 2];
  }

  const auto& atoms = built.structure.atoms;
  PrmtopTopology t;
  std::vector<std::size_t> per_residue(n_res, 0);
  for (const auto& a : atoms) {
    // Residue ids count from 1; zero and negative ids are taken as residue 1.
    const std::size_t r = static_cast<std::size_t>(std::max(a.resid, 1) - 1);
    if (r >= n_res) continue;
    const auto* tpl = chosen[r];
    const auto it = tpl->first_of_name.find(trim(a.name));
    if (it == tpl->first_of_name.end()) continue;
    const std::size_t k = it->second;
    t.atom_names.push_back(tpl->names[k]);
    t.atomic_numbers.push_back(tpl->atomic_numbers[k]);
    t.charges.push_back(tpl->charges[k]);
    t.masses.push_back(tpl->masses[k]);
    t.atom_type_indices.push_back(tpl->type_indices[k]);
    t.amber_atom_types.push_back(tpl->amber_types[k]);
    t.radii.push_back(tpl->radii[k]);
    t.screen.push_back(tpl->screen[k]);
    ++per_residue[r];
  }
  // Atoms skipped in the loop are caught here. Equal sizes prove that each built atom found its
  // match, so output index i is built atom i, which the bond indices below depend on.
  if (t.atom_names.size() != atoms.size())
    return invalid_config(
        fmt::format("source topology transfer produced {} atoms but built polymer has {} atoms",
                    t.atom_names.size(), atoms.size()));
  // Pointers are running sums counted from 1: residues of 4, 3 and 5 atoms give 1, 5 and 8. They
  // describe the atom list only if the built atoms are stored residue by residue in ascending
  // order.
  std::uint64_t next = 1;
  for (std::size_t i = 0; i < n_res; ++i) {
    t.residue_pointers.push_back(next);
    t.residue_labels.push_back(built.applied_resnames[i]);
    next += per_residue[i];
  }

  std::vector<std::array<std::uint64_t, 2>> bonds;
  for (const auto& [a, b] : built.structure.bonds) bonds.push_back({a, b});
  auto terms =
      build_generate_bonded_terms(*src, t.atom_names, atoms.size(), t.amber_atom_types, bonds);
  if (!terms) return build_fail(terms.error());
  t.bonds = std::move(terms->bonds);
  t.bond_types = std::move(terms->bond_types);
  t.angles = std::move(terms->angles);
  t.angle_types = std::move(terms->angle_types);
  t.dihedrals = std::move(terms->dihedrals);
  t.dihedral_types = std::move(terms->dihedral_types);
  t.impropers = std::move(terms->impropers);
  t.improper_types = std::move(terms->improper_types);

  const auto& s = *src;
  // The tables are not trimmed to what the polymer uses, because the copied per-atom type indices
  // still count in the source's numbering.
  t.bond_force_constants = s.bond_force_constants;
  t.bond_equil_values = s.bond_equil_values;
  t.angle_force_constants = s.angle_force_constants;
  t.angle_equil_values = s.angle_equil_values;
  t.dihedral_force_constants = s.dihedral_force_constants;
  t.dihedral_periodicities = s.dihedral_periodicities;
  t.dihedral_phases = s.dihedral_phases;
  t.scee_scale_factors = s.scee_scale_factors;
  t.scnb_scale_factors = s.scnb_scale_factors;
  t.solty = s.solty;
  t.nonbonded_parm_index = s.nonbonded_parm_index;
  t.ntypes = kelm::structure::prmtop_ntypes(s);  // the index is the source's NTYPES square
  t.lennard_jones_acoef = s.lennard_jones_acoef;
  t.lennard_jones_bcoef = s.lennard_jones_bcoef;
  t.lennard_jones_14_acoef = s.lennard_jones_14_acoef;
  t.lennard_jones_14_bcoef = s.lennard_jones_14_bcoef;
  t.hbond_acoef = s.hbond_acoef;
  t.hbond_bcoef = s.hbond_bcoef;
  t.hbcut = s.hbcut;
  // Per-atom columns need the built polymer's length, not the source's, so they are filled with
  // constants.
  t.tree_chain_classification.assign(atoms.size(), "M");
  t.join_array.assign(atoms.size(), 0);
  t.irotat.assign(atoms.size(), 0);
  t.solvent_pointers = s.solvent_pointers;
  t.atoms_per_molecule = s.atoms_per_molecule;
  t.box_dimensions = s.box_dimensions;
  t.ifbox = s.ifbox;
  t.radius_set = s.radius_set;
  t.ipol = s.ipol;
  if (auto w = kelm::structure::structure_write_prmtop(output_path, t); !w)
    return build_fail(BuildError::from(w.error()));
  return {};
}

}  // namespace kelm::build
