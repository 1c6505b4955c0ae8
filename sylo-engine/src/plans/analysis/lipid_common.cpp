// Shared pieces of the lipid plans: grouping, box, lateral cells, height
// grid, label lookup and tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "sylo/core/source.hpp"
#include "sylo/engine/plans/analysis/lipid.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

core::TrajResult<std::vector<LipidResidue>> build_lipid_residues(const core::System& sys,
                                                                 const core::Selection& sel) {
  const auto idx = sel.view();
  if (idx.empty()) return traj_fail(TrajError::mismatch("lipid analysis selection is empty"));
  if (auto r = core::io_check_selection_bounds(idx, sys.n_atoms()); !r) return traj_fail(r.error());
  // A lipid is a residue of the file (system_residue_index); lipids come
  // ordered by (chain id, residue id), residues that share both in file order.
  const auto chains = sys.chain_ids();
  const auto resids = sys.resids();
  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  std::vector<std::tuple<std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t>> keyed;
  keyed.reserve(idx.size());
  for (std::uint32_t a : idx) {
    const std::uint32_t chain = a < chains.size() ? chains[a] : 0;
    const std::int32_t resid = a < resids.size() ? resids[a] : 0;
    keyed.emplace_back(chain, resid, residue[a], a);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<LipidResidue> out;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || std::get<2>(keyed[i]) != std::get<2>(keyed[i - 1]))
      out.push_back(LipidResidue{{}, std::get<1>(keyed[i]), std::get<2>(keyed[i])});
    out.back().atoms.push_back(std::get<3>(keyed[i]));
  }
  if (out.empty()) return traj_fail(TrajError::mismatch("lipid analysis produced no residues"));
  return out;
}

core::TrajResult<LipidBox> lipid_box_lengths(std::span<const core::FrameBox> boxes, std::size_t f) {
  if (f >= boxes.size() || boxes[f].is_none())
    return traj_fail(TrajError::mismatch("lipid analysis requires orthorhombic box metadata"));
  const auto* o = boxes[f].as_orthorhombic();
  if (!o)
    return traj_fail(TrajError::mismatch(
        "lipid analysis currently requires orthorhombic boxes; for a hexagonal or other "
        "triclinic cell use MDAnalysis's LeafletFinder"));
  return LipidBox{o->lx, o->ly, o->lz};
}

std::uint64_t lipid_axis_cell(double c, double len, std::uint64_t bins) {
  if (!std::isfinite(c) || !(len > 0.0) || bins == 0) return 0;
  if (std::isfinite(len)) {
    c = std::fmod(c, len);
    if (c < 0.0) c += len;
  }
  const double v = std::floor(c / len * static_cast<double>(bins));
  std::uint64_t cell;
  if (!(v > 0.0))
    cell = 0;
  else if (v >= 18446744073709551616.0)
    cell = bins - 1;
  else
    cell = static_cast<std::uint64_t>(v);
  return std::min(cell, bins - 1);
}

double lipid_nearest_image(double d, double len) {
  if (!(len > 0.0) || !std::isfinite(len)) return d;
  return d - std::round(d / len) * len;
}

LipidPoint lipid_centre(std::span<const core::Float4> frame, const LipidResidue& lipid, double s) {
  LipidPoint c;
  for (std::uint64_t a : lipid.atoms) {
    const LipidPoint p = lipid_atom(frame, a, s);
    c.x += p.x;
    c.y += p.y;
    c.z += p.z;
  }
  const double n = static_cast<double>(lipid.atoms.size());
  if (n > 0) {
    c.x /= n;
    c.y /= n;
    c.z /= n;
  }
  return c;
}

std::vector<double> lipid_height_grid(std::span<const core::Float4> frame,
                                      std::span<const LipidResidue> lipids, std::uint64_t bins,
                                      double length_scale, double lx, double ly) {
  const std::size_t cells = static_cast<std::size_t>(bins * bins);
  std::vector<double> sums(cells, 0.0), counts(cells, 0.0);
  const double Lx = lx * length_scale, Ly = ly * length_scale;
  if (Lx > 0.0 && Ly > 0.0) {
    for (const LipidResidue& lip : lipids)
      for (std::uint64_t a : lip.atoms) {
        const LipidPoint p = lipid_atom(frame, a, length_scale);
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        const std::uint64_t c = lipid_lateral_cell(p.x, p.y, Lx, Ly, bins);
        sums[c] += p.z;
        counts[c] += 1.0;
      }
  }
  double total = 0.0, n = 0.0;
  for (std::size_t c = 0; c < cells; ++c) {
    total += sums[c];
    n += counts[c];
  }
  const double mean = n > 0.0 ? total / n : 0.0;
  for (std::size_t c = 0; c < cells; ++c) sums[c] = counts[c] > 0.0 ? sums[c] / counts[c] : mean;
  return sums;
}

bool leaflet_shape_ok(std::span<const std::int8_t> labels, std::uint64_t n_rows,
                      std::uint64_t n_cols) {
  if (n_rows == 0 || n_cols == 0) return false;
  if (n_rows > std::numeric_limits<std::uint64_t>::max() / n_cols) return false;
  return labels.size() == n_rows * n_cols;
}

core::TrajResult<std::int8_t> leaflet_label_at(std::span<const std::int8_t> labels,
                                               std::uint64_t n_rows, std::uint64_t n_cols,
                                               std::uint64_t lipid, std::uint64_t frame) {
  if (!leaflet_shape_ok(labels, n_rows, n_cols))
    return traj_fail(
        TrajError::mismatch("leaflets must have shape (n_residues, n_frames) or (n_residues, 1)"));
  const std::uint64_t col = n_cols == 1 ? 0 : frame;
  if (col >= n_cols || lipid >= n_rows)
    return traj_fail(TrajError::mismatch("leaflet data does not cover requested frame/residue"));
  return labels[lipid * n_cols + col];
}

namespace {
std::vector<std::uint64_t> frame_numbers(std::uint64_t n) {
  std::vector<std::uint64_t> f(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) f[i] = i;
  return f;
}
}  // namespace

PlanOutput lipid_table_from_frames(std::string kind, std::vector<float>& values,
                                   std::uint64_t n_lipids, std::uint64_t n_frames,
                                   std::span<const LipidResidue> lipids) {
  out::LipidTable t;
  t.kind = std::move(kind);
  t.n_rows = n_lipids;
  t.n_cols = n_frames;
  const std::size_t total = static_cast<std::size_t>(n_lipids * n_frames);
  if (n_lipids == 0 || n_frames == 0 || values.size() != total) {
    t.values.assign(total, std::numeric_limits<float>::quiet_NaN());
  } else {
    t.values.resize(total);
    for (std::uint64_t f = 0; f < n_frames; ++f)
      for (std::uint64_t r = 0; r < n_lipids; ++r)
        t.values[r * n_frames + f] = values[f * n_lipids + r];
  }
  t.residue_ids.reserve(lipids.size());
  for (const auto& l : lipids) t.residue_ids.push_back(l.resid);
  t.frames = frame_numbers(n_frames);
  std::vector<float>().swap(values);
  return t;
}

PlanOutput lipid_table_output(std::string kind, std::vector<float> values, std::uint64_t n_rows,
                              std::uint64_t n_cols, std::vector<std::int32_t> residue_ids) {
  out::LipidTable t;
  t.kind = std::move(kind);
  t.values = std::move(values);
  t.n_rows = n_rows;
  t.n_cols = n_cols;
  t.residue_ids = std::move(residue_ids);
  t.frames = frame_numbers(n_cols);
  return t;
}

}  // namespace sylo::engine
