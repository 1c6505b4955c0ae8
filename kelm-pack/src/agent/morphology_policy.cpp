// Where one copy of a typed polymer (a component carrying its topology graph)
// may lie in a bulk morphology: the placement scheme chosen from the graph's
// architecture, ports and port classes and from the request's cohort, the
// copy's region, and a hint recording every decision.

#include <cmath>

#include "kelm/pack/planning.hpp"
#include "kelm/pack/planning_geometry.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;

namespace {

// Turns one copy of a graph-carrying component into a box constraint plus a JSON hint. Control
// runs one way: the mode, open ports, architecture and port classes pick a Row, the Row's scheme
// yields a region for copy k of n, fit_copy widens that region to the copy's diameter, and the
// normalised result feeds both the constraint and the hint. No state is kept between calls, so
// copies are spread purely by the k and n the caller passes. A component without a graph, or a
// mode other than the two bulk ones, gets no placement.
enum class Scheme { ShellFaces, Slabs, CoreGrid };

// One line of the decision table. The views point at string literals, so a Row can be copied and
// returned freely; a view of a local string would dangle. The shell value is read by ShellFaces
// alone, and CoreGrid ignores the axis.
struct Row {
  std::string_view region_policy;
  std::string_view open_port_policy;
  Scheme scheme;
  unsigned axis = 0;
  float shell = 0.0f;
  float margin = 0.0f;
};

// Ties go to the earlier axis: (0.5, -0.5, 0.1) gives 0, and (0, 0.3, 0.3) gives 1. The sign is
// dropped, since an axis and its reverse describe the same slabs.
unsigned dominant_axis(const Vec3& v) {
  const float x = std::fabs(v[0]), y = std::fabs(v[1]), z = std::fabs(v[2]);
  if (x >= y && x >= z) return 0;
  return y >= z ? 1 : 2;
}

// Maps the class list to an axis by a plain byte hash, so equal lists give equal axes from run to
// run, which std::hash would not promise. For the single class "a" h is 97 and the axis 1; for
// "ab" h is 97 * 33 + 98 = 3299 and the axis 2. Reading bytes as unsigned keeps the result the
// same whether or not char is signed.
unsigned port_class_axis(const std::vector<std::string>& classes) {
  std::uint64_t h = 0;
  for (const auto& c : classes)
    for (unsigned char b : c) h = h * 33u + b;  // wraps by design
  return static_cast<unsigned>(h % 3u);
}

// The packer's template radius: the largest distance of an atom from the
// centroid. A region this wide on both sides of its middle holds the copy
// in any orientation.
float structure_radius(const std::vector<std::array<float, 3>>& positions) {
  // Leaves before the division by the atom count. A radius of 0 makes fit_copy leave the region as
  // the scheme gave it.
  if (positions.empty()) return 0.0f;
  Vec3 sum{0.0f, 0.0f, 0.0f};
  for (const auto& p : positions)
    for (int a = 0; a < 3; ++a) sum[a] += p[a];
  // The centroid is the plain mean of the positions, with no mass weighting.
  const float inv = 1.0f / static_cast<float>(positions.size());
  float r = 0.0f;
  for (const auto& p : positions) {
    const float dx = p[0] - sum[0] * inv, dy = p[1] - sum[1] * inv, dz = p[2] - sum[2] * inv;
    r = std::fmax(r, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return r;
}

// A slab or cell narrower than the copy itself can never hold it, however
// many trials are drawn: each such axis is widened about its middle to the
// copy's diameter (the whole edge when the copy is wider), kept inside the
// box. Neighbouring copies' regions then overlap, which the packer allows.
RegionBox fit_copy(RegionBox r, const Vec3& box, float radius) {
  // With a 100 A edge and radius 10, a slab of 40 to 50 has its middle at 45 and becomes 35 to 55.
  // A slab of 0 to 10 would become -5 to 15 and is shifted to 0 to 20 instead, keeping the full
  // width.
  for (int a = 0; a < 3; ++a) {
    const float need = 2.0f * radius;
    // Written as a negated "less than" so that a NaN width or radius also leaves the axis
    // untouched.
    if (!(r.max[a] - r.min[a] < need)) continue;
    // Must be tested before the clamp below, whose upper limit box[a] - need would otherwise be
    // zero or negative.
    if (need >= box[a]) {
      r.min[a] = 0.0f;
      r.max[a] = box[a];
      continue;
    }
    const float mid = 0.5f * (r.min[a] + r.max[a]);
    const float lo = std::fmin(std::fmax(mid - radius, 0.0f), box[a] - need);
    r.min[a] = lo;
    r.max[a] = lo + need;
  }
  return r;
}

JsonValue corner(const Vec3& v) {
  return JsonValue(JsonArray{JsonValue(static_cast<double>(v[0])),
                             JsonValue(static_cast<double>(v[1])),
                             JsonValue(static_cast<double>(v[2]))});
}

}  // namespace

std::optional<MorphologyPlacement> pack_morphology_policy(const ResolvedComponent& component,
                                                          const TopologyCohortCounts& cohort,
                                                          std::string_view mode, const Vec3& box,
                                                          const std::optional<Vec3>& orientation,
                                                          std::uint64_t k, std::uint64_t n) {
  // Returning nothing tells pack_component_entries to leave the entry unconstrained and to record
  // no hint for it.
  if (!component.graph) return std::nullopt;
  const kelm::topology::TopologyGraph& g = *component.graph;
  const std::string architecture = pack_graph_architecture(g);
  // Open ports take precedence: a graph with some ports capped and others still open reports
  // open_ports_present, while applied_cap_count in the hint still shows the caps.
  const std::string cap_state = !g.open_ports.empty()     ? "open_ports_present"
                                : !g.applied_caps.empty() ? "capped_ports_only"
                                                          : "neutral";
  const std::vector<std::string> classes = pack_graph_port_classes(g);
  const bool aligned = mode == "backbone_aligned_bulk";
  if (mode != "amorphous_bulk" && !aligned) return std::nullopt;

  // A backbone-aligned copy follows the requested axis alone (z without one).
  const Vec3 reference = aligned ? orientation.value_or(Vec3{0.0f, 0.0f, 1.0f})
                                 : (orientation ? *orientation : pack_component_axis(component));
  const unsigned dominant = dominant_axis(reference);
  // Port classes replace the geometric axis in the open-port rows of the amorphous mode. The
  // aligned rows use the dominant axis even when classes exist, so that the copies stay arranged
  // by the requested direction.
  const unsigned port_axis = classes.empty() ? dominant : port_class_axis(classes);
  // Counts the architectures present among all typed components, not the copies: 4 linear and 2
  // cyclic instances give 2, which makes the cohort mixed. The first term is widened so that the
  // sum is 64-bit.
  const std::uint64_t distinct = std::uint64_t{cohort.linear_instances != 0} +
                                 (cohort.branched_instances != 0) + (cohort.cyclic_instances != 0) +
                                 (cohort.branched_cyclic_instances != 0);
  const bool mixed = distinct >= 2;
  const bool typed = !classes.empty();
  const bool open = !g.open_ports.empty();
  // Chooses between two policy names by whether the graph has port classes. Both arguments have to
  // be literals or otherwise outlive the Row that keeps the view.
  auto pick = [&](std::string_view plain, std::string_view with_classes) {
    return typed ? with_classes : plain;
  };

  // The text views and the scheme are set by the chain below, not by defaults worth using. Each
  // nested choice ends in an else, so a new branch must assign the row too.
  Row row;
  // The order of tests is the precedence: alignment first, then open ports, then architecture. The
  // mixed cohort therefore changes the region just for graphs with no open port in the amorphous
  // mode.
  if (aligned) {
    row = open ? Row{"aligned_outer_shell_faces",
                     pick("alignment_path_exposed", "alignment_path.port_class_exposed"),
                     Scheme::ShellFaces,
                     dominant,
                     0.2f,
                     0.06f}
               : Row{"alignment_axis_slabs", "none", Scheme::Slabs, dominant, 0.0f, 0.06f};
  } else if (open) {
    const std::string_view preserved = pick("free_port_preserved", "port_class_access_preserved");
    if (architecture == "linear")
      row = {pick("open_port_shell_faces", "port_class_shell_faces"),
             pick("free_end_distribution", "port_class_edge_exposure"),
             Scheme::ShellFaces,
             port_axis,
             0.24f,
             0.06f};
    else if (architecture == "branched")
      row = {pick("open_port_access_bands", "port_class_access_bands"),
             preserved,
             Scheme::Slabs,
             port_axis,
             0.0f,
             0.12f};
    else if (architecture == "cyclic")
      row = {pick("open_port_ring_bands", "port_class_ring_bands"),
             preserved,
             Scheme::Slabs,
             port_axis,
             0.0f,
             0.18f};
    else
      row = {pick("open_port_branched_ring_bands", "port_class_branched_ring_bands"),
             preserved,
             Scheme::Slabs,
             port_axis,
             0.0f,
             0.16f};
  } else if (architecture == "linear") {
    // The linear case is where a mixed cohort changes the scheme itself, moving chains from slabs
    // to the outer faces. The core-grid architectures below keep their scheme and get a larger
    // margin, such as 0.18 in place of 0.16 for branched graphs.
    row = mixed ? Row{"mixed_outer_shell_faces", "none", Scheme::ShellFaces, dominant, 0.2f, 0.08f}
                : Row{"dominant_axis_slabs", "none", Scheme::Slabs, dominant, 0.0f, 0.08f};
  } else if (architecture == "branched") {
    row = mixed ? Row{"mixed_central_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.18f}
                : Row{"central_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.16f};
  } else if (architecture == "cyclic") {
    row = mixed ? Row{"mixed_ring_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.24f}
                : Row{"ring_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.22f};
  } else {
    // Reached by whatever architecture text is left over, matching pack_topology_cohort_counts,
    // which files the same remainder under branched_cyclic_instances.
    row = mixed ? Row{"mixed_branched_ring_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.22f}
                : Row{"branched_ring_core_grid", "none", Scheme::CoreGrid, 0, 0.0f, 0.2f};
  }

  RegionBox region;
  switch (row.scheme) {
    case Scheme::ShellFaces:
      region = pack_shell_face_region(box, row.axis, k, n, row.shell, row.margin);
      break;
    case Scheme::Slabs:
      region = pack_region_axis_slab(box, row.axis, k, n, row.margin);
      break;
    case Scheme::CoreGrid:
      region = pack_core_grid_region(box, k, n, row.margin);
      break;
  }
  // Widening has to follow the scheme, as it works on the finished region, and to precede
  // normalisation, so that the constraint and the hint both show the final box.
  region = fit_copy(region, box, structure_radius(component.structure.positions));
  region = pack_normalize_region_box(region.min, region.max, box);

  MorphologyPlacement out;
  sylo::core::ConstraintSpec c;
  c.shape.value = sylo::core::BoxShape{{region.min[0], region.min[1], region.min[2]},
                                       {region.max[0], region.max[1], region.max[2]}};
  c.mode = sylo::core::ConstraintMode::Inside;
  out.constraints.push_back(c);

  JsonArray class_values;
  for (const auto& s : classes) class_values.emplace_back(s);
  // Tested on the component itself, whatever orientation the caller passed in.
  const std::string alignment_source = pack_residue_path_direction(component)
                                           ? "topology_graph.alignment_path"
                                           : "principal_axis_fallback";
  auto count = [](std::size_t v) { return JsonValue(static_cast<std::uint64_t>(v)); };
  // instance_index counts from 1 while k counts from 0, so copy k = 0 is listed as 1 and agrees
  // with the "_1" that instance_entry puts in its name.
  out.hint = kelm::common::json_sorted(JsonValue(JsonObject{
      {"component", JsonValue(component.name)},
      {"instance_index", JsonValue(k + 1)},
      {"instance_total", JsonValue(n)},
      {"morphology_mode", JsonValue(std::string(mode))},
      {"architecture", JsonValue(architecture)},
      {"cohort_policy",
       JsonValue(mixed ? "mixed_architecture_partitioned" : "single_architecture")},
      {"cohort_summary",
       JsonValue(JsonObject{
           {"typed_component_count", JsonValue(cohort.typed_component_count)},
           {"typed_instance_count", JsonValue(cohort.typed_instance_count)},
           {"distinct_architecture_count", JsonValue(distinct)},
           {"linear_instances", JsonValue(cohort.linear_instances)},
           {"branched_instances", JsonValue(cohort.branched_instances)},
           {"cyclic_instances", JsonValue(cohort.cyclic_instances)},
           {"branched_cyclic_instances", JsonValue(cohort.branched_cyclic_instances)},
       })},
      {"alignment_source", JsonValue(alignment_source)},
      {"region_policy", JsonValue(std::string(row.region_policy))},
      {"open_port_policy", JsonValue(std::string(row.open_port_policy))},
      {"port_class_policy", JsonValue(typed ? "class_axis_partitioned" : "none")},
      {"port_classes", JsonValue(std::move(class_values))},
      {"cap_state", JsonValue(cap_state)},
      {"applied_cap_count", count(g.applied_caps.size())},
      {"constraint_shape", JsonValue("inside_box")},
      {"region_box_angstrom",
       JsonValue(JsonObject{{"min", corner(region.min)}, {"max", corner(region.max)}})},
      {"graph_summary", JsonValue(JsonObject{
                            {"build_mode", JsonValue(g.build_plan.target_mode.text)},
                            {"cycle_count", count(g.cycle_basis.size())},
                            {"branch_point_count", count(g.branch_points.size())},
                            {"open_port_count", count(g.open_ports.size())},
                            {"motif_count", count(g.motif_instances.size())},
                        })},
  }));
  return out;
}

}  // namespace kelm::pack::agent
