"""plot_tree: boxes that never overlap, the layout (leaves evenly spaced,
parents centred), what each box says, and a clear ImportError without
matplotlib.

The drawing tests need matplotlib (Python 3 here) and skip without it; the
ImportError test runs under both interpreters."""

import random
import sys
import unittest
import warnings

import kavro_tree

from tree_fixtures import chain_state, trained
from test_export import ODD_STATE, ROWS, LABELS

try:
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
except ImportError:
    matplotlib = None

NEEDS_MATPLOTLIB = unittest.skipIf(matplotlib is None,
                                   "matplotlib is not installed for this interpreter")


def figure(width, height, dpi=72):
    drawing = Figure(figsize=(width, height), dpi=dpi)
    FigureCanvasAgg(drawing)
    return drawing, drawing.add_axes([0.0, 0.0, 1.0, 1.0])


def grown(n_rows, seed):
    """A model of a few hundred nodes and its rows: random values on a coarse
    grid, so that there are ties and splits that send nothing left."""
    rng = random.Random(seed)
    rows = [[rng.randrange(64) / 8.0 for _ in range(4)] for _ in range(n_rows)]
    labels = [rng.randrange(3) for _ in range(n_rows)]
    return trained(0, rows, labels), rows, labels


def box_extents(drawing, annotations):
    drawing.canvas.draw()
    return [annotation.get_bbox_patch().get_window_extent() for annotation in annotations]


class PlotTest(unittest.TestCase):
    @NEEDS_MATPLOTLIB
    def test_boxes_never_overlap(self):
        model, rows, labels = grown(300, 7)
        tree = kavro_tree.Tree(model)
        self.assertGreater(tree.node_count, 200)
        missing = sum(1 for left, leaf in zip(tree.children_left, tree.is_leaf)
                      if left < 0 and not leaf)
        self.assertGreater(missing, 0)
        with_statistics = tree.with_statistics(rows, labels)
        cases = [
            ("statistics", with_statistics, dict(), (60, 8)),
            ("plain", tree, dict(filled=False), (40, 6)),
            ("cut", with_statistics, dict(max_depth=4, show_impurity=True), (14, 5)),
        ]
        for name, shown, options, size in cases:
            drawing, axes = figure(*size)
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # it fits: no warning that it does not
                warnings.filterwarnings("ignore", "plot_tree: .* cannot be read")
                annotations = kavro_tree.plot_tree(shown, ax=axes, **options)
            extents = box_extents(drawing, annotations)
            area = axes.get_window_extent()
            for extent in extents:
                self.assertTrue(area.x0 <= extent.x0 and extent.x1 <= area.x1 and
                                area.y0 <= extent.y0 and extent.y1 <= area.y1, name)
            # Sweep from left to right: each box against those it could touch.
            order = sorted(range(len(extents)), key=lambda i: extents[i].x0)
            for position, i in enumerate(order):
                for j in order[position + 1:]:
                    if extents[j].x0 >= extents[i].x1:
                        break
                    self.assertFalse(extents[i].overlaps(extents[j]),
                                     "%s: boxes %r and %r overlap" % (
                                         name, annotations[i].get_text(),
                                         annotations[j].get_text()))

    @NEEDS_MATPLOTLIB
    def test_layout_and_what_boxes_say(self):
        drawing, axes = figure(12, 6)
        tree = kavro_tree.Tree.from_state(ODD_STATE)
        annotations = kavro_tree.plot_tree(tree, ax=axes, feature_names=["a", "b", "c", "d"])
        first_lines = [annotation.get_text().split("\n")[0] for annotation in annotations]
        self.assertEqual(first_lines, [
            "a < -0", "b < nan", "no training row", "label 7", "c < inf", "label -2147483648",
            "d < 1e-05", "label 2147483647", "a < 3.4e+38", "label 1", "label 2"])
        # Leaves one slot apart, left to right in pre-order; parents centred.
        x = [annotation.xy[0] for annotation in annotations]
        leaves = [2, 3, 5, 7, 9, 10]
        gaps = [x[b] - x[a] for a, b in zip(leaves, leaves[1:])]
        for gap in gaps:
            self.assertAlmostEqual(gap, 1.0 / len(leaves))
        for parent, (left, right) in [(0, (1, 4)), (1, (2, 3)), (4, (5, 6)), (6, (7, 8)),
                                      (8, (9, 10))]:
            self.assertAlmostEqual(x[parent], (x[left] + x[right]) / 2.0)
        y = [annotation.xy[1] for annotation in annotations]
        self.assertEqual(len(set(round(value, 9) for value in y)), tree.max_depth + 1)

        # A cut shows a box for what it leaves out; a deep chain lays out
        # without recursion.
        levels = 100000
        drawing, axes = figure(8, 4)
        chain = kavro_tree.Tree.from_state(chain_state(levels))
        texts = [annotation.get_text() for annotation in
                 kavro_tree.plot_tree(chain, ax=axes, max_depth=3)]
        self.assertEqual(texts[-1], "(...)\n%d more nodes" % (2 * levels - 6))
        self.assertEqual(len(texts), 2 * 3 + 2)

    @NEEDS_MATPLOTLIB
    def test_colours_follow_the_majority_class(self):
        drawing, axes = figure(8, 4)
        tree = kavro_tree.Tree(trained(3, ROWS, LABELS)).with_statistics(ROWS, LABELS)
        colours = [annotation.get_bbox_patch().get_facecolor()[:3] for annotation in
                   kavro_tree.plot_tree(tree, ax=axes)]
        from kavro_tree import _colors
        palette = _colors.class_palette(2)
        for node, counts in enumerate(tree.value.tolist()):
            for part, want in zip(colours[node], _colors.node_colour(counts, palette)):
                self.assertAlmostEqual(part, want, places=6)
        plain = [annotation.get_bbox_patch().get_facecolor()[:3] for annotation in
                 kavro_tree.plot_tree(kavro_tree.Tree(trained(3, ROWS, LABELS)), ax=axes)]
        self.assertEqual(set(plain), set([(1.0, 1.0, 1.0)]))

    @NEEDS_MATPLOTLIB
    def test_warns_when_boxes_cannot_fit(self):
        drawing, axes = figure(1, 1)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kavro_tree.plot_tree(grown(300, 7)[0], ax=axes)
        self.assertTrue(any("larger figure" in str(w.message) for w in caught), caught)

    @NEEDS_MATPLOTLIB
    def test_unreadable_text_warns_and_too_many_boxes_refuse(self):
        model, rows, labels = grown(40, 3)
        tree = kavro_tree.Tree(model)
        self.assertGreater(tree.node_count, 20)
        for size, unreadable in (((6, 3), True), ((24, 6), False)):
            drawing, axes = figure(*size)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                annotations = kavro_tree.plot_tree(tree, ax=axes)
            messages = [str(w.message) for w in caught]
            small = annotations[0].get_fontsize() < 4
            self.assertEqual(small, unreadable, size)
            self.assertEqual(any("cannot be read" in m for m in messages), unreadable, messages)
            if unreadable:
                (message,) = messages
                self.assertIn("max_depth", message)
                self.assertIn("larger figure", message)
        # A given font size is the caller's choice.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            kavro_tree.plot_tree(tree, ax=figure(3, 2)[1], fontsize=2)

        # Too many boxes refuse before drawing anything; max_depth is the way out.
        chain = kavro_tree.Tree.from_state(chain_state(20000))
        with self.assertRaises(ValueError) as caught:
            kavro_tree.plot_tree(chain, ax=figure(8, 4)[1])
        for part in ("at most 2000 boxes", "40001 nodes", "max_depth", "export_graphviz"):
            self.assertIn(part, str(caught.exception))
        # The limit counts the boxes drawn, placeholders included: a chain cut at
        # depth d shows 2 d + 2.
        from kavro_tree import _plot
        self.assertEqual(_plot.MAX_DRAWN_BOXES, 2000)
        for depth, refused in ((999, False), (1000, True)):
            drawing, axes = figure(8, 4)
            if refused:
                with self.assertRaises(ValueError):
                    kavro_tree.plot_tree(chain, ax=axes, max_depth=depth)
            else:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    self.assertEqual(len(kavro_tree.plot_tree(chain, ax=axes, max_depth=depth,
                                                              fontsize=1)), 2000)
        self.assertEqual(drawing.axes, [axes])

    def test_import_error_names_matplotlib(self):
        saved = dict((name, module) for name, module in sys.modules.items()
                     if name == "matplotlib" or name.startswith("matplotlib."))
        sys.modules["matplotlib"] = None  # import matplotlib now raises ImportError
        try:
            with self.assertRaises(ImportError) as caught:
                kavro_tree.plot_tree(kavro_tree.Tree(trained(3, ROWS, LABELS)))
        finally:
            del sys.modules["matplotlib"]
            sys.modules.update(saved)
        message = str(caught.exception)
        self.assertIn("matplotlib", message)
        if sys.version_info[0] == 2:
            # Debian packages no matplotlib for Python 2: the one that is, and how.
            self.assertIn("Python 2.7", message)
            self.assertIn("matplotlib<3", message)
            self.assertNotIn("or Debian's python3-matplotlib", message)
        else:
            self.assertIn("python3-matplotlib", message)


if __name__ == "__main__":
    unittest.main()
