"""A file no writer can create raises the OSError of its cause, on every
call that writes a file (or makes a folder) the caller names: the same
class, errno and filename (the path given) for one cause on every route,
each also a RuntimeError, and nothing left behind."""
import errno
import json
import os
import pathlib

import pytest

import sylo_py as s
import test_writers_on_full_disks as t
from test_cg_simulate import MARTINI_FILES

CAUSES = {
    # cause: (the path under the case's folder, the class raised, errno values)
    "no folder": (lambda d, name: d / "absent" / name, FileNotFoundError, {errno.ENOENT}),
    "file on the way": (lambda d, name: d / "plain" / name, NotADirectoryError, {errno.ENOTDIR}),
    "folder at the path": (lambda d, name: d / "taken" / name, IsADirectoryError, {errno.EISDIR}),
    "may not write": (lambda d, name: denied_folder(d) / name, PermissionError, {errno.EACCES, errno.EPERM}),
}


def denied_folder(d):
    """A folder this process may not create files in: /sys for root, whom
    no mode stops, else one made read-only."""
    if os.geteuid() == 0:
        return pathlib.Path("/sys")
    locked = d / "locked"
    locked.mkdir(exist_ok=True)
    locked.chmod(0o500)
    return locked


def tiny_pdb(d):
    path = d / "a.pdb"
    path.write_text("HETATM    1  O   HOH A   1       0.000   0.000   0.000  1.00  0.00           O\nEND\n")
    return path


def file_routes(d):
    """name -> (file name, write(path))."""
    routes = {f"trajectory {fmt}": (f"out.{fmt}", lambda p, fmt=fmt: t.open_writer(p, fmt).close())
              for fmt in t.WRITERS if fmt != "tng" or not t.tng_unavailable()}
    for name, (ext, write) in t.structure_routes(d).items():
        routes[name] = (f"out.{ext}", lambda p, write=write: write(p, 3))
    template = t.structure_template(d, 3)
    routes["frame editor xtc"] = ("out.xtc", lambda p: s.PyFrameEditor.run(template, template, str(p)))
    source = str(tiny_pdb(d))

    def packed_with_output(p):
        config = {"box": {"size": [12, 12, 12]}, "structures": [{"path": source, "count": 2}], "seed": 1,
                  "output": {"path": str(p)}, "writeout": 1e-9}
        s.pack_from_json(json.dumps(config))

    routes["pack_from_json output"] = ("out.pdb", packed_with_output)
    routes["pep_build"] = ("out.pdb", lambda p: s.pep_build(sequence="AG", output=str(p), format="pdb"))
    routes["pep_mutate"] = ("out.pdb", lambda p: s.pep_mutate(sequence="AG", mutations=["A1G"], output=str(p),
                                                              format="pdb"))
    routes["example bundle"] = ("source.bundle.json", lambda p: s.build_agent_write_example_bundle(str(p)))
    return routes


# Made with the folders it lacks.
MAKES_ITS_FOLDER = {"example bundle"}


def case_folder(tmp_path, names):
    d = tmp_path / "case"
    d.mkdir()
    (d / "plain").write_text("")
    (d / "taken").mkdir()
    for name in names:
        (d / "taken" / name).mkdir()
    return d


def assert_raised(e, cls, codes, given):
    assert isinstance(e, cls) and isinstance(e, RuntimeError), repr(e)
    assert e.errno in codes and e.filename == str(given), (e.errno, e.filename)
    assert str(given) in str(e) or str(given.parent) in str(e), str(e)


@pytest.mark.parametrize("cause", list(CAUSES))
def test_every_file_writer_raises_the_oserror_of_its_cause(tmp_path, cause):
    where, cls, codes = CAUSES[cause]
    routes = file_routes(tmp_path)
    d = case_folder(tmp_path, {name for name, _ in routes.values()})
    denied_folder(d)
    before = sorted(p.relative_to(d) for p in d.rglob("*"))
    failed = []
    for route, (name, write) in routes.items():
        if cause == "no folder" and route in MAKES_ITS_FOLDER:
            continue
        given = where(d, name)
        try:
            write(given)
            failed.append(f"{route}: wrote {given}")
            continue
        except Exception as e:  # noqa: BLE001 - the type is what is checked
            err = e
        try:
            assert_raised(err, cls, codes, given)
        except AssertionError as e:
            failed.append(f"{route}: {type(err).__name__}: {err} ({e})")
    assert not failed, "\n".join(failed)
    # Nothing made: no file, no temporary, no folder.
    assert sorted(p.relative_to(d) for p in d.rglob("*")) == before


def test_a_message_tells_the_cause_it_is_raised_for(tmp_path):
    # A link loop or a device is no cause of these: RuntimeError, as before.
    loop = tmp_path / "loop.xtc"
    loop.symlink_to("loop.xtc")
    with pytest.raises(RuntimeError, match="a loop of links") as caught:
        t.open_writer(loop, "xtc")
    assert not isinstance(caught.value, OSError)
    with pytest.raises(RuntimeError, match="^io error: /dev/full: not a regular file$") as caught:
        s.pack_write_output(t.packed(3), "pdb", "/dev/full", 1.0)
    assert not isinstance(caught.value, OSError)
    # A refusal of the values comes first and stays what it was, whatever the path.
    with pytest.raises(RuntimeError, match="coords") as caught:
        s.pack_write_output({**t.packed(3), "coords": [[0.0, 0.0]] * 3}, "pdb", str(tmp_path / "absent" / "o.pdb"))
    assert not isinstance(caught.value, OSError)


@pytest.fixture
def store(tmp_path, monkeypatch):
    root = tmp_path / "store"
    root.mkdir()
    for name in MARTINI_FILES:
        if name != "NOTICE.md":
            (root / name).write_text(f"; placeholder for {name}\n")
    monkeypatch.setenv("SYLO_MARTINI3_DIR", str(root))
    return root


@pytest.mark.parametrize("cause,cls", [("file at the folder", NotADirectoryError),
                                       ("file on the way", NotADirectoryError),
                                       ("may not write", PermissionError)])
def test_folder_makers_raise_the_oserror_of_its_cause(tmp_path, store, cause, cls):
    d = tmp_path / "case"
    d.mkdir()
    (d / "plain").write_text("")
    given = {"file at the folder": lambda: d / "plain", "file on the way": lambda: d / "plain" / "out",
             "may not write": lambda: denied_folder(d) / "out"}[cause]()
    for make in (lambda p: s.cg_forcefield_install(str(p)),
                 lambda p: s.kelm_md_agent_render_plots("{}", out_dir=str(p))):
        with pytest.raises(cls) as caught:
            make(given)
        assert isinstance(caught.value, RuntimeError) and caught.value.filename == str(given)
        assert str(given) in str(caught.value) and os.strerror(caught.value.errno) in str(caught.value)
    assert sorted(p.name for p in d.iterdir()) == (["locked", "plain"] if cause == "may not write" and
                                                   os.geteuid() != 0 else ["plain"])
