# The package over the compiled core (sylo_py._core): every public name is
# the core's, in the core's order. The split runner (sylo_py._split) is
# imported on the first split run or partial, so importing sylo_py imports
# no Dask, and the example files' makers (sylo_py._examples) on the first
# example_file call, so it imports neither numpy.random nor tempfile.
# Classes name sylo_py._core as their __module__ (as the stubs do); pickles
# name sylo_py._restore, found here as before the package.
from . import _core
from ._core import *  # noqa: F401,F403
from ._core import _resolve_frame_indices, _restore, _split_task  # noqa: F401
from ._version import __version__  # noqa: F401 (made by the build: the package metadata's version)

# The core's names, then the package's own: the example files its docstrings read.
__all__ = [*_core.__all__, "example_file"]

__doc__ = _core.__doc__


def example_file(name: str) -> str:
    """Path of a small example file the package makes itself.

    The docstrings' examples read these files, so that each runs with the
    installed package alone. A set of files is made on the first call that
    asks for one of them, from fixed seeds, into a private temporary folder
    that is removed when the interpreter exits; later calls return the same
    path. Treat the files as read-only.

    Parameters
    ----------
    name : str
        One of the files below.

        ``"water.gro"``, ``"water.xtc"``, ``"water.trr"``
            216 rigid three-site waters (``SOL``: ``OW``, ``HW1``, ``HW2``) in
            a cubic box of about 18.65 Å that breathes by 0.4 %; 21 frames,
            0 to 20 ps, steps 0 to 10000. The oxygens move as hard spheres
            that come no closer than about 2.7 Å (Monte Carlo steps between
            frames: a fluid, not water's dynamics) and the molecules turn a
            little each frame. The TRR also holds velocities (Å/ps, from the
            positions) and random forces.
        ``"peptide.pdb"``, ``"peptide.xtc"``
            The twenty standard residues, ``ACDEFGHIKLMNPQRSTVWY``, built as
            an alpha helix without hydrogens (167 atoms); 21 frames with
            0.25 Å of jitter a coordinate (frame 0 the built structure) in a
            40 Å cubic box.
        ``"solvated.pdb"``, ``"solvated.xtc"``
            That peptide packed in TIP3P water (``HOH``: ``OW``, ``HW1``,
            ``HW2``) with 8 Å of padding, and 21 jittered frames as above.

    Returns
    -------
    str
        The file's path.

    Raises
    ------
    ValueError
        If ``name`` is not one of the files above.

    Examples
    --------
    >>> system = sylo_py.PySystem.from_file(sylo_py.example_file("water.gro"))
    >>> system.n_atoms()
    648
    >>> traj = sylo_py.open_trajectory_auto(sylo_py.example_file("water.xtc"), system)
    >>> traj.count_frames()
    21
    """
    from . import _examples
    return _examples.make(name)
