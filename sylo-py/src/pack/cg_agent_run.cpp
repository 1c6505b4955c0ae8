// The CG parameterisation agent's run: request text in, (exit code, result
// or error envelope) out, progress events on standard error when asked.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/cg/agent/execute.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

PyObject* cg_agent_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"stream_ndjson", false}}};
    auto a = bind("cg_agent_run()", params, args, kwargs);
    const std::string text = arg_req("json", a[0], to_string);
    const bool stream = arg_or("stream_ndjson", a[1], to_bool, false);
    // Managed runners without an interpreter of their own use this one.
    std::string interpreter = "python3";
    if (PyObject* exe = PySys_GetObject("executable"); exe && PyUnicode_Check(exe))
      if (const char* utf8 = PyUnicode_AsUTF8(exe); utf8 && *utf8) interpreter = utf8;
    auto [code, document] = kelm::cg::cg_agent_run_request(text, stream, interpreter);
    Ref doc = py_json_loads(kelm::common::json_write_compact(document));
    return check(Py_BuildValue("(iO)", code, doc.get()));
  });
}

}  // namespace sylo::py
