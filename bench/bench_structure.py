"""Structure reading: PySystem.from_file against MDAnalysis's Universe
creation on peer/adk_oplsaa.gro (47,681 atoms) and on a 10x larger GRO made
by replicating it along x (written to bench/data/, not committed).

    PYTHONPATH=build/sylo-py python3 bench/bench_structure.py
"""
import pathlib
import time
import warnings

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
GRO = HERE.parent.parent / "shared" / "fixtures" / "peer" / "adk_oplsaa.gro"


def replicate_gro(src, dst, copies):
    lines = src.read_text().splitlines()
    title, n, atoms, box = lines[0], int(lines[1]), lines[2:-1], lines[-1]
    lx = float(box.split()[0])
    out = [title, str(n * copies)]
    serial = 0
    for c in range(copies):
        for line in atoms:
            serial += 1
            x = float(line[20:28]) + c * lx
            out.append(f"{line[:15]}{serial % 100000:5d}{x:8.3f}{line[28:]}")
    parts = box.split()
    parts[0] = f"{lx * copies:.5f}"
    out.append("   " + "   ".join(parts))
    dst.write_text("\n".join(out) + "\n")


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda

    big = HERE / "data" / "adk_x10.gro"
    big.parent.mkdir(exist_ok=True)
    if not big.exists():
        replicate_gro(GRO, big, 10)
    for path in (GRO, big):
        ours = best_of(lambda: sylo_py.PySystem.from_file(str(path)))
        peer = best_of(lambda: mda.Universe(str(path)))
        n = sylo_py.PySystem.from_file(str(path)).n_atoms()
        assert n == mda.Universe(str(path)).atoms.n_atoms
        print(f"{path.name} ({n} atoms): sylo_py {ours * 1e3:.1f} ms, MDAnalysis {peer * 1e3:.1f} ms, "
              f"ratio {peer / ours:.1f}x")


if __name__ == "__main__":
    main()
