"""Writes the packing agent's shipped data: the ion and salt registries, one-ion
templates and water-model templates built from the models' published geometry
(O-H length, H-O-H angle, and the massless sites of TIP4P-Ew and TIP5P)."""
import json
import math
import pathlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "data"

IONS = [
    # species, aliases, formula symbol, charge, mass (amu), residue/atom name, element
    ("Na+", ["na", "sodium"], "Na", 1, 22.98976928, "NA", "Na"),
    ("K+", ["k", "potassium"], "K", 1, 39.0983, "K", "K"),
    ("Cl-", ["cl", "chloride"], "Cl", -1, 35.453, "CL", "Cl"),
    ("Mg2+", ["mg", "magnesium", "mg++"], "Mg", 2, 24.305, "MG", "Mg"),
    ("Ca2+", ["ca", "calcium", "ca++"], "Ca", 2, 40.078, "CA", "Ca"),
]
SALTS = [
    ("nacl", ["sodium chloride"], "NaCl", {"Na+": 1, "Cl-": 1}),
    ("kcl", ["potassium chloride"], "KCl", {"K+": 1, "Cl-": 1}),
    ("mgcl2", ["magnesium chloride"], "MgCl2", {"Mg2+": 1, "Cl-": 2}),
    ("cacl2", ["calcium chloride"], "CaCl2", {"Ca2+": 1, "Cl-": 2}),
]


def atom_line(serial, name, resname, x, y, z, element):
    label = name if len(name) == 4 else " " + name.ljust(3)
    return (f"HETATM{serial:5d} {label} {resname:>3} A{1:4d}    {x:8.3f}{y:8.3f}{z:8.3f}"
            f"{1.0:6.2f}{0.0:6.2f}          {element.upper():>2}")


def write_pdb(path, resname, atoms):
    lines = [atom_line(i + 1, n, resname, x, y, z, el) for i, (n, el, x, y, z) in enumerate(atoms)]
    path.write_text("\n".join(lines + ["END", ""]))


def water(r_oh, angle_deg, m_dist=None, lp=None):
    half = math.radians(angle_deg) / 2
    atoms = [("OW", "O", 0.0, 0.0, 0.0),
             ("HW1", "H", r_oh * math.sin(half), r_oh * math.cos(half), 0.0),
             ("HW2", "H", -r_oh * math.sin(half), r_oh * math.cos(half), 0.0)]
    if m_dist is not None:
        atoms.append(("MW", "", 0.0, m_dist, 0.0))
    if lp is not None:
        d, lp_angle = lp
        h = math.radians(lp_angle) / 2
        atoms.append(("LP1", "", 0.0, -d * math.cos(h), d * math.sin(h)))
        atoms.append(("LP2", "", 0.0, -d * math.cos(h), -d * math.sin(h)))
    return atoms


def main():
    OUT.mkdir(exist_ok=True)
    ions = []
    for species, aliases, symbol, charge, mass, name, element in IONS:
        template = species.lower() + ".pdb"
        write_pdb(OUT / template, name, [(name, element, 0.0, 0.0, 0.0)])
        ions.append({"species": species, "aliases": aliases, "template": template, "formula_symbol": symbol,
                     "charge_e": charge, "mass_amu": mass, "topology_kind": "single_atom", "atom_count": 1})
    (OUT / "ions.json").write_text(json.dumps({"ions": ions}, indent=2) + "\n")
    salts = [{"name": n, "aliases": a, "formula": f, "species": s} for n, a, f, s in SALTS]
    (OUT / "salts.json").write_text(json.dumps({"salts": salts}, indent=2) + "\n")
    write_pdb(OUT / "tip3p.pdb", "HOH", water(0.9572, 104.52))
    write_pdb(OUT / "spce.pdb", "HOH", water(1.0, 109.47))
    write_pdb(OUT / "tip4pew.pdb", "HOH", water(0.9572, 104.52, m_dist=0.125))
    write_pdb(OUT / "tip5p.pdb", "HOH", water(0.9572, 104.52, lp=(0.70, 109.47)))


if __name__ == "__main__":
    main()
