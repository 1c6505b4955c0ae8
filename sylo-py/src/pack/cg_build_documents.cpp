// The membrane builder's document functions: schemas, example request and
// capability document.
#include <array>
#include <string>

#include "binding/args.hpp"
#include "binding/json_bridge.hpp"
#include "kelm/cg/contract/build_documents.hpp"
#include "pack/pack_tools.hpp"

namespace sylo::py {

namespace cg = kelm::cg;

PyObject* cg_build_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"kind", false}}};
    auto a = bind("cg_build_schema()", params, args, kwargs);
    const std::string kind = arg_or("kind", a[0], to_string, std::string("request"));
    // The kind is passed on as given, "request" when left out; which kinds exist is decided by the
    // library, and one it refuses comes back as the message raised on the next line.
    auto doc = cg::cg_build_schema_document(kind);
    if (!doc) throw_runtime_error(doc.error());
    return py_json_loads(*doc).release();
  });
}

PyObject* cg_build_example(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    // Takes no parameters, yet still binds, since args and kwargs are examined nowhere else in
    // this function.
    bind("cg_build_example()", params, args, kwargs);
    return py_json_value_to_object(cg::cg_build_example_request()).release();
  });
}

PyObject* cg_build_capabilities(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static constexpr std::array<Param, 0> params{};
    bind("cg_build_capabilities()", params, args, kwargs);
    // The Ref returned by the conversion is a temporary: without release() it would drop its
    // reference at the end of the statement, and the caller would get a pointer it does not own.
    return py_json_value_to_object(cg::cg_build_capabilities_document()).release();
  });
}

}  // namespace sylo::py
