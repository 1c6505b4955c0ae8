#pragma once
// LCPO typing of many atoms of one System: the coordinate fallback of the
// neighbour count searches a cell list built once instead of every atom,
// and the amino acid residues' termini are found once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sylo/core/cell_list.hpp"
#include "sylo/engine/plans/analysis/surface_typing.hpp"

namespace sylo::engine {

class SurfaceTyper {
 public:
  explicit SurfaceTyper(const core::System& sys);
  // Equal to lcpo_atom_type(sys, atom).
  LcpoAtomType lcpo(std::size_t atom);

 private:
  std::pair<std::size_t, std::size_t> neighbour_counts(std::size_t atom);  // (total, heavy)
  void prepare_positions();
  // The text the N3, O, O2 and SH rows test (`heavy`: the atom's heavy
  // neighbours).
  std::string type_text(std::size_t atom, std::size_t heavy);
  void prepare_residues();
  // Whether the atom is joined (by a bond, else by the distance rule of the
  // neighbour count, else by the file's order) to an atom of another residue.
  bool joined_outside(std::size_t atom);

  const core::System& sys_;
  bool prepared_ = false, residues_prepared_ = false;
  std::vector<std::uint32_t> residue_;       // of each atom
  std::vector<std::uint8_t> family_;         // of each residue (AminoFamily)
  std::vector<std::uint8_t> terminus_;       // of each residue: 1 N-terminal, 2 C-terminal
  std::vector<std::uint8_t> bonded_across_;  // of each atom, with bonds
  std::vector<double> radius_;
  std::vector<bool> hydrogen_;
  core::CellList cells_;
};

}  // namespace sylo::engine
