"""The README's Python examples and those of the guides it links, each run in
order in one namespace in an empty directory, so the quick start and the
guides cannot drift from the module; each README link leads to a page the
documentation builds; and the README's opening lists of formats, held to
the formats the module reads and writes."""
import contextlib
import json
import pathlib
import re

import pytest

from doc_pages import README, fenced_blocks, linked_pages, toctree_pages

# The warnings an example shows its reader, by its heading.
EXAMPLE_WARNINGS = {
    "Building a coarse-grained membrane": r"membrane\.gro carries no masses, and the beads of its "
                                          r"coarse-grained residues \(POPC, POPG, W, NA, CL\) read no element",
}


def snippets():
    """(heading, code) for each fenced Python block of the guides, in the
    documentation's order (the order they run in)."""
    return [b for page in toctree_pages("guide") for b in fenced_blocks(page.read_text())]


def dask_present():
    try:
        import distributed  # noqa: F401  (the split runs' optional dependency)
    except ImportError:
        return False
    return True


def test_readme_tour_runs(tmp_path, monkeypatch):
    blocks = fenced_blocks(README.read_text())
    assert len(blocks) >= 5
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    for i, (heading, code) in enumerate(blocks):
        assert "assert " in code or "print(" in code, heading
        try:
            exec(compile(code, f"guide block {i + 1} ({heading})", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"guide example {i + 1} under '{heading}' failed: {e!r}")


def test_readme_links_lead_to_pages_the_documentation_builds():
    links = linked_pages()
    listed = set(toctree_pages())
    assert len({path for _, path in links}) >= 15
    for target, path in links:
        assert path.is_file(), target
        assert path in listed, f"{target} is in no table of contents of sylo-py/docs/index.rst"
    # Every page the index lists is one the README leads to.
    assert listed == {path for _, path in links}
    # Sphinx builds each listed page (`make docs`, warnings as errors); where the
    # reference was built, each linked page is there.
    built = README.parent / "build" / "docs" / "html"
    if built.is_dir():
        for target, path in links:
            assert (built / path.relative_to(README.parent / "sylo-py" / "docs")).with_suffix(".html").is_file(), target


def test_guide_examples_run(tmp_path, monkeypatch):
    blocks = snippets()
    with_dask = dask_present()
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    contract_checked = False
    for i, (heading, code) in enumerate(blocks):
        # Every example shows that it worked: it checks or prints a result.
        assert "assert " in code or "print(" in code, heading
        if heading == "Beyond one machine" and not with_dask:
            continue  # the route needs dask, which the module does not
        try:
            with (pytest.warns(UserWarning, match=EXAMPLE_WARNINGS[heading]) if heading in EXAMPLE_WARNINGS
                  else contextlib.nullcontext()):
                exec(compile(code, f"guide block {i + 1} ({heading})", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"guide example {i + 1} under '{heading}' failed: {e!r}")
        if heading == "The analysis contract":
            # The request gives r_max in nm, as the contract does; the plan ran to 10 Å.
            assert namespace["request"]["analyses"][0]["r_max"] == 1.0
            r = namespace["r"]
            assert r[-1] + (r[1] - r[0]) / 2 == pytest.approx(10.0)
            contract_checked = True
    assert contract_checked


def test_readme_split_route_runs_as_a_script(tmp_path):
    # The guarded block is skipped above (its __name__ is "readme"): run as the
    # file a user pastes it into, where a LocalCluster's workers import it again.
    if not dask_present():
        pytest.skip("the split route needs dask.distributed, which is not installed")
    import subprocess
    import sys

    import numpy as np
    import sylo_py

    script = [code for _, code in snippets() if 'if __name__ == "__main__":' in code]
    assert len(script) == 1
    sylo_py.pep_build(sequence="AAAAKAAAAKAA", preset="alpha", output=str(tmp_path / "pep.pdb"))
    system = sylo_py.PySystem.from_file(str(tmp_path / "pep.pdb"))
    rng = np.random.default_rng(0)
    with sylo_py.PyTrajectoryWriter.open(str(tmp_path / "pep.xtc"), "xtc", system.n_atoms()) as writer:
        for i in range(5):
            writer.write_frame((system.positions0() + rng.normal(0, 0.2, (system.n_atoms(), 3))).astype(np.float32),
                               box_lengths=np.array([50.0] * 3, np.float32), time_ps=2.0 * i)
    (tmp_path / "split_run.py").write_text(script[0])
    done = subprocess.run([sys.executable, "split_run.py"], cwd=tmp_path, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("split RMSD [0. ") and done.stdout.rstrip().endswith("Å; sums")
    assert "bootstrapping phase" not in done.stderr


# The README's words for a format, and the name the module's tables give it.
TRAJECTORY_WORDS = {
    "XTC": "xtc", "TRR": "trr", "DCD": "dcd", "TNG": "tng", "H5MD": "h5md", "AMBER NetCDF": "netcdf",
    "GRO": "gro", "Gromos96": "g96", "PDB": "pdb", "XYZ": "xyz", "GROMACS checkpoints": "cpt",
    "AMBER restarts (rst7/inpcrd)": "rst7", "mdcrd": "mdcrd", "LAMMPS dumps": "lammpstrj", "PDBQT": "pdbqt",
    "Tinker XYZ": "arc", "MDTraj's HDF5": "h5", "a mol2 as one frame": "mol2",
}
STRUCTURE_WORDS = {
    "PDB": "pdb", "mmCIF": "cif", "GRO": "gro", "Gromos96": "g96", "mol2": "mol2", "XYZ": "xyz", "PQR": "pqr",
    "LAMMPS data": "data", "CHARMM `.crd`": "crd", "PDBQT": "pdbqt", "Tinker XYZ": "txyz",
    "AMBER topologies": "prmtop", "CHARMM/NAMD PSF topologies": "psf", "MDTraj's HDF5 topology": "h5",
    "AMBER rst7/inpcrd": "rst7",
}
# Other names the tables give the same formats.
TRAJECTORY_ALIASES = {"ent": "pdb", "inpcrd": "rst7", "rst": "rst7", "restrt": "rst7", "ncrst": "netcdf",
                      "nc": "netcdf", "ncdf": "netcdf", "trj": "mdcrd", "crd": "mdcrd", "amber": "mdcrd",
                      "dump": "lammpstrj", "lammpsdump": "lammpstrj"}
STRUCTURE_ALIASES = {"ent": "pdb", "brk": "pdb", "pdb-strict": "pdb", "pdbx": "cif", "mmcif": "cif",
                     "tinker": "txyz", "arc": "txyz", "cor": "crd", "gromos96": "g96", "lmp": "data",
                     "lammps": "data", "lammps-data": "data", "parm7": "prmtop", "top": "prmtop",
                     "topo": "prmtop", "xpsf": "psf", "vpsf": "psf", "inpcrd": "rst7", "rst": "rst7"}


def opening_lists(kind):
    """{"": read and written, "reads": …, "writes": …} of the README's
    opening parenthesis after `kind`, each a list of the words it gives."""
    text = " ".join(README.read_text().split("\n## ")[0].split())
    start = text.index(f"{kind} (") + len(kind) + 2
    depth, end = 0, start
    while depth >= 0:
        depth += {"(": 1, ")": -1}.get(text[end], 0)
        end += 1
    out = {}
    for clause in text[start:end - 1].split("; "):
        verb, _, rest = clause.partition(" ")
        if verb not in ("reads", "writes"):
            verb, rest = "", clause
        words, depth, cur = [], 0, ""
        for piece in re.split(r"(, | and |\(|\))", rest):
            depth += {"(": 1, ")": -1}.get(piece, 0)
            if depth == 0 and piece in (", ", " and "):
                words.append(cur.strip())
                cur = ""
            else:
                cur += piece
        out[verb] = words + [cur.strip()]
    return out


def listed(message, after, before=None):
    names = message.split(after, 1)[1]
    return [n.strip() for n in (names.split(before)[0] if before else names).split(",")]


def test_the_opening_format_lists_are_the_modules(tmp_path):
    import sylo_py as s
    traj, struct = opening_lists("trajectories"), opening_lists("structures")
    assert set(traj) == {"", "reads"} and set(struct) == {"", "reads", "writes"}
    named = lambda words, table: {table[w] for w in words}  # noqa: E731 - a KeyError names a new word
    # Trajectories: what the readers and the writer take.
    with pytest.raises(ValueError) as refused:
        s.resolve_trajectory_format(str(tmp_path / "x.none"))
    readers = listed(str(refused.value), "expected one of: ")
    with pytest.raises(Exception) as refused:
        s.PyTrajectoryWriter.open(str(tmp_path / "x.none"), "none", 1)
    writers = listed(str(refused.value), "PyTrajectoryWriter writes ", ")")
    both = named(traj[""], TRAJECTORY_WORDS)
    assert set(writers) == both
    assert {TRAJECTORY_ALIASES.get(n, n) for n in readers} == both | named(traj["reads"], TRAJECTORY_WORDS)
    for name in both | named(traj["reads"], TRAJECTORY_WORDS):
        assert s.resolve_trajectory_format(f"x.{name}") == name
    # Structures: what PySystem.from_file reads and the structure writers write.
    (tmp_path / "x.none").write_text("no format\n")  # (a path of no file is told as such)
    with pytest.raises(RuntimeError) as refused:
        s.PySystem.from_file(str(tmp_path / "x.none"))
    readers = listed(str(refused.value), "expected one of: ")
    one = tmp_path / "one.pdb"
    one.write_text("HETATM    1  C   MOL A   1       0.000   0.000   0.000  1.00  0.00           C\nEND\n")
    packed = s.pack_from_json(json.dumps({"box": {"size": [10, 10, 10]}, "seed": 1,
                                          "structures": [{"path": str(one), "count": 1}]}))
    written = set()
    for name in readers + ["rst7", "inpcrd", "rst", "amber", "pdb-strict"]:
        try:
            s.pack_write_output(packed, name, str(tmp_path / f"out.{name}"), 1.0, False, 0.0, False, False)
            written.add(STRUCTURE_ALIASES.get(name, name))
        except RuntimeError as e:
            assert "unsupported output format" in str(e), (name, e)
    both = named(struct[""], STRUCTURE_WORDS)
    assert {STRUCTURE_ALIASES.get(n, n) for n in readers} == both | named(struct["reads"], STRUCTURE_WORDS)
    assert written == both | named(struct["writes"], STRUCTURE_WORDS)
