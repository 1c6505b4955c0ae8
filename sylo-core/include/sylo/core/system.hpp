#pragma once
// The molecular system: atom identity columns over interned texts, bonds and
// the molecule ids derived from them, optional radius columns, optional
// reference positions and a cache of evaluated selections.
//
// Builders call, in order: intern every atom text (upper-cased; names and
// residue names as given too, atom_table.hpp), system_new,
// system_set_bonds (also with no bonds: it derives molecule ids), the radius
// setters the source provides, and system_check_positions0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sylo/core/atom_table.hpp"
#include "sylo/core/error.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/records.hpp"
#include "sylo/core/selection.hpp"

namespace sylo::core {

// (i, j) with i < j.
using Bond = std::pair<std::uint32_t, std::uint32_t>;

class System final : public AtomTableView {
 public:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using SelectionCache = std::unordered_map<std::string, Selection, TextHash, std::equal_to<>>;

  AtomTable atoms;
  StringInterner strings;
  std::vector<Bond> bonds;                 // sorted, without repeats
  std::vector<std::uint32_t> molecule_id;  // empty, or one per atom
  std::vector<float> gb_radius;            // empty, or one per atom (Å)
  std::vector<float> parse_radius;
  std::vector<float> vdw_radius;
  std::optional<std::vector<Float4>> positions0;
  // The cell of the reference positions where the file gives one (a PDB's
  // CRYST1, a GRO's box line): box vectors a, b, c as rows, Å. The
  // distances that decide implied bonds are taken at its nearest image.
  std::optional<std::array<float, 9>> positions0_cell;
  // Whether the system's trajectories carry a box, where its file says (an
  // AMBER topology's IFBOX); none where it does not. Read where a tiny AMBER
  // coordinate file cannot tell.
  std::optional<bool> has_box;
  // The topology's own box (an AMBER topology's BOX_DIMENSIONS): lengths a,
  // b, c in Å and angles alpha, beta, gamma in degrees. Given to the frames
  // of an AMBER coordinate file that holds none. Angles NaN: a general
  // triclinic box (IFBOX 3), whose angles the topology does not give.
  std::optional<std::array<float, 6>> topology_box;
  // Whether atoms.type holds AMBER atom types (an AMBER topology's), which
  // methods parameterised by them (LCPO) may read; other files' types are
  // named alike without meaning the same.
  bool amber_types = false;
  // Empty, or one per atom: 1 where the file marks the atom's molecule as
  // solvent (an AMBER topology's SOLVENT_POINTERS).
  std::vector<std::uint8_t> solvent;
  // Whether `bonds` are a list the file's format leaves partial (a PDB's
  // CONECT records: hetero groups, disulfides, links): the bonds of its
  // standard residues are implied (residue_bonds.hpp). Where the system has
  // no bonds at all they are implied alike.
  bool bonds_partial = false;
  // The file's chain terminators (a PDB's TER records): the index of the
  // atom before each, ascending. Implied bonds do not cross them.
  std::vector<std::uint32_t> ter_after;
  SelectionCache selection_cache;  // by exact expression text

  System() = default;
  System(AtomTable table, StringInterner interner,
         std::optional<std::vector<Float4>> pos0 = std::nullopt)
      : atoms(std::move(table)), strings(std::move(interner)), positions0(std::move(pos0)) {}

  // AtomTableView
  std::size_t n_atoms() const override { return atoms.name.size(); }
  std::span<const std::uint32_t> name_ids() const override { return atoms.name; }
  std::span<const std::uint32_t> resname_ids() const override { return atoms.resname; }
  std::span<const std::int32_t> resids() const override { return atoms.resid; }
  std::span<const std::uint32_t> chain_ids() const override { return atoms.chain; }
  std::span<const std::uint32_t> element_ids() const override { return atoms.element; }
  std::span<const std::uint32_t> segid_ids() const override { return atoms.segid; }
  std::span<const std::uint32_t> type_ids() const override { return atoms.type; }
  std::span<const std::uint8_t> resname_lower_flags() const override {
    return atoms.resname_lower;
  }
  std::span<const std::uint32_t> insertion_code_ids() const override {
    return atoms.insertion_code;
  }
  std::uint32_t id_of(std::string_view text) override { return strings.intern_upper(text); }
  std::optional<std::string_view> text_of(std::uint32_t id) const override {
    return strings.text_of(id);
  }

  // Interned text of an id, empty when the id is unknown.
  std::string_view text_or_empty(std::uint32_t id) const {
    return strings.text_of(id).value_or(std::string_view{});
  }
  // Atom i's name and residue name as the source gave them (the columns
  // lookups compare are upper-cased); empty where i is no atom.
  std::string_view name_given(std::size_t i) const {
    return given_text(atoms.name_given, atoms.name, i);
  }
  std::string_view resname_given(std::size_t i) const {
    return given_text(atoms.resname_given, atoms.resname, i);
  }

 private:
  friend TrajResult<void> system_set_bonds(System&,
                                           std::span<const std::pair<std::size_t, std::size_t>>,
                                           std::span<const std::uint32_t>);
  friend std::optional<std::size_t> system_bond_count(const System&, std::size_t, bool);
  std::string_view given_text(const std::vector<std::uint32_t>& given,
                              const std::vector<std::uint32_t>& upper, std::size_t i) const {
    if (given.size() == upper.size() && i < given.size()) return text_or_empty(given[i]);
    return i < upper.size() ? text_or_empty(upper[i]) : std::string_view{};
  }
  // Bond partners per atom (offsets into partners), kept beside `bonds`.
  std::vector<std::uint32_t> partner_offsets_;
  std::vector<std::uint32_t> partners_;
};

// A System with no bonds, molecule ids or radii and an empty cache; nothing is validated.
System system_new(AtomTable table, StringInterner strings,
                  std::optional<std::vector<Float4>> positions0 = std::nullopt);

// Stores the bonds as sorted, de-duplicated (smaller, larger) pairs, self-pairs
// dropped, then the given molecule ids or, when none are given, the connected
// components of the bond graph numbered from 1 in atom order.
[[nodiscard]] TrajResult<void> system_set_bonds(
    System& sys, std::span<const std::pair<std::size_t, std::size_t>> bonds,
    std::span<const std::uint32_t> molecule_id);
// The molecule ids system_set_bonds derives: the bond graph's connected
// components numbered from 1 in atom order (an unbonded atom is one).
std::vector<std::uint32_t> system_bond_components(const System& sys);
[[nodiscard]] TrajResult<System> system_with_bonds(
    System sys, std::span<const std::pair<std::size_t, std::size_t>> bonds,
    std::span<const std::uint32_t> molecule_id);

// Radius columns: empty clears; else one finite, non-negative value per atom.
[[nodiscard]] TrajResult<void> system_set_gb_radius(System& sys, std::span<const float> values);
TrajResult<void> system_set_parse_radius(System& sys, std::span<const float> values);
[[nodiscard]] TrajResult<void> system_set_vdw_radius(System& sys, std::span<const float> values);

[[nodiscard]] TrajResult<void> system_check_positions0(const System& sys);
// The reference positions as a view; empty where the System has none.
inline std::span<const Float4> system_positions0_view(const System& sys) {
  return sys.positions0 ? std::span<const Float4>(*sys.positions0) : std::span<const Float4>{};
}

// Element text of an atom, trimmed and ASCII-upper-cased; empty when unknown.
std::string system_atom_element_upper(const System& sys, std::size_t atom);
inline std::string system_element_symbol(const System& sys, std::size_t atom) {
  return system_atom_element_upper(sys, atom);
}

// Bonds the atom takes part in; none when the System has no bonds, when its
// bonds are a partial list (bonds_partial) or when the index is out of
// range. With heavy_only, partners whose element is "H" are not counted.
std::optional<std::size_t> system_bond_count(const System& sys, std::size_t atom, bool heavy_only);
inline std::optional<std::size_t> bond_neighbour_count(const System& sys, std::size_t atom,
                                                       bool heavy_only) {
  return system_bond_count(sys, atom, heavy_only);
}

// Residues as the file parts them: runs of atoms in file order that share
// segment, chain, residue number, insertion code and residue name, a new
// residue at each change (a column the system lacks parts nothing). The
// residue of every atom, numbered from 0 in file order.
std::vector<std::uint32_t> system_residue_index(const System& sys);

// Selection through the System's cache (exact text as key).
[[nodiscard]] TrajResult<Selection> system_select(System& sys, std::string_view text);

}  // namespace sylo::core
