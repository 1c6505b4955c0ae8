// The CG membrane build's run and validation functions.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/cg/contract/build_run.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace cg = kelm::cg;

namespace {

// Shared by validation and the run, so both answer Python with the same (code, document) tuple.
// The tuple holds its own references, so code and doc may go out of scope here.
Ref build_answer(const std::pair<int, kelm::common::JsonValue>& a) {
  Ref code = make_int(a.first);
  Ref doc = py_json_value_to_object(a.second);
  return checked(PyTuple_Pack(2, code.get(), doc.get()));
}

}  // namespace

PyObject* cg_build_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"json", true}}};
    auto a = bind("cg_build_validate()", params, args, kwargs);
    return build_answer(cg::cg_build_validate_document(to_string(a[0]))).release();
  });
}

PyObject* cg_build_run(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 2> params{{{"json", true}, {"stream_ndjson", false}}};
    auto a = bind("cg_build_run()", params, args, kwargs);
    const std::string text = to_string(a[0]);
    const bool stream = arg_or("stream_ndjson", a[1], to_bool, false);
    // The answer is returned whatever its code is. Streaming is off unless asked for, and the pair
    // has the same shape either way.
    return build_answer(cg::cg_build_run_document(text, stream)).release();
  });
}

}  // namespace sylo::py
