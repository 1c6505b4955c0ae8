// Registration steps of the module, in the order of __all__.
#pragma once
#include "binding/common.hpp"

namespace sylo::py {

void py_register_io(PyObject* module);
void py_register_structure(PyObject* module);
void py_register_geometry(PyObject* module);
void register_transform_classes(PyObject* module);
void py_register_correlation(PyObject* module);
void py_register_analysis(PyObject* module);
void py_register_pack(PyObject* module);
void py_register_contract(PyObject* module);
void register_qm_cli(PyObject* module);

}  // namespace sylo::py
