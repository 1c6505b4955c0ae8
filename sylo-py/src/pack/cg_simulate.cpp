// The CG simulation planner and the Martini 3 force-field functions.
#include <array>
#include <optional>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/simulate/simulate.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace cg = kelm::cg;

namespace {

// (exit code, document) as Python receives it.
Ref simulate_answer_document(const cg::SimulateAnswer& a) {
  // The Refs keep both parts alive until the tuple has taken its own references, and clean up if
  // the second conversion throws.
  Ref code = make_int(a.first);
  Ref doc = py_json_value_to_object(a.second);
  return checked(PyTuple_Pack(2, code.get(), doc.get()));
}

// Turns a library result into its value or a RuntimeError carrying its message. The result is
// taken by value, so a temporary can be passed straight in, and the returned value does not refer
// back to it.
template <typename T>
T value_or_raise(std::expected<T, std::string> r) {
  // This has to come first: reading *r when r holds an error is undefined behaviour.
  if (!r) throw_runtime_error(r.error());
  // *r is only a part of the parameter, so without std::move the value would be copied out.
  return std::move(*r);
}

}  // namespace

PyObject* cg_forcefield_inspect(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("cg_forcefield_inspect()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("martini3"));
    return py_json_value_to_object(value_or_raise(cg::forcefield_inspect(kind))).release();
  });
}

PyObject* cg_forcefield_install(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 3> params{
        {{"dest", true}, {"kind", false}, {"overwrite", false}}};
    auto a = bind("cg_forcefield_install()", params, args, kwargs);
    const std::string dest = arg_req("dest", a[0], to_path);
    const std::string kind = arg_or("kind", a[1], to_string, std::string("martini3"));
    const bool overwrite = arg_or("overwrite", a[2], to_bool, false);
    // Python's order is dest, kind, overwrite, but the library takes kind before dest. Both are
    // strings, so swapping them would still compile.
    auto manifest = cg::forcefield_install(kind, dest, overwrite);
    // Gives the folder check the first chance to raise its own error about dest. If it returns,
    // manifest still holds the error, and value_or_raise below raises it as a plain RuntimeError.
    if (!manifest) refuse_uncreatable_folder(dest, manifest.error());
    return py_json_value_to_object(value_or_raise(std::move(manifest))).release();
  });
}

PyObject* cg_simulate_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("cg_simulate_schema()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // Schemas come as JSON text and are parsed, while the example and the capabilities come as
    // JSON values and are converted; the two calls are not interchangeable.
    return py_json_loads(value_or_raise(cg::cg_simulate_schema_document(kind))).release();
  });
}

PyObject* cg_simulate_example(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"engine", false}}};
    auto a = bind("cg_simulate_example()", params, args, kwargs);
    // Here a missing engine means "gromacs", unlike in cg_simulate_plan, which passes its absence
    // on.
    const std::string engine = arg_or("engine", a[0], to_string, std::string("gromacs"));
    return py_json_value_to_object(value_or_raise(cg::cg_simulate_example_request(engine)))
        .release();
  });
}

PyObject* cg_simulate_capabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    bind("cg_simulate_capabilities()", params, args, kwargs);
    return py_json_value_to_object(cg::cg_simulate_capabilities_document()).release();
  });
}

PyObject* cg_simulate_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("cg_simulate_validate()", params, args, kwargs);
    // The validator's verdict lies in the returned code and document, not in an exception raised
    // here.
    return simulate_answer_document(cg::cg_simulate_validate_document(to_string(a[0]))).release();
  });
}

PyObject* cg_simulate_plan(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"engine", false}}};
    auto a = bind("cg_simulate_plan()", params, args, kwargs);
    const std::string text = to_string(a[0]);
    // Kept optional instead of given a default, so the planner can tell an engine left out from
    // one named by the caller.
    const auto engine = arg_opt("engine", a[1], to_string);
    return simulate_answer_document(cg::cg_simulate_plan_document(text, engine)).release();
  });
}

PyObject* cg_simulate_status(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"run_dir", true}}};
    auto a = bind("cg_simulate_status()", params, args, kwargs);
    // run_dir is converted with to_path, as the other path arguments are, and not with to_string.
    // The status comes back in the same pair as validation and planning.
    return simulate_answer_document(cg::cg_simulate_status_document(arg_req("run_dir", a[0], to_path))).release();
  });
}

}  // namespace sylo::py
