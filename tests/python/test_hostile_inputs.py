"""Random hostile arguments for every entry of KavroDecisionTree, saved states
for __setstate__ among them.

A seeded grammar builds arguments out of nested lists and tuples, strings, None,
numbers at every boundary, and objects that misbehave on purpose: lengths that
raise or lie, iterations that raise midway or disagree with item access, number
hooks that raise or return the wrong type, items that mutate the containers
being converted, and items that call back into the very instance being called.

Each call is checked against a plain Python model of the conversions, run on a
second, identical build of the same arguments (the grammar is deterministic, so
both builds misbehave in the same order). When the model converts the
arguments, the module is called again with the plain values on a mirror
instance, which must end in the same result or the same learner error. So for
every call:
  - the process survives it (the calls run in a child process, so a crash is
    reported with the case that caused it);
  - the exception is the one the model predicts: its class and message, and for
    deliberate raises the object that raised it;
  - afterwards the instance predicts exactly as the mirror does, and as it did
    before the call when the call failed and nothing re-entered it;
  - reference counts of the arguments and of everything they hold change only
    by what the objects' own mutations explain;
  - the resident size stops growing once warmed up.

KAVRO_HOSTILE_SEED and KAVRO_HOSTILE_CASES change the seed and the number of
calls; a failure prints both, which is all it takes to reproduce it.
"""

import array
import gc
import os
import random
import signal
import struct
import sys
import traceback
import types
import unittest
import warnings

import kavro_decision_tree

from process_memory import rss_kb
from suite_helpers import (PY3, integer_types, latin1_bytes, long_int, outcome, plain_function,
                           sanitizer_loaded, text_types, trained, unicode_text, xrange)

try:
    import cPickle as pickle
except ImportError:
    import pickle

try:
    import buffer_exporter
except ImportError:
    buffer_exporter = None

K = kavro_decision_tree.KavroDecisionTree

SEED = int(os.environ.get('KAVRO_HOSTILE_SEED', '20250611'))
N_CASES = int(os.environ.get('KAVRO_HOSTILE_CASES', '6000'))

NAN = float('nan')
INF = float('inf')
C_LONG_MIN, C_LONG_MAX = -2 ** 63, 2 ** 63 - 1
LABEL_MIN, LABEL_MAX = -2 ** 31, 2 ** 31 - 1

INTS = [0, 1, -1, 2, 3, 7, 255, 256, 257, -5, -6, 2 ** 31 - 1, 2 ** 31, 2 ** 31 + 1,
        -2 ** 31, -2 ** 31 - 1, -2 ** 31 + 1, 2 ** 32, 2 ** 53 + 1, 2 ** 63 - 1, 2 ** 63,
        -2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64, 2 ** 70, -2 ** 70, 2 ** 1024, -2 ** 1024]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 3.7, -0.5, 1e300, -1e300, NAN, INF, -INF,
          5e-324, 1e-40, -1e-45, 3.4028234663852886e38, 3.4028235677973366e38,
          2.0 ** 31, -2.0 ** 31 - 1.0, 2.0 ** 63, 2.0 ** 64, 1e19]
STRINGS = ['', 'a', '7', '-3', '1.5', 'ab', ' 12 ', '2147483648', u'', u'9', u'x1']
NICE_FEATURES = [0.0, 1.0, 2.0, 3.0, 0.5, -1.0, 2.5]

# Lengths a lying __len__ reports. Past the largest reservable size the
# reservation must be skipped; 2**28 reserves gigabytes of address space that
# nothing touches.
LYING_LENGTHS = [0, 1, 2 ** 28, 2 ** 36, 2 ** 40, 2 ** 60, 2 ** 62, 2 ** 63 - 1, 2 ** 63,
                 2 ** 64, -1, -2 ** 63]

# Training data of the nested fits that hostile items run, and the rows every
# instance is probed with after each call.
NESTED_X = [[0.0], [1.0], [2.0], [3.0]]
NESTED_Y = [5, 6, 5, 6]
PROBE = [[v, w, v * w, -v, w - v, 0.5, v + 0.25, 1.0]
         for v in (-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 1e30, NAN) for w in (0.0, 2.5)]
DEPTH_X = [[float(i)] for i in range(10)]
DEPTH_Y = [i % 2 for i in range(10)]
DEPTH_PROBE = [[i + 0.5] for i in range(-1, 10)]


def _state(max_depth, x=None, y=None):
    model = K(max_depth)
    if x is not None:
        model.fit(x, y)
    return bytes(model.__reduce__()[2])


# Saved states to load, as they are or damaged: untrained, small trees, a tree
# whose split sends nothing left (its right child ends the chain).
STATES = [_state(4), _state(0), _state(4, NESTED_X, NESTED_Y), _state(0, DEPTH_X, DEPTH_Y),
          _state(2, DEPTH_X, DEPTH_Y), _state(0, [[1.0], [1.0], [1.0]], [1, 2, 3]),
          _state(3, [[1.0], [1.0], [1.0]], [1, 2, 3])]


SANITIZED = sanitizer_loaded()
if SANITIZED and 'allocator_may_return_null=1' not in os.environ.get('ASAN_OPTIONS', ''):
    # A sanitized allocator aborts on a request beyond its maximum instead of
    # failing it; keep to sizes that the vector itself refuses.
    LYING_LENGTHS = [n if n < 2 ** 28 or n > 2 ** 59 else 2 ** 60 for n in LYING_LENGTHS]


class Hostile(Exception):
    """Raised on purpose by the objects below; its message names the raiser."""


class Session(object):
    """What re-entering items call, and where they note what their calls gave."""
    target = None
    log = None


SESSION = Session()


# ---------------------------------------------------------------------------
# Misbehaviour: hooks run actions, then return a result (of any type).

class Raise(object):
    def __init__(self, tag):
        self.tag = tag

    def fire(self):
        raise Hostile(self.tag)

    def describe(self):
        return 'raise(%s)' % self.tag


class Mutate(object):
    """Changes a list once: the first firing only, so that appending cannot loop."""

    def __init__(self, container, where, op, payload):
        self.container, self.where, self.op, self.payload = container, where, op, payload
        self.fired = False

    def fire(self):
        if self.fired:
            return
        self.fired = True
        c = self.container
        if self.op == 'append':
            c.append(self.payload)
        elif self.op == 'insert0':
            c.insert(0, self.payload)
        elif self.op == 'clear':
            del c[:]
        elif self.op == 'del_last' and c:
            del c[-1]
        elif self.op == 'del_first' and c:
            del c[0]
        elif self.op == 'set_last' and c:
            c[-1] = self.payload

    def children(self):
        return [self.payload]

    def describe(self):
        return '%s %s %s' % (self.op, self.where, describe(self.payload))


class Reenter(object):
    """Calls the instance that is being called. 'again' repeats the outer call
    with the same argument objects (once, or it would never end)."""

    def __init__(self, kind, ctx):
        self.kind, self.ctx = kind, ctx
        self.fired = False

    def fire(self):
        target = SESSION.target
        if self.kind == 'fit':
            result = outcome(lambda: target.fit(NESTED_X, NESTED_Y))
        elif self.kind == 'fit_empty':
            result = outcome(lambda: target.fit(NESTED_X, []))
        elif self.kind == 'predict':
            result = outcome(lambda: target.predict(PROBE))
        else:
            if self.fired:
                return
            self.fired = True
            result = outcome(lambda: self.ctx.again(target))
        SESSION.log.append((self.kind, result))

    def describe(self):
        return 'reenter(%s)' % self.kind


class Hook(object):
    def __init__(self, actions, result):
        self.actions, self.result = actions, result

    def run(self):
        for action in self.actions:
            action.fire()
        return self.result

    def children(self):
        found = [self.result]
        for action in self.actions:
            if isinstance(action, Mutate):
                found.extend(action.children())
        return found

    def describe(self):
        acts = ''.join(a.describe() + '; ' for a in self.actions)
        return '{%s%s}' % (acts, describe(self.result))


class Hooked(object):
    """Number hooks of a new-style class; subclasses choose which ones exist."""

    def __init__(self, hooks):
        self.hooks = hooks

    def children(self):
        return [c for hook in self.hooks.values() for c in hook.children()]

    def describe(self):
        return '%s(%s)' % (self.__class__.__name__, ', '.join(
            '%s=%s' % (name, hook.describe()) for name, hook in sorted(self.hooks.items())))


def _hook_method(name):
    def method(self):
        return self.hooks[name].run()
    method.__name__ = '__%s__' % name
    return method


NUMBER_METHODS = ('float', 'int', 'long', 'index')


def _number_class(name, methods, base=Hooked):
    namespace = dict(('__%s__' % m, _hook_method(m)) for m in methods)
    return type(name, (base,), namespace)


NUMBER_CLASSES = [
    _number_class('NumAll', NUMBER_METHODS),
    _number_class('NumFloat', ('float',)),
    _number_class('NumInt', ('int',)),
    _number_class('NumLong', ('long',)),
    _number_class('NumIndex', ('index',)),
    _number_class('NumFloatInt', ('float', 'int')),
]


class OldNum:  # an old-style class: the interpreter looks its hooks up per instance
    # (Python 3 has none: there it is a class whose instance attributes are no hooks)
    def __init__(self, hooks):
        self.hooks = hooks
        for name in hooks:
            setattr(self, '__%s__' % name, hooks[name].run)

    children = plain_function(Hooked.children)
    describe = plain_function(Hooked.describe)


class OldBare:  # no hooks at all: conversions meet AttributeError
    def children(self):
        return []

    def describe(self):
        return 'OldBare()'


def _subclass(name, base):
    def __new__(cls, value, hooks):
        self = base.__new__(cls, value)
        self.hooks = hooks
        return self

    def children(self):
        return plain_function(Hooked.children)(self)

    def describe(self):
        # The built-in repr: repr(self) would convert through the hooks.
        return '%s%s' % (base.__repr__(self), plain_function(Hooked.describe)(self)[len(name):])

    namespace = dict(('__%s__' % m, _hook_method(m)) for m in NUMBER_METHODS)
    namespace.update(__new__=__new__, children=children, describe=describe)
    return type(name, (base,), namespace)


# Subclasses of the built-in numbers with every hook overridden: the module reads
# the built-in value directly where the interpreter's own check lets it.
IntSub = _subclass('IntSub', int)
LongSub = _subclass('LongSub', long_int)
FloatSub = _subclass('FloatSub', float)


class SeqBase(object):
    def children(self):
        found = [self.items, self.alt]
        for hook in (self.len_hook, self.iter_hook):
            if hook is not None:
                found.extend(hook.children())
        return found

    def describe(self):
        parts = [describe(self.items)]
        if self.len_hook is not None:
            parts.append('len=' + self.len_hook.describe())
        if self.iter_hook is not None:
            parts.append('iter=' + self.iter_hook.describe())
        if self.mode != 'plain':
            parts.append('mode=%s' % (self.mode,))
        return '%s(%s)' % (type(self).__name__, ', '.join(parts))


class Seq(SeqBase):
    """Length, item access and iteration. Item access gives `alt`, iteration
    `items`: conversions must iterate."""

    def __init__(self, items, alt, len_hook, iter_hook, mode):
        self.items, self.alt, self.len_hook, self.iter_hook = items, alt, len_hook, iter_hook
        self.mode = mode  # 'plain', 'non_iterator' or ('raise_at', k, tag)

    def __len__(self):
        return self.len_hook.run()

    def __getitem__(self, index):
        return self.alt[index]

    def __iter__(self):
        self.iter_hook.run()
        if self.mode == 'plain':
            return iter(self.items)
        if self.mode == 'non_iterator':
            return self.items
        return self._raising(self.mode[1], self.mode[2])

    def _raising(self, at, tag):
        for index, item in enumerate(self.items):
            if index == at:
                raise Hostile(tag)
            yield item
        if at >= len(self.items):
            raise Hostile(tag)


class SeqNoLen(SeqBase):
    """Like Seq without __len__: the size query fails."""

    def __init__(self, items, alt, iter_hook, mode):
        self.items, self.alt, self.len_hook, self.iter_hook = items, alt, None, iter_hook
        self.mode = mode

    __getitem__ = Seq.__dict__['__getitem__']
    __iter__ = Seq.__dict__['__iter__']
    _raising = Seq.__dict__['_raising']


class SeqByIndex(SeqBase):
    """Item access only: iterated by index until IndexError, or until the
    exception given for position `stop_at` (StopIteration ends it early too)."""

    def __init__(self, items, len_hook, stop_at, stop_error):
        self.items, self.alt, self.len_hook, self.iter_hook = items, [], len_hook, None
        self.stop_at, self.stop_error = stop_at, stop_error
        self.mode = ('stop', stop_at, stop_error)

    def __len__(self):
        return self.len_hook.run()

    def __getitem__(self, index):
        if index == self.stop_at:
            raise self.stop_error[0](*self.stop_error[1:])
        return self.items[index]


class IterOnly(SeqBase):
    """Iterable with a length, but no item access: not a sequence."""

    def __init__(self, items):
        self.items, self.alt, self.len_hook, self.iter_hook = items, [], None, None
        self.mode = 'plain'

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


class OldSeq:
    """An old-style sequence: item access and a length hook."""

    def __init__(self, items, len_hook):
        self.items, self.alt, self.len_hook, self.iter_hook = items, [], len_hook, None
        self.mode = 'plain'

    def __len__(self):
        return self.len_hook.run()

    def __getitem__(self, index):
        return self.items[index]

    children = plain_function(SeqBase.children)
    describe = plain_function(SeqBase.describe)


MY_CLASSES = tuple(NUMBER_CLASSES) + (OldNum, OldBare, IntSub, LongSub, FloatSub, Seq, SeqNoLen,
                                      SeqByIndex, IterOnly, OldSeq)


def is_mine(o):
    return isinstance(o, MY_CLASSES)


def describe(o, limit=6):
    if type(o) in (list, tuple):
        inner = ', '.join(describe(c, limit) for c in o[:limit])
        if len(o) > limit:
            inner += ', ... %d more' % (len(o) - limit)
        return ('[%s]' if type(o) is list else '(%s)') % inner
    if is_mine(o):
        return o.describe()
    text = repr(o)
    return text if len(text) <= 60 else text[:57] + '...'


# ---------------------------------------------------------------------------
# The grammar. Every value is a new object, so that reference counts belong to
# the case alone (small ints, one-character strings and the like are shared by
# the interpreter and left out of the count checks).

def fresh(value):
    if type(value) is float:
        return float(repr(value)) if value == value else float('nan')
    if type(value) in integer_types:
        return type(value)(str(value))
    if isinstance(value, text_types):
        return (value + u'.' if isinstance(value, unicode_text) else value + '.')[:-1]
    return value


class Context(object):
    """The lists of one case that hostile items may mutate, and the outer call."""

    def __init__(self):
        self.x_items = []
        self.y_items = []
        self.row = None
        self.lists = [self.x_items, self.y_items]  # every list that items may mutate
        self.again = None  # target -> the outer call repeated on target
        self.buffers = {}  # id(exporter) -> the values its accepted buffer holds
        self.exporters = []


class Grammar(object):
    def __init__(self, rng, ctx, chaos):
        self.rng, self.ctx, self.chaos = rng, ctx, chaos
        self.tags = 0

    def tag(self, what):
        self.tags += 1
        return '%s#%d' % (what, self.tags)

    def chance(self, p):
        return self.rng.random() < p

    # numbers -------------------------------------------------------------
    def boundary_int(self):
        value = self.rng.choice(INTS)
        if C_LONG_MIN <= value <= C_LONG_MAX and self.chance(0.3):
            value = long_int(value)
        return fresh(value)

    def plain_float(self):
        return fresh(self.rng.choice(NICE_FEATURES))

    def plain_label(self):
        return fresh(self.rng.randint(0, 2))

    def hook_result(self, method):
        """A result of the right type mostly, of a wrong one sometimes."""
        r = self.rng.random()
        if r < 0.65:
            if method == 'float':
                return fresh(self.rng.choice(FLOATS + NICE_FEATURES))
            if method == 'index':
                return fresh(self.rng.choice([0, 1, 3, 2 ** 40]))
            value = self.rng.choice([0, 1, 2, 3, -1] + INTS)
            return fresh(long_int(value) if method == 'long' else value)
        if r < 0.8:
            if self.chance(0.1):
                return [fresh(1.0)]
            return fresh(self.rng.choice([3, 2 ** 70, 1.5, '4', u'4', None, True]))
        if r < 0.9:
            return FloatSub(fresh(2.5), self.hooks_for(NUMBER_METHODS, plain=True))
        return IntSub(fresh(2), self.hooks_for(NUMBER_METHODS, plain=True))

    def actions(self, plain=False):
        if plain or not self.chance(0.35):
            return []
        r = self.rng.random()
        if r < 0.4:
            return [Raise(self.tag('hook'))]
        if r < 0.75:
            return [self.mutation()]
        kind = self.rng.choice(['fit', 'fit', 'fit_empty', 'predict', 'again'])
        return [Reenter(kind, self.ctx)]

    def mutation(self):
        targets = [('x', self.ctx.x_items), ('y', self.ctx.y_items)]
        if self.ctx.row is not None:
            targets.append(('row', self.ctx.row))
        where, container = self.rng.choice(targets)
        op = self.rng.choice(['append', 'insert0', 'clear', 'del_last', 'del_first', 'set_last'])
        if where == 'x':
            payload = [self.plain_float() for _ in range(self.rng.randint(0, 3))]
        elif where == 'y':
            payload = self.plain_label()
        else:
            payload = self.plain_float()
        return Mutate(container, where, op, payload)

    def hooks_for(self, methods, plain=False):
        hooks = {}
        for m in methods:
            actions = self.actions(plain)
            hooks[m] = Hook(actions, self.hook_result(m) if not plain else fresh(
                {'float': 1.5, 'int': 1, 'long': long_int(1), 'index': 1}[m]))
        return hooks

    def number_object(self):
        r = self.rng.random()
        if r < 0.55:
            cls = self.rng.choice(NUMBER_CLASSES)
            methods = [m for m in NUMBER_METHODS if hasattr(cls, '__%s__' % m)]
            return cls(self.hooks_for(methods))
        if r < 0.7:
            return OldNum(self.hooks_for(self.rng.sample(NUMBER_METHODS, self.rng.randint(0, 4))))
        if r < 0.75:
            return OldBare()
        base = self.rng.choice([IntSub, LongSub, FloatSub])
        value = {IntSub: lambda: self.rng.choice([0, 3, -1, 2 ** 40]),
                 LongSub: lambda: long_int(self.rng.choice([0, 3, -1, 2 ** 70])),
                 FloatSub: lambda: self.rng.choice([0.5, -2.0, 1e300])}[base]()
        return base(fresh(value), self.hooks_for(NUMBER_METHODS))

    def well_behaved_number(self, result, actions):
        """Converts cleanly, after running `actions`."""
        cls = NUMBER_CLASSES[0]
        hooks = dict((m, Hook([], fresh(result if m == 'float' else int(result))))
                     for m in NUMBER_METHODS)
        for m in ('float', 'int', 'long'):
            hooks[m] = Hook(actions, hooks[m].result)
        return cls(hooks)

    def leaf(self, kind):
        """An element of a row (kind 'feature') or of y (kind 'label')."""
        if not self.chaos and not self.chance(0.04):
            return self.plain_float() if kind == 'feature' else self.plain_label()
        r = self.rng.random()
        if r < 0.18:
            return self.boundary_int()
        if r < 0.36:
            return fresh(self.rng.choice(FLOATS))
        if r < 0.40:
            return self.rng.choice([True, False])
        if r < 0.43:
            return None
        if r < 0.50:
            return fresh(self.rng.choice(STRINGS))
        if r < 0.75:
            return self.number_object()
        if r < 0.80:
            return [self.plain_float()] if self.chance(0.5) else (self.plain_label(),)
        # A well-behaved value whose conversion mutates or re-enters.
        action = self.mutation() if self.chance(0.5) else Reenter(
            self.rng.choice(['fit', 'fit_empty', 'predict', 'again']), self.ctx)
        value = self.plain_float() if kind == 'feature' else self.plain_label()
        return self.well_behaved_number(value, [action])

    # containers ----------------------------------------------------------
    def length_hook(self, items):
        r = self.rng.random()
        if r < 0.3:
            return Hook(self.actions(), len(items))
        if r < 0.45:
            return Hook([], max(0, len(items) + self.rng.choice([-1, 1, 5])))
        if r < 0.75:
            return Hook([], fresh(self.rng.choice(LYING_LENGTHS)))
        if r < 0.85:
            return Hook([], fresh(self.rng.choice([3.5, '3', None, 2 ** 70, [1]])))
        return Hook([Raise(self.tag('len'))], 0)

    def wrap(self, items, element_kind):
        """`items` in a container: mostly the list itself."""
        if not self.chance(0.35 if self.chaos else 0.1):
            return items
        r = self.rng.random()
        if r < 0.15:
            return tuple(items)
        if r < 0.55:
            alt = [fresh(-7.0) if element_kind == 'feature' else fresh(9)] * len(items)
            mode = self.rng.choice(['plain', 'plain', 'non_iterator',
                                    ('raise_at', self.rng.randint(0, len(items)),
                                     self.tag('iter'))])
            iter_hook = Hook(self.actions(), None)
            if self.chance(0.1):
                iter_hook = Hook([Raise(self.tag('iter-call'))], None)
            if self.chance(0.2):
                return SeqNoLen(items, alt, iter_hook, mode)
            return Seq(items, alt, self.length_hook(items), iter_hook, mode)
        if r < 0.7:
            stop_at = self.rng.randint(0, len(items) + 1)
            stop_error = self.rng.choice([(IndexError,), (StopIteration,),
                                          (Hostile, self.tag('getitem'))])
            return SeqByIndex(items, self.length_hook(items), stop_at, stop_error)
        if r < 0.75:
            return OldSeq(items, self.length_hook(items))
        if r < 0.8:
            return IterOnly(items)
        # Not sequences at all, or ones the element conversion cannot read.
        return self.rng.choice([
            lambda: None, lambda: fresh(self.rng.choice([7, 2.5])), lambda: {0: 1.0},
            lambda: set([1.0]), lambda: (v for v in items), lambda: iter(items),
            lambda: fresh(self.rng.choice(STRINGS)),
        ])()

    def special_row(self):
        r = self.rng.random()
        if r < 0.45 and buffer_exporter is not None:
            return self.exporter('feature')
        if r < 0.6:
            return array.array(self.rng.choice('fd'), [self.plain_float() for _ in range(3)])
        if r < 0.7:
            return bytearray(latin1_bytes(self.rng.choice(['', 'ab', '\x00\xff\x07'])))
        if r < 0.8:
            return xrange(self.rng.randint(-1, 4))
        if r < 0.9:
            return memoryview(latin1_bytes(fresh('ab')))
        return fresh(self.rng.choice(STRINGS))

    def exporter(self, kind):
        """A buffer of 4-byte items: accepted (its values are recorded), or of a
        refused format with different values as sequence items."""
        n = self.rng.randint(0, 4)
        values = [self.rng.choice([0.0, 1.0, 2.5, -1.0, 3.0]) if kind == 'feature'
                  else self.rng.choice([0, 1, 2, -2 ** 31, 2 ** 31 - 1]) for _ in range(n)]
        code = 'f' if kind == 'feature' else 'i'
        stride = self.rng.choice([1, 2])  # 2: every other item, the others hold 7
        spread = []
        for v in values:
            spread += [v] + [7] * (stride - 1)
        data = struct.pack('<%d%s' % (len(spread), code), *spread)
        accepted = self.chance(0.6)
        fmt = code if accepted else self.rng.choice(['>' + code, 'B', 'L', 'q'])
        items = [fresh(x) for x in (NICE_FEATURES[:n] if kind == 'feature' else [2] * n)]
        e = buffer_exporter.Exporter(data, fmt, 4, (n,), (4 * stride,),
                                     items=items if (not accepted or self.chance(0.5)) else None)
        if accepted:
            self.ctx.buffers[id(e)] = [float(v) for v in values] if kind == 'feature' else values
        self.ctx.exporters.append(e)
        return e

    def row(self, width):
        if self.chance(0.08 if self.chaos else 0.02):
            return self.special_row()
        items = []
        self.ctx.row = items
        self.ctx.lists.append(items)
        n = width if not self.chaos or self.chance(0.6) else self.rng.randint(0, width + 2)
        for _ in range(n):
            items.append(self.leaf('feature'))
        self.ctx.row = None
        return self.wrap(items, 'feature')

    def x(self):
        width = self.rng.randint(1, 4)
        n_rows = self.rng.randint(0, 9) if self.chaos else self.rng.randint(1, 9)
        if self.chaos and self.chance(0.05):
            return self.wrap([], 'row')
        for _ in range(n_rows):
            self.ctx.x_items.append(self.row(width))
        return self.wrap(self.ctx.x_items, 'row')

    def y(self, n):
        if buffer_exporter is not None and self.chance(0.05):
            return self.exporter('label')
        if self.chance(0.04):
            return self.rng.choice([
                lambda: array.array(self.rng.choice('il'), [self.plain_label() for _ in range(n)]),
                lambda: bytearray(b'\x00\x01' * n), lambda: xrange(n), lambda: fresh('12')])()
        if not self.chaos or self.chance(0.7):
            n_labels = n
        else:
            n_labels = self.rng.randint(0, n + 2)
        for _ in range(n_labels):
            self.ctx.y_items.append(self.leaf('label'))
        return self.wrap(self.ctx.y_items, 'label')

    def state(self):
        """A saved state, intact or damaged, in any bytes-like object; or an
        object that is not bytes-like at all."""
        if self.chance(0.15):
            return self.rng.choice([
                lambda: None, lambda: fresh(self.rng.choice([0, 2.5, 2 ** 70])),
                lambda: fresh(self.rng.choice(STRINGS + [u'\x89KDT'])),
                lambda: [fresh(137), fresh(75)], lambda: (fresh(1),), self.number_object,
                lambda: self.wrap([fresh(1)], 'label'),
            ])()
        data = bytearray(self.rng.choice(STATES))
        n_changes = 0 if self.chance(0.3) else self.rng.randint(1, 3)
        for _ in range(n_changes):
            r = self.rng.random()
            if r < 0.25:  # truncated
                del data[self.rng.randint(0, len(data)):]
            elif r < 0.5:  # bits flipped
                for _ in range(self.rng.randint(1, 4)):
                    if data:
                        bit = self.rng.randrange(len(data) * 8)
                        data[bit // 8] ^= 1 << bit % 8
            elif r < 0.7 and len(data) >= 24:  # a forged node count
                count = struct.unpack_from('<Q', bytes(data), 16)[0]
                forged = self.rng.choice([0, 1, count - 1, count + 1, 2 ** 31, 2 ** 63,
                                          2 ** 64 - 1])
                data[16:24] = struct.pack('<Q', forged % 2 ** 64)
            elif r < 0.8 and len(data) >= 24:  # a forged depth limit
                data[8:16] = struct.pack('<Q', self.rng.choice([0, 1, 2, 3, 2 ** 64 - 1]))
            elif r < 0.9:  # bytes added
                data += bytearray(self.rng.choice([b'\x00', data[24:53], b'\xff' * 29]))
            elif len(data) >= 53:  # a node record repeated or dropped
                at = 24 + 29 * self.rng.randrange((len(data) - 24) // 29)
                if self.chance(0.5):
                    data[at:at] = data[at:at + 29]
                else:
                    del data[at:at + 29]
        # Python 3 has no buffer(): a memoryview stands in, in the same draw.
        kind = self.rng.choice([bytes, bytes, bytearray, memoryview, memoryview if PY3 else buffer])
        return kind(bytes(data)) if kind is not bytearray else data

    def depth(self):
        r = self.rng.random()
        if r < 0.3:
            return self.boundary_int()
        if r < 0.45:
            return fresh(self.rng.choice(FLOATS))
        if r < 0.55:
            return fresh(self.rng.choice(STRINGS))
        if r < 0.6:
            return self.rng.choice([True, False, None, [3]])
        return self.number_object()


METHODS = {'fit': 'fit', 'predict': 'predict', 'setstate': '__setstate__'}


def build_case(case_seed):
    """(entry, args, kwargs, ctx) of one call; the same seed builds equal objects."""
    rng = random.Random(case_seed)
    ctx = Context()
    g = Grammar(rng, ctx, chaos=rng.random() < 0.4)
    r = rng.random()
    if r < 0.1:
        entry = 'new'
        args = [g.depth()]
    elif r < 0.55:
        entry = 'fit'
        x = g.x()
        args = [x, g.y(len(ctx.x_items))]
    elif r < 0.9:
        entry = 'predict'
        args = [g.x()]
    else:
        entry = 'setstate'
        args = [g.state()]
    names = {'new': ['max_depth'], 'fit': ['x', 'y'], 'predict': ['x'], 'setstate': []}[entry]
    n_positional = len(args) if rng.random() < 0.7 or not names else rng.randint(0, len(args))
    kwargs = dict(zip(names[n_positional:], args[n_positional:]))
    args = tuple(args[:n_positional])

    def again(target):
        if entry == 'new':
            return K(*args, **kwargs) is not None
        return getattr(target, METHODS[entry])(*args, **kwargs)

    ctx.again = again
    return entry, args, kwargs, ctx


# ---------------------------------------------------------------------------
# The plain model of the conversions.

def is_sequence(o):
    if not PY3 and isinstance(o, types.InstanceType):
        return hasattr(o, '__getitem__')
    return hasattr(type(o), '__getitem__') and not isinstance(o, dict)


def convert_sequence(o, convert_item):
    if not is_sequence(o):
        raise TypeError()
    try:
        len(o)  # only reserves room: its failures are dropped
    except Exception:  # pylint: disable=broad-except
        pass
    try:
        iterator = iter(o)
    except Exception:  # pylint: disable=broad-except
        raise TypeError()
    converted = []
    while True:
        try:
            item = next(iterator)
        except StopIteration:
            return converted
        converted.append(convert_item(item))


def type_name(o):
    return type(o).__name__


def convert_feature(o):
    if isinstance(o, float):
        return float.__float__(o)
    if PY3:
        # __float__, else __index__ (an integer, converted exactly as float() does).
        if hasattr(type(o), '__float__'):
            value = type(o).__float__(o)
            if not isinstance(value, float):
                raise TypeError('%s.__float__ returned non-float (type %s)' % (
                    type_name(o), type_name(value)))
            return float.__float__(value)
        if hasattr(type(o), '__index__'):
            return float(index_of(o))
        raise TypeError('must be real number, not %s' % type_name(o))
    if isinstance(o, text_types) or not hasattr(type(o), '__float__'):
        raise TypeError('a float is required')
    value = type(o).__float__(o)
    if not isinstance(value, float):
        raise TypeError('nb_float should return float object')
    return float.__float__(value)


def index_of(o):
    """What __index__ gives, as Python 3's C API takes it."""
    value = type(o).__index__(o)
    if not isinstance(value, int):
        raise TypeError('__index__ returned non-int (type %s)' % type_name(value))
    return int.__int__(value)


def plain_integer(value):
    """The value of an int or a long (of a subclass too), read without its hooks."""
    return int.__int__(value) if isinstance(value, int) else long_int.__long__(value)


def convert_label(o):
    if PY3:
        # An int as it is; else int() of a number (__int__, else __index__); text never.
        if isinstance(o, int):
            value = int.__int__(o)
        elif hasattr(type(o), '__int__'):
            value = type(o).__int__(o)
            if not isinstance(value, int):
                raise TypeError('__int__ returned non-int (type %s)' % type_name(value))
            value = int.__int__(value)
        elif hasattr(type(o), '__index__'):
            value = index_of(o)
        else:
            raise TypeError("'%s' object cannot be interpreted as an integer" % type_name(o))
    elif isinstance(o, integer_types):
        value = plain_integer(o)
    elif isinstance(o, text_types) or not hasattr(type(o), '__int__'):
        raise TypeError('an integer is required')
    else:
        value = type(o).__int__(o)
        if not isinstance(value, integer_types):
            raise TypeError('nb_int should return int object')
        value = plain_integer(value)
    if not C_LONG_MIN <= value <= C_LONG_MAX:
        raise OverflowError('Python int too large to convert to C long')
    if not LABEL_MIN <= value <= LABEL_MAX:
        raise OverflowError()
    return int(value)


def convert_depth(o):
    if PY3:
        # One integer type, with the rules of Python 2's long.
        value = int.__int__(o if isinstance(o, int) else int(o))
        if value < 0:
            raise OverflowError("can't convert negative int to unsigned")
        if value >= 2 ** 64:
            raise OverflowError('int too big to convert')
        return value
    if isinstance(o, long_int):
        value = long_int.__long__(o)
    elif isinstance(o, int):
        if int.__int__(o) < 0:
            raise OverflowError()
        return int.__int__(o)
    else:
        value = long_int(o)  # what the module's fallback calls
        if isinstance(value, int):
            if value < 0:
                raise OverflowError()
            return int.__int__(value)
        value = long_int.__long__(value)
    if value < 0:
        raise OverflowError("can't convert negative long to unsigned")
    if value >= 2 ** 64:
        raise OverflowError('long too big to convert')
    return value


def convert_state(o):
    """Any object with a buffer gives its bytes; text and the rest are refused."""
    try:
        if isinstance(o, unicode_text):
            raise TypeError()
        return memoryview(o).tobytes()
    except TypeError:
        raise TypeError("a model state must be a bytes-like object, not '%s'" % type(o).__name__)


def converted_args(entry, args, kwargs, ctx):
    """The plain values of the call, in the module's order of conversion."""
    if entry == 'setstate':
        return [convert_state(args[0])]
    names = {'new': ['max_depth'], 'fit': ['x', 'y'], 'predict': ['x']}[entry]
    bound = list(args) + [kwargs[n] for n in names[len(args):]]

    def row(o):
        if id(o) in ctx.buffers:
            return list(ctx.buffers[id(o)])
        return convert_sequence(o, convert_feature)

    def labels(o):
        if id(o) in ctx.buffers:
            return list(ctx.buffers[id(o)])
        return convert_sequence(o, convert_label)

    if entry == 'new':
        return [convert_depth(bound[0])]
    plain = [convert_sequence(bound[0], row)]
    if entry == 'fit':
        plain.append(labels(bound[1]))
    return plain


# ---------------------------------------------------------------------------
# Reference counts.

def is_shared(o):
    if o is None or o is True or o is False or o == () and type(o) is tuple:
        return True
    if type(o) is int and -5 <= o <= 256:
        return True
    return isinstance(o, text_types + (bytes,)) and len(o) <= 1


def reachable(roots):
    """Every object the arguments hold, by id."""
    seen = {}
    stack = list(roots)
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen[id(o)] = o
        if type(o) in (list, tuple):
            stack.extend(o)
        elif is_mine(o):
            stack.extend(o.children())
    return seen


def held_by_containers(objects):
    """How many slots of the lists and tuples among `objects` refer to each object."""
    counts = dict.fromkeys(objects, 0)
    for o in objects.values():
        if type(o) in (list, tuple):
            for item in o:
                if id(item) in counts:
                    counts[id(item)] += 1
    return counts


def refcounts(objects):
    return dict((key, sys.getrefcount(o)) for key, o in objects.items() if not is_shared(o))


# ---------------------------------------------------------------------------
# The run.

class Fuzzer(object):
    def __init__(self, seed, note_case):
        self.seed = seed
        self.note_case = note_case
        self.failures = []
        self.model = K(4)
        self.mirror = K(4)
        self.counts = {'new': 0, 'fit': 0, 'predict': 0, 'setstate': 0, 'setstate ok': 0,
                       'reentered': 0, 'ok': 0}
        self.rss = []
        self.outcomes = {}

    def fail(self, index, case_seed, message):
        entry, args, kwargs, _ = build_case(case_seed)
        self.failures.append(
            'case %d of seed %d (case seed %d): %s\n    call: %s(%s%s)' % (
                index, self.seed, case_seed, message, entry,
                ', '.join(describe(a) for a in args),
                ''.join(', %s=%s' % (k, describe(v)) for k, v in sorted(kwargs.items()))))

    def call(self, target, entry, args, kwargs):
        if entry == 'new':
            return K(*args, **kwargs)
        return getattr(target, METHODS[entry])(*args, **kwargs)

    def expected(self, entry, args, kwargs, ctx):
        """The outcome the call should have, from the plain model and the mirror.
        Returns (outcome, plain values or None, log of re-entered calls)."""
        SESSION.target, SESSION.log = self.mirror, []
        try:
            plain = converted_args(entry, args, kwargs, ctx)
        except Exception as error:  # pylint: disable=broad-except
            return ('error', type(error), str(error)), None, SESSION.log
        if entry == 'new':
            result = outcome(lambda: K(*plain))
        else:
            result = outcome(lambda: getattr(self.mirror, METHODS[entry])(*plain))
        return result, plain, SESSION.log

    def run_case(self, index, track):
        case_seed = self.seed * 1000003 + index
        # One build for the plain model, another, equal one for the module.
        expected, plain, expected_log = self.expected(*build_case(case_seed))
        entry, args, kwargs, ctx = build_case(case_seed)
        self.counts[entry] += 1
        probe_before = outcome(lambda: self.model.predict(PROBE))
        SESSION.target, SESSION.log = self.model, []
        if track:
            # The build's own lists too: items may mutate them when only a
            # tuple copy of them reached the arguments.
            objects = reachable([args, kwargs, self.model] + ctx.lists + ctx.exporters)
            held_before = held_by_containers(objects)
            counts_before = refcounts(objects)
        actual = outcome(lambda: self.call(self.model, entry, args, kwargs))
        actual_log, SESSION.log = SESSION.log, None
        if actual_log:
            self.counts['reentered'] += 1
        if actual[0] == 'ok':
            self.counts['ok'] += 1
            if entry == 'setstate':
                self.counts['setstate ok'] += 1
        what = '%s %s' % (entry, 'ok' if actual[0] == 'ok' else actual[1].__name__)
        self.outcomes[what] = self.outcomes.get(what, 0) + 1

        def check(condition, message):
            if not condition:
                self.fail(index, case_seed, message)
            return condition

        # New instances are compared by their behaviour below.
        same = actual == expected or entry == 'new' and actual[0] == expected[0] == 'ok'
        check(same, 'outcome %r, expected %r (plain values %s)' % (
            short(actual), short(expected), describe(plain)))
        check(actual_log == expected_log,
              're-entered calls gave %r, expected %r' % (short(actual_log), short(expected_log)))
        views = list((e.acquired(), e.released()) for e in ctx.exporters)
        check(all(a == r for a, r in views), 'buffer views (acquired, released): %r' % views)

        if track:
            counts_after = refcounts(objects)
            held_after = held_by_containers(objects)
            changed = [(describe(objects[key]), counts_before[key], counts_after[key])
                       for key in counts_before
                       if counts_after[key] - counts_before[key] !=
                       held_after[key] - held_before[key]]
            check(not changed, 'reference counts changed (object, before, after): %s' %
                  ', '.join('%s %d -> %d' % c for c in changed[:5]))
            del objects

        probe_after = outcome(lambda: self.model.predict(PROBE))
        check(probe_after == outcome(lambda: self.mirror.predict(PROBE)),
              'the instance and its mirror now predict differently')
        refit = any((kind == 'fit' or kind == 'again' and entry == 'fit') and result[0] == 'ok'
                    for kind, result in actual_log)
        if (actual[0] != 'ok' or entry not in ('fit', 'setstate')) and not refit:
            check(probe_after == probe_before, 'the model changed: %r, before %r' % (
                short(probe_after), short(probe_before)))
        if entry == 'new' and actual[0] == 'ok' and expected[0] == 'ok':
            self.check_new_instance(actual[1], plain[0], check)

    def check_new_instance(self, instance, depth, check):
        """A new instance behaves as one made with the plain depth; now and then
        it replaces the instance under test."""
        plain = K(depth)
        check(outcome(lambda: instance.predict(PROBE)) == outcome(lambda: plain.predict(PROBE)),
              'a new instance predicts unlike a new KavroDecisionTree(%d)' % depth)
        instance.fit(DEPTH_X, DEPTH_Y)
        plain.fit(DEPTH_X, DEPTH_Y)
        check(instance.predict(DEPTH_PROBE) == plain.predict(DEPTH_PROBE),
              'the depth limit is not %d' % depth)
        if random.Random(depth).random() < 0.5:
            self.model, self.mirror = instance, plain

    def run(self, n_cases, warmup):
        for index in xrange(n_cases):
            self.note_case(index)
            if index == warmup:
                gc.collect()
                self.rss.append(rss_kb())
            self.run_case(index, track=index % 2 == 0)
            if len(self.failures) >= 10:
                break
        gc.collect()
        self.rss.append(rss_kb())


def short(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + '...'


def run_in_child(body):
    """Runs body(note_case) in a forked child; returns (report, None) or
    (None, what went wrong, naming the last case the child began)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            out = os.fdopen(write_end, 'wb', 0)
            signal.alarm(600)
            try:
                report = body(lambda index: out.write(('%d\n' % index).encode('ascii')))
            except BaseException:  # pylint: disable=broad-except
                report = {'error': traceback.format_exc()}
            out.write(b'END\n' + pickle.dumps(report, 2))
            out.close()
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    data = b''.join(chunks)
    head, sep, tail = data.partition(b'END\n')
    if sep and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
        return pickle.loads(tail), None
    begun = head.decode('ascii', 'replace').split()
    last = begun[-1] if begun else 'none'
    how = ('signal %d' % os.WTERMSIG(status) if os.WIFSIGNALED(status)
           else 'exit status %d' % os.WEXITSTATUS(status))
    return None, 'the child died (%s) in case %s' % (how, last)


class NumberSubclassesTest(unittest.TestCase):
    """Built-in numbers, and exact lists of them, are let go as soon as they
    are read: nothing can tell. An instance of a subclass of float or int can
    (its __del__ runs Python code), so the call keeps it, and the row that
    holds it, until it returns."""

    def test_subclass_instances_live_until_the_call_returns(self):
        deleted = []
        seen_by_probe = []

        class Probe(object):
            """The last item: converted after every other one was read."""
            def __float__(self):
                seen_by_probe.append(len(deleted))
                return 0.5

            def __int__(self):
                seen_by_probe.append(len(deleted))
                return 1

            __index__ = __int__

        class Fresh(object):
            """Makes each item as it is iterated: the call holds its only reference."""
            def __init__(self, make, n):
                self.make, self.n = make, n

            def __len__(self):
                return self.n + 1

            def __getitem__(self, i):
                raise AssertionError('items are iterated, not indexed')

            def __iter__(self):
                for i in xrange(self.n):
                    yield self.make(i)
                yield self.make(None)

        n = 600
        for base in [float, int] + ([] if PY3 else [long_int]):
            number = type('Logged' + base.__name__, (base,),
                          {'__del__': lambda self: deleted.append(1)})
            step = 0.5 if base is float else 0

            def row(i):
                if i is None:
                    return [Probe(), 1.0]
                return [number(i % 5 + step), number(i % 7 + step)]

            def label(i):
                return Probe() if i is None else number(i % 3)

            x = [[float(i % 5 + step), float(i % 7 + step)] for i in xrange(n)] + [[0.5, 1.0]]
            y = [i % 3 for i in xrange(n)] + [1]
            expected = trained(0, x, y).predict(x)
            model = trained(0, x, y)
            for name, call, n_numbers in [
                    ('fit rows', lambda: model.fit(Fresh(row, n), y) or model.predict(x), 2 * n),
                    ('fit labels', lambda: model.fit(x, Fresh(label, n)) or model.predict(x), n),
                    ('predict rows', lambda: model.predict(Fresh(row, n)), 2 * n)]:
                case = (base.__name__, name)
                del deleted[:], seen_by_probe[:]
                self.assertEqual(call(), expected, case)
                self.assertEqual(seen_by_probe, [0], case)
                self.assertEqual(len(deleted), n_numbers, case)


class HostileArgumentsTest(unittest.TestCase):
    def test_random_hostile_calls(self):
        def body(note_case):
            # Python 3 warns when a hook returns a subclass of int or float, which
            # the grammar does on purpose; the conversion goes on all the same.
            warnings.filterwarnings('ignore', r'.* returned non-(int|float) \(type',
                                    DeprecationWarning)
            fuzzer = Fuzzer(SEED, note_case)
            fuzzer.run(N_CASES, warmup=N_CASES // 5)
            return {'failures': fuzzer.failures, 'counts': fuzzer.counts, 'rss': fuzzer.rss,
                    'outcomes': fuzzer.outcomes}

        report, death = run_in_child(body)
        if death is not None:
            index = death.rsplit(' ', 1)[-1]
            if index.isdigit():
                entry, args, kwargs, _ = build_case(SEED * 1000003 + int(index))
                death += ' of seed %d: %s(%s%s)' % (
                    SEED, entry, ', '.join(describe(a) for a in args),
                    ''.join(', %s=%s' % (k, describe(v)) for k, v in sorted(kwargs.items())))
            self.fail(death)
        self.assertNotIn('error', report, report.get('error'))
        self.assertEqual([], report['failures'], 'seed %d, %d failures:\n%s' % (
            SEED, len(report['failures']), '\n'.join(report['failures'])))
        counts = report['counts']
        # The grammar must reach every entry, successes and re-entry alike.
        for key in ('new', 'fit', 'predict', 'setstate', 'setstate ok', 'reentered', 'ok'):
            self.assertGreater(counts[key], 0, 'seed %d: no %s calls' % (SEED, key))
        if not SANITIZED:  # a sanitizer's quarantine holds freed memory resident
            before, after = report['rss']
            self.assertLess(after - before, 32 * 1024, 'seed %d: resident size grew from %d kB '
                            'to %d kB after warming up' % (SEED, before, after))
        if os.environ.get('KAVRO_HOSTILE_VERBOSE'):
            sys.stderr.write('\n  seed %d: %r\n  outcomes %r\n  resident %r kB ' % (
                SEED, counts, sorted(report['outcomes'].items()), report['rss']))


if __name__ == '__main__':
    unittest.main()
