#pragma once
// Registration steps of the correlation family, called in module order.
#include "binding/common.hpp"

namespace sylo::py {

void register_msd_plan(PyObject* m);

}  // namespace sylo::py
