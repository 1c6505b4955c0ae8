// RMSD classes (plain, symmetry-corrected, distance-matrix, pairwise) and
// frame clustering.
#include <cmath>
#include <limits>

#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/clustering.hpp"
#include "sylo/engine/plans/rmsd/plan.hpp"

namespace sylo::py {

namespace {

// These plans set their selected reads at init: chunks are sized by the
// selection from the start.
template <class Self, class EngineT, bool Frames, bool MatrixOut>
struct RmsdFamily : GeometryClass<Self, EngineT, Frames, MatrixOut> {
  // A selection gives both its size and its atom indices. An empty one leaves the default
  // ChunkSelection, the same value DistanceRmsdClass returns to have chunks sized by every atom. A
  // derived class replaces this rule by declaring its own static function of the same name, which
  // hides this one.
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    ChunkSelection s;
    if (!p.selection.empty()) {
      s.count = p.selection.size();
      s.indices.emplace(p.selection.view().begin(), p.selection.view().end());
    }
    return s;
  }
};

std::string ref_text(PyObject* o) {
  return arg_or("reference", o, to_string, std::string("topology"));
}
// Beyond the float range: infinity of the same sign (the cast alone is undefined).
float to_f32(double v) {
  // Only finite values beyond the range are replaced: 1e39 becomes +inf and -1e39 becomes -inf. An
  // infinity fails the isfinite test and NaN fails the comparison, so both reach the plain cast,
  // which keeps them as they are.
  if (std::abs(v) > std::numeric_limits<float>::max() && std::isfinite(v))
    return std::copysign(std::numeric_limits<float>::infinity(), v);
  return static_cast<float>(v);
}

struct RmsdClass : RmsdFamily<RmsdClass, engine::RmsdPlan, true, false> {
  static constexpr const char* name = "PyRmsdPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", align=True)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"reference", false}, {"align", false}}};
  // Arguments are converted in the order of params, and the reference text is parsed into a mode
  // last.
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    const std::string ref = ref_text(a[1]);
    p.align = flag("align", a[2], true);
    p.reference_mode = reference_arg(ref);
    return p;
  }
};

struct SymmRmsdClass : RmsdFamily<SymmRmsdClass, engine::SymmRmsdPlan, true, false> {
  static constexpr const char* name = "PySymmRmsdPlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", align=True, symmetry_groups=None, "
      "max_permutations=4096)";
  static constexpr std::array<Param, 5> params{{{"selection", true},
                                                {"reference", false},
                                                {"align", false},
                                                {"symmetry_groups", false},
                                                {"max_permutations", false}}};
  // All five arguments are converted even if symmetry_groups is left out, so a max_permutations of
  // the wrong type fails either way.
  static Engine build(const std::array<PyObject*, 5>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    const std::string ref = ref_text(a[1]);
    p.align = flag("align", a[2], true);
    // Stays an empty optional when no groups are given, which is what selects the early return
    // below.
    auto groups = arg_opt("symmetry_groups", a[3], position_groups);
    const std::uint64_t limit = arg_or("max_permutations", a[4], to_u64, std::uint64_t{4096});
    p.reference_mode = reference_arg(ref);
    // Without groups the plan is complete as filled, and the permutation limit has no effect.
    if (!groups) return p;
    // The partly filled plan is moved into the engine's factory together with the groups and the
    // limit, so p must not be read after this call.
    return unwrap(engine::symm_rmsd_plan_new(std::move(p), *groups, limit));
  }
};

// The only class of the family that passes false for Frames. It also hides the inherited
// chunk_selection, since the atoms it selects don't set the size of a chunk here.
struct DistanceRmsdClass : RmsdFamily<DistanceRmsdClass, engine::DistanceRmsdPlan, false, false> {
  static constexpr const char* name = "PyDistanceRmsdPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", pbc=\"none\")";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"reference", false}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // Both texts are converted before either is parsed, so an argument of the wrong type is
    // reported ahead of an unknown reference or pbc name.
    const std::string ref = ref_text(a[1]), pbc = pbc_text(a[2]);
    p.reference_mode = reference_arg(ref);
    p.pbc = parse_pbc(pbc);
    return p;
  }
  // Whole frames: chunks are sized by every atom.
  static ChunkSelection chunk_selection(const Engine&, std::string_view) { return {}; }
};

// The only class of the family with MatrixOut set. It takes a metric in place of a reference.
struct PairwiseRmsdClass : RmsdFamily<PairwiseRmsdClass, engine::PairwiseRmsdPlan, true, true> {
  static constexpr const char* name = "PyPairwiseRmsdPlan";
  static constexpr const char* signature = "(selection, metric=\"rms\", pbc=\"none\")";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"metric", false}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    const std::string metric = arg_or("metric", a[1], to_string, std::string("rms"));
    const std::string pbc = pbc_text(a[2]);
    p.metric = parse_rmsd_metric(metric);
    p.pbc = parse_pbc(pbc);
    return p;
  }
};

struct TrajectoryClusterClass
    : RmsdFamily<TrajectoryClusterClass, engine::TrajectoryClusterPlan, true, false> {
  static constexpr const char* name = "PyTrajectoryClusterPlan";
  static constexpr const char* signature =
      "(selection, method=\"dbscan\", eps=2.0, min_samples=5, n_clusters=8, max_iter=100, "
      "tol=1.0e-4, seed=0, "
      "memory_budget_bytes=None)";
  static constexpr std::array<Param, 9> params{{{"selection", true},
                                                {"method", false},
                                                {"eps", false},
                                                {"min_samples", false},
                                                {"n_clusters", false},
                                                {"max_iter", false},
                                                {"tol", false},
                                                {"seed", false},
                                                {"memory_budget_bytes", false}}};
  // Every option is converted and tol is range-checked whichever method is chosen, so a malformed
  // n_clusters fails for dbscan too. The options of the other method are then dropped.
  static Engine build(const std::array<PyObject*, 9>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    std::string method = arg_or("method", a[1], to_string, std::string("dbscan"));
    // The negated test that follows is deliberate in its effect on NaN: NaN <= 0.0 is false, so
    // its negation sends NaN to check_float, whereas eps > 0.0 would let it pass unchecked.
    const double eps = arg_or("eps", a[2], to_double, 2.0);
    // Zero and negative values are refused by the run.
    if (!(eps <= 0.0)) check_float("eps", eps);
    const std::uint64_t min_samples = arg_or("min_samples", a[3], to_u64, std::uint64_t{5});
    const std::uint64_t n_clusters = arg_or("n_clusters", a[4], to_u64, std::uint64_t{8});
    const std::uint64_t max_iter = arg_or("max_iter", a[5], to_u64, std::uint64_t{100});
    const double tol =
        check_float("tol", arg_or("tol", a[6], to_double, 1.0e-4), FloatRange::NonNegative);
    const std::uint64_t seed = arg_or("seed", a[7], to_u64, std::uint64_t{0});
    // Stored on the plan itself, not in the method's parameters, so it applies to both methods.
    p.memory_budget_bytes = arg_opt("memory_budget_bytes", a[8], to_u64);
    // Surrounding whitespace is cut before the name is compared. For two spaces, KMeans and a
    // newline, first is 2 and last is 7, so six characters are kept. A blank string has no first
    // character to find and becomes empty, which then matches neither method and raises.
    const auto first = method.find_first_not_of(" \t\n\r\f\v");
    const auto last = method.find_last_not_of(" \t\n\r\f\v");
    method = first == std::string::npos ? std::string() : method.substr(first, last - first + 1);
    // Lowers ASCII letters only, so the result doesn't depend on the locale as std::tolower would.
    for (char& ch : method)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Assigning the parameter struct is what selects the algorithm in the plan. eps and tol go
    // through to_f32, so a huge value becomes infinity instead of an undefined cast.
    if (method == "dbscan")
      p.method = engine::DbscanParams{to_f32(eps), static_cast<std::size_t>(min_samples)};
    else if (method == "kmeans")
      p.method = engine::KmeansParams{static_cast<std::size_t>(n_clusters),
                                      static_cast<std::size_t>(max_iter), to_f32(tol), seed};
    else
      throw_runtime_error("method must be 'dbscan' or 'kmeans'");
    return p;
  }
  // The output must hold the Cluster alternative, otherwise get_if gives null. unexpected_output
  // must not return, because c is dereferenced right after it.
  static Ref convert(engine::PlanOutput&& out) {
    auto* c = std::get_if<engine::out::Cluster>(&out);
    if (!c) unexpected_output();
    // The vectors and the method are moved into the payload, so out is spent afterwards.
    return cluster_to_dict(ClusterPayload{std::move(c->labels), std::move(c->centroids),
                                          std::move(c->sizes), std::move(c->method), c->n_frames});
  }
};

}  // namespace

// A class defined above becomes available under its Python name only if it is listed here.
bool add_rmsd_class(PyObject* m, std::string_view name) {
  return add_class_named<RmsdClass, SymmRmsdClass, DistanceRmsdClass, PairwiseRmsdClass,
                         TrajectoryClusterClass>(m, name);
}

}  // namespace sylo::py
