#pragma once
// A structure kept as columns, for writing many frames on one topology
// without a full record per atom: each text interned once, a field every
// atom shares kept once. Its atoms are made again a block at a time, at the
// positions of the frame written.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/structure.hpp"
#include "sylo/core/records.hpp"

namespace kelm::structure {

// One value for every atom, or one per atom where they differ.
template <typename T>
struct CompactColumn {
  T shared{};
  std::vector<T> values;  // empty: every atom holds `shared`

  const T& at(std::size_t i) const { return values.empty() ? shared : values[i]; }
};

class CompactStructure {
 public:
  CompactStructure() = default;
  // Takes the structure's atoms into columns; the rest (bonds, TER records,
  // box, typing) is kept as it is, without atoms. Positions are not kept:
  // each frame gives its own.
  static CompactStructure from(StructureData data);

  std::size_t size() const noexcept { return n_atoms_; }
  // Everything but the atoms; its `atoms` stay empty.
  StructureData& rest() noexcept { return rest_; }
  const StructureData& rest() const noexcept { return rest_; }
  // Atom i as the structure held it, its coordinates left as they are.
  void fill(std::size_t i, StructureAtom& a) const;
  std::int32_t resid(std::size_t i) const { return resid_.at(i); }
  std::int32_t mol_id(std::size_t i) const { return mol_id_.at(i); }
  std::string_view resname(std::size_t i) const { return texts_[resname_.at(i)]; }

 private:
  std::size_t n_atoms_ = 0;
  StructureData rest_;
  std::vector<std::string> texts_;
  static constexpr std::uint32_t kNone = UINT32_MAX;  // an absent text
  CompactColumn<std::uint32_t> name_, element_, resname_, long_chain_, segid_, type_,
      formal_charge_;
  CompactColumn<std::int32_t> resid_, mol_id_;
  CompactColumn<char32_t> chain_;
  CompactColumn<float> charge_;
  CompactColumn<std::uint8_t> record_kind_, has_pdb_;
  CompactColumn<std::optional<float>> occupancy_, b_factor_, radius_, mass_;
  CompactColumn<std::optional<char32_t>> alt_loc_, insertion_code_;
};

// The atoms of a compact structure at a frame's positions (Å), made a block
// at a time as they are reached. A reference given stays valid until an atom
// of another block is asked for.
class CompactAtoms {
 public:
  CompactAtoms(const CompactStructure& s, std::span<const sylo::core::Float3> coords)
      : s_(&s), coords_(coords) {}
  std::size_t size() const noexcept { return s_->size(); }
  const StructureAtom& operator[](std::size_t i) const;
  std::array<float, 3> coords(std::size_t i) const {
    if (i >= coords_.size()) return {0.0f, 0.0f, 0.0f};
    return {coords_[i].x, coords_[i].y, coords_[i].z};
  }
  std::int32_t resid(std::size_t i) const { return s_->resid(i); }
  std::int32_t mol_id(std::size_t i) const { return s_->mol_id(i); }
  std::string_view resname(std::size_t i) const { return s_->resname(i); }

 private:
  static constexpr std::size_t kBlock = 2048;
  const CompactStructure* s_;
  std::span<const sylo::core::Float3> coords_;
  mutable std::vector<StructureAtom> block_;
  mutable std::size_t first_ = SIZE_MAX;
};

// Takes the text of a file a piece at a time; an error stops the writing.
using TextSpill = std::function<StructResult<void>(std::string_view)>;

// What structure_render_text renders of the compact structure at `coords`
// (pdb, pdb-strict, brk, ent and gro), handed to `spill` in pieces of about
// 1 MiB, each ending at a line's end, as it is made. Every check and refusal
// comes before the first piece.
[[nodiscard]] StructResult<void> structure_render_pieces(
    const CompactStructure& s, std::span<const sylo::core::Float3> coords, const OutputSpec& spec,
    const StructureWriteOptions& opts, const TextSpill& spill);

// structure_names_cut of the compact structure's names.
std::optional<std::string> structure_names_cut(const CompactStructure& s, std::string_view format,
                                               bool hexadecimal_indices = false);

}  // namespace kelm::structure
