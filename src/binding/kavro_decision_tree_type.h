#pragma once

#include <Python.h>

namespace kavro::binding {

// Readies the class KavroDecisionTree on first use in the process and adds it to
// `module`. Throws PythonError when the class cannot be made or added.
void register_kavro_decision_tree(PyObject* module);

}  // namespace kavro::binding
