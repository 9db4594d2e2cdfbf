"""What the kavro_decision_tree docs need beyond Sphinx's own directives.

``.. autodoc-if-present:: kavro_tree.NAME`` documents ``kavro_tree.NAME``
with autodoc (a class as ``autoclass``, anything else as ``autofunction``)
when the package has that name, and says nothing when it has not: the API
page lists parts of the package that a build may or may not hold yet
without a warning for the missing ones.
"""
import importlib
import inspect

from docutils.parsers.rst import Directive
from docutils.statemachine import StringList


class AutodocIfPresent(Directive):
    required_arguments = 1
    has_content = False

    def run(self):
        module_name, _, name = self.arguments[0].rpartition(".")
        try:
            value = getattr(importlib.import_module(module_name), name)
        except (ImportError, AttributeError):
            return []
        kind = "autoclass" if inspect.isclass(value) else "autofunction"
        lines = [".. %s:: %s" % (kind, self.arguments[0])]
        if kind == "autoclass":
            lines.append("   :members:")
        source, line = self.state_machine.get_source_and_line(self.lineno)
        self.state_machine.insert_input(StringList(lines, source), source)
        return []


def setup(app):
    app.add_directive("autodoc-if-present", AutodocIfPresent)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
