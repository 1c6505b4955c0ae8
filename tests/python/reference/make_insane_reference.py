"""Writes insane_bilayer.txt: what insane (PyPI) builds for a 120 x 120 Å
POPC bilayer at 60 Å² per lipid in a 100 Å box with Martini water and
0.15 mol/l NaCl: lipids per leaflet and molecules per name, with the insane
version.

Usage: pip install insane; python3 tests/python/reference/make_insane_reference.py
"""
import contextlib
import importlib.metadata
import io
import pathlib
import re
import tempfile

from insane.cli import main

HERE = pathlib.Path(__file__).resolve().parent

with tempfile.TemporaryDirectory() as tmp:
    top = pathlib.Path(tmp) / "insane.top"
    argv = ["insane", "-o", str(pathlib.Path(tmp) / "insane.gro"), "-p", str(top), "-x", "12", "-y", "12", "-z", "10",
            "-l", "POPC", "-sol", "W", "-salt", "0.15", "-a", "0.60"]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        assert main(argv) == 0
    rows = re.findall(r"^(\S+)\s+(\d+)\s*$", top.read_text().split("[ molecules ]")[1], re.M)

lines = [f"# insane {importlib.metadata.version('insane')}: 120 x 120 x 100 A, POPC at 60 A2, W, 0.15 M NaCl"]
lines += [f"{name} {n}" for name, n in rows]
(HERE / "insane_bilayer.txt").write_text("\n".join(lines) + "\n")
