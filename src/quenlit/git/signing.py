"""Whether git can sign the release's tag: asked of the signing program before anything is written.

git signs with `user.signingkey`, else the committer's identity, in the format `gpg.format`
(openpgp, x509 or ssh); the check asks the same program for a secret key of that name.

One layer above the runner (`quenlit.git.runner`), the only part of git it imports; the step
(`quenlit.git.step`) uses it.
"""

import os
import subprocess

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.git.runner import Git

_PROGRAMS = {"openpgp": "gpg", "x509": "gpgsm"}


def check_signing(git: "Git", config: "dict[str, str]", committer: str, problems: "list[str]") -> None:
    form = config.get("gpg.format", "openpgp")
    key = config.get("user.signingkey")
    if form == "ssh":
        if not key and "gpg.ssh.defaultkeycommand" not in config:
            problems.append("sign_tags: gpg.format is ssh, and user.signingkey names no key; set it to your SSH key")
        elif key and not key.startswith(("key::", "ssh-")) and not os.path.exists(os.path.expanduser(key)):
            problems.append(f"sign_tags: the signing key {key} does not exist; set user.signingkey to your SSH key")
        return
    if form not in _PROGRAMS:
        problems.append(f"sign_tags: git cannot sign in the format {form!r} (gpg.format)")
        return
    program = config.get(f"gpg.{form}.program") or (config.get("gpg.program") if form == "openpgp" else None)
    program = program or _PROGRAMS[form]
    # Without a key set, git asks for the committer: its name and address, less the time.
    key = key or committer.strip().rsplit(" ", 2)[0]
    try:
        found = subprocess.run(
            [program, "--batch", "--list-secret-keys", "--", key],
            capture_output=True,
            cwd=git.cwd,
            env=git.env,
            stdin=subprocess.DEVNULL,
            timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        problems.append(
            f"sign_tags: cannot run {program}, which signs the tag: {getattr(error, 'strerror', None) or error}"
        )
        return
    if found.returncode:
        problems.append(
            f"sign_tags: {program} has no secret key for {key!r}; set user.signingkey to one of yours "
            f"({program} --list-secret-keys), or do not sign"
        )
