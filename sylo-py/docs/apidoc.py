"""The docstrings of sylo_py's public names: their sources and their checks.

Every public name, method and property of the module documents itself from
one entry in ``sylo-py/docs/api/*.txt``. An entry starts at a line
``@@ <key>`` and runs to the next such line; the key is a public name
(``PyRgPlan``, ``open_trajectory_auto``), ``Class.method`` or ``sylo_py``
(the module). ``*.method`` is the text of a method every plan class with it
shares, with ``{cls}`` standing for the class's name; a ``Class.method``
entry overrides it. ``&name`` is a fragment: a body line ``{{name}}`` is
replaced by its text (parameters many entries share). The body is numpydoc.
A Raises section may name a type again (an entry adding its own conditions
to a fragment's); the docstring lists each type once, its conditions joined
in the order given.

A class's entry is its one docstring: ``embed`` and ``check`` refuse a C++
class that carries a ``doc_text`` of its own.

Used three ways:
  python3 apidoc.py embed OUT.cpp FILE...   the C++ table the module reads
  python3 apidoc.py check [--run] [--only FILE] [FILE...]
                                            sections and doctests, against
                                            the built module on PYTHONPATH
and imported by the docstring test, which checks the module itself.
"""
from __future__ import annotations

import doctest
import os
import re
import sys
import tempfile
from pathlib import Path

ENTRY = re.compile(r"^@@ (\S+)\s*$")
FRAGMENT = re.compile(r"^([ \t]*)\{\{([A-Za-z0-9_]+)\}\}[ \t]*$", re.M)
KNOWN_SECTIONS = (
    "Parameters", "Attributes", "Returns", "Yields", "Raises", "Warns", "Warnings",
    "Notes", "See Also", "References", "Examples", "Methods", "Other Parameters",
)
DELIM = "sylo_doc"


def parse(paths):
    """{key: (text, path, line)} of every entry in the files."""
    out = {}
    for path in paths:
        key = None
        body: list[str] = []
        start = 0

        def close():
            if key is None:
                return
            if key in out:
                raise SystemExit(f"{path}:{start}: entry {key} already given at "
                                 f"{out[key][1]}:{out[key][2]}")
            out[key] = ("\n".join(body).strip("\n") + "\n", str(path), start)

        for n, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
            m = ENTRY.match(line)
            if m:
                close()
                key, body, start = m.group(1), [], n
            elif key is None:
                if line.strip():
                    raise SystemExit(f"{path}:{n}: text before the first '@@ key' line")
            else:
                body.append(line.rstrip())
        close()
    frags = {k[1:]: v[0].rstrip("\n") for k, v in out.items() if k.startswith("&")}

    def expand(text, path, line):
        def one(m):
            name = m.group(2)
            if name not in frags:
                raise SystemExit(f"{path}:{line}: no fragment &{name}")
            return "\n".join(m.group(1) + t if t else t for t in frags[name].splitlines())
        return FRAGMENT.sub(one, text)

    return {k: (fold_raises(expand(*v)), v[1], v[2]) for k, v in out.items()
            if not k.startswith("&")}


def _is_heading(lines, i):
    return (i + 1 < len(lines) and lines[i].strip() != "" and set(lines[i + 1].strip()) == {"-"}
            and len(lines[i + 1].strip()) == len(lines[i].strip()))


def fold_raises(text):
    """`text` with each type of its Raises section listed once: a later
    entry's conditions follow the first entry's ("If …" becoming "Also
    if …"), in the order given."""
    lines = text.split("\n")
    try:
        start = next(i + 2 for i in range(len(lines)) if lines[i] == "Raises" and _is_heading(lines, i))
    except StopIteration:
        return text
    end = next((i for i in range(start, len(lines)) if _is_heading(lines, i)), len(lines))
    lead, entries = [], {}
    cur = None
    for line in lines[start:end]:
        if line and not line[0].isspace():
            cur = line.strip()
            if cur in entries:
                entries[cur].append([])
            else:
                entries[cur] = [[]]
        elif cur is None:
            lead.append(line)
        else:
            entries[cur][-1].append(line)
    if all(len(v) == 1 for v in entries.values()):
        return text
    body = list(lead)
    for head, parts in entries.items():
        body.append(head)
        for n, part in enumerate(parts):
            while part and not part[-1].strip():
                part.pop()
            if n and part:
                first = part[0]
                indent = first[:len(first) - len(first.lstrip())]
                if first.lstrip().startswith("If "):
                    part[0] = indent + "Also if " + first.lstrip()[3:]
            body.extend(part)
    # The blank line that closed the section stays.
    if not lines[end - 1].strip():
        body.append("")
    return "\n".join(lines[:start] + body + lines[end:])


def resolve(docs, key):
    """The text for `key`, falling back to the shared '*.method' entry."""
    if key in docs:
        return docs[key][0]
    cls, _, meth = key.partition(".")
    if meth and f"*.{meth}" in docs:
        return docs[f"*.{meth}"][0].replace("{cls}", cls)
    return None


# Special methods with entries of their own: iteration, `with`, len() and bool().
DOCUMENTED_SPECIAL = ("__iter__", "__enter__", "__exit__", "__len__", "__bool__")


def public_entries(module):
    """(key, kind, object) for the module, its names, methods and properties."""
    out = [("sylo_py", "module", module)]
    for name in module.__all__:
        obj = getattr(module, name)
        if isinstance(obj, type):
            out.append((name, "class", obj))
            for attr, raw in vars(obj).items():
                if attr.startswith("_") and attr not in DOCUMENTED_SPECIAL:
                    continue
                kind = {"staticmethod": "function", "method_descriptor": "method",
                        "getset_descriptor": "property", "classmethod_descriptor": "function",
                        "member_descriptor": "property"}.get(type(raw).__name__)
                if kind:
                    out.append((f"{name}.{attr}", kind, getattr(obj, attr)))
        elif callable(obj):
            out.append((name, "function", obj))
    return out


def sections(text):
    """{section title: body} of a numpydoc text; '' holds the summary part."""
    lines = text.splitlines()
    out = {"": []}
    cur = ""
    i = 0
    while i < len(lines):
        if _is_heading(lines, i):
            cur = lines[i].strip()
            out.setdefault(cur, [])
            i += 2
            continue
        out[cur].append(lines[i])
        i += 1
    return {k: "\n".join(v).strip("\n") for k, v in out.items()}


def takes_parameters(obj):
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return False
    inner = sig.strip()[1:-1]
    params = [p.strip() for p in inner.split(",") if p.strip() not in ("", "$self", "/", "*")]
    return bool(params)


def check_text(key, kind, obj, text):
    """Problems of one entry's text, as short phrases."""
    if not text or not text.strip():
        return ["no docstring"]
    probs = []
    sec = sections(text)
    summary = sec[""].strip().splitlines()
    if not summary:
        probs.append("no summary line")
    heads = [ln.strip() for ln in sec.get("Raises", "").splitlines() if ln and not ln[0].isspace()]
    for head in sorted({h for h in heads if heads.count(h) > 1}):
        probs.append(f"Raises lists {head} more than once")
    for title in sec:
        if title and title not in KNOWN_SECTIONS:
            probs.append(f"unknown section {title!r}")
    if kind in ("module", "property"):
        return probs
    params = takes_parameters(obj)
    if params and "Parameters" not in sec:
        probs.append("no Parameters section")
    if kind in ("function", "method") and "Returns" not in sec and "Yields" not in sec:
        probs.append("no Returns section")
    if (params or kind in ("function", "method")) and "Raises" not in sec:
        probs.append("no Raises section")
    ex = sec.get("Examples", "")
    if ">>>" not in ex:
        probs.append("no Examples section with a doctest")
    else:
        name = key.rpartition(".")[2]
        call = f".{name}" if kind == "method" else name
        if call not in ex and name not in DOCUMENTED_SPECIAL:
            probs.append(f"Examples do not call {call}")
    return probs


OPTIONS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def run_examples(key, text, where="", verbose=False):
    """Runs the Examples section in a fresh namespace inside a temporary
    directory, with only the package and NumPy in it and NumPy's own print
    options, as a plain Python prompt has them; returns (failures, tried,
    report)."""
    import io
    import numpy as np
    import sylo_py
    ex = sections(text).get("Examples", "")
    if ">>>" not in ex:
        return 0, 0, ""
    globs = {"sylo_py": sylo_py, "np": np}
    test = doctest.DocTestParser().get_doctest(ex, globs, key, where, 0)
    out = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=OPTIONS, verbose=verbose)
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            r = runner.run(test, out=out.write)
        finally:
            os.chdir(old)
    return r.failed, r.attempted, out.getvalue()


def run_fresh(items, timeout=900):
    """Runs the Examples of each (key, text) in one new interpreter that
    holds only the installed package: the test suite's paths, helpers and
    fixtures are out of its reach, and it starts in an empty directory.
    Returns {key: (failures, tried, report)}."""
    import json
    import subprocess
    import sylo_py
    env = {k: v for k, v in os.environ.items() if not k.startswith("SYLO_FIXTURES")}
    # Only the folder the package was imported from (a build tree or site-packages).
    env["PYTHONPATH"] = str(Path(sylo_py.__file__).resolve().parents[1])
    with tempfile.TemporaryDirectory() as tmp:
        done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "run-fresh"],
                              input=json.dumps(items), capture_output=True, text=True,
                              cwd=tmp, env=env, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"the examples' interpreter ended with {done.returncode}:\n"
                           f"{done.stderr[-4000:]}")
    return {k: tuple(v) for k, v in json.loads(done.stdout.splitlines()[-1]).items()}


def _run_fresh_child():
    import json
    items = json.loads(sys.stdin.read())
    # The harness's own folder leaves the path before any example runs.
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(__file__).resolve().parent]
    out = {key: run_examples(key, text, "module") for key, text in items}
    sys.stdout.flush()
    print(json.dumps(out))
    return 0


OWN_DOC = re.compile(r"\bdoc_text\s*=")


def own_class_docs(src=Path(__file__).resolve().parents[1] / "src"):
    """Where a C++ class carries a docstring of its own ("file:line"): its
    docs/api entry is its one docstring, so each such place is a fault."""
    out = []
    for path in sorted(src.rglob("*.[ch]pp")):
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if OWN_DOC.search(line):
                out.append(f"{path}:{n}")
    return out


def embed(out_path, paths):
    own = own_class_docs()
    if own:
        raise SystemExit("\n".join(f"{w}: a class's docstring is its docs/api entry, not a "
                                   "doc_text of its own" for w in own))
    docs = parse(paths)
    rows = []
    for key in sorted(docs):
        text = docs[key][0]
        if f'){DELIM}"' in text:
            raise SystemExit(f"{docs[key][1]}:{docs[key][2]}: entry {key} holds ')" + DELIM + '"')
        # The length given: a constexpr view measuring a megabyte of text
        # runs past the compiler's evaluation limit.
        size = len(text.encode("utf-8"))
        rows.append(f'    {{"{key}", std::string_view(R"{DELIM}({text}){DELIM}", {size})}},')
    src = ("// Generated from sylo-py/docs/api/*.txt by sylo-py/docs/apidoc.py; do not edit.\n"
           "#include \"binding/api_docs.hpp\"\n\n#include <algorithm>\n#include <iterator>\n#include <string_view>\n\n"
           "namespace sylo::py {\nnamespace {\nconstexpr ApiDoc kDocs[] = {\n"
           + "\n".join(rows) + ("\n" if rows else "    {\"\", \"\"},\n") +
           "};\n}  // namespace\n\n"
           "std::span<const ApiDoc> api_doc_table() { return kDocs; }\n\n"
           "}  // namespace sylo::py\n")
    Path(out_path).write_text(src)


def main(argv):
    if argv and argv[0] == "run-fresh":
        return _run_fresh_child()
    if argv and argv[0] == "embed":
        embed(argv[1], argv[2:])
        return 0
    if not argv or argv[0] != "check":
        print(__doc__)
        return 2
    args = argv[1:]
    run = "--run" in args
    args = [a for a in args if a != "--run"]
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = str(Path(args[i + 1]).resolve())
        del args[i:i + 2]
    files = [Path(a) for a in args] or sorted((Path(__file__).parent / "api").glob("*.txt"))
    docs = parse(files)
    import sylo_py
    bad = 0
    seen_examples = set()
    missing = []
    for key, kind, obj in public_entries(sylo_py):
        text = resolve(docs, key)
        src = docs.get(key) or docs.get("*." + key.partition(".")[2])
        if only and (not src or str(Path(src[1]).resolve()) != only):
            continue
        if text is None:
            missing.append(key)
            continue
        for p in check_text(key, kind, obj, text):
            print(f"{src[1]}:{src[2]}: {key}: {p}")
            bad += 1
        if run:
            ex = sections(text).get("Examples", "")
            if ex in seen_examples:
                continue
            seen_examples.add(ex)
            failed, tried, report = run_examples(key, text, src[1])
            if failed:
                print(f"{src[1]}:{src[2]}: {key}: {failed} of {tried} examples failed\n{report}")
                bad += 1
    for where in own_class_docs():
        print(f"{where}: a class's docstring is its docs/api entry, not a doc_text of its own")
        bad += 1
    known = {k for k, _, _ in public_entries(sylo_py)}
    for key, (_, path, line) in docs.items():
        if not key.startswith("*.") and key not in known and (not only or str(Path(path).resolve()) == only):
            print(f"{path}:{line}: {key}: not a public name of the module")
            bad += 1
    if not only:
        print(f"{len(missing)} public names without an entry" + (": " + ", ".join(missing[:20]) + (" …" if len(missing) > 20 else "") if missing else ""))
    print("ok" if not bad else f"{bad} problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
