"""The `quenlit` command, the top layer, which hands a bump to `quenlit.transaction`.

`cli` is the entry point and the dispatch; `arguments` the parsers and the checks of the words;
`streams` where the command writes; `show`, `check_report` and `bump_output` what each command
prints, `check` the check itself; `completion` and `colour` the shell's completion and stderr's
colours. Each command's modules are imported only when it runs.
"""
