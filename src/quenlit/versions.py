"""Which version a bump goes to, for every PEP 440 public version, and the downgrade guard.

Beside the class's contract (`quenlit.utils`), below the project's files and the transaction.

Where the current version and the bump type fit the class's rules (MAJOR.MINOR.PATCH with an
optional a, b or rc pre-release; major, minor, patch, alpha, beta, rc), the class computes the new
version, and nothing else is loaded. The rest is done here, on the parts packaging reads, by the
same rules stretched to what the class does not know:

- major, minor and patch raise their release number, set the ones after it to 0 and keep the number
  of release parts (0.30 minor is 0.31, 4.3.0.99 patch is 4.3.1.0), adding parts only where the
  number they raise is missing (0.30 patch is 0.30.1); every pre, post and dev part is dropped.
- alpha, beta and rc never raise a release number: the same tag goes up by one, another restarts
  at 1. The post and dev parts are dropped, but a development release of the pre-release itself
  is finished instead (1.15.0rc1.dev2 rc is 1.15.0rc1).
- release finishes what the version leads to: a pre-release its release (1.15.0rc1.dev2 is 1.15.0),
  a development release of a post-release that post-release (1.2.3.post1.dev1 is 1.2.3.post1).
- dev and post add their part, numbered 1, or raise it. post drops a dev part, but a development
  release of a post-release is finished instead (1.2.3.post1.dev1 post is 1.2.3.post1).
- calendar: see `_calendar_release`.

The epoch is kept throughout. A local label (+abc) is refused: it is not for releases.
"""

import sys

from quenlit.errors import BumpError, quote, shorten
from quenlit.utils import parse_prerelease
from quenlit.words import PRERELEASE_TAGS, RELEASE_TYPES

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from collections.abc import Mapping

    from quenlit.words import BumpType, SecondType

EXAMPLES = "such as 1.2.3, 1.2.3rc1, 1.2.3.post1, 1.15.0.dev0, 2024.11 or 1!2.0"
CALENDAR_SHAPES = "YYYY.MM, YYYY.MM.DD.N (four parts or more), YYYYMMDD or YY.M, such as 2024.11.0 or 20241115.0"


class Inapplicable(BumpError):
    """The bump type does not apply to this version: `release` of a final one, `calendar` of one with no date."""


class _Parts:
    """A public version as packaging reads it: what a bump works on."""

    __slots__ = ("epoch", "release", "pre", "post", "dev")

    def __init__(
        self,
        epoch: int,
        release: "tuple[int, ...]",
        pre: "tuple[str, int] | None" = None,
        post: "int | None" = None,
        dev: "int | None" = None,
    ) -> None:
        self.epoch = epoch
        self.release = release
        self.pre = pre
        self.post = post
        self.dev = dev

    def __str__(self) -> str:
        text = f"{self.epoch}!" if self.epoch else ""
        text += ".".join(map(str, self.release))
        if self.pre is not None:
            text += f"{self.pre[0]}{self.pre[1]}"
        if self.post is not None:
            text += f".post{self.post}"
        if self.dev is not None:
            text += f".dev{self.dev}"
        return text


def normalise(version: str) -> str:
    """The form a bump writes: 'V1.2.3-RC.1' is '1.2.3rc1', '1.2.3-1' is '1.2.3.post1'.

    Raises ValueError, in one line, for what is no PEP 440 version and for a local label.
    """
    try:
        parts = parse_prerelease(version)
    except ValueError:
        return str(_read(version))
    if not parts["has_prerelease"]:
        return _release_segment(parts)
    return f"{_release_segment(parts)}{parts['prerelease_type']}{parts['prerelease_version']}"


def _release_segment(parts: "Mapping[str, object]") -> str:
    return f"{parts['major']}.{parts['minor']}.{parts['patch']}"


def _read(version: object) -> _Parts:
    if not isinstance(version, str):
        raise ValueError(f"Invalid version: {quote(version)} is of type {type(version).__name__}, not str")
    # PEP 440 spells versions in ASCII, while some releases of packaging match its words with
    # Unicode case folding.
    if not version.strip().isascii():
        raise _not_a_version(version)
    from packaging.version import InvalidVersion, Version

    try:
        parsed = Version(version)
    except InvalidVersion:
        raise _not_a_version(version) from None
    except ValueError:
        digits = sys.get_int_max_str_digits()
        raise ValueError(f"Invalid version: {quote(version)} has a number of more than {digits} digits") from None
    if parsed.local is not None:
        raise ValueError(
            f"Invalid version: {quote(version)} has a local version label (+{shorten(parsed.local)}), which is not for releases"
        )
    return _Parts(parsed.epoch, parsed.release, parsed.pre, parsed.post, parsed.dev)


def _not_a_version(version: str) -> ValueError:
    return ValueError(f"Invalid version: {quote(version)} is not a PEP 440 version, {EXAMPLES}")


def next_version(
    current_version: str,
    bump_type: "BumpType",
    second_type: "SecondType | None" = None,
    *,
    today: "datetime.date | None" = None,
) -> str:
    """The version `bump_type` (then `second_type`, as in 'minor rc') gives after `current_version`;
    `today` is the date a calendar bump writes (default: today's, in UTC).

    Raises ValueError for a current version we cannot read and Inapplicable for a bump that does
    not apply to it.
    """
    new_version = _next(current_version, bump_type, today)
    return new_version if second_type is None else _next(new_version, second_type, today)


def _next(version: str, bump_type: "BumpType", today: "datetime.date | None") -> str:
    if bump_type in RELEASE_TYPES or bump_type in PRERELEASE_TAGS:
        from quenlit.version_managment import VersionManager  # what `show` with no type need not load

        try:
            return VersionManager.resolve_new_version(version, bump_type)
        except ValueError:
            pass  # not a version of the class's: done below
    elif bump_type == "release":
        try:
            parts = parse_prerelease(version)
        except ValueError:
            pass
        else:
            if not parts["has_prerelease"]:
                raise _final_already(version)
            return _release_segment(parts)
    return str(_bump(_read(version), version, bump_type, today))


def _bump(parts: _Parts, version: str, bump_type: "BumpType", today: "datetime.date | None") -> _Parts:
    epoch, release, pre, post, dev = parts.epoch, parts.release, parts.pre, parts.post, parts.dev
    if bump_type in RELEASE_TYPES:
        index = RELEASE_TYPES.index(bump_type)
        raised = [*release, *[0] * (index + 1 - len(release))]
        raised[index:] = [raised[index] + 1, *[0] * (len(raised) - index - 1)]
        return _Parts(epoch, tuple(raised))
    if bump_type in PRERELEASE_TAGS:
        tag = PRERELEASE_TAGS[bump_type]
        if pre is None or pre[0] != tag:
            number = 1
        elif dev is not None and post is None:
            number = pre[1]  # finishes the pre-release this development release leads to
        else:
            number = pre[1] + 1
        return _Parts(epoch, release, (tag, number))
    if bump_type == "release":
        if pre is not None:
            return _Parts(epoch, release)
        if dev is None:
            raise _final_already(version)
        return _Parts(epoch, release, pre, post)
    if bump_type == "dev":
        return _Parts(epoch, release, pre, post, 1 if dev is None else dev + 1)
    if bump_type == "post":
        # A development release of a post-release is finished; else the post-release number goes up.
        return _Parts(epoch, release, pre, 1 if post is None else post + (dev is None))
    if bump_type == "calendar":
        return _Parts(epoch, _calendar_release(release, version, today))
    raise ValueError(f"Invalid version type: {bump_type}")


def _final_already(version: str) -> Inapplicable:
    return Inapplicable(
        f"{shorten(version)} is a final release already; 'release' finishes a pre-release or a development "
        "release, such as 1.2.3rc1 or 1.2.3.dev1"
    )


def _calendar_release(release: "tuple[int, ...]", version: str, today: "datetime.date | None") -> "tuple[int, ...]":
    """The release parts with their leading date set to `today` in the shape they have, and the
    counter after it reset to 0, or raised where the date is the same (one, 1, added where there
    is none).

    The shapes: YYYYMMDD (one part of eight digits that is a date), YYYY.MM (a year 1970 to 2999,
    then a month), YYYY.MM.DD only with four parts or more (the first three a date), and YY.M (a
    year 10 to 99, then a month). So a third part after YYYY.MM is the counter, not a day: in
    November 2024, 2024.11.15 gives 2024.11.16.
    """
    import datetime

    shape = _date_shape(release)
    if shape is None:
        raise Inapplicable(f"{quote(version)} does not begin with a date; 'calendar' reads {CALENDAR_SHAPES}")
    if today is None:
        today = datetime.datetime.now(datetime.UTC).date()
    date = {
        "YYYYMMDD": (today.year * 10000 + today.month * 100 + today.day,),
        "YYYY.MM.DD": (today.year, today.month, today.day),
        "YYYY.MM": (today.year, today.month),
        "YY.M": (today.year % 100, today.month),
    }[shape]
    after = release[len(date) :]
    counter: "tuple[int, ...]"
    if date == release[: len(date)]:
        counter = (after[0] + 1,) if after else (1,)
    else:
        counter = (0,) if after else ()
    # Parts after the counter start again, as those after a raised release number do.
    return (*date, *counter, *[0] * (len(after) - 1))


def _date_shape(release: "tuple[int, ...]") -> "str | None":
    import datetime

    def is_date(year: int, month: int, day: int) -> bool:
        try:
            datetime.date(year, month, day)
        except (ValueError, OverflowError):  # a day past the C long, too
            return False
        return True

    first = release[0]
    if 10_000_000 <= first <= 99_999_999:
        return "YYYYMMDD" if is_date(first // 10000, first // 100 % 100, first % 100) else None
    if len(release) < 2 or not 1 <= release[1] <= 12:
        return None
    if 1970 <= first <= 2999:
        return "YYYY.MM.DD" if len(release) >= 4 and is_date(*release[:3]) else "YYYY.MM"
    return "YY.M" if 10 <= first <= 99 else None


def resolve(
    config_label: str,
    current_version: str,
    bump_type: "BumpType",
    second_type: "SecondType | None" = None,
    *,
    today: "datetime.date | None" = None,
) -> str:
    """`next_version` of the version the configuration holds, any problem one BumpError naming it by
    `config_label` (Inapplicable where the bump does not apply to the version)."""
    try:
        return next_version(current_version, bump_type, second_type, today=today)
    except Inapplicable as error:
        raise Inapplicable(f"{config_label}: {error}") from None
    except ValueError as error:
        raise BumpError(f"{config_label}: {error}") from None


def bump_result(
    config_label: str,
    current_version: str,
    bump_type: "BumpType",
    second_type: "SecondType | None" = None,
    *,
    today: "datetime.date | None" = None,
) -> str:
    """What the bump gives, as `resolve`, where the bump takes it: a version that sorts after the
    current one; else Inapplicable, with the bump's own line."""
    new_version = resolve(config_label, current_version, bump_type, second_type, today=today)
    try:
        check_upgrade(config_label, current_version, new_version)
    except BumpError as error:
        raise Inapplicable(*error.problems) from None
    return new_version


def _simple_order(version: str) -> "tuple[int, int, int, int, str, int] | None":
    """Where `version` is one the class reads (MAJOR.MINOR.PATCH, with a, b or rc), its place in
    PEP 440's order, found without loading packaging; else None."""
    try:
        parts = parse_prerelease(version)
    except ValueError:
        return None
    tag, number = parts["prerelease_type"], parts["prerelease_version"]
    # A final release sorts after its pre-releases, and a, b and rc sort as their letters do.
    return (
        int(parts["major"] or 0),
        int(parts["minor"] or 0),
        int(parts["patch"] or 0),
        0 if tag else 1,
        str(tag or ""),
        int(number or 0),
    )


def check_upgrade(config_label: str, current_version: str, new_version: str) -> None:
    """Refuse a new version that does not sort after the current one, with the bump that was likely meant."""
    simple = _simple_order(current_version), _simple_order(new_version)
    if simple[0] is not None and simple[1] is not None and simple[1] > simple[0]:
        return
    from packaging.version import InvalidVersion, Version

    try:
        current = Version(current_version)
    except (InvalidVersion, ValueError):
        # Read only to compare: a given new version needs no readable current one, but the guard does.
        raise BumpError(
            f"{config_label}: the current version {quote(current_version)} cannot be compared; --allow-downgrade skips the comparison"
        ) from None
    new = Version(new_version)
    if new > current:
        return
    problem = f"{new_version} is not greater than the current version {current_version}"
    # A pre-release or development release of the release just made: what was meant is one of the
    # next release.
    if new.is_prerelease and not current.is_prerelease:
        word: "SecondType"
        if new.pre is None:
            word, kind = "dev", "a development release"
        else:
            word = next(word for word, tag in PRERELEASE_TAGS.items() if tag == new.pre[0])
            kind = "a pre-release"
        try:
            examples = ", ".join(
                f"'quenlit {release} {word}' gives {next_version(current_version, release, word)}"
                for release in RELEASE_TYPES
            )
        except ValueError:
            pass  # no bump reads the current version (it has a local label): none to offer
        else:
            problem += f"; for {kind} of the next release, combine the bumps: {examples}"
    raise BumpError(f"{problem}; --allow-downgrade takes it as it is")
