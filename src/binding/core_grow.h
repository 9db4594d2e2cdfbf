#pragma once

#include <Python.h>

namespace kavro::binding::core {

// _core.grow(X, y, n_labels, sample_weight=None, criterion="gini", max_depth=0,
//            min_samples_split=2, min_samples_leaf=1, min_weight_leaf=0.0,
//            min_impurity_decrease=0.0, max_features=0, seed=0, max_leaf_nodes=0,
//            class_rules=False, *, splitter="best") -> Tree
// class_rules grows the class KavroDecisionTree's tree: every growth keyword
// but max_depth is then ignored, and splitter must be "best".
PyObject* grow_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace kavro::binding::core
