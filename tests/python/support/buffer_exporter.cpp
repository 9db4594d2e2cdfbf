// A test-only buffer exporter for Python 2.7, which has no numpy to make
// arrays with a chosen format, item size, shape and strides; built for Python 3
// as well, so that the same suites run under both.
//
// Two types share one layout and one constructor:
//   Exporter          exports a read-only buffer and nothing else, so
//                     PySequence_Check() is false for it;
//   SequenceExporter  a subtype of Exporter that is also a sequence of the
//                     `items` it was given, so a consumer that rejects the
//                     buffer can fall back to reading it as a sequence.
// Exporter(..., items=<sequence>) returns a SequenceExporter.
//
// A third type, SignalOnRead, is a sequence that sends its reader a signal.

#include <Python.h>

#include <csignal>
#include <cerrno>
#include <cstring>

// The few names that differ between the two C APIs. `data` is bytes in both
// (Python 2's str); `format` is the interpreter's str.
#if PY_MAJOR_VERSION >= 3
#define EXPORTER_PYTHON3 1
// Both wrappers return a new reference that the caller owns, or NULL with an exception set.
#define Exporter_IntFromSsize_t PyLong_FromSsize_t
#define Exporter_StrFromString PyUnicode_FromString
#else
#define EXPORTER_PYTHON3 0
#define Exporter_IntFromSsize_t PyInt_FromSsize_t
#define Exporter_StrFromString PyString_FromString
#endif

namespace {

// The text of a str, or NULL with TypeError.
const char *str_text(PyObject *obj, Py_ssize_t *length) {
#if EXPORTER_PYTHON3
    if (!PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "format must be a str or None");
        return NULL;
    }
    // The text belongs to the str object and lives only as long as it does, so exporter_new copies
    // it. The length counts UTF-8 bytes, not characters. A str that cannot be encoded, such as one
    // with a lone surrogate, gives NULL with the exception already set.
    return PyUnicode_AsUTF8AndSize(obj, length);
#else
    if (!PyString_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "format must be a str or None");
        return NULL;
    }
    *length = PyString_GET_SIZE(obj);
    return PyString_AS_STRING(obj);
#endif
}

// Also the size of the shape and strides arrays in each object, so read_dims must refuse longer
// input before it writes.
constexpr int kMaxDims = 64;  // the most dimensions Python 2.7's memoryview takes

// Once exporter_new has returned, the layout fields do not change. Granted views rely on that:
// they point straight into data, format, shape and strides instead of holding copies, and their
// reference to the exporter keeps that memory alive.
struct ExporterObject {
    PyObject_HEAD
    char *data;            // owned copy of the bytes
    Py_ssize_t data_len;
    char *format;          // owned copy, or NULL to report no format
    Py_ssize_t itemsize;
    Py_ssize_t offset;     // byte offset of the first item in `data`
    // Set by check_layout: 0 when a dimension is 0, and one itemsize when there are no dimensions.
    Py_ssize_t len;        // product(shape) * itemsize
    int ndim;
    Py_ssize_t shape[kMaxDims];
    Py_ssize_t strides[kMaxDims];
    PyObject *items;       // tuple for a SequenceExporter, NULL otherwise
    bool refuse;
    // no_shape and no_strides change only what a view reports. The contiguity tests in
    // exporter_getbuffer go on using the stored arrays.
    bool no_shape;
    bool no_strides;
    // Counts successful requests only, so acquired minus released is the number of views still
    // open.
    Py_ssize_t acquired;
    Py_ssize_t released;
};

// Static and therefore zeroed. setup_types fills in both types, and PyType_Ready must run on them
// before the first object is made.
PyTypeObject ExporterType;
PyTypeObject SequenceExporterType;

// An unchecked cast, valid because both types use ExporterObject as their layout and the callers
// are slots and methods of those types.
ExporterObject *as_exporter(PyObject *self) { return reinterpret_cast<ExporterObject *>(self); }

// Reads a sequence of ints into out[0..n); returns n, or -1 with an exception set.
int read_dims(PyObject *seq, const char *what, Py_ssize_t *out) {
    // A list or tuple comes back as itself with a new reference, and another iterable is copied
    // into a list. `what` serves twice: as the whole TypeError message here when seq is not
    // iterable, and as a prefix in the messages below.
    PyObject *fast = PySequence_Fast(seq, what);
    if (fast == NULL) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    if (n > kMaxDims) {
        PyErr_Format(PyExc_ValueError, "%s: at most %d dimensions", what, kMaxDims);
        Py_DECREF(fast);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(fast, i);
        // Accepts whatever implements __index__, bools included, and turns floats away.
        if (!PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s: entries must be ints", what);
            Py_DECREF(fast);
            return -1;
        }
        // Naming an exception type makes an out-of-range int raise; with NULL it would be clipped
        // silently to the nearest limit.
        Py_ssize_t v = PyNumber_AsSsize_t(item, PyExc_OverflowError);
        // -1 is also a legitimate entry, for example the stride of reversed bytes, so only a
        // pending exception marks a failure.
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return -1;
        }
        out[i] = v;
    }
    Py_DECREF(fast);
    return static_cast<int>(n);
}

// -1 with an exception set, 0 for false, 1 for true.
int read_flag(PyObject *obj) { return obj == NULL ? 0 : PyObject_IsTrue(obj); }

// The caller owns the result and must free it with PyMem_Free, as exporter_dealloc does.
char *copy_bytes(const char *src, Py_ssize_t n) {
    // One spare byte: a NUL for formats, and a non-NULL pointer for empty data.
    char *dst = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(n) + 1));
    if (dst == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
    dst[n] = '\0';
    return dst;
}

// Checks that every byte a consumer may read lies inside the data, so that a
// mistake in a test's layout fails here rather than as a stray read later.
bool check_layout(ExporterObject *self) {
    if (self->itemsize < 0) {
        PyErr_SetString(PyExc_ValueError, "itemsize must be >= 0");
        return false;
    }
    // An offset equal to data_len passes here, since an empty array may start at the end. A
    // non-empty one with a positive itemsize is caught by the reach test below.
    if (self->offset < 0 || self->offset > self->data_len) {
        PyErr_SetString(PyExc_ValueError, "offset lies outside the data");
        return false;
    }
    // Starting at 1 makes a shape of () describe a single item, so len becomes itemsize.
    Py_ssize_t count = 1;
    bool empty = false;
    for (int i = 0; i < self->ndim; ++i) {
        if (self->shape[i] < 0) {
            PyErr_SetString(PyExc_ValueError, "shape entries must be >= 0");
            return false;
        }
        if (self->shape[i] == 0) empty = true;
        // Dimensions are multiplied from left to right, so the place of a 0 matters. With 64-bit
        // sizes, (0, 2**62, 4) stays at 0 and passes, while (2**62, 4, 0) overflows before the 0
        // is reached.
        if (__builtin_mul_overflow(count, self->shape[i], &count)) {
            PyErr_SetString(PyExc_OverflowError, "shape is too large");
            return false;
        }
    }
    if (__builtin_mul_overflow(count, self->itemsize, &self->len)) {
        PyErr_SetString(PyExc_OverflowError, "shape * itemsize is too large");
        return false;
    }
    // No item is ever read from an empty array, so its strides may hold any value.
    if (empty) return true;
    // First and one-past-last byte reachable through the strides.
    Py_ssize_t lo = self->offset;
    Py_ssize_t hi = 0;
    bool overflow = __builtin_add_overflow(self->offset, self->itemsize, &hi);
    // Each dimension moves only one end of the range: a negative stride lowers lo, a positive one
    // raises hi. Three 4-byte items with stride -4 and offset 8 start at lo 8 and hi 12; the span
    // is 2 * -4 = -8, so lo falls to 0 and 12 bytes of data are just enough.
    for (int i = 0; i < self->ndim && !overflow; ++i) {
        Py_ssize_t span = 0;
        overflow = __builtin_mul_overflow(self->shape[i] - 1, self->strides[i], &span) ||
                   (span < 0 ? __builtin_add_overflow(lo, span, &lo)
                             : __builtin_add_overflow(hi, span, &hi));
    }
    // The overflow flag has to be part of this test because lo and hi hold wrapped values after an
    // overflow, which could look acceptable.
    if (overflow || lo < 0 || hi > self->data_len) {
        PyErr_SetString(PyExc_ValueError,
                        "shape, strides, itemsize and offset reach outside the data");
        return false;
    }
    // A view without strides is read as len packed bytes.
    if (self->no_strides && self->len > self->data_len - self->offset) {
        PyErr_SetString(PyExc_ValueError, "no_strides: len bytes from offset exceed the data");
        return false;
    }
    return true;
}

// Shared tp_new of both types. Arguments that can be judged alone are checked before the object
// exists and simply return NULL; after the allocation each failure goes through `fail`, which lets
// the deallocator clean up.
PyObject *exporter_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // The order of names must match the codes in the format string and the order of the output
    // pointers.
    static const char *kwlist[] = {"data",  "format", "itemsize", "shape",    "strides",
                                   "offset", "items", "refuse",   "no_shape", "no_strides",
                                   NULL};
    PyObject *data = NULL, *format = NULL, *shape = NULL, *strides = NULL;
    PyObject *items = Py_None, *refuse = NULL, *no_shape = NULL, *no_strides = NULL;
    Py_ssize_t itemsize = 0, offset = 0;
    // S demands a bytes object, and the S and O results are borrowed references, so no return path
    // releases them.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "SOnOO|nOOOO:Exporter",
                                     const_cast<char **>(kwlist), &data, &format, &itemsize,
                                     &shape, &strides, &offset, &items, &refuse, &no_shape,
                                     &no_strides))
        return NULL;
    const char *format_text = NULL;
    Py_ssize_t format_length = 0;
    if (format != Py_None) {
        format_text = str_text(format, &format_length);
        if (format_text == NULL) return NULL;
    }
    int flags[3] = {read_flag(refuse), read_flag(no_shape), read_flag(no_strides)};
    for (int f : flags)
        if (f < 0) return NULL;

    // The result type follows from items, not from the type that was called. A SequenceExporter
    // without items is refused because sequence_length and sequence_item read the tuple with no
    // NULL test.
    PyTypeObject *made;
    if (items != Py_None)
        made = &SequenceExporterType;
    else if (PyType_IsSubtype(type, &SequenceExporterType))
        return PyErr_Format(PyExc_TypeError, "SequenceExporter needs items");
    else
        made = &ExporterType;

    // For the GC type this also starts tracking the object, so the collector may visit it while it
    // is half built; Py_VISIT skips the items field while it is still NULL.
    PyObject *obj = made->tp_alloc(made, 0);
    if (obj == NULL) return NULL;
    // tp_alloc zero-fills, so the deallocator copes with a half-built object.
    ExporterObject *self = as_exporter(obj);
    self->itemsize = itemsize;
    self->offset = offset;
    self->refuse = flags[0] != 0;
    self->no_shape = flags[1] != 0;
    self->no_strides = flags[2] != 0;
    self->data_len = PyBytes_GET_SIZE(data);
    self->data = copy_bytes(PyBytes_AS_STRING(data), self->data_len);
    if (self->data == NULL) goto fail;
    if (format_text != NULL) {
        // Consumers read the format as a C string, so a NUL inside would cut it short unnoticed:
        // "i\0d" has length 3 but strlen gives 1.
        if (static_cast<Py_ssize_t>(std::strlen(format_text)) != format_length) {
            PyErr_SetString(PyExc_ValueError, "format holds a NUL byte");
            goto fail;
        }
        self->format = copy_bytes(format_text, format_length);
        if (self->format == NULL) goto fail;
    }
    {
        // The enclosing block ends the scope of ndim and nstrides before the `fail` label. Without
        // it the earlier gotos would jump past their initialisation, which C++ does not allow.
        int ndim = read_dims(shape, "shape must be a sequence of ints", self->shape);
        if (ndim < 0) goto fail;
        int nstrides = read_dims(strides, "strides must be a sequence of ints", self->strides);
        if (nstrides < 0) goto fail;
        // Shape and strides are indexed together by dimension everywhere else, with the single
        // count ndim.
        if (nstrides != ndim) {
            PyErr_SetString(PyExc_ValueError, "shape and strides differ in length");
            goto fail;
        }
        self->ndim = ndim;
    }
    // Must come after the layout fields and the no_strides flag are set, since it reads them all
    // and computes len from them.
    if (!check_layout(self)) goto fail;
    if (items != Py_None) {
        // Takes any iterable. Holding a tuple fixes the length, so later changes to a list passed
        // as items do not show.
        self->items = PySequence_Tuple(items);
        if (self->items == NULL) goto fail;
    }
    return obj;
fail:
    // Drops the only reference, which runs exporter_dealloc on whatever has been set so far.
    Py_DECREF(obj);
    return NULL;
}

// The items tuple is the only Python reference an exporter owns; data and format are plain memory.
// Only SequenceExporter installs this and exporter_clear, because Exporter is not a GC type.
int exporter_traverse(PyObject *obj, visitproc visit, void *arg) {
    Py_VISIT(as_exporter(obj)->items);
    return 0;
}

int exporter_clear(PyObject *obj) {
    Py_CLEAR(as_exporter(obj)->items);
    return 0;
}

void exporter_dealloc(PyObject *obj) {
    ExporterObject *self = as_exporter(obj);
    // Untracking comes first so that the collector cannot visit an object whose fields are being
    // torn down. It is legal only for GC objects, hence the test, as both types share this
    // deallocator.
    if (PyType_IS_GC(Py_TYPE(obj))) PyObject_GC_UnTrack(obj);
    Py_CLEAR(self->items);
    // PyMem_Free accepts NULL, which covers a failed construction and an exporter without a
    // format.
    PyMem_Free(self->data);
    PyMem_Free(self->format);
    // The slot differs by type: PyObject_Del for Exporter, PyObject_GC_Del for SequenceExporter,
    // which has a GC header in front of it.
    Py_TYPE(obj)->tp_free(obj);
}

// Contiguity as the buffer protocol defines it: any empty array is contiguous,
// and the stride of a dimension of length 1 does not matter.
bool is_contiguous(const ExporterObject *self, bool c_order) {
    for (int i = 0; i < self->ndim; ++i)
        if (self->shape[i] == 0) return true;
    // The stride a packed array would have, growing dimension by dimension. For shape (2, 3) and
    // itemsize 4, C order expects 4 for the last dimension and then 12 for the first; Fortran
    // order expects 4 for the first and then 8 for the last.
    Py_ssize_t expected = self->itemsize;
    for (int k = 0; k < self->ndim; ++k) {
        int i = c_order ? self->ndim - 1 - k : k;
        if (self->shape[i] != 1 && self->strides[i] != expected) return false;
        // Cannot overflow: no dimension is 0 here, so each partial product is at most len, which
        // check_layout computed with overflow checks.
        expected *= self->shape[i];
    }
    return true;
}

int exporter_getbuffer(PyObject *obj, Py_buffer *view, int flags) {
    ExporterObject *self = as_exporter(obj);
    if (view == NULL) {
        PyErr_SetString(PyExc_BufferError, "Exporter: NULL view");
        return -1;
    }
    if (self->refuse) {
        PyErr_SetString(PyExc_BufferError, "Exporter refuses to export a buffer");
        return -1;
    }
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "Exporter: the buffer is read-only");
        return -1;
    }
    const bool c_contig = is_contiguous(self, true);
    const bool f_contig = is_contiguous(self, false);
    const char *missing = NULL;
    // The contiguity constants contain the PyBUF_STRIDES bits, so the full mask has to be
    // compared. Testing for a non-zero result would treat a plain strides request as a demand for
    // contiguity.
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c_contig)
        missing = "Exporter: the buffer is not C-contiguous";
    else if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f_contig)
        missing = "Exporter: the buffer is not Fortran-contiguous";
    else if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c_contig && !f_contig)
        missing = "Exporter: the buffer is not contiguous";
    else if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c_contig)
        // Without strides a consumer would read the items as if packed in C order.
        missing = "Exporter: the buffer is not C-contiguous and strides were not requested";
    if (missing != NULL) {
        PyErr_SetString(PyExc_BufferError, missing);
        return -1;
    }

    // The view owns this reference, and PyBuffer_Release drops it. Until then the exporter and the
    // arrays the view points into stay alive.
    view->obj = obj;
    Py_INCREF(obj);
    // Address of the first item, not of the lowest byte: with negative strides a consumer moves
    // down from here.
    view->buf = self->data + self->offset;
    // Counts the bytes of the items, not the memory they span: three 4-byte items with stride 8
    // give 12, though they reach over 20 bytes.
    view->len = self->len;
    view->readonly = 1;
    view->itemsize = self->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? self->format : NULL;
    // Reported even when shape is NULL, so a consumer has to test the pointer rather than ndim
    // before reading the shape.
    view->ndim = self->ndim;
    view->shape = (flags & PyBUF_ND) && !self->no_shape ? self->shape : NULL;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so a bare non-zero test would hand out strides to a
    // request for the shape alone.
    view->strides =
        (flags & PyBUF_STRIDES) == PyBUF_STRIDES && !self->no_strides ? self->strides : NULL;
    view->suboffsets = NULL;
    view->internal = NULL;
    ++self->acquired;
    return 0;
}

// Only counts, as the view borrowed its arrays and nothing was allocated for it. PyBuffer_Release
// drops the reference itself.
void exporter_releasebuffer(PyObject *obj, Py_buffer *) { ++as_exporter(obj)->released; }

PyObject *exporter_acquired(PyObject *obj, PyObject *) {
    return Exporter_IntFromSsize_t(as_exporter(obj)->acquired);
}

PyObject *exporter_released(PyObject *obj, PyObject *) {
    return Exporter_IntFromSsize_t(as_exporter(obj)->released);
}

Py_ssize_t sequence_length(PyObject *obj) { return PyTuple_GET_SIZE(as_exporter(obj)->items); }

PyObject *sequence_item(PyObject *obj, Py_ssize_t i) {
    PyObject *items = as_exporter(obj)->items;
    // Iteration has no slot of its own and works by indexing from 0 until this IndexError. For
    // negative indices CPython adds the length first: with 3 items, -1 arrives as 2, and -4
    // arrives as -1 and is refused.
    if (i < 0 || i >= PyTuple_GET_SIZE(items)) {
        PyErr_SetString(PyExc_IndexError, "SequenceExporter index out of range");
        return NULL;
    }
    PyObject *item = PyTuple_GET_ITEM(items, i);
    // PyTuple_GET_ITEM lends its reference, but the caller of this slot expects to own one.
    Py_INCREF(item);
    return item;
}

PyObject *ssize_tuple(int n, const Py_ssize_t *values) {
    // None stands for a NULL pointer, which keeps it distinct from the empty tuple of a view with
    // no dimensions.
    if (values == NULL) Py_RETURN_NONE;
    PyObject *tuple = PyTuple_New(n);
    if (tuple == NULL) return NULL;
    for (int i = 0; i < n; ++i) {
        PyObject *v = Exporter_IntFromSsize_t(values[i]);
        if (v == NULL) {
            Py_DECREF(tuple);
            return NULL;
        }
        // Steals the reference to v, so v is not released here.
        PyTuple_SET_ITEM(tuple, i, v);
    }
    return tuple;
}

// The items of a view in C order, gathered by CPython's own PyBuffer_ToContiguous
// rather than by this module, so that it checks our layouts independently.
// None when the view has strides but no shape, which no consumer can walk.
PyObject *view_bytes(const Py_buffer &view) {
    if (view.shape == NULL && view.strides != NULL) Py_RETURN_NONE;
    PyObject *bytes = PyBytes_FromStringAndSize(NULL, view.len);
    if (bytes == NULL) return NULL;
    // Writes directly into the new bytes object, which is allowed while nobody else has seen it.
    // On failure Py_CLEAR leaves bytes NULL, so the return below reports the error.
    if (PyBuffer_ToContiguous(PyBytes_AS_STRING(bytes), const_cast<Py_buffer *>(&view),
                              view.len, 'C') < 0)
        Py_CLEAR(bytes);
    return bytes;
}

// Describes a view that `obj` granted: the dict that view_info() returns.
PyObject *describe_view(const Py_buffer &view, PyObject *obj) {
    PyObject *format = view.format ? Exporter_StrFromString(view.format) : Py_None;
    if (format == NULL) return NULL;
    // PyString or PyUnicode gave a new reference, but Py_None was only borrowed; taking one here
    // lets both cases share the release at the end.
    if (format == Py_None) Py_INCREF(Py_None);
    PyObject *shape = ssize_tuple(view.ndim, view.shape);
    PyObject *strides = ssize_tuple(view.ndim, view.strides);
    PyObject *suboffsets = ssize_tuple(view.ndim, view.suboffsets);
    PyObject *bytes = view_bytes(view);
    PyObject *result = NULL;
    // The O codes take references of their own, so the local ones are released below whether or
    // not the dict was built. Py_XDECREF copes with the parts that failed.
    if (shape != NULL && strides != NULL && suboffsets != NULL && bytes != NULL)
        result = Py_BuildValue("{s:O,s:n,s:i,s:O,s:O,s:O,s:n,s:i,s:O,s:O}", "format", format,
                               "itemsize", view.itemsize, "ndim", view.ndim, "shape", shape,
                               "strides", strides, "suboffsets", suboffsets, "len", view.len,
                               "readonly", view.readonly,
                               // the view must name the exporter itself
                               "same_obj", view.obj == obj ? Py_True : Py_False,
                               "bytes", bytes);
    Py_DECREF(format);
    Py_XDECREF(bytes);
    Py_XDECREF(shape);
    Py_XDECREF(strides);
    Py_XDECREF(suboffsets);
    return result;
}

PyObject *view_info(PyObject *, PyObject *args) {
    PyObject *obj;
    int flags = PyBUF_FULL_RO;
    if (!PyArg_ParseTuple(args, "O|i:view_info", &obj, &flags)) return NULL;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, flags) < 0) return NULL;
    PyObject *result = describe_view(view, obj);
    // Comes after the description, which reads through the view's pointers, and runs even if that
    // failed, so each granted view is released. The dict holds copies only.
    PyBuffer_Release(&view);
    return result;
}

PyMethodDef exporter_methods[] = {
    {"acquired", exporter_acquired, METH_NOARGS, "Number of buffer views granted."},
    {"released", exporter_released, METH_NOARGS, "Number of buffer views released."},
    {NULL, NULL, 0, NULL},
};

// Filled by member name in setup_types, because Python 2's struct starts with old-style buffer
// slots that Python 3 lacks.
PyBufferProcs exporter_buffer_procs;
PySequenceMethods sequence_methods;

// SignalOnRead(items, index, signum): a sequence of `items` whose item `index`,
// when read, first sends the reading thread signal `signum` (raise(), whose
// handler runs before it returns: the interpreter's handler only notes the
// signal). The item slot is C, so a reader in C runs no Python code between
// the signal and its own next look at the signals: a handler that the reader
// runs there is the reader's doing, at a place the test knows.
struct SignalOnReadObject {
    PyObject_HEAD
    PyObject *items;  // tuple
    Py_ssize_t index;
    int signum;
};

PyTypeObject SignalOnReadType;
PySequenceMethods signal_on_read_sequence;

SignalOnReadObject *as_signal_on_read(PyObject *self) {
    return reinterpret_cast<SignalOnReadObject *>(self);
}

PyObject *signal_on_read_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *items = NULL;
    Py_ssize_t index = 0;
    int signum = 0;
    if (kwds != NULL && PyDict_Size(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "SignalOnRead takes no keyword arguments");
        return NULL;
    }
    if (!PyArg_ParseTuple(args, "Oni:SignalOnRead", &items, &index, &signum)) return NULL;
    PyObject *tuple = PySequence_Tuple(items);
    if (tuple == NULL) return NULL;
    PyObject *self = type->tp_alloc(type, 0);
    if (self == NULL) {
        Py_DECREF(tuple);
        return NULL;
    }
    as_signal_on_read(self)->items = tuple;
    as_signal_on_read(self)->index = index;
    as_signal_on_read(self)->signum = signum;
    return self;
}

void signal_on_read_dealloc(PyObject *self) {
    Py_XDECREF(as_signal_on_read(self)->items);
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t signal_on_read_length(PyObject *self) {
    return PyTuple_GET_SIZE(as_signal_on_read(self)->items);
}

PyObject *signal_on_read_item(PyObject *obj, Py_ssize_t i) {
    SignalOnReadObject *self = as_signal_on_read(obj);
    if (i < 0 || i >= PyTuple_GET_SIZE(self->items)) {
        PyErr_SetString(PyExc_IndexError, "SignalOnRead index out of range");
        return NULL;
    }
    if (i == self->index && std::raise(self->signum) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return NULL;
    }
    PyObject *item = PyTuple_GET_ITEM(self->items, i);
    Py_INCREF(item);
    return item;
}

PyMethodDef module_methods[] = {
    {"view_info", view_info, METH_VARARGS,
     "view_info(obj, flags=FULL_RO) -> dict\n\n"
     "Takes a buffer from obj with the given flags, describes it (format, itemsize,\n"
     "ndim, shape, strides, suboffsets, len, readonly, same_obj: whether view.obj is\n"
     "obj, bytes: the items in C order) and releases it."},
    {NULL, NULL, 0, NULL},
};

const char module_doc[] =
    "Buffer exporters with a chosen format, item size, shape and strides.\n\n"
    "Exporter(data, format, itemsize, shape, strides, offset=0, items=None,\n"
    "         refuse=False, no_shape=False, no_strides=False)\n\n"
    "  data      str of raw bytes, copied and owned by the exporter\n"
    "  format    str, or None to report a NULL format\n"
    "  itemsize  int; shape and strides are sequences of ints of equal length\n"
    "  offset    byte offset of the first item in data (for negative strides)\n"
    "  items     when given, the result is a SequenceExporter: a subtype that is\n"
    "            also a sequence of these items (len, indexing, iteration);\n"
    "            otherwise an Exporter, which is not a sequence\n"
    "  refuse    every buffer request fails with BufferError\n"
    "  no_shape / no_strides\n"
    "            granted views report shape / strides as NULL even when asked\n\n"
    "Views are read-only; a request for a writable buffer, for a contiguity the\n"
    "layout lacks, or without strides for a non-C-contiguous layout fails with\n"
    "BufferError. e.acquired() and e.released() count views granted and released.\n"
    "The layout must stay inside data, else the constructor raises ValueError.\n"
    "view_info(obj, flags) describes the view obj grants; the PyBUF_* flag values\n"
    "are module constants (SIMPLE, WRITABLE, FORMAT, ND, STRIDES, ..., FULL_RO).\n\n"
    "SignalOnRead(items, index, signum) is a sequence of items (no buffer) whose\n"
    "item `index`, when read, first sends the reading thread signal `signum`.";

void setup_types() {
    exporter_buffer_procs.bf_getbuffer = exporter_getbuffer;
    exporter_buffer_procs.bf_releasebuffer = exporter_releasebuffer;
    sequence_methods.sq_length = sequence_length;
    sequence_methods.sq_item = sequence_item;

    PyTypeObject *types[] = {&ExporterType, &SequenceExporterType};
    for (PyTypeObject *t : types) {
#if EXPORTER_PYTHON3 && PY_VERSION_HEX >= 0x030900A4  // Py_REFCNT is assignable before 3.10
        Py_SET_REFCNT(t, 1);
#else
        Py_REFCNT(t) = 1;
#endif
        t->tp_basicsize = sizeof(ExporterObject);
        t->tp_dealloc = exporter_dealloc;
        t->tp_as_buffer = &exporter_buffer_procs;
        t->tp_new = exporter_new;
#if EXPORTER_PYTHON3
        t->tp_flags = Py_TPFLAGS_DEFAULT;
#else
        t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_NEWBUFFER;
#endif
    }
    ExporterType.tp_name = "buffer_exporter.Exporter";
    ExporterType.tp_doc = "Read-only buffer with a chosen layout; see the module docstring.";
    ExporterType.tp_methods = exporter_methods;
    ExporterType.tp_free = PyObject_Del;

    SequenceExporterType.tp_name = "buffer_exporter.SequenceExporter";
    SequenceExporterType.tp_doc = "An Exporter that is also a sequence of its items.";
    SequenceExporterType.tp_base = &ExporterType;
    SequenceExporterType.tp_flags |= Py_TPFLAGS_HAVE_GC;
    SequenceExporterType.tp_as_sequence = &sequence_methods;
    SequenceExporterType.tp_traverse = exporter_traverse;
    SequenceExporterType.tp_clear = exporter_clear;
    SequenceExporterType.tp_free = PyObject_GC_Del;

    signal_on_read_sequence.sq_length = signal_on_read_length;
    signal_on_read_sequence.sq_item = signal_on_read_item;
#if EXPORTER_PYTHON3 && PY_VERSION_HEX >= 0x030900A4  // Py_REFCNT is assignable before 3.10
    Py_SET_REFCNT(&SignalOnReadType, 1);
#else
    Py_REFCNT(&SignalOnReadType) = 1;
#endif
    SignalOnReadType.tp_name = "buffer_exporter.SignalOnRead";
    SignalOnReadType.tp_doc = "A sequence whose item `index` sends its reader a signal.";
    SignalOnReadType.tp_basicsize = sizeof(SignalOnReadObject);
    SignalOnReadType.tp_flags = Py_TPFLAGS_DEFAULT;
    SignalOnReadType.tp_new = signal_on_read_new;
    SignalOnReadType.tp_dealloc = signal_on_read_dealloc;
    SignalOnReadType.tp_free = PyObject_Del;
    SignalOnReadType.tp_as_sequence = &signal_on_read_sequence;
}

// Fills the module; false with an exception set on failure.
bool fill_module(PyObject *module) {
    // PyModule_AddObject steals a reference; the types are static and must stay.
    Py_INCREF(&ExporterType);
    if (PyModule_AddObject(module, "Exporter", reinterpret_cast<PyObject *>(&ExporterType)) < 0)
        return false;
    Py_INCREF(&SequenceExporterType);
    if (PyModule_AddObject(module, "SequenceExporter",
                           reinterpret_cast<PyObject *>(&SequenceExporterType)) < 0)
        return false;
    Py_INCREF(&SignalOnReadType);
    if (PyModule_AddObject(module, "SignalOnRead", reinterpret_cast<PyObject *>(&SignalOnReadType)) <
        0)
        return false;
    const struct {
        const char *name;
        long value;
    } constants[] = {
        {"SIMPLE", PyBUF_SIMPLE},         {"WRITABLE", PyBUF_WRITABLE},
        {"FORMAT", PyBUF_FORMAT},         {"ND", PyBUF_ND},
        {"STRIDES", PyBUF_STRIDES},       {"C_CONTIGUOUS", PyBUF_C_CONTIGUOUS},
        {"F_CONTIGUOUS", PyBUF_F_CONTIGUOUS}, {"ANY_CONTIGUOUS", PyBUF_ANY_CONTIGUOUS},
        {"FULL_RO", PyBUF_FULL_RO},
    };
    for (const auto &c : constants)
        if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return false;
    return true;
}

}  // namespace

#if EXPORTER_PYTHON3
namespace {
// The -1 says that the module keeps its state in globals, here the static types.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "buffer_exporter", module_doc, -1, module_methods,
    NULL, NULL, NULL, NULL,
};
}  // namespace

PyMODINIT_FUNC PyInit_buffer_exporter(void) {
    setup_types();
    if (PyType_Ready(&ExporterType) < 0 || PyType_Ready(&SequenceExporterType) < 0 ||
        PyType_Ready(&SignalOnReadType) < 0)
        return NULL;
    PyObject *module = PyModule_Create(&module_definition);
    if (module == NULL) return NULL;
    if (!fill_module(module)) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
#else
PyMODINIT_FUNC initbuffer_exporter(void) {
    setup_types();
    if (PyType_Ready(&ExporterType) < 0 || PyType_Ready(&SequenceExporterType) < 0 ||
        PyType_Ready(&SignalOnReadType) < 0)
        return;
    PyObject *module = Py_InitModule3("buffer_exporter", module_methods, module_doc);
    if (module == NULL) return;
    fill_module(module);
}
#endif
