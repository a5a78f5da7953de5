project = "sample-app"
author = "The sample-app developers"

# The full release string shown in the page titles.
release = "1.2.7"

extensions = ["sphinx.ext.autodoc"]
html_theme = "alabaster"
