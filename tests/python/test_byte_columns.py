"""Fixed columns are bytes: a name, residue name or chain of another
alphabet (whose UTF-8 takes more bytes than characters) keeps the whole
characters its columns hold and is named in the cut warning, or is
refused, so that no later column of a PDB, PQR, GRO or CHARMM CRD line
moves. Each file is read back by our readers, which take columns as bytes."""
import numpy as np
import pytest

import sylo_py as s

# (name, residue name): 2 + 3 bytes in 2 characters, 6 bytes in 3, 8 in 4.
NAMES = [("Cα", "ÅLA"), ("Nαβ", "GLY"), ("Oαβγ", "αβγδ")]


def structure(chain="A"):
    n = len(NAMES)
    return {"coords": np.arange(3 * n, dtype=np.float32).reshape(n, 3) + 1.25, "box": [20.0, 21.0, 22.0],
            "name": [a for a, _ in NAMES], "element": ["C", "N", "O"],
            "resname": [r for _, r in NAMES], "resid": [1, 2, 3], "chain": [chain] * n}


def write(tmp_path, fmt, d=None, scale=1.0):
    path = tmp_path / f"o.{fmt}"
    out = s.pack_write_output(d or structure(), fmt, str(path), scale, False, 0.0, False, False)
    return path, out


def atom_lines(path, prefix):
    return [l for l in path.read_bytes().split(b"\n") if l.startswith(prefix)]


ASCII = [("CA", "ALA"), ("NAB", "GLY"), ("OABG", "ABGD")]
SCALE = {"pdb": 1.0, "pqr": 1.0, "gro": 0.1, "crd": 1.0}


def body_lines(path, scale):
    """The atom lines: those holding an atom's x coordinate."""
    xs = [f"{x * scale:.3f}".encode() for x in structure()["coords"][:, 0]]
    return [l for l in path.read_bytes().split(b"\n")
            if any(x in l for x in xs) and not l.startswith(b"CRYST1")]


@pytest.mark.parametrize("fmt", list(SCALE))
def test_no_column_moves_for_names_of_another_alphabet(fmt, tmp_path):
    """Each line as long, in bytes, as the one of ASCII names of as many
    characters, its coordinates where those stand; names read back as kept."""
    (tmp_path / "a").mkdir()
    plain = structure()
    plain["name"], plain["resname"] = [a for a, _ in ASCII], [r for _, r in ASCII]
    ref, _ = write(tmp_path / "a", fmt, plain, scale=SCALE[fmt])
    path, out = write(tmp_path, fmt, scale=SCALE[fmt])
    assert out["format"] == fmt
    lines, ref_lines = body_lines(path, SCALE[fmt]), body_lines(ref, SCALE[fmt])
    assert len(lines) == len(ref_lines) == len(NAMES)
    for line, want, xyz in zip(lines, ref_lines, structure()["coords"] * SCALE[fmt]):
        assert len(line) == len(want), (line, want)
        line.decode("utf-8")  # every cut is at a character boundary
        for v in xyz:
            text = f"{v:.3f}".encode()
            at = want.index(text)
            assert line[at:at + len(text)] == text, (line, want)
    # The names cut are named with what is kept, and read back so.
    told = " ".join(out["warnings"])
    width = {"pdb": 4, "pqr": 4, "gro": 5, "crd": 8}[fmt]
    kept = {}
    for name, res in NAMES:
        for text in (name, res):
            k = text
            while len(k.encode()) > width:
                k = k[:-1]
            kept[text] = k
            if k != text:
                assert f"'{text}' to '{k}'" in told, (text, told)
    back = s.PySystem.from_file(str(path)).atom_table()
    assert back["name"] == [kept[a] for a, _ in NAMES]
    assert np.allclose(np.asarray(s.PySystem.from_file(str(path)).positions0())[:, :3],
                       structure()["coords"], atol=1e-3)


def test_a_chain_of_another_alphabet_is_refused_where_one_byte_holds_it(tmp_path):
    # PDB writes mmCIF instead, and says so; PQR has no such fallback.
    path, out = write(tmp_path, "pdb", structure("α"))
    assert out["format"] == "mmcif" and out["fallback_applied"]
    assert "pdb chain 'α' of atom 0 takes 2 bytes where its column holds one" in out["warnings"][0]
    assert s.PySystem.from_file(out["path"]).atom_table()["chain"] == ["α"] * 3
    with pytest.raises(RuntimeError, match="PQR chain 'α' of atom 0 takes 2 bytes where its column holds one"):
        write(tmp_path, "pqr", structure("α"))
