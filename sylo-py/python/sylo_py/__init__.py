# The package over the compiled core (sylo_py._core): every public name is
# the core's, in the core's order. The split runner (sylo_py._split) is
# imported on the first split run or partial, so importing sylo_py imports
# no Dask. Classes name sylo_py._core as their __module__ (as the stubs do);
# pickles name sylo_py._restore, found here as before the package.
from . import _core
from ._core import *  # noqa: F401,F403
from ._core import _resolve_frame_indices, _restore, _split_task  # noqa: F401
from ._examples import example_file

# The core's names, then the package's own: the example files its docstrings read.
__all__ = [*_core.__all__, "example_file"]

__doc__ = _core.__doc__
