/*
 * Fills a simulation cell, or each of several zones, with solvent molecules and ions around the
 * beads already placed. A JSON request is read into a SolventBuildInput; each zone's free volume
 * or lipid count then fixes how many molecules it gets, and neutralisation adjusts the ion counts
 * before any position is sought. Positions come from seeded random draws or a regular grid, with
 * finer grids and small random kicks when too few are found. Zones run in list order and share the
 * bead list and residue counter, so each one must avoid what earlier zones added.
 */
#include "kelm/cg/membrane/solvent.hpp"
#include "../base/request_fields.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "sylo/core/splitmix.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;

// Read values -------------------------------------------------------------

using detail::f32;
// An absent key gives nullopt rather than a default, so that solvent_zone_policy can tell a field
// the zone left out from one it set to zero.
std::optional<float> opt_f32(const JsonValue& v, std::string_view key) {
  const JsonValue* m = cg_json_member(v, key);
  if (!m) return std::nullopt;
  return f32(m, 0.0f);
}
// Anything but an array of exactly three elements counts as absent, so a vector with two entries
// leaves the box or centre unset instead of half filled.
std::optional<Vec3f> opt_vec3(const JsonValue& v, std::string_view key) {
  const JsonValue* m = cg_json_member(v, key);
  const auto* a = m ? std::get_if<JsonArray>(&m->storage()) : nullptr;
  if (!a || a->size() != 3) return std::nullopt;
  return Vec3f{f32(&(*a)[0], 0), f32(&(*a)[1], 0), f32(&(*a)[2], 0)};
}
std::string text(const JsonValue& v, std::string_view key, std::string fallback = {}) {
  if (const JsonValue* m = cg_json_member(v, key))
    if (const auto* s = std::get_if<std::string>(&m->storage())) return *s;
  return fallback;
}
using detail::list;
// Each missing field takes the same default as the top-level molecule, except the name, which
// stays empty. A missing species list gives an empty vector, which a zone treats as "inherit the
// parent's species".
std::vector<SolventComponentFields> species_of(const JsonValue& v) {
  std::vector<SolventComponentFields> out;
  for (const auto& s : list(v, "species"))
    out.push_back({text(s, "name"), f32(cg_json_member(s, "ratio"), 1.0f),
                   f32(cg_json_member(s, "mapping_ratio"), 4.0f),
                   f32(cg_json_member(s, "molar_mass_g_mol"), 18.01528f),
                   f32(cg_json_member(s, "density_kg_m3"), 996.69f),
                   f32(cg_json_member(s, "charge_e"), 0.0f)});
  return out;
}

// Saturating arithmetic on counts ------------------------------------------

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The product of two 64-bit values fits in 128 bits, so the overflow test sees the true result.
  // Clamping to the maximum keeps an oversized grid above kMaxGridPoints, where a wrapped product
  // could come out small and pass the limit.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(p);
}
// Compares before adding, because max - b cannot wrap while a + b can.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
// Casting a double outside the target range is undefined, so both ends are handled first. The
// negated test also sends NaN to 0, and the large constant is 2^64, the first value that no longer
// fits.
std::uint64_t u64_of_floor(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}
// Floors rather than truncates, so -0.5 goes to bin -1 and not to bin 0 with +0.5. NaN goes to bin
// 0 and values beyond the 32-bit range stick to its ends, which clashes() allows for when it steps
// to neighbours.
std::int32_t sat_floor_i32(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// Limit of 2^31 lattice points, offsets included, tested before any point is generated. It counts
// points before clash filtering, so a crowded zone is held to the same limit as an empty one.
constexpr std::uint64_t kMaxGridPoints = std::uint64_t{1} << 31;

std::string grid_too_large(std::uint64_t points) {
  return fmt::format(
      "environment.solvent grid of {} points is too large; increase grid_spacing_angstrom", points);
}

// Clash index ---------------------------------------------------------------

struct KeyHash {
  // Going through uint32_t gives negative bins a defined unsigned value. The multiplication
  // between the parts makes their order count, so (1, 2, 3) and (3, 2, 1) feed different values to
  // the final mix.
  std::size_t operator()(const std::array<std::int32_t, 3>& k) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(k[0]);
    h = h * 0x9e3779b97f4a7c15ull ^ static_cast<std::uint32_t>(k[1]);
    h = h * 0x9e3779b97f4a7c15ull ^ static_cast<std::uint32_t>(k[2]);
    return static_cast<std::size_t>(sylo::core::splitmix64_mix(h));
  }
};

// Positions binned so that every stored point within the clearance of a
// query lies in the 27 bins around the query's bin. Without periodicity the
// bins are Cartesian cells; with it they are cells of fractional coordinates
// that wrap on the periodic axes, and survivors are measured with the
// minimum-image distance. The answer is the same as a scan over all points.
class ClashIndex {
 public:
  // Keeps a reference to the metric, which must outlive the index. The bin sizes chosen here have
  // to be at least the clearance, or a close point could lie outside the bins that clashes()
  // visits.
  ClashIndex(const MinImageMetric& metric, float clearance)
      : metric_(metric), c2_(clearance * clearance) {
    // Used for the non-periodic bins only. The floor of 1 avoids dividing by zero and a flood of
    // tiny bins when the clearance is very small; larger bins still satisfy the neighbour rule.
    cell_size_ = std::max(clearance, 1.0f);
    if (!metric.any_periodic()) return;
    periodic_ = true;
    if (metric.cell) {
      const Mat3f& m = *metric.cell;
      const auto cross = [](const Vec3f& a, const Vec3f& b) {
        return Vec3f{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                     a[0] * b[1] - a[1] * b[0]};
      };
      // Dividing the dot product of a point and faces_[k] by det_ gives its fractional coordinate
      // k. For cell rows (10,0,0), (0,20,0), (0,0,30), faces_[0] is (600,0,0) and det_ is 6000, so
      // x = 5 gives 3000 / 6000 = 0.5.
      faces_ = {cross(m[1], m[2]), cross(m[2], m[0]), cross(m[0], m[1])};
      // The determinant keeps its sign: a left-handed cell makes it negative, and key() needs that
      // sign to get correct fractions, while the thickness below takes the absolute value.
      det_ = m[0][0] * faces_[0][0] + m[0][1] * faces_[0][1] + m[0][2] * faces_[0][2];
      if (!(std::fabs(det_) > 1e-8f)) {
        scan_ = true;  // a flat cell measures unwrapped distances: keep them all
        return;
      }
      fractional_ = true;
      for (int k = 0; k < 3; ++k) {
        // The length of the cross product is the area of the cell face, and volume over area is
        // the distance between the two opposite faces. In a slanted cell this is shorter than the
        // edge, and it is the distance that limits how far a clearance can reach.
        const double face =
            std::sqrt(double(faces_[k][0]) * faces_[k][0] + double(faces_[k][1]) * faces_[k][1] +
                      double(faces_[k][2]) * faces_[k][2]);
        const double thickness = std::fabs(double(det_)) / face;
        // The clearance as a fraction of the cell thickness, with 0.1% added against rounding. A
        // clearance of 2 in a thickness of 10 gives 0.2002.
        width_[k] = std::max(double(clearance) / thickness * 1.001, 1e-9);
        wrap_[k] = metric.periodic[k];
        // Rounding the bin count down makes the wrapped bins at least as wide as width_: 0.2002
        // gives floor(4.995) = 4 bins of 0.25 each. The clamp guarantees one bin and keeps the
        // cast in range.
        if (wrap_[k])
          bins_[k] =
              static_cast<std::int32_t>(std::clamp(std::floor(1.0 / width_[k]), 1.0, 1048576.0));
      }
    } else {
      for (int k = 0; k < 3; ++k) {
        const float len = metric.box[k];
        // A periodic axis wraps only when its length is finite and positive, since key() divides
        // by that length.
        wrap_[k] = metric.periodic[k] && std::isfinite(len) && len > 0.0f;
        if (wrap_[k]) {
          // Whole bins must tile the box length exactly so that the last one borders the first. A
          // length of 50 with a clearance of 4.64 gives floor(50 / 4.64464) = 10 bins of 5.
          bins_[k] = static_cast<std::int32_t>(
              std::clamp(std::floor(double(len) / (double(clearance) * 1.001)), 1.0, 1048576.0));
          width_[k] = double(len) / bins_[k];
        } else {
          width_[k] = std::max(double(clearance), 1e-9);
        }
      }
    }
  }

  void insert(const Vec3f& p) {
    if (scan_) {
      all_.push_back(p);
      return;
    }
    cells_[key(p)].push_back(p);
  }

  // Reports whether a stored point is strictly closer than the clearance; a point at exactly that
  // distance is accepted.
  bool clashes(const Vec3f& p) const {
    if (scan_) {
      for (const auto& q : all_)
        if (metric_.distance_sq(p, q) < c2_) return true;
      return false;
    }
    if (cells_.empty()) return false;
    const auto k = key(p);
    std::array<std::int32_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
      // Keys saturate at the ends of the 32-bit range, where stepping one further would overflow.
      // There is no bin beyond the end, so the range is cut short instead.
      lo[a] = k[a] == std::numeric_limits<std::int32_t>::min() ? k[a] : k[a] - 1;
      hi[a] = k[a] == std::numeric_limits<std::int32_t>::max() ? k[a] : k[a] + 1;
      // With one or two bins on a wrapped axis, the bins on either side are the same bin, or the
      // query's own. Listing the bins once avoids repeated work: with 2 bins, -1 and +1 around bin
      // 0 both wrap to bin 1.
      if (periodic_ && wrap_[a] && bins_[a] < 3) {
        lo[a] = 0;
        hi[a] = bins_[a] - 1;
      }
    }
    // The counters are 64-bit because hi can be the largest 32-bit value, and a 32-bit counter
    // would overflow when stepping past it.
    for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
      for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
          // Coordinates are wrapped here rather than in lo and hi, so that lo stays below hi when
          // the neighbourhood crosses a periodic boundary.
          std::array<std::int32_t, 3> n{wrapped(x, 0), wrapped(y, 1), wrapped(z, 2)};
          const auto it = cells_.find(n);
          if (it == cells_.end()) continue;
          for (const auto& q : it->second)
            if (distance_sq(p, q) < c2_) return true;
        }
    return false;
  }

 private:
  // Uses the minimum-image distance once an axis is periodic, because the neighbour bins found by
  // wrapping hold points whose raw coordinates may lie a whole cell away.
  float distance_sq(const Vec3f& p, const Vec3f& q) const {
    if (periodic_) return metric_.distance_sq(p, q);
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return dx * dx + dy * dy + dz * dz;
  }
  std::int32_t wrapped(std::int64_t b, int axis) const {
    if (periodic_ && wrap_[axis]) {
      const std::int64_t n = bins_[axis];
      // The remainder of a negative number is negative in C++, so n is added and the remainder
      // taken again: for b = -1 and n = 10 this is -1, then 9, then 9.
      return static_cast<std::int32_t>(((b % n) + n) % n);
    }
    return static_cast<std::int32_t>(b);
  }
  // Maps a point to its bin. insert() and clashes() both go through it, so any change to the
  // binning affects stored points and queries alike.
  std::array<std::int32_t, 3> key(const Vec3f& p) const {
    std::array<std::int32_t, 3> k{};
    if (!periodic_) {
      for (int a = 0; a < 3; ++a) k[a] = sat_floor_i32(p[a] / cell_size_);
      return k;
    }
    for (int a = 0; a < 3; ++a) {
      double coord;
      if (fractional_) {
        // Computed in double because the products of face components and coordinates can be large,
        // and a rounding slip here would move the point to another bin.
        coord = (double(faces_[a][0]) * p[0] + double(faces_[a][1]) * p[1] +
                 double(faces_[a][2]) * p[2]) /
                double(det_);
      } else {
        coord = p[a];
      }
      if (wrap_[a]) {
        const double period = fractional_ ? 1.0 : double(metric_.box[a]);
        // Takes the position within one period, so a point outside the cell shares bins with its
        // image inside: -0.1 of a period becomes 0.9.
        double f = coord / period;
        f -= std::floor(f);
        std::int32_t b = sat_floor_i32(f * bins_[a]);
        // A tiny negative fraction rounds to exactly 1.0 after the floor is subtracted, which
        // would give the bin one past the end; the clamp puts it in the last bin.
        k[a] = std::clamp(b, 0, bins_[a] - 1);
      } else {
        k[a] = sat_floor_i32(coord / width_[a]);
      }
    }
    return k;
  }

  const MinImageMetric& metric_;
  // The clearance squared, so that distance tests need no square root.
  float c2_;
  float cell_size_ = 1.0f;
  // With periodic_ and scan_ both false, bins are plain Cartesian cells. scan_ overrides binning
  // altogether, and fractional_ selects cell coordinates over box lengths.
  bool periodic_ = false, fractional_ = false, scan_ = false;
  std::array<Vec3f, 3> faces_{};
  float det_ = 0.0f;
  // Bin width per axis, in cell fractions when fractional_ is set and in length units otherwise.
  std::array<double, 3> width_{};
  std::array<bool, 3> wrap_{};
  // Bin count on a wrapped axis; the value is not used for axes that do not wrap.
  std::array<std::int32_t, 3> bins_{1, 1, 1};
  std::unordered_map<std::array<std::int32_t, 3>, std::vector<Vec3f>, KeyHash> cells_;
  // Filled only when scan_ is set, in which case cells_ stays empty, so clashes() must test scan_
  // before it looks at cells_.
  std::vector<Vec3f> all_;
};

// Zone geometry ---------------------------------------------------------------

Vec3f zone_centre(const SolventPolicy& zone) {
  // A zone without a centre sits at the origin.
  return zone.center_angstrom.value_or(Vec3f{0, 0, 0});
}

// Takes the centre and the full edge lengths, and counts points on a face as inside. The negated
// comparison makes a NaN coordinate fall outside.
bool inside_box(const Vec3f& p, const Vec3f& c, const Vec3f& e) {
  for (int k = 0; k < 3; ++k)
    if (!(c[k] - e[k] / 2.0f <= p[k] && p[k] <= c[k] + e[k] / 2.0f)) return false;
  return true;
}

// The zone test without the void rule.
bool point_inside_solvent_zone(const SolventBuildInput& in, const SolventPolicy& zone,
                               const Vec3f& p) {
  const Vec3f c = zone_centre(zone);
  // The zone's shape is its own box if given, else the resolved cell, else the axis-aligned
  // extents. Grid generation, random drawing and the volume calculation follow the same order and
  // must be changed together, or counts and positions would refer to different regions.
  if (zone.box_size_angstrom) return inside_box(p, c, *zone.box_size_angstrom);
  if (const auto cell = build_resolved_cell(in.system))
    return placement_point_inside_cell(p, c, *cell, 0.0f);
  return inside_box(p, c, build_cell_extents(in.system));
}

struct Grid {
  std::vector<Vec3f> points;
};

using detail::kSqueezeOffsets;
// One zero offset, so the first grid has a single point per lattice site.
constexpr Vec3f kPlainOffset[] = {{0, 0, 0}};

// Grid G of the zone at spacing a, less points that clash with placed beads
// or fall in a membrane void.
std::expected<std::vector<Vec3f>, std::string> solvent_grid_candidates(
    const SolventBuildInput& in, const SolventPolicy& zone, const ClashIndex& placed, float a,
    std::span<const Vec3f> offsets) {
  std::vector<Vec3f> out;
  const Vec3f c = zone_centre(zone);
  const auto keep = [&](const Vec3f& p) {
    if (!placed.clashes(p) && !membrane_void_excludes_point(in.membranes, p)) out.push_back(p);
  };
  const auto cell = zone.box_size_angstrom ? std::nullopt : build_resolved_cell(in.system);
  if (cell) {
    // The size is worked out from the cell alone and refused before the candidate call, so an
    // over-fine spacing costs no memory.
    const auto n = cell_grid_counts(*cell, a);
    const std::uint64_t total = sat_mul(sat_mul(sat_mul(n[0], n[1]), n[2]), offsets.size());
    if (total > kMaxGridPoints) return std::unexpected(grid_too_large(total));
    for (const auto& p : placement_grid_candidates_in_cell(c, *cell, 0.5f * a, a, offsets)) keep(p);
    return out;
  }
  const Vec3f e = zone.box_size_angstrom.value_or(build_cell_extents(in.system));
  std::array<std::uint64_t, 3> n{};
  Vec3f start{}, max{};
  for (int k = 0; k < 3; ++k) {
    // Points sit half a spacing in from the lower face. For an edge of 10 centred on 0 and a
    // spacing of 3 there are 3 points, at -3.5, -0.5 and 2.5, and the upper limit max is 3.5.
    n[k] = u64_of_floor(std::floor(e[k] / a));
    start[k] = c[k] - e[k] / 2.0f + a / 2.0f;
    max[k] = c[k] + e[k] / 2.0f - a / 2.0f;
  }
  const std::uint64_t total = sat_mul(sat_mul(sat_mul(n[0], n[1]), n[2]), offsets.size());
  if (total > kMaxGridPoints) return std::unexpected(grid_too_large(total));
  // The nesting fixes the queue order: by offset, then z, then y, with x fastest. Unseeded
  // placement samples this order and seeded shuffles start from it, so reordering the loops
  // changes the resulting positions.
  for (const Vec3f& o : offsets)
    for (std::uint64_t k = 0; k < n[2]; ++k) {
      // Each coordinate is computed from its index instead of by adding the spacing repeatedly, so
      // rounding errors do not build up across the zone.
      const float z = o[2] * a + (static_cast<float>(k) * a + start[2]);
      // Offsets can push a point past the half-spacing margin at the upper face. With the last
      // site at 2.5, a spacing of 3 and an offset of 0.5, the point would be at 4.0, above max =
      // 3.5, and is dropped.
      if (z > max[2]) continue;
      for (std::uint64_t j = 0; j < n[1]; ++j) {
        const float y = o[1] * a + (static_cast<float>(j) * a + start[1]);
        if (y > max[1]) continue;
        for (std::uint64_t i = 0; i < n[0]; ++i) {
          const float x = o[0] * a + (static_cast<float>(i) * a + start[0]);
          if (x > max[0]) continue;
          keep({x, y, z});
        }
      }
    }
  return out;
}

using detail::unit_f32;

}  // namespace

// Request view ------------------------------------------------------------------

SolventBuildInput solvent_build_input_from_request(const JsonValue& r) {
  // Turns the request into the plain structures used for placement. Absent sections leave the
  // structures as initialised, and leaflet_head_z is not set here, so a laid-out membrane needs it
  // supplied afterwards.
  SolventBuildInput in;
  if (const JsonValue* sys = cg_json_member(r, "system")) in.system = build_system_from_value(*sys);
  for (const auto& m : list(r, "membranes")) {
    MembraneSolventView view;
    view.center_z_angstrom = f32(cg_json_member(m, "center_z_angstrom"), 0.0f);
    view.solvent_exclusion_half_thickness_angstrom =
        f32(cg_json_member(m, "solvent_exclusion_half_thickness_angstrom"), 20.0f);
    view.solvate_voids = cg_json_flag(m, "solvate_voids", true);
    for (const auto& l : list(m, "leaflets")) {
      std::vector<LeafletRegionRef> regions;
      // A region without a geometry is skipped, since there is no shape to test points against.
      for (const auto& reg : list(l, "regions"))
        if (const JsonValue* g = cg_json_member(reg, "geometry"))
          regions.push_back({text(reg, "role"), region_geometry_from_value(*g)});
      // Leaflets without regions are still added, because leaflets and leaflet_head_z are matched
      // by index.
      view.leaflets.push_back(std::move(regions));
    }
    in.membranes.push_back(std::move(view));
  }
  const JsonValue* env = cg_json_member(r, "environment");
  if (const JsonValue* s = env ? cg_json_member(*env, "solvent") : nullptr) {
    SolventPolicy& p = in.solvent;
    // A solvent section alone does not switch solvent on: the flag is false unless the request
    // sets it.
    p.enabled = cg_json_flag(*s, "enabled", false);
    p.molecule = {text(*s, "name", "W"),
                  1.0f,
                  f32(cg_json_member(*s, "mapping_ratio"), 4.0f),
                  f32(cg_json_member(*s, "molar_mass_g_mol"), 18.01528f),
                  f32(cg_json_member(*s, "density_kg_m3"), 996.69f),
                  0.0f};
    p.molarity_mol_l = f32(cg_json_member(*s, "molarity_mol_l"), 55.56f);
    p.box_size_angstrom = opt_vec3(*s, "box_size_angstrom");
    p.center_angstrom = opt_vec3(*s, "center_angstrom");
    p.excluded_bead_radius_angstrom =
        f32(cg_json_member(*s, "excluded_bead_radius_angstrom"), 2.64f);
    p.grid_spacing_angstrom = f32(cg_json_member(*s, "grid_spacing_angstrom"), 2.64f);
    p.exclusion_buffer_angstrom = f32(cg_json_member(*s, "exclusion_buffer_angstrom"), 2.0f);
    p.solvent_per_lipid = opt_f32(*s, "solvent_per_lipid");
    p.solvent_per_lipid_cutoff = f32(cg_json_member(*s, "solvent_per_lipid_cutoff"), 0.5f);
    p.species = species_of(*s);
    // Zone fields stay optional here; solvent_zone_policy later fills the gaps from the top-level
    // policy.
    for (const auto& z : list(*s, "zones"))
      p.zones.push_back({opt_vec3(z, "box_size_angstrom"), opt_vec3(z, "center_angstrom"),
                         opt_f32(z, "molarity_mol_l"), opt_f32(z, "salt_molarity_mol_l"),
                         opt_f32(z, "solvent_per_lipid"), opt_f32(z, "solvent_per_lipid_cutoff"),
                         species_of(z)});
  }
  if (const JsonValue* ions = env ? cg_json_member(*env, "ions") : nullptr)
    in.ions = ion_policy_from_value(*ions);
  return in;
}

// Placement ---------------------------------------------------------------------

// Whether a leaflet's regions hold the in-plane point.
bool leaflet_regions_cover(const std::vector<LeafletRegionRef>& regions, const Point2f& xy) {
  // A hole wins over a patch whatever their order in the list. A leaflet without patches covers
  // the whole plane outside its holes, while one with patches covers just those patches.
  bool has_patch = false, in_patch = false;
  for (const auto& r : regions) {
    if (r.role == "hole" && region_contains_point(r.geometry, xy)) return false;
    if (r.role == "patch") {
      has_patch = true;
      in_patch = in_patch || region_contains_point(r.geometry, xy);
    }
  }
  return !has_patch || in_patch;
}

// Whether p lies between the mid-plane and the head surface of a laid-out
// leaflet whose regions cover its in-plane point.
bool leaflet_slab_covers(const MembraneSolventView& m, const Vec3f& p) {
  const Point2f xy{p[0], p[1]};
  // The two lists may differ in length, and a leaflet without a head height has no slab, so both
  // cases are passed over.
  for (std::size_t k = 0; k < m.leaflet_head_z.size() && k < m.leaflets.size(); ++k) {
    if (!m.leaflet_head_z[k]) continue;
    const float head = *m.leaflet_head_z[k], mid = m.center_z_angstrom;
    // Taking the minimum and maximum lets the same test serve leaflets above and below the
    // mid-plane: with mid 0, a head at 20 covers 0 < z < 20 and a head at -20 covers -20 < z < 0.
    // Points exactly on either plane are outside.
    if (std::min(head, mid) < p[2] && p[2] < std::max(head, mid) &&
        leaflet_regions_cover(m.leaflets[k], xy))
      return true;
  }
  return false;
}

bool membrane_void_excludes_point(const std::vector<MembraneSolventView>& membranes,
                                  const Vec3f& p) {
  const Point2f xy{p[0], p[1]};
  for (const auto& m : membranes) {
    // The slab of a laid-out leaflet keeps solvent out regardless of solvate_voids. That flag
    // decides only whether holes and the areas around patches may be filled.
    if (leaflet_slab_covers(m, p)) return true;
    if (m.solvate_voids) continue;
    // The band includes its edge: with a half thickness of 20 around 0, z = 20 is checked and z =
    // 20.1 is not.
    if (!(m.solvent_exclusion_half_thickness_angstrom >= std::fabs(p[2] - m.center_z_angstrom)))
      continue;
    // Unlike leaflet_regions_cover, this excludes the gaps: one leaflet with a hole at the point,
    // or with patches that all miss it, is enough.
    for (const auto& leaflet : m.leaflets) {
      bool has_patch = false, in_patch = false;
      for (const auto& r : leaflet) {
        if (r.role == "hole" && region_contains_point(r.geometry, xy)) return true;
        if (r.role == "patch") {
          has_patch = true;
          in_patch = in_patch || region_contains_point(r.geometry, xy);
        }
      }
      if (has_patch && !in_patch) return true;
    }
  }
  return false;
}

bool solvent_zone_contains(const SolventBuildInput& in, const SolventPolicy& zone, const Vec3f& p) {
  return point_inside_solvent_zone(in, zone, p) && !membrane_void_excludes_point(in.membranes, p);
}

// Checks every point directly instead of using bins. It takes the squared clearance and uses the
// same strict comparison as ClashIndex::clashes.
bool solvent_candidate_clashes_scan(const Vec3f& p, const std::vector<Vec3f>& placed,
                                    const std::vector<Vec3f>& accepted, float clearance_sq,
                                    const MinImageMetric& metric) {
  for (const auto* set : {&placed, &accepted})
    for (const auto& q : *set)
      if (metric.distance_sq(p, q) < clearance_sq) return true;
  return false;
}

// Looks for at least n positions, trying random draws, then a plain grid, then finer grids, then
// kicks. The result can hold more than n, since a grid is returned whole, or fewer when every
// stage runs dry; the caller has to check the size.
std::expected<SolventPlacementResult, std::string> solvent_place_candidates(
    const SolventBuildInput& in, const std::vector<PlacedBead>& placed, const SolventPolicy& zone,
    std::uint64_t n) {
  const PlacementOptions& opt = in.system.placement;
  const float spacing = zone.grid_spacing_angstrom;
  // The smallest distance allowed to placed beads: the default radius 2.64 plus the default buffer
  // 2.0 gives 4.64.
  const float clearance = zone.excluded_bead_radius_angstrom + zone.exclusion_buffer_angstrom;
  const MinImageMetric metric = MinImageMetric::of(in.system);
  const std::uint64_t placed_count = placed.size();
  // Builds an index of the placed beads plus the given extra points. The squeeze and kick stages
  // pass the candidates found so far, so new points keep clear of them too.
  const auto fresh_index = [&](const std::vector<Vec3f>& extra) {
    ClashIndex index(metric, clearance);
    for (const auto& b : placed) index.insert(b.position_angstrom);
    for (const auto& p : extra) index.insert(p);
    return index;
  };
  // Draws one point uniformly from the zone. The number and order of values taken from the stream
  // decide every later draw, so changing them changes the result for a given seed.
  const auto draw_point = [&](SeededStream& s) -> Vec3f {
    const Vec3f c = zone_centre(zone);
    if (!zone.box_size_angstrom)
      if (const auto cell = build_resolved_cell(in.system))
        return placement_random_point_in_cell(c, *cell, 0.0f, s);
    const Vec3f e = zone.box_size_angstrom.value_or(build_cell_extents(in.system));
    const float u1 = unit_f32(s), u2 = unit_f32(s), u3 = unit_f32(s);
    return {(u1 - 0.5f) * e[0] + c[0], (u2 - 0.5f) * e[1] + c[1], (u3 - 0.5f) * e[2] + c[2]};
  };

  SolventPlacementResult r;
  r.min_grid_spacing_angstrom = spacing;
  // Seeded behaviour needs both the mode and a seed; with either missing, the order of the grid is
  // left as generated.
  const bool seeded = opt.mode == "seeded" && opt.random_seed.has_value();
  if (opt.mode == "seeded" && opt.candidate_source == "random") {
    if (!opt.random_seed)
      return std::unexpected(std::string("validated seeded random candidate source"));
    if (n == 0) return r;
    ClashIndex index = fresh_index({});
    std::vector<Vec3f> accepted;
    auto stream = SeededStream::start(*opt.random_seed, "solvent_random_candidates",
                                      "candidate_queue", placed_count);
    // Allows 512 tries per wanted point, with at least 4096 and at most 500000: n = 5 gives 4096,
    // n = 100 gives 51200 and n = 1000 gives 500000.
    const std::uint64_t budget =
        std::min<std::uint64_t>(std::max<std::uint64_t>(sat_mul(512, n), 4096), 500000);
    for (std::uint64_t attempt = 0; accepted.size() < n && attempt < budget; ++attempt) {
      const Vec3f p = draw_point(stream);
      if (solvent_zone_contains(in, zone, p) && !index.clashes(p)) {
        // Accepted points join the index at once, so random points also keep the clearance from
        // each other.
        index.insert(p);
        accepted.push_back(p);
      }
    }
    // Only a complete set is used. If the budget runs out first, the accepted points are dropped
    // and the grid starts from nothing.
    if (accepted.size() == n) {
      r.candidates = std::move(accepted);
      r.initial_candidate_count = r.final_candidate_count = n;
      r.shuffled = true;
      return r;
    }
  }

  {
    // These points are tested against placed beads but not against each other; their mutual
    // distance is the grid spacing, which can be smaller than the clearance.
    const ClashIndex index = fresh_index({});
    auto grid = solvent_grid_candidates(in, zone, index, spacing, kPlainOffset);
    if (!grid) return std::unexpected(grid.error());
    r.candidates = std::move(*grid);
  }
  r.initial_candidate_count = r.candidates.size();
  if (seeded) {
    r.shuffled = true;
    // The number of placed beads goes into the stream state, so a zone's order depends on how much
    // was placed before it.
    seeded_chained_shuffle<Vec3f>(
        r.candidates,
        seeded_stream_state(*opt.random_seed, "solvent", "candidate_queue", placed_count));
  }

  float a = spacing;
  for (std::uint64_t pass = 1; pass <= 8 && r.candidates.size() < n; ++pass) {
    // Every pass shrinks the spacing to 85% of the previous one: 2.64 becomes 2.244, then 1.907,
    // and about 0.72 after the eighth pass.
    a = a * 0.85f;
    ClashIndex index = fresh_index(r.candidates);
    auto grid = solvent_grid_candidates(in, zone, fresh_index({}), a, kSqueezeOffsets);
    if (!grid) return std::unexpected(grid.error());
    if (seeded)
      seeded_chained_shuffle<Vec3f>(
          *grid, seeded_stream_state(*opt.random_seed, "solvent_squeeze", "candidate_queue", pass));
    // Points are taken greedily in queue order, each blocking its surroundings for those after it.
    // A pass is always finished, so the total may go beyond n.
    for (const auto& p : *grid) {
      if (index.clashes(p)) continue;
      index.insert(p);
      r.candidates.push_back(p);
      ++r.squeezed_candidate_count;
    }
    // Recorded even if the pass added nothing, so this counts passes run, not passes that helped.
    r.grid_squeeze_pass_count = pass;
    r.min_grid_spacing_angstrom = std::min(r.min_grid_spacing_angstrom, a);
  }

  // Kicks start from existing candidates, so at least one is needed; this also keeps the modulo by
  // m below from dividing by zero.
  if (seeded && !r.candidates.empty() && r.candidates.size() < n) {
    ClashIndex index = fresh_index(r.candidates);
    // A copy is taken because r.candidates grows inside the loop. Kicks start from this fixed set
    // and never from a point that an earlier kick added.
    const std::vector<Vec3f> seeds = r.candidates;
    const std::uint64_t m = seeds.size();
    auto stream =
        SeededStream::start(*opt.random_seed, "solvent_kick", "candidate_retry", placed_count);
    // Allows 64 tries per missing point but at least 8 per seed point, up to 200000. With 10
    // missing and 1000 seeds that is max(640, 8000) = 8000.
    const std::uint64_t budget = std::min<std::uint64_t>(
        std::max<std::uint64_t>(sat_mul(64, n - r.candidates.size()), sat_mul(8, m)), 200000);
    // All eight passes have run when this stage is reached, so this is the finest spacing tried.
    // The kick radius is 0.2 to 0.8 times it.
    const float a8 = a;
    for (std::uint64_t attempt = 0; attempt < budget && r.candidates.size() < n; ++attempt) {
      const std::uint64_t idx = stream.next_u64() % m;
      const float ur = unit_f32(stream), ut = unit_f32(stream), uc = unit_f32(stream);
      const float radius = (ur * 0.6f + 0.2f) * a8;
      const float theta = ut * 6.2831855f;
      // Choosing the height evenly between -1 and 1 together with an even angle gives directions
      // spread evenly over the sphere; choosing two angles evenly would crowd them at the poles.
      const float cz = uc * 2.0f - 1.0f;
      const float rho = std::sqrt(std::max(1.0f - cz * cz, 0.0f)) * radius;
      const Vec3f& s = seeds[idx];
      const Vec3f p{s[0] + rho * std::cos(theta), s[1] + rho * std::sin(theta), s[2] + cz * radius};
      ++r.kick_attempt_count;
      if (solvent_zone_contains(in, zone, p) && !index.clashes(p)) {
        index.insert(p);
        r.candidates.push_back(p);
        ++r.kicked_inserted_count;
      }
    }
  }
  r.final_candidate_count = r.candidates.size();
  return r;
}

// Counting ------------------------------------------------------------------------

std::vector<std::uint64_t> counts_from_molarity(double volume, float molarity,
                                                const std::vector<std::pair<float, float>>& rw) {
  // Returns one count per (ratio, weight) pair, in order, and all zeros when the volume, molarity,
  // ratio sum or mean weight is not positive.
  std::vector<std::uint64_t> counts(rw.size(), 0);
  if (!(molarity > 0.0f) || !(volume > 0.0) || rw.empty()) return counts;
  float w = 0.0f;
  for (const auto& [ratio, weight] : rw) w += ratio;
  if (!(w > 0.0f)) return counts;
  std::vector<float> g;
  float m = 0.0f;
  for (const auto& [ratio, weight] : rw) {
    // Shares are rounded to four decimals, so ratios 1 and 2 become 0.3333 and 0.6667. m then
    // becomes the mean weight of one entry.
    g.push_back(std::round(ratio / w * 10000.0f) / 10000.0f);
    m += weight * g.back();
  }
  if (!(m > 0.0f)) return counts;
  // Converts nm³ to litres (1e-24) and multiplies by Avogadro's number. For 1 nm³ at 55.56 mol/l
  // that is 33.46 molecules; with one species of weight 4 the count is floor(8.36 + 0.5) = 8.
  const double n = double(molarity) * (volume * 6.02214076e23 * 1e-24);
  // Each entry is rounded to nearest on its own, so the sum can miss the total slightly: two equal
  // shares of 3 molecules at weight 1 are 1.5 each and give 2 and 2.
  for (std::size_t i = 0; i < rw.size(); ++i)
    counts[i] = u64_of_floor(std::floor(double(g[i]) * n / double(m) + 0.5));
  return counts;
}

// Built from the options alone, so a random run that fell back to the grid still carries the
// random label. Without a seed the candidate source is ignored.
std::string solvent_placement_algorithm_label(const PlacementOptions& p, bool multi_zone) {
  const bool seeded = p.mode == "seeded" && p.random_seed.has_value();
  const bool random = p.candidate_source == "random";
  const char* tail = !seeded  ? "free_volume_count_deterministic_grid"
                     : random ? "free_volume_count_seeded_random"
                              : "free_volume_count_seeded_grid";
  return multi_zone ? fmt::format("multi_zone_{}", tail) : std::string(tail);
}

namespace {

// The zone's ion list, or its single ion (whose nominal charge stands for
// the species' own).
std::vector<ResolvedIonComponent> resolve_zone_ions(const std::vector<IonComponent>& list,
                                                    const std::string& single,
                                                    std::int32_t single_charge) {
  if (!list.empty()) return resolve_ion_components(list);
  const IonComponent one{single, 1.0f, single_charge};
  auto out = resolve_ion_components(std::span<const IonComponent>(&one, 1));
  // The requested charge is the default. It gives way to the species' own charge only when the
  // species is known and the request equals its nominal charge; any other value is taken as a
  // deliberate override.
  out[0].charge_e = single_charge;
  if (const auto ion = resolve_ion_species(single); ion && single_charge == ion->nominal_charge_e)
    out[0].charge_e = ion->charge_e;
  return out;
}

// Carries the resolved charges back into the input type, so neutralisation works with the charges
// that will actually be placed.
std::vector<IonComponent> as_species(const std::vector<ResolvedIonComponent>& list) {
  std::vector<IonComponent> out;
  for (const auto& c : list) out.push_back({c.name, c.ratio, c.charge_e});
  return out;
}

// The zone's volume: a cell zone counts the cell's own volume, not that of
// its bounding box (which is larger for slanted cells).
float zone_box_volume_nm3(const SolventBuildInput& in, const SolventPolicy& zone) {
  const auto cell = zone.box_size_angstrom ? std::nullopt : build_resolved_cell(in.system);
  // Multiplying by 0.001 turns Å³ into nm³, so a 100 x 100 x 50 Å zone has 500 nm³.
  if (cell) return cell_volume(*cell) * 0.001f;
  const Vec3f e = zone.box_size_angstrom.value_or(build_cell_extents(in.system));
  return (e[0] * e[1] * e[2]) * 0.001f;
}

// A zone's molecules before neutralisation: solvent from its free volume
// (or from the lipids inside it), salt from the solvent's own volume.
struct ZoneCounts {
  // Each count list runs parallel to its species list: solvent[i] belongs to species[i], and the
  // ion counts match cations and anions in the same way.
  std::vector<SolventSpecies> species;
  std::vector<std::uint64_t> solvent;
  // Volume that the counted solvent itself fills at its own density, used as the basis for salt.
  float material_nm3 = 0.0f;
  std::vector<ResolvedIonComponent> cations, anions;
  std::vector<std::int64_t> cation_counts, anion_counts;
};

// Used both for real emission and for solvent_zone_bound, so the two agree on how a volume becomes
// counts. A lipid-based target replaces the molarity when it is set.
ZoneCounts zone_counts(const SolventPolicy& zone, const IonPolicy& ions, float free_volume_nm3,
                       std::uint64_t zone_lipids) {
  ZoneCounts zc;
  const auto& species = zc.species = resolve_solvent_components(zone.molecule, zone.species);
  auto& counts = zc.solvent;
  counts.assign(species.size(), 0);
  if (zone.solvent_per_lipid) {
    // With 30 solvent beads per lipid and 10 lipids the target is 300; ratios of 1 and 3 split it
    // into 75 and 225.
    const float target = *zone.solvent_per_lipid * static_cast<float>(zone_lipids);
    float w = 0.0f;
    for (const auto& s : species) w += s.ratio;
    if (target > 0.0f && std::isfinite(target) && !species.empty() && w > 0.0f)
      for (std::size_t i = 0; i < species.size(); ++i)
        counts[i] = u64_of_floor(std::floor(species[i].ratio / w * target + 0.5f));
  } else {
    std::vector<std::pair<float, float>> rw;
    // The mapping ratio is the weight, so the molarity counts real molecules while the result
    // counts beads that stand for several.
    for (const auto& s : species) rw.emplace_back(s.ratio, s.mapping_ratio);
    counts = counts_from_molarity(free_volume_nm3, zone.molarity_mol_l, rw);
  }
  // Mass over density gives m³, and 1e27 converts to nm³. A thousand beads of four molecules at
  // the default molar mass and density fill about 120 nm³.
  double material = 0.0;
  for (std::size_t i = 0; i < species.size(); ++i)
    material += double(species[i].mapping_ratio) * double(counts[i]) *
                (double(species[i].molar_mass_g_mol) * 0.001) /
                (double(species[i].density_kg_m3) * 6.02214076e23) * 1e27;
  zc.material_nm3 = static_cast<float>(material);

  zc.cations = resolve_zone_ions(ions.cations, ions.cation, ions.cation_charge_e);
  zc.anions = resolve_zone_ions(ions.anions, ions.anion, ions.anion_charge_e);
  // Salt concentration refers to the solvent's own volume, so a zone without solvent gets no salt.
  // For 120 nm³ at 0.15 mol/l the count is floor(10.84 + 0.5) = 11.
  const auto salt = [&](const std::vector<ResolvedIonComponent>& list) {
    std::vector<std::pair<float, float>> rw;
    for (const auto& c : list) rw.emplace_back(c.ratio, 1.0f);
    std::vector<std::int64_t> out;
    // Ion counts are signed because neutralisation may subtract from them, so larger unsigned
    // values are capped before the cast.
    for (auto n : counts_from_molarity(zc.material_nm3, ions.salt_molarity_mol_l, rw))
      out.push_back(static_cast<std::int64_t>(
          std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
    return out;
  };
  zc.cation_counts = salt(zc.cations);
  zc.anion_counts = salt(zc.anions);
  return zc;
}

}  // namespace

// Volume (nm³) of the covered leaflet slabs inside the zone's box, from the
// in-plane coverage sampled on a 1 Å grid.
double leaflet_slab_volume_nm3(const SolventBuildInput& in, const SolventPolicy& zone) {
  const Vec3f c = zone_centre(zone);
  // The slab is measured over the zone's box, or the cell's bounding extents when no box is given.
  const Vec3f e = zone.box_size_angstrom.value_or(build_cell_extents(in.system));
  double volume = 0.0;
  for (const auto& m : in.membranes) {
    for (std::size_t k = 0; k < m.leaflet_head_z.size() && k < m.leaflets.size(); ++k) {
      if (!m.leaflet_head_z[k]) continue;
      const float head = *m.leaflet_head_z[k], mid = m.center_z_angstrom;
      // Cuts the slab to the zone's height, so only the part inside takes away volume.
      const double z0 = std::max(std::min(head, mid), c[2] - e[2] / 2.0f);
      const double z1 = std::min(std::max(head, mid), c[2] + e[2] / 2.0f);
      // Slabs that miss the zone and empty boxes add nothing. Neither does an area above 1e10 Å²,
      // which would need more than 1e10 samples per leaflet.
      if (!(z1 > z0) || !(e[0] > 0.0f) || !(e[1] > 0.0f) || e[0] * e[1] > 1e10f) continue;
      // Rounding up keeps the step at or below 1 Å while the steps fill the edge exactly: 10.5 Å
      // gives 11 steps of about 0.955 Å.
      const auto nx = static_cast<std::int64_t>(std::ceil(e[0])),
                 ny = static_cast<std::int64_t>(std::ceil(e[1]));
      const double dx = double(e[0]) / double(nx), dy = double(e[1]) / double(ny);
      std::uint64_t covered = 0;
      for (std::int64_t i = 0; i < nx; ++i)
        for (std::int64_t j = 0; j < ny; ++j) {
          // Samples the middle of each step, so no sample falls on the edge of the box.
          const Point2f xy{static_cast<float>(c[0] - e[0] / 2.0 + (double(i) + 0.5) * dx),
                           static_cast<float>(c[1] - e[1] / 2.0 + (double(j) + 0.5) * dy)};
          if (leaflet_regions_cover(m.leaflets[k], xy)) ++covered;
        }
      volume += double(covered) * dx * dy * (z1 - z0) * 0.001;
    }
  }
  return volume;
}

// Counts, neutralises, finds positions and then appends, in that order. Every error is returned
// before the first bead is appended, so placed and residue_counter are untouched on failure,
// though summary may already hold the planned deltas.
std::expected<SolventEmissionResult, std::string> solvent_emission_zone(
    const SolventBuildInput& in, const SolventPolicy& zone, const IonPolicy& ions,
    std::optional<float> prior_charge, NeutralizationSummary& summary,
    std::vector<PlacedBead>& placed, std::int32_t& residue_counter) {
  SolventEmissionResult res;
  const PlacementOptions& opt = in.system.placement;
  res.random_seed = opt.random_seed;
  res.mode = opt.mode;
  res.algorithm = solvent_placement_algorithm_label(opt, false);

  res.box_volume_nm3 = zone_box_volume_nm3(in, zone);
  // Beads exclude their own volume, except inside a laid-out leaflet's
  // slab: solvent is kept out of the whole slab, so the slab counts whole.
  double weight = 0.0;
  // Sums the exclusion scales of the beads in the zone. Beads inside a slab are left out because
  // the slab's whole volume is subtracted below and they would count twice; negative scales count
  // as zero.
  for (const auto& b : placed)
    if (point_inside_solvent_zone(in, zone, b.position_angstrom) &&
        !std::any_of(in.membranes.begin(), in.membranes.end(), [&](const MembraneSolventView& m) {
          return leaflet_slab_covers(m, b.position_angstrom);
        }))
      weight += std::max(b.exclusion_scale, 0.0f);
  // The constant is 4π/3, so a bead of radius 2.64 Å and scale 1 takes about 0.077 nm³.
  const double r_nm = double(zone.excluded_bead_radius_angstrom) * 0.1;
  res.excluded_volume_nm3 = static_cast<float>(r_nm * r_nm * r_nm * 4.1887902047863905 * weight +
                                               leaflet_slab_volume_nm3(in, zone));
  // Crowded zones can exclude more than they hold; the result then becomes 0, which gives a
  // molarity-based count of zero.
  const float free = res.box_volume_nm3 - res.excluded_volume_nm3;
  res.free_volume_nm3 = free > 0.0f ? free : 0.0f;

  // Solvent species and counts.
  std::uint64_t zone_lipids = 0;
  if (zone.solvent_per_lipid) {
    std::map<std::int32_t, std::pair<std::uint64_t, std::uint64_t>> lipids;  // total, inside
    for (const auto& b : placed)
      if (std::fabs(b.exclusion_scale - 1.0f) < 1e-5f) {
        auto& [total, inside] = lipids[b.residue_id];
        ++total;
        if (point_inside_solvent_zone(in, zone, b.position_angstrom)) ++inside;
      }
    // A lipid belongs to the zone when more than the cutoff share of its beads is inside. At 0.5,
    // a lipid of 12 beads needs 7; exactly 6 is not enough.
    for (const auto& [id, ti] : lipids)
      if (ti.first != 0 && static_cast<float>(ti.second) >
                               zone.solvent_per_lipid_cutoff * static_cast<float>(ti.first))
        ++zone_lipids;
  }
  ZoneCounts zc = zone_counts(zone, ions, res.free_volume_nm3, zone_lipids);
  const auto& species = zc.species;
  const auto& counts = zc.solvent;
  res.solvent_material_volume_nm3 = zc.material_nm3;
  const auto& cations = zc.cations;
  const auto& anions = zc.anions;
  std::vector<std::int64_t>& cation_counts = zc.cation_counts;
  std::vector<std::int64_t>& anion_counts = zc.anion_counts;

  // Charges.
  for (std::size_t i = 0; i < species.size(); ++i)
    res.solvent_charge_e += static_cast<float>(counts[i]) * species[i].charge_e;
  float baseline = 0.0f;
  for (std::size_t i = 0; i < cations.size(); ++i)
    baseline += static_cast<float>(cation_counts[i]) * float(cations[i].charge_e);
  for (std::size_t i = 0; i < anions.size(); ++i)
    baseline += static_cast<float>(anion_counts[i]) * float(anions[i].charge_e);
  res.baseline_ion_charge_e = baseline;
  // The charge to cancel includes the solvent and the salt as well as what was there before,
  // because rounded salt counts need not balance by themselves.
  res.neutralization_input_charge_e =
      prior_charge.value_or(0.0f) + res.solvent_charge_e + res.baseline_ion_charge_e;

  // Every molecule the zone may emit, planned deltas included, must be
  // numbered; check before any delta is stepped or any grid generated.
  std::uint64_t molecules = 0;
  for (auto c : counts) molecules = sat_add(molecules, c);
  for (auto c : cation_counts)
    molecules = sat_add(molecules, static_cast<std::uint64_t>(std::max<std::int64_t>(c, 0)));
  for (auto c : anion_counts)
    molecules = sat_add(molecules, static_cast<std::uint64_t>(std::max<std::int64_t>(c, 0)));
  std::optional<ZoneNeutralization> plan;
  if (summary.enabled) {
    plan = zone_neutralize_counts(ions, as_species(cations), as_species(anions),
                                  res.neutralization_input_charge_e);
    // Negating the smallest 64-bit value would overflow, so one is added first and put back
    // afterwards: -3 becomes -2, then 2, then 3.
    const auto magnitude = [](std::int64_t d) {
      return d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
    };
    // Removals are added as if they were additions, so the sum is an upper bound on what will be
    // placed.
    molecules =
        sat_add(molecules, sat_add(magnitude(plan->cation_delta), magnitude(plan->anion_delta)));
  }
  // The counter must stay representable after the last molecule is numbered.
  const std::uint64_t numbers_left =
      residue_counter < 0
          ? 0
          : static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() - residue_counter);
  if (molecules > numbers_left)
    return std::unexpected(fmt::format(
        "environment.solvent needs {} molecules, more than a build can number", molecules));

  if (plan) {
    // The counts before the change are kept so the residual charge can be worked out from what was
    // really added or removed.
    const std::vector<std::int64_t> before_c = cation_counts, before_a = anion_counts;
    const auto cs = as_species(cations), as = as_species(anions);
    distribute_ion_delta(cation_counts, cs, plan->cation_delta);
    distribute_ion_delta(anion_counts, as, plan->anion_delta);
    for (auto& c : cation_counts) c = std::max<std::int64_t>(c, 0);
    for (auto& c : anion_counts) c = std::max<std::int64_t>(c, 0);
    // The summary reports the planned deltas, while the residual below reflects the applied ones;
    // they differ when a removal ran out of ions.
    summary.cation_delta = plan->cation_delta;
    summary.anion_delta = plan->anion_delta;
    const auto magnitude = [](std::int64_t d) {
      return d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
    };
    summary.counterion_count = sat_add(magnitude(plan->cation_delta), magnitude(plan->anion_delta));
    summary.counterion = plan->counterion;
    summary.counterion_charge_e = plan->counterion_charge_e;
    // The residual the zone actually leaves: removals stop at zero.
    float residual = res.neutralization_input_charge_e;
    for (std::size_t i = 0; i < cations.size(); ++i)
      residual += static_cast<float>(cation_counts[i] - before_c[i]) * float(cations[i].charge_e);
    for (std::size_t i = 0; i < anions.size(); ++i)
      residual += static_cast<float>(anion_counts[i] - before_a[i]) * float(anions[i].charge_e);
    summary.residual_charge_e = residual;
  } else {
    for (auto& c : cation_counts) c = std::max<std::int64_t>(c, 0);
    for (auto& c : anion_counts) c = std::max<std::int64_t>(c, 0);
  }

  std::uint64_t target = 0;
  for (auto c : counts) target += c;
  for (auto c : cation_counts) target += static_cast<std::uint64_t>(c);
  for (auto c : anion_counts) target += static_cast<std::uint64_t>(c);

  // Positions are sought for solvent and ions together, so one queue serves both and no two
  // molecules can be handed the same entry.
  auto placement = solvent_place_candidates(in, placed, zone, target);
  if (!placement) return std::unexpected(placement.error());
  const auto& queue = placement->candidates;
  if (queue.size() < target)
    return std::unexpected(
        fmt::format("environment.solvent generated {} valid grid points but needs {} molecules; "
                    "decrease grid spacing or solvent count",
                    queue.size(), target));

  // A grid-ordered queue is sampled evenly over its length so the molecules
  // spread over the whole zone instead of piling into its first layers.
  const std::uint64_t length = queue.size();
  std::uint64_t taken = 0;
  // Hands out the next position. For an unshuffled queue of 10 and a target of 4 it picks entries
  // 0, 2, 5 and 7. The queue is at least as long as the target, so no entry repeats, and the
  // 128-bit product cannot overflow.
  const auto next_position = [&]() -> const Vec3f& {
    const std::uint64_t i = taken++;
    if (placement->shuffled) return queue[i];
    return queue[static_cast<std::size_t>(static_cast<unsigned __int128>(i) * length / target)];
  };
  for (std::size_t s = 0; s < species.size(); ++s)
    for (std::uint64_t k = 0; k < counts[s]; ++k) {
      const Vec3f& p = next_position();
      // All beads of one solvent molecule share one residue number and are placed at their offsets
      // from the same position.
      const std::int32_t id = residue_counter++;
      for (const auto& b : species[s].beads)
        placed.push_back({species[s].name,
                          b.name,
                          id,
                          b.charge_e,
                          {p[0] + b.offset_angstrom[0], p[1] + b.offset_angstrom[1],
                           p[2] + b.offset_angstrom[2]},
                          0.0f});
    }
  // Ions are drawn after all solvent, cations first, so they take the later entries of the queue.
  // Each ion is one bead with its own residue number.
  for (const auto* kind : {&cations, &anions}) {
    const auto& n = kind == &cations ? cation_counts : anion_counts;
    for (std::size_t i = 0; i < kind->size(); ++i)
      for (std::int64_t k = 0; k < n[i]; ++k) {
        const Vec3f& p = next_position();
        placed.push_back({(*kind)[i].display_name, (*kind)[i].bead_name, residue_counter++,
                          static_cast<float>((*kind)[i].charge_e), p, 0.0f});
      }
  }

  // Counts are added by name, so species or ions that share a name are reported as one sum.
  for (std::size_t s = 0; s < species.size(); ++s) res.solvent_counts[species[s].name] += counts[s];
  for (std::size_t i = 0; i < cations.size(); ++i)
    res.solvent_counts[cations[i].display_name] += static_cast<std::uint64_t>(cation_counts[i]);
  for (std::size_t i = 0; i < anions.size(); ++i)
    res.solvent_counts[anions[i].display_name] += static_cast<std::uint64_t>(anion_counts[i]);

  res.min_grid_spacing_angstrom = placement->min_grid_spacing_angstrom;
  // The three counts are equal because a zone that cannot place everything returns an error
  // instead of a partial result.
  res.target_count = res.placed_count = res.inserted_count = target;
  res.initial_candidate_count = res.grid_point_count = placement->initial_candidate_count;
  res.final_candidate_count = placement->final_candidate_count;
  res.grid_squeeze_pass_count = placement->grid_squeeze_pass_count;
  res.squeezed_candidate_count = placement->squeezed_candidate_count;
  res.kick_attempt_count = placement->kick_attempt_count;
  res.kicked_inserted_count = placement->kicked_inserted_count;
  res.grid_squeeze_required = res.grid_squeeze_pass_count != 0;
  // The two ratios are inverses and each is set only when its divisor is not zero: 2000 candidates
  // for 1000 molecules give 2.0 and 0.5.
  if (target != 0)
    res.candidate_to_target_ratio =
        static_cast<float>(res.final_candidate_count) / static_cast<float>(target);
  if (res.final_candidate_count != 0)
    res.placement_fill_fraction =
        static_cast<float>(target) / static_cast<float>(res.final_candidate_count);
  return res;
}

// Copies the top-level policy and replaces just the fields the zone sets, so grid spacing, bead
// radius and buffer are common to all zones. z must be a valid index into the zone list.
std::pair<SolventPolicy, IonPolicy> solvent_zone_policy(const SolventBuildInput& in,
                                                        std::size_t z) {
  const SolventPolicy& top = in.solvent;
  const SolventZoneFields& f = top.zones[z];
  SolventPolicy zone = top;
  // The derived policy describes a single zone, so it must not carry the list it came from.
  zone.zones.clear();
  if (f.box_size_angstrom) zone.box_size_angstrom = f.box_size_angstrom;
  if (f.center_angstrom) zone.center_angstrom = f.center_angstrom;
  if (f.molarity_mol_l) zone.molarity_mol_l = *f.molarity_mol_l;
  if (f.solvent_per_lipid) zone.solvent_per_lipid = f.solvent_per_lipid;
  if (f.solvent_per_lipid_cutoff) zone.solvent_per_lipid_cutoff = *f.solvent_per_lipid_cutoff;
  if (!f.species.empty()) zone.species = f.species;
  IonPolicy ions = in.ions;
  if (f.salt_molarity_mol_l) ions.salt_molarity_mol_l = *f.salt_molarity_mol_l;
  return {std::move(zone), std::move(ions)};
}

// Estimates a zone's counts without placing anything. It uses the full zone volume where emission
// uses the free volume, so molarity-based solvent is not underestimated; ions added by
// neutralisation are not included.
SolventZoneBound solvent_zone_bound(const SolventBuildInput& in, const SolventPolicy& zone,
                                    const IonPolicy& ions, std::uint64_t lipids) {
  SolventZoneBound b;
  b.volume_nm3 = zone_box_volume_nm3(in, zone);
  const ZoneCounts zc = zone_counts(zone, ions, std::max(b.volume_nm3, 0.0f), lipids);
  for (auto c : zc.solvent) b.solvent = sat_add(b.solvent, c);
  for (const auto* list : {&zc.cation_counts, &zc.anion_counts})
    for (auto c : *list)
      b.ions = sat_add(b.ions, static_cast<std::uint64_t>(std::max<std::int64_t>(c, 0)));
  return b;
}

// Runs one zone directly, or the listed zones in turn and merges their results. An error in a
// later zone leaves the beads of the earlier zones in placed and the counter advanced.
std::expected<SolventEmissionResult, std::string> build_emit_solvent(
    const SolventBuildInput& in, std::optional<float> prior_charge, NeutralizationSummary& summary,
    std::vector<PlacedBead>& placed, std::int32_t& residue_counter) {
  const SolventPolicy& top = in.solvent;
  if (top.zones.empty())
    return solvent_emission_zone(in, top, in.ions, prior_charge, summary, placed, residue_counter);
  SolventEmissionResult merged;
  const PlacementOptions& opt = in.system.placement;
  merged.algorithm = solvent_placement_algorithm_label(opt, true);
  merged.mode = opt.mode;
  merged.random_seed = opt.random_seed;
  for (std::size_t z = 0; z < top.zones.size(); ++z) {
    const auto [zone, ions] = solvent_zone_policy(in, z);
    // Only the first zone gets the caller's summary and the prior charge. The others use a
    // temporary summary that is dropped afterwards, so the charge of the existing system is not
    // compensated again in every zone.
    NeutralizationSummary later;
    later.salt_method = ions.salt_method;
    NeutralizationSummary& s = z == 0 ? summary : later;
    auto r = solvent_emission_zone(in, zone, ions, z == 0 ? prior_charge : std::nullopt, s, placed,
                                   residue_counter);
    if (!r) return std::unexpected(r.error());
    // The merged spacing is the finest one used in any zone.
    if (r->min_grid_spacing_angstrom) {
      const float v = *r->min_grid_spacing_angstrom;
      if (!merged.min_grid_spacing_angstrom)
        merged.min_grid_spacing_angstrom = v;
      else if (v < *merged.min_grid_spacing_angstrom)
        merged.min_grid_spacing_angstrom = v;
    }
    merged.target_count += r->target_count;
    merged.placed_count += r->placed_count;
    merged.initial_candidate_count += r->initial_candidate_count;
    merged.final_candidate_count += r->final_candidate_count;
    merged.grid_point_count += r->grid_point_count;
    merged.inserted_count += r->inserted_count;
    merged.grid_squeeze_pass_count += r->grid_squeeze_pass_count;
    merged.squeezed_candidate_count += r->squeezed_candidate_count;
    merged.kick_attempt_count += r->kick_attempt_count;
    merged.kicked_inserted_count += r->kicked_inserted_count;
    // Volumes are plain sums, so overlapping zones count the shared space more than once.
    merged.box_volume_nm3 += r->box_volume_nm3;
    merged.excluded_volume_nm3 += r->excluded_volume_nm3;
    merged.free_volume_nm3 += r->free_volume_nm3;
    merged.solvent_material_volume_nm3 += r->solvent_material_volume_nm3;
    merged.solvent_charge_e += r->solvent_charge_e;
    merged.baseline_ion_charge_e += r->baseline_ion_charge_e;
    merged.neutralization_input_charge_e += r->neutralization_input_charge_e;
    for (const auto& [k, v] : r->solvent_counts) merged.solvent_counts[k] += v;
    // Ratios are recomputed from the running totals because they cannot be added or averaged: 1000
    // candidates for 100 molecules and 300 for 300 give 1300 / 400 = 3.25, not the mean of 10 and
    // 1.
    merged.candidate_to_target_ratio.reset();
    merged.placement_fill_fraction.reset();
    if (merged.target_count != 0)
      merged.candidate_to_target_ratio = static_cast<float>(merged.final_candidate_count) /
                                         static_cast<float>(merged.target_count);
    if (merged.final_candidate_count != 0)
      merged.placement_fill_fraction = static_cast<float>(merged.placed_count) /
                                       static_cast<float>(merged.final_candidate_count);
    merged.grid_squeeze_required = merged.grid_squeeze_pass_count != 0;
  }
  return merged;
}

}  // namespace kelm::cg
