/*
 * Carries arguments from Python into C++ and results back. bind first spreads a call's positional
 * and keyword arguments over one array of slots; the to_ functions then turn each slot into a C++
 * value, and the check_ functions compare the converted values with each other and with their
 * ranges. On the way out the from_ functions build new Python objects. Failures leave as a C++
 * PythonError holding the Python exception, so callers test no return values.
 */
#include "binding/core_args.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

#include "binding/buffer_format.h"
#include "binding/buffer_view.h"
#include "binding/captured_error.h"
#include "binding/py_compat.h"
#include "binding/sequence_path.h"

namespace kavro::binding::core {

// Never returns: the exception is set in the interpreter and at once taken out again as a
// PythonError. If the message string itself can't be made, that failure is thrown instead.
void raise(PyObject* type, const std::string& message) {
  const PyRef value =
      PyRef::steal(compat::new_str(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!value) throw_pending_error();
  PyErr_SetObject(type, value.get());
  throw_pending_error();
}

namespace {

// The keyword's text, or nothing when it is not text.
bool keyword_text(PyObject* key, std::string& out) {
#if KAVRO_PYTHON3
  if (!PyUnicode_Check(key)) return false;
  Py_ssize_t size = 0;
  const char* const text = PyUnicode_AsUTF8AndSize(key, &size);
  // A str holding a lone surrogate has no UTF-8 form. Its error is dropped here, and bind reports
  // the keyword with a TypeError of its own.
  if (text == nullptr) {
    CapturedError::fetch().discard();
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
#else
  if (!PyString_Check(key)) return false;
  out.assign(PyString_AS_STRING(key), static_cast<std::size_t>(PyString_GET_SIZE(key)));
  return true;
#endif
}

// The name as the type records it: bare for a class written in Python, with its module for many
// extension types, such as numpy.ndarray.
std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

namespace detail {

// Fills bound[i] with the argument for names[i]. The caller passes n_names slots, all null, as a
// non-null slot counts as already given. The references are borrowed and live only as long as args
// and kwargs hold them. With names a, b, c, two of them positional and two required, the call f(1,
// c=3) fills slots 0 and 2, then fails with "missing required argument 'b' (pos 2)".
void bind(const char* function, std::size_t n_required, const char* const* names, std::size_t n_names,
          std::size_t n_positional_names, PyObject* args, PyObject* kwargs, PyObject** bound) {
  const std::size_t n_positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  // Tested before the copy below, which would otherwise write past the slots open to positional
  // arguments.
  if (n_positional > n_positional_names) {
    raise(PyExc_TypeError, std::string(function) + " takes at most " +
                               std::to_string(n_positional_names) + " positional arguments (" +
                               std::to_string(n_positional) + " given)");
  }
  for (std::size_t i = 0; i < n_positional; ++i) bound[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      std::string name;
      if (!keyword_text(key, name)) raise(PyExc_TypeError, std::string(function) + " keywords must be strings");
      std::size_t i = 0;
      while (i < n_names && name != names[i]) ++i;
      if (i == n_names) {
        raise(PyExc_TypeError,
              std::string(function) + " got an unexpected keyword argument '" + name + "'");
      }
      // The slot was filled earlier, for example by position: f(1, a=2) ends here.
      if (bound[i] != nullptr) {
        raise(PyExc_TypeError, std::string(function) + " got multiple values for argument '" + name + "'");
      }
      bound[i] = value;
    }
  }
  // Required names come first in the list. Optional ones may stay null, which to_u64_or reads as
  // not given.
  for (std::size_t i = 0; i < n_required; ++i) {
    if (bound[i] == nullptr) {
      raise(PyExc_TypeError, std::string(function) + " missing required argument '" + names[i] +
                                 "' (pos " + std::to_string(i + 1) + ")");
    }
  }
}

}  // namespace detail

std::uint64_t to_u64(PyObject* object, const char* name) {
  // Floats are named apart because a float subclass may define __index__ and would pass the second
  // test.
  if (PyFloat_Check(object) || !PyIndex_Check(object)) {
    raise(PyExc_TypeError, std::string(name) + " must be an integer, not '" + type_name(object) + "'");
  }
  const PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) throw_pending_error();
  // Python 2's short int to a long, so that one conversion serves both.
  const PyRef as_long = PyRef::steal(PyNumber_Long(index.get()));
  if (!as_long) throw_pending_error();
  int overflow = 0;
  // Values up to 2**63 - 1 fit here. Beyond them overflow is 1, and below -2**63 it is -1. A
  // result of -1 with overflow 0 is either a real -1 or a failure, which only the error indicator
  // tells apart.
  const long long value = PyLong_AsLongLongAndOverflow(as_long.get(), &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred()) throw_pending_error();
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    raise(PyExc_ValueError, std::string(name) + " must not be negative");
  }
  if (overflow == 0) return static_cast<std::uint64_t>(value);
  // Only values from 2**63 up arrive here. 2**63 itself converts; 2**64 fails and becomes the
  // ValueError below.
  const unsigned long long large = PyLong_AsUnsignedLongLong(as_long.get());
  // 2**64 - 1 is a valid value equal to the error mark, so the indicator decides.
  if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    CapturedError::fetch().discard();
    raise(PyExc_ValueError, std::string(name) + " must be below 2**64");
  }
  return large;
}

double to_double(PyObject* object, const char* name) {
  // Strings need their own test: str and bytes fill tp_as_number too, for the % operator.
  if (PyUnicode_Check(object) || PyBytes_Check(object) || Py_TYPE(object)->tp_as_number == nullptr) {
    raise(PyExc_TypeError, std::string(name) + " must be a number, not '" + type_name(object) + "'");
  }
  const double value = PyFloat_AsDouble(object);
  // Whatever error the conversion raised is replaced by this TypeError. NaN and infinities pass;
  // check_targets and check_weights refuse them.
  if (value == -1.0 && PyErr_Occurred()) {
    CapturedError::fetch().discard();
    raise(PyExc_TypeError, std::string(name) + " must be a number, not '" + type_name(object) + "'");
  }
  return value;
}

std::string to_text(PyObject* object, const char* name) {
  if (PyUnicode_Check(object)) {
    // The bytes object must stay alive until its contents are copied. An encoding error goes to
    // the caller unchanged, unlike in keyword_text.
    const PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(object));
    if (!utf8) throw_pending_error();
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
  }
#if !KAVRO_PYTHON3
  if (PyString_Check(object)) {
    return std::string(PyString_AS_STRING(object), static_cast<std::size_t>(PyString_GET_SIZE(object)));
  }
#endif
  raise(PyExc_TypeError, std::string(name) + " must be a string, not '" + type_name(object) + "'");
}

PyRef from_u64(std::uint64_t value) {
#if KAVRO_PYTHON3
  PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
#else
  // Python 2 has two integer types; a value that fits a C long becomes the plain int.
  PyRef number = PyRef::steal(value <= static_cast<std::uint64_t>(LONG_MAX)
                                  ? PyInt_FromLong(static_cast<long>(value))
                                  : PyLong_FromUnsignedLongLong(value));
#endif
  if (!number) throw_pending_error();
  return number;
}

PyRef from_i64(std::int64_t value) {
#if KAVRO_PYTHON3
  PyRef number = PyRef::steal(PyLong_FromLongLong(value));
#else
  PyRef number = PyRef::steal(PyInt_FromLong(static_cast<long>(value)));
#endif
  if (!number) throw_pending_error();
  return number;
}

PyRef from_double(double value) {
  PyRef number = PyRef::steal(PyFloat_FromDouble(value));
  if (!number) throw_pending_error();
  return number;
}

PyRef from_text(const char* text) {
  PyRef str = PyRef::steal(compat::new_str(text, static_cast<Py_ssize_t>(std::strlen(text))));
  if (!str) throw_pending_error();
  return str;
}

// Matches against criterion_name, so input and output share one spelling, case included. A new
// criterion must be added to this list and to the message as well as to the switch.
Criterion to_criterion(PyObject* object, const char* name) {
  const std::string text = to_text(object, name);
  for (const Criterion criterion : {Criterion::gini, Criterion::entropy, Criterion::squared_error,
                                    Criterion::friedman_mse, Criterion::poisson}) {
    if (text == criterion_name(criterion)) return criterion;
  }
  raise(PyExc_ValueError,
        "criterion must be 'gini' or 'entropy' (classes) or 'squared_error', 'friedman_mse' or "
        "'poisson' (regression), not '" + text + "'");
}

const char* criterion_name(Criterion criterion) noexcept {
  switch (criterion) {
    case Criterion::gini: return "gini";
    case Criterion::entropy: return "entropy";
    case Criterion::squared_error: return "squared_error";
    case Criterion::friedman_mse: return "friedman_mse";
    case Criterion::poisson: return "poisson";
  }
  // Reached only by a value outside the enumerators above.
  return "gini";
}

Splitter to_splitter(PyObject* object, const char* name) {
  const std::string text = to_text(object, name);
  for (const Splitter splitter : {Splitter::best, Splitter::random}) {
    if (text == splitter_name(splitter)) return splitter;
  }
  raise(PyExc_ValueError, std::string(name) + " must be 'best' or 'random', not '" + text + "'");
}

const char* splitter_name(Splitter splitter) noexcept {
  return splitter == Splitter::random ? "random" : "best";
}

// Null means the argument was not given. None is not null: it goes to to_u64, which refuses it.
std::uint64_t to_u64_or(PyObject* object, const char* name, std::uint64_t fallback) {
  return object != nullptr ? to_u64(object, name) : fallback;
}

// Labels are 32-bit signed ids, the largest 2**31 - 1, so at most 2**31 of them exist. Refusing 0
// also keeps n_labels - 1 in check_labels from wrapping round.
std::uint64_t to_n_labels(PyObject* object) {
  const std::uint64_t n_labels = to_u64(object, "n_labels");
  if (n_labels == 0 || n_labels > (std::uint64_t{1} << 31)) {
    raise(PyExc_ValueError, "n_labels must be from 1 to 2**31, not " + std::to_string(n_labels));
  }
  return n_labels;
}

// Copies a float64 buffer directly and takes anything else item by item through to_double.
// none_too changes only the message: None itself is refused here, so a caller that allows it must
// test for it first.
LargeVector<double> to_numbers(PyObject* object, const char* what, bool none_too) {
  BufferView view;
  if (view.acquire(object)) {
    const Py_buffer& v = view.get();
    const std::optional<ItemType> type = item_type(v.format);
    if (v.ndim == 1 && v.suboffsets == nullptr && type && type->kind == ItemKind::float64 && type->size == 8 &&
        v.shape != nullptr) {
      // A stride may be negative: for a reversed array it is -8 and buf points at the item that
      // comes first in index order.
      const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : static_cast<Py_ssize_t>(sizeof(double));
      LargeVector<double> numbers(static_cast<std::size_t>(v.shape[0]));
      const char* const first = static_cast<const char*>(v.buf);
      for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
        numbers[static_cast<std::size_t>(i)] = load_item<double>(first + i * stride);
      }
      return numbers;
    }
  }
  if (!PySequence_Check(object)) {
    raise(PyExc_TypeError, std::string(what) + " must be " + (none_too ? "None, " : "") +
                               "a sequence of numbers or a float64 buffer, not '" + Py_TYPE(object)->tp_name + "'");
  }
  const std::string item_name = std::string(what) + "'s items";
  LargeVector<double> numbers;
  // The announced length only reserves room; the items actually read set the size.
  read_sequence(
      object, [&](std::size_t n) { numbers.reserve(n); },
      [&](PyObject* item) { numbers.push_back(to_double(item, item_name.c_str())); });
  return numbers;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string number_text(double value) {
  char text[40];
  // Seventeen digits identify a double exactly, so 0.1 shows as 0.10000000000000001. fabs clears
  // the sign of a NaN, which could otherwise print as -nan.
  std::snprintf(text, sizeof text, "%.17g", std::isnan(value) ? std::fabs(value) : value);
  return text;
}

// Takes the matrix out of the variant, or raises when the rows differ in length.
RowMatrix uniform_rows(ConvertedRows&& converted) {
  if (std::holds_alternative<std::vector<std::vector<float>>>(converted)) {
    const auto& rows = std::get<std::vector<std::vector<float>>>(converted);
    // convert_rows yields separate vectors only after some row differed from row 0, so there are
    // at least two and the search may stop at the last one untested. Lengths 3, 3, 2 give row 2.
    std::size_t other = 1;
    while (other + 1 < rows.size() && rows[other].size() == rows[0].size()) ++other;
    raise(PyExc_ValueError, "X: every row must have the same length, but row 0 has " +
                                count_text(rows[0].size(), "value", "values") + " and row " + std::to_string(other) +
                                " " + count_text(rows[other].size(), "value", "values"));
  }
  return std::move(std::get<RowMatrix>(converted));
}

// Reports the first bad label. With n_labels 3, ids 0 to 2 pass and a 3 at index 1 gives "y[1] is
// 3". n_labels must be at least 1, as to_n_labels ensures.
void check_labels(std::span<const std::int32_t> labels, std::size_t n_rows, std::uint64_t n_labels) {
  if (labels.size() != n_rows) {
    raise(PyExc_ValueError, "X has " + count_text(n_rows, "row", "rows") + " but y has " +
                                count_text(labels.size(), "label", "labels"));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0 || static_cast<std::uint64_t>(labels[i]) >= n_labels) {
      raise(PyExc_ValueError, "y[" + std::to_string(i) + "] is " + std::to_string(labels[i]) +
                                  ": labels must be ids from 0 to n_labels - 1 = " + std::to_string(n_labels - 1));
    }
  }
}

// Only the count and finiteness are tested; negative targets pass, whatever the criterion.
void check_targets(std::span<const double> targets, std::size_t n_rows) {
  if (targets.size() != n_rows) {
    raise(PyExc_ValueError, "X has " + count_text(n_rows, "row", "rows") + " but y has " +
                                count_text(targets.size(), "target", "targets"));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!std::isfinite(targets[i])) {
      raise(PyExc_ValueError, "y[" + std::to_string(i) + "] is " + number_text(targets[i]) +
                                  ": regression targets must be finite");
    }
  }
}

void check_weights(std::span<const double> weights, std::size_t n_rows) {
  if (weights.size() != n_rows) {
    raise(PyExc_ValueError, "X has " + count_text(n_rows, "row", "rows") + " but sample_weight has " +
                                count_text(weights.size(), "weight", "weights"));
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double w = weights[i];
    // NaN < 0.0 is false, so the finiteness test is what catches NaN. Zero passes, and so does
    // -0.0.
    if (!std::isfinite(w) || w < 0.0) {
      raise(PyExc_ValueError, "sample_weight[" + std::to_string(i) + "] is " + number_text(w) +
                                  ": weights must be finite and non-negative");
    }
  }
}

}  // namespace kavro::binding::core
