"""The split runner: run in the calling process, it cuts a run into blocks of
frames (or shares of the atoms), hands them to a Dask client's workers and
joins their results; run on a worker, it opens the files of a block and runs
it. Imported on the first split run or partial, so that importing sylo_py
imports no Dask."""
import inspect
import math
import operator
import os
import time
from typing import Any

import numpy as np

import sylo_py


# Signatures read once per class: parsing a compiled class's text signature
# costs more than the rest of a split run's preparation.
_signatures: dict[Any, inspect.Signature] = {}


def _signature(of):
    sig = _signatures.get(of)
    if sig is None:
        sig = _signatures[of] = inspect.signature(of)
    return sig


def _distributed():
    try:
        import distributed
    except ImportError as exc:
        raise ImportError("backend='dask' needs dask.distributed: "
                          "pip install 'dask[distributed]'") from exc
    return distributed


def _cancelled():
    import asyncio  # loaded with distributed; not worth its import for one-process partials
    return asyncio.CancelledError


# --- worker side -------------------------------------------------------------

# Systems a worker keeps for the blocks of later runs, by their token (the
# newest last): sent once by client.run, outside Dask's memory, whose manager
# drops extra copies of a scattered value while no task waits for it.
_KEPT: dict[str, Any] = {}
_KEPT_SYSTEMS = 4
_MISSING = "the run's system is not kept on this worker"
# Times a run's blocks are sent before workers that keep dying give it up.
_RUNS_KEPT_UP = 3


def _keep(token, data):
    import pickle
    _KEPT.pop(token, None)
    _KEPT[token] = pickle.loads(data)
    while len(_KEPT) > _KEPT_SYSTEMS:
        del _KEPT[next(iter(_KEPT))]


def _open(origin, system):
    """A trajectory reopened from its origin: (path, format, length_scale,
    has_box), or the (path, format, length_scale) of older builds."""
    path, fmt, scale = origin[:3]
    box = origin[3] if len(origin) > 3 else None
    if box is None:
        return sylo_py.open_trajectory_auto(path, system, format=fmt, length_scale=scale)
    return sylo_py.open_trajectory_auto(path, system, format=fmt, length_scale=scale, has_box=box)


def _opened(files, system):
    trajs = [_open(origin, system) for origin in files]
    return trajs[0] if len(trajs) == 1 else trajs


def _worker_address():
    try:
        import distributed
        return distributed.get_worker().address
    except (ImportError, ValueError):  # not on a Dask worker
        return None


class _Result:
    """A block's result as it travels back: pickled whole (its arrays as
    out-of-band buffers), not by Dask's array serializer, whose first use
    on a worker imports numpy.ma (about 25 ms of a first run)."""
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return _Result, (self.value,)


def work(mode, plan, files, system, frames, options, part):
    """One block: open its files and run the plan (or its pickle) over its
    frames. Mode "keep" keeps a pickled system (plan: its token, files: its
    bytes); mode "release" drops the kept systems and gives back this
    process's kept chunk storage, returning its bytes; mode "ping" does
    nothing (the caller times the round trip). In mode "run", part is the run
    position of the block's first frame, which _split_task gives the frames
    without a time to count from; in mode "partial", a share of the atoms
    (index, count) or a block of frames (run token, index, count), which
    its partial carries as its 'block'. The result comes wrapped (_Result); a
    block that carries its system (token, bytes) keeps it and gives (this
    worker's address, its result), so that the caller knows where the
    system is kept."""
    if mode == "ping":
        return None
    if mode == "release":
        _KEPT.clear()
        return sylo_py.release_memory()
    if mode == "keep":
        _keep(plan, files)
        return None
    block = None
    if isinstance(part, tuple) and len(part) == 3:
        block, part = part, None
    carried = isinstance(system, tuple)
    if carried:
        # Sent with its system: a first run, or workers started since it was
        # sent; kept for the blocks after it.
        token, data = system
        if token not in _KEPT:
            _keep(token, data)
        system = token
    if isinstance(system, str):
        if system not in _KEPT:
            raise LookupError(_MISSING)
        system = _KEPT[system]
    if isinstance(plan, bytes):
        import pickle
        plan = pickle.loads(plan)
    traj = _opened(files, system)
    try:
        if mode == "run":
            out = plan.run(traj, system, frame_indices=frames, **options)
        else:
            if part is not None:
                options = dict(options, part=part)
            out = plan.run_partial(traj, system, frame_indices=frames, **options)
            if block is not None:
                out["block"] = block
                out["id"] = _partial_id(out)
    finally:
        # Closed here, not by whichever thread drops a failure's traceback.
        del traj
    return _Result((_worker_address(), out) if carried else out)


# --- joining the blocks' results ---------------------------------------------

def _parse(spec, at=0):
    """Reads one join rule of `spec` from `at`; returns (rule, next position)."""
    if spec.startswith("t(", at) or spec.startswith("d{", at):
        kind, close = spec[at], ")" if spec[at] == "t" else "}"
        at += 2
        items = []
        while spec[at] != close:
            key = None
            if kind == "d":
                colon = spec.index(":", at)
                key, at = spec[at:colon], colon + 1
            rule, at = _parse(spec, at)
            items.append((key, rule))
            if spec[at] == ",":
                at += 1
        return (kind, items), at + 1
    end = at
    while end < len(spec) and spec[end] not in ",)}":
        end += 1
    return spec[at:end], end


def _same(values, where, name):
    first = values[0]
    for v in values[1:]:
        if isinstance(first, np.ndarray):
            same = (isinstance(v, np.ndarray) and v.shape == first.shape and v.dtype == first.dtype
                    and np.array_equal(v, first, equal_nan=first.dtype.kind in "fc"))
        else:
            same = type(v) is type(first) and v == first
        if not same:
            raise RuntimeError(f"{name}: the blocks' results differ in {where}, which the plan "
                               "gives once for the whole run")
    return first


def _join(rule, values, where, ctx):
    name = ctx["name"]
    if rule == "p" and any(v is not None for v in values):
        # Times of a trajectory: a block whose frames have none gives None,
        # where its frames take their positions in the run.
        return np.concatenate([np.arange(at, at + count, dtype=np.float32) if v is None else v
                               for v, (at, count) in zip(values, ctx["blocks"])])
    if all(v is None for v in values):
        return None  # what the frames lack (times of a DCD, say) every block lacks
    if any(v is None for v in values):
        raise RuntimeError(f"{name}: some blocks' results hold {where} and some do not")
    if isinstance(rule, tuple):
        kind, items = rule
        if kind == "t":
            return tuple(_join(r, [v[i] for v in values], f"{where}[{i}]", ctx)
                         for i, (_, r) in enumerate(items))
        named = dict(items)
        out = {}
        for key in values[0]:
            out[key] = _join(named.get(key, "="), [v[key] for v in values],
                             f"{where}[{key!r}]", ctx)
        return out
    if rule == "a":
        return np.concatenate(values, axis=0)
    if rule == "a1":
        return np.concatenate(values, axis=1)
    if rule == "l":
        return [x for v in values for x in v]
    if rule in ("t", "p"):
        # Frame times; a frame without one has its position in the run, which
        # each block counts on from the blocks before it.
        return np.concatenate(values, axis=0)
    if rule == "i":
        # Positions counted through the run (0, 1, ... over every frame).
        out, seen = [], 0
        for v in values:
            out.append(np.asarray(v) + seen if isinstance(v, np.ndarray) else [x + seen for x in v])
            seen += len(v)
        return np.concatenate(out).astype(values[0].dtype) if isinstance(values[0], np.ndarray) \
            else [x for v in out for x in v]
    if rule == "o":
        # Offsets into per-frame lists: each block's start where the last ended.
        out = [values[0]]
        for v in values[1:]:
            out.append(v[1:] + out[-1][-1])
        return np.concatenate(out)
    if rule == "n":
        return sum(values)
    if rule == "dssp":
        return values  # joined by _join_dssp
    return _same(values, where, name)


def _join_dssp(result, name):
    """DSSP's per-residue shares of each class, over all frames, counted from
    the joined codes as the plan counts them (float32 counts over frames)."""
    labels, codes, letters, n_frames, n_res, _ = result
    shares = {}
    keys = ["none_avg", "extended_avg", "bridge_avg", "3-10_avg", "alpha_avg", "pi_avg",
            "turn_avg", "bend_avg"]
    for code, key in enumerate(keys):
        counted = (codes == code).sum(axis=0).astype(np.float32)
        shares[key] = counted / np.float32(n_frames) if n_frames and n_res else counted
    return labels, codes, letters, n_frames, n_res, shares


# --- partials: what identifies them ----------------------------------------------

def _canonical(v, lists):
    """A value as the plan reads it: numbers by value (10 and 10.0 alike),
    arrays by their values, selections by their atoms and by which of the
    plan's selections share one index list (one object once pickled)."""
    if isinstance(v, sylo_py.PySelection):
        # Its pickled state holds its indices as raw uint32 values, the
        # bytes of np.asarray(v.indices, np.uint32) without a list between.
        return ("atoms", lists.setdefault(id(v), len(lists)), v.__reduce__()[1][2])
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return (type(v).__name__, v)
    if isinstance(v, int):
        return ("number", v)
    if isinstance(v, float):
        return ("number", int(v) if v.is_integer() else v)
    if isinstance(v, np.ndarray):
        if v.dtype.kind in "biuf":
            return ("array", v.shape, np.ascontiguousarray(v, np.float64).tobytes())
        return ("array", v.shape, str(v.dtype), v.tobytes())
    if isinstance(v, (list, tuple)):
        return ("sequence", tuple(_canonical(x, lists) for x in v))
    if isinstance(v, dict):
        return ("dict", tuple(sorted(((str(k), _canonical(x, lists)) for k, x in v.items()),
                                     key=operator.itemgetter(0))))
    return (type(v).__name__, repr(v))


def _params_of(plan):
    """A digest of each of the plan's constructor arguments (defaults filled in)."""
    import hashlib
    import pickle
    _, (_, _, args, kwargs) = plan.__reduce__()
    try:
        bound = _signature(type(plan)).bind(*args, **kwargs)
        bound.apply_defaults()
        named = dict(bound.arguments)
    except (TypeError, ValueError):
        named = dict(kwargs, **{f"argument {i}": a for i, a in enumerate(args)})
    lists = {}
    return {k: hashlib.sha256(pickle.dumps(_canonical(v, lists), 4)).hexdigest()[:16]
            for k, v in named.items()}


def _feed(h, v):
    """A partial's value into a digest: each kind tagged and sized, so that no
    two values feed alike; tuples and lists alike, numbers of numpy as Python's."""
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, np.ndarray) and not v.dtype.hasobject:
        data = np.ascontiguousarray(v)
        h.update(b"a%s|%r|%d|" % (v.dtype.str.encode(), v.shape, data.nbytes))
        try:
            h.update(memoryview(data).cast("B"))  # no copy of a large grid
        except (TypeError, ValueError):  # no elements, or a kind the buffer cannot give
            h.update(data.tobytes())
    elif isinstance(v, np.ndarray):
        _feed(h, ("object array", v.shape, v.ravel().tolist()))
    elif isinstance(v, dict):
        h.update(b"d%d|" % len(v))
        for k in sorted(v, key=str):
            _feed(h, str(k))
            _feed(h, v[k])
    elif isinstance(v, (list, tuple)):
        h.update(b"l%d|" % len(v))
        for x in v:
            _feed(h, x)
    elif isinstance(v, float):
        h.update(b"f" + v.hex().encode() + b"|")
    elif isinstance(v, (bool, int)) or v is None:
        h.update(b"i%r|" % v)
    else:
        text = str(v).encode("utf-8", "surrogatepass")
        h.update(b"s%d|" % len(text) + text)


def _partial_id(partial):
    """The digest of all a partial holds but its 'id'."""
    import hashlib
    h = hashlib.sha256(b"sylo_py partial 2|")
    _feed(h, {k: v for k, v in partial.items() if k != "id"})
    return h.hexdigest()[:32]


def partial_marks(plan, partial):
    """The entries a partial carries beside its sums and the frames it read:
    'params', naming the plan's parameters, and 'id', a digest of everything
    it holds. A guard against partials changed by accident, not against forgery."""
    marks = {"params": _params_of(plan)}
    marks["id"] = _partial_id(dict(partial, **marks))
    return marks


def _frames_text(a, b):
    return f"frame {a}" if b == a + 1 else f"frames {a}-{b - 1}"


def _read_of(partial, name, i):
    """A partial's 'files' as [(path, [(first, stop), ...]), ...]."""
    if "files" not in partial:
        raise ValueError(f"{name}.finish(): partial {i} names no files and frames ('files'), which "
                         "run_partial gives: a partial of an older build of sylo_py names none; "
                         "run that part again")
    try:
        read = [(path, [(int(a), int(b)) for a, b in runs]) for path, runs in partial["files"]]
        if all((path is None or isinstance(path, str)) and runs and all(0 <= a < b for a, b in runs)
               for path, runs in read):
            return read
    except (TypeError, ValueError):
        pass
    raise ValueError(f"{name}.finish(): partial {i}'s 'files' is not what run_partial gives: a list of "
                     "(path, ((first, stop), ...))")


def _file_order(reads):
    """Each file's place in reading order: where partials read files one
    after another, as they read them; else the order in which they first appear."""
    first, after, before = {}, {}, {}
    for read in reads:
        paths = [path for path, _ in read]
        for path in paths:
            first.setdefault(path, len(first))
            after.setdefault(path, set())
            before.setdefault(path, set())
        for x, y in zip(paths, paths[1:]):
            if y not in after[x]:
                after[x].add(y)
                before[y].add(x)
    rank, left = {}, set(first)
    while left:
        ready = [p for p in left if not (before[p] & left)] or list(left)  # a cycle: as first given
        path = min(ready, key=first.__getitem__)
        rank[path] = len(rank)
        left.remove(path)
    return rank


class _RunOrder(list):
    """Blocks a split run hands to finish in its run's order, which frame
    indices given out of order make other than the frames' order. `token`
    names the run: its blocks of frames carry it, with their index, as their
    'block'."""
    token = None


def _run_blocks(name, partials):
    """A split run's own blocks of frames, as finish takes them: each must
    be block i of this run (the run's token, i, the count), which its 'id'
    digests; they may hold the same frames, as the run's frame list does
    (repeats, one file listed twice). Their marks are left out of what the
    plan reads."""
    count = len(partials)
    for i, p in enumerate(partials):
        block = p.get("block") if isinstance(p, dict) else None
        if not isinstance(block, (tuple, list)) or tuple(block) != (partials.token, i, count):
            raise ValueError(f"{name}.finish(): partial {i} is not block {i} of {count} of this "
                             "split run")
    return [{k: v for k, v in p.items() if k != "block"} for p in partials]


def check_partials(plan, partials, by_atoms):
    """The partials finish takes, in the order the plan absorbs them: blocks
    of frames in reading order (a split run's as it ran them), shares of the
    atoms by their index. Refuses
    what no run of this plan gave, a partial changed since, and, but between
    the blocks of one split run, one partial given twice and frames of a
    file given twice."""
    name = type(plan).__name__
    own_run = isinstance(partials, _RunOrder) and partials.token is not None and not by_atoms
    if not isinstance(partials, (list, tuple)):
        raise TypeError(f"argument 'partials': expected a list of partials, got "
                        f"'{type(partials).__name__}'")
    if not partials:
        raise ValueError(f"{name}.finish(): no partials: give the partials of every part of the run")
    mine = _params_of(plan)
    ids = {}
    reads = []
    for i, p in enumerate(partials):
        if not isinstance(p, dict):
            raise ValueError(f"not a partial of {name}: a '{type(p).__name__}' object, where "
                             "run_partial gives a dict")
        if p.get("plan") != name:
            raise ValueError(f"not a partial of {name}: its 'plan' entry names another plan")
        params = p.get("params")
        if not isinstance(params, dict):
            raise ValueError(f"{name}.finish(): partial {i} carries no 'params' entry, which "
                             "run_partial gives")
        differ = sorted(k for k in set(mine) | set(params) if mine.get(k) != params.get(k))
        if differ:
            raise ValueError(f"{name}.finish(): partial {i} was made by a plan of other "
                             f"parameters than this one: {', '.join(differ)}")
        if by_atoms:
            part = p.get("part")
            if (not isinstance(part, tuple) or len(part) != 2
                    or not all(isinstance(x, int) for x in part) or not 0 <= part[0] < part[1]):
                raise ValueError(f"{name}.finish(): partial {i} names no share of the atoms "
                                 "('part': (index, count))")
        reads.append(_read_of(p, name, i))
        key = p.get("id")
        if not isinstance(key, str) or key != _partial_id(p):
            raise ValueError(f"{name}.finish(): partial {i} does not match its 'id': it was "
                             "changed after run_partial gave it, or made by an older build of "
                             "sylo_py; run that part again")
        if "block" in p and not own_run:
            raise ValueError(f"{name}.finish(): partial {i} is a block of a split run ('block'), "
                             "which only that run finishes")
        if own_run:
            continue
        if key in ids and not by_atoms:  # a share given twice is named as such below
            raise ValueError(f"{name}.finish(): partials {ids[key]} and {i} are one partial "
                             "given twice")
        ids[key] = i
    if own_run:
        return _run_blocks(name, partials)
    if not by_atoms:
        # The same frames of one file in two blocks would count twice.
        runs = {}
        for i, read in enumerate(reads):
            for path, rs in read:
                if path is not None:  # frames given in memory name no file
                    runs.setdefault(path, []).extend((a, b, i) for a, b in rs)
        for path, rs in runs.items():
            rs.sort()
            reach = None
            for a, b, i in rs:
                if reach is not None and a < reach[0] and reach[1] != i:
                    raise ValueError(f"{name}.finish(): partials {min(i, reach[1])} and "
                                     f"{max(i, reach[1])} both hold "
                                     f"{_frames_text(a, min(b, reach[0]))} of {path}")
                if reach is None or b > reach[0]:
                    reach = (b, i)
        rank = _file_order(reads)
        order = sorted(range(len(partials)),
                       key=lambda i: (rank[reads[i][0][0]], reads[i][0][1][0][0]) if reads[i]
                       else (-1, 0))
        return [partials[i] for i in order]
    for i, read in enumerate(reads[1:], 1):
        if read != reads[0]:
            raise ValueError(f"{name}.finish(): partials 0 and {i} read other frames: the shares "
                             "of the atoms of one run read the same frames")
    shares = [p["part"] for p in partials]
    counts = {}
    for i, (_, n) in enumerate(shares):
        counts.setdefault(n, i)
    if len(counts) > 1:
        (a, i), (b, j) = sorted(counts.items(), key=lambda c: c[1])[:2]
        raise ValueError(f"{name}.finish(): the partials cut the atoms two ways: into {a} "
                         f"shares (partial {i}) and into {b} (partial {j})")
    n = shares[0][1]
    seen = {}
    for i, (k, _) in enumerate(shares):
        if k in seen:
            raise ValueError(f"{name}.finish(): share ({k}, {n}) of the atoms is given twice "
                             f"(partials {seen[k]} and {i})")
        seen[k] = i
    missing = [k for k in range(n) if k not in seen]
    if missing:
        raise ValueError(f"{name}.finish(): shares of the atoms missing: "
                         + ", ".join(f"({k}, {n})" for k in missing))
    return [partials[seen[k]] for k in range(n)]


# --- the calling side ----------------------------------------------------------

def _with_reference(plan, at, coords):
    """The plan again, with its reference given as these coordinates."""
    _, (_, _, args, kwargs) = plan.__reduce__()
    args, kwargs = list(args), dict(kwargs)
    if at < len(args):
        args[at] = coords
    else:
        kwargs["reference"] = coords
    return type(plan)(*args, **kwargs)


def _compact(frames):
    """A contiguous ascending run travels as a range."""
    if isinstance(frames, range) and frames.step == 1 and len(frames) > 1:
        return frames
    if len(frames) > 1 and frames[-1] - frames[0] == len(frames) - 1 and all(
            b == a + 1 for a, b in zip(frames, frames[1:])):
        return range(frames[0], frames[-1] + 1)
    return list(frames)


def _block(frames, starts, files):
    """The files a block of run frames lies in, and its frames numbered through them."""
    if len(files) == 1:
        return files, _compact(frames), f"{files[0][0]} frames {min(frames)}-{max(frames)}"
    owners = [_file_of(f, starts) for f in frames]
    touched = sorted(set(owners))
    offsets, at = {}, 0
    for k in touched:
        offsets[k] = at
        at += starts[k + 1] - starts[k]
    local = [offsets[k] + f - starts[k] for f, k in zip(frames, owners)]
    parts = []
    for k in touched:
        mine = [f - starts[k] for f, owner in zip(frames, owners) if owner == k]
        parts.append(f"{files[k][0]} frames {min(mine)}-{max(mine)}")
    return [files[k] for k in touched], _compact(local), "; ".join(parts)


def _file_of(frame, starts):
    lo, hi = 0, len(starts) - 2
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if starts[mid] <= frame:
            lo = mid
        else:
            hi = mid - 1
    return lo


# Systems sent to a client's workers, kept for the next runs: a system's atoms
# do not change once made, so each worker unpickles it once, not once a run.
# {(id(client), id(system)): [weak client, weak system, token, bytes, workers
# that keep it]}, the newest last. Weak references: an entry goes with its
# client or its system (or when its client is seen closed), and holds neither.
_sent: dict[tuple[int, int], list[Any]] = {}
_SENT_KEPT = 4


def _forget(key, ref):
    entry = _sent.get(key)
    if entry is not None and (entry[0] is ref or entry[1] is ref):
        del _sent[key]


def _forget_closed():
    for key, entry in list(_sent.items()):
        client = entry[0]()
        if client is None or client.status in ("closing", "closed"):
            _sent.pop(key, None)


def _sent_entry(client, system):
    """The entry of `_sent` for this client and system, made (the system
    pickled, under a new token) where there is none, and made the newest."""
    import pickle
    import uuid
    import weakref
    _forget_closed()
    key = (id(client), id(system))
    entry = _sent.pop(key, None)
    if entry is None or entry[0]() is not client or entry[1]() is not system:
        forget = lambda ref, key=key: _forget(key, ref)
        entry = [weakref.ref(client, forget), weakref.ref(system, forget), uuid.uuid4().hex,
                 pickle.dumps(system), set()]
    _sent[key] = entry
    while len(_sent) > _SENT_KEPT:
        del _sent[next(iter(_sent))]
    return entry


def _send_system(client, entry, workers):
    """Sends the entry's system to those of `workers` not known to keep it
    (one client.run); a worker gone since is left out: the blocks go to the
    others, or to its successor, which finds the system missing."""
    missing = sorted(set(workers) - entry[4])
    if missing:
        sent = client.run(sylo_py._split_task, "keep", entry[2], entry[3], None, None, None, None,
                          workers=missing, on_error="return")
        entry[4].update(w for w, r in sent.items() if not isinstance(r, BaseException))


def release_workers(client):
    """release_memory(client): the workers drop the systems they keep and
    give back their chunk storage; returns the bytes they gave back."""
    distributed = _distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError("release_memory(): client must be a dask.distributed.Client, "
                        f"not '{type(client).__name__}'")
    if client.status in ("closing", "closed"):
        raise ValueError("release_memory(): the client is closed; pass a running Client")
    for key, entry in list(_sent.items()):
        if entry[0]() is client:
            _sent.pop(key, None)
    _forget_closed()
    freed = client.run(sylo_py._split_task, "release", None, None, None, None, None, None)
    return sum(freed.values())


# Each client's worker processes and their threads ({address: threads}),
# known without asking the scheduler each run. A client made from a cluster
# object (LocalCluster, dask_jobqueue's clusters) reads them from the
# cluster's copy of the scheduler's workers, which the scheduler keeps
# current; another asks once and again only where the worker and thread
# counts that the client itself refreshes (every 2 s) have changed since.
# {id(client): [weak client, (scheduler, workers, threads) when asked, workers]}
_workers: dict[int, list[Any]] = {}


def _counts_seen(client):
    ident = getattr(client, "_scheduler_identity", None)
    if not isinstance(ident, dict) or "n_workers" not in ident:
        return None
    return ident.get("id"), ident.get("n_workers"), ident.get("total_threads")


def _workers_of(client, ask=False):
    """{address: threads} of the client's workers; `ask`: asked of the
    scheduler itself, where they come from a copy: this module's, which lags
    the client's counts (refreshed every 2 s) after a scale, or the
    cluster's, which lags the scheduler on a loaded machine."""
    import weakref
    info = None if ask else getattr(getattr(client, "cluster", None), "scheduler_info", None)
    if isinstance(info, dict) and isinstance(info.get("workers"), dict):
        workers = dict(info["workers"])  # a copy: the client's thread updates it
        if workers:  # none: a cluster still starting, or scaled to none; the scheduler says
            return {address: w.get("nthreads", 1) if isinstance(w, dict) else 1
                    for address, w in workers.items()}
    key = _counts_seen(client)
    entry = _workers.get(id(client))
    if not ask and key is not None and entry is not None and entry[0]() is client and entry[1] == key:
        return entry[2]
    workers = client.nthreads()
    if key is not None:
        at = id(client)
        _workers[at] = [weakref.ref(client, lambda ref: _workers.pop(at, None)), key, workers]
    return workers


# How long a run's blocks wait on a cluster with no worker at all (one
# restarting takes them up) before the run gives up on them.
_NO_WORKER_WAIT = 30.0


# Runs waiting on their blocks, watched by one thread of this process
# (started with the first run) for a cluster left with no worker: {id: [client,
# futures, started, alone since, blocks left]}. Runs shorter than a second are
# never looked at, and a run pays no thread of its own.
_watched: dict[int, list[Any]] = {}
_watch_state: dict[str, Any] = {"thread": None, "lock": None, "wake": None, "idle": False}


def _watch_loop(lock, wake):
    while True:
        with lock:
            while not _watched:
                _watch_state["idle"] = True  # woken by the next run
                wake.wait()
            _watch_state["idle"] = False
            wake.wait(1.0)
            now = time.monotonic()
            runs = [r for r in _watched.values() if now - r[2] >= 1.0 and not r[4]]
        for run in runs:
            client, futures = run[0], run[1]
            try:
                alone = not client.nthreads()
            except Exception:  # a client closing under the run: its gather says how it ends
                continue
            now = time.monotonic()
            if not alone:
                run[3] = None
            elif run[3] is None:
                run[3] = now
            elif now - run[3] >= _NO_WORKER_WAIT:
                left = [i for i, f in enumerate(futures) if not f.done()]
                if left:
                    run[4] = left
                    client.cancel(futures)


def _forget_watch():
    """In a forked child: the watch thread is gone and its lock may be held."""
    _watched.clear()
    _watch_state.update(thread=None, lock=None, wake=None, idle=False)


def _watch(run):
    import threading
    state = _watch_state
    if state["lock"] is None:
        if state["thread"] is None and hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=_forget_watch)
        state["lock"] = threading.Lock()
        state["wake"] = threading.Condition(state["lock"])
    with state["lock"]:
        thread = state["thread"]
        if thread is None or not thread.is_alive():  # the first run, or a fork's child
            thread = threading.Thread(target=_watch_loop, args=(state["lock"], state["wake"]),
                                      name="sylo_py split runs: no-worker watch", daemon=True)
            thread.start()
            state["thread"] = thread
        _watched[id(run)] = run
        if state["idle"]:
            state["wake"].notify()


def _unwatch(run):
    with _watch_state["lock"]:
        _watched.pop(id(run), None)


def _gathered(client, futures):
    """(every block's result in block order, or None where a block did not
    finish; the blocks left unfinished where the run was given up): one
    gather, which waits for the blocks and brings their results back in the
    same call, while the watch gives the run up (cancels its blocks) once
    the cluster has had no worker for _NO_WORKER_WAIT seconds."""
    run = [client, futures, time.monotonic(), None, []]
    _watch(run)
    try:
        results = client.gather(futures, errors="skip")
    finally:
        _unwatch(run)
    if run[4] or len(results) != len(futures) or any(f.status != "finished" for f in futures):
        return None, run[4]
    return results, run[4]


# What n_blocks=None weighs: k blocks of w seconds of one-process work take
# about F + w / k + E (k - 1) on the workers, F a block's fixed cost end to
# end (its task's round trip, the plan and files opened and the run started
# on the worker, its result gathered), E each block's past the first (its
# task placed and started after the others'); the calling process finishes
# them in w, with no round trip. The run's first frames are run here to time
# the plan, and their results are the run's first blocks. A split is taken
# only where it finishes in less than 1 / _SPLIT_GAIN of w: F is known only
# as well as the last runs on the client measured it.
# The plan's costs are the CPU time of the calling thread, which a loaded
# machine does not stretch; the client's are wall time, which is what a round
# trip costs. Both clocks are module attributes, which tests replace with fakes.
_cpu_clock = time.thread_time
_wall_clock = time.perf_counter
# Frames run here to time the plan: the first (the plan's frame multiple)
# alone, then a second block, timed warm, to _TIMED_FRAMES in all, or to
# _TIMED_AT_LEAST where the first took more than _TIMED_BUDGET.
_TIMED_FRAMES = 5
_TIMED_AT_LEAST = 3
_TIMED_BUDGET = 0.005
# Work left below this is finished here without asking the client: no round
# trip through a scheduler takes less.
_NO_TRIP_BELOW = 0.002
# Work left below this is finished here on a client whose costs are not yet
# known, where its workers keep the run's system, without asking it: the
# round trips that measure the workers, and a block there, cost about as
# much (20-30 ms on a LocalCluster).
_ASK_BELOW = 0.04
# Where they lack it, the client is asked only where the blocks could save
# at least this (the work less its largest block's): a first split on fresh
# workers pays the two round trips that measure them, a third that sends
# the system, the blocks' own, and the workers' first blocks run slower than
# their later ones (100-200 ms in all on a two-worker LocalCluster), and a
# split that saves less takes longer than the run here.
_FIRST_SPLIT_SAVES = 0.15
# A run finished here whose frames timed here are at most 1 / this of it
# is run whole, in one call.
_RUN_WHOLE_BELOW = 8
# The least gain a split is taken for (see above).
_SPLIT_GAIN = 1.15
# A run that names frames again is timed on a frame named again, to about
# _REPEAT_TIMED of work (or twice the run's fixed cost), at most
# _REPEAT_AT_MOST times: blocks each read
# their own frames, which one process reads once.
_REPEAT_TIMED = 0.002
_REPEAT_AT_MOST = 64
# Tasks sent at once in each round trip that measures a client, and the
# least share of that round trip each block past the first is taken to cost:
# a difference of two wall-clock times on a loaded machine can come out 0.
# The first round trip on a client warms its workers (their first task
# loads the module): the second is the measure.
_TRIP_TASKS = 4
_EACH_AT_LEAST = 0.125
_PING = ("ping", None, None, None, None, None, None)
# A run that split is run once here when asked again, to compare, where its
# frames were weighed at less than this here.
_EXPLORE_BELOW = 1.0
# Block costs seen on the client's split runs (F as measured end to end),
# the last _SEEN_KEPT; F is their median once there are any.
_SEEN_KEPT = 5

# Each client's (round trip, E), measured on its first weighed run that asks,
# the fixed costs its split runs showed, and the block count each run it
# weighed took, with the CPU seconds a frame took here and the wall time of
# each count it ran ({"2": s, "0": s}), so that a run asked again takes the
# same, or the faster it has seen; the costs hold for the workers they were
# measured on, and are measured again once the workers change:
# {id(client): [weak client, (trip, E), {run: (blocks, per, times)}, [F seen], workers]}.
_client_costs: dict[int, list[Any]] = {}
_CHOICES_KEPT = 64


def _blocks_for(work, most, fixed, each, largest=None):
    """The number of blocks, up to `most`, that finishes `work` seconds of
    one-process work soonest, where that is under work / _SPLIT_GAIN; 1
    where no split gains that much over one block. largest(k), where given,
    is the work of the largest of k blocks (work / k where not)."""
    best, soonest = 1, work / _SPLIT_GAIN
    for k in range(2, most + 1):
        took = fixed + (work / k if largest is None else largest(k)) + each * (k - 1)
        if took < soonest:
            best, soonest = k, took
    return best


def _block_count(n_blocks, workers, frames, by_atoms):
    """The blocks of a run that are not weighed: n_blocks where given, one on
    one worker process or for one frame; None where the run is weighed."""
    if n_blocks is not None:
        return n_blocks
    if workers <= 1 or (frames == 1 and not by_atoms):
        return 1
    return None


def _wait(futures, first):
    """Waits for the first of `futures` (first) or for all; False where the
    wait ran out (_NO_WORKER_WAIT)."""
    distributed = _distributed()
    try:
        _, pending = distributed.wait(futures, timeout=_NO_WORKER_WAIT,
                                      return_when="FIRST_COMPLETED" if first else "ALL_COMPLETED")
    except (Exception, _cancelled()):
        return False
    return first or not pending


def _client_entry(client):
    entry = _client_costs.get(id(client))
    return entry if entry is not None and entry[0]() is client else None


def _workers_now(client):
    return tuple(sorted(_workers_of(client).items()))


def _costs_entry(client):
    """The client's entry, its costs (round trip, E, the F seen) dropped
    where its workers are no longer those they were measured on (scaled,
    restarted: new workers start cold, other machines answer otherwise)."""
    entry = _client_entry(client)
    if entry is not None and entry[1] is not None and entry[4] != _workers_now(client):
        entry[1] = None
        entry[3].clear()
    return entry


def _trip(client):
    """(first result, spread to the last) of _TRIP_TASKS tasks that do
    nothing, sent at once, in seconds of wall time; None where the workers
    did not answer."""
    try:
        t = _wall_clock()
        futures = client.map(sylo_py._split_task, *[[x] * _TRIP_TASKS for x in _PING], pure=False)
        answered = _wait(futures, True)
        first = _wall_clock() - t
        answered = answered and _wait(futures, False)
        last = _wall_clock() - t
        if not answered or any(f.status != "finished" for f in futures):
            client.cancel(futures)
            return None
    except (Exception, _cancelled()):
        return None
    return first, last - first


def _client_cost(client):
    """(the round trip of a task that does nothing through this client, the
    cost of each task past the first of _TRIP_TASKS sent at once), in seconds
    of wall time, from the second of two round trips (the first warms the
    workers). Measured once a client and its workers; None where the workers
    did not answer (not kept: the next run asks again)."""
    entry = _costs_entry(client)
    if entry is not None and entry[1] is not None:
        return entry[1]
    workers = _workers_now(client)
    trips = _trip(client)
    trips = trips and _trip(client)
    if not trips:
        return None
    first, spread = trips
    cost = (first, max(spread / (_TRIP_TASKS - 1), _EACH_AT_LEAST * first))
    entry = _made_entry(client)
    entry[1], entry[4] = cost, workers
    return cost


def _made_entry(client):
    """The client's entry, made (its costs not measured) where it has none."""
    import weakref
    entry = _client_entry(client)
    if entry is None:
        at = id(client)

        def forget(ref):
            if _client_costs.get(at, [None])[0] is ref:
                del _client_costs[at]

        entry = _client_costs[at] = [weakref.ref(client, forget), None, {}, [], None]
    return entry


def _block_costs(client, fixed, ask, sends=False):
    """(F, E) of a block of this run on this client (`fixed`, the run's own
    fixed cost here): F the median of the fixed costs the client's split
    runs showed, else its round trip plus `fixed`, and one round trip more
    where the run `sends` its system to the workers first. None where the
    client's costs are not known and not `ask`ed, or its workers did not
    answer."""
    entry = _costs_entry(client)
    if not ask and (entry is None or entry[1] is None):
        return None
    costs = _client_cost(client)
    if costs is None:
        return None
    seen = _client_entry(client)[3]
    block = (float(np.median(seen)) if seen else costs[0]) + fixed + (costs[0] if sends else 0.0)
    return block, costs[1]


def _saw_block_cost(client, block, fixed):
    """Keeps F as a split run on warm workers measured it (its wall time less
    its largest block's share of the work), less that run's own fixed cost,
    which another run's differs from."""
    entry = _costs_entry(client)
    if entry is None or entry[1] is None:
        return
    entry[3].append(max(0.0, block - fixed))
    del entry[3][:-_SEEN_KEPT]


def _weighed_again(client, per, fixed, took, tasks, by_atoms, frames, work_of=None):
    """A weighed run's blocks on warm workers, `took` seconds of wall time
    from their submission to their results: the block cost they showed
    (less the largest block's share of the work, `per` a frame, or
    work_of(its frames)) is kept for the client."""
    if by_atoms:
        largest = per * frames / len(tasks)
    elif any(t[1] is None for t in tasks):
        return
    elif work_of is not None:
        largest = max(work_of(t[1]) for t in tasks)
    else:
        largest = per * max(len(t[1]) for t in tasks)
    _saw_block_cost(client, took - largest, fixed)


def _ran(client, key, blocks, took):
    """A weighed run took `took` seconds of wall time in `blocks` blocks on
    the workers (0: here): the kept count becomes the faster of those the
    run has taken."""
    kept = _kept_choice(client, key)
    if kept is None:
        return
    _, per, times = kept
    times = dict(times, **{str(blocks): took})
    best = min(times, key=times.get)
    _keep_choice(client, key, (int(best), per, times))


def _run_key(plan, desc, files, wanted, options, workers):
    """What makes a run the same run again: the plan and its parameters,
    its files, its frames and its options, and the client's workers now."""
    import hashlib
    frames = hashlib.sha256(np.asarray(wanted, np.int64).tobytes()).hexdigest()
    return (desc["name"], tuple(sorted(_params_of(plan).items())), tuple(tuple(f) for f in files),
            len(wanted), frames, _canonical(options, {}), tuple(sorted(workers)))


def _kept_choice(client, key):
    entry = _client_entry(client)
    return None if entry is None else entry[2].get(key)


def _keep_choice(client, key, blocks):
    # A client never asked keeps its runs' choices too: work that stays here
    # without asking it is not timed again.
    choices = _made_entry(client)[2]
    choices.pop(key, None)
    choices[key] = blocks
    while len(choices) > _CHOICES_KEPT:
        del choices[next(iter(choices))]


def _cuts(done, total, n, multiple):
    """The run positions where n blocks of the frames from `done` on start,
    at multiples of the plan's frame multiple, and the end."""
    left = total - done
    return sorted({done + left * i // n // multiple * multiple for i in range(n)}) + [total]


def _stays_here(work, client, most, sends=False):
    """Whether `work` seconds are finished here without asking the client:
    under _NO_TRIP_BELOW, or, on a client not measured, under _ASK_BELOW
    where the workers keep the run's system, and where they lack it (`sends`)
    where `most` blocks would save less than _FIRST_SPLIT_SAVES."""
    if work < _NO_TRIP_BELOW:
        return True
    entry = _costs_entry(client)
    if entry is not None and entry[1] is not None:
        return False
    if not sends:
        return work < _ASK_BELOW
    return work * (1 - 1 / max(most, 1)) < _FIRST_SPLIT_SAVES


def _remote_blocks(work, left, workers, fixed, client, largest=None, sends=False):
    """The blocks on the workers that finish `work` seconds of one-process
    work over `left` frames soonest, 0 where the calling process finishes it
    sooner, with whether the choice holds (False where the client's costs
    are not known and the client was asked but did not answer: a block a
    worker, asked again next time; work too short to ask about stays here,
    as it would again). `fixed` is the run's own fixed cost, which each
    block pays again, `sends` whether the workers lack the run's system; largest(k),
    where given, the work of the largest of k blocks (where frames repeat,
    more than work / k), by which the work weighed for asking is what k
    blocks could save at most, as work / k would save it."""
    if left == 0 or work < _NO_TRIP_BELOW:
        return 0, True
    most = min(workers, left)
    weighed = work
    if largest is not None and most > 1:
        weighed = min(work, (work - largest(most)) * most / (most - 1))
    ask = not _stays_here(weighed, client, most, sends)
    costs = _block_costs(client, fixed, ask, sends)
    if costs is None:
        return (most, False) if ask else (0, True)
    n = _blocks_for(work, most, costs[0], costs[1], largest)
    return (0 if n == 1 else n), True


def _frame_cost(plan, files, system, frames, options, partial=False):
    """CPU seconds the plan takes in this thread for a frame of the run: the
    median over `frames` (at most _TIMED_FRAMES) of a run of that frame alone
    less the run of no frames just before it. None where the files do not
    open here or the plan does not run on the first frame alone (a later
    frame that fails is left out). A plan that sums is timed by its
    partials, as its blocks run (RDF volume=True's run of no frames has no
    box to finish with)."""
    run = plan.run_partial if partial else plan.run
    costs = []
    try:
        traj = _opened(files, system)
    except Exception:
        return None
    try:
        for frame in frames[:_TIMED_FRAMES]:
            t = _cpu_clock()
            run(traj, system, frame_indices=[], **options)
            t1 = _cpu_clock()
            run(traj, system, frame_indices=[frame], **options)
            costs.append(max(0.0, (_cpu_clock() - t1) - (t1 - t)))
    except Exception:
        pass
    finally:
        del traj
    return float(np.median(costs)) if costs else None


def _timed_here(plan, mode, files, starts, system, wanted, options, multiple, later, stays_here=None,
                empty=None):
    """The run's first frames run here to time the plan, as the blocks of a
    split run: (the blocks, each (result, run position, frames), the CPU
    seconds a frame took, timed warm where a second block ran). The first
    block is the plan's frame multiple, alone (its cold caches can cost more
    than a frame); a second, with the plan and options later() gives a
    block that does not start the run, runs to _TIMED_FRAMES of them, or to
    _TIMED_AT_LEAST where the first took more than _TIMED_BUDGET. `empty`,
    where given, is what a run of no frames was measured to cost (the
    argument check's), spared a run of its own. Raises what the plan
    raises."""
    def run(frames, at):
        block_files, local, _ = _block(frames, starts, files)
        how, opts = (plan, options) if at == 0 else later()
        t = _cpu_clock()
        out = sylo_py._split_task(mode, how, block_files, system, local, opts,
                                  at if mode == "run" else None).value
        return out, _cpu_clock() - t

    # What a run costs however many frames it has: the argument check's run
    # of no frames where the caller timed one (a short run here pays no third
    # start-up for it), else one just before.
    first_files, _, _ = _block(wanted[:1], starts, files)

    def run_of_none():
        t = _cpu_clock()
        sylo_py._split_task(mode, plan, first_files, system, [], options, 0 if mode == "run" else None)
        return _cpu_clock() - t

    if empty is None:
        empty = run_of_none()
    count = min(multiple, len(wanted))
    out, took = run(wanted[:count], 0)
    if took < 2 * empty:
        # A start-up that outweighs the frames may be the plan's first call
        # in this process (its tables built, its caches cold: 10 ms against
        # a SASA frame's 2.5), which would put the frames at nothing: taken
        # again, warm.
        empty = min(empty, run_of_none())
    blocks = [(out, 0, count)]
    spent = max(0.0, took - empty)
    per = spent / count
    timed = _TIMED_FRAMES if spent < _TIMED_BUDGET else _TIMED_AT_LEAST
    end = min(len(wanted), count + (timed - 1) * multiple)
    # Where the first frame's cost (cold, so above a warm frame's) puts
    # the rest here whatever a warm frame costs, no second block is timed.
    if stays_here is not None and stays_here(per * (len(wanted) - count)):
        end = count
    if end > count:
        out, took = run(wanted[count:end], count)
        blocks.append((out, count, end - count))
        per = max(0.0, took - empty) / (end - count)
    return blocks, per


def _repeat_cost(plan, mode, files, starts, system, frame, options, later, per, fixed, work):
    """CPU seconds a frame named again costs a run that has read it (a run
    reads each frame once, however often it names it), between 0 and
    `per`: from a run of `frame` once and one of it repeated, the repeats
    (at most _REPEAT_AT_MOST) to about _REPEAT_TIMED of work at `per`, or
    twice `fixed` (the noise of two runs' fixed costs is about as large).
    `per` where that would cost more than an eighth of `work`, the rest's.
    Raises what the plan raises."""
    if per <= 0:
        return 0.0
    times = min(_REPEAT_AT_MOST, 1 + math.ceil(max(_REPEAT_TIMED, 2 * fixed) / per))
    if (times - 1) * per > work / 8:
        return per
    took = []
    for count in (1, times):
        block_files, local, _ = _block([frame] * count, starts, files)
        how, opts = later()
        t = _cpu_clock()
        sylo_py._split_task(mode, how, block_files, system, local, opts, 1 if mode == "run" else None)
        took.append(_cpu_clock() - t)
    return min(per, max(0.0, (took[1] - took[0]) / (times - 1)))


def _weigh_rest(plan, mode, files, starts, system, wanted, done, per, options, later, multiple,
                workers, fixed, client, sends=False):
    """The blocks on the workers for the frames of the run from `done` on,
    as _remote_blocks gives them, and the work of a block's frames: where
    the rest names frames again, each is weighed by what it costs a run
    (a frame named again timed by _repeat_cost; where that fails, at per)."""
    rest = wanted[done:]
    repeat = None
    if len(rest) > 1 and not isinstance(rest, range) and len(np.unique(np.asarray(rest))) < len(rest):
        try:
            repeat = _repeat_cost(plan, mode, files, starts, system, rest[0], options, later, per, fixed,
                                  per * len(rest))
        except Exception:
            repeat = None
    work_of = _work_of(per, repeat)

    def largest(k):
        cuts = _cuts(done, len(wanted), k, multiple)
        return max(work_of(wanted[a:b]) for a, b in zip(cuts, cuts[1:]))

    n, keep = _remote_blocks(work_of(rest), len(rest), workers, fixed, client,
                             None if repeat is None else largest, sends)
    return n, keep, work_of


def _work_of(per, repeat):
    """The work of a run of the given frames: each frame it names first at
    `per`, each named again at `repeat` (where None, every frame at per)."""
    def work(frames):
        if repeat is None or len(frames) < 2 or isinstance(frames, range):
            return per * len(frames)
        distinct = len(np.unique(np.asarray(frames, np.int64)))
        return per * distinct + repeat * (len(frames) - distinct)
    return work


def _without_this_frame(exc):
    """The client keeps a block's exception with its future and drops it on
    its own thread: it must not hold split_run's frame, whose trajectories
    belong to the calling thread."""
    tb = exc.__traceback__
    if tb is not None and tb.tb_frame.f_code is _split_run.__code__:
        exc.__traceback__ = tb.tb_next


# Frame counts of files counted through (an XTC's frame headers), kept by
# the file's identity (how it was opened, its device, inode, size and times):
# the runs that follow on the same file count it no more; a file written to
# since (its size or times changed), or another file at that path, is
# counted again. The newest last.
_counted: dict[tuple[Any, ...], int] = {}
_COUNTED_KEPT = 64


def _file_identity(origin):
    try:
        st = os.stat(origin[0])
    except (OSError, TypeError, ValueError):
        return None
    return (tuple(origin), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _frame_counts(trajs, files, chunk_frames):
    """Each trajectory's frames: the count its file states (len()), else
    counted through the file, once a file as it now stands."""
    counts = []
    for t, origin in zip(trajs, files):
        try:
            counts.append(len(t))
            continue
        except TypeError:
            pass
        key = _file_identity(origin)
        count = _counted.pop(key, None) if key is not None else None
        if count is None:
            count = t.count_frames(chunk_frames=chunk_frames)
        if key is not None and key == _file_identity(origin):  # not written to while counted
            _counted[key] = count
            while len(_counted) > _COUNTED_KEPT:
                del _counted[next(iter(_counted))]
        counts.append(count)
    return counts


def split_run(plan, desc, trajs, files, args, kwargs, client, n_blocks):
    weighed = {}
    t = _wall_clock()
    out = _split_run(plan, desc, trajs, files, args, kwargs, client, n_blocks, weighed)
    if weighed:
        _ran(client, weighed["key"], weighed["blocks"], _wall_clock() - t)
    return out


def _split_run(plan, desc, trajs, files, args, kwargs, client, n_blocks, weighed):
    name = desc["name"]
    distributed = _distributed()
    if not isinstance(client, distributed.Client):
        raise TypeError(f"{name}.run(): client must be a dask.distributed.Client, "
                        f"not '{type(client).__name__}'")
    if client.status in ("closing", "closed"):
        raise ValueError(f"{name}.run(): the client is closed; pass a running Client")
    if n_blocks is not None and (isinstance(n_blocks, bool) or not isinstance(n_blocks, int)
                                 or n_blocks < 1):
        raise ValueError(f"{name}.run(): n_blocks must be a positive int, not {n_blocks!r}")
    for k, f in enumerate(files):
        if f is None:
            raise ValueError(f"argument 'traj': trajectory {k} holds frames given in memory "
                             "(PyTrajectory.from_numpy); a split run needs trajectories opened "
                             "from files, which the workers open again")
    try:
        bound = _signature(type(plan).run).bind(plan, *args, **kwargs)
    except TypeError:
        plan.run(*args, **kwargs)  # raises the plan's own message
        raise
    options = dict(bound.arguments)
    del options["self"]
    traj, system = options.pop("traj"), options.pop("system")
    frame_indices = options.pop("frame_indices", None)
    by_atoms = desc["split"] == "atoms"
    partial = desc["partials"] and desc["split"] in ("sums", "atoms")
    # The arguments, checked by the plan itself on a run of no frames, whose
    # CPU time each block pays again (with its first call's cold caches).
    t = _cpu_clock()
    if partial:
        plan.run_partial(traj, system, frame_indices=[], **options)
    else:
        plan.run(traj, system, frame_indices=[], **options)
    fixed = _cpu_clock() - t
    # The frame numbers in the one-process run's forms, read as it reads them.
    given = None if frame_indices is None else sylo_py._resolve_frame_indices(frame_indices, None)
    if given == []:
        return plan.run(traj, system, frame_indices=given, **options)

    workers = _workers_of(client)
    # The frames of the run, counted only where the blocks are cut from them
    # or the block count weighs them: one block reads them as one process does.
    starts = []
    wanted = None

    def resolve():
        nonlocal starts, wanted
        if wanted is None:
            starts = [0]
            for c in _frame_counts(trajs, files, options.get("chunk_frames")):
                starts.append(starts[-1] + c)
            wanted = (range(starts[-1]) if given is None
                      else sylo_py._resolve_frame_indices(given, starts[-1]))
        return wanted

    weighs = n_blocks is None and len(workers) > 1
    if (weighs or (n_blocks or 1) > 1 and not by_atoms) and not resolve():
        # What one process says of a run of no frames.
        if frame_indices is None:
            return plan.run(traj, system, **options)
        return plan.run(traj, system, frame_indices=given, **options)
    continued_as = []

    def continued():
        """The plan and options of a block that does not start at the run's
        first frame: the first frame of the whole run is its reference, and
        its grid is laid on that frame."""
        if continued_as:
            return continued_as[0]
        block_plan, block_options = plan, options
        if desc["first_frame_reference"] and not by_atoms:
            if len(files) == 1:
                # One file, which every block opens whole: the frame's number,
                # read by each worker, travels instead of its coordinates.
                reference = wanted[0]
            else:
                k = _file_of(wanted[0], starts)
                first = _open(files[k], system)
                reference = np.ascontiguousarray(first.read_frames([wanted[0] - starts[k]])["coords"][0])
                del first
            block_plan = _with_reference(plan, desc["reference_index"], reference)
            # A frame number of the run's one file, checked by the constructor, needs
            # no trial run (which would decode the frame); coordinates do.
            if len(files) > 1:
                try:
                    block_plan.run(traj, system, frame_indices=[], **options)
                except Exception as exc:
                    raise ValueError(f"{name} does not split with its reference taken from the "
                                     f"first frame here: {exc}") from exc
        if desc.get("lays_grid"):
            # Every block lays its grid on the run's first frame, read here once.
            k = _file_of(wanted[0], starts)
            first = _open(files[k], system)
            frame = first.read_frames([wanted[0] - starts[k]], include_box_matrix=True)
            del first
            block_options = dict(options, first_frame={key: frame[key] for key in ("coords", "box", "box_matrix")})
        continued_as.append((block_plan, block_options))
        return continued_as[0]

    n = _block_count(n_blocks, len(workers), len(wanted) if weighs else None, by_atoms)
    mode = "partial" if partial else "run"
    # Blocks run here (n_blocks=None), each (result, run position, frames):
    # the frames timed, and the rest where no split gains.
    here = []
    done = 0
    key = per = work_of = None  # the run weighed, the CPU seconds a frame took here, a block's work
    if n is None:
        key = _run_key(plan, desc, files, wanted, options, workers)
        kept = _kept_choice(client, key)
        if kept is None or kept[0]:
            # A count is kept for the workers it was weighed on: those known
            # here can be seconds old (a client made from an address), so
            # they are confirmed before a split is weighed or taken again.
            asked = _workers_of(client, ask=True)
            if asked != workers:
                workers = asked
                key = _run_key(plan, desc, files, wanted, options, workers)
                kept = _kept_choice(client, key)
        n, per, times = kept or (None, None, {})
        if n and times and "0" not in times and per is not None and per * len(wanted) < _EXPLORE_BELOW:
            # Split the first time, and never run here: here, this time,
            # which the next runs compare (a run weighed at a second or more
            # is not run here to learn what it would cost).
            n = 0
        if n is None:
            keep = True
            # Workers that lack the system are sent it first: one round trip more.
            sent = _sent.get((id(client), id(system)))
            sends = (sent is None or sent[0]() is not client or sent[1]() is not system
                     or not set(workers) <= sent[4])
            if by_atoms:
                # Shares of the atoms each read every frame: the frame timed is not kept.
                per = _frame_cost(plan, files, system, wanted[:1], options, partial)
                if per is None:
                    n, keep = len(workers), False
                else:
                    n, keep = _remote_blocks(per * len(wanted), len(workers), len(workers),
                                             fixed, client, sends=sends)
            else:
                try:
                    here, per = _timed_here(plan, mode, files, starts, system, wanted, options,
                                            desc.get("frame_multiple", 1), continued,
                                            stays_here=lambda work: _stays_here(work, client, len(workers), sends),
                                            empty=fixed)
                except Exception:
                    # The plan does not run on its first frames alone: a block a
                    # worker, whose blocks say what fails.
                    here, n, keep = [], len(workers), False
                else:
                    done = sum(count for _, _, count in here)
                    n, keep, work_of = _weigh_rest(plan, mode, files, starts, system, wanted, done, per,
                                                   options, continued, desc.get("frame_multiple", 1),
                                                   len(workers), fixed, client, sends)
            if keep:
                _keep_choice(client, key, (n, per, {}))
        # A weighed run takes at most a block a worker it has now.
        n = min(n, len(workers))
        weighed.update(key=key, blocks=n)
        if n == 0 and (by_atoms or not here or done * _RUN_WHOLE_BELOW <= len(wanted)):
            # Finished here: the one-process run, as one block on a worker runs it;
            # the frames timed run again where they are a small share of the run,
            # whose rest alone can cost more than the whole (a SASA of residue 1 over frames
            # 5-499 of the benchmark 235 ms, of 0-499 181).
            part = (0, 1) if by_atoms else None if partial else 0
            here = [(sylo_py._split_task(mode, plan, files, system, given, options, part).value,
                     0, len(wanted))]
            done = len(wanted)
        elif n == 0 and done < len(wanted):
            block_files, local, _ = _block(wanted[done:], starts, files)
            how, opts = continued()
            out = sylo_py._split_task(mode, how, block_files, system, local, opts,
                                      None if partial else done).value
            here.append((out, done, len(wanted) - done))
            done = len(wanted)
    if not by_atoms and n > 1:
        n = min(n, len(resolve()) - done)
    # Blocks on the workers that do not start at the run's first frame, or more than one.
    split = n > 0 and (n > 1 or done > 0)

    import pickle
    paths = ", ".join(f[0] for f in files)
    block_plan, options = continued() if split else (plan, options)

    # Blocks of frames that sum carry the run's token and their index in their
    # partials: finish tells them apart by it, where their frames repeat.
    import uuid
    token = uuid.uuid4().hex if partial else None  # a run's blocks need none
    tasks = []
    count = len(here) + (n if done or not by_atoms else 0)  # blocks of frames in all
    if by_atoms and n:
        # Every share reads the frames as given, as one process reads them.
        frames_text = "every frame" if given is None else f"the {len(given)} frame numbers given"
        for i in range(n):
            tasks.append((files, given, (i, n),
                          f"share {i} of {n} of the atoms, over {frames_text} of {paths}"))
    elif n == 1 and not split:
        # One block: the one-process run, on a worker.
        tasks.append((files, given, (token, 0, 1) if partial else 0,
                      ("every frame" if given is None else f"the {len(given)} frame numbers given")
                      + f" of the run: {paths}"))
    elif n:
        # Blocks start at multiples of the plan's frame multiple (its blocks
        # of frames counted from the run's first frame), after those run here.
        cuts = _cuts(done, len(wanted), n, desc.get("frame_multiple", 1))
        count = len(here) + len(cuts) - 1
        for i, (at, end) in enumerate(zip(cuts, cuts[1:])):
            frames = wanted[at:end]
            block_files, local, where = _block(frames, starts, files)
            # A block run whole is told the run position of its first frame,
            # from which its frames without a time count theirs.
            tasks.append((block_files, local, (token, len(here) + i, count) if partial else at,
                          f"frames {frames[0]}-{frames[-1]} of the run: {where}"))
    if partial and not by_atoms:
        # The blocks run here carry their place among the run's blocks as the
        # workers' do.
        for i, (out, _, _) in enumerate(here):
            out["block"] = (token, i, count)
            out["id"] = _partial_id(out)
    if not tasks:
        return _finished(plan, desc, system, [out for out, _, _ in here],
                         [(at, frames) for _, at, frames in here], partial, by_atoms, token)

    sent = _sent_entry(client, system)
    system_arg = sent[2]
    carried = bool(set(workers) - sent[4])
    # Workers that keep the run's system have run blocks before: their
    # blocks' costs stand for the next runs'; new workers' first do not.
    warm = not carried
    if carried and len(tasks) == 1:
        # One block, on a worker that may lack the system: it goes straight
        # to one worker (a scatter, not through the scheduler), where the
        # block then runs and keeps it.
        try:
            system_arg = (sent[2], client.scatter(sent[3], direct=True, hash=False))
        except Exception:  # a worker gone under the scatter: the block carries it
            system_arg = (sent[2], sent[3])
    elif carried:
        # The system goes once to each worker that lacks it (one client.run);
        # blocks carry it where that failed.
        _send_system(client, sent, workers)
        carried = bool(set(workers) - sent[4])
        if carried:
            system_arg = (sent[2], sent[3])
    # A carried system comes back with the address of the worker that keeps it.
    # A plan carrying a reference's coordinates travels once, to every worker;
    # another rides, pickled, in each task.
    carries_coords = block_plan is not plan and len(files) > 1
    if carries_coords:
        plan_f = client.scatter(block_plan, hash=False, broadcast=True)
    else:
        # Pickled here once, not once a block (a plan of many selected atoms
        # takes a millisecond or more to pickle).
        plan_f = pickle.dumps(block_plan)
    # Blocks are bound to no worker: an address may vanish with its worker,
    # and a block bound to it would wait for ever.
    # One message for every block: the scheduler takes them up at once, not
    # one submit after another while the first blocks already run.

    def submit():
        k = len(tasks)
        return client.map(sylo_py._split_task, [mode] * k, [plan_f] * k, [t[0] for t in tasks],
                          [system_arg] * k, [t[1] for t in tasks], [options] * k,
                          [t[2] for t in tasks], pure=False)

    sent_at = _wall_clock()
    futures = submit()
    results = None
    for attempt in range(_RUNS_KEPT_UP):
        try:
            results, left = _gathered(client, futures)
        except (Exception, _cancelled()) as exc:
            # A result lost with a worker that died after its block ended:
            # Dask runs that block again, and the next gather sees how it ends.
            _without_this_frame(exc)
            continue
        if left:
            raise RuntimeError(
                f"{name}: block{'s' if len(left) > 1 else ''} "
                f"{', '.join(map(str, left))} of {len(tasks)} ("
                + "; ".join(tasks[i][3] for i in left)
                + f") found no worker: the cluster has had none for {_NO_WORKER_WAIT:.0f} s")
        if results is not None:
            break
        if (attempt + 1 < _RUNS_KEPT_UP
                and any(f.status == "cancelled" or (f.status == "error" and _MISSING in str(f.exception()))
                        for f in futures)):
            # A worker that started since the system was sent, or blocks a
            # restart of the cluster cancelled: run again, each block
            # carrying the system, whichever workers it finds.
            client.cancel(futures)
            sent = _sent_entry(client, system)
            sent[4] = set()
            carried, system_arg = True, (sent[2], sent[3])
            futures = submit()
            continue
        for i, (future, task) in enumerate(zip(futures, tasks)):
            if future.status in ("finished", "pending", "lost"):
                continue
            try:
                future.result()
                raise RuntimeError(f"block ended as {future.status!r}")
            except (Exception, _cancelled()) as exc:
                client.cancel(futures[i + 1:])
                _without_this_frame(exc)
                raise RuntimeError(f"{name}: block {i} of {len(tasks)} ({task[3]}) failed on its "
                                   f"worker: {type(exc).__name__}: {exc}") from exc
        # Every block finished but a result was lost before the gather took
        # it: Dask runs that block again.
    if results is None:
        client.cancel(futures)
        raise RuntimeError(f"{name}: the blocks' results were lost with their workers "
                           f"{_RUNS_KEPT_UP} times; the run was given up")
    took = _wall_clock() - sent_at
    if warm and attempt == 0 and key is not None and per is not None:
        _weighed_again(client, per, fixed, took, tasks, by_atoms, len(wanted) if by_atoms else 0,
                       work_of if len(files) == 1 else None)
    results = [r.value for r in results]
    if carried:
        sent[4].update(address for address, _ in results if address is not None)
        results = [out for _, out in results]
    blocks = [(at, frames) for _, at, frames in here]
    blocks += [(part, None if frames is None else len(frames)) for _, frames, part, _ in tasks]
    return _finished(plan, desc, system, [out for out, _, _ in here] + results, blocks, partial,
                     by_atoms, token)


def _finished(plan, desc, system, results, blocks, partial, by_atoms, token):
    """The run's result from its blocks' results, in run order; `blocks`
    gives each block's run position (its part, for partials) and frames."""
    if partial:
        order = _RunOrder(results)
        if not by_atoms:
            order.token = token
        return plan.finish(system, order)
    rule, _ = _parse(desc["detail"])
    out = _join(rule, results, "the result", {"name": desc["name"], "blocks": blocks})
    if desc["detail"].endswith("dssp)"):
        out = _join_dssp(out, desc["name"])
    return out
