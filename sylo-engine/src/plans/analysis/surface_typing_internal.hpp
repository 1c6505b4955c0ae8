#pragma once
// LCPO typing of many atoms of one System: the coordinate fallback of the
// neighbour count searches a cell list built once instead of every atom.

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

  const core::System& sys_;
  bool prepared_ = false;
  std::vector<double> radius_;
  std::vector<bool> hydrogen_;
  core::CellList cells_;
};

}  // namespace sylo::engine
