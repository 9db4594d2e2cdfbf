#!/usr/bin/python3
"""Builds the documentation site, or runs the user guide's doctests, from a
copy of the sources, so that the checkout stays as it was (the gallery and
the benchmark picture are written beside the copied pages).

    PYTHONPATH=build/python3.11:python python3 docs/build.py OUT [--doctest]

OUT/html/index.html is the site (OUT/doctest/output.txt the doctests'
report). Warnings are errors, and every page is built before the build
fails (-W --keep-going). The modules must be importable: the built
kavro_decision_tree and kavro_tree on PYTHONPATH.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="output folder (its sources/ and html/ are replaced)")
    parser.add_argument("--doctest", action="store_true",
                        help="run the doctests instead of building the site")
    args = parser.parse_args()
    try:
        import sphinx  # noqa: F401
    except ImportError:
        sys.stderr.write("Sphinx is not importable by %s: the docs need Debian's python3-sphinx, "
                         "python3-numpydoc, python3-sphinx-gallery, python3-pydata-sphinx-theme "
                         "and python3-myst-parser (scripts/test.sh installs them)\n"
                         % sys.executable)
        return 1
    out = os.path.abspath(args.out)
    sources = os.path.join(out, "sources-doctest" if args.doctest else "sources")
    shutil.rmtree(sources, ignore_errors=True)
    shutil.copytree(HERE, sources, ignore=shutil.ignore_patterns(
        "__pycache__", "auto_examples", "_build", "threads.png", "threads_table.csv"))
    # The changelog page includes the project's CHANGELOG.md from beside the sources.
    shutil.copyfile(os.path.join(ROOT, "CHANGELOG.md"), os.path.join(out, "CHANGELOG.md"))
    builder = "doctest" if args.doctest else "html"
    # A fresh environment every time: a cached one would skip the pages that did
    # not change, and with them their warnings.
    doctrees = os.path.join(out, "doctrees-" + builder)
    shutil.rmtree(doctrees, ignore_errors=True)
    target = os.path.join(out, builder)
    shutil.rmtree(target, ignore_errors=True)
    environment = dict(os.environ, KAVRO_SOURCE_DIR=ROOT, PYTHONDONTWRITEBYTECODE="1",
                       MPLBACKEND="Agg")
    command = [sys.executable, "-m", "sphinx", "-b", builder, "-W", "--keep-going", "-q",
               "-d", doctrees, sources, target]
    if args.doctest:
        # The gallery's examples run in the site's build; the doctests need
        # only the pages.
        environment["KAVRO_DOCS_RUN_GALLERY"] = "0"
    return subprocess.call(command, env=environment)


if __name__ == "__main__":
    sys.exit(main())
