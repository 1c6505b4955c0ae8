// Averaged-structure, running-average and centre classes.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/angle.hpp"
#include "sylo/engine/plans/geometry/average.hpp"

namespace sylo::py {

namespace {

// The window is marked optional here; its default of 0 is supplied in WindowFamily::build.
constexpr std::array<Param, 2> kWindowed{{{"selection", true}, {"window", false}}};

// Self is the derived class. It provides the name and may redeclare needs_atoms, which build reads
// through Self so that the derived value wins over the false given here.
template <class Self, class EngineT, bool MatrixOut>
struct SelectionFamily : GeometryClass<Self, EngineT, true, MatrixOut> {
  static constexpr const char* signature = "(selection)";
  static constexpr const std::array<Param, 1>& params = kSelection;
  static constexpr bool needs_atoms = false;  // a centre needs atoms, an average does not
  static EngineT build(const std::array<PyObject*, 1>& a) {
    EngineT p;
    p.selection = Self::needs_atoms ? atoms_arg(Self::name, "selection", a[0])
                                    : selection_arg("selection", a[0]);
    // The requires test is made at compile time, so engine plans without a selected_io member
    // still compile and simply skip the assignment.
    if constexpr (requires { p.selected_io; }) p.selected_io = false;  // switched on by init
    return p;
  }
};

struct AverageFrameClass : SelectionFamily<AverageFrameClass, engine::AverageFramePlan, false> {
  static constexpr const char* name = "PyAverageFramePlan";
};
// Runs the same engine plan as AverageFrameClass; the separate type exists to carry a second
// Python name.
struct MakeStructureClass : SelectionFamily<MakeStructureClass, engine::AverageFramePlan, false> {
  static constexpr const char* name = "PyMakeStructurePlan";
};
struct MeanStructureClass : SelectionFamily<MeanStructureClass, engine::MeanStructurePlan, false> {
  static constexpr const char* name = "PyMeanStructurePlan";
};
// Setting needs_atoms sends the selection through atoms_arg, which is also given the class name.
// The last template argument asks for matrix output, unlike the averaged structures above.
struct CenterOfMassClass : SelectionFamily<CenterOfMassClass, engine::CenterOfMassPlan, true> {
  static constexpr const char* name = "PyCenterOfMassPlan";
  static constexpr bool needs_atoms = true;
};
struct CenterOfGeometryClass
    : SelectionFamily<CenterOfGeometryClass, engine::CenterOfGeometryPlan, true> {
  static constexpr const char* name = "PyCenterOfGeometryPlan";
  static constexpr bool needs_atoms = true;
};

template <class Self, class EngineT, bool MatrixOut>
struct WindowFamily : GeometryClass<Self, EngineT, true, MatrixOut> {
  static constexpr const char* signature = "(selection, window=0)";
  static constexpr const std::array<Param, 2>& params = kWindowed;
  static EngineT build(const std::array<PyObject*, 2>& a) {
    EngineT p;
    p.selection = selection_arg("selection", a[0]);
    // An omitted window becomes 0, which is passed to the engine as it stands.
    p.window = static_cast<std::size_t>(arg_or("window", a[1], to_u64, std::uint64_t{0}));
    return p;
  }
};

struct RunningAverageClass : WindowFamily<RunningAverageClass, engine::RunningAveragePlan, true> {
  static constexpr const char* name = "PyRunningAveragePlan";
};
struct RunningAverageTrajectoryClass
    : WindowFamily<RunningAverageTrajectoryClass, engine::RunningAverageTrajectoryPlan, false> {
  static constexpr const char* name = "PyRunningAverageTrajectoryPlan";
  // Hides the base class conversion, since this plan yields a trajectory, returned as a dict, and
  // not a matrix.
  static Ref convert(engine::PlanOutput&& out) { return trajectory_dict(std::move(out)); }
};

}  // namespace

// A new class in this file must be added to this list, or it cannot be found by name.
bool add_average_class(PyObject* m, std::string_view name) {
  return add_class_named<AverageFrameClass, MakeStructureClass, MeanStructureClass,
                         CenterOfMassClass, CenterOfGeometryClass, RunningAverageClass,
                         RunningAverageTrajectoryClass>(m, name);
}

}  // namespace sylo::py
