#pragma once
// Numeric post-processing functions, registered with the tool functions.
#include "binding/common.hpp"

namespace sylo::py {

// Exponential fit of an orientational correlation: (D, tau, slope, intercept, n_used).
PyObject* rotdif_fit(PyObject* module, PyObject* args, PyObject* kwargs);
// Element-wise data1 - data0, or the angle difference wrapped into [-180, 180).
PyObject* crank_delta(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace sylo::py
