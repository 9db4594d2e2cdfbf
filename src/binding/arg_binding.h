#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace kavro::binding {

// The declared parameters of one entry: all required, by position or keyword.
template <std::size_t N>
struct Signature {
  const char* prefix;  // how messages name the entry, e.g. "KavroDecisionTree.fit()"
  std::array<const char*, N> names;
};

namespace detail {
// Binds into `bound` (borrowed references); throws PythonError(TypeError) with
// the message that names the problem.
void bind_arguments(const char* prefix, const char* const* names, std::size_t n_names,
                    PyObject* args, PyObject* kwargs, PyObject** bound);
}  // namespace detail

// The call's arguments in declared order, borrowed from `args` and `kwargs`.
template <std::size_t N>
std::array<PyObject*, N> bind_arguments(const Signature<N>& signature, PyObject* args,
                                        PyObject* kwargs) {
  std::array<PyObject*, N> bound{};
  detail::bind_arguments(signature.prefix, signature.names.data(), N, args, kwargs, bound.data());
  return bound;
}

}  // namespace kavro::binding
