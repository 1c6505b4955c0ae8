"""Writes the net charges ParmEd gives for the AMBER fixture topologies.

The pack agent's prmtop charge source is checked against these numbers.
Run from the repository root: python3 kelm-pack/tools/make_prmtop_charge_reference.py
(needs ParmEd and the shared fixtures, SYLO_FIXTURES or ../shared/fixtures).
"""

import json
import os
import pathlib

import parmed

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = pathlib.Path(os.environ.get("SYLO_FIXTURES") or ROOT.parent / "shared" / "fixtures")
FILES = ["parmed_ala2_solv.parm7", "ace_mbondi3.parm7"]


def main():
    charges = {}
    for name in FILES:
        top = parmed.load_file(str(FIXTURES / "peer" / "Amber" / name))
        charges[name] = sum(atom.charge for atom in top.atoms)
    doc = {"peer": "ParmEd", "version": parmed.__version__, "net_charge_e": charges}
    out = ROOT / "kelm-pack" / "tests" / "data" / "prmtop_net_charges.json"
    out.write_text(json.dumps(doc, indent=2) + "\n")


if __name__ == "__main__":
    main()
