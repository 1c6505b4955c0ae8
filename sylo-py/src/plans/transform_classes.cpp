// Fixed-transform and centring classes: flat coordinates or trajectory
// dictionaries.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/transform.hpp"

namespace sylo::py {

namespace {

// Conversion runs inside with_arg and the nine values then pass through check_floats, both under
// the name "rotation", so the classes that take a rotation handle it alike.
std::array<double, 9> rotation_arg(PyObject* o) {
  return check_floats("rotation", with_arg("rotation", [&] { return to_f64_tuple9(o); }));
}
std::array<double, 3> vector_arg(const char* name, PyObject* o) {
  return check_floats(name, with_arg(name, [&] { return to_f64_tuple3(o); }));
}

struct TranslateClass : GeometryClass<TranslateClass, engine::TranslatePlan, true, false> {
  static constexpr const char* name = "PyTranslatePlan";
  static constexpr const char* signature = "(delta)";
  static constexpr std::array<Param, 1> params{{{"delta", true}}};
  static Engine build(const std::array<PyObject*, 1>& a) {
    return engine::translate_plan_configure(vector_arg("delta", a[0]));
  }
};

// One table serves both rigid classes, so their parameter names and order cannot drift apart;
// build relies on that order, with a[0] the rotation and a[1] the translation.
constexpr std::array<Param, 2> kRigid{{{"rotation", true}, {"translation", true}}};

// x -> R x + t classes; the rotation converts before the translation.
template <class Self, class EngineT,
          EngineT (*Configure)(const std::array<double, 9>&, const std::array<double, 3>&)>
struct RigidFamily : GeometryClass<Self, EngineT, true, false> {
  static constexpr const char* signature = "(rotation, translation)";
  static constexpr const std::array<Param, 2>& params = kRigid;
  static EngineT build(const std::array<PyObject*, 2>& a) {
    // A named local, because C++ leaves the evaluation order of function arguments open: with both
    // conversions written inside the Configure call, either could run first, and which bad
    // argument gets reported could vary by compiler.
    const auto r = rotation_arg(a[0]);
    return Configure(r, vector_arg("translation", a[1]));
  }
};

// The configure function is a template argument, so the two rigid classes share build and differ
// only in engine type, name and, for the trajectory one, how the output is converted.
struct TransformClass
    : RigidFamily<TransformClass, engine::TransformPlan, &engine::transform_plan_configure> {
  static constexpr const char* name = "PyTransformPlan";
};
struct TransformTrajectoryClass
    : RigidFamily<TransformTrajectoryClass, engine::TransformTrajectoryPlan,
                  &engine::transform_trajectory_plan_configure> {
  static constexpr const char* name = "PyTransformTrajectoryPlan";
  static Ref convert(engine::PlanOutput&& out) { return trajectory_dict(std::move(out)); }
};

struct RotateClass : GeometryClass<RotateClass, engine::RotatePlan, true, false> {
  static constexpr const char* name = "PyRotatePlan";
  static constexpr const char* signature = "(rotation)";
  static constexpr std::array<Param, 1> params{{{"rotation", true}}};
  static Engine build(const std::array<PyObject*, 1>& a) {
    return engine::rotate_plan_configure(rotation_arg(a[0]));
  }
};

struct ScaleClass : GeometryClass<ScaleClass, engine::ScalePlan, true, false> {
  static constexpr const char* name = "PyScalePlan";
  static constexpr const char* signature = "(scale)";
  static constexpr std::array<Param, 1> params{{{"scale", true}}};
  static Engine build(const std::array<PyObject*, 1>& a) {
    // Any finite factor: a negative one mirrors.
    return engine::scale_plan_configure(
        check_float("scale", with_arg("scale", [&] { return to_double(a[0]); })));
  }
};

// Only the selection is required. The entries line up with a[0] to a[3] in build, so reordering
// them means changing build and the signature text too.
constexpr std::array<Param, 4> kCenter{
    {{"selection", true}, {"mode", false}, {"point", false}, {"mass_weighted", false}}};

// Every argument converts before the mode text is judged.
template <class Self, class EngineT>
struct CenterFamily : GeometryClass<Self, EngineT, true, false> {
  static constexpr const char* signature =
      "(selection, mode=\"box\", point=None, mass_weighted=False)";
  static constexpr const std::array<Param, 4>& params = kCenter;
  static EngineT build(const std::array<PyObject*, 4>& a) {
    // Self::name is usable here although Self is still incomplete when this base is instantiated,
    // since the body of a template's member function is instantiated only when it is needed.
    core::Selection sel = atoms_arg(Self::name, "selection", a[0]);
    const std::string mode = arg_or("mode", a[1], to_string, std::string("box"));
    // Stays optional: an omitted point reaches parse_center_mode as no value, and that call judges
    // the mode and the point together.
    const auto point = check_floats("point", arg_opt("point", a[2], to_f64_tuple3));
    const bool mass_weighted = arg_or("mass_weighted", a[3], to_bool, false);
    auto target = engine::parse_center_mode(mode, point);
    // parse_center_mode reports failure through its return value, so it has to be tested before
    // *target is read below.
    if (!target) throw_runtime_error(target.error());
    return EngineT(std::move(sel), *target, mass_weighted);
  }
};

struct CenterTrajectoryClass : CenterFamily<CenterTrajectoryClass, engine::CenterTrajectoryPlan> {
  static constexpr const char* name = "PyCenterTrajectoryPlan";
};
struct CenterTrajectoryOutputClass
    : CenterFamily<CenterTrajectoryOutputClass, engine::CenterTrajectoryOutputPlan> {
  static constexpr const char* name = "PyCenterTrajectoryOutputPlan";
  static Ref convert(engine::PlanOutput&& out) { return trajectory_dict(std::move(out)); }
};

}  // namespace

// A class defined above can be added by name through this function only if it is listed here.
bool add_transform_class(PyObject* m, std::string_view name) {
  return add_class_named<CenterTrajectoryClass, CenterTrajectoryOutputClass, TranslateClass,
                         TransformClass, TransformTrajectoryClass, RotateClass, ScaleClass>(m,
                                                                                            name);
}

}  // namespace sylo::py
