#pragma once
// The GIST PME scaling tool function, registered with the tool functions.
#include "binding/common.hpp"

namespace sylo::py {

PyObject* gist_apply_pme_scaling(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace sylo::py
