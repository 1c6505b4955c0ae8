/*
 * Turns bead atom lists into weights, centres and index lists in trajectory numbering. Occurrence
 * counts feed the weights, and the weights feed the centres by position: entry k of a bead's
 * weights belongs to entry k of its atoms, so both must come from the same lists. Some functions
 * skip or default an out-of-range index and others reject it, so they are not interchangeable.
 */
#include "kelm/cg/mapped/beads.hpp"

#include "kelm/cg/base/step_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kelm::cg {

// Each weight is mass divided by share count, so an atom of mass 12 listed twice gives 6 to each
// place. A missing, non-positive or non-finite mass counts as 1, and a missing or zero count as 1.
BeadWeights bead_atom_weights(const BeadAtomLists& beads, const std::vector<float>& masses,
                              const std::vector<std::uint64_t>& share_counts) {
  BeadWeights out;
  out.reserve(beads.size());
  for (const auto& bead : beads) {
    auto& w = out.emplace_back();
    w.reserve(bead.size());
    for (std::uint64_t a : bead) {
      const float m = a < masses.size() ? masses[a] : 0.0f;
      std::uint64_t c = a < share_counts.size() ? share_counts[a] : 1;
      if (c == 0) c = 1;
      const float num = (m > 0.0f && std::isfinite(m)) ? m : 1.0f;
      w.push_back(num / static_cast<float>(c));
    }
  }
  return out;
}

// Counts occurrences rather than beads: an atom listed twice in one bead counts twice.
std::vector<std::uint64_t> bead_share_counts(const BeadAtomLists& beads, std::size_t atom_count) {
  std::vector<std::uint64_t> counts(atom_count, 0);
  for (const auto& bead : beads)
    for (std::uint64_t a : bead)
      if (a < atom_count) ++counts[a];
  return counts;
}

std::vector<std::array<float, 3>> weighted_bead_centres(const BeadAtomLists& slice,
                                                        std::size_t first,
                                                        const BeadWeights* weights,
                                                        const float* positions,
                                                        std::size_t atom_count) {
  std::vector<std::array<float, 3>> out;
  out.reserve(slice.size());
  for (std::size_t j = 0; j < slice.size(); ++j) {
    // The slice may start partway through the full bead list, while weights cover the full list,
    // so slice[j] pairs with weights[first + j].
    const std::size_t b = first + j;
    const std::vector<float>* w = (weights && b < weights->size()) ? &(*weights)[b] : nullptr;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f, sw = 0.0f;
    const auto& atoms = slice[j];
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      const std::uint64_t a = atoms[k];
      // Skipping leaves k in step with the weight list.
      if (a >= atom_count) continue;
      const float wk = (w && k < w->size()) ? (*w)[k] : 1.0f;
      // Positions hold four floats per atom, of which three are read.
      const float* p = positions + 4 * a;
      sx += wk * p[0];
      sy += wk * p[1];
      sz += wk * p[2];
      sw += wk;
    }
    // With no usable atoms the sums are zero, so the bead lands at the origin instead of dividing
    // by zero, and later beads keep their index.
    if (sw > 0.0f)
      out.push_back({sx / sw, sy / sw, sz / sw});
    else
      out.push_back({sx, sy, sz});
  }
  return out;
}

// With selection {10, 20, 30}, bead {0, 2} becomes {10, 30}. One index past the selection fails
// the whole call.
std::expected<BeadAtomLists, std::string> bead_selection_indices(
    const BeadAtomLists& beads, const std::vector<std::uint64_t>& selection) {
  BeadAtomLists out;
  out.reserve(beads.size());
  for (const auto& bead : beads) {
    auto& mapped = out.emplace_back();
    mapped.reserve(bead.size());
    for (std::uint64_t i : bead) {
      if (i >= selection.size())
        return std::unexpected(cg_err_mapping_atom_index(i, selection.size()));
      mapped.push_back(selection[i]);
    }
  }
  return out;
}

std::vector<std::uint64_t> cg_default_target_atoms(std::size_t atom_count) {
  std::vector<std::uint64_t> out(atom_count);
  for (std::size_t i = 0; i < atom_count; ++i) out[i] = i;
  return out;
}

std::vector<std::uint64_t> cg_widen_selection(const std::vector<std::uint32_t>& indices) {
  return {indices.begin(), indices.end()};
}

// Unlike bead_selection_indices, this drops indices past the selection and omits beads left empty,
// so output positions can differ from input positions.
std::vector<MappedBead> remap_mapped_beads(const std::vector<std::string>& names,
                                           const std::vector<std::vector<std::string>>& features,
                                           const std::vector<std::int32_t>& charges,
                                           const BeadAtomLists& beads,
                                           const std::vector<std::uint64_t>& selection) {
  const std::size_t n = std::min({names.size(), features.size(), charges.size(), beads.size()});
  std::vector<MappedBead> out;
  for (std::size_t b = 0; b < n; ++b) {
    MappedBead bead{names[b], features[b], charges[b], {}};
    for (std::uint64_t i : beads[b])
      if (i < selection.size()) bead.atom_indices.push_back(selection[i]);
    if (!bead.atom_indices.empty()) out.push_back(std::move(bead));
  }
  return out;
}

// Keeps ASCII letters only, so "Ca2+" becomes "CA".
std::string name_letters_upper(std::string_view name) {
  // Bytes of multi-byte UTF-8 characters are never ASCII letters.
  std::string out;
  for (char c : name) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if (c >= 'A' && c <= 'Z')
      out.push_back(c);
  }
  return out;
}

}  // namespace kelm::cg
