"""Python values into vectors, matrices and quaternions: one table per conversion."""
import array

import numpy as np
import pytest

F = np.array([1.0, 2.0, 3.0])
OK = object()  # marker: the value converts


class FloatSub(float):
    pass


VECTOR_CASES = [
    # (source, expected array or (exception, message))
    (np.array([1.0, 2.0]), [1.0, 2.0]),
    (array.array("d", [4.0, 5.0]), [4.0, 5.0]),
    (np.array([], dtype=np.float64), []),
    (3, [0.0, 0.0, 0.0]),
    (True, [0.0]),
    (2.5, [2.5]),
    (FloatSub(1.5), [1.5]),
    (0, (TypeError, "KvVector invalid init size")),
    (-1, (TypeError, "KvVector invalid init size")),
    (2**40, (TypeError, "KvVector invalid init size")),
    (2**31, (TypeError, "KvVector invalid init size")),
    (np.array([1, 2], dtype=np.int64), (TypeError, "KvVector init buffer must contain doubles")),
    (np.array([1, 2], dtype=np.float32), (TypeError, "KvVector init buffer must contain doubles")),
    (np.zeros((2, 2)), (TypeError, "KvVector init buffer must be 1-dimensional")),
    (np.float64(1.0), (TypeError, "KvVector init buffer must be 1-dimensional")),
    (np.array(1.0), (TypeError, "KvVector init buffer must be 1-dimensional")),
    (np.arange(6.0)[::2], (TypeError, "KvVector invalid initialiser")),
    ([1.0, 2.0], (TypeError, "KvVector invalid initialiser")),
    (None, (TypeError, "KvVector invalid initialiser")),
    ("abc", (TypeError, "KvVector invalid initialiser")),
]


@pytest.mark.parametrize("source,expected", VECTOR_CASES)
def test_kv_vector_table(sdk, source, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            sdk.kvVector(source)
        assert str(info.value) == expected[1]
    else:
        np.testing.assert_array_equal(sdk.kvVector(source).toNdArray(), expected)


MATRIX_CASES = [
    ((2, 3), np.zeros((2, 3))),
    (np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), [[1, 2, 3], [4, 5, 6]]),
    (np.asfortranarray([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), [[1, 2, 3], [4, 5, 6]]),
    (np.array([7.0, 8.0]), [[7.0, 8.0]]),
    ((2.0, 3), (TypeError, "KvMatrix non-integer in shape tuple")),
    ((0, 3), (TypeError, "KvMatrix invalid size in shape tuple")),
    ((2, 2**40), (TypeError, "KvMatrix invalid size in shape tuple")),
    ([2, 3], (TypeError, "KvMatrix invalid initialiser")),
    ((1, 2, 3), (TypeError, "KvMatrix invalid initialiser")),
    (np.zeros((2, 2), dtype=np.int32), (TypeError, "KvMatrix init buffer must contain doubles")),
    (np.zeros((2, 2, 2)), (TypeError, "KvMatrix init buffer must be 1- or 2-dimensional")),
    (None, (TypeError, "KvMatrix invalid initialiser")),
]


@pytest.mark.parametrize("source,expected", MATRIX_CASES)
def test_kv_matrix_table(sdk, source, expected):
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        with pytest.raises(expected[0]) as info:
            sdk.kvMatrix(source)
        assert str(info.value) == expected[1]
    else:
        np.testing.assert_array_equal(sdk.kvMatrix(source).toNdArray(), expected)


QUATERNION_CASES = [
    (None, [0.0, 0.0, 0.0, 0.0]),
    (np.array([1.0, 2.0, 3.0, 4.0]), [1.0, 2.0, 3.0, 4.0]),
    (np.array([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0, 0.0]),
    (np.array([1.0, 2.0, 3.0, 4.0, 5.0]), [1.0, 2.0, 3.0, 4.0]),
    (np.zeros(4, dtype=np.float32), (TypeError, "KvQuaternion init buffer must contain doubles")),
    (np.zeros((2, 2)), (TypeError, "KvQuaternion init buffer must be 1-dimensional")),
    ([1.0, 0.0, 0.0, 0.0], (TypeError, "KvQuaternion invalid initialiser")),
    (1.0, (TypeError, "KvQuaternion invalid initialiser")),
]


@pytest.mark.parametrize("source,expected", QUATERNION_CASES)
def test_kv_quaternion_table(sdk, source, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            sdk.kvQuaternion(source)
        assert str(info.value) == expected[1]
    else:
        np.testing.assert_array_equal(sdk.kvQuaternion(source).toNdArray(), expected)


def test_proxies_are_copied_by_the_module_functions(sdk):
    v = sdk.kvVector(np.array([1.0, 2.0]))
    copy = sdk.kvVector(v)
    v.toNdArrayRef()[0] = 9.0
    np.testing.assert_array_equal(copy.toNdArray(), [1.0, 2.0])
    q = sdk.kvQuaternion(np.array([1.0, 2.0, 3.0, 4.0]))
    np.testing.assert_array_equal(sdk.kvQuaternion(q).toNdArray(), [1.0, 2.0, 3.0, 4.0])


def test_strided_matrix_proxy_is_copied_with_its_stride(sdk, probe):
    wide = sdk.kvMatrix(np.arange(9.0).reshape(3, 3))
    # A window returned by value is a fresh contiguous array; the proxy copy must honour stride.
    np.testing.assert_array_equal(probe.probeMatrixWindow(wide, 2, 2), [[0, 1], [3, 4]])


CHECK_CASES = [
    # (function, source, flags, expected)
    ("isKvVector", np.zeros(3), 0x010, True),
    ("isKvVector", [1.0], 0x130, False),
    ("isKvVector", 2.0, 0x130, True),
    ("isKvVector", 2.0, 0x030, False),
    ("isKvVector", 5, 0x004, True),
    ("isKvVector", np.zeros(3, dtype=np.float32), 0x018, False),
    ("isKvMatrix", np.zeros((2, 2)), 0x030, True),
    ("isKvMatrix", (2, 3), 0x004, True),
    ("isKvMatrix", (2.0, 3), 0x004, False),
    ("isKvMatrix", None, 0x0E0, False),
    ("isKvQuaternion", None, 0x002, True),
    ("isKvQuaternion", np.zeros(4), 0x008, True),
    ("isKvQuaternion", np.zeros(3), 0x008, True),
    ("isKvQuaternion", "x", 0x0AA, False),
]


@pytest.mark.parametrize("function,source,flags,expected", CHECK_CASES)
def test_check_only_conversions_never_raise(sdk, function, source, flags, expected):
    assert getattr(sdk, function)(source, flags) is expected


def test_check_only_conversions_accept_proxies(sdk):
    assert sdk.isKvVector(sdk.kvVector(2), 0x020)
    assert sdk.isKvVector(sdk.KvVector3(), 0x020)
    assert sdk.isKvMatrix(sdk.kvMatrix(2, 2), 0x080)
    assert sdk.isKvQuaternion(sdk.kvQuaternion(None), 0x080)
    assert not sdk.isKvVector(sdk.kvMatrix(2, 2), 0x0E0)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda m: m.isKvVector(np.zeros(3), "x"), TypeError, "in method 'isKvVector', argument 2 of type 'int'"),
        (lambda m: m.isKvMatrix(np.zeros(3), 2**40), OverflowError, "in method 'isKvMatrix', argument 2 of type 'int'"),
        (lambda m: m.isDoubleScalar(1.0, 5), TypeError, "in method 'isDoubleScalar', argument 2 of type 'double *'"),
        (
            lambda m: m.kvVectorCreateGeneric(np.zeros(3)),
            TypeError,
            "in method 'kvVectorCreateGeneric', argument 1 of type 'KvVectorOrigin &'",
        ),
        (
            lambda m: m.kvMatrixCreateGeneric(None),
            ValueError,
            "invalid null reference in method 'kvMatrixCreateGeneric', argument 1 of type 'KvMatrixOrigin &'",
        ),
        (lambda m: m.kvMatrix(2, None), TypeError, "KvMatrix invalid initialiser"),
    ],
)
def test_module_function_argument_errors(sdk, call, exc, message):
    with pytest.raises(exc) as info:
        call(sdk)
    assert str(info.value) == message


def test_kv_matrix_forms(sdk):
    assert sdk.kvMatrix(2, 3).toNdArray().shape == (2, 3)
    assert sdk.kvMatrix(2, 3, None).toNdArray().shape == (2, 3)
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.kvMatrix()


def test_kv_vector_copies_its_source(sdk):
    source = np.array([1.0, 2.0])
    v = sdk.kvVector(source)
    source[0] = 5.0
    np.testing.assert_array_equal(v.toNdArray(), [1.0, 2.0])


@pytest.mark.parametrize(
    "value,ok,expected",
    [(2, True, 2.0), (2.5, True, 2.5), (np.float64(1.5), True, 1.5), (np.array(3.0), True, 3.0),
     (np.int32(4), True, 4.0), ("a", False, None), (None, False, None), ([1.0], False, None)],
)
def test_real_number_rule(sdk, probe, value, ok, expected):
    import sys

    assert sdk.isDoubleScalar(value, None) is ok
    assert sys.exc_info() == (None, None, None)
    if ok:
        assert probe.probeReal(value) == expected
    else:
        with pytest.raises(TypeError):
            probe.probeReal(value)


def test_real_from_zero_d_array_and_string_error(probe):
    assert probe.probeReal(np.array(1.0)) == 1.0
    with pytest.raises(TypeError, match="must be real number, not str"):
        probe.probeReal("x")


@pytest.mark.parametrize(
    "args,message",
    [
        (([1.0, 2.0], 2.0), "argument 1: KvVector invalid initialiser"),
        ((np.zeros(2, dtype=np.float32), 2.0), "argument 1: KvVector init buffer must contain doubles"),
        ((np.zeros((2, 2)), 2.0), "argument 1: KvVector init buffer must be 1-dimensional"),
    ],
)
def test_argument_errors_name_their_position(probe, args, message):
    with pytest.raises(TypeError) as info:
        probe.probeAdd(*args)
    assert str(info.value) == message


def test_argument_position_counts_from_one(probe):
    with pytest.raises(TypeError) as info:
        probe.probeFirstTimes(2.0, [1.0])
    assert str(info.value) == "argument 2: KvVector invalid initialiser"
    assert probe.probeFirstTimes(2.0, 1.5) == 3.0  # a float is a one-element vector here
