"""Interleaved timing of our function and a peer's on the same data, with
the medians and the median in-round ratio printed (shared by the contract
benchmarks)."""

import importlib.metadata
import statistics
import time


def compare(ours, peer, rounds, peer_name="jsonschema", verdict="valid"):
    ratios, t_ours, t_peer = [], [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        v_ours = ours()
        t1 = time.perf_counter()
        v_peer = peer()
        t2 = time.perf_counter()
        t_ours.append(t1 - t0)
        t_peer.append(t2 - t1)
        ratios.append((t2 - t1) / (t1 - t0))
    print(f"ours      : {statistics.median(t_ours) * 1e3:8.1f} ms  {verdict} {v_ours}")
    print(f"{peer_name:<10}: {statistics.median(t_peer) * 1e3:8.1f} ms  {verdict} {v_peer} "
          f"({peer_name} {importlib.metadata.version(peer_name)})")
    print(f"speed-up (median of in-round ratios): {statistics.median(ratios):.1f}x")
