"""Neutralising a solute of standard residues with no charge manifest: the
net charge comes from its residue names, as pdb2gmx counts it (GROMACS
amber99sb-ildn, run here), and grompp takes the packed box."""

import json
import re
import shutil
import subprocess

import pytest

import sylo_py

GMX = shutil.which("gmx")
needs_gmx = pytest.mark.skipif(GMX is None, reason="gmx is not installed (make test installs it)")
SEQUENCE = "KDEHRKGCHDEWK"


def request(path, out="box.pdb"):
    return {"schema_version": "kelm-pack.agent.v1", "run_id": "residue-charge", "solute": {"path": path},
            "environment": {"box": {"mode": "padding", "padding_angstrom": 8.0},
                            "solvent": {"mode": "explicit", "model": "tip3p"},
                            "ions": {"neutralize": True, "salt": {"name": "nacl", "molar": 0.0}}},
            "outputs": {"coordinates": out, "manifest": "manifest.json"}}


def renamed(text, names):
    """The PDB with residue number -> name changes applied."""
    lines = []
    for line in text.splitlines():
        if line.startswith(("ATOM", "HETATM")) and int(line[22:26]) in names:
            line = line[:17] + f"{names[int(line[22:26])]:>3}" + line[20:]
        lines.append(line)
    return "\n".join(lines) + "\n"


def pdb2gmx(path, tmp_path, stem):
    done = subprocess.run([GMX, "-quiet", "pdb2gmx", "-f", str(path), "-ff", "amber99sb-ildn", "-water", "tip3p",
                           "-ignh", "-o", f"{stem}.gro", "-p", f"{stem}.top", "-i", f"{stem}_posre.itp"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return float(re.search(r"Total charge (\S+) e", done.stdout + done.stderr).group(1))


@needs_gmx
def test_net_charge_as_pdb2gmx_counts_and_grompp_takes_the_box(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sylo_py.pep_build(sequence=SEQUENCE, preset="beta", output="plain.pdb")
    plain = (tmp_path / "plain.pdb").read_text()
    cases = {
        "plain": {},  # unnamed protonation: LYS, ARG +1, ASP, GLU -1, HIS neutral
        "named": {2: "ASH", 3: "GLH", 4: "HIP", 6: "LYN", 8: "CYM", 9: "HID"},
    }
    for stem, names in cases.items():
        (tmp_path / f"{stem}.pdb").write_text(renamed(plain, names))
        want = pdb2gmx(tmp_path / f"{stem}.pdb", tmp_path, stem)
        req = json.dumps(request(f"{stem}.pdb", f"{stem}_box.pdb"))
        code, report = sylo_py.pack_agent_validate(req)
        assert code == 0, report
        [warning] = report["warnings"]
        assert warning["code"] == "W_CHARGE_SOURCE_STANDARD_RESIDUES" and warning["path"] == "/solute/source"
        assert f"net charge {want + 0.0:g} e" in warning["message"], (stem, want, warning)
        code, result = sylo_py.pack_agent_run(req)
        assert code == 0, result
        manifest = json.load(open("manifest.json"))
        assert manifest["net_charge_before_neutralization"] == pytest.approx(want), stem
        assert manifest["charge_source_kinds"] == ["standard_residues"]
        assert manifest["neutralization_policy_applied"] == "standard_residues"
        assert result["warnings"] == report["warnings"]
    assert "2 LYS (+2 e)" in warning["message"] and "1 HIP (+1 e)" in warning["message"]

    # The box packed around pdb2gmx's own protein, with its topology, passes
    # grompp with no warning under PME.
    subprocess.run([GMX, "-quiet", "editconf", "-f", "named.gro", "-o", "protein.pdb"], check=True,
                   capture_output=True, timeout=60)
    code, result = sylo_py.pack_agent_run(json.dumps(request("protein.pdb", "solvated.pdb")))
    assert code == 0, result
    ions = result["summary"]["ion_counts"]
    assert ions.get("Cl-", 0) - ions.get("Na+", 0) == want == 1
    residues = [line[17:20] for line in (tmp_path / "solvated.pdb").read_text().splitlines()
                if line.startswith(("ATOM", "HETATM"))]
    order = [r for i, r in enumerate(residues) if r in ("HOH", " NA", " CL") and (i == 0 or residues[i - 1] != r)]
    molecules = {"HOH": "SOL", " NA": "NA", " CL": "CL"}
    top = (tmp_path / "named.top").read_text()
    for r in order:
        n = sum(1 for x in residues if x == r) // (3 if r == "HOH" else 1)
        top += f"{molecules[r]} {n}\n"
    (tmp_path / "system.top").write_text(top)
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 10\ncutoff-scheme = Verlet\n"
                                     "coulombtype = PME\nrcoulomb = 1.0\nrvdw = 1.0\n")
    done = subprocess.run([GMX, "-quiet", "grompp", "-f", "em.mdp", "-c", "solvated.pdb", "-p", "system.top",
                           "-o", "em.tpr", "-maxwarn", "0"], capture_output=True, text=True, timeout=200)
    assert done.returncode == 0, done.stderr[-3000:]


def atom(i, name, resname, resid, element=None):
    element = element or name[0]
    return (f"HETATM{i:5d} {name:<4} {resname:>3} A{resid:4d}    "
            f"{i * 1.7:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00          {element:>2}\n")


@pytest.mark.parametrize("atoms, net", [
    # Water and ions by their charge.
    ([("O", "HOH", 1), ("NA", "NA", 2, "Na"), ("CL", "CL", 3, "Cl"), ("ZN", "ZN", 4, "Zn")], 2),
    # A nucleotide pair: one negative charge per P atom.
    ([("P", "DA", 1), ("C1'", "DA", 1), ("P", "DC", 2), ("C1'", "DC", 2)], -2),
    # Capped at the N end only: the free C-terminus counts.
    ([("C", "ACE", 1), ("CA", "ALA", 2), ("CA", "GLU", 3)], -2),
])
def test_residue_name_table(tmp_path, monkeypatch, atoms, net):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.pdb").write_text("".join(atom(i + 1, *a) for i, a in enumerate(atoms)) + "END\n")
    req = request("s.pdb")
    req["environment"]["solvent"] = {"mode": "none"}
    code, report = sylo_py.pack_agent_validate(json.dumps(req))
    assert code == 0, report
    assert f"net charge {net} e" in report["warnings"][0]["message"]


def test_other_residues_need_a_manifest(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.pdb").write_text(atom(1, "CA", "ALA", 1) + atom(2, "C1", "LIG", 2) + atom(3, "C1", "UNL", 3))
    req = json.dumps(request("s.pdb"))
    want = ('invalid config: neutralize requires solute.charge_manifest or solute.topology: residues LIG, UNL are '
            'not standard residues whose charge the residue names give; a charge manifest is a JSON file such as '
            '{"schema_version": "kelm-build.charge-manifest.v1", "net_charge_e": -1.0}')
    code, report = sylo_py.pack_agent_validate(req)
    assert code == 2 and [e["message"] for e in report["errors"]] == [want]
    code, env = sylo_py.pack_agent_run(req)
    assert code == 2 and env["error"]["message"] == want
    assert not (tmp_path / "box.pdb").exists()
    # The manifest's form, as the message shows it, is taken.
    (tmp_path / "q.json").write_text(json.dumps({"schema_version": "kelm-build.charge-manifest.v1",
                                                 "net_charge_e": -1.0}))
    fixed = request("s.pdb")
    fixed["solute"]["charge_manifest"] = "q.json"
    assert sylo_py.pack_agent_validate(json.dumps(fixed))[0] == 0
