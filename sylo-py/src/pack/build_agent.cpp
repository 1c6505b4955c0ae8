// The polymer builder's tool functions: schemas, examples, the example
// bundle, validation and the build run.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/capabilities.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/build/run.hpp"
#include "kelm/build/validate.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace kb = kelm::build;

namespace {
// Goes by way of text: the value is written as compact JSON and parsed again into Python objects.
// release() gives up the Ref's hold, so the caller owns the one reference returned.
PyObject* document(const kelm::common::JsonValue& v) {
  return py_json_loads(kelm::common::json_write_compact(v)).release();
}
// Builds the pair that the inspect, validate and run functions return: code 0 with an empty object
// gives (0, {}). The O in the format takes a reference of its own and doc still drops its own at
// the end of the scope, so releasing doc here as well would leak the document.
PyObject* code_and_document(int code, const kelm::common::JsonValue& v) {
  Ref doc = py_json_loads(kelm::common::json_write_compact(v));
  return check(Py_BuildValue("(iO)", code, doc.get()));
}
}  // namespace

PyObject* build_agent_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("build_agent_schema()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // The schema arrives as JSON text already, so it is parsed directly instead of going through
    // document(). Its error is a plain message and becomes the RuntimeError's text unchanged.
    auto doc = kb::build_agent_schema_document(kind);
    if (!doc) throw_runtime_error(doc.error());
    return py_json_loads(*doc).release();
  });
}

PyObject* build_agent_example(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"mode", false}, {"bundle_path", false}}};
    auto a = bind("build_agent_example()", params, args, kwargs);
    const std::string mode = arg_or("mode", a[0], to_string, std::string("random_walk"));
    // The path is only handed to the request builder; this function neither opens it nor checks
    // that it exists.
    const std::string bundle =
        arg_or("bundle_path", a[1], to_path, std::string("source.bundle.json"));
    auto doc = kb::build_agent_example_request(mode, bundle);
    // This error is an object, not a string, hence to_string(). The throw also keeps *doc from
    // being read when it holds no value.
    if (!doc) throw_runtime_error(doc.error().to_string());
    return document(*doc);
  });
}

PyObject* build_agent_example_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    // Nothing is read from the result, but the call has to stay: it is the only place where args
    // and kwargs are looked at.
    bind("build_agent_example_bundle()", params, args, kwargs);
    return document(kb::build_agent_example_bundle_document());
  });
}

PyObject* build_agent_write_example_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"path", true}}};
    auto a = bind("build_agent_write_example_bundle()", params, args, kwargs);
    const std::string path = arg_req("path", a[0], to_path);
    auto doc = kb::build_agent_write_example_files(path);
    if (!doc) {
      // The order matters: refuse_uncreatable_output gets the first chance to raise an error about
      // the path, and if it returns, the plain RuntimeError follows. The other way round it would
      // never be reached.
      refuse_uncreatable_output(path, doc.error());
      throw_runtime_error(doc.error());
    }
    return document(*doc);
  });
}

PyObject* build_agent_capabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    bind("build_agent_capabilities()", params, args, kwargs);
    return document(kb::build_agent_capabilities_document());
  });
}

PyObject* build_agent_inspect_source(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"path", true}}};
    auto a = bind("build_agent_inspect_source()", params, args, kwargs);
    const std::string path = arg_req("path", a[0], to_path);
    // There is no branch on code: a report of any outcome goes back as a pair, so the caller has
    // to look at the code and not count on an exception.
    auto [code, report] = kb::build_agent_inspect_source_report(path);
    return code_and_document(code, report);
  });
}

PyObject* build_agent_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("build_agent_validate()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    // The request is handed over as raw text and not parsed here, so its JSON is the validator's
    // to judge.
    auto [code, report] = kb::build_validate_agent_request(text);
    return code_and_document(code, report);
  });
}

PyObject* build_agent_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"stream_ndjson", false}}};
    auto a = bind("build_agent_run()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    const bool stream = arg_or("stream_ndjson", a[1], to_bool, false);
    auto [code, envelope] = kb::build_run_agent_request(text, stream);
    return code_and_document(code, envelope);
  });
}

}  // namespace sylo::py
