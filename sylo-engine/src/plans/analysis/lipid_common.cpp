// Shared pieces of the lipid plans: grouping, box, lateral cells, height
// grid, label lookup and tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sylo/core/box.hpp"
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
  // A residue is a run of the file: it spans from its first atom to the
  // first atom of another residue.
  for (LipidResidue& l : out) {
    std::uint64_t a = l.atoms.front(), b = a + 1;
    while (a > 0 && residue[a - 1] == l.residue) --a;
    while (b < residue.size() && residue[b] == l.residue) ++b;
    l.first_atom = a;
    l.end_atom = b;
  }
  if (out.empty()) return traj_fail(TrajError::mismatch("lipid analysis produced no residues"));
  return out;
}

core::TrajResult<LipidBox> lipid_box_lengths(std::span<const core::FrameBox> boxes, std::size_t f) {
  if (f >= boxes.size() || boxes[f].is_none())
    return traj_fail(TrajError::mismatch("lipid analysis requires orthorhombic box metadata"));
  const auto o = core::orthorhombic_edges(boxes[f]);
  if (!o)
    return traj_fail(TrajError::mismatch(
        "lipid analysis currently requires orthorhombic boxes; for a hexagonal or other "
        "triclinic cell use MDAnalysis's LeafletFinder"));
  return LipidBox{o->lx, o->ly, o->lz};
}

std::uint64_t lipid_axis_cell(double c, double len, std::uint64_t bins) {
  if (!std::isfinite(c) || !(len > 0.0) || bins == 0) return 0;
  if (std::isfinite(len) && !(c >= 0.0 && c < len)) {  // fmod leaves [0, len) as it is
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

namespace {

// Bins of the circular mean: the reference only chooses images, so a few
// hundred bins over the box height place it well within a bead.
constexpr std::size_t kReferenceBins = 256;  // a power of two: bins by a mask
static_assert((kReferenceBins & (kReferenceBins - 1)) == 0);

struct ReferenceTable {
  double cos_[kReferenceBins], sin_[kReferenceBins];
  ReferenceTable() {
    const double two_pi = 6.283185307179586;
    for (std::size_t b = 0; b < kReferenceBins; ++b) {
      const double a = two_pi * (static_cast<double>(b) + 0.5) / kReferenceBins;
      cos_[b] = std::cos(a);
      sin_[b] = std::sin(a);
    }
  }
};

// v less the whole lengths that bring it nearest to `about`; v itself when
// no shift is due (or it cannot be told).
inline double image_near(double v, double about, double len) {
  if (!(len > 0.0) || !std::isfinite(len)) return v;
  const double d = v - about;
  if (std::fabs(d) < 0.5 * len) return v;  // the common case: no shift, no division
  const double n = std::round(d / len);
  return n != 0.0 && std::isfinite(n) ? v - n * len : v;
}

}  // namespace

namespace {

// The mean centre of the lipids' residues placed about the height inside
// the bilayer, or none unless some residues point up and some down. Each
// residue, made whole along z about its first atom, points from its centre
// to its selected atoms' mean, or to its first atom where every atom of it
// is selected; `first` marks the residues that took their first atom.
std::optional<double> oriented_midplane(std::span<const core::Float4> frame,
                                        std::span<const LipidResidue> lipids, double s,
                                        double lz, std::vector<double>& centre,
                                        std::vector<double>& sign, std::vector<std::uint8_t>& first,
                                        std::vector<std::pair<double, double>>& breaks) {
  centre.clear();
  sign.clear();
  first.clear();
  for (const LipidResidue& lip : lipids) {
    if (lip.end_atom <= lip.first_atom + 1 || lip.end_atom > frame.size()) continue;
    const double anchor = static_cast<double>(frame[lip.first_atom].z) * s;
    if (!std::isfinite(anchor)) continue;
    double sum = 0.0, n = 0.0;
    for (std::uint64_t a = lip.first_atom; a < lip.end_atom; ++a) {
      const double z = static_cast<double>(frame[a].z) * s;
      if (!std::isfinite(z)) continue;
      sum += image_near(z, anchor, lz);
      n += 1.0;
    }
    const bool whole = lip.atoms.size() == lip.end_atom - lip.first_atom;
    double head = anchor;
    if (!whole) {
      double hs = 0.0, hn = 0.0;
      for (std::uint64_t a : lip.atoms) {
        const double z = static_cast<double>(frame[a].z) * s;
        if (!std::isfinite(z)) continue;
        hs += image_near(z, anchor, lz);
        hn += 1.0;
      }
      if (!(hn > 0.0)) continue;
      head = hs / hn;
    }
    const double c = sum / n, d = head - c;
    // A residue lying flat (or of one site) does not say which way it faces.
    if (!(std::fabs(d) > 1e-6 * lz)) continue;
    centre.push_back(c);
    sign.push_back(d > 0.0 ? 1.0 : -1.0);
    first.push_back(whole);
  }
  // A midplane lies between lipids that face both ways.
  const bool up = std::ranges::find(sign, 1.0) != sign.end();
  const bool down = std::ranges::find(sign, -1.0) != sign.end();
  if (!up || !down) return std::nullopt;
  // score(r) = sum of sign * (centre - r) at its minimum image: linear in r
  // with slope -(sum of signs) but for a jump of sign * lz where r passes a
  // residue's centre plus half a box height. Its best interval between
  // those points (taken at its middle) holds the midplane.
  const std::size_t n = centre.size();
  breaks.resize(n);
  double slope = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double b = std::fmod(centre[i] + 0.5 * lz, lz);
    if (b < 0.0) b += lz;
    breaks[i] = {b, sign[i]};
    slope -= sign[i];
  }
  std::ranges::sort(breaks);
  auto middle = [&](std::size_t k) {
    const double lo = breaks[k].first;
    const double hi = k + 1 < n ? breaks[k + 1].first : breaks[0].first + lz;
    return std::pair{0.5 * (lo + hi), hi - lo};
  };
  auto score_at = [&](double r) {
    double sc = 0.0;
    for (std::size_t i = 0; i < n; ++i) sc += sign[i] * lipid_nearest_image(centre[i] - r, lz);
    return sc;
  };
  double at = middle(0).first, score = score_at(at), best = -std::numeric_limits<double>::infinity();
  double prev = at;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [m, width] = middle(k);
    if (k > 0) score += slope * (m - prev) + lz * breaks[k].second;
    prev = m;
    if (width > 0.0 && score > best) {
      best = score;
      at = m;
    }
  }
  double sum = 0.0;
  for (double c : centre) sum += at + lipid_nearest_image(c - at, lz);
  return sum / static_cast<double>(centre.size());
}

// Whether residues that took their first atom as head (`first`) seem to
// point the wrong way about the midplane `mid` found from them: most point
// toward it, or it lies in a layer empty of the lipids' atoms over twice as
// wide as the empty layer (if any) half a box height away: the water
// between the bilayer's images, where its middle would be the other.
bool first_atoms_doubtful(std::span<const core::Float4> frame,
                          std::span<const LipidResidue> lipids, double s, double lz, double mid,
                          std::span<const double> centre, std::span<const double> sign,
                          std::span<const std::uint8_t> first) {
  std::size_t taken = 0, toward = 0;
  for (std::size_t i = 0; i < centre.size(); ++i)
    if (first[i]) {
      ++taken;
      toward += sign[i] * lipid_nearest_image(centre[i] - mid, lz) < 0.0;
    }
  if (2 * toward > taken) return true;
  constexpr std::size_t kBins = 1024;  // a power of two: bins by a mask
  thread_local std::vector<std::uint8_t> filled;
  filled.assign(kBins, 0);
  auto bin_of = [&](double z) {
    double q = std::floor(z / lz * double(kBins));
    if (!(std::fabs(q) < 4503599627370496.0)) q = std::fmod(q, double(kBins));
    return static_cast<std::size_t>(static_cast<std::int64_t>(q)) & (kBins - 1);
  };
  for (const LipidResidue& lip : lipids)
    for (std::uint64_t a = lip.first_atom; a < lip.end_atom && a < frame.size(); ++a) {
      const double z = static_cast<double>(frame[a].z) * s;
      if (std::isfinite(z)) filled[bin_of(z)] = 1;
    }
  // Empty bins in a row about bin b (0 where b holds an atom).
  auto empty_run = [&](std::size_t b) {
    if (filled[b]) return std::size_t{0};
    std::size_t run = 1;
    for (std::size_t k = 1; k < kBins && !filled[(b + k) & (kBins - 1)]; ++k) ++run;
    for (std::size_t k = 1; k < kBins && !filled[(b - k) & (kBins - 1)]; ++k) ++run;
    return std::min(run, kBins);
  };
  const std::size_t here = empty_run(bin_of(mid)), across = empty_run(bin_of(mid + 0.5 * lz));
  return here > 2 * across + 2;
}

}  // namespace

double lipid_midplane_reference(std::span<const core::Float4> frame,
                                std::span<const LipidResidue> lipids, double s, double lz,
                                bool* heads_doubtful) {
  double sum = 0.0, n = 0.0;
  std::size_t counts[kReferenceBins] = {};
  const bool periodic = lz > 0.0 && std::isfinite(lz);
  const double bins_per_length = periodic ? double(kReferenceBins) / lz : 0.0;
  for (const LipidResidue& lip : lipids)
    for (std::uint64_t a : lip.atoms) {
      const double z = static_cast<double>(frame[a].z) * s;
      if (!std::isfinite(z)) continue;
      sum += z;
      n += 1.0;
      if (!periodic) continue;
      // The bin of z over the periodic height; far-off values are folded
      // first so the integer bin cannot overflow.
      double q = std::floor(z * bins_per_length);
      if (!(std::fabs(q) < 4503599627370496.0)) q = std::fmod(q, double(kReferenceBins));
      counts[static_cast<std::size_t>(static_cast<std::int64_t>(q)) & (kReferenceBins - 1)] += 1;
    }
  if (!(n > 0.0)) return 0.0;
  const double mean = sum / n;
  if (!periodic) return mean;
  thread_local std::vector<double> centre, sign;
  thread_local std::vector<std::uint8_t> first;
  thread_local std::vector<std::pair<double, double>> breaks;
  if (const auto mid = oriented_midplane(frame, lipids, s, lz, centre, sign, first, breaks);
      mid && std::isfinite(*mid)) {
    if (heads_doubtful && !*heads_doubtful && std::ranges::find(first, 1) != first.end())
      *heads_doubtful = first_atoms_doubtful(frame, lipids, s, lz, *mid, centre, sign, first);
    return image_near(*mid, mean, lz);
  }
  static const ReferenceTable table;
  double c = 0.0, si = 0.0;
  for (std::size_t b = 0; b < kReferenceBins; ++b) {
    c += static_cast<double>(counts[b]) * table.cos_[b];
    si += static_cast<double>(counts[b]) * table.sin_[b];
  }
  // Atoms spread evenly over the height have no direction: keep the mean.
  if (std::hypot(c, si) <= 1e-9 * n) return mean;
  const double ref = std::atan2(si, c) / 6.283185307179586 * lz;
  return image_near(ref, mean, lz);
}

std::string lipid_head_warning(std::string_view plan, std::span<const LipidResidue> lipids,
                               const core::System& sys) {
  constexpr std::size_t kShown = 3;
  std::vector<std::uint32_t> ids;
  for (const LipidResidue& lip : lipids)
    if (lip.atoms.size() == lip.end_atom - lip.first_atom && lip.end_atom > lip.first_atom + 1 &&
        lip.first_atom < sys.atoms.name.size() &&
        std::ranges::find(ids, sys.atoms.name[lip.first_atom]) == ids.end())
      ids.push_back(sys.atoms.name[lip.first_atom]);
  if (ids.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    const std::string_view t = sys.text_or_empty(ids[i]);
    names += fmt::format("{}{}", i ? ", " : "", t.empty() ? "(no name)" : t);
  }
  if (ids.size() > kShown) names += fmt::format(" and {} more", ids.size() - kShown);
  return fmt::format(
      "{}: the midplane lies where none of the lipids' atoms lie, or most lipids point toward "
      "it, with each residue's first atom ({}) taken as its head: the residues' first atoms may "
      "not be heads; select the head group (as \"name PO4\" or \"name P\") to place each lipid",
      plan, names);
}

void lipid_place(std::span<const core::Float4> frame, std::span<const LipidResidue> lipids,
                 double s, const LipidScaledBox& box, double z_ref, LipidPlacement& out) {
  out.first.resize(lipids.size() + 1);
  out.centres.resize(lipids.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < lipids.size(); ++i) {
    out.first[i] = total;
    total += lipids[i].atoms.size();
  }
  out.first[lipids.size()] = total;
  out.atoms.resize(total);
  LipidPoint* dst = out.atoms.data();
  for (std::size_t i = 0; i < lipids.size(); ++i) {
    const auto& atoms = lipids[i].atoms;
    LipidPoint* begin = dst;
    LipidPoint c;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      LipidPoint p = lipid_atom(frame, atoms[k], s);
      if (k > 0) {
        p.x = image_near(p.x, begin->x, box.x);
        p.y = image_near(p.y, begin->y, box.y);
        p.z = image_near(p.z, begin->z, box.z);
      }
      c.x += p.x;
      c.y += p.y;
      c.z += p.z;
      *dst++ = p;
    }
    const double n = static_cast<double>(atoms.size());
    if (n > 0) {
      c.x /= n;
      c.y /= n;
      c.z /= n;
    }
    const double moved = image_near(c.z, z_ref, box.z);
    if (std::isfinite(c.z) && moved != c.z) {
      const double shift = moved - c.z;
      for (LipidPoint* q = begin; q != dst; ++q) q->z += shift;
      c.z = moved;
    }
    out.centres[i] = c;
  }
}

std::vector<double> lipid_height_grid(const LipidPlacement& placed, std::uint64_t bins,
                                      const LipidScaledBox& box) {
  const std::size_t cells = static_cast<std::size_t>(bins * bins);
  std::vector<double> sums(cells, 0.0), counts(cells, 0.0);
  if (box.x > 0.0 && box.y > 0.0) {
    for (const LipidPoint& p : placed.atoms) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      const std::uint64_t c = lipid_lateral_cell(p.x, p.y, box.x, box.y, bins);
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
