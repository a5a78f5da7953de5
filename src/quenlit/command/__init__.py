"""The `quenlit` command, the top layer: its arguments (`cli`), `quenlit check` (`check`), shell
completion (`completion`) and colour (`colour`). It hands a bump to `quenlit.transaction`.
"""
