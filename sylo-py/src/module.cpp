#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef sylo_module_def = {PyModuleDef_HEAD_INIT, "sylo_py", nullptr, -1, nullptr};

PyMODINIT_FUNC PyInit_sylo_py(void) { return PyModule_Create(&sylo_module_def); }
