"""The members of a workspace: the projects its top pyproject.toml declares, each with its own folder."""


class Member:
    """One project of a workspace: its normalised name, its folder and its pyproject.toml (absolute paths)."""

    __slots__ = ("name", "folder", "config_path")

    def __init__(self, name: str, folder: str, config_path: str) -> None:
        self.name = name
        self.folder = folder
        self.config_path = config_path


class Workspace:
    """A workspace: its top pyproject.toml, its members sorted by folder, and which pins a release moves."""

    __slots__ = ("top", "members", "update_pins")

    def __init__(self, top: str, members: "list[Member]", update_pins: str = "exact") -> None:
        self.top = top
        self.members = members
        self.update_pins = update_pins
