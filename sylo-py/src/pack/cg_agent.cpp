// The CG parameterisation agent's describing and validating functions.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/cg/agent/documents.hpp"
#include "kelm/cg/agent/utilities.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace cg = kelm::cg;

PyObject* cg_agent_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("cg_agent_schema()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // With kind left out this asks for the "request" schema. The result is either JSON text or a
    // message, and the message is raised before the text is touched.
    auto text = cg::cg_agent_schema_document(kind);
    if (!text) throw_runtime_error(text.error());
    return py_json_loads(*text).release();
  });
}

PyObject* cg_agent_example(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    bind("cg_agent_example()", params, args, kwargs);
    // The example is a JSON value, not text, so it is converted directly, without being written
    // out and parsed again.
    return py_json_value_to_object(cg::cg_agent_example_request()).release();
  });
}

PyObject* cg_agent_capabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    bind("cg_agent_capabilities()", params, args, kwargs);
    return py_json_value_to_object(cg::cg_agent_capabilities_document()).release();
  });
}

PyObject* cg_agent_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("cg_agent_validate()", params, args, kwargs);
    // The parameter table marks json as required, which is why a[0] is converted here with no
    // default to fall back on.
    const auto [code, report] = cg::cg_agent_validate_document(to_string(a[0]));
    // Both parts are held in Refs, so if converting the report throws, the code's object is still
    // dropped.
    Ref code_object = make_int(code);
    Ref document = py_json_value_to_object(report);
    // PyTuple_Pack takes its own references to both parts, and the two Refs let go of theirs on
    // return. The new tuple passes through checked() before release() hands it to the caller.
    return checked(PyTuple_Pack(2, code_object.get(), document.get())).release();
  });
}

}  // namespace sylo::py
