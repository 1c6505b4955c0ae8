"""Small files in conventions that other programs write, each read by every
route that takes its format: archive mmCIF (waters whose label_seq_id is
".", author numbers and chains unlike the label ones, an insertion code),
the same without type_symbol, a C-alpha trace of nucleotides, protonation
states and modified residues, a neutron structure with D elements, an AMBER
topology with atom types that no atom uses (as current tleap writes with
ff19SB), a PDB under the archive's .ent name. The tests and
reference/make_route_reference.py both make them here, so the stored peer
values describe exactly these bytes."""
import math

# ---------------------------------------------------------------- mmCIF

CIF_TAGS = ["group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
            "label_asym_id", "label_entity_id", "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x",
            "Cartn_y", "Cartn_z", "occupancy", "B_iso_or_equiv", "pdbx_formal_charge",
            "auth_seq_id", "auth_comp_id", "auth_asym_id", "auth_atom_id", "pdbx_PDB_model_num"]

# (group, element, name, resname, label_asym, entity, label_seq, ins_code, auth_seq, auth_asym)
CIF_ATOMS = (
    [("ATOM", e, n, "SER", "A", 1, 1, "?", 59, "H")
     for e, n in [("N", "N"), ("C", "CA"), ("C", "C"), ("O", "O"), ("C", "CB"), ("O", "OG"),
                  ("H", "HG")]]
    + [("ATOM", e, n, "ARG", "A", 1, 2, "A", 59, "H")  # 59A: an insertion
       for e, n in [("N", "N"), ("C", "CA"), ("C", "CD"), ("N", "NE"), ("C", "CZ"),
                    ("N", "NH1"), ("H", "HE")]]
    + [("ATOM", e, n, "LYS", "A", 1, 3, "?", 60, "H")
       for e, n in [("N", "N"), ("C", "CA"), ("C", "CE"), ("N", "NZ"), ("H", "HZ1")]]
    + [("HETATM", "CA", "CA", "CA", "B", 2, ".", "?", 401, "H")]  # a calcium ion
    + [("HETATM", "O", "O", "HOH", "C", 3, ".", "?", 501 + k, "H") for k in range(4)]
)


def cif_text(type_symbol=True):
    tags = [t for t in CIF_TAGS if type_symbol or t != "type_symbol"]
    lines = ["data_TEST", "#", "loop_"] + [f"_atom_site.{t}" for t in tags]
    for k, (group, el, name, res, asym, ent, seq, ins, aseq, aasym) in enumerate(CIF_ATOMS):
        x, y, z = 1.5 * (k % 5) + 0.125, 1.5 * (k // 5), math.sin(k)
        row = {"group_PDB": group, "id": k + 1, "type_symbol": el, "label_atom_id": name,
               "label_alt_id": ".", "label_comp_id": res, "label_asym_id": asym,
               "label_entity_id": ent, "label_seq_id": seq, "pdbx_PDB_ins_code": ins,
               "Cartn_x": f"{x:.3f}", "Cartn_y": f"{y:.3f}", "Cartn_z": f"{z:.3f}",
               "occupancy": "1.00", "B_iso_or_equiv": "20.00", "pdbx_formal_charge": "?",
               "auth_seq_id": aseq, "auth_comp_id": res, "auth_asym_id": aasym,
               "auth_atom_id": name, "pdbx_PDB_model_num": 1}
        lines.append(" ".join(str(row[t]) for t in tags))
    return "\n".join(lines + ["#", ""])


# ---------------------------------------------------------------- PDB

def pdb_line(serial, name, resname, resid, xyz, element="", chain="A", record="ATOM  "):
    label = name if len(name) == 4 else " " + name
    x, y, z = xyz
    return (f"{record}{serial:5d} {label:<4s} {resname:<4s}{chain}{resid:4d}    "
            f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {element:>2s}\n")


# A lone atom per residue, no element column: the residue name decides.
TRACE = ["ADE", "GUA", "CYT", "THY", "URA", "DA5", "DT3", "RU5", "RU3", "HISE", "HISD", "LYSH",
         "ASPH", "SEP", "TPO", "PTR", "HYP", "NLE", "MLY", "CA"]


def trace_pdb():
    text = "".join(pdb_line(k + 1, "CA", res, k + 1, (3.8 * k, 0.0, 0.0)) for k, res in enumerate(TRACE))
    return text + "END\n"


# Heavy water and a deuterated methyl, element columns as neutron entries give them.
DEUTERATED = [("O", "DOD", 1, "O"), ("D1", "DOD", 1, "D"), ("D2", "DOD", 1, "D"),
              ("C", "MTD", 2, "C"), ("D1", "MTD", 2, "D"), ("D2", "MTD", 2, "D"),
              ("D3", "MTD", 2, "D"), ("H4", "MTD", 2, "H")]


def deuterated_pdb():
    return "".join(pdb_line(k + 1, n, r, i, (1.1 * k, 0.5, -0.5), e, record="HETATM")
                   for k, (n, r, i, e) in enumerate(DEUTERATED)) + "END\n"


def ent_text():
    """A small entry as the archive ships it: cell, two chains, a ligand with CONECT."""
    atoms = [("N", "GLY", 1, "N", "A"), ("CA", "GLY", 1, "C", "A"), ("C", "GLY", 1, "C", "A"),
             ("O", "GLY", 1, "O", "A"), ("N", "ALA", 2, "N", "A"), ("CA", "ALA", 2, "C", "A"),
             ("N", "GLY", 1, "N", "B"), ("CA", "GLY", 1, "C", "B")]
    text = "HEADER    TEST ENTRY\nCRYST1   40.000   50.000   60.000  90.00  90.00 120.00 P 1           1\n"
    for k, (n, r, i, e, c) in enumerate(atoms):
        text += pdb_line(k + 1, n, r, i, (1.3 * k, 0.7 * k, 0.1), e, chain=c)
    lig = [("C1", "C"), ("O1", "O"), ("ZN", "ZN")]
    for k, (n, e) in enumerate(lig):
        text += pdb_line(len(atoms) + k + 1, n, "LIG", 9, (5.0 + k, 5.0, 5.0), e, chain="C", record="HETATM")
    text += "CONECT    9   10\nCONECT   10    9\nEND\n"
    return text


# ---------------------------------------------------------------- AMBER topology

# Methanol and a sodium ion. Types 1-5 are used; 6 and 7 are not (ff19SB
# topologies carry such types for CMAP), so NTYPES is 7.
PRM_ATOMS = [  # name, type index, amber type, Z, mass, charge
    ("C1", 1, "CT", 6, 12.01, 0.1166), ("H1", 2, "HC", 1, 1.008, 0.0372),
    ("H2", 2, "HC", 1, 1.008, 0.0372), ("H3", 2, "HC", 1, 1.008, 0.0372),
    ("O1", 3, "OH", 8, 16.0, -0.6497), ("HO", 4, "HO", 1, 1.008, 0.4215),
    ("NA", 5, "Na+", 11, 22.99, 1.0),
]
PRM_TYPES = [(1.908, 0.1094), (1.487, 0.0157), (1.721, 0.2104), (0.0, 0.0), (1.369, 0.0874),
             (1.824, 0.17), (2.0, 0.2)]  # Rmin/2 (Å), epsilon (kcal/mol)
PRM_BONDS = [(0, 1, 1), (0, 2, 1), (0, 3, 1), (4, 5, 2), (0, 4, 3)]  # the last without hydrogen
PRM_ANGLES = [(1, 0, 2, 1), (1, 0, 3, 1), (2, 0, 3, 1), (1, 0, 4, 2), (2, 0, 4, 2), (3, 0, 4, 2),
              (0, 4, 5, 3)]
PRM_DIHEDRALS = [(1, 0, 4, 5, 1), (2, 0, 4, 5, 1), (3, 0, 4, 5, 1)]


def _section(name, fmt, values, width, per_line, render):
    lines = [f"%FLAG {name}", f"%FORMAT({fmt})"]
    for k in range(0, len(values), per_line):
        lines.append("".join(render(v).rjust(width) if width else render(v) for v in values[k:k + per_line]))
    if not values:
        lines.append("")
    return lines


def _ints(name, values):
    return _section(name, "10I8", values, 8, 10, str)


def _floats(name, values):
    return _section(name, "5E16.8", values, 16, 5, lambda v: f"{v:.8E}")


def _words(name, values):
    return _section(name, "20a4", values, 0, 20, lambda v: f"{v:<4s}")


def prmtop_text():
    n, ntypes = len(PRM_ATOMS), len(PRM_TYPES)
    neighbours = [set() for _ in range(n)]
    for i, j, _ in PRM_BONDS:
        neighbours[i].add(j)
        neighbours[j].add(i)
    excluded = []
    for i in range(n):
        near = set(neighbours[i])
        for j in list(near):
            near |= neighbours[j]
        for j in list(near):
            near |= neighbours[j]
        above = sorted(j + 1 for j in near if j > i)
        excluded.append(above or [0])
    index, acoef, bcoef = [], [], []
    for i in range(ntypes):
        for j in range(ntypes):
            hi, lo = max(i, j) + 1, min(i, j) + 1
            index.append(hi * (hi - 1) // 2 + lo)
    for hi in range(ntypes):
        for lo in range(hi + 1):
            r = PRM_TYPES[hi][0] + PRM_TYPES[lo][0]
            eps = math.sqrt(PRM_TYPES[hi][1] * PRM_TYPES[lo][1])
            acoef.append(eps * r ** 12)
            bcoef.append(2 * eps * r ** 6)
    with_h = [b for b in PRM_BONDS if PRM_ATOMS[b[0]][3] == 1 or PRM_ATOMS[b[1]][3] == 1]
    without_h = [b for b in PRM_BONDS if b not in with_h]
    pointers = [n, ntypes, len(with_h), len(without_h), len(PRM_ANGLES), 0, len(PRM_DIHEDRALS), 0, 0, 0,
                sum(len(e) for e in excluded), 2, len(without_h), 0, 0, 3, 3, 1, 1, 0,
                0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0]
    out = ["%VERSION  VERSION_STAMP = V0001.000  DATE = 01/01/24  00:00:00"]
    out += _words("TITLE", ["MOH"])
    out += _ints("POINTERS", pointers)
    out += _words("ATOM_NAME", [a[0] for a in PRM_ATOMS])
    out += _floats("CHARGE", [a[5] * 18.2223 for a in PRM_ATOMS])
    out += _ints("ATOMIC_NUMBER", [a[3] for a in PRM_ATOMS])
    out += _floats("MASS", [a[4] for a in PRM_ATOMS])
    out += _ints("ATOM_TYPE_INDEX", [a[1] for a in PRM_ATOMS])
    out += _ints("NUMBER_EXCLUDED_ATOMS", [len(e) for e in excluded])
    out += _ints("NONBONDED_PARM_INDEX", index)
    out += _words("RESIDUE_LABEL", ["MOH", "NA"])
    out += _ints("RESIDUE_POINTER", [1, 7])
    out += _floats("BOND_FORCE_CONSTANT", [340.0, 553.0, 320.0])
    out += _floats("BOND_EQUIL_VALUE", [1.09, 0.96, 1.41])
    out += _floats("ANGLE_FORCE_CONSTANT", [35.0, 50.0, 55.0])
    out += _floats("ANGLE_EQUIL_VALUE", [1.9111, 1.9111, 1.8937])
    out += _floats("DIHEDRAL_FORCE_CONSTANT", [0.1667])
    out += _floats("DIHEDRAL_PERIODICITY", [3.0])
    out += _floats("DIHEDRAL_PHASE", [0.0])
    out += _floats("SCEE_SCALE_FACTOR", [1.2])
    out += _floats("SCNB_SCALE_FACTOR", [2.0])
    out += _floats("SOLTY", [0.0])
    out += _floats("LENNARD_JONES_ACOEF", acoef)
    out += _floats("LENNARD_JONES_BCOEF", bcoef)
    out += _ints("BONDS_INC_HYDROGEN", [v for i, j, t in with_h for v in (3 * i, 3 * j, t)])
    out += _ints("BONDS_WITHOUT_HYDROGEN", [v for i, j, t in without_h for v in (3 * i, 3 * j, t)])
    out += _ints("ANGLES_INC_HYDROGEN", [v for a in PRM_ANGLES for v in (3 * a[0], 3 * a[1], 3 * a[2], a[3])])
    out += _ints("ANGLES_WITHOUT_HYDROGEN", [])
    out += _ints("DIHEDRALS_INC_HYDROGEN",
                 [v for d in PRM_DIHEDRALS for v in (3 * d[0], 3 * d[1], 3 * d[2], 3 * d[3], d[4])])
    out += _ints("DIHEDRALS_WITHOUT_HYDROGEN", [])
    out += _ints("EXCLUDED_ATOMS_LIST", [v for e in excluded for v in e])
    out += _floats("HBOND_ACOEF", [])
    out += _floats("HBOND_BCOEF", [])
    out += _floats("HBCUT", [])
    out += _words("AMBER_ATOM_TYPE", [a[2] for a in PRM_ATOMS])
    out += _words("TREE_CHAIN_CLASSIFICATION", ["M"] * n)
    out += _ints("JOIN_ARRAY", [0] * n)
    out += _ints("IROTAT", [0] * n)
    out += ["%FLAG RADIUS_SET", "%FORMAT(1a80)", "modified Bondi radii (mbondi2)"]
    out += _floats("RADII", [1.7, 1.3, 1.3, 1.3, 1.5, 0.8, 1.868])
    out += _floats("SCREEN", [0.72, 0.85, 0.85, 0.85, 0.85, 0.85, 0.8])
    out += _ints("IPOL", [0])
    return "\n".join(out) + "\n"


def files():
    """File name -> text, as the tests and the reference script write them."""
    return {"archive.cif": cif_text(), "untyped.cif": cif_text(type_symbol=False),
            "trace.pdb": trace_pdb(), "deuterated.pdb": deuterated_pdb(),
            "entry.ent": ent_text(), "unused_types.parm7": prmtop_text()}


def write_all(folder):
    for name, text in files().items():
        (folder / name).write_text(text)
    return folder
