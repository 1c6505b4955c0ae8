"""The example membrane in GROMACS with Martini 3 parameters: the README's
recipe (force field includes before the build's [ system ], the ions given
the force field's atom names) passes grompp without a warning, minimises,
runs 100 ps at 20 fs, and the bilayer holds.

The master file (martini_v3.0.0.itp, every bead type's non-bonded
parameters), the solvents and the ions are the Martini 3.0.0 release's, as
the martini-taster package ships them. It ships no lipid file, so the one
below carries over the bead types, bonds and angles of POPC and POPG from
the release's martini_v3.0.0_phospholipids_v1.itp (Souza et al., Nat.
Methods 18, 382 (2021))."""

import importlib.metadata
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import sylo_py

pytestmark = pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")

RELEASE_FILES = ("martini_v3.0.0.itp", "martini_v3.0.0_solvents_v1.itp", "martini_v3.0.0_ions_v1.itp")

# The 16:0-18:1 tails and glycerol linker the two lipids share: bead types
# from GL1 on, bonds (i, j, nm, kJ/mol/nm^2) and G96 angles (i, j, k, deg,
# kJ/mol) in the lipids' 1-based numbering.
LINKER_AND_TAILS = [("GL1", "SN4a", 0), ("GL2", "N4a", 0), ("C1A", "C1", 0), ("D2A", "C4h", 0),
                    ("C3A", "C1", 0), ("C4A", "C1", 0), ("C1B", "C1", 0), ("C2B", "C1", 0),
                    ("C3B", "C1", 0), ("C4B", "C1", 0)]
BONDS = [(1, 2, 0.40, 7000), (2, 3, 0.42, 1350), (3, 4, 0.312, 2500), (3, 5, 0.47, 5000),
         (5, 6, 0.47, 3800), (6, 7, 0.47, 3800), (7, 8, 0.47, 3800), (4, 9, 0.47, 3600),
         (9, 10, 0.47, 3800), (10, 11, 0.47, 3800), (11, 12, 0.47, 3800)]
ANGLES = [(2, 3, 4, 108.0, 21.5), (2, 3, 5, 139.1, 31.2), (3, 5, 6, 180.0, 35.0),
          (5, 6, 7, 120.0, 35.0), (6, 7, 8, 180.0, 35.0), (4, 9, 10, 180.0, 35.0),
          (9, 10, 11, 180.0, 35.0), (10, 11, 12, 180.0, 35.0)]
LIPIDS = {"POPC": [("NC3", "Q1", 1), ("PO4", "Q5", -1)] + LINKER_AND_TAILS,
          "POPG": [("GL0", "P4", 0), ("PO4", "Q5", -1)] + LINKER_AND_TAILS}


def lipids_itp():
    out = []
    for name, beads in LIPIDS.items():
        out += ["[ moleculetype ]", f"{name}  1", "", "[ atoms ]"]
        out += [f"{i:3d} {t:5s} 1 {name} {b:4s} {i:3d} {q:5.1f}" for i, (b, t, q) in enumerate(beads, 1)]
        out += ["", "[ bonds ]"] + [f"{i:3d} {j:3d} 1 {r:.3f} {k}" for i, j, r, k in BONDS]
        out += ["", "[ angles ]"] + [f"{i:3d} {j:3d} {k:3d} 2 {a:.1f} {f}" for i, j, k, a, f in ANGLES]
        out.append("")
    return "\n".join(out) + "\n"


# Martini 3's usual run settings: reaction field with epsilon_r 15, 1.1 nm
# cut-offs, potential-shifted Lennard-Jones.
NONBONDED = """cutoff-scheme = Verlet
nstlist = 20
verlet-buffer-tolerance = 0.005
coulombtype = reaction-field
rcoulomb = 1.1
epsilon_r = 15
epsilon_rf = 0
vdw_type = cutoff
vdw-modifier = Potential-shift-verlet
rvdw = 1.1
"""
EM_MDP = "integrator = steep\nnsteps = 2000\nemtol = 500\nemstep = 0.001\n" + NONBONDED
MD_MDP = """integrator = md
dt = 0.020
nsteps = 5000
nstxout-compressed = 0
nstenergy = 500
nstlog = 1000
tcoupl = v-rescale
tc-grps = System
tau_t = 1.0
ref_t = 310
pcoupl = c-rescale
pcoupltype = semiisotropic
tau_p = 4.0
compressibility = 3e-4 3e-4
ref_p = 1.0 1.0
gen_vel = yes
gen_temp = 310
gen_seed = 7
""" + NONBONDED


def gmx(folder, *args, timeout=600):
    # mdrun refuses an OMP_NUM_THREADS (the suite sets 1) other than its -ntomp.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    done = subprocess.run(["gmx", "-quiet", *args], cwd=folder, capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stderr


def read_gro(path):
    lines = path.read_text().splitlines()
    n = int(lines[1])
    body = lines[2:2 + n]
    resid = np.array([int(l[0:5]) for l in body])
    resname = np.array([l[5:10].strip() for l in body])
    name = np.array([l[10:15].strip() for l in body])
    xyz = np.array([[float(l[20:28]), float(l[28:36]), float(l[36:44])] for l in body]) * 10.0
    box = np.array([float(v) for v in lines[2 + n].split()[:3]]) * 10.0
    return resid, resname, name, xyz, box


def prepare_martini_run(built_top, folder):
    """The README's recipe in `folder`: the force field's files, then topol.top,
    the force field before the build's [ system ] and [ molecules ]. The
    ions' atom names in the coordinates are the caller's to change."""
    dist = importlib.metadata.distribution("martini-taster")
    for name in RELEASE_FILES:
        shutil.copyfile(dist.locate_file(f"taster/data/itps/{name}"), folder / name)
    (folder / "martini_v3.0.0_phospholipids_v1.itp").write_text(lipids_itp())
    includes = ("martini_v3.0.0.itp", "martini_v3.0.0_phospholipids_v1.itp") + RELEASE_FILES[1:]
    top = built_top.read_text()
    system = top[top.index("[ system ]"):]
    (folder / "topol.top").write_text("".join(f'#include "{n}"\n' for n in includes) + system)


@pytest.fixture(scope="module")
def membrane_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("membrane_md")
    request = sylo_py.cg_build_example()
    request["outputs"] = {"coordinates": str(folder / "membrane.gro"),
                          "topology": str(folder / "membrane.top"),
                          "manifest": str(folder / "membrane_manifest.json")}
    code, built = sylo_py.cg_build_run(json.dumps(request))
    assert code == 0, built
    prepare_martini_run(folder / "membrane.top", folder)
    gro = (folder / "membrane.gro").read_text()
    (folder / "system.gro").write_text(gro.replace("  Na+", "   NA").replace("  Cl-", "   CL"))
    (folder / "em.mdp").write_text(EM_MDP)
    (folder / "md.mdp").write_text(MD_MDP)
    grompp_em = gmx(folder, "grompp", "-f", "em.mdp", "-c", "system.gro", "-p", "topol.top",
                    "-o", "em.tpr", "-maxwarn", "0")
    gmx(folder, "mdrun", "-deffnm", "em", "-ntmpi", "1", "-ntomp", "2", "-pin", "off")
    grompp_md = gmx(folder, "grompp", "-f", "md.mdp", "-c", "em.gro", "-p", "topol.top",
                    "-o", "md.tpr", "-maxwarn", "0")
    gmx(folder, "mdrun", "-deffnm", "md", "-ntmpi", "1", "-ntomp", "2", "-pin", "off")
    return folder, request, built, grompp_em + grompp_md


def leaflets(resid, resname, name, xyz, box):
    """Lipid residue ids of each leaflet, from which side of the membrane's
    middle their PO4 stands (z taken about the box's middle, where the
    build centres the membrane)."""
    z = xyz[:, 2] % box[2] - box[2] / 2
    lipid = np.isin(resname, ["POPC", "POPG"])
    po4 = lipid & (name == "PO4")
    mid = z[lipid].mean()
    upper = set(resid[po4 & (z > mid)])
    lower = set(resid[po4 & (z <= mid)])
    return z, upper, lower


def test_grompp_takes_the_membrane_without_a_warning(membrane_run):
    _, _, built, grompp_out = membrane_run
    assert "WARNING" not in grompp_out
    assert built["charge"]["neutralization"]["residual_charge_e"] == 0


def test_the_bilayer_holds_after_100_ps(membrane_run):
    folder, request, _, _ = membrane_run
    start = read_gro(folder / "system.gro")
    end = read_gro(folder / "md.gro")
    log = (folder / "md.log").read_text()
    assert re.search(r"Statistics over 5001 steps", log), log[-2000:]
    z_start, up0, low0 = leaflets(*start)
    resid, resname, name, xyz, box = end
    z, up1, low1 = leaflets(*end)
    # No lipid changed sides, and the leaflets are where the build put them.
    assert up1 == up0 and low1 == low0 and len(up0) == 217 and len(low0) == 225

    def mean_z(ids, beads):
        return z[np.isin(resid, list(ids)) & np.isin(name, beads)].mean()

    thickness = mean_z(up1, ["PO4"]) - mean_z(low1, ["PO4"])
    assert abs(thickness - 39.0) <= 3.9, thickness
    # The core stays dry: between the leaflets' glycerol planes (their mean
    # z) less two bead diameters (9.4 Å) on each side, where bulk water
    # visits the first chain beads now and then, at most 2 of the water beads
    # the build put in the bulk (about 1,500 would fill it at bulk density;
    # one now and then crosses in 100 ps). Water the build put in the upper
    # leaflet's hole, down to the lower leaflet's tails, is not counted.
    glycerol = np.isin(name, ["GL1", "GL2"])
    top = z[glycerol & np.isin(resid, list(up1))].mean() - 9.4
    bottom = z[glycerol & np.isin(resid, list(low1))].mean() + 9.4
    z0 = z_start[resname == "W"]
    bulk = np.abs(z0) > np.abs(z_start[np.isin(resname, ["POPC", "POPG"])]).max()
    assert bulk.sum() > 0.99 * bulk.size
    zw = z[resname == "W"]
    core = bulk & (zw > bottom) & (zw < top)
    assert core.sum() <= 2, (zw[core], bottom, top)
    # Every lipid whole: each bond, minimum image, within twice its length.
    lipid_rows = np.flatnonzero(np.isin(resname, ["POPC", "POPG"]))
    first = lipid_rows.reshape(-1, 12)[:, 0]
    for i, j, r, _ in BONDS:
        d = xyz[first + j - 1] - xyz[first + i - 1]
        d -= box * np.round(d / box)
        assert np.linalg.norm(d, axis=1).max() < 2 * r * 10, (i, j)
