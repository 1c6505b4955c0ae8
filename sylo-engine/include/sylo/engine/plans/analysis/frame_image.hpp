#pragma once
// Minimum image of displacements by one frame's box: per axis for an
// orthorhombic box (axes of length <= 0 untouched), through fractional
// coordinates and the nearest neighbouring cells for a triclinic one; no
// image without a box or with a singular cell. A displacement already within half a cell comes back
// bit for bit.

#include <algorithm>
#include <cmath>
#include <optional>

#include "sylo/core/box.hpp"
#include "sylo/core/frame.hpp"

namespace sylo::engine {

class FrameImage {
 public:
  static FrameImage of(const core::FrameChunk& chunk, std::size_t f) {
    FrameImage im;
    if (f >= chunk.boxes.size()) return im;
    const core::FrameBox& box = chunk.boxes[f];
    if (box.is_none()) return im;
    if (const auto* o = box.as_orthorhombic()) {
      im.lengths_ = core::Vec3d{double(o->lx), double(o->ly), double(o->lz)};
      return im;
    }
    if (auto cm = core::box_cell_matrices(box)) {
      im.cell_ = *cm;
      // Every nonzero lattice vector is at least as long as the smallest
      // distance between opposite faces, so a displacement shorter than half
      // of it is its own minimum image.
      const auto& h = cm->h;
      auto cross = [](const core::Vec3d& u, const core::Vec3d& v) {
        return core::Vec3d{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                           u[0] * v[1] - u[1] * v[0]};
      };
      auto len = [](const core::Vec3d& u) {
        return std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      };
      const core::Vec3d bc = cross(h[1], h[2]);
      const double vol = std::abs(h[0][0] * bc[0] + h[0][1] * bc[1] + h[0][2] * bc[2]);
      const double gap =
          std::min({vol / len(bc), vol / len(cross(h[2], h[0])), vol / len(cross(h[0], h[1]))});
      if (std::isfinite(gap)) im.safe2_ = 0.25 * gap * gap * (1.0 - 1e-12);
    }
    return im;
  }

  core::Vec3d apply(const core::Vec3d& d) const {
    if (lengths_) {
      core::Vec3d r = d;
      for (int i = 0; i < 3; ++i) {
        const double len = (*lengths_)[i];
        if (len > 0.0) {
          const double k = std::round(r[i] / len);
          if (k != 0.0) r[i] -= k * len;
        }
      }
      return r;
    }
    if (!cell_) return d;
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < safe2_) return d;
    double k[3];
    bool any = false;
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int i = 0; i < 3; ++i) s += d[i] * cell_->h_inv[i][j];
      k[j] = std::round(s);
      any = any || k[j] != 0.0;
    }
    core::Vec3d r = d;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) r[j] -= k[i] * cell_->h[i][j];
    // Rounding fractional coordinates need not give the shortest vector in a
    // skewed cell (dodecahedron, octahedron): take the shortest neighbour.
    core::Vec3d best = r;
    double best2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    bool shifted = false;
    for (int a = -1; a <= 1; ++a)
      for (int b = -1; b <= 1; ++b)
        for (int c = -1; c <= 1; ++c) {
          if (a == 0 && b == 0 && c == 0) continue;
          core::Vec3d t = r;
          for (int j = 0; j < 3; ++j)
            t[j] += a * cell_->h[0][j] + b * cell_->h[1][j] + c * cell_->h[2][j];
          const double t2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
          if (t2 < best2) {
            best2 = t2;
            best = t;
            shifted = true;
          }
        }
    if (!any && !shifted) return d;
    return best;
  }

 private:
  std::optional<core::Vec3d> lengths_;
  std::optional<core::CellMatrices> cell_;
  double safe2_ = 0.0;  // squared half face gap of a triclinic cell
};

}  // namespace sylo::engine
