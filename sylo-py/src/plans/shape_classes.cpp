// Radius of gyration and shape classes, atom matrices and principal
// components.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/matrix/matrix.hpp"
#include "sylo/engine/plans/rg/rg.hpp"

namespace sylo::py {

namespace {

// Read only the selected atoms once the selection is not empty.
template <class Self, class EngineT>
struct GyrationFamily : GeometryClass<Self, EngineT, true, true> {
  // The string argument is ignored, so the choice of atoms depends on the plan's selection alone
  // and is the same for every value passed.
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    return selected_chunk(p.selection);
  }
};

// The signature shows None as the default for mass_weighted where the sibling classes show a bool,
// and the result goes through series_output instead of the conversion inherited from the bases.
struct RgClass : GyrationFamily<RgClass, engine::RgPlan> {
  static constexpr const char* name = "PyRgPlan";
  static constexpr const char* signature = "(selection, mass_weighted=None)";
  static constexpr std::array<Param, 2> params{{{"selection", true}, {"mass_weighted", false}}};
  static Engine build(const std::array<PyObject*, 2>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // An empty optional falls back to false, so the plan holds a plain bool and can no longer tell
    // a missing flag from an explicit False. The lambda is there to hand to_bool_as the type name
    // "PyBool".
    p.mass_weighted = arg_opt("mass_weighted", a[1], [](PyObject* v) {
                        return to_bool_as(v, "PyBool");
                      }).value_or(false);
    return p;
  }
  static Ref convert(engine::PlanOutput&& out) { return series_output(std::move(out)); }
};

struct RadgyrClass : GyrationFamily<RadgyrClass, engine::RadgyrPlan> {
  static constexpr const char* name = "PyRadgyrPlan";
  static constexpr const char* signature =
      "(selection, mass_weighted=True, include_max=False, include_axes=False, "
      "include_tensor=False)";
  // The order of these entries fixes the index each argument has in build: include_axes is entry 3
  // and is read as a[3]. A new parameter has to be added to this array and its size, to the array
  // size in build, and to the signature text.
  static constexpr std::array<Param, 5> params{{{"selection", true},
                                                {"mass_weighted", false},
                                                {"include_max", false},
                                                {"include_axes", false},
                                                {"include_tensor", false}}};
  static Engine build(const std::array<PyObject*, 5>& a) {
    Engine p;
    p.selection = atoms_arg(name, "selection", a[0]);
    // Weighting is on by default here, while the other classes in this file that take the flag
    // default to false.
    p.mass_weighted = flag("mass_weighted", a[1], true);
    p.include_max = flag("include_max", a[2], false);
    p.include_axes = flag("include_axes", a[3], false);
    p.include_tensor = flag("include_tensor", a[4], false);
    return p;
  }
};

// Selection and an optional mass_weighted flag (default False).
template <class Self, class EngineT>
struct WeightedShapeClass : GyrationFamily<Self, EngineT> {
  static constexpr const char* signature = "(selection, mass_weighted=False)";
  static constexpr std::array<Param, 2> params{{{"selection", true}, {"mass_weighted", false}}};
  // The return type is spelled EngineT because names from a base that depends on template
  // parameters, such as Engine, are not found by plain lookup inside a template.
  static EngineT build(const std::array<PyObject*, 2>& a) {
    EngineT p;
    // The name comes from Self, since each derived class declares its own. This works although
    // Self is still incomplete when the base is instantiated, because the body is only compiled
    // once build is used.
    p.selection = atoms_arg(Self::name, "selection", a[0]);
    p.mass_weighted = flag("mass_weighted", a[1], false);
    return p;
  }
};

struct RadgyrTensorClass : WeightedShapeClass<RadgyrTensorClass, engine::RadgyrTensorPlan> {
  static constexpr const char* name = "PyRadgyrTensorPlan";
};

struct ShapeDescriptorsClass
    : WeightedShapeClass<ShapeDescriptorsClass, engine::ShapeDescriptorsPlan> {
  static constexpr const char* name = "PyShapeDescriptorsPlan";
};

struct MatrixClass : GeometryClass<MatrixClass, engine::MatrixPlan, false, true> {
  static constexpr const char* name = "PyMatrixPlan";
  static constexpr const char* signature = "(selection, mode, pbc=\"none\")";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"mode", true}, {"pbc", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    // Both strings are converted before either is parsed. A pbc of the wrong type is therefore
    // reported ahead of an unknown mode, and parse_matrix_mode runs before parse_pbc when both
    // texts are unknown.
    const std::string mode = arg_req("mode", a[1], to_string);
    const std::string pbc = arg_or("pbc", a[2], to_string, std::string("none"));
    p.mode = parse_matrix_mode(mode);
    p.pbc = parse_pbc(pbc);
    return p;
  }
};

// PCA under either name: the same constructor, engine plans that differ.
template <class Self, class EngineT>
struct PcaFamily : GeometryClass<Self, EngineT, true, false> {
  static constexpr const char* signature = "(selection, n_components, mass_weighted=False)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"n_components", true}, {"mass_weighted", false}}};
  // Returns an engine::PcaPlan whatever EngineT is, so that one class can use the result as its
  // plan and the other can embed it. Each derived class still needs its own build.
  static engine::PcaPlan pca(const std::array<PyObject*, 3>& a) {
    engine::PcaPlan p;
    p.selection = selection_arg("selection", a[0]);
    // The number passes two steps: to_u64 converts the Python object, then check_count turns the
    // result into the value stored in the plan.
    p.n_components = check_count("n_components", arg_req("n_components", a[1], to_u64));
    p.mass_weighted = flag("mass_weighted", a[2], false);
    return p;
  }
  static Ref convert(engine::PlanOutput&& out) {
    auto* p = std::get_if<engine::out::Pca>(&out);
    // get_if gives null when the output holds another alternative. The dereference below relies on
    // unexpected_output not returning.
    if (!p) unexpected_output();
    return pca_to_dict(std::move(p->eigenvalues), std::move(p->eigenvectors), p->rows, p->cols);
  }
};

struct PcaClass : PcaFamily<PcaClass, engine::PcaPlan> {
  static constexpr const char* name = "PyPcaPlan";
  static Engine build(const std::array<PyObject*, 3>& a) { return pca(a); }
};

struct AnalyzeModesClass : PcaFamily<AnalyzeModesClass, engine::AnalyzeModesPlan> {
  static constexpr const char* name = "PyAnalyzeModesPlan";
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    // The PCA settings sit in a nested plan here. Any other field of the outer plan keeps the
    // value its default construction gives it.
    p.pca = pca(a);
    return p;
  }
};

}  // namespace

// The classes live in the unnamed namespace and nothing else refers to them, so a class added to
// this file must also join this list to be reachable.
bool add_core_shape_class(PyObject* m, std::string_view name) {
  return add_class_named<RgClass, RadgyrClass, RadgyrTensorClass, ShapeDescriptorsClass,
                         MatrixClass, PcaClass, AnalyzeModesClass>(m, name);
}

}  // namespace sylo::py
