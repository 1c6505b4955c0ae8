"""Systems tleap builds, and tleap building a system from our PDB of one:
the check that AMBER's own builder reads what we write."""
import subprocess

import sylo_py as s
from conftest import need_programs

LEAPRC = "source leaprc.protein.ff14SB\nsource leaprc.water.tip3p\n"


def tleap_system(d, commands, name):
    """The unit `commands` leave in `m`, saved by tleap as name.prmtop and
    name.rst7 in d, read with its positions."""
    need_programs("tleap")
    (d / f"{name}.in").write_text(f"{LEAPRC}{commands}saveamberparm m {name}.prmtop {name}.rst7\nquit\n")
    done = subprocess.run(["tleap", "-f", f"{name}.in"], cwd=d, capture_output=True, text=True, timeout=300)
    assert "Errors = 0" in done.stdout, done.stdout[-2000:]
    top = s.PySystem.from_file(str(d / f"{name}.prmtop"))
    rst = s.open_trajectory_auto(str(d / f"{name}.rst7"), top).read_frames([0])
    return s.PySystem.from_arrays(top.atom_table(), rst["coords"][0])


def tleap_builds(d, pdb):
    """The system tleap's loadpdb and saveamberparm make of the PDB named `pdb` in d."""
    (d / "back.in").write_text(f"{LEAPRC}m = loadpdb {pdb}\nsaveamberparm m back.prmtop back.rst7\nquit\n")
    done = subprocess.run(["tleap", "-f", "back.in"], cwd=d, capture_output=True, text=True, timeout=300)
    assert "Errors = 0" in done.stdout, (pdb, done.stdout[-3000:])
    return s.PySystem.from_file(str(d / "back.prmtop"))
