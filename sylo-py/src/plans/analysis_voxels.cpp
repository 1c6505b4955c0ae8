// Voxel-grid family: count in voxel, density, volumetric map, free volume,
// and the water count of the correlation classes.
#include "binding/module.hpp"
#include "plans/geometry_support.hpp"
#include "plans/plan_class.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"
#include "sylo/engine/plans/analysis/voxels.hpp"

#include <cmath>

namespace sylo::py {

namespace {

// Required-argument form of the three-number conversion, short enough to sit inside the braced
// initialiser of voxel_args.
engine::Vec3d tuple3_arg(const char* name, PyObject* o) { return arg_req(name, o, to_f64_tuple3); }

// The engine decides what counts as a bad voxel size and supplies the text; an empty result means
// the size is accepted.
void check_box_unit(const engine::Vec3d& u) {
  if (auto problem = engine::box_unit_problem(u)) throw_value_error(std::string(*problem));
}

// The finest voxel of a volume map or free-volume grid: 0.1 Å, so that a
// 13 nm box stays within the grid cap.
void check_min_box_unit(const engine::Vec3d& u) {
  // Each axis is tested by itself, so (0.5, 0.05, 0.5) fails on its second value. At the limit, a
  // 13 nm edge is 130 Å, or 1300 voxels, and a cube of that size holds about 2.2 billion of them.
  for (double x : u) check_minimum("box_unit", x, 0.1);
}

// The six arguments shared by the counting classes.
struct VoxelArgs {
  // The last two members are optional so that apply_placement can tell an omitted argument from a
  // given one and leave the plan's own default alone.
  core::Selection selection, center;
  engine::Vec3d box_unit, region_size;
  std::optional<engine::Vec3d> shift;
  std::optional<double> length_scale;
};

// The name of the first argument is a parameter because one class calls it water_selection and the
// others selection. That is also why the params array is built on each call and cannot be static
// constexpr like the tables elsewhere.
VoxelArgs voxel_args(const char* qualname, const char* first_name, PyObject* args, PyObject* kw) {
  const std::array<Param, 6> params{{{first_name, true},
                                     {"center_selection", true},
                                     {"box_unit", true},
                                     {"region_size", true},
                                     {"shift", false},
                                     {"length_scale", false}}};
  auto a = bind(qualname, params, args, kw);
  // The initialisers must follow the member order of VoxelArgs. A braced list is evaluated left to
  // right, so when several arguments are bad the error names the earliest one.
  VoxelArgs v{selection_arg(first_name, a[0]),
              selection_arg("center_selection", a[1]),
              tuple3_arg("box_unit", a[2]),
              tuple3_arg("region_size", a[3]),
              check_floats("shift", arg_opt("shift", a[4], to_f64_tuple3)),
              length_scale_opt(a[5])};
  check_box_unit(v.box_unit);
  // An infinite size is left to the grid ceiling, which names the grid it would make.
  for (double r : v.region_size)
    if (!(r > 0.0)) check_float("region_size", r, FloatRange::Positive);
  return v;
}

// The counting plans would take a negative voxel size; the volume maps refuse it at run time.
void check_box_unit_sign(const engine::Vec3d& u) {
  check_floats("box_unit", u, FloatRange::Positive);
}

template <class P>
void apply_placement(P& core, const VoxelArgs& v) {
  // Writes only what the caller gave. It is a template because the counting plans hold these two
  // fields directly, while the volume map keeps them in its nested core.
  if (v.shift) core.shift = *v.shift;
  if (v.length_scale) core.length_scale = *v.length_scale;
}

Ref grid_output(engine::PlanOutput&& out) {
  auto* g = std::get_if<engine::out::Grid>(&out);
  if (!g) unexpected_output();
  // The payload is filled by position, so the order mean, std, first, last, min, max must match
  // GridPayload. The arrays are moved, not copied, which matters for large grids and leaves the
  // plan output spent.
  GridPayload p{{g->dims[0], g->dims[1], g->dims[2]},
                std::move(g->mean),
                std::move(g->std),
                std::move(g->first),
                std::move(g->last),
                std::move(g->min),
                std::move(g->max)};
  return grid_to_dict(std::move(p));
}

constexpr const char* kVoxelSignature =
    "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)";

struct CountInVoxelClass : PlanClassBase<engine::CountInVoxelPlan> {
  static constexpr const char* name = "PyCountInVoxelPlan";
  static constexpr const char* signature = kVoxelSignature;
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      VoxelArgs v = voxel_args("PyCountInVoxelPlan.__new__()", "selection", args, kw);
      check_box_unit_sign(v.box_unit);
      // The factory takes no shift or length scale, so the placement has to be applied to the
      // finished plan, before it is moved into the Python object.
      auto plan =
          unwrap(engine::water_count_plan_new(v.selection, v.center, v.box_unit, v.region_size));
      apply_placement(plan, v);
      return new_plan<CountInVoxelClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<CountInVoxelClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return grid_output(std::move(out)); }
};

// Declared ahead of the template because its body refers to this array by name.
constexpr char kVolmapName[] = "PyVolmapPlan";

// One engine plan serves two Python classes: Name sets the class name and Word tells the engine
// which of the two quantities to produce.
template <const char* Name, const char* Word>
struct VolmapClassT : PlanClassBase<engine::VolmapPlan> {
  static constexpr const char* name = Name;
  static constexpr const char* signature = kVoxelSignature;
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static const std::string qual = std::string(Name) + ".__new__()";
      VoxelArgs v = voxel_args(qual.c_str(), "selection", args, kw);
      // This compares the addresses of the arrays, not their text, and is settled at compile time.
      // Only a class instantiated with kVolmapName itself gets the 0.1 minimum; a second array
      // with the same letters would not. The density class therefore accepts finer voxels at this
      // point.
      if constexpr (Name == kVolmapName) check_min_box_unit(v.box_unit);
      auto plan = unwrap(
          engine::volmap_plan_configure(v.selection, v.center, v.box_unit, v.region_size, Word));
      apply_placement(plan.core, v);
      return new_plan<VolmapClassT>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<VolmapClassT>(); }
  static Ref convert(engine::PlanOutput&& out) { return grid_output(std::move(out)); }
};
constexpr char kDensityName[] = "PyDensityPlan";
constexpr char kDensityWord[] = "density";
constexpr char kVolmapWord[] = "volmap";
using DensityClass = VolmapClassT<kDensityName, kDensityWord>;
using VolmapClass = VolmapClassT<kVolmapName, kVolmapWord>;

// Parses its own arguments instead of using voxel_args, because here the voxel and region sizes
// may be left out and a probe radius is added.
struct FreeVolumeClass : PlanClassBase<engine::FreeVolumePlan> {
  static constexpr const char* name = "PyFreeVolumePlan";
  static constexpr const char* signature =
      "(selection, center_selection, box_unit=None, region_size=None, probe_radius=None, "
      "shift=None, "
      "length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      static constexpr std::array<Param, 7> params{{{"selection", true},
                                                    {"center_selection", true},
                                                    {"box_unit", false},
                                                    {"region_size", false},
                                                    {"probe_radius", false},
                                                    {"shift", false},
                                                    {"length_scale", false}}};
      auto a = bind("PyFreeVolumePlan.__new__()", params, args, kw);
      core::Selection selection = selection_arg("selection", a[0]);
      core::Selection center = selection_arg("center_selection", a[1]);
      auto box_unit = arg_opt("box_unit", a[2], to_f64_tuple3);
      auto region = arg_opt("region_size", a[3], to_f64_tuple3);
      // Negative and NaN radii act as 0; an infinite one means nothing.
      auto probe = check_float("probe_radius", arg_opt("probe_radius", a[4], to_double),
                               FloatRange::NonNegative);
      auto shift = check_floats("shift", arg_opt("shift", a[5], to_f64_tuple3));
      // Unlike the other grid classes, this one also caps the length scale, at the engine's own
      // limit. An omitted scale skips the cap.
      auto scale = check_maximum("length_scale", length_scale_opt(a[6]), engine::kMaxGridLengthScale);
      if (box_unit) check_box_unit(*box_unit);
      if (box_unit) check_min_box_unit(*box_unit);
      // The run refuses the other sizes below or at 0 and the grid ceiling an infinite one.
      if (region)
        for (double r : *region)
          if (std::isnan(r)) check_float("region_size", r, FloatRange::Positive);
      // Voxel and region size are handed over as optionals, so the engine still sees which of them
      // were omitted.
      auto plan =
          engine::free_volume_plan_new(std::move(selection), std::move(center), box_unit, region);
      if (probe) plan.probe_radius = *probe;
      if (shift) {
        plan.shift = *shift;
        // The flag keeps an explicit shift of (0, 0, 0) distinct from no shift at all, which the
        // stored vector alone could not show.
        plan.shift_given = true;
      }
      if (scale) plan.length_scale = *scale;
      return new_plan<FreeVolumeClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<FreeVolumeClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return grid_output(std::move(out)); }
};

// Built by the same engine factory and the same checks as CountInVoxelClass. What differs is the
// Python name and the keyword of the first argument.
struct WaterCountClass : PlanClassBase<engine::WaterCountPlan> {
  static constexpr const char* name = "PyWaterCountPlan";
  static constexpr const char* signature =
      "(water_selection, center_selection, box_unit, region_size, shift=None, length_scale=None)";
  static constexpr bool with_frame_indices = true;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    return guard([&] {
      VoxelArgs v = voxel_args("PyWaterCountPlan.__new__()", "water_selection", args, kw);
      check_box_unit_sign(v.box_unit);
      auto plan =
          unwrap(engine::water_count_plan_new(v.selection, v.center, v.box_unit, v.region_size));
      apply_placement(plan, v);
      return new_plan<WaterCountClass>(type, std::move(plan));
    });
  }
  static newfunc constructor() { return &tp_new; }
  static PyMethodDef* methods() { return plan_methods<WaterCountClass>(); }
  static Ref convert(engine::PlanOutput&& out) { return grid_output(std::move(out)); }
};

}  // namespace

void register_voxel_count_plans(PyObject* m) {
  py_add_class<CountInVoxelClass>(m);
  py_add_class<DensityClass>(m);
  py_add_class<VolmapClass>(m);
}

void register_free_volume_plan(PyObject* m) { py_add_class<FreeVolumeClass>(m); }

// Adds the class by name and passes on the result of add_class_named, so the caller can tell how
// the lookup went.
bool add_water_count_class(PyObject* m, std::string_view name) {
  return add_class_named<WaterCountClass>(m, name);
}

}  // namespace sylo::py
