"""to_onnx: the exported model run in onnxruntime (the npm package
onnxruntime-node, under Node.js) gives the estimator's answers on every row of
the bundled data and on rows made to sit on every threshold (the threshold,
its float32 neighbours, NaN, the infinities, both zeros): a classifier's (a
tree's or a forest's) labels, and its probabilities within 1e-6; a
regressor's predictions within 1e-6 of the targets' scale, from the same
leaves. And what the export refuses.

The runtime comparisons skip, saying why, where Node.js or onnxruntime-node
is not there: the test command installs the package from npm into the build
(<build>/node/, the onnxruntime_node_install fixture). The rest needs numpy,
scikit-learn and onnx (Debian's python3-onnx) and skips without them (and
under the sanitizers, like the estimator's suites).
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from suite_helpers import sanitizer_loaded
from tree_fixtures import load_dataset

try:
    if sanitizer_loaded():
        # Their own allocations left at exit would read as our leaks.
        raise ImportError("not under the sanitizers: scikit-learn and onnx are not "
                          "instrumented; the regular build runs this suite")
    import numpy as np
    import sklearn  # noqa: F401
    import onnx
    import kavro_tree
    from kavro_tree import KavroForestClassifier, KavroTreeClassifier, KavroTreeRegressor
except ImportError as error:  # Python 2, or a Python 3 without them
    np = None
    MISSING = "numpy, scikit-learn and onnx are needed (%s)" % (error,)

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "onnx_runner.js")
NODE_FOLDER = os.path.join(os.environ.get("KAVRO_BUILD_DIR", os.curdir), "node")
NODE_MODULES = os.path.join(NODE_FOLDER, "node_modules")
# Written by the install fixture when it cannot install the package.
UNAVAILABLE = os.path.join(NODE_FOLDER, "unavailable.txt")

TOLERANCE = 1e-6
PRESET = {"min_samples_split": 3, "min_samples_leaf": 0}
DATASETS = ["iris", "wine_data", "breast_cancer", "digits"]


def runtime_missing():
    """Why the exported models cannot be run here, or None."""
    if np is None:
        return MISSING
    if os.path.isfile(UNAVAILABLE):
        with open(UNAVAILABLE) as reason:
            return reason.read().strip()
    if shutil.which("node") is None:
        return "onnxruntime-node: Node.js is not installed (no 'node' on PATH)"
    if not os.path.isdir(os.path.join(NODE_MODULES, "onnxruntime-node")):
        return "onnxruntime-node is not installed in %s (run the test command)" % NODE_FOLDER
    return None


def run_models(jobs):
    """Runs [(model, rows float32)] in onnxruntime-node: per job, a dict of
    the model's outputs by name (float64 arrays of their shape; lists of str
    for labels)."""
    folder = tempfile.mkdtemp(prefix="kavro-onnx-")
    try:
        listing = []
        for i, (model, rows) in enumerate(jobs):
            paths = [os.path.join(folder, "%d.%s" % (i, kind)) for kind in ("onnx", "f32", "json")]
            onnx.save(model, paths[0])
            np.ascontiguousarray(rows, dtype="<f4").tofile(paths[1])
            listing.append({"model": paths[0], "rows": paths[1], "n_rows": rows.shape[0],
                            "n_features": rows.shape[1], "output": paths[2]})
        with open(os.path.join(folder, "jobs.json"), "w") as out:
            json.dump(listing, out)
        # Node is no program of ours: the sanitizers' runtime stays out of it.
        environment = dict((key, value) for key, value in os.environ.items()
                           if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                          "UBSAN_OPTIONS"))
        environment["NODE_PATH"] = NODE_MODULES
        subprocess.check_call(["node", RUNNER, os.path.join(folder, "jobs.json")],
                              env=environment)
        results = []
        for job in listing:
            with open(job["output"]) as answer:
                result = json.load(answer)
            outputs = {}
            for output, tensor in result.items():
                if tensor["data"] and isinstance(tensor["data"][0], str):
                    outputs[output] = tensor["data"]
                else:
                    outputs[output] = np.array(tensor["data"], dtype=np.float64).reshape(
                        tensor["dims"])
            results.append(outputs)
        return results
    finally:
        shutil.rmtree(folder)


def reaching_rows(estimator, X):
    """For every node, the index of a row of X that reaches it (-1: none)."""
    paths = estimator.decision_path(X).tocsc()
    first = np.full(paths.shape[1], -1, dtype=np.int64)
    filled = np.diff(paths.indptr) > 0
    first[filled] = paths.indices[paths.indptr[:-1][filled]]
    return first


def awkward_rows(estimator, X):
    """Rows on every split's threshold and its float32 neighbours, both sides,
    and NaN, +-inf and +-0 there: each made from a training row that reaches
    the node, with the split's feature changed. Then rows all of one such value."""
    tree = estimator.tree_
    X = X.astype(np.float32)
    reach = reaching_rows(estimator, X)
    made = []
    for node in np.flatnonzero(tree.feature >= 0):
        threshold = np.float32(tree.threshold[node])
        values = [threshold, np.nextafter(threshold, np.float32(-np.inf)),
                  np.nextafter(threshold, np.float32(np.inf)),
                  np.nan, np.inf, -np.inf, 0.0, -0.0]
        base = X[max(reach[node], 0)]
        for value in values:
            row = base.copy()
            row[tree.feature[node]] = value
            made.append(row)
    for value in (np.nan, np.inf, -np.inf, 0.0, -0.0):
        made.append(np.full(X.shape[1], value, dtype=np.float32))
    return np.array(made, dtype=np.float32)


def forest_awkward_rows(forest, X):
    """awkward_rows of every tree of the forest."""
    return np.concatenate([awkward_rows(tree, X) for tree in forest.estimators_])


def named(y, names):
    return np.array([names[label] for label in y])


def cases():
    """(name, fitted estimator, rows) of every comparison."""
    made = []
    for dataset in DATASETS:
        X, y = load_dataset(dataset)
        binary = (y == y.max()).astype(np.int64) * 7 - 3  # labels -3 and 4
        weights = np.where(np.arange(len(y)) % 5 == 0, 0.0, 1.0 + (np.arange(len(y)) % 3))
        fitted = [
            ("default", KavroTreeClassifier().fit(X, y)),
            ("class preset", KavroTreeClassifier(**PRESET).fit(X, y)),
            ("weighted depth 4", KavroTreeClassifier(max_depth=4, class_weight="balanced")
             .fit(X, y, sample_weight=weights)),
            ("zero weights", KavroTreeClassifier().fit(X, y, sample_weight=weights)),
            ("strings", KavroTreeClassifier(max_depth=5).fit(
                X, named(y, ["class %d \u00e9" % label for label in range(10)]))),
            ("binary", KavroTreeClassifier().fit(X, binary)),
            ("binary preset strings", KavroTreeClassifier(**PRESET).fit(
                X, named(binary > 0, {False: "no", True: "yes"}))),
            ("binary weighted depth 3", KavroTreeClassifier(max_depth=3).fit(
                X, binary, sample_weight=weights)),
        ]
        for name, estimator in fitted:
            made.append(("%s %s: training rows" % (dataset, name), estimator, X))
            made.append(("%s %s: awkward rows" % (dataset, name), estimator,
                         awkward_rows(estimator, X)))
    from sklearn import datasets
    for loader in ("load_iris", "load_wine", "load_breast_cancer", "load_digits"):
        X, y = getattr(datasets, loader)(return_X_y=True)
        estimator = KavroTreeClassifier().fit(X, y)
        made.append(("scikit-learn's %s" % loader, estimator, X))
    made.extend(small_cases())
    made.extend(forest_cases())
    made.extend(regressor_cases())
    return made


def forest_cases():
    """Forests of one and of seven trees, two classes and more, int and
    string labels, with and without bootstrap, max_features and max_samples."""
    made = []
    for dataset in DATASETS:
        X, y = load_dataset(dataset)
        binary = (y == y.max()).astype(np.int64) * 7 - 3
        strings = named(y, ["class %d \u00e9" % label for label in range(10)])
        fitted = [
            ("forest 1 tree", KavroForestClassifier(1, random_state=3).fit(X, y)),
            ("forest 7 trees", KavroForestClassifier(7, random_state=4).fit(X, y)),
            ("forest no bootstrap all features", KavroForestClassifier(
                7, bootstrap=False, max_features=None, max_depth=6, random_state=5).fit(X, y)),
            ("forest max_features 0.5 max_samples strings", KavroForestClassifier(
                7, max_features=0.5, max_samples=0.6, min_samples_leaf=2, random_state=6)
             .fit(X, strings)),
            ("forest binary", KavroForestClassifier(7, random_state=7).fit(X, binary)),
            ("forest binary 1 tree depth 3 weighted", KavroForestClassifier(
                1, max_depth=3, class_weight="balanced_subsample", random_state=8).fit(
                    X, binary, sample_weight=1.0 + np.arange(len(y)) % 3)),
            ("forest binary strings", KavroForestClassifier(
                7, max_depth=4, min_samples_leaf=3, random_state=9).fit(
                    X, named(binary > 0, {False: "no", True: "yes"}))),
        ]
        for name, estimator in fitted:
            made.append(("%s %s: training rows" % (dataset, name), estimator, X))
            made.append(("%s %s: awkward rows" % (dataset, name), estimator,
                         forest_awkward_rows(estimator, X)))
    return made


def leaf_numbered(regressor):
    """A copy of the regressor whose leaves predict their own node index
    (exact in float32): the model then tells which leaf each row reached."""
    numbered = copy.deepcopy(regressor)
    numbered.tree_.mean = np.arange(numbered.tree_.node_count, dtype=np.float64)
    return numbered


def regressor_cases():
    """Regression trees of scikit-learn's diabetes data and of the bundled
    data sets (their most spread feature as the target, the others as
    features), targets of
    large and of small scale; each also with its leaves numbered."""
    from sklearn.datasets import load_diabetes
    made = []
    X, y = load_diabetes(return_X_y=True)
    weights = np.where(np.arange(len(y)) % 5 == 0, 0.0, 1.0 + (np.arange(len(y)) % 3))
    fitted = [
        ("diabetes default", KavroTreeRegressor().fit(X, y), X),
        ("diabetes friedman depth 6 weighted", KavroTreeRegressor(
            criterion="friedman_mse", max_depth=6).fit(X, y, sample_weight=weights), X),
        ("diabetes poisson", KavroTreeRegressor(criterion="poisson", min_samples_leaf=5)
         .fit(X, y), X),
        ("diabetes large scale", KavroTreeRegressor(min_samples_split=3)
         .fit(X, y * 1e7 - 3e9), X),
    ]
    for dataset in DATASETS:
        data, _ = load_dataset(dataset)
        column = int(np.argmax(data.std(axis=0)))
        features, target = np.delete(data, column, axis=1), data[:, column]
        fitted.append(("%s column %d" % (dataset, column), KavroTreeRegressor()
                       .fit(features, target), features))
        fitted.append(("%s column %d tiny, best first" % (dataset, column), KavroTreeRegressor(
            max_leaf_nodes=40).fit(features, target * 1e-9 + 1e-7), features))
    for name, estimator, rows in fitted:
        for variant, model in (("", estimator), (" leaf numbers", leaf_numbered(estimator))):
            made.append(("regressor %s%s: training rows" % (name, variant), model, rows))
            made.append(("regressor %s%s: awkward rows" % (name, variant), model,
                         awkward_rows(estimator, rows)))
    return made


def small_cases():
    """Leaves whose shares differ in double precision only (the estimator's
    argmax takes the larger; their float32 weights are equal unless the
    export sees to it), leaves of no training weight (no shares at all) and
    a single class."""
    made = []
    X = np.array([[0.0], [0.0], [0.0], [1.0], [1.0], [1.0], [2.0], [2.0], [3.0], [3.0]])
    rows = np.array([[0.0], [1.0], [2.0], [3.0], [np.nan]])
    weights = [1.0] * 8 + [0.0] * 2
    for labels in ([0, 0, 1, 0, 1, 1, 0, 1, 0, 0], [0, 0, 1, 0, 1, 2, 0, 1, 0, 0]):
        estimator = KavroTreeClassifier().fit(X, labels, sample_weight=weights)
        proba = estimator.predict_proba(rows)
        assert not proba[3].any()
        made.append(("no weight at a leaf, %d classes" % len(set(labels)), estimator, rows))
    one_class = KavroTreeClassifier().fit([[0.0], [1.0], [2.0]], ["only"] * 3,
                                          sample_weight=[1.0, 0.0, 1.0])
    made.append(("one class", one_class, np.array([[0.0], [0.5], [1.0], [np.nan]])))

    X = np.array([[0.0], [0.0], [1.0], [1.0], [2.0]])
    rows = np.array([[0.0], [1.0], [2.0]])
    heavier = 1.0 + 2.0 ** -30
    for labels in ([0, 1, 0, 1, 1], [0, 1, 1, 0, 2], ["b", "a", "a", "b", "c"]):
        estimator = KavroTreeClassifier().fit(X, labels, sample_weight=[1.0, heavier, heavier,
                                                                        1.0, 1.0])
        proba = estimator.predict_proba(rows)
        assert np.any(proba[:, 0] != proba[:, 1])
        made.append(("shares tie in float32, labels %r" % (labels,), estimator, rows))
    return made


def tree_node(model):
    (node,) = [node for node in model.graph.node if node.op_type == "TreeEnsembleClassifier"]
    return node


@unittest.skipIf(runtime_missing() is not None, runtime_missing())
class RuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = cases()
        models = dict((id(estimator), kavro_tree.to_onnx(estimator))
                      for _, estimator, _ in cls.cases)
        cls.results = run_models([(models[id(estimator)], np.asarray(rows, dtype=np.float32))
                                  for _, estimator, rows in cls.cases])

    def compare(self, selected):
        n_rows = largest = 0
        for (name, estimator, rows), outputs in zip(self.cases, self.results):
            if not selected(name):
                continue
            if isinstance(estimator, KavroTreeRegressor):
                largest = max(largest, self.compare_regressor(name, estimator, rows, outputs))
                n_rows += len(rows)
                continue
            labels, probabilities = outputs["label"], outputs["probabilities"]
            want_labels = [str(label) for label in estimator.predict(rows)]
            want_proba = estimator.predict_proba(rows)
            self.assertEqual(labels, want_labels, name)
            self.assertEqual(probabilities.shape, want_proba.shape, name)
            difference = float(np.max(np.abs(probabilities - want_proba)))
            self.assertLessEqual(difference, TOLERANCE, name)
            n_rows += len(rows)
            largest = max(largest, difference)
        self.assertGreater(n_rows, 0)
        sys.stderr.write("\n  %d rows: identical labels, probabilities or (relative) "
                         "predictions at most %.3g apart\n" % (n_rows, largest))

    def compare_regressor(self, name, estimator, rows, outputs):
        """The largest difference relative to the scale of the targets."""
        want = estimator.predict(rows)
        got = outputs["variable"]
        self.assertEqual(got.shape, (len(rows), 1), name)
        got = got[:, 0]
        if name.split(":")[0].endswith("leaf numbers"):
            # Node indices: the model's leaf is the estimator's, exactly.
            self.assertEqual(got.tolist(), want.tolist(), name)
            return 0.0
        scale = float(np.max(np.abs(estimator.tree_.mean)))
        difference = float(np.max(np.abs(got - want))) / scale
        self.assertLessEqual(difference, TOLERANCE, name)
        return difference

    def test_bundled_data(self):
        self.compare(lambda name: "training rows" in name or "scikit-learn" in name)

    def test_rows_on_thresholds_and_missing_values(self):
        self.compare(lambda name: "awkward rows" in name)

    def test_forests(self):
        self.compare(lambda name: " forest " in name)

    def test_regressors(self):
        self.compare(lambda name: name.startswith("regressor "))

    def test_float32_ties_leaves_of_no_weight_and_one_class(self):
        self.compare(lambda name: any(part in name for part in ("float32", "no weight",
                                                                "one class")))

    def test_the_cases_reach_what_they_are_for(self):
        # Splits that sent nothing left, leaves of no weight, in two-class
        # trees too: the comparisons above cover them only if they occur.
        lone = empty = binary_empty = 0
        for name, estimator, _ in self.cases:
            if not isinstance(estimator, KavroTreeClassifier):
                continue
            tree = estimator.tree_
            lone += np.count_nonzero((tree.children_left < 0) & (tree.children_right >= 0))
            leaves = (tree.children_left < 0) & (tree.children_right < 0)
            zero = np.count_nonzero(leaves & (tree.weighted_n_node_samples == 0))
            empty += zero
            binary_empty += zero if len(estimator.classes_) == 2 else 0
        self.assertGreater(lone, 0)
        self.assertGreater(empty, binary_empty)
        self.assertGreater(binary_empty, 0)


@unittest.skipIf(np is None, MISSING if np is None else "")
class ExportTest(unittest.TestCase):
    def test_the_model(self):
        X, y = load_dataset("iris")
        for labels, attribute in ((y, "classlabels_int64s"),
                                  (named(y, ["a", "b", "c"]), "classlabels_strings")):
            model = kavro_tree.to_onnx(KavroTreeClassifier(max_depth=3).fit(X, labels))
            onnx.checker.check_model(model)
            self.assertEqual(dict((o.domain, o.version) for o in model.opset_import)["ai.onnx.ml"],
                             3)
            node = tree_node(model)
            self.assertEqual((node.op_type, node.domain), ("TreeEnsembleClassifier", "ai.onnx.ml"))
            attributes = dict((a.name, onnx.helper.get_attribute_value(a)) for a in node.attribute)
            self.assertIn(attribute, attributes)
            self.assertEqual(attributes["post_transform"], b"NONE")
            self.assertEqual(set(attributes["nodes_modes"]), set([b"BRANCH_LT", b"LEAF"]))
            self.assertEqual(set(attributes["nodes_missing_value_tracks_true"]), set([0]))
            self.assertEqual([o.name for o in model.graph.output], ["label", "probabilities"])

    def test_the_regressor_and_forest_models(self):
        X, y = load_dataset("iris")
        regressor = KavroTreeRegressor(max_depth=3).fit(X, y * 0.5)
        forest = KavroForestClassifier(5, max_depth=3, random_state=1).fit(X, y)
        for estimator, outputs, n_targets in ((regressor, [("variable", [None, 1])], 1),
                                              (forest, [("label", [None]),
                                                        ("probabilities", [None, 3])], 5)):
            model = kavro_tree.to_onnx(estimator)
            onnx.checker.check_model(model)
            self.assertEqual(dict((o.domain, o.version) for o in model.opset_import)["ai.onnx.ml"],
                             3)
            shapes = [(o.name, [d.dim_value or None for d in o.type.tensor_type.shape.dim])
                      for o in model.graph.output]
            self.assertEqual(shapes, outputs)
            (node,) = [node for node in model.graph.node if node.domain == "ai.onnx.ml"]
            self.assertEqual(node.op_type, "TreeEnsembleRegressor")
            attributes = dict((a.name, onnx.helper.get_attribute_value(a)) for a in node.attribute)
            self.assertEqual((attributes["n_targets"], attributes["aggregate_function"],
                              attributes["post_transform"]), (n_targets, b"SUM", b"NONE"))
            self.assertEqual(sorted(set(attributes["nodes_treeids"])), list(range(n_targets)))
            self.assertEqual(set(attributes["nodes_modes"]), set([b"BRANCH_LT", b"LEAF"]))
            self.assertEqual(set(attributes["nodes_missing_value_tracks_true"]), set([0]))

    def test_deep_tree_without_recursion(self):
        # Alternating labels: the best split always sets the first row apart,
        # a chain far deeper than Python's recursion limit.
        n = 3000
        X = np.arange(n, dtype=np.float64).reshape(-1, 1)
        estimator = KavroTreeClassifier().fit(X, np.arange(n) % 2)
        self.assertGreater(estimator.get_depth(), sys.getrecursionlimit())
        node = tree_node(kavro_tree.to_onnx(estimator))
        ids = [a for a in node.attribute if a.name == "nodes_nodeids"][0].ints
        self.assertEqual(list(ids), list(range(estimator.tree_.node_count)))

    def test_refusals(self):
        X, y = load_dataset("iris")
        raising = KavroTreeClassifier(missing_child="raise", **PRESET).fit(X, y)
        self.assertTrue(np.any((raising.tree_.children_left < 0)
                               & (raising.tree_.children_right >= 0)))
        cases = [
            (raising, ValueError, "missing_child='follow'"),
            (KavroTreeClassifier().fit(X, y.astype(np.float64)), ValueError,
             "integers or strings"),
            (KavroTreeClassifier().fit(X, y == 1), ValueError, "integers or strings"),
            (KavroTreeClassifier().fit(X, y.astype(np.uint64) + np.uint64(2 ** 63 - 1)),
             ValueError, "int64"),
            (KavroTreeClassifier().fit(X, np.array([b"\xff", b"a", b"b"])[y]), ValueError,
             "UTF-8"),
            (KavroTreeClassifier(), Exception, "not fitted"),
            (KavroForestClassifier(3).fit(X, y.astype(np.float64)), ValueError,
             "integers or strings"),
            (KavroTreeRegressor(), Exception, "not fitted"),
            (KavroForestClassifier(), Exception, "not fitted"),
        ]
        from sklearn.tree import DecisionTreeRegressor
        for other in (kavro_tree.Tree(KavroTreeClassifier().fit(X, y)),
                      DecisionTreeRegressor().fit(X, y)):
            cases.append((other, TypeError, "KavroTreeClassifier, KavroForestClassifier or "
                          "KavroTreeRegressor"))
        for estimator, error, message in cases:
            with self.assertRaises(error) as caught:
                kavro_tree.to_onnx(estimator)
            self.assertIn(message, str(caught.exception))
        # "raise" with no such split answers as "follow": exported as it is.
        kavro_tree.to_onnx(KavroTreeClassifier(missing_child="raise").fit(X, y))

    def test_label_kinds(self):
        X, y = load_dataset("iris")
        cases = [
            (y + np.int64(-2 ** 63), "classlabels_int64s", [-2 ** 63, 1 - 2 ** 63, 2 - 2 ** 63]),
            (np.array([b"a", b"b\xc3\xa9", b"c"])[y], "classlabels_strings",
             [b"a", b"b\xc3\xa9", b"c"]),
            (np.array(["x", "\u00e9", "z"], dtype=object)[y], "classlabels_strings",
             [b"x", b"z", b"\xc3\xa9"]),
        ]
        for labels, attribute, want in cases:
            node = tree_node(kavro_tree.to_onnx(KavroTreeClassifier(max_depth=2).fit(X, labels)))
            attributes = dict((a.name, onnx.helper.get_attribute_value(a)) for a in node.attribute)
            self.assertEqual(list(attributes[attribute]), want)


@unittest.skipIf(sys.version_info[0] != 2, "Python 2 only")
class Python2Test(unittest.TestCase):
    def test_says_it_needs_python_3(self):
        import kavro_tree
        with self.assertRaises(ImportError) as caught:
            kavro_tree.to_onnx
        self.assertIn("needs Python 3", str(caught.exception))


if __name__ == "__main__":
    if np is not None and runtime_missing() is not None:
        sys.stderr.write("test_onnx: the exported models are not run: %s\n" % runtime_missing())
    unittest.main()
