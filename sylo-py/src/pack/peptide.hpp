// The peptide tool functions pep_build and pep_mutate.
#pragma once
#include "binding/common.hpp"

namespace sylo::py {

PyObject* pep_build(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pep_mutate(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace sylo::py
