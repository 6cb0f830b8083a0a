"""The identity service's token endpoints as the tests see them: see server.py."""

from .server import FakeIdentity, sign_jwt

__all__ = ["FakeIdentity", "sign_jwt"]
