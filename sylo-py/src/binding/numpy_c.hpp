// NumPy's C API for translation units other than the one that imports it.
#pragma once
#include "binding/common.hpp"
#define PY_ARRAY_UNIQUE_SYMBOL sylo_py_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>
