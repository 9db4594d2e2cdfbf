#pragma once

// Arguments of the package module's functions: keywords with defaults, and
// the conversions of its parameters, each failure a TypeError or ValueError
// that names the argument.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/py_ref.h"
#include "common/large_buffer.h"
#include "common/row_matrix.h"
#include "learner/growth_params.h"

namespace kavro::binding::core {

// The parameters of one function: the first `n_required` must be given, by
// position or keyword; the others are null when not given. Those after the
// first `n_positional` are keywords only (a parameter added later does not
// change what a call by position means, nor its message).
template <std::size_t N>
struct Parameters {
  const char* function;  // how messages name it, e.g. "grow()"
  std::size_t n_required;
  std::array<const char*, N> names;
  std::size_t n_positional = N;
};

namespace detail {
void bind(const char* function, std::size_t n_required, const char* const* names, std::size_t n_names,
          std::size_t n_positional, PyObject* args, PyObject* kwargs, PyObject** bound);
}  // namespace detail

// The arguments in declared order, borrowed (null where not given). Throws
// PythonError(TypeError) for too many, unknown, doubled or missing ones.
template <std::size_t N>
std::array<PyObject*, N> bind(const Parameters<N>& parameters, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> bound{};
  detail::bind(parameters.function, parameters.n_required, parameters.names.data(), N,
               parameters.n_positional < N ? parameters.n_positional : N, args, kwargs, bound.data());
  return bound;
}

[[noreturn]] void raise(PyObject* type, const std::string& message);

// An integer (int, long, or anything with __index__; not bool-only rules:
// True is 1) from 0 to 2^64 - 1.
std::uint64_t to_u64(PyObject* object, const char* name);
// A real number (float, int, or anything float() takes without parsing text).
double to_double(PyObject* object, const char* name);
// Text: str or unicode.
std::string to_text(PyObject* object, const char* name);

// A criterion by its name ("gini", "entropy", "squared_error",
// "friedman_mse", "poisson"), and the name of one: the names grow() takes
// and a tree's params report.
Criterion to_criterion(PyObject* object, const char* name);
const char* criterion_name(Criterion criterion) noexcept;

// A splitter by its name ("best", "random"), and the name of one.
Splitter to_splitter(PyObject* object, const char* name);
const char* splitter_name(Splitter splitter) noexcept;

// New references to Python numbers.
PyRef from_u64(std::uint64_t value);
PyRef from_i64(std::int64_t value);
PyRef from_double(double value);
// A new reference to a Python str of `text` (ASCII).
PyRef from_text(const char* text);

// --- What grow and grow_forest read alike ---

// An optional integer argument: `fallback` when not given.
std::uint64_t to_u64_or(PyObject* object, const char* name, std::uint64_t fallback);
// n_labels, from 1 to 2^31.
std::uint64_t to_n_labels(PyObject* object);
// Numbers of a one-dimensional float64 buffer or a sequence; `what` names the
// argument (`none_too`: None is accepted in its place, and the message says so).
LargeVector<double> to_numbers(PyObject* object, const char* what, bool none_too);
// "1 row", "2 rows": a count and its noun.
std::string count_text(std::size_t n, const char* one, const char* many);
// A double as messages show it (NaN without its sign).
std::string number_text(double value);
// The rows of X as one matrix: ValueError naming the first row of another
// length when they are not all of one.
RowMatrix uniform_rows(ConvertedRows&& converted);
// ValueError unless there is a label per row, each from 0 to n_labels - 1.
void check_labels(std::span<const std::int32_t> labels, std::size_t n_rows, std::uint64_t n_labels);
// ValueError unless there is a finite real target per row.
void check_targets(std::span<const double> targets, std::size_t n_rows);
// ValueError unless there is a finite, non-negative weight per row.
void check_weights(std::span<const double> weights, std::size_t n_rows);

}  // namespace kavro::binding::core
