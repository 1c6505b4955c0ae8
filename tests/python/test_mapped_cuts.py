"""Large NetCDF and DCD files are read through a mapping of their pages. A
file another process cuts while an object reads it is read as it now is, or
the read is refused naming the change; the process never takes a SIGBUS.
The parts that touch a cut mapping run in a child process, so that a
SIGBUS fails the test rather than ending pytest."""
import os
import subprocess
import sys
import textwrap

import pytest

# The mapped readers, and the cut a fresh object reads the half file with.
FORMATS = {"netcdf": "nc", "dcd": "dcd"}

CHILD = textwrap.dedent("""
    import os, sys, time, warnings
    import numpy as np
    import sylo_py as s

    fmt, path, mode = sys.argv[1:4]
    n, frames = 100_000, 8  # 1.2 MB a frame: mapped
    rng = np.random.default_rng(1)
    ref = rng.uniform(-50, 50, (frames, n, 3)).astype(np.float32)
    w = s.PyTrajectoryWriter.open(path, fmt, n)
    for f in range(frames):
        w.write_frame(ref[f], box_lengths=np.array([100.0, 100.0, 100.0], np.float32))
    del w
    data = open(path, "rb").read()
    system = s.PySystem.from_arrays({"name": ["C"] * n})
    CHANGED = "the file changed while it was read: "

    def same(got, frames_read):
        assert np.allclose(got["coords"], ref[frames_read], atol=1e-3)

    if mode == "half":
        t = s.open_trajectory_auto(path, system)
        same(t.read_chunk(max_frames=1), [0])
        os.truncate(path, len(data) // 2)
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            got = [t.read_chunk(max_frames=1) for _ in range(frames)]
        whole = [g for g in got if g is not None]
        # The frames the half file holds, then the end, told as a cut.
        assert 1 <= len(whole) < frames - 1 and all(g is None for g in got[len(whole):]), len(whole)
        same({"coords": np.concatenate([g["coords"] for g in whole])}, list(range(1, 1 + len(whole))))
        assert any(f"{path}: frame {1 + len(whole)} is cut" in str(m.message) for m in told), told
        for call in (lambda: t.read_frames([frames - 1]), t.count_frames):
            try:
                call()
            except RuntimeError as e:
                assert path in str(e), e
        t.close()
    else:
        # Cut and written back by another process while frames are read:
        # every read gives the file's frames or a refusal naming the file.
        import multiprocessing as mp
        def cutter():
            fd = os.open(path, os.O_WRONLY)
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                os.ftruncate(fd, len(data) // 3)
                os.pwrite(fd, data[len(data) // 3:], len(data) // 3)
            os.close(fd)
        p = mp.get_context("fork").Process(target=cutter)
        p.start()
        warnings.simplefilter("ignore")
        t = s.open_trajectory_auto(path, system)
        reads = refused = 0
        while p.is_alive():
            try:
                got = t.read_frames(list(range(frames)))
                # The frames the file holds at that moment, as a fresh object reads them.
                assert list(got["source_indices"]) == list(range(len(got["source_indices"])))
                same(got, list(got["source_indices"]))
                reads += 1
            except RuntimeError as e:
                assert path in str(e), e
                refused += 1
                t.close()
                t = s.open_trajectory_auto(path, system)
        p.join()
        t.close()
        print(reads, refused)
    # The file whole again: a fresh object reads every frame.
    open(path, "wb").write(data)
    same(s.open_trajectory_auto(path, system).read_chunk(), list(range(frames)))
    print("done")
""")


def run_child(fmt, path, mode):
    r = subprocess.run([sys.executable, "-c", CHILD, fmt, str(path), mode], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0 and r.stdout.endswith("done\n"), (r.returncode, r.stdout, r.stderr[-3000:])
    return r.stdout


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_a_mapped_file_cut_to_half_under_an_object_reads_as_it_now_is(tmp_path, fmt):
    run_child(fmt, tmp_path / f"t.{FORMATS[fmt]}", "half")


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_a_mapped_file_cut_while_its_frames_are_read_never_brings_the_process_down(tmp_path, fmt):
    run_child(fmt, tmp_path / f"t.{FORMATS[fmt]}", "race")
