"""Test doubles that more than one test module builds."""

import collections.abc

from quenlit.version_managment import VersionManager


def subclass_resolving_to(value):
    """A VersionManager subclass whose resolution always gives `value`, whatever its type."""

    class Resolving(VersionManager):
        @staticmethod
        def resolve_new_version(current_version, version_type):
            return value

    return Resolving


class RecordingMapping(collections.abc.Mapping):
    """A mapping that is not a dict and records, in `asked`, the keys it is asked for."""

    def __init__(self, items, asked=None):
        self.items = items
        self.asked = [] if asked is None else asked

    def __getitem__(self, key):
        self.asked.append(key)
        return self.items[key]

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)
