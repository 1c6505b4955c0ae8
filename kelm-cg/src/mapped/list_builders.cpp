/*
 * Builds edge and radius lists for mapped beads: neighbouring indices become ordered pairs, and
 * bead radii come from member atoms or from bead names, with a fallback value where a lookup finds
 * nothing.
 */
#include "kelm/cg/mapped/list_builders.hpp"

#include <algorithm>
#include <cmath>

#include "kelm/cg/mapped/frame.hpp"
#include "sylo/core/system.hpp"

namespace kelm::cg {

// Lists shorter than two give no edges; 5, 3, 8 gives (3,5) and (3,8). Repeats are kept.
std::vector<IndexEdge> chain_edges_from_indices(const std::vector<std::uint64_t>& indices) {
  std::vector<IndexEdge> out;
  for (std::size_t k = 1; k < indices.size(); ++k)
    out.emplace_back(std::min(indices[k - 1], indices[k]), std::max(indices[k - 1], indices[k]));
  return out;
}

std::vector<double> bead_radii_from_atoms(const std::vector<std::vector<std::uint64_t>>& beads,
                                          const sylo::core::System& sys, double fallback) {
  std::vector<double> out;
  out.reserve(beads.size());
  for (const auto& bead : beads) {
    double cubes = 0.0;
    for (std::uint64_t a : bead) {
      std::optional<double> r;
      if (a < sys.n_atoms()) {
        std::string_view element, name;
        if (a < sys.atoms.element.size())
          if (auto t = sys.text_of(sys.atoms.element[a])) element = *t;
        if (auto t = sys.text_of(sys.atoms.name[a])) name = *t;
        r = cg_atom_vdw_radius(element, name);
      }
      const double v = r.value_or(fallback);
      if (std::isfinite(v) && v > 0.0) cubes += (v * v) * v;
    }
    // The cube root of the summed cubes gives a sphere with the atoms' total volume, overlap
    // ignored: eight atoms of 1.5 give 3.0. An empty bead takes the fallback.
    out.push_back(cubes > 0.0 ? std::cbrt(cubes) : fallback);
  }
  return out;
}

std::vector<double> bead_radii_from_names(const std::vector<std::string>& names, double fallback) {
  std::vector<double> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(cg_bead_name_vdw_radius(n).value_or(fallback));
  return out;
}

}  // namespace kelm::cg
