"""The bump's transaction: plan a bump whole, then commit it whole or not at all, whatever kills it.

The layer above the project's files (`quenlit.project`) and git (`quenlit.git`), below the command.
From the bottom up: `signals`, `folders` (the folders held and locked), `diff`, `record` (the
journal on disk), `plan` (every file read and the class's bump run against stand-ins), `recovery`
(the one way back, driven by the record), `commit`, then the planning sequence and the whole bump of
one project (`project_bump`) and of several members of a workspace (`workspace_bump`).

A bump (`project_bump.bump`) goes through these states, each named in the code where it begins.
What a kill (SIGKILL, a power cut) leaves in each, and what the next bump of the project, holding
the same locks, does with it:

- waiting: locking the project folder and the real folder of its pyproject.toml (`folders`);
  once planned, but for a dry run, every folder a changed file lies in too. Where a lock taken
  only then finds a changed file other than the plan read it, the plan is made again under the
  locks; where it finds the folder another, the bump is refused. Nothing is written; a kill
  leaves nothing.
- recovering: a record of an interrupted bump lies beside pyproject.toml (`record`, which
  states its format). One beside the pyproject.toml of a folder above, up to the repository's
  top, comes first: a workspace's release (`workspace_bump`) may have written the
  project's files, and it is gone back through as a bump of that top project would, the same way.
  A record is acted on only if this user's bump of this project wrote it: owned by
  the effective user, mode 0600, one link, whole, not tracked by git, of this pyproject.toml, and
  naming folders inside the project, its repository or its uv.lock's folder (anywhere only with
  `allow_outside`), each reached without a symbolic link. Anything else is refused, with the
  record and every file kept as they are. A trusted record is gone back through (see rolled
  back); a kill here leaves a record that the next run acts on the same way, since each step
  checks the state it finds and can be done again.
- planned: every listed file read once through its folder, which stays open only if it is written
  in, and reached without a symbolic link; the class's own `bump_version`
  run against stand-ins that stage instead of writing (`plan`); every problem of the
  configuration, the files, the templates and git found and reported together. Nothing is
  written, apart from temporary files of a killed run being removed. A dry run ends here.
- writing: each changed file written to a temporary file beside it, then all synced. A kill leaves
  temporary files, which the next bump removes by their name; so does a failure here.
- recorded: the record written to a temporary name, synced and renamed into place; then each
  original, still in the state the plan read, hard-linked to its backup (or copied where there
  are no hard links), and the folders synced. From here on, every failure goes back through the
  record, in this process as after a kill.
- replacing: just before each rename, the original must be the file the plan read, in the same
  state (device, inode, size, modification and change times, against a status taken after the
  backup link, which changes the change time); then the temporary file is renamed over it. A
  kill leaves some files new and some old, each whole.
- git: the record says the git step began, and how to take it back; then the project's hooks run,
  and git commits, tags and pushes (`quenlit.git`), adding to the record what it learns. A bump of
  a version read from git tags (`quenlit.project.vcs`) that changes no file only tags: its record
  names no file, and it comes here straight from planned, through the same record and locks.
- committed: the record says git's step is done (or there was none); the backups are removed,
  then the record. A kill leaves a record of a bump that wholly happened, and recovery finishes it.
- rolled back (or finished): the one way back, driven by the record. After a kill, a bump that
  replaced every file and ended its git step (or whose push reached the remote) is finished:
  its backups and git's leftovers go. Otherwise, and for every failure in this process but a
  pushed release, git's step is taken back, each file that is still exactly the new one the
  bump wrote gets its backup renamed back (while the backup is still the old file), and the
  other backups and the temporary files go. In this process, a replaced file that the bump's
  own hooks changed is first noted as the bump's in the record, and so taken back with the rest.
  What else changed since the bump touched it (a file edited or replaced, a backup removed or
  edited) is left as it is and named with where its old bytes are. The folders are synced, and
  the record removed; it stays only where a step failed and can be tried again, which the next
  bump then does.

SIGINT, SIGTERM and SIGHUP are deferred while the commit or a recovery runs (`signals`),
and end it at the next step boundary, by a rollback.
"""
