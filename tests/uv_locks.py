"""uv.lock texts as uv writes them, for a single project and for a workspace."""

HEADER = 'version = 1\nrevision = 2\nrequires-python = ">=3.12"\n'


def package(name: str, version: str, source: str, extra: str = "") -> str:
    return f'\n[[package]]\nname = "{name}"\nversion = "{version}"\nsource = {{ {source} }}\n{extra}'


# The project "app" at 1.2.7, with a dependency whose version and pin are 1.2.7 too.
APP_BLOCK = 'dependencies = [\n    { name = "idna" },\n]\n\n[package.metadata]\nrequires-dist = [{ name = "idna", specifier = ">=1.2.7" }]\n'
SINGLE_LOCK = (
    HEADER
    + package("app", "1.2.7", 'editable = "."', APP_BLOCK)
    + package("idna", "1.2.7", 'registry = "https://pypi.org/simple"')
)
# The workspace's root at 1.2.7 too, with "app" in packages/app.
WORKSPACE_LOCK = (
    HEADER
    + '\n[manifest]\nmembers = [\n    "app",\n    "root",\n]\n'
    + package("app", "1.2.7", 'editable = "packages/app"', APP_BLOCK)
    + package("root", "1.2.7", 'virtual = "."')
)

# A workspace of three members at packages/: "plugin-a" depends on "core", and "plugin-b" on both;
# uv records a dependency on a member by its name and folder alone. "idna" shares core's version.
MEMBER_VERSIONS = {"core": "1.2.3", "plugin-a": "2.0.0", "plugin-b": "0.4.0"}
CORE_BLOCK = 'dependencies = [\n    { name = "idna" },\n]\n\n[package.metadata]\nrequires-dist = [{ name = "idna", specifier = ">=1.2.3" }]\n'


def members_lock(versions: "dict[str, str]") -> str:
    def on(*names: str) -> str:
        listed = "".join(f'    {{ name = "{name}" }},\n' for name in names)
        required = ", ".join(f'{{ name = "{name}", editable = "packages/{name}" }}' for name in names)
        return f"dependencies = [\n{listed}]\n\n[package.metadata]\nrequires-dist = [{required}]\n"

    return (
        HEADER
        + '\n[manifest]\nmembers = [\n    "core",\n    "plugin-a",\n    "plugin-b",\n]\n'
        + package("core", versions["core"], 'editable = "packages/core"', CORE_BLOCK)
        + package("idna", "1.2.3", 'registry = "https://pypi.org/simple"')
        + package("plugin-a", versions["plugin-a"], 'editable = "packages/plugin-a"', on("core"))
        + package("plugin-b", versions["plugin-b"], 'editable = "packages/plugin-b"', on("core", "plugin-a"))
    )
