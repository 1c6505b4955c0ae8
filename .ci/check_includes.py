#!/usr/bin/env python3
"""Fail when an #include runs against the allowed direction.

Between libraries: a library may include only its own headers and those of
the libraries it links (directly or through them), as the CMake files say.
Inside kelm-cg: a file may include only its own folder and the folders below
it, in the order kelm-cg/README.md lists under "## Layers".

Usage: check_includes.py [ROOT]   (ROOT defaults to the repository root)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LINK = re.compile(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", re.S)
LAYER = re.compile(r"^\d+\.\s+`([\w-]+)`", re.M)
SOURCE_EXT = (".hpp", ".cpp", ".h", ".inc")
# Targets of sylo-py's folders; the rest of sylo-py/src is the module itself.
PY_TARGETS = {"binding": "sylo-py-binding", "contract": "sylo-contract"}
LAYERED = "kelm-cg"


def libraries(root):
    """Top-level folders that hold a library: include/ or src/ beside a CMakeLists.txt."""
    out = []
    for name in sorted(os.listdir(root)):
        d = os.path.join(root, name)
        if os.path.isfile(os.path.join(d, "CMakeLists.txt")) and (
            os.path.isdir(os.path.join(d, "include")) or os.path.isdir(os.path.join(d, "src"))
        ):
            out.append(name)
    return out


def link_graph(root, libs):
    top = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    every = re.search(r"set\(SYLO_LIBRARIES([^)]*)\)", top).group(1).split()
    deps = {}
    for lib in libs:
        text = open(os.path.join(root, lib, "CMakeLists.txt"), encoding="utf-8").read()
        for target, rest in LINK.findall(text):
            words = [w for w in rest.split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
            # `${lib}` is the loop over every library (the module links them all).
            words = [x for w in words for x in (every if w == "${lib}" else [w])]
            deps.setdefault(target, set()).update(w for w in words if "::" not in w and "$" not in w)
    return deps


def closure(deps, target):
    seen, stack = {target}, [target]
    while stack:
        for d in deps.get(stack.pop(), ()):
            if d not in seen:
                seen.add(d)
                stack.append(d)
    return seen


def owner(root, path):
    """(target, kelm-cg folder or None) of a file of the tree, None outside the libraries."""
    rel = os.path.relpath(path, root).split(os.sep)
    lib = rel[0]
    if lib == "sylo-py":
        if len(rel) > 2 and rel[1] == "src":
            if rel[2] == "contract" and "tests" in rel:
                return ("sylo-contract-tests", None)
            if rel[2] in PY_TARGETS and len(rel) == 4:  # the folder's own files, not its subfolders
                return (PY_TARGETS[rel[2]], None)
            return ("sylo_py", None)
        return ("_sylo_testext" if rel[1] == "testext" else None, None)
    if len(rel) < 3 or rel[1] not in ("include", "src"):
        return (None, None)
    folder = None
    if lib == LAYERED:
        inner = rel[4:] if rel[1] == "include" else rel[2:]  # past include/kelm/cg or src
        folder = inner[0] if len(inner) > 1 else ""
    return (lib, folder)


def layers(root):
    path = os.path.join(root, LAYERED, "README.md")
    text = open(path, encoding="utf-8").read()
    section = text.split("## Layers", 1)[1].split("\n## ", 1)[0]
    return LAYER.findall(section)


def check(root):
    root = os.path.abspath(root)
    libs = libraries(root)
    deps = link_graph(root, libs)
    include_dirs = [os.path.join(root, l, "include") for l in libs]
    include_dirs.append(os.path.join(root, "sylo-py", "src"))
    order = {name: i for i, name in enumerate(layers(root))}
    problems, files, edges = [], 0, 0
    for lib in libs:
        for top in ("include", "src", "testext"):
            for d, _, names in os.walk(os.path.join(root, lib, top)):
                for name in sorted(names):
                    if not name.endswith(SOURCE_EXT):
                        continue
                    path = os.path.join(d, name)
                    target, folder = owner(root, path)
                    if target is None or target.endswith("-tests"):
                        continue
                    files += 1
                    rel = os.path.relpath(path, root)
                    if folder is not None and folder not in order:
                        problems.append(f"{rel}: not in a kelm-cg layer folder")
                    allowed = closure(deps, target)
                    text = open(path, encoding="utf-8", errors="replace").read()
                    for quote, inc in INCLUDE.findall(text):
                        local = [os.path.join(d, inc)] if quote == '"' else []
                        cands = local + [os.path.join(i, inc) for i in include_dirs]
                        hit = next((os.path.normpath(c) for c in cands if os.path.isfile(c)), None)
                        if hit is None:
                            continue  # a system or third-party header
                        dep, dep_folder = owner(root, hit)
                        if dep is None:
                            continue
                        edges += 1
                        if dep not in allowed:
                            problems.append(f"{rel}: includes {inc} of {dep}, which {target} does not link")
                        elif (folder is not None and dep_folder is not None and dep == target
                              and dep_folder in order and folder in order
                              and order[dep_folder] > order[folder]):
                            problems.append(
                                f"{rel}: {folder}/ includes {inc} from {dep_folder}/, a higher layer")
    return problems, files, edges


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems, files, edges = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include check: {len(problems)} include(s) against the allowed direction", file=sys.stderr)
        return 1
    print(f"include check: {files} files, {edges} project includes, all in the allowed direction")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
