/*
 * Helpers that turn built atoms, typed parameters and ranges of a source topology into the flat
 * lists a topology is made of. Results keep the order of their input, so lists made from the same
 * atoms line up by index. Charges and force field entries are looked up by template residue name
 * and trimmed atom name, type numbers count from 1, and atom ranges are half-open, from lo up to
 * but not including hi.
 */
#include "kelm/build/transfer_rules.hpp"

#include <algorithm>

#include "ascii_text.hpp"

namespace kelm::build {

namespace {

// Gives hi - lo entries whatever the length of v, filling positions past its end with the
// placeholder. Two stored values and the range [1, 4) give one stored value and two placeholders.
std::vector<std::string> column(const std::vector<std::string>& v, std::size_t lo, std::size_t hi,
                                const char* missing) {
  std::vector<std::string> out;
  for (std::size_t i = lo; i < hi; ++i) out.push_back(i < v.size() ? v[i] : std::string(missing));
  return out;
}

}  // namespace

// Returns a reference into built or a, so both must outlive its use. Ids below 1 are read as
// residue 1, and an id beyond the list falls back to the atom's own resname.
const std::string& build_atom_template_name(const BuiltPolymer& built, const BuiltAtom& a) {
  const std::size_t m = static_cast<std::size_t>(std::max(a.resid, 1));
  return m <= built.template_resnames.size() ? built.template_resnames[m - 1] : a.resname;
}

kelm::build::BuildResult<std::vector<FfxmlAtomParams>> build_ffxml_typed_atoms(
    const BuiltPolymer& built, const FfxmlForceField& ff, const TemplateChargeTable& charges) {
  std::vector<FfxmlAtomParams> out;
  out.reserve(built.structure.atoms.size());
  for (const auto& a : built.structure.atoms) {
    const std::string& resname = build_atom_template_name(built, a);
    const std::string name = trim(a.name);
    std::optional<float> override_q;
    if (auto it = charges.find({resname, name}); it != charges.end()) override_q = it->second;
    auto p = build_resolve_ffxml_atom(ff, resname, name, override_q);
    // One atom that cannot be resolved fails the whole call; no partial list is returned.
    if (!p) return kelm::build::build_fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> build_typed_atom_type_names(const std::vector<FfxmlAtomParams>& typed) {
  std::vector<std::string> out;
  for (const auto& p : typed) out.push_back(p.type);
  return out;
}

// Types CT, HC, CT give the indices 1, 2, 1 and two sigma and epsilon pairs, each pair taken from
// the first atom of its type.
FfxmlTypeIndices build_ffxml_type_indices(const std::vector<FfxmlAtomParams>& typed) {
  FfxmlTypeIndices out;
  std::map<std::string, std::uint64_t> seen;
  for (const auto& p : typed) {
    // The size is read before the new pair is appended, so a fresh type gets the position it is
    // about to fill, plus one.
    auto [it, fresh] = seen.try_emplace(p.type, out.sigma_epsilon.size() + 1);
    if (fresh) out.sigma_epsilon.emplace_back(p.sigma, p.epsilon);
    out.indices.push_back(it->second);
  }
  return out;
}

// Numbers by label in the same way and keeps the first atom's parameters for each label.
UffTypeIndices build_uff_type_indices(const std::vector<UffAtomParams>& per_atom) {
  UffTypeIndices out;
  std::map<std::string, std::uint64_t> seen;
  for (const auto& p : per_atom) {
    auto [it, fresh] = seen.try_emplace(p.label, out.distinct.size() + 1);
    if (fresh) out.distinct.push_back(p);
    out.indices.push_back(it->second);
  }
  return out;
}

std::vector<std::string> build_uff_type_labels(const std::vector<UffAtomParams>& per_atom) {
  std::vector<std::string> out;
  for (const auto& p : per_atom) out.push_back(p.label);
  return out;
}

// Names are returned untrimmed, unlike those used as lookup keys.
std::vector<std::string> build_collect_atom_names(const std::vector<BuiltAtom>& atoms) {
  std::vector<std::string> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(a.name);
  return out;
}

std::vector<float> build_template_atom_charges(const BuiltPolymer& built,
                                               const TemplateChargeTable& charges) {
  std::vector<float> out;
  for (const auto& a : built.structure.atoms) {
    const auto it = charges.find({build_atom_template_name(built, a), trim(a.name)});
    // A missing charge becomes 0 without any error.
    out.push_back(it == charges.end() ? 0.0f : it->second);
  }
  return out;
}

std::vector<std::string> build_source_amber_atom_types(const kelm::structure::PrmtopTopology& t,
                                                       std::size_t lo, std::size_t hi) {
  return column(t.amber_atom_types, lo, hi, "X");
}

std::vector<std::string> build_source_tree_chain_classes(const kelm::structure::PrmtopTopology& t,
                                                         std::size_t lo, std::size_t hi) {
  return column(t.tree_chain_classification, lo, hi, "M");
}

// Drops bonds with an end outside the range and shifts the rest to start at 0. With lo 4 and hi 8,
// {5, 7} becomes (1, 3) and {3, 4} is dropped.
std::vector<std::pair<std::uint64_t, std::uint64_t>> build_template_local_bonds(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [a, b] : bonds)
    if (a >= lo && a < hi && b >= lo && b < hi) out.emplace_back(a - lo, b - lo);
  return out;
}

// Must filter exactly as build_template_local_bonds does, so that entry n here is the type of bond
// n there. The position in bonds also indexes t.bond_types, so bonds has to be the full list those
// types belong to; a bond without a stored type gets 1.
std::vector<std::uint64_t> build_template_bond_type_indices(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, std::uint64_t lo, std::uint64_t hi,
    const kelm::structure::PrmtopTopology& t) {
  std::vector<std::uint64_t> out;
  for (std::size_t j = 0; j < bonds.size(); ++j) {
    const auto [a, b] = bonds[j];
    if (a >= lo && a < hi && b >= lo && b < hi)
      out.push_back(j < t.bond_types.size() ? t.bond_types[j] : 1);
  }
  return out;
}

std::vector<float> build_manifest_charge_values(
    const std::vector<kelm::common::ChargeAtom>& atoms) {
  std::vector<float> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(a.charge_e);
  return out;
}

}  // namespace kelm::build
