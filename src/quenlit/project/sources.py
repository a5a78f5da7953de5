"""Where a project keeps its version: `[project] version`, `[tool.poetry] version`, or, for a dynamic
version, the file its build backend reads it from; and how to read and set it there, every other
byte of that file kept.

Only what the backend would read without running anything is taken: a string literal in a known
place. A version the backend computes (a tuple, a function call, a command) is refused, with what
quenlit would need instead. A version from git tags is a `TagsSource`, which `quenlit.project.vcs` reads.
"""

import os
import re

from quenlit.errors import BumpError, display_path, quote, unreadable

TYPE_CHECKING = False
if TYPE_CHECKING:
    import ast
    from collections.abc import Callable, Mapping

# The build backends that name the file holding a dynamic version, by their build-backend.
BACKENDS = {
    "hatchling.build": "hatch",
    "setuptools.build_meta": "setuptools",
    "setuptools.build_meta:__legacy__": "setuptools",
    "flit_core.buildapi": "flit",
    "flit.buildapi": "flit",
    "pdm.backend": "pdm",
    "pdm.pep517.api": "pdm",
    "maturin": "maturin",
    "mesonpy": "meson",
}
# hatch's own default: a `__version__` or `VERSION` assignment of a string, at the start of a line.
HATCH_PATTERN = r"(?i)^(__version__|VERSION) *= *([\'\"])v?(?P<version>.+?)\2"


class VersionSource:
    """The file that holds the version (`path`, absolute), and how to read and set it there."""

    kind = ""

    def __init__(self, path: str, description: str) -> None:
        self.path = path
        self.description = description  # what show and check print

    @property
    def label(self) -> str:
        return display_path(self.path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.kind!r}, {self.description!r})"

    def read(self, text: str) -> str:
        """The version in `text`, the file's; BumpError, one line naming the file, where it is not there."""
        return self._find(text)[0]

    def with_version(self, text: str, new_version: str) -> str:
        """`text` with `new_version` in the version's place, every other byte kept."""
        _, start, end = self._find(text)
        return text[:start] + new_version + text[end:]

    def _find(self, text: str) -> "tuple[str, int, int]":
        """The version and where it lies in `text`."""
        raise NotImplementedError

    def refused(self, reason: str) -> BumpError:
        return BumpError(f"{self.label}: {reason}")

    def unreachable(self, reason: str) -> BumpError:
        """The file cannot be read: `reason`, with why quenlit reads it."""
        return self.refused(f"{reason}, and the version is read from it: {self.description}")


class TagsSource(VersionSource):
    """No file holds the version: the backend (setuptools-scm, hatch-vcs, pdm's scm source) computes it
    from git tags, so the configuration's own path stands for it, and nothing is set there."""

    kind = "tags"

    def __init__(self, config_path: str, backend: str) -> None:
        super().__init__(config_path, f"git tags ({backend})")
        self.backend = backend

    def from_tags(self, document: "Mapping[str, object]") -> str:
        """The version the repository's tags give (`quenlit.project.vcs`); BumpError, one line, where they give none."""
        from quenlit.project import vcs

        return vcs.current_version(document, os.path.dirname(self.path), self.label, self.backend)


class TomlVersion(VersionSource):
    """A string under `keys` of a TOML file: pyproject.toml's own, or Cargo.toml's [package] version."""

    def __init__(self, kind: str, path: str, description: str, keys: "tuple[str, ...]") -> None:
        super().__init__(path, description)
        self.kind = kind
        self.keys = keys

    def read(self, text: str) -> str:
        import tomllib

        try:
            document = tomllib.loads(text)
        except (ValueError, RecursionError) as error:
            raise self.refused(unreadable(error)) from None
        return self._version_in(document)

    def _version_in(self, document: "Mapping[str, object]") -> str:
        value: object = document
        for key in self.keys:
            value = value.get(key) if isinstance(value, dict) else None
        where = f"[{'.'.join(self.keys[:-1])}] {self.keys[-1]}"
        if isinstance(value, dict) and value.get("workspace") is True:
            raise self.refused(
                f"{where} is the workspace's (version.workspace = true); quenlit needs the version itself there"
            )
        if not isinstance(value, str):
            raise self.refused(f"no version string at {where}")
        return str(value)

    def with_version(self, text: str, new_version: str) -> str:
        import tomlkit

        self.read(text)
        document = tomlkit.parse(text)
        table = document
        for key in self.keys[:-1]:
            table = table[key]
        table[self.keys[-1]] = new_version
        return tomlkit.dumps(document)


class PatternVersion(VersionSource):
    """The group named version of a regular expression's first match (hatch's path and pattern)."""

    kind = "hatch"

    def __init__(self, path: str, description: str, pattern: "re.Pattern[str]", *, default: bool) -> None:
        super().__init__(path, description)
        self.pattern = pattern
        self.default = default

    def _find(self, text: str) -> "tuple[str, int, int]":
        match = self.pattern.search(text)
        if match is not None:
            return match["version"], *match.span("version")
        if not self.default:
            raise self.refused("[tool.hatch.version] pattern matches nothing in it")
        computed = re.search(r"^(__version__|VERSION)[ \t]*=[ \t]*(.*)$", text, re.MULTILINE | re.IGNORECASE)
        if computed is not None:
            raise self.refused(
                f"{computed[1]} is set to {quote(computed[2].strip())}, which hatch computes; quenlit needs "
                f'{computed[1]} = "X.Y.Z" there, or a [tool.hatch.version] pattern that matches the version'
            )
        raise self.refused('no __version__ = "X.Y.Z" line, which [tool.hatch.version] path says holds the version')


class AssignedVersion(VersionSource):
    """A module's first top-level assignment of a string literal to `name` (setuptools' attr, flit, pdm)."""

    def __init__(self, kind: str, path: str, description: str, name: str) -> None:
        super().__init__(path, description)
        self.kind = kind
        self.name = name

    def _find(self, text: str) -> "tuple[str, int, int]":
        import ast

        # The interpreter skips a byte-order mark in a file; ast does not, in a text.
        skipped = 1 if text.startswith("\ufeff") else 0
        try:
            module = ast.parse(text[skipped:])
        except (SyntaxError, ValueError) as error:
            line = f" at line {error.lineno}" if isinstance(error, SyntaxError) and error.lineno else ""
            raise self.refused(f"not valid Python{line}; quenlit reads {self.name} from it") from None
        value = next((value for value in map(self._assigned, module.body) if value is not None), None)
        need = f'quenlit needs {self.name} = "X.Y.Z" there'
        if value is None:
            raise self.refused(f"no top-level assignment of {self.name}; {need}")
        if not (isinstance(value, ast.Constant) and isinstance(value.value, str)):
            what = {ast.Tuple: "a tuple", ast.Call: "a function call", ast.Name: "another name"}.get(type(value))
            raise self.refused(f"{self.name} is {what or 'an expression'}, computed when imported; {need}")
        start = skipped + _offset(text[skipped:], value.lineno, value.col_offset)
        end = skipped + _offset(text[skipped:], value.end_lineno or value.lineno, value.end_col_offset or 0)
        literal = re.fullmatch(r"([rRuU]?)('''|\"\"\"|'|\")(.*)\2", text[start:end], re.DOTALL)
        if literal is None or literal[3] != value.value:
            raise self.refused(f"{self.name} is not one plain string literal (escapes, or strings joined); {need}")
        return value.value, start + literal.start(3), start + literal.end(3)

    def _assigned(self, node: "ast.stmt") -> "ast.expr | None":
        """What the statement assigns to the name, if it does."""
        import ast

        if isinstance(node, ast.Assign):
            if any(isinstance(target, ast.Name) and target.id == self.name for target in node.targets):
                return node.value
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id == self.name:
            return node.value
        return None


_LINE_END = re.compile(r"\r\n|\r|\n")


def _offset(text: str, line: int, column: int) -> int:
    """The index in `text` of ast's `line` (from 1) and `column` (in UTF-8 bytes), lines ended as Python ends them."""
    start = 0
    for _ in range(line - 1):
        match = _LINE_END.search(text, start)
        start = match.end() if match else len(text)
    return start + len(text[start:].encode("utf-8")[:column].decode("utf-8", "ignore"))


class WholeFile(VersionSource):
    """A file whose text is the version, whitespace around it kept (setuptools' file)."""

    kind = "setuptools"

    def _find(self, text: str) -> "tuple[str, int, int]":
        version = text.strip()
        if not version:
            raise self.refused("empty; quenlit needs the version as the file's text")
        start = text.index(version)
        return version, start, start + len(version)


# A meson.build as tokens: strings (triple-quoted first), comments, names, any other character.
_MESON_TOKENS = r"'''.*?'''|'(?:[^'\\\n]|\\.)*'|#[^\n]*|\w+|\S"


class MesonVersion(VersionSource):
    """The `version:` keyword of meson.build's `project()` call, a plain string."""

    kind = "meson"

    def _find(self, text: str) -> "tuple[str, int, int]":
        tokens = [match for match in re.finditer(_MESON_TOKENS, text, re.DOTALL) if not match[0].startswith("#")]
        words = [token[0] for token in tokens]
        need = "quenlit needs version: 'X.Y.Z' in project()"
        if words[:2] != ["project", "("]:
            raise self.refused(f"does not start with a project() call; {need}")
        depth = 0
        for number, word in enumerate(words[1:], 1):
            depth += {"(": 1, "[": 1, "{": 1, ")": -1, "]": -1, "}": -1}.get(word, 0)
            if depth == 0:
                break
            if depth == 1 and word == "version" and words[number + 1 : number + 2] == [":"]:
                value = tokens[number + 2 : number + 4]
                plain = len(value) == 2 and value[1][0] in (",", ")") and re.fullmatch(r"'[^'\\\n]*'", value[0][0])
                if not plain:
                    raise self.refused(f"project() version is computed ({quote(value[0][0])}...); {need}")
                start, end = value[0].span()
                return text[start + 1 : end - 1], start + 1, end - 1
        raise self.refused(f"project() has no version keyword; {need}")


def locate(document: "Mapping[str, object]", config_path: str, config_label: str) -> VersionSource:
    """Where the project whose configuration `document` is (at `config_path`) keeps its version.

    Raises BumpError, one line naming the file and what quenlit would need, where it keeps none
    that quenlit can set.
    """
    project = _table(document, "project")
    tool = _table(document, "tool")
    if "version" in project:  # a string there is the class's to read (`project.located`)
        raise BumpError(f"{config_label}: [project] version must be a string")
    name = os.path.basename(config_path)
    if isinstance(_table(tool, "poetry").get("version"), str):
        return TomlVersion("poetry", config_path, f"{name} [tool.poetry] version", ("tool", "poetry", "version"))
    dynamic = project.get("dynamic")
    build_system = _table(document, "build-system")
    backend = build_system.get("build-backend", "setuptools.build_meta:__legacy__")
    if not (isinstance(dynamic, list) and "version" in dynamic):
        raise BumpError(
            f"{config_label}: no version: quenlit read [project] version, [tool.poetry] version, and "
            '[project] dynamic, which does not list "version" to be read from the build backend\'s file'
            + (" (maturin's: Cargo.toml)" if backend == "maturin" else "")
        )
    kind = BACKENDS.get(backend) if isinstance(backend, str) else None
    if kind is None:
        raise BumpError(
            f"{config_label}: the version is dynamic, set by the build backend {quote(backend)}, which quenlit does "
            "not read; quenlit reads those of hatchling, setuptools, flit, pdm, maturin and meson-python"
        )
    find: "Callable[[Mapping[str, object], Mapping[str, object]], VersionSource]" = getattr(
        Finder(config_path, config_label, tool), kind
    )
    return find(project, build_system)


def _table(document: object, key: str) -> "Mapping[str, object]":
    table = document.get(key) if isinstance(document, dict) else None
    return table if isinstance(table, dict) else {}


def _requires_setuptools_scm(build_system: "Mapping[str, object]") -> bool:
    requires = build_system.get("requires")
    if not isinstance(requires, list):
        return False
    from packaging.requirements import InvalidRequirement, Requirement
    from packaging.utils import canonicalize_name

    for requirement in requires:
        try:
            if isinstance(requirement, str) and canonicalize_name(Requirement(requirement).name) == "setuptools-scm":
                return True
        except InvalidRequirement:
            continue  # the backend's installer reports it
    return False


class Finder:
    """The file each backend names, from its own table of the configuration."""

    def __init__(self, config_path: str, config_label: str, tool: "Mapping[str, object]") -> None:
        self.config_path = config_path
        self.folder = os.path.dirname(config_path)
        self.config_label = config_label
        self.tool = tool

    def refused(self, reason: str) -> BumpError:
        return BumpError(f"{self.config_label}: {reason}")

    def path(self, name: object, key: str) -> str:
        if not isinstance(name, str) or not name:
            raise self.refused(f"{key} must name the file that holds the version")
        return os.path.normpath(os.path.join(self.folder, name))

    def described(self, path: str, what: str) -> str:
        return f"{os.path.relpath(path, self.folder)} {what}"

    def hatch(self, project: object, build_system: object) -> VersionSource:
        table = _table(_table(self.tool, "hatch"), "version")
        source = table.get("source", "regex")
        if source == "vcs":
            return TagsSource(self.config_path, "hatch-vcs")
        if source != "regex":
            raise self.refused(
                f"[tool.hatch.version] source {quote(source)} computes the version; quenlit needs the default "
                "source, with a path (and optionally a pattern)"
            )
        path = self.path(table.get("path"), "[tool.hatch.version] path")
        pattern = table.get("pattern", HATCH_PATTERN)
        if pattern is True:
            pattern = HATCH_PATTERN
        if not isinstance(pattern, str):
            raise self.refused("[tool.hatch.version] pattern must be a string")
        try:
            compiled = re.compile(pattern, re.MULTILINE)
        except re.error as error:
            raise self.refused(f"[tool.hatch.version] pattern is not a valid expression ({error})") from None
        if "version" not in compiled.groupindex:
            raise self.refused("[tool.hatch.version] pattern has no group named version, (?P<version>...)")
        default = pattern == HATCH_PATTERN
        what = "__version__ (hatch path)" if default else "(hatch path and pattern)"
        return PatternVersion(path, self.described(path, what), compiled, default=default)

    def setuptools(self, project: object, build_system: "Mapping[str, object]") -> VersionSource:
        setuptools = _table(self.tool, "setuptools")
        version = _table(setuptools, "dynamic").get("version")
        if version is None:
            if "setuptools_scm" in self.tool or _requires_setuptools_scm(build_system):
                return TagsSource(self.config_path, "setuptools-scm")
            raise self.refused(
                "[tool.setuptools.dynamic] version is not set; quenlit needs "
                'version = {attr = "package.__version__"} or {file = "VERSION"} there'
            )
        if isinstance(version, dict) and isinstance(version.get("attr"), str) and "." in version["attr"]:
            module, name = version["attr"].rsplit(".", 1)
            path = self._setuptools_module(module, _table(setuptools, "package-dir"))
            return AssignedVersion("setuptools", path, self.described(path, f"{name} (setuptools attr)"), name)
        files = version.get("file") if isinstance(version, dict) else None
        if isinstance(files, list) and len(files) == 1:
            files = files[0]
        if isinstance(files, str):
            path = self.path(files, "[tool.setuptools.dynamic] version file")
            return WholeFile(path, self.described(path, "(setuptools file)"))
        raise self.refused(
            '[tool.setuptools.dynamic] version is neither {attr = "module.attribute"} nor {file = "NAME"} of one '
            "file; quenlit needs one of them"
        )

    def _setuptools_module(self, module: str, package_dir: "Mapping[str, object]") -> str:
        top, *rest = module.split(".")
        if isinstance(package_dir.get(top), str):
            bases = [(str(package_dir[top]), rest)]
        elif isinstance(package_dir.get(""), str):
            bases = [(str(package_dir[""]), [top, *rest])]
        else:
            bases = [("", [top, *rest]), ("src", [top, *rest])]  # the flat layout, then the src one
        candidates = []
        for base, parts in bases:
            stem = os.path.join(self.folder, base, *parts)
            candidates += [f"{stem}.py", os.path.join(stem, "__init__.py")]
        return self._first_file(candidates, f"the module {module} of [tool.setuptools.dynamic] version attr")

    def flit(self, project: "Mapping[str, object]", build_system: object) -> VersionSource:
        name = _table(_table(self.tool, "flit"), "module").get("name")
        if name is None and isinstance(project.get("name"), str):
            name = re.sub(r"[-.]+", "_", str(project["name"]))  # as flit names the module after the project
        if not isinstance(name, str) or not name:
            raise self.refused("no module name: quenlit needs [tool.flit.module] name or [project] name")
        stems = [os.path.join(self.folder, base, *name.split(".")) for base in ("", "src")]
        candidates = [path for stem in stems for path in (os.path.join(stem, "__init__.py"), f"{stem}.py")]
        path = self._first_file(candidates, f"flit's module {name}")
        return AssignedVersion("flit", path, self.described(path, "__version__ (flit module)"), "__version__")

    def pdm(self, project: object, build_system: object) -> VersionSource:
        table = _table(_table(self.tool, "pdm"), "version")
        source = table.get("source")
        if source == "scm":
            return TagsSource(self.config_path, "pdm's scm source")
        if source != "file":
            raise self.refused(
                f'[tool.pdm.version] source is {quote(source)}; quenlit needs source = "file" with a path'
            )
        path = self.path(table.get("path"), "[tool.pdm.version] path")
        return AssignedVersion("pdm", path, self.described(path, "__version__ (pdm file source)"), "__version__")

    def maturin(self, project: object, build_system: object) -> VersionSource:
        manifest = _table(self.tool, "maturin").get("manifest-path", "Cargo.toml")
        path = self.path(manifest, "[tool.maturin] manifest-path")
        return TomlVersion("maturin", path, self.described(path, "[package] version (maturin)"), ("package", "version"))

    def meson(self, project: object, build_system: object) -> VersionSource:
        path = os.path.join(self.folder, "meson.build")
        return MesonVersion(path, self.described(path, "project() version (meson-python)"))

    def _first_file(self, candidates: "list[str]", what: str) -> str:
        found = next((path for path in candidates if os.path.isfile(path)), None)
        if found is None:
            looked = ", ".join(os.path.relpath(path, self.folder) for path in candidates)
            raise self.refused(f"no file for {what}: quenlit looked for {looked}")
        return found
