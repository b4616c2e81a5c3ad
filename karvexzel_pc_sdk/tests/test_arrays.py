"""Results as float64 arrays, copies and views, zero-copy arguments and write-back."""
import gc
import weakref

import numpy as np
import pytest


def test_results_are_new_float64_arrays(sdk, probe):
    source = np.array([1.0, 2.0])
    result = probe.probeAdd(source, 1.0)
    assert result.dtype == np.float64 and result.flags.owndata
    np.testing.assert_array_equal(result, [2.0, 3.0])
    np.testing.assert_array_equal(source, [1.0, 2.0])
    np.testing.assert_array_equal(probe.probeQuaternion(np.array([1.0, 0.0, 0.0, 0.0])), [1.0, 0.0, 0.0, 0.0])
    assert sdk.kvVector(np.array([], dtype=np.float64)).toNdArray().shape == (0,)


def test_to_nd_array_copies_and_ref_shares(sdk):
    v = sdk.kvVector(np.array([1.0, 2.0, 3.0]))
    copy, view = v.toNdArray(), v.toNdArrayRef()
    view[0] = 7.0
    assert copy[0] == 1.0
    assert v.toNdArray()[0] == 7.0
    copy[1] = 9.0
    assert v.toNdArray()[1] == 2.0
    q = sdk.kvQuaternion(None)
    q.toNdArrayRef()[0] = 1.0
    assert q.m_w == 1.0


def test_view_keeps_its_proxy_alive(sdk):
    v = sdk.kvVector(np.array([4.0, 5.0]))
    view = v.toNdArrayRef()
    alive = weakref.ref(v)
    del v
    gc.collect()
    assert alive() is not None and view.base is alive()
    view[1] = 6.0
    np.testing.assert_array_equal(view, [4.0, 6.0])
    del view
    gc.collect()
    assert alive() is None


def test_matrix_views_and_copies_honour_stride(sdk, probe):
    m = sdk.kvMatrix(np.arange(6.0).reshape(2, 3))
    view = m.toNdArrayRef()
    assert view.strides == (24, 8)
    view[1, 0] = 30.0
    np.testing.assert_array_equal(m.toNdArray(), [[0, 1, 2], [30, 4, 5]])
    # A window of a wider record, as the library returns by value, arrives contiguous.
    window = probe.probeMatrixWindow(m, 2, 2)
    np.testing.assert_array_equal(window, [[0, 1], [30, 4]])
    assert window.flags.c_contiguous


def test_vector_argument_is_wrapped_without_copy(probe):
    a = np.array([1.0, 2.0, 3.0])
    probe.probeScale(a, 2.0)
    np.testing.assert_array_equal(a, [2.0, 4.0, 6.0])


def test_read_only_buffer_is_refused_where_the_library_writes(probe):
    a = np.array([1.0, 2.0])
    a.flags.writeable = False
    with pytest.raises(TypeError) as info:
        probe.probeScale(a, 2.0)
    assert str(info.value) == "argument 1: KvVector init buffer must be writable"
    assert probe.probeSum(a) == 3.0  # reading is fine
    q = np.zeros(4)
    q.flags.writeable = False
    with pytest.raises(TypeError, match="KvQuaternion init buffer must be writable"):
        probe.probeSetQuaternion(q, 1.0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("order", ["C", "F"])
def test_matrix_argument_written_back_in_its_own_order(probe, order):
    a = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], order=order)
    probe.probeMarkMatrix(a)
    np.testing.assert_array_equal(a, [[11, 13, 15], [24, 26, 28]])
    assert a.flags.f_contiguous == (order == "F")


def test_quaternion_buffer_written_back(probe):
    q = np.array([1.0, 0.0, 0.0, 0.0])
    probe.probeSetQuaternion(q, 0.5, 0.5, 0.5, 0.5)
    np.testing.assert_array_equal(q, [0.5] * 4)
    short = np.array([9.0, 9.0, 9.0])
    probe.probeSetQuaternion(short, 1.0, 2.0, 3.0, 4.0)
    np.testing.assert_array_equal(short, [1.0, 2.0, 3.0])


def test_proxy_arguments_are_used_as_they_are(sdk, probe):
    v = sdk.kvVector(np.array([1.0, 2.0]))
    probe.probeScale(v, 3.0)
    np.testing.assert_array_equal(v.toNdArray(), [3.0, 6.0])
    m = sdk.kvMatrix(1, 2)
    probe.probeMarkMatrix(m)
    np.testing.assert_array_equal(m.toNdArray(), [[10.0, 11.0]])
    q = sdk.kvQuaternion(None)
    probe.probeSetQuaternion(q, 1.0, 2.0, 3.0, 4.0)
    np.testing.assert_array_equal(q.toNdArray(), [1.0, 2.0, 3.0, 4.0])


def test_explicit_destroy_does_not_free_twice(sdk):
    v = sdk.kvVector(3)
    sdk._ombrixzel_pc_sdk_py310_64.delete_KvVector(v)
    del v
    gc.collect()  # would double free if the proxy still owned the record
