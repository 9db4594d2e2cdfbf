"""What the Python suites share: the names that differ between Python 2.7 and
Python 3, the outcome of a call, a trained model, whether a sanitizer runs, the
test objects of the reference-count and memory suites (numbers and sequences
that convert, raise, or lie on request), and a thread that acts while a call
is under way."""

import sys
import threading

PY3 = sys.version_info[0] >= 3

if PY3:
    long_int = int  # Python 3's one integer type follows the rules of Python 2's long
    xrange = range
    text_types = (str,)
    integer_types = (int,)
    unicode_text = str
else:
    long_int = long  # noqa: F821 (Python 2 only)
    xrange = xrange  # noqa: F821
    text_types = (basestring,)  # noqa: F821
    integer_types = (int, long)  # noqa: F821
    unicode_text = unicode  # noqa: F821

SKIP_ON_PY3 = 'Python 2 only: Python 3 has no separate short int'


def outcome(call):
    """('ok', result) or ('error', class, message) of call(). Nothing of the
    exception outlives this frame, so no traceback keeps an argument alive."""
    try:
        return ('ok', call())
    except Exception as error:  # pylint: disable=broad-except
        return ('error', type(error), str(error))


def trained(max_depth, x, y):
    """A model of depth limit `max_depth` fitted to `x` and `y`."""
    from kavro_decision_tree import KavroDecisionTree  # only the suites that train import it
    model = KavroDecisionTree(max_depth)
    model.fit(x, y)
    return model


def sanitizer_loaded():
    """Whether a sanitizer runtime is in this process (its allocator then keeps
    memory of its own, and its reports end the process)."""
    with open('/proc/self/maps') as maps:
        return any('asan' in line or 'ubsan' in line for line in maps)


def clear_exception(error):
    """Lets go of the frames that handling `error` keeps alive (and with them
    every argument they hold). Python 2 keeps the last handled exception and its
    traceback after the handler; Python 3 drops that there, but stores the
    traceback on the exception object itself, which a test object may keep."""
    if PY3:
        error.__traceback__ = None
    else:
        sys.exc_clear()


class Boom(Exception):
    """Raised by the test objects; each case makes its own instance and watches it."""


class Number(object):
    """Converts through __float__, __int__, __index__ and __long__, or raises `error`."""

    def __init__(self, value, error=None):
        self.value = value
        self.error = error

    def _get(self):
        if self.error is not None:
            raise self.error
        return self.value

    def __float__(self):
        return float(self._get())

    def __int__(self):
        return int(self._get())

    def __index__(self):
        return int(self._get())

    def __long__(self):
        return long_int(self._get())


class Seq(object):
    """A sequence of `items`. __len__ may raise `len_error`; iteration may raise
    `iter_error` when it reaches position `fail_at`. Its iterator holds a
    reference to the sequence for as long as it lives, raising or not."""

    def __init__(self, items, len_error=None, iter_error=None, fail_at=None):
        self.items = items
        self.len_error = len_error
        self.iter_error = iter_error
        self.fail_at = fail_at

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return SeqIterator(self)


class SeqIterator(object):
    def __init__(self, seq):
        self.seq = seq
        self.position = 0

    def __iter__(self):
        return self

    def __next__(self):
        i = self.position
        if i == self.seq.fail_at:
            raise self.seq.iter_error
        if i >= len(self.seq.items):
            raise StopIteration
        self.position += 1
        return self.seq.items[i]

    next = __next__  # Python 2's name


def latin1_bytes(text):
    """A byte string with the characters of `text` as its bytes (Python 2's str
    is one already)."""
    return text.encode('latin-1') if PY3 else text


def plain_function(method):
    """The function of a method taken from a class (Python 2 wraps it in an
    unbound method; Python 3 gives the function itself)."""
    return getattr(method, 'im_func', method)


def peel_off_set(n, label=7):
    """Descending values, one shared label: each split peels off the largest
    value, so the tree grows one level per row. Its growth works on one node
    at a time and costs about n * n / 2 steps, however many threads the pool
    has: a fit of a few thousand rows works without the interpreter lock for
    a good part of a second. The smallest values walk the whole depth."""
    return [[float(n - i)] for i in range(n)], [label] * n


class CallWatch(object):
    """Another thread that runs `action` while this one is inside a call, and
    says whether it did.

    While the watch is on (a `with` block), the interpreter is told not to
    switch threads by itself, so that the other thread gets the interpreter
    lock only where this one lets it go. Between calls this one never does; a
    fit or a predict does where it works without the lock. `during(call)`
    wakes the other thread, then makes the call: when the other thread gets
    the lock it finds the call under way, and runs `action` there, or finds it
    over (the call kept the lock to its end, or it ended before the other
    thread was scheduled) and does nothing. Either way `during` returns only
    once the other thread has looked, and `acted` says which it found.

    A caller that needs the action inside makes the call again until it was:
    how many calls that takes depends on scheduling, whether it ends does not
    (a call that never lets the lock go never ends the loop)."""

    def __init__(self, action=None):
        self.action = action
        self.acted = False
        self._inside = False
        self._closing = False
        self._error = None
        self._go = threading.Event()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch)
        self._thread.daemon = True

    def __enter__(self):
        if hasattr(sys, 'setswitchinterval'):
            previous = sys.getswitchinterval()
            sys.setswitchinterval(1000.0)
            self._restore = lambda: sys.setswitchinterval(previous)
        else:
            previous = sys.getcheckinterval()
            sys.setcheckinterval(1 << 30)
            self._restore = lambda: sys.setcheckinterval(previous)
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._closing = True
        self._go.set()
        self._thread.join()
        self._restore()
        return False

    def _watch(self):
        while True:
            self._go.wait()
            self._go.clear()
            if self._closing:
                return
            # This thread holds the lock here: the calling thread let it go.
            if self._inside:
                self.acted = True
                if self.action is not None:
                    try:
                        self.action()
                    except BaseException as error:  # pylint: disable=broad-except
                        self._error = error
            self._done.set()

    def during(self, call):
        """Returns call(), made with the other thread woken; what call() raises
        goes on, once the other thread has looked."""
        self.acted = False
        self._done.clear()
        self._inside = True
        self._go.set()
        try:
            return call()
        finally:
            self._inside = False
            self._done.wait()
            if self._error is not None:
                error, self._error = self._error, None
                raise error
