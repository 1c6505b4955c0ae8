"""Writes conventions_peers.json: MDAnalysis numbers for the conventions in
which ours differs from it, as the README states them.

- "pca_variance": PCA(select="protein and name CA", align=False) variances
  (the N - 1 covariance) of peer/adk_oplsaa.{gro,xtc}, and the frame count;
- "selections": counts of select_atoms on peer/adk_open.pdb, .pqr (whose
  chain ends in OXT), peer/adk_oplsaa.gro and peer/cobrotoxin.pdb (PDB
  version-2 hydrogen names) for the MDAnalysis spelling of each row of the
  README's selection table;
- "hbonds": HydrogenBondAnalysis counts per frame, water O-H...O (donor
  OW with its HW1 and HW2, acceptor OW, 3.0 A, 150 degrees, minimum image)
  on engine/md.xtc and on tests/python/data/water_dodecahedron.xtc;
- "trr_forces": the forces of the first three atoms of frame 0 of
  engine/md.trr as MDAnalysis gives them (kJ/mol/A);
- "native_contacts": Contacts of adk_oplsaa CA with itself against frame 0,
  frames 0-3, by the default hard_cut and by radius_cut at 4.5 A;
- "blank_chain": atoms of chainID A in convention_inputs.blank_chain_pdb()
  and in that file written back by sylo_py's PyStructureWriter;
- "frame_times": engine/md.xtc frame times of frames 1 and 3 and of 0-2;
- "linear_density": LinearDensity of OW mass on engine/box.gro with md.xtc,
  frame 20, 1 A bins (g/cm^3);
- "split_protein": residues 1-30 of adk_open.pdb split across an 80 A cube
  (convention_inputs.split_across_box): their mass-weighted radius of
  gyration whole as read, split, and after AtomGroup.unwrap (bonds guessed),
  and the CA RMSD (superposed) of the split and the unwrapped frame against
  the file;
- "hexagonal_leaflets": LeafletFinder (PO4, 15 A, pbc) leaflet sizes and mean
  heights of convention_inputs.hexagonal_bilayer();
- "no_box_pdb": the CRYST1 record sylo_py writes for a frame without a box,
  and the cell MDAnalysis, ParmEd, gemmi and OpenMM read from that file and
  from it without the CRYST1 line (their versions beside them);
- "precedence": select_atoms counts on peer/adk_open.pdb of a text mixing
  `and` and `or` without parentheses, with them either way, and of "";
- "rmsf": RMSF of adk_oplsaa's protein CA atoms as read and after AlignTraj
  on them to frame 0 (the recipe of MDAnalysis's RMSF documentation);
- "msd_nojump_npt": EinsteinMSD(msd_type='xyz', fft=True) of engine/md.xtc
  OW (a rectangular NPT run) after the NoJump transformation (tidynamics);
- "linear_density_npt": LinearDensity of OW mass over every frame of
  engine/md.xtc, 1 A bins (g/cm^3), with each frame's box volume;
- "native_contacts_matrix": the number of entries of Contacts' full CA
  contact matrix at frame 0 within 4.5 A (images included), and the CA count.

    PYTHONPATH=build/sylo-py python3 tests/python/reference/make_conventions_reference.py [fixtures-dir]
"""
import json
import os
import pathlib
import sys
import warnings

import tempfile

import MDAnalysis as mda
import numpy as np
from MDAnalysis.analysis import contacts, pca, rms
from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis
from MDAnalysis.analysis.leaflet import LeafletFinder
from MDAnalysis.analysis.lineardensity import LinearDensity

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"
sys.path.insert(0, str(HERE.parent))

import convention_inputs as ci  # noqa: E402

# The README's table: our spelling, MDAnalysis's spelling of the same atoms.
SELECTIONS = [
    ("name CA CB", "name CA CB"),
    ("resname LYS ARG", "resname LYS ARG"),
    ("resid 1-10", "resid 1-10"),
    ("backbone", "backbone or (protein and name OXT)"),
    ("protein and element H", "protein and name H* [0-9]H*"),
    ("protein and not element H", "protein and not name H* [0-9]H*"),
    ("protein and sidechain", "protein and not backbone and not name OXT and not name H* [0-9]H*"),
    ("(resid 5 or resid 7) and name N", "(resid 5 or resid 7) and name N"),
    ("not protein", "not protein"),
    ("resid 1-10", "resid 1 to 10"),
    ("resid 10-5", "resid 5-10"),
    ("resid 5 10", "resid 5 10"),
]
# The files the table holds on: adenylate kinase as PDB, PQR (its chain ends
# in OXT) and GRO, and cobrotoxin, whose hydrogens carry PDB version-2 names
# (1HB, 2HG1: a digit first).
SELECTION_FILES = ("adk_open.pdb", "adk_open.pqr", "adk_oplsaa.gro", "cobrotoxin.pdb")


def fixtures_dir():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1])
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def water_hbonds(gro, xtc):
    u = mda.Universe(str(gro), str(xtc))
    run = HydrogenBondAnalysis(u, donors_sel="name OW", hydrogens_sel="name HW1 HW2", acceptors_sel="name OW",
                               d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0, update_selections=False).run()
    return [int(c) for c in run.count_by_time()]


def native_contacts(fx):
    u = mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))
    ca = u.select_atoms("name CA")
    u.trajectory[0]
    ref = (ca, ca)
    out = {"frames": [0, 1, 2, 3]}
    for key, kw in (("hard_cut", {}), ("radius_cut_4.5", {"method": "radius_cut", "radius": 4.5})):
        run = contacts.Contacts(u, select=("name CA", "name CA"), refgroup=ref, **kw).run(stop=4)
        out[key] = [float(v) for v in run.results.timeseries[:, 1]]
    return out


def blank_chain(tmp):
    import sylo_py

    path = tmp / "blank.pdb"
    path.write_text(ci.blank_chain_pdb())
    system = sylo_py.PySystem.from_file(str(path))
    sylo_py.PyStructureWriter.open(str(path), system.n_atoms()).write_structure(
        str(tmp / "written.pdb"), system.positions0())
    count = lambda p: len(mda.Universe(str(p)).select_atoms("chainID A"))
    return {"n_atoms": system.n_atoms(), "read": count(path), "written": count(tmp / "written.pdb")}


def frame_times(fx):
    u = mda.Universe(str(fx / "engine" / "md.gro"), str(fx / "engine" / "md.xtc"))
    return {"frames_1_3": [float(u.trajectory[i].time) for i in (1, 3)],
            "range_0_3": [float(u.trajectory[i].time) for i in range(3)]}


def linear_density(fx):
    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    u.add_TopologyAttr("charges", np.where(u.atoms.names == "OW", -0.8476, 0.4238))  # read, not stored
    u.trajectory[20]
    box_z = float(u.dimensions[2])
    ld = LinearDensity(u.select_atoms("name OW"), grouping="atoms", binsize=1.0).run(start=20, stop=21)
    return {"frame": 20, "box_z": box_z, "n_bins": int(ld.nbins),
            "mass_density_g_cm3": [float(v) for v in ld.results.z.mass_density]}


def split_protein(fx):
    u = mda.Universe(str(fx / "peer" / "adk_open.pdb"))
    segment = u.select_atoms(ci.SPLIT_SELECTION)
    whole = segment.positions.copy()
    ca = segment.select_atoms("name CA")
    ca_whole = ca.positions.copy()
    out = {"selection": ci.SPLIT_SELECTION, "edge": ci.SPLIT_EDGE,
           "rg_whole": float(segment.radius_of_gyration())}
    segment.positions = ci.split_across_box(whole)
    u.dimensions = [ci.SPLIT_EDGE] * 3 + [90.0] * 3
    out["rg_split"] = float(segment.radius_of_gyration())
    out["ca_rmsd_split"] = float(rms.rmsd(ca.positions, ca_whole, superposition=True))
    segment.guess_bonds()
    segment.unwrap(compound="fragments")
    out["rg_unwrapped"] = float(segment.radius_of_gyration())
    out["ca_rmsd_unwrapped"] = float(rms.rmsd(ca.positions, ca_whole, superposition=True))
    return out


def hexagonal_leaflets():
    xyz, _, dims = ci.hexagonal_bilayer()
    n = len(xyz)
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["PO4"] * n)
    u.add_TopologyAttr("resnames", ["POPC"] * n)
    u.atoms.positions = xyz
    u.dimensions = dims
    groups = LeafletFinder(u, "name PO4", cutoff=15.0, pbc=True).groups()
    return {"sizes": [len(g) for g in groups], "mean_z": [float(g.positions[:, 2].mean()) for g in groups]}


def no_box_pdb(tmp):
    import gemmi
    import openmm
    import openmm.app
    import parmed
    import sylo_py

    sylo_py.pep_build(sequence="AG", output=str(tmp / "pep.pdb"))
    system = sylo_py.PySystem.from_file(str(tmp / "pep.pdb"))
    placeholder = tmp / "nobox.pdb"
    sylo_py.PyStructureWriter.open(str(tmp / "pep.pdb"), system.n_atoms()).write_structure(
        str(placeholder), system.positions0())
    lines = placeholder.read_text().splitlines(keepends=True)
    dropped = tmp / "dropped.pdb"
    dropped.write_text("".join(l for l in lines if not l.startswith("CRYST1")))

    def cells(path):
        dims = mda.Universe(str(path)).dimensions
        box = parmed.load_file(str(path)).box
        cell = gemmi.read_structure(str(path)).cell
        omm = openmm.app.PDBFile(str(path)).topology.getUnitCellDimensions()
        return {"mdanalysis": None if dims is None else [float(v) for v in dims],
                "parmed": None if box is None else [float(v) for v in box],
                "gemmi": {"cell": [cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma],
                          "is_crystal": cell.is_crystal()},
                "openmm_nm": None if omm is None else [float(v) for v in omm.value_in_unit(openmm.unit.nanometer)]}

    return {"peers": {"MDAnalysis": mda.__version__, "ParmEd": parmed.__version__, "gemmi": gemmi.__version__,
                      "OpenMM": openmm.__version__},
            "cryst1": next(l for l in lines if l.startswith("CRYST1")),
            "remarks": [l for l in lines if l.startswith("REMARK")],
            "placeholder": cells(placeholder), "dropped": cells(dropped)}


def precedence(fx):
    adk = mda.Universe(str(fx / "peer" / "adk_open.pdb"))
    texts = ["name CA or name CB and resid 1-3", "(name CA or name CB) and resid 1-3",
             "name CA or (name CB and resid 1-3)", ""]
    return [{"text": t, "count": len(adk.select_atoms(t))} for t in texts]


def rmsf(fx):
    from MDAnalysis.analysis import align

    def universe():
        return mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))

    sel = "protein and name CA"
    u = universe()
    raw = rms.RMSF(u.select_atoms(sel)).run().results.rmsf
    u = universe()
    align.AlignTraj(u, u, select=sel, in_memory=True).run()
    aligned = rms.RMSF(u.select_atoms(sel)).run().results.rmsf
    return {"selection": sel, "as_read": [float(v) for v in raw], "aligned": [float(v) for v in aligned]}


def msd_nojump_npt(fx):
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.transformations import NoJump
    import tidynamics

    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    u.trajectory.add_transformations(NoJump())
    series = EinsteinMSD(u, select="name OW", msd_type="xyz", fft=True).run().results.timeseries[1:]
    return {"tidynamics": tidynamics.__version__, "msd": [float(v) for v in series]}


def linear_density_npt(fx):
    u = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    u.add_TopologyAttr("charges", np.zeros(len(u.atoms)))  # read, not stored
    volumes = [float(ts.volume) for ts in u.trajectory]
    ld = LinearDensity(u.select_atoms("name OW"), grouping="atoms", binsize=1.0).run()
    return {"volumes": volumes, "mass_density_g_cm3": [float(v) for v in ld.results.z.mass_density]}


def native_contacts_matrix(fx):
    u = mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))
    ca = u.select_atoms("name CA")
    run = contacts.Contacts(u, select=("name CA", "name CA"), refgroup=(ca, ca), method="radius_cut",
                            radius=4.5).run(stop=1)
    return {"n_atoms": len(ca), "matrix_entries": int(np.sum(run.initial_contacts[0]))}


def main():
    warnings.filterwarnings("ignore")
    fx = fixtures_dir()
    u = mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))
    p = pca.PCA(u, select="protein and name CA", align=False).run()
    selection_universes = {name: mda.Universe(str(fx / "peer" / name)) for name in SELECTION_FILES}
    doc = {
        "peer": "MDAnalysis " + mda.__version__,
        "pca_variance": {"frames": int(p.n_frames), "values": [float(v) for v in p.results.variance[:6]]},
        "selections": [{"ours": ours, "mdanalysis": theirs,
                        "counts": {name: len(u.select_atoms(theirs)) for name, u in selection_universes.items()}}
                       for ours, theirs in SELECTIONS],
        "hbonds": {"engine/md.xtc": water_hbonds(fx / "engine" / "md.gro", fx / "engine" / "md.xtc"),
                   "water_dodecahedron.xtc": water_hbonds(DATA / "water_dodecahedron.gro",
                                                          DATA / "water_dodecahedron.xtc")},
        "trr_forces": mda.Universe(str(fx / "engine" / "box.gro"),
                                   str(fx / "engine" / "md.trr")).atoms.forces[:3].astype(float).tolist(),
        "native_contacts": native_contacts(fx),
        "frame_times": frame_times(fx),
        "linear_density": linear_density(fx),
        "split_protein": split_protein(fx),
        "hexagonal_leaflets": hexagonal_leaflets(),
        "precedence": precedence(fx),
        "rmsf": rmsf(fx),
        "msd_nojump_npt": msd_nojump_npt(fx),
        "linear_density_npt": linear_density_npt(fx),
        "native_contacts_matrix": native_contacts_matrix(fx),
    }
    with tempfile.TemporaryDirectory() as tmp:
        doc["blank_chain"] = blank_chain(pathlib.Path(tmp))
        doc["no_box_pdb"] = no_box_pdb(pathlib.Path(tmp))
    (HERE / "conventions_peers.json").write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()
