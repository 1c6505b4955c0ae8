#pragma once
// LCPO typing of many atoms of one System: every bond the typing reads
// (the listed ones, with those the residues imply and the distances give
// where the list is partial or absent) is found once, and the amino acid
// residues' chain ends once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sylo/core/residue_bonds.hpp"
#include "sylo/engine/plans/analysis/surface_typing.hpp"

namespace sylo::engine {

class SurfaceTyper {
 public:
  // `positions`: one record per atom the distances read where the system's
  // bonds are not complete (its reference positions, or a frame's); empty:
  // the names alone. `cell`: the positions' cell (none given: the system's).
  SurfaceTyper(const core::System& sys, std::span<const core::Float4> positions,
               std::optional<core::FrameBox> cell = std::nullopt);
  // Equal to lcpo_atom_type(sys, atom) on a system with these positions.
  LcpoAtomType lcpo(std::size_t atom);
  std::pair<std::size_t, std::size_t> neighbour_counts(std::size_t atom);  // (total, heavy)
  // Every bond the typing reads, sorted.
  const std::vector<core::Bond>& bonds();

 private:
  void prepare();
  // The text the N3, O, O2 and SH rows test.
  std::string type_text(std::size_t atom, std::size_t total, std::size_t heavy);
  std::string bonded_text(std::size_t atom, std::size_t total, std::size_t heavy);
  std::string acid_text(std::size_t atom, std::uint32_t residue, bool named_acid, bool second);
  void prepare_residues();

  const core::System& sys_;
  std::span<const core::Float4> positions_;
  std::optional<core::FrameBox> cell_;
  bool prepared_ = false, residues_prepared_ = false, complete_ = false;
  std::vector<core::Bond> bonds_;
  core::BondAdjacency graph_;
  std::vector<std::uint8_t> light_;          // of each atom: a hydrogen
  std::vector<std::uint32_t> residue_;       // of each atom
  std::vector<std::uint8_t> family_;         // of each residue (AminoFamily)
  std::vector<std::uint8_t> terminus_;       // of each residue: 1 N-terminal, 2 C-terminal
  std::vector<std::uint8_t> has_hydrogens_;  // of each residue
  std::vector<std::size_t> c_atom_;          // of each residue: its C (atom count: none)
};

}  // namespace sylo::engine
