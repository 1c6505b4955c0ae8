"""Atoms whose element every reader must give, and the files that hold them.

Rows: (reader, resid, resname, name, type_or_column, element). Atoms of one
resid form one residue; the readers are "gro", "pdb" (no element column),
"pdbcol" (element column), "pdbqt" (AutoDock type) and "mol2" (atom type).
"""

NAMES = [  # (resid, resname, name, element): names alone decide
    (1, "ALA", "N", "N"), (1, "ALA", "CA", "C"), (1, "ALA", "C", "C"), (1, "ALA", "O", "O"),
    (1, "ALA", "CB", "C"), (2, "LYS", "CD", "C"), (2, "LYS", "NZ", "N"), (3, "SER", "HG", "H"),
    (3, "SER", "OG", "O"), (4, "ARG", "NE", "N"), (4, "ARG", "CZ", "C"),
    (5, "HEM", "FE", "Fe"), (5, "HEM", "NA", "N"), (5, "HEM", "NB", "N"), (5, "HEM", "CHA", "C"),
    (6, "NA", "NA", "Na"), (7, "CL", "CL", "Cl"), (8, "K", "K", "K"), (9, "CA", "CA", "Ca"),
    (10, "ZN", "ZN", "Zn"), (11, "MG", "MG", "Mg"), (12, "LIG", "CL1", "Cl"),
    (12, "LIG", "BR1", "Br"), (12, "LIG", "C1", "C"), (13, "SOD", "SOD", "Na"),
    (14, "POT", "POT", "K"), (15, "CLA", "CLA", "Cl"), (16, "CAL", "CAL", "Ca"),
    (17, "MN", "MN", "Mn"), (18, "NI", "NI", "Ni"), (19, "GLY", "CA", "C"),
]

TYPES = {  # reader -> [(name, type, element)], one residue LIG
    "pdbqt": [("C1", "A", "C"), ("O1", "OA", "O"), ("N1", "NA", "N"), ("H1", "HD", "H"),
              ("S1", "SA", "S"), ("BR1", "Br", "Br"), ("ZN1", "Zn", "Zn")],
    "mol2": [("C1", "ca", "C"), ("H1", "ha", "H"), ("O1", "os", "O"), ("CL1", "cl", "Cl"),
             ("C2", "C.ar", "C"), ("N2", "N.3", "N"), ("CL2", "Cl", "Cl")],
}


def rows():
    out = []
    for reader in ("gro", "pdb", "pdbcol"):
        for resid, resname, name, element in NAMES:
            col = element.upper() if reader == "pdbcol" else ""
            out.append((reader, resid, resname, name, col, element))
    for reader, atoms in TYPES.items():
        out += [(reader, 1, "LIG", n, t, e) for n, t, e in atoms]
    return out


def pdb_line(serial, name, resname, resid, xyz, tail):
    label = name if len(name) == 4 else " " + name
    x, y, z = xyz
    return (f"ATOM  {serial:5d} {label:<4s} {resname:<3s} A{resid:4d}    "
            f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00{tail}\n")


def write(reader, rows_of_reader, path):
    """Writes the atoms of one reader's rows to `path`."""
    if reader == "gro":
        lines = ["elements\n", f"{len(rows_of_reader):5d}\n"]
        for k, (_, resid, resname, name, _, _) in enumerate(rows_of_reader):
            lines.append(f"{resid:5d}{resname:<5s}{name:>5s}{k + 1:5d}{0.3 * k:8.3f}{0.0:8.3f}{0.0:8.3f}\n")
        lines.append("  10.00000  10.00000  10.00000\n")
    elif reader == "mol2":
        lines = ["@<TRIPOS>MOLECULE\nlig\n", f" {len(rows_of_reader)} 0 0 0 0\nSMALL\nUSER_CHARGES\n",
                 "@<TRIPOS>ATOM\n"]
        for k, (_, resid, resname, name, typ, _) in enumerate(rows_of_reader):
            lines.append(f"{k + 1:7d} {name:<4s} {1.5 * k:10.4f} {0.0:10.4f} {0.0:10.4f} {typ:<6s} "
                         f"{resid:4d} {resname:<6s} {0.0:7.4f}\n")
    else:
        lines = []
        for k, (_, resid, resname, name, col, _) in enumerate(rows_of_reader):
            if reader == "pdbqt":
                tail = f"    {0.0:+6.3f} {col:<2s}"
            elif reader == "pdbcol":
                tail = f"          {col:>2s}"
            else:
                tail = ""
            lines.append(pdb_line(k + 1, name, resname, resid, (1.5 * k, 0.0, 0.0), tail))
        lines.append("END\n")
    with open(path, "w") as f:
        f.writelines(lines)
