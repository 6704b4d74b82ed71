"""Sphinx settings of the API reference (make docs): the docstrings of the installed zorv module
and the guides of the README, built with warnings as errors."""

import zorv

project = "zorv"
release = zorv.__version__
extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
# The README's own links point into the repository, outside the documentation tree.
suppress_warnings = ["myst.xref_missing"]
myst_heading_anchors = 3
autodoc_member_order = "groupwise"
autodoc_default_options = {"members": True, "undoc-members": True, "special-members": "__init__"}
html_theme = "alabaster"
