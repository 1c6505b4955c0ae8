#!/usr/bin/env bash
# Builds the DCD reader fuzz target with address and undefined-behaviour
# sanitizers and runs it on seeds from the fixture DCD file and a few files
# of other shapes. The clang here cannot compile libstdc++'s <expected>, so
# the target is driven by its own small mutation loop (built with g++).
#   sylo-io/fuzz/run_dcd_fuzz.sh [seconds, default 60]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
fixtures="${SYLO_FIXTURES:-$root/../shared/fixtures}"
work="${SYLO_FUZZ_DIR:-${TMPDIR:-/tmp}/sylo-dcd-fuzz}"
seconds="${1:-60}"
mkdir -p "$work/corpus"
g++ -std=c++23 -O1 -g -DSYLO_FUZZ_STANDALONE -fsanitize=address,undefined -fno-sanitize-recover=undefined \
  -I"$root/sylo-io/include" -I"$root/sylo-core/include" \
  "$here/dcd_fuzz.cpp" "$root/sylo-io/src/dcd.cpp" "$root/sylo-core/src/frame.cpp" "$root/sylo-core/src/source.cpp" \
  -lfmt -o "$work/dcd_fuzz"
seeds=()
if [ -f "$fixtures/peer/coordinates/test.dcd" ]; then
  seeds+=("$fixtures/peer/coordinates/test.dcd")
fi
# Seeds of other shapes: 8-byte markers, big-endian, 24-byte cells, X-PLOR header.
python3 - "$work/corpus" <<'PY'
import struct, sys
out = sys.argv[1]
def dcd(path, endian="<", marker="I", cell=48, version=24, natoms=6, frames=3):
    def rec(payload):
        m = struct.pack(endian + marker, len(payload))
        return m + payload + m
    hdr = b"CORD" + struct.pack(endian + "20i", frames, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1 if cell else 0, *([0] * 8), version)
    body = rec(hdr) + rec(struct.pack(endian + "i", 1) + b"T" * 80) + rec(struct.pack(endian + "i", natoms))
    for f in range(frames):
        if cell == 48:
            body += rec(struct.pack(endian + "6d", 10 + f, 0, 20, 0, 0, 30))
        elif cell == 24:
            body += rec(struct.pack(endian + "6f", 10 + f, 90, 20, 90, 90, 30))
        for axis in range(3):
            body += rec(struct.pack(endian + f"{natoms}f", *[f + a + axis * 0.5 for a in range(natoms)]))
    open(path, "wb").write(body)
dcd(f"{out}/le4.dcd")
dcd(f"{out}/be8.dcd", endian=">", marker="Q", natoms=12)
dcd(f"{out}/cell24.dcd", cell=24, natoms=5)
dcd(f"{out}/xplor.dcd", cell=0, version=0, natoms=12)
PY
seeds+=("$work"/corpus/*.dcd)
exec "$work/dcd_fuzz" "$seconds" "${seeds[@]}"
