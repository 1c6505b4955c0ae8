// Ring pucker class: amplitude per frame, or (amplitude, phase) arrays.
#include "plans/geometry_support.hpp"
#include "sylo/engine/plans/geometry/pucker.hpp"
#include "sylo/core/interner.hpp"

namespace sylo::py {

namespace {

// Connects a pucker engine to Python: build turns the constructor's arguments into a configured
// engine, and convert turns the engine's output into arrays. The kind of output decides the
// result's shape, not the return_phase flag: a series becomes one array, a matrix a pair of
// arrays.
struct PuckerClass : GeometryClass<PuckerClass, engine::PuckerPlan, true, false> {
  static constexpr const char* name = "PyPuckerPlan";
  static constexpr const char* signature = "(selection, metric=\"max_radius\", return_phase=False)";
  static constexpr std::array<Param, 3> params{
      {{"selection", true}, {"metric", false}, {"return_phase", false}}};
  static Engine build(const std::array<PyObject*, 3>& a) {
    Engine p;
    p.selection = selection_arg("selection", a[0]);
    const std::string metric =
        core::ascii_lower(arg_or("metric", a[1], to_string, std::string("max_radius")));
    // The name was lower-cased above, so "Amplitude" is accepted; an unknown name raises before
    // the plan exists.
    if (metric != "max_radius" && metric != "amplitude")
      throw_runtime_error("metric must be 'max_radius' or 'amplitude'");
    p.amplitude_metric = metric == "amplitude";
    p.return_phase = arg_or(
        "return_phase", a[2], [](PyObject* o) { return to_bool_as(o, "PyBool"); }, false);
    return p;
  }
  static ChunkSelection chunk_selection(const Engine&, std::string_view) { return {}; }
  static Ref convert(engine::PlanOutput&& out) {
    if (std::holds_alternative<engine::out::Series>(out)) return series_output(std::move(out));
    auto* m = std::get_if<engine::out::Matrix>(&out);
    // This check keeps the loop's indexing in bounds: 3 rows must come with exactly 6 values, and
    // the last read is index 5.
    if (!m || m->cols != 2 || m->data.size() != 2 * m->rows) unexpected_output();
    std::vector<float> amp, phase;
    amp.reserve(m->rows);
    phase.reserve(m->rows);
    for (std::size_t r = 0; r < m->rows; ++r) {
      amp.push_back(m->data[2 * r]);
      phase.push_back(m->data[2 * r + 1]);
    }
    Ref a = vec_to_array1(std::move(amp)), b = vec_to_array1(std::move(phase));
    // PyTuple_Pack takes its own references, so a and b can release theirs on return.
    return checked(PyTuple_Pack(2, a.get(), b.get()));
  }
};

}  // namespace

// PuckerClass has internal linkage, so other source files reach it through this function.
bool add_pucker_class(PyObject* m, std::string_view name) {
  return add_class_named<PuckerClass>(m, name);
}

}  // namespace sylo::py
