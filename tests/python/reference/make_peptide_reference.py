"""Writes peptidebuilder_backbone.json: the peer PeptideBuilder (with
Biopython's PDBIO) building the sequence ACDEFGHIKLMNPQRSTVWY with the
Alpha, Beta and PPII angles and one set of fixed-seed random angles; for
each build the requested angles, the per-link backbone bond lengths N-CA,
CA-C, C-O and C(i)-N(i+1), and the largest deviation of gemmi's measured
phi, psi and omega from the requested ones.

Usage: python3 tests/python/reference/make_peptide_reference.py
"""
import io
import json
import math
import pathlib
import random
from importlib.metadata import version

import gemmi
import PeptideBuilder
from Bio.PDB import PDBIO

SEQUENCE = "ACDEFGHIKLMNPQRSTVWY"
OUT = pathlib.Path(__file__).with_name("peptidebuilder_backbone.json")


def angle_sets():
    n = len(SEQUENCE) - 1
    rng = random.Random(20261217)
    return {
        "alpha": ([-57.0] * n, [-47.0] * n, None),
        "beta": ([-120.0] * n, [130.0] * n, None),
        "ppii": ([-75.0] * n, [145.0] * n, None),
        "random": (
            [round(rng.uniform(-180, 180), 3) for _ in range(n)],
            [round(rng.uniform(-180, 180), 3) for _ in range(n)],
            [round(rng.uniform(165, 195), 3) for _ in range(n)],
        ),
    }


def wrap(d):
    return (d + 180.0) % 360.0 - 180.0


def measure(pdb_text, phi, psi, omega):
    st = gemmi.read_pdb_string(pdb_text)
    chain = st[0][0]
    lengths = {"N-CA": [], "CA-C": [], "C-O": [], "C-N": []}
    worst = 0.0
    for i, res in enumerate(chain):
        lengths["N-CA"].append(round(res["N"][0].pos.dist(res["CA"][0].pos), 4))
        lengths["CA-C"].append(round(res["CA"][0].pos.dist(res["C"][0].pos), 4))
        lengths["C-O"].append(round(res["C"][0].pos.dist(res["O"][0].pos), 4))
        if i + 1 < len(chain):
            nxt = chain[i + 1]
            lengths["C-N"].append(round(res["C"][0].pos.dist(nxt["N"][0].pos), 4))
            _, psi_i = gemmi.calculate_phi_psi(chain[i - 1] if i else None, res, nxt)
            phi_n, _ = gemmi.calculate_phi_psi(res, nxt, None)
            om = gemmi.calculate_omega(res, nxt)
            want_omega = omega[i] if omega else 180.0
            for got, want in ((psi_i, psi[i]), (phi_n, phi[i]), (om, want_omega)):
                worst = max(worst, abs(wrap(math.degrees(got) - want)))
    return lengths, worst


def main():
    builds = {}
    for name, (phi, psi, omega) in angle_sets().items():
        structure = PeptideBuilder.make_structure(SEQUENCE, phi, psi, omega)
        out = io.StringIO()
        writer = PDBIO()
        writer.set_structure(structure)
        writer.save(out)
        lengths, worst = measure(out.getvalue(), phi, psi, omega)
        builds[name] = {"phi": phi, "psi": psi, "omega": omega, "lengths": lengths, "max_angle_error": worst}
    doc = {
        "peer": f"PeptideBuilder {version('PeptideBuilder')} with Biopython {version('biopython')}, "
        f"measured with gemmi {gemmi.__version__}",
        "sequence": SEQUENCE,
        "builds": builds,
    }
    OUT.write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
