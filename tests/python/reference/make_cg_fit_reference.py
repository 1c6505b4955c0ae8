"""Writes cg_fit_peers.txt: reference numbers for the CG parameter-fitting
tests of kelm-cg, from scikit-learn, SciPy and NumPy.

    python3 tests/python/reference/make_cg_fit_reference.py

Lines (all numbers with repr() precision):
  "peer <name> <version>"
  "gp_noise <v>", "gp_point <x...> <y>", "gp_test <x...> <mean> <std>":
      GaussianProcessRegressor(Matern(length_scale=l, nu=2.5), alpha=noise,
      optimizer=None) on the training values standardised by hand (mean,
      sample std with n - 1), prediction mapped back; l per dimension is the
      population spread of the points clamped to [0.05, 1].
  "cdf <z> <scipy.special.ndtr(z)>"
  "emd <periodic 0|1> <width> <m> <p...> <q...> <distance>":
      scipy.stats.wasserstein_distance on the bin centres; periodic: the
      minimum over np.roll(q, -s) for every shift s.
  "hist <lo> <width> <bins> <n> <samples...> <counts...>": numpy.histogram
      on the edges lo + i * width.
  "circ <n> <samples...> <circmean> <circstd>": scipy.stats circmean and
      circstd in degrees (high 180, low -180).
  "lbfgsb <targets(3)> <mins(3)> <maxs(3)> <x*(3)> <f*>": the statistics
      objective (mean over the parameters of ((x - target) / (max - min))^2)
      minimised by scipy.optimize.minimize(method="L-BFGS-B") from the
      midpoint within the bounds.
"""
import importlib.metadata
import pathlib

import numpy as np
import scipy.optimize
import scipy.special
import scipy.stats
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import Matern

OUT = pathlib.Path(__file__).with_name("cg_fit_peers.txt")


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def main():
    rng = np.random.default_rng(20261217)
    lines = [f"peer {name} {importlib.metadata.version(name)}" for name in ("scikit-learn", "scipy", "numpy")]

    noise = 1e-6
    x = rng.random((12, 3))
    x[:, 2] = 0.3 + 0.01 * x[:, 2]  # one narrow dimension: length scale at its floor
    y = np.sin(3 * x[:, 0]) + (x[:, 1] - 0.4) ** 2 * 5 + x[:, 2]
    ls = np.clip(np.sqrt(((x - x.mean(axis=0)) ** 2).mean(axis=0)), 0.05, 1.0)
    y_mean, y_std = y.mean(), max(y.std(ddof=1), 1e-12)
    gp = GaussianProcessRegressor(Matern(length_scale=ls, nu=2.5), alpha=noise, optimizer=None)
    gp.fit(x, (y - y_mean) / y_std)
    tests = rng.random((8, 3))
    mean, std = gp.predict(tests, return_std=True)
    lines.append(f"gp_noise {noise!r}")
    lines += [f"gp_point {fmt(p)} {float(v)!r}" for p, v in zip(x, y)]
    lines += [f"gp_test {fmt(t)} {float(y_mean + m * y_std)!r} {float(s * y_std)!r}" for t, m, s in zip(tests, mean, std)]

    for z in (-8.0, -7.9, -3.2, -1.0, -0.25, 0.0, 0.3, 1.7, 4.4, 8.0):
        lines.append(f"cdf {z!r} {float(scipy.special.ndtr(z))!r}")

    for periodic, m, width in ((0, 30, 0.01), (0, 180, 1.0), (1, 36, 10.0), (1, 360, 1.0)):
        p = rng.random(m) ** 4
        q = np.roll(rng.random(m) ** 4, 3)
        p, q = p / p.sum(), q / q.sum()
        centres = (np.arange(m) + 0.5) * width
        if periodic:
            d = min(scipy.stats.wasserstein_distance(centres, centres, p, np.roll(q, -s)) for s in range(m))
        else:
            d = scipy.stats.wasserstein_distance(centres, centres, p, q)
        lines.append(f"emd {periodic} {width!r} {m} {fmt(p)} {fmt(q)} {float(d)!r}")

    samples = np.concatenate([rng.normal(0.47, 0.05, 400), rng.uniform(-0.1, 3.1, 100), [0.0, 3.0, 0.01, 0.47]])
    edges = 0.0 + np.arange(301) * 0.01
    counts, _ = np.histogram(samples, bins=edges)
    lines.append(f"hist 0.0 0.01 300 {len(samples)} {fmt(samples)} {fmt(counts)}")

    for centre, spread, n in ((170.0, 25.0, 50), (-20.0, 60.0, 40), (0.0, 5.0, 30)):
        a = (rng.normal(centre, spread, n) + 180.0) % 360.0 - 180.0
        cm = scipy.stats.circmean(a, high=180, low=-180)
        cs = scipy.stats.circstd(a, high=180, low=-180)
        lines.append(f"circ {n} {fmt(a)} {float(cm)!r} {float(cs)!r}")

    targets = np.array([0.47, 1250.0, 104.5])
    lo, hi = np.array([0.2, 1.0, 0.0]), np.array([0.9, 5000.0, 180.0])
    span = hi - lo

    def objective(v):
        return float((((v - targets) / span) ** 2).sum() / len(v))

    best = scipy.optimize.minimize(objective, (lo + hi) / 2, method="L-BFGS-B", bounds=list(zip(lo, hi)))
    lines.append(f"lbfgsb {fmt(targets)} {fmt(lo)} {fmt(hi)} {fmt(best.x)} {float(best.fun)!r}")

    OUT.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
