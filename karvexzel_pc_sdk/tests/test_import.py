def test_package_exposes_module_and_records(sdk):
    assert sdk._ombrixzel_pc_sdk_py310_64.__name__.endswith("_ombrixzel_pc_sdk_py310_64")
    for name in ("KvVector", "KvMatrix", "KvQuaternion", "KvString", "kvVector", "isDoubleScalar"):
        assert hasattr(sdk, name), name
