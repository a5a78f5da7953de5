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
