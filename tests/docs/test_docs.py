"""The developer pages against the tree: the README names every page of
docs/, and every file, folder, class, function and name that
docs/architecture.md quotes still exists, so a move or a rename that leaves
the map behind fails here. No build, no back end."""
import glob
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(ROOT, "docs", "architecture.md")
# Bare file names on the page are files of these folders.
CODE_DIRS = ("src", "ui-standin")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def corpus():
    """The text of the code and of the build files, where names must appear."""
    texts = []
    for top in CODE_DIRS + ("cmake",):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                texts.append(read(os.path.join(dirpath, name)))
    lists = [os.path.join(ROOT, "CMakeLists.txt")]
    for top in ("tests", "bench", "fuzz"):
        lists += glob.glob(os.path.join(ROOT, top, "**", "CMakeLists.txt"), recursive=True)
    texts += [read(p) for p in lists]
    return texts


def quoted(text):
    return re.findall(r"`([^`\n]+)`", text)


PATH = re.compile(r"[A-Za-z_][\w./*:-]*")
FILE_SUFFIX = re.compile(r"\.(\*|cpp|h|md|py|txt|golden|map|cmake|sh)$")
QUALIFIED = re.compile(r"([A-Za-z_]\w*(?:::\w+)+)(?:\(\))?")
IDENTIFIER = re.compile(r"([A-Za-z_]\w*)(?:\(\))?")


def path_exists(token):
    pattern = token.rstrip("/")
    if "/" in token:
        hits = glob.glob(os.path.join(ROOT, pattern))
    else:
        hits = []
        for top in CODE_DIRS:
            hits += glob.glob(os.path.join(ROOT, top, "**", pattern), recursive=True)
    if token.endswith("/"):
        hits = [h for h in hits if os.path.isdir(h)]
    return bool(hits)


class Pages(unittest.TestCase):
    def test_readme_names_every_page(self):
        readme = read(os.path.join(ROOT, "README.md"))
        pages = sorted(os.path.basename(p) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
        missing = [p for p in pages if "`docs/%s`" % p not in readme]
        self.assertEqual(missing, [], "README.md's docs list lacks these pages")

    def test_architecture_names_what_exists(self):
        texts = corpus()
        code = "\n".join(texts)
        missing = []
        for token in sorted(set(quoted(read(PAGE)))):
            if " " in token or not PATH.fullmatch(token.rstrip("()")):
                continue
            if "/" in token or FILE_SUFFIX.search(token):
                if not path_exists(token):
                    missing.append(token)
                continue
            m = QUALIFIED.fullmatch(token)
            if m:
                parts = m.group(1).split("::")
                owner, member = parts[-2], parts[-1]
                if "%s::%s" % (owner, member) in code:
                    continue
                # A member declared inside its class (an inline function).
                declared = re.compile(r"\b(?:class|struct)\s+%s\b[^;]" % re.escape(owner))
                member_re = re.compile(r"\b%s\b" % re.escape(member))
                if not any(declared.search(t) and member_re.search(t) for t in texts):
                    missing.append(token)
                continue
            m = IDENTIFIER.fullmatch(token)
            if m:
                if not re.search(r"\b%s\b" % re.escape(m.group(1)), code):
                    missing.append(token)
                continue
            if token not in code:
                missing.append(token)
        self.assertEqual(missing, [], "docs/architecture.md names what the tree does not have")


if __name__ == "__main__":
    unittest.main()
