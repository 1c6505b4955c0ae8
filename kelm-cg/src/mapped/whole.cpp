/*
 * Finds which atoms or beads are connected and uses those pairs to undo the periodic splitting of
 * molecules. Atom pairs come from a topology file or, if it yields no bonds, from a chain of
 * consecutive indices; bead pairs come from bonded terms and virtual sites. A walk over the pairs
 * then places each connected atom next to an already placed neighbour. Failures travel back as
 * text in std::expected.
 */
#include "kelm/cg/mapped/whole.hpp"

#include "kelm/cg/mapped/list_builders.hpp"
#include "kelm/cg/base/step_errors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/compression.hpp"
#include "../base/cg_helpers.hpp"

namespace kelm::cg {

namespace {

using detail::ascii_lower;

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

void sort_unique(std::vector<ConnectionPair>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

ConnectionPair ordered(std::uint64_t a, std::uint64_t b) {
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace

std::expected<std::vector<ConnectionPair>, std::string> cg_atom_connection_pairs(
    const AtomConnectionSource& source, std::size_t n) {
  // No topology means no pairs at all; the index chain further down serves only a topology that
  // yields no bonds.
  if (!source.topology) return std::vector<ConnectionPair>{};
  const std::string& path = *source.topology;
  std::optional<std::string> format;
  // An explicit format wins over the file extension; an empty or all-blank one counts as not
  // given.
  if (source.topology_format && !is_blank(*source.topology_format))
    format = ascii_lower(*source.topology_format);
  else if (auto ext = sylo::core::format_extension(path); ext && !ext->empty())
    format = ascii_lower(std::string(*ext));

  std::vector<ConnectionPair> bonds;
  static const std::string_view kStructureFormats[] = {
      "pdb",  "brk",  "ent",  "pdbqt",  "pqr", "gro", "g96", "gromos96", "lmp", "lammps",
      "lammps-data", "data", "crd", "mol2", "txyz", "tinker", "arc"};
  if (format && (*format == "top" || *format == "prmtop" || *format == "parm7")) {
    auto top = structure::structure_read_prmtop(path);
    if (!top)
      return std::unexpected(
          cg_err_prmtop_topology_bonds(structure::fmt_structure_error(top.error())));
    for (const auto& b : top->bonds) bonds.emplace_back(b[0], b[1]);
  } else if (format && std::find(std::begin(kStructureFormats), std::end(kStructureFormats),
                                 *format) != std::end(kStructureFormats)) {
    structure::StructureReadOptions opts;
    opts.format = *format;
    auto data = structure::structure_read_file(path, opts);
    if (!data)
      return std::unexpected(cg_err_topology_bonds(structure::fmt_structure_error(data.error())));
    bonds.assign(data->bonds.begin(), data->bonds.end());
  }
  if (!bonds.empty()) {
    for (auto& [a, b] : bonds) {
      if (a >= n || b >= n)
        return std::unexpected(
            fmt::format("topology bond {}-{} exceeds trajectory atom count {}", a, b, n));
      // Writing the low index first makes 7-3 and 3-7 equal, which sort_unique needs in order to
      // drop one of them.
      std::tie(a, b) = ordered(a, b);
    }
    sort_unique(bonds);
    return bonds;
  }
  // Reached when the format is not handled or the file held no bonds: the listed atoms, or all n
  // in order, are linked one after another.
  std::vector<std::uint64_t> chain;
  if (source.atom_indices) {
    chain = *source.atom_indices;
  } else {
    chain.resize(n);
    for (std::size_t i = 0; i < n; ++i) chain[i] = i;
  }
  for (std::uint64_t i : chain)
    if (i >= n)
      return std::unexpected(fmt::format(
          "trajectory_source.atom_indices contains index {} but trajectory has {} atoms", i, n));
  return chain_edges_from_indices(chain);
}

// Only the first two indices of a member form the pair; shorter members are skipped and further
// indices ignored.
std::vector<ConnectionPair> collect_nested_items(const std::vector<BondedTermGroup>& groups) {
  std::vector<ConnectionPair> out;
  for (const auto& g : groups)
    for (const auto& m : g.members)
      if (m.size() >= 2) out.push_back(ordered(m[0], m[1]));
  return out;
}

std::vector<ConnectionPair> cg_bead_connection_pairs(const BondedTermGroups& terms) {
  std::vector<ConnectionPair> out = collect_nested_items(terms.constraint_groups);
  auto bonds = collect_nested_items(terms.bond_groups);
  out.insert(out.end(), bonds.begin(), bonds.end());
  // Linking a virtual site to its defining atoms keeps it in their connected group even when no
  // bond names it.
  for (const auto& vs : terms.virtual_sites)
    for (std::size_t c : vs.defining_atoms) out.push_back(ordered(vs.site, c));
  sort_unique(out);
  return out;
}

std::expected<std::vector<std::array<float, 3>>, std::string> make_molecules_whole(
    const std::vector<std::array<float, 3>>& in, const std::vector<ConnectionPair>& pairs,
    const std::optional<sylo::core::FrameBox>& box) {
  const std::size_t n = in.size();
  // Without pairs or a box there is nothing to unwrap; the input is returned and the pairs are not
  // range-checked.
  if (n == 0 || pairs.empty() || !box || box->is_none()) return in;
  std::vector<std::vector<std::uint64_t>> nbr(n);
  for (auto [a, b] : pairs) {
    if (a >= n || b >= n)
      return std::unexpected(
          fmt::format("whole-trajectory connection {}-{} exceeds coordinate count {}", a, b, n));
    nbr[a].push_back(b);
    nbr[b].push_back(a);
  }
  std::vector<std::array<float, 3>> out = in;
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::uint64_t> stack;
  // Each unvisited atom starts a new connected group and keeps its input position; the rest of the
  // group is placed relative to it.
  for (std::size_t r = 0; r < n; ++r) {
    if (visited[r]) continue;
    visited[r] = 1;
    stack.assign(1, r);
    while (!stack.empty()) {
      const std::uint64_t o = stack.back();
      stack.pop_back();
      for (std::uint64_t m : nbr[o]) {
        if (visited[m]) continue;
        // The start is the neighbour's already shifted position, the target the raw one. In a box
        // of length 100, atoms at 99 and 1 are 2 apart, so the second goes to 101, outside the
        // box.
        const sylo::core::Vec3d from{out[o][0], out[o][1], out[o][2]};
        const sylo::core::Vec3d to{in[m][0], in[m][1], in[m][2]};
        auto d = sylo::core::minimum_image_displacement(from, to, *box, 1.0);
        if (!d) return std::unexpected(cg_err_make_whole(d.error().to_string()));
        for (int k = 0; k < 3; ++k) out[m][k] = out[o][k] + static_cast<float>((*d)[k]);
        // Marking on push places an atom once, even in a ring of bonds.
        visited[m] = 1;
        stack.push_back(m);
      }
    }
  }
  return out;
}

std::expected<std::vector<float>, std::string> make_frame_atoms_whole(
    const std::vector<float>& atoms, const std::vector<ConnectionPair>& pairs,
    const std::optional<sylo::core::FrameBox>& box) {
  // Four floats per atom: x, y, z and a fourth value that is carried over unchanged because out
  // starts as a copy of atoms.
  const std::size_t n = atoms.size() / 4;
  std::vector<std::array<float, 3>> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = {atoms[4 * i], atoms[4 * i + 1], atoms[4 * i + 2]};
  auto whole = make_molecules_whole(pos, pairs, box);
  if (!whole) return std::unexpected(whole.error());
  std::vector<float> out = atoms;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) out[4 * i + k] = (*whole)[i][k];
  return out;
}

}  // namespace kelm::cg
