// qm_cli(argv): the kelm-qm command line on an argument vector.
#include <array>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "kelm/qm/cli.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

PyObject* qm_cli(PyObject*, PyObject* args, PyObject* kw) {
  return guard([&] {
    static constexpr std::array<Param, 1> params{{{"argv", true}}};
    auto a = bind("qm_cli()", params, args, kw);
    std::vector<std::string> argv = arg_req("argv", a[0], to_string_vec);
    // Our output goes straight to fds 1 and 2: whatever Python buffered must
    // come out first.
    for (const char* name : {"stdout", "stderr"}) {
      PyObject* stream = PySys_GetObject(name);  // borrowed
      if (stream && stream != Py_None) {
        Ref r(PyObject_CallMethod(stream, "flush", nullptr));
        if (!r) PyErr_Clear();
      }
    }
    auto status = kelm::qm::qm_cli_main(argv);
    if (!status) throw_runtime_error(status.error());
    return make_int(*status);
  });
}

PyMethodDef g_functions[] = {
    {"qm_cli", KWFN(qm_cli), METH_VARARGS | METH_KEYWORDS, "qm_cli(argv)\n--\n\n"},
};

}  // namespace

void register_qm_cli(PyObject* module) {
  for (auto& f : g_functions) py_module_add_function(module, &f);
}

}  // namespace sylo::py
