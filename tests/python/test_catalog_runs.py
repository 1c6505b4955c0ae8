"""Every catalog example runs with its entry's plan class: the example's
fields (lengths in nm times 10) passed to the class, on a structure holding
every kind of residue the examples select (a four-residue peptide, waters,
ions, methanols, POPC lipids and a ligand), over a TRR with velocities."""

import json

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


def pca_projection(x, S, m, t):
    sel = S(x["mask"])
    pca = s.PyPcaPlan(sel, x["n_vecs"]).run(t(), m)
    return s.PyProjectionPlan(sel, pca["eigenvectors"].ravel(), x["n_vecs"], 3 * len(sel.indices))


RUNS.update({
    "bond_angle_distribution": lambda x, S, L, m, t: s.PyBondAngleDistributionPlan(S(x["selection"]), x["bins"]),
    "bond_length_distribution": lambda x, S, L, m, t: s.PyBondLengthDistributionPlan(S(x["selection"]), x["bins"],
                                                                                     L(x["r_max"])),
    "chain_rg": lambda x, S, L, m, t: s.PyChainRgPlan(S(x["selection"])),
    "contour_length": lambda x, S, L, m, t: s.PyContourLengthPlan(S(x["selection"])),
    "end_to_end": lambda x, S, L, m, t: s.PyEndToEndPlan(S(x["selection"])),
    "persistence_length": lambda x, S, L, m, t: s.PyPersistenceLengthPlan(S(x["selection"])),
    "pairdist": lambda x, S, L, m, t: s.PyPairDistPlan(S(x["mask"]), S(x["mask2"]),
                                                      round(x["maxdist"] / x["delta"]), L(x["maxdist"])),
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
