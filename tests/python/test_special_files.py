"""Whole-file inputs that are not plain files (a FIFO, a device, a folder, a file
too large to read whole) are refused at once with the path in the message, and
io errors name the file they concern."""
import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

import sylo_py

# One call per entry point; P is the special file, D a scratch folder that
# already holds whatever else the call needs. Each returns what the call
# returned or raised, as text.
CALLS = {
    "from_file": "sylo_py.PySystem.from_file(P)",
    "pack_from_json structure": "sylo_py.pack_from_json(json.dumps("
                                "{'box': {'size': [20, 20, 20]}, 'structures': [{'path': P, 'count': 1}]}))",
    "pack_from_inp structure": "open(D + '/s.inp', 'w').write('tolerance 2.0\\noutput o.pdb\\n'"
                               " 'structure ' + P + '\\n  number 1\\n  inside box 0 0 0 20 20 20\\nend structure\\n')"
                               " and sylo_py.pack_from_inp(D + '/s.inp')",
    "pack_config_from_inp": "sylo_py.pack_config_from_inp(P)",
    "pep_mutate": "sylo_py.pep_mutate(input_path=P, mutations=['A1G'], output=D + '/o.pdb')",
    "cg_agent_run coordinates": "sylo_py.cg_agent_run(json.dumps({'schema_version': 'kelm-cg.agent.v1', 'name': 'x',"
                                " 'source': {'kind': 'structure', 'coordinates': P},"
                                " 'bonding': {'source': 'infer_from_coordinates'}, 'output': {'out_dir': D + '/out'}}))",
    "cg_agent_run ndx": "sylo_py.cg_agent_run(json.dumps({'schema_version': 'kelm-cg.agent.v1', 'name': 'x',"
                        " 'trajectory_source': {'kind': 'external', 'path': D + '/t.gro'},"
                        " 'mapping': {'mode': 'ndx', 'ndx': P}, 'output': {'out_dir': D + '/out'}}))",
    "build_agent_validate bundle": "sylo_py.build_agent_validate(json.dumps("
                                   "sylo_py.build_agent_example('extended', P)))",
    "build_agent_validate member": "sylo_py.build_agent_validate(json.dumps(deep_request(bundle_with_member(P))))",
    "qm validate": "qm('validate', P)",
    "qm inspect-output": "qm('inspect-output', P, '--engine', 'xtb')",
    "qm convert-manifest": "qm('convert-manifest', P)",
    "cg_simulate_status": "sylo_py.cg_simulate_status(os.path.dirname(P))",
}

CHILD = textwrap.dedent("""
    import json, os, sys, time
    import sylo_py
    P, D, call = sys.argv[1], sys.argv[2], sys.argv[3]

    def qm(*args):
        # The command line prints its document: capture fd 1 and 2.
        import tempfile
        with tempfile.TemporaryFile() as out:
            saved = os.dup(1), os.dup(2)
            os.dup2(out.fileno(), 1); os.dup2(out.fileno(), 2)
            try:
                status = sylo_py.qm_cli(['kelm-qm', *args])
            finally:
                os.dup2(saved[0], 1); os.dup2(saved[1], 2)
            out.seek(0)
            return status, out.read().decode(errors='replace')

    def bundle_with_member(path):
        # The example bundle with one member file swapped for the special file.
        bundle = D + '/b/source.bundle.json'
        sylo_py.build_agent_write_example_bundle(bundle)
        doc = json.load(open(bundle))
        name = doc['artifacts']['source_coordinates']
        os.remove(D + '/b/' + name)
        os.symlink(path, D + '/b/' + name)
        return bundle

    def deep_request(bundle):
        # Deep validation reads the bundle's coordinates.
        req = sylo_py.build_agent_example('extended', bundle)
        req['validation']['depth'] = 'deep'
        return req

    def hwm():
        for line in open('/proc/self/status'):
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) // 1024

    before = hwm()
    t0 = time.process_time()  # CPU seconds, not the machine's load
    try:
        got = repr(eval(call))
    except Exception as e:
        got = type(e).__name__ + ': ' + str(e)
    print(json.dumps({'seconds': time.process_time() - t0, 'grew_mb': hwm() - before, 'got': got}))
""")


def run_child(path, folder, call):
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), str(folder), call], capture_output=True,
                          timeout=30, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def make_special(kind, folder, name):
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        path.mkdir()
    else:  # a 2 GiB sparse file: no disk space, but too large to read whole
        with open(path, "wb") as f:
            f.truncate(2 << 30)
    return path


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "directory", "sparse_2gib"])
@pytest.mark.parametrize("entry", list(CALLS))
def test_special_input_files_are_refused_fast(tmp_path, entry, kind):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "t.gro").write_text("t\n    1\n    1SOL     OW    1   0.100   0.100   0.100\n   2.0   2.0   2.0\n")
    run = folder / "run"
    run.mkdir()
    name = {"pack_config_from_inp": "in.inp", "qm validate": "req.json", "qm convert-manifest": "m.json",
            "qm inspect-output": "xtb.out", "cg_agent_run ndx": "beads.ndx", "cg_simulate_status": "md.log",
            "build_agent_validate bundle": "source.bundle.json"}.get(entry, "in.pdb")
    path = make_special(kind, run if entry == "cg_simulate_status" else folder, name)
    # A FIFO with a writer would deliver bytes; with none an open that blocks never returns.
    r = run_child(path, folder, CALLS[entry])
    assert r["seconds"] < 2.0, r
    assert r["grew_mb"] < 200, r
    shown = {"cg_simulate_status": name, "build_agent_validate member": "b/training.pdb"}.get(entry, str(path))
    if (entry, kind) != ("cg_simulate_status", "directory"):  # a folder named md.log is walked, not listed
        assert shown in r["got"], r
    if entry != "cg_simulate_status":
        reason = "not a regular file" if kind in ("fifo", "dev_zero", "directory") else "above the 1 GiB limit"
        if (entry, kind) == ("from_file", "directory"):  # the OSError of its cause, as open() raises it
            reason = "IsADirectoryError: io error: "
        assert reason in r["got"], r


def test_amber_topology_without_sections(tmp_path):
    top = tmp_path / "topol.top"
    top.write_text("; a GROMACS topology\n[ system ]\nx\n[ molecules ]\nSOL 1\n")
    with pytest.raises(RuntimeError) as gromacs:
        sylo_py.PySystem.from_file(str(top))
    assert str(gromacs.value) == (f"parse error: {top} is a GROMACS topology; GROMACS topologies are not read: "
                                  "convert it with ParmEd (parmed.load_file(top, xyz=gro).save('system.prmtop')) "
                                  "and read the .prmtop, or give the system's .gro file for its atoms alone")
    empty = tmp_path / "empty.prmtop"
    empty.write_text("")
    with pytest.raises(RuntimeError, match="no %FLAG sections"):
        sylo_py.PySystem.from_file(str(empty))


def packed_atoms(tmp_path):
    atom = tmp_path / "a.pdb"
    atom.write_text("HETATM    1  O   HOH A   1       0.000   0.000   0.000  1.00  0.00           O\nEND\n")
    return sylo_py.pack_from_json(json.dumps({"box": {"size": [12, 12, 12]},
                                              "structures": [{"path": str(atom), "count": 2}], "seed": 1}))


def cg_run_into(out):
    req = sylo_py.cg_agent_example()
    req["output"] = {"out_dir": str(out)}
    return sylo_py.cg_agent_run(json.dumps(req))[1]["error"]["message"]


def build_run_into(tmp_path, out):
    bundle = tmp_path / "b" / "source.bundle.json"
    sylo_py.build_agent_write_example_bundle(str(bundle))
    req = sylo_py.build_agent_example("extended", str(bundle))
    req["artifacts"] = {k: v and str(out / v) for k, v in req["artifacts"].items()}
    code, doc = sylo_py.build_agent_run(json.dumps(req))
    assert code == 4
    return doc["errors"][0]["message"]


def pack_write_into(tmp_path, target):
    try:
        sylo_py.pack_write_output(packed_atoms(tmp_path), "pdb", str(target), 1.0, False, 0.0, False, False)
    except RuntimeError as e:
        return str(e)


# A plain file where a folder should be fails for every user, root included.
@pytest.mark.parametrize("call, shown", [
    (lambda tmp, blocked: cg_run_into(blocked), "{blocked}: Not a directory"),
    (lambda tmp, blocked: build_run_into(tmp, blocked), "io error: {blocked}: Not a directory"),
    (lambda tmp, blocked: pack_write_into(tmp, blocked / "o.pdb"), "io error: {blocked}/o.pdb: Not a directory"),
])
def test_write_errors_name_the_path(tmp_path, call, shown):
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    assert shown.format(blocked=blocker / "out") in call(tmp_path, blocker / "out")


def test_a_device_is_never_replaced_by_a_written_file(tmp_path):
    with pytest.raises(RuntimeError, match="^io error: /dev/full: not a regular file$"):
        sylo_py.pack_write_output(packed_atoms(tmp_path), "pdb", "/dev/full", 1.0, False, 0.0, False, False)
    assert os.path.exists("/dev/full") and not os.path.isfile("/dev/full")


def test_pack_agent_missing_input_is_an_input_error(tmp_path):
    req = sylo_py.pack_agent_example("solute_solvate")
    missing = tmp_path / "none.pdb"
    req["solute"]["path"] = str(missing)
    out = tmp_path / "o"
    req["outputs"].update(coordinates=str(out / "o.pdb"), manifest=str(out / "m.json"),
                          md_package=str(out / "m.md.json"))
    message = f"invalid config: failed to read input: {missing}: No such file or directory"
    code, report = sylo_py.pack_agent_validate(json.dumps(req))
    assert code == 2 and [(e["code"], e["message"]) for e in report["errors"]] == [("E_CONFIG_VALIDATION", message)]
    code, env = sylo_py.pack_agent_run(json.dumps(req))
    assert (code, env["exit_code"], env["error"]["code"], env["error"]["message"]) == (
        2, 2, "E_CONFIG_VALIDATION", message)
    assert not out.exists()


def test_cg_build_run_refuses_an_unwritable_output_before_the_work(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    req = sylo_py.cg_build_example()
    req["outputs"]["coordinates"] = str(blocker / "out" / "system.gro")
    code, doc = sylo_py.cg_build_run(json.dumps(req))
    assert code == 4, doc
    err = doc["error"]
    assert err["code"] == "E_OUTPUT_WRITE" and err["path"] == "/outputs/coordinates"
    assert str(blocker / "out" / "system.gro") in err["message"] and "not a directory" in err["message"]


def test_qm_schema_out_failure_is_a_status(tmp_path, capfd):
    for out in ("/dev/full", str(tmp_path / "missing" / "x.json")):
        capfd.readouterr()
        status = sylo_py.qm_cli(["kelm-qm", "schema", "--out", out])
        stdout, stderr = capfd.readouterr()
        assert status == 1 and stdout == "" and out in stderr, (out, stderr)
    assert not (tmp_path / "missing").exists()


# Cuts the file to the size given after the delay given, for each line read.
TRUNCATOR = textwrap.dedent("""
    import os, sys, time
    for line in sys.stdin:
        path, size, delay = line.split()
        until = time.perf_counter() + float(delay)
        while time.perf_counter() < until:
            pass
        os.truncate(path, int(size))
        print('cut', flush=True)
""")


def _pdb_lines(n, width):
    return "".join(("ATOM  %5d  CA  ALA A%4d    %8.3f%8.3f%8.3f" % (
        i % 100000, i % 10000, i % 97, i % 89, i % 83)).ljust(width - 1) + "\n" for i in range(n))


def _gro_text(n):
    atoms = "".join("%5d%-5s%5s%5d%8.3f%8.3f%8.3f\n" % (i % 100000, "SOL", "OW", i % 100000, i % 97 * .1,
                                                         i % 89 * .1, i % 83 * .1) for i in range(n))
    return f"t\n{n:5d}\n{atoms}   9.0   9.0   9.0\n"


def _xyz_text(n):
    return f"{n}\nt\n" + "".join("C %.3f %.3f %.3f\n" % (i % 97, i % 89, i % 83) for i in range(n))


def _outcome(path):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the masses notice of a bare XYZ
            return sylo_py.PySystem.from_file(str(path)).n_atoms()
    except Exception as e:  # noqa: BLE001 - compared as text
        return type(e).__name__ + ": " + str(e)


@pytest.mark.parametrize("kind", ["pdb64", "pdb79", "gro", "xyz"])
def test_a_file_cut_while_it_is_read_is_never_read_short(tmp_path, kind):
    # Another process cuts the file to half its size during from_file: the
    # read is that of the whole file, of the half (cut before its size was
    # asked), or a refusal naming the change; never a count the file never held.
    n = 120_000
    text = {"pdb64": lambda: _pdb_lines(n, 64), "pdb79": lambda: _pdb_lines(n, 80),
            "gro": lambda: _gro_text(n), "xyz": lambda: _xyz_text(n)}[kind]()
    path = tmp_path / ("s." + kind[:3])
    data = text.encode()
    cut = len(data) // 2
    path.write_bytes(data[:cut])
    changed = (f"RuntimeError: io error: {path}: the file changed while it was read: {len(data)} bytes when its "
               f"size was asked, {cut} at the read's end")
    allowed = {_outcome(path), changed}
    path.write_bytes(data)
    allowed.add(_outcome(path))
    assert n in allowed
    child = subprocess.Popen([sys.executable, "-c", TRUNCATOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    seen = set()
    try:
        for attempt in range(16):
            path.write_bytes(data)
            child.stdin.write(f"{path} {cut} {attempt * 0.0004}\n")
            child.stdin.flush()
            seen.add(_outcome(path))
            assert child.stdout.readline() == "cut\n"
    finally:
        child.stdin.close()
        child.wait(timeout=10)
    assert seen <= allowed, seen - allowed
