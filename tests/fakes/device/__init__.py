"""A site device speaking the xlog packet protocol (see device.py)."""
from .device import FakeDevice, handshake_request, packet, MAGIC, RESULT_END

__all__ = ["FakeDevice", "handshake_request", "packet", "MAGIC", "RESULT_END"]
