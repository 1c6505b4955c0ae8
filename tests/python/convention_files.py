"""Small files in the conventions other programs write: CHARMM/NAMD residue
names, overflowed serials, wrapped residue numbers, alternate locations,
placeholder and short CRYST1 records, a CHARMM c36 shape-matrix DCD and a TRR
without forces. The tests and make_convention_reference.py both make them
here, so the stored peer values describe exactly these bytes."""
import struct

import numpy as np


def atom(serial, name, resname, resid, x, y=0.0, z=0.0, alt=" ", chain="A", segid="",
         record="ATOM  "):
    """One ATOM line; `serial` and `resid` are written as given (text or int)."""
    name_col = f" {name:<3}" if len(name) < 4 else name
    if len(resname) <= 3:
        res_col = f"{resname:>3} "
    else:
        res_col = f"{resname:<4}"
    return (f"{record}{str(serial):>5} {name_col}{alt}{res_col}{chain}{str(resid):>4}    "
            f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00      {segid:<4}\n")


CRYST1_PLACEHOLDER = "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n"
CRYST1_ZERO = "CRYST1    0.000    0.000    0.000   0.00   0.00   0.00 P 1           1\n"
# Ends at column 53, inside the gamma field.
CRYST1_SHORT = "CRYST1   40.000   50.000   60.000  90.00  90.00  90.0\n"


def charmm_pdb():
    rows = [("N", "POPC", 1), ("P", "POPC", 1), ("C1", "POPC", 1),
            ("N", "POPE", 2), ("P", "POPE", 2),
            ("OH2", "TIP3", 3), ("H1", "TIP3", 3), ("H2", "TIP3", 3),
            ("C3", "CHL1", 4), ("CA", "ALA", 5)]
    seg = {"POPC": "MEMB", "POPE": "MEMB", "CHL1": "MEMB", "TIP3": "TIP3", "ALA": "PROA"}
    text = "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1\n"
    for i, (name, res, rid) in enumerate(rows):
        text += atom(i + 1, name, res, rid, float(i), segid=seg[res])
    return text + "END\n"


def serials_pdb(kind):
    """Decimal serials up to 99,999, then the overflow form `kind` takes over."""
    over = {"asterisks": ["*****", "*****", "*****"],
            "lowerhex": ["186a0", "186a1", "186a2"],
            "hybrid36": ["A0000", "A0001", "A0002"]}[kind]
    serials = [99998, 99999] + over
    text = ""
    for i, s in enumerate(serials):
        text += atom(s, "OW", "SOL", i + 1, float(i))
    return text + "END\n"


def wrapped_pdb(after):
    """Residue numbers of a solvated system past 9,999 residues: 9999 -> `after`."""
    resids = [1, 1, 9998, 9998, 9999, 9999, after, after, after + 1, after + 1, after + 2]
    text = ""
    for i, r in enumerate(resids):
        res, name = ("MET", "N" if i == 0 else "CA") if i < 2 else ("SOL", "OW" if i % 2 == 0 else "HW1")
        text += atom(i + 1, name, res, r, float(i))
    return text + "END\n"


def wrapped_gro():
    resids = [1, 1, 99998, 99999, 99999, 0, 0, 1, 1]
    lines = ["wrapped residue numbers", f"{len(resids):5d}"]
    for i, r in enumerate(resids):
        res = "MET" if i < 2 else "SOL"
        lines.append(f"{r % 100000:5d}{res:<5}{'OW':>5}{(i + 1) % 100000:5d}"
                     f"{0.1 * i:8.3f}{0.0:8.3f}{0.0:8.3f}")
    lines.append("   3.00000   3.00000   3.00000")
    return "\n".join(lines) + "\n"


def altloc_pdb():
    """Atom 2 has A and B locations, atom 4 only B and C, atom 5 blank."""
    return (atom(1, "N", "SER", 1, 0.0)
            + atom(2, "CA", "SER", 1, 1.0, alt="A")
            + atom(3, "CA", "SER", 1, 1.5, alt="B")
            + atom(4, "OG", "SER", 1, 2.0, alt="B")
            + atom(5, "OG", "SER", 1, 2.5, alt="C")
            + atom(6, "C", "SER", 1, 3.0)
            + "END\n")


def nmr_pdb():
    """Two models under the archive's 1 A placeholder cell."""
    text = CRYST1_PLACEHOLDER
    for m in range(2):
        text += f"MODEL     {m + 1:4d}\n"
        for i, name in enumerate(("N", "CA", "C")):
            text += atom(i + 1, name, "GLY", 1, float(i) + 0.1 * m)
        text += "ENDMDL\n"
    return text + "END\n"


def cell_pdb(cryst1):
    return cryst1 + atom(1, "N", "GLY", 1, 0.0) + atom(2, "CA", "GLY", 1, 1.0) + "END\n"


def files():
    """Name -> text of every PDB/GRO file of the table."""
    return {
        "charmm.pdb": charmm_pdb(),
        "serial_asterisks.pdb": serials_pdb("asterisks"),
        "serial_lowerhex.pdb": serials_pdb("lowerhex"),
        "serial_hybrid36.pdb": serials_pdb("hybrid36"),
        "wrapped0.pdb": wrapped_pdb(0),
        "wrapped1.pdb": wrapped_pdb(1),
        "wrapped.gro": wrapped_gro(),
        "altloc.pdb": altloc_pdb(),
        "nmr.pdb": nmr_pdb(),
        "zero_cell.pdb": cell_pdb(CRYST1_ZERO),
        "short_cell.pdb": cell_pdb(CRYST1_SHORT),
    }


# CHARMM c36 shape matrix h11 h12 h22 h13 h23 h33 with a negative off-diagonal.
SHAPE_MATRIX = (40.0, -6.0, 38.0, 3.0, 2.5, 45.0)
DCD_ATOMS = 4


def _record(payload):
    return struct.pack("<i", len(payload)) + payload + struct.pack("<i", len(payload))


def charmm_shape_dcd(frames=2):
    """A CHARMM c36 DCD (version 46, unit-cell flag set), whose cell records
    hold the symmetric shape matrix."""
    icntrl = [0] * 20
    icntrl[0] = frames  # frame count
    icntrl[1] = 1       # first step
    icntrl[2] = 1       # step interval
    icntrl[3] = frames  # steps
    icntrl[10] = 1      # unit-cell flag
    icntrl[19] = 46     # CHARMM version: 25 and later write the shape matrix
    header = b"CORD" + struct.pack("<9i", *icntrl[:9]) + struct.pack("<f", 0.002) + \
        struct.pack("<10i", *icntrl[10:])
    title = struct.pack("<i", 1) + b"* shape-matrix cell".ljust(80)
    out = _record(header) + _record(title) + _record(struct.pack("<i", DCD_ATOMS))
    for f in range(frames):
        out += _record(struct.pack("<6d", *SHAPE_MATRIX))
        xyz = np.arange(DCD_ATOMS * 3, dtype=np.float32).reshape(3, DCD_ATOMS) + f
        for axis in xyz:
            out += _record(axis.astype("<f4").tobytes())
    return out


def dcd_topology_pdb():
    return "".join(atom(i + 1, "CA", "ALA", i + 1, float(i)) for i in range(DCD_ATOMS)) + "END\n"


TRR_VELOCITY_FRAMES = (True, False, True)


def partial_trr(path):
    """A TRR written by sylo_py: velocities on frames 0 and 2, never forces."""
    import sylo_py

    w = sylo_py.PyTrajectoryWriter.open(str(path), "trr", DCD_ATOMS)
    coords = np.arange(DCD_ATOMS * 3, dtype=np.float32).reshape(DCD_ATOMS, 3)
    for f, with_v in enumerate(TRR_VELOCITY_FRAMES):
        kw = {"velocities": coords * 0.5 + f} if with_v else {}
        w.write_frame(coords + f, box_lengths=np.array([30, 30, 30], np.float32),
                      time_ps=float(f), **kw)
    w.flush()
    del w
    return path


def write_all(directory):
    """Writes every file of the table into `directory`; returns it."""
    for name, text in files().items():
        (directory / name).write_text(text)
    (directory / "shape.dcd").write_bytes(charmm_shape_dcd())
    (directory / "shape_top.pdb").write_text(dcd_topology_pdb())
    return directory
