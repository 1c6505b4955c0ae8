#pragma once
// The area a protein boundary leaves for lipids: the shape shrunk inward by
// its buffer, each hole grown by it, with a flag telling an exact answer
// from an estimate.

#include "kelm/cg/membrane/protein_boundary.hpp"

namespace kelm::cg {

struct InsetArea {
  float area = 0.0f;
  bool exact = false;
};

InsetArea protein_inset_area(const ProteinBoundary& shape);
InsetArea ring_inset_area(const VertexRing& ring, float b);

}  // namespace kelm::cg
