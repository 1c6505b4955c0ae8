"""Analysis plans refuse histograms and grids no machine here can hold before
allocating them: each case runs in a child process (a timeout, no memory
limit) that reports the error, the time the call took and how far its resident
memory grew, so an allocation that happens to succeed or fail cannot pass for
a refusal. The largest sizes users ask for still run."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import sylo_py as s
from peak_memory import MEASURE

HIST_LIMIT = "10000000"
GRID_LIMIT = "2147483648"
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
VOXEL_BYTES = 60  # what a voxel-count grid keeps per voxel, output included

CHILD = r'''
import json, sys, time
import numpy as np
import sylo_py as s

def frames(coords, box=None):
    """A system of len(coords[0]) atoms and a trajectory of these frames."""
    coords = np.asarray(coords, np.float32)
    sysm = s.PySystem.from_arrays({"name": ["OW"] * coords.shape[1]})
    traj = s.PyTrajectory.from_numpy(coords, box=None if box is None else np.asarray(box, np.float32))
    return sysm, traj, sysm.select_indices(list(range(coords.shape[1])))

def run(plan, sysm, traj):
    return plan.run(traj, sysm)

FAR = [[[0, 0, 0], [1, 1, 1], [0, 0, 1e9]]]               # one atom 1e9 A away, no box
FIVE = [[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]]]
FOUR = [[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]] * 5  # four atoms, five frames
# Two lipid atoms under a reference atom in an 8 A cell: the empty voxels
# between them are defects, more of them the wider the defect radius.
LAYER = [[[1, 1, 0], [5, 5, 0], [4, 4, 4]]] * 2
ALL5 = frames(FIVE)[2]

''' + MEASURE + r'''
def case():
CASE
reset_peak()
before = rss()
start = time.process_time()  # CPU seconds: the call's own cost, whatever else runs
try:
    case()
    out = {"kind": None, "text": ""}
except Exception as e:
    out = {"kind": type(e).__name__, "text": str(e)}
out["seconds"] = time.process_time() - start
out["growth"] = peak_rss() - before
print(json.dumps(out))
'''


def in_child(body, timeout=60):
    code = CHILD.replace("CASE", "\n".join("    " + line for line in body.strip().splitlines()))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# One row per plan and way of asking: (case body, exception, words the message must hold).
REFUSED = [
    # One-dimensional histograms: counts given to the constructor.
    ("s.PyRdfPlan(ALL5, ALL5, 10**8, 10.0)", "ValueError", ["rdf bins", "100000000", HIST_LIMIT]),
    ("s.PyRdfPlan(ALL5, ALL5, 2**31, 10.0)", "ValueError", ["2147483648", HIST_LIMIT]),
    ("s.PyPairDistPlan(ALL5, ALL5, 10**8, 10.0)", "ValueError", ["pairdist bins", HIST_LIMIT]),
    ("s.PyStructureFactorPlan(ALL5, 10**8, 10.0, 10, 1.0)", "ValueError", ["bins: Value 100000000 above maximum 10000"]),
    ("s.PyStructureFactorPlan(ALL5, 10, 10.0, 10**8, 1.0)", "ValueError", ["q_bins: Value 100000000 above maximum 10000"]),
    ("s.PyPotentialPlan(ALL5, [0.0] * 5, n_slices=10**8)", "ValueError", ["n_slices = 100000000", HIST_LIMIT]),
    ("s.PyWaterOrderPlan([0], [1], [2], [0.0] * 5, n_slices=10**8)", "ValueError",
     ["h2order n_slices = 100000000", HIST_LIMIT]),
    ("s.PyBondLengthDistributionPlan(ALL5, 10**8, 2.0)", "ValueError", ["bond_length bins", HIST_LIMIT]),
    ("s.PyBondAngleDistributionPlan(ALL5, 10**8)", "ValueError", ["bond_angle bins", HIST_LIMIT]),
    ("s.PyMultiPuckerPlan(ALL5, bins=10**8)", "ValueError", ["multipucker bins", HIST_LIMIT]),
    # One-dimensional histograms sized from the data or from ranges, at the first frame.
    ("m, t, a = frames(FAR)\nrun(s.PyLinearDensityPlan(a), m, t)", "RuntimeError",
     ["lineardensity bin count 1000000000", "extent 1e+09", "bin 1", HIST_LIMIT]),
    ("m, t, a = frames(FIVE)\nrun(s.PyLinearDensityPlan(a, range=(0, 1e9)), m, t)", "RuntimeError",
     ["bin count 1000000000", "extent 1e+09", HIST_LIMIT]),
    ("m, t, a = frames(FAR)\nrun(s.PyPotentialPlan(a, [0.0] * 3), m, t)", "RuntimeError",
     ["potential slice count 4000000000", "bin 0.25", HIST_LIMIT]),
    ("m, t, a = frames(FAR)\nrun(s.PyWaterOrderPlan([0, 2], [1, 1], [1, 1], [0.0] * 3), m, t)", "RuntimeError",
     ["h2order slab count 4000000000", "extent 1e+09", HIST_LIMIT]),
    ("m, t, a = frames(FAR)\nrun(s.PyPairDistDynamicPlan(a, a, 1e-3, pbc='none'), m, t)", "RuntimeError",
     ["pairdist_dynamic bin count", "distance 1e+09", "delta 0.001", HIST_LIMIT]),
    ("m, t, a = frames(FIVE, [10, 10, 10])\nrun(s.PySolventOrientationPlan(m.select_indices([0]), [1], [2], [3], "
     "cbin=1e-9), m, t)", "RuntimeError", ["sorient cos1 bin count 2000000000", "cbin 1e-09", HIST_LIMIT]),
    ("m, t, a = frames(FIVE, [10, 10, 10])\nrun(s.PySolventOrientationPlan(m.select_indices([0]), [1], [2], [3], "
     "rbin=1e-9), m, t)", "RuntimeError", ["sorient radial bin count 4950000000", "extent 4.95", HIST_LIMIT]),
    ("m, t, a = frames(FIVE, [10, 10, 10])\nrun(s.PySolventPolarizationPlan(m.select_indices([0]), [1], [2], [3], "
     "[0.0] * 5, bin=1e-9), m, t)", "RuntimeError", ["spol histogram bin count 4950000000", HIST_LIMIT]),
    # Grids beyond the value ceiling.
    ("s.PyVolmapPlan(ALL5, ALL5, (1.0, 1.0, 1.0), (1e4, 1e4, 1e4))", "RuntimeError",
     ["voxel grid of 10000 x 10000 x 10000", GRID_LIMIT]),
    ("m, t, a = frames(FIVE)\nrun(s.PyFreeVolumePlan(a, a, box_unit=(0.1,) * 3, region_size=(1e4,) * 3), m, t)",
     "RuntimeError", ["free_volume grid of 100000 x 100000 x 100000", GRID_LIMIT]),
    ("m, t, a = frames(FIVE)\nrun(s.PyDensityMapPlan(a, n1=10**6, n2=10**6), m, t)", "RuntimeError",
     ["densmap grid of 1000000 x 1000000", GRID_LIMIT]),
    ("m, t, a = frames(FIVE, [100, 100, 100])\nrun(s.PyHydrationOrderPlan(a, bin=1e-3), m, t)", "RuntimeError",
     ["hydorder grid of 100000 x 100000 x 100000", GRID_LIMIT]),
    ("m, t, a = frames(FIVE * 2)\nrun(s.PyVanHovePlan(a, r_bin=1e-9, scale_to_average_box=False, "
     "remove_pbc_jumps=False), m, t)", "RuntimeError", ["vanhove histogram of 2 x 10000000000", GRID_LIMIT]),
    ("m, t, a = frames(FIVE)\ns.PyGistGridPlan([0], [1], [2], [True], m.select_indices([3]), 0.01, "
     "origin=(0.0, 0.0, 0.0), dims=(10**4, 10**4, 10**4))", "RuntimeError", ["gist grid of 10000 x 10000 x 10000 x 12",
                                                                           GRID_LIMIT]),
    ("m, t, a = frames(FIVE, [100, 100, 100])\nrun(s.PyHydrophobicDefectPlan(a, a, voxel_size=0.1, "
     "z_bounds=(0.0, 1.0), length_scale=1000.0), m, t)", "ValueError", ["length_scale: Value 1000 above maximum 10"]),
    ("m, t, a = frames(FIVE, [100, 100, 100])\nrun(s.PyLipidLeafletPlan(a, bins=10**5), m, t)", "ValueError",
     ["bins: Value 100000 above maximum 4096"]),
    ("m, t, a = frames(FIVE, [100, 100, 100])\nrun(s.PyLipidZPositionPlan(a, a, bins=10**5), m, t)", "ValueError",
     ["bins: Value 100000 above maximum 4096"]),
    # Multi-tau levels of m samples beyond the memory budget, in every lag plan that keeps them.
    ("m, t, a = frames(FOUR)\nrun(s.PyVelocityAutoCorrPlan(a, lag_mode='multi_tau', multi_tau_m=2**31), m, t)", "RuntimeError",
     ["invalid: velocity autocorr multi_tau needs ", "levels of 2147483648 samples of 4 x 3 values",
      "more than memory_budget_bytes 536870912"]),
    ("m, t, a = frames(FOUR)\nrun(s.PyAtomicCorrelationPlan(a, reference='frame0', multi_tau_m=2**24), m, t)",
     "RuntimeError", ["invalid: atomiccorr multi_tau needs ", "of 16777216 samples", "more than memory_budget_bytes"]),
    ("m, t, a = frames(FOUR)\nrun(s.PyCrossCorrelationPlan(a, a, reference='frame0', multi_tau_m=2**26), m, t)",
     "RuntimeError", ["invalid: xcorr multi_tau needs ", "of 67108864 samples of 1 x 6 values"]),
    ("m, t, a = frames(FOUR)\nrun(s.PyVelocityAutoCorrPlan(a, lag_mode='multi_tau', multi_tau_m=100, memory_budget_bytes=1000), m, t)",
     "RuntimeError", ["velocity autocorr multi_tau needs ", "more than memory_budget_bytes 1000"]),
    ("m, t, a = frames(FOUR)\nrun(s.PyMsdPlan(a, lag_mode='multi_tau', multi_tau_m=2**31), m, t)", "RuntimeError",
     ["invalid: msd multi_tau needs "]),
    # A scale past any machine: the counts named as the ratios they are, not clamped to 64 bits.
    *[(f"m, t, a = frames(FIVE, [40, 40, 40])\nrun(s.{plan}, m, t)", "RuntimeError", words) for plan, words in (
        ("PyDensityMapPlan(a, length_scale=3.4e37)", ["densmap grid of 5.44e+39 x 5.44e+39 values", GRID_LIMIT]),)],
    # Scales past what a box the catalog names runs: refused as the validator refuses them.
    *[(f"s.{plan}", "ValueError", [f"length_scale: Value 34000000000000000556857955178552229888 above maximum {top}"])
      for plan, top in (("PyHydrophobicDefectPlan(ALL5, ALL5, z_bounds=(0.0, 1.0), length_scale=3.4e37)", 10),
                        ("PyLinearDensityPlan(ALL5, length_scale=3.4e37)", 1000),
                        ("PyFreeVolumePlan(ALL5, ALL5, length_scale=3.4e37)", 10),
                        ("PyBondiFfvPlan(ALL5, length_scale=3.4e37)", 3))],
    # Probe insertions of one Bondi free-volume frame.
    ("s.PyBondiFfvPlan(ALL5, ninsert_per_nm3=2**31)", "ValueError",
     ["ninsert_per_nm3: Value 2147483648 above maximum 1000000"]),
    ("m, t, a = frames(FOUR, [30, 30, 30])\nrun(s.PyBondiFfvPlan(a, ninsert_per_nm3=10**6), m, t)", "RuntimeError",
     ["invalid: bondi_ffv ninsert_per_nm3 1000000 over the box of 27 nm^3", "more than the 10000000"]),
    ("m, t, a = frames(FOUR, [100, 100, 100])\nrun(s.PyBondiFfvPlan(a, length_scale=3.0), m, t)", "RuntimeError",
     ["length_scale 3)", "more than the 10000000"]),
    ("s.PyBondiFfvPlan(ALL5, length_scale=2.0**31)", "ValueError", ["length_scale: Value 2147483648 above maximum 3"]),
]

# Under the value ceiling but beyond this machine's memory.
_N = PHYSICAL // VOXEL_BYTES + 1
if _N <= 2**31:
    REFUSED.append((f"s.PyVolmapPlan(ALL5, ALL5, (1.0, 1.0, 1.0), ({_N}.0, 1.0, 1.0))", "RuntimeError",
                    [f"{_N} x 1 x 1", f"{_N * VOXEL_BYTES} bytes", f"{PHYSICAL} bytes of physical memory"]))


@pytest.mark.parametrize("body, kind, words", REFUSED, ids=[w[0] for _, _, w in REFUSED])
def test_impossible_sizes_are_refused_before_allocating(body, kind, words):
    out = in_child(body)
    assert out["kind"] == kind, out
    for w in words:
        assert w in out["text"], out["text"]
    assert "1844674407370955161" not in out["text"], out["text"]  # no count held at 2^64 - 1
    assert out["seconds"] < 1.0, out
    assert out["growth"] < 100 * 2**20, out


def test_largest_sizes_users_ask_for_still_run():
    out = in_child("""
m, t, a = frames(FIVE)
r, g, c = run(s.PyRdfPlan(a, a, 10**5, 5.0, pbc="none"), m, t)
assert r.shape == g.shape == c.shape == (100000,) and c.sum() == 20
m, t, a = frames(FIVE)
assert run(s.PyLinearDensityPlan(a, range=(0, 1e5)), m, t).shape == (100000, 3)
# Wide multi-tau levels within the default budget.
m, t, a = frames(FOUR)
assert len(run(s.PyVelocityAutoCorrPlan(a, lag_mode="multi_tau", multi_tau_m=100), m, t)[0]) == 3
m, t, a = frames(FOUR, [10, 10, 10])
assert run(s.PyBondiFfvPlan(a, ninsert_per_nm3=10**6), m, t)["fractional_free_volume"].shape == (5,)
""")
    assert out["kind"] is None, out



def test_defect_radius_wider_than_the_cell_gives_the_whole_cell():
    out = in_child("""
for mode in ("voxel_centers", "lattice_nodes"):
    def defects(radius):
        m, t, a = frames(LAYER, [8, 8, 8])
        plan = s.PyHydrophobicDefectPlan(m.select_indices([0, 1]), m.select_indices([2]), z_bounds=(-1.0, 5.0),
                                         grid_mode=mode, defect_radius=radius)
        return run(plan, m, t)
    whole, huge, narrow = defects(100.0), defects(2.0**62), defects(1.0)
    assert whole["frame_counts"][0] > narrow["frame_counts"][0] > 0, (mode, whole["frame_counts"])
    assert all(np.array_equal(whole[k], huge[k]) for k in whole), mode
""")
    assert out["kind"] is None, out
    assert out["seconds"] < 1.0, out


def test_membrane_sized_voxel_map_constructs():
    # A 1 A map of a 600 x 600 x 400 A membrane: 1.44e8 voxels.
    out = in_child("s.PyVolmapPlan(ALL5, ALL5, (1.0, 1.0, 1.0), (600.0, 600.0, 400.0))", timeout=300)
    if 144_000_000 * VOXEL_BYTES <= PHYSICAL:
        assert out["kind"] is None, out
    else:  # a small machine refuses it with both numbers
        assert str(144_000_000 * VOXEL_BYTES) in out["text"] and str(PHYSICAL) in out["text"], out


@pytest.fixture
def five():
    sysm = s.PySystem.from_arrays({"name": ["OW"] * 5})
    return sysm, sysm.select_indices([0, 1, 2, 3, 4])


@pytest.mark.parametrize("r_max", [math.nan, -5.0, 0.0, math.inf])
def test_r_max_must_be_finite_and_positive(five, r_max):
    _, a = five
    for cls, name in ((s.PyRdfPlan, "rdf"), (s.PyPairDistPlan, "pairdist")):
        with pytest.raises(ValueError, match=f"^{name} r_max must be finite and positive$"):
            cls(a, a, 10, r_max)
    with pytest.raises(ValueError, match="^structure factor r_max must be finite and positive$"):
        s.PyStructureFactorPlan(a, 10, r_max, 10, 1.0)


def test_zero_pairdist_bins_still_give_empty_arrays(five):
    sysm, a = five
    coords = np.asarray([[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]]], np.float32)
    centres, counts = s.PyPairDistPlan(a, a, 0, 5.0, pbc="none").run(s.PyTrajectory.from_numpy(coords), sysm)
    assert centres.size == 0 and counts.size == 0
