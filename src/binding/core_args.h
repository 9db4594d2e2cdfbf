#pragma once

// Arguments of the package module's functions: keywords with defaults, and
// the conversions of its parameters, each failure a TypeError or ValueError
// that names the argument.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/py_ref.h"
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

}  // namespace kavro::binding::core
