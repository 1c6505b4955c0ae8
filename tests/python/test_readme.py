"""The README's Python examples, run in order in one namespace in an empty
directory, so the quick start cannot drift from the module."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def snippets():
    """(heading, code) for each fenced Python block, in document order."""
    heading, out = "", []
    for block in re.finditer(r"^(#+ [^\n]*)$|^```python\n(.*?)^```$", README.read_text(), re.M | re.S):
        if block.group(1):
            heading = block.group(1)
        else:
            out.append((heading, block.group(2)))
    return out


def dask_present():
    try:
        import distributed  # noqa: F401  (the split runs' optional dependency)
    except ImportError:
        return False
    return True


def test_readme_examples_run(tmp_path, monkeypatch):
    blocks = snippets()
    with_dask = dask_present()
    assert len(blocks) >= 10
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    contract_checked = False
    for i, (heading, code) in enumerate(blocks):
        # Every example shows that it worked: it checks or prints a result.
        assert "assert " in code or "print(" in code, heading
        if heading == "### Beyond one machine" and not with_dask:
            continue  # the route needs dask, which the module does not
        try:
            exec(compile(code, f"README.md block {i + 1} ({heading})", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"README example {i + 1} under '{heading}' failed: {e!r}")
        if heading == "### The analysis contract":
            # The request gives r_max in nm, as the contract does; the plan ran to 10 Å.
            assert namespace["request"]["analyses"][0]["r_max"] == 1.0
            r = namespace["r"]
            assert r[-1] + (r[1] - r[0]) / 2 == pytest.approx(10.0)
            contract_checked = True
    assert contract_checked
