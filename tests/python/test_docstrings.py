"""Every public name documents itself (each error type its Raises section
names, once), and its examples run as pasted into a plain Python prompt:
with the installed package alone and NumPy's own print options."""
import pathlib
import sys

import pytest

import sylo_py
from conftest import ROOT

sys.path.insert(0, str(ROOT / "sylo-py" / "docs"))
import apidoc  # noqa: E402

ENTRIES = apidoc.public_entries(sylo_py)


def _pages():
    """The Examples sections, each once, grouped by the docs page their entry
    comes from (entries made in Python, such as example_file, form their own
    group): one new interpreter runs a page."""
    docs = apidoc.parse(sorted((ROOT / "sylo-py" / "docs" / "api").glob("*.txt")))
    seen, pages = set(), {}
    for key, kind, obj in ENTRIES:
        text = obj.__doc__ or ""
        ex = apidoc.sections(text).get("Examples", "") if text else ""
        if ">>>" not in ex or ex in seen:
            continue
        seen.add(ex)
        src = docs.get(key) or docs.get(key.partition(".")[0])
        page = pathlib.Path(src[1]).stem if src else "python"
        pages.setdefault(page, []).append((key, text))
    return [pytest.param(items, id=page) for page, items in sorted(pages.items())]


def test_every_public_name_method_and_property_is_documented():
    problems = [f"{key}: {p}" for key, kind, obj in ENTRIES
                for p in apidoc.check_text(key, kind, obj, obj.__doc__ or "")]
    assert not problems, f"{len(problems)} problems:\n" + "\n".join(problems)


def test_the_sources_name_only_public_names():
    known = {key for key, _, _ in ENTRIES}
    docs = apidoc.parse(sorted((ROOT / "sylo-py" / "docs" / "api").glob("*.txt")))
    stray = [f"{path}:{line}: {key}" for key, (_, path, line) in docs.items()
             if not key.startswith("*.") and key not in known]
    assert not stray, "entries for names the module does not have:\n" + "\n".join(stray)


def test_no_class_carries_a_docstring_beside_its_entry(tmp_path):
    assert apidoc.own_class_docs() == []
    # A class given one of its own is named, and the table is not embedded.
    src = tmp_path / "src"
    src.mkdir()
    (src / "c.cpp").write_text('struct C {\n  static constexpr const char* doc_text = "x";\n};\n')
    assert apidoc.own_class_docs(src) == [f"{src / 'c.cpp'}:2"]


@pytest.mark.parametrize("items", _pages())
def test_examples_run_with_only_the_package(items):
    results = apidoc.run_fresh(items)
    assert all(results[key][1] for key, _ in items), "an Examples section ran no example"
    failed = [f"{key}: {r[0]} of {r[1]} failed\n{r[2]}" for key, r in results.items() if r[0]]
    assert not failed, "\n".join(failed)
