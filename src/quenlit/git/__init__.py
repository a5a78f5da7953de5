"""git, in layers from the bottom up: `runner` runs the executable and reads its output; `hooks`,
`index`, `push` and `signing` each build on the runner alone; `step` commits, tags and pushes, and
undoes it; `checks` asks, before a file is written, all that the release needs, and builds the step.

Nothing is imported here: a caller imports the module it needs, so that a path that only runs
git loads the runner alone.
"""
