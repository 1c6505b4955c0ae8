// Per-frame measures of one selection: reciprocal-distance descriptors,
// projections onto given eigenvectors, and velocities.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/drid.hpp"
#include "sylo/engine/plans/geometry/velocity.hpp"
#include "sylo/engine/plans/matrix/matrix.hpp"

namespace sylo::py {

namespace {

struct DridClass : GeometryClass<DridClass, engine::DridPlan, true, true> {
  static constexpr const char* name = "PyDridPlan";
  static constexpr const char* signature = "(selection, exclude_bonds=True)";
  static constexpr std::array<Param, 2> params{{{"selection", true}, {"exclude_bonds", false}}};
  static Engine build(const std::array<PyObject*, 2>& a) {
    auto selection = selection_arg("selection", a[0]);
    // Leaving the argument out means True, which must stay in step with the default shown in the
    // signature text, as nothing ties the two together.
    const bool exclude = arg_or("exclude_bonds", a[1], to_bool, true);
    return engine::drid_plan_new(std::move(selection), exclude);
  }
  // Asks only for the atoms of the selection, whatever the text argument says.
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return selected_chunk(p.selection);
  }
};

// Unlike the other classes here, this one defines no chunk_selection of its own, so the choice is
// left to the base.
struct ProjectionClass : GeometryClass<ProjectionClass, engine::ProjectionPlan, true, true> {
  static constexpr const char* name = "PyProjectionPlan";
  static constexpr const char* signature =
      "(selection, eigenvectors, n_components, n_features, mean=None, mass_weighted=False)";
  static constexpr std::array<Param, 6> params{{{"selection", true},
                                                {"eigenvectors", true},
                                                {"n_components", true},
                                                {"n_features", true},
                                                {"mean", false},
                                                {"mass_weighted", false}}};
  static Engine build(const std::array<PyObject*, 6>& a) {
    auto selection = selection_arg("selection", a[0]);
    // Flat lists of floats: a str is refused, a 2-D array is not flattened.
    auto eigenvectors = arg_req("eigenvectors", a[1], to_f64_vec);
    // The flat eigenvector list carries no shape, so both counts are required and travel with it
    // to the factory; build does not compare them with the list length itself.
    const std::uint64_t n_components = arg_req("n_components", a[2], to_u64);
    const std::uint64_t n_features = arg_req("n_features", a[3], to_u64);
    // A missing mean is passed on as an empty optional, which keeps it distinct from a mean made
    // of zeros.
    auto mean = arg_opt("mean", a[4], to_f64_vec);
    const bool mass_weighted = arg_or("mass_weighted", a[5], to_bool, false);
    // The factory result has to go through unwrap to yield the plan, where the other factories in
    // this source return it directly. The two lists and the selection are moved, so they must not
    // be used afterwards.
    return unwrap(engine::projection_plan_new(std::move(selection), std::move(eigenvectors),
                                              n_components, n_features, std::move(mean),
                                              mass_weighted));
  }
};

struct GetVelocityClass : GeometryClass<GetVelocityClass, engine::GetVelocityPlan, true, true> {
  static constexpr const char* name = "PyGetVelocityPlan";
  static constexpr const char* signature = "(selection)";
  static constexpr std::array<Param, 1> params{{{"selection", true}}};
  static Engine build(const std::array<PyObject*, 1>& a) {
    return engine::get_velocity_plan_new(selection_arg("selection", a[0]));
  }
  // Narrows the chunk to the selected atoms, in contrast to SetVelocityClass below, which returns
  // an empty ChunkSelection.
  static ChunkSelection chunk_selection(const Engine& p, std::string_view) {
    return selected_chunk(p.selection);
  }
};

// All three arguments have positions fixed by params, and only the selection is required. The
// defaults 298.0 and 10 appear both in the signature text and in build and have to be changed
// together.
struct SetVelocityClass : GeometryClass<SetVelocityClass, engine::SetVelocityPlan, true, true> {
  static constexpr const char* name = "PySetVelocityPlan";
  static constexpr const char* signature = "(selection, temperature=298.0, seed=10)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"temperature", false}, {"seed", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    auto selection = selection_arg("selection", a[0]);
    // A temperature that is not positive (NaN included) gives zero velocities.
    const double temperature =
        *refuse_infinity("temperature", arg_or("temperature", a[1], to_double, 298.0));
    // Leaving the seed out gives the plan the fixed value 10, not a fresh one, so two calls
    // without a seed pass the same number.
    const std::uint64_t seed = arg_or("seed", a[2], to_u64, std::uint64_t{10});
    return engine::set_velocity_plan_new(std::move(selection), temperature, seed);
  }
  // Whole frames are read.
  static ChunkSelection chunk_selection(const Engine&, std::string_view) { return {}; }
};

}  // namespace

// Each class above is named in this list; the order of the list has no bearing on the argument
// tables.
bool add_frame_measure_class(PyObject* m, std::string_view name) {
  return add_class_named<DridClass, ProjectionClass, GetVelocityClass, SetVelocityClass>(m, name);
}

}  // namespace sylo::py
