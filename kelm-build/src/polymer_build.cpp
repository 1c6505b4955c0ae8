/*
 * Builds polymer coordinates from a residue graph and a training oligomer, then writes them with a
 * QC report. The oligomer is split into residue templates, the graph is laid out as one point per
 * node, and each template is turned and copied to its point. A walk down the tree then shifts
 * residues so that junctions get their expected lengths, and random_walk mode goes on to the
 * junction solver. Edge numbers tie attach atoms to expected lengths, and node_begin ties nodes to
 * atom ranges, so the atom order must not change once the atoms are placed.
 */
#include "kelm/build/polymer_build.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "numeric.hpp"
#include "ascii_text.hpp"
#include "kelm/build/collections.hpp"
#include "kelm/build/graph_rules.hpp"
#include "kelm/build/layout.hpp"
#include "kelm/build/param_artifact.hpp"
#include "kelm/build/qc.hpp"
#include "kelm/build/solver.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/formats.hpp"
#include "sylo/core/directions.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::build {

using V3 = std::array<float, 3>;

namespace {

// Rodrigues' formula: v cos + (k x v) sin + k (k.v)(1 - cos). Turning +x about +z by a quarter
// turn gives +y. A tiny angle returns v untouched, so a residue without a twist picks up no
// rounding, and a null axis counts as +x.
V3 rotate_about_axis(const V3& v, const V3& axis, float theta) {
  if (std::fabs(theta) <= 1e-8f) return v;
  const V3 k = unit_vector(axis);
  const float c = std::cos(theta), s = std::sin(theta);
  const V3 kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  const float kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  return add(add(scale(v, c), scale(kxv, s)), scale(k, kv * (1.0f - c)));
}

// Node runs [first, last) of each node's breadth-first subtree, in index order.
std::vector<std::vector<AtomRun>> subtree_node_runs(const GraphTree& tree) {
  const std::size_t n = tree.parent.size();
  std::vector<std::vector<AtomRun>> runs(n);
  // Children before parents: reverse visit order.
  for (auto it = tree.visit_order.rbegin(); it != tree.visit_order.rend(); ++it) {
    // The children of c have already added their runs to it, so adding c itself completes the
    // subtree.
    const std::uint64_t c = *it;
    auto& own = runs[c];
    own.emplace_back(c, c + 1);
    std::sort(own.begin(), own.end());
    // Runs are half-open, so those that touch are joined too: node 2 with children 3 and 4 holds
    // {2,3}, {3,4}, {4,5}, which become {2,5}. The sort above is what lets one pass find them all.
    std::vector<AtomRun> merged;
    for (const auto& r : own) {
      if (!merged.empty() && merged.back().second >= r.first)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    own = std::move(merged);
    if (const auto p = tree.parent[c]) runs[*p].insert(runs[*p].end(), own.begin(), own.end());
  }
  return runs;
}

}  // namespace

// Only the atactic mode draws from the generator, which the nodes share, so the angles for a seed
// depend on the order of the calls. Syndiotactic alternates by node index: 0, pi, 0, pi.
[[nodiscard]] BuildResult<float> build_parse_tacticity(std::string_view t, std::uint64_t node,
                                                       kelm::common::ChaCha12& rng) {
  if (t == "default" || t == "training" || t == "isotactic") return 0.0f;
  if (t == "syndiotactic") return node % 2 == 1 ? 3.1415927f : 0.0f;
  if (t == "atactic") {
    while (true) {
      const std::uint32_t u = rng.next_u32();
      // The top 23 bits become the mantissa of a float in [1, 2), so f - 1 lies in [0, 1). For u =
      // 0x80000000, f is 1.5 and the angle is half a turn.
      const float f = std::bit_cast<float>((u >> 9) | 0x3F800000u);
      const float angle = (f - 1.0f) * 6.2831855f;
      if (angle < 6.2831855f) return angle;
    }
  }
  return invalid_config(fmt::format("unsupported polymer tacticity mode '{}'", t));
}

// The directory and stem are kept and the extension is replaced: out/run.cif gives
// out/run_built_solute.pdb, and a bare run.cif gives ./run_built_solute.pdb. An empty path falls
// back to the stem "system" in the current directory.
std::string build_built_solute_path(std::string_view coordinates_path) {
  const std::filesystem::path p{std::string(coordinates_path)};
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  std::string stem = p.stem().string();
  if (stem.empty()) stem = "system";
  return (dir / (stem + "_built_solute.pdb")).string();
}

// The returned path can differ from the one asked for, since the structure may go to mmCIF
// instead. A caller must go on with the returned path.
kelm::structure::StructResult<std::string> build_write_structure_pdb(
    const kelm::structure::StructureData& data, const std::string& path) {
  namespace ks = kelm::structure;
  ks::StructureWriteOptions opts;
  opts.write_conect = !data.bonds.empty();
  opts.mmcif_fallback = false;
  // The hand-off promises strict PDB columns: residue numbers past 9999,
  // which a PDB holds only wrapped, go to mmCIF as well.
  const bool wrapped = std::any_of(data.atoms.begin(), data.atoms.end(),
                                   [](const ks::StructureAtom& a) { return a.resid > 9999; });
  if (!wrapped) {
    auto written = ks::structure_write_file(data, {path, "pdb", 1.0f}, opts);
    if (written) return path;
    const ks::StructureError& err = written.error();
    // Only an InvalidData error whose text contains "use mmcif" leads on to the mmCIF file; other
    // errors are returned. The wording of that message is therefore part of the control flow.
    if (err.kind() != ks::StructureError::Kind::InvalidData ||
        err.message().find("use mmcif") == std::string::npos)
      return std::unexpected(err);
  }
  // The run owns the paths its request names: a rerun replaces its own
  // mmCIF file rather than numbering a new one.
  std::string cif = ks::structure_mmcif_fallback_path(path);
  if (auto w = ks::structure_write_mmcif(data, cif, 1.0f, 0.0f); !w)
    return std::unexpected(w.error());
  return cif;
}

bool build_is_mmcif_path(std::string_view path) {
  return kelm::structure::structure_format_from_path(path) == "cif";
}

// Keeps a second output in step with a file already written: if that one went to mmCIF, a path
// that is not mmCIF is changed to its fallback name. Otherwise the path stays as it is.
std::string build_path_like(const std::string& path, std::string_view written) {
  if (!build_is_mmcif_path(written) || build_is_mmcif_path(path)) return path;
  return kelm::structure::structure_mmcif_fallback_path(path);
}

[[nodiscard]] BuildResult<BuiltPolymer> build_polymer_from_graph(const PolymerBuildInput& in) {
  if (in.nmer < 3) return invalid_config("polymer param_source.nmer must be >= 3");
  if (in.nodes.empty()) return invalid_config("polymer graph must contain at least one residue");
  if (in.mode != "extended" && in.mode != "random_walk")
    return invalid_config(fmt::format("unsupported polymer conformation mode '{}'", in.mode));

  auto training_path = build_load_param_bundle(in.artifact_path);
  if (!training_path) return build_fail(training_path.error());
  kelm::structure::StructureReadOptions read_opts;
  read_opts.non_standard_conect = true;
  auto training = kelm::structure::structure_read_file(*training_path, read_opts);
  if (!training) return build_fail(BuildError::from(training.error()));
  auto split = build_split_training_oligomer(std::move(*training));
  if (!split) return build_fail(split.error());
  const std::vector<ResidueTemplate>& templates = *split;
  const std::size_t nt = templates.size();
  if (nt < in.nmer)
    return invalid_config(
        fmt::format("training structure has {} residues but param_source.nmer={}", nt, in.nmer));
  const auto by_name = build_training_residue_index(templates);
  const ResidueTemplate& repeat = templates[nt / 2];
  auto template_of = [&](const ResidueBuildSpec& node) -> const ResidueTemplate& {
    const auto it = by_name.find(node.template_resname);
    return it == by_name.end() ? repeat : *it->second;
  };

  const V3 a = sub(repeat.centroid, templates.front().centroid);
  const V3 b = sub(templates.back().centroid, repeat.centroid);
  // The growth direction is the mean of the steps from the first residue to the middle one and on
  // to the last. For (0,0,4) and (0,0,6) it is +z, and the step below is 6, the longer of the two.
  // The floor of 1.5 keeps nodes apart when centroids coincide.
  const V3 g = unit_vector(scale(add(a, b), 0.5f));
  const float step = std::max({len(a), len(b), 1.5f});

  const std::uint64_t n = in.nodes.size();
  // Comes before the loops below, which use edge endpoints as indexes without a range check of
  // their own.
  auto tree = build_check_polymer_graph(n, in.edges, in.root);
  if (!tree) return build_fail(tree.error());
  auto points = build_layout_graph_walk(n, in.edges, in.root, step, in.mode, g, in.seed,
                                        build_residue_placement_radii(in.nodes, by_name, repeat));
  if (!points) return build_fail(points.error());
  const auto& P = *points;

  // Neighbours ignore the direction of an edge and serve to orient a residue. The other two lists
  // hold edge numbers, because the attach atoms and leaving atoms differ between the parent and
  // child side.
  std::vector<std::vector<std::uint64_t>> neighbours(n), out_edges(n), in_edges(n);
  for (std::uint64_t j = 0; j < in.edges.size(); ++j) {
    const auto& e = in.edges[j];
    neighbours[e.parent_index].push_back(e.child_index);
    neighbours[e.child_index].push_back(e.parent_index);
    out_edges[e.parent_index].push_back(j);
    in_edges[e.child_index].push_back(j);
  }
  // The altered seed gives tacticity its own stream, apart from the plain seed handed to the
  // layout and the solver.
  auto tacticity_rng = kelm::common::ChaCha12::from_seed_u64(in.seed ^ 0x5EED5EEDull);
  std::vector<std::optional<std::uint64_t>> parent_attach(in.edges.size()),
      child_attach(in.edges.size());
  auto lengths = build_edge_bond_lengths(in.edges, in.nodes, by_name, repeat, templates);
  if (!lengths) return build_fail(lengths.error());
  const std::vector<float>& expected = *lengths;

  BuiltPolymer out;
  auto& atoms = out.structure.atoms;
  auto& bonds = out.structure.bonds;
  // Node i owns the atoms from node_begin[i] up to node_begin[i + 1]. Two nodes of 10 and 8 atoms
  // give 0, 10, 18; the extra entry closes the last range.
  std::vector<std::uint64_t> node_begin(n + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& node = in.nodes[i];
    const ResidueTemplate& T = template_of(node);
    node_begin[i] = atoms.size();
    const auto name_index = build_residue_atom_index(T.atoms);
    // Collects the atoms lost to every edge of this node, on both sides. Names are trimmed here
    // and at each lookup, so padding from a fixed-column file does not hide a match.
    std::set<std::string> leaving;
    for (auto j : out_edges[i])
      leaving.merge(build_trimmed_text_set(in.edges[j].parent_leaving_atoms));
    for (auto j : in_edges[i])
      leaving.merge(build_trimmed_text_set(in.edges[j].child_leaving_atoms));
    const auto starts = build_incoming_attach_atoms(in_edges[i], in.edges);
    const auto ends = build_outgoing_attach_atoms(out_edges[i], in.edges);

    // D is where the residue should point: the sum of the vectors to its neighbours. Inside a
    // straight chain they cancel, as (-4,0,0) and (4,0,0) do, and the growth direction takes over.
    // An end residue points at its one neighbour.
    V3 D{0.0f, 0.0f, 0.0f};
    for (auto nb : neighbours[i]) D = add(D, sub(P[nb], P[i]));
    if (len(D) <= 1e-6f) D = g;
    std::optional<std::size_t> start_atom, end_atom;
    if (!starts.empty())
      if (auto it = name_index.find(trim(starts.front())); it != name_index.end())
        start_atom = it->second;
    if (!ends.empty())
      if (auto it = name_index.find(trim(ends.front())); it != name_index.end())
        end_atom = it->second;
    // A is the direction within the template that will be turned onto D. With both attach atoms
    // known it runs from the incoming one to the outgoing one.
    V3 A = g;
    if (start_atom && end_atom)
      A = sub(T.atoms[*end_atom].coords, T.atoms[*start_atom].coords);
    else if (end_atom)
      A = sub(T.atoms[*end_atom].coords, T.centroid);
    // A residue joined only through its start atom must turn that atom
    // towards its parent, as the first residue turns its end atom towards its child.
    else if (start_atom)
      A = sub(T.atoms[*start_atom].coords, T.centroid);
    const float la = len(A);
    // A is null when both attach atoms are the same atom or the single one sits on the centroid;
    // the growth direction then replaces it.
    A = la > 1e-6f ? scale(A, 1.0f / la) : unit_vector(g);
    auto theta = build_parse_tacticity(in.tacticity, i, tacticity_rng);
    if (!theta) return build_fail(theta.error());

    // Maps each template atom to its index in the output. Leaving atoms keep an empty entry, which
    // drops their bonds and makes an attach atom among them an error.
    std::vector<std::optional<std::uint64_t>> chain_index(T.atoms.size());
    for (std::size_t k = 0; k < T.atoms.size(); ++k) {
      const auto& t = T.atoms[k];
      if (leaving.contains(trim(t.name))) continue;
      // The atom is taken relative to the centroid, turned so that A lies along D, then spun about
      // D. The spin leaves that alignment intact, so tacticity changes only the side on which
      // groups stand.
      V3 r = sylo::core::rotate_between_directions(sub(t.coords, T.centroid), A, D);
      r = rotate_about_axis(r, D, *theta);
      BuiltAtom copy = t;
      copy.coords = add(P[i], r);
      copy.chain = U'A';
      copy.resid = static_cast<std::int32_t>(std::min<std::uint64_t>(i + 1, INT32_MAX));
      copy.resname = node.template_resname;
      copy.mol_id = 1;
      chain_index[k] = atoms.size();
      atoms.push_back(std::move(copy));
    }
    // Each bond is stored with the lower index first; the sort and unique further down rely on
    // this to recognise duplicates.
    for (const auto& [x, y] : T.bonds)
      if (x < chain_index.size() && y < chain_index.size() && chain_index[x] && chain_index[y])
        bonds.emplace_back(std::min(*chain_index[x], *chain_index[y]),
                           std::max(*chain_index[x], *chain_index[y]));
    auto attach = [&](const std::string& name, const char* side) -> BuildResult<std::uint64_t> {
      const auto it = name_index.find(trim(name));
      if (it == name_index.end()) {
        // This second lookup runs only after a miss, to obtain its error; the fixed message covers
        // the case where it does find the atom.
        auto miss = build_find_attach_atom(T, name);
        return build_fail(miss ? BuildError::invalid_config("attach atom lookup failed")
                               : miss.error());
      }
      if (!chain_index[it->second])
        return invalid_config(fmt::format("{} attach atom '{}' was removed from template '{}'",
                                          side, name, node.template_resname));
      return *chain_index[it->second];
    };
    for (auto j : out_edges[i]) {
      auto idx = attach(in.edges[j].parent_attach_atom, "parent");
      if (!idx) return build_fail(idx.error());
      parent_attach[j] = *idx;
    }
    for (auto j : in_edges[i]) {
      auto idx = attach(in.edges[j].child_attach_atom, "child");
      if (!idx) return build_fail(idx.error());
      child_attach[j] = *idx;
    }
  }
  node_begin[n] = atoms.size();

  // Junction correction. Each correction moves a whole subtree, so a node's
  // atoms end up moved by the corrections of itself and its ancestors; the
  // sum is carried down the tree instead of moving every subtree each time.
  std::vector<V3> shift(n, V3{0.0f, 0.0f, 0.0f});
  // Parents come before children here, so the shift of a parent is final when its child starts
  // from it. The root has no parent edge and stays in place.
  for (auto c : tree->visit_order) {
    const auto pe = tree->parent_edge[c];
    const auto parent = tree->parent[c];
    if (!pe || !parent) continue;
    shift[c] = shift[*parent];
    if (!parent_attach[*pe] || !child_attach[*pe]) continue;
    // The attach atom in c moves; the one in its tree parent stays. An
    // edge can point either way along the tree (a ring's closing edges
    // point back to the root), so the moving end is the one in c.
    const bool reversed = in.edges[*pe].child_index != c;
    // The stored coordinates are still unshifted, so both ends get the parent's shift added: the
    // fixed atom has moved by it, and c inherits it.
    const V3 fixed =
        add(atoms[*(reversed ? child_attach : parent_attach)[*pe]].coords, shift[*parent]);
    const V3 moving =
        add(atoms[*(reversed ? parent_attach : child_attach)[*pe]].coords, shift[*parent]);
    const V3 d = sub(moving, fixed);
    const float l = len(d);
    // The junction keeps its direction and changes only its length. If the two atoms coincide
    // there is no direction to keep, and the line between the layout points is used.
    const V3 u = l > 1e-6f ? scale(d, 1.0f / l) : unit_vector(sub(P[c], P[*parent]));
    // With the fixed atom at 0, the moving one at (3,0,0) and an expected length of 1.5, the
    // target is (1.5,0,0) and s is (-1.5,0,0).
    const V3 s = sub(add(fixed, scale(u, expected[*pe])), moving);
    if (len(s) > 1e-6f) shift[c] = add(shift[c], s);
  }
  // Shifts are applied in one pass after the walk, which reads unshifted coordinates; applying
  // them earlier would count a parent's shift twice.
  for (std::uint64_t k = 0; k < n; ++k)
    if (shift[k] != V3{0.0f, 0.0f, 0.0f})
      for (auto i = node_begin[k]; i < node_begin[k + 1]; ++i)
        atoms[i].coords = add(atoms[i].coords, shift[k]);

  // Covers all edges, including those that close a ring. The walk above follows tree edges only,
  // so a closing edge gets its bond here but no length correction.
  for (std::size_t j = 0; j < in.edges.size(); ++j)
    if (parent_attach[j] && child_attach[j] && *parent_attach[j] != *child_attach[j])
      bonds.emplace_back(std::min(*parent_attach[j], *child_attach[j]),
                         std::max(*parent_attach[j], *child_attach[j]));
  std::sort(bonds.begin(), bonds.end());
  bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());

  std::vector<RotatableEdge> rotatable;
  if (in.mode == "random_walk") {
    const auto node_runs = subtree_node_runs(*tree);
    // Each tree edge with both attach atoms can become a rotatable junction that moves the whole
    // subtree below it. Edges that close a ring are not in the tree and yield none.
    for (auto c : tree->visit_order) {
      const auto pe = tree->parent_edge[c];
      if (!pe || !parent_attach[*pe] || !child_attach[*pe]) continue;
      RotatableEdge r;
      for (const auto& [first, last] : node_runs[c])
        if (node_begin[first] < node_begin[last]) {
          // Separate node runs can still touch as atom ranges: runs {1,2} and {3,4} become one
          // range when node 2 has no atoms.
          if (!r.moving_atoms.empty() && r.moving_atoms.back().second == node_begin[first])
            r.moving_atoms.back().second = node_begin[last];
          else
            r.moving_atoms.emplace_back(node_begin[first], node_begin[last]);
        }
      if (r.moving_atoms.empty()) continue;
      const auto& e = in.edges[*pe];
      r.torsion_mode = e.torsion_mode;
      r.torsion_deg = e.torsion_deg;
      // These names follow the direction of the edge, not of the tree. On an edge that points back
      // towards the root, the child attach atom lies outside the moving atoms.
      r.parent_attach_atom = *parent_attach[*pe];
      r.child_attach_atom = *child_attach[*pe];
      r.torsion_window_deg = e.torsion_window_deg;
      rotatable.push_back(std::move(r));
    }
  }

  auto& ctx = out.qc_context;
  // Needs the shifted coordinates, so it comes after the junction correction, and the solver below
  // takes the filled context.
  ctx.junction_bonds =
      build_inter_residue_bonds(in.edges, parent_attach, child_attach, atoms, expected);
  ctx.inter_residue_bond_count = in.edges.size();
  // A graph without edges is consistent only when it is a single residue.
  ctx.terminal_connectivity_consistent = !in.edges.empty() || n == 1;
  ctx.sequence_token_template_consistent =
      std::all_of(in.nodes.begin(), in.nodes.end(),
                  [](const ResidueBuildSpec& s) { return !s.template_resname.empty(); });

  // Comes before the file is written and the report is made, since both read this structure. In
  // extended mode the solver result keeps its default.
  if (in.mode == "random_walk") {
    auto solver = build_run_junction_solver(out.structure, ctx, rotatable, in.seed);
    if (!solver) return build_fail(solver.error());
    out.solver = std::move(*solver);
  }

  out.built_solute_path = build_built_solute_path(in.coordinates_path);
  const std::filesystem::path side{out.built_solute_path};
  if (side.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(side.parent_path(), ec);
    // The error code is tested and not the return value, which is also false when the directory
    // already exists.
    if (ec)
      return build_fail(
          BuildError::io(fmt::format("{}: {}", side.parent_path().string(), ec.message())));
  }
  auto written = build_write_structure_pdb(out.structure, out.built_solute_path);
  if (!written) return build_fail(BuildError::from(written.error()));
  // The writer may have switched to mmCIF, so the planned path is replaced by the real one.
  out.built_solute_path = std::move(*written);

  out.qc = build_qc_report(atoms, bonds, ctx);
  // Only extended mode turns a QC failure into an error here; random_walk hands its report back in
  // the result. The structure file has been written by now and stays on disk either way.
  if (in.enforce_qc && in.mode == "extended")
    if (auto verdict = build_qc_failure_message(out.qc); !verdict)
      return build_fail(verdict.error());

  out.tokens = build_collect_node_names(in.nodes, &ResidueBuildSpec::token);
  out.template_resnames = build_collect_node_names(in.nodes, &ResidueBuildSpec::template_resname);
  out.applied_resnames = build_collect_node_names(in.nodes, &ResidueBuildSpec::applied_resname);
  out.step_length_angstrom = step;
  return out;
}

}  // namespace kelm::build
