"""Small synthetic membranes for the lipid plan tests and their peer reference.

A bilayer: two jittered square lattices of four-bead lipids (PO4 head, GL,
C1, C2 tail) in an orthorhombic box, every lipid drifting a little from frame
to frame, one lipid crossing from the upper to the lower leaflet. A vesicle:
two concentric shells of two-bead lipids. Both are deterministic (fixed
seeds), so the files written here are the same on every machine.
"""

import numpy as np

import sylo_py as s

BEADS = ("PO4", "GL", "C1", "C2")
BILAYER_BOX = np.array([64.0, 64.0, 80.0], np.float32)
N_SIDE = 8  # lipids per lattice row
N_FRAMES = 12
FLIPPER = 5  # index of the lipid that crosses over (upper leaflet)


def bilayer_frames(seed=11):
    """(n_frames, n_atoms, 3) coordinates in Å, resids 1.. per lipid (upper first)."""
    rng = np.random.default_rng(seed)
    spacing = BILAYER_BOX[0] / N_SIDE
    sites = []
    for leaflet, (head_z, step) in enumerate(((54.0, -4.0), (26.0, 4.0))):
        for i in range(N_SIDE):
            for j in range(N_SIDE):
                x = (i + 0.5 + 0.25 * leaflet) * spacing + rng.normal(0, 0.6)
                y = (j + 0.5 + 0.25 * leaflet) * spacing + rng.normal(0, 0.6)
                sites.append((x, y, head_z, step))
    n_lipids = len(sites)
    base = np.zeros((n_lipids, len(BEADS), 3))
    for k, (x, y, hz, step) in enumerate(sites):
        for b in range(len(BEADS)):
            base[k, b] = (x + rng.normal(0, 0.4), y + rng.normal(0, 0.4), hz + b * step + rng.normal(0, 0.3))
    frames = []
    drift = np.zeros((n_lipids, 3))
    for f in range(N_FRAMES):
        drift[:, :2] += rng.normal(0, 0.25, (n_lipids, 2))
        drift[:, 2] = rng.normal(0, 0.2, n_lipids)
        pos = base + drift[:, None, :]
        # The flipper sinks through the membrane and turns over.
        t = min(max((f - 3) / 5.0, 0.0), 1.0)
        if t > 0:
            up = base[FLIPPER] + drift[FLIPPER]
            mirrored = up.copy()
            mirrored[:, 2] = 80.0 - up[:, 2]
            pos[FLIPPER] = (1 - t) * up + t * mirrored
        frames.append(pos.reshape(-1, 3))
    return np.array(frames, np.float32)


def vesicle_frames(n_outer=300, n_inner=160, r_outer=30.0, r_inner=20.0, box=100.0, n_frames=3, seed=5):
    """Two shells of two-bead lipids (head, tail) around the box centre."""
    rng = np.random.default_rng(seed)
    frames = []
    for f in range(n_frames):
        pos = []
        for n, r, tail in ((n_outer, r_outer, -4.0), (n_inner, r_inner, 4.0)):
            k = np.arange(n) + 0.5
            z = 1 - 2 * k / n
            rho = np.sqrt(1 - z * z)
            phi = k * 2.399963229728653 + 0.05 * f
            u = np.stack([rho * np.cos(phi), rho * np.sin(phi), z], axis=1)
            u += rng.normal(0, 0.01, u.shape)
            u /= np.linalg.norm(u, axis=1)[:, None]
            for v in u:
                pos.append(box / 2 + r * v)
                pos.append(box / 2 + (r + tail) * v)
        frames.append(np.array(pos))
    return np.array(frames, np.float32)


def system_for(n_lipids, beads):
    names, resids = [], []
    for k in range(n_lipids):
        for b in beads:
            names.append(b)
            resids.append(k + 1)
    return s.PySystem.from_arrays({"name": names, "resname": ["POPC"] * len(names), "resid": resids})


def write_xtc(path, frames, box):
    w = s.PyTrajectoryWriter.open(str(path), "xtc", frames.shape[1])
    for f, c in enumerate(frames):
        w.write_frame(np.ascontiguousarray(c), box_lengths=np.asarray(box, np.float32), time_ps=float(f))
    w.flush()
    del w


def write_gro(path, frames, beads, box):
    """The first frame as GRO text (for peers that need a topology)."""
    n = frames.shape[1]
    lines = ["synthetic membrane", f"{n:5d}"]
    for a in range(n):
        x, y, z = frames[0, a] / 10.0
        lines.append(f"{a // len(beads) + 1:5d}{'POPC':<5s}{beads[a % len(beads)]:>5s}{(a + 1) % 100000:5d}"
                     f"{x:8.3f}{y:8.3f}{z:8.3f}")
    bx, by, bz = np.asarray(box, np.float64) / 10.0
    lines.append(f"{bx:10.5f}{by:10.5f}{bz:10.5f}")
    pathlike = str(path)
    with open(pathlike, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def bilayer_files(folder):
    frames = bilayer_frames()
    gro, xtc = folder / "bilayer.gro", folder / "bilayer.xtc"
    write_gro(gro, frames, BEADS, BILAYER_BOX)
    write_xtc(xtc, frames, BILAYER_BOX)
    return gro, xtc, frames


def vesicle_files(folder):
    frames = vesicle_frames()
    box = np.array([100.0, 100.0, 100.0], np.float32)
    gro, xtc = folder / "vesicle.gro", folder / "vesicle.xtc"
    write_gro(gro, frames, ("PO4", "C1"), box)
    write_xtc(xtc, frames, box)
    return gro, xtc, frames
