"""Small PDB and GRO files in conventions other programs write: GRO at 9 and
6 decimals (gmx -ndec) and with an empty title, multi-model PDB with CONECT
after the last ENDMDL and with a CRYST1 per model (after each MODEL, after
each ENDMDL), an A/C microheterogeneous residue and hybrid-36 residue
numbers. The tests and reference/make_pdb_gro_routes_reference.py both make
them here, so the stored peer values describe exactly these bytes."""

# (resid, resname, name, x, y, z) in nm; NA alone in its residue.
GRO_ATOMS = [
    (1, "SOL", "OW", 0.807324108, 0.604168236, 0.014593663),
    (1, "SOL", "HW1", 0.873214567, 0.557891234, -0.046712345),
    (1, "SOL", "HW2", 0.749876543, 0.671234567, -0.031234567),
    (2, "NA", "NA", 1.234567891, -0.987654321, 2.345678912),
]
GRO_BOX = "   3.00000   3.10000   3.20000   0.00000   0.00000   0.50000   0.00000   0.30000   0.40000"


def gro(title, ndec, velocities=False):
    """Columns as gmx writes them with -ndec: positions ndec + 5 wide."""
    w = ndec + 5
    lines = [title, f"{len(GRO_ATOMS):5d}"]
    for i, (resid, resname, name, x, y, z) in enumerate(GRO_ATOMS):
        line = f"{resid:5d}{resname:<5}{name:>5}{i + 1:5d}{x:{w}.{ndec}f}{y:{w}.{ndec}f}{z:{w}.{ndec}f}"
        if velocities:
            line += f"{0.1 * i:{w}.{ndec + 1}f}{-0.2:{w}.{ndec + 1}f}{0.3:{w}.{ndec + 1}f}"
        lines.append(line)
    lines.append(GRO_BOX)
    return "\n".join(lines) + "\n"


def atom(serial, name, resname, resid, xyz, element, alt=" ", record="ATOM  "):
    name_col = f" {name:<3}" if len(name) < 4 else name
    x, y, z = xyz
    return (f"{record}{str(serial):>5} {name_col}{alt}{resname:>3} A{str(resid):>4}    "
            f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {element:>2}\n")


def cryst1(a):
    return f"CRYST1{a:9.3f}{a + 1:9.3f}{a + 2:9.3f}  90.00  90.00  90.00 P 1           1\n"


# A ligand no residue template knows: its bonds are the CONECT records'.
LIGAND = [("C1", "C"), ("C2", "C"), ("O1", "O"), ("N1", "N")]


def ligand_model(m):
    return "".join(atom(i + 1, n, "LIG", 1, (2.5 * i + 0.1 * m, 0.2 * m, 0.0), e)
                   for i, (n, e) in enumerate(LIGAND))


def models(cell_at=None, conect=False):
    """Three models; `cell_at` puts a CRYST1 before MODEL, after it or after ENDMDL."""
    text = ""
    for m in range(3):
        cell = cryst1(20.0 + 5 * m)
        text += (cell if cell_at == "before" else "") + f"MODEL     {m + 1:4d}\n"
        text += (cell if cell_at == "inside" else "") + ligand_model(m) + "ENDMDL\n"
        text += cell if cell_at == "after" else ""
    if conect:
        text += "CONECT    1    2\nCONECT    2    1    3    4\nCONECT    3    2\nCONECT    4    2\n"
    return text + "END\n"


def micro_pdb():
    """Residue 2 is ILE at location A and LEU at C (microheterogeneity)."""
    rows = [("N", " ", "GLY", 1, "N"), ("CA", " ", "GLY", 1, "C"),
            ("N", "A", "ILE", 2, "N"), ("N", "C", "LEU", 2, "N"),
            ("CA", "A", "ILE", 2, "C"), ("CA", "C", "LEU", 2, "C"),
            ("CB", "A", "ILE", 2, "C"), ("CG1", "A", "ILE", 2, "C"),
            ("CB", "C", "LEU", 2, "C"), ("CD1", "C", "LEU", 2, "C"),
            ("N", " ", "ALA", 3, "N")]
    return "".join(atom(i + 1, name, res, rid, (1.1 * i, 0.5, -0.5), el, alt=alt)
                   for i, (name, alt, res, rid, el) in enumerate(rows)) + "END\n"


def hybrid36_pdb():
    resids = [9998, 9999, "A000", "A001", "A00Z", "ZZZZ"]
    return "".join(atom(i + 1, "OW", "HOH", r, (float(i), 0.0, 0.0), "O", record="HETATM")
                   for i, r in enumerate(resids)) + "END\n"


def files():
    """Name -> text of every file of the table."""
    return {
        "nine.gro": gro("nine decimals", 9, velocities=True),
        "six.gro": gro("six decimals", 6),
        "empty_title.gro": gro("", 3),
        "conect_after.pdb": models(conect=True),
        "cryst1_before_model.pdb": models("before"),
        "cryst1_in_model.pdb": models("inside"),
        "cryst1_after_endmdl.pdb": models("after"),
        "micro.pdb": micro_pdb(),
        "hybrid36.pdb": hybrid36_pdb(),
    }


def write_all(folder):
    for name, text in files().items():
        (folder / name).write_text(text)
    return folder
