// Periodic imaging classes: flat coordinates or trajectory dictionaries.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/image.hpp"

namespace sylo::py {

namespace {

// Common base of the imaging classes, which add only a Python name. The constructor inherited from
// GeometryClass binds the one argument, calls build and wraps the engine plan. Frames decides
// whether run accepts frame_indices; Trajectory decides where the selection is stored and how the
// output is converted.
template <class Self, class EngineT, bool Frames, bool Trajectory>
struct ImageFamily : GeometryClass<Self, EngineT, Frames, false> {
  static constexpr const char* signature = "(selection)";
  static constexpr const std::array<Param, 1>& params = kSelection;
  static EngineT build(const std::array<PyObject*, 1>& a) {
    EngineT p;
    // The trajectory engine plans keep the selection in a nested `image` member; with if
    // constexpr, only the member access that fits EngineT is compiled.
    if constexpr (Trajectory)
      p.image.selection = selection_arg("selection", a[0]);
    else
      p.selection = selection_arg("selection", a[0]);
    return p;
  }
  // Hides the convert of GeometryClass, so plan_run, which calls C::convert, gets either the
  // dictionary or a flat array.
  static Ref convert(engine::PlanOutput&& out) {
    if constexpr (Trajectory)
      return trajectory_dict(std::move(out));
    else
      return series_output(std::move(out));
  }
};

// The only class here with Frames false, so its run refuses a frame_indices argument.
struct ImageClass : ImageFamily<ImageClass, engine::ImagePlan, false, false> {
  static constexpr const char* name = "PyImagePlan";
};
struct AutoImageClass : ImageFamily<AutoImageClass, engine::AutoImagePlan, true, false> {
  static constexpr const char* name = "PyAutoImagePlan";
};
struct FixImageBondsClass
    : ImageFamily<FixImageBondsClass, engine::FixImageBondsPlan, true, false> {
  static constexpr const char* name = "PyFixImageBondsPlan";
};
struct ImageTrajectoryClass
    : ImageFamily<ImageTrajectoryClass, engine::ImageTrajectoryPlan, true, true> {
  static constexpr const char* name = "PyImageTrajectoryPlan";
};
struct AutoImageTrajectoryClass
    : ImageFamily<AutoImageTrajectoryClass, engine::ImageTrajectoryPlan, true, true> {
  static constexpr const char* name = "PyAutoImageTrajectoryPlan";
};
struct FixImageBondsTrajectoryClass
    : ImageFamily<FixImageBondsTrajectoryClass, engine::FixImageBondsTrajectoryPlan, true, true> {
  static constexpr const char* name = "PyFixImageBondsTrajectoryPlan";
};

}  // namespace

bool add_image_class(PyObject* m, std::string_view name) {
  return add_class_named<ImageClass, AutoImageClass, FixImageBondsClass, ImageTrajectoryClass,
                         AutoImageTrajectoryClass, FixImageBondsTrajectoryClass>(m, name);
}

}  // namespace sylo::py
