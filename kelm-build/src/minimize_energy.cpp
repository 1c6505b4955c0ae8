// Energy terms of the minimiser: bonds, angles, torsions, impropers and the
// nonbonded pairs, all in single precision.
#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "kelm/build/minimize.hpp"
#include "lanes4.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::build {

using kelm::structure::PrmtopTopology;

namespace {

// Multiplies each pair's charge product and charge_scale in PairTerm, in the energy and the force
// alike, so the two keep matching if it changes.
constexpr float kCoulomb = 332.0637f;

void add_to(Vec3& g, const Vec3& v, float s) {
  g[0] += v[0] * s;
  g[1] += v[1] * s;
  g[2] += v[2] * s;
}

// Type numbers count from one, so type 3 reads row 2. Type 0 lands on row 0 rather than wrapping
// to a huge index. Callers still compare the result with the table size, which also covers an
// empty table.
std::size_t row_of(std::uint64_t type) { return static_cast<std::size_t>(type > 0 ? type - 1 : 0); }

template <std::size_t K>
bool in_range(const std::array<std::uint64_t, K>& idx, std::size_t n) {
  for (auto v : idx)
    if (v >= n) return false;
  return true;
}

// Takes the longest finite gradient vector. Entries whose length is infinite or NaN are passed
// over, so they do not show in the result, and an empty gradient gives zero.
float max_force_of(const std::vector<Vec3>& g) {
  float m = 0.0f;
  for (const auto& v : g) {
    const float f = len(v);
    if (std::isfinite(f)) m = std::max(m, f);
  }
  return m;
}

// Used by the impropers, which run one at a time and write straight to the gradient. When the
// geometry is too flat for a gradient nothing is added, though the caller has already counted the
// energy.
void torsion_force(std::vector<Vec3>& g, const std::vector<Vec3>& x,
                   const std::array<std::uint64_t, 4>& q, float de) {
  if (auto parts = build_minimize_torsion_gradient(x[q[0]], x[q[1]], x[q[2]], x[q[3]], de))
    for (int a = 0; a < 4; ++a) add_to(g[q[a]], (*parts)[a], 1.0f);
}

// The bonded terms run in blocks: a scalar pass gathers a block's valid terms,
// four-lane passes do their arithmetic (the trigonometric functions stay
// scalar library calls), and a last scalar pass adds energies and gradients in
// list order. Each value is computed by the scalar expression's operations in
// its order, so the sums are the bits of a term-by-term loop.
constexpr std::size_t kBlock = 64;  // terms per block, a multiple of four

using lanes::F4;
using lanes::splat;

// Component k of term m sits at c[k][m]. A row is 64 floats, or 256 bytes, so with l a multiple of
// four each four-lane load or store starts on a 16-byte boundary.
struct Lanes3 {
  alignas(16) float c[3][kBlock];
  F4 get(int k, std::size_t l) const { return lanes::load(c[k] + l); }
  void put(std::size_t l, F4 a, F4 b, F4 d) {
    lanes::store(c[0] + l, a);
    lanes::store(c[1] + l, b);
    lanes::store(c[2] + l, d);
  }
  void set(std::size_t m, const Vec3& a, const Vec3& b) {
    for (int k = 0; k < 3; ++k) c[k][m] = a[k] - b[k];
  }
};

// Gradient sums with the most recently touched atom held in registers: in a
// chain consecutive terms share atoms, and each addition would otherwise wait
// for the one before to go through memory. Additions keep their order.
class Sink {
 public:
  explicit Sink(Vec3* g) : g_(g) {}
  ~Sink() { flush(); }
  // The running value lives in value_ until another atom is added or flush runs, so g_ is stale
  // for the current atom in between. Nothing else may read or write that gradient entry while the
  // sink holds it.
  void add(std::uint64_t a, const Lanes3& from, std::size_t l) {
    if (a != atom_) {
      flush();
      atom_ = a;
      value_ = g_[a];
    }
    value_[0] += from.c[0][l];
    value_[1] += from.c[1][l];
    value_[2] += from.c[2][l];
  }
  void flush() {
    // kNone is the largest 64-bit value. The gather passes admit only indices below the atom
    // count, so no real atom can be mistaken for the empty state.
    if (atom_ != kNone) g_[atom_] = value_;
    atom_ = kNone;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  Vec3* g_;
  std::uint64_t atom_ = kNone;
  Vec3 value_{};
};

// Lanes past a block's last term hold zeros; nothing reads their results.
template <typename... A>
void pad_lanes(std::size_t m, A&... arrays) {
  // With m = 5, slots 5, 6 and 7 are zeroed; with m = 0 or 64 nothing is written. The fill stays
  // inside the arrays because kBlock is a multiple of four.
  for (std::size_t l = m; l % 4 != 0; ++l) ((arrays[l] = 0.0f), ...);
}

// Harmonic bonds: energy 0.5*w*k*(r - r0)^2, with equal and opposite gradients on the two atoms.
// For w = 1, k = 300, r0 = 1.0 and r = 1.1 the energy is 1.5 and each gradient has length 30.
void bond_terms(const Vec3* x, std::size_t n, const PrmtopTopology& t, float w, float& energy,
                Vec3* g) {
  const std::size_t rows = std::min(t.bond_force_constants.size(), t.bond_equil_values.size());
  const std::size_t count = t.bonds.size();
  std::uint64_t ia[kBlock], ja[kBlock];
  alignas(16) float kk[kBlock], r0[kBlock], e[kBlock];
  Lanes3 d, gi, gj;
  Sink sink(g);
  // The outer loop has no step of its own; the gather loop below advances p. A rejected bond uses
  // no slot in the block, so m counts accepted terms only and may end at zero if the rest of the
  // list is invalid.
  for (std::size_t p = 0; p < count;) {
    std::size_t m = 0;
    for (; p < count && m < kBlock; ++p) {
      // A bond with no type entry is dropped, unlike a dihedral, which falls back to type 1. The
      // index check must come before x is read below.
      if (p >= t.bond_types.size() || row_of(t.bond_types[p]) >= rows || !in_range(t.bonds[p], n))
        continue;
      if (t.bond_types[p] > rows) continue;
      const auto [i, j] = t.bonds[p];
      ia[m] = i;
      ja[m] = j;
      kk[m] = t.bond_force_constants[row_of(t.bond_types[p])];
      r0[m] = t.bond_equil_values[row_of(t.bond_types[p])];
      d.set(m, x[i], x[j]);
      ++m;
    }
    pad_lanes(m, kk, r0, d.c[0], d.c[1], d.c[2]);
    for (std::size_t l = 0; l < m; l += 4) {
      const F4 dx = d.get(0, l), dy = d.get(1, l), dz = d.get(2, l), k = lanes::load(kk + l);
      // The floor keeps the division by r finite when two atoms coincide. The difference vector is
      // then zero, so such a bond adds energy but no gradient.
      const F4 r = lanes::max(lanes::sqrt(lanes::dot(dx, dy, dz, dx, dy, dz)), splat(1e-6f));
      const F4 delta = r - lanes::load(r0 + l);
      lanes::store(e + l, splat(0.5f) * splat(w) * k * delta * delta);
      const F4 f = splat(w) * k * delta / r;
      gi.put(l, dx * f, dy * f, dz * f);
      const F4 nf = -f;
      gj.put(l, dx * nf, dy * nf, dz * nf);
    }
    // Adding i and then j lets a following bond that starts at j continue in the sink's held
    // value. The order of these additions also fixes the rounding of the sums, so it must not
    // change.
    for (std::size_t l = 0; l < m; ++l) {
      energy += e[l];
      sink.add(ia[l], gi, l);
      sink.add(ja[l], gj, l);
    }
  }
}

// Harmonic angles at the middle atom j, with u and v running from j to the outer atoms. The work
// splits around acos: one lane pass finds the cosine, a scalar pass takes the angle, and a second
// lane pass forms energy and gradients from the saved lengths and unit vectors.
void angle_terms(const Vec3* x, std::size_t n, const PrmtopTopology& t, float w, float& energy,
                 Vec3* g) {
  const std::size_t rows = std::min(t.angle_force_constants.size(), t.angle_equil_values.size());
  const std::size_t count = t.angles.size();
  std::uint64_t ia[kBlock], ja[kBlock], ka[kBlock];
  alignas(16) float kk[kBlock], th0[kBlock], nu[kBlock], nv[kBlock], cs[kBlock], ac[kBlock],
      e[kBlock];
  alignas(16) std::int32_t skip[kBlock];
  Lanes3 u, v, uh, vh, gi, gk, ngi, ngk;
  Sink sink(g);
  for (std::size_t p = 0; p < count;) {
    std::size_t m = 0;
    for (; p < count && m < kBlock; ++p) {
      if (p >= t.angle_types.size() || t.angle_types[p] > rows ||
          row_of(t.angle_types[p]) >= rows || !in_range(t.angles[p], n))
        continue;
      const auto [i, j, k3] = t.angles[p];
      ia[m] = i;
      ja[m] = j;
      ka[m] = k3;
      kk[m] = t.angle_force_constants[row_of(t.angle_types[p])];
      th0[m] = t.angle_equil_values[row_of(t.angle_types[p])];
      u.set(m, x[i], x[j]);
      v.set(m, x[k3], x[j]);
      ++m;
    }
    pad_lanes(m, kk, th0, u.c[0], u.c[1], u.c[2], v.c[0], v.c[1], v.c[2]);
    for (std::size_t l = 0; l < m; l += 4) {
      const F4 ux = u.get(0, l), uy = u.get(1, l), uz = u.get(2, l);
      const F4 vx = v.get(0, l), vy = v.get(1, l), vz = v.get(2, l);
      const F4 lu = lanes::sqrt(lanes::dot(ux, uy, uz, ux, uy, uz));
      const F4 lv = lanes::sqrt(lanes::dot(vx, vy, vz, vx, vy, vz));
      lanes::store(nu + l, lu);
      lanes::store(nv + l, lv);
      // An arm this short has no usable direction. The lanes still divide by its length, so their
      // results may be infinite or NaN; the mask keeps those from acos and from the final sums.
      lanes::store_mask(skip + l, (lu <= splat(1e-6f)) | (lv <= splat(1e-6f)));
      const F4 su = splat(1.0f) / lu, sv = splat(1.0f) / lv;
      const F4 hux = ux * su, huy = uy * su, huz = uz * su;
      const F4 hvx = vx * sv, hvy = vy * sv, hvz = vz * sv;
      uh.put(l, hux, huy, huz);
      vh.put(l, hvx, hvy, hvz);
      // Rounding can push the dot product of two unit vectors slightly past one, where acos
      // returns NaN, so the cosine is clamped first.
      const F4 c = lanes::min(lanes::max(lanes::dot(hux, huy, huz, hvx, hvy, hvz), splat(-1.0f)),
                              splat(1.0f));
      lanes::store(cs + l, c);
    }
    for (std::size_t l = 0; l < m; ++l) ac[l] = skip[l] ? 0.0f : std::acos(cs[l]);
    // The second lane pass loads ac in groups of four, so its tail needs filling as well. It can
    // only be done here, after the scalar loop has written the real entries.
    pad_lanes(m, ac);
    for (std::size_t l = 0; l < m; l += 4) {
      const F4 c = lanes::load(cs + l), k = lanes::load(kk + l);
      const F4 delta = lanes::load(ac + l) - lanes::load(th0 + l);
      // At a straight or folded angle c is -1 or 1 and the sine is zero. The floor keeps fi and fk
      // finite, and the vectors they multiply shrink towards zero there too.
      const F4 s = lanes::max(lanes::sqrt(splat(1.0f) - c * c), splat(1e-4f));
      const F4 fi = splat(w) * k * delta / (lanes::load(nu + l) * s);
      const F4 fk = splat(w) * k * delta / (lanes::load(nv + l) * s);
      const F4 hux = uh.get(0, l), huy = uh.get(1, l), huz = uh.get(2, l);
      const F4 hvx = vh.get(0, l), hvy = vh.get(1, l), hvz = vh.get(2, l);
      // The gradient of the angle for an outer atom is (c*u - v)/(|u|*sin), with u and v as unit
      // vectors. At 90 degrees c is 0, so atom i's gradient points along -v when the angle is too
      // wide, and a step against it closes the angle.
      const F4 ix = fi * (c * hux - hvx), iy = fi * (c * huy - hvy), iz = fi * (c * huz - hvz);
      const F4 kx = fk * (c * hvx - hux), ky = fk * (c * hvy - huy), kz = fk * (c * hvz - huz);
      const F4 one = splat(1.0f), minus = splat(-1.0f);
      gi.put(l, ix * one, iy * one, iz * one);
      gk.put(l, kx * one, ky * one, kz * one);
      // The middle atom takes the negated gradients of both outer atoms, so the three sum to zero
      // up to rounding. They are added as two separate steps below, which fixes the rounding
      // order.
      ngi.put(l, ix * minus, iy * minus, iz * minus);
      ngk.put(l, kx * minus, ky * minus, kz * minus);
      lanes::store(e + l, splat(0.5f) * splat(w) * k * delta * delta);
    }
    for (std::size_t l = 0; l < m; ++l) {
      if (skip[l]) continue;
      sink.add(ia[l], gi, l);
      sink.add(ka[l], gk, l);
      sink.add(ja[l], ngi, l);
      sink.add(ja[l], ngk, l);
      energy += e[l];
    }
  }
}

// Cosine torsions with energy 0.5*w*k*(1 + cos(n*phi - phase)). The formulas repeat
// build_minimize_torsion_angle and build_minimize_torsion_gradient lane by lane, so a change to a
// threshold or an order of operations there has to be made here too.
void torsion_terms(const Vec3* x, std::size_t n, const PrmtopTopology& t, float w, float& energy,
                   Vec3* g) {
  const std::size_t drows = std::min({t.dihedral_force_constants.size(),
                                      t.dihedral_periodicities.size(), t.dihedral_phases.size()});
  const std::size_t count = t.dihedrals.size();
  std::array<std::uint64_t, 4> qa[kBlock];
  alignas(16) float vk[kBlock], per[kBlock], ph[kBlock], yv[kBlock], xv[kBlock], de[kBlock],
      e[kBlock];
  alignas(16) std::int32_t angle_ok[kBlock], grad_ok[kBlock];
  Lanes3 b1, b2, b3, n1, n2, out[4];
  Sink sink(g);
  for (std::size_t p = 0; p < count;) {
    std::size_t m = 0;
    for (; p < count && m < kBlock; ++p) {
      // A dihedral beyond the end of the type list counts as type 1. The 1-4 map in
      // build_minimize_nonbonded_model uses the same default, so both read the same table row.
      const std::uint64_t type = p < t.dihedral_types.size() ? t.dihedral_types[p] : 1;
      if (type > drows || row_of(type) >= drows || !in_range(t.dihedrals[p], n)) continue;
      const auto& q = t.dihedrals[p];
      qa[m] = q;
      vk[m] = t.dihedral_force_constants[row_of(type)];
      per[m] = t.dihedral_periodicities[row_of(type)];
      ph[m] = t.dihedral_phases[row_of(type)];
      b1.set(m, x[q[1]], x[q[0]]);
      b2.set(m, x[q[2]], x[q[1]]);
      b3.set(m, x[q[3]], x[q[2]]);
      ++m;
    }
    // vk, per and ph are left unpadded because only the scalar loop reads them, and it stops at m.
    pad_lanes(m, b1.c[0], b1.c[1], b1.c[2], b2.c[0], b2.c[1], b2.c[2], b3.c[0], b3.c[1], b3.c[2]);
    // The angle, as build_minimize_torsion_angle computes it, up to atan2.
    for (std::size_t l = 0; l < m; l += 4) {
      const F4 ax = b1.get(0, l), ay = b1.get(1, l), az = b1.get(2, l);
      const F4 bx = b2.get(0, l), by = b2.get(1, l), bz = b2.get(2, l);
      const F4 cx = b3.get(0, l), cy = b3.get(1, l), cz = b3.get(2, l);
      const F4 mx = ay * bz - az * by, my = az * bx - ax * bz, mz = ax * by - ay * bx;
      const F4 kx = by * cz - bz * cy, ky = bz * cx - bx * cz, kz = bx * cy - by * cx;
      n1.put(l, mx, my, mz);
      n2.put(l, kx, ky, kz);
      const F4 b2sq = lanes::dot(bx, by, bz, bx, by, bz);
      const F4 n1sq = lanes::dot(mx, my, mz, mx, my, mz);
      const F4 n2sq = lanes::dot(kx, ky, kz, kx, ky, kz);
      const F4 lb2 = lanes::sqrt(b2sq), ln1 = lanes::sqrt(n1sq), ln2 = lanes::sqrt(n2sq);
      const auto bad = (lb2 <= splat(1e-6f)) | (ln1 <= splat(1e-6f)) | (ln2 <= splat(1e-6f));
      lanes::store_mask(angle_ok + l, ~bad);
      // The angle test compares lengths with 1e-6 and this one compares squared lengths, so it is
      // stricter. A normal of length 5e-4 passes the first, but its square, 2.5e-7, fails here:
      // the term then adds energy and no gradient.
      const auto flat = (b2sq <= splat(1e-6f)) | (n1sq <= splat(1e-6f)) | (n2sq <= splat(1e-6f));
      lanes::store_mask(grad_ok + l, ~flat);
      const F4 s1 = splat(1.0f) / ln1, s2 = splat(1.0f) / ln2, sb = splat(1.0f) / lb2;
      const F4 hmx = mx * s1, hmy = my * s1, hmz = mz * s1;
      const F4 hkx = kx * s2, hky = ky * s2, hkz = kz * s2;
      const F4 hbx = bx * sb, hby = by * sb, hbz = bz * sb;
      const F4 crx = hmy * hbz - hmz * hby, cry = hmz * hbx - hmx * hbz,
               crz = hmx * hby - hmy * hbx;
      lanes::store(yv + l, lanes::dot(crx, cry, crz, hkx, hky, hkz));
      lanes::store(xv + l, lanes::dot(hmx, hmy, hmz, hkx, hky, hkz));
    }
    for (std::size_t l = 0; l < m; ++l) {
      // Terms without an angle keep de at zero, so the gradient pass below reads a defined value
      // in their lanes.
      e[l] = de[l] = 0.0f;
      if (!angle_ok[l]) continue;
      const float phi = std::atan2(yv[l], xv[l]);
      const float arg = per[l] * phi - ph[l];
      e[l] = 0.5f * w * vk[l] * (1.0f + std::cos(arg));
      // This is the derivative of the energy line above with respect to phi; the factor per comes
      // from the chain rule. The gradient pass multiplies it by the derivative of phi for each
      // atom.
      de[l] = -0.5f * w * vk[l] * per[l] * std::sin(arg);
    }
    pad_lanes(m, de);
    // A block of straight stretches (no angle defined) adds nothing.
    bool any = false;
    for (std::size_t l = 0; l < m; ++l) any |= angle_ok[l] != 0;
    // Continuing here cannot stall the loop, since the gather pass has already moved p past this
    // block.
    if (!any) continue;
    // The gradient, as build_minimize_torsion_gradient computes it.
    for (std::size_t l = 0; l < m; l += 4) {
      const F4 ax = b1.get(0, l), ay = b1.get(1, l), az = b1.get(2, l);
      const F4 bx = b2.get(0, l), by = b2.get(1, l), bz = b2.get(2, l);
      const F4 cx = b3.get(0, l), cy = b3.get(1, l), cz = b3.get(2, l);
      const F4 b2sq = lanes::dot(bx, by, bz, bx, by, bz);
      const F4 n1sq = lanes::dot(n1.get(0, l), n1.get(1, l), n1.get(2, l), n1.get(0, l),
                                 n1.get(1, l), n1.get(2, l));
      const F4 n2sq = lanes::dot(n2.get(0, l), n2.get(1, l), n2.get(2, l), n2.get(0, l),
                                 n2.get(1, l), n2.get(2, l));
      const F4 lb2 = lanes::sqrt(b2sq);
      const F4 s1 = lanes::dot(ax, ay, az, bx, by, bz) / b2sq,
               s3 = lanes::dot(cx, cy, cz, bx, by, bz) / b2sq;
      const F4 f1 = lb2 / n1sq, f4 = -lb2 / n2sq;
      const F4 d = lanes::load(de + l), one = splat(1.0f);
      F4 o[4][3];
      for (int k = 0; k < 3; ++k) {
        const F4 a1 = n1.get(k, l) * f1, a4 = n2.get(k, l) * f4;
        // The end atoms' derivatives a1 and a4 are shared out to the middle atoms in proportion to
        // s1 and s3, the projections of the outer bonds on the central one. The four sum to zero,
        // so a torsion exerts no net force.
        const F4 a2 = -(one + s1) * a1 + s3 * a4;
        const F4 a3 = s1 * a1 - (one + s3) * a4;
        o[0][k] = d * a1 * one;
        o[1][k] = d * a2 * one;
        o[2][k] = d * a3 * one;
        o[3][k] = d * a4 * one;
      }
      for (int a = 0; a < 4; ++a) out[a].put(l, o[a][0], o[a][1], o[a][2]);
    }
    for (std::size_t l = 0; l < m; ++l) {
      if (!angle_ok[l]) continue;
      energy += e[l];
      if (grad_ok[l])
        for (int a = 0; a < 4; ++a) sink.add(qa[l][a], out[a], l);
    }
  }
}

// Bonded terms, in list order.
void bonded_terms(const std::vector<Vec3>& x, const PrmtopTopology& t, const TermWeights& w,
                  EnergyEvaluation& ev) {
  const std::size_t n = x.size();
  auto& g = ev.gradient;
  float energy = ev.energy;
  if (w.bond > 0.0f) bond_terms(x.data(), n, t, w.bond, energy, g.data());
  if (w.angle > 0.0f) angle_terms(x.data(), n, t, w.angle, energy, g.data());
  if (w.torsion > 0.0f) torsion_terms(x.data(), n, t, w.torsion, energy, g.data());
  // Must be stored before the impropers run, because they add to ev.energy and not to the local
  // sum.
  ev.energy = energy;
  const std::size_t drows = std::min({t.dihedral_force_constants.size(),
                                      t.dihedral_periodicities.size(), t.dihedral_phases.size()});
  if (w.improper > 0.0f) {
    for (std::size_t p = 0; p < t.impropers.size(); ++p) {
      const std::uint64_t type = p < t.improper_types.size() ? t.improper_types[p] : 1;
      // Impropers take their force constant and phase from the dihedral tables. The periodicity is
      // not used here, yet a short periodicity table still lowers drows and rejects types.
      if (type > drows || row_of(type) >= drows || !in_range(t.impropers[p], n)) continue;
      const auto& q = t.impropers[p];
      const auto phi = build_minimize_torsion_angle(x[q[0]], x[q[1]], x[q[2]], x[q[3]]);
      if (!phi) continue;
      const std::size_t r = row_of(type);
      const float k = t.dihedral_force_constants[r];
      // The deviation is wrapped into (-pi, pi] so that it follows the shorter way round. With phi
      // = 3.0 and phase = -3.0 the raw 6.0 becomes about -0.283; unwrapped, the term would pull
      // the wrong way with a far larger energy.
      float e = *phi - t.dihedral_phases[r];
      while (e <= -kPi) e += 2.0f * kPi;
      while (e > kPi) e -= 2.0f * kPi;
      ev.energy += 0.5f * w.improper * k * e * e;
      torsion_force(g, x, q, w.improper * k * e);
    }
  }
}

// Adds one pair's energy and gradients to the evaluation. It holds references only, so it must not
// outlive the evaluate call that builds it.
struct PairTerm {
  const std::vector<Vec3>& x;
  const std::vector<float>& q;
  float wl, wc;
  bool coulomb;
  EnergyEvaluation& ev;

  void operator()(const NonbondedPair& p) {
    const std::size_t n = x.size();
    if (p.i >= n || p.j >= n) return;
    const Vec3 d = sub(x[p.i], x[p.j]);
    // The floor bounds the steep terms: 1/r^12 cannot exceed about 459. Energy and force both use
    // the floored r, while the direction still comes from the unfloored d, so coincident atoms get
    // no force.
    const float r = std::max(len(d), 0.6f);
    auto& gi = ev.gradient[p.i];
    auto& gj = ev.gradient[p.j];
    if (wl > 0.0f && (std::fabs(p.lj_a) > 1e-8f || std::fabs(p.lj_b) > 1e-8f)) {
      const float r2 = r * r, r6 = r2 * r2 * r2;
      ev.energy += wl * (p.lj_a / (r6 * r6) - p.lj_b / r6);
      // This is dE/dr divided by r, ready to multiply d. With lj_a = lj_b = 1 and r = 1 the energy
      // is 0 and f is -6, so a step against the gradient moves i away from j.
      const float f = wl * (6.0f * p.lj_b / (r6 * r2) - 12.0f * p.lj_a / (r6 * r6 * r2));
      add_to(gi, d, f);
      add_to(gj, d, -f);
    }
    if (coulomb) {
      // Atoms past the end of the charge list count as uncharged.
      const float qi = p.i < q.size() ? q[p.i] : 0.0f, qj = p.j < q.size() ? q[p.j] : 0.0f;
      if (std::fabs(qi) > 1e-8f || std::fabs(qj) > 1e-8f) {
        const float h = kCoulomb * p.charge_scale;
        ev.energy += wc * h * qi * qj / r;
        const float f = wc * h * qi * qj / (r * r * r);
        add_to(gi, d, -f);
        add_to(gj, d, f);
      }
    }
  }
};

// Shared core of the energy entry points. It resets ev, adds the bonded terms, lets visit feed
// pairs to a PairTerm, and measures the largest force last, once the gradient is complete. visit
// is not called when has_pairs is false, which callers rely on.
template <typename Visit>
void evaluate(EnergyEvaluation& ev, const std::vector<Vec3>& x, const PrmtopTopology& t,
              const TermWeights& w, bool has_pairs, Visit&& visit) {
  ev.energy = 0.0f;
  ev.max_force = 0.0f;
  ev.gradient.assign(x.size(), Vec3{0.0f, 0.0f, 0.0f});
  bonded_terms(x, t, w, ev);
  if ((w.lennard_jones > 0.0f || w.coulomb > 0.0f) && has_pairs) {
    // One charge above 1e-4 in size turns the Coulomb part on for all pairs; without one, every
    // pair skips it.
    bool charged = false;
    for (float c : t.charges)
      if (std::fabs(c) > 1e-4f) charged = true;
    PairTerm term{x, t.charges, w.lennard_jones, w.coulomb, w.coulomb > 0.0f && charged, ev};
    visit(term);
  }
  ev.max_force = max_force_of(ev.gradient);
}

}  // namespace

// Signed angle about the p2-p3 axis, from the normals of the two planes. Empty when p2 and p3
// coincide or three consecutive points lie on a line, since a normal then vanishes. Points
// (0,1,0), (0,0,0), (1,0,0), (1,1,0) give equal normals and an angle of 0.
std::optional<float> build_minimize_torsion_angle(const Vec3& p1, const Vec3& p2, const Vec3& p3,
                                                  const Vec3& p4) {
  const Vec3 b1 = sub(p2, p1), b2 = sub(p3, p2), b3 = sub(p4, p3);
  const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  const float lb2 = len(b2), ln1 = len(n1), ln2 = len(n2);
  if (lb2 <= 1e-6f || ln1 <= 1e-6f || ln2 <= 1e-6f) return std::nullopt;
  const Vec3 n1h = scale(n1, 1.0f / ln1), n2h = scale(n2, 1.0f / ln2), b2h = scale(b2, 1.0f / lb2);
  return std::atan2(dot(cross(n1h, b2h), n2h), dot(n1h, n2h));
}

// Gradient of an energy for the four points, given its derivative by the angle. For the points
// (0,1,0), (0,0,0), (1,0,0), (1,1,0), s1 and s3 are 0 and the z components are de_dphi times 1,
// -1, 1, -1. It can be empty where the angle is still defined, because the limits apply to squared
// lengths.
std::optional<std::array<Vec3, 4>> build_minimize_torsion_gradient(const Vec3& p1, const Vec3& p2,
                                                                   const Vec3& p3, const Vec3& p4,
                                                                   float de_dphi) {
  const Vec3 b1 = sub(p2, p1), b2 = sub(p3, p2), b3 = sub(p4, p3);
  const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  const float b2sq = dot(b2, b2), n1sq = dot(n1, n1), n2sq = dot(n2, n2);
  if (b2sq <= 1e-6f || n1sq <= 1e-6f || n2sq <= 1e-6f) return std::nullopt;
  const float lb2 = std::sqrt(b2sq);
  const float s1 = dot(b1, b2) / b2sq, s3 = dot(b3, b2) / b2sq;
  const Vec3 d1 = scale(n1, lb2 / n1sq);
  const Vec3 d4 = scale(n2, -lb2 / n2sq);
  std::array<Vec3, 4> out{};
  for (int k = 0; k < 3; ++k) {
    const float a1 = d1[k], a4 = d4[k];
    const float a2 = -(1.0f + s1) * a1 + s3 * a4;
    const float a3 = s1 * a1 - (1.0f + s3) * a4;
    out[0][k] = de_dphi * a1;
    out[1][k] = de_dphi * a2;
    out[2][k] = de_dphi * a3;
    out[3][k] = de_dphi * a4;
  }
  return out;
}

// Gathers what the pair walk needs: 1-4 partners and exclusions, each stored under the lower atom
// index. The model keeps a pointer to the topology, which must outlive it and stay in place.
NonbondedModel build_minimize_nonbonded_model(const PrmtopTopology& t) {
  NonbondedModel m;
  m.topology = &t;
  const std::size_t n = t.atom_names.size();
  m.atom_count = n;
  m.ntypes = kelm::structure::prmtop_ntypes(t);  // the rows of NONBONDED_PARM_INDEX

  // 1-4 map: the first dihedral of a key keeps its scales.
  const std::size_t drows = std::min({t.dihedral_force_constants.size(),
                                      t.dihedral_periodicities.size(), t.dihedral_phases.size()});
  m.one_four_above.resize(n);
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::array<float, 2>>> keyed;
  for (std::size_t p = 0; p < t.dihedrals.size(); ++p) {
    const std::uint64_t type = p < t.dihedral_types.size() ? t.dihedral_types[p] : 1;
    if (type > drows || row_of(type) >= drows) continue;
    const std::size_t r = row_of(type);
    const auto& q = t.dihedrals[p];
    const float scee = r < t.scee_scale_factors.size() ? t.scee_scale_factors[r] : 1.2f;
    const float scnb = r < t.scnb_scale_factors.size() ? t.scnb_scale_factors[r] : 2.0f;
    // The end atoms are ordered so that dihedrals 3..7 and 7..3 share the key (3, 7).
    keyed.push_back({{std::min(q[0], q[3]), std::max(q[0], q[3])}, {scee, scnb}});
  }
  // The sort must be stable: equal keys stay in list order, so the loop below keeps the first
  // dihedral's scales. It also leaves each atom's partners in ascending order without repeats.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    if (k > 0 && keyed[k].first == keyed[k - 1].first) continue;
    const auto [i, j] = keyed[k].first;
    if (i < n && j > i) m.one_four_above[i].push_back({j, keyed[k].second});
  }

  // Exclusions: the topology's lists when it has one per atom, else derived
  // from the bonds as the file writer derives them.
  m.excluded_above.resize(n);
  std::vector<std::vector<std::uint64_t>> derived;
  const auto* lists = &t.excluded_atoms;
  if (t.excluded_atoms.size() != n) {
    derived = kelm::structure::prmtop_derive_exclusions(n, t.bonds);
    lists = &derived;
  }
  for (std::size_t a = 0; a < n && a < lists->size(); ++a)
    for (std::uint64_t e : (*lists)[a]) {
      // Entries count from one and zero names no atom. For a = 4 and e = 3 the partner is atom 2,
      // so 4 is stored under 2. A pair listed from both sides lands in the same row twice and is
      // merged by the unique step.
      if (e == 0 || e - 1 == a || e - 1 >= n) continue;
      const std::uint64_t b = e - 1;
      m.excluded_above[std::min<std::uint64_t>(a, b)].push_back(std::max<std::uint64_t>(a, b));
    }
  for (auto& l : m.excluded_above) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return m;
}

namespace detail {

// Looks up the coefficients of pair i, j; one_four is null for an ordinary pair. keep is written
// only on failure, so the caller must set it to true beforehand.
NonbondedPair nonbonded_pair_params(const NonbondedModel& m, std::uint64_t i, std::uint64_t j,
                                    const std::array<float, 2>* one_four, bool& keep) {
  const PrmtopTopology& t = *m.topology;
  auto type_of = [&](std::uint64_t a) -> std::uint64_t {
    if (a >= t.atom_type_indices.size()) return 0;
    return t.atom_type_indices[a] > 0 ? t.atom_type_indices[a] - 1 : 0;
  };
  const std::uint64_t ti = type_of(i), tj = type_of(j);
  std::uint64_t x = 0;
  // The index is ntypes*ti + tj: with 3 types, ti = 2 and tj = 1 it is 7. If that overflows, the
  // pair is dropped instead of reading a wrapped index.
  if (__builtin_mul_overflow(m.ntypes, ti, &x) || __builtin_add_overflow(x, tj, &x)) {
    keep = false;
    return {};
  }
  std::int64_t c = 0;
  if (x < t.nonbonded_parm_index.size()) {
    c = t.nonbonded_parm_index[x];
  } else {
    // Past the end of the index table the coefficients are taken as a full square table, so x = 7
    // gives c = 8 and row 7. The cap avoids signed overflow when adding one.
    c = x >= static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(x) + 1;
  }
  const std::uint64_t row = c > 0 ? static_cast<std::uint64_t>(c - 1) : 0;
  const float a = row < t.lennard_jones_acoef.size() ? t.lennard_jones_acoef[row] : 0.0f;
  const float b = row < t.lennard_jones_bcoef.size() ? t.lennard_jones_bcoef[row] : 0.0f;
  NonbondedPair p{i, j, a, b, 1.0f};
  if (one_four) {
    const float a14 = row < t.lennard_jones_14_acoef.size() ? t.lennard_jones_14_acoef[row] : a;
    const float b14 = row < t.lennard_jones_14_bcoef.size() ? t.lennard_jones_14_bcoef[row] : b;
    float scee = (*one_four)[0], scnb = (*one_four)[1];
    if (std::fabs(scee) <= 1e-8f) scee = 1.0f;
    if (std::fabs(scnb) <= 1e-8f) scnb = 1.0f;
    // Equal coefficients mean there are no separate 1-4 values, so scnb is applied; a missing 1-4
    // table ends here too. With a = 1000 and scnb = 2, lj_a becomes 500. If either coefficient
    // differs, the 1-4 values are used undivided.
    if (std::fabs(a14 - a) <= 1e-6f && std::fabs(b14 - b) <= 1e-6f) {
      p.lj_a = a14 / scnb;
      p.lj_b = b14 / scnb;
    } else {
      p.lj_a = a14;
      p.lj_b = b14;
    }
    // A scale of zero was replaced by one above, so this cannot divide by zero. With scee = 1.2
    // the charge product is multiplied by about 0.833.
    p.charge_scale = 1.0f / scee;
  }
  return p;
}

}  // namespace detail

// Stores the whole pair list for the overload that takes one. The temporary model lasts until the
// walk ends, and the pairs hold values, so the result does not depend on it.
std::vector<NonbondedPair> build_minimize_nonbonded_pairs(const PrmtopTopology& topology) {
  std::vector<NonbondedPair> out;
  build_minimize_for_each_pair(build_minimize_nonbonded_model(topology),
                               [&](const NonbondedPair& p) { out.push_back(p); });
  return out;
}

// Evaluates with a ready-made pair list; an empty list leaves only the bonded terms. Pairs that
// name atoms beyond positions are ignored.
EnergyEvaluation build_minimize_energy(const std::vector<Vec3>& positions,
                                       const PrmtopTopology& topology,
                                       const std::vector<NonbondedPair>& pairs,
                                       const TermWeights& weights) {
  EnergyEvaluation ev;
  evaluate(ev, positions, topology, weights, !pairs.empty(), [&](PairTerm& term) {
    for (const auto& p : pairs) term(p);
  });
  return ev;
}

EnergyEvaluation build_minimize_energy(const std::vector<Vec3>& positions,
                                       const PrmtopTopology& topology, const NonbondedModel* model,
                                       const TermWeights& weights) {
  EnergyEvaluation ev;
  build_minimize_energy_into(ev, positions, topology, model, weights);
  return ev;
}

// Walks the pairs straight from the model without storing them. Earlier contents of out are
// overwritten and its gradient storage can be reused between calls. positions must not be out's
// own gradient, which is zeroed before the positions are read.
void build_minimize_energy_into(EnergyEvaluation& out, const std::vector<Vec3>& positions,
                                const PrmtopTopology& topology, const NonbondedModel* model,
                                const TermWeights& weights) {
  // A null model, or one with fewer than two atoms, gives bonded terms only. The lambda
  // dereferences model without a test of its own because evaluate runs it only when this is true.
  const bool has = model && model->atom_count > 1;
  evaluate(out, positions, topology, weights, has, [&](PairTerm& term) {
    build_minimize_for_each_pair(*model, [&](const NonbondedPair& p) { term(p); });
  });
}

}  // namespace kelm::build
