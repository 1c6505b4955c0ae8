#!/usr/bin/env bash
# Builds the SMILES reader fuzz target with address and undefined-behaviour
# sanitizers and runs it on the SMILES of the RDKit reference as seeds. The
# clang here cannot compile libstdc++'s <expected>, so the target is driven
# by its own small mutation loop (built with g++).
#   kelm-cg/fuzz/run_smiles_fuzz.sh [seconds, default 60]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
work="${SYLO_FUZZ_DIR:-${TMPDIR:-/tmp}/kelm-smiles-fuzz}"
seconds="${1:-60}"
mkdir -p "$work"
g++ -std=c++23 -O1 -g -DSYLO_FUZZ_STANDALONE -fsanitize=address,undefined -fno-sanitize-recover=undefined \
  -I"$root/kelm-cg/include" -I"$root/kelm-common/include" -I"$root/sylo-core/include" \
  "$here/smiles_fuzz.cpp" "$root/kelm-cg/src/graph/molecule_graph.cpp" "$root/kelm-cg/src/base/messages.cpp" \
  "$root/kelm-common/src/unicode_text.cpp" \
  -lfmt -o "$work/smiles_fuzz"
awk -F'\t' '$1 == "smiles" { print $2 }' "$root/tests/python/reference/smiles_rdkit.txt" > "$work/seeds.txt"
exec "$work/smiles_fuzz" "$seconds" "$work/seeds.txt"
