// Superposition, rotation-matrix, principal-axis and alignment classes.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/align.hpp"

namespace sylo::py {

namespace {

// fit_args reads its arguments by position in this order, so the rows cannot be rearranged on
// their own. Only the selection is required.
constexpr P4 kFitParams{
    {{"selection", true}, {"reference", false}, {"mass", false}, {"norotate", false}}};

// The plain values shared by the fitting plans, ready for an engine constructor. `mass` and
// `norotate` have no initial value and are set by fit_args.
struct FitArgs {
  core::Selection selection;
  engine::ReferenceMode reference;
  bool mass, norotate;
};

// Every argument is converted before the reference text is checked.
template <class Bool, class Str>
FitArgs fit_args(const char* plan, const std::array<PyObject*, 4>& a, std::size_t n, Bool&& to_b,
                 Str&& to_s) {
  FitArgs f;
  f.selection = atoms_arg(plan, "selection", a[0]);
  // The text is only fetched here and interpreted at the end. With both a bad mass and an unknown
  // reference, the error is therefore the one about mass.
  const std::string ref = arg_or("reference", a[1], to_s, std::string("topology"));
  f.mass = arg_or("mass", a[2], to_b, false);
  // `n` is the number of parameters the class really has. At 3 the last slot is not read and
  // norotate stays false.
  f.norotate = n > 3 ? arg_or("norotate", a[3], to_b, false) : false;
  f.reference = reference_arg(ref);
  return f;
}

struct SuperposeClass : GeometryClass<SuperposeClass, engine::SuperposePlan, true, false> {
  static constexpr const char* name = "PySuperposePlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", mass=False, norotate=False)";
  // A reference to the shared table, so the classes with these four parameters cannot drift apart.
  static constexpr const P4& params = kFitParams;
  static Engine build(const std::array<PyObject*, 4>& a) {
    // The converters are passed in because the classes differ: this one and RotationMatrixClass
    // use pybool and pystring, AlignClass and SuperposeTrajectoryClass use to_bool and to_string.
    auto f = fit_args(name, a, 4, pybool, pystring);
    return Engine(std::move(f.selection), f.reference, f.mass, f.norotate);
  }
};

struct RotationMatrixClass
    : GeometryClass<RotationMatrixClass, engine::RotationMatrixPlan, true, true> {
  static constexpr const char* name = "PyRotationMatrixPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", mass=False)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"reference", false}, {"mass", false}}};
  static Engine build(const std::array<PyObject*, 3>& a3) {
    // Widens the three arguments to the four that fit_args takes. The null only fills the slot,
    // and the count 3 passed below keeps it from being read.
    const std::array<PyObject*, 4> a{a3[0], a3[1], a3[2], nullptr};
    auto f = fit_args(name, a, 3, pybool, pystring);
    return Engine(std::move(f.selection), f.reference, f.mass);
  }
};

struct AlignPrincipalAxisClass
    : GeometryClass<AlignPrincipalAxisClass, engine::AlignPrincipalAxisPlan, false, true> {
  static constexpr const char* name = "PyAlignPrincipalAxisPlan";
  static constexpr const char* signature = "(selection, mass=False)";
  static constexpr std::array<Param, 2> params{{{"selection", true}, {"mass", false}}};
  static Engine build(const std::array<PyObject*, 2>& a) {
    // This plan is filled field by field, so any field not set here keeps the engine's default.
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    p.mass = arg_or("mass", a[1], pybool, false);
    return p;
  }
};

struct AlignClass : GeometryClass<AlignClass, engine::AlignPlan, false, true> {
  static constexpr const char* name = "PyAlignPlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", mass=False, norotate=False)";
  static constexpr const P4& params = kFitParams;
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto f = fit_args(name, a, 4, to_bool, to_string);
    return Engine(std::move(f.selection), f.reference, f.mass, f.norotate);
  }
};

struct SuperposeTrajectoryClass
    : GeometryClass<SuperposeTrajectoryClass, engine::SuperposeTrajectoryPlan, true, false> {
  static constexpr const char* name = "PySuperposeTrajectoryPlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", mass=False, norotate=False)";
  static constexpr const P4& params = kFitParams;
  static Engine build(const std::array<PyObject*, 4>& a) {
    auto f = fit_args(name, a, 4, to_bool, to_string);
    return Engine(std::move(f.selection), f.reference, f.mass, f.norotate);
  }
  // Replaces the conversion for this class, whose output is returned as a trajectory dict.
  static Ref convert(engine::PlanOutput&& out) { return trajectory_dict(std::move(out)); }
};

struct PrincipalAxesClass
    : GeometryClass<PrincipalAxesClass, engine::PrincipalAxesPlan, true, true> {
  static constexpr const char* name = "PyPrincipalAxesPlan";
  static constexpr const char* signature = "(selection, mass_weighted=True)";
  static constexpr std::array<Param, 2> params{{{"selection", true}, {"mass_weighted", false}}};
  static Engine build(const std::array<PyObject*, 2>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // Mass weighting is on by default here, whereas `mass` in the other classes defaults to false.
    p.mass_weighted = arg_or("mass_weighted", a[1], to_bool, true);
    return p;
  }
  // (axes as columns, rows x 9; moments, rows x 3)
  static Ref convert(engine::PlanOutput&& out) {
    // get_if gives null when the output holds another alternative, so a wrong kind is reported
    // instead of read.
    auto* m = std::get_if<engine::out::Matrix>(&out);
    if (!m) unexpected_output();
    if (m->cols != 12) throw_runtime_error("unexpected principal axes output shape");
    // The row pointers below rely on this: without exactly 12 values per row they could run past
    // the data.
    if (m->data.size() != 12 * m->rows) throw_runtime_error("matrix shape mismatch");
    std::vector<float> axes, moments;
    axes.reserve(9 * m->rows);
    moments.reserve(3 * m->rows);
    // Splits each row into 9 axis values and 3 moments. With 2 rows, values 0-8 and 12-20 go to
    // the axes, 9-11 and 21-23 to the moments.
    for (std::size_t r = 0; r < m->rows; ++r) {
      const float* row = m->data.data() + 12 * r;
      axes.insert(axes.end(), row, row + 9);
      moments.insert(moments.end(), row + 9, row + 12);
    }
    Ref a = matrix_to_array(std::move(axes), m->rows, 9);
    Ref b = matrix_to_array(std::move(moments), m->rows, 3);
    // PyTuple_Pack takes references of its own, so `a` and `b` still release theirs on return.
    return checked(PyTuple_Pack(2, a.get(), b.get()));
  }
};

}  // namespace

// A class is reachable by name only if it stands in this list, so a new class in this file has to
// be added here as well.
bool add_align_class(PyObject* m, std::string_view name) {
  return add_class_named<SuperposeClass, RotationMatrixClass, AlignPrincipalAxisClass, AlignClass,
                         SuperposeTrajectoryClass, PrincipalAxesClass>(m, name);
}

}  // namespace sylo::py
