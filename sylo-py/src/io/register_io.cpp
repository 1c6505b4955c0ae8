// Registration of the trajectory, system and structure names.
#include "binding/module.hpp"
#include "io/classes.hpp"
#include "io/openers.hpp"
#include "io/writers.hpp"
#include "registry.hpp"

namespace sylo::py {

void py_register_io(PyObject* m) {
  py_add_class<PySystemClass>(m);
  py_add_class<PySelectionClass>(m);
  py_add_class<PyTrajectoryClass>(m);
  py_add_class<PyTrajectoryWriterClass>(m);
  register_trajectory_functions(m);
}

}  // namespace sylo::py
