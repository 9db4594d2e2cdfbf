"""Sphinx configuration of the kavro_decision_tree documentation.

Build it with docs/build.py (which copies the sources to the output folder,
so the checkout stays as it was) or, writing into docs/ itself,
``python3 -m sphinx -W --keep-going docs OUT``. The modules must be
importable: the built ``kavro_decision_tree`` and ``kavro_tree`` on
PYTHONPATH.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The project's root: the checkout, or what docs/build.py names when it
# builds from a copy of docs/.
ROOT = os.environ.get("KAVRO_SOURCE_DIR", os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import kavro_tree  # noqa: E402

project = "kavro_decision_tree"
author = "the kavro_decision_tree developers"
copyright = "2026, " + author
version = release = kavro_tree.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    "kavro_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
master_doc = "index"
exclude_patterns = ["_build", "gallery/README.txt", "**/README.md"]
# Pages with a title anchor of their own: the Markdown headings become
# targets (learner_rules.md's sections are linked from the user guide).
myst_heading_anchors = 3
suppress_warnings = []

html_theme = "pydata_sphinx_theme"
html_title = "kavro_decision_tree " + release
html_static_path = []
html_theme_options = {"show_prev_next": False}
# No fonts, scripts or pages fetched from elsewhere: the site works offline.
intersphinx_mapping = {}

autodoc_default_options = {"members": True, "inherited-members": False}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# The user guide's code blocks are doctests: `>>>` blocks run under
# `sphinx -b doctest`, each page in a namespace of its own.
doctest_test_doctest_blocks = "default"

# The gallery runs at build time: every example trains on the bundled data
# (examples/data) and finishes in seconds.
sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "reference_url": {},
    "show_memory": False,
    # docs/build.py --doctest leaves them out: the doctests need only the pages.
    "plot_gallery": os.environ.get("KAVRO_DOCS_RUN_GALLERY", "1") != "0",
}
os.environ.setdefault("KAVRO_EXAMPLES_DATA", os.path.join(ROOT, "examples", "data"))


def _draw_benchmark(app):
    # The benchmark page's picture comes from the committed CSV: building the
    # docs never reruns the benchmark.
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import threads_plot
    measured = os.path.join(HERE, "benchmarks", "threads.csv")
    threads_plot.plot(measured, os.path.join(app.srcdir, "benchmarks", "threads.png"))
    threads_plot.table(measured, os.path.join(app.srcdir, "benchmarks", "threads_table.csv"))


def setup(app):
    app.connect("builder-inited", _draw_benchmark)
