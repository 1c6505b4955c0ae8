// The minimiser: bond projection, FIRE stages and projected descent, with the
// input centroid kept fixed throughout.
#include "kelm/build/minimize.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <type_traits>
#include <utility>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#include <tmmintrin.h>
#endif

#include "numeric.hpp"
#include "kelm/build/springs.hpp"
#include "lanes4.hpp"

namespace kelm::build {

using kelm::structure::PrmtopTopology;

namespace {

// The staged run goes from bonds alone to the first four terms, then adds the last two at a
// quarter strength and at last in full, so that close atoms meet weakened forces first.
constexpr TermWeights kAll{1, 1, 1, 1, 1, 1};
constexpr TermWeights kBonded{1, 1, 1, 1, 0, 0};
constexpr TermWeights kBondsOnly{1, 0, 0, 0, 0, 0};
constexpr TermWeights kSoftNonbonded{1, 1, 1, 1, 0.25f, 0.25f};

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An atom without an entry counts as 12 and a mass below 1 is raised to 1, so dividing by mass
// cannot magnify a force.
float mass_at(const std::vector<float>& m, std::size_t i) {
  return std::max(i < m.size() ? m[i] : 12.0f, 1.0f);
}

Vec3 centroid(const std::vector<Vec3>& p) {
  Vec3 c{0.0f, 0.0f, 0.0f};
  if (p.empty()) return c;
  for (const auto& v : p)
    for (int k = 0; k < 3; ++k) c[k] += v[k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<float>(p.size());
  return c;
}

// Moves the atoms as one body, so distances stay. It is needed after a projection: corrections are
// split by mass, which shifts the unweighted mean when bonded atoms differ in mass.
void restore_centroid(std::vector<Vec3>& p, const Vec3& c0) {
  const Vec3 c = centroid(p);
  const Vec3 shift{c[0] - c0[0], c[1] - c0[1], c[2] - c0[2]};
  for (auto& v : p)
    for (int k = 0; k < 3; ++k) v[k] -= shift[k];
}

bool finite_eval(const EnergyEvaluation& e) {
  if (!std::isfinite(e.energy) || !std::isfinite(e.max_force)) return false;
  for (const auto& g : e.gradient)
    for (float v : g)
      if (!std::isfinite(v)) return false;
  return true;
}

// Bonds the projection visits: (i, j, r0).
template <typename F>
void for_each_projected_bond(const PrmtopTopology& t, std::size_t n, F&& f) {
  const std::size_t rows = std::min(t.bond_force_constants.size(), t.bond_equil_values.size());
  for (std::size_t p = 0; p < t.bonds.size(); ++p) {
    if (p >= t.bond_types.size()) continue;
    // Type numbers count from 1 (type 3 reads row 2) and 0 is read as 1. Bonds without a type,
    // without a row in both tables or with an atom past n are skipped.
    const std::uint64_t type = std::max<std::uint64_t>(t.bond_types[p], 1);
    if (type > rows) continue;
    const auto [i, j] = t.bonds[p];
    if (i >= n || j >= n) continue;
    f(i, j, t.bond_equil_values[type - 1]);
  }
}

// The largest |r - r0|. A maximum is the same whatever order it is taken in
// (a NaN is passed over either way), so four bonds go at once.
float bond_deviation(const std::vector<Vec3>& p, const BondProjection& bp) {
  const Vec3* const P = p.data();
  const auto& B = bp.bonds;
  const std::size_t nb = B.size(), whole = nb / 4 * 4;
  lanes::F4 dev4 = lanes::splat(0.0f);
  for (std::size_t k = 0; k < whole; k += 4) {
    lanes::F4 dx, dy, dz, r0;
    for (int l = 0; l < 4; ++l) {
      const auto& b = B[k + l];
      dx[l] = P[b.j][0] - P[b.i][0];
      dy[l] = P[b.j][1] - P[b.i][1];
      dz[l] = P[b.j][2] - P[b.i][2];
      r0[l] = b.r0;
    }
    // The running maximum must stay the first argument: max returns that one when the comparison
    // fails, so a NaN in the second is passed over instead of kept.
    dev4 = lanes::max(dev4, lanes::abs(lanes::sqrt(lanes::dot(dx, dy, dz, dx, dy, dz)) - r0));
  }
  float dev = 0.0f;
  for (int l = 0; l < 4; ++l) dev = std::max(dev, dev4[l]);
  for (std::size_t k = whole; k < nb; ++k) {
    const auto& b = B[k];
    const float dx = P[b.j][0] - P[b.i][0], dy = P[b.j][1] - P[b.i][1], dz = P[b.j][2] - P[b.i][2];
    dev = std::max(dev, std::fabs(std::sqrt(dx * dx + dy * dy + dz * dz) - b.r0));
  }
  return dev;
}

float vec_norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void accumulate(MinimizeReport& r, const MinimizeStageResult& s) {
  r.termination_reason = s.termination_reason;
  r.steps = sat_add(r.steps, s.steps);
  r.accepted_steps = sat_add(r.accepted_steps, s.accepted_steps);
  r.rejected_steps = sat_add(r.rejected_steps, s.rejected_steps);
}

}  // namespace

// Splits a budget of a steps over four stages, and the limits add up to a. For a = 100 they are
// 20, 25, 25 and 30; for a = 2 they are 1, 1, 0 and 0, since the first three stages take at least
// one step while some are left.
std::array<std::uint64_t, 4> build_minimize_staged_limits(std::uint64_t a) {
  const std::uint64_t q = std::max<std::uint64_t>(1, a / 4);
  const std::uint64_t b1 = std::min(a, std::max<std::uint64_t>(1, a / 5));
  const std::uint64_t r1 = sat_sub(a, b1);
  const std::uint64_t b2 = std::min(r1, q);
  const std::uint64_t r2 = sat_sub(r1, b2);
  const std::uint64_t b3 = std::min(r2, q);
  return {b1, b2, b3, sat_sub(r2, b3)};
}

std::vector<float> build_minimize_atom_masses(const std::vector<BuiltAtom>& atoms,
                                              const PrmtopTopology& topology) {
  return build_minimizer_atom_masses(atoms, 0, topology);
}

std::uint64_t build_minimize_max_residue_atoms(const std::vector<BuiltAtom>& atoms) {
  std::map<std::pair<char32_t, std::int32_t>, std::uint64_t> counts;
  std::uint64_t best = 0;
  for (const auto& a : atoms) best = std::max(best, ++counts[{a.chain, a.resid}]);
  return best;
}

namespace {

// Fills the path fields when the bonds walk a simple path: bond k + 1 starts
// where bond k ends and no atom comes twice. The parameters are laid out per
// parity of the bond index, descending, so that the bonds t, t - 2, t - 4 ...
// one wave handles at time t are consecutive floats.
void set_path_order(BondProjection& bp, std::size_t n) {
  const std::size_t nb = bp.bonds.size();
  // A single bond gains nothing from a wave. The upper limit keeps bond numbers within the signed
  // 32-bit lanes in which project_path_wave compares them.
  if (nb < 2 || nb >= (std::size_t{1} << 30)) return;
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint32_t> path{bp.bonds[0].i};
  seen[bp.bonds[0].i] = 1;
  for (std::size_t k = 0; k < nb; ++k) {
    const auto& b = bp.bonds[k];
    // Nothing has been written to bp yet, so a list that branches, jumps or closes a ring leaves
    // path empty, which selects the general wave.
    if (b.i != path.back() || seen[b.j]) return;
    seen[b.j] = 1;
    path.push_back(b.j);
  }
  bp.path = std::move(path);
  // The margins keep the loads of project_path_wave, up to eight floats from its starting entry,
  // inside the table: the first starts at path_base and the last no lower than entry 1.
  bp.path_base = nb / 2 + 8;
  bp.path_stride = bp.path_base + 16;
  bp.path_params.assign(6 * bp.path_stride, 0.0f);
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t w = 0; w < bp.path_stride; ++w) {
      // Entry w of parity p holds bond p + 2·(base - w).
      if (w > bp.path_base) continue;
      // With 10 bonds path_base is 13, so entry 13 of parity 0 holds bond 0 and entry 12 bond 2.
      // The load at t = 4 starts at entry 11 and yields bonds 4, 2, 0 and then zeros.
      const std::size_t k = p + 2 * (bp.path_base - w);
      if (k >= nb) continue;
      bp.path_params[(0 + p) * bp.path_stride + w] = bp.bonds[k].r0;
      bp.path_params[(2 + p) * bp.path_stride + w] = bp.bonds[k].wi;
      bp.path_params[(4 + p) * bp.path_stride + w] = bp.bonds[k].wj;
    }
}

}  // namespace

BondProjection build_minimize_bond_projection(const PrmtopTopology& t, std::size_t n,
                                              const std::vector<float>& masses) {
  BondProjection bp;
  bp.bonds.reserve(t.bonds.size());
  for_each_projected_bond(t, n, [&](std::size_t i, std::size_t j, float r0) {
    // The weights are crossed so that the lighter atom moves more: masses 1 and 12 give wi = 12/13
    // and wj = 1/13. They add up to 1, so an uncapped correction closes the whole length error.
    const float mi = mass_at(masses, i), mj = mass_at(masses, j);
    bp.bonds.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), r0,
                        mj / (mi + mj), mi / (mi + mj)});
  });
  // Last list position touching each atom; a bond's reach is the furthest
  // later bond it shares an atom with.
  std::vector<std::size_t> last(n, 0);
  for (std::size_t k = 0; k < bp.bonds.size(); ++k) last[bp.bonds[k].i] = last[bp.bonds[k].j] = k;
  std::size_t reach = 0;
  for (std::size_t k = 0; k < bp.bonds.size(); ++k)
    reach = std::max(reach, std::max(last[bp.bonds[k].i], last[bp.bonds[k].j]) - k);
  // In a path of bonds 0-1, 1-2, 2-3 a bond shares an atom with the next one but not the one
  // after, so reach is 1 and lag is 2. Bonds at least lag apart touch different atoms.
  bp.lag = reach + 1;
  set_path_order(bp, n);
  return bp;
}

namespace {

// One bond's correction; false when it is within tolerance and nothing moves.
inline bool project_one(Vec3* P, const BondProjection::Bond& b, float cap) {
  Vec3& pi = P[b.i];
  Vec3& pj = P[b.j];
  const Vec3 v{pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
  // The floor avoids a division by zero. Two atoms at the same point have v = 0, hence no
  // direction, and stay where they are.
  const float r = std::max(vec_norm(v), 1e-6f);
  const float d = r - b.r0;
  const float ad = std::fabs(d);
  if (ad <= 1e-4f) return false;
  // Under the cap the factor is |d|/|d|, exactly 1: the division is skipped.
  const float q = ad <= cap ? d / r : (cap / ad) * (d / r);
  for (int k = 0; k < 3; ++k) {
    const float corr = q * v[k];
    pi[k] += b.wi * corr;
    pj[k] -= b.wj * corr;
  }
  return true;
}

// K sweeps at once: at time t sweep j handles bond t - j·lag. Bonds handled at
// one time share no atom, so their long dependency chains overlap in the CPU;
// every bond still runs after all bonds that precede it in sweep order and
// share an atom with it. moved[j] tells whether sweep j changed anything.
template <unsigned K>
void project_wave(Vec3* P, const BondProjection::Bond* B, std::size_t nb, std::size_t L, float cap,
                  bool* moved) {
  // Sweep j starts j * L steps late: the first loop brings the sweeps in, the second runs them
  // all, the third lets the late ones finish. The first loop does not test the end of the list, so
  // lead must be below nb, which the caller's choice of K ensures.
  const std::size_t lead = (K - 1) * L;
  bool m[K] = {};
  for (std::size_t t = 0; t < lead; ++t)
    for (unsigned j = 0; j < K; ++j)
      if (t >= j * L) m[j] |= project_one(P, B[t - j * L], cap);
  for (std::size_t t = lead; t < nb; ++t)
    for (unsigned j = 0; j < K; ++j) m[j] |= project_one(P, B[t - j * L], cap);
  for (std::size_t t = nb; t < nb + lead; ++t)
    for (unsigned j = 1; j < K; ++j)
      if (t - j * L < nb) m[j] |= project_one(P, B[t - j * L], cap);
  for (unsigned j = 0; j < K; ++j) moved[j] = m[j];
}

#if defined(__SSE4_1__)
// An atom's position padded to four floats: one aligned load or store.
struct alignas(16) Slot {
  float v[4];
};

// Hands values on from sweep j to sweep j + 1: they go up one lane, and lane 0 takes the top lane
// of lo.
inline __m128 shift_in(__m128 hi, __m128 lo) {
  // (lo[3], hi[0], hi[1], hi[2])
  return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(hi), _mm_castps_si128(lo), 12));
}

// The wave of 4·H sweeps over a bond list that walks a simple path (bond k
// joins path[k] and path[k + 1], lag 2). Sweep j handles bond t - 2j at time
// t, which shares its first atom with the bond the same sweep handled at t - 1
// and its second with the bond sweep j - 1 handled then: positions pass from
// lane to lane in registers, four lanes to a vector, and an atom is loaded
// when the first sweep reaches it and stored when the last one leaves it. Each
// lane does project_one's operations in its order.
template <int H>
void project_path_wave(Slot* P, const BondProjection& bp, float cap, bool* moved) {
  constexpr int K = 4 * H;
  const std::size_t nb = bp.bonds.size(), W = bp.path_stride;
  const std::uint32_t* const A = bp.path.data();
  const float* const prm = bp.path_params.data();
  const __m128 tiny = _mm_set1_ps(1e-6f), tol = _mm_set1_ps(1e-4f), capv = _mm_set1_ps(cap);
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 ix[H], iy[H], iz[H], jx[H], jy[H], jz[H], mv[H];
  for (int h = 0; h < H; ++h)
    ix[h] = iy[h] = iz[h] = jx[h] = jy[h] = jz[h] = mv[h] = _mm_setzero_ps();
  {
    const __m128 a = _mm_load_ps(P[A[0]].v), b = _mm_load_ps(P[A[1]].v);
    ix[0] = _mm_move_ss(ix[0], a);
    iy[0] = _mm_move_ss(iy[0], _mm_shuffle_ps(a, a, 0x55));
    iz[0] = _mm_move_ss(iz[0], _mm_shuffle_ps(a, a, 0xAA));
    jx[0] = _mm_move_ss(jx[0], b);
    jy[0] = _mm_move_ss(jy[0], _mm_shuffle_ps(b, b, 0x55));
    jz[0] = _mm_move_ss(jz[0], _mm_shuffle_ps(b, b, 0xAA));
  }
  const std::size_t lead = 2 * (K - 1);
  auto step = [&](std::size_t t, auto masked) {
    constexpr bool kMasked = decltype(masked)::value;
    // Parameters of bonds t, t - 2, ... in lane order; zeros off the list.
    const std::size_t w0 = bp.path_base - (t >> 1);
    const float* const r0p = prm + (0 + (t & 1)) * W + w0;
    const float* const wip = prm + (2 + (t & 1)) * W + w0;
    const float* const wjp = prm + (4 + (t & 1)) * W + w0;
    __m128 ax[H], ay[H], az[H], bx[H], by[H], bz[H], mm[H];
    int moving = 0, capped = 0;
    __m128 q[H], ad[H];
    for (int h = 0; h < H; ++h) {
      const __m128 vx = _mm_sub_ps(jx[h], ix[h]), vy = _mm_sub_ps(jy[h], iy[h]),
                   vz = _mm_sub_ps(jz[h], iz[h]);
      const __m128 r2 =
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
      // The operand order matters: _mm_max_ps returns its second operand when one is NaN, so a NaN
      // length survives, as it does in project_one.
      const __m128 r = _mm_max_ps(tiny, _mm_sqrt_ps(r2));
      const __m128 d = _mm_sub_ps(r, _mm_loadu_ps(r0p + 4 * h));
      ad[h] = _mm_andnot_ps(sign, d);
      q[h] = _mm_div_ps(d, r);
      // Not-less-or-equal is true for NaN, which matches project_one, where a NaN fails both <=
      // tests and is carried on.
      capped |= _mm_movemask_ps(_mm_cmpnle_ps(ad[h], capv));
      __m128 m = _mm_cmpnle_ps(ad[h], tol);
      if constexpr (kMasked) {
        // Lane l of vector h is sweep 4h + l and so holds bond t - 8h - 2l. At t = 3 the first
        // vector has bonds 3, 1, -1 and -3, and its last two lanes are switched off.
        const __m128i bi =
            _mm_sub_epi32(_mm_set1_epi32(static_cast<int>(t) - 8 * h), _mm_setr_epi32(0, 2, 4, 6));
        const __m128i on = _mm_and_si128(_mm_cmpgt_epi32(bi, _mm_set1_epi32(-1)),
                                         _mm_cmplt_epi32(bi, _mm_set1_epi32(static_cast<int>(nb))));
        m = _mm_and_ps(m, _mm_castsi128_ps(on));
      }
      mm[h] = m;
      moving |= _mm_movemask_ps(m) << (4 * h);
      ax[h] = vx;
      ay[h] = vy;
      az[h] = vz;
    }
    if (capped)
      for (int h = 0; h < H; ++h)
        q[h] = _mm_blendv_ps(q[h], _mm_mul_ps(_mm_div_ps(capv, ad[h]), q[h]),
                             _mm_cmpnle_ps(ad[h], capv));
    for (int h = 0; h < H; ++h) {
      const __m128 wi = _mm_loadu_ps(wip + 4 * h), wj = _mm_loadu_ps(wjp + 4 * h);
      const __m128 cx = _mm_mul_ps(q[h], ax[h]), cy = _mm_mul_ps(q[h], ay[h]),
                   cz = _mm_mul_ps(q[h], az[h]);
      ax[h] = _mm_add_ps(ix[h], _mm_mul_ps(wi, cx));
      ay[h] = _mm_add_ps(iy[h], _mm_mul_ps(wi, cy));
      az[h] = _mm_add_ps(iz[h], _mm_mul_ps(wi, cz));
      bx[h] = _mm_sub_ps(jx[h], _mm_mul_ps(wj, cx));
      by[h] = _mm_sub_ps(jy[h], _mm_mul_ps(wj, cy));
      bz[h] = _mm_sub_ps(jz[h], _mm_mul_ps(wj, cz));
    }
    // Lanes within tolerance or off the list take back their old coordinates, as project_one
    // returns without writing. With all K bits set there is nothing to restore.
    if (moving != (1 << K) - 1)
      for (int h = 0; h < H; ++h) {
        ax[h] = _mm_blendv_ps(ix[h], ax[h], mm[h]);
        ay[h] = _mm_blendv_ps(iy[h], ay[h], mm[h]);
        az[h] = _mm_blendv_ps(iz[h], az[h], mm[h]);
        bx[h] = _mm_blendv_ps(jx[h], bx[h], mm[h]);
        by[h] = _mm_blendv_ps(jy[h], by[h], mm[h]);
        bz[h] = _mm_blendv_ps(jz[h], bz[h], mm[h]);
      }
    for (int h = 0; h < H; ++h) mv[h] = _mm_or_ps(mv[h], mm[h]);
    // The last sweep is done with its first atom.
    if (!kMasked || t >= lead) {
      // Gathers x, y and z from the top lane, which is sweep K - 1. It has just handled bond t -
      // lead, whose first atom is path[t - lead]. The fourth float gets z again and is not used as
      // a coordinate.
      const __m128 xy = _mm_unpackhi_ps(ax[H - 1], ay[H - 1]),
                   zz = _mm_unpackhi_ps(az[H - 1], az[H - 1]);
      _mm_store_ps(P[A[t - lead]].v, _mm_shuffle_ps(xy, zz, _MM_SHUFFLE(3, 3, 3, 2)));
    }
    // The first sweep reaches its next atom.
    __m128 f = _mm_setzero_ps();
    // Sweep 0 handles bond t + 1 next, whose second atom is path[t + 2]. The path has nb + 1
    // atoms, so past index nb zeros enter, in lanes the mask switches off.
    if (t + 2 <= nb) f = _mm_load_ps(P[A[t + 2]].v);
    for (int h = H - 1; h > 0; --h) {
      jx[h] = shift_in(ax[h], ax[h - 1]);
      jy[h] = shift_in(ay[h], ay[h - 1]);
      jz[h] = shift_in(az[h], az[h - 1]);
    }
    jx[0] = shift_in(ax[0], _mm_shuffle_ps(f, f, 0x00));
    jy[0] = shift_in(ay[0], _mm_shuffle_ps(f, f, 0x55));
    jz[0] = shift_in(az[0], _mm_shuffle_ps(f, f, 0xAA));
    // This bond's second atom is the first atom of the same sweep's next bond, so it stays in its
    // lane. The first atom went up a lane above, to be the second atom of the bond the following
    // sweep handles next.
    for (int h = 0; h < H; ++h) {
      ix[h] = bx[h];
      iy[h] = by[h];
      iz[h] = bz[h];
    }
  };
  for (std::size_t t = 0; t < lead; ++t) step(t, std::true_type{});
  for (std::size_t t = lead; t < nb; ++t) step(t, std::false_type{});
  for (std::size_t t = nb; t < nb + lead; ++t) step(t, std::true_type{});
  // The last atom leaves with the last bond's second end.
  const __m128 xy = _mm_unpackhi_ps(ix[H - 1], iy[H - 1]),
               zz = _mm_unpackhi_ps(iz[H - 1], iz[H - 1]);
  _mm_store_ps(P[A[nb]].v, _mm_shuffle_ps(xy, zz, _MM_SHUFFLE(3, 3, 3, 2)));
  for (int h = 0; h < H; ++h) {
    const int bits = _mm_movemask_ps(mv[h]);
    for (int l = 0; l < 4; ++l) moved[4 * h + l] = (bits >> l) & 1;
  }
}
#endif

}  // namespace

// Runs the sweeps in waves with the same result as one sweep after another; max_lanes changes the
// speed alone. bp must have been built for no more atoms than p holds, as indices are not checked
// here. A request for 0 sweeps runs one.
void build_minimize_project_bonds(std::vector<Vec3>& p, const BondProjection& bp,
                                  std::uint64_t sweeps, float cap, unsigned max_lanes) {
  Vec3* const P = p.data();
  const auto* const B = bp.bonds.data();
  const std::size_t nb = bp.bonds.size(), L = std::max<std::size_t>(bp.lag, 1);
#if defined(__SSE4_1__)
  // Path waves work on a padded copy, taken at the first and given back
  // before a wave of the general form or at the end.
  std::vector<Slot> padded;
  bool in_padded = false;
  auto to_padded = [&] {
    if (in_padded) return;
    padded.resize(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) padded[i] = {{p[i][0], p[i][1], p[i][2], 0.0f}};
    in_padded = true;
  };
  auto from_padded = [&] {
    if (!in_padded) return;
    for (std::size_t i = 0; i < p.size(); ++i)
      p[i] = {padded[i].v[0], padded[i].v[1], padded[i].v[2]};
    in_padded = false;
  };
#endif
  std::uint64_t left = std::max<std::uint64_t>(sweeps, 1);
  while (left > 0) {
    // The most lanes (8, 4, 2) with enough sweeps left and a list long
    // enough for all of them to run at once.
    unsigned K = 1;
    // 12 sweeps run as 8 + 4 on a long list. With 10 bonds and lag 2, eight lanes fail the test 14
    // < 10 while four pass with 6 < 10. An empty list leaves K at 1 and ends after one turn.
    for (unsigned k : {8u, 4u, 2u})
      if (k <= max_lanes && k <= left && (k - 1) * L < nb) {
        K = k;
        break;
      }
    bool moved[8] = {};
#if defined(__SSE4_1__)
    if (!bp.path.empty() && K >= 4) {
      to_padded();
      if (K == 8)
        project_path_wave<2>(padded.data(), bp, cap, moved);
      else
        project_path_wave<1>(padded.data(), bp, cap, moved);
    } else {
      // The general form works on p itself, so newer positions in the padded copy must be written
      // back first.
      from_padded();
#endif
      switch (K) {
        case 8:
          project_wave<8>(P, B, nb, L, cap, moved);
          break;
        case 4:
          project_wave<4>(P, B, nb, L, cap, moved);
          break;
        case 2:
          project_wave<2>(P, B, nb, L, cap, moved);
          break;
        default:
          for (std::size_t k = 0; k < nb; ++k) moved[0] |= project_one(P, B[k], cap);
      }
#if defined(__SSE4_1__)
    }
#endif
    left -= K;
    // A sweep that moved nothing leaves the positions as they were, so
    // every later sweep repeats it exactly: the rest are skipped.
    bool still = false;
    for (unsigned j = 0; j < K; ++j) still |= !moved[j];
    if (still) break;
  }
#if defined(__SSE4_1__)
  from_padded();
#endif
}

void build_minimize_project_bonds(std::vector<Vec3>& p, const PrmtopTopology& t,
                                  const std::vector<float>& masses, std::uint64_t sweeps,
                                  float cap) {
  build_minimize_project_bonds(p, build_minimize_bond_projection(t, p.size(), masses), sweeps, cap);
}

// Runs one FIRE stage: a turn mixes velocity and force, makes a trial step in Q, projects its
// bonds, restores the centroid and evaluates it. P and E are replaced together on acceptance and
// left alone otherwise, so the returned evaluation belongs to the P the caller gets back.
MinimizeStageResult build_minimize_stage(std::vector<Vec3>& P, const PrmtopTopology& t,
                                         const NonbondedModel* pairs, const BondProjection& proj,
                                         const std::vector<float>& masses, const Vec3& c0,
                                         const MinimizeStage& stage, float scale) {
  // Keeps s within 0.15 to 1. A NaN scale gives 0.15, because std::max returns its first argument
  // when the comparison fails.
  const float s = std::min(1.0f, std::max(0.15f, scale));
  MinimizeStageResult res;
  EnergyEvaluation E = build_minimize_energy(P, t, pairs, stage.weights);
  if (stage.step_limit == 0) {
    res.evaluation = std::move(E);
    res.termination_reason = "not_requested";
    return res;
  }
  if (!finite_eval(E)) {
    res.evaluation = std::move(E);
    res.termination_reason = "nonfinite_initial_energy";
    return res;
  }
  const std::size_t n = P.size();
  std::vector<Vec3> v(n, Vec3{0, 0, 0}), F(n), Q;
  std::vector<float> mass(n);
  for (std::size_t i = 0; i < n; ++i) mass[i] = mass_at(masses, i);
  EnergyEvaluation E2;
  float dev = bond_deviation(P, proj);
  std::string reason = "max_steps";
  float dt = std::max(0.018f * s, 0.002f);
  const float dt_max = std::max(0.24f * s, dt);
  float alpha = 0.1f;
  std::uint64_t n_pos = 0, attempts = 0, accepted = 0, rejected = 0;
  float dev_limit = 0.0f, e_limit = 0.0f;
  auto set_limits = [&] {
    // The limits follow the last accepted state. The energy may rise by 5 % of its size, counted
    // as at least 100: from 40 up to 45, from -1000 up to -950. A bond deviation up to 0.08 is
    // within the limit in any case.
    dev_limit = std::max(dev, 0.08f);
    e_limit = E.energy + 0.05f * std::max(std::fabs(E.energy), 100.0f);
  };
  set_limits();
  for (;;) {
    if (attempts >= stage.step_limit) {
      reason = "max_steps";
      break;
    }
    if (E.max_force <= 0.05f) {
      reason = "converged_force";
      break;
    }
    ++attempts;
    // The sums in one loop, each in its own order: their chains overlap.
    // |v|² is used only when the power is positive; it is ready either way.
    float fnorm2 = 0.0f, power = 0.0f, vn2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = mass[i];
      for (int k = 0; k < 3; ++k) {
        F[i][k] = -E.gradient[i][k] / m;
        fnorm2 += F[i][k] * F[i][k];
        power += v[i][k] * F[i][k];
        vn2 += v[i][k] * v[i][k];
      }
    }
    const float fnorm = std::sqrt(fnorm2);
    if (!(fnorm > 1e-10f) || !std::isfinite(fnorm)) {
      reason = "flat_force";
      break;
    }
    // Positive power means the motion still follows the force: a share alpha of the velocity is
    // replaced by the force direction at the same speed. After more than five such turns in a row
    // dt grows by 10 % up to dt_max and alpha fades.
    if (power > 0.0f) {
      const float vnorm = std::sqrt(vn2);
      if (vnorm > 1e-12f && std::isfinite(vnorm))
        for (std::size_t i = 0; i < n; ++i)
          for (int k = 0; k < 3; ++k)
            v[i][k] = (1.0f - alpha) * v[i][k] + (alpha * vnorm / fnorm) * F[i][k];
      ++n_pos;
      if (n_pos > 5) {
        dt = std::min(1.1f * dt, dt_max);
        alpha *= 0.99f;
      }
    } else if (accepted > 0) {
      // The motion runs against the force or stands still: stop, halve dt and restart the mixing.
      // Testing accepted spares the opening turn, where v is zero. A rejection zeroes v too, so
      // the turn after it halves dt again once some step was accepted.
      dt *= 0.5f;
      for (auto& vi : v) vi = {0, 0, 0};
      n_pos = 0;
      alpha = 0.1f;
    }
    float largest = 0.0f;
    Q.resize(n);
    {
      // Plain pointers and a local limit: the stores cannot alias them.
      const float cap = stage.max_displacement;
      Vec3* const vp = v.data();
      const Vec3* const fp = F.data();
      const Vec3* const pp = P.data();
      Vec3* const qp = Q.data();
      for (std::size_t i = 0; i < n; ++i) {
        Vec3 delta;
        for (int k = 0; k < 3; ++k) {
          vp[i][k] += dt * fp[i][k];
          delta[k] = dt * vp[i][k];
        }
        if (!std::isfinite(delta[0]) || !std::isfinite(delta[1]) || !std::isfinite(delta[2]))
          delta = {0, 0, 0};
        const float len = vec_norm(delta);
        // The cap shortens the atom's step but leaves its velocity as it is.
        if (len > cap && len > 1e-6f) {
          for (int k = 0; k < 3; ++k) delta[k] *= cap / len;
          largest = std::max(largest, vec_norm(delta));
        } else {
          largest = std::max(largest, len);
        }
        for (int k = 0; k < 3; ++k) qp[i][k] = pp[i][k] + delta[k];
      }
    }
    if (largest <= 1e-9f) {
      reason = "flat_step";
      break;
    }
    // The order counts: projection shifts the centroid, and energy and bond deviation must be
    // measured on the very positions that would be kept.
    if (stage.projection_sweeps > 0)
      build_minimize_project_bonds(Q, proj, stage.projection_sweeps, stage.projection_cap);
    restore_centroid(Q, c0);
    build_minimize_energy_into(E2, Q, t, pairs, stage.weights);
    const float dev2 = bond_deviation(Q, proj);
    // The bond limit must hold in each case, but a step above the energy limit can still pass if
    // it lowers the largest force.
    if (finite_eval(E2) && dev2 <= dev_limit &&
        (E2.energy <= e_limit || E2.max_force < E.max_force)) {
      P.swap(Q);
      std::swap(E, E2);
      dev = dev2;
      ++accepted;
      set_limits();
      continue;
    }
    // P and E still describe the last accepted state, so nothing needs undoing. From dt = 0.018
    // with no step accepted yet, 18 rejections bring dt below 1e-7 and end the stage.
    for (auto& vi : v) vi = {0, 0, 0};
    ++rejected;
    dt *= 0.5f;
    if (dt <= 1e-7f) {
      reason = "unstable_step";
      break;
    }
    n_pos = 0;
    alpha = 0.1f;
  }
  res.evaluation = std::move(E);
  res.termination_reason = reason;
  res.accepted_steps = accepted;
  res.rejected_steps = rejected;
  res.steps = accepted;
  return res;
}

// Minimises the atoms in place by one of three routes: two short stages without pair terms, four
// stages with growing weights, or projected descent with step halving. The routes share the
// opening projections and the input centroid, and coordinates are written back to atoms at the
// end, whichever reason stopped the run.
MinimizeReport build_minimize_structure(std::vector<BuiltAtom>& atoms, const PrmtopTopology& t,
                                        std::uint64_t a, float scale) {
  const float s = std::min(1.0f, std::max(0.15f, scale));
  const std::size_t n = atoms.size();
  std::vector<Vec3> P(n);
  for (std::size_t i = 0; i < n; ++i)
    P[i] = {atoms[i].coords[0], atoms[i].coords[1], atoms[i].coords[2]};
  const std::vector<Vec3> P_in = P;
  const Vec3 c0 = centroid(P_in);
  const auto masses = build_minimize_atom_masses(atoms, t);
  const BondProjection proj = build_minimize_bond_projection(t, n, masses);
  const std::uint64_t largest = build_minimize_max_residue_atoms(atoms);
  // 1000 atoms in residues of 3 count as large, 500 such atoms run staged, and one residue of 5 or
  // more atoms sends a structure of whatever size to the descent.
  const bool large = n > 768 && largest <= 4;
  const bool staged = !large && largest <= 4;

  NonbondedModel model;
  const NonbondedModel* pairs = nullptr;
  // Large systems skip building the pair model; pairs stays null there, and their weights give the
  // last two terms 0.
  if (!large) {
    model = build_minimize_nonbonded_model(t);
    pairs = &model;
  }
  MinimizeReport report;
  {
    // Measured on the input before the first projection, with the weights the route's final
    // figures use, so the two can be compared.
    const auto e0 = build_minimize_energy(P_in, t, pairs, large ? kBonded : kAll);
    report.initial_energy = e0.energy;
    report.initial_max_force = e0.max_force;
  }
  // Many sweeps with a wide cap repair gross bond errors first; the second call refines with
  // smaller moves.
  build_minimize_project_bonds(P, proj, large ? 16 : 12, 0.25f);
  build_minimize_project_bonds(P, proj, 8, large ? 0.1f : 0.12f);
  restore_centroid(P, c0);

  if (large) {
    const MinimizeStage s1{kBondsOnly, std::min<std::uint64_t>(a, 96), 8,
                           std::min(0.1f, std::max(0.02f, 0.14f * s)), 0.16f};
    // The second stage gets a quarter of the budget, held between 16 and 96: a = 40 gives 16, a =
    // 200 gives 50, a = 1000 gives 96.
    const MinimizeStage s2{kBonded, std::min<std::uint64_t>(96, std::max<std::uint64_t>(16, a / 4)),
                           4, std::min(0.08f, std::max(0.02f, 0.1f * s)), 0.1f};
    accumulate(report, build_minimize_stage(P, t, nullptr, proj, masses, c0, s1, scale));
    const auto r2 = build_minimize_stage(P, t, nullptr, proj, masses, c0, s2, scale);
    accumulate(report, r2);
    report.final_energy = r2.evaluation.energy;
    report.final_max_force = r2.evaluation.max_force;
  } else if (staged) {
    report.termination_reason = "max_steps";
    const auto [b1, b2, b3, b4] = build_minimize_staged_limits(a);
    const MinimizeStage stages[4] = {
        {kBondsOnly, b1, 8, std::min(0.12f, std::max(0.03f, 0.16f * s)), 0.2f},
        {kBonded, b2, 6, std::min(0.1f, std::max(0.02f, 0.12f * s)), 0.15f},
        {kSoftNonbonded, b3, 4, std::min(0.08f, std::max(0.02f, 0.1f * s)), 0.1f},
        {kAll, b4, 4, std::min(0.06f, std::max(0.015f, 0.08f * s)), 0.08f},
    };
    for (const auto& st : stages) {
      if (st.step_limit == 0) continue;
      const auto r = build_minimize_stage(P, t, pairs, proj, masses, c0, st, scale);
      accumulate(report, r);
      if (!finite_eval(r.evaluation) || r.termination_reason == "unstable_step" ||
          r.termination_reason == "nonfinite_initial_energy")
        break;
      // A stage may stop on its own reduced weights, so convergence is tested with the full set;
      // passing it skips the remaining stages.
      if (build_minimize_energy(P, t, pairs, kAll).max_force <= 0.05f) {
        report.termination_reason = "converged_force";
        break;
      }
    }
    // A last projection tightens the bonds. As it moves atoms, energy, force and convergence are
    // worked out again for the final positions.
    build_minimize_project_bonds(P, proj, 24, 0.2f);
    build_minimize_project_bonds(P, proj, 12, 0.08f);
    restore_centroid(P, c0);
    const auto fin = build_minimize_energy(P, t, pairs, kAll);
    report.final_energy = fin.energy;
    report.final_max_force = fin.max_force;
    if (fin.max_force <= 0.05f) report.termination_reason = "converged_force";
  } else {
    EnergyEvaluation Ec = build_minimize_energy(P, t, pairs, kAll);
    report.termination_reason = "max_steps";
    const float h0 = std::min(0.12f, std::max(0.02f, 0.2f * s));
    const std::uint64_t L = std::min<std::uint64_t>(a, 160);
    std::vector<Vec3> d(n);
    for (std::uint64_t iter = 0; iter < L;) {
      if (Ec.max_force <= 0.05f) {
        report.termination_reason = "converged_force";
        break;
      }
      float dmax = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float m = mass_at(masses, i);
        for (int k = 0; k < 3; ++k) d[i][k] = -Ec.gradient[i][k] / m;
        const float len = vec_norm(d[i]);
        if (std::isfinite(len)) dmax = std::max(dmax, len);
      }
      if (n == 0 || dmax <= 1e-8f) {
        report.termination_reason = "flat_direction";
        break;
      }
      ++iter;
      // Scales the step so that the fastest atom moves h0 before projection: dmax = 6 and h0 =
      // 0.12 give alpha = 0.02. The test above keeps dmax from being zero.
      float alpha = h0 / dmax;
      bool accepted = false;
      // Each failed trial halves the step, so the twelfth moves the fastest atom h0 / 2048. Q
      // starts afresh from P, which a failed trial leaves untouched.
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<Vec3> Q = P;
        for (std::size_t i = 0; i < n; ++i)
          for (int k = 0; k < 3; ++k) Q[i][k] += alpha * d[i][k];
        build_minimize_project_bonds(Q, proj, 1, 0.08f);
        build_minimize_project_bonds(Q, proj, 1, 0.08f);
        build_minimize_project_bonds(Q, proj, 1, 0.04f);
        restore_centroid(Q, c0);
        auto Et = build_minimize_energy(Q, t, pairs, kAll);
        // The energy must fall by more than 1e-4, so the descent does not creep on over rounding
        // noise.
        if (finite_eval(Et) && Ec.energy > Et.energy + 1e-4f) {
          P = std::move(Q);
          Ec = std::move(Et);
          report.accepted_steps = sat_add(report.accepted_steps, 1);
          report.steps = sat_add(report.steps, 1);
          accepted = true;
          break;
        }
        report.rejected_steps = sat_add(report.rejected_steps, 1);
        alpha *= 0.5f;
      }
      // P has not changed, so another turn would try the same direction and fail again.
      if (!accepted) {
        report.termination_reason = "line_search_failed";
        break;
      }
    }
    report.final_energy = Ec.energy;
    report.final_max_force = Ec.max_force;
  }

  std::uint64_t moved = 0;
  for (std::size_t i = 0; i < n; ++i) {
    atoms[i].coords = {P[i][0], P[i][1], P[i][2]};
    const float dx = P[i][0] - P_in[i][0], dy = P[i][1] - P_in[i][1], dz = P[i][2] - P_in[i][2];
    // Counted against the input, so shifts from projection and centering are included; moves up to
    // 1e-4 do not count.
    if (std::sqrt(dx * dx + dy * dy + dz * dz) > 1e-4f) ++moved;
  }
  report.moved_atom_count = moved;
  return report;
}

}  // namespace kelm::build
