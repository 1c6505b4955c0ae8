#!/bin/sh
# Builds water_dodecahedron.{gro,xtc}: SPC water in a rhombic dodecahedron,
# a short NPT run with 21 frames, every atom put back into the triclinic
# unit cell so that waters jump across the cell faces.
# Made with Debian's GROMACS 2022.5 (`gmx`); run from any directory.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > one.gro <<'GRO'
one water
    3
    1SOL     OW    1   0.000   0.000   0.000
    1SOL    HW1    2   0.100   0.000   0.000
    1SOL    HW2    3  -0.033   0.094   0.000
   1.00000   1.00000   1.00000
GRO
gmx -quiet editconf -f one.gro -bt dodecahedron -box 2.2 -o cell.gro
gmx -quiet solvate -cp cell.gro -cs spc216.gro -o solvated.gro
# The seed molecule is not a complete water once solvate has packed around
# it; drop it and keep the solvate waters.
n=$(($(sed -n 2p solvated.gro) - 3))
{ echo "water in a rhombic dodecahedron"; echo "$n"; sed -n "6,$((n + 5))p" solvated.gro; tail -n 1 solvated.gro; } > start.gro
mol=$((n / 3))
cat > topol.top <<TOP
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spc.itp"
[ system ]
water
[ molecules ]
SOL $mol
TOP

cat > em.mdp <<'MDP'
integrator = steep
nsteps = 500
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.9
rvdw = 0.9
MDP
cat > npt.mdp <<'MDP'
integrator = md
dt = 0.002
nsteps = 2000
nstxout-compressed = 100
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.9
rvdw = 0.9
tcoupl = v-rescale
tc-grps = System
tau-t = 0.1
ref-t = 300
pcoupl = c-rescale
pcoupltype = isotropic
tau-p = 10.0
ref-p = 1.0
compressibility = 4.5e-5
gen-vel = yes
gen-temp = 300
gen-seed = 56
constraints = h-bonds
MDP
gmx -quiet grompp -f em.mdp -c start.gro -p topol.top -o em.tpr -maxwarn 1
gmx -quiet mdrun -nt 1 -deffnm em
gmx -quiet grompp -f npt.mdp -c em.gro -p topol.top -o npt.tpr -maxwarn 1
gmx -quiet mdrun -nt 1 -deffnm npt
rm -f "$out/water_dodecahedron.xtc" "$out/water_dodecahedron.gro"
echo 0 | gmx -quiet trjconv -s npt.tpr -f npt.xtc -pbc atom -ur tric -o "$out/water_dodecahedron.xtc"
echo 0 | gmx -quiet trjconv -s npt.tpr -f em.gro -pbc atom -ur tric -o "$out/water_dodecahedron.gro"
