"""`make demo` runs examples/demo.py: run here too, so that it cannot rot."""
import os
import subprocess
import sys

from conftest import ROOT


def test_demo_runs_every_step():
    env = dict(os.environ)
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    steps = [line.split()[0] for line in lines[1:]]
    assert steps == ["build", "pack", "write", "Rg", "RMSD", "DSSP", "g(r)"], out.stdout
    assert "frame 0 reads 0HHHHHHHHHH0" in out.stdout
