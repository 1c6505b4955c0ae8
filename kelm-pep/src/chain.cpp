// Placement of atoms from internal coordinates and the growth of a chain.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "kelm/pep/build.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::pep {

namespace {

// Computes atom positions from bond lengths, angles and dihedrals, each new atom being placed from
// three known ones by `pep_place_atom`. `pep_start_chain` lays the first residue in a fixed frame;
// `pep_append_residue` then extends the first chain from the N, CA and C of its last residue. Both
// go through `backbone_residue`, which adds the side chain row by row. Symmetric names and the
// terminal OXT are worked out afterwards from the finished coordinates.
constexpr double kDeg = std::numbers::pi / 180.0;

using sylo::core::vec3::cross;
using sylo::core::vec3::dot;
using sylo::core::vec3::sub;
// Needs a vector of non-zero length; a zero vector gives NaN components.
Vec3 unit(const Vec3& a) {
  double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Returns the position by value, so it stays valid when the residue's atom list grows.
[[nodiscard]] PepResult<Vec3> require_atom(const PepResidue& r, std::string_view name,
                                           ResidueKind kind) {
  if (const PepAtom* a = pep_find_atom(r, name)) return a->position;
  return pep_fail(fmt::format("atom '{}' not found in residue {}", name, pep_residue_name(kind)));
}

// The order N, CA, C, O, then template rows is relied on by the side-chain search, which takes
// atoms from index 4 on as side chain. The backbone also has to exist first because the rows refer
// to it by name.
[[nodiscard]] PepResult<PepResidue> backbone_residue(const Vec3& n, const Vec3& ca, const Vec3& c,
                                                     const Vec3& o, const ResidueGeometry& t,
                                                     std::int32_t resid) {
  PepResidue r;
  r.kind = t.kind;
  r.resid = resid;
  // The extra place leaves room for an OXT.
  r.atoms.reserve(4 + t.side_chain.size() + 1);
  r.atoms.push_back(pep_new_atom("N", "N", n));
  r.atoms.push_back(pep_new_atom("CA", "C", ca));
  r.atoms.push_back(pep_new_atom("C", "C", c));
  r.atoms.push_back(pep_new_atom("O", "O", o));
  if (auto side = pep_add_side_chain(r, t.side_chain); !side)
    return std::unexpected(std::move(side.error()));
  return r;
}

}  // namespace

// Exchanges positions, not names, so the atom order in the residue stays as built. Other kinds,
// and residues lacking a needed atom, are left alone.
void pep_name_symmetric_pairs(PepResidue& r) {
  struct Pair {
    ResidueKind kind;
    const char* chi[3];  // the atoms before the first of the pair
    const char* swaps[2][2];
  };
  static constexpr Pair kPairs[] = {
      {ResidueKind::PHE, {"CA", "CB", "CG"}, {{"CD1", "CD2"}, {"CE1", "CE2"}}},
      {ResidueKind::TYR, {"CA", "CB", "CG"}, {{"CD1", "CD2"}, {"CE1", "CE2"}}},
      {ResidueKind::ASP, {"CA", "CB", "CG"}, {{"OD1", "OD2"}, {nullptr, nullptr}}},
      {ResidueKind::GLU, {"CB", "CG", "CD"}, {{"OE1", "OE2"}, {nullptr, nullptr}}},
  };
  for (const Pair& p : kPairs) {
    if (p.kind != r.kind) continue;
    const PepAtom* a = pep_find_atom(r, p.chi[0]);
    const PepAtom* b = pep_find_atom(r, p.chi[1]);
    const PepAtom* c = pep_find_atom(r, p.chi[2]);
    const PepAtom* d = pep_find_atom(r, p.swaps[0][0]);
    if (!a || !b || !c || !d) return;
    const Vec3 b1 = sub(b->position, a->position), b2 = sub(c->position, b->position),
               b3 = sub(d->position, c->position);
    // The dot product has the sign of cos(chi). At chi = 120 it is negative and the pair is
    // swapped; with the partner half a turn away, the first atom then sits at -60. At exactly 90
    // nothing changes.
    const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
    // |chi| > 90 exactly when the two half-planes' normals point apart.
    if (dot(n1, n2) >= 0) return;
    // In a ring both pairs swap together, so CD1 stays next to CE1. The null second pair of ASP
    // and GLU is skipped.
    for (const auto& sw : p.swaps) {
      if (!sw[0]) continue;
      auto x = std::ranges::find(r.atoms, std::string_view(sw[0]), &PepAtom::name);
      auto y = std::ranges::find(r.atoms, std::string_view(sw[1]), &PepAtom::name);
      if (x != r.atoms.end() && y != r.atoms.end()) std::swap(x->position, y->position);
    }
    return;
  }
}

// Places d so that c-d has the given length, b-c-d the given angle and a-b-c-d the given dihedral,
// both in degrees. The points a, b and c must not lie on one line, or the plane that the dihedral
// is measured from is undefined.
Vec3 pep_place_atom(const Vec3& a, const Vec3& b, const Vec3& c, double length, double angle,
                    double dihedral) noexcept {
  const Vec3 bc = unit(sub(c, b));
  const Vec3 n = unit(cross(sub(b, a), bc));
  // The frame at c: `bc` runs along the bond, `n` is normal to the plane of a, b and c, and `m`
  // lies in that plane on a's side. Dihedral 0 therefore puts d on the same side as a, and 180
  // opposite.
  const Vec3 m = cross(n, bc);
  const double th = angle * kDeg, ph = dihedral * kDeg;
  // The minus sign makes an obtuse angle point onward from c: angle 120 with dihedral 180 gives u
  // = 0.5, v = -0.866 and w = 0.
  const double u = -std::cos(th), v = std::sin(th) * std::cos(ph), w = std::sin(th) * std::sin(ph);
  Vec3 d;
  for (int k = 0; k < 3; ++k) d[k] = c[k] + length * (u * bc[k] + v * m[k] + w * n[k]);
  return d;
}

PepAtom pep_new_atom(std::string_view name, std::string_view element, const Vec3& position) {
  return PepAtom{std::string(name), std::string(element), position};
}

// CA is the origin, C lies on the x axis and N in the xy plane, so separately built chains overlap
// until they are moved apart.
PepResult<PepStructure> pep_start_chain(const ResidueGeometry& t) {
  const Vec3 ca{0, 0, 0};
  const Vec3 c{t.ca_c_length, 0, 0};
  const double alpha = t.n_ca_c_angle * kDeg;
  const Vec3 n{t.n_ca_length * std::cos(alpha), t.n_ca_length * std::sin(alpha), 0};
  // Holds only while this is the last residue; appending another one places this O again.
  const Vec3 o = pep_place_atom(n, ca, c, t.c_o_length, t.ca_c_o_angle, t.n_ca_c_o_dihedral);
  auto first = backbone_residue(n, ca, c, o, t, 1);
  if (!first) return std::unexpected(std::move(first.error()));
  PepStructure s;
  s.chains.push_back(PepChain{{std::move(*first)}, U'A'});
  return s;
}

// `phi` belongs to the new residue, `psi_im1` to the one before it and `omega` to the bond between
// them. Each one left out is taken from the new residue's template.
PepResult<void> pep_append_residue(PepStructure& s, const ResidueGeometry& t,
                                   std::optional<double> phi, std::optional<double> psi_im1,
                                   std::optional<double> omega) {
  if (s.chains.empty()) return pep_fail("structure must have at least one chain");
  PepChain& chain = s.chains.front();
  if (chain.residues.empty()) return pep_fail("chain must have at least one residue");
  // A reference into the vector that the push at the end may reallocate, so it must not be used
  // after that.
  PepResidue& p = chain.residues.back();
  const auto n1_at = require_atom(p, "N", p.kind);
  if (!n1_at) return std::unexpected(n1_at.error());
  const auto ca1_at = require_atom(p, "CA", p.kind);
  if (!ca1_at) return std::unexpected(ca1_at.error());
  const auto c1_at = require_atom(p, "C", p.kind);
  if (!c1_at) return std::unexpected(c1_at.error());
  const Vec3 n1 = *n1_at, ca1 = *ca1_at, c1 = *c1_at;
  // The order is fixed, as each atom is a reference for the next: psi sets the new N, omega the
  // new CA, phi the new C.
  const Vec3 n =
      pep_place_atom(n1, ca1, c1, t.c_n_length, t.ca_c_n_angle, psi_im1.value_or(t.psi_im1));
  const Vec3 ca =
      pep_place_atom(ca1, c1, n, t.n_ca_length, t.c_n_ca_angle, omega.value_or(t.omega));
  const Vec3 c = pep_place_atom(c1, n, ca, t.ca_c_length, t.n_ca_c_angle, phi.value_or(t.phi));
  const Vec3 o = pep_place_atom(n, ca, c, t.c_o_length, t.ca_c_o_angle, 180);
  // Built before the previous O is moved, so a failed side chain leaves the structure as it was.
  auto next = backbone_residue(n, ca, c, o, t, p.resid + 1);
  if (!next) return std::unexpected(std::move(next.error()));
  for (PepAtom& a : p.atoms) {
    if (a.name == "O") {
      // The previous carbonyl O goes anti to the new N, in the peptide plane.
      a.position = pep_place_atom(n, ca1, c1, t.c_o_length, t.ca_c_o_angle, 180);
      break;
    }
  }
  chain.residues.push_back(std::move(*next));
  return {};
}

// Rows must be ordered so that each refers to backbone atoms or earlier rows. On a missing
// reference the atoms already added stay in `residue`; `backbone_residue` then discards the whole
// residue.
PepResult<void> pep_add_side_chain(PepResidue& residue,
                                   std::span<const SideChainAtomSpec> side_chain) {
  for (const SideChainAtomSpec& spec : side_chain) {
    const auto a = require_atom(residue, spec.ref_a, residue.kind);
    if (!a) return std::unexpected(a.error());
    const auto b = require_atom(residue, spec.ref_b, residue.kind);
    if (!b) return std::unexpected(b.error());
    const auto c = require_atom(residue, spec.ref_c, residue.kind);
    if (!c) return std::unexpected(c.error());
    residue.atoms.push_back(
        pep_new_atom(spec.name, spec.element,
                     pep_place_atom(*a, *b, *c, spec.length, spec.angle, spec.dihedral)));
  }
  return {};
}

// Returns nothing for a cap or when one of N, CA, C and O is missing.
std::optional<Vec3> pep_oxt_position(const PepResidue& r) {
  if (r.kind == ResidueKind::ACE || r.kind == ResidueKind::NME) return std::nullopt;
  const PepAtom* n = pep_find_atom(r, "N");
  const PepAtom* ca = pep_find_atom(r, "CA");
  const PepAtom* c = pep_find_atom(r, "C");
  const PepAtom* o = pep_find_atom(r, "O");
  if (!n || !ca || !c || !o) return std::nullopt;
  const Vec3 u = sub(ca->position, c->position), w = sub(o->position, c->position);
  const double cosang = dot(u, w) / std::sqrt(dot(u, u) * dot(w, w));
  // Rounding can push the cosine just past 1, where `acos` would return NaN; the clamp prevents
  // that.
  const double alpha = std::acos(std::clamp(cosang, -1.0, 1.0)) / kDeg;
  // Dihedral N-CA-C-O.
  const Vec3 b1 = sub(ca->position, n->position), b2 = sub(c->position, ca->position),
             b3 = sub(o->position, c->position);
  const Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  const double delta = std::atan2(dot(cross(n1, n2), unit(b2)), dot(n1, n2)) / kDeg;
  // Mirrors O across the CA-C bond: same angle at C, dihedral half a turn on. A `delta` of 140
  // gives 320, which needs no wrapping because only its sine and cosine are used.
  return pep_place_atom(n->position, ca->position, c->position, 1.23, alpha, delta + 180.0);
}

void pep_add_oxt(PepStructure& s) {
  for (PepChain& chain : s.chains) {
    if (chain.residues.empty()) continue;
    PepResidue& r = chain.residues.back();
    // A residue that already has an OXT is skipped, so a second call adds nothing.
    if (r.atoms.empty() || pep_find_atom(r, "OXT")) continue;
    if (const auto pos = pep_oxt_position(r)) r.atoms.push_back(pep_new_atom("OXT", "O", *pos));
  }
}

}  // namespace kelm::pep
