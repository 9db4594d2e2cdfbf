"""Class colours shared by export_graphviz and plot_tree.

Each class (in the ascending order of the statistics' classes) gets a hue of
its own; a node is filled with the hue of its majority class, blended with white
by how clearly that class leads: white when the counts are even (or the node saw
no row), the full hue when every row that reached it is of that class.
"""

from __future__ import absolute_import, division

import colorsys

# A fill that says nothing about classes: the nodes of a tree without statistics
# and nodes that no row reached.
NEUTRAL = (1.0, 1.0, 1.0)
# Placeholders (a missing left child, a cut at max_depth) stand out from nodes.
PLACEHOLDER = (0.92, 0.92, 0.92)

_WHITE = (1.0, 1.0, 1.0)
# Light enough that black text stays readable on the full hue.
_SATURATION = 0.62
_BRIGHTNESS = 0.96
# Starts the hues at orange rather than red, then spreads them evenly.
_FIRST_HUE = 0.07


def class_palette(n_classes):
    """One (r, g, b) colour (0..1 each) per class, hues evenly spread."""
    return [colorsys.hsv_to_rgb((_FIRST_HUE + i / max(n_classes, 1)) % 1.0,
                                _SATURATION, _BRIGHTNESS)
            for i in range(n_classes)]


def majority(counts):
    """(index, share) of the largest count (the first one on a tie), or None when
    all counts are zero."""
    total = sum(counts)
    if total <= 0:
        return None
    best = 0
    for i, count in enumerate(counts):
        if count > counts[best]:
            best = i
    return best, counts[best] / total


def node_colour(counts, palette):
    """The fill of a node with these class counts (in palette order)."""
    lead = majority(counts)
    if lead is None:
        return NEUTRAL
    index, share = lead
    n_classes = len(counts)
    if n_classes <= 1:
        strength = 1.0
    else:
        # share runs from 1/k (an even split) to 1 (a pure node).
        even = 1.0 / n_classes
        strength = max(0.0, min(1.0, (share - even) / (1.0 - even)))
    hue = palette[index]
    return tuple(w + strength * (c - w) for w, c in zip(_WHITE, hue))


def to_hex(rgb):
    """'#rrggbb' of an (r, g, b) colour with parts in 0..1."""
    return "#" + "".join("%02x" % int(round(max(0.0, min(1.0, part)) * 255)) for part in rgb)
