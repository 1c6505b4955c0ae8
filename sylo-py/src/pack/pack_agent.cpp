// The packing agent's contract documents: schemas, example requests and the
// capabilities document.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace ag = kelm::pack::agent;

PyObject* pack_agent_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("pack_agent_schema()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // The document is JSON text, parsed as it stands below. A failure is an error object, so its
    // text has to be asked for with to_string().
    auto doc = ag::pack_agent_schema_doc(kind);
    if (!doc) throw_runtime_error(doc.error().to_string());
    return py_json_loads(*doc).release();
  });
}

PyObject* pack_agent_example(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"mode", false}}};
    auto a = bind("pack_agent_example()", params, args, kwargs);
    const std::string mode = arg_or("mode", a[0], to_string, std::string("solute_solvate"));
    // An omitted mode gives the "solute_solvate" example. A mode the library refuses ends in a
    // RuntimeError, not in an empty document.
    auto doc = ag::pack_agent_example_doc(mode);
    if (!doc) throw_runtime_error(doc.error().to_string());
    // Unlike the schema, this result is a JSON value, so it is written as compact text first,
    // because py_json_loads takes text.
    return py_json_loads(kelm::common::json_write_compact(*doc)).release();
  });
}

PyObject* pack_agent_capabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    // Called for its look at args and kwargs alone; there are no parameters to read back.
    bind("pack_agent_capabilities()", params, args, kwargs);
    return py_json_loads(kelm::common::json_write_compact(ag::pack_agent_capabilities_doc()))
        .release();
  });
}

PyObject* pack_resolve_chemistry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("pack_resolve_chemistry()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    auto doc = ag::pack_resolve_chemistry_json(text);
    // A failed resolution raises, in contrast to pack_agent_validate, which returns its outcome as
    // a code beside the report. Callers need to handle the two differently.
    if (!doc) throw_runtime_error(doc.error().to_string());
    return py_json_loads(kelm::common::json_write_compact(*doc)).release();
  });
}

PyObject* pack_agent_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("pack_agent_validate()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    auto [code, report] = ag::pack_agent_validate_json(text);
    Ref doc = py_json_loads(kelm::common::json_write_compact(report));
    // Py_BuildValue is variadic, so the compiler converts nothing to fit the format: the i reads
    // an int, and the cast makes sure one is passed whatever type code has. The O adds its own
    // reference to doc, which the Ref then drops independently.
    return check(Py_BuildValue("(iO)", static_cast<int>(code), doc.get()));
  });
}

PyObject* pack_agent_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"stream_ndjson", false}}};
    auto a = bind("pack_agent_run()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    const bool stream = arg_or("stream_ndjson", a[1], to_bool, false);
    // The text goes to the run unparsed. Its code is not tested here, so a run that ends with an
    // error envelope still returns normally to Python, and the caller has to check the first item
    // of the pair.
    auto [code, envelope] = ag::pack_agent_run_json(text, stream);
    Ref doc = py_json_loads(kelm::common::json_write_compact(envelope));
    // The cast and the reference rules are those of pack_agent_validate; doc must stay a Ref until
    // the tuple has been built.
    return check(Py_BuildValue("(iO)", static_cast<int>(code), doc.get()));
  });
}

}  // namespace sylo::py
