"""A DCD coordinate that is not a finite number (NaN, an infinity: all a
32-bit float beyond its range can be) is refused by every read route,
naming the file, the frame, the atom and the axis; the frames before it
read, and the reader stays at that frame. Files are written by MDAnalysis's
DCD writer or ours, then one float is patched."""
import re
import struct

import numpy as np
import pytest
from MDAnalysis.lib.formats.libdcd import DCDFile

import sylo_py as s
from test_dcd_variants import charmm_dcd

N, F = 11, 5
# Frames a call past which chunks of N atoms are written by streaming stores.
LARGE = 1 << 15


def positions(n_atoms=N, n_frames=F):
    rng = np.random.default_rng(126)
    return rng.uniform(-20.0, 20.0, (n_frames, n_atoms, 3)).astype(np.float32)


def write_mdanalysis(path, xyz):
    with DCDFile(str(path), "w") as w:
        w.write_header(remarks="test", natoms=xyz.shape[1], istart=0, nsavc=1, delta=1.0, is_periodic=True)
        for f in xyz:
            w.write(xyz=f, box=np.array([40.0, 41.0, 42.0, 90.0, 90.0, 90.0]))


def write_ours(path, xyz):
    w = s.PyTrajectoryWriter.open(str(path), "dcd", xyz.shape[1])
    for f in xyz:
        w.write_frame(f, box_lengths=np.array([40.0, 41.0, 42.0], np.float32))
    w.close()


def patch(path, xyz, frame, atom, axis, bits):
    """The float of (frame, atom, axis) replaced by the 32-bit pattern `bits`."""
    data = bytearray(path.read_bytes())
    # Each coordinate is unique in these files: find its bytes.
    at = bytes(data).index(struct.pack("<f", xyz[frame, atom, axis]))
    data[at:at + 4] = struct.pack("<I", bits)
    path.write_bytes(bytes(data))


NAN, INF, NEG_INF = 0x7FC00000, 0x7F800000, 0xFF800000
SIGNALLING_NAN, NAN_WITH_SIGN = 0x7F800001, 0xFFC00001


def system(n=N):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def refusal(path, frame, atom, axis, shown):
    return (rf"dcd error: {re.escape(str(path))}: frame {frame}: DCD {'xyz'[axis]} coordinate of "
            rf"atom {atom} is {shown}, not a finite number")


@pytest.mark.parametrize("writer, frame, atom, axis, bits, shown", [
    (write_mdanalysis, 2, 7, 1, NAN, "nan"),
    (write_mdanalysis, 0, 0, 0, INF, "inf"),
    (write_ours, 4, 10, 2, NEG_INF, "-inf"),
    (write_ours, 3, 5, 0, SIGNALLING_NAN, "nan"),
    (write_mdanalysis, 1, 3, 2, NAN_WITH_SIGN, "-?nan"),
], ids=["nan", "inf first value", "-inf last atom", "signalling nan", "negative nan"])
def test_a_value_not_finite_is_refused_on_every_route(tmp_path, writer, frame, atom, axis, bits, shown):
    path = tmp_path / "bad.dcd"
    xyz = positions()
    writer(path, xyz)
    patch(path, xyz, frame, atom, axis, bits)
    sy = system()
    text = refusal(path, frame, atom, axis, shown)

    def opened():
        return s.PyTrajectory.open_dcd(str(path), sy)

    # The frames before it read; the reader stays at the bad frame.
    t = opened()
    if frame:
        c = t.read_chunk(max_frames=frame)
        np.testing.assert_array_equal(c["coords"], xyz[:frame])
        np.testing.assert_array_equal(opened().read_frames(range(frame))["coords"], xyz[:frame])
    for _ in range(2):
        with pytest.raises(RuntimeError, match=text):
            t.read_chunk()
    # Records (x, y, z, 1) and triples, one frame a call and many, and the
    # large chunks written past the caches.
    for kw in ({}, {"max_frames": 1}, {"max_frames": LARGE}, {"include_box": False, "include_box_matrix": False}):
        t = opened()
        with pytest.raises(RuntimeError, match=text):
            while t.read_chunk(**kw) is not None:
                pass
    for frames in (1, F, LARGE):
        with pytest.raises(RuntimeError, match=text):
            t = opened()
            while t.read_chunk_into(np.empty((frames, N, 3), np.float32)):
                pass
    with pytest.raises(RuntimeError, match=text):
        opened().read_frames([frame])
    # A selection with the atom is refused; one without it reads.
    for route in ("chunk", "into"):
        t = opened()
        with pytest.raises(RuntimeError, match=text):
            if route == "chunk":
                t.read_chunk(atom_indices=[atom, (atom + 1) % N])
            else:
                t.read_chunk_into(np.empty((F, 2, 3), np.float32), atom_indices=[(atom + 1) % N, atom])
    others = [a for a in range(N) if a != atom]
    np.testing.assert_array_equal(opened().read_chunk(atom_indices=others)["coords"], xyz[:, others])


def test_values_made_infinite_by_the_length_scale_are_refused(tmp_path):
    path = tmp_path / "scaled.dcd"
    xyz = np.zeros((2, N, 3), np.float32)
    xyz[1, 4, 2] = 4.0e30
    write_mdanalysis(path, xyz)
    t = s.PyTrajectory.open_dcd(str(path), system(), length_scale=1.0e10)
    assert t.read_chunk(max_frames=1)["frames"] == 1
    with pytest.raises(RuntimeError, match=refusal(path, 1, 4, 2, "inf")):
        t.read_chunk()


def test_free_atoms_and_byte_swapped_files_are_checked_as_read(tmp_path):
    # Fixed atoms: frames after the first hold the free atoms only; the
    # refusal names the atom, not its place in the record.
    path = tmp_path / "fixed.dcd"
    xyz = positions(9, 4)
    free = [1, 4, 7]
    charmm_dcd(path, xyz, free=free)
    patch(path, xyz, 2, 7, 0, NAN)
    t = s.PyTrajectory.open_dcd(str(path), system(9))
    assert t.read_chunk(max_frames=2)["frames"] == 2
    with pytest.raises(RuntimeError, match=refusal(path, 2, 7, 0, "nan")):
        t.read_chunk()
    # Big-endian: the same file with every word swapped.
    plain, swapped = tmp_path / "plain.dcd", tmp_path / "swapped.dcd"
    xyz = positions()
    charmm_dcd(plain, xyz)
    patch(plain, xyz, 3, 2, 1, INF)
    data, out, i = plain.read_bytes(), bytearray(), 0
    while i < len(data):
        n = struct.unpack("<i", data[i:i + 4])[0]
        body = data[i + 4:i + 4 + n]
        width = 8 if n == 48 else 4
        if i == 0:  # the header: "CORD", then words
            body = body[:4] + b"".join(body[k:k + 4][::-1] for k in range(4, n, 4))
        elif n != 4 and (n - 4) % 80 == 0 and data[i + 8:i + 10] == b"* ":  # title: its count, then text
            body = body[:4][::-1] + body[4:]
        else:
            body = b"".join(body[k:k + width][::-1] for k in range(0, n, width))
        out += struct.pack(">i", n) + body + struct.pack(">i", n)
        i += n + 8
    swapped.write_bytes(bytes(out))
    t = s.PyTrajectory.open_dcd(str(swapped), system())
    np.testing.assert_array_equal(t.read_chunk(max_frames=3)["coords"], xyz[:3])
    with pytest.raises(RuntimeError, match=refusal(swapped, 3, 2, 1, "inf")):
        t.read_chunk_into(np.empty((F, N, 3), np.float32))


def test_finite_extremes_read_exactly(tmp_path):
    path = tmp_path / "extremes.dcd"
    xyz = positions(N, 2)
    f32 = np.finfo(np.float32)
    xyz[0, :6, 0] = [f32.max, -f32.max, f32.smallest_subnormal, -f32.smallest_subnormal, -0.0, f32.tiny]
    xyz[1, :, 1] = f32.max  # finite values whose sum is not
    write_ours(path, xyz)
    for kw in ({}, {"max_frames": LARGE}, {"include_box": False}):
        got = s.PyTrajectory.open_dcd(str(path), system()).read_chunk(**kw)["coords"]
        assert got.tobytes() == xyz.tobytes()
    buf = np.empty((LARGE, N, 3), np.float32)
    assert s.PyTrajectory.open_dcd(str(path), system()).read_chunk_into(buf) == 2
    assert buf[:2].tobytes() == xyz.tobytes()
