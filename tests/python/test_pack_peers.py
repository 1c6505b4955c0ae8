"""The same Packmol inputs packed by us and by Packmol (PyPI and Debian
builds), both outputs held to one verifier."""
import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sysconfig

import numpy as np
import pytest

import sylo_py as s
from conftest import SANITIZED
from pack_verify import verify


def packmols():
    """Both Packmol builds: the PyPI wheel's and Debian's."""
    # The script the wheel installed, wherever its installation put scripts
    # (a venv that sees the system's packages has no copy in its own bin).
    scripts = [f for f in importlib.metadata.distribution("packmol").files or []
               if f.name == "packmol" and f.parent.name == "bin"]
    pypi = (importlib.metadata.distribution("packmol").locate_file(scripts[0]).resolve() if scripts
            else pathlib.Path(sysconfig.get_path("scripts")) / "packmol")
    return {"pypi": str(pypi), "debian": "/usr/bin/packmol"}


def templates(fixtures, where):
    """One water of the engine box (nm -> Å) and the two one-atom ions."""
    rows = (fixtures / "engine" / "box.gro").read_text().splitlines()[2:5]
    lines = []
    for i, l in enumerate(rows):
        name = l[10:15].strip()
        x, y, z = (float(l[k:k + 8]) * 10 for k in (20, 28, 36))
        lines.append(f"ATOM  {i + 1:5d} {name:<4s} SOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          "
                     f"{name[0]:>2s}")
    (where / "water.pdb").write_text("\n".join(lines) + "\nEND\n")
    for name, el in (("na", "NA"), ("cl", "CL")):
        (where / f"{name}.pdb").write_text(
            f"HETATM    1 {el:<4s} {el:>3s} A   1    {0.0:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00          {el:>2s}\nEND\n")


def block(path, number, *constraints):
    return f"structure {path}\n  number {number}\n" + "".join(f"  {c}\n" for c in constraints) + "end structure\n"


def cases(fixtures):
    adk = fixtures / "peer" / "adk_open.pdb"
    head = "tolerance 2.0\nfiletype pdb\noutput OUTPUT\n"
    return {
        "water_1000": head + "seed 11\n" + block("water.pdb", 1000, "inside box 0. 0. 0. 31. 31. 31."),
        "water_10000": head + "seed 12\n" + block("water.pdb", 10000, "inside box 0. 0. 0. 67. 67. 67."),
        "solute": head + "seed 13\n"
        + block(adk, 1, "fixed 0. 0. 0. 0. 0. 0.", "center")
        + block("water.pdb", 1500, "inside box -30. -30. -30. 30. 30. 30.")
        + block("na.pdb", 10, "inside box -30. -30. -30. 30. 30. 30.")
        + block("cl.pdb", 10, "inside box -30. -30. -30. 30. 30. 30."),
        "shell": head + "seed 14\n"
        + block("water.pdb", 300, "inside sphere 0. 0. 0. 16.", "outside sphere 0. 0. 0. 8.")
        + block("cl.pdb", 20, "inside sphere 0. 0. 0. 7."),
        "pbc": head + "seed 15\npbc 0. 0. 0. 30. 30. 30.\n"
        + block("water.pdb", 800, "inside box 0. 0. 0. 30. 30. 30.")
        + block("na.pdb", 10, "inside box 0. 0. 0. 30. 30. 30."),
        "box": head + "seed 16\n"
        + block("water.pdb", 600, "inside box 0. 0. 0. 40. 40. 12.")
        + block("na.pdb", 15, "inside box 0. 0. 0. 40. 40. 4.")
        + block("cl.pdb", 15, "inside box 0. 0. 8. 40. 40. 12."),
    }


def run_ours(inp, out):
    """Packs and writes; the path written (mmCIF past PDB's limits)."""
    return s.pack_write_output(s.pack_from_inp(str(inp)), "pdb", str(out), 1.0, False, 0.0, False, False)["path"]


def run_packmol(exe, inp, cwd):
    with open(inp) as stdin:
        done = subprocess.run([exe], stdin=stdin, cwd=cwd, capture_output=True, text=True, timeout=600)
    assert "Success!" in done.stdout, done.stdout[-2000:]


@pytest.mark.parametrize("case", ["water_1000", "water_10000", "solute", "shell", "pbc", "box"])
def test_ours_and_packmol_both_pass_the_verifier(fixtures, tmp_path, case):
    if case == "water_10000" and SANITIZED:
        pytest.skip("the 10,000-water case runs in the release build")
    templates(fixtures, tmp_path)
    text = cases(fixtures)[case]
    outputs = {}
    for who in ["ours", *packmols()]:
        if who == "debian" and "pbc" in text:
            continue  # Debian's 20.14 predates the pbc keyword
        out = tmp_path / f"{who}.pdb"
        inp = tmp_path / f"{who}.inp"
        inp.write_text(text.replace("OUTPUT", str(out)))
        if who == "ours":
            cwd = os.getcwd()
            os.chdir(tmp_path)
            try:
                out = run_ours(inp, out)
            finally:
                os.chdir(cwd)
        else:
            run_packmol(packmols()[who], inp, tmp_path)
        found = verify(inp, out)
        assert found["ok"], (who, found)
        outputs[who] = found
    # The fixed solute sits where Packmol puts it.
    if case == "solute":
        ours = next(iter(outputs["ours"]["fixed"].values()))
        for who in ("pypi", "debian"):
            theirs = next(iter(outputs[who]["fixed"].values()))
            assert np.abs(ours - theirs).max() < 1e-3 + 5e-4, who


def test_packmol_builds_are_the_ones_compared():
    for who, exe in packmols().items():
        assert shutil.which(exe), f"{who} Packmol missing: make test installs both"
