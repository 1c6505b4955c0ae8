"""Every public name documents itself, and its examples run."""
import sys

import pytest

import sylo_py
from conftest import ROOT

sys.path.insert(0, str(ROOT / "sylo-py" / "docs"))
import apidoc  # noqa: E402

ENTRIES = apidoc.public_entries(sylo_py)


def _examples():
    seen, out = set(), []
    for key, kind, obj in ENTRIES:
        text = obj.__doc__ or ""
        ex = apidoc.sections(text).get("Examples", "") if text else ""
        if ">>>" in ex and ex not in seen:
            seen.add(ex)
            out.append(pytest.param(key, text, id=key))
    return out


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


@pytest.mark.parametrize(("key", "text"), _examples())
def test_examples_run(key, text, fixtures):
    failed, tried, report = apidoc.run_examples(key, text, "module")
    assert tried and not failed, report
