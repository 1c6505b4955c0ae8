# The API reference: the README's tour first, then every public name from its
# docstring (Sphinx autodoc with numpydoc, which reads the numpydoc sections
# the docstrings are written in). `make docs` builds it with warnings as errors.
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import apidoc  # noqa: E402
import sylo_py  # noqa: E402

project = "sylo_py"
author = "the sylo_py developers"
extensions = ["sphinx.ext.autodoc", "numpydoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "api/*.txt"]
html_theme = "alabaster"
html_static_path = []
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
autodoc_member_order = "bysource"
myst_heading_anchors = 4
suppress_warnings = ["myst.header"]

# The reference: an index of every public name by group, each class on a page
# of its own and each group's functions on one page per docstring file, so
# that no page holds more than one class's methods.
GROUPS = {
    "d1io": "Systems, trajectories and writers",
    "d2fn": "Building, packing, QM and the agent contracts",
    "d3geo": "Distances, angles, dihedrals and array functions",
    "d4fit": "Fitting, RMSD, images and solvent shells",
    "d5mem": "Membranes, densities, voxels and solvent order",
    "d6edit": "Shape, averages, cells and transforms",
    "d7corr": "Correlations, transport, spectra and structure",
}
# The page of each docstring file's functions, by the file's name.
FUNCTION_PAGES = {
    "d1io_traj": "Opening trajectories",
    "d1io_write": "Memory kept between runs",
    "d2fn_build": "Polymer builder functions",
    "d2fn_cg": "Coarse-graining functions (Martini 3)",
    "d2fn_contract": "Analysis contract functions",
    "d2fn_pack": "Packing functions",
    "d3geo_arrays": "Array functions",
}
# Names made in Python carry their docstrings themselves: the docstring file
# whose page each goes on.
PYTHON_PAGES = {"example_file": "d1io_traj"}
# The protocol methods the class pages document (those a class has and
# whose docstring is ours: len(), bool(), iteration, `with`).
SPECIAL_MEMBERS = "__len__, __bool__, __iter__, __enter__, __exit__"


def _summary(text):
    """The first sentence line of a docstring, for the index table."""
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("..", ":")):
            return line.replace("|", "\\|")
    return ""


def _write_pages(app):
    out = pathlib.Path(app.srcdir) / "reference"
    out.mkdir(exist_ok=True)
    docs = apidoc.parse(sorted((HERE / "api").glob("*.txt")))
    pages = {}  # file name -> text
    index = ["API reference", "=============", "",
             "Every public name of ``sylo_py``, by group: each class has a page of",
             "its own, and the functions of one subject share one.", "",
             ".. currentmodule:: sylo_py", ""]
    functions = {stem: [] for stem in FUNCTION_PAGES}
    rows = {g: [] for g in GROUPS}
    for name in sylo_py.__all__:
        obj = getattr(sylo_py, name)
        if not callable(obj):
            continue
        if name in PYTHON_PAGES:
            text, stem = obj.__doc__ or "", PYTHON_PAGES[name]
        elif name in docs:
            text, stem = docs[name][0], pathlib.Path(docs[name][1]).stem
        else:
            raise RuntimeError(f"{name} has no entry in a docstring file")
        group = stem.split("_")[0]
        if group not in GROUPS:
            raise RuntimeError(f"{name}: its docstring file {stem} names no group")
        if isinstance(obj, type):
            pages[name] = "\n".join([name, "=" * len(name), "", ".. currentmodule:: sylo_py", "",
                                     f".. autoclass:: {name}", "   :members:",
                                     f"   :special-members: {SPECIAL_MEMBERS}", ""])
            rows[group].append((text, f":class:`{name}`", name))
        else:
            if stem not in functions:
                raise RuntimeError(f"{name}: its docstring file {stem} has no function page")
            functions[stem].append(name)
            rows[group].append((text, f":func:`{name}`", f"functions_{stem}"))
    for stem, names in functions.items():
        if not names:
            raise RuntimeError(f"the function page of {stem} names no function")
        title = FUNCTION_PAGES[stem]
        lines = [title, "=" * len(title), "", ".. currentmodule:: sylo_py", ""]
        for name in names:
            lines += [f".. autofunction:: {name}", ""]
        pages[f"functions_{stem}"] = "\n".join(lines)
    for group, title in GROUPS.items():
        index += [title, "-" * len(title), "", ".. list-table::", "   :widths: 30 70", ""]
        for text, ref, _ in rows[group]:
            index += [f"   * - {ref}", f"     - {_summary(text)}"]
        index += ["", ".. toctree::", "   :hidden:", ""]
        seen = []
        for _, _, page in rows[group]:
            if page not in seen:
                seen.append(page)
                index.append(f"   {page}")
        index.append("")
    pages["index"] = "\n".join(index)
    for stale in out.glob("*.rst"):
        if stale.stem not in pages:
            stale.unlink()
    for stem, text in pages.items():
        page = out / f"{stem}.rst"
        if not page.exists() or page.read_text() != text:
            page.write_text(text)


def _plain_bars(app, what, name, obj, options, lines):
    # A docstring's |x| is a norm, not a reST substitution: escape the bars
    # outside literals and examples.
    for i, line in enumerate(lines):
        if "|" not in line or line.lstrip().startswith((">>>", "...")):
            continue
        parts = line.split("``")
        lines[i] = "``".join(p if k % 2 else p.replace("|", "\\|") for k, p in enumerate(parts))


def setup(app):
    app.connect("builder-inited", _write_pages)
    app.connect("autodoc-process-docstring", _plain_bars, priority=100)
