#pragma once
// Runs split over Dask workers: the entry behind run(backend="dask"), which
// hands the run to the package's runner (sylo_py/_split.py), the task a
// worker runs, and the module's hidden functions that pickling, the workers
// and the runner call (`_restore`, `_split_task`, `_resolve_frame_indices`).

#include "binding/common.hpp"

namespace sylo::py {

struct PlanSurfaceInfo;

// run(..., backend="dask", client=..., n_blocks=...) of a plan; `kw` holds
// the run's other keywords.
Ref split_run_on_dask(const PlanSurfaceInfo& info, PyObject* self, PyObject* args, PyObject* kw,
                      PyObject* client, PyObject* n_blocks);

// Calls the runner's function `name` with the items of `args` (a tuple):
// what a partial carries to name its plan and share (`partial_marks`,
// `check_partials`).
Ref call_runner(const char* name, PyObject* args);

// The module's `_restore`, which a pickled system, selection or plan names.
Ref restore_function();

// Adds `release_memory` (the last name of __all__), then `_restore`,
// `_split_task` and `_resolve_frame_indices` outside __all__.
void register_split_functions(PyObject* module);

}  // namespace sylo::py
