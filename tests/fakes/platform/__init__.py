"""The Vorra cloud platform as the tests see it: see server.py."""

from .server import FakePlatform

__all__ = ["FakePlatform"]
