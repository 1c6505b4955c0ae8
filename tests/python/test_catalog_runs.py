"""Every catalog example runs with its entry's plan class: the example's
fields (lengths in nm times 10) passed to the class, on a structure holding
every kind of residue the examples select (a four-residue peptide, waters,
ions, methanols, POPC lipids and a ligand), over a TRR with velocities; and
every field's bounds are its class's, the validator and the class run at and
past them."""

import json
import math
import time

import numpy as np
import pytest

import sylo_py as s

RESIDUES = {  # resname: atoms (name, element, mass, charge)
    "ALA": [("N", "N", 14.007, -0.3), ("H", "H", 1.008, 0.3), ("CA", "C", 12.011, 0.1), ("CB", "C", 12.011, -0.1),
            ("C", "C", 12.011, 0.5), ("O", "O", 15.999, -0.5)],
    "SOL": [("OW", "O", 15.999, -0.8476), ("HW1", "H", 1.008, 0.4238), ("HW2", "H", 1.008, 0.4238)],
    "NA": [("NA", "Na", 22.99, 1.0)],
    "CL": [("CL", "Cl", 35.45, -1.0)],
    "MEOH": [("C", "C", 12.011, 0.14), ("OH", "O", 15.999, -0.68), ("HO", "H", 1.008, 0.54)],
    "POPC": [("PO4", "P", 30.97, 0.0), ("C1", "C", 12.011, 0.0), ("C2", "C", 12.011, 0.0), ("C21", "C", 12.011, 0.0),
             ("C31", "C", 12.011, 0.0)],
    "LIG": [("C7", "C", 12.011, 0.2), ("O7", "O", 15.999, -0.2)],
}
COUNTS = {"ALA": 4, "SOL": 12, "NA": 2, "CL": 2, "MEOH": 3, "POPC": 8, "LIG": 1}
F, BOX = 6, 40.0


def structure():
    cols = {k: [] for k in ("name", "resname", "resid", "element", "mass", "charge")}
    bonds, resid = [], 0
    for rn, n in COUNTS.items():
        for _ in range(n):
            resid += 1
            first = len(cols["name"])
            for name, el, mass, q in RESIDUES[rn]:
                for k, v in zip(cols, (name, rn, resid, el, mass, q)):
                    cols[k].append(v)
            if rn == "ALA":
                if first:
                    bonds.append((first - 2, first))  # C-N of the peptide bond
                bonds += [(first, first + 1), (first, first + 2), (first + 2, first + 3), (first + 2, first + 4),
                          (first + 4, first + 5)]
            else:
                bonds += [(first, first + k) for k in range(1, len(RESIDUES[rn]))]
    cols["bonds"] = bonds
    m = s.PySystem.from_arrays(cols)
    return s.PySystem.from_arrays(cols, positions0=coordinates(m)[0][0])


def coordinates(m, seed=11):
    rng = np.random.default_rng(seed)
    t = m.atom_table()
    n = m.n_atoms()
    base = rng.uniform(4, BOX - 4, (n, 3))
    # Residues compact (atoms 1.2 Å apart along a chain), POPC heads in two leaflets.
    for r in sorted(set(t["resid"])):
        idx = [i for i in range(n) if t["resid"][i] == r]
        for k, i in enumerate(idx[1:], 1):
            base[i] = base[idx[0]] + np.array([1.2 * k, 0.3 * (k % 2), 0.2 * k])
        if t["resname"][idx[0]] == "POPC":
            up = r % 2 == 0
            base[idx[0], 2] = 30.0 if up else 10.0
            for k, i in enumerate(idx[1:], 1):
                base[i] = base[idx[0]] + np.array([0.2 * k, 0.1, (-1.4 if up else 1.4) * k])
    ala = [i for i in range(n) if t["resname"][i] == "ALA"]
    for k, i in enumerate(ala):  # an extended peptide
        base[i] = np.array([8.0 + 1.45 * k, 20.0 + 0.5 * (k % 2), 20.0])
    frames = base[None] + np.cumsum(rng.normal(0, 0.05, (F, n, 3)), axis=0)
    return frames.astype(np.float32), rng.normal(0, 1, (F, n, 3)).astype(np.float32)


@pytest.fixture(scope="module")
def system_and_trr(tmp_path_factory):
    m = structure()
    coords, vel = coordinates(m)
    path = str(tmp_path_factory.mktemp("catalog") / "run.trr")
    w = s.PyTrajectoryWriter.open(path, "trr", m.n_atoms())
    for f in range(F):
        w.write_frame(coords[f], box_lengths=np.full(3, BOX, np.float32), time_ps=0.5 * f, velocities=vel[f])
    w.flush()
    return m, lambda: s.PyTrajectory.open_trr(path, m)


def lipid_leaflets(m, traj, sel):
    return np.asarray(s.PyLipidLeafletPlan(m.select(sel)).run(traj(), m)["values"], np.int8)


def ion_types(m, sel):
    # The contract names cations and anions by residue; the class takes a type per group.
    t = m.atom_table()
    return [0 if t["resname"][i] == "NA" else 1 for i in m.select(sel).indices]


# Each entry's class from an example x on system m (S: a selection of m;
# L: a length in nm given in Å); the selections of x are selections of m.
RUNS = {
    "bondi_ffv": lambda x, S, L, m, t: s.PyBondiFfvPlan(S(x["selection"]), bondi_scale=x["bondi_scale"],
                                                       probe_radius=L(x["probe_radius"]), seed=x["seed"],
                                                       ninsert_per_nm3=x["ninsert_per_nm3"]),
    "conductivity": lambda x, S, L, m, t: s.PyConductivityPlan(S(x["selection"]), temperature=x["temperature"]),
    "density": lambda x, S, L, m, t: s.PyDensityMapPlan(S(x["mask"]), average=x["direction"]),
    "dielectric": lambda x, S, L, m, t: s.PyDielectricPlan(S(x["selection"])),
    "diffusion": lambda x, S, L, m, t: s.PyMsdPlan(S(x["mask"])),
    "dipole_alignment": lambda x, S, L, m, t: s.PyDipoleAlignmentPlan(S(x["selection"])),
    "docking": lambda x, S, L, m, t: s.PyDockingPlan(S(x["receptor_mask"]), S(x["ligand_mask"])),
    "dssp": lambda x, S, L, m, t: s.PyDsspPlan(S(x["mask"])),
    "equipartition": lambda x, S, L, m, t: s.PyEquipartitionPlan(S(x["selection"])),
    "free_volume": lambda x, S, L, m, t: s.PyFreeVolumePlan(S(x["selection"]), S(x["center_selection"]),
                                                           box_unit=tuple(L(v) for v in x["box_unit"]),
                                                           region_size=tuple(L(v) for v in x["region_size"]),
                                                           probe_radius=L(x["probe_radius"])),
    "free_volume_auto": lambda x, S, L, m, t: s.PyFreeVolumePlan(S(x["selection"]), S(x["center_selection"])),
    "hbond": lambda x, S, L, m, t: s.PyHbondPlan(S(x["donors"]), S(x["acceptors"]), L(x["dist_cutoff"])),
    "ion_pair_correlation": lambda x, S, L, m, t: s.PyIonPairCorrelationPlan(
        S(x["selection"]), L(x["rclust_cat"]), L(x["rclust_ani"]), group_types=ion_types(m, x["selection"])),
    "lipid_leaflets": lambda x, S, L, m, t: s.PyLipidLeafletPlan(S(x["selection"])),
    "lipid_curved_leaflets": lambda x, S, L, m, t: s.PyLipidCurvedLeafletPlan(S(x["selection"]), cutoff=x["cutoff"]),
    "lipid_z_positions": lambda x, S, L, m, t: s.PyLipidZPositionPlan(S(x["membrane_selection"]),
                                                                     S(x["height_selection"])),
    "lipid_z_thickness": lambda x, S, L, m, t: s.PyLipidZThicknessPlan(S(x["selection"])),
    "lipid_z_angles": lambda x, S, L, m, t: s.PyLipidZAnglePlan(S(x["atom_a"]), S(x["atom_b"])),
    "lipid_area": lambda x, S, L, m, t: s.PyLipidAreaPlan(S(x["selection"]), lipid_leaflets(m, t, x["selection"])),
    "lipid_neighbours": lambda x, S, L, m, t: s.PyLipidNeighbourPlan(S(x["selection"]), cutoff=x["cutoff"]),
    "lipid_neighbour_matrix": lambda x, S, L, m, t: s.PyLipidNeighbourMatrixPlan(S(x["selection"]),
                                                                               cutoff=x["cutoff"]),
    "lipid_largest_cluster": lambda x, S, L, m, t: s.PyLipidLargestClusterPlan(S(x["selection"]),
                                                                             cutoff=x["cutoff"]),
    "lipid_membrane_thickness": lambda x, S, L, m, t: s.PyLipidMembraneThicknessPlan(
        S(x["selection"]), lipid_leaflets(m, t, x["selection"])),
    "lipid_msd": lambda x, S, L, m, t: s.PyLipidMsdPlan(S(x["selection"])),
    "molsurf": lambda x, S, L, m, t: s.PyMolSurfPlan(S(x["mask"])),
    "msd": lambda x, S, L, m, t: s.PyMsdPlan(S(x["selection"])),
    "native_contacts": lambda x, S, L, m, t: s.PyNativeContactsPlan(S(x["mask"])),
    "pca": lambda x, S, L, m, t: s.PyPcaPlan(S(x["mask"]), x["n_vecs"]),
    "rdf": lambda x, S, L, m, t: s.PyRdfPlan(S(x["sel_a"]), S(x["sel_b"]), x["bins"], L(x["r_max"])),
    "rg": lambda x, S, L, m, t: s.PyRgPlan(S(x["selection"]), mass_weighted=x["mass_weighted"]),
    "rmsd": lambda x, S, L, m, t: s.PyRmsdPlan(S(x["selection"]), reference=x["reference"], align=x["align"]),
    "rmsf": lambda x, S, L, m, t: s.PyRmsfPlan(S(x["mask"])),
    "rotacf": lambda x, S, L, m, t: s.PyRotAcfPlan(S(x["selection"]), orientation=x["orientation"]),
    "structure_factor": lambda x, S, L, m, t: s.PyStructureFactorPlan(S(x["selection"]), x["bins"], L(x["r_max"]),
                                                                     x["q_bins"], x["q_max"] / 10),
    "surf": lambda x, S, L, m, t: s.PySurfPlan(S(x["mask"])),
    "drid": lambda x, S, L, m, t: s.PyDridPlan(S(x["selection"]), exclude_bonds=x["exclude_bonds"]),
    "shape_descriptors": lambda x, S, L, m, t: s.PyShapeDescriptorsPlan(S(x["selection"]), mass_weighted=x["mass"]),
    "runningavg": lambda x, S, L, m, t: s.PyRunningAveragePlan(S(x["selection"]), window=x["window"]),
    "lineardensity": lambda x, S, L, m, t: s.PyLinearDensityPlan(S(x["selection"]), axis=x["axis"],
                                                                bin=L(x["bin"])),
    "water_count": lambda x, S, L, m, t: s.PyWaterCountPlan(S(x["water_selection"]), S(x["center_selection"]),
                                                           tuple(L(v) for v in x["box_unit"]),
                                                           tuple(L(v) for v in x["region_size"])),
    "watershell": lambda x, S, L, m, t: s.PyWatershellPlan(S(x["solute_mask"]), S("resname SOL"), L(x["upper"])),
}
# Entries with no plan class of their own.
NOT_RUN = {"jcoupling": "no plan class computes J couplings"}


def residue_ends(m, sel):
    # The first and last selected atom of each residue: a head and a tail.
    t, ends = m.atom_table(), {}
    for i in m.select(sel).indices:
        ends.setdefault(t["resid"][i], []).append(i)
    return [v[0] for v in ends.values()], [v[-1] for v in ends.values()]


def waters(m, sel):
    t = m.atom_table()
    o = [i for i in m.select(sel).indices if t["name"][i] == "OW"]
    return o, [i + 1 for i in o], [i + 2 for i in o]


def pair_bins(x):
    # Bins of delta up to maxdist: no bin count follows from a delta of 0 or below.
    if not x["delta"] > 0:
        raise ValueError("delta must be > 0")
    return round(x["maxdist"] / x["delta"])


def pca_projection(x, S, m, t):
    sel = S(x["mask"])
    pca = s.PyPcaPlan(sel, x["n_vecs"]).run(t(), m)
    n_features = 3 * len(sel.indices)  # the components PCA gives: at most one per feature
    return s.PyProjectionPlan(sel, pca["eigenvectors"].ravel(), pca["eigenvectors"].size // n_features, n_features)


RUNS.update({
    "bond_angle_distribution": lambda x, S, L, m, t: s.PyBondAngleDistributionPlan(S(x["selection"]), x["bins"]),
    "bond_length_distribution": lambda x, S, L, m, t: s.PyBondLengthDistributionPlan(S(x["selection"]), x["bins"],
                                                                                     L(x["r_max"])),
    "chain_rg": lambda x, S, L, m, t: s.PyChainRgPlan(S(x["selection"])),
    "contour_length": lambda x, S, L, m, t: s.PyContourLengthPlan(S(x["selection"])),
    "end_to_end": lambda x, S, L, m, t: s.PyEndToEndPlan(S(x["selection"])),
    "persistence_length": lambda x, S, L, m, t: s.PyPersistenceLengthPlan(S(x["selection"])),
    "pairdist": lambda x, S, L, m, t: s.PyPairDistPlan(S(x["mask"]), S(x["mask2"]),
                                                      pair_bins(x), L(x["maxdist"])),
    "lipid_scc": lambda x, S, L, m, t: s.PyLipidSccPlan(S(x["tail_selection"])),
    "tordiff": lambda x, S, L, m, t: s.PyTorsionDiffusionPlan(S(x["mask"])),
    "nematic_order": lambda x, S, L, m, t: s.PyNematicOrderPlan(
        *residue_ends(m, x["selection"])[::-1], reference_axis=tuple(x["reference_axis"])),
    "lipid_flip_flop": lambda x, S, L, m, t: s.PyLipidFlipFlopPlan(
        lipid_leaflets(m, t, "resname POPC and name PO4"), frame_cutoff=x["frame_cutoff"]),
    "lipid_registration": lambda x, S, L, m, t: s.PyLipidRegistrationPlan(
        S(x["upper_selection"]), S(x["lower_selection"]), lipid_leaflets(m, t, "resname POPC and name PO4")),
    # Its catalog fields carry no unit: Å, as the class takes them.
    "hydrophobic_defects": lambda x, S, L, m, t: s.PyHydrophobicDefectPlan(
        S(x["lipid_selection"]), S(x["reference_selection"]), voxel_size=x["voxel_size"],
        z_bounds=tuple(x["z_bounds"]), probe_radius=x["probe_radius"], defect_radius=x["defect_radius"],
        grid_mode=x["grid_mode"], leaflet=x["leaflet"]),
    "nmr": lambda x, S, L, m, t: s.PyNmrIredPlan([(i, i + 1) for i in S(x["selection"] + " and name N").indices]),
    "projection": lambda x, S, L, m, t: pca_projection(x, S, m, t),
    "gist": lambda x, S, L, m, t: s.PyGistGridPlan(*waters(m, x["solvent"]), [True] * len(waters(m, x["solvent"])[0]),
                                                   S(x["solute"]), 1.0),
    "volmap": lambda x, S, L, m, t: s.PyVolmapPlan(S(x["mask"]), S(x["mask"]), (L(x["grid_spacing"]),) * 3,
                                                  (20.0, 20.0, 20.0)),
})


def test_every_catalog_example_runs_with_its_plan_class(system_and_trr):
    m, traj = system_and_trr
    catalog = s.kelm_md_agent_contract_catalog()["analyses"]
    examples = [(e, x) for e in catalog for x in e["examples"]]
    names = {x["name"] for _, x in examples}
    assert names == set(RUNS) | set(NOT_RUN) and not set(RUNS) & set(NOT_RUN)

    def S(text):
        sel = m.select(text)
        assert len(sel.indices) > 0, text
        return sel

    for entry, x in examples:
        doc = {"system": "a.gro", "trajectory": "a.trr", "analyses": [x]}
        valid = s.kelm_md_agent_validate_request(json.dumps(doc))["valid"]
        assert valid == (x["name"] != "free_volume_auto"), x["name"]
        if x["name"] in NOT_RUN:
            continue
        L = lambda v: 10.0 * v  # lengths of the contract are nm, of the classes Å
        RUNS[x["name"]](x, S, L, m, traj).run(traj(), m)


# Every catalog field's route into its class: RUN where the entry's RUNS
# function passes the field on, a function of the request (the field set)
# where it does not, or why no class argument takes it.
RUN = "passed on by RUNS"


def pbc_of(v):
    return "orthorhombic" if v else "none"


FIELDS = {
    "bond_angle_distribution.bins": RUN,
    "bond_angle_distribution.degrees": lambda x, S, L, m, t: s.PyBondAngleDistributionPlan(
        S(x["selection"]), x["bins"], degrees=x["degrees"]),
    "bond_length_distribution.bins": RUN,
    "bond_length_distribution.r_max": RUN,
    "bondi_ffv.bondi_scale": RUN,
    "bondi_ffv.probe_radius": RUN,
    "bondi_ffv.seed": RUN,
    "bondi_ffv.ninsert_per_nm3": RUN,
    "bondi_ffv.length_scale": lambda x, S, L, m, t: s.PyBondiFfvPlan(S(x["selection"]),
                                                                     length_scale=x["length_scale"]),
    "conductivity.charges": "where the charges come from; the class takes the charges",
    "conductivity.lag_mode": lambda x, S, L, m, t: s.PyConductivityPlan(S(x["selection"]), lag_mode=x["lag_mode"]),
    "conductivity.temperature": RUN,
    "conductivity.transference": lambda x, S, L, m, t: s.PyConductivityPlan(S(x["selection"]),
                                                                            transference=x["transference"]),
    "density.delta": lambda x, S, L, m, t: s.PyDensityMapPlan(S(x["mask"]), bin=L(x["delta"])),
    "density.density_type": "the weighting of the profile's counts, chosen by the runner",
    "density.direction": RUN,
    "dielectric.charges": "where the charges come from; the class takes the charges",
    "dielectric.make_whole": lambda x, S, L, m, t: s.PyDielectricPlan(S(x["selection"]), make_whole=x["make_whole"]),
    "dielectric.temperature": lambda x, S, L, m, t: s.PyDielectricPlan(S(x["selection"]),
                                                                       temperature=x["temperature"]),
    "diffusion.individual": "a split of the output by species",
    "diffusion.tstep": "the time between frames, taken from the trajectory by the class",
    "dipole_alignment.charges": "where the charges come from; the class takes the charges",
    # The class also holds the other cutoffs within close_contact_cutoff, a rule
    # between two fields that no field's bounds can state: the close-contact
    # cutoff given here is never the smaller, and one probed holds the others.
    **{f"docking.{c}": (lambda c: lambda x, S, L, m, t: s.PyDockingPlan(
        S(x["receptor_mask"]), S(x["ligand_mask"]),
        **{"close_contact_cutoff": max(4.0, L(x[c])) if isinstance(x[c], float) else 4.0, c: L(x[c])}))(c)
       for c in ("clash_cutoff", "hydrogen_bond_cutoff", "hydrophobic_cutoff")},
    "docking.close_contact_cutoff": lambda x, S, L, m, t: s.PyDockingPlan(
        S(x["receptor_mask"]), S(x["ligand_mask"]), **{c: L(x["close_contact_cutoff"]) for c in (
            "close_contact_cutoff", "clash_cutoff", "hydrogen_bond_cutoff", "hydrophobic_cutoff")}),
    "dssp.simplified": "a three-state reading of the output",
    "equipartition.group_by": lambda x, S, L, m, t: s.PyEquipartitionPlan(S(x["selection"]), group_by=x["group_by"]),
    "equipartition.velocity_scale": lambda x, S, L, m, t: s.PyEquipartitionPlan(
        S(x["selection"]), velocity_scale=x["velocity_scale"]),
    # A grid of region_size over box_unit (the class's rule between the two):
    # a box unit probed in a region of 2 nm, a region probed as one unit (of
    # at least the finest box unit, 0.1 Å).
    "free_volume.box_unit": lambda x, S, L, m, t: s.PyFreeVolumePlan(
        S(x["selection"]), S(x["center_selection"]), box_unit=tuple(L(v) for v in x["box_unit"]),
        region_size=(20.0, 20.0, 20.0)),
    "free_volume.region_size": lambda x, S, L, m, t: s.PyFreeVolumePlan(
        S(x["selection"]), S(x["center_selection"]), box_unit=tuple(max(L(v), 0.1) for v in x["region_size"]),
        region_size=tuple(L(v) for v in x["region_size"])),
    "free_volume.probe_radius": RUN,
    "free_volume.length_scale": lambda x, S, L, m, t: s.PyFreeVolumePlan(
        S(x["selection"]), S(x["center_selection"]), length_scale=x["length_scale"]),
    "free_volume.shift": lambda x, S, L, m, t: s.PyFreeVolumePlan(
        S(x["selection"]), S(x["center_selection"]), shift=tuple(x["shift"])),
    "hydrophobic_defects.defect_radius": RUN,
    "hydrophobic_defects.grid_mode": RUN,
    "hydrophobic_defects.leaflet": RUN,
    "hydrophobic_defects.probe_radius": RUN,
    # Its grid spans the box across and z_bounds along z: a slab of 4 Å keeps
    # the smallest voxel's grid small.
    "hydrophobic_defects.voxel_size": lambda x, S, L, m, t: s.PyHydrophobicDefectPlan(
        S(x["lipid_selection"]), S(x["reference_selection"]), voxel_size=x["voxel_size"], z_bounds=(-2.0, 2.0)),
    "hydrophobic_defects.z_bounds": RUN,
    "hydrophobic_defects.leaflet_bins": lambda x, S, L, m, t: s.PyHydrophobicDefectPlan(
        S(x["lipid_selection"]), S(x["reference_selection"]), z_bounds=tuple(x["z_bounds"]),
        leaflet_bins=x["leaflet_bins"]),
    "hydrophobic_defects.length_scale": lambda x, S, L, m, t: s.PyHydrophobicDefectPlan(
        S(x["lipid_selection"]), S(x["reference_selection"]), z_bounds=tuple(x["z_bounds"]),
        length_scale=x["length_scale"]),
    "hbond.dist_cutoff": RUN,
    "hbond.angle_cutoff": lambda x, S, L, m, t: s.PyHbondPlan(S(x["donors"]), S(x["acceptors"]), L(x["dist_cutoff"]),
                                                              angle_cutoff=x["angle_cutoff"]),
    "ion_pair_correlation.rclust_cat": RUN,
    "ion_pair_correlation.rclust_ani": RUN,
    "ion_pair_correlation.anion_type": "an ion type named by the request; the class takes a type number per group",
    "ion_pair_correlation.cation_type": "an ion type named by the request; the class takes a type number per group",
    **{f"ion_pair_correlation.{k}": (lambda k: lambda x, S, L, m, t: s.PyIonPairCorrelationPlan(
        S(x["selection"]), L(x["rclust_cat"]), L(x["rclust_ani"]), group_types=ion_types(m, x["selection"]),
        **{k: x[k]}))(k) for k in ("lag_mode", "max_cluster")},
    "jcoupling.dihedrals": NOT_RUN["jcoupling"],
    "jcoupling.karplus": NOT_RUN["jcoupling"],
    "jcoupling.kfile": NOT_RUN["jcoupling"],
    "lipid_curved_leaflets.cutoff": RUN,
    "lipid_flip_flop.frame_cutoff": RUN,
    "lipid_neighbours.cutoff": RUN,
    "lipid_neighbour_matrix.cutoff": RUN,
    "lipid_largest_cluster.cutoff": RUN,
    "molsurf.probe_radius": lambda x, S, L, m, t: s.PyMolSurfPlan(S(x["mask"]), probe_radius=L(x["probe_radius"])),
    "msd.axis": lambda x, S, L, m, t: s.PyMsdPlan(S(x["selection"]), axis=tuple(x["axis"])),
    "native_contacts.distance": lambda x, S, L, m, t: s.PyNativeContactsPlan(S(x["mask"]), cutoff=L(x["distance"])),
    "native_contacts.mindist": lambda x, S, L, m, t: s.PyNativeContactsPlan(S(x["mask"]),
                                                                            min_cutoff=L(x["mindist"])),
    "native_contacts.maxdist": "a bound on the contacts the runner reports",
    "nmr.method": "the relaxation model fitted to the class's vectors",
    "nmr.vector_pairs": "the atom pairs, given to the class as indices",
    "nmr.order": lambda x, S, L, m, t: s.PyNmrIredPlan(
        [(i, i + 1) for i in S(x["selection"] + " and name N").indices], order=x["order"]),
    "pca.n_vecs": RUN,
    "pca.fit": "the alignment of the frames before the class sees them",
    "projection.n_vecs": lambda x, S, L, m, t: pca_projection(x, S, m, t),
    "projection.eigenvec": "a file of eigenvectors read by the runner",
    # The bins are maxdist over delta, a rule between two fields (the class's):
    # a delta is probed as one bin, a maxdist as 100.
    "pairdist.delta": lambda x, S, L, m, t: s.PyPairDistPlan(S(x["mask"]), S(x["mask2"]), 1, L(x["delta"])),
    "pairdist.maxdist": lambda x, S, L, m, t: s.PyPairDistPlan(S(x["mask"]), S(x["mask2"]), 100,
                                                               L(x["maxdist"])),
    "pairdist.image": lambda x, S, L, m, t: s.PyPairDistPlan(S(x["mask"]), S(x["mask2"]), 100, 10.0,
                                                             pbc=pbc_of(x["image"])),
    "pairdist.mode": "which of the class's outputs (histogram, least or greatest distance) is kept",
    "rdf.bins": RUN,
    "rdf.r_max": RUN,
    "rdf.pbc": lambda x, S, L, m, t: s.PyRdfPlan(S(x["sel_a"]), S(x["sel_b"]), x["bins"], L(x["r_max"]),
                                                 pbc=pbc_of(x["pbc"])),
    "rg.mass_weighted": RUN,
    "rmsd.align": RUN,
    "rmsd.reference": RUN,
    "rmsf.byres": "a per-residue average of the class's per-atom output",
    "rmsf.calcadp": "anisotropic factors derived from the class's fluctuations",
    "rotacf.orientation": RUN,
    **{f"rotacf.{k}": (lambda k: lambda x, S, L, m, t: s.PyRotAcfPlan(
        S(x["selection"]), orientation=x["orientation"], **{k: x[k]}))(k)
       for k in ("lag_mode", "max_lag", "p2_legendre")},
    **{f"msd.{k}": (lambda k: lambda x, S, L, m, t: s.PyMsdPlan(S(x["selection"]), **{k: x[k]}))(k)
       for k in ("group_by", "lag_mode", "length_scale", "max_lag")},
    "structure_factor.bins": RUN,
    "structure_factor.r_max": RUN,
    "structure_factor.q_bins": RUN,
    "structure_factor.q_max": RUN,
    "structure_factor.pbc": lambda x, S, L, m, t: s.PyStructureFactorPlan(
        S(x["selection"]), x["bins"], L(x["r_max"]), x["q_bins"], x["q_max"] / 10, pbc=pbc_of(x["pbc"])),
    "surf.algorithm": lambda x, S, L, m, t: s.PySurfPlan(S(x["mask"]), algorithm=x["algorithm"]),
    "surf.probe_radius": lambda x, S, L, m, t: s.PySurfPlan(S(x["mask"]), probe_radius=L(x["probe_radius"])),
    "drid.exclude_bonds": RUN,
    "shape_descriptors.mass": RUN,
    "runningavg.window": RUN,
    "lineardensity.axis": RUN,
    "lineardensity.bin": RUN,
    "lineardensity.charges": "charges given by the request, handed to the class per atom",
    **{f"lineardensity.{k}": (lambda k: lambda x, S, L, m, t: s.PyLinearDensityPlan(
        S(x["selection"]), **{k: tuple(x[k]) if isinstance(x[k], list) else x[k]}))(k)
       for k in ("cross_section_area", "length_scale", "norm", "range", "weight")},
    "nematic_order.reference_axis": RUN,
    **{f"nematic_order.{k}": (lambda k: lambda x, S, L, m, t: s.PyNematicOrderPlan(
        *residue_ends(m, x["selection"])[::-1], **{k: x[k]}))(k) for k in ("length_scale", "pbc")},
    "tordiff.tstep": "the time between frames, taken from the trajectory by the class",
    "volmap.grid_spacing": RUN,
    "volmap.center": "where the grid stands: the class centres it on its selection",
    # A grid of size over grid_spacing (the class's rule between the two): a
    # size probed in ten voxels, or one voxel of 1 Å.
    "volmap.size": lambda x, S, L, m, t: s.PyVolmapPlan(S(x["mask"]), S(x["mask"]),
                                                        tuple(max(L(v) / 10, 1.0) for v in x["size"]),
                                                        tuple(L(v) for v in x["size"])),
    "water_count.box_unit": lambda x, S, L, m, t: s.PyWaterCountPlan(
        S(x["water_selection"]), S(x["center_selection"]), tuple(L(v) for v in x["box_unit"]),
        tuple(L(v) for v in x["box_unit"])),
    "water_count.region_size": lambda x, S, L, m, t: s.PyWaterCountPlan(
        S(x["water_selection"]), S(x["center_selection"]), tuple(L(v) for v in x["region_size"]),
        tuple(L(v) for v in x["region_size"])),
    "water_count.shift": lambda x, S, L, m, t: s.PyWaterCountPlan(
        S(x["water_selection"]), S(x["center_selection"]), tuple(L(v) for v in x["box_unit"]),
        tuple(L(v) for v in x["region_size"]), shift=tuple(x["shift"])),
    "watershell.upper": RUN,
    "watershell.lower": lambda x, S, L, m, t: s.PyWatershellPlan(S(x["solute_mask"]), S("resname SOL"), L(x["lower"])),
    **{f"{e}.frame_indices": "the frames the runner reads" for e in
       ("pairdist", "drid", "shape_descriptors", "runningavg", "lineardensity", "nematic_order")},
}
LIPIDS = {  # entry: (class, the selection arguments it takes from the request, fields it takes)
    "lipid_leaflets": (lambda x, S, m, t, **k: s.PyLipidLeafletPlan(S(x["selection"]), **k),
                       ("bins", "length_scale", "midplane_cutoff")),
    "lipid_curved_leaflets": (lambda x, S, m, t, **k: s.PyLipidCurvedLeafletPlan(S(x["selection"]), **k),
                              ("length_scale", "midplane_cutoff")),
    "lipid_z_positions": (lambda x, S, m, t, **k: s.PyLipidZPositionPlan(
        S(x["membrane_selection"]), S(x["height_selection"]), **k), ("bins", "length_scale")),
    "lipid_z_thickness": (lambda x, S, m, t, **k: s.PyLipidZThicknessPlan(S(x["selection"]), **k),
                          ("length_scale",)),
    "lipid_z_angles": (lambda x, S, m, t, **k: s.PyLipidZAnglePlan(S(x["atom_a"]), S(x["atom_b"]), **k),
                       ("degrees", "length_scale")),
    "lipid_area": (lambda x, S, m, t, **k: s.PyLipidAreaPlan(
        S(x["selection"]), lipid_leaflets(m, t, x["selection"]), **k), ("length_scale",)),
    "lipid_neighbours": (lambda x, S, m, t, **k: s.PyLipidNeighbourPlan(S(x["selection"]), **k), ("length_scale",)),
    "lipid_neighbour_matrix": (lambda x, S, m, t, **k: s.PyLipidNeighbourMatrixPlan(S(x["selection"]), **k),
                               ("length_scale",)),
    "lipid_largest_cluster": (lambda x, S, m, t, **k: s.PyLipidLargestClusterPlan(S(x["selection"]), **k),
                              ("length_scale",)),
    "lipid_membrane_thickness": (lambda x, S, m, t, **k: s.PyLipidMembraneThicknessPlan(
        S(x["selection"]), lipid_leaflets(m, t, x["selection"]), **k), ("bins", "length_scale")),
    "lipid_registration": (lambda x, S, m, t, **k: s.PyLipidRegistrationPlan(
        S(x["upper_selection"]), S(x["lower_selection"]), lipid_leaflets(m, t, "resname POPC and name PO4"), **k),
        ("bins", "gaussian_sd", "length_scale")),
    "lipid_msd": (lambda x, S, m, t, **k: s.PyLipidMsdPlan(S(x["selection"]), **k), ("length_scale",)),
    "lipid_scc": (lambda x, S, m, t, **k: s.PyLipidSccPlan(S(x["tail_selection"]), **k), ("length_scale",)),
}
for _entry, (_build, _fields) in LIPIDS.items():
    for _f in _fields:
        FIELDS[f"{_entry}.{_f}"] = (lambda b, f: lambda x, S, L, m, t: b(x, S, m, t, **{f: x[f]}))(_build, _f)
FIELDS.update({
    "lipid_area.leaflets": "a file of leaflets read by the runner into the class's matrix",
    "lipid_membrane_thickness.leaflets": "a file of leaflets read by the runner into the class's matrix",
    "lipid_registration.leaflets": "a file of leaflets read by the runner into the class's matrix",
    "lipid_flip_flop.leaflets": "a file of leaflets read by the runner into the class's matrix",
    "lipid_flip_flop.residue_ids": "a file of residue ids read by the runner",
    "lipid_scc.normals": "a file of normals read by the runner",
})


def inside_value(spec, x, field):
    """A value the field takes: the example's, the default, or one inside the bounds."""
    if field in x:
        return x[field]
    if spec["default"] is not None:
        return spec["default"]
    if spec["choices"]:
        return spec["choices"][0]
    if spec["type"] == "array":  # increasing items: a pair of bounds holds in order
        return [float(k + 1) for k in range(spec["min_items"] or 3)]
    return 1 if spec["type"] == "integer" else 1.0


def probes(spec, inside):
    """Values at and past the field's bounds, and a few anywhere (a bound the
    catalog lacks shows there)."""
    kind = spec["type"]
    lo, ex, hi = spec["minimum"], spec["exclusive_minimum"], spec["maximum"]
    if kind in ("float", "integer"):
        one = 1 if kind == "integer" else 1.0
        out = [inside, 0 * one, -one]
        if kind == "integer":
            out += [10 ** 7, 10 ** 7 + 1, 2 ** 31, 10 ** 18, 2 ** 63, 2 ** 64]
        else:  # past a 32-bit float once in Å (or rounding to its largest), and next to nothing
            out += [1e308, 1e38, 3.5e37, 3.4028236e37, 3.4028235e37, 3.4e37, 1e-300, 1e-9, 5e-324]
        out += [NAN, INF]  # the tokens json.dumps writes for them
        for b in (lo, hi, ex):
            if b is not None:
                b = int(b) if kind == "integer" else b
                out += [b, b - one, b + one]
                if kind == "float":  # the neighbouring doubles
                    out += [math.nextafter(b, -math.inf), math.nextafter(b, math.inf)]
        return out
    if kind == "boolean":
        return [True, False]
    if kind == "array" and isinstance(inside, list):
        item = inside[0]
        out = [inside, inside[:-1], inside + [item]]
        if spec["min_items"]:
            out += [(inside * 3)[:spec["min_items"]], (inside * 3)[:spec["max_items"]]]
        if lo is not None or ex is not None:  # bounds on each item
            n = len(inside)
            out += [[0 * item] * n, [-abs(item)] * n, [1 + 0 * item] * n]
        if all(isinstance(v, int) for v in inside):  # an integer list given a float
            out += [[float(v) for v in inside], inside[:-1] + [inside[-1] + 0.5]]
        if all(isinstance(v, (int, float)) for v in inside):
            n = len(inside)
            out += [inside[::-1], [1e308] * n, [3.5e37] * n, [1e-300] * n]
        return out
    if kind == "string":
        texts = list(spec["choices"] or [inside])
        # Case and white space: the class's forms of a choice, or its refusals.
        return texts + ["nonsense"] + [f(c) for c in texts for f in (str.upper, str.title, lambda c: " " + c)]
    return []


# Refusals of a run by a limit the class computes from the trajectory's box (a
# grid or bin count, a number of insertions, a smoothing radius, a scaled cell):
# the validator cannot know the box, so a value inside its bounds may meet them.
BOX_LIMITS = ("grid of", "probe insertions per frame", "work limit", "is singular",
              "positive spatial extent")
# A frame index past the trajectory's end: the validator cannot know its length.
TRAJECTORY_LIMITS = ("lies beyond the trajectory's end",)
NAN, INF = math.nan, math.inf
# Values no system of any size runs with: the validator refuses them wherever
# the class does, box limits or not.
EXTREMES = (1e308, 1e38, 3.5e37, 1e-300, 1e-9, 5e-324, NAN, INF)


def is_extreme(v):
    return any(v is e or v == e for e in EXTREMES) or (
        isinstance(v, list) and bool(v) and all(is_extreme(i) for i in v))


def accepted_by_class(build, x, v, S, L, m, t):
    try:
        plan = build(x, S, L, m, t)
    except (ValueError, TypeError, RuntimeError, OverflowError, IndexError) as e:
        return False, e
    try:
        plan.run(t(), m)
    except (ValueError, TypeError, RuntimeError, OverflowError, IndexError) as e:
        return False, e
    return True, None


# The work a value sets stays within this many times the work of every
# probed class's example run once on the same trajectory, in CPU time of
# this thread (which a loaded machine does not stretch; the heaviest probe
# takes about 20); a probe past HANG_SECONDS of it is a hang.
RUN_RATIO = 100.0
HANG_SECONDS = 60.0
# The entries whose fields are probed, each a test of its own.
PROBED = sorted({key.split(".")[0] for key, route in FIELDS.items() if not isinstance(route, str) or route == RUN})


def catalog_fields():
    catalog = s.kelm_md_agent_contract_catalog()["analyses"]
    fields = {f"{e['name']}.{f}": spec for e in catalog for f, spec in e["fields"].items()
              if spec["semantic_type"] not in ("selection", "mask")}
    return fields, {e["name"]: e["examples"][0] for e in catalog}


def test_every_field_has_a_route():
    fields, _ = catalog_fields()
    assert set(FIELDS) == set(fields), (set(fields) - set(FIELDS), set(FIELDS) - set(fields))


@pytest.fixture(scope="module")
def examples_work(system_and_trr):
    """The CPU seconds of every probed entry's example, run once by its class."""
    m, traj = system_and_trr
    _, examples = catalog_fields()
    start = time.thread_time()
    for name in PROBED:
        route = RUNS.get(name) or next(r for k, r in sorted(FIELDS.items())
                                       if k.split(".")[0] == name and not isinstance(r, str))
        try:
            accepted_by_class(route, examples[name], None, m.select, L_NM, m, traj)
        except KeyError:  # a route reading a field the example leaves out
            pass
    return time.thread_time() - start


def L_NM(v):
    """A length given in nm, in Å."""
    return 10.0 * v if isinstance(v, (int, float)) and not isinstance(v, bool) else v


@pytest.mark.parametrize("name", PROBED)
def test_every_field_has_the_bounds_of_its_class(system_and_trr, examples_work, name):
    m, traj = system_and_trr
    fields, examples = catalog_fields()
    base = examples[name]
    disagree, took = [], []
    for key, route in sorted(FIELDS.items()):
        if key.split(".")[0] != name or (isinstance(route, str) and route != RUN):
            continue
        field = key.split(".")[1]
        spec = fields[key]
        build = RUNS[name] if route == RUN else route
        tried = set()
        for v in probes(spec, inside_value(spec, base, field)):
            if (type(v), repr(v)) in tried:  # a bound that is also the example's value, say
                continue
            tried.add((type(v), repr(v)))
            x = dict(base, **{field: v})
            doc = {"system": "a.gro", "trajectory": "a.trr", "analyses": [x]}
            report = s.kelm_md_agent_validate_request(json.dumps(doc))
            start = time.thread_time()
            ok, why = accepted_by_class(build, x, v, m.select, L_NM, m, traj)
            took.append((time.thread_time() - start, key, v))
            assert took[-1][0] < HANG_SECONDS, took[-1]
            if "18446744073709551615" in str(why):  # a size wrapped past 64 bits
                disagree.append((key, v, "wrapped size", repr(why)))
            boxed = not ok and any(k in str(why) for k in BOX_LIMITS + TRAJECTORY_LIMITS) and not is_extreme(v)
            if report["valid"] != ok and not (boxed and report["valid"]):
                disagree.append((key, v, report["valid"], [e["message"] for e in report["errors"]], repr(why)))
    disagree += [(key, v, f"ran {t:.3f} s, {t / examples_work:.1f} times the examples' work")
                 for t, key, v in took if t > RUN_RATIO * examples_work]
    assert not disagree, "\n".join(map(str, disagree))


@pytest.mark.parametrize("name,route", [("conductivity", RUN), ("dielectric", FIELDS["dielectric.temperature"])])
def test_templates_run_as_generated(system_and_trr, name, route):
    # The template, its selection filled in, validates and, normalised (the
    # defaults filled in), runs: a temperature left out is the class's 300 K.
    m, traj = system_and_trr
    build = RUNS[name] if route == RUN else route
    for fill in (False, True):
        doc = s.kelm_md_agent_generate_template(name, fill)
        assert "temperature" not in doc["analyses"][0] or doc["analyses"][0]["temperature"] == 300.0
        doc["analyses"][0]["selection"] = "resname NA or resname CL"
        assert s.kelm_md_agent_validate_request(json.dumps(doc))["valid"], (name, fill)
        x = s.kelm_md_agent_normalize_request(json.dumps(doc))["analyses"][0]
        assert x["temperature"] == 300.0
        build(x, m.select, lambda v: 10.0 * v, m, traj).run(traj(), m)
