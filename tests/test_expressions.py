"""Regular-expression entries on their own: what the search finds and what the replace writes."""

import signal

import pytest

from quenlit.project import expressions
from quenlit.project.expressions import Expression, Overran

VERSIONS = {"current_version": "1.2.7", "new_version": "1.3.0"}


@pytest.mark.parametrize(
    ("search", "replace", "text", "expected", "count"),
    [
        pytest.param(
            r'^(version|appVersion): "?{current_version}"?$',
            r'\1: "{new_version}"',
            'version: 1.2.7\nappVersion: "1.2.7"\n  - version: 1.2.7\n',
            'version: "1.3.0"\nappVersion: "1.3.0"\n  - version: 1.2.7\n',
            2,
            id="anchors-at-line-ends",
        ),
        pytest.param(
            r"(?P<key>release) = {current_version}",
            r"\g<key> = {new_version}",
            "release = 1.2.7\n",
            "release = 1.3.0\n",
            1,
            id="named-group",
        ),
        # The version's dots are escaped: 1x2y7 is not the version.
        pytest.param("{current_version}", "{new_version}", "1x2y7 1.2.7", "1x2y7 1.3.0", 1, id="literal-dot"),
        # Formatted first, then a group reference: group 1 and then the version, never group 11.
        pytest.param(r"(v){current_version}", r"\1{new_version}", "v1.2.7", "v1.3.0", 1, id="group-then-version"),
        pytest.param(r"(v)(x)?{current_version}", r"\g<1>{new_version}\2", "v1.2.7", "v1.3.0", 1, id="empty-group"),
        pytest.param(
            r"\d{{3}}-{current_version}", "{new_version}", "123-1.2.7 12-1.2.7", "1.3.0 12-1.2.7", 1, id="braces"
        ),
        pytest.param(r"x{{", "{{y}}", "ax{b", "a{y}b", 1, id="literal-braces-in-replace"),
        pytest.param(r"{current_version}$", "{new_version}", "1.2.7\r\n", "1.2.7\r\n", 0, id="dollar-before-cr"),
        pytest.param(r"{current_version}\r?$", "{new_version}", "1.2.7\r\n", "1.3.0\n", 1, id="dollar-after-cr"),
        pytest.param(
            r"from {current_version} to",
            r"{current_version} → {new_version}",
            "from 1.2.7 to",
            "1.2.7 → 1.3.0",
            1,
            id="both-versions",
        ),
        pytest.param(r"{current_version}", r"{new_version}", "1.2.6", "1.2.6", 0, id="no-match"),
    ],
)
def test_search_and_replace(search: str, replace: str, text: str, expected: str, count: int):
    assert Expression(search, replace, VERSIONS).apply(text) == (expected, count)


@pytest.mark.parametrize(
    ("search", "replace", "message"),
    [
        ("(unclosed", "x", "the expression '(unclosed' does not compile: missing ), unterminated subpattern"),
        ("(a)", r"\2", r"the replace '\2' is not a valid template: invalid group reference 2"),
        ("(a)", r"\g<name>", r"the replace '\g<name>' is not a valid template: unknown group name 'name'"),
        ("a", "x\\", "is not a valid template: bad escape (end of pattern)"),
        (r"\d*", "x", "matches an empty text"),
    ],
)
def test_a_bad_expression_or_template_says_what_is_wrong(search: str, replace: str, message: str):
    with pytest.raises(ValueError) as caught:
        Expression(search, replace, VERSIONS)

    assert message in str(caught.value)


def test_a_match_past_the_bound_is_stopped_and_leaves_the_timer_as_it_found_it(monkeypatch):
    monkeypatch.setattr(expressions, "TIME_LIMIT", 0.2)
    handler = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        with pytest.raises(Overran, match=r"'\(a\+\)\+\$' was stopped after 0.2 s"):
            Expression("(a+)+$", "x", VERSIONS).apply("a" * 60 + "b")
        # An ordinary expression afterwards runs as before, with nothing left armed.
        assert Expression("a+", "x", VERSIONS).apply("baab") == ("bxb", 1)
        assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
        assert signal.getsignal(signal.SIGALRM) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGALRM, handler)
