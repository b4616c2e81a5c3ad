import pytest


@pytest.fixture(scope="session")
def sdk():
    import ombrixzel_pc_sdk

    return ombrixzel_pc_sdk
