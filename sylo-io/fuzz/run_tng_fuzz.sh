#!/usr/bin/env bash
# Builds the TNG mutation campaign with address and undefined-behaviour
# sanitizers (the TNG library is GROMACS's, loaded at run time, so its reads
# and writes are seen through the calls the sanitizer intercepts) and runs
# it on our writer's files, the fixture TNG files and, where gmx is
# installed, files GROMACS writes. The clang here cannot compile libstdc++'s
# <expected>, so the campaign is its own mutation loop (built with g++).
# With SYLO_FUZZ_VALGRIND=1 it is built without sanitizers and run under
# valgrind instead, which sees every read and write of the library too.
#   sylo-io/fuzz/run_tng_fuzz.sh [seconds, default 60]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
fixtures="${SYLO_FIXTURES:-$root/../shared/fixtures}"
work="${SYLO_FUZZ_DIR:-${TMPDIR:-/tmp}/sylo-tng-fuzz}"
seconds="${1:-60}"
mkdir -p "$work"
checks=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
run=()
if [ "${SYLO_FUZZ_VALGRIND:-0}" = 1 ]; then
  checks=()
  # The loader's word-wise string compare, reading within its page, as it loads GROMACS.
  printf '{\n  loader\n  Memcheck:Addr8\n  fun:strncmp\n  fun:is_dst\n}\n' >"$work/loader.supp"
  run=(valgrind -q --error-exitcode=1 --exit-on-first-error=yes --suppressions="$work/loader.supp")
fi
# The reader stands on the whole of sylo-io and sylo-core: both are built,
# a few sources at a time.
flags=(-std=c++23 -O1 -g -march=x86-64-v2 -ffp-contract=off "${checks[@]}"
  -I"$root/sylo-io/include" -I"$root/sylo-io/src" -I"$root/sylo-core/include"
  -I"$root/kelm-common/include" -I/usr/include/eigen3 $(pkg-config --cflags hdf5))
mkdir -p "$work/obj"
sources=("$here/tng_fuzz.cpp" "$root"/sylo-io/src/*.cpp "$root"/sylo-io/src/xdr/*.cpp
  "$root"/sylo-core/src/*.cpp "$root"/kelm-common/src/child_process.cpp)
printf '%s\n' "${sources[@]}" | xargs -P "${JOBS:-3}" -I{} sh -c \
  'g++ "$@" -c "{}" -o "'"$work"'/obj/$(echo "{}" | tr / _).o"' sh "${flags[@]}"
g++ "${flags[@]}" "$work"/obj/*.o $(pkg-config --libs hdf5) -lfmt -lz -ldl -o "$work/tng_fuzz"
# The reader's decoding child, beside the program, which tells the reader.
g++ "${flags[@]}" "$root/sylo-io/programs/tng_decode.cpp" "$root/sylo-io/src/tng_library.cpp" -ldl \
  -o "$work/tng_decode"
seeds=()
for f in peer/coordinates/test.tng peer/argon_npt_compressed.tng engine/tngrun_full.tng; do
  [ -f "$fixtures/$f" ] && seeds+=("$fixtures/$f")
done
if command -v gmx >/dev/null; then
  # A file of gmx trjconv (frame sets numbered by step) and one of mdrun
  # (positions, velocities and forces at their own intervals).
  (
    cd "$work"
    export OMP_NUM_THREADS=1
    gmx -quiet solvate -cs spc216.gro -box 1.5 1.5 1.5 -o conf.gro >gmx.log 2>&1
    n=$(( $(sed -n 2p conf.gro) / 3 ))
    printf '#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spce.itp"\n[ system ]\nw\n[ molecules ]\nSOL %d\n' \
      "$n" >topol.top
    printf '%s\n' "integrator = md" "dt = 0.002" "nsteps = 60" "nstxout = 20" "nstvout = 10" \
      "nstfout = 30" "nstxout-compressed = 10" "cutoff-scheme = Verlet" "coulombtype = PME" \
      "rcoulomb = 0.6" "rvdw = 0.6" "gen-vel = yes" >md.mdp
    gmx -quiet grompp -f md.mdp -c conf.gro -p topol.top -o run.tpr >>gmx.log 2>&1 &&
      gmx -quiet mdrun -nt 1 -s run.tpr -o full.tng -x low.tng >>gmx.log 2>&1 &&
      echo 0 | gmx -quiet trjconv -f low.tng -s run.tpr -o conv.tng >>gmx.log 2>&1
  ) || echo "gmx files not made (see $work/gmx.log)" >&2
  for f in full.tng low.tng conv.tng; do [ -f "$work/$f" ] && seeds+=("$work/$f"); done
fi
# A small quarantine: the campaign measures the memory each file takes.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=16}" \
  exec "${run[@]}" "$work/tng_fuzz" "$seconds" "$work" "${seeds[@]}"
