// Grid queries, placement primitives, naming of placed molecules and the
// writes of a partial packed system.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kelm/pack/engine.hpp"
#include "kelm/structure/text.hpp"
#include "pack_internal.hpp"

namespace kelm::pack {

using sylo::core::spatial_grid_for_each_near;
using sylo::core::SpatialHashGrid;

// ------------------------------------------------------------------ grid queries

bool grid_any_overlap(const SpatialHashGrid& grid, std::span<const Vec3f> q,
                      std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                      const std::vector<AtomRadii>& gr) {
  // Each query atom is tested only against the grid entries reported near it, and query atoms are
  // never compared with each other. The index j stored in the grid selects from both g and gr, so
  // these two must stay parallel and in the order used at insertion.
  for (std::size_t i = 0; i < q.size(); ++i) {
    const Vec3f& p = q[i];
    const float r = qr[i].radius;
    auto pred = [&](std::size_t j) {
      const float s = r + gr[j].radius;
      const float dx = p[0] - g[j][0], dy = p[1] - g[j][1], dz = p[2] - g[j][2];
      // Comparing squares avoids a square root. The test is strict: radii 1 and 1 at distance 2
      // give 4 > 4, so atoms that just touch do not count as overlapping.
      return s * s > dx * dx + dy * dy + dz * dz;
    };
    if (sylo::core::detail::grid_visit(grid, p, pred)) return true;
  }
  return false;
}

// Sums the squared penetration depth over overlapping pairs, so the result grades how bad a pose
// is where grid_any_overlap gives only yes or no. Radii 1.5 and 1.5 at distance 2 have depth 1 and
// add 1; a pose without overlaps scores 0.
float grid_overlap_depth_sum(const SpatialHashGrid& grid, std::span<const Vec3f> q,
                             std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                             const std::vector<AtomRadii>& gr) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const Vec3f& p = q[i];
    const float r = qr[i].radius;
    spatial_grid_for_each_near(grid, p, [&](std::size_t j) {
      const float s = r + gr[j].radius;
      const float dx = p[0] - g[j][0], dy = p[1] - g[j][1], dz = p[2] - g[j][2];
      const float d2 = dx * dx + dy * dy + dz * dz;
      if (s * s > d2) {
        // With two tiny radii the floored distance of 1e-6 can exceed s, and the outer max then
        // keeps the depth at 0 instead of squaring a negative value.
        const float t = std::max(0.0f, s - std::sqrt(std::max(d2, 1e-12f)));
        sum += t * t;
      }
    });
  }
  return sum;
}

// Scores a pose with two radii per atom. Any pair closer than the sum of the ordinary radii makes
// the score infinite, while pairs that only come within the sum of the short radii add a finite
// penalty. Lower is better and infinity means a hard overlap.
float grid_short_score(const SpatialHashGrid& grid, std::span<const Vec3f> q,
                       std::span<const AtomRadii> qr, const std::vector<Vec3f>& g,
                       const std::vector<AtomRadii>& gr) {
  float score = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // The visitor has no way to stop a visit midway, so the early exit happens here, before the
    // next query atom. Until then later pairs may still add to the score, but finite additions
    // leave infinity unchanged.
    if (std::isinf(score)) break;
    const Vec3f& p = q[i];
    const AtomRadii& a = qr[i];
    spatial_grid_for_each_near(grid, p, [&](std::size_t j) {
      const AtomRadii& b = gr[j];
      const float dx = p[0] - g[j][0], dy = p[1] - g[j][1], dz = p[2] - g[j][2];
      const float d2 = dx * dx + dy * dy + dz * dz;
      const float s = a.radius + b.radius;
      if (s * s > d2) {
        score = INFINITY;
      } else if (a.has_short || b.has_short) {
        const float t = a.short_radius + b.short_radius;
        if (t > 0.0f && d2 < t * t) {
          // The penalty works on squared distances and fades to zero at the short-range limit.
          // With ordinary radii 1 and 1, short radii 2 and 2 and squared distance 9, there is no
          // hard overlap (4 < 9), e is 9 - 16 = -7, and the pair adds 49 times the scale factors.
          const float e = d2 - t * t;
          score += a.fscale * b.fscale * std::sqrt(a.short_radius_scale * b.short_radius_scale) *
                   (e * e);
        }
      }
    });
  }
  return score;
}

// Raises flag if an atom of another molecule lies closer than the square root of d2. The flag is
// only ever set, so the caller must reset it before each probe. Here j indexes both atoms and
// inserted.
void final_overlap_probe(const SpatialHashGrid& grid, const Vec3f& p, const PackedAtom& atom,
                         const std::vector<PackedAtom>& atoms, const std::vector<Vec3f>& inserted,
                         float d2, bool& flag) {
  spatial_grid_for_each_near(grid, p, [&](std::size_t j) {
    if (atoms[j].mol_id == atom.mol_id) return;
    const float dx = p[0] - inserted[j][0], dy = p[1] - inserted[j][1], dz = p[2] - inserted[j][2];
    if (d2 > dx * dx + dy * dy + dz * dz) flag = true;
  });
}

// Checks every pair of different molecules against one distance d, ignoring the atoms' own radii.
// Pairs exactly d apart pass.
PackResult<void> pack_final_check(const std::vector<PackedAtom>& atoms, float d) {
  // Without atoms the bounds below would stay infinite, so an empty system succeeds before a grid
  // is built.
  if (atoms.empty()) return {};
  Vec3f lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (const auto& a : atoms)
    for (int k = 0; k < 3; ++k) {
      if (a.coords[k] < lo[k]) lo[k] = a.coords[k];
      if (a.coords[k] > hi[k]) hi[k] = a.coords[k];
    }
  // The margin stays positive even for a very small d, so atoms on the extreme coordinates do not
  // define the grid's faces.
  const float m = std::max(d, 1e-6f);
  for (int k = 0; k < 3; ++k) {
    lo[k] -= m;
    hi[k] += m;
  }
  auto grid = sylo::core::spatial_grid_new(d, lo, hi);
  std::vector<Vec3f> inserted;
  inserted.reserve(atoms.size());
  const float d2 = d * d;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    bool flag = false;
    // Probing comes before inserting, so atom i meets only atoms 0 to i-1: each pair is considered
    // once and an atom never meets itself.
    final_overlap_probe(grid, atoms[i].coords, atoms[i], atoms, inserted, d2, flag);
    if (flag) return placement_failed("check failed: overlaps detected");
    // The position in inserted must equal the index i given to the grid, because the probe reads
    // inserted[j] for whatever j the grid returns.
    inserted.push_back(atoms[i].coords);
    sylo::core::spatial_grid_insert(grid, i, atoms[i].coords);
  }
  return {};
}

// ------------------------------------------------------------------ primitives

void pack_place_template_coordinates(const MoleculeTemplate& t, const Quaternion& q, const Vec3f& c,
                                     std::vector<Vec3f>& out) {
  // Output keeps the template's atom order, and anything already in out is discarded.
  out.clear();
  // The quaternion is stored as x, y, z, w with the scalar last. It must have unit length, since
  // the formula below otherwise also scales the molecule by its squared length.
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float vv = x * x + y * y + z * z;
  for (const auto& a : t.atoms) {
    const auto& p = a.coords;
    const float vp = x * p[0] + y * p[1] + z * p[2];
    const float cr[3] = {y * p[2] - z * p[1], z * p[0] - x * p[2], x * p[1] - y * p[0]};
    const float ww = w * w - vv;
    // Rotates p as 2(v·p)v + (w² - v·v)p + 2w(v×p), then shifts by c. For q = (0, 0, 1, 0), a half
    // turn about z, the point (1, 0, 0) has v·p = 0 and ww = -1 and lands at (-1, 0, 0) + c.
    out.push_back({2.0f * vp * x + ww * p[0] + 2.0f * w * cr[0] + c[0],
                   2.0f * vp * y + ww * p[1] + 2.0f * w * cr[1] + c[1],
                   2.0f * vp * z + ww * p[2] + 2.0f * w * cr[2] + c[2]});
  }
}

// True when all coordinates meet the structure-wide constraints and the selected atoms also meet
// their own. A structure without constraints passes at once.
bool pack_check_structure_constraints(std::span<const Vec3f> coords, const StructureSpec& s,
                                      const BoxContext& box) {
  if (s.constraints.empty() && s.atom_constraints.empty()) return true;
  std::optional<sylo::core::PbcBox> pbc;
  if (box.pbc.periodic) pbc = sylo::core::PbcBox{box.pbc.lower, box.pbc.upper, box.pbc.period};
  // The direct path applies only if every constraint is an inside-box and there are no per-atom
  // constraints; a single other shape or mode sends the whole set through constraints_satisfied.
  const bool all_box =
      !s.constraints.empty() && s.atom_constraints.empty() &&
      std::all_of(s.constraints.begin(), s.constraints.end(), [](const ConstraintSpec& c) {
        return c.mode == ConstraintMode::Inside &&
               std::holds_alternative<ShapeSpec::Box>(c.shape.value);
      });
  if (all_box) {
    for (const auto& p0 : coords) {
      Vec3f p = p0;
      if (box.pbc.periodic)
        for (int k = 0; k < 3; ++k) {
          const float P = box.pbc.period[k];
          // fmod keeps the sign of its first argument, so a negative remainder is lifted by one
          // period. With lower 0 and period 10, a coordinate of -3 gives -3, then 7.
          float m = std::fmod(p[k] - box.pbc.lower[k], P);
          if (m < 0.0f) m += std::fabs(P);
          p[k] = box.pbc.lower[k] + m;
        }
      for (const auto& c : s.constraints) {
        const auto& b = std::get<ShapeSpec::Box>(c.shape.value);
        for (int k = 0; k < 3; ++k)
          if (p[k] < b.min[k] || p[k] > b.max[k]) return false;
      }
    }
    return true;
  }
  if (!sylo::core::constraints_satisfied(coords, pbc, s.constraints)) return false;
  for (const auto& ac : s.atom_constraints)
    for (auto idx : ac.indices) {
      // Atom indices are 1-based. Zero must be caught before idx - 1 wraps around, and an index
      // past the molecule's end rejects the placement instead of being skipped.
      if (idx == 0 || idx > coords.size()) return false;
      if (!sylo::core::constraints_satisfied(coords.subspan(idx - 1, 1), pbc,
                                             std::span(&ac.constraint, 1)))
        return false;
    }
  return true;
}

namespace {

// Maps 32 random bits to a float in [0, 1). The top 23 bits become the mantissa of a number in [1,
// 2), and subtracting 1 is exact; w = 0x80000000 gives 1.5 and so 0.5.
inline float unit_float(std::uint32_t w) {
  const std::uint32_t bits = 0x3f800000u | (w >> 9);
  float f;
  std::memcpy(&f, &bits, 4);
  return f - 1.0f;
}

}  // namespace

// Draws from [lo, hi). Rounding can push a value up to hi, in which case another word is drawn, so
// the number of words consumed is not fixed.
float pack_uniform(kelm::common::ChaCha12& rng, float lo, float hi) {
  for (;;) {
    const float v = unit_float(rng.next_u32()) * (hi - lo) + lo;
    if (v < hi) return v;
    if (!(hi > lo)) return lo;  // an empty range never yields a value below hi
  }
}

// Draws from a range that can include hi, always using one random word. The largest unit_float
// value is 1 - 2^-23, so dividing by it stretches the range until that draw reaches hi; the loop
// then trims the scale if rounding would overshoot.
float pack_uniform_closed(kelm::common::ChaCha12& rng, float lo, float hi) {
  constexpr float one_minus = 1.0f - 0x1p-23f;
  float scale = (hi - lo) / one_minus;
  while (scale * one_minus + lo > hi) scale = std::nextafter(scale, -INFINITY);
  return unit_float(rng.next_u32()) * scale + lo;
}

// Fails when no centre can keep a sphere of radius r inside the box. Equality fails too: r = 5 in
// an edge of 10 would leave the empty range [5, 5).
PackResult<void> pack_check_centre_room(const Vec3f& L, float r) {
  for (int k = 0; k < 3; ++k)
    if (2.0f * r >= L[k])
      return invalid_config(fmt::format(
          "structure radius exceeds box size: structure radius {} A, box edges {} x {} x {} A "
          "(twice the radius reaches the {} edge of {} A)",
          r, L[0], L[1], L[2], "xyz"[k], L[k]));
  return {};
}

PackResult<Vec3f> pack_random_center(kelm::common::ChaCha12& rng, const Vec3f& L, float r) {
  // Checked before any draw, so a failure leaves the generator untouched and each range below is
  // non-empty. With r = 3 and an edge of 20, the centre falls in [3, 17).
  if (auto room = pack_check_centre_room(L, r); !room) return pack_fail(room.error());
  Vec3f c;
  for (int k = 0; k < 3; ++k) c[k] = pack_uniform(rng, r, L[k] - r);
  return c;
}

std::string pack_describe_constraint(const ConstraintSpec& c) {
  auto v3 = [](const Vec3f& v) { return fmt::format("({}, {}, {})", v[0], v[1], v[2]); };
  const std::string shape = std::visit(
      [&](const auto& sh) -> std::string {
        using S = std::decay_t<decltype(sh)>;
        // Each shape needs its own branch: a type added to the variant without one would be
        // reported as an xygauss surface by the final else.
        if constexpr (std::is_same_v<S, ShapeSpec::Box>)
          return fmt::format("box {} to {}", v3(sh.min), v3(sh.max));
        else if constexpr (std::is_same_v<S, ShapeSpec::Cube>)
          return fmt::format("cube at {} side {}", v3(sh.center), sh.side);
        else if constexpr (std::is_same_v<S, ShapeSpec::Sphere>)
          return fmt::format("sphere at {} radius {}", v3(sh.center), sh.radius);
        else if constexpr (std::is_same_v<S, ShapeSpec::Ellipsoid>)
          return fmt::format("ellipsoid at {} radii {}", v3(sh.center), v3(sh.radii));
        else if constexpr (std::is_same_v<S, ShapeSpec::Cylinder>)
          return fmt::format("cylinder from {} along {} radius {} height {}", v3(sh.base),
                             v3(sh.axis), sh.radius, sh.height);
        else if constexpr (std::is_same_v<S, ShapeSpec::Plane>)
          return fmt::format("plane through {} normal {}", v3(sh.point), v3(sh.normal));
        else
          return "xygauss surface";
      },
      c.shape.value);
  // The enum value is used directly as an index, so kModes must be kept in step with
  // ConstraintMode.
  return fmt::format("{} {}", detail::kModes[static_cast<std::size_t>(c.mode)], shape);
}

// Names the first constraint that rejects the coordinates when tested alone, structure-wide ones
// before per-atom ones, for use in messages.
std::string pack_rejecting_constraint(std::span<const Vec3f> coords, const StructureSpec& s,
                                      const BoxContext& box) {
  StructureSpec one;
  for (const auto& c : s.constraints) {
    one.constraints = {c};
    if (!pack_check_structure_constraints(coords, one, box)) return pack_describe_constraint(c);
  }
  // Drops the last structure-wide constraint so that each atom constraint below is judged by
  // itself.
  one.constraints.clear();
  for (const auto& ac : s.atom_constraints) {
    one.atom_constraints = {ac};
    if (!pack_check_structure_constraints(coords, one, box))
      return fmt::format("atom constraint {}", pack_describe_constraint(ac.constraint));
  }
  return "no single constraint";
}

// ------------------------------------------------------------------ naming

namespace {
// A new chain in place of the template's, long ones included.
void set_chain_letter(std::span<PackedAtom> atoms, char32_t c) {
  for (auto& a : atoms) {
    a.chain = c;
    a.long_chain.clear();
  }
}
}  // namespace

// An explicit chain setting takes precedence over changechains; an explicit but empty one keeps
// the template's chain. Otherwise k, counted from 1, picks the letter: 1 gives A, 27 gives 1, 36
// gives 0, and 0 or anything above 36 gives #.
void pack_chain_letter(std::span<PackedAtom> atoms, const StructureSpec& s, std::uint64_t k) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  if (s.chain) {
    if (s.chain->empty()) return;
    const char32_t c = kelm::structure::first_char(*s.chain).value_or(U'A');
    set_chain_letter(atoms, c);
    return;
  }
  if (!s.changechains) return;
  const char32_t c = (k >= 1 && k <= 36) ? static_cast<char32_t>(kAlphabet[k - 1]) : U'#';
  set_chain_letter(atoms, c);
}

PackResult<void> pack_resnumbers(std::span<PackedAtom> atoms, std::uint32_t mode,
                                 std::int32_t first_resid, std::int32_t running, std::uint64_t copy,
                                 std::uint64_t k) {
  // Rejected before the loop, so no atom is changed on failure and the default case below can only
  // mean mode 3.
  if (mode > 3) return invalid_config("resnumbers must be 0, 1, 2, or 3");
  for (auto& a : atoms) {
    switch (mode) {
      case 0:
        a.resid = static_cast<std::int32_t>(static_cast<std::uint32_t>(copy));
        break;
      case 1:
        break;
      case 2:
        // Shifts the template's numbering so that first_resid becomes running, keeping the gaps:
        // residues 5, 6, 8 with first_resid 5 and running 11 become 11, 12, 14. Unsigned
        // arithmetic makes an overflow wrap instead of being undefined.
        a.resid = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(a.resid) +
            (static_cast<std::uint32_t>(running) - static_cast<std::uint32_t>(first_resid)));
        break;
      default:
        a.resid = static_cast<std::int32_t>(static_cast<std::uint32_t>(k));
        break;
    }
  }
  return {};
}

PackResult<void> pack_write_output(const PackConfig& c, const std::vector<PackedAtom>& atoms,
                                   const std::vector<BondPair>& bonds,
                                   const std::vector<std::uint64_t>& ter, const Vec3f& box,
                                   const std::optional<kelm::structure::TypedTopology>& typed) {
  // No output path means nothing to write, which counts as success.
  if (!c.output) return {};
  StructureData data;
  data.atoms = atoms;
  data.bonds = bonds;
  data.typed = typed;
  data.ter_after = ter;
  // Sorts and removes duplicates in the copy only; the caller's ter list is left as it was.
  detail::pack_finish_ter(data.ter_after);
  data.box = box;
  kelm::structure::StructureWriteOptions opts;
  // Periodic runs write box sides even if add_box_sides is off. The fix value matters only when
  // sides are written and defaults to 0.
  opts.add_box_sides = c.pbc || c.add_box_sides;
  opts.box_sides_fix = opts.add_box_sides ? c.add_box_sides_fix.value_or(0.0f) : 0.0f;
  opts.write_conect = !c.ignore_conect;
  opts.hexadecimal_indices = c.hexadecimal_indices;
  if (auto r = kelm::structure::structure_write_file(data, *c.output, opts); !r)
    return pack_fail(PackError::from(r.error()));
  return {};
}

}  // namespace kelm::pack
