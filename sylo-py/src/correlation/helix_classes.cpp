// Helix, helix-orientation, bundle and nematic-order classes and the result
// dictionaries of the first three.
#include "binding/module.hpp"
#include "correlation/options.hpp"
#include "correlation/register.hpp"
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/analysis/bundle.hpp"
#include "sylo/engine/plans/analysis/helix.hpp"
#include "sylo/engine/plans/analysis/helix_orientation.hpp"
#include "sylo/engine/plans/analysis/nematic.hpp"

namespace sylo::py {

namespace {

// Exposes the helix, helix-orientation, bundle and nematic-order plans to Python. Each class
// supplies a parameter table, a build function that makes an engine plan from the argument slots,
// and a convert function for the finished result. The first three results become dictionaries:
// flat lists are checked against the frame and residue or axis counts and then moved into arrays,
// which leaves the engine's output spent. Nematic order gives a time series instead.
// add_helix_class at the end registers a class by its name.
bool pybool(PyObject* o) { return to_bool_as(o, "PyBool"); }

// The refusal comes first, so an object it rejects never reaches the conversion.
std::vector<std::uint32_t> u32_index_arg(PyObject* o) {
  refuse_str_list(o);
  return to_u32_vec(o);
}

// The flat list `v` as a float32 array of shape dims, or `message` when its
// length is not the product of dims.
struct Shaped {
  // Points at a vector owned by the result being converted. That result must outlive this struct,
  // and to_array empties the vector.
  std::vector<float>* v;
  std::vector<std::int64_t> dims;
};
// Only checks and records; no data moves until to_array. With dims {10, 5, 3} the list must hold
// 150 values, and any other length raises the given message as a runtime error.
Shaped shaped(std::vector<float>& v, std::initializer_list<std::uint64_t> dims,
              const char* message) {
  if (!shape_fits(v.size(), std::span(dims.begin(), dims.size()))) throw_runtime_error(message);
  // Engine counts are unsigned but array shapes are signed, so each dimension is converted here.
  return {&v, std::vector<std::int64_t>(dims.begin(), dims.end())};
}
// Handles two or three dimensions only. Any count other than two is read as three, so a shape with
// a single dimension must not be passed.
Ref to_array(Shaped s) {
  if (s.dims.size() == 2) return vec_to_array(std::move(*s.v), {s.dims[0], s.dims[1]});
  return vec_to_array(std::move(*s.v), {s.dims[0], s.dims[1], s.dims[2]});
}

// Only the mask and the residue RMSD are laid out by frame and residue, so only these two are
// checked against the counts. With 100 frames and 20 residues each must hold 2000 entries. The
// other lists become one-dimensional arrays of whatever length they have.
Ref helix_to_dict(engine::out::Helix&& h) {
  const std::uint64_t F = h.frames, N = h.residues;
  const std::uint64_t dims[2] = {F, N};
  if (!shape_fits(h.fragment_mask.size(), dims))
    throw_runtime_error("invalid helix fragment mask shape");
  if (!shape_fits(h.residue_rmsd.size(), dims))
    throw_runtime_error("invalid helix residue rmsd shape");
  // The array shapes below need signed numbers, while the checks above and the counts stored in
  // the dictionary use the unsigned ones.
  const auto f = static_cast<std::int64_t>(F), n = static_cast<std::int64_t>(N);
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "labels", string_list(h.labels));
  dict_set(d.get(), "time", vec_to_array1(std::move(h.time)));
  dict_set(d.get(), "fragment_start", vec_to_array1(std::move(h.fragment_start)));
  dict_set(d.get(), "fragment_end", vec_to_array1(std::move(h.fragment_end)));
  // The table holds pointers rather than vectors, so the loop can move each list out of h without
  // copying its data. The strings are the dictionary keys that Python code sees.
  const std::pair<const char*, std::vector<float>*> series[] = {{"radius", &h.radius},
                                                                {"twist", &h.twist},
                                                                {"rise", &h.rise},
                                                                {"length", &h.length},
                                                                {"dipole", &h.dipole},
                                                                {"rmsd", &h.rmsd},
                                                                {"ca_phi", &h.ca_phi},
                                                                {"phi", &h.phi},
                                                                {"psi", &h.psi},
                                                                {"hb3", &h.hb3},
                                                                {"hb4", &h.hb4},
                                                                {"hb5", &h.hb5},
                                                                {"ellipticity", &h.ellipticity}};
  // The binding is const, but what v points at is not, so the move really empties the vector in h.
  for (const auto& [key, v] : series) dict_set(d.get(), key, vec_to_array1(std::move(*v)));
  // The mask arrives as one byte for each frame and residue and leaves as a boolean array, hence
  // its own conversion function.
  dict_set(d.get(), "fragment_mask", bytes_to_bool_array(std::move(h.fragment_mask), {f, n}));
  dict_set(d.get(), "residue_rmsd", vec_to_array(std::move(h.residue_rmsd), {f, n}));
  dict_set(d.get(), "helicity_fraction", vec_to_array1(std::move(h.helicity_fraction)));
  dict_set(d.get(), "jca_ha", vec_to_array1(std::move(h.jca_ha)));
  dict_set(d.get(), "frames", make_uint(F));
  dict_set(d.get(), "residues", make_uint(N));
  dict_set(d.get(), "fit", make_bool(h.fit));
  dict_set(d.get(), "check_each_frame", make_bool(h.check_each_frame));
  dict_set(d.get(), "length_scale", make_float(h.length_scale));
  dict_set(d.get(), "used_box", make_bool(h.used_box));
  return d;
}

// Works in two passes: the first pairs each key with a checked shape, the second moves the data
// into arrays. A wrong length in any list therefore stops the conversion before anything has been
// moved.
Ref helix_orientation_to_dict(engine::out::HelixOrientation&& h) {
  const std::uint64_t F = h.frames, R = h.residues;
  // Every shape is checked before any Python object exists.
  std::vector<std::pair<const char*, Shaped>> arrays;
  // The flag marks lists that hold a three-component vector for each frame and residue. With 2
  // frames and 4 residues, axis must hold 24 floats and rise only 8. A wrong flag would make a
  // correct list fail its check.
  const std::tuple<const char*, std::vector<float>*, bool, const char*> rows[] = {
      {"axis", &h.axis, true, "invalid helixorient axis shape"},
      {"center", &h.center, true, "invalid helixorient center shape"},
      {"residue_vector", &h.residue_vector, true, "invalid helixorient residue vector shape"},
      {"normal", &h.normal, true, "invalid helixorient normal shape"},
      {"rise", &h.rise, false, "invalid helixorient rise shape"},
      {"radius", &h.radius, false, "invalid helixorient radius shape"},
      {"twist", &h.twist, false, "invalid helixorient twist shape"},
      {"bending", &h.bending, false, "invalid helixorient bending shape"},
      {"tilt", &h.tilt, false, "invalid helixorient tilt shape"},
      {"rotation", &h.rotation, false, "invalid helixorient rotation shape"},
      {"theta1", &h.theta1, false, "invalid helixorient theta1 shape"},
      {"theta2", &h.theta2, false, "invalid helixorient theta2 shape"},
      {"theta3", &h.theta3, false, "invalid helixorient theta3 shape"}};
  for (const auto& [key, v, vec, msg] : rows)
    arrays.emplace_back(key, vec ? shaped(*v, {F, R, 3}, msg) : shaped(*v, {F, R}, msg));
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "labels", string_list(h.labels));
  dict_set(d.get(), "time", vec_to_array1(std::move(h.time)));
  // The loop variable must not be const, since each Shaped is moved into to_array, which then
  // takes the data out of h.
  for (auto& [key, s] : arrays) dict_set(d.get(), key, to_array(std::move(s)));
  dict_set(d.get(), "frames", make_uint(F));
  dict_set(d.get(), "residues", make_uint(R));
  dict_set(d.get(), "use_sidechain", make_bool(h.use_sidechain));
  dict_set(d.get(), "incremental", make_bool(h.incremental));
  dict_set(d.get(), "used_box", make_bool(h.used_box));
  dict_set(d.get(), "length_scale", make_float(h.length_scale));
  return d;
}

// Follows the same two passes as the helix-orientation conversion, with axes in place of residues.
// The kink lists are treated apart because a result may come without them.
Ref bundle_to_dict(engine::out::Bundle&& b) {
  const std::uint64_t F = b.frames, N = b.axes;
  std::vector<std::pair<const char*, Shaped>> arrays;
  // There is one reference axis for each frame, not one for each bundle axis, so its shape is {F,
  // 3} and it cannot go in the table below.
  arrays.emplace_back("reference_axis",
                      shaped(b.reference_axis, {F, 3}, "invalid bundle reference-axis shape"));
  const std::tuple<const char*, std::vector<float>*, bool, const char*> rows[] = {
      {"top", &b.top, true, "invalid bundle top shape"},
      {"bottom", &b.bottom, true, "invalid bundle bottom shape"},
      {"mid", &b.mid, true, "invalid bundle mid shape"},
      {"direction", &b.direction, true, "invalid bundle direction shape"},
      {"length", &b.length, false, "invalid bundle length shape"},
      {"distance", &b.distance, false, "invalid bundle distance shape"},
      {"z_shift", &b.z_shift, false, "invalid bundle z-shift shape"},
      {"tilt", &b.tilt, false, "invalid bundle tilt shape"},
      {"radial_tilt", &b.radial_tilt, false, "invalid bundle radial-tilt shape"},
      {"lateral_tilt", &b.lateral_tilt, false, "invalid bundle lateral-tilt shape"}};
  for (const auto& [key, v, vec, msg] : rows)
    arrays.emplace_back(key, vec ? shaped(*v, {F, N, 3}, msg) : shaped(*v, {F, N}, msg));
  Ref d = checked(PyDict_New());
  dict_set(d.get(), "labels", string_list(b.labels));
  dict_set(d.get(), "time", vec_to_array1(std::move(b.time)));
  for (auto& [key, s] : arrays) dict_set(d.get(), key, to_array(std::move(s)));
  // These keys are paired by position with the kinks array below, so both must keep the same
  // order.
  const char* kink_keys[] = {"kink", "kink_angle", "kink_radial", "kink_lateral"};
  if (b.has_kink) {
    // The whole array is built, and so all four shapes are checked, before the first kink key is
    // set. The check is made only with has_kink set, so the lists are not examined otherwise.
    Shaped kinks[] = {shaped(b.kink, {F, N, 3}, "invalid bundle kink shape"),
                      shaped(b.kink_angle, {F, N}, "invalid bundle kink-angle shape"),
                      shaped(b.kink_radial, {F, N}, "invalid bundle kink-radial shape"),
                      shaped(b.kink_lateral, {F, N}, "invalid bundle kink-lateral shape")};
    for (int i = 0; i < 4; ++i) dict_set(d.get(), kink_keys[i], to_array(std::move(kinks[i])));
  } else {
    // The keys are present either way, so Python code can look them up without testing has_kink
    // first and finds None when there are no kinks.
    for (const char* key : kink_keys) dict_set(d.get(), key, Ref::borrow(Py_None));
  }
  dict_set(d.get(), "frames", make_uint(F));
  dict_set(d.get(), "axes", make_uint(N));
  dict_set(d.get(), "has_kink", make_bool(b.has_kink));
  dict_set(d.get(), "use_z_reference", make_bool(b.use_z_reference));
  dict_set(d.get(), "mass_weighted", make_bool(b.mass_weighted));
  dict_set(d.get(), "used_box", make_bool(b.used_box));
  dict_set(d.get(), "length_scale", make_float(b.length_scale));
  return d;
}

// Out has to be named by the caller, while the type of the converter is deduced. The held value is
// passed on as an rvalue, so the converter may take its vectors instead of copying them.
template <class Out, class Convert>
Ref convert_as(engine::PlanOutput&& out, Convert&& convert) {
  auto* o = std::get_if<Out>(&out);
  // The pointer is null when the plan produced another kind of result, and the next line relies on
  // this call not returning.
  if (!o) unexpected_output();
  return convert(std::move(*o));
}

// Chunks sized by the atoms the plan will read.
ChunkSelection count_hint(std::size_t atoms) {
  ChunkSelection s;
  // With no atoms the count stays as ChunkSelection's own default and is not set to zero.
  if (atoms) s.count = atoms;
  return s;
}

// Passes itself to its base as a template argument, so the base can reach the static members
// defined here by their names.
struct HelixClass : GeometryClass<HelixClass, engine::HelixPlan, true, false> {
  using EngineT = engine::HelixPlan;
  static constexpr const char* name = "PyHelixPlan";
  static constexpr const char* signature =
      "(selection, fit=True, check_each_frame=False, residue_start=None, residue_end=None, "
      "length_scale=None)";
  // The index of an entry here is the index of its value in build's array, and the array length in
  // build must match this one.
  static constexpr std::array<Param, 6> params{{{"selection", true},
                                                {"fit", false},
                                                {"check_each_frame", false},
                                                {"residue_start", false},
                                                {"residue_end", false},
                                                {"length_scale", false}}};
  static EngineT build(const std::array<PyObject*, 6>& a) {
    EngineT p;
    p.selection = residues_arg(name, "selection", a[0]);
    p.fit = arg_or("fit", a[1], pybool, true);
    p.check_each_frame = arg_or("check_each_frame", a[2], pybool, false);
    // Both bounds stay empty when None is given, which keeps "no limit given" apart from any real
    // number. They are signed, so negative residue numbers can be passed.
    p.residue_start = arg_opt("residue_start", a[3], to_i32);
    p.residue_end = arg_opt("residue_end", a[4], to_i32);
    p.length_scale = arg_opt("length_scale", a[5], to_double).value_or(1.0);
    return p;
  }
  static Ref convert(engine::PlanOutput&& out) {
    // Inside the lambda o is a named variable and so an lvalue, even though it was passed as an
    // rvalue; without the second move it would not bind to the converter's parameter.
    return convert_as<engine::out::Helix>(std::move(out),
                                          [](auto&& o) { return helix_to_dict(std::move(o)); });
  }
};

struct HelixOrientationClass
    : GeometryClass<HelixOrientationClass, engine::HelixOrientationPlan, true, false> {
  using EngineT = engine::HelixOrientationPlan;
  static constexpr const char* name = "PyHelixOrientationPlan";
  static constexpr const char* signature =
      "(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)";
  static constexpr std::array<Param, 4> params{{{"ca_selection", true},
                                                {"sidechain_selection", false},
                                                {"incremental", false},
                                                {"length_scale", false}}};
  static EngineT build(const std::array<PyObject*, 4>& a) {
    EngineT p;
    p.ca_selection = selection_arg("ca_selection", a[0]);
    // The engine's configure function is called only when side chains were given. With None the
    // plan keeps the state it was constructed with.
    if (auto sc = opt_selection_arg("sidechain_selection", a[1]))
      engine::helix_orientation_plan_configure(p, std::move(sc));
    p.incremental = arg_or("incremental", a[2], pybool, false);
    p.length_scale = arg_opt("length_scale", a[3], to_double).value_or(1.0);
    return p;
  }
  // Adds the sizes of both selections, for example 20 CA atoms and 20 side-chain atoms give 40. An
  // atom found in both is counted twice, so this is an upper bound on the distinct atoms. The
  // second size is read only if that selection is present.
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    return count_hint(p.ca_selection.size() +
                      (p.sidechain_selection ? p.sidechain_selection->size() : 0));
  }
  static Ref convert(engine::PlanOutput&& out) {
    return convert_as<engine::out::HelixOrientation>(
        std::move(out), [](auto&& o) { return helix_orientation_to_dict(std::move(o)); });
  }
};

struct BundleClass : GeometryClass<BundleClass, engine::BundlePlan, true, false> {
  using EngineT = engine::BundlePlan;
  static constexpr const char* name = "PyBundlePlan";
  static constexpr const char* signature =
      "(top_selection, bottom_selection, n_axes, kink_selection=None, use_z_reference=False, "
      "mass_weighted=True, "
      "length_scale=None)";
  static constexpr std::array<Param, 7> params{{{"top_selection", true},
                                                {"bottom_selection", true},
                                                {"n_axes", true},
                                                {"kink_selection", false},
                                                {"use_z_reference", false},
                                                {"mass_weighted", false},
                                                {"length_scale", false}}};
  static EngineT build(const std::array<PyObject*, 7>& a) {
    EngineT p;
    p.top_selection = selection_arg("top_selection", a[0]);
    p.bottom_selection = selection_arg("bottom_selection", a[1]);
    // This argument is required, so there is no default and arg_or is not used; with_arg ties the
    // conversion to the argument's name.
    p.n_axes = with_arg("n_axes", [&] { return to_u64(a[2]); });
    // As with side chains above, the engine is told about the kink selection only when there is
    // one.
    if (auto k = opt_selection_arg("kink_selection", a[3]))
      engine::bundle_plan_configure(p, std::move(k));
    p.use_z_reference = arg_or("use_z_reference", a[4], pybool, false);
    p.mass_weighted = arg_or("mass_weighted", a[5], pybool, true);
    p.length_scale = arg_opt("length_scale", a[6], to_double).value_or(1.0);
    return p;
  }
  // Counts top, bottom and, when given, kink atoms. Sizes of 50, 50 and 30 give a hint of 130,
  // with atoms shared between selections counted more than once.
  static ChunkSelection chunk_selection(const EngineT& p, std::string_view) {
    return count_hint(p.top_selection.size() + p.bottom_selection.size() +
                      (p.kink_selection ? p.kink_selection->size() : 0));
  }
  static Ref convert(engine::PlanOutput&& out) {
    return convert_as<engine::out::Bundle>(std::move(out),
                                           [](auto&& o) { return bundle_to_dict(std::move(o)); });
  }
};

// Takes lists of atom indices where the other classes in the group take selections, and its result
// is a plain time series that needs no dictionary of its own.
struct NematicOrderClass : GeometryClass<NematicOrderClass, engine::NematicOrderPlan, true, false> {
  using EngineT = engine::NematicOrderPlan;
  static constexpr const char* name = "PyNematicOrderPlan";
  static constexpr const char* signature =
      "(tail_indices, head_indices, reference_axis=None, pbc=False, length_scale=None)";
  static constexpr std::array<Param, 5> params{{{"tail_indices", true},
                                                {"head_indices", true},
                                                {"reference_axis", false},
                                                {"pbc", false},
                                                {"length_scale", false}}};
  static EngineT build(const std::array<PyObject*, 5>& a) {
    EngineT p;
    // Wrapping the conversion in with_arg keeps the two lists apart in error reports, since both
    // go through the same converter.
    p.tail_indices = with_arg("tail_indices", [&] { return u32_index_arg(a[0]); });
    p.head_indices = with_arg("head_indices", [&] { return u32_index_arg(a[1]); });
    // The inner call yields an empty optional when no axis is given, and check_floats passes the
    // optional through. The axis is set on the plan only if one came out; otherwise the plan stays
    // as constructed.
    if (auto axis = check_floats("reference_axis",
                                 arg_opt("reference_axis", a[2], to_f64_tuple3_exact)))
      engine::nematic_order_plan_configure(p, *axis);
    p.pbc = arg_or("pbc", a[3], pybool, false);
    p.length_scale = arg_opt("length_scale", a[4], to_double).value_or(1.0);
    return p;
  }
  static Ref convert(engine::PlanOutput&& out) { return timeseries_output(std::move(out)); }
};

}  // namespace

// A class can be found by name only if it is in this template list, so a new class in this group
// has to be added here as well. The caller gets the answer of add_class_named unchanged.
bool add_helix_class(PyObject* m, std::string_view name) {
  return add_class_named<HelixClass, HelixOrientationClass, BundleClass, NematicOrderClass>(m,
                                                                                            name);
}

}  // namespace sylo::py
