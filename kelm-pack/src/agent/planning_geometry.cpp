// Rotations, placement regions, density water counts, graph summaries,
// component axes and template summaries used by build planning.

#include "kelm/pack/planning_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/inertia.hpp"
#include "sylo/core/interner.hpp"
#include "sylo/core/vec3.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonObject;
using kelm::common::JsonValue;
using kelm::topology::TopologyGraph;

namespace {

// Returns v scaled to unit length, or +z when v is too short to have a direction. The negated
// comparison also sends a NaN length to the +z branch, which `len <= 1e-6f` would let through to
// the division.
Vec3 unit_or_z(const Vec3& v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(len > 1e-6f)) return {0.0f, 0.0f, 1.0f};
  return {v[0] / len, v[1] / len, v[2] / len};
}

using sylo::core::vec3::cross;

// Inner box of a margin fraction: [m L, max(L - m L, m L + 2)] per axis.
void inner_box(const Vec3& box, float m, Vec3& lo, Vec3& hi) {
  for (int a = 0; a < 3; ++a) {
    lo[a] = m * box[a];
    // The upper end is raised so the span is at least 2 Å, which can push it past the box: L = 2
    // and m = 0.1 give [0.2, 2.2]. The region builders that call this finish with
    // pack_normalize_region_box, which clamps that overshoot.
    hi[a] = std::fmax(box[a] - lo[a], lo[a] + 2.0f);
  }
}

// Band `b` of `count` equal bands over [lo, hi] (span at least 2 Å); the
// last band ends at hi.
void band(float& lo, float& hi, std::uint64_t b, std::uint64_t count) {
  const float w = std::fmax(hi - lo, 2.0f) / static_cast<float>(count);
  // start is taken from the incoming lo, and lo is overwritten last because both ends are measured
  // from it. For [5, 45] with count 4 and b = 1, w is 10 and the band becomes [15, 25].
  const float start = lo + static_cast<float>(b) * w;
  if (b + 1 < count) hi = start + w;
  lo = start;
}

}  // namespace

// Returns the rotation taking the direction of from onto the direction of to, stored as x, y, z,
// w. Lengths don't matter, and a near-zero input counts as +z.
Quat pack_rotation_between(const Vec3& from, const Vec3& to) {
  const Vec3 a = unit_or_z(from);
  const Vec3 b = unit_or_z(to);
  const float d = std::fmin(std::fmax(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0f), 1.0f);
  // Directions within about 0.08 degrees of each other get the identity.
  if (d > 0.999999f) return {0.0f, 0.0f, 0.0f, 1.0f};
  if (d >= -0.999999f) {
    // With d = cos θ, s equals 2 cos(θ/2), so c / s has length sin(θ/2) and s / 2 is cos(θ/2),
    // with no trigonometric calls. For x onto y, d = 0 and s = 1.414, giving (0, 0, 0.707, 0.707).
    // The division needs d away from -1, hence the branch condition.
    const float s = std::sqrt(2.0f * (1.0f + d));
    const Vec3 c = cross(a, b);
    Quat q{c[0] / s, c[1] / s, c[2] / s, s / 2.0f};
    const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  }
  // For opposite directions the cross product of a and b vanishes, so a perpendicular axis is
  // built from a helper vector. The helper is x unless a already lies close to x, where that
  // product would shrink towards zero; then y is used. A half turn has w = 0.
  const Vec3 axis =
      std::fabs(a[0]) >= 0.9f ? cross(a, {0.0f, 1.0f, 0.0f}) : cross(a, {1.0f, 0.0f, 0.0f});
  const float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  if (len > 1e-6f) return {axis[0] / len, axis[1] / len, axis[2] / len, 0.0f};
  return {0.0f, 0.0f, 1.0f, 0.0f};
}

// Clamps each axis of a requested region to the box, then widens regions that are too thin. A max
// below min gives a negative width, so it too ends up at the minimum width.
RegionBox pack_normalize_region_box(const Vec3& min, const Vec3& max, const Vec3& box) {
  RegionBox out;
  for (int a = 0; a < 3; ++a) {
    const float len = box[a];
    const float lo = std::fmax(0.0f, std::fmin(min[a], len));
    const float hi = std::fmax(0.0f, std::fmin(max[a], len));
    // The minimum width is 12% of the box length, held between 2 and 8 Å: 2 for a length of 10, 6
    // for 50, 8 for 100.
    const float m = std::fmax(std::fmin(0.12f * len, 8.0f), 2.0f);
    const float w = std::fmax(hi - lo, m);
    // A widened region that would stick out at the top is slid down instead of being cut. With len
    // = 50, a request of [48, 50] needs width 6 and becomes [44, 50].
    float new_lo = std::fmin(lo, len - w);
    float new_hi = std::fmin(new_lo + w, len);
    if (!(new_lo < new_hi)) {
      new_lo = 0.0f;
      new_hi = len;
    }
    out.min[a] = new_lo;
    out.max[a] = new_hi;
  }
  return out;
}

// Places item i of n in a slab against one of the two faces across axis: even i at the low face,
// odd i at the high one. Each low/high pair shares a band along the next axis. With axis = 2, n =
// 5 and i = 3, the item gets the high z face and band 1 of 3 along x.
RegionBox pack_shell_face_region(const Vec3& box, unsigned axis, std::uint64_t i, std::uint64_t n,
                                 float f, float m) {
  Vec3 lo, hi;
  inner_box(box, m, lo, hi);
  const unsigned k = axis % 3;
  // Slab thickness is the fraction f of the inner span, but at least 2 Å.
  const float t = std::fmax(f * std::fmax(hi[k] - lo[k], 2.0f), 2.0f);
  if (i % 2 == 0)
    hi[k] = lo[k] + t;
  else
    lo[k] = hi[k] - t;
  const unsigned j = (k + 1) % 3;
  const std::uint64_t n1 = std::max<std::uint64_t>(n, 1);
  // Half of n rounded up, written so that it can't overflow as (n1 + 1) / 2 would at the largest
  // value.
  const std::uint64_t c = n1 / 2 + n1 % 2;
  // Clamping the band index keeps an i at or beyond n in the last band.
  band(lo[j], hi[j], std::min<std::uint64_t>(i / 2, c - 1), c);
  return pack_normalize_region_box(lo, hi, box);
}

// Smallest cube side whose cells can hold n items, computed in float: n = 9 has a cube root of
// about 2.08, so the side is 3. Zero is treated as one, so callers can divide by the result.
std::uint64_t pack_core_grid_side(std::uint64_t n) {
  const float side = std::ceil(std::cbrt(static_cast<float>(std::max<std::uint64_t>(n, 1))));
  if (!(side >= 1.0f)) return 1;
  if (side >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(side);
}

RegionBox pack_core_grid_region(const Vec3& box, std::uint64_t i, std::uint64_t n, float m) {
  const std::uint64_t k = pack_core_grid_side(n);
  // Cell index with x running fastest, then y, then z: k = 3 and i = 5 give (2, 1, 0). The last
  // modulo wraps an i beyond the grid back to the first layer.
  const std::uint64_t idx[3] = {i % k, (i / k) % k, (i / k / k) % k};
  Vec3 lo, hi;
  inner_box(box, m, lo, hi);
  for (int a = 0; a < 3; ++a) band(lo[a], hi[a], idx[a], k);
  return pack_normalize_region_box(lo, hi, box);
}

RegionBox pack_region_axis_slab(const Vec3& box, unsigned axis, std::uint64_t k, std::uint64_t n,
                                float f) {
  Vec3 lo, hi;
  inner_box(box, f, lo, hi);
  const unsigned a = axis % 3;
  // Zero slabs is treated as one, which avoids dividing by zero and yields the whole inner span.
  // Only the chosen axis is cut; the other two keep their inner range.
  const std::uint64_t count = n == 0 ? 1 : n;
  const float step = std::fmax(hi[a] - lo[a], 2.0f) / static_cast<float>(count);
  lo[a] = lo[a] + static_cast<float>(k) * step;
  if (k + 1 < count) hi[a] = lo[a] + step;
  return pack_normalize_region_box(lo, hi, box);
}

// Counts the waters needed to bring the box to the target density after the mass already present
// and the ions are subtracted.
PackResult<std::uint64_t> pack_water_count_for_density(
    const Vec3& box, float density_g_cm3, double mass_in_box_amu, const IonRegistry& ions,
    const std::map<std::string, std::uint64_t>& ion_counts) {
  // Converts Å³ times g/cm³ to amu: 1e-24 cm³ per Å³, divided by the grams in one amu. A 100 Å
  // cube at 1.0 g/cm³ holds about 602214 amu, or 33428 waters if nothing else is in it. Widening
  // each factor to double first avoids float rounding in the product.
  const double filled = static_cast<double>(box[0]) * static_cast<double>(density_g_cm3) *
                        static_cast<double>(box[1]) * static_cast<double>(box[2]) * 1e-24 /
                        1.6605390666e-24;
  double ion_mass = 0.0;
  for (const auto& [species, count] : ion_counts) {
    // The lookup comes before the count is used, so an unknown species fails the call even when
    // its count is zero.
    auto rec = pack_ion_registry_lookup(ions, species);
    if (!rec) return invalid_config(fmt::format("unsupported ion species '{}'",
                                                sylo::core::capped_value(species)));
    ion_mass += static_cast<double>(count) * rec->mass_amu;
  }
  const double remaining = filled - mass_in_box_amu - ion_mass;
  // Contents already heavier than the target leave a negative remainder, which becomes zero
  // waters, not an error.
  const double n = std::round(std::fmax(remaining, 0.0) / 18.01528);
  if (!(n > 0.0)) return std::uint64_t{0};
  // The limit is 2^64. Converting a double that large to uint64_t is undefined behaviour, so the
  // result saturates instead.
  if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

std::string pack_graph_architecture(const TopologyGraph& graph) {
  const bool branched = !graph.branch_points.empty();
  const bool cyclic = !graph.cycle_basis.empty();
  if (branched && cyclic) return "branched_cyclic";
  if (branched) return "branched";
  if (cyclic) return "cyclic";
  return "linear";
}

std::vector<std::string> pack_graph_port_classes(const TopologyGraph& graph) {
  std::set<std::string> classes;
  auto add = [&](const std::optional<std::string>& c) {
    // Blank classes are skipped, but others are stored untrimmed, so two spellings that differ
    // only in outer spaces stay separate. The set removes duplicates across both lists and makes
    // the returned order sorted.
    if (c && !kelm::common::unicode_trim(*c).empty()) classes.insert(*c);
  };
  for (const auto& p : graph.open_ports) add(p.port_class);
  for (const auto& p : graph.port_policies) add(p.port_class);
  return {classes.begin(), classes.end()};
}

TopologyGraphSummary pack_topology_graph_summary(const TopologyGraph& graph) {
  TopologyGraphSummary s;
  s.schema_version = graph.schema_version;
  s.build_mode = std::string(graph.build_plan.target_mode.str());
  s.architecture = pack_graph_architecture(graph);
  s.motif_count = graph.motif_instances.size();
  s.cycle_count = graph.cycle_basis.size();
  s.branch_point_count = graph.branch_points.size();
  s.open_port_count = graph.open_ports.size();
  s.applied_cap_count = graph.applied_caps.size();
  // Counts distinct classes over open ports and port policies together, so it can differ from
  // open_port_count.
  s.port_class_count = pack_graph_port_classes(graph).size();
  return s;
}

JsonValue pack_topology_graph_summary_value(const TopologyGraphSummary& s) {
  return JsonValue(JsonObject{
      {"schema_version", JsonValue(s.schema_version)},
      {"build_mode", JsonValue(s.build_mode)},
      {"architecture", JsonValue(s.architecture)},
      {"motif_count", JsonValue(s.motif_count)},
      {"cycle_count", JsonValue(s.cycle_count)},
      {"branch_point_count", JsonValue(s.branch_point_count)},
      {"open_port_count", JsonValue(s.open_port_count)},
      {"applied_cap_count", JsonValue(s.applied_cap_count)},
      {"port_class_count", JsonValue(s.port_class_count)},
  });
}

// Unit vector from the centroid of the first residue to that of the last residue on the first
// alignment path; later paths are not consulted. Returns nullopt when there is no path, both ends
// are the same residue, or an end has no atoms.
std::optional<Vec3> pack_residue_path_direction(const TopologyGraph& graph) {
  if (graph.alignment_paths.empty() || graph.alignment_paths.front().residue_ids.empty())
    return std::nullopt;
  const auto& ids = graph.alignment_paths.front().residue_ids;
  const std::uint64_t first = ids.front(), last = ids.back();
  if (first == last) return std::nullopt;
  auto centroid = [&](std::uint64_t id) -> std::optional<Vec3> {
    // Path ids are 64-bit while atoms carry a signed 32-bit number. Keeping the low 32 bits lets a
    // negative number stored as unsigned match again: 4294967295 becomes -1.
    const auto want = static_cast<std::int32_t>(static_cast<std::uint32_t>(id));
    Vec3 sum{};
    std::uint64_t n = 0;
    for (const auto& atom : graph.atoms) {
      if (atom.resid != want) continue;
      for (int a = 0; a < 3; ++a) sum[a] += atom.position[a];
      ++n;
    }
    if (n == 0) return std::nullopt;
    const float inv = 1.0f / static_cast<float>(n);
    return Vec3{sum[0] * inv, sum[1] * inv, sum[2] * inv};
  };
  const auto ca = centroid(first);
  if (!ca) return std::nullopt;
  const auto cb = centroid(last);
  if (!cb) return std::nullopt;
  const Vec3 d{(*cb)[0] - (*ca)[0], (*cb)[1] - (*ca)[1], (*cb)[2] - (*ca)[2]};
  const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Coincident centroids give +z, not nullopt, so pack_component_axis accepts this value and does
  // not go on to the inertia calculation.
  if (!(len > 1e-6f)) return Vec3{0.0f, 0.0f, 1.0f};
  const float inv = 1.0f / len;
  return Vec3{d[0] * inv, d[1] * inv, d[2] * inv};
}

std::optional<Vec3> pack_residue_path_direction(const ResolvedComponent& component) {
  if (!component.graph) return std::nullopt;
  return pack_residue_path_direction(*component.graph);
}

// Prefers the residue path direction and falls back to a principal axis of the positions when
// graph is null or yields no direction.
Vec3 pack_component_axis(const TopologyGraph* graph, const std::vector<Vec3>& positions) {
  if (graph)
    if (auto d = pack_residue_path_direction(*graph)) return *d;
  Vec3 c{};
  if (!positions.empty()) {
    Vec3 sum{};
    for (const auto& p : positions)
      for (int a = 0; a < 3; ++a) sum[a] += p[a];
    const float inv = 1.0f / static_cast<float>(positions.size());
    c = {sum[0] * inv, sum[1] * inv, sum[2] * inv};
  }
  // Inertia tensor about the centroid with every position given unit mass, so the axis depends on
  // shape alone. Off-diagonal terms carry the minus sign of the tensor definition. Two points at z
  // = ±1 give ixx = iyy = 2 and izz = 0.
  double ixx = 0, iyy = 0, izz = 0, ixy = 0, ixz = 0, iyz = 0;
  for (const auto& p : positions) {
    const double dx = static_cast<double>(p[0] - c[0]);
    const double dy = static_cast<double>(p[1] - c[1]);
    const double dz = static_cast<double>(p[2] - c[2]);
    ixx += dy * dy + dz * dz;
    iyy += dx * dx + dz * dz;
    izz += dx * dx + dy * dy;
    ixy -= dx * dy;
    ixz -= dx * dz;
    iyz -= dy * dz;
  }
  const auto axes = sylo::core::principal_axes(ixx, iyy, izz, ixy, ixz, iyz);
  const Vec3 v{static_cast<float>(axes.axes[0][0]), static_cast<float>(axes.axes[0][1]),
               static_cast<float>(axes.axes[0][2])};
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(len > 1e-6f)) return {0.0f, 0.0f, 1.0f};
  const float inv = 1.0f / len;
  return {v[0] * inv, v[1] * inv, v[2] * inv};
}

Vec3 pack_component_axis(const ResolvedComponent& component) {
  return pack_component_axis(component.graph ? &*component.graph : nullptr,
                             component.structure.positions);
}

// Builds the request path used to name a field of a component. With components present, index 2
// and suffix "/file/" give "components[2].file". Only outer slashes are stripped, and index is
// ignored for the polymer_build and solute forms.
std::optional<std::string> pack_component_field_path(const JsonValue& request, std::uint64_t index,
                                                     std::string_view suffix) {
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
  // A key set to null counts as absent, so the search moves on to the next form.
  auto present = [&](std::string_view key) {
    const JsonValue* v = request.find(key);
    return v && !v->is_null();
  };
  std::string base;
  if (present("components"))
    base = fmt::format("components[{}]", index);
  else if (present("polymer_build"))
    base = "polymer_build";
  else if (present("solute"))
    base = "solute";
  else
    return std::nullopt;
  if (!suffix.empty()) base += "." + std::string(suffix);
  return base;
}

// An unknown symbol yields 0.0 instead of an error, so pack_template_summary lists such an atom
// among the massless ones.
double pack_element_mass(std::string_view symbol) {
  const auto sym = sylo::core::element_lookup_symbol(kelm::common::unicode_trim(symbol));
  return sym ? sylo::core::element_by_symbol(*sym)->mass : 0.0;
}

PackResult<TemplateSummary> pack_template_summary(const std::string& path,
                                                  const std::optional<std::string>& topology) {
  kelm::structure::StructureReadOptions opts;
  opts.ignore_conect = false;
  opts.non_standard_conect = true;
  opts.prmtop_path = topology;
  auto read = kelm::structure::structure_read_file(path, opts);
  if (!read) return pack_fail(PackError::from(read.error()));
  TemplateSummary out;
  out.structure = std::move(*read);
  std::set<char32_t> chains;
  std::set<std::tuple<char32_t, std::int32_t, std::string>> residues;
  out.positions.reserve(out.structure.atoms.size());
  bool file_masses = false, element_masses = false;
  for (const auto& atom : out.structure.atoms) {
    chains.insert(atom.chain);
    out.positions.push_back(atom.coords);
    // A mass the file states (LAMMPS Masses) is what the atom weighs; the
    // element only stands in where the file gives none.
    (atom.mass ? file_masses : element_masses) = true;
    // Presence decides, not value: a mass of zero given by the file is kept and not replaced by
    // the element mass.
    const double mass =
        atom.mass ? static_cast<double>(*atom.mass) : pack_element_mass(atom.element);
    out.total_mass_amu += mass;
    // Virtual sites and dummies (MW, LP, X) carry no mass; their distinct
    // names are listed.
    if (mass == 0.0 && std::find(out.massless_atoms.begin(), out.massless_atoms.end(),
                                 atom.name) == out.massless_atoms.end())
      out.massless_atoms.push_back(atom.name);
    // A residue is counted when its chain, number and name first appear together, so the three
    // atoms of a water add one. Later atoms with the same key add nothing, even if they are not
    // adjacent.
    if (residues.emplace(atom.chain, atom.resid, atom.resname).second)
      ++out.residue_name_counts[atom.resname];
  }
  // A structure without atoms leaves both flags false and reports element_masses.
  out.mass_source = !file_masses      ? "element_masses"
                    : element_masses ? "file_and_element_masses"
                                     : "file_masses";
  out.atom_count = out.structure.atoms.size();
  // At least one chain is reported even for an empty structure, in which case the chains list
  // itself stays empty.
  out.chain_count = std::max<std::uint64_t>(chains.size(), 1);
  out.chains.assign(chains.begin(), chains.end());
  return out;
}

// Shapes the result by size: monostate for an empty set, a bare string for one entry, a sorted
// vector for more.
std::variant<std::monostate, std::string, std::vector<std::string>> pack_collapse_string_set(
    std::set<std::string> set) {
  if (set.empty()) return std::monostate{};
  if (set.size() == 1) return *set.begin();
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace kelm::pack::agent
