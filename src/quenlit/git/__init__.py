"""git, in layers from the bottom up: `settings` are the [tool.bumpversion] keys that say what a
release asks of git, and their checks; `runner` runs the executable and reads its output;
`children` are the processes that can change the repository or the remote; `state` is what the
step has done; `hooks`, `index`, `push` and `signing` each build on the runner; `step` commits, tags
and pushes, and undoes it; `checks` asks, before a file is written, all that the release needs, and
builds the step.

Nothing is imported here: a caller imports the module it needs, so that a path that only runs
git loads the runner alone.
"""
