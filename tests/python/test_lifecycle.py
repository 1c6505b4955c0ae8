"""Closing readers and writers, `with`, and iterating a trajectory."""
import os

import numpy as np
import pytest

import sylo_py as s
from conftest import decoder_children as children
from test_trajectory import READER_FIXTURES


def open_fixture(fixtures, opener, topology, path):
    system = s.PySystem.from_file(str(fixtures / topology))
    return system, getattr(s.PyTrajectory, opener)(str(fixtures / path), system)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def as_frame(chunk, i):
    out = {}
    for key, value in chunk.items():
        if key == "frames":
            out["frame"] = i
        elif value is None:
            out[key] = None
        elif key in ("time_ps", "step", "lambda_value"):
            out[key] = value[0].item()
        else:
            out[key] = value[0]
    return out


def same_frames(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            assert np.array_equal(a[key], b[key]), key
        else:
            assert a[key] == b[key], key


def test_indexing_a_trajectory_points_to_read_frames(fixtures):
    system = s.PySystem.from_file(str(fixtures / "engine" / "md.gro"))
    with s.open_trajectory_auto(str(fixtures / "engine" / "md.xtc"), system) as traj:
        for key, hint in ((3, "read_frames([3])"), (-1, "read_frames([-1])"), (slice(0, 2), "read_frames([i, ...])"),
                          ("a", "read_frames([i, ...])")):
            with pytest.raises(TypeError) as e:
                traj[key]
            assert str(e.value) == ("'PyTrajectory' object is not subscriptable: read frames by index with "
                                    f"{hint}, or iterate it (for frame in traj)")
        assert traj.read_frames([3])["frames"] == 1


@pytest.mark.parametrize("opener, topology, path, frames", READER_FIXTURES)
def test_iteration_gives_the_frames_of_a_chunked_read(fixtures, opener, topology, path, frames):
    _, traj = open_fixture(fixtures, opener, topology, path)
    chunked = []
    while (c := traj.read_chunk(max_frames=3)) is not None:
        chunked.append(c)
    coords = np.concatenate([c["coords"] for c in chunked])
    # Iteration starts again from the first frame wherever the reader stands.
    traj.reset()
    traj.read_chunk(max_frames=1)
    for _ in range(2):
        got = list(traj)
        assert len(got) == frames
        for i, frame in enumerate(got):
            assert frame["frame"] == i
            assert np.array_equal(frame["coords"], coords[i])
    # Frame for frame what read_chunk(max_frames=1) gives, without the frame axis.
    traj.reset()
    for i, frame in enumerate(traj):
        one = traj.read_frames([i], include_time=True)
        del one["source_indices"]
        same_frames(frame, as_frame(one, i))
    assert traj.read_chunk() is None
    chunks = list(traj.iter_chunks(2, include_time=False))
    assert [c["frames"] for c in chunks] == [min(2, frames - i) for i in range(0, frames, 2)]
    assert np.array_equal(np.concatenate([c["coords"] for c in chunks]), coords)
    assert all(c["time_ps"] is None for c in chunks)


def test_iteration_over_netcdf_written_here(fixtures, tmp_path):
    system = s.PySystem.from_file(str(fixtures / "engine/box.gro"))
    src = s.PyTrajectory.open_xtc(str(fixtures / "engine/md.xtc"), system)
    out = str(tmp_path / "md.nc")
    with s.PyTrajectoryWriter.open(out, "netcdf", system.n_atoms()) as w:
        for frame in src:
            w.write_frame(frame["coords"], box_lengths=frame["box"], time_ps=frame["time_ps"])
    traj = s.PyTrajectory.open_netcdf(out, system)
    whole = traj.read_chunk()
    got = [f["coords"] for f in traj]
    assert np.array_equal(np.stack(got), whole["coords"])


def test_iter_chunks_refusals(fixtures):
    _, traj = open_fixture(fixtures, *READER_FIXTURES[0][:3])
    with pytest.raises(ValueError, match=r"^n_frames must be >= 1 \(n_frames=0\)$"):
        traj.iter_chunks(0)
    with pytest.raises(TypeError, match="include_tim"):
        traj.iter_chunks(2, include_tim=True)
    with pytest.raises(TypeError):
        traj.iter_chunks(2, include_box="yes")


def test_each_iterator_keeps_its_own_place(fixtures):
    _, traj = open_fixture(fixtures, *READER_FIXTURES[0][:3])
    steps = [f["step"] for f in traj]
    assert len(steps) == 21 and repr(traj).endswith("at frame 21>")
    assert traj.read_chunk() is None
    outer = iter(traj)
    assert next(outer)["step"] == steps[0]
    assert [f["step"] for f in traj] == steps          # a second iterator reads every frame
    traj.reset()
    assert traj.read_chunk(max_frames=2)["step"].tolist() == steps[:2]
    assert [f["frame"] for f in outer] == list(range(1, 21))  # the first goes on where it was
    assert sum(1 for a in traj for b in traj) == 21 * 21


def test_len_is_the_count_the_trajectory_states(fixtures, tmp_path):
    system, xtc = open_fixture(fixtures, *READER_FIXTURES[0][:3])
    with pytest.raises(TypeError, match=r"^len\(\) of PyTrajectory '.*md\.xtc' is not known "
                       r"without reading the file: call count_frames\(\)$"):
        len(xtc)
    assert bool(xtc)
    # Once counted, len() and the representation give the count.
    assert xtc.count_frames() == 21 and len(xtc) == 21 and bool(xtc)
    assert repr(xtc) == f"<PyTrajectory xtc '{fixtures / 'engine/md.xtc'}' with {system.n_atoms():,} atoms, 21 frames, at frame 0>"
    out = str(tmp_path / "md.nc")
    with s.PyTrajectoryWriter.open(out, "netcdf", system.n_atoms()) as w:
        for f in xtc:
            w.write_frame(f["coords"], box_lengths=f["box"], time_ps=f["time_ps"])
    nc = s.PyTrajectory.open_netcdf(out, system)
    assert len(nc) == 21 and ", 21 frames," in repr(nc)
    empty = s.PyTrajectory.from_numpy(np.zeros((0, 3, 3), np.float32))
    assert len(empty) == 0 and bool(empty) and list(empty) == []


def test_len_is_known_once_any_call_has_read_to_the_end(fixtures):
    def read_all(how):
        system, xtc = open_fixture(fixtures, *READER_FIXTURES[0][:3])
        if how == "iteration":
            assert sum(1 for _ in xtc) == 21
        elif how == "read_chunk":
            while xtc.read_chunk(max_frames=8) is not None:
                pass
        elif how == "read_chunk_into":
            buf = np.empty((8, system.n_atoms(), 3), np.float32)
            while xtc.read_chunk_into(buf):
                pass
        elif how == "plan":
            s.PyRgPlan(system.select("all")).run(xtc, system)
        return xtc
    for how in ("iteration", "read_chunk", "read_chunk_into", "plan"):
        xtc = read_all(how)
        assert len(xtc) == 21 and ", 21 frames," in repr(xtc), how
    # A read that stops short of the end leaves it unknown.
    _, xtc = open_fixture(fixtures, *READER_FIXTURES[0][:3])
    xtc.read_chunk(max_frames=20)
    with pytest.raises(TypeError, match=r"call count_frames\(\)$"):
        len(xtc)


@pytest.mark.parametrize("opener, topology, path, frames", READER_FIXTURES)
def test_a_closed_reader_refuses_every_call_and_holds_no_file(fixtures, opener, topology, path, frames):
    system = s.PySystem.from_file(str(fixtures / topology))
    before = open_descriptors()
    file = str(fixtures / path)
    with getattr(s.PyTrajectory, opener)(file, system) as traj:
        traj.read_chunk(max_frames=1)
        made_before = iter(traj)
    assert open_descriptors() == before
    message = rf"^PyTrajectory '{file}' is closed$"
    for call in (traj.read_chunk, traj.reset, traj.n_atoms, traj.count_frames, lambda: iter(traj),
                 lambda: traj.iter_chunks(1), lambda: traj.read_frames([0]), traj.__enter__,
                 lambda: len(traj), lambda: bool(traj), lambda: next(made_before),
                 lambda: s.PyRgPlan(system.select("all")).run(traj, system)):
        with pytest.raises(ValueError, match=message):
            call()
    traj.close()  # again: nothing happens
    assert repr(traj).endswith(", closed>")


def test_paths_are_str_or_path_like(fixtures, tmp_path):
    """Every path argument takes os.PathLike as well as str; other types
    keep the str refusal."""
    import pathlib
    gro = fixtures / "engine/box.gro"
    system = s.PySystem.from_file(gro)
    assert system.n_atoms() == s.PySystem.from_file(str(gro)).n_atoms()
    out = tmp_path / "out.xtc"
    with s.PyTrajectoryWriter.open(out, "xtc", system.n_atoms()) as w:
        w.write_frame(system.positions0(), box_lengths=np.full(3, 30.0, np.float32), time_ps=0.0)
    assert s.resolve_trajectory_format(out) == "xtc"
    for opened in (s.open_trajectory_auto(out, system), s.PyTrajectory.open_xtc(out, system)):
        assert opened.count_frames() == 1
    with s.PyStructureWriter.open(gro, system.n_atoms()) as w:
        w.write_structure(tmp_path / "a.pdb", system.positions0())
    assert pathlib.Path(tmp_path / "a.pdb").is_file()
    for bad in (3, 3.5, ["x"]):
        with pytest.raises(TypeError, match=rf"^argument 'path': '{type(bad).__name__}' object cannot be converted to 'str'$"):
            s.PySystem.from_file(bad)


def test_version_is_the_package_metadata_s():
    import importlib.metadata
    import tomllib
    from pathlib import Path
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert s.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]
    try:
        assert s.__version__ == importlib.metadata.version("sylo_py")
    except importlib.metadata.PackageNotFoundError:  # the build folder on the path, not installed
        pass


def test_memory_frames_close_too():
    traj = s.PyTrajectory.from_numpy(np.zeros((2, 3, 3), np.float32))
    traj.close()
    with pytest.raises(ValueError, match=r"^PyTrajectory \(frames in memory\) is closed$"):
        traj.read_chunk()


def test_closing_a_writer_finishes_its_file(fixtures, tmp_path):
    system = s.PySystem.from_file(str(fixtures / "engine/box.gro"))
    n = system.n_atoms()
    coords = np.zeros((n, 3), np.float32)
    for fmt in ("xtc", "dcd", "trr", "netcdf", "tng", "gro", "h5md"):
        path = str(tmp_path / f"out.{fmt}")
        before = open_descriptors()
        with s.PyTrajectoryWriter.open(path, fmt, n) as w:
            w.write_frame(coords, box_lengths=np.full(3, 30.0, np.float32), time_ps=0.0)
            w.write_frame(coords + 1, box_lengths=np.full(3, 30.0, np.float32), time_ps=1.0)
            assert repr(w) == f"<PyTrajectoryWriter {fmt} '{path}' with {n:,} atoms, 2 frames written, open>"
        assert open_descriptors() == before, fmt
        assert repr(w) == f"<PyTrajectoryWriter {fmt} '{path}' with {n:,} atoms, 2 frames written, closed>"
        # The file is whole once closed, before the writer object goes.
        assert s.open_trajectory_auto(path, system).count_frames() == 2, fmt
        for call in (lambda: w.write_frame(coords), w.flush, w.__enter__):
            with pytest.raises(ValueError, match=rf"^PyTrajectoryWriter '{path}' is closed$"):
                call()
        w.close()
        del w


def test_a_writer_closed_inside_with_after_an_error_keeps_its_frames(fixtures, tmp_path):
    system = s.PySystem.from_file(str(fixtures / "engine/box.gro"))
    n = system.n_atoms()
    path = str(tmp_path / "kept.xtc")
    with pytest.raises(KeyError):
        with s.PyTrajectoryWriter.open(path, "xtc", n) as w:
            w.write_frame(np.zeros((n, 3), np.float32), time_ps=0.0)
            raise KeyError("stop")
    assert s.open_trajectory_auto(path, system).count_frames() == 1


def test_structure_writer_closes(fixtures, tmp_path):
    top = str(fixtures / "engine/box.gro")
    n = s.PySystem.from_file(top).n_atoms()
    with s.PyStructureWriter.open(top, n) as w:
        w.write_structure(str(tmp_path / "a.pdb"), np.zeros((n, 3), np.float32))
        assert repr(w) == f"<PyStructureWriter on '{top}' with {n:,} atoms, 1 structure written, open>"
    assert repr(w).endswith("1 structure written, closed>")
    with pytest.raises(ValueError, match=rf"^PyStructureWriter '{top}' is closed$"):
        w.write_structure(str(tmp_path / "b.pdb"), np.zeros((n, 3), np.float32))
    w.close()
    assert not (tmp_path / "b.pdb").exists()


def test_a_fifo_iterates_once(tmp_path):
    import subprocess
    import sys
    from test_reader_position import FEEDER, N_FRAMES, OPENERS, system, write
    sy = system()
    src = tmp_path / "src.gro"
    write(src, "gro", N_FRAMES)
    fifo = tmp_path / "pipe.gro"
    os.mkfifo(fifo)
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER, str(fifo), str(src)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert feeder.stdout.readline().strip() == "ready"
        t = getattr(s.PyTrajectory, OPENERS["gro"])(str(fifo), sy)
        feeder.stdin.write("go\n")
        feeder.stdin.flush()
        assert feeder.wait(timeout=30) == 0
    finally:
        if feeder.poll() is None:
            feeder.kill()
    assert [f["coords"][0, 0] for f in t] == list(range(N_FRAMES))
    with pytest.raises(RuntimeError, match="a FIFO cannot be rewound"):
        iter(t)


def test_closed_tng_readers_leave_their_decoders_to_the_bounded_pool(tmp_path):
    from test_trajectory_files import tng_or_skip
    tng_or_skip()
    n, path = 120, str(tmp_path / "packed.tng")
    rng = np.random.default_rng(3)
    with s.PyTrajectoryWriter.open(path, "tng", n) as w:  # positions TNG-compressed: read by a decoder child
        for f in range(4):
            w.write_frame((rng.random((n, 3)) * 30).astype(np.float32), box_lengths=np.full(3, 31, np.float32), step=f,
                          time_ps=float(f))
    system = s.PySystem.from_arrays({"name": ["A"] * n})
    kids, fds = children(), open_descriptors()
    readers = [s.PyTrajectory.open_tng(path, system) for _ in range(5)]
    for t in readers:
        assert t.read_chunk(max_frames=2)["frames"] == 2
    for t in readers:
        assert t.read_chunk()["frames"] == 2
    # The readers share the process's pool: at most four decoders, with their three pipes each.
    assert children() <= kids + 4 and open_descriptors() <= fds + 5 + 12
    for t in readers:
        t.close()
    assert children() <= kids + 4 and open_descriptors() <= fds + 12


# Text parameters of the stubs that name no file or folder; every other text
# parameter must be typed `_Path` and appear in PATH_CALLS.
TEXT_PARAMETERS = {
    "device", "pbc", "json", "group_by", "mode", "lag_mode", "kind", "format", "algorithm", "radii_mode",
    "axis", "metric", "expr", "topology_format", "corr_mode", "center", "dimension", "engine", "sequence",
    "three_letter", "preset", "method", "traj_format", "commands", "velocities", "statistic", "grid_mode",
    "leaflet", "average", "unit", "weight", "norm", "fit_component", "phi", "mutations", "name",
    "analysis_name", "field_type", "goal", "provided_fields", "argv",
}
# Mappings of columns and results, never a path.
OBJECT_PARAMETERS = {"atom_table", "result"}


def stub_parameters():
    """(qualified function, parameter, annotation) for every public parameter of the stubs."""
    import ast
    import pathlib
    stub = pathlib.Path(s.__file__).with_name("_core.pyi")
    rows = []

    def walk(body, owner):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, node.name + ".")
            elif isinstance(node, ast.FunctionDef) and (not node.name.startswith("_") or node.name == "__new__"):
                a = node.args
                for arg in a.posonlyargs + a.args + a.kwonlyargs:
                    if arg.arg not in ("self", "cls"):
                        rows.append((owner + node.name, arg.arg, ast.unparse(arg.annotation)))
    walk(ast.parse(stub.read_text()).body, "")
    return rows


def path_calls(tmp_path):
    """A call a path argument of each public name: `call(p)` passes p there."""
    gro = tmp_path / "box.gro"
    gro.write_text("t\n    2\n    1SOL     OW    1   0.100   0.100   0.100\n"
                   "    1SOL    HW1    2   0.200   0.100   0.100\n   3.00000   3.00000   3.00000\n")
    system = s.PySystem.from_file(str(gro))
    xtc = tmp_path / "t.xtc"
    with s.PyTrajectoryWriter.open(str(xtc), "xtc", 2) as w:
        w.write_frame(system.positions0(), box_lengths=np.full(3, 30.0, np.float32), time_ps=0.0)
    out = tmp_path / "out"
    missing = tmp_path / "missing.file"
    opened = {}

    def structure_writer(p):
        opened["w"] = s.PyStructureWriter.open(p, 2)
        opened["w"].close()

    calls = {
        ("PySystem.from_file", "path"): lambda p: s.PySystem.from_file(p).n_atoms(),
        ("PyTrajectoryWriter.open", "path"): lambda p: s.PyTrajectoryWriter.open(p, "xtc", 2).close(),
        ("open_trajectory_auto", "path"): lambda p: s.open_trajectory_auto(p, system).count_frames(),
        ("resolve_trajectory_format", "path"): s.resolve_trajectory_format,
        ("PyStructureWriter.open", "topology_path"): structure_writer,
        ("PyStructureWriter.write_structure", "path"): lambda p: s.PyStructureWriter.open(str(gro), 2)
            .write_structure(p, system.positions0()),
        ("PyFrameEditor.run", "topology_path"): lambda p: s.PyFrameEditor.run(p, str(xtc), str(out) + ".gro"),
        ("PyFrameEditor.run", "traj_path"): lambda p: s.PyFrameEditor.run(str(gro), p, str(out) + ".gro"),
        ("PyFrameEditor.run", "out_path"): lambda p: s.PyFrameEditor.run(str(gro), str(xtc), p),
        ("pack_from_inp", "path"): s.pack_from_inp,
        ("pack_config_from_inp", "path"): s.pack_config_from_inp,
        ("build_agent_example", "bundle_path"): lambda p: s.build_agent_example(bundle_path=p)["schema_version"],
        ("build_agent_write_example_bundle", "path"): lambda p: sorted(s.build_agent_write_example_bundle(p)),
        ("build_agent_inspect_source", "path"): lambda p: s.build_agent_inspect_source(p)[0],
        ("cg_forcefield_install", "dest"): lambda p: s.cg_forcefield_install(p, overwrite=True)["kind"],
        ("cg_simulate_status", "run_dir"): lambda p: s.cg_simulate_status(p)[0],
        ("pack_write_output", "path"): lambda p: s.pack_write_output({}, "pdb", p, 1.0, False, 0.0, False, False),
        ("pep_build", "json_path"): lambda p: s.pep_build(json_path=p),
        ("pep_build", "output"): lambda p: s.pep_build(sequence="AA", output=p, format="pdb"),
        ("pep_mutate", "input_path"): lambda p: s.pep_mutate(input_path=p, mutations=["A1G"]),
        ("pep_mutate", "output"): lambda p: s.pep_mutate(sequence="AA", mutations=["A1G"], output=p, format="pdb"),
        ("kelm_md_agent_render_plots", "out_dir"): lambda p: s.kelm_md_agent_render_plots("{}", out_dir=p),
        ("kelm_md_agent_lint_selection", "system_path"):
            lambda p: s.kelm_md_agent_lint_selection("all", system_path=p)["valid"],
    }
    for opener in [name for name in dir(s.PyTrajectory) if name.startswith("open_")]:
        calls[(f"PyTrajectory.{opener}", "path")] = lambda p, o=opener: getattr(s.PyTrajectory, o)(p, system).close()
    paths = {("PySystem.from_file", "path"): gro, ("open_trajectory_auto", "path"): xtc,
             ("resolve_trajectory_format", "path"): xtc, ("PyStructureWriter.open", "topology_path"): gro,
             ("PyStructureWriter.write_structure", "path"): tmp_path / "w.pdb",
             ("PyFrameEditor.run", "topology_path"): gro, ("PyFrameEditor.run", "traj_path"): xtc,
             ("PyFrameEditor.run", "out_path"): tmp_path / "edited.gro",
             ("PyTrajectoryWriter.open", "path"): tmp_path / "w.xtc",
             ("build_agent_write_example_bundle", "path"): tmp_path / "bundle.json",
             ("cg_forcefield_install", "dest"): tmp_path / "ff",
             ("pep_build", "output"): tmp_path / "pep.pdb", ("pep_mutate", "output"): tmp_path / "mut.pdb",
             ("kelm_md_agent_lint_selection", "system_path"): gro}
    return calls, paths, missing


def outcome(call, p):
    try:
        return ("ok", call(p))
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return (type(e).__name__, str(e))


def test_every_file_or_folder_argument_takes_a_path_like(tmp_path):
    """Each parameter of the stubs is a file or folder argument (typed
    `_Path`, taking os.PathLike and str alike) or marked as naming none."""
    import pathlib
    rows = stub_parameters()
    calls, paths, missing = path_calls(tmp_path)
    unmarked = [(f, p, a) for f, p, a in rows
                if ("str" in a or "object" in a or "_Path" in a)
                and "_Path" not in a and p not in TEXT_PARAMETERS | OBJECT_PARAMETERS]
    assert unmarked == []
    path_rows = {(f, p) for f, p, a in rows if "_Path" in a}
    assert path_rows == set(calls) and len(path_rows) == 37
    for key, call in calls.items():
        target = paths.get(key, missing)
        # A wrong type reaches the conversion and is named; a Path and its
        # str then give the same outcome, never a TypeError.
        kind, message = outcome(call, 3)
        assert (kind, message) == ("TypeError", f"argument '{key[1]}': 'int' object cannot be converted to 'str'"), key
        as_str = outcome(call, str(target))
        as_path = outcome(call, pathlib.Path(target))
        assert as_path[0] != "TypeError" and as_path == as_str, (key, as_path, as_str)
