"""The CG fit against an xtb GFN2 reference, end to end: benzene (three beads
held by constraints) and hexane (two beads and a bond, the catalogue's
"xtb_tuning" example) improve on their start point within the default 32
evaluations, and the written .itp, run in GROMACS (SD, 300 K, 200 ps) with
Martini 3's martini_v3.0.0.itp, gives each fitted bond the reference's width
within a factor 2; a bond the reference holds within 2 % of its length is a
constraint."""
import importlib.metadata
import json
import math
import pathlib
import shutil
import subprocess

import pytest

import sylo_py
from conftest import SANITIZED

needs_xtb = pytest.mark.skipif(shutil.which("xtb") is None, reason="xtb is installed by make deps")

FIT_CASES = [("benzene", "c1ccccc1"), ("hexane", "CCCCCC")]
# The sanitizer build fits benzene (the fit's code paths, constraints and
# bonds alike); hexane's longer fit and GROMACS run are the release run's.
TESTED = [n for n, _ in FIT_CASES if not SANITIZED or n == "benzene"]


def martini_itp():
    try:
        dist = importlib.metadata.distribution("martini-taster")
    except importlib.metadata.PackageNotFoundError:
        return None
    path = dist.locate_file("taster/data/itps/martini_v3.0.0.itp")
    return path if path.exists() else None


class Fits(dict):
    """Each molecule fitted once, when a test first asks for it (a test pays
    for its own molecule, not for both): 2 ps of GFN2 MD from seed 7, a
    10 fs dump."""

    def __init__(self, tmp_path_factory):
        super().__init__()
        self.factory = tmp_path_factory

    def __missing__(self, name):
        base = self.factory.mktemp(name)
        request = sylo_py.cg_agent_capabilities()["examples"]["xtb_tuning"]
        request["optimization"].pop("max_evaluations")  # the default budget
        request["reference_source"]["xtb"].update(time_ps=2.0, seed=7)
        request.update(name=name, smiles=dict(FIT_CASES)[name], output={"out_dir": str(base / "out")})
        code, doc = sylo_py.cg_agent_run(json.dumps(request))
        assert code == 0, doc
        paths = {k: pathlib.Path(v) for k, v in doc["artifact_paths"].items()}
        self[name] = (doc, paths, base)
        return self[name]


@pytest.fixture(scope="module")
def fits(tmp_path_factory):
    return Fits(tmp_path_factory)


def itp_sections(text):
    sections, current = {}, None
    for line in text.splitlines():
        line = line.split(";")[0].strip()
        if line.startswith("["):
            current = line.strip("[] ")
            sections[current] = []
        elif line and current:
            sections[current].append(line.split())
    return sections


@needs_xtb
@pytest.mark.parametrize("name", TESTED)
def test_fit_improves_on_its_start(fits, name):
    doc, paths, _ = fits[name]
    assert doc["optimization"]["status"] == "ok", doc["optimization"]
    report = json.loads(paths["bonded_optimization_report"].read_text())
    evaluations = report["evaluations"]
    assert len(evaluations) == 32 and evaluations[0]["phase"] == "initial_guess"
    # The first evaluation is the middle of every bound (to the rounding of
    # (mid - low) / (high - low), which the bounds xtb's run gives decide).
    assert evaluations[0]["normalized_parameters"] == pytest.approx([0.5] * len(report["bounds"]), abs=1e-12)
    assert report["objective_value"] <= 0.9 * evaluations[0]["objective"]
    # The objective scores the widths, not only the histograms.
    assert {"bonds_width", "angles_width", "dihedrals_width"} <= set(evaluations[0]["metrics"])
    targets = json.loads(paths["reference_targets_json"].read_text())
    sections = itp_sections(paths["martini_topology_itp"].read_text())
    for kind, section in (("constraints", "constraints"), ("bonds", "bonds")):
        assert len(sections.get(section, [])) == len(targets[kind])
    for t in targets["constraints"]:
        assert t["std"] < 0.02 * t["mean"]
    for t in targets["bonds"]:
        assert t["std"] >= 0.02 * t["mean"]
        # The force bound reaches the reference width.
        force = next(b for b in report["bounds"] if b["name"] == t["label"] + "_force")
        assert force["max"] >= 2.494 / t["std"] ** 2
    assert (name == "benzene") == bool(targets["constraints"])
    assert (name == "hexane") == bool(targets["bonds"])


@needs_xtb
@pytest.mark.skipif(shutil.which("gmx") is None, reason="gmx is installed by make deps")
@pytest.mark.skipif(martini_itp() is None, reason="martini-taster (martini_v3.0.0.itp) is installed by make deps")
@pytest.mark.parametrize("name", TESTED)
def test_written_itp_runs_at_the_reference_widths(fits, name):
    doc, paths, base = fits[name]
    run = base / "gmx"
    run.mkdir()
    shutil.copyfile(martini_itp(), run / "martini_v3.0.0.itp")
    shutil.copyfile(paths["martini_topology_itp"], run / "mol.itp")
    molecule = itp_sections((run / "mol.itp").read_text())["moleculetype"][0][0]
    (run / "topol.top").write_text('#include "martini_v3.0.0.itp"\n#include "mol.itp"\n'
                                   f"[ system ]\n{name}\n[ molecules ]\n{molecule} 1\n")
    (run / "md.mdp").write_text(
        "integrator = sd\ndt = 0.01\nnsteps = 20000\ntc-grps = System\ntau-t = 1.0\nref-t = 300\n"
        "gen-vel = yes\ngen-temp = 300\ngen-seed = 7\nld-seed = 7\nnstxout = 10\n"
        "cutoff-scheme = Verlet\ncoulombtype = reaction-field\nrcoulomb = 1.1\nepsilon-r = 15\n"
        "vdw-modifier = Potential-shift-verlet\nrvdw = 1.1\ncomm-mode = linear\nlincs-order = 8\n")

    def gmx(*args, stdin=None):
        done = subprocess.run(["gmx", "-quiet", *args], cwd=run, input=stdin, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr[-2000:]

    gmx("editconf", "-f", str(paths["coarse_grained_pdb"]), "-o", "conf.gro", "-box", "6", "6", "6", "-c")
    gmx("grompp", "-f", "md.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "md.tpr", "-maxwarn", "0")
    gmx("mdrun", "-deffnm", "md", "-nt", "1")
    gmx("traj", "-s", "md.tpr", "-f", "md.trr", "-ox", "x.xvg", stdin="0\n")
    frames = [[float(v) for v in line.split()[1:]]
              for line in (run / "x.xvg").read_text().splitlines() if line and line[0] not in "#@"]
    assert len(frames) == 2001

    def lengths(i, j):
        out = []
        for f in frames:
            d = [f[3 * j + k] - f[3 * i + k] for k in range(3)]
            out.append(math.sqrt(sum((x - 6.0 * round(x / 6.0)) ** 2 for x in d)))
        return out

    def sd(values):
        m = sum(values) / len(values)
        return math.sqrt(sum((v - m) ** 2 for v in values) / len(values))

    targets = json.loads(paths["reference_targets_json"].read_text())
    for t in targets["bonds"]:
        i, j = t["members"][0]
        ratio = sd(lengths(i, j)) / t["std"]
        assert 0.5 <= ratio <= 2.0, (t["label"], ratio)
    for t in targets["constraints"]:
        i, j = t["members"][0]
        assert sd(lengths(i, j)) < 1e-4
