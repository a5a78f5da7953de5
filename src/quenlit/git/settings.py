"""What a release asks of git, and every [tool.bumpversion] key that says it: the commit and the tag,
their templates, push, signing, the commit's sign-off and hooks, and the keys of git's work that
quenlit refuses.

Of the git layer: the configuration (`quenlit.project.configuration`) hands it the table and is
given the request. Only the keys' shapes are checked here, with the rest of the configuration and
before git is asked anything; what git must agree to (the remote, the key) is checked by
`quenlit.git.checks.prepare`.
"""

from quenlit.errors import BumpError, quote

DEFAULT_TAG_NAME = "v{new_version}"
DEFAULT_MESSAGE = "Bump version: {current_version} → {new_version}"
DEFAULT_HOOK_TIMEOUT = 600.0

# Where a run releases several projects of one repository at once, and their top table sets no other.
WORKSPACE_TAG_NAME = "{name}-v{new_version}"
WORKSPACE_MESSAGE = "Bump versions: {summary}\n\n{releases}"

GIT_KEYS = (
    "commit",
    "tag",
    "tag_name",
    "message",
    "push",
    "remote",
    "sign_tags",
    "commit_args",
    "before_commit",
    "hook_timeout",
)

# Keys that ask of git what quenlit does not do, with what it does instead: refused, since a bump that
# left them unheeded would be a different release from the one asked for.
REFUSED_GIT_KEYS = {
    "allow_dirty": "quenlit bumps with uncommitted changes only when --allow-dirty is given; remove it",
    "tag_message": "the tag carries the commit's message (message); remove it",
    "moveable_tags": "quenlit makes one tag, tag_name, and moves none; remove it",
    "pre_commit_hooks": 'use before_commit, a list of commands each a list of arguments, such as [["uv", "lock"]]',
    "post_commit_hooks": "quenlit runs no command after the commit; remove it",
}
# Values of those keys that ask for what quenlit does anyway, which are let be (tag_message: the message).
_WHAT_QUENLIT_DOES: "dict[str, object]" = {
    "allow_dirty": False,
    "moveable_tags": [],
    "pre_commit_hooks": [],
    "post_commit_hooks": [],
}

# What commit_args may hold: each makes the commit carry a Signed-off-by trailer.
SIGNOFF_ARGUMENTS = ("-s", "--signoff")

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping


class Release:
    """One project of a run that releases several: its name and its versions, before and after."""

    __slots__ = ("name", "current_version", "new_version")

    def __init__(self, name: str, current_version: str, new_version: str) -> None:
        self.name = name
        self.current_version = current_version
        self.new_version = new_version

    def line(self) -> str:
        """Its line in the commit message's list: `core 1.2.3 → 1.3.0`."""
        return f"{self.name} {self.current_version} → {self.new_version}"


class GitRequest:
    """What git should do after a bump; the templates take `current_version` and `new_version` (see
    `quenlit.git.checks.prepare` for a release of several projects at once)."""

    __slots__ = (
        "commit",
        "tag",
        "tag_name",
        "message",
        "allow_dirty",
        "push",
        "remote",
        "sign",
        "signoff",
        "hooks",
        "hook_timeout",
        "tag_only",
    )

    def __init__(
        self,
        commit: bool = False,
        tag: bool = False,
        tag_name: str = DEFAULT_TAG_NAME,
        message: str = DEFAULT_MESSAGE,
        allow_dirty: bool = False,
        push: bool = False,
        remote: "str | None" = None,
        sign: bool = False,
        signoff: bool = False,
        hooks: "tuple[tuple[str, ...], ...]" = (),
        hook_timeout: float = DEFAULT_HOOK_TIMEOUT,
        tag_only: bool = False,
    ) -> None:
        self.commit = commit
        self.tag = tag
        self.tag_name = tag_name
        self.message = message
        self.allow_dirty = allow_dirty
        self.push = push
        self.remote = remote
        self.sign = sign
        self.signoff = signoff
        self.hooks = hooks
        self.hook_timeout = hook_timeout
        # For a bump that changes no file, its version read from the tags: the tag goes on HEAD as it is.
        self.tag_only = tag_only

    def wanted(self) -> bool:
        """Whether git has anything to do (or to refuse)."""
        return bool(self.commit or self.tag or self.push or self.sign or self.hooks)


def refusal(key: str, bumpversion: "Mapping[str, object]") -> "str | None":
    """Why the table's `key`, one of REFUSED_GIT_KEYS, is refused; None where its value asks for what
    quenlit does anyway."""
    value = bumpversion[key]
    if key == "tag_message":
        asks_what_quenlit_does = value == bumpversion.get("message", DEFAULT_MESSAGE)
    else:
        default = _WHAT_QUENLIT_DOES[key]
        asks_what_quenlit_does = isinstance(value, type(default)) and value == default  # 0 is not false
    return None if asks_what_quenlit_does else REFUSED_GIT_KEYS[key]


def table_tag_name(bumpversion: "Mapping[str, object]", config_label: str) -> str:
    """The tag_name the table sets, else the default; raises BumpError where it is no string."""
    tag_name = bumpversion.get("tag_name", DEFAULT_TAG_NAME)
    if not isinstance(tag_name, str):
        raise BumpError(f"{config_label}: [tool.bumpversion] tag_name must be a string")
    return tag_name


def check_git_keys(bumpversion: "Mapping[str, object]", config_label: str, problems: "list[str]") -> GitRequest:
    """What the table's git keys ask of git; each fault appended to `problems`."""
    request = GitRequest()
    where = f"{config_label}: [tool.bumpversion]"

    def switch(key: str, field: str) -> None:
        value = bumpversion.get(key, False)
        if not isinstance(value, bool):
            problems.append(f"{where} {key} must be true or false")
        setattr(request, field, value is True)

    switch("commit", "commit")
    switch("tag", "tag")
    for key in ("tag_name", "message"):
        value = bumpversion.get(key)
        if isinstance(value, str):
            setattr(request, key, value)
        elif value is not None:
            problems.append(f"{where} {key} must be a string")
    switch("push", "push")
    switch("sign_tags", "sign")
    commit_args = bumpversion.get("commit_args")
    if isinstance(commit_args, str) and all(argument in SIGNOFF_ARGUMENTS for argument in commit_args.split()):
        request.signoff = bool(commit_args.split())
    elif commit_args is not None:
        problems.append(
            f'{where} commit_args {quote(commit_args)}: quenlit accepts only "-s" or "--signoff" there '
            '(a Signed-off-by trailer on the commit), or ""'
        )
    remote = bumpversion.get("remote")
    if isinstance(remote, str) and remote and not remote.startswith("-"):
        request.remote = remote
    elif remote is not None:
        problems.append(f'{where} remote must be the name of a git remote, such as "origin"')
    hooks = bumpversion.get("before_commit")
    if hooks is not None:
        if isinstance(hooks, list) and all(_is_argument_list(hook) for hook in hooks):
            if any("\0" in argument for hook in hooks for argument in hook):
                problems.append(f"{where} before_commit: an argument holds a NUL byte, which no command can be given")
            else:
                request.hooks = tuple(tuple(str(argument) for argument in hook) for hook in hooks)
        else:
            problems.append(
                f"{where} before_commit must be a list of commands, each a non-empty list of strings, "
                'such as [["uv", "lock"]]'
            )
    timeout = bumpversion.get("hook_timeout")
    if timeout is not None:
        if isinstance(timeout, (int, float)) and not isinstance(timeout, bool) and 0 < timeout < float("inf"):
            request.hook_timeout = float(timeout)
        else:
            problems.append(f"{where} hook_timeout must be a number of seconds greater than 0")
    return request


def _is_argument_list(hook: object) -> bool:
    return (
        isinstance(hook, list) and bool(hook) and all(isinstance(argument, str) for argument in hook) and bool(hook[0])
    )
