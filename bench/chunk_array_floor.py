"""What handing out new arrays costs a reader, against refilling one: the
same bytes of a file read with preadv (a kernel copy and nothing else, as
an uncompressed reader's least work) into one reused (atoms, 3) frame
buffer, which stays in the caches, and into a new 16-frame array each 16
frames, as read_chunk() hands them out (the previous one kept, as a read
loop keeps it until the next call returns), and into two 16-frame arrays
in turn, mapped once in huge pages and already touched: memory given back
and handed out again, as our reader's pool does, the least that handing
out 16-frame arrays costs at all. CPU time of a pass, median of
interleaved rounds; no peer, no Python object per frame.

    python3 bench/chunk_array_floor.py [file] [--atoms N] [--rounds R]
"""
import argparse
import mmap
import os
import time

import numpy as np

import benchlib


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("path", nargs="?", default=str(benchlib.DATA / "adk_bench.trr"))
    ap.add_argument("--atoms", type=int, default=47681)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    frame = 12 * args.atoms
    frames = min(500, os.path.getsize(args.path) // frame)
    if frames == 0:
        raise SystemExit(f"{args.path} holds less than one frame of {args.atoms} atoms")

    def reused():
        buf = np.empty(frame, np.uint8)
        fd = os.open(args.path, os.O_RDONLY)
        try:
            for i in range(frames):
                os.preadv(fd, [buf], i * frame)
        finally:
            os.close(fd)

    def new_arrays():
        fd = os.open(args.path, os.O_RDONLY)
        kept = None
        try:
            for c in range(0, frames, 16):
                a = np.empty((16, frame), np.uint8)
                for j in range(min(16, frames - c)):
                    os.preadv(fd, [a[j]], (c + j) * frame)
                kept = a  # noqa: F841 (the caller holds the last chunk)
        finally:
            os.close(fd)

    pair = []
    for _ in range(2):
        m = mmap.mmap(-1, 16 * frame)
        if hasattr(mmap, "MADV_HUGEPAGE"):
            m.madvise(mmap.MADV_HUGEPAGE)
        a = np.frombuffer(m, np.uint8).reshape(16, frame)
        a[:] = 0  # mapped before the rounds
        pair.append(a)

    def recycled():
        fd = os.open(args.path, os.O_RDONLY)
        try:
            for k, c in enumerate(range(0, frames, 16)):
                a = pair[k % 2]
                for j in range(min(16, frames - c)):
                    os.preadv(fd, [a[j]], (c + j) * frame)
        finally:
            os.close(fd)

    times = {"reused": [], "new": [], "recycled": []}
    reused(), new_arrays(), recycled()  # untimed warm-up, the file's pages cached
    for _ in range(args.rounds):
        for name, fn in (("reused", reused), ("new", new_arrays), ("recycled", recycled)):
            t = time.process_time()
            fn()
            times[name].append(time.process_time() - t)
    r, n, k = (np.median(times[name]) for name in ("reused", "new", "recycled"))
    print(f"{frames} frames of {args.atoms} atoms, {args.rounds} rounds, CPU ms a pass")
    print(f"  into one reused frame buffer           {1e3 * r:6.1f}")
    print(f"  into new 16-frame arrays               {1e3 * n:6.1f}")
    print(f"  into two 16-frame arrays in turn       {1e3 * k:6.1f}")
    print(f"  new / reused: {n / r:.2f}x; in turn / reused: {k / r:.2f}x")


if __name__ == "__main__":
    main()
