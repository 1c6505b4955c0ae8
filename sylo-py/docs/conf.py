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

# One page per source file of the docstrings, its names in the module's order.
PAGES = {
    "d1io": "Systems, trajectories and writers",
    "d2fn": "Building, packing, QM and the agent contracts",
    "d3geo": "Distances, angles, dihedrals and array functions",
    "d4fit": "Fitting, RMSD, images and solvent shells",
    "d5mem": "Membranes, densities, voxels and solvent order",
    "d6edit": "Shape, averages, cells and transforms",
    "d7corr": "Correlations, transport, spectra and structure",
}


def _write_pages(app):
    out = pathlib.Path(app.srcdir) / "reference"
    out.mkdir(exist_ok=True)
    docs = apidoc.parse(sorted((HERE / "api").glob("*.txt")))
    group_of = {key: pathlib.Path(path).stem.split("_")[0] for key, (_, path, _) in docs.items()}
    names = {g: [] for g in PAGES}
    for name in sylo_py.__all__:
        obj = getattr(sylo_py, name)
        if not callable(obj):
            continue
        group = group_of.get(name)
        if group not in names:
            raise RuntimeError(f"{name} has no entry in a page's docstring file")
        names[group].append((name, obj))
    for group, title in PAGES.items():
        lines = [title, "=" * len(title), "", ".. currentmodule:: sylo_py", ""]
        for name, obj in names[group]:
            if isinstance(obj, type):
                lines += [f".. autoclass:: {name}", "   :members:", ""]
            else:
                lines += [f".. autofunction:: {name}", ""]
        text = "\n".join(lines)
        page = out / f"{group}.rst"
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
