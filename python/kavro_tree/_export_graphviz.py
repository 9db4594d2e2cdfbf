"""export_graphviz: the tree as DOT source, for Graphviz's `dot` and its viewers."""

from __future__ import absolute_import, division

import io
import sys

from ._colors import PLACEHOLDER, class_palette, node_colour, to_hex
from ._export_text import NodeText

_PY2 = sys.version_info[0] == 2


def dot_string(text):
    """`text` as a quoted DOT string whose label shows exactly this text.

    Backslashes are doubled so that Graphviz's label escapes (\\N, \\G, \\l, ...)
    never fire on a user's names; a newline becomes a centred line break.
    """
    text = text.replace("\\", "\\\\").replace('"', '\\"')
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\\n")
    return '"%s"' % text


def _label(lines):
    return dot_string("\n".join(lines))


def export_graphviz(model_or_tree, out_file=None, feature_names=None, class_names=None,
                    max_depth=None, statistics=None, decimals=3, filled=True,
                    show_impurity=False, rotate=False, fontname="helvetica"):
    """The tree as Graphviz DOT source (render it with `dot -Tpng tree.dot -o tree.png`).

    Parameters
    ----------
    model_or_tree : KavroDecisionTree, KavroTreeClassifier or Tree
        A trained model or a fitted estimator (read through Tree(...)), or a
        Tree view.
    out_file : str, path or file object, optional
        Where to write the source as well: a path (written as UTF-8) or an open
        file with a write method.
    feature_names, class_names, max_depth, statistics, decimals, show_impurity
        As for export_text. A node cut by max_depth shows as a dashed "(...)"
        box that says how many nodes it stands for.
    filled : bool
        With statistics, fill each node with the colour of its majority class,
        the stronger the larger that class's share (white for an even split or a
        node no row reached). Without statistics every node stays white.
    rotate : bool
        Draw the tree from left to right instead of top to bottom.
    fontname : str
        The font of all labels.

    Returns
    -------
    str
        The DOT source (also when it was written to out_file). Node i of the tree
        is DOT node i. An inner node shows its split "x[3] < 0.5": the edge
        marked "yes" leads to the rows strictly below the threshold, the edge
        marked "no" to all others (NaN included). A leaf shows "label L". With
        statistics, "samples N" and "counts [n0, n1, ...]" (counts in ascending
        order of the statistics' classes) follow. An inner node whose split sent
        no training row left has a dashed "no training row went left" box as
        its left child.
    """
    text = NodeText(model_or_tree, feature_names, class_names, max_depth, statistics, decimals,
                    show_impurity)
    palette = class_palette(len(text.classes)) if text.value is not None else None
    colour_nodes = bool(filled) and palette is not None

    out = ["digraph Tree {"]
    style = '"filled, rounded"' if colour_nodes else '"rounded"'
    out.append('node [shape=box, style=%s, color="#4d4d4d", fontname=%s];'
               % (style, dot_string(fontname)))
    out.append("edge [fontname=%s];" % dot_string(fontname))
    if rotate:
        out.append("rankdir=LR;")
    placeholder_style = ('style="dashed, filled, rounded", fillcolor="%s"' % to_hex(PLACEHOLDER)
                         if colour_nodes else 'style="dashed, rounded"')

    stack = [(0, 0)]
    while stack:
        node, depth = stack.pop()
        if text.is_leaf[node]:
            lines = [text.leaf_label(node)]
        else:
            lines = [text.split(node)]
        lines.extend(text.facts(node, names_counts=False))
        attributes = "label=%s" % _label(lines)
        if colour_nodes:
            attributes += ', fillcolor="%s"' % to_hex(node_colour(text.value[node], palette))
        out.append("%d [%s];" % (node, attributes))
        if text.is_leaf[node]:
            continue
        if text.is_cut(depth):
            out.append('c%d [label=%s, %s];' % (
                node, _label(["(...)", "%d more nodes" % text.nodes_below(node)]),
                placeholder_style))
            out.append("%d -> c%d;" % (node, node))
            continue
        left, right = text.left[node], text.right[node]
        if left < 0:
            out.append("m%d [label=%s, %s];" % (
                node, _label(["no training row", "went left"]), placeholder_style))
            out.append('%d -> m%d [label="yes", style=dashed];' % (node, node))
        else:
            out.append('%d -> %d [label="yes"];' % (node, left))
        out.append('%d -> %d [label="no"];' % (node, right))
        stack.append((right, depth + 1))
        if left >= 0:
            stack.append((left, depth + 1))
    out.append("}")
    out.append("")
    source = "\n".join(out)
    if out_file is not None:
        _write(source, out_file)
    return source


def _write(source, out_file):
    if hasattr(out_file, "write"):
        binary = isinstance(out_file, (io.RawIOBase, io.BufferedIOBase))
        if _PY2:
            # A Python 2 file takes bytes; so does an io binary stream.
            binary = binary or not isinstance(out_file, io.TextIOBase)
        if binary and not isinstance(source, bytes):
            source = source.encode("utf-8")
        elif not binary and isinstance(source, bytes):
            source = source.decode("utf-8")  # only ASCII names: a Python 2 str
        out_file.write(source)
        return
    data = source if isinstance(source, bytes) else source.encode("utf-8")
    with open(out_file, "wb") as stream:
        stream.write(data)
