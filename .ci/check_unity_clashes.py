#!/usr/bin/env python3
"""Fails when two sources of one unity batch define the same file-local name.

A unity batch compiles several sources as one translation unit, so names a
source keeps to itself (anonymous namespace, `static`) meet the names of its
batch-mates: an equal signature breaks the build, a different one silently
joins an overload set. The batches are read from the unity files CMake wrote
into the build directory. Names inside a `namespace SYLO_UNITY_ID` are unique
per source and never clash.

usage: check_unity_clashes.py [BUILD_DIR]      (default: build)
       check_unity_clashes.py --sources A.cpp B.cpp ...   (one batch)
"""

import glob
import json
import os
import re
import sys

KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype",
    "static_assert", "operator", "noexcept", "requires", "catch", "new", "delete",
}


def strip_code(text):
    """The text with comments, string and character literals blanked out
    (line breaks kept), and preprocessor lines removed."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    lines = "".join(out).split("\n")
    # Drop preprocessor lines (with their continuations).
    kept, cont = [], False
    for line in lines:
        is_pp = cont or line.lstrip().startswith("#")
        cont = is_pp and line.rstrip().endswith("\\")
        kept.append("" if is_pp else line)
    return "\n".join(kept)


def declared_name(head):
    """The name a namespace-scope declaration introduces, or None."""
    head = head.strip()
    # Leading template heads.
    while head.startswith("template"):
        depth, i = 0, head.find("<")
        if i < 0:
            return None
        for j in range(i, len(head)):
            if head[j] == "<":
                depth += 1
            elif head[j] == ">":
                depth -= 1
                if depth == 0:
                    head = head[j + 1:].strip()
                    break
        else:
            return None
    m = re.match(r"(?:using\s+(\w+)\s*=)", head)
    if m:
        return m.group(1)
    if head.startswith(("using ", "namespace ", "extern ", "friend ")):
        return None
    m = re.match(r"(?:(?:enum\s+(?:class|struct)\s+)|(?:enum\s+)|(?:struct\s+)|(?:class\s+)|(?:union\s+))"
                 r"(?:\[\[[^\]]*\]\]\s*)?(\w+)", head)
    if m:
        return m.group(1)
    # A function: the identifier before the first top-level "(".
    depth = 0
    for i, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">":
            depth = max(0, depth - 1)
        elif c in "={" and depth == 0:
            break
        elif c == "(" and depth == 0:
            m = re.search(r"(~?\w+)\s*$", head[:i])
            if m and m.group(1) not in KEYWORDS and not head[:i].rstrip().endswith("operator"):
                if re.search(r"\boperator\b", head[:i]):
                    return None
                return m.group(1)
            return None
    # A variable: the identifier before "=", "{", "[" or the end.
    m = re.match(r"([^=\[{]*?)(\w+)\s*(?:\[[^\]]*\]\s*)*(?:[={]|$)", head, re.S)
    if m and m.group(1).strip():
        name = m.group(2)
        return None if name in KEYWORDS else name
    return None


def has_top_level_eq(head):
    """Whether `head` holds an "=" outside brackets (an initializer)."""
    depth = 0
    for k, c in enumerate(head):
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth = max(0, depth - 1)
        elif c == "=" and depth == 0 and head[k - 1:k] not in ("=", "!", "<", ">") \
                and head[k + 1:k + 2] != "=" and not head[:k].rstrip().endswith("operator"):
            return True
    return False


def file_local_names(text):
    """(scope, name) of every name the source keeps to itself: declared in an
    anonymous namespace or `static` at namespace scope."""
    code = strip_code(text)
    names = set()
    # Scope stack entries: ("ns", name) / ("anon", None) / ("unique", None) / ("other", None)
    stack = []
    item = []  # text of the current declaration at this level
    i, n = 0, len(code)

    def ns_path():
        return "::".join(s[1] for s in stack if s[0] == "ns")

    def at_namespace_scope():
        return all(s[0] in ("ns", "anon", "unique") for s in stack)

    def local_scope():
        kinds = [s[0] for s in stack]
        if "unique" in kinds:
            return None
        return "anon" if "anon" in kinds else "ns"

    def record(head, body_follows):
        if not at_namespace_scope():
            return
        h = " ".join(head.split())
        if not h:
            return
        scope = local_scope()
        if scope is None:
            return
        is_static = re.match(r"(?:template\s*<.*?>\s*)?(?:inline\s+|constexpr\s+)*static\b", h) is not None
        if scope == "ns" and not is_static:
            return
        h = re.sub(r"^(?:(?:static|inline|constexpr|consteval|constinit|const|thread_local)\b\s*|\[\[[^\]]*\]\]\s*)+", "", h)
        if h.startswith("static_assert"):
            return
        name = declared_name(h)
        if name and name != "main":
            names.add((ns_path(), name))

    while i < n:
        c = code[i]
        if c == "{":
            head = "".join(item)
            item = []
            h = " ".join(head.split())
            m = re.match(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*$", h)
            if at_namespace_scope() and m:
                if not m.group(1):
                    stack.append(("anon", None))
                elif m.group(1) == "SYLO_UNITY_ID":
                    stack.append(("unique", None))
                else:
                    for part in m.group(1).split("::"):
                        stack.append(("ns", part))
                    # Several frames for one brace: remember how many to pop.
                    stack[-1] = ("ns", m.group(1).split("::")[-1], len(m.group(1).split("::")))
                i += 1
                continue
            # Skip to the matching brace (a body, an initializer or a class).
            depth, j = 1, i + 1
            while j < n and depth:
                if code[j] == "{":
                    depth += 1
                elif code[j] == "}":
                    depth -= 1
                j += 1
            if has_top_level_eq(h) or re.search(r"[\w>]\s*$", h) and re.search(r"[=(,]", h) is None \
                    and re.match(r"^(?:.*\s)?(?:struct|class|union|enum)\b", h) is None \
                    and not at_namespace_scope():
                # A braced value inside an initializer: part of this declaration.
                item = list(head) + ["{}"]
                i = j
                continue
            if at_namespace_scope():
                record(head, True)
            item = []
            i = j
            # "struct X {...} x;" or "= {...};": swallow up to the ";".
            k = i
            while k < n and code[k] in " \t\n":
                k += 1
            if k < n and code[k] == ";":
                i = k + 1
            continue
        if c == "}":
            item = []
            if stack:
                top = stack.pop()
                if top[0] == "ns" and len(top) == 3:
                    for _ in range(top[2] - 1):
                        stack.pop()
            i += 1
            continue
        if c == ";":
            record("".join(item), False)
            item = []
            i += 1
            continue
        item.append(c)
        i += 1
    return names


def compiled_files(build_dir):
    """The files the build directory's compile_commands.json compiles, or None without one."""
    try:
        with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError):
        return None
    return {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in entries}


def unity_batches(build_dir):
    """Each unity file the build directory compiles, with the sources it includes.
    Unity files another configuration left (another batch size, say) are not read."""
    batches = []
    pattern = os.path.join(build_dir, "**", "Unity", "unity_*_cxx.cxx")
    current = compiled_files(build_dir)
    for path in sorted(glob.glob(pattern, recursive=True)):
        if current is not None and os.path.normpath(os.path.abspath(path)) not in current:
            continue
        sources = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'\s*#include\s+"([^"]+)"', line)
                if m:
                    src = m.group(1)
                    if not os.path.isabs(src):
                        cand = os.path.normpath(os.path.join(os.path.dirname(path), src))
                        src = cand if os.path.exists(cand) else src
                    sources.append(src)
        batches.append((path, sources))
    return batches


def clashes(sources, source_root=None):
    """{(scope, name): [sources]} for names defined by more than one source."""
    seen = {}
    for src in sources:
        path = src
        if not os.path.isabs(path) and source_root:
            path = os.path.join(source_root, path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for key in file_local_names(f.read()):
                seen.setdefault(key, []).append(src)
    return {k: v for k, v in seen.items() if len(v) > 1}


def main(argv):
    if len(argv) > 1 and argv[1] == "--sources":
        batches = [("(given)", argv[2:])]
        root = None
    else:
        build_dir = argv[1] if len(argv) > 1 else "build"
        batches = unity_batches(build_dir)
        if not batches:
            print(f"error: no unity batch files under {build_dir} (configure the build first)",
                  file=sys.stderr)
            return 2
        root = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))
    failed = 0
    for batch, sources in batches:
        for (scope, name), where in sorted(clashes(sources, root).items()):
            failed += 1
            shown = f"{scope}::{name}" if scope else name
            print(f"{batch}: file-local `{shown}` is defined in " + ", ".join(where))
    if failed:
        print(f"{failed} file-local name(s) shared inside a unity batch: rename one, or put the "
              "helpers in `namespace SYLO_UNITY_ID`", file=sys.stderr)
        return 1
    print(f"unity batches: {len(batches)} checked, no shared file-local names")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
