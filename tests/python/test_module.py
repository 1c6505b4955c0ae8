import subprocess
import sys
import textwrap

import sylo_py


def test_module_attributes_and_all():
    assert sylo_py.__build_profile__ == "release"
    assert sylo_py.__cuda_enabled__ is False
    assert sylo_py.__doc__ == ""
    names = sylo_py.__all__
    assert names[:2] == ["__build_profile__", "__cuda_enabled__"]
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(sylo_py, name)


def test_reimport_gives_the_cached_module():
    first = sys.modules.pop("sylo_py")
    import sylo_py as again

    assert again is first
    assert again.__all__ == first.__all__


def test_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import sylo_py
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sylo_py")
        except interpreters.RunFailedError as exc:
            print("refused:", exc)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "refused:" in out.stdout
    assert "ImportError" in out.stdout and "sub-interpreters" in out.stdout
