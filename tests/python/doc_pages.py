"""The README and the documentation pages it leads to, as the tests read
them: the guides (with their examples) and the conventions, in the order
of the documentation's table of contents."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "sylo-py" / "docs"
# A README link to a page of the documentation, by its source file.
PAGE_LINK = re.compile(r"\]\((sylo-py/docs/[^)#\s]+\.md)(?:#[^)\s]*)?\)")


def toctree_pages(folder=None):
    """The pages the documentation's index lists, in its order (of one folder
    of it where given), as source paths."""
    names = re.findall(r"^   ((?:guide|conventions)/[\w-]+)$", (DOCS / "index.rst").read_text(), re.M)
    return [DOCS / f"{n}.md" for n in names if folder is None or n.startswith(folder + "/")]


def linked_pages():
    """(link text's target, path) of every README link to a page, in order."""
    return [(m.group(1), ROOT / m.group(1)) for m in PAGE_LINK.finditer(README.read_text())]


def documented_text():
    """The README and every page, one text."""
    return "\n\n".join([README.read_text()] + [p.read_text() for p in toctree_pages()])


def fenced_blocks(text, lang="python"):
    """(heading, code) for each fenced block of `lang`, in order; the heading
    without its #s."""
    heading, out = "", []
    for block in re.finditer(rf"^(#+ [^\n]*)$|^```{lang}\n(.*?)^```$", text, re.M | re.S):
        if block.group(1):
            heading = block.group(1).lstrip("#").strip()
        else:
            out.append((heading, block.group(2)))
    return out
