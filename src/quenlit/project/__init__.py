"""What a project's files declare, read and checked before anything is written: the layer between
git (`quenlit.git`) and the bump's transaction (`quenlit.transaction`).

`pyproject` finds a project's pyproject.toml and reads its version; `sources` and `vcs` say where
the version is kept (a table, or git's tags); `configuration` checks the [tool.bumpversion] table,
whose file entries are `entries` (with `expressions` and `globs`); `table_version` is the table's own
copy of the version; `uv_lock` keeps uv.lock in step; `workspace` and `pins` are the projects of one
repository released together and the pins they hold on each other.
"""
