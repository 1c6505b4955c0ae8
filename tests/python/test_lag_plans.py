"""The lag options of the transport and correlation plans in every lag mode:
`max_lag` drops every lag above it, and `memory_budget_bytes` bounds what a
run allocates. The budget cases run in child processes that measure how far
the peak resident memory grows over the run, against the child's own baseline."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import sylo_py as s
from conftest import SANITIZED
from peak_memory import MEASURE

# Every class that takes the lag options, built over a system of G two-atom
# residues (atoms NA, CL of charges +1, -1): sel holds every atom, half the
# first atom of each residue.
PLANS = {
    "msd": "s.PyMsdPlan(sel, group_by='atom', **kw)",
    "conductivity": "s.PyConductivityPlan(sel, charges, 300.0, group_by='atom', transference=True, "
                    "group_types=[0, 1] * G, **kw)",
    "current": "s.PyCurrentPlan(sel, charges, group_by='atom', **kw)",
    "rotacf": "s.PyRotAcfPlan(sel, orientation=[1, 2], **kw)",
    "ion_pair": "s.PyIonPairCorrelationPlan(sel, 3.0, 3.0, group_by='atom', group_types=[0, 1] * G, **kw)",
    "vacf": "s.PyVelocityAutoCorrPlan(sel, velocities='positions', **kw)",  # the sources hold none
    "xcorr": "s.PyCrossCorrelationPlan(half, sel, reference='frame0', **kw)",
    "atomic": "s.PyAtomicCorrelationPlan(sel, reference='frame0', **kw)",
}
FFT_PLANS = ("msd", "conductivity", "current", "rotacf", "vacf", "xcorr", "atomic")  # ion pairs have none
AUTO_FFT = ("msd", "conductivity", "current", "rotacf", "vacf")  # auto takes fft where it fits
MODES = {name: ("auto", "multi_tau", "ring") + (("fft",) if name in FFT_PLANS else ()) for name in PLANS}

SETUP = r'''
import numpy as np
import sylo_py as s

def system(G, F, seed=1):
    rng = np.random.default_rng(seed)
    coords = (np.cumsum(rng.normal(0, 0.3, (F, 2 * G, 3)), axis=0) + 10).astype(np.float32)
    box = np.full((F, 3), 40.0, np.float32)
    m = s.PySystem.from_arrays({"name": ["NA", "CL"] * G, "resid": [i // 2 + 1 for i in range(2 * G)],
                                "mass": [1.0] * (2 * G)})
    return m, coords, box, m.select_indices(list(range(2 * G))), m.select_indices(list(range(0, 2 * G, 2)))
'''


def write_xtc(path, coords, box):
    w = s.PyTrajectoryWriter.open(str(path), "xtc", coords.shape[1])
    for f in range(len(coords)):
        w.write_frame(coords[f], box_lengths=box[f], time_ps=float(f))
    w.flush()
    return path


def lags_of(name, out):
    t = out["conductivity_time"] if name == "current" else out[0]
    return [float(x) for x in t if x != 0]  # rotacf and ion_pair lead with lag 0


@pytest.mark.parametrize("name", PLANS)
def test_max_lag_drops_every_lag_above_it_in_every_mode(name, tmp_path):
    namespace = {}
    exec(SETUP, namespace)
    G, F = 3, 21
    m, coords, box, sel, half = namespace["system"](G, F)
    charges = [1.0, -1.0] * G
    # A numpy trajectory carries its frame count (auto: fft where there is
    # one); an XTC file does not (auto: multi-tau).
    xtc = write_xtc(tmp_path / "run.xtc", coords, box)
    sources = {"counted": lambda: s.PyTrajectory.from_numpy(coords, box=box),
               "uncounted": lambda: s.PyTrajectory.open_xtc(str(xtc), m)}
    samples = F - 1 if name == "vacf" else F  # velocities pair consecutive frames
    every = {"fft": list(range(1, samples)), "ring": list(range(1, samples)),
             "multi_tau": list(range(1, 16)) + [16, 18]}  # m = 16: level 1 reaches 16, 18
    for source, traj in sources.items():
        for mode in MODES[name]:
            resolved = mode
            if mode == "auto":
                resolved = "fft" if name in AUTO_FFT and source == "counted" else "multi_tau"
            for max_lag, want in ((2, [1, 2]), (None, every[resolved])):
                kw = dict(lag_mode=mode, max_lag=max_lag)
                out = eval(PLANS[name], dict(s=s, sel=sel, half=half, charges=charges, G=G, kw=kw)).run(traj(), m)
                assert lags_of(name, out) == want, (source, mode, max_lag)
    # The ring keeps lag 1 for max_lag 0; the other modes keep no lag.
    for mode, want in (("ring", [1]), ("multi_tau", [])) + ((("fft", []),) if name in FFT_PLANS else ()):
        kw = dict(lag_mode=mode, max_lag=0)
        out = eval(PLANS[name], dict(s=s, sel=sel, half=half, charges=charges, G=G, kw=kw)).run(
            sources["counted"](), m)
        assert lags_of(name, out) == want, mode


# The catalog entries that list lag_mode, by the class each names.
CATALOG = {"msd": "msd", "conductivity": "conductivity", "rotacf": "rotacf", "ion_pair_correlation": "ion_pair"}


def test_every_catalog_lag_mode_validates_and_runs():
    namespace = {}
    exec(SETUP, namespace)
    G, F = 3, 12
    m, coords, box, sel, half = namespace["system"](G, F)
    charges = [1.0, -1.0] * G
    entries = [e for e in s.kelm_md_agent_contract_catalog()["analyses"] if "lag_mode" in e["optional_fields"]]
    assert sorted(e["name"] for e in entries) == sorted(CATALOG)
    for entry in entries:
        name = CATALOG[entry["name"]]
        spec = entry["fields"]["lag_mode"]
        assert spec["default"] == "auto" and spec["choices"] == list(MODES[name]), entry["name"]
        # "multi-tau" is the class's other spelling of multi_tau: the validator takes it too.
        for mode in spec["choices"] + ["multi-tau", "linear", "bogus"]:
            doc = {"system": "a.gro", "trajectory": "a.xtc", "analyses": [dict(entry["examples"][0], lag_mode=mode)]}
            report = s.kelm_md_agent_validate_request(json.dumps(doc))
            if mode not in spec["choices"] + ["multi-tau"]:
                assert [e["code"] for e in report["errors"]] == ["E_INVALID_CHOICE"], (entry["name"], mode)
                continue
            assert report["valid"], (entry["name"], mode, report["errors"])
            plan = eval(PLANS[name], dict(s=s, sel=sel, half=half, charges=charges, G=G, kw={"lag_mode": mode}))
            out = plan.run(s.PyTrajectory.from_numpy(coords, box=box), m)
            assert lags_of(name, out)[:3] == [1, 2, 3], (name, mode)


CHILD = SETUP + MEASURE + r'''
import json, sys

G, F, body, kw, budget, xtc = json.loads(sys.argv[1])
m, coords, box, sel, half = system(G, F)
charges = [1.0, -1.0] * G
make = lambda kw: eval(body, dict(s=s, sel=sel, half=half, charges=charges, G=G, kw=kw))
# A file of these frames where one is given: an XTC, whose count is unknown.
traj = s.PyTrajectory.open_xtc(xtc, m) if xtc else s.PyTrajectory.from_numpy(coords, box=box)
# The plan's code and the module's first-run state, before the baseline, in
# every mode the run can take: auto on these 3 frames resolves to fft where
# the plan has it, while the measured run may resolve to multi-tau.
for mode in ([kw["lag_mode"], "multi_tau"] if kw["lag_mode"] == "auto" else [kw["lag_mode"]]):
    make({"lag_mode": mode}).run(s.PyTrajectory.from_numpy(coords[:3], box=box[:3]), m, chunk_frames=1)
reset_peak()
before = rss()
try:
    # One frame per chunk: the reader's chunk buffer is the run's, not the plan's.
    make(dict(kw, memory_budget_bytes=budget)).run(traj, m, chunk_frames=1)
    out = {"kind": None, "text": ""}
except Exception as e:
    out = {"kind": type(e).__name__, "text": str(e)}
out["growth"] = peak_rss() - before
print(json.dumps(out))
'''


def in_child(G, F, body, kw, budget, xtc=None):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([G, F, body, kw, budget, xtc])],
                          capture_output=True, text=True, timeout=300, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def named_need(text):
    found = re.search(r" needs (\d+) bytes ", text)
    assert found and "more than memory_budget_bytes" in text, text
    return int(found.group(1))


def named_ring(text):
    found = re.search(r" needs (\d+) bytes for 1 lag .* \((\d+) bytes per further lag\), more than", text)
    assert found, text
    return int(found.group(1)), int(found.group(2))


# (plan, groups, frames, lag options): each mode sized so that the plan's own
# buffers, a few MB, dominate the run; auto where fft would not fit and
# multi-tau does.
SIZED = []
for _name in PLANS:
    for _mode in MODES[_name]:
        _kw = {"lag_mode": _mode}
        _frames = 2000 if _mode == "fft" or (_mode == "auto" and _name in AUTO_FFT) else 17
        if _mode == "multi_tau" or (_mode == "auto" and _name not in AUTO_FFT):
            _kw["multi_tau_m"] = 40000 if _name in ("xcorr", "current") else 4000
        if _mode == "ring":
            _kw["max_lag"] = 40000 if _name in ("xcorr", "current") else 3000
        SIZED.append((_name, 50, _frames, _kw))
# The 17-frame, one-type multi-tau MSD of multi_tau_m 16000: five levels.
SIZED.append(("msd", 10, 17, {"lag_mode": "multi_tau", "multi_tau_m": 16000}))


@pytest.mark.parametrize("name, G, F, kw", SIZED, ids=[f"{n}-{k['lag_mode']}-{G}" for n, G, _, k in SIZED])
def test_a_run_within_its_budget_stays_within_it(name, G, F, kw):
    body = PLANS[name]
    first = in_child(G, F, body, kw, 0)
    if kw["lag_mode"] == "ring":
        # A ring takes the most lags that fit, up to max_lag: only a budget
        # below one lag is refused.
        one, per = named_ring(first["text"])
        need = one + (kw["max_lag"] - 1) * per
        short = in_child(G, F, body, kw, one - 1)
        assert short["kind"] == "RuntimeError" and short["text"].endswith(f"budget_bytes {one - 1}"), short
        out = in_child(G, F, body, kw, need)
        assert out["kind"] is None, out
        if not SANITIZED:  # the sanitizer's own allocations would be measured too
            assert out["growth"] <= need, (need, out)
        return
    # The need a refusal names, raised until the run is accepted (auto may
    # then take another mode; the current plan checks its frames too).
    need = named_need(first["text"])
    for _ in range(4):
        out = in_child(G, F, body, kw, need)
        if out["kind"] is None:
            break
        need = named_need(out["text"])
    assert out["kind"] is None, out
    if not SANITIZED:
        assert out["growth"] <= need, (need, out)
    refused = in_child(G, F, body, kw, need - 1)
    assert refused["kind"] == "RuntimeError", refused
    assert refused["text"].endswith(f"more than memory_budget_bytes {need - 1}"), refused
    assert refused["growth"] < max(need // 2, 4 << 20), refused


# Runs the old per-level check let grow far past their budget, now held to it.
BOUNDED = [
    ("msd", 50, 17, {"lag_mode": "ring", "group_types": list(range(100))}, 10**7),
    ("msd", 50, 2000, {"lag_mode": "auto", "group_types": list(range(100))}, 5 * 10**6),
    ("conductivity", 50, 17, {"lag_mode": "ring"}, 10**7),
    ("rotacf", 50, 17, {"lag_mode": "ring", "group_types": list(range(50))}, 10**7),
]


@pytest.mark.parametrize("name, G, F, kw, budget", BOUNDED, ids=[f"{n}-{k['lag_mode']}" for n, _, _, k, _ in BOUNDED])
def test_budget_bounds_rings_and_the_auto_choice(name, G, F, kw, budget):
    out = in_child(G, F, PLANS[name], kw, budget)
    assert out["kind"] is None, out
    if not SANITIZED:
        assert out["growth"] <= budget, out


def test_a_ring_over_known_frames_holds_only_their_lags():
    # 400 frames of 4000 atoms: the ring keeps their 399 lags, not the most
    # the 512 MiB budget holds, and peaks within twice what fft takes.
    got = {mode: in_child(2000, 400, PLANS["msd"], {"lag_mode": mode}, 536870912) for mode in ("ring", "fft")}
    assert all(g["kind"] is None for g in got.values()), got
    if not SANITIZED:
        assert got["ring"]["growth"] <= 2 * got["fft"]["growth"], got
        assert got["ring"]["growth"] < 64 << 20, got


def test_a_ring_grows_with_the_frames_of_a_file_of_unknown_length(tmp_path):
    # The same 400 frames of 4000 atoms from an XTC: the ring takes its
    # samples as frames come, not the 512 MiB budget at once.
    namespace = {}
    exec(SETUP, namespace)
    m, coords, box, sel, half = namespace["system"](2000, 400)
    xtc = str(write_xtc(tmp_path / "run.xtc", coords, box))
    for name in ("msd", "vacf"):
        got = {mode: in_child(2000, 400, PLANS[name], {"lag_mode": mode}, 536870912, xtc)
               for mode in ("ring", "fft")}
        assert all(g["kind"] is None for g in got.values()), got
        if not SANITIZED:
            assert got["ring"]["growth"] <= 2 * got["fft"]["growth"], (name, got)
            assert got["ring"]["growth"] < 64 << 20, (name, got)


def test_the_budget_refuses_before_allocating_and_never_exceeds_the_machine():
    # One group type, 17 frames, multi_tau_m 16000 over 1000 groups: five levels of
    # 16000 samples of 12 kB, where one level alone fits 2e8 bytes.
    out = in_child(500, 17, PLANS["msd"], {"lag_mode": "multi_tau", "multi_tau_m": 16000}, 2 * 10**8)
    assert out["kind"] == "RuntimeError", out
    assert out["text"].startswith("invalid: msd multi_tau needs "), out
    assert "for 5 levels of 16000 samples of 1000 x 3 values" in out["text"], out
    assert out["growth"] < 50 << 20, out
    # A budget beyond the machine does not let a run ask for more than it has.
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    out = in_child(2, 17, PLANS["vacf"], {"lag_mode": "multi_tau", "multi_tau_m": 2**31}, 2**63)
    assert out["kind"] == "RuntimeError", out
    assert out["text"].endswith(f"more than the {physical} bytes of physical memory"), out
    assert out["growth"] < 50 << 20, out


def test_fft_without_a_frame_count_is_held_to_the_budget_as_it_grows(tmp_path):
    namespace = {}
    exec(SETUP, namespace)
    G, F = 20, 300
    m, coords, box, sel, half = namespace["system"](G, F)
    xtc = write_xtc(tmp_path / "run.xtc", coords, box)
    with pytest.raises(RuntimeError, match=r"^invalid: msd fft needs \d+ bytes for \d+ frames of 40 x 3 values"):
        s.PyMsdPlan(sel, group_by="atom", lag_mode="fft", memory_budget_bytes=10**5).run(
            s.PyTrajectory.open_xtc(str(xtc), m), m)
    t, d = s.PyMsdPlan(sel, group_by="atom", lag_mode="fft").run(s.PyTrajectory.open_xtc(str(xtc), m), m)
    assert t.tolist() == list(range(1, F))
