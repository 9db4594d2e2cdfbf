#pragma once

// The package module's forests: grow_forest, the Forest type (a fitted
// forest: its trees, and the compact store that predicts with all of them)
// and _forest_from_state for pickles.

#include <Python.h>

namespace kavro::binding::core {

// Readies the Forest type and adds it, grow_forest and _forest_from_state to
// `module`. Throws PythonError when they cannot be made or added.
void register_forest(PyObject* module);

}  // namespace kavro::binding::core
