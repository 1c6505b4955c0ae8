"""QM output inspection: `kelm-qm inspect-output --engine psi4` through
sylo_py.qm_cli against cclib.io.ccread, on the output of a small Psi4
geometry optimisation (water, SCF/STO-3G).

Psi4 runs once, untimed, in a temporary directory. cclib 1.8.1 cannot read
the "Git: Rev" header line of Psi4 1.3.2, so both contenders read a copy
without it. Each contender does the whole job from the file: read, parse,
build its record (ours also renders the JSON document, written to
/dev/null); both are calls from Python. Rounds are interleaved after an
untimed warm-up round, whose results are compared before any round is timed
(unequal results are not timed); the final SCF energies of the two must
agree to 1e-6 hartree, and the median in-round ratio is printed.

    PYTHONPATH=build/sylo-py python3 bench/bench_qm_inspect.py
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import benchlib
import sylo_py

OPT_INPUT = """molecule {
O
H 1 1.00
H 1 1.00 2 110.0
}
set basis sto-3g
optimize('scf')
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=7)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    if shutil.which("psi4") is None:
        sys.exit("psi4 is not installed (make test installs Debian's psi4)")
    import cclib
    from cclib.parser.utils import convertor

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench_qm_inspect_"))
    (work / "opt.dat").write_text(OPT_INPUT)
    subprocess.run(["psi4", "opt.dat", "opt.out"], cwd=work, check=True, capture_output=True, timeout=600)
    lines = (work / "opt.out").read_text().splitlines(keepends=True)
    path = work / "opt_nogit.out"
    path.write_text("".join(l for l in lines if "Git: Rev" not in l))

    benchlib.print_header("QM output inspection (Psi4 optimisation output)", peers=("cclib",))
    # Untimed: both find the same final energy.
    data = cclib.io.ccread(str(path))
    benchlib.quiet_c_stdout()
    r, w = os.pipe()
    keep = os.dup(1)
    os.dup2(w, 1)
    sylo_py.qm_cli(["kelm-qm", "inspect-output", str(path), "--engine", "psi4"])
    os.dup2(keep, 1)
    os.close(w)
    ours_doc = json.loads(os.read(r, 1 << 22))
    os.close(r)
    peer_energy = convertor(data.scfenergies[-1], "eV", "hartree")

    argv = ["kelm-qm", "inspect-output", str(path), "--engine", "psi4"]

    def ours():
        for _ in range(args.reps):
            sylo_py.qm_cli(argv)

    def peer():
        for _ in range(args.reps):
            cclib.io.ccread(str(path))

    benchlib.describe({"ours": "call: qm_cli inspect-output reads the Psi4 output, renders the JSON document "
                               "(written to /dev/null)",
                       "peer": "call: cclib.io.ccread reads the Psi4 output into its data object"})

    def check(_):
        # cclib keeps energies in eV: back in hartree they carry its conversion's rounding.
        return benchlib.agree("peer", "ours", "difference of the final SCF energies (hartree)",
                              abs(ours_doc["final_energy_hartree"] - peer_energy), 1e-6)

    times, _ = benchlib.run_rounds({"ours": ours, "peer": peer}, args.rounds, clock=args.clock, check=check)
    if not times["ours"]:
        shutil.rmtree(work, ignore_errors=True)
        return
    size = path.stat().st_size
    print(f"  output {size / 1e3:.1f} kB, {len(lines)} lines; {args.reps} reads x {args.rounds} rounds ({args.clock} clock)")
    print(f"  ours   : {benchlib.median_both(times, 'ours', 1e3 / args.reps, 'ms/read')}  "
          f"final energy {ours_doc['final_energy_hartree']:.10f} Eh")
    print(f"  cclib  : {benchlib.median_both(times, 'peer', 1e3 / args.reps, 'ms/read')}  "
          f"final energy {peer_energy:.10f} Eh")
    benchlib.print_ratio(times, "ours", ["peer"])
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
