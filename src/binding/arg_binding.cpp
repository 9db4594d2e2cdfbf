/*
 * Matches a call's positional and keyword arguments to a list of required names, raising
 * mismatches as a Python TypeError carried by a C++ exception. The count is checked first, then
 * names in declared order, so the first bad name decides the message.
 */
#include "binding/arg_binding.h"

#include <string>

#include "binding/captured_error.h"
#include "binding/py_compat.h"
#include "binding/py_ref.h"

namespace kavro::binding {

namespace {

[[noreturn]] void throw_type_error(const std::string& message) {
  PyRef value = PyRef::steal(
      compat::new_str(message.data(), static_cast<Py_ssize_t>(message.size())));
  // Without a message object, the error already pending from its creation is thrown instead.
  if (!value) throw_pending_error();
  PyErr_SetObject(PyExc_TypeError, value.get());
  throw_pending_error();
}

}  // namespace

namespace detail {

void bind_arguments(const char* prefix, const char* const* names, std::size_t n_names,
                    PyObject* args, PyObject* kwargs, PyObject** bound) {
  const Py_ssize_t n_positional = PyTuple_GET_SIZE(args);
  const Py_ssize_t n_keywords = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
  const Py_ssize_t n_given = n_positional + n_keywords;
  // Unknown keywords rely on this bound: for names x and y, (1, z=2) passes with 2 given, then y
  // is reported as not found.
  if (n_given > static_cast<Py_ssize_t>(n_names)) {
    throw_type_error(std::string(prefix) + " takes at most " + std::to_string(n_names) +
                     " argument" + (n_names == 1 ? "" : "s") + " (" + std::to_string(n_given) +
                     " given)");
  }
  for (std::size_t i = 0; i < n_names; ++i) {
    const Py_ssize_t position = static_cast<Py_ssize_t>(i);
    // Looked up before the position, so a value given both ways is refused.
    PyObject* by_name = kwargs != nullptr ? PyDict_GetItemString(kwargs, names[i]) : nullptr;
    if (by_name != nullptr) {
      if (position < n_positional) {
        throw_type_error(std::string("Argument given by name ('") + names[i] +
                         "') and position (" + std::to_string(i + 1) + ")");
      }
      bound[i] = by_name;
    } else if (position < n_positional) {
      bound[i] = PyTuple_GET_ITEM(args, position);
    } else {
      throw_type_error(std::string("Required argument ('") + names[i] + "') (pos " +
                       std::to_string(i + 1) + ") not found");
    }
  }
}

}  // namespace detail
}  // namespace kavro::binding
