"""The README's Python examples, run in order in one namespace in an empty
directory, so the quick start cannot drift from the module."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def snippets():
    """(heading, code) for each fenced Python block, in document order."""
    heading, out = "", []
    for block in re.finditer(r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", README.read_text(), re.M | re.S):
        if block.group(1):
            heading = block.group(1)
        else:
            out.append((heading, block.group(2)))
    return out


def dask_present():
    try:
        import distributed  # noqa: F401  (the split runs' optional dependency)
    except ImportError:
        return False
    return True


def test_readme_examples_run(tmp_path, monkeypatch):
    blocks = snippets()
    with_dask = dask_present()
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    contract_checked = False
    for i, (heading, code) in enumerate(blocks):
        # Every example shows that it worked: it checks or prints a result.
        assert "assert " in code or "print(" in code, heading
        if heading == "### Beyond one machine" and not with_dask:
            continue  # the route needs dask, which the module does not
        try:
            exec(compile(code, f"README.md block {i + 1} ({heading})", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"README example {i + 1} under '{heading}' failed: {e!r}")
        if heading == "### The analysis contract":
            # The request gives r_max in nm, as the contract does; the plan ran to 10 Å.
            assert namespace["request"]["analyses"][0]["r_max"] == 1.0
            r = namespace["r"]
            assert r[-1] + (r[1] - r[0]) / 2 == pytest.approx(10.0)
            contract_checked = True
    assert contract_checked


def test_readme_split_route_runs_as_a_script(tmp_path):
    # The guarded block is skipped above (its __name__ is "readme"): run as the
    # file a user pastes it into, where a LocalCluster's workers import it again.
    if not dask_present():
        pytest.skip("the split route needs dask.distributed, which is not installed")
    import subprocess
    import sys

    import numpy as np
    import sylo_py

    script = [code for _, code in snippets() if 'if __name__ == "__main__":' in code]
    assert len(script) == 1
    sylo_py.pep_build(sequence="AAAAKAAAAKAA", preset="alpha", output=str(tmp_path / "pep.pdb"))
    system = sylo_py.PySystem.from_file(str(tmp_path / "pep.pdb"))
    rng = np.random.default_rng(0)
    with sylo_py.PyTrajectoryWriter.open(str(tmp_path / "pep.xtc"), "xtc", system.n_atoms()) as writer:
        for i in range(5):
            writer.write_frame((system.positions0() + rng.normal(0, 0.2, (system.n_atoms(), 3))).astype(np.float32),
                               box_lengths=np.array([50.0] * 3, np.float32), time_ps=2.0 * i)
    (tmp_path / "split_run.py").write_text(script[0])
    done = subprocess.run([sys.executable, "split_run.py"], cwd=tmp_path, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("split RMSD [0. ") and done.stdout.rstrip().endswith("Å; sums")
    assert "bootstrapping phase" not in done.stderr
