"""Data-packet accessors: new arrays from getters, setters from arrays and proxies, member views."""
import gc

import numpy as np
import pytest


def test_getters_return_new_float64_arrays(sdk):
    p = sdk.KvDataPacket()
    p.setOrientationQuaternion(np.array([0.5, 0.5, 0.5, 0.5]), sdk.KDI_CoordSysEnu)
    q = p.orientationQuaternion()
    assert q.dtype == np.float64 and q.shape == (4,)
    np.testing.assert_array_equal(q, p.orientationQuaternion(p.coordinateSystemOrientation()))
    p.setCalibratedAcceleration(np.array([1.0, 2.0, 3.0]))
    a, b = p.calibratedAcceleration(), p.calibratedAcceleration()
    a[0] = 7.0
    assert a is not b and b[0] == 1.0 and p.calibratedAcceleration()[0] == 1.0
    assert p.freeAcceleration().shape == (0,)
    assert p.orientationMatrix().shape == (3, 3)
    with pytest.raises(TypeError, match="argument 2: KvVector invalid initialiser"):
        p.setCalibratedAcceleration([1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        p.orientationQuaternion("x")
    with pytest.raises(TypeError, match="argument 3"):
        p.setVelocity(np.zeros(3), "x")


def test_calibrated_data_is_an_owned_copy_with_member_views(sdk):
    p = sdk.KvDataPacket()
    p.setCalibratedAcceleration(np.array([1.0, 2.0, 3.0]))
    data = p.calibratedData()
    view = data.m_acc
    assert view.shape == (3,) and view.base is data and view.flags.writeable
    view[0] = 5.0
    assert data.m_acc[0] == 5.0 and p.calibratedAcceleration()[0] == 1.0
    del data
    gc.collect()
    np.testing.assert_array_equal(view, [5.0, 2.0, 3.0])
    other = sdk.KvCalibratedData()
    other.m_gyr = np.array([4.0, 5.0, 6.0])
    np.testing.assert_array_equal(other.m_gyr, [4.0, 5.0, 6.0])
    with pytest.raises(TypeError, match="KvVector invalid initialiser"):
        other.m_mag = 1.5


@pytest.mark.parametrize("member", ["m_acc", "m_gyr", "m_mag"])
@pytest.mark.parametrize("size", [0, 2, 4])
def test_a_member_refuses_a_vector_of_another_length_as_the_setters_do(sdk, member, size):
    data = sdk.KvCalibratedData()
    setattr(data, member, np.array([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match=f"^{member} needs 3 values, got {size}$"):
        setattr(data, member, np.arange(float(size)))
    np.testing.assert_array_equal(getattr(data, member), [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match=f"needs 3 values, got {size}$"):
        sdk.KvSdiData().setVelocityIncrement(np.arange(float(size)))
