"""Vector, quaternion and matrix classes and the numeric functions, with numpy as the reference."""
import math

import numpy as np
import pytest


@pytest.fixture
def vec(sdk):
    return lambda *values: sdk.kvVector(np.array(values, dtype=float))


def test_elementwise_operations_follow_numpy(sdk, vec):
    a, b = np.array([1.0, -2.0, 3.5]), np.array([0.5, 4.0, -1.0])
    cases = [
        (lambda v: v + b, a + b),
        (lambda v: v - b, a - b),
        (lambda v: v * 2.5, a * 2.5),
        (lambda v: v.dotProduct(b), a @ b),
        (lambda v: v.cartesianLength(), np.linalg.norm(a)),
    ]
    for op, expected in cases:
        np.testing.assert_allclose(op(vec(*a)), expected)


def test_operands_of_different_sizes_are_refused(sdk, vec):
    v = vec(1.0, 2.0, 3.0)
    short = np.array([1.0, 2.0])
    for name in ("__add__", "__sub__"):
        assert getattr(v, name)(short) is NotImplemented
    with pytest.raises(ValueError, match="sizes differ"):
        v.__iadd__(short)
    with pytest.raises(ValueError, match="sizes differ"):
        v.dotProduct(short)
    np.testing.assert_array_equal(v.toNdArray(), [1.0, 2.0, 3.0])


def test_binary_operators_give_not_implemented_on_bad_operands(sdk, vec):
    v = vec(1.0, 2.0)
    m = sdk.kvMatrix(np.eye(2))
    q = sdk.kvQuaternion(np.array([1.0, 0, 0, 0]))
    for obj, name, arg in [(v, "__add__", "x"), (v, "__sub__", [1, 2]), (v, "__mul__", "x"), (v, "__eq__", None),
                           (q, "__eq__", "x"), (m, "__mul__", None), (m, "__eq__", 3)]:
        assert getattr(obj, name)(arg) is NotImplemented


def test_in_place_forms(sdk, vec):
    v = vec(1.0, 2.0)
    result = v.__iadd__(np.array([1.0, 1.0]))
    assert isinstance(result, np.ndarray)
    np.testing.assert_array_equal(result, [2.0, 3.0])
    assert v.__imul__(2.0) is v
    np.testing.assert_array_equal(v.toNdArray(), [4.0, 6.0])
    w = v
    w *= 0.5  # the name stays bound to the vector
    assert w is v
    with pytest.raises(TypeError):
        v.__imul__("x")


def test_bounds_checked_indexing(sdk, vec):
    v = vec(1.0, 2.0, 3.0)
    assert v.getItem(2) == 3.0 and len(v) == 3 and list(v) == [1.0, 2.0, 3.0]
    with pytest.raises(IndexError, match="^index out of range$"):
        v.getItem(3)
    with pytest.raises(OverflowError, match="in method 'KvVector_getItem', argument 2 of type 'KvSize'"):
        v.getItem(-1)
    with pytest.raises(TypeError, match="in method 'KvVector_getItem', argument 2 of type 'KvSize'"):
        v.getItem(1.0)
    with pytest.raises(TypeError):
        v[0] = "x"
    assert v[0] == 1.0
    q = sdk.kvQuaternion(np.array([1.0, 2.0, 3.0, 4.0]))
    assert len(q) == 4 and q[0] == 1.0
    q[3] = 2.5
    assert q.z() == 2.5
    with pytest.raises(IndexError, match="^index out of range$"):
        q[4]


def test_append_reverse_fill_and_fixed_size_vectors(sdk, vec):
    v = vec(1.0, 2.0, 3.0)
    v.append(np.array([4.0, 5.0]))
    np.testing.assert_array_equal(v.toNdArray(), [1, 2, 3, 4, 5])
    v.reverse()
    np.testing.assert_array_equal(v.toNdArray(), [5, 4, 3, 2, 1])
    v.fill(7.0)
    assert v.toNdArray().tolist() == [7.0] * 5
    empty = sdk.KvVector()
    empty.reverse()
    assert len(empty) == 0 and empty.empty()
    fixed = sdk.KvCalibratedData()
    acc = fixed.m_acc  # noqa: F841 (the view keeps the record alive)
    finger = sdk.KvFingerData()
    with pytest.raises(RuntimeError, match="fixed-size"):
        finger.m_mag.append(np.array([1.0]))


def test_swap_exchanges_values_without_sharing_storage(sdk, vec):
    v = vec(1.0, 2.0)
    buffer = np.array([8.0, 9.0])
    sdk.swap(v, buffer)
    np.testing.assert_array_equal(v.toNdArray(), [8.0, 9.0])
    np.testing.assert_array_equal(buffer, [1.0, 2.0])
    del buffer
    np.testing.assert_array_equal(v.toNdArray(), [8.0, 9.0])
    with pytest.raises(ValueError):
        sdk.swap(v, np.array([1.0, 2.0, 3.0]))
    q1 = sdk.kvQuaternion(np.array([1.0, 0, 0, 0]))
    q2 = np.array([0.0, 1.0, 0, 0])
    sdk.swap(q1, q2)
    np.testing.assert_array_equal(q1.toNdArray(), [0, 1, 0, 0])
    np.testing.assert_array_equal(q2, [1, 0, 0, 0])
    m = sdk.kvMatrix(np.eye(2))
    grid = np.array([[1.0, 2.0], [3.0, 4.0]])
    sdk.swap(grid, m)
    np.testing.assert_array_equal(m.toNdArray(), [[1, 2], [3, 4]])
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.swap(sdk.kvVector(np.zeros(2)), np.zeros((2, 2)))


def test_quaternion_methods_follow_the_rotation_algebra(sdk):
    half = math.sqrt(0.5)
    q = sdk.kvQuaternion(np.array([half, 0.0, 0.0, half]))  # 90 degrees about z
    np.testing.assert_allclose(q.inverse(), [half, 0, 0, -half])
    p = sdk.kvQuaternion(np.array([half, 0.0, 0.0, half]))
    same = p
    p *= q
    assert p is same
    np.testing.assert_allclose(p.toNdArray(), [0, 0, 0, 1], atol=1e-12)
    m = sdk.kvMatrix((3, 3))
    m.fromQuaternion(q)
    np.testing.assert_allclose(m.toNdArray(), [[0, -1, 0], [1, 0, 0], [0, 0, 1]], atol=1e-12)
    # The receiver is a temporary: the proxy that comes back must keep its record alive.
    back = sdk.kvQuaternion(np.array([1.0, 0, 0, 0])).fromRotationMatrix(m)
    np.testing.assert_allclose(back.toNdArray(), q.toNdArray(), atol=1e-12)
    e = sdk.KvEuler(q)
    assert e.yaw() == pytest.approx(90.0)
    assert q.isEqual(np.array([half, 0, 0, half + 1e-9]), 1e-6) and not q.isEqual(np.array([1.0, 0, 0, 0]), 1e-6)
    n = sdk.kvQuaternion(np.array([2.0, 0, 0, 0]))
    assert n.normalize() == 2.0 and n.w() == 1.0


def test_matrix_comparisons_read_through_each_stride(sdk):
    wide = np.arange(6.0).reshape(2, 3)
    window = sdk.kvMatrix(np.ascontiguousarray(wide[:, :2]))
    strided = sdk.KvMatrix()
    strided.setSize(2, 2, 5)
    strided.toNdArrayRef()[:] = wide[:, :2]
    assert strided.stride() == 5 and window == strided
    assert window.isEqual(strided + 0 if False else strided, 0.0)
    np.testing.assert_array_equal(window * 2.0, wide[:, :2] * 2)
    strided.zero()
    assert not (window == strided)


@pytest.mark.parametrize(
    "name,arg,expected",
    [
        ("asinClamped", 2.0, 1.5707963267948966),
        ("asinClamped", -1.0, -1.5707963267948966),
        ("asinClamped", float("nan"), -1.5707963267948966),
        ("asinClamped", 0.5, math.asin(0.5)),
        ("rad2deg", 1, 57.29577951308232),
        ("deg2rad", 180, math.pi),
        ("pow2", 3, 9.0),
        ("pow3", -2.0, -8.0),
        ("doubleToLong", 2.5, 3),
        ("doubleToLong", -2.5, -3),
        ("doubleToLong", float("nan"), 0),
        ("doubleToLong", 1e12, 2**31 - 1),
        ("doubleToLong", -1e12, -(2**31)),
        ("doubleToInt64", 1e12, 1000000000000),
        ("doubleToInt64", 1e30, 2**63 - 1),
        ("doubleToInt64", float("-inf"), -(2**63)),
        # Just past the limits the nearest limit, never a wrapped value.
        ("doubleToLong", 2147483647.4, 2**31 - 1),
        ("doubleToLong", 2147483647.6, 2**31 - 1),
        ("doubleToLong", 3e9, 2**31 - 1),
        ("doubleToLong", float("inf"), 2**31 - 1),
        ("doubleToLong", -2147483648.4, -(2**31)),
        ("doubleToLong", -2147483648.6, -(2**31)),
        ("doubleToLong", -3e9, -(2**31)),
        ("doubleToInt64", 9.3e18, 2**63 - 1),
        ("doubleToInt64", 2.0**63, 2**63 - 1),
        ("doubleToInt64", -(2.0**63), -(2**63)),
        ("doubleToInt64", -9.3e18, -(2**63)),
        ("doubleToInt64", 2.0**62 + 0.5, 2**62),
    ],
)
def test_numeric_functions(sdk, name, arg, expected):
    assert getattr(sdk, name)(arg) == pytest.approx(expected, rel=0, abs=1e-15)
