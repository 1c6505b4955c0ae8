// Packing variables, their expansion into coordinates and the overlap and
// constraint penalty over a cell list.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "kelm/pack/engine.hpp"

namespace kelm::pack {

namespace {

// Molecule ids count from 1, so id 3 gives index 2. Ids of 0 or below are raised to 1 first and
// land on index 0, which keeps the cast to an unsigned type from wrapping to a huge index.
inline std::size_t mol_index(std::int32_t mol_id) {
  return static_cast<std::size_t>(std::max<std::int32_t>(mol_id, 1) - 1);
}

}  // namespace

// Groups atoms by molecule and pairs each group with its structure's template. The k-th atom
// collected for a molecule, in the order of the atoms vector, is taken to be template atom k, so
// the atoms of a molecule must be stored in template order; only the count is checked, not the
// identity.
PackResult<std::vector<MoleculeLayout>> pack_build_molecule_layouts(
    const std::vector<StructureSpec>& structures, const std::vector<PackedAtom>& atoms,
    const std::vector<std::size_t>& molecule_structures,
    const std::vector<MoleculeTemplate>& templates, std::optional<std::size_t> active_spec,
    std::optional<std::size_t> active_mol) {
  const std::size_t nm = molecule_structures.size();
  std::vector<MoleculeLayout> layouts(nm);
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::size_t m = mol_index(atoms[a].mol_id);
    // Atoms whose molecule index lies beyond the structure list join no layout. They are not
    // reported here, and ObjectiveWorkspace::bind gives them kNoMolecule.
    if (m < nm) layouts[m].atoms.push_back(a);
  }
  for (std::size_t m = 0; m < nm; ++m) {
    auto& L = layouts[m];
    const std::size_t s = molecule_structures[m];
    if (s >= templates.size() || s >= structures.size())
      return placement_failed("missing template entry");
    const auto& t = templates[s];
    if (L.atoms.size() != t.atoms.size())
      return placement_failed("molecule atom count does not match template");
    L.template_coords.resize(t.atoms.size());
    for (std::size_t i = 0; i < t.atoms.size(); ++i) L.template_coords[i] = t.atoms[i].coords;
    // An active layout owns six entries in the variable vector. With active_mol set, that molecule
    // alone is active whatever active_spec says; otherwise active_spec selects all molecules of
    // one structure, and with neither set everything is active.
    L.active = active_mol ? (m == *active_mol) : (!active_spec || s == *active_spec);
    // Stricter than active: both filters must agree. With active_mol = 4 and active_spec = 1, a
    // molecule 4 built from structure 0 is active, so it still has variables, but it gets no flags
    // or constraints below and keeps the defaults of MoleculeLayout.
    const bool included = (!active_spec || s == *active_spec) && (!active_mol || m == *active_mol);
    const auto& st = structures[s];
    if (included) {
      L.movable = !st.fixed;
      // A fixed molecule keeps its orientation as well as its centre.
      L.rotatable = st.rotate && !st.fixed;
      L.constraints = st.constraints;
      // Atom indices in the specification count from 1 and 0 is skipped. The stored number is the
      // zero-based position inside the molecule, not an index into atoms; constraint_terms
      // compares it with its own loop position.
      for (const auto& ac : st.atom_constraints)
        for (auto idx : ac.indices)
          if (idx != 0)
            L.atom_constraints.emplace_back(static_cast<std::size_t>(idx - 1), ac.constraint);
    }
    L.rot_bounds = st.rot_bounds;
  }
  return layouts;
}

// Flattens the placements of active layouts into x, six floats per molecule: centre, then three
// angles. variable_bounds, pack_expand_coordinates and variable_gradient walk the layouts in the
// same order with the same skip, so a change of order or stride here must be made in all of them.
// The placements are indexed by molecule, including inactive ones.
std::vector<float> gather_variables(const std::vector<MoleculeLayout>& layouts,
                                    const std::vector<Placement>& pl) {
  std::vector<float> x;
  for (std::size_t m = 0; m < layouts.size(); ++m) {
    if (!layouts[m].active) continue;
    const auto& p = pl[m];
    x.insert(x.end(), {p.x, p.y, p.z, p.a1, p.a2, p.a3});
  }
  return x;
}

// Builds bounds parallel to gather_variables. A variable that must not change gets equal lower and
// upper bounds at its present value, so it stays in the vector and project_step clamps it back
// whatever the step is.
std::pair<std::vector<float>, std::vector<float>> variable_bounds(
    const std::vector<MoleculeLayout>& layouts, const std::vector<Placement>& pl) {
  std::vector<float> lo, hi;
  // Stands for unbounded while staying a finite float, so clamping needs no special case.
  constexpr float big = 1e20f;
  for (std::size_t m = 0; m < layouts.size(); ++m) {
    const auto& L = layouts[m];
    if (!L.active) continue;
    const auto& p = pl[m];
    const float c[3] = {p.x, p.y, p.z}, a[3] = {p.a1, p.a2, p.a3};
    for (float v : c) {
      lo.push_back(L.movable ? -big : v);
      hi.push_back(L.movable ? big : v);
    }
    for (int k = 0; k < 3; ++k) {
      if (L.rotatable && L.rot_bounds) {
        lo.push_back((*L.rot_bounds)[k][0]);
        hi.push_back((*L.rot_bounds)[k][1]);
      } else if (L.rotatable) {
        lo.push_back(-big);
        hi.push_back(big);
      } else {
        lo.push_back(a[k]);
        hi.push_back(a[k]);
      }
    }
  }
  return {std::move(lo), std::move(hi)};
}

// Moves from x along d and clamps to the bounds. With x = 1, d = 4, step = 0.5 and bounds 0 to 2,
// the trial value 3 becomes 2. Where the bounds cross, the upper one wins, because the min is
// applied last.
std::vector<float> project_step(const std::vector<float>& x, const std::vector<float>& d,
                                float step, const std::vector<float>& lower,
                                const std::vector<float>& upper) {
  std::vector<float> out = x;
  // If the vectors differ in length, entries past the shortest keep their value from x, unclamped.
  const std::size_t k = std::min({x.size(), d.size(), lower.size(), upper.size()});
  for (std::size_t i = 0; i < k; ++i)
    out[i] = std::min(upper[i], std::max(lower[i], d[i] * step + x[i]));
  return out;
}

namespace {

// The order is cosine then sine for a1, a2 and a3. Both rotation_from_trig and variable_gradient
// unpack by position and depend on it.
AngleTrig angle_trig(float a1, float a2, float a3) {
  return {std::cos(a1), std::sin(a1), std::cos(a2), std::sin(a2), std::cos(a3), std::sin(a3)};
}

// Zero angles give the identity. a3 is the tilt between two turns about the z axis: at a3 = 0 the
// upper left block depends on a1 + a2 alone, so changing a1 or a2 then has the same effect. The
// derivative matrices in variable_gradient are taken from these entries and must be changed
// together with them.
std::array<std::array<float, 3>, 3> rotation_from_trig(const AngleTrig& t) {
  const float c1 = t[0], s1 = t[1], c2 = t[2], s2 = t[3], c3 = t[4], s3 = t[5];
  return {{{c1 * c2 - s1 * s2 * c3, c1 * s2 * c3 + s1 * c2, s2 * s3},
           {-s1 * c2 * c3 - c1 * s2, c1 * c2 * c3 - s1 * s2, c2 * s3},
           {s1 * s3, -c1 * s3, c3}}};
}

}  // namespace

std::array<std::array<float, 3>, 3> pack_rotation_matrix(float a1, float a2, float a3) {
  return rotation_from_trig(angle_trig(a1, a2, a3));
}

// Turns x into placements and Cartesian positions, as R · template + centre for each atom, and
// returns how many active molecules were expanded. positions must already be large enough for the
// atom indices used; entries of inactive molecules are left as they were.
std::size_t pack_expand_coordinates(const std::vector<float>& x, std::vector<Placement>& placements,
                                    const std::vector<MoleculeLayout>& layouts,
                                    std::vector<PackedAtom>& atoms, std::vector<Vec3f>& positions,
                                    std::vector<AngleTrig>* trig, bool write_atoms) {
  std::size_t i = 0, done = 0;
  // Gets one entry per expanded molecule, so entry i / 6 belongs to the variables starting at i.
  // variable_gradient looks it up that way, which is valid as long as x and the active flags have
  // not changed in between.
  if (trig) trig->clear();
  for (std::size_t m = 0; m < layouts.size(); ++m) {
    const auto& L = layouts[m];
    if (!L.active) continue;
    // A vector too short for another full set of six ends the expansion; a return value below the
    // number of active layouts reveals it.
    if (i + 5 >= x.size()) break;
    placements[m] = {x[i], x[i + 1], x[i + 2], x[i + 3], x[i + 4], x[i + 5]};
    const AngleTrig tr = angle_trig(x[i + 3], x[i + 4], x[i + 5]);
    if (trig) trig->push_back(tr);
    const auto R = rotation_from_trig(tr);
    const float cx = x[i], cy = x[i + 1], cz = x[i + 2];
    for (std::size_t k = 0; k < L.atoms.size(); ++k) {
      const auto& t = L.template_coords[k];
      const Vec3f p{R[0][0] * t[0] + R[0][1] * t[1] + R[0][2] * t[2] + cx,
                    R[1][0] * t[0] + R[1][1] * t[1] + R[1][2] * t[2] + cy,
                    R[2][0] * t[0] + R[2][1] * t[1] + R[2][2] * t[2] + cz};
      positions[L.atoms[k]] = p;
      // With write_atoms off, the coords in atoms lag behind positions. The objective reads
      // positions, so trial points can be evaluated without touching the atoms.
      if (write_atoms) atoms[L.atoms[k]].coords = p;
    }
    i += 6;
    ++done;
  }
  return done;
}

// Applies the chain rule to carry the per-atom gradient g over to the packing variables. The
// centre receives the plain sum of its atoms' gradients, and each angle receives the sum of g ·
// (dR/da · template). Variables of molecules that may not move or rotate keep the zero set here.
void variable_gradient(const std::vector<Vec3f>& g, const std::vector<float>& x,
                       const std::vector<MoleculeLayout>& layouts, std::vector<float>& out,
                       const std::vector<AngleTrig>* trig) {
  out.assign(x.size(), 0.0f);
  std::size_t i = 0;
  for (const auto& L : layouts) {
    if (!L.active) continue;
    if (i + 5 >= x.size()) break;
    if (L.movable) {
      float sx = 0, sy = 0, sz = 0;
      for (auto a : L.atoms) {
        sx += g[a][0];
        sy += g[a][1];
        sz += g[a][2];
      }
      out[i] = sx, out[i + 1] = sy, out[i + 2] = sz;
    }
    if (L.rotatable) {
      // Uses the sines and cosines saved by pack_expand_coordinates when there is an entry for
      // this molecule, and recomputes them from x otherwise. Saved values must come from the same
      // x.
      const std::size_t mi = i / 6;
      const AngleTrig tr =
          trig && mi < trig->size() ? (*trig)[mi] : angle_trig(x[i + 3], x[i + 4], x[i + 5]);
      const float c1 = tr[0], s1 = tr[1], c2 = tr[2], s2 = tr[3], c3 = tr[4], s3 = tr[5];
      // D1, D2 and D3 are the matrix of rotation_from_trig differentiated by a1, a2 and a3. The
      // third column of D1 is zero because a1 does not occur in that column of R, and the last row
      // of D2 is zero because a2 does not occur in that row.
      const float D1[3][3] = {{-s1 * c2 - c1 * s2 * c3, -s1 * s2 * c3 + c1 * c2, 0.0f},
                              {-c1 * c2 * c3 + s1 * s2, -s1 * c2 * c3 - c1 * s2, 0.0f},
                              {c1 * s3, s1 * s3, 0.0f}};
      const float D2[3][3] = {{-c1 * s2 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s2, c2 * s3},
                              {s1 * s2 * c3 - c1 * c2, -c1 * s2 * c3 - s1 * c2, -s2 * s3},
                              {0.0f, 0.0f, 0.0f}};
      const float D3[3][3] = {{s1 * s2 * s3, -c1 * s2 * s3, s2 * c3},
                              {s1 * c2 * s3, -c1 * c2 * s3, c2 * c3},
                              {s1 * c3, -c1 * c3, -s3}};
      const float(*D[3])[3] = {D1, D2, D3};
      for (int k = 0; k < 3; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < L.atoms.size(); ++j) {
          const auto& t = L.template_coords[j];
          const auto& ga = g[L.atoms[j]];
          const auto& M = D[k];
          const float dx = M[0][0] * t[0] + M[0][1] * t[1] + M[0][2] * t[2];
          const float dy = M[1][0] * t[0] + M[1][1] * t[1] + M[1][2] * t[2];
          const float dz = M[2][0] * t[0] + M[2][1] * t[1] + M[2][2] * t[2];
          // The centre drops out of the derivative, so the template coordinates are used here
          // rather than the expanded positions.
          sum += ga[0] * dx + ga[1] * dy + ga[2] * dz;
        }
        out[i + 3 + k] = sum;
      }
    }
    // Advances for each active molecule, including one that can neither move nor rotate, since it
    // still occupies six variables.
    i += 6;
  }
}

// ------------------------------------------------------------------ objective

namespace {

inline float round_half_away(float v) { return std::round(v); }

// Converts to an unsigned integer without leaving the defined range of the cast. NaN, zero and
// negatives give 0, and values from 2^64 upwards give the largest integer.
inline std::uint64_t sat_u64(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The overlap (and short-range) term of a pair of lanes; the gradient goes
// to the lanes' copy. Pairs are visited in the same order, so every sum
// keeps its rounding.
struct LanePairs {
  // These are references, so the workspace vectors must outlive the object, and both must be
  // filled before the first pair is passed in. value is a running sum, while overlap keeps the
  // deepest penetration met so far.
  const std::vector<PairLane>& lane;
  std::vector<Vec3f>& grad;
  const PeriodicBox& box;
  float quarter[3];
  bool use_short, want_gradient;
  float value = 0.0f, overlap = 0.0f;

  LanePairs(const std::vector<PairLane>& l, std::vector<Vec3f>& g, const PeriodicBox& b, bool us,
            bool wg)
      : lane(l), grad(g), box(b), use_short(us), want_gradient(wg) {
    for (int k = 0; k < 3; ++k) quarter[k] = 0.25f * b.period[k];
  }

  // Takes the separation to the nearest periodic image on each axis and hands it to term. With
  // period 10, d = 7 becomes 7 - 10 · round(0.7) = -3, while d = 2 is within the quarter of 2.5
  // and skips the division.
  void operator()(std::size_t a, std::size_t b) {
    const PairLane& A = lane[a];
    const PairLane& B = lane[b];
    float d[3] = {A.x - B.x, A.y - B.y, A.z - B.z};
    if (box.periodic)
      for (int k = 0; k < 3; ++k) {
        const float L = box.period[k];
        // Within a quarter period the nearest image is the pair itself.
        if (L > 0.0f && !(std::fabs(d[k]) <= quarter[k])) d[k] -= L * round_half_away(d[k] / L);
      }
    term(a, b, d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }

  // The term of a pair whose nearest-image separation d and r2 = |d|² are known.
  void term(std::size_t a, std::size_t b, const float (&d)[3], float r2) {
    const PairLane& A = lane[a];
    const PairLane& B = lane[b];
    // Atoms of one molecule never repel each other, and atoms outside the layouts take no part.
    // The next test drops pairs of two immovable atoms, whose term no variable could change.
    if (A.molecule == kNoMolecule || B.molecule == kNoMolecule || A.molecule == B.molecule) return;
    if (!A.movable && !B.movable) return;
    const float s = A.radius + B.radius;
    const float w = A.fscale * B.fscale;
    float g;
    // The penalty is w · (r2 - s²)², which reaches zero smoothly at contact. For radii 1 and 1 at
    // distance 1 with w = 1, t = 1 - 4 = -3, the value grows by 9 and the overlap is 2 - 1 = 1.
    // Atoms exactly touching contribute nothing.
    if (r2 < s * s) {
      const float t = r2 - s * s;
      value += w * (t * t);
      const float ov = s - std::sqrt(r2);
      if (ov > overlap) overlap = ov;
      // Differentiating t² gives 2t, and r2 gives 2d, hence the factor 4. In the example g = -12,
      // so stepping against the gradient pushes a along d, away from b.
      g = 4.0f * w * t;
    } else if (use_short && (A.has_short || B.has_short)) {
      // Reached when the main radii do not overlap, so a pair counts in one of the two terms and
      // not in both. This term adds to value but leaves overlap unchanged.
      const float ts = A.short_radius + B.short_radius;
      if (!(r2 < ts * ts)) return;
      const float w2 = w * std::sqrt(A.short_radius_scale * B.short_radius_scale);
      const float t = r2 - ts * ts;
      value += w2 * (t * t);
      g = 4.0f * w2 * t;
    } else {
      return;
    }
    if (want_gradient) {
      for (int k = 0; k < 3; ++k) {
        // Equal and opposite contributions, because d is a's position minus b's.
        grad[a][k] += g * d[k];
        grad[b][k] -= g * d[k];
      }
    }
  }
};

#if defined(__SSE4_1__)
// d - L * round_half_away(d / L) on four lanes, rounding as roundf does, for
// the lanes of mask `far`; the others keep d.
inline __m128 nearest_image(__m128 d, __m128 L, __m128 far) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 q = _mm_div_ps(d, L);
  const __m128 t = _mm_round_ps(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // Truncating and then stepping one unit away from zero when the dropped fraction is at least a
  // half reproduces std::round. For q = -2.5, t is -2, the fraction is 0.5, and adding -1 gives
  // -3. The processor's own nearest mode would resolve that tie to the even value -2 and disagree
  // with the scalar path.
  const __m128 up = _mm_cmpge_ps(_mm_andnot_ps(sign, _mm_sub_ps(q, t)), _mm_set1_ps(0.5f));
  const __m128 one = _mm_or_ps(_mm_and_ps(sign, q), _mm_set1_ps(1.0f));
  const __m128 r = _mm_blendv_ps(t, _mm_add_ps(t, one), up);
  // Unmarked lanes keep the original d, so a meaningless quotient from an axis without a positive
  // period is discarded.
  return _mm_blendv_ps(d, _mm_sub_ps(d, _mm_mul_ps(L, r)), far);
}
#endif

// Filters the pairs (a, b), b in [b, e), four at a time: a pair of two
// molecules goes on to the exact term, with its separation, only when that
// nearest-image separation is within the summed reach. Pairs that pass are
// taken in ascending b, so the sums see the same sequence as a plain loop.
struct PairFilter {
  // Separate arrays allow four values to be loaded at once. reach must be at least as large as
  // either radius the exact term may use, so that the filter can let through too many pairs but
  // never lose one that contributes.
  const float *x, *y, *z, *reach;
  const std::int32_t* mol;
  float quarter[3], period[3];
  bool periodic;

  template <class Exact>
  void run(std::size_t a, std::size_t b, std::size_t e, Exact&& exact) const {
    const std::size_t r[2] = {b, e};
    run_ranges(a, r, 1, exact);
  }

  // The pairs of a with the points of `count` ranges [r[2i], r[2i+1]).
  template <class Exact>
  void run_ranges(std::size_t a, const std::size_t* r, int count, Exact&& exact) const {
    // The periodic test is settled once here, so the inner loop is compiled without it for open
    // boxes.
    if (periodic)
      run_ranges_t<true>(a, r, count, exact);
    else
      run_ranges_t<false>(a, r, count, exact);
  }

  template <bool Periodic, class Exact>
  void run_ranges_t(std::size_t a, const std::size_t* r, int count, Exact&& exact) const {
#if defined(__SSE4_1__)
    const __m128 ax = _mm_set1_ps(x[a]), ay = _mm_set1_ps(y[a]), az = _mm_set1_ps(z[a]);
    const __m128 ar = _mm_set1_ps(reach[a]);
    const __m128i am = _mm_set1_epi32(mol[a]);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 qx = _mm_set1_ps(quarter[0]), qy = _mm_set1_ps(quarter[1]),
                 qz = _mm_set1_ps(quarter[2]);
    const __m128 Lx = _mm_set1_ps(period[0]), Ly = _mm_set1_ps(period[1]),
                 Lz = _mm_set1_ps(period[2]);
    for (int ri = 0; ri < count; ++ri) {
      std::size_t b = r[2 * ri];
      const std::size_t e = r[2 * ri + 1];
      // The lanes run three points past the end (padding), masked off here.
      for (; b < e; b += 4) {
        __m128 dx = _mm_sub_ps(ax, _mm_loadu_ps(x + b));
        __m128 dy = _mm_sub_ps(ay, _mm_loadu_ps(y + b));
        __m128 dz = _mm_sub_ps(az, _mm_loadu_ps(z + b));
        if constexpr (Periodic) {
          // The not-less-or-equal comparison is also true for NaN, matching the negated test in
          // LanePairs, so both paths treat such a separation alike.
          const __m128 fx = _mm_cmpnle_ps(_mm_andnot_ps(sign, dx), qx);
          const __m128 fy = _mm_cmpnle_ps(_mm_andnot_ps(sign, dy), qy);
          const __m128 fz = _mm_cmpnle_ps(_mm_andnot_ps(sign, dz), qz);
          if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(fx, fy), fz))) {
            dx = nearest_image(dx, Lx, fx);
            dy = nearest_image(dy, Ly, fy);
            dz = nearest_image(dz, Lz, fz);
          }
        }
        const __m128 r2 =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        const __m128 rs = _mm_add_ps(ar, _mm_loadu_ps(reach + b));
        // Strict comparison, as in the exact term; a NaN separation compares false and is dropped.
        const __m128 keep = _mm_cmplt_ps(r2, _mm_mul_ps(rs, rs));
        // Equal ids mean the same molecule. Atoms without a molecule share -1 and drop out among
        // themselves; one of them paired with a real molecule passes here and is rejected by term.
        const __m128i same =
            _mm_cmpeq_epi32(am, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mol + b)));
        int bits = _mm_movemask_ps(_mm_andnot_ps(_mm_castsi128_ps(same), keep));
        // Clears the lanes past the end of the range, which may hold points of the next cell and
        // not just padding. For a range of six points the second load has e - b = 2 and the mask
        // is binary 11.
        if (e - b < 4) bits &= (1 << (e - b)) - 1;
        if (!bits) continue;
        alignas(16) float sx[4], sy[4], sz[4], sr[4];
        _mm_store_ps(sx, dx);
        _mm_store_ps(sy, dy);
        _mm_store_ps(sz, dz);
        _mm_store_ps(sr, r2);
        // Takes the lowest set bit and clears it, so the pairs go out in ascending b.
        while (bits) {
          const int k = __builtin_ctz(static_cast<unsigned>(bits));
          const float d[3] = {sx[k], sy[k], sz[k]};
          exact.term(a, b + static_cast<std::size_t>(k), d, sr[k]);
          bits &= bits - 1;
        }
      }
    }
#else
    for (int ri = 0; ri < count; ++ri)
      for (std::size_t b = r[2 * ri]; b < r[2 * ri + 1]; ++b) exact(a, b);
#endif
  }
};

// Holds one of each pair of opposite offsets among the 26 neighbours. Two adjacent cells therefore
// meet from one side only; adding an opposite offset would count their pairs twice.
constexpr int kHalfShell[13][3] = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1}, {1, -1, 0}, {1, 0, -1},
                                   {0, 1, -1}, {0, 1, 1},  {1, 1, 0}, {1, 0, 1},  {1, -1, -1},
                                   {1, -1, 1}, {1, 1, -1}, {1, 1, 1}};

}  // namespace

// Caches the molecule index and movable flag per atom for the pair loop. evaluate calls it itself
// only when the atom count differs, so after a change of molecule ids or movable flags with the
// same count the caller has to bind again.
void ObjectiveWorkspace::bind(const std::vector<PackedAtom>& atoms,
                              const std::vector<MoleculeLayout>& layouts) {
  atom_molecule.assign(atoms.size(), kNoMolecule);
  atom_movable.assign(atoms.size(), 0);
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::size_t m = mol_index(atoms[a].mol_id);
    if (m < layouts.size()) {
      atom_molecule[a] = m;
      atom_movable[a] = layouts[m].movable ? 1 : 0;
    }
  }
}

namespace {

// The pair terms (value, overlap) of the points, found through a cell list;
// the gradient is added into ws.gradient when asked.
std::pair<float, float> overlap_terms(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                                      ObjectiveWorkspace& ws, bool want_gradient) {
  const std::vector<Vec3f>& positions = in.positions;
  const std::vector<AtomRadii>& radii = in.radii;
  const std::vector<MoleculeLayout>& layouts = in.layouts;
  const std::vector<std::size_t>* active_atoms = in.active_atoms;
  const PeriodicBox& box = opt.box;
  const bool use_short = opt.use_short;
  const float fbins = opt.fbins, rmax = opt.rmax;
  // n counts the points taking part, and point(k) maps them to atom indices. active_atoms must not
  // repeat an index, since the gradient is copied out per point and assigned back at the end.
  const std::size_t n = active_atoms ? active_atoms->size() : positions.size();
  auto point = [&](std::size_t k) { return active_atoms ? (*active_atoms)[k] : k; };
  // The points in the order of ws.grouped as lanes, with their gradient.
  LanePairs lp(ws.lanes, ws.lane_gradient, box, use_short, want_gradient);
  auto fill_lanes = [&] {
    ws.lanes.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = ws.grouped[k];
      const auto& r = radii[i];
      ws.lanes[k] = PairLane{positions[i][0],
                             positions[i][1],
                             positions[i][2],
                             r.radius,
                             r.fscale,
                             r.short_radius,
                             r.short_radius_scale,
                             ws.atom_movable[i],
                             static_cast<std::uint8_t>(r.has_short ? 1 : 0),
                             ws.atom_molecule[i]};
    }
    if (want_gradient) {
      ws.lane_gradient.resize(n);
      // Starts the lane copy from the values already in ws.gradient, so assigning it back at the
      // end amounts to adding the pair terms.
      for (std::size_t k = 0; k < n; ++k) ws.lane_gradient[k] = ws.gradient[ws.grouped[k]];
    }
  };

  if (n > 1) {
    // The cell edge is the largest pair reach, not 2·rmax·fbins: every pair
    // that can contribute still lies in adjacent cells, and the smaller
    // cells hand the filter about a sixth of the candidates. Only the
    // order of the sums changes.
    float reach_max = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const auto& r = radii[point(k)];
      reach_max = std::max(reach_max, use_short ? std::max(r.radius, r.short_radius) : r.radius);
    }
    // All radii zero would give no usable edge, so the option values supply one; the next line
    // also keeps the edge above zero for the divisions that follow.
    if (!(reach_max > 0.0f)) reach_max = rmax * fbins;
    const float cs = std::max(2.0f * reach_max, 1e-6f);
    Vec3f origin{}, width{};
    std::uint64_t dims[3];
    if (box.periodic) {
      // Whole cells of equal width span the period, so cells at both ends meet.
      for (int k = 0; k < 3; ++k) {
        origin[k] = box.lower[k];
        const float L = box.period[k];
        // Rounding the cell count down makes cells at least cs wide. With L = 10 and cs = 3 there
        // are 3 cells of width 3.33; rounding up would give 4 cells of 2.5, and a pair within
        // reach could then lie two cells apart.
        std::uint64_t nk = sat_u64(std::floor(L / cs));
        dims[k] = std::max<std::uint64_t>(nk, 1);
        width[k] = L > 0.0f ? L / static_cast<float>(dims[k]) : cs;
      }
    } else {
      // An open box is measured from the points themselves. A NaN coordinate fails both
      // comparisons and leaves the extent unchanged.
      Vec3f mn{INFINITY, INFINITY, INFINITY}, mx{-INFINITY, -INFINITY, -INFINITY};
      for (std::size_t k = 0; k < n; ++k) {
        const auto& p = positions[point(k)];
        for (int a = 0; a < 3; ++a) {
          mn[a] = std::min(mn[a], p[a]);
          mx[a] = std::max(mx[a], p[a]);
        }
      }
      for (int a = 0; a < 3; ++a) {
        origin[a] = mn[a];
        const float ext = std::max(mx[a] - mn[a], cs);
        dims[a] = std::max<std::uint64_t>(sat_u64(std::ceil(ext / cs)), 1);
        width[a] = cs;
      }
    }
    std::uint64_t total;
    // When the number of cells does not fit 64 bits, no cell index can be formed and the branch
    // below compares all pairs directly.
    bool overflow = __builtin_mul_overflow(dims[0], dims[1], &total) ||
                    __builtin_mul_overflow(total, dims[2], &total);
    if (overflow) {
      ws.grouped.resize(n);
      for (std::size_t k = 0; k < n; ++k) ws.grouped[k] = point(k);
      fill_lanes();
      for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) lp(a, b);
    } else {
      auto cell_coord = [&](const Vec3f& p, int a) -> std::uint64_t {
        float d = p[a] - origin[a];
        if (box.periodic) {
          const float L = box.period[a];
          if (L > 0.0f) d -= L * std::floor(d / L);
          // After the reduction d should lie below L, but rounding can turn a tiny negative d into
          // exactly L, giving c = nn. The remainder further down sends that back to cell 0.
          const std::int32_t c = sylo::core::saturating_floor_i32(d / width[a]);
          const std::int64_t nn = static_cast<std::int64_t>(dims[a]);
          if (c >= 0 && c < nn)
            return static_cast<std::uint64_t>(c);  // the usual case, no division
          std::int64_t r = static_cast<std::int64_t>(c) % nn;
          if (r < 0) r += nn;
          return static_cast<std::uint64_t>(r);
        }
        const float f = std::floor(d / width[a]);
        if (!(f > 0.0f)) return 0;  // NaN and negatives to the first cell
        const std::uint64_t c = sat_u64(f);
        // The point at the upper edge would fall one past the end: with extent 9 and cs 3 there
        // are 3 cells, and floor(9 / 3) = 3 is pulled back to 2.
        return std::min(c, dims[a] - 1);
      };
      // The dense table has an entry for each cell, empty ones included, so it is used when the
      // grid is small in relation to the points. 100 points allow up to 1024 cells and 1000 points
      // allow 8000; larger grids store occupied cells only.
      const bool dense = total <= 5'000'000 && total <= std::max<std::uint64_t>(8 * n, 1024);
      ws.point_cells.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        const auto& p = positions[point(k)];
        // x runs fastest. With dims 4, 3, 2 the cell (1, 2, 1) has index 1 + 4 · (2 + 3 · 1) = 21.
        // The row sweep and the decoding of c below both depend on this numbering.
        ws.point_cells[k] =
            cell_coord(p, 0) + dims[0] * (cell_coord(p, 1) + dims[1] * cell_coord(p, 2));
      }
      // Cells to visit (first occupancy for dense, ascending for sparse),
      // with the points grouped by cell in point order.
      std::vector<std::uint64_t>& occ = ws.occupied;
      occ.clear();
      ws.grouped.resize(n);
      std::vector<std::size_t>& starts = ws.cell_starts;
      // Lookup of a cell's point range.
      auto range_of = [&](std::uint64_t cell, std::size_t& b, std::size_t& e) -> bool {
        if (dense) {
          b = starts[cell];
          e = starts[cell + 1];
          return b != e;
        }
        // In the sparse case starts runs parallel to occ with one extra end entry, and occ is
        // ascending, so a binary search finds the cell.
        auto it = std::lower_bound(occ.begin(), occ.end(), cell);
        if (it == occ.end() || *it != cell) return false;
        const std::size_t s = static_cast<std::size_t>(it - occ.begin());
        b = starts[s];
        e = starts[s + 1];
        return true;
      };
      if (dense) {
        // Counting sort: count per cell, turn the counts into start offsets, then place the points
        // through a moving cursor. Counts 2, 0, 3 give starts 0, 2, 2, 5, and an empty cell shows
        // as two equal starts.
        ws.cell_counts.assign(total, 0);
        for (std::size_t k = 0; k < n; ++k)
          if (ws.cell_counts[ws.point_cells[k]]++ == 0) occ.push_back(ws.point_cells[k]);
        starts.resize(total + 1);
        std::size_t acc = 0;
        for (std::uint64_t c = 0; c < total; ++c) {
          starts[c] = acc;
          acc += ws.cell_counts[c];
        }
        starts[total] = acc;
        ws.cursors.assign(starts.begin(), starts.end() - 1);
        for (std::size_t k = 0; k < n; ++k) ws.grouped[ws.cursors[ws.point_cells[k]]++] = point(k);
      } else {
        ws.order.resize(n);
        for (std::size_t k = 0; k < n; ++k) ws.order[k] = k;
        // The stable sort keeps points of one cell in point order, as the counting sort does, so
        // both layouts sum the pairs inside a cell alike.
        std::stable_sort(ws.order.begin(), ws.order.end(), [&](std::size_t a, std::size_t b) {
          return ws.point_cells[a] < ws.point_cells[b];
        });
        starts.clear();
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint64_t c = ws.point_cells[ws.order[k]];
          if (occ.empty() || occ.back() != c) {
            occ.push_back(c);
            starts.push_back(k);
          }
          ws.grouped[k] = point(ws.order[k]);
        }
        starts.push_back(n);
      }
      fill_lanes();
      const std::vector<PairLane>& lane = ws.lanes;
      // Molecule ids narrowed to 32 bits for the filter; beyond that every pair is exact.
      const bool filtered =
          layouts.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
      if (filtered) {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        // Three extra entries let a four-wide load beginning at the last point stay inside the
        // arrays. They are NaN with molecule -1, so they cannot pass the distance test.
        ws.lane_x.assign(n + 3, nan);
        ws.lane_y.assign(n + 3, nan);
        ws.lane_z.assign(n + 3, nan);
        ws.lane_reach.assign(n + 3, 0.0f);
        ws.lane_mol.assign(n + 3, -1);
        for (std::size_t k = 0; k < n; ++k) {
          const PairLane& L = lane[k];
          ws.lane_x[k] = L.x;
          ws.lane_y[k] = L.y;
          ws.lane_z[k] = L.z;
          ws.lane_reach[k] = use_short ? std::max(L.radius, L.short_radius) : L.radius;
          ws.lane_mol[k] = L.molecule == kNoMolecule ? -1 : static_cast<std::int32_t>(L.molecule);
        }
      }
      PairFilter pf{ws.lane_x.data(),
                    ws.lane_y.data(),
                    ws.lane_z.data(),
                    ws.lane_reach.data(),
                    ws.lane_mol.data(),
                    {},
                    {},
                    box.periodic};
      for (int k = 0; k < 3; ++k) {
        pf.quarter[k] =
            box.period[k] > 0.0f ? lp.quarter[k] : std::numeric_limits<float>::infinity();
        pf.period[k] = box.period[k];
      }
      auto pairs = [&](std::size_t a, std::size_t b, std::size_t e) {
        if (filtered)
          pf.run(a, b, e, lp);
        else
          for (; b < e; ++b) lp(a, b);
      };
      // With fewer than three periodic cells on an axis, the neighbours on both sides wrap to the
      // same cell or to the cell itself. The offsets then no longer name distinct cells, and
      // repeated visits have to be filtered out.
      const bool dedupe = box.periodic && (dims[0] < 3 || dims[1] < 3 || dims[2] < 3);
      if (dense && filtered && !dedupe) {
        // Cells are numbered x fastest, so the three cells dx = -1, 0, 1
        // of a row are one run of the grouped points. The half shell
        // {(1,0,0)} + rows (dy,dz) = (1,0), (-1,1), (0,1), (1,1) meets
        // every pair of adjacent cells once, as the offset list does.
        constexpr int kRows[4][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
        const std::int64_t nx = static_cast<std::int64_t>(dims[0]),
                           ny = static_cast<std::int64_t>(dims[1]),
                           nz = static_cast<std::int64_t>(dims[2]);
        // Room for 12 ranges. The most used is 10, at the last cell of a periodic row: range 0,
        // the wrapped cell of its own row, and two ranges for each of the four neighbour rows.
        std::size_t rg[2 * 12];
        // Cells in index order: the cell starts are read in sequence and
        // no cell coordinate needs a division.
        for (std::int64_t cz = 0; cz < nz; ++cz)
          for (std::int64_t cy = 0; cy < ny; ++cy) {
            const std::uint64_t row = dims[0] * (static_cast<std::uint64_t>(cy) +
                                                 dims[1] * static_cast<std::uint64_t>(cz));
            std::uint64_t nb[4];
            int nnb = 0;
            for (const auto& off : kRows) {
              std::int64_t y = cy + off[0], z = cz + off[1];
              if (box.periodic) {
                if (y < 0)
                  y += ny;
                else if (y >= ny)
                  y -= ny;
                // The row offsets in z are 0 or 1, so only the upper end can be passed.
                if (z >= nz) z -= nz;
              } else if (y < 0 || y >= ny || z >= nz) {
                continue;
              }
              nb[nnb++] = dims[0] *
                          (static_cast<std::uint64_t>(y) + dims[1] * static_cast<std::uint64_t>(z));
            }
            for (std::int64_t cx = 0; cx < nx; ++cx) {
              const std::uint64_t c = row + static_cast<std::uint64_t>(cx);
              const std::size_t b0 = starts[c], e0 = starts[c + 1];
              if (b0 == e0) continue;
              int nr = 1;  // range 0: the rest of c and the cell after it in its row
              std::size_t e_first = e0;
              if (cx + 1 < nx) {
                // The next cell's points follow directly after those of c, so one range covers
                // both. c + 2 is at most total, which is still a valid entry of starts.
                e_first = starts[c + 2];
              } else if (box.periodic && nx > 1) {
                // The cell after the last one in a periodic row is the first of the same row. It
                // is not contiguous with c, so it gets its own range.
                rg[2] = starts[row];
                rg[3] = starts[row + 1];
                nr = 2;
              }
              // lo to hi is the part of dx = -1, 0, 1 that lies inside the row; the periodic
              // branches below add the wrapped cell separately. For nx = 5 and cx = 0 that is cell
              // 4 on its own, then cells 0 to 1 as one run.
              const std::uint64_t lo = static_cast<std::uint64_t>(cx > 0 ? cx - 1 : 0);
              const std::uint64_t hi = static_cast<std::uint64_t>(cx + 1 < nx ? cx + 1 : nx - 1);
              for (int r = 0; r < nnb; ++r) {
                const std::uint64_t base = nb[r];
                if (box.periodic && nx > 1) {
                  if (cx == 0) {
                    rg[2 * nr] = starts[base + dims[0] - 1];
                    rg[2 * nr + 1] = starts[base + dims[0]];
                    ++nr;
                  }
                  if (cx + 1 == nx) {
                    rg[2 * nr] = starts[base];
                    rg[2 * nr + 1] = starts[base + 1];
                    ++nr;
                  }
                }
                rg[2 * nr] = starts[base + lo];
                rg[2 * nr + 1] = starts[base + hi + 1];
                ++nr;
              }
              for (std::size_t a = b0; a < e0; ++a) {
                // Starting at a + 1 pairs a with the later points of its own cell, so no point
                // meets itself and no pair is seen twice. The other ranges are the same for all
                // points of the cell.
                rg[0] = a + 1;
                rg[1] = e_first;
                pf.run_ranges(a, rg, nr, lp);
              }
            }
          }
      } else {
        std::unordered_set<std::uint64_t> seen_pairs;
        std::vector<std::uint64_t> taken;
        for (std::size_t oi = 0; oi < occ.size(); ++oi) {
          const std::uint64_t c = occ[oi];
          std::size_t b0 = 0, e0 = 0;
          range_of(c, b0, e0);
          // Pairs inside the cell, each taken once with the later point as partner; the half shell
          // below handles the other cells.
          for (std::size_t a = b0; a < e0; ++a) pairs(a, a + 1, e0);
          const std::int64_t cx = static_cast<std::int64_t>(c % dims[0]);
          const std::int64_t cy = static_cast<std::int64_t>((c / dims[0]) % dims[1]);
          const std::int64_t cz = static_cast<std::int64_t>(c / (dims[0] * dims[1]));
          taken.clear();
          for (const auto& off : kHalfShell) {
            std::int64_t q[3] = {cx + off[0], cy + off[1], cz + off[2]};
            bool skip = false;
            for (int a = 0; a < 3; ++a) {
              const std::int64_t nn = static_cast<std::int64_t>(dims[a]);
              if (box.periodic) {
                // One step outside at most: wrap without dividing.
                if (q[a] < 0)
                  q[a] += nn;
                else if (q[a] >= nn)
                  q[a] -= nn;
              } else if (q[a] < 0 || q[a] >= nn) {
                skip = true;
              }
            }
            if (skip) continue;
            const std::uint64_t nc = static_cast<std::uint64_t>(q[0]) +
                                     dims[0] * (static_cast<std::uint64_t>(q[1]) +
                                                dims[1] * static_cast<std::uint64_t>(q[2]));
            // With a single cell along an axis a wrapped offset can lead back to c, whose own
            // pairs are already done.
            if (nc == c) continue;
            if (dedupe) {
              if (std::find(taken.begin(), taken.end(), nc) != taken.end()) continue;
              taken.push_back(nc);
              // Ordering the two indices gives the same key from either side: for cells 5 and 2 of
              // 8 it is 2 · 8 + 5 = 21 both times. taken catches repeats within this cell's own
              // offsets before the set is consulted.
              const std::uint64_t key = std::min(c, nc) * total + std::max(c, nc);
              if (!seen_pairs.insert(key).second) continue;
            }
            std::size_t b1, e1;
            if (!range_of(nc, b1, e1)) continue;
            for (std::size_t a = b0; a < e0; ++a) pairs(a, b1, e1);
          }
        }
      }
    }
    if (want_gradient)
      for (std::size_t k = 0; k < n; ++k) ws.gradient[ws.grouped[k]] = ws.lane_gradient[k];
  }
  return {lp.value, lp.overlap};
}

// Adds the constraint penalties of the active layouts' atoms to out.value
// (and their gradient to ws.gradient when asked); out.constraint is the
// largest penalty of one atom.
void constraint_terms(const ObjectiveInputs& in, ObjectiveWorkspace& ws, bool want_gradient,
                      ObjectiveValue& out) {
  const std::vector<Vec3f>& positions = in.positions;
  for (const auto& L : in.layouts) {
    if (!L.active) continue;
    // m is the position within the molecule and a the index into positions; atom_constraints are
    // matched by the former. The atoms visited come from the active layouts, independently of
    // in.active_atoms.
    for (std::size_t m = 0; m < L.atoms.size(); ++m) {
      const std::size_t a = L.atoms[m];
      // Sums the penalties of this one atom. An atom breaking two constraints by 2 and 3 adds 5 to
      // out.value and competes with 5 for out.constraint.
      float S = 0.0f;
      auto apply = [&](const ConstraintSpec& cs) {
        const auto pen = sylo::core::constraint_penalty_gradient(positions[a], cs);
        if (pen.value > 0.0f) {
          out.value += pen.value;
          S += pen.value;
          if (want_gradient)
            for (int k = 0; k < 3; ++k) ws.gradient[a][k] += pen.gradient[k];
        }
      };
      for (const auto& cs : L.constraints) apply(cs);
      for (const auto& [pos, cs] : L.atom_constraints)
        if (pos == m) apply(cs);
      if (S > out.constraint) out.constraint = S;
    }
  }
}

ObjectiveValue evaluate(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                        ObjectiveWorkspace& ws, bool want_gradient) {
  // A workspace never bound (or bound to another atom count) is bound here,
  // so the maps are never read out of range.
  if (ws.atom_molecule.size() != in.atoms.size()) ws.bind(in.atoms, in.layouts);
  ObjectiveValue out;
  if (opt.include_overlap)
    std::tie(out.value, out.overlap) = overlap_terms(in, opt, ws, want_gradient);
  constraint_terms(in, ws, want_gradient, out);
  return out;
}

}  // namespace

// Adds the per-atom gradient to ws.gradient, which is neither sized nor cleared on this path: the
// caller must give it an entry per position and zero it for a fresh gradient. variable_gradient
// then turns it into a gradient over the packing variables.
ObjectiveValue pack_objective_gradient(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                                       ObjectiveWorkspace& ws) {
  return evaluate(in, opt, ws, true);
}

// Visits the same pairs in the same order as the gradient call, so both return the same value for
// the same input; ws.gradient is neither read nor written.
ObjectiveValue pack_objective_value(const ObjectiveInputs& in, const ObjectiveOptions& opt,
                                    ObjectiveWorkspace& ws) {
  return evaluate(in, opt, ws, false);
}

}  // namespace kelm::pack
