# Types of the compiled core (sylo_py._core). Lengths are in Å, times in ps;
# the arrays a plan returns are float32 unless a field says otherwise.
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import (
    Any, ClassVar, Generic, Literal, NotRequired, Self, TypedDict, TypeVar, final, overload,
)

import numpy as np
from distributed import Client
from numpy.typing import NDArray

# A file or folder path: str or os.PathLike, as open() takes it.
_Path = str | os.PathLike[str]

__all__ = [
    "__build_profile__",
    "__cuda_enabled__",
    "PanicException",
    "PySystem",
    "PySelection",
    "PyTrajectory",
    "PyTrajectoryWriter",
    "open_trajectory_auto",
    "resolve_trajectory_format",
    "PyRgPlan",
    "PyRadgyrPlan",
    "PyRadgyrTensorPlan",
    "PyShapeDescriptorsPlan",
    "PyRmsdPlan",
    "PySymmRmsdPlan",
    "PyDistanceRmsdPlan",
    "PyPairwiseRmsdPlan",
    "PyTrajectoryClusterPlan",
    "PyMatrixPlan",
    "PyPcaPlan",
    "PyAnalyzeModesPlan",
    "PyStructureWriter",
    "PyFrameEditor",
    "lowestcurve_array",
    "apply_orthorhombic_pbc_vectors",
    "fluct_aggregate_array",
    "pair_distances_array",
    "closest_gather_array",
    "PyProjectionPlan",
    "PyRmsdPerResPlan",
    "PyDridPlan",
    "PyRmsfPlan",
    "PyBfactorsPlan",
    "PyAtomicFluctPlan",
    "PyAtomicAdpPlan",
    "PyDistancePlan",
    "PyDistanceVectorPlan",
    "PyMultiDistancePlan",
    "PyDistanceCenterToPointPlan",
    "PyDistanceCenterToReferencePlan",
    "PyLowestCurvePlan",
    "PyVectorPlan",
    "PyMultiVectorPlan",
    "PyGetVelocityPlan",
    "PyRunningAveragePlan",
    "PyRunningAverageTrajectoryPlan",
    "PySetVelocityPlan",
    "PyPairwiseDistancePlan",
    "PyPairListDistancePlan",
    "PyAnglePlan",
    "PyMultiAnglePlan",
    "PyDihedralPlan",
    "PyMultiDihedralPlan",
    "PyDihedralRmsPlan",
    "PyPuckerPlan",
    "PyRotateDihedralPlan",
    "PyRotateDihedralTrajectoryPlan",
    "PySetDihedralPlan",
    "PySetDihedralTrajectoryPlan",
    "PyCheckChiralityPlan",
    "PyMindistPlan",
    "PyHausdorffPlan",
    "PyCheckStructurePlan",
    "PyAtomMapPlan",
    "PyPermuteDihedralsPlan",
    "PyFixImageBondsPlan",
    "PyFixImageBondsTrajectoryPlan",
    "PyRandomizeIonsPlan",
    "PyRandomizeIonsTrajectoryPlan",
    "PyClosestAtomPlan",
    "PySearchNeighborsPlan",
    "PySearchNeighborListPlan",
    "PyWatershellPlan",
    "PyClosestPlan",
    "PyClosestCoordsPlan",
    "PyNativeContactsPlan",
    "PyCenterTrajectoryPlan",
    "PyCenterTrajectoryOutputPlan",
    "PyTranslatePlan",
    "PyTransformPlan",
    "PyTransformTrajectoryPlan",
    "PyRotatePlan",
    "PyScalePlan",
    "PyImagePlan",
    "PyImageTrajectoryPlan",
    "PyAutoImagePlan",
    "PyAutoImageTrajectoryPlan",
    "PyReplicateCellPlan",
    "PyVolumePlan",
    "PyXtalSymmPlan",
    "PyStripPlan",
    "PyStripTrajectoryPlan",
    "PyMeanStructurePlan",
    "PyAverageFramePlan",
    "PyMakeStructurePlan",
    "PyCenterOfMassPlan",
    "PyCenterOfGeometryPlan",
    "PyDistanceToPointPlan",
    "PyDistanceToReferencePlan",
    "PyPrincipalAxesPlan",
    "PyAlignPlan",
    "PySuperposeTrajectoryPlan",
    "array_autocorrelation",
    "array_cross_correlation",
    "array_time_correlation",
    "transition_stats_array",
    "velocity_differences_array",
    "PySuperposePlan",
    "PyRotationMatrixPlan",
    "PyAlignPrincipalAxisPlan",
    "PyMsdPlan",
    "PyAtomicCorrelationPlan",
    "PyVelocityAutoCorrPlan",
    "PyVanHovePlan",
    "PyCrossCorrelationPlan",
    "PyWaveletPlan",
    "PySurfPlan",
    "PyMolSurfPlan",
    "PyTorsionDiffusionPlan",
    "PyToroidalDiffusionPlan",
    "PyMultiPuckerPlan",
    "PyNmrIredPlan",
    "PyRotAcfPlan",
    "PyConductivityPlan",
    "PyCurrentPlan",
    "PyDielectricPlan",
    "PyBundlePlan",
    "PyWaterOrderPlan",
    "PyHydrationOrderPlan",
    "PyHelixOrientationPlan",
    "PySolventOrientationPlan",
    "PySolventPolarizationPlan",
    "PyNematicOrderPlan",
    "PyDipoleMomentPlan",
    "PyDipoleAlignmentPlan",
    "PyIonPairCorrelationPlan",
    "PySaltBridgePlan",
    "PyStructureFactorPlan",
    "PyDockingPlan",
    "PyWaterCountPlan",
    "PyRamaPlan",
    "PyDsspPlan",
    "PyKabschSanderPlan",
    "PyHelixPlan",
    "PyMdmatPlan",
    "PyGistGridPlan",
    "PyGistDirectPlan",
    "binned_statistic_2d_array",
    "nearest_fill_grid_array",
    "lipid_neighbour_composition_array",
    "lipid_scd_chunk_array",
    "haar_details_array",
    "mode_corr_array",
    "mode_trajout_array",
    "PyHydrophobicDefectPlan",
    "PyLipidLeafletPlan",
    "PyLipidCurvedLeafletPlan",
    "PyLipidZPositionPlan",
    "PyLipidZThicknessPlan",
    "PyLipidZAnglePlan",
    "PyLipidAreaPlan",
    "PyLipidFlipFlopPlan",
    "PyLipidNeighbourPlan",
    "PyLipidNeighbourMatrixPlan",
    "PyLipidLargestClusterPlan",
    "PyLipidMembraneThicknessPlan",
    "PyLipidRegistrationPlan",
    "PyLipidMsdPlan",
    "PyLipidSccPlan",
    "PyCountInVoxelPlan",
    "PyDensityPlan",
    "PyVolmapPlan",
    "PyDensityMapPlan",
    "PyLinearDensityPlan",
    "PyPotentialPlan",
    "PyFreeVolumePlan",
    "PyBondiFfvPlan",
    "PyEquipartitionPlan",
    "PyHbondPlan",
    "PyRdfPlan",
    "PyPairDistPlan",
    "PyPairDistDynamicPlan",
    "PyPairDistanceExtremaPlan",
    "PyEndToEndPlan",
    "PyContourLengthPlan",
    "PyChainRgPlan",
    "PyBondLengthDistributionPlan",
    "PyBondAngleDistributionPlan",
    "PyPersistenceLengthPlan",
    "pack_from_json",
    "pack_from_inp",
    "pack_config_from_inp",
    "pack_config_normalize_json",
    "build_agent_schema",
    "build_agent_example",
    "build_agent_example_bundle",
    "build_agent_write_example_bundle",
    "build_agent_capabilities",
    "build_agent_inspect_source",
    "build_agent_validate",
    "build_agent_run",
    "pack_agent_schema",
    "pack_agent_example",
    "pack_agent_capabilities",
    "pack_resolve_chemistry",
    "pack_agent_validate",
    "pack_agent_run",
    "cg_agent_schema",
    "cg_agent_example",
    "cg_agent_capabilities",
    "cg_agent_validate",
    "cg_agent_run",
    "cg_forcefield_inspect",
    "cg_forcefield_install",
    "cg_build_schema",
    "cg_build_example",
    "cg_build_capabilities",
    "cg_build_validate",
    "cg_build_run",
    "cg_simulate_schema",
    "cg_simulate_example",
    "cg_simulate_capabilities",
    "cg_simulate_validate",
    "cg_simulate_plan",
    "cg_simulate_status",
    "crank_delta",
    "rotdif_fit",
    "gist_apply_pme_scaling",
    "pack_write_output",
    "pep_build",
    "pep_mutate",
    "kelm_md_agent_contract_catalog",
    "kelm_md_agent_plan_schema",
    "kelm_md_agent_capabilities",
    "kelm_md_agent_generate_template",
    "kelm_md_agent_normalize_request",
    "kelm_md_agent_validate_request",
    "kelm_md_agent_schema",
    "kelm_md_agent_validate_result",
    "kelm_md_agent_validate_event",
    "kelm_md_agent_render_plots",
    "kelm_md_agent_lint_selection",
    "kelm_md_agent_suggest_analyses",
    "qm_cli",
    "release_memory",
]

class PanicException(RuntimeError):
    """An internal fault of the native code, never a refusal of bad input."""

_F32 = NDArray[np.float32]
_F64 = NDArray[np.float64]
# Index and number lists: any sequence, NumPy arrays included.
_Ints = Sequence[int] | NDArray[np.integer[Any]]
_Floats = Sequence[float] | NDArray[np.floating[Any]] | NDArray[np.integer[Any]]
# A plan's reference: "topology", "frame0", a frame number or (atoms, 3) coordinates in Å.
_Reference = str | int | np.integer[Any] | NDArray[np.floating[Any]] | NDArray[np.integer[Any]]
# A JSON document (request, report, schema, envelope): its keys are those of
# its schema, which the agent functions publish.
_Json = dict[str, Any]
# One block's share of a split run, as run_partial gives it and finish takes it.
_Partial = dict[str, Any]

# A chunk of frames read from a trajectory: coordinates (frames, atoms, 3) in
# Å; each optional column None where it was not asked for or the file has none.
class _Frames(TypedDict):
    coords: _F32
    box: _F32 | None
    box_matrix: _F32 | None
    time_ps: _F32 | None
    step: NDArray[np.int64] | None
    velocities: _F32 | None
    forces: _F32 | None
    lambda_value: _F32 | None
    frames: int

# One frame of `for frame in traj`: read_chunk's keys without the frame axis,
# the per-frame numbers as scalars, and the frame's number in the file.
class _Frame(TypedDict):
    coords: _F32
    box: _F32 | None
    box_matrix: _F32 | None
    time_ps: float | None
    step: int | None
    velocities: _F32 | None
    forces: _F32 | None
    lambda_value: float | None
    frame: int

# The frames of read_frames / read_frame_range, with the index each came from.
class _SelectedFrames(_Frames):
    source_indices: list[int]

# PySystem.atom_table(): one list per column, one item per atom. Optional
# columns are empty lists where the system has none; amber_types is True
# for every atom where "type" holds a prmtop's AMBER types, bonds_partial
# for every atom where "bonds" are a PDB's CONECT list, and ter_after holds
# the atom before each TER record. cell is the reference positions' cell
# (box vectors a, b, c as rows, Å), or None.
_AtomTable = TypedDict("_AtomTable", {
    "name": list[str], "resname": list[str], "resid": list[int], "chain": list[str],
    "chain_id": list[int], "element": list[str], "mass": list[float],
    "gb_radius": list[float], "gb_radii": list[float], "radius": list[float], "radii": list[float],
    "parse_radius": list[float], "parse_radii": list[float],
    "vdw_radius": list[float], "vdw_radii": list[float],
    "molecule_id": list[int], "mol_id": list[int], "bonds": list[tuple[int, int]],
    "charge": list[float], "segid": list[str], "insertion_code": list[str], "type": list[str],
    "occupancy": list[float], "b_factor": list[float], "amber_types": list[bool], "solvent": list[bool],
    "bonds_partial": list[bool], "ter_after": list[int], "cell": list[list[float]] | None,
})

# A trajectory a plan writes out: coordinates (frames, atoms, 3) in Å, box
# lengths (frames, 3) where every frame has an orthorhombic box, times in ps.
class _TrajectoryOut(TypedDict):
    coords: _F32
    box: _F32 | None
    time_ps: _F32 | None

# A GIST direct run: voxel counts (x, y, z), orientation counts (x, y, z,
# bins), the solute-water and water-water direct energy grids, the grid's
# origin (Å), frames, the two direct totals, then the per-frame records (empty
# unless asked for): direct totals per frame, frame offsets, cells and
# energies, and the PME frame totals.
_GistDirectResult = tuple[
    _F32, _F32, _F64, _F64, tuple[float, float, float], int, float, float,
    _F64, _F64, NDArray[np.uint64], NDArray[np.uint32], _F64, _F64, _F64, _F64,
]

# The surface plans' detailed form, given when atom_area, volume or
# residue_area is asked for: (total Å² per frame, atom areas (frames, atoms),
# volumes Å³, residue areas (frames, residues), residue ids, frames, atoms),
# each part None that was not asked for.
_SurfaceDetail = tuple[
    _F32, _F32 | None, _F32 | None, _F32 | None, NDArray[np.int32] | None, int, int
]
_SurfResult = TypeVar("_SurfResult", _F32, _SurfaceDetail)
# Results whose form a constructor flag sets (the integral of g(r), the
# per-bin statistics, the phase, the correlation).
_RdfResult = TypeVar(
    "_RdfResult",
    tuple[_F32, _F32, NDArray[np.uint64]],
    tuple[_F32, _F32, NDArray[np.uint64], _F32],
)
_PairDistResult = TypeVar(
    "_PairDistResult",
    tuple[_F32, NDArray[np.uint64]],
    tuple[_F32, _F32, _F32, NDArray[np.uint64], int],
)
_PairDistDynamicResult = TypeVar(
    "_PairDistDynamicResult",
    tuple[_F32, NDArray[np.uint64]],
    tuple[_F32, _F32, _F32, NDArray[np.uint64], int],
)
_PuckerResult = TypeVar("_PuckerResult", _F32, tuple[_F32, _F32])
_NmrIredResult = TypeVar("_NmrIredResult", tuple[_F32, _F32], _F32)

class _EditorFile(TypedDict):
    path: str
    format: str

class _EditorTrajectory(_EditorFile):
    length_scale: float | None
    total_frames: int | None

# The frames written: a range (begin, end, step) or a single index.
class _EditorSelection(TypedDict):
    mode: str
    begin: NotRequired[int]
    end: NotRequired[int]
    step: NotRequired[int]
    index: NotRequired[int]

class _FrameEditorReport(TypedDict):
    status: str
    command: str
    topology: _EditorFile
    trajectory: _EditorTrajectory
    selection: _EditorSelection
    written_frames: int
    output_mode: str
    outputs: list[str]
    warnings: NotRequired[list[str]]

class _PackWriteReport(TypedDict):
    path: str
    format: str
    fallback_applied: bool
    warnings: list[str]

class _PackCoeffs(TypedDict):
    style: str
    lines: list[tuple[int, str]]

# A packed structure, one list item per atom (coordinates (atoms, 3) in Å).
class _PackResult(TypedDict):
    coords: _F32
    box: list[float]
    name: list[str]
    element: list[str]
    resname: list[str]
    resid: list[int]
    chain: list[str]
    segid: list[str]
    charge: list[float]
    mol_id: list[int]
    bonds: list[tuple[int, int]]
    record_kind: list[str]
    ter_after: list[int]
    insertion_code: list[str]
    occupancy: list[float]
    b_factor: list[float]
    radius: list[float]
    atom_type: list[int] | list[str]  # LAMMPS type numbers, else the force field's type texts
    bond_type: list[int]
    angles: list[tuple[int, int, int, int]]
    dihedrals: list[tuple[int, int, int, int, int]]
    impropers: list[tuple[int, int, int, int, int]]
    coeffs: dict[str, _PackCoeffs]
    mass: NotRequired[list[float]]


class _TrajectoryClusterRun(TypedDict):
    labels: NDArray[np.int32]
    centroids: NDArray[np.uint32]
    sizes: NDArray[np.uint32]
    method: str
    n_frames: int

class _PcaRun(TypedDict):
    eigenvalues: _F32
    eigenvectors: _F32

class _SearchNeighborListRun(TypedDict):
    offsets: NDArray[np.uint64]
    indices: NDArray[np.uint32]
    counts: NDArray[np.uint32]
    frames: int

class _VanHoveRun(TypedDict):
    time: _F32
    time_sqrt: _F32
    r: _F32
    matrix: _F32
    counts: NDArray[np.uint64]
    r_bin: float
    r_max: float
    curve_indices: NotRequired[NDArray[np.int64]]
    curve_time: NotRequired[_F32]
    curve_matrix: NotRequired[_F32]
    integral_radius: NotRequired[float]
    integral: NotRequired[_F32]

class _CurrentRun(TypedDict):
    conductivity_time: _F32
    conductivity: _F32
    time: _F32
    md_sq: _F32
    mj_sq: _F32
    md_mj: _F32
    dielectric_rot: float
    dielectric_total: float
    mu_avg: float
    conductivity_static: float | None

class _DielectricRun(TypedDict):
    time: _F32
    rot_sq: _F32
    trans_sq: _F32
    rot_trans: _F32
    dielectric_rot: float
    dielectric_total: float
    mu_avg: float

class _BundleRun(TypedDict):
    labels: list[str]
    time: _F32
    reference_axis: _F32
    top: _F32
    bottom: _F32
    mid: _F32
    direction: _F32
    length: _F32
    distance: _F32
    z_shift: _F32
    tilt: _F32
    radial_tilt: _F32
    lateral_tilt: _F32
    kink: _F32 | None
    kink_angle: _F32 | None
    kink_radial: _F32 | None
    kink_lateral: _F32 | None
    frames: int
    axes: int
    has_kink: bool
    use_z_reference: bool
    mass_weighted: bool
    used_box: bool
    length_scale: float

class _WaterOrderRun(TypedDict):
    coordinate: _F32
    order: _F32
    dipole: _F32
    counts: NDArray[np.uint64]
    axis: str
    bounds: _F32
    slice_width: float
    n_frames: int
    used_box: bool
    length_scale: float
    dipole_unit: str

class _HydrationOrderRun(TypedDict):
    sg_mean: float
    sk_mean: float
    sg_grid: _F32
    sk_grid: _F32
    counts: NDArray[np.uint64]
    x: _F32
    y: _F32
    z: _F32
    dims: list[int]
    bounds: _F32
    bin_width: float
    axis: str
    plane_axes: list[str]
    n_frames: int
    used_box: bool
    length_scale: float
    interface_lower: _F32
    interface_upper: _F32
    interface_blocks: int
    interface_threshold: float | None
    block_size: int

class _HelixOrientationRun(TypedDict):
    labels: list[str]
    time: _F32
    axis: _F32
    center: _F32
    residue_vector: _F32
    normal: _F32
    rise: _F32
    radius: _F32
    twist: _F32
    bending: _F32
    tilt: _F32
    rotation: _F32
    theta1: _F32
    theta2: _F32
    theta3: _F32
    frames: int
    residues: int
    use_sidechain: bool
    incremental: bool
    used_box: bool
    length_scale: float

class _SolventOrientationRun(TypedDict):
    cos_theta1: _F32
    cos_theta1_distribution: _F32
    abs_cos_theta2: _F32
    abs_cos_theta2_distribution: _F32
    r: _F32
    mean_cos_theta1: _F32
    mean_p2_theta2: _F32
    cumulative_r: _F32
    cumulative_cos_theta1: _F32
    cumulative_p2_theta2: _F32
    count_density: _F32
    counts: NDArray[np.uint64]
    window_count: int
    average_shell_size: float
    window_mean_cos_theta1: float
    window_mean_p2_theta2: float
    r_window: _F32
    cbin: float
    rbin: float
    r_profile_max: float
    use_vector23: bool
    use_com: bool
    n_frames: int
    n_reference_positions: int
    used_box: bool
    length_scale: float

class _SolventPolarizationRun(TypedDict):
    r: _F32
    cumulative_count: _F32
    shell_count: NDArray[np.uint64]
    shell_count_per_frame: _F32
    average_shell_size: float
    average_dipole: float
    dipole_std: float
    average_radial_dipole: float
    average_radial_polarization: float
    window_count: int
    r_window: _F32
    bin_width: float
    r_hist_max: float
    use_com: bool
    reference_atom: int
    refdip: float
    n_frames: int
    used_box: bool
    length_scale: float
    dipole_unit: str

class _SaltBridgeRun(TypedDict):
    time: _F32
    distance: _F32
    group_labels: list[str]
    group_charge: _F64
    pair_group_index: NDArray[np.uint32]
    pair_labels: list[str]
    pair_class: list[str]
    min_distance: _F32
    contact_cutoff: NotRequired[float]
    contact_count: NotRequired[NDArray[np.uint64]]
    contact_fraction: NotRequired[_F32]
    truncate: NotRequired[float]

class _WaterCountRun(TypedDict):
    dims: list[int]
    mean: _F32
    std: _F32
    first: NDArray[np.uint32]
    last: NDArray[np.uint32]
    min: NDArray[np.uint32]
    max: NDArray[np.uint32]

class _RamaRun(TypedDict):
    labels: list[str]
    phi: _F32
    psi: _F32

class _KabschSanderRun(TypedDict):
    labels: list[str]
    energies: _F32
    rows: int
    cols: int

class _HelixRun(TypedDict):
    labels: list[str]
    time: _F32
    fragment_start: NDArray[np.int32]
    fragment_end: NDArray[np.int32]
    radius: _F32
    twist: _F32
    rise: _F32
    length: _F32
    dipole: _F32
    rmsd: _F32
    ca_phi: _F32
    phi: _F32
    psi: _F32
    hb3: _F32
    hb4: _F32
    hb5: _F32
    ellipticity: _F32
    fragment_mask: NDArray[np.bool_]
    residue_rmsd: _F32
    helicity_fraction: _F32
    jca_ha: _F32
    frames: int
    residues: int
    fit: bool
    check_each_frame: bool
    length_scale: float
    used_box: bool

class _MdmatRun(TypedDict):
    labels: list[str]
    mean_matrix: _F32
    time: _F32 | None
    frame_matrices: _F32 | None
    frames: int
    residues: int
    truncate: float
    used_box: bool
    length_scale: float
    distinct_contact_atoms: NDArray[np.uint32] | None
    mean_contact_atoms: _F32 | None
    contact_ratio: _F32 | None
    residue_atom_counts: NDArray[np.uint32] | None
    mean_contact_atoms_per_residue_atom: _F32 | None

class _HydrophobicDefectRun(TypedDict):
    dims: list[int]
    voxel_size: float
    z_bounds: list[float]
    mean: _F32
    first: NDArray[np.uint32]
    last: NDArray[np.uint32]
    min: NDArray[np.uint32]
    max: NDArray[np.uint32]
    frame_counts: NDArray[np.uint32]
    frame_area: _F32
    frame_volume: _F32
    frame_cluster_count: NDArray[np.uint32]
    frame_largest_cluster: NDArray[np.uint32]
    max_lifetime: NDArray[np.uint32]

class _LipidLeafletRun(TypedDict):
    values: _F32
    residue_ids: list[int]
    frames: list[int]
    kind: str

class _LipidFlipFlopRun(TypedDict):
    events: NDArray[np.int32]
    success: list[str]
    residue_ids: list[int]

class _DensityMapRun(TypedDict):
    axis1: _F32
    axis2: _F32
    matrix: _F32
    plane_axes: list[str]
    average_axis: str
    unit: str
    n_frames: int
    bounds: _F32
    bin_width: _F32
    used_box: bool
    length_scale: float

class _PotentialRun(TypedDict):
    coordinate: _F32
    charge_density: _F32
    field: _F32
    potential: _F32
    axis: str
    bounds: _F32
    slice_width: float
    n_frames: int
    used_box: bool
    centered: bool
    symmetrized: bool
    corrected: bool
    length_scale: float
    discard_start: int
    discard_end: int

class _BondiFfvRun(TypedDict):
    time: _F32
    total_volume_a3: _F32
    total_volume_nm3: _F32
    vdw_volume_a3: _F32
    vdw_volume_nm3: _F32
    raw_free_volume_a3: _F32
    raw_free_volume_fraction: _F32
    raw_free_volume_percent: _F32
    fractional_free_volume: _F32
    fractional_free_volume_percent: _F32
    density_g_cm3: _F32
    bondi_scale: float
    molar_mass_dalton: float
    probe_radius: float
    ninsert_per_nm3: int
    seed: int
    reference: str

class _PersistenceLengthRun(TypedDict):
    bond_autocorrelation: _F32
    lb: float
    lp: float
    fit: _F32
    kuhn_length: float


__build_profile__: str

__cuda_enabled__: bool

@final
class PySystem:
    def __repr__(self) -> str: ...
    @staticmethod
    def from_file(path: _Path, format: str | None = None) -> PySystem: ...
    @staticmethod
    def from_arrays(
        atom_table: Mapping[str, Sequence[object]],
        positions0: NDArray[np.float32] | NDArray[np.float64] | None = None,
    ) -> PySystem: ...
    def select(self, expr: str) -> PySelection: ...
    def select_indices(self, indices: _Ints) -> PySelection: ...
    def n_atoms(self) -> int: ...
    def atom_table(self) -> _AtomTable: ...
    def positions0(self) -> _F32 | None: ...

@final
class PySelection:
    def __repr__(self) -> str: ...
    @property
    def indices(self) -> list[int]: ...

@final
class PyTrajectory:
    def __repr__(self) -> str: ...
    def __iter__(self) -> Iterator[_Frame]: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    @staticmethod
    def from_numpy(
        coords: NDArray[np.float32] | NDArray[np.float64],
        box: NDArray[np.float32] | NDArray[np.float64] | None = ...,
        time_ps: NDArray[np.float32] | NDArray[np.float64] | None = None,
    ) -> PyTrajectory: ...
    @staticmethod
    def open_dcd(
        path: _Path,
        system: PySystem,
        length_scale: float | None = None,
    ) -> PyTrajectory: ...
    @staticmethod
    def open_xtc(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_gro(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_g96(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_tng(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_h5md(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_cpt(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_trr(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_pdb(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_pdbqt(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_xyz(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_inpcrd(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_mdcrd(path: _Path, system: PySystem) -> PyTrajectory: ...
    @staticmethod
    def open_netcdf(path: _Path, system: PySystem) -> PyTrajectory: ...
    def n_atoms(self) -> int: ...
    def count_frames(self, chunk_frames: int | None = None) -> int: ...
    def reset(self) -> None: ...
    def read_frames(
        self,
        frame_indices: _Ints,
        chunk_frames: int | None = None,
        include_box: bool = True,
        include_box_matrix: bool = True,
        include_time: bool = False,
        include_velocities: bool = False,
        include_forces: bool = False,
        include_lambda: bool = False,
    ) -> _SelectedFrames: ...
    def read_frame_range(
        self,
        begin: int,
        end: int | None = None,
        step: int = 1,
        chunk_frames: int | None = None,
        include_box: bool = True,
        include_box_matrix: bool = True,
        include_time: bool = False,
        include_velocities: bool = False,
        include_forces: bool = False,
        include_lambda: bool = False,
    ) -> _SelectedFrames: ...
    def read_chunk(
        self,
        max_frames: int | None = None,
        include_box: bool = True,
        include_box_matrix: bool = True,
        include_time: bool = True,
        atom_indices: _Ints | None = None,
        include_velocities: bool = False,
        include_forces: bool = False,
        include_lambda: bool = False,
    ) -> _Frames | None: ...
    def read_chunk_into(
        self,
        coords: _F32,
        box_out: _F32 | None = None,
        time_out: _F32 | None = None,
        max_frames: int | None = None,
        atom_indices: _Ints | None = None,
        step_out: NDArray[np.int64] | None = None,
    ) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> None: ...
    def iter_chunks(
        self,
        n_frames: int,
        include_box: bool = True,
        include_box_matrix: bool = True,
        include_time: bool = True,
        atom_indices: _Ints | None = None,
        include_velocities: bool = False,
        include_forces: bool = False,
        include_lambda: bool = False,
    ) -> Iterator[_Frames]: ...

# What a plan's run reads: one trajectory, or several read one after another.
_Trajectories = PyTrajectory | list[PyTrajectory] | tuple[PyTrajectory, ...]

@final
class PyTrajectoryWriter:
    def __repr__(self) -> str: ...
    @staticmethod
    def open(
        path: _Path,
        format: str,
        n_atoms: int,
        n_frames: int | None = None,
        system: PySystem | None = None,
    ) -> PyTrajectoryWriter: ...
    def write_frame(
        self,
        coords: _F32,
        box_lengths: _F32 | None = None,
        box_matrix: _F32 | None = None,
        step: int | None = None,
        time_ps: float | None = None,
        velocities: _F32 | None = None,
        forces: _F32 | None = None,
        lambda_value: float | None = None,
    ) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> None: ...

def open_trajectory_auto(
    path: _Path,
    system: PySystem,
    format: str | None = None,
    length_scale: float | None = None,
    has_box: bool | None = None,
) -> PyTrajectory: ...

def resolve_trajectory_format(path: _Path, format: str | None = None) -> str: ...

@final
class PyRgPlan:
    def __new__(cls, selection: PySelection, mass_weighted: bool | None = None) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRadgyrPlan:
    def __new__(
        cls,
        selection: PySelection,
        mass_weighted: bool = True,
        include_max: bool = False,
        include_axes: bool = False,
        include_tensor: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRadgyrTensorPlan:
    def __new__(cls, selection: PySelection, mass_weighted: bool = False) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyShapeDescriptorsPlan:
    def __new__(cls, selection: PySelection, mass_weighted: bool = False) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRmsdPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        align: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PySymmRmsdPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        align: bool = True,
        symmetry_groups: Sequence[_Ints] | NDArray[np.integer[Any]] | None = None,
        max_permutations: int = 4096,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceRmsdPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyPairwiseRmsdPlan:
    def __new__(cls, selection: PySelection, metric: str = "rms", pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyTrajectoryClusterPlan:
    def __new__(
        cls,
        selection: PySelection,
        method: str = "dbscan",
        eps: float = 2.0,
        min_samples: int = 5,
        n_clusters: int = 8,
        max_iter: int = 100,
        tol: float = 0.0001,
        seed: int = 0,
        memory_budget_bytes: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryClusterRun: ...
    split: ClassVar[None]

@final
class PyMatrixPlan:
    def __new__(cls, selection: PySelection, mode: str, pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyPcaPlan:
    def __new__(
        cls,
        selection: PySelection,
        n_components: int,
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PcaRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _PcaRun: ...
    split: ClassVar[str]

@final
class PyAnalyzeModesPlan:
    def __new__(
        cls,
        selection: PySelection,
        n_components: int,
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PcaRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _PcaRun: ...
    split: ClassVar[str]

@final
class PyStructureWriter:
    def __repr__(self) -> str: ...
    @staticmethod
    def open(
        topology_path: _Path,
        n_atoms: int,
        topology_format: str | None = None,
    ) -> PyStructureWriter: ...
    def write_structure(
        self,
        path: _Path,
        coords: _F32,
        box_lengths: _F32 | None = None,
        box_matrix: _F32 | None = None,
        frame_index: int = 0,
        time_ps: float | None = None,
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *exc_info: object) -> None: ...

@final
class PyFrameEditor:
    def __repr__(self) -> str: ...
    @staticmethod
    def run(
        topology_path: _Path,
        traj_path: _Path,
        out_path: _Path,
        begin: int = 0,
        end: int | None = None,
        step: int = 1,
        index: int | None = None,
        topology_format: str | None = None,
        traj_format: str | None = None,
        traj_length_scale: float | None = None,
        chunk_frames: int | None = None,
    ) -> _FrameEditorReport: ...

def lowestcurve_array(xy: _F64, points: int, step: float) -> _F32: ...

def apply_orthorhombic_pbc_vectors(vectors: _F64, box_lengths: _F64) -> _F64: ...

def fluct_aggregate_array(
    values: _F32,
    indices: NDArray[np.int64],
    resids: NDArray[np.int64] | None = None,
    mode: str = "byatom",
) -> _F32: ...

def pair_distances_array(
    coords: _F64,
    pbc: str = "none",
    box_lengths: _F64 | None = None,
) -> _F64: ...

def closest_gather_array(coords: _F32, keep_idx: NDArray[np.int64]) -> _F32: ...

@final
class PyProjectionPlan:
    def __new__(
        cls,
        selection: PySelection,
        eigenvectors: _Floats,
        n_components: int,
        n_features: int,
        mean: _Floats | None = None,
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyRmsdPerResPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        align: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[NDArray[np.int32], _F32]: ...
    split: ClassVar[str]

@final
class PyDridPlan:
    def __new__(cls, selection: PySelection, exclude_bonds: bool = True) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRmsfPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyBfactorsPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyAtomicFluctPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyAtomicAdpPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistancePlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceVectorPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyMultiDistancePlan:
    def __new__(
        cls,
        sel_a: Sequence[_Ints],
        sel_b: Sequence[_Ints],
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceCenterToPointPlan:
    def __new__(
        cls,
        selection: PySelection,
        point: tuple[float, float, float],
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceCenterToReferencePlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "frame0",
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyLowestCurvePlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyVectorPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mass_weighted: bool = True,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyMultiVectorPlan:
    def __new__(cls, commands: Sequence[tuple[_Ints, _Ints, bool, str, bool]]) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyGetVelocityPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyRunningAveragePlan:
    def __new__(cls, selection: PySelection, window: int = 0) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyRunningAverageTrajectoryPlan:
    def __new__(cls, selection: PySelection, window: int = 0) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[None]

@final
class PySetVelocityPlan:
    def __new__(
        cls,
        selection: PySelection,
        temperature: float = 298.0,
        seed: int = 10,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyPairwiseDistancePlan:
    def __new__(cls, sel_a: PySelection, sel_b: PySelection, pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyPairListDistancePlan:
    def __new__(cls, pairs: NDArray[np.int64], pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyAnglePlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyMultiAnglePlan:
    def __new__(
        cls,
        sel_a: Sequence[_Ints],
        sel_b: Sequence[_Ints],
        sel_c: Sequence[_Ints],
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDihedralPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        sel_d: PySelection,
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyMultiDihedralPlan:
    def __new__(
        cls,
        groups: Sequence[tuple[PySelection, PySelection, PySelection, PySelection]],
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDihedralRmsPlan:
    def __new__(
        cls,
        groups: Sequence[tuple[PySelection, PySelection, PySelection, PySelection]],
        reference: _Reference = "topology",
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyPuckerPlan(Generic[_PuckerResult]):
    @overload
    def __new__(
        cls,
        selection: PySelection,
        metric: str = "max_radius",
        return_phase: Literal[False] = False,
    ) -> PyPuckerPlan[_F32]: ...
    @overload
    def __new__(
        cls,
        selection: PySelection,
        metric: str = "max_radius",
        return_phase: bool = False,
    ) -> PyPuckerPlan[tuple[_F32, _F32]]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PuckerResult: ...
    split: ClassVar[str]

@final
class PyRotateDihedralPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        sel_d: PySelection,
        rotate_selection: PySelection,
        angle: float,
        mass_weighted: bool = False,
        degrees: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRotateDihedralTrajectoryPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        sel_d: PySelection,
        rotate_selection: PySelection,
        angle: float,
        mass_weighted: bool = False,
        degrees: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PySetDihedralPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        sel_d: PySelection,
        rotate_selection: PySelection,
        target: float,
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PySetDihedralTrajectoryPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        sel_c: PySelection,
        sel_d: PySelection,
        rotate_selection: PySelection,
        target: float,
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyCheckChiralityPlan:
    def __new__(
        cls,
        groups: Sequence[tuple[PySelection, PySelection, PySelection, PySelection]],
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyMindistPlan:
    def __new__(cls, sel_a: PySelection, sel_b: PySelection, pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyHausdorffPlan:
    def __new__(cls, sel_a: PySelection, sel_b: PySelection, pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyCheckStructurePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyAtomMapPlan:
    def __new__(cls, sel_a: PySelection, sel_b: PySelection, pbc: str = "none") -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyPermuteDihedralsPlan:
    def __new__(
        cls,
        groups: Sequence[tuple[PySelection, PySelection, PySelection, PySelection]],
        mass_weighted: bool = False,
        pbc: str = "auto",
        degrees: bool = True,
        range360: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyFixImageBondsPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyFixImageBondsTrajectoryPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyRandomizeIonsPlan:
    def __new__(
        cls,
        selection: PySelection,
        seed: int | None = None,
        around: PySelection | None = None,
        by: float = 0.0,
        overlap: float = 0.0,
        noimage: bool = False,
        max_attempts: int = 1000,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyRandomizeIonsTrajectoryPlan:
    def __new__(
        cls,
        selection: PySelection,
        seed: int | None = None,
        around: PySelection | None = None,
        by: float = 0.0,
        overlap: float = 0.0,
        noimage: bool = False,
        max_attempts: int = 1000,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[None]

@final
class PyClosestAtomPlan:
    def __new__(
        cls,
        selection: PySelection,
        point: tuple[float, float, float],
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PySearchNeighborsPlan:
    def __new__(
        cls,
        target: PySelection,
        probe: PySelection,
        cutoff: float,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PySearchNeighborListPlan:
    def __new__(
        cls,
        target: PySelection,
        probe: PySelection,
        cutoff: float,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SearchNeighborListRun: ...
    split: ClassVar[str]

@final
class PyWatershellPlan:
    def __new__(
        cls,
        target: PySelection,
        probe: PySelection,
        cutoff: float,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyClosestPlan:
    def __new__(
        cls,
        target: PySelection,
        probe: PySelection,
        n_solvents: int,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyClosestCoordsPlan:
    def __new__(
        cls,
        target: PySelection,
        probe: PySelection,
        n_solvents: int,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyNativeContactsPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection | None = None,
        reference: _Reference = "frame0",
        cutoff: float = 7.0,
        pbc: str = "none",
        min_cutoff: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyCenterTrajectoryPlan:
    def __new__(
        cls,
        selection: PySelection,
        mode: str = "box",
        point: tuple[float, float, float] | None = None,
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyCenterTrajectoryOutputPlan:
    def __new__(
        cls,
        selection: PySelection,
        mode: str = "box",
        point: tuple[float, float, float] | None = None,
        mass_weighted: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyTranslatePlan:
    def __new__(cls, delta: tuple[float, float, float]) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyTransformPlan:
    def __new__(
        cls,
        rotation: tuple[float, float, float, float, float, float, float, float, float],
        translation: tuple[float, float, float],
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyTransformTrajectoryPlan:
    def __new__(
        cls,
        rotation: tuple[float, float, float, float, float, float, float, float, float],
        translation: tuple[float, float, float],
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyRotatePlan:
    def __new__(
        cls,
        rotation: tuple[float, float, float, float, float, float, float, float, float],
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyScalePlan:
    def __new__(cls, scale: float) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyImagePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyImageTrajectoryPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyAutoImagePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyAutoImageTrajectoryPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyReplicateCellPlan:
    def __new__(
        cls,
        selection: PySelection,
        repeats: tuple[int, int, int],
        pbc: str = "orthorhombic",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyVolumePlan:
    def __new__(cls) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyXtalSymmPlan:
    def __new__(
        cls,
        selection: PySelection,
        repeats: tuple[int, int, int],
        pbc: str = "orthorhombic",
        symmetry_ops: Sequence[_Floats] | NDArray[np.floating[Any]] | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyStripPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyStripTrajectoryPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

@final
class PyMeanStructurePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyAverageFramePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyMakeStructurePlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyCenterOfMassPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyCenterOfGeometryPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceToPointPlan:
    def __new__(
        cls,
        selection: PySelection,
        point: tuple[float, float, float],
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyDistanceToReferencePlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyPrincipalAxesPlan:
    def __new__(cls, selection: PySelection, mass_weighted: bool = True) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyAlignPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        mass: bool = False,
        norotate: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PySuperposeTrajectoryPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        mass: bool = False,
        norotate: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _TrajectoryOut: ...
    split: ClassVar[str]

def array_autocorrelation(series: _F32, normalize: bool) -> _F32: ...

def array_cross_correlation(series_a: _F32, series_b: _F32, normalize: bool) -> _F32: ...

def array_time_correlation(vectors: _F32, order: int, normalize: bool) -> _F32: ...

def transition_stats_array(codes: NDArray[np.int64], lag: int) -> tuple[_F64, _F64]: ...

def velocity_differences_array(coords: _F64, dt_steps: _F64, fallback_dt: float) -> _F64: ...

@final
class PySuperposePlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        mass: bool = False,
        norotate: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyRotationMatrixPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        mass: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyAlignPrincipalAxisPlan:
    def __new__(cls, selection: PySelection, mass: bool = False) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyMsdPlan:
    def __new__(
        cls,
        selection: PySelection,
        group_by: str = "resid",
        axis: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
        frame_decimation: tuple[int, int] | None = None,
        dt_decimation: tuple[int, int, int, int] | None = None,
        time_binning: tuple[float, float] | None = None,
        group_types: _Ints | None = None,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        part: tuple[int, int] | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyAtomicCorrelationPlan:
    def __new__(
        cls,
        selection: PySelection,
        reference: _Reference = "topology",
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        part: tuple[int, int] | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyVelocityAutoCorrPlan:
    def __new__(
        cls,
        selection: PySelection,
        normalize: bool = False,
        include_zero: bool = False,
        velocities: str = "auto",
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        part: tuple[int, int] | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyVanHovePlan:
    def __new__(
        cls,
        selection: PySelection,
        r_bin: float = 0.1,
        r_max: float = 10.0,
        length_scale: float | None = None,
        max_lag: int | None = None,
        sqrt_time_bin: float | None = None,
        scale_to_average_box: bool = True,
        remove_pbc_jumps: bool = True,
        time_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        integral_radius: float | None = None,
        curve_lags: _Ints | None = None,
        curve_step: int | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _VanHoveRun: ...
    split: ClassVar[None]

@final
class PyCrossCorrelationPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        reference: _Reference = "topology",
        mass_weighted: bool = False,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PyWaveletPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mass_weighted: bool = False,
        pbc: str = "none",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PySurfPlan(Generic[_SurfResult]):
    @overload
    def __new__(
        cls,
        selection: PySelection,
        algorithm: str = "lcpo",
        probe_radius: float = 1.4,
        n_sphere_points: int = 64,
        radii: _Floats | None = None,
        offset: float | None = None,
        nbrcut: float = 2.5,
        solute_selection: PySelection | None = None,
        radii_mode: str = "gb",
        atom_area: Literal[False] = False,
        volume: Literal[False] = False,
        residue_area: Literal[False] = False,
    ) -> PySurfPlan[_F32]: ...
    @overload
    def __new__(
        cls,
        selection: PySelection,
        algorithm: str = "lcpo",
        probe_radius: float = 1.4,
        n_sphere_points: int = 64,
        radii: _Floats | None = None,
        offset: float | None = None,
        nbrcut: float = 2.5,
        solute_selection: PySelection | None = None,
        radii_mode: str = "gb",
        atom_area: bool = False,
        volume: bool = False,
        residue_area: bool = False,
    ) -> PySurfPlan[_SurfaceDetail]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SurfResult: ...
    split: ClassVar[str]

@final
class PyMolSurfPlan(Generic[_SurfResult]):
    @overload
    def __new__(
        cls,
        selection: PySelection,
        algorithm: str = "sasa",
        probe_radius: float = 1.4,
        n_sphere_points: int = 64,
        radii: _Floats | None = None,
        offset: float = 0.0,
        radii_mode: str = "gb",
        atom_area: Literal[False] = False,
        volume: Literal[False] = False,
        residue_area: Literal[False] = False,
        solute_selection: PySelection | None = None,
    ) -> PyMolSurfPlan[_F32]: ...
    @overload
    def __new__(
        cls,
        selection: PySelection,
        algorithm: str = "sasa",
        probe_radius: float = 1.4,
        n_sphere_points: int = 64,
        radii: _Floats | None = None,
        offset: float = 0.0,
        radii_mode: str = "gb",
        atom_area: bool = False,
        volume: bool = False,
        residue_area: bool = False,
        solute_selection: PySelection | None = None,
    ) -> PyMolSurfPlan[_SurfaceDetail]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SurfResult: ...
    split: ClassVar[str]

@final
class PyTorsionDiffusionPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyToroidalDiffusionPlan:
    def __new__(
        cls,
        selection: PySelection,
        mass_weighted: bool = False,
        transition_lag: int = 1,
        emit_transitions: bool = False,
        store_transition_states: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_full(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> tuple[_F32, _F32, _F32, float]: ...
    def run_full_with_states(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> tuple[_F32, _F32, _F32, float, NDArray[np.uint8]]: ...
    split: ClassVar[None]

@final
class PyMultiPuckerPlan:
    def __new__(
        cls,
        selection: PySelection,
        bins: int = 10,
        mode: str = "legacy",
        range_max: float | None = None,
        normalize: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyNmrIredPlan(Generic[_NmrIredResult]):
    @overload
    def __new__(
        cls,
        pairs: Sequence[tuple[int, int]],
        order: int = 2,
        length_scale: float = 0.1,
        pbc: str = "none",
        corr_mode: str = "tensor",
        return_corr: Literal[True] = True,
    ) -> PyNmrIredPlan[tuple[_F32, _F32]]: ...
    @overload
    def __new__(
        cls,
        pairs: Sequence[tuple[int, int]],
        order: int = 2,
        length_scale: float = 0.1,
        pbc: str = "none",
        corr_mode: str = "tensor",
        return_corr: bool = True,
    ) -> PyNmrIredPlan[_F32]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _NmrIredResult: ...
    split: ClassVar[None]

@final
class PyRotAcfPlan:
    def __new__(
        cls,
        selection: PySelection,
        group_by: str = "resid",
        orientation: _Ints | None = None,
        p2_legendre: bool = True,
        length_scale: float | None = None,
        frame_decimation: tuple[int, int] | None = None,
        dt_decimation: tuple[int, int, int, int] | None = None,
        time_binning: tuple[float, float] | None = None,
        group_types: _Ints | None = None,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PyConductivityPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        temperature: float = 300.0,
        group_by: str = "resid",
        transference: bool = False,
        length_scale: float | None = None,
        frame_decimation: tuple[int, int] | None = None,
        dt_decimation: tuple[int, int, int, int] | None = None,
        time_binning: tuple[float, float] | None = None,
        group_types: _Ints | None = None,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PyCurrentPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        temperature: float = 300.0,
        group_by: str = "resid",
        length_scale: float | None = None,
        group_types: _Ints | None = None,
        make_whole: bool = True,
        frame_decimation: tuple[int, int] | None = None,
        dt_decimation: tuple[int, int, int, int] | None = None,
        time_binning: tuple[float, float] | None = None,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _CurrentRun: ...
    split: ClassVar[None]

@final
class PyDielectricPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        group_by: str = "resid",
        length_scale: float | None = None,
        group_types: _Ints | None = None,
        temperature: float = 300.0,
        make_whole: bool = True,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _DielectricRun: ...
    split: ClassVar[None]

@final
class PyBundlePlan:
    def __new__(
        cls,
        top_selection: PySelection,
        bottom_selection: PySelection,
        n_axes: int | None,
        kink_selection: PySelection | None = None,
        use_z_reference: bool = False,
        mass_weighted: bool = True,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _BundleRun: ...
    split: ClassVar[None]

@final
class PyWaterOrderPlan:
    def __new__(
        cls,
        oxygen_indices: _Ints,
        hydrogen1_indices: _Ints,
        hydrogen2_indices: _Ints,
        charges: _Floats | None = None,
        axis: str = "z",
        bin: float = 0.25,
        n_slices: int | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterOrderRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterOrderRun: ...
    split: ClassVar[str]

@final
class PyHydrationOrderPlan:
    def __new__(
        cls,
        selection: PySelection,
        axis: str = "z",
        bin: float = 1.0,
        tblock: int = 1,
        sgang1: float | None = None,
        sgang2: float | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _HydrationOrderRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _HydrationOrderRun: ...
    split: ClassVar[str]

@final
class PyHelixOrientationPlan:
    def __new__(
        cls,
        ca_selection: PySelection,
        sidechain_selection: PySelection | None = None,
        incremental: bool = False,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _HelixOrientationRun: ...
    split: ClassVar[None]

@final
class PySolventOrientationPlan:
    def __new__(
        cls,
        solute_selection: PySelection,
        atom1_indices: _Ints,
        atom2_indices: _Ints,
        atom3_indices: _Ints,
        r_min: float = 0.0,
        r_max: float = 0.5,
        cbin: float = 0.02,
        rbin: float = 0.02,
        use_com: bool = False,
        use_vector23: bool = False,
        r_profile_max: float | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SolventOrientationRun: ...
    split: ClassVar[None]

@final
class PySolventPolarizationPlan:
    def __new__(
        cls,
        solute_selection: PySelection,
        atom1_indices: _Ints,
        atom2_indices: _Ints,
        atom3_indices: _Ints,
        charges: _Floats,
        r_min: float = 0.0,
        r_max: float = 0.32,
        bin: float = 0.01,
        use_com: bool = False,
        reference_atom: int = 0,
        direction_atoms: _Ints | None = None,
        refdip: float = 0.0,
        r_hist_max: float | None = None,
        length_scale: float | None = None,
        molecule_atoms: _Ints | None = None,
        molecule_offsets: _Ints | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SolventPolarizationRun: ...
    split: ClassVar[None]

@final
class PyNematicOrderPlan:
    def __new__(
        cls,
        tail_indices: _Ints,
        head_indices: _Ints,
        reference_axis: tuple[float, float, float] | None = None,
        pbc: bool = False,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyDipoleMomentPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        group_by: str = "resid",
        length_scale: float | None = None,
        group_types: _Ints | None = None,
        center: str = "mass",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyDipoleAlignmentPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        group_by: str = "resid",
        length_scale: float | None = None,
        group_types: _Ints | None = None,
        center: str = "mass",
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PyIonPairCorrelationPlan:
    def __new__(
        cls,
        selection: PySelection,
        rclust_cat: float,
        rclust_ani: float,
        group_by: str = "resid",
        cation_type: int = 0,
        anion_type: int = 1,
        max_cluster: int = 10,
        length_scale: float | None = None,
        group_types: _Ints | None = None,
        lag_mode: str | None = None,
        max_lag: int | None = None,
        memory_budget_bytes: int | None = None,
        multi_tau_m: int | None = None,
        multi_tau_levels: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PySaltBridgePlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        group_by: str = "atom",
        truncate: float | None = None,
        contact_cutoff: float | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _SaltBridgeRun: ...
    split: ClassVar[None]

@final
class PyStructureFactorPlan:
    def __new__(
        cls,
        selection: PySelection,
        bins: int,
        r_max: float,
        q_bins: int,
        q_max: float,
        pbc: str = "orthorhombic",
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32, _F32, _F32]: ...
    split: ClassVar[None]

@final
class PyDockingPlan:
    def __new__(
        cls,
        receptor: PySelection,
        ligand: PySelection,
        close_contact_cutoff: float = 4.0,
        hydrophobic_cutoff: float = 4.0,
        hydrogen_bond_cutoff: float = 3.5,
        clash_cutoff: float = 2.5,
        salt_bridge_cutoff: float = 5.5,
        halogen_bond_cutoff: float = 5.5,
        metal_coordination_cutoff: float = 3.5,
        cation_pi_cutoff: float = 6.0,
        pi_pi_cutoff: float = 7.5,
        hbond_min_angle_deg: float = 120.0,
        donor_hydrogen_cutoff: float = 1.25,
        allow_missing_hydrogen: bool = False,
        length_scale: float = 1.0,
        max_events_per_frame: int = 20000,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyWaterCountPlan:
    def __new__(
        cls,
        water_selection: PySelection,
        center_selection: PySelection,
        box_unit: tuple[float, float, float],
        region_size: tuple[float, float, float],
        shift: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterCountRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterCountRun: ...
    split: ClassVar[str]

@final
class PyRamaPlan:
    def __new__(cls, selection: PySelection, range360: bool = False) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _RamaRun: ...
    split: ClassVar[str]

@final
class PyDsspPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        simplified: bool = False,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[list[str], NDArray[np.uint8], list[str], int, int, dict[str, _F32]]: ...
    split: ClassVar[str]

@final
class PyKabschSanderPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _KabschSanderRun: ...
    split: ClassVar[str]

@final
class PyHelixPlan:
    def __new__(
        cls,
        selection: PySelection,
        fit: bool = True,
        check_each_frame: bool = False,
        residue_start: int | None = None,
        residue_end: int | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _HelixRun: ...
    split: ClassVar[None]

@final
class PyMdmatPlan:
    def __new__(
        cls,
        selection: PySelection,
        truncate: float = 1.5,
        include_contacts: bool = False,
        include_frames: bool = False,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _MdmatRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _MdmatRun: ...
    split: ClassVar[str]

@final
class PyGistGridPlan:
    def __new__(
        cls,
        oxygen_indices: _Ints,
        hydrogen1_indices: _Ints,
        hydrogen2_indices: _Ints,
        orientation_valid: Sequence[bool] | NDArray[np.bool_],
        solute_selection: PySelection,
        spacing: float,
        orientation_bins: int = 12,
        length_scale: float = 1.0,
        padding: float = 0.5,
        origin: tuple[float, float, float] | None = None,
        dims: tuple[int, int, int] | None = None,
        frame_indices: _Ints | None = None,
        max_frames: int | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32, tuple[float, float, float], int]: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(
        self,
        system: PySystem,
        partials: Sequence[_Partial],
    ) -> tuple[_F32, _F32, tuple[float, float, float], int]: ...
    split: ClassVar[str]

@final
class PyGistDirectPlan:
    def __new__(
        cls,
        oxygen_indices: _Ints,
        hydrogen1_indices: _Ints,
        hydrogen2_indices: _Ints,
        orientation_valid: Sequence[bool] | NDArray[np.bool_],
        water_offsets: _Ints,
        water_atoms: _Ints,
        solute_indices: _Ints,
        charges: _Floats,
        sigmas: _Floats,
        epsilons: _Floats,
        exceptions: Sequence[tuple[int, int, float, float, float]],
        spacing: float,
        cutoff: float,
        periodic: bool,
        orientation_bins: int = 12,
        length_scale: float = 1.0,
        padding: float = 0.5,
        frame_indices: _Ints | None = None,
        max_frames: int | None = None,
        record_frame_energies: bool = False,
        record_pme_frame_totals: bool = False,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _GistDirectResult: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(
        self,
        system: PySystem,
        partials: Sequence[_Partial],
    ) -> _GistDirectResult: ...
    split: ClassVar[str]

def binned_statistic_2d_array(
    x: _F64,
    y: _F64,
    values: _F64,
    x_edges: _F64,
    y_edges: _F64,
    statistic: str,
) -> tuple[_F32, NDArray[np.int64]]: ...

def nearest_fill_grid_array(grid: _F32, tile: bool) -> _F32: ...

def lipid_neighbour_composition_array(
    matrix: NDArray[np.int64],
    labels: NDArray[np.int64],
    label_values: NDArray[np.int64],
) -> NDArray[np.int32]: ...

def lipid_scd_chunk_array(
    coords: _F64,
    idx_a: NDArray[np.int64],
    idx_b: NDArray[np.int64],
    axis: _F64,
    pbc: str = "none",
    box_lengths: _F64 | None = None,
) -> tuple[_F32, NDArray[np.int64]]: ...

def haar_details_array(series: _F32) -> _F32: ...

def mode_corr_array(vecs: _F64, average_coords: _F64, pairs: NDArray[np.int64]) -> _F32: ...

def mode_trajout_array(
    average_coords: _F64,
    mode_vec: _F64,
    pcmin: float,
    pcmax: float,
    nframes: int,
    factor: float,
) -> _F64: ...

@final
class PyHydrophobicDefectPlan:
    def __new__(
        cls,
        lipid_selection: PySelection,
        reference_selection: PySelection,
        voxel_size: float = 1.0,
        z_bounds: tuple[float, float] | None = None,
        probe_radius: float | None = None,
        defect_radius: float | None = None,
        length_scale: float | None = None,
        grid_mode: str = "voxel_centers",
        leaflet: str = "both",
        midplane_selection: PySelection | None = None,
        leaflet_bins: int = 1,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _HydrophobicDefectRun: ...
    split: ClassVar[None]

@final
class PyLipidLeafletPlan:
    def __new__(
        cls,
        selection: PySelection,
        midplane_selection: PySelection | None = None,
        midplane_cutoff: float = 0.0,
        bins: int = 1,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidCurvedLeafletPlan:
    def __new__(
        cls,
        selection: PySelection,
        cutoff: float = 15.0,
        midplane_selection: PySelection | None = None,
        midplane_cutoff: float = 0.0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidZPositionPlan:
    def __new__(
        cls,
        membrane_selection: PySelection,
        height_selection: PySelection,
        bins: int = 1,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidZThicknessPlan:
    def __new__(cls, selection: PySelection, length_scale: float | None = None) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidZAnglePlan:
    def __new__(
        cls,
        atom_a: PySelection,
        atom_b: PySelection,
        degrees: bool = True,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidAreaPlan:
    def __new__(
        cls,
        selection: PySelection,
        leaflets: NDArray[np.int8],
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidFlipFlopPlan:
    def __new__(
        cls,
        leaflets: NDArray[np.int8],
        residue_ids: _Ints | None = None,
        frame_cutoff: int = 1,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidFlipFlopRun: ...
    split: ClassVar[None]

@final
class PyLipidNeighbourPlan:
    def __new__(
        cls,
        selection: PySelection,
        cutoff: float = 10.0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidNeighbourMatrixPlan:
    def __new__(
        cls,
        selection: PySelection,
        cutoff: float = 10.0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidLargestClusterPlan:
    def __new__(
        cls,
        selection: PySelection,
        cutoff: float = 10.0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidMembraneThicknessPlan:
    def __new__(
        cls,
        selection: PySelection,
        leaflets: NDArray[np.int8],
        bins: int = 1,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidRegistrationPlan:
    def __new__(
        cls,
        upper_selection: PySelection,
        lower_selection: PySelection,
        leaflets: NDArray[np.int8],
        bins: int = 1,
        gaussian_sd: float = 0.0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyLipidMsdPlan:
    def __new__(
        cls,
        selection: PySelection,
        com_removal_selection: PySelection | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[None]

@final
class PyLipidSccPlan:
    def __new__(
        cls,
        selection: PySelection,
        normals: _F32 | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _LipidLeafletRun: ...
    split: ClassVar[str]

@final
class PyCountInVoxelPlan:
    def __new__(
        cls,
        selection: PySelection,
        center_selection: PySelection,
        box_unit: tuple[float, float, float],
        region_size: tuple[float, float, float],
        shift: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterCountRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterCountRun: ...
    split: ClassVar[str]

@final
class PyDensityPlan:
    def __new__(
        cls,
        selection: PySelection,
        center_selection: PySelection,
        box_unit: tuple[float, float, float],
        region_size: tuple[float, float, float],
        shift: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterCountRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterCountRun: ...
    split: ClassVar[str]

@final
class PyVolmapPlan:
    def __new__(
        cls,
        selection: PySelection,
        center_selection: PySelection,
        box_unit: tuple[float, float, float],
        region_size: tuple[float, float, float],
        shift: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterCountRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterCountRun: ...
    split: ClassVar[str]

@final
class PyDensityMapPlan:
    def __new__(
        cls,
        selection: PySelection,
        average: str = "z",
        bin: float = 0.25,
        n1: int | None = None,
        n2: int | None = None,
        xmin: float | None = None,
        xmax: float | None = None,
        unit: str = "nm-3",
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _DensityMapRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _DensityMapRun: ...
    split: ClassVar[str]

@final
class PyLinearDensityPlan:
    def __new__(
        cls,
        selection: PySelection,
        axis: str = "z",
        bin: float = 1.0,
        range: tuple[float, float] | None = None,
        weight: str = "number",
        norm: str = "count",
        charges: _Floats | None = None,
        cross_section_area: float | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _F32: ...
    split: ClassVar[str]

@final
class PyPotentialPlan:
    def __new__(
        cls,
        selection: PySelection,
        charges: _Floats | None = None,
        axis: str = "z",
        bin: float = 0.25,
        n_slices: int | None = None,
        center_selection: PySelection | None = None,
        symmetrize: bool = False,
        correct: bool = False,
        discard_start: int = 0,
        discard_end: int = 0,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PotentialRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        first_frame: int | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _PotentialRun: ...
    split: ClassVar[str]

@final
class PyFreeVolumePlan:
    def __new__(
        cls,
        selection: PySelection,
        center_selection: PySelection,
        box_unit: tuple[float, float, float] | None = None,
        region_size: tuple[float, float, float] | None = None,
        probe_radius: float | None = None,
        shift: tuple[float, float, float] | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _WaterCountRun: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _WaterCountRun: ...
    split: ClassVar[str]

@final
class PyBondiFfvPlan:
    def __new__(
        cls,
        selection: PySelection,
        bondi_scale: float | None = None,
        probe_radius: float | None = None,
        seed: int | None = None,
        ninsert_per_nm3: int | None = None,
        length_scale: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _BondiFfvRun: ...
    split: ClassVar[None]

@final
class PyEquipartitionPlan:
    def __new__(
        cls,
        selection: PySelection,
        group_by: str = "resid",
        velocity_scale: float | None = None,
        length_scale: float | None = None,
        group_types: _Ints | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def groups(self, system: PySystem) -> list[dict[str, Any]]: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[None]

@final
class PyHbondPlan:
    def __new__(
        cls,
        donors: PySelection,
        acceptors: PySelection,
        dist_cutoff: float,
        hydrogens: PySelection | None = None,
        angle_cutoff: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, _F32]: ...
    split: ClassVar[str]

@final
class PyRdfPlan(Generic[_RdfResult]):
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        bins: int,
        r_max: float,
        pbc: str = "orthorhombic",
        center1: bool = False,
        center2: bool = False,
        byres1: bool = False,
        byres2: bool = False,
        bymol1: bool = False,
        bymol2: bool = False,
        no_intramol: bool = False,
        mass_weighted: bool = True,
        density: float = 0.033456,
        volume: bool = False,
        raw_rdf: bool = False,
        intrdf: Literal[False] = False,
        dimension: str = "3d",
        number_density: bool = False,
    ) -> PyRdfPlan[tuple[_F32, _F32, NDArray[np.uint64]]]: ...
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        bins: int,
        r_max: float,
        pbc: str = "orthorhombic",
        center1: bool = False,
        center2: bool = False,
        byres1: bool = False,
        byres2: bool = False,
        bymol1: bool = False,
        bymol2: bool = False,
        no_intramol: bool = False,
        mass_weighted: bool = True,
        density: float = 0.033456,
        volume: bool = False,
        raw_rdf: bool = False,
        intrdf: bool = False,
        dimension: str = "3d",
        number_density: bool = False,
    ) -> PyRdfPlan[tuple[_F32, _F32, NDArray[np.uint64], _F32]]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _RdfResult: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _RdfResult: ...
    split: ClassVar[str]

@final
class PyPairDistPlan(Generic[_PairDistResult]):
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        bins: int,
        r_max: float,
        pbc: str = "orthorhombic",
        output_distribution: Literal[False] = False,
        unique_pairs: bool = False,
        compact_output: bool = False,
    ) -> PyPairDistPlan[tuple[_F32, NDArray[np.uint64]]]: ...
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        bins: int,
        r_max: float,
        pbc: str = "orthorhombic",
        output_distribution: bool = False,
        unique_pairs: bool = False,
        compact_output: bool = False,
    ) -> PyPairDistPlan[tuple[_F32, _F32, _F32, NDArray[np.uint64], int]]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PairDistResult: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _PairDistResult: ...
    split: ClassVar[str]

@final
class PyPairDistDynamicPlan(Generic[_PairDistDynamicResult]):
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        delta: float,
        pbc: str = "orthorhombic",
        output_distribution: Literal[False] = False,
        unique_pairs: bool = False,
        compact_output: bool = False,
    ) -> PyPairDistDynamicPlan[tuple[_F32, NDArray[np.uint64]]]: ...
    @overload
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        delta: float,
        pbc: str = "orthorhombic",
        output_distribution: bool = False,
        unique_pairs: bool = False,
        compact_output: bool = False,
    ) -> PyPairDistDynamicPlan[tuple[_F32, _F32, _F32, NDArray[np.uint64], int]]: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PairDistDynamicResult: ...
    def run_partial(
        self,
        traj: PyTrajectory,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
    ) -> _Partial: ...
    def finish(self, system: PySystem, partials: Sequence[_Partial]) -> _PairDistDynamicResult: ...
    split: ClassVar[str]

@final
class PyPairDistanceExtremaPlan:
    def __new__(
        cls,
        sel_a: PySelection,
        sel_b: PySelection,
        mode: str = "min",
        pbc: str = "none",
        unique_pairs: bool = False,
        cutoff: float | None = None,
        empty_value: float | None = None,
    ) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        frame_indices: _Ints | None = None,
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[str]

@final
class PyEndToEndPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyContourLengthPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyChainRgPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _F32: ...
    split: ClassVar[None]

@final
class PyBondLengthDistributionPlan:
    def __new__(cls, selection: PySelection, bins: int, r_max: float) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, NDArray[np.uint64]]: ...
    split: ClassVar[None]

@final
class PyBondAngleDistributionPlan:
    def __new__(cls, selection: PySelection, bins: int, degrees: bool = True) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> tuple[_F32, NDArray[np.uint64]]: ...
    split: ClassVar[None]

@final
class PyPersistenceLengthPlan:
    def __new__(cls, selection: PySelection) -> Self: ...
    def __repr__(self) -> str: ...
    def run(
        self,
        traj: _Trajectories,
        system: PySystem,
        chunk_frames: int | None = None,
        device: str = "auto",
        *,
        backend: Literal["serial", "dask"] = "serial",
        client: Client | None = None,
        n_blocks: int | None = None,
    ) -> _PersistenceLengthRun: ...
    split: ClassVar[None]

def pack_from_json(json: str) -> _PackResult: ...

def pack_from_inp(path: _Path) -> _PackResult: ...

def pack_config_from_inp(path: _Path) -> _Json: ...

def pack_config_normalize_json(json: str) -> _Json: ...

def build_agent_schema(kind: str = "request") -> _Json: ...

def build_agent_example(
    mode: str = "random_walk",
    bundle_path: _Path = "source.bundle.json",
) -> _Json: ...

def build_agent_example_bundle() -> _Json: ...

def build_agent_write_example_bundle(path: _Path) -> _Json: ...

def build_agent_capabilities() -> _Json: ...

def build_agent_inspect_source(path: _Path) -> tuple[int, _Json]: ...

def build_agent_validate(json: str) -> tuple[int, _Json]: ...

def build_agent_run(json: str, stream_ndjson: bool = False) -> tuple[int, _Json]: ...

def pack_agent_schema(kind: str = "request") -> _Json: ...

def pack_agent_example(mode: str = "solute_solvate") -> _Json: ...

def pack_agent_capabilities() -> _Json: ...

def pack_resolve_chemistry(json: str) -> _Json: ...

def pack_agent_validate(json: str) -> tuple[int, _Json]: ...

def pack_agent_run(json: str, stream_ndjson: bool = False) -> tuple[int, _Json]: ...

def cg_agent_schema(kind: str = "request") -> _Json: ...

def cg_agent_example() -> _Json: ...

def cg_agent_capabilities() -> _Json: ...

def cg_agent_validate(json: str) -> tuple[int, _Json]: ...

def cg_agent_run(json: str, stream_ndjson: bool = False) -> tuple[int, _Json]: ...

def cg_forcefield_inspect(kind: str = "martini3") -> _Json: ...

def cg_forcefield_install(dest: _Path, kind: str = "martini3", overwrite: bool = False) -> _Json: ...

def cg_build_schema(kind: str = "request") -> _Json: ...

def cg_build_example() -> _Json: ...

def cg_build_capabilities() -> _Json: ...

def cg_build_validate(json: str) -> tuple[int, _Json]: ...

def cg_build_run(json: str, stream_ndjson: bool = False) -> tuple[int, _Json]: ...

def cg_simulate_schema(kind: str = "request") -> _Json: ...

def cg_simulate_example(engine: str = "gromacs") -> _Json: ...

def cg_simulate_capabilities() -> _Json: ...

def cg_simulate_validate(json: str) -> tuple[int, _Json]: ...

def cg_simulate_plan(json: str, engine: str | None = None) -> tuple[int, _Json]: ...

def cg_simulate_status(run_dir: _Path) -> tuple[int, _Json]: ...

def crank_delta(data0: _F64, data1: _F64, mode: str = "distance") -> _F64: ...

def rotdif_fit(
    time: _F64,
    data: _F64,
    fit_component: str = "p2",
    fit_window: tuple[float, float] | None = None,
) -> tuple[float, float, float, float, int]: ...

def gist_apply_pme_scaling(
    energy_sw_direct: _F64,
    energy_ww_direct: _F64,
    direct_sw_total: float,
    direct_ww_total: float,
    direct_sw_frame: _F64,
    direct_ww_frame: _F64,
    pme_sw_frame: _F64,
    pme_ww_frame: _F64,
    frame_offsets: NDArray[np.int64] | NDArray[np.uint64],
    frame_cells: NDArray[np.uint32],
    frame_sw: _F64,
    frame_ww: _F64,
) -> tuple[_F64, _F64]: ...

def pack_write_output(
    result: Mapping[str, object],
    format: str,
    path: _Path,
    scale: float | None = None,
    add_box_sides: bool = False,
    box_sides_fix: float = 0.0,
    write_conect: bool = False,
    hexadecimal_indices: bool = False,
) -> _PackWriteReport: ...

def pep_build(
    sequence: str | None = None,
    three_letter: str | None = None,
    json_path: _Path | None = None,
    output: _Path | None = None,
    format: str | None = None,
    oxt: bool = False,
    preset: str | None = None,
    phi: _Floats | Sequence[float | str] | _Ints | str | None = None,
    psi: _Floats | _Ints | None = None,
    omega: _Floats | _Ints | None = None,
    detect_ss: bool = False,
) -> None: ...

def pep_mutate(
    input_path: _Path | None = None,
    sequence: str | None = None,
    three_letter: str | None = None,
    mutations: Sequence[str] | None = None,
    output: _Path | None = None,
    format: str | None = None,
    oxt: bool = False,
    preset: str | None = None,
    detect_ss: bool = False,
) -> None: ...

def kelm_md_agent_contract_catalog() -> _Json: ...

def kelm_md_agent_plan_schema(name: str) -> _Json: ...

def kelm_md_agent_capabilities() -> _Json: ...

def kelm_md_agent_generate_template(analysis_name: str, fill_defaults: bool = False) -> _Json: ...

def kelm_md_agent_normalize_request(json: str, strip_unknown: bool = False) -> Any: ...

def kelm_md_agent_validate_request(
    json: str,
    strict: bool = False,
    check_selections: bool = False,
) -> _Json: ...

def kelm_md_agent_schema(kind: str = "request") -> _Json: ...

def kelm_md_agent_validate_result(json: str) -> _Json: ...

def kelm_md_agent_validate_event(json: str) -> _Json: ...

def kelm_md_agent_render_plots(json: str, out_dir: _Path | None = None) -> _Json: ...

def kelm_md_agent_lint_selection(
    expr: str,
    field_type: str = "selection",
    system_path: _Path | None = None,
) -> _Json: ...

def kelm_md_agent_suggest_analyses(
    goal: str,
    provided_fields: Sequence[str] | None = None,
    top_n: int = 5,
) -> _Json: ...

def qm_cli(argv: Sequence[str]) -> int: ...

def release_memory(client: Client | None = None) -> int: ...

# Pickling and split-run machinery, imported by the package; not public.
def _restore(what: str, *state: Any) -> Any: ...
def _split_task(
    mode: str,
    plan: Any,
    files: Any,
    system: Any,
    frames: Any,
    options: Any,
    part: Any,
) -> Any: ...
def _resolve_frame_indices(frame_indices: _Ints, total: int) -> list[int]: ...
def _prepared_system(plan: Any, traj: Any, system: PySystem) -> PySystem: ...
