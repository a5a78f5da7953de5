"""Manager subclasses that more than one test module builds."""

from quenlit.version_managment import VersionManager


def subclass_resolving_to(value):
    """A VersionManager subclass whose resolution always gives `value`, whatever its type."""

    class Resolving(VersionManager):
        @staticmethod
        def resolve_new_version(current_version, version_type):
            return value

    return Resolving
