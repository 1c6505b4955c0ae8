# The package re-exports every name of the compiled core, in its order, and
# adds its own example files.
from . import _core as _core
from ._core import *
from ._core import __all__ as __all__
from ._core import _resolve_frame_indices as _resolve_frame_indices
from ._core import _restore as _restore
from ._core import _split_task as _split_task

__all__ += ["example_file"]

__version__: str


def example_file(name: str) -> str: ...
