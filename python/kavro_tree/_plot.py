"""plot_tree: the tree drawn with matplotlib."""

from __future__ import absolute_import, division

import importlib
import sys
import warnings

from ._colors import NEUTRAL, PLACEHOLDER, class_palette, node_colour
from ._compat import PY2, require
from ._export_text import NodeText

# Share of a leaf's slot and of a level's height that a box may fill; the rest
# keeps boxes apart and leaves room for the edges.
_WIDTH_SHARE = 0.92
_HEIGHT_SHARE = 0.62
_FIT_ROUNDS = 12
# Below this, glyphs stop shrinking with the font size.
_SMALLEST_FONT = 1.0
# Text smaller than this (points) cannot be read: the fitted font warns below it.
READABLE_FONT = 4.0
# The most boxes (nodes and placeholders, after max_depth) plot_tree draws.
# Beyond about this many, no figure that keeps them readable renders in a
# reasonable time (matplotlib lays out and draws every box's text).
MAX_DRAWN_BOXES = 2000


class _Box(object):
    """One box of the picture: a node, or a placeholder for a missing left child
    or for a subtree cut at max_depth."""

    __slots__ = ("lines", "fill", "dashed", "depth", "x", "children", "edge_labels")

    def __init__(self, lines, fill, dashed, depth):
        self.lines = lines
        self.fill = fill
        self.dashed = dashed
        self.depth = depth
        self.x = 0.0
        self.children = []
        self.edge_labels = []


def _boxes(text, filled):
    """The boxes in pre-order (parents before children, left before right) with
    x positions: leaves one slot apart from left to right, each parent at the
    middle of its outermost children. No recursion, whatever the depth."""
    palette = class_palette(len(text.classes)) if text.value is not None else None
    colour = bool(filled) and palette is not None
    placeholder_fill = PLACEHOLDER if colour else NEUTRAL
    boxes = []
    stack = [(0, 0, None, None)]  # (node or a placeholder's lines, depth, parent box, edge label)
    while stack:
        if len(boxes) == MAX_DRAWN_BOXES:
            raise ValueError(
                "plot_tree draws at most %d boxes, and this tree of %d nodes needs more%s: pass "
                "max_depth to draw its top (a cut subtree is one box), or draw the whole tree "
                "with export_graphviz and Graphviz's dot"
                % (MAX_DRAWN_BOXES, len(text.left),
                   "" if text.max_depth is None else " at max_depth=%d" % text.max_depth))
        node, depth, parent, edge = stack.pop()
        if isinstance(node, list):
            box = _Box(node, placeholder_fill, True, depth)
        else:
            lines = [text.leaf_label(node) if text.is_leaf[node] else text.split(node)]
            lines.extend(text.facts(node, names_counts=False))
            fill = node_colour(text.value[node], palette) if colour else NEUTRAL
            box = _Box(lines, fill, False, depth)
        if parent is not None:
            parent.children.append(box)
            parent.edge_labels.append(edge)
        boxes.append(box)
        if isinstance(node, list) or text.is_leaf[node]:
            continue
        if text.is_cut(depth):
            stack.append((["(...)", "%d more nodes" % text.nodes_below(node)], depth + 1, box, None))
            continue
        stack.append((text.right[node], depth + 1, box, "no"))
        left = text.left[node]
        stack.append((left if left >= 0 else ["no training row", "went left"], depth + 1, box,
                      "yes"))
    slot = 0
    for box in boxes:
        if not box.children:
            box.x = slot
            slot += 1
    for box in reversed(boxes):  # children before their parents
        if box.children:
            box.x = (box.children[0].x + box.children[-1].x) / 2.0
    return boxes, slot


def _require_matplotlib(module_name):
    if not PY2:
        return require(module_name, "kavro_tree.plot_tree")
    try:
        return importlib.import_module(module_name)
    except ImportError as error:
        # Debian 12 packages no library for Python 2.
        raise ImportError(
            "kavro_tree.plot_tree needs matplotlib, which cannot be imported by this Python %d.%d "
            "(%s): the last matplotlib for Python 2.7 is 2.2, which pip installs from a package "
            "index ('python2.7 -m pip install \"matplotlib<3\"'); Debian has no Python 2 "
            "packages. Under Python 3, Debian's python3-matplotlib has it"
            % (sys.version_info[0], sys.version_info[1], error))


def _renderer(figure):
    get = getattr(figure.canvas, "get_renderer", None)
    if get is not None:
        return get()
    return figure._get_renderer()  # canvases without get_renderer (matplotlib >= 3.6)


def plot_tree(model_or_tree, ax=None, feature_names=None, class_names=None, max_depth=None,
              statistics=None, decimals=3, filled=True, fontsize=None, show_impurity=False):
    """Draws the tree on a matplotlib Axes (needs matplotlib).

    Parameters
    ----------
    model_or_tree : KavroDecisionTree, KavroTreeClassifier or Tree
        A trained model or a fitted estimator (read through Tree(...)), or a
        Tree view.
    ax : matplotlib Axes, optional
        Where to draw; by default the current Axes (pyplot.gca()). Its axis
        lines are turned off and the tree fills it.
    feature_names, class_names, max_depth, statistics, decimals, show_impurity
        As for export_text. A subtree cut by max_depth shows as a dashed
        "(...)" box that says how many nodes it stands for.
    filled : bool
        With statistics, fill each box with the colour of its node's majority
        class, as export_graphviz does. Without statistics boxes stay white.
    fontsize : float, optional
        The font size of the boxes. By default the Axes' font size, made
        smaller as far as needed for boxes to never overlap (which takes a
        large enough figure for a large tree to stay readable: with max_depth
        you can draw the top of it). A UserWarning says so when that font is
        below 4 points (READABLE_FONT), or when even 1 point overlaps. A
        given fontsize is used as it is.

    Returns
    -------
    list of matplotlib.text.Annotation
        The boxes in pre-order (a node, its left subtree, its right subtree),
        placeholders included. Leaves are spaced evenly from left to right and
        every parent is centred over its children. An inner node shows its split
        "x[3] < 0.5": the edge marked "yes" leads to the rows strictly below the
        threshold, "no" to all others (NaN included); a leaf shows "label L".
        With statistics, "samples N" and "counts [n0, n1, ...]" (ascending class
        order) follow. A split that sent no training row left has a dashed "no
        training row went left" box as its left child.

    Raises
    ------
    ValueError
        When more than 2000 boxes (MAX_DRAWN_BOXES: nodes and placeholders,
        after max_depth) would be drawn, before anything is: no figure keeps
        that many readable and renders in reasonable time. Pass max_depth to
        draw the top of the tree, or draw all of it with export_graphviz.
    """
    _require_matplotlib("matplotlib")
    text = NodeText(model_or_tree, feature_names, class_names, max_depth, statistics, decimals,
                    show_impurity)
    boxes, n_slots = _boxes(text, filled)
    if ax is None:
        pyplot = _require_matplotlib("matplotlib.pyplot")
        ax = pyplot.gca()
    from matplotlib import rcParams

    n_levels = max(box.depth for box in boxes) + 1
    ax.set_axis_off()
    ax.set_xlim(0.0, 1.0)
    ax.set_ylim(0.0, 1.0)

    def position(box):
        return ((box.x + 0.5) / n_slots, 1.0 - (box.depth + 0.5) / n_levels)

    size = rcParams["font.size"] if fontsize is None else fontsize
    annotations = []
    for box in boxes:
        frame = dict(boxstyle="round,pad=0.3", facecolor=box.fill, edgecolor="0.3",
                     linewidth=0.8, linestyle="--" if box.dashed else "-")
        annotations.append(ax.annotate(
            "\n".join(box.lines), xy=position(box), xycoords="axes fraction",
            ha="center", va="center", fontsize=size, bbox=frame, zorder=3))

    if fontsize is None and _fit_font(ax, annotations, size, n_slots, n_levels):
        fitted = annotations[0].get_fontsize()
        if fitted < READABLE_FONT:
            warnings.warn(
                "plot_tree: the %d boxes fit only at font size %.2g, below %g points, which "
                "cannot be read: pass max_depth to draw the top of the tree, or draw on a "
                "larger figure or Axes" % (len(annotations), fitted, READABLE_FONT),
                UserWarning, stacklevel=2)

    index = dict((id(box), i) for i, box in enumerate(boxes))
    edge_size = annotations[0].get_fontsize() * 0.85
    for box, annotation in zip(boxes, annotations):
        for child, label in zip(box.children, box.edge_labels):
            child_annotation = annotations[index[id(child)]]
            ax.annotate("", xy=position(child), xytext=position(box), xycoords="axes fraction",
                        textcoords="axes fraction", zorder=2,
                        arrowprops=dict(arrowstyle="-", color="0.3", linewidth=0.8,
                                        shrinkA=0, shrinkB=0,
                                        patchA=annotation.get_bbox_patch(),
                                        patchB=child_annotation.get_bbox_patch()))
            if label is not None and box is boxes[0]:
                # Only the root's edges say which way is which: the rule is the same below.
                (x0, y0), (x1, y1) = position(box), position(child)
                ax.annotate(label, xy=((x0 + x1) / 2.0, (y0 + y1) / 2.0), xycoords="axes fraction",
                            ha="center", va="center", fontsize=edge_size, zorder=4,
                            bbox=dict(boxstyle="round,pad=0.1", facecolor="white",
                                      edgecolor="none"))
    return annotations


def _fit_font(ax, annotations, size, n_slots, n_levels):
    """Shrinks the font until every box fits its leaf slot and its level: True
    when they fit; warns (and False) when even the smallest font does not."""
    renderer = _renderer(ax.figure)
    area = ax.get_window_extent(renderer)
    room_x = _WIDTH_SHARE * area.width / n_slots
    room_y = _HEIGHT_SHARE * area.height / n_levels
    for _ in range(_FIT_ROUNDS):
        widest = tallest = 0.0
        for annotation in annotations:
            width, height = _box_size(annotation, renderer)
            widest = max(widest, width)
            tallest = max(tallest, height)
        scale = min(room_x / widest if widest else 1.0, room_y / tallest if tallest else 1.0)
        if scale >= 1.0:
            return True
        if size <= _SMALLEST_FONT:
            break
        # Text and padding shrink about in proportion; a little more keeps the
        # rounds few where line spacing or hinting shrink less.
        size = max(_SMALLEST_FONT, size * scale * 0.97)
        for annotation in annotations:
            annotation.set_fontsize(size)
    warnings.warn(
        "plot_tree: the %d boxes do not fit without overlapping (%.1f x %.1f pixels per box at "
        "font size %.2g): draw on a larger figure or Axes, or pass max_depth to draw the top of "
        "the tree" % (len(annotations), room_x, room_y, size), UserWarning, stacklevel=3)
    return False


def _box_size(annotation, renderer):
    """Width and height in pixels of an annotation's box, frame included (the
    patch's own extent works through its rounded outline's curves, far slower)."""
    annotation.update_bbox_position_size(renderer)
    patch = annotation.get_bbox_patch()
    pad = 2.0 * patch.get_boxstyle().pad * patch.get_mutation_scale()
    return patch.get_width() + pad, patch.get_height() + pad
