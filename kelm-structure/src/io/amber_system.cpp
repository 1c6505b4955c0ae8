// What the rest of the system takes from an AMBER topology: radii, charges
// and the projection into a System.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kelm/structure/amber.hpp"
#include "kelm/structure/text.hpp"
#include "internal.hpp"
#include "sylo/core/box.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/read_notices.hpp"

namespace kelm::structure {

namespace {

float parse_radius_of(std::string_view symbol) {
  if (symbol.size() != 1) return 0.0f;
  switch (symbol[0]) {
    case 'H':
      return 1.0f;
    case 'C':
      return 1.7f;
    case 'N':
      return 1.5f;
    case 'O':
      return 1.4f;
    case 'P':
      return 2.0f;
    case 'S':
      return 1.85f;
    default:
      return 0.0f;
  }
}

// GROMACS topology text: a "[ directive ]" or "#include" line.
bool gromacs_topology_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = ws_trim(text.substr(at, end - at));
    if ((line.starts_with('[') && line.ends_with(']')) || line.starts_with("#include")) return true;
    at = end + 1;
  }
  return false;
}

bool known_z(const PrmtopTopology& t, std::size_t i) {
  return i < t.atomic_numbers.size() && t.atomic_numbers[i] >= 1 && t.atomic_numbers[i] <= 118;
}

}  // namespace

bool prmtop_massless_site(const PrmtopTopology& t, std::size_t i) {
  return !known_z(t, i) && i < t.masses.size() && t.masses[i] == 0.0f;
}

std::int32_t prmtop_residue_number(const PrmtopTopology& t, std::size_t r) {
  if (r >= 1 && r <= t.residue_numbers.size()) return t.residue_numbers[r - 1];
  return static_cast<std::int32_t>(std::min<std::size_t>(r, INT32_MAX));
}

std::size_t PrmtopResidueWalk::residue_of(std::size_t i) {
  // The first pointer past a count is the first whose running maximum is
  // past it, so it never moves back as the atoms go on, pointers out of
  // order included.
  while (next_ < pointers_.size() && std::max(highest_, pointers_[next_]) <= i + 1)
    highest_ = std::max(highest_, pointers_[next_++]);
  return std::max<std::size_t>(next_, 1);
}

std::string_view prmtop_residue_chain(const PrmtopTopology& t, std::size_t r) {
  const std::string_view c =
      r >= 1 && r <= t.residue_chain_ids.size() ? ws_trim(t.residue_chain_ids[r - 1]) : "";
  return c.empty() ? std::string_view("A") : c;
}

std::string_view prmtop_atom_element(const PrmtopTopology& t, std::size_t i) {
  if (known_z(t, i)) return sylo::core::element_by_number(t.atomic_numbers[i])->symbol;
  if (prmtop_massless_site(t, i)) return {};
  const std::string_view name = i < t.atom_names.size() ? ws_trim(t.atom_names[i]) : "";
  // The name, else the type, read with the mass as LAMMPS labels are: Na+
  // at 22.99 is sodium and ZIN of type Zn at 65.4 zinc, where their first
  // letters say nitrogen and no element. (A mass of 1.0, which that rule
  // takes for none, keeps the first letter.)
  if (i < t.masses.size() && i < t.masses_given && std::isfinite(t.masses[i]) &&
      t.masses[i] != 1.0f) {
    // Both arms views: a std::string arm would make the view dangle.
    const std::string_view type =
        i < t.amber_atom_types.size() ? std::string_view(t.amber_atom_types[i]) : std::string_view();
    for (const std::string_view label : {name, type})
      if (auto e = sylo::core::element_symbol_from_type(label, t.masses[i]))
        if (const auto* rec = sylo::core::element_by_symbol(*e)) return rec->symbol;
  }
  const std::string_view c = first_chars(name, 1);
  return c.empty() ? std::string_view("X") : c;
}

std::vector<float> prmtop_parse_radii(const PrmtopTopology& t) {
  std::vector<float> out;
  out.reserve(t.atom_names.size());
  for (std::size_t i = 0; i < t.atom_names.size(); ++i) {
    std::string symbol;
    if (known_z(t, i))
      symbol = std::string(sylo::core::element_by_number(t.atomic_numbers[i])->symbol);
    else
      for (char c : ws_trim(t.atom_names[i]))
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
          symbol = std::string(1, c);
          break;
        }
    symbol = sylo::core::ascii_upper(ws_trim(symbol));
    out.push_back(parse_radius_of(symbol));
  }
  return out;
}

std::uint64_t prmtop_ntypes(const PrmtopTopology& t) {
  std::uint64_t ntypes = t.ntypes;
  for (auto v : t.atom_type_indices) ntypes = std::max(ntypes, v);
  return ntypes;
}

std::vector<float> prmtop_vdw_radii(const PrmtopTopology& t) {
  const std::uint64_t ntypes = prmtop_ntypes(t);
  if (t.atom_type_indices.empty() || ntypes == 0) return {};
  // NTYPES^2 must not overflow before the size comparison.
  if (ntypes > (1ull << 32) || t.nonbonded_parm_index.size() < ntypes * ntypes) return {};
  if (t.lennard_jones_acoef.empty() || t.lennard_jones_bcoef.empty()) return {};
  std::vector<float> out;
  out.reserve(t.atom_names.size());
  for (std::size_t i = 0; i < t.atom_names.size(); ++i) {
    float r = 0.0f;
    if (i < t.atom_type_indices.size() && t.atom_type_indices[i] != 0) {
      const std::uint64_t pos = (t.atom_type_indices[i] - 1) * (ntypes + 1);
      if (t.atom_type_indices[i] <= ntypes && pos < t.nonbonded_parm_index.size()) {
        const std::int64_t ki = t.nonbonded_parm_index[pos];
        const auto k = static_cast<std::uint64_t>(ki > 0 ? ki : 0);
        if (k != 0 && k <= t.lennard_jones_bcoef.size() && t.lennard_jones_bcoef[k - 1] > 0.0f) {
          const float b = t.lennard_jones_bcoef[k - 1];
          const float a = k <= t.lennard_jones_acoef.size() ? t.lennard_jones_acoef[k - 1] : 0.0f;
          const float q = 2.0f * a / b;
          r = static_cast<float>(std::pow(static_cast<double>(q), 1.0 / 6.0)) * 0.5f;
        }
      }
    }
    out.push_back(r);
  }
  return out;
}

StructResult<std::vector<float>> prmtop_read_charges(const std::string& path) {
  auto t = structure_read_prmtop(path);
  if (!t) return structure_fail(t.error());
  return std::move(t->charges);
}

StructResult<float> prmtop_net_charge(const std::string& path) {
  auto q = prmtop_read_charges(path);
  if (!q) return structure_fail(q.error());
  float sum = -0.0f;
  for (float v : *q) sum += v;
  return sum;
}

namespace {

// Molecules as ATOMS_PER_MOLECULE counts them: none where the counts do
// not add up to the atoms.
std::vector<std::uint32_t> listed_molecules(const PrmtopTopology& t, std::size_t n) {
  std::vector<std::uint32_t> mol;
  if (t.atoms_per_molecule.empty()) return mol;
  std::uint32_t id = 0;
  for (std::uint64_t cnt : t.atoms_per_molecule) {
    ++id;
    for (std::uint64_t j = 0; j < cnt && mol.size() < n; ++j) mol.push_back(id);
    if (mol.size() >= n) break;
  }
  if (mol.size() != n) mol.clear();
  return mol;
}

}  // namespace

StructResult<sylo::core::System> project_prmtop(const PrmtopTopology& t, bool charges_given) {
  using namespace sylo::core;
  const std::size_t n = t.atom_names.size();
  if (n == 0)
    return structure_fail(
        StructureError::invalid_data("cannot project empty prmtop topology into system"));
  StringInterner strings;
  AtomTable table;
  table.name.reserve(n);
  std::vector<std::string_view> resnames;
  resnames.reserve(n);
  std::vector<std::uint32_t> residue_of;  // from 1, the molecules of a file with no bonds
  residue_of.reserve(n);
  PrmtopResidueWalk residues(t);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = ws_trim(t.atom_names[i]);
    table.name.push_back(strings.intern_upper(name));
    table.element.push_back(strings.intern_upper(prmtop_atom_element(t, i)));
    const std::size_t r = residues.residue_of(i);
    residue_of.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(r, UINT32_MAX)));
    table.resid.push_back(prmtop_residue_number(t, r));
    std::string_view resname =
        r - 1 < t.residue_labels.size() ? std::string_view(t.residue_labels[r - 1]) : "MOL";
    table.resname.push_back(strings.intern_upper(ws_trim(resname)));
    resnames.push_back(resname);
    table.chain.push_back(strings.intern_upper(prmtop_residue_chain(t, r)));
    table.mass.push_back(i < t.masses.size() ? t.masses[i] : 0.0f);
  }
  table.resname_lower = sylo::core::resname_lower_flags_of(resnames);
  if (charges_given) {
    table.charge.assign(t.charges.begin(), t.charges.begin() + std::min(n, t.charges.size()));
    table.charge.resize(n, 0.0f);
  }
  // AMBER_ATOM_TYPE, interned after every other text.
  table.type.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    table.type.push_back(
        strings.intern(i < t.amber_atom_types.size() ? ws_trim(t.amber_atom_types[i]) : ""));
  // AMBER's names are case-sensitive to tleap (Na+, Cl-): kept as given too.
  table.name_given = given_case_ids(
      strings, table.name, [&](std::size_t i) { return ws_trim(t.atom_names[i]); });
  table.resname_given = given_case_ids(
      strings, table.resname, [&](std::size_t i) { return ws_trim(resnames[i]); });
  const std::vector<std::uint32_t> mol = listed_molecules(t, n);
  // Bond indices beyond the atoms are left to the core's check.
  std::vector<std::pair<std::size_t, std::size_t>> bonds;
  bonds.reserve(t.bonds.size());
  for (const auto& b : t.bonds) {
    auto clamp = [](std::uint64_t v) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX));
    };
    bonds.emplace_back(clamp(b[0]), clamp(b[1]));
  }
  // Molecules from the first solvent one (NSPSOL, counted from 1) on are
  // the solvent, as tleap writes them last.
  std::vector<std::uint8_t> solvent;
  if (!mol.empty() && t.solvent_pointers.size() >= 3 && t.solvent_pointers[2] > 0) {
    const std::uint64_t first = t.solvent_pointers[2];
    solvent.reserve(n);
    for (std::uint32_t id : mol) solvent.push_back(id >= first ? 1 : 0);
  }
  System sys = system_new(std::move(table), std::move(strings));
  sys.amber_types = true;
  sys.solvent = std::move(solvent);
  // BOX_DIMENSIONS is there exactly where IFBOX is above 0.
  sys.has_box = !t.box_dimensions.empty();
  // An angle, then the three lengths: the angle stands for every angle, as
  // ParmEd reads it (90° a rectangular box, 109.47° a truncated octahedron),
  // but for a general triclinic box (IFBOX 3), where it is one of three
  // (β as cpptraj writes it, α as ParmEd does): its angles are left unknown.
  if (const auto& b = t.box_dimensions; b.size() == 4) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float angle = t.ifbox == 3 ? nan : b[0];
    sys.topology_box = std::array<float, 6>{b[1], b[2], b[3], angle, angle, angle};
  }
  // The molecules are what the bonds join, as cpptraj and ParmEd take them;
  // where no bond is listed, ATOMS_PER_MOLECULE's, else one per residue (a
  // stripped CA trace as cpptraj takes it).
  const std::vector<std::uint32_t> unbonded = mol.empty() ? residue_of : mol;
  if (auto r = system_set_bonds(sys, bonds, bonds.empty() ? unbonded : std::vector<std::uint32_t>{});
      !r)
    return structure_fail(structure_error_from_core(r.error()));
  if (auto r = system_set_gb_radius(sys, t.radii); !r)
    return structure_fail(structure_error_from_core(r.error()));
  if (auto r = system_set_parse_radius(sys, prmtop_parse_radii(t)); !r)
    return structure_fail(structure_error_from_core(r.error()));
  if (auto r = system_set_vdw_radius(sys, prmtop_vdw_radii(t)); !r)
    return structure_fail(structure_error_from_core(r.error()));
  return sys;
}

StructResult<sylo::core::System> system_from_prmtop_file(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return structure_fail(bytes.error());
  // A ".top" may well be a GROMACS topology: say so rather than project nothing.
  const std::string_view text = *bytes;
  const bool old_layout = prmtop_text_is_old_layout(text);
  const bool has_flag =
      old_layout || text.starts_with("%FLAG") || text.find("\n%FLAG") != std::string_view::npos;
  if (!has_flag && gromacs_topology_text(text))
    return structure_fail(StructureError::parse(fmt::format(
        "{} is a GROMACS topology; GROMACS topologies are not read: convert it with ParmEd "
        "(parmed.load_file(top, xyz=gro).save('system.prmtop')) and read the .prmtop, or give "
        "the system's .gro file for its atoms alone",
        path)));
  if (!has_flag)
    return structure_fail(
        StructureError::parse(fmt::format("not an AMBER topology (no %FLAG sections): {}", path)));
  auto t = structure_parse_prmtop(text, 0);
  if (!t) return structure_fail(structure_error_in_file(path, t.error()));
  prmtop_tell_defaults(text, path, *t);
  // The reader gives 0.0 to every atom of a file without charges.
  const bool charges_given = old_layout || text.starts_with("%FLAG CHARGE") ||
                             text.find("\n%FLAG CHARGE") != std::string_view::npos;
  auto sys = project_prmtop(*t, charges_given);
  if (!sys) return structure_fail(structure_error_in_file(path, sys.error()));
  if (const auto listed = listed_molecules(*t, sys->n_atoms());
      !listed.empty() && !sys->bonds.empty() && listed != sys->molecule_id)
    sylo::core::read_notice(fmt::format(
        "{}: ATOMS_PER_MOLECULE parts the atoms into {} molecules otherwise than the bonds, "
        "which join {}: the molecules are taken from the bonds",
        path, listed.back(),
        sys->molecule_id.empty() ? 0 : *std::ranges::max_element(sys->molecule_id)));
  // A box that makes no cell is not the system's: the coordinate files
  // read beside it that hold none are read without one, and told so.
  if (sys && sys->topology_box) {
    const auto& c = *sys->topology_box;
    // Lengths alone (a general triclinic box) are judged at right angles.
    const bool angles = !std::isnan(c[3]);
    const double cell[6] = {c[0], c[1], c[2], angles ? c[3] : 90.0, angles ? c[4] : 90.0,
                            angles ? c[5] : 90.0};
    if (auto fault = sylo::core::cell_lengths_fault(cell, "its BOX_DIMENSIONS cell")) {
      sylo::core::read_notice(fmt::format(
          "{}: {}: the topology gives no box, so an AMBER restart or mdcrd without one of its own "
          "reads without a box",
          path, *fault));
      sys->topology_box.reset();
    }
  }
  return sys;
}

}  // namespace kelm::structure
