#!/usr/bin/env bash
# Builds the XTC/TRR codec fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it on a corpus seeded from the fixture trajectories.
#   sylo-io/fuzz/run_xtc_trr_fuzz.sh [seconds, default 60] [extra libFuzzer flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="${SYLO_FIXTURES:-$here/../../../shared/fixtures}"
work="${SYLO_FUZZ_DIR:-${TMPDIR:-/tmp}/sylo-xtc-trr-fuzz}"
seconds="${1:-60}"
shift || true
mkdir -p "$work/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/../src" "$here/xtc_trr_fuzz.cpp" "$here"/../src/xdr/*.cpp -o "$work/xtc_trr_fuzz"
if [ -d "$fixtures" ]; then
  # Small seeds: whole small files and the first frames of the larger ones.
  for f in engine/md.xtc engine/md.trr peer/coordinates/test.xtc peer/coordinates/test.trr; do
    [ -f "$fixtures/$f" ] && head -c 120000 "$fixtures/$f" > "$work/corpus/$(echo "$f" | tr / _)"
  done
fi
exec "$work/xtc_trr_fuzz" "$work/corpus" -artifact_prefix="$work/" -max_total_time="$seconds" -max_len=200000 -rss_limit_mb=2048 "$@"
