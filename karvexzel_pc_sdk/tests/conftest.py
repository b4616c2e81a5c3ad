import os
import sys

import pytest


@pytest.fixture(scope="session")
def sdk():
    import ombrixzel_pc_sdk

    return ombrixzel_pc_sdk


@pytest.fixture(scope="session")
def probe(sdk):
    """The module's body built with test probes, next to the package in the build tree."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sdk.__file__))))
    path = os.path.join(build, "python-tests")
    if path not in sys.path:
        sys.path.insert(0, path)
    import kvprobe

    return kvprobe
