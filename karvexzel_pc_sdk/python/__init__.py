"""Scripting interface of the sensor SDK and its type library."""
from .ombrixzel_pc_sdk_py310_64 import *  # noqa: F401,F403
from .ombrixzel_pc_sdk_py310_64 import _ombrixzel_pc_sdk_py310_64  # noqa: F401
