#!/usr/bin/env python3
"""Fail when an #include or a link runs against the declared architecture.

The data it reads:
- the CMake files, evaluated as far as targets go: which files each target
  compiles, its include directories and its links, each with its scope and
  the file and line that declare it; a link written as a generator
  expression counts for the targets it names;
- the order, bottom to top: SYLO_LIBRARIES and then SYLO_TOP_TARGETS in the
  top CMakeLists.txt (the top README's Layout section must list the same
  names in that order);
- kelm-cg's layer order: the list under "## Layers" in kelm-cg/README.md.

Rules:
- a target of the order links only targets below it, and no link closes
  a cycle; a link it cannot read fails;
- a program in a library's tests/, fuzz/, bench/ or programs/ folder (the
  last: programs it ships) belongs to that library: it links and includes only it, the libraries below it and the
  test support target; programs of the top-level bench/ and the test
  extension may link any library and are linked by none; any other target
  fails;
- a file includes only its own target's headers and those of targets (or
  third-party packages) its target links directly: include what you link;
  a PRIVATE link of a linked library gives no rights; an include of a
  target above its own fails whatever it links;
- no file includes another library's private headers (outside the include
  directories the owner declares PUBLIC), whatever path it takes;
- a public header includes only what its owner links PUBLIC, and none of
  its owner's private headers;
- a quote-include resolves against the file's folder, its target's include
  directories and those its links pass on; an include that names no file
  in quotes or angle brackets (a computed include) fails;
- inside kelm-cg, a file includes only its own layer folder and those below;
- no file or CMake file of a library (of SYLO_LIBRARIES, its tests and
  programs included) names a folder of the Python module (MODULE_FOLDERS):
  the module tells the libraries where its files are.

Every C-family file of the tree is walked (benchmarks, fuzz targets, tests
and test support too), and so is every file a target compiles or a checked
file includes, whatever its extension; a file that belongs to no target
fails. Problems name the file and line.

Usage: check_includes.py [ROOT]   (ROOT defaults to the repository root)
"""

import fnmatch
import functools
import glob
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
LAYER = re.compile(r"^\d+\.\s+`([\w-]+)`", re.M)
WORD = re.compile(r"[A-Za-z_]\w*")
UNQUOTED = re.compile(r'(?:\$\{[^}]*\}|\$<[^>]*(?:<[^>]*>[^>]*)*>|[^\s()"#])+')
CXX_EXT = (".hpp", ".cpp", ".h", ".inc", ".cc", ".cxx", ".hh", ".c", ".ipp", ".tpp", ".inl", ".hxx", ".ixx")
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*include\b[ \t]*(.*)$", re.M)
SKIP_DIRS = {".git", "__pycache__"}
LAYERED = "kelm-cg"
ORDER_VAR = "SYLO_LIBRARIES"
TOP_VAR = "SYLO_TOP_TARGETS"  # above the libraries: the binding's targets and the module
# Folders whose targets may link any library and are linked by none.
FREE_DIRS = ("bench", os.path.join("sylo-py", "testext"))
# A library's own test, fuzz and benchmark programs, and the programs it
# ships, live in these folders of it.
SUPPORT_DIRS = ("tests", "fuzz", "bench", "programs")
SUPPORT_TARGET = "sylo-testing"
PUBLIC_SCOPES = ("PUBLIC", "INTERFACE")
# Folders the Python module ships beside it, which only the top names.
MODULE_FOLDERS = re.compile(r"\bsylo_py_data\b")

# Third-party headers and the link item that gives them (as the CMake files
# spell it); any other unresolved <...> include is a system header.
THIRD_PARTY = [
    (re.compile(r"^fmt/"), "fmt::fmt"),
    (re.compile(r"^(unsupported/)?Eigen/"), "Eigen3::Eigen"),
    (re.compile(r"^pugixml\.hpp$"), "pugixml::pugixml"),
    (re.compile(r"^openssl/"), "OpenSSL::Crypto"),
    (re.compile(r"^(Python|structmember|frameobject)\.h$"), "Python::Module"),
    (re.compile(r"^numpy/"), "Python::NumPy"),
    (re.compile(r"^(hdf5(_hl)?|H5\w*)\.h$"), "${HDF5_LIBRARIES}"),
    (re.compile(r"^zlib\.h$"), "ZLIB::ZLIB"),
    (re.compile(r"^gtest/"), "GTest::gtest"),
    (re.compile(r"^gmock/"), "GTest::gmock"),
]
# Variables the CMake files take from find_package; links keep their spelling.
PRESET = {"HDF5_LIBRARIES": "${HDF5_LIBRARIES}", "HDF5_INCLUDE_DIRS": "", "CMAKE_DL_LIBS": "dl"}


# ---------------------------------------------------------------------------
# Generator expressions in link items, read for the targets they name.

# Expressions whose value is the link items themselves.
GENEX_ITEMS = {"BUILD_INTERFACE", "BUILD_LOCAL_INTERFACE", "INSTALL_INTERFACE", "LINK_ONLY", "TARGET_NAME",
               "TARGET_NAME_IF_EXISTS", "COMPILE_ONLY", "DEVICE_LINK", "HOST_LINK"}


def _split_top(text, seps):
    """Split text at the characters of `seps` that stand outside every $<...>."""
    out, depth, cur, i = [], 0, [], 0
    while i < len(text):
        if text.startswith("$<", i):
            depth += 1
            cur.append("$<")
            i += 2
            continue
        c = text[i]
        if c == ">" and depth:
            depth -= 1
        elif c in seps and not depth:
            out.append("".join(cur))
            cur = []
            i += 1
            continue
        cur.append(c)
        i += 1
    out.append("".join(cur))
    return out


def split_list(value):
    """A CMake list split at its semicolons, keeping each generator expression whole."""
    return _split_top(value, ";")


def library_name(item):
    """A link to a project library by flag or file (-lNAME, .../libNAME.a) as the library's name."""
    m = re.fullmatch(r"-l([\w.+-]+)", item) or re.fullmatch(r"(?:.*/)?lib([\w.+-]+?)\.(?:a|so(?:\.[\d.]+)?)", item)
    return m.group(1) if m else item


def genex_items(item):
    """The link items a link word names: itself, or those inside its generator expressions.
    ValueError for an expression that names no readable link."""
    if "$<" not in item:
        return [item]
    if not item.startswith("$<") or not item.endswith(">") or _split_top(item[2:-1], ">") != [item[2:-1]]:
        raise ValueError("not one whole generator expression")
    inner = item[2:-1]
    parts = _split_top(inner, ":")
    if len(parts) < 2:
        raise ValueError(f"$<{inner}> gives no link item")
    head, value = parts[0], ":".join(parts[1:])
    if head.startswith("$<") or head in ("0", "1"):
        pieces = split_list(value)  # a condition: the value in every case
    elif head in GENEX_ITEMS:
        pieces = split_list(value)
    elif head in ("TARGET_FILE", "TARGET_LINKER_FILE", "TARGET_OBJECTS"):
        pieces = [value]  # the target's own file or objects: linking it all the same
    elif head in ("LINK_LIBRARY", "LINK_GROUP"):
        pieces = _split_top(value, ",")[1:]
    elif head == "IF":
        branches = _split_top(value, ",")
        if len(branches) != 3:
            raise ValueError("$<IF:…> wants a condition and two values")
        pieces = split_list(branches[1]) + split_list(branches[2])
    else:
        raise ValueError(f"$<{head}:…> gives no link item it can name")
    out = []
    for piece in pieces:
        if piece:
            out += genex_items(piece)
    return out


# ---------------------------------------------------------------------------
# A small evaluator of the CMake files: enough to know the targets, their
# sources, include directories and links. Every branch of an if() is taken.

class Target:
    def __init__(self, name, cmake, kind):
        self.name, self.cmake, self.kind = name, cmake, kind
        self.sources, self.include_dirs, self.links = [], [], []  # (dir, scope), (item, scope)
        self.link_where, self.where = {}, None  # "file:line" of each link, of the definition

    def linked(self, item):
        return [scope for i, scope in self.links if i == item]


def _quoted(text, i):
    """The quoted argument starting at text[i] == '"', unescaped, and the index past it."""
    j, buf, n = i + 1, [], len(text)
    while j < n and text[j] != '"':
        if text[j] == "\\" and j + 1 < n:
            nxt = text[j + 1]
            buf.append({"n": "\n", "t": "\t"}.get(nxt, nxt if nxt in '\\"$;' else "\\" + nxt))
            j += 2
        else:
            buf.append(text[j])
            j += 1
    return "".join(buf), j + 1


def _skip_comment(text, i):
    if text.startswith("#[[", i):
        j = text.find("]]", i)
        return len(text) if j < 0 else j + 2
    j = text.find("\n", i)
    return len(text) if j < 0 else j


def _calls(text):
    """Command calls of a CMake file: (lower-case name, [(arg, quoted)], line).
    Nested parentheses (in conditions) come through as args of their own."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text[i] == "#":
            i = _skip_comment(text, i)
            continue
        m = WORD.match(text, i)
        if not m:
            i += 1
            continue
        name, start, i = m.group(0), m.start(), m.end()
        while i < n and text[i] in " \t":
            i += 1
        if i >= n or text[i] != "(":
            continue
        i += 1
        args, depth = [], 0
        while i < n:
            c = text[i]
            if c in " \t\r\n":
                i += 1
            elif c == "#":
                i = _skip_comment(text, i)
            elif c == '"':
                value, i = _quoted(text, i)
                args.append((value, True))
            elif c == ")" and depth == 0:
                i += 1
                break
            elif c in "()":
                depth += 1 if c == "(" else -1
                args.append((c, False))
                i += 1
            else:
                m = UNQUOTED.match(text, i)
                if not m:
                    i += 1
                    continue
                args.append((m.group(0), False))
                i = m.end()
        out.append((name.lower(), args, text.count("\n", 0, start) + 1))
    return out


BLOCK_END = {"if": "endif", "foreach": "endforeach", "function": "endfunction",
             "macro": "endmacro", "while": "endwhile"}


def _tree(calls, i=0, until=()):
    """Nest the calls into blocks: ("call", name, args) or ("block", kind, head, [bodies])."""
    nodes = []
    while i < len(calls):
        name, args, line = calls[i]
        if name in until:
            return nodes, i
        if name in BLOCK_END:
            end = BLOCK_END[name]
            stops = (end, "elseif", "else") if name == "if" else (end,)
            bodies, j = [], i + 1
            while True:
                body, j = _tree(calls, j, stops)
                bodies.append(body)
                if j >= len(calls) or calls[j][0] == end:
                    break
                j += 1
            nodes.append(("block", name, args, bodies))
            i = j + 1
        else:
            nodes.append(("call", name, args, line))
            i += 1
    return nodes, i


class CMakeModel:
    def __init__(self, root):
        self.root = root
        self.targets, self.functions, self.order, self.top, self.problems = {}, {}, [], [], []

    @staticmethod
    def expand(value, env):
        for _ in range(20):
            new = re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), value)
            new = re.sub(r"\$ENV\{\w+\}", "", new)
            if new == value:
                break
            value = new
        return value

    def args(self, raw, env):
        out = []
        for arg, quoted in raw:
            value = self.expand(arg, env)
            if quoted:
                out.append(value)
            else:
                out.extend(v for v in split_list(value) if v != "")
        return out

    @staticmethod
    def path(p, env):
        return os.path.normpath(p if os.path.isabs(p) else os.path.join(env["CMAKE_CURRENT_SOURCE_DIR"], p))

    def run_file(self, path, env):
        env = dict(env)
        env["CMAKE_CURRENT_SOURCE_DIR"] = env["CMAKE_CURRENT_LIST_DIR"] = os.path.dirname(path)
        env["__file"] = os.path.relpath(path, self.root)
        nodes, _ = _tree(_calls(open(path, encoding="utf-8").read()))
        self.run(nodes, env)

    def run(self, nodes, env):
        for node in nodes:
            if node[0] == "call":
                self.call(node[1], node[2], env, node[3])
                continue
            _, kind, head, bodies = node
            if kind in ("function", "macro"):
                words = [a for a, _ in head]
                self.functions[words[0].lower()] = (words[1:], bodies[0])
            elif kind == "foreach":
                words = self.args(head, env)
                var, rest, items = words[0], words[1:], []
                if rest[:1] == ["IN"]:
                    mode = None
                    for w in rest[1:]:
                        if w in ("LISTS", "ITEMS"):
                            mode = w
                        elif mode == "LISTS":
                            items += [v for v in env.get(w, "").split(";") if v]
                        else:
                            items.append(w)
                else:
                    items = rest
                for item in items:
                    env[var] = item
                    self.run(bodies[0], env)
            else:  # if / while: every branch, once
                for body in bodies:
                    self.run(body, env)

    def call(self, name, raw, env, line):
        # Where a call stands: inside a function, the line that called it.
        where = env.get("__callsite") or f"{env['__file']}:{line}"
        if name in self.functions:
            params, body = self.functions[name]
            words = self.args(raw, env)
            local = dict(env, __callsite=where)
            for k, p in enumerate(params):
                local[p] = words[k] if k < len(words) else ""
            local["ARGN"] = ";".join(words[len(params):])
            local["ARGV"] = ";".join(words)
            self.run(body, local)
            return
        a = self.args(raw, env)
        if not a:
            return
        if name == "set":
            values = []
            for w in a[1:]:
                if w in ("CACHE", "PARENT_SCOPE"):
                    break
                values.append(w)
            env[a[0]] = ";".join(values)
            if a[0] == ORDER_VAR and not self.order:
                self.order = values
            elif a[0] == TOP_VAR and not self.top:
                self.top = values
        elif name == "list" and len(a) >= 2:
            items = [v for v in env.get(a[1], "").split(";") if v]
            if a[0] == "APPEND":
                items += a[2:]
            elif a[0] == "FILTER" and len(a) >= 5:
                hit = [v for v in items if re.search(a[4], v)]
                items = hit if a[2] == "INCLUDE" else [v for v in items if v not in hit]
            elif a[0] == "REMOVE_ITEM":
                items = [v for v in items if v not in a[2:]]
            env[a[1]] = ";".join(items)
        elif name == "file" and a[0] in ("GLOB", "GLOB_RECURSE") and len(a) >= 2:
            found, skip = [], False
            for w in a[2:]:
                if skip:
                    skip = False
                elif w in ("LIST_DIRECTORIES", "RELATIVE"):
                    skip = True
                elif w not in ("CONFIGURE_DEPENDS", "FOLLOW_SYMLINKS"):
                    found += self.glob(self.path(w, env), a[0] == "GLOB_RECURSE")
            env[a[1]] = ";".join(sorted(set(found)))
        elif name == "cmake_parse_arguments" and len(raw) >= 4:
            kinds = {}
            for group, (words, _) in zip(("opt", "one", "multi"), raw[1:4]):
                for w in self.expand(words, env).split(";"):
                    if w:
                        kinds[w] = group
            values, key = {}, None
            for w in self.args(raw[4:], env):
                if w in kinds:
                    values[w] = ["TRUE"] if kinds[w] == "opt" else []
                    key = None if kinds[w] == "opt" else w
                elif key is not None:
                    values[key].append(w)
            for k in kinds:
                env[f"{a[0]}_{k}"] = ";".join(values.get(k, []))
        elif name == "add_subdirectory":
            path = os.path.join(self.path(a[0], env), "CMakeLists.txt")
            if os.path.isfile(path):
                self.run_file(path, env)
        elif name in ("add_library", "add_executable", "python_add_library"):
            if any(w in ("IMPORTED", "ALIAS") for w in a[1:]):
                return
            kind = "executable" if name == "add_executable" else "library"
            t = self.targets.setdefault(a[0], Target(a[0], env["__file"], kind))
            t.where = t.where or where
            self.add_links(t, split_list(env.get("__dir_links", "")), "PRIVATE", where)
            for w in a[1:]:
                if w.startswith("$<"):
                    if "TARGET_OBJECTS" in w:
                        self.add_links(t, [w], "PRIVATE", where)
                    continue
                if w in ("STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL",
                         "WITH_SOABI", "WIN32", "GLOBAL"):
                    continue
                t.sources.append(self.path(w, env))
            if name == "python_add_library":
                t.links.append(("Python::Module", "PRIVATE"))
        elif name == "link_libraries":  # every target defined after it in this folder and below
            env["__dir_links"] = ";".join([x for x in split_list(env.get("__dir_links", "")) if x] + a)
        elif name == "set_target_properties":
            words = a[a.index("PROPERTIES") + 1:] if "PROPERTIES" in a else []
            names = a[:a.index("PROPERTIES")] if "PROPERTIES" in a else []
            for k in range(0, len(words) - 1, 2):
                if words[k] in ("LINK_LIBRARIES", "INTERFACE_LINK_LIBRARIES"):
                    for n in names:
                        if n in self.targets:
                            scope = "PRIVATE" if words[k] == "LINK_LIBRARIES" else "INTERFACE"
                            self.add_links(self.targets[n], split_list(words[k + 1]), scope, where)
        elif name == "set_property" and a[0] == "TARGET" and "PROPERTY" in a:
            k = a.index("PROPERTY")
            if k + 1 < len(a) and a[k + 1] in ("LINK_LIBRARIES", "INTERFACE_LINK_LIBRARIES"):
                scope = "PRIVATE" if a[k + 1] == "LINK_LIBRARIES" else "INTERFACE"
                for n in a[1:k]:
                    if n in self.targets:
                        self.add_links(self.targets[n], a[k + 2:], scope, where)
        elif name == "target_sources" and a[0] in self.targets:
            t = self.targets[a[0]]
            for w in a[1:]:
                if "TARGET_OBJECTS" in w:
                    self.add_links(t, [w], "PRIVATE", where)
                elif w not in ("PUBLIC", "PRIVATE", "INTERFACE") and "$<" not in w:
                    t.sources.append(self.path(w, env))
        elif name in ("target_link_libraries", "target_include_directories") and a[0] in self.targets:
            t, scope = self.targets[a[0]], "PUBLIC"  # the plain signature passes links on
            for w in a[1:]:
                if w in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    scope = w
                elif w in ("LINK_PUBLIC", "LINK_PRIVATE"):
                    scope = w[5:]
                elif w in ("SYSTEM", "BEFORE", "AFTER") or (w.startswith("-") and not w.startswith("-l")):
                    continue
                elif name == "target_link_libraries":
                    self.add_links(t, [w], scope, where)
                elif "$<" in w:
                    continue
                else:
                    t.include_dirs.append((self.path(w, env), scope))

    def add_links(self, t, words, scope, where):
        for w in words:
            try:
                items = genex_items(w)
            except ValueError as e:
                self.problems.append(f"{where}: {t.name} links {w}, which the check cannot read ({e}): "
                                     f"write the link as a target name, or as $<BUILD_INTERFACE:…>, "
                                     f"$<LINK_ONLY:…>, $<TARGET_NAME:…> or a condition over one")
                continue
            for item in items:
                item = library_name(item)
                t.links.append((item, scope))
                t.link_where.setdefault(item, where)

    @staticmethod
    def glob(pattern, recurse):
        if not recurse:
            return [os.path.normpath(p) for p in glob.glob(pattern) if os.path.isfile(p)]
        head, tail = os.path.split(pattern)
        out = []
        for d, dirs, names in os.walk(head):
            dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS)
            out += [os.path.join(d, x) for x in names if fnmatch.fnmatchcase(x, tail)]
        return out


# ---------------------------------------------------------------------------

def layers(root):
    text = open(os.path.join(root, LAYERED, "README.md"), encoding="utf-8").read()
    section = text.split("## Layers", 1)[1].split("\n## ", 1)[0]
    return LAYER.findall(section)


def readme_order(root):
    """The numbered library names of the top README's Layout section, None without one."""
    path = os.path.join(root, "README.md")
    text = open(path, encoding="utf-8").read() if os.path.isfile(path) else ""
    if "\n## Layout" not in text:
        return None
    return LAYER.findall(text.split("\n## Layout", 1)[1].split("\n## ", 1)[0])


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        model = CMakeModel(self.root)
        env = dict(PRESET, PROJECT_SOURCE_DIR=self.root, CMAKE_SOURCE_DIR=self.root)
        model.run_file(os.path.join(self.root, "CMakeLists.txt"), env)
        self.targets = model.targets
        self.order = [n for n in model.order + model.top if n in self.targets]
        self.libraries = [n for n in model.order if n in self.targets]
        self.rank = {n: i for i, n in enumerate(self.order)}
        self.add_fuzz_targets()
        self.home, self.free = self.place_targets()
        self.source_owner, self.dir_sources, self.dir_declared = {}, {}, {}
        for t in self.targets.values():
            for s in t.sources:
                self.source_owner.setdefault(s, []).append(t.name)
                self.dir_sources.setdefault(os.path.dirname(s), set()).add(t.name)
            for d, _ in t.include_dirs:
                if t.kind != "fuzz":  # the fuzz scripts borrow their library's folders
                    self.dir_declared.setdefault(d, set()).add(t.name)
        self.all_dirs = sorted({d for t in self.targets.values() for d, _ in t.include_dirs if d})
        self.layer_rank = {name: i for i, name in enumerate(layers(self.root))}
        self.problems = list(model.problems)

    def add_fuzz_targets(self):
        # Fuzz targets are built by the scripts beside them, from their
        # library's sources and include directories (private ones too).
        for lib in self.order:
            d = os.path.join(self.root, lib, "fuzz")
            if not os.path.isdir(d):
                continue
            t = Target(f"{lib}/fuzz", f"the build scripts in {lib}/fuzz/", "fuzz")
            t.sources = [os.path.join(d, x) for x in sorted(os.listdir(d)) if x.endswith(CXX_EXT)]
            t.where = t.cmake
            t.links = [(lib, "PRIVATE")]
            t.include_dirs = [(p, "PRIVATE") for p, _ in self.targets[lib].include_dirs if p]
            self.targets[t.name] = t

    def place_targets(self):
        """(the library each test, fuzz or benchmark target of a library belongs to,
        the targets that may link any library)."""
        lib_dirs = {}
        for name in self.order:
            t = self.targets[name]
            lib_dirs.setdefault(os.path.dirname(os.path.join(self.root, t.cmake)), name)
            for src in t.sources:
                lib_dirs.setdefault(os.path.dirname(src), name)
        home, free = {}, set()
        for name, t in self.targets.items():
            if name in self.rank or name == SUPPORT_TARGET or not t.sources:
                continue
            places = set()
            for src in t.sources:
                rel = self.rel(src)
                if any(rel.startswith(d + os.sep) for d in FREE_DIRS):
                    places.add(None)
                    continue
                d, lib = os.path.dirname(src), None
                while d.startswith(self.root + os.sep):
                    if os.path.basename(d) in SUPPORT_DIRS and os.path.dirname(d) in lib_dirs:
                        lib = lib_dirs[os.path.dirname(d)]
                        break
                    d = os.path.dirname(d)
                places.add(lib or "?")
            if places == {None}:
                free.add(name)
            elif len(places) == 1 and "?" not in places:
                home[name] = places.pop()
        return home, free

    def place(self, name):
        """The rank a target's links and includes are held to; None for a target that may link anything."""
        if name in self.rank:
            return self.rank[name]
        if name in self.home:
            return self.rank[self.home[name]]
        return None

    def above(self, item, owner):
        """Whether target `item` stands above what `owner` may use."""
        if item not in self.rank or self.place(owner) is None:
            return False
        if owner in self.rank:
            return self.rank[item] >= self.rank[owner]
        return self.rank[item] > self.place(owner)  # a test may use its own library

    @functools.lru_cache(maxsize=None)
    def rel(self, path):
        return os.path.relpath(path, self.root)

    @functools.lru_cache(maxsize=None)
    def is_file(self, path):
        """os.path.isfile, asked once per path: the tree does not change during a check."""
        return os.path.isfile(path)

    def family(self, path):
        """The top folder of a file: a library's own files may reach its private headers."""
        return self.rel(path).split(os.sep)[0]

    @functools.lru_cache(maxsize=None)
    def owners(self, path):
        """Targets a file belongs to: those compiling it, else those of the nearest folder
        holding their sources or declared as their include directory."""
        if path in self.source_owner:
            return self.source_owner[path]
        d = os.path.dirname(path)
        while d.startswith(self.root) and d != self.root:
            if d in self.dir_sources:
                return sorted(self.dir_sources[d])
            if d in self.dir_declared:
                return sorted(self.dir_declared[d])
            d = os.path.dirname(d)
        return []

    def is_public(self, path, owner):
        return any(scope in PUBLIC_SCOPES and path.startswith(d + os.sep)
                   for d, scope in self.targets[owner].include_dirs)

    @functools.lru_cache(maxsize=None)
    def visible_dirs(self, name):
        """Include directories a target compiles with: its own and those its links pass on."""
        dirs = [d for d, _ in self.targets[name].include_dirs]
        seen, stack = {name}, [i for i, _ in self.targets[name].links]
        while stack:
            dep = stack.pop()
            if dep in seen or dep not in self.targets:
                continue
            seen.add(dep)
            t = self.targets[dep]
            dirs += [d for d, scope in t.include_dirs if scope in PUBLIC_SCOPES]
            stack += [i for i, scope in t.links if scope in PUBLIC_SCOPES]
        return [d for d in dirs if d]

    def route(self, name, goal):
        """(the target whose link reaches `goal`, that link's scope), nearest first; None if none."""
        seen, frontier = {name}, [name]
        while frontier:
            nxt = []
            for cur in frontier:
                for item, scope in self.targets[cur].links if cur in self.targets else ():
                    if item == goal:
                        return cur, scope
                    if item not in seen:
                        seen.add(item)
                        nxt.append(item)
            frontier = nxt
        return None

    # -- links ----------------------------------------------------------------

    def check_links(self):
        for name in self.order:
            t = self.targets[name]
            for item, _ in t.links:
                if item in self.targets and self.rank.get(item, len(self.order)) >= self.rank[name]:
                    self.problems.append(
                        f"{t.link_where.get(item, t.cmake)}: {name} links {item}, which is not below it in "
                        f"the library order ({ORDER_VAR} and {TOP_VAR} in CMakeLists.txt, bottom to top): "
                        f"drop the link, or move what {name} needs from {item} into a library below {name}")
        for name, lib in sorted(self.home.items()):
            t = self.targets[name]
            for item, _ in t.links:
                if item in self.targets and item not in (lib, SUPPORT_TARGET) and (
                        item not in self.rank or self.rank[item] > self.rank[lib]):
                    self.problems.append(
                        f"{t.link_where.get(item, t.cmake)}: {name}, a program of {lib}, links {item}, which is "
                        f"not {lib}, a library below it or {SUPPORT_TARGET}: drop the link (a test of {lib} "
                        f"tests {lib}; code that needs {item} is tested beside {item})")
        for name, t in sorted(self.targets.items()):
            if t.sources and name not in self.rank and name not in self.home and name not in self.free:
                self.problems.append(
                    f"{t.where or t.cmake}: {name} is neither a library of the order ({ORDER_VAR}, {TOP_VAR}), "
                    f"a program in a library's {', '.join(d + '/' for d in SUPPORT_DIRS)} folder, nor in "
                    f"{' or '.join(d + '/' for d in FREE_DIRS)}: place it in one of them")
            for item, _ in t.links:
                if item in self.free:
                    self.problems.append(f"{t.link_where.get(item, t.cmake)}: {name} links {item}, which no "
                                         f"target may link (benchmarks and the test extension stand on top)")
        # Cycles over every target: tests, benchmarks and the module too.
        state, cycles = {}, set()

        def visit(node, path):
            state[node] = 1
            path.append(node)
            for item, _ in self.targets[node].links:
                if item not in self.targets:
                    continue
                if state.get(item) == 1:
                    cyc = path[path.index(item):]
                    k = cyc.index(min(cyc))
                    cycles.add(tuple(cyc[k:] + cyc[:k]))
                elif item not in state:
                    visit(item, path)
            path.pop()
            state[node] = 2

        for name in sorted(self.targets):
            if name not in state:
                visit(name, [])
        for cyc in sorted(cycles):
            self.problems.append("link cycle: " + " -> ".join(cyc + (cyc[0],)) + ": drop one of these links")
        listed = readme_order(self.root)
        if listed is not None and listed != self.order:
            self.problems.append(
                f"README.md: the Layout section lists the libraries as {', '.join(listed) or 'nothing'}; "
                f"the order in CMakeLists.txt ({ORDER_VAR}) is {', '.join(self.order)}: list them in that order")

    # -- includes -------------------------------------------------------------

    def resolve(self, path, quote, inc, owners):
        """(file, whether the owners' include path finds it); (None, False) when nothing does."""
        return self._resolve(os.path.dirname(path) if quote == '"' else None, inc, tuple(owners))

    @functools.lru_cache(maxsize=None)
    def _resolve(self, here, inc, owners):
        cands = [here] if here is not None else []
        for o in owners:
            cands += self.visible_dirs(o)
        for d in cands:
            hit = os.path.normpath(os.path.join(d, inc))
            if self.is_file(hit):
                return hit, True
        for d in self.all_dirs:  # another target's header: found, to name what is wrong
            hit = os.path.normpath(os.path.join(d, inc))
            if self.is_file(hit):
                return hit, False
        return None, False

    def need_link(self, rel, owner, item, public_header, shown):
        """Problems of a file of `owner` including a header of `item` (a target or a package)."""
        cmake = self.targets[owner].cmake
        scopes = self.targets[owner].linked(item)
        if item in self.targets and self.above(item, owner):
            lib = owner if owner in self.rank else f"{owner}'s library {self.home[owner]}"
            return [f"{rel}: includes {shown} of {item}, which is above {lib} in the library order "
                    f"({ORDER_VAR} and {TOP_VAR} in CMakeLists.txt): drop the include, or move the code "
                    f"it needs below {owner if owner in self.rank else self.home[owner]}"]
        if scopes:
            if public_header and not any(s in PUBLIC_SCOPES for s in scopes):
                return [f"{rel}: public header of {owner} includes {shown} of {item}, which {owner} links "
                        f"PRIVATE: link {item} PUBLIC in {cmake}, or keep the include out of the public header"]
            return []
        way = self.route(owner, item)
        if way is None:
            how = ""
        elif way[1] in PUBLIC_SCOPES:
            how = f" (it reaches {item} only through {way[0]}'s PUBLIC link)"
        else:
            how = f" (it reaches {item} only through {way[0]}'s PRIVATE link, which gives {owner} no include rights)"
        scope = "PUBLIC" if public_header else "PRIVATE"
        return [f"{rel}: includes {shown} of {item}, which {owner} does not link{how}: "
                f"add {item} to {owner}'s links ({scope}) in {cmake}"]

    def check_edge(self, path, rel, inc, shown, hit, owners, folder):
        """Problems of one include of a project file `hit`."""
        deps = self.owners(hit)
        if self.family(hit) != self.family(path) and not any(self.is_public(hit, d) for d in deps):
            return [f"{rel}: includes {shown}, a private header of {deps[0]} ({self.rel(hit)}): only files "
                    f"under {self.family(hit)}/ may include it; move it to {deps[0]}'s public include "
                    f"directory, or move the including code into {self.family(hit)}/"]
        if set(deps) & set(owners):
            mine = [o for o in owners if o in deps and self.is_public(path, o) and not self.is_public(hit, o)]
            if mine:
                return [f"{rel}: public header of {mine[0]} includes {shown}, a private header of it "
                        f"({self.rel(hit)}), which its dependents cannot reach: move that header to "
                        f"{mine[0]}'s public include directory, or keep the include out of the public header"]
            dep_folder = self.layer_folder(hit, deps)
            if (folder in self.layer_rank and dep_folder in self.layer_rank
                    and self.layer_rank[dep_folder] > self.layer_rank[folder]):
                return [f"{rel}: {folder}/ includes {inc} from {dep_folder}/, a higher layer"]
            return []
        if self.family(hit) == self.family(path) and all(self.targets[d].kind == "executable" for d in deps):
            return []  # a helper header shared by the test programs of one folder
        out = []
        for o in owners:
            found = [d for d in deps if self.targets[o].linked(d)]
            out += self.need_link(rel, o, found[0] if found else deps[0], self.is_public(path, o), inc)
        return out

    def check_file(self, path):
        rel = self.rel(path)
        owners = self.owners(path)
        if not owners:
            self.problems.append(f"{rel}: belongs to no target of the CMake files: add it to a "
                                 f"target's sources or folder, or remove it")
            return 0, []
        folder = self.layer_folder(path, owners)
        if folder is not None and folder not in self.layer_rank:
            self.problems.append(f"{rel}: not in a kelm-cg layer folder")
        text = open(path, encoding="utf-8", errors="replace").read()
        libs = sorted({o if o in self.libraries else self.home.get(o) for o in owners} & set(self.libraries))
        self.module_folder_named(rel, text, libs)
        edges, hits = 0, []
        for m in DIRECTIVE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            where = f"{rel}:{line}"
            operand = m.group(1).strip()
            named = INCLUDE.match(m.group(0))
            if not named:
                self.problems.append(f"{where}: #include {operand} names no file in quotes or angle brackets "
                                     f"(a computed include), so the check cannot follow it: include the "
                                     f"header by its name")
                continue
            quote, inc = named.group(1), named.group(2).strip()
            shown = f'"{inc}"' if quote == '"' else f"<{inc}>"
            hit, visible = self.resolve(path, quote, inc, owners)
            if hit is None:
                item = next((link for pat, link in THIRD_PARTY if pat.search(inc)), None)
                if item is not None:
                    for o in owners:
                        self.problems += self.need_link(where, o, item, self.is_public(path, o), shown)
                elif quote == '"':
                    self.problems.append(
                        f"{where}: {shown} resolves to no file (searched its folder and the include "
                        f"path of {', '.join(owners)}): fix the path, or use <> for a system header")
                continue
            if not self.owners(hit):
                continue
            edges += 1
            hits.append(hit)
            found = self.check_edge(path, where, inc, shown, hit, owners, folder)
            if not found and not visible:
                found = [f"{where}: {shown} resolves to no file on the include path of {', '.join(owners)} "
                         f"(it is {self.rel(hit)}): add its directory to {', '.join(owners)}'s "
                         f"target_include_directories, or fix the path"]
            self.problems += found
        return edges, hits

    def layer_folder(self, path, owners):
        """The kelm-cg layer folder of a file of the kelm-cg library, else None."""
        if LAYERED not in owners:
            return None
        parts = self.rel(path).split(os.sep)
        if parts[0] != LAYERED or len(parts) < 3 or parts[1] not in ("include", "src"):
            return None
        inner = parts[4:] if parts[1] == "include" else parts[2:]  # past include/kelm/cg or src
        return inner[0] if len(inner) > 1 else ""

    def files(self):
        for d, dirs, names in os.walk(self.root):
            dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS and not x.startswith(".")
                             and not (d == self.root and (x == "build" or x.startswith("build-"))))
            for name in sorted(names):
                if name.endswith(CXX_EXT):
                    yield os.path.join(d, name)

    def module_folder_named(self, rel, text, libs):
        if not libs:
            return
        for m in MODULE_FOLDERS.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            self.problems.append(f"{rel}:{line}: {libs[0]} names {m.group(0)}, a folder of the Python "
                                 f"module: let the module tell {libs[0]} where its files are")

    def check(self):
        self.check_links()
        for lib in self.libraries:
            cmake = os.path.join(self.root, self.targets[lib].cmake)
            if os.path.isfile(cmake):
                self.module_folder_named(self.rel(cmake), open(cmake, encoding="utf-8").read(), [lib])
        # Every C-family file of the tree, every file a target compiles and every
        # file a checked file includes, whatever its extension.
        queue = list(self.files())
        queue += sorted(s for t in self.targets.values() for s in t.sources if os.path.isfile(s))
        seen, edges = set(), 0
        while queue:
            path = os.path.normpath(queue.pop(0))
            if path in seen:
                continue
            seen.add(path)
            found, hits = self.check_file(path)
            edges += found
            queue += hits
        files = len(seen)
        self.problems = list(dict.fromkeys(self.problems))  # one message per fault
        return self.problems, files, edges


def check(root):
    return Checker(root).check()


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems, files, edges = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"include check: {len(problems)} problem(s) against the declared architecture", file=sys.stderr)
        return 1
    print(f"include check: {files} files, {edges} project includes, all in the allowed direction")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
