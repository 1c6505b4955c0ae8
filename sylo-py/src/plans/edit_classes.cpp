// Dihedral-edit classes and the non-finite coordinate check.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/dihedral_edit.hpp"
#include "sylo/engine/plans/geometry/structure.hpp"

namespace sylo::py {

namespace {

// The first five entries match those of kRotateParams, which take_groups relies on. After that the
// tables part: degrees is index 8 here but 7 there, because pbc comes before it.
constexpr std::array<Param, 10> kSetParams{{{"sel_a", true},
                                            {"sel_b", true},
                                            {"sel_c", true},
                                            {"sel_d", true},
                                            {"rotate_selection", true},
                                            {"target", true},
                                            {"mass_weighted", false},
                                            {"pbc", false},
                                            {"degrees", false},
                                            {"range360", false}}};
constexpr std::array<Param, 8> kRotateParams{{{"sel_a", true},
                                              {"sel_b", true},
                                              {"sel_c", true},
                                              {"sel_d", true},
                                              {"rotate_selection", true},
                                              {"angle", true},
                                              {"mass_weighted", false},
                                              {"degrees", false}}};

// Fills the five selections both dihedral edits share. It is a template because the plans and the
// argument arrays (10 and 8 long) differ in type; it needs only the same five field names and the
// same first five positions.
template <class P, class A>
void take_groups(P& p, const A& a) {
  p.sel_a = selection_arg("sel_a", a[0]);
  p.sel_b = selection_arg("sel_b", a[1]);
  p.sel_c = selection_arg("sel_c", a[2]);
  p.sel_d = selection_arg("sel_d", a[3]);
  p.rotate_selection = selection_arg("rotate_selection", a[4]);
}

struct SetDihedralClass : GeometryClass<SetDihedralClass, engine::SetDihedralPlan, true, false> {
  static constexpr const char* name = "PySetDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, rotate_selection, target, mass_weighted=False, pbc=\"auto\", "
      "degrees=True, "
      "range360=False)";
  static constexpr const std::array<Param, 10>& params = kSetParams;
  static Engine build(const std::array<PyObject*, 10>& a) {
    Engine p;
    take_groups(p, a);
    // The number is stored as the caller gave it, with no unit conversion here; the degrees flag
    // set below travels with it in the plan.
    p.target = check_float("target", arg_req("target", a[5], to_double));
    p.mass_weighted = arg_or("mass_weighted", a[6], to_bool, false);
    // Only the text is taken at this point. It becomes a mode after degrees and range360 have been
    // converted, so a wrong type in either of those is raised before image_pbc_arg looks at the
    // word.
    const std::string pbc = image_pbc_text(a[7]);
    p.degrees = arg_or("degrees", a[8], to_bool, true);
    p.range360 = arg_or("range360", a[9], to_bool, false);
    p.pbc = image_pbc_arg(pbc);
    return p;
  }
};

// Takes a relative angle where SetDihedralClass takes a target, and has no pbc or range360
// argument, so the flags after the angle sit at 6 and 7.
struct RotateDihedralClass
    : GeometryClass<RotateDihedralClass, engine::RotateDihedralPlan, true, false> {
  static constexpr const char* name = "PyRotateDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, rotate_selection, angle, mass_weighted=False, degrees=True)";
  static constexpr const std::array<Param, 8>& params = kRotateParams;
  static Engine build(const std::array<PyObject*, 8>& a) {
    Engine p;
    take_groups(p, a);
    // As with target, the value goes into the plan unconverted and is paired with the degrees
    // flag.
    p.angle = check_float("angle", arg_req("angle", a[5], to_double));
    p.mass_weighted = arg_or("mass_weighted", a[6], to_bool, false);
    p.degrees = arg_or("degrees", a[7], to_bool, true);
    return p;
  }
};

// The ten arguments and their parsing are those of SetDihedralClass, passed to the base as the
// single-plan class; only the name and engine type are new.
struct SetDihedralTrajectoryClass : TrajectoryTwin<SetDihedralTrajectoryClass, SetDihedralClass,
                                                   engine::SetDihedralTrajectoryPlan> {
  static constexpr const char* name = "PySetDihedralTrajectoryPlan";
};
// Pairs with RotateDihedralClass in the same way, so its eight arguments are kept in one place.
struct RotateDihedralTrajectoryClass
    : TrajectoryTwin<RotateDihedralTrajectoryClass, RotateDihedralClass,
                     engine::RotateDihedralTrajectoryPlan> {
  static constexpr const char* name = "PyRotateDihedralTrajectoryPlan";
};

struct CheckStructureClass
    : GeometryClass<CheckStructureClass, engine::CheckStructurePlan, true, false> {
  static constexpr const char* name = "PyCheckStructurePlan";
  static constexpr const char* signature = "(selection)";
  static constexpr const std::array<Param, 1>& params = kSelection;
  static Engine build(const std::array<PyObject*, 1>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    return p;
  }
  // The plan has a single selection, so that alone decides which atoms are asked for, and the text
  // argument is not needed.
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return selected_chunk(p.selection);
  }
};

}  // namespace

// Returns the result of add_class_named unchanged. A new edit class must be listed here, since its
// type is not visible outside this source.
bool add_edit_class(PyObject* m, std::string_view name) {
  return add_class_named<SetDihedralClass, SetDihedralTrajectoryClass, RotateDihedralClass,
                         RotateDihedralTrajectoryClass, CheckStructureClass>(m, name);
}

}  // namespace sylo::py
