#pragma once
// In-memory trajectories and a plain double-loop reference for the pair
// plan tests.

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "sylo/core/source.hpp"
#include "sylo/core/system.hpp"

namespace pairtest {

using sylo::core::Float4;
using sylo::core::FrameBox;

struct Frame {
  std::vector<Float4> coords;
  FrameBox box;
};

class MemSource final : public sylo::core::FrameSource {
 public:
  explicit MemSource(std::vector<Frame> frames, std::size_t atoms)
      : frames_(std::move(frames)), atoms_(atoms) {}
  std::size_t n_atoms() const override { return atoms_; }
  sylo::core::TrajResult<std::size_t> read_chunk(std::size_t max,
                                                 sylo::core::FrameChunkBuilder& b) override {
    const std::size_t k = std::max<std::size_t>(max, 1);
    b.reset(atoms_, k);
    std::size_t n = 0;
    while (n < k && pos_ < frames_.size()) {
      auto recs = b.begin_frame(frames_[pos_].box, std::nullopt);
      for (std::size_t a = 0; a < atoms_; ++a) recs[a] = frames_[pos_].coords[a];
      ++pos_;
      ++n;
    }
    return n;
  }

 private:
  std::vector<Frame> frames_;
  std::size_t atoms_;
  std::size_t pos_ = 0;
};

// Atoms in residues of `per_res` atoms, one molecule per residue, masses
// 16, 1, 1, ... within each residue.
inline sylo::core::System water_like_system(std::size_t n, std::size_t per_res,
                                            bool molecules = true) {
  sylo::core::System s;
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  s.atoms.resid.resize(n);
  s.atoms.mass.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.atoms.resid[i] = static_cast<std::int32_t>(i / per_res + 1);
    s.atoms.mass[i] = i % per_res == 0 ? 16.0f : 1.0f;
  }
  if (molecules) {
    s.molecule_id.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      s.molecule_id[i] = static_cast<std::uint32_t>(i / per_res + 1);
  }
  return s;
}

// Uniform points in [lo, hi)^3, some frames outside the box on purpose.
inline std::vector<Frame> random_frames(std::size_t atoms, std::size_t frames, float lo, float hi,
                                        FrameBox box, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<Frame> out(frames);
  for (auto& f : out) {
    f.box = box;
    f.coords.resize(atoms);
    for (auto& p : f.coords) p = Float4{u(rng), u(rng), u(rng), 1.0f};
  }
  return out;
}

// d = q - p, image d - L * round(d / L) per positive length, norm; all in
// 32-bit floats, with the standard library's rounding.
inline float ref_distance(const Float4& p, const Float4& q, const float* lengths, bool planar) {
  float d[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
  if (lengths)
    for (int a = 0; a < 3; ++a)
      if (lengths[a] > 0.0f) d[a] = d[a] - lengths[a] * std::round(d[a] / lengths[a]);
  const float s = planar ? d[0] * d[0] + d[1] * d[1] : d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return std::sqrt(s);
}

}  // namespace pairtest
