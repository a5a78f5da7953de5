"""Sending a release to the remote: the branch and its tags in one atomic push.

`--atomic` makes the remote take every ref or none, so a push it refuses leaves it as it was,
and the release can be undone here too. When the outcome is unknown (the push was stopped, or the
connection dropped after sending), the remote is asked what it holds before anything is decided.
The push runs in a session of its own: no terminal to prompt on, and a Ctrl-C meant for quenlit
does not stop it half-way. A later run after a kill waits for it before it asks the remote.

One layer above the runner (`quenlit.git.runner`), the only part of git it imports; the step
(`quenlit.git.step`) uses it.
"""

import os
import subprocess

from quenlit.errors import BumpError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from quenlit.git.children import Child
    from quenlit.git.runner import Git
    from quenlit.git.state import GitState

# How long each of git's commands may take: the ones that make the commit and the tag (with the
# repository's hooks and the signer they run), the push, and a question to the remote. Past it,
# the command is stopped, and the release undone.
COMMIT_TIMEOUT = 600.0
PUSH_TIMEOUT = 300.0
ASK_TIMEOUT = 60.0


def plan_push(
    config: "dict[str, str]",
    remote: "str | None",
    branch: "str | None",
    tag_names: "tuple[str, ...]",
    problems: "list[str]",
) -> "list[str] | None":
    """The push's git arguments: the branch to its upstream branch (else its own name) and the tags,
    to `remote`, else the branch's upstream remote, else origin."""
    if branch is None:
        problems.append("push: HEAD is detached, so there is no branch to push; check out the release branch first")
        return None
    upstream_remote = config.get(f"branch.{branch}.remote")
    name = remote or (upstream_remote if upstream_remote not in (None, ".") else "origin")
    remotes = sorted(
        key[len("remote.") : -len(".url")] for key in config if key.startswith("remote.") and key.endswith(".url")
    )
    if name not in remotes:
        known = f"the remotes are {', '.join(remotes)}" if remotes else "it has none (git remote add NAME URL)"
        problems.append(f"push: this repository has no remote {name!r}; {known}; set remote under [tool.bumpversion]")
        return None
    merge = config.get(f"branch.{branch}.merge")
    target = merge if upstream_remote == name and merge else f"refs/heads/{branch}"
    tags = [f"refs/tags/{tag_name}" for tag_name in tag_names]
    return ["push", "--atomic", "--porcelain", name, f"refs/heads/{branch}:{target}", *tags]


def push(
    git: "Git",
    args: "tuple[str, ...]",
    state: "GitState",
    started: "Callable[[Child], object]",
) -> None:
    """Push; mark `state` pushed once the remote holds the release, else raise `BumpError` with its
    answer. `started` is given the push's process as it starts."""
    env = {**git.env, "GIT_TERMINAL_PROMPT": "0"}
    remote, _, tags = _destination(args)
    try:
        outcome = _run(("git", *args), git.cwd, env, PUSH_TIMEOUT, started)
    except OSError as error:
        raise BumpError(f"git push: cannot run git: {error.strerror or error}") from None
    if outcome is not None and outcome.returncode == 0:
        state.pushed = True
        _pushed(args)
        return
    answer = _answer(outcome)
    if outcome is not None and any(line.startswith("!\t") for line in os.fsdecode(outcome.stdout).splitlines()):
        # --atomic: the remote took no ref.
        raise BumpError(f"git push to {remote} was refused: {answer[0]}", *answer[1:])
    reached = remote_holds(git, args)
    if reached is True:
        state.pushed = True
        _pushed(args)
        return
    if reached is False:
        none = "neither ref" if len(tags) < 2 else "none of the refs"
        raise BumpError(f"git push to {remote} failed: {answer[0]}", *answer[1:], f"the remote holds {none}")
    raise BumpError(
        f"git push to {remote} failed: {answer[0]}",
        *answer[1:],
        f"whether the remote took the release could not be told; check it with git ls-remote {remote}, and fetch "
        "anything it holds",
    )


def _pushed(args: "tuple[str, ...]") -> None:
    from quenlit.progress import log

    remote, target, tags = _destination(args)
    branch = target.removeprefix("refs/heads/")
    sent = [tag.removeprefix("refs/tags/") for tag in tags] if len(tags) < 2 else [f"{len(tags)} tags"]
    log.info("Pushed %s to %s", " and ".join([branch, *sent]), remote)


def remote_holds(git: "Git", args: "tuple[str, ...] | list[str]") -> "bool | None":
    """Whether the remote holds this repository's HEAD and tags under the refs the push sends them to:
    True for all, False for none, None when it cannot be told (or holds only some)."""
    env = {**git.env, "GIT_TERMINAL_PROMPT": "0"}
    remote, target, tags = _destination(args)
    refs = [target, *tags]
    local = git.value("rev-parse", "HEAD", *tags)
    on_remote = _remote_refs(git, env, remote, refs)
    if on_remote is None or local is None:
        return None
    wanted = dict(zip(refs, local.split("\n"), strict=False))
    if all(on_remote.get(ref) == name for ref, name in wanted.items()):
        return True
    if not any(on_remote.get(ref) == name for ref, name in wanted.items()):
        return False
    return None


def _destination(args: "tuple[str, ...] | list[str]") -> "tuple[str, str, list[str]]":
    """The remote of a push `plan_push` made, the ref there that takes the branch, and the tags' refs."""
    _push, _atomic, _porcelain, remote, branch, *tags = args
    return remote, branch.split(":", 1)[1], tags


def _run(
    argv: "tuple[str, ...]",
    cwd: str,
    env: "dict[str, str]",
    timeout: float,
    started: "Callable[[Child], object] | None" = None,
) -> "subprocess.CompletedProcess[bytes] | None":
    """Run git in a session of its own, to its end whatever signal quenlit gets; None when it had to be stopped."""
    import time

    from quenlit import progress
    from quenlit.git import children

    start = time.monotonic()
    result = children.run(argv, kind="push", cwd=cwd, env=env, timeout=timeout, started=started, session=True)
    if result is not None:
        progress.ran_git(argv, start)
    return result


def _answer(outcome: "subprocess.CompletedProcess[bytes] | None") -> "list[str]":
    """What the remote (or git) said: each refused ref with its reason, then the remote's own lines."""
    if outcome is None:
        return [f"no answer within {PUSH_TIMEOUT:g} s, so the push was stopped"]
    refused = []
    for line in os.fsdecode(outcome.stdout).splitlines():
        flag, _, rest = line.partition("\t")
        if flag == "!":
            refspec, _, summary = rest.partition("\t")
            refused.append(f"{refspec.rpartition(':')[2]} {summary}")
    lines = [line.strip() for line in outcome.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    said = [line for line in lines if line.startswith("remote:") and line != "remote:"]
    errors = [line.split(":", 1)[1].strip() for line in lines if line.startswith(("fatal:", "error:"))]
    return [", ".join(refused)] + said if refused else (errors or [f"exit status {outcome.returncode}"]) + said


def _remote_refs(git: "Git", env: "dict[str, str]", remote: str, refs: "list[str]") -> "dict[str, str] | None":
    """What the remote holds for `refs`, or None when it cannot be asked."""
    try:
        answer = _run(("git", "ls-remote", remote, *refs), git.cwd, env, ASK_TIMEOUT)
    except OSError:
        return None
    if answer is None or answer.returncode:
        return None
    names = {}
    for line in os.fsdecode(answer.stdout).splitlines():
        name, _, ref = line.partition("\t")
        names[ref] = name
    return names
