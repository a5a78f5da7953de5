"""Fetch and summarise service health reports."""

__version__ = "1.2.7"
