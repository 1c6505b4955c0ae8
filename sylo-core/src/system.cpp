/*
 * Maintains the bond, molecule, radius and selection data attached to a System's atoms.
 * system_set_bonds is the central step: it normalises the bond list, builds per-atom partner lists
 * from it, and derives molecule ids from connectivity when the caller gives none.
 * system_bond_count later reads those partner lists, with a scan over the bonds as fallback.
 * Selections are parsed on first use and then served from a cache keyed by their text.
 */
#include "sylo/core/system.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

// All values are checked before the column is written, so a rejected input leaves the old radii in
// place. An empty input is valid and removes the column.
[[nodiscard]] TrajResult<void> set_radius(std::vector<float>& column, std::size_t n_atoms,
                                          std::span<const float> values, std::string_view name) {
  if (values.empty()) {
    column.clear();
    return {};
  }
  if (values.size() != n_atoms)
    return std::unexpected(
        TrajError::mismatch(fmt::format("{} length does not match atom count", name)));
  for (float v : values)
    if (!std::isfinite(v) || v < 0.0f)
      return std::unexpected(
          TrajError::mismatch(fmt::format("{} values must be finite and non-negative", name)));
  column.assign(values.begin(), values.end());
  return {};
}

}  // namespace

System system_new(AtomTable table, StringInterner strings,
                  std::optional<std::vector<Float4>> positions0) {
  return System(std::move(table), std::move(strings), std::move(positions0));
}

TrajResult<void> system_set_bonds(System& sys,
                                  std::span<const std::pair<std::size_t, std::size_t>> given,
                                  std::span<const std::uint32_t> molecule_id) {
  const std::size_t n = sys.n_atoms();
  // Runs over the whole input before sys is changed. The 32-bit limit matters because bonds store
  // their atoms as std::uint32_t and a larger index would be cut short.
  for (auto [i, j] : given)
    if (i >= n || j >= n || i > std::numeric_limits<std::uint32_t>::max() ||
        j > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(TrajError::mismatch("bond index outside system atom count"));

  std::vector<Bond> bonds;
  bonds.reserve(given.size());
  for (auto [i, j] : given) {
    // Bonds from an atom to itself are dropped. The rest are stored with the smaller index first,
    // so (5, 2) and (2, 5) become the same pair and the sort and unique below keep only one.
    if (i == j) continue;
    auto a = static_cast<std::uint32_t>(std::min(i, j));
    auto b = static_cast<std::uint32_t>(std::max(i, j));
    bonds.emplace_back(a, b);
  }
  std::sort(bonds.begin(), bonds.end());
  bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
  sys.bonds = std::move(bonds);

  // Partner lists for the per-atom bond counts.
  sys.partner_offsets_.assign(n + 1, 0);
  // Counts are stored one place to the right, so the running sum turns them into start offsets.
  // For 3 atoms with bonds (0,1) and (1,2) the offsets are 0, 1, 3, 4 and the partners are 1, then
  // 0 and 2, then 1.
  for (auto [i, j] : sys.bonds) {
    ++sys.partner_offsets_[i + 1];
    ++sys.partner_offsets_[j + 1];
  }
  for (std::size_t k = 0; k < n; ++k) sys.partner_offsets_[k + 1] += sys.partner_offsets_[k];
  sys.partners_.assign(sys.bonds.size() * 2, 0);
  {
    // A separate write cursor for each atom, as the filling loop advances it and the offsets must
    // stay intact. The last offset is left out because it is the total, not the start of an atom.
    std::vector<std::uint32_t> fill(sys.partner_offsets_.begin(), sys.partner_offsets_.end() - 1);
    for (auto [i, j] : sys.bonds) {
      sys.partners_[fill[i]++] = j;
      sys.partners_[fill[j]++] = i;
    }
  }

  // Ids from the caller take precedence over ones derived from the bonds.
  if (!molecule_id.empty()) {
    if (molecule_id.size() != n)
      return std::unexpected(TrajError::mismatch("molecule_id length does not match atom count"));
    sys.molecule_id.assign(molecule_id.begin(), molecule_id.end());
    return {};
  }
  // Without bonds the column is cleared rather than making each atom a molecule of its own.
  if (n == 0 || sys.bonds.empty()) {
    sys.molecule_id.clear();
    return {};
  }
  sys.molecule_id = system_bond_components(sys);
  return {};
}

std::vector<std::uint32_t> system_bond_components(const System& sys) {
  return bond_components(sys.n_atoms(), sys.bonds);
}

// Works on its own System value, so after an error the caller gets only the error and no
// half-updated system.
TrajResult<System> system_with_bonds(System sys,
                                     std::span<const std::pair<std::size_t, std::size_t>> bonds,
                                     std::span<const std::uint32_t> molecule_id) {
  if (auto r = system_set_bonds(sys, bonds, molecule_id); !r)
    return std::unexpected(std::move(r.error()));
  return sys;
}

TrajResult<void> system_set_gb_radius(System& sys, std::span<const float> values) {
  return set_radius(sys.gb_radius, sys.n_atoms(), values, "gb_radius");
}
TrajResult<void> system_set_parse_radius(System& sys, std::span<const float> values) {
  return set_radius(sys.parse_radius, sys.n_atoms(), values, "parse_radius");
}
TrajResult<void> system_set_vdw_radius(System& sys, std::span<const float> values) {
  return set_radius(sys.vdw_radius, sys.n_atoms(), values, "vdw_radius");
}

TrajResult<void> system_check_positions0(const System& sys) {
  if (sys.positions0 && sys.positions0->size() != sys.n_atoms())
    return std::unexpected(TrajError::mismatch("positions0 length does not match atom count"));
  return {};
}

std::string system_atom_element_upper(const System& sys, std::size_t atom) {
  if (atom >= sys.n_atoms() || atom >= sys.atoms.element.size()) return {};
  auto text = sys.strings.text_of(sys.atoms.element[atom]);
  if (!text) return {};
  return ascii_upper(unicode_trim(*text));
}

// An empty result means the count is unknown, because there are no bonds, the bonds are partial or
// the atom is out of range. An atom without partners in a known bond list gives 0 instead.
std::optional<std::size_t> system_bond_count(const System& sys, std::size_t atom, bool heavy_only) {
  const std::size_t n = sys.n_atoms();
  if (sys.bonds.empty() || sys.bonds_partial || atom >= n) return std::nullopt;
  auto counts = [&](std::uint32_t partner) {
    // Only the element text H is excluded, so a partner with no element text counts as heavy.
    return !heavy_only || system_atom_element_upper(sys, partner) != "H";
  };
  std::size_t count = 0;
  // The partner lists are used only when their sizes fit the present atom and bond counts.
  if (sys.partner_offsets_.size() == n + 1 && sys.partners_.size() == 2 * sys.bonds.size()) {
    for (std::uint32_t k = sys.partner_offsets_[atom]; k < sys.partner_offsets_[atom + 1]; ++k)
      count += counts(sys.partners_[k]);
    return count;
  }
  // Bonds placed directly rather than through system_set_bonds.
  for (auto [i, j] : sys.bonds) {
    if (i == atom)
      count += counts(j);
    else if (j == atom)
      count += counts(i);
  }
  return count;
}

// Numbers runs of consecutive atoms that agree in all five identity columns. Only neighbours are
// compared, so residue ids 5, 5, 6, 5 give 0, 0, 1, 2 when the other columns are constant. A
// missing column compares equal everywhere and never starts a new run.
std::vector<std::uint32_t> system_residue_index(const System& sys) {
  const AtomTable& t = sys.atoms;
  const std::size_t n = sys.n_atoms();
  // Entry i of a column, or 0 past its end (an absent optional column).
  auto at = [](const auto& col, std::size_t i) {
    return i < col.size() ? col[i] : std::remove_cvref_t<decltype(col[0])>{};
  };
  std::vector<std::uint32_t> out(n, 0);
  std::uint32_t r = 0;
  for (std::size_t i = 1; i < n; ++i) {
    r += at(t.segid, i) != at(t.segid, i - 1) || at(t.chain, i) != at(t.chain, i - 1) ||
         at(t.resid, i) != at(t.resid, i - 1) ||
         at(t.insertion_code, i) != at(t.insertion_code, i - 1) ||
         at(t.resname, i) != at(t.resname, i - 1);
    out[i] = r;
  }
  return out;
}

TrajResult<Selection> system_select(System& sys, std::string_view text) {
  if (auto it = sys.selection_cache.find(text); it != sys.selection_cache.end()) return it->second;
  auto sel = selection_parse(text, sys);
  // Failed parses are returned without being cached, so the same text is parsed again next time.
  if (!sel) return sel;
  sys.selection_cache.emplace(std::string(text), *sel);
  return sel;
}

}  // namespace sylo::core
