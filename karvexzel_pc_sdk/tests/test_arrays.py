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


def _module(sdk):
    return sdk._ombrixzel_pc_sdk_py310_64


@pytest.mark.parametrize(
    "name,make,use",
    [
        ("KvVector", lambda sdk: sdk.kvVector(3), len),
        ("KvMatrix", lambda sdk: sdk.kvMatrix(2, 2), lambda m: m.toNdArray()),
        ("KvQuaternion", lambda sdk: sdk.kvQuaternion(None), lambda q: q.toNdArray()),
        ("KvString", lambda sdk: sdk.KvString("abc"), str),
        ("KvIntArray", lambda sdk: sdk.KvIntArray(), len),
        ("KvFingerData", lambda sdk: sdk.KvFingerData(), lambda f: f.m_flags),
    ],
)
def test_explicit_destroy_does_not_free_twice(sdk, name, make, use):
    destroy = getattr(_module(sdk), "delete_" + name)
    record = make(sdk)
    assert destroy(record) is None and not record.thisown
    with pytest.raises(ValueError, match="the object was destroyed$"):
        use(record)  # the proxy forgot the freed record instead of reading it
    assert destroy(record) is None  # a second destroy frees nothing
    del record
    gc.collect()  # nor does collecting the proxy


def test_destroyed_vector_is_refused_as_an_argument(sdk):
    v = sdk.kvVector(np.array([1.0, 2.0]))
    _module(sdk).delete_KvVector(v)
    with pytest.raises(TypeError, match="^KvVector was destroyed$"):
        sdk.kvVector(v)
    with pytest.raises(TypeError, match="^argument 2: KvVector was destroyed$"):
        sdk.kvVector(np.zeros(3)).swap(v)


def _view_cases():
    """(name, record, view of it, an operation that would move or free the viewed storage)."""
    ten = lambda sdk: sdk.kvVector(np.arange(10.0))  # noqa: E731
    square = lambda sdk: sdk.kvMatrix(np.arange(4.0).reshape(2, 2))  # noqa: E731
    ref = lambda record: record.toNdArrayRef()  # noqa: E731
    turn = np.array([0.5, 0.5, 0.5, 0.5])
    return [
        ("vector shrinks", ten, ref, lambda sdk, v: v.setSize(3)),
        ("vector grows", ten, ref, lambda sdk, v: v.setSize(30)),
        ("vector appends", ten, ref, lambda sdk, v: v.append(np.ones(2))),
        ("vector clears", ten, ref, lambda sdk, v: v.clear()),
        ("vector assigns a size", ten, ref, lambda sdk, v: v.assign(3, np.ones(3))),
        ("vector takes another size", ten, ref, lambda sdk, v: v.__assign__(np.ones(3))),
        ("vector becomes a rate", ten, ref, lambda sdk, v: v.angularVelocityFromQuaternion(turn, 0.01)),
        ("vector swaps sizes", ten, ref, lambda sdk, v: v.swap(sdk.kvVector(np.ones(3)))),
        ("vector swapped by swap()", ten, ref, lambda sdk, v: sdk.swap(sdk.kvVector(np.ones(3)), v)),
        ("vector destroyed", ten, ref, lambda sdk, v: _module(sdk).delete_KvVector(v)),
        ("matrix reshapes", square, ref, lambda sdk, m: m.setSize(5, 5)),
        ("matrix takes a row stride", square, ref, lambda sdk, m: m.setSize(2, 2, 4)),
        ("matrix takes another shape", square, ref, lambda sdk, m: m.__assign__(np.ones((3, 2)))),
        ("matrix becomes a rotation", square, ref, lambda sdk, m: m.fromQuaternion(turn)),
        ("matrix swaps shapes", square, ref, lambda sdk, m: sdk.swap(m, sdk.kvMatrix(np.ones((1, 3))))),
        ("matrix destroyed", square, ref, lambda sdk, m: _module(sdk).delete_KvMatrix(m)),
        ("quaternion destroyed", lambda sdk: sdk.kvQuaternion(turn), ref,
         lambda sdk, q: _module(sdk).delete_KvQuaternion(q)),
        ("3-value vector destroyed", lambda sdk: sdk.KvVector3(), ref,
         lambda sdk, v: _module(sdk).delete_KvVector3(v)),
        ("3x3 matrix destroyed", lambda sdk: sdk.KvMatrix3x3(), ref,
         lambda sdk, m: _module(sdk).delete_KvMatrix3x3(m)),
        ("calibrated data destroyed", lambda sdk: sdk.KvCalibratedData(), lambda c: c.m_gyr,
         lambda sdk, c: _module(sdk).delete_KvCalibratedData(c)),
        ("finger destroyed", lambda sdk: sdk.KvFingerData(), lambda f: f.m_mag.toNdArrayRef(),
         lambda sdk, f: _module(sdk).delete_KvFingerData(f)),
        ("finger destroyed under its quaternion", lambda sdk: sdk.KvFingerData(),
         lambda f: f.m_orientationIncrement.toNdArrayRef(), lambda sdk, f: _module(sdk).delete_KvFingerData(f)),
        ("glove destroyed", lambda sdk: sdk.KvGloveData(), lambda g: g.finger(11).m_velocityIncrement.toNdArrayRef(),
         lambda sdk, g: _module(sdk).delete_KvGloveData(g)),
        ("strapdown data destroyed", lambda sdk: sdk.KvSdiData(), lambda d: d.m_velocityIncrement.toNdArrayRef(),
         lambda sdk, d: _module(sdk).delete_KvSdiData(d)),
    ]


VIEW_CASES = _view_cases()


@pytest.mark.parametrize("name,make,view_of,operate", VIEW_CASES, ids=[c[0] for c in VIEW_CASES])
def test_viewed_storage_is_neither_moved_nor_freed(sdk, name, make, view_of, operate):
    record = make(sdk)
    view = view_of(record)
    view.flat[0] = 42.0
    before = view.copy()
    part = view[1:]  # made from the view: keeps it, and so the storage, in use
    with pytest.raises(BufferError, match=r"^cannot (resize|swap|destroy) Kv\w+ while numpy arrays view its storage"):
        operate(sdk, record)
    np.testing.assert_array_equal(view, before)  # still the record's storage, not freed memory
    assert view_of(record).flat[0] == 42.0
    del view
    gc.collect()
    with pytest.raises(BufferError):
        operate(sdk, record)
    del part
    gc.collect()
    operate(sdk, record)  # once no array views the storage


def test_views_follow_changes_that_keep_the_storage(sdk):
    v = sdk.kvVector(np.arange(3.0))
    view = v.toNdArrayRef()
    v.setSize(3)  # same size: written in place
    np.testing.assert_array_equal(view, [0.0, 0.0, 0.0])
    v.__assign__(np.array([1.0, 2.0, 3.0]))
    v.swap(sdk.kvVector(np.array([7.0, 8.0, 9.0])))  # equal sizes exchange values
    np.testing.assert_array_equal(view, [7.0, 8.0, 9.0])
    m = sdk.kvMatrix(np.zeros((3, 3)))
    matrix_view = m.toNdArrayRef()
    m.fromQuaternion(np.array([1.0, 0.0, 0.0, 0.0]))
    np.testing.assert_array_equal(matrix_view, np.eye(3))
    q = sdk.kvQuaternion(None)
    quaternion_view = q.toNdArrayRef()
    sdk.swap(q, sdk.kvQuaternion(np.array([1.0, 2.0, 3.0, 4.0])))
    np.testing.assert_array_equal(quaternion_view, [1.0, 2.0, 3.0, 4.0])


def test_member_proxies_keep_their_record_alive(sdk):
    finger = sdk.KvFingerData()
    alive = weakref.ref(finger)
    mag = finger.m_mag
    del finger
    gc.collect()
    assert alive() is not None
    views = [mag.toNdArrayRef(), sdk.KvFingerData().m_orientationIncrement.toNdArrayRef(),
             sdk.KvSdiData().m_velocityIncrement.toNdArrayRef()]
    gc.collect()
    for view in views:
        view[:] = 1.0  # each still in its record's storage
        assert view.tolist() == [1.0] * len(view)
    del mag, views
    gc.collect()
    assert alive() is None
