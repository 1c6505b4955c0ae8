// Registration of the structure writer and the frame editor.
#include "binding/module.hpp"
#include "io/writers.hpp"
#include "registry.hpp"

namespace sylo::py {

void py_register_structure(PyObject* m) {
  py_add_class<PyStructureWriterClass>(m);
  py_add_class<PyFrameEditorClass>(m);
}

}  // namespace sylo::py
