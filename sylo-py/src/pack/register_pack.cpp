// Registration of the tool functions, in the order of __all__.
#include "binding/module.hpp"
#include "pack/peptide.hpp"
#include "registry.hpp"

namespace sylo::py {

namespace {

#define KWFN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f))

PyMethodDef g_tool_functions[] = {
    {"pep_build", KWFN(pep_build), METH_VARARGS | METH_KEYWORDS,
     "pep_build(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, preset=None, "
     "phi=None, psi=None, omega=None, detect_ss=False)\n--\n\n"},
    {"pep_mutate", KWFN(pep_mutate), METH_VARARGS | METH_KEYWORDS,
     "pep_mutate(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, format=None, "
     "oxt=False, preset=None, detect_ss=False)\n--\n\n"},
};

}  // namespace

void register_gist_pme_scaling(PyObject* module);

void py_register_pack(PyObject* module) {
  register_gist_pme_scaling(module);
  for (auto& f : g_tool_functions) py_module_add_function(module, &f);
}

}  // namespace sylo::py
