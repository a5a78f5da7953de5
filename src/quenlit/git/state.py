"""What git's step of a bump has done so far, in plain values: the state that `quenlit.git.step`
and `quenlit.git.push` share and the record keeps, below both.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.git.children import Child
    from quenlit.git.hooks import HookSnapshot


class GitState:
    """What the git step has done so far, in plain values: enough to take it all back, here or
    after a kill.

    `head` is HEAD's commit before (None: unborn); `index` the user's index, `saved_index` its bytes
    and mode as `run` found them (None: not started); `private_index` the index the commit is built
    in, while it exists; `committing` is set before the commit command starts, `commit` once the bump
    made it, `tags` each tag's object by its name as the bump makes it; `pushed` set once the remote
    holds the release, from when nothing is undone; `hooks` what the hooks found and changed;
    `children` each process started that can change the repository or the remote, as
    `quenlit.git.children.Child` describes it.
    """

    def __init__(self, head: "str | None", index: str) -> None:
        self.head = head
        self.index = index
        self.saved_index: "tuple[bytes | None, int] | None" = None
        self.private_index: "str | None" = None
        self.committing = False
        self.commit: "str | None" = None
        self.tags: dict[str, str] = {}
        self.pushed = False
        self.hooks: "HookSnapshot | None" = None
        self.children: "list[Child]" = []
        # Kept on disk by `begin` for a later run after a kill; set when that run rebuilt the step.
        self.index_backup: "str | None" = None
        # The index written back goes here first, then takes git's lock as a second link: a lock left
        # by a kill is then known to be ours by its inode. Named in the record before it is made.
        self.index_writing: "str | None" = None
        self.resumed = False
        # Where git keeps HEAD and the refs, to read the bump's commit and tag without a process.
        self.head_file: "str | None" = None
        self.refs: "str | None" = None
