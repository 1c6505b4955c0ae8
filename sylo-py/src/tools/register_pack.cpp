// Registration of the tool and numeric functions, in the order of __all__.
#include "registry.hpp"

namespace sylo::py {

void register_gist_pme_scaling(PyObject* module);

void py_register_pack(PyObject* module) {
  register_gist_pme_scaling(module);
}

}  // namespace sylo::py
