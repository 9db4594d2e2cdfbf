# -*- coding: utf-8 -*-
"""export_text and export_graphviz: the wording of every kind of node, names,
statistics, the max_depth cut, deep trees, and DOT that Graphviz's `dot` reads
back to the same labels.

Runs under Python 2.7 and Python 3."""

from __future__ import unicode_literals

import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import kavro_tree
from kavro_tree import _colors

from tree_fixtures import INF, NAN, chain_state, grown_cases, state_bytes, trained

# The root tests x[1] < 1 (rows 1 and 4 go left, both labelled 1); its right
# child tests x[0] < 3.
ROWS = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0], [4.0, 0.0]]
LABELS = [0, 1, 0, 1, 1]

# Every awkward threshold and label, and a split that sent no training row left
# (records: flags, gini, depth, split_value, split_index, target).
ODD_STATE = state_bytes(0, [
    (6, 0.5, 1, -0.0, 0, 0),         # 0: x[0] < -0
    (4, 0.0, 2, NAN, 1, 0),          # 1: x[1] < nan, no left child
    (1, 0.0, 3, 0.0, 0, 7),          # 2: leaf 7
    (6, 0.25, 2, INF, 2, 0),         # 3: x[2] < inf
    (1, 0.0, 3, 0.0, 0, -2 ** 31),   # 4: leaf
    (6, 0.125, 3, 1e-5, 3, 0),       # 5: x[3] < 1e-05
    (1, 0.0, 4, 0.0, 0, 2 ** 31 - 1),  # 6: leaf
    (6, 0.0625, 4, 3.4e38, 0, 0),    # 7: x[0] < 3.4e38
    (1, 0.0, 5, 0.0, 0, 1),          # 8: leaf 1
    (1, 0.0, 5, 0.0, 0, 2),          # 9: leaf 2
])

ODD_TEXT = """\
root
|--- x[0] < -0
|   |--- x[1] < nan: no training row went left
|   |--- x[1] >= nan: label 7
|--- x[0] >= -0
|   |--- x[2] < inf: label -2147483648
|   |--- x[2] >= inf
|   |   |--- x[3] < 1e-05: label 2147483647
|   |   |--- x[3] >= 1e-05
|   |   |   |--- x[0] < 3.4e+38: label 1
|   |   |   |--- x[0] >= 3.4e+38: label 2
"""

def small_tree(with_statistics=False):
    tree = kavro_tree.Tree(trained(3, ROWS, LABELS))
    return tree.with_statistics(ROWS, LABELS) if with_statistics else tree


class TextTest(unittest.TestCase):
    def test_small_tree(self):
        self.assertEqual(kavro_tree.export_text(small_tree()), "\n".join([
            "root",
            "|--- x[1] < 1: label 1",
            "|--- x[1] >= 1",
            "|   |--- x[0] < 3: label 0",
            "|   |--- x[0] >= 3: label 1",
            ""]))
        # The statistics of the training rows, names, and the stored costs.
        expected = "\n".join([
            "root  (samples 5, counts {no: 2, yes: 3}, gini 0.267)",
            "|--- size < 1: label yes  (samples 2, counts {no: 0, yes: 2}, gini 0)",
            "|--- size >= 1  (samples 3, counts {no: 2, yes: 1}, gini 0)",
            "|   |--- age < 3: label no  (samples 2, counts {no: 2, yes: 0}, gini 0)",
            "|   |--- age >= 3: label yes  (samples 1, counts {no: 0, yes: 1}, gini 0)",
            ""])
        names = dict(feature_names=["age", "size"], show_impurity=True)
        tree = small_tree()
        stats = tree.statistics(ROWS, LABELS)
        for class_names in (["no", "yes"], {0: "no", 1: "yes", 5: "unused"}):
            self.assertEqual(kavro_tree.export_text(small_tree(True), class_names=class_names,
                                                    **names), expected)
            self.assertEqual(kavro_tree.export_text(tree, class_names=class_names,
                                                    statistics=stats, **names), expected)
        # Statistics may count labels of any type.
        words = tree.with_statistics(ROWS, ["n", "y", "n", "y", "y"])
        self.assertEqual(kavro_tree.export_text(words).splitlines()[3],
                         "|   |--- x[0] < 3: label 0  (samples 2, counts {n: 2, y: 0})")
        # The model itself reads the same as its view.
        model = trained(3, ROWS, LABELS)
        self.assertEqual(kavro_tree.export_text(model), kavro_tree.export_text(small_tree()))
        # class_names=True: scikit-learn's y[i], i the label's place in ascending order.
        symbolic = kavro_tree.export_text(trained(3, ROWS, [5, 9, 5, 9, 9]), class_names=True)
        self.assertIn("|--- x[1] < 1: label y[1]", symbolic)
        self.assertIn("|   |--- x[0] < 3: label y[0]", symbolic)
        self.assertIn("counts {y[0]: 2, y[1]: 3}", kavro_tree.export_text(
            small_tree(True), class_names=True).splitlines()[0])

    def test_odd_thresholds_labels_and_a_missing_left_child(self):
        tree = kavro_tree.Tree.from_state(ODD_STATE)
        self.assertEqual(kavro_tree.export_text(tree), ODD_TEXT)
        # decimals=None: the shortest digits of the stored float32 value.
        exact = kavro_tree.export_text(tree, decimals=None)
        self.assertIn("x[3] < 1e-05:", exact)
        self.assertIn("x[0] < 3.4e+38:", exact)
        model = trained(0, [[0.0], [0.2]] * 2, [0, 1] * 2)
        self.assertIn("x[0] < 0.2:", kavro_tree.export_text(model, decimals=None))
        self.assertIn("x[0] < 0.200000003:", kavro_tree.export_text(model, decimals=9))

    def test_max_depth_cut_accounts_for_every_node(self):
        tree = kavro_tree.Tree.from_state(ODD_STATE)
        self.assertEqual(kavro_tree.export_text(tree, max_depth=0),
                         "root\n|--- ... 9 more nodes below\n")
        self.assertEqual(kavro_tree.export_text(tree, max_depth=1), "\n".join([
            "root",
            "|--- x[0] < -0",
            "|   |--- ... 1 more nodes below",
            "|--- x[0] >= -0",
            "|   |--- ... 6 more nodes below",
            ""]))
        # On grown trees: a cut dump is the full dump's lines down to max_depth,
        # and the nodes it shows plus those it says it left out are all nodes.
        for name, max_depth, rows, labels, _ in grown_cases(count=40):
            tree = kavro_tree.Tree(trained(max_depth, rows, labels))
            full = kavro_tree.export_text(tree).splitlines()
            self.assertEqual(sum(1 for line in full if not line.endswith("went left")),
                             tree.node_count, name)
            for cut in range(tree.max_depth + 1):
                lines = kavro_tree.export_text(tree, max_depth=cut).splitlines()
                shown = [line for line in lines if "... " not in line]
                self.assertEqual(shown, [line for line in full if line_depth(line) <= cut],
                                 (name, cut))
                left_out = sum(int(re.search(r"\.\.\. (\d+) more", line).group(1))
                               for line in lines if "... " in line)
                nodes_shown = sum(1 for line in shown if not line.endswith("went left"))
                self.assertEqual(nodes_shown + left_out, tree.node_count, (name, cut))

    def test_deep_chain(self):
        levels = 100000
        tree = kavro_tree.Tree.from_state(chain_state(levels))
        text = kavro_tree.export_text(tree)
        lines = text.splitlines()
        self.assertEqual(len(lines), tree.node_count)
        # Deep lines keep a bounded indentation and name their depth.
        self.assertEqual(lines[-1], "|   " * 29 + "|--- [depth %d] x[0] >= %d: label -1"
                         % (levels, levels))
        self.assertEqual(lines[-3], "|   " * 29 + "|--- [depth %d] x[0] >= %d"
                         % (levels - 1, levels - 1))
        self.assertEqual(max(len(line) for line in lines), len(lines[-2]))
        self.assertIn("%d more nodes below" % (2 * levels - 6),
                      kavro_tree.export_text(tree, max_depth=3))
        source = kavro_tree.export_graphviz(tree)
        self.assertEqual(source.count(" -> "), tree.node_count - 1)

    def test_bad_arguments(self):
        tree = small_tree()
        other = kavro_tree.Tree(trained(0, [[0.0], [1.0]] * 2, [0, 1] * 2))
        cases = [
            ("one feature name short", dict(feature_names=["age"]), ValueError, "feature 1"),
            ("a string of names", dict(feature_names="ab"), TypeError, "sequence"),
            ("an unnamed label", dict(class_names={0: "no"}), ValueError, "label 1"),
            ("an unnamed class", dict(class_names=["no"]), ValueError, "label 1"),
            ("negative max_depth", dict(max_depth=-1), ValueError, "max_depth"),
            ("float decimals", dict(decimals=1.5), ValueError, "decimals"),
            ("statistics of another tree",
             dict(statistics=other.statistics([[0.0]], [1])), ValueError, "nodes"),
            ("not statistics", dict(statistics=[1, 2]), TypeError, "NodeStatistics"),
        ]
        for name, arguments, error, words in cases:
            for export in (kavro_tree.export_text, kavro_tree.export_graphviz):
                with self.assertRaises(error, msg=name) as caught:
                    export(tree, **arguments)
                self.assertIn(words, str(caught.exception), name)
        with self.assertRaises(ValueError) as caught:
            kavro_tree.export_text(kavro_tree.Tree.from_state(ODD_STATE), class_names=["a"] * 8)
        self.assertIn("label -2147483648 (and 1 more)", str(caught.exception))


def line_depth(line):
    """The depth of the node of a line of export_text (names without "|")."""
    return line.count("|")


class ColourTest(unittest.TestCase):
    def test_majority_share_sets_the_strength(self):
        palette = _colors.class_palette(3)
        self.assertEqual(len(set(palette)), 3)
        white = (1.0, 1.0, 1.0)
        cases = [
            ([0, 7, 0], palette[1]),           # pure: the class's own colour
            ([4, 4, 4], white),                # even: white
            ([0, 0, 0], _colors.NEUTRAL),      # no row reached it
            ([2, 0, 2], None),                 # a tie goes to the first class, half strength
        ]
        for counts, expected in cases:
            colour = _colors.node_colour(counts, palette)
            if expected is None:
                expected = tuple(w + 0.25 * (c - w) for w, c in zip(white, palette[0]))
            for part, want in zip(colour, expected):
                self.assertAlmostEqual(part, want, places=12, msg=counts)
        self.assertEqual(_colors.to_hex((1.0, 0.5, 0.0)), "#ff8000")


def dot_program():
    if hasattr(shutil, "which"):
        return shutil.which("dot")
    from distutils.spawn import find_executable  # Python 2
    return find_executable("dot")


def svg_labels(source):
    """{DOT node name: [lines of its label]} as Graphviz's dot reads `source`."""
    process = subprocess.Popen([dot_program(), "-Tsvg"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    svg, errors = process.communicate(source.encode("utf-8"))
    if process.returncode != 0 or errors.strip():
        raise AssertionError("dot refused the source: %s\n%s" % (errors.decode("utf-8", "replace"),
                                                                 source))
    namespace = "{http://www.w3.org/2000/svg}"
    labels = {}
    for group in ElementTree.fromstring(svg).iter(namespace + "g"):
        if group.get("class") != "node":
            continue
        name = group.find(namespace + "title").text
        labels[name] = [text.text for text in group.iter(namespace + "text")]
    return labels


class GraphvizTest(unittest.TestCase):
    def test_source_of_a_small_tree(self):
        source = kavro_tree.export_graphviz(small_tree(True), class_names=["no", "yes"])
        self.assertTrue(source.startswith("digraph Tree {\n"))
        self.assertIn('0 [label="x[1] < 1\\nsamples 5\\ncounts [2, 3]", fillcolor="#', source)
        self.assertIn('0 -> 1 [label="yes"];', source)
        self.assertIn('0 -> 2 [label="no"];', source)
        self.assertIn('3 [label="label no\\nsamples 2\\ncounts [2, 0]", fillcolor="%s"]'
                      % _colors.to_hex(_colors.class_palette(2)[0]), source)
        # No statistics, no colours; and filled=False leaves them out too.
        self.assertNotIn("fillcolor", kavro_tree.export_graphviz(small_tree()))
        self.assertNotIn("fillcolor", kavro_tree.export_graphviz(small_tree(True), filled=False))

    def test_out_file(self):
        tree = small_tree(True)
        source = kavro_tree.export_graphviz(tree, feature_names=["\u00e2ge", "size"])
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "tree.dot")
            self.assertEqual(kavro_tree.export_graphviz(
                tree, out_file=path, feature_names=["\u00e2ge", "size"]), source)
            with io.open(path, encoding="utf-8") as stream:
                self.assertEqual(stream.read(), source)
        finally:
            shutil.rmtree(folder)
        for stream in (io.StringIO(), io.BytesIO()):
            kavro_tree.export_graphviz(tree, out_file=stream, feature_names=["\u00e2ge", "size"])
            written = stream.getvalue()
            self.assertEqual(written if isinstance(written, type("")) else
                             written.decode("utf-8"), source)

    @unittest.skipIf(dot_program() is None, "Graphviz's dot is not installed")
    def test_dot_reads_back_every_label(self):
        awkward = ['quote " here', "back\\slash \\N \\l", "two\nlines", "caf\u00e9 <&>", "{x}"]
        feature_names = awkward[:4]
        odd = kavro_tree.Tree.from_state(ODD_STATE)
        cases = [
            (odd, dict(), {"0": ["x[0] < -0"], "1": ["x[1] < nan"], "m1": ["no training row",
                                                                            "went left"],
                           "2": ["label 7"], "4": ["label -2147483648"],
                           "7": ["x[0] < 3.4e+38"]}),
            (odd, dict(feature_names=feature_names, class_names=dict(
                (label, awkward[4]) for label in (7, -2 ** 31, 2 ** 31 - 1, 1, 2))),
             {"0": ['quote " here < -0'], "1": ["back\\slash \\N \\l < nan"],
              "3": ["two", "lines < inf"], "5": ["caf\u00e9 <&> < 1e-05"], "2": ["label {x}"]}),
            (odd, dict(max_depth=1, rotate=True), {"c1": ["(...)", "1 more nodes"],
                                                   "c3": ["(...)", "6 more nodes"]}),
            (small_tree(True), dict(show_impurity=True),
             {"0": ["x[1] < 1", "samples 5", "counts [2, 3]", "gini 0.267"]}),
        ]
        for tree, options, expected in cases:
            labels = svg_labels(kavro_tree.export_graphviz(tree, **options))
            for node, lines in sorted(expected.items()):
                self.assertEqual(labels[node], lines, (options, node))
        # Grown trees with statistics, cut or whole: dot reads every one.
        for name, max_depth, rows, labels, _ in grown_cases(count=12):
            tree = kavro_tree.Tree(trained(max_depth, rows, labels)).with_statistics(rows, labels)
            for cut in (None, 1):
                shown = svg_labels(kavro_tree.export_graphviz(tree, max_depth=cut))
                self.assertIn("0", shown, name)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


class ExampleTest(unittest.TestCase):
    def test_wine_example_prints_what_the_readme_shows(self):
        with io.open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
            readme = stream.read()
        section = readme[readme.index("## Looking at a tree"):]
        shown = re.search(r"```\n(root .*?)```", section, re.S).group(1)
        folder = tempfile.mkdtemp()
        try:
            picture = os.path.join(folder, "tree.png")
            process = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, "examples", "plot_tree.py"), "--png", picture],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, errors = process.communicate()
            try:
                import matplotlib  # noqa: F401
                drawn = True
            except ImportError:
                drawn = False
            self.assertEqual(process.returncode, 0 if drawn else 1, errors)
            self.assertEqual(os.path.exists(picture), drawn)
        finally:
            shutil.rmtree(folder)
        self.assertEqual(out.decode("utf-8"), shown)


if __name__ == "__main__":
    unittest.main()
