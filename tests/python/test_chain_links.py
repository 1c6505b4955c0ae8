"""Chain links wherever the next residue stands in the file, and a table read
back without its positions or without its cell: residues out of order give
the molecules of the ordered file where positions are given (by file order
without them); from_arrays(atom_table()) without positions measures the
file's system (molecules, LCPO, grouped dipoles); a table with positions and
no cell says which link it drops for distance."""
import warnings

import numpy as np
import pytest

import sylo_py as s

COLUMNS = ["name", "resname", "resid", "chain", "element", "mass", "charge", "segid",
           "insertion_code", "type", "occupancy", "b_factor", "bonds_partial"]


def quiet(f, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*a, **kw)


def canonical(ids):
    """Molecule ids renumbered by first appearance: equal partitions, equal lists."""
    seen = {}
    return [seen.setdefault(i, len(seen)) for i in ids]


def molecules_of(table, order, pos=None):
    """Molecule ids of the table's atoms in `order`, read back (no ids given)
    and put back in the table's own order."""
    n = len(table["name"])
    d = {k: [table[k][i] for i in order] for k in COLUMNS if len(table[k]) == n}
    d["cell"] = table["cell"]
    args = (d,) if pos is None else (d, np.asarray(pos, np.float32)[order])
    got = quiet(s.PySystem.from_arrays, *args).atom_table()["molecule_id"]
    back = [0] * n
    for k, i in enumerate(order):
        back[i] = got[k]
    return canonical(back)


def chain_orders(resid, chain, first, last, terminal):
    """File orders of one chain's residues [first, last] (the chain ending at
    `terminal`): two swapped, three rotated, one moved past the terminal
    residue, and one to the file's end."""
    idx = np.arange(len(resid))
    mine = chain == chain[np.flatnonzero(resid == first)[0]]
    res = lambda r: idx[mine & (resid == r)]

    def place(residues):
        chosen = np.concatenate([res(r) for r in residues])
        lo, hi = chosen.min(), chosen.max()
        return np.concatenate([idx[:lo], chosen, idx[hi + 1:]])

    a = (first + last) // 2
    rest = idx[~np.isin(idx, res(a))]
    return {"swap": place([a + 1, a]), "rotate": place([a + 1, a + 2, a]),
            "past the terminal": place([r for r in range(a, terminal + 1) if r != a + 1] + [a + 1]),
            "to the file's end": np.concatenate([rest, res(a)])}


def adk(fixtures):
    return s.PySystem.from_file(str(fixtures / "peer" / "adk_open.pdb"))


def two_chains(fixtures):
    """adk twice, chains A and B, the second 150 Å away; no cell."""
    one = adk(fixtures)
    t, p = one.atom_table(), np.asarray(one.positions0())
    n = one.n_atoms()
    d = {k: t[k] + t[k] for k in COLUMNS if len(t[k]) == n}
    d["chain"] = ["A"] * n + ["B"] * n
    d["cell"] = None
    return s.PySystem.from_arrays(d, np.concatenate([p, p + [0.0, 0.0, 150.0]]).astype(np.float32))


@pytest.mark.parametrize("source", ["adk", "cobrotoxin", "two chains"])
def test_residues_out_of_order_give_the_ordered_file_s_molecules(fixtures, source):
    if source == "adk":
        sy, spans = adk(fixtures), [(40, 60, 214), (100, 120, 214)]
    elif source == "cobrotoxin":
        sy, spans = s.PySystem.from_file(str(fixtures / "peer" / "cobrotoxin.pdb")), [(10, 30, 62)]
    else:
        sy, spans = two_chains(fixtures), [(40, 60, 214)]
    t = sy.atom_table()
    pos = np.asarray(sy.positions0())
    want = canonical(t["molecule_id"])
    resid, chain = np.array(t["resid"]), np.array(t["chain"])
    orders = {}
    for first, last, terminal in spans:
        for tag, order in chain_orders(resid, chain, first, last, terminal).items():
            orders[f"{tag} {first}"] = order
    if source == "two chains":
        # A residue of chain A among chain B's, and chain B's own reordered.
        b = np.flatnonzero(chain == "B")
        for tag, order in chain_orders(resid[b], chain[b], 80, 90, 214).items():
            orders[f"B {tag}"] = np.concatenate([np.flatnonzero(chain == "A"), b[order]])
        a50 = np.flatnonzero((chain == "A") & (resid == 50))
        rest = np.flatnonzero(~np.isin(np.arange(len(resid)), a50))
        k = int(np.searchsorted(rest, np.flatnonzero(chain == "B")[100]))
        orders["A 50 among B"] = np.concatenate([rest[:k], a50, rest[k:]])
    for tag, order in orders.items():
        assert molecules_of(t, order, pos) == want, tag
        if "swap" in tag or "rotate" in tag:
            assert molecules_of(t, order) == want, tag  # without positions, by file order


def test_past_the_terminal_residue_without_positions_links_by_file_order(fixtures):
    sy = adk(fixtures)
    t = sy.atom_table()
    resid = np.array(t["resid"])
    order = chain_orders(resid, np.array(t["chain"]), 40, 60, 214)["past the terminal"]
    # The OXT of residue 214 ends the chain: the residue moved past it is apart.
    assert len(set(molecules_of(t, order))) == 2


def mse_pdb(fixtures, path, conect):
    """adk's heavy atoms, MET 21 written as a selenomethionine (HETATM MSE,
    SD as SE), as a crystal structure holds one; CONECT records for its bonds
    and its two links, or none."""
    sy = adk(fixtures)
    t, p = sy.atom_table(), np.asarray(sy.positions0())
    lines, serial, where = [], 0, {}
    for i in range(sy.n_atoms()):
        el = t["element"][i] or t["name"][i][0]
        if el == "H":
            continue
        name, resname, rec = t["name"][i], t["resname"][i], "ATOM  "
        if t["resid"][i] == 21:
            resname, rec = "MSE", "HETATM"
            if name == "SD":
                name, el = "SE", "SE"
        serial += 1
        where[(t["resid"][i], name)] = serial
        text = f" {name:<3}" if len(name) < 4 and len(el) == 1 else f"{name:<4}"
        x, y, z = p[i]
        lines.append(f"{rec}{serial:5d} {text} {resname:>3} A{t['resid'][i]:4d}    "
                     f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {el:>2}")
    lines.append("TER")
    if conect:
        pairs = [((20, "C"), (21, "N")), ((21, "N"), (21, "CA")), ((21, "CA"), (21, "C")),
                 ((21, "C"), (21, "O")), ((21, "CA"), (21, "CB")), ((21, "CB"), (21, "CG")),
                 ((21, "CG"), (21, "SE")), ((21, "SE"), (21, "CE")), ((21, "C"), (22, "N"))]
        for a, b in pairs:
            lines.append(f"CONECT{where[a]:5d}{where[b]:5d}")
    lines.append("END")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def lcpo(system, frame):
    plan = s.PySurfPlan(system.select("protein"), solute_selection=system.select("protein"))
    traj = s.PyTrajectory.from_numpy(np.asarray(frame, np.float32)[None])
    return float(np.asarray(quiet(plan.run, traj, system)[0]).ravel()[0])


def dipoles(system, traj, group_by):
    plan = s.PyDipoleMomentPlan(system.select("protein"), group_by=group_by)
    return np.asarray(quiet(plan.run, traj(), system)[1])


def wrapped_frames(p):
    """As stored, wrapped atom by atom into a cube of the extent + 12 Å from
    its corner and about the centre."""
    side = float((p.max(0) - p.min(0)).max() + 12.0)
    c = p.mean(0)
    frames = np.stack([p, np.mod(p, side), np.mod(p - c, side) + c - side / 2]).astype(np.float32)
    return lambda: s.PyTrajectory.from_numpy(frames, box=np.full(3, side))


@pytest.mark.parametrize("source", ["adk_oplsaa.gro", "cobrotoxin.pdb", "prmtop+rst7",
                                    "mse with conect", "mse"])
def test_a_table_without_positions_measures_the_file_s_system(fixtures, tmp_path, source):
    peer = fixtures / "peer"
    if source == "prmtop+rst7":
        top = s.PySystem.from_file(str(peer / "Amber" / "parmed_ala2_solv.parm7"))
        rst = s.open_trajectory_auto(str(peer / "Amber" / "parmed_ala2_solv.rst7"), top)
        sy = s.PySystem.from_arrays(top.atom_table(), rst.read_frames([0])["coords"][0])
    elif source.startswith("mse"):
        sy = s.PySystem.from_file(mse_pdb(fixtures, tmp_path / "mse.pdb", "conect" in source))
    else:
        sy = quiet(s.PySystem.from_file, str(peer / source))
    t = sy.atom_table()
    t["charge"] = list(np.random.default_rng(3).uniform(-0.5, 0.5, sy.n_atoms()))
    ref, bare = s.PySystem.from_arrays(t, sy.positions0()), s.PySystem.from_arrays(t)
    assert bare.atom_table()["molecule_id"] == ref.atom_table()["molecule_id"]
    # The typing reads the run's first frame, a box-less one in the table's cell.
    p = np.asarray(sy.positions0())
    assert lcpo(bare, p) == pytest.approx(lcpo(ref, p), abs=1e-3)
    xtc = {"adk_oplsaa.gro": "adk_oplsaa.xtc", "cobrotoxin.pdb": "cobrotoxin.xtc"}.get(source)
    traj = (lambda: s.open_trajectory_auto(str(peer / xtc), sy)) if xtc else wrapped_frames(p)
    for group_by in ("chain", "resid"):
        np.testing.assert_allclose(dipoles(bare, traj, group_by), dipoles(ref, traj, group_by),
                                   atol=1e-3, err_msg=group_by)


def test_a_selenomethionine_s_chain_is_whole_with_and_without_its_conect(fixtures, tmp_path):
    got = []
    for conect in (True, False):
        sy = s.PySystem.from_file(mse_pdb(fixtures, tmp_path / f"mse{conect}.pdb", conect))
        t = sy.atom_table()
        t["charge"] = list(np.random.default_rng(3).uniform(-0.5, 0.5, sy.n_atoms()))
        got.append(dipoles(s.PySystem.from_arrays(t), wrapped_frames(np.asarray(sy.positions0())),
                           "chain"))
    np.testing.assert_allclose(got[0], got[1], atol=1e-3)


def test_positions_without_a_cell_name_the_link_they_drop(fixtures):
    sy = adk(fixtures)
    t = sy.atom_table()
    p = np.asarray(sy.positions0()).copy()
    p[np.array(t["resid"]) >= 100] += np.array(t["cell"])[0]  # the box wraps the chain
    p = p.astype(np.float32)
    c99 = next(i for i in range(sy.n_atoms()) if t["resid"][i] == 99 and t["name"][i] == "C")
    n100 = next(i for i in range(sy.n_atoms()) if t["resid"][i] == 100 and t["name"][i] == "N")
    bare = {k: v for k, v in t.items() if k not in ("cell", "molecule_id", "mol_id")}
    for table, words in ((bare, 1), ({**bare, "cell": t["cell"]}, 0), ({**bare, "cell": None}, 0),
                         ({k: v for k, v in t.items() if k != "cell"}, 1)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = s.PySystem.from_arrays(table, p)
        texts = [str(w.message) for w in caught]
        assert len(texts) == words, texts
        if words:
            assert texts[0].startswith("PySystem.from_arrays(): the atom table gave no cell")
            assert (f"the link of {t['resname'][c99]} 99 of chain {t['chain'][c99]} (atom {c99}, C) "
                    f"to {t['resname'][n100]} 100 of chain {t['chain'][n100]} (atom {n100}, N)"
                    in texts[0])
        if table.get("cell") is not None:
            assert len(set(got.atom_table()["molecule_id"])) == 1
    # Positions whose chain lies whole say nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.PySystem.from_arrays(bare, sy.positions0())
