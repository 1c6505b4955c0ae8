/*
 * Turns a chain of atoms rigidly about its centroid so that the line from its first to its last
 * atom points along a named axis. axis_vector turns the axis text into a signed unit vector, and
 * build_align_chain_to_axis derives one rotation axis and angle from it and applies them to the
 * coordinates in place. Distances between atoms stay the same up to rounding, and the centroid
 * does not move.
 */
#include "kelm/build/align.hpp"
#include "sylo/core/vec3.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "numeric.hpp"

namespace kelm::build {

namespace {

using V3 = std::array<float, 3>;

V3 axis_vector(std::string_view text) {
  // Unicode white space is trimmed; only ASCII letters are lower-cased.
  auto is_space_at = [&](std::size_t i, bool back) -> std::size_t {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (!back) {
      if (u(i) == ' ' || (u(i) >= 0x09 && u(i) <= 0x0D)) return 1;
      if (i + 1 < text.size() && u(i) == 0xC2 && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
      if (i + 2 < text.size() && u(i) == 0xE2 && u(i + 1) == 0x80 &&
          (u(i + 2) <= 0x8A || u(i + 2) == 0xA8 || u(i + 2) == 0xA9 || u(i + 2) == 0xAF))
        return 3;
      if (i + 2 < text.size() && ((u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) ||
                                  (u(i) == 0xE2 && u(i + 1) == 0x81 && u(i + 2) == 0x9F) ||
                                  (u(i) == 0xE1 && u(i + 1) == 0x9A && u(i + 2) == 0x80)))
        return 3;
      return 0;
    }
    return 0;
  };
  std::size_t b = 0;
  while (b < text.size()) {
    const std::size_t l = is_space_at(b, false);
    if (!l) break;
    b += l;
  }
  std::size_t e = text.size();
  // Steps back over UTF-8 continuation bytes to the start of the last character, which must be
  // white space ending exactly at e. For the bytes 78 C2 A0, s goes from 2 to 1, the length there
  // is 2, and e becomes 1, leaving "x".
  while (e > b) {
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    const std::size_t l = is_space_at(s, false);
    if (!l || s + l != e) break;
    e = s;
  }
  std::string t(text.substr(b, e - b));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "x" || t == "+x") return {1, 0, 0};
  if (t == "-x") return {-1, 0, 0};
  if (t == "y" || t == "+y") return {0, 1, 0};
  if (t == "-y") return {0, -1, 0};
  if (t == "-z") return {0, 0, -1};
  // Text that matches none of the above, with "z", "+z" and empty text among it, means +z.
  return {0, 0, 1};
}

}  // namespace

void build_align_chain_to_axis(std::vector<BuiltAtom>& atoms, std::string_view axis) {
  if (atoms.empty()) return;
  const V3 a = axis_vector(axis);
  V3 c{0, 0, 0};
  for (const auto& at : atoms)
    for (int k = 0; k < 3; ++k) c[k] += at.coords[k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(atoms.size());
  V3 v{atoms.back().coords[0] - atoms.front().coords[0],
       atoms.back().coords[1] - atoms.front().coords[1],
       atoms.back().coords[2] - atoms.front().coords[2]};
  // A single atom, or a chain whose ends coincide, has no direction of its own; +x stands in so
  // that the rotation stays defined.
  if (len(v) <= 1e-6f) v = {1, 0, 0};
  // Rounding can push the quotient just past 1, where acos gives NaN, hence the clamp.
  const float cos_t = std::clamp(dot(v, a) / std::max(len(v) * len(a), 1e-6f), -1.0f, 1.0f);
  const float theta = std::acos(cos_t);
  V3 k = cross(v, a);
  const float kn = len(k);
  if (kn <= 1e-6f) {
    // Parallel or antiparallel. A half turn about z cannot turn a chain
    // lying along z, so a z target turns about x instead.
    k = a[2] != 0.0f ? V3{1, 0, 0} : V3{0, 0, 1};
  } else {
    for (float& x : k) x /= kn;
  }
  const float ct = std::cos(theta), st = std::sin(theta);
  for (auto& at : atoms) {
    const V3 d{at.coords[0] - c[0], at.coords[1] - c[1], at.coords[2] - c[2]};
    const V3 kxd = cross(k, d);
    const float kd = dot(k, d);
    // Rodrigues' rotation formula about the centroid; k must have unit length, which both branches
    // above ensure.
    for (int i = 0; i < 3; ++i)
      at.coords[i] = c[i] + d[i] * ct + kxd[i] * st + k[i] * kd * (1.0f - ct);
  }
}

}  // namespace kelm::build
