"""Interleaved timing of our function and a peer's on the same data, with
the medians and the median in-round ratio (and its range) printed (shared
by the contract benchmarks)."""

import importlib.metadata
import benchlib


def compare(ours, peer, rounds, peer_name="jsonschema", verdict="valid"):
    out = {}
    contenders = {"ours": lambda: out.__setitem__("ours", ours()) or (1, 0.0),
                  "peer": lambda: out.__setitem__("peer", peer()) or (1, 0.0)}
    times, _ = benchlib.run_rounds(contenders, rounds)
    print(f"ours      : {benchlib.median_both(times, 'ours', 1e3, 'ms')}  {verdict} {out['ours']}")
    print(f"{peer_name:<10}: {benchlib.median_both(times, 'peer', 1e3, 'ms')}  {verdict} {out['peer']} "
          f"({peer_name} {importlib.metadata.version(peer_name)})")
    print(f"speed-up (median of in-round ratios, range): {benchlib.ratio_both(times, 'peer', 'ours')}")
