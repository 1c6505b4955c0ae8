// Distance and vector plan classes.
#include <cmath>

#include "binding/numpy_c.hpp"
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/angle.hpp"
#include "sylo/engine/plans/geometry/distance.hpp"

namespace sylo::py {

namespace {

using P2 = std::array<Param, 2>;
using P3 = std::array<Param, 3>;

// (sel_a, sel_b, mass_weighted=True, pbc="none")
constexpr P4 kCentrePair{
    {{"sel_a", true}, {"sel_b", true}, {"mass_weighted", false}, {"pbc", false}}};
// (sel_a, sel_b, pbc="none")
constexpr P3 kAtomPair{{{"sel_a", true}, {"sel_b", true}, {"pbc", false}}};

// Turns Python constructor arguments into engine plans that measure distances or vectors between
// selections, pairs, points and references. Each plan class derives from GeometryClass with itself
// as a template argument and supplies a name, a signature, a parameter table and a static build.
// The array given to build is indexed in the order of that table, and build returns the configured
// engine plan. Classes with the same arguments share a parser, centre_args or atom_args, or
// inherit build from AtomPairClass. add_geometry_distance_class makes them available by name.
struct CentreArgs {
  core::Selection a, b;
  bool mass_weighted;
  engine::PbcMode pbc;
};
// Parses the arguments shared by the classes with a mass_weighted option. The plan name goes to
// atoms_arg along with the argument name.
CentreArgs centre_args(const char* plan, const std::array<PyObject*, 4>& a) {
  // A braced list is evaluated left to right, so an error in sel_a surfaces before one in sel_b or
  // mass_weighted. The None mode only fills the slot until pbc is read below.
  CentreArgs r{atoms_arg(plan, "sel_a", a[0]), atoms_arg(plan, "sel_b", a[1]),
               arg_or("mass_weighted", a[2], to_bool, true), engine::PbcMode::None};
  r.pbc = pbc_arg(pbc_text(a[3]));
  return r;
}
// Counterpart of CentreArgs for plans that work on individual atoms and so carry no mass
// weighting.
struct AtomArgs {
  core::Selection a, b;
  engine::PbcMode pbc;
};
// Uses selection_arg where centre_args uses atoms_arg, and therefore needs no plan name. Here too
// pbc is read last, after both selections.
AtomArgs atom_args(const std::array<PyObject*, 3>& a) {
  AtomArgs r{selection_arg("sel_a", a[0]), selection_arg("sel_b", a[1]), engine::PbcMode::None};
  r.pbc = pbc_arg(pbc_text(a[2]));
  return r;
}

// Scalar member of the centre-pair group: its last template flag, called MatrixOut in the solvent
// families, is false, while the vector variant below sets it to true.
struct DistanceClass : GeometryClass<DistanceClass, engine::DistancePlan, true, false> {
  static constexpr const char* name = "PyDistancePlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static constexpr const P4& params = kCentrePair;
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto c = centre_args(name, a);
    // The selections are moved because c is a local that is not used again.
    return engine::distance_plan_new(std::move(c.a), std::move(c.b), c.mass_weighted, c.pbc);
  }
};

// Takes the same arguments as DistanceClass through the same parser, and differs in the engine
// factory called and in the matrix flag.
struct DistanceVectorClass
    : GeometryClass<DistanceVectorClass, engine::DistanceVectorPlan, true, true> {
  static constexpr const char* name = "PyDistanceVectorPlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static constexpr const P4& params = kCentrePair;
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto c = centre_args(name, a);
    return engine::distance_vector_plan_new(std::move(c.a), std::move(c.b), c.mass_weighted, c.pbc);
  }
};

struct VectorClass : GeometryClass<VectorClass, engine::VectorPlan, true, true> {
  static constexpr const char* name = "PyVectorPlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static constexpr const P4& params = kCentrePair;
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    // The layout is built by init; size chunks by the groups' atoms.
    ChunkSelection s;
    // Atoms present in both groups are counted twice, so groups of 100 and 50 atoms give 150
    // whether or not they overlap. The other fields of ChunkSelection keep their defaults.
    s.count = p.sel_a.size() + p.sel_b.size();
    return s;
  }
  // Fills a default-constructed plan field by field, with no engine factory involved. A field not
  // set here keeps the engine's default.
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto c = centre_args(name, a);
    Engine p;
    p.sel_a = std::move(c.a);
    p.sel_b = std::move(c.b);
    p.mass_weighted = c.mass_weighted;
    p.pbc = c.pbc;
    return p;
  }
};

// Takes only the selections and options. The points and step values are parameters of the separate
// lowestcurve_array function, not of this plan.
struct LowestCurveClass : GeometryClass<LowestCurveClass, engine::LowestCurvePlan, true, false> {
  static constexpr const char* name = "PyLowestCurvePlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static constexpr const P4& params = kCentrePair;
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto c = centre_args(name, a);
    Engine p;
    p.sel_a = std::move(c.a);
    p.sel_b = std::move(c.b);
    p.mass_weighted = c.mass_weighted;
    p.pbc = c.pbc;
    return p;
  }
};

template <class Self, class EngineT>
struct AtomPairClass : GeometryClass<Self, EngineT, true, false> {
  // This text only describes the constructor; the parsing follows kAtomPair and atom_args, so a
  // change to the arguments has to reach all three.
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static constexpr const P3& params = kAtomPair;
  // Shared build for engine plans that have sel_a, sel_b and pbc members and can be
  // default-constructed. EngineT is spelled out because an unqualified name from a base class that
  // depends on template parameters is not found here.
  static EngineT build(const std::array<PyObject*, 3>& a) {
    auto c = atom_args(a);
    EngineT p;
    p.sel_a = std::move(c.a);
    p.sel_b = std::move(c.b);
    p.pbc = c.pbc;
    return p;
  }
};
// Supplies just the name; arguments and build come from AtomPairClass. Passing itself as Self lets
// the base templates reach that name.
struct MindistClass : AtomPairClass<MindistClass, engine::MindistPlan> {
  static constexpr const char* name = "PyMindistPlan";
};
struct HausdorffClass : AtomPairClass<HausdorffClass, engine::HausdorffPlan> {
  static constexpr const char* name = "PyHausdorffPlan";
};

// Same arguments as the AtomPairClass family, but the plan comes from an engine configure function
// and has matrix output, so build is written out here.
struct PairwiseDistanceClass
    : GeometryClass<PairwiseDistanceClass, engine::PairwiseDistancePlan, true, true> {
  static constexpr const char* name = "PyPairwiseDistancePlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static constexpr const P3& params = kAtomPair;
  static Engine build(const std::array<PyObject*, 3>& a) {
    auto c = atom_args(a);
    return engine::pairwise_distance_plan_configure(std::move(c.a), std::move(c.b), c.pbc);
  }
};

// Takes explicit atom index pairs instead of selections. Rows are kept in input order, duplicates
// included, and an empty (0, 2) array yields an empty pair list.
struct PairListDistanceClass
    : GeometryClass<PairListDistanceClass, engine::PairListDistancePlan, true, true> {
  static constexpr const char* name = "PyPairListDistancePlan";
  static constexpr const char* signature = "(pairs, pbc=\"none\")";
  static constexpr P2 params{{{"pairs", true}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 2>& a) {
    PyObject* arr =
        arg_req("pairs", a[0], [](PyObject* o) { return expect_array(o, DType::I64, 2); });
    // The text is fetched now but turned into a mode only after the pairs have been read, so a bad
    // shape or a negative index is reported before the mode is interpreted.
    std::string pbc = pbc_text(a[1]);
    auto* pa = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_DIM(pa, 1) != 2)
      throw_value_error("pair-list distance pairs must have shape (n_pairs, 2)");
    const npy_intp rows = PyArray_DIM(pa, 0);
    // Rows are walked with the array's own strides, so a sliced or transposed array is read
    // correctly.
    const npy_intp s0 = PyArray_STRIDE(pa, 0), s1 = PyArray_STRIDE(pa, 1);
    const char* base = static_cast<const char*>(PyArray_DATA(pa));
    Engine p;
    p.pairs.reserve(static_cast<std::size_t>(rows));
    // An index that does not fit 32 bits becomes the largest one, which the
    // run's range check refuses; it never wraps onto a real atom.
    auto narrow = [](std::int64_t v) {
      // A plain cast would keep the low 32 bits and turn 4294967296 into atom 0; this returns
      // 4294967295 instead.
      return v > 0xFFFFFFFFll ? std::uint32_t{0xFFFFFFFFu} : static_cast<std::uint32_t>(v);
    };
    for (npy_intp r = 0; r < rows; ++r) {
      std::int64_t i, j;
      // Copied as bytes because a NumPy view need not be aligned for int64.
      std::memcpy(&i, base + r * s0, sizeof i);
      std::memcpy(&j, base + r * s0 + s1, sizeof j);
      // Must run before narrow, which tests only the upper limit and would turn -1 into 4294967295
      // without complaint.
      if (i < 0 || j < 0) throw_value_error("pair-list distance atom indices must be >= 0");
      p.pairs.push_back({narrow(i), narrow(j)});
    }
    p.pbc = pbc_arg(pbc);
    return p;
  }
};

// Measures against a fixed point, so one selection and three coordinates replace the second
// selection.
struct CentreToPointClass
    : GeometryClass<CentreToPointClass, engine::DistanceCenterToPointPlan, true, false> {
  static constexpr const char* name = "PyDistanceCenterToPointPlan";
  static constexpr const char* signature = "(selection, point, mass_weighted=True, pbc=\"none\")";
  static constexpr P4 params{
      {{"selection", true}, {"point", true}, {"mass_weighted", false}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 4>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // The tuple conversion fixes the number of coordinates at three, and check_floats then
    // examines the values before they are stored.
    p.point = check_floats("point", arg_req("point", a[1], to_f64_tuple3));
    p.mass_weighted = arg_or("mass_weighted", a[2], to_bool, true);
    p.pbc = pbc_arg(pbc_text(a[3]));
    return p;
  }
};

// The reference is given as text and defaults to "frame0", unlike ToReferenceClass below, which
// defaults to "topology".
struct CentreToReferenceClass
    : GeometryClass<CentreToReferenceClass, engine::DistanceCenterToReferencePlan, true, false> {
  static constexpr const char* name = "PyDistanceCenterToReferencePlan";
  static constexpr const char* signature =
      "(selection, reference=\"frame0\", mass_weighted=True, pbc=\"none\")";
  static constexpr P4 params{
      {{"selection", true}, {"reference", false}, {"mass_weighted", false}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 4>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // This fallback is the real default. The signature string repeats it for readers and has to be
    // kept in step.
    std::string reference = arg_or("reference", a[1], to_string, std::string("frame0"));
    p.mass_weighted = arg_or("mass_weighted", a[2], to_bool, true);
    std::string pbc = pbc_text(a[3]);
    // Both texts have been extracted by now, so a failure to convert an argument to text shows up
    // before either word is interpreted.
    p.reference = reference_arg(reference);
    p.pbc = pbc_arg(pbc);
    return p;
  }
};

// Atoms against a point or their reference positions (whole frames).
struct ToPointClass : GeometryClass<ToPointClass, engine::DistanceToPointPlan, true, true> {
  static constexpr const char* name = "PyDistanceToPointPlan";
  static constexpr const char* signature = "(selection, point, pbc=\"none\")";
  static constexpr P3 params{{{"selection", true}, {"point", true}, {"pbc", false}}};
  // Uses selection_arg, and there is no mass_weighted option, since the atoms are treated one by
  // one and not reduced to a centre.
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    p.point = check_floats("point", arg_req("point", a[1], to_f64_tuple3));
    p.pbc = pbc_arg(pbc_text(a[2]));
    return p;
  }
};

struct ToReferenceClass
    : GeometryClass<ToReferenceClass, engine::DistanceToReferencePlan, true, true> {
  static constexpr const char* name = "PyDistanceToReferencePlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", pbc=\"none\")";
  static constexpr P3 params{{{"selection", true}, {"reference", false}, {"pbc", false}}};
  // Follows the same order as CentreToReferenceClass: read the selection and both texts first,
  // then interpret reference, then pbc.
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    std::string reference = arg_or("reference", a[1], to_string, std::string("topology"));
    std::string pbc = pbc_text(a[2]);
    p.reference = reference_arg(reference);
    p.pbc = pbc_arg(pbc);
    return p;
  }
};

}  // namespace

// The template list is the set of classes that can be added through this function, so a new plan
// class in this group must be listed here as well as defined.
bool add_geometry_distance_class(PyObject* m, std::string_view name) {
  return add_class_named<DistanceClass, DistanceVectorClass, VectorClass, LowestCurveClass,
                         MindistClass, HausdorffClass, PairwiseDistanceClass, PairListDistanceClass,
                         CentreToPointClass, CentreToReferenceClass, ToPointClass,
                         ToReferenceClass>(m, name);
}

}  // namespace sylo::py
