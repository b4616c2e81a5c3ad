"""Value records built from numbers and arrays, message payload setters and string forms."""
import numpy as np
import pytest


def test_euler_overload_order(sdk):
    e = sdk.KvEuler(np.array([0.1, 0.2, 0.3, 0.4]))  # a 1-D array is a vector, not a quaternion
    assert (e.roll(), e.pitch(), e.yaw()) == (0.1, 0.2, 0.3)
    assert (sdk.KvEuler(1, 2, 3).roll(), sdk.KvEuler(sdk.KvEuler(1, 2, 3)).yaw()) == (1.0, 3.0)
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvEuler(1.0, 2.0)
    for short in (1.0, np.array([1.0, 2.0])):
        with pytest.raises(ValueError, match="KvEuler needs 3 values"):
            sdk.KvEuler(short)
    same = sdk.KvEuler(1, 2, 3)
    assert same.isEqual(sdk.KvEuler(1, 2, 3), 0) and not same.isEqual(sdk.KvEuler(1, 2, 3.5), 0)
    assert sdk.KvEuler(float("nan"), 2, 3).isEqual(same, 0)
    with pytest.raises(ValueError):
        same.isEqual(None, 0)


@pytest.mark.parametrize(
    "seconds,ms",
    [(5, 5000), (5.0, 5000), (0.0015, 1), (-0.0015, -1), (1.2345, 1234), (-1.5, -1500),
     (float("nan"), 0), (1e300, 2**63 - 1), (-1e300, -(2**63))],
)
def test_time_stamp_from_seconds(sdk, seconds, ms):
    assert sdk.KvTimeStamp(seconds).msTime() == ms
    t = sdk.KvTimeStamp()
    t.setSecTime(seconds)
    assert t.msTime() == ms


def test_pressure_forms(sdk):
    assert sdk.KvPressure(1013.25).m_pressureAge == 0
    assert sdk.KvPressure().m_pressureAge == 255
    assert sdk.KvPressure(sdk.KvPressure(2.0, 7)).m_pressureAge == 7
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvPressure(1013.25, 256)


def test_finger_and_glove_data(sdk):
    q = np.array([1.0, 0.0, 0.0, 0.0])
    finger = sdk.KvFingerData(q, np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0]), 7)
    assert finger.m_flags == 7
    with pytest.raises(ValueError, match="needs 3 values"):
        sdk.KvFingerData(q, np.array([1.0, 2.0]), np.array([4.0, 5.0, 6.0]), 7)
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvFingerData(q, np.zeros(3), np.zeros(3), 70000)
    glove = sdk.KvGloveData(3, 5, [finger] * 13)
    assert glove.m_frameNumber == 3 and all(glove.finger(i) == finger for i in range(12))
    for bad in (finger, None, [finger] * 11 + [None], [finger] * 11 + [1]):
        with pytest.raises(RuntimeError, match="^new_KvGloveData: invalid argument 3: expected KvFingerData const \\*$"):
            sdk.KvGloveData(1, 1, bad)
    with pytest.raises(ValueError, match="needs 12 finger segments"):
        sdk.KvGloveData(1, 1, [finger] * 11)
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvGloveData(1, 1, (finger,) * 12)


def test_sdi_data_from_arrays(sdk):
    d = sdk.KvSdiData(np.array([0.5, 0.5, 0.5, 0.5]), np.array([1.0, 2.0, 3.0]))
    d.setVelocityIncrement(np.array([7.0, 8.0, 9.0]))
    d.setOrientationIncrement(sdk.kvQuaternion(np.array([1.0, 0, 0, 0])))
    copy = sdk.KvSdiData(d)
    assert copy.m_orientationIncrement.w() == 1.0
    with pytest.raises(ValueError, match="needs 3 values"):
        d.setVelocityIncrement(np.array([1.0]))
    # The constructor is overloaded: a list passes no form's check. The setter is not, so it
    # reports the conversion's own message.
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvSdiData(np.array([1.0, 0, 0, 0]), [1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="^argument 2: KvVector invalid initialiser$"):
        d.setVelocityIncrement([1.0, 2.0, 3.0])


def test_message_payload_setters(sdk):
    m = sdk.KvMessage(0x10, 16)
    m.setDataDouble(2.5)
    m.setDataDouble(2.5, 8)
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        m.setDataDouble(2.5, -1)
    m.setDataF1220(1.5, 0)
    m.setDataFPValue(0, 1.0, 8)


def test_string_forms(sdk):
    info = sdk.KvTimeInfo()
    info.m_year, info.m_month, info.m_day, info.m_hour, info.m_minute, info.m_second = 2023, 6, 5, 14, 3, 9
    info.m_nano = 12345
    ints = sdk.KvIntArray()
    ints.setSize(3)
    for i, v in enumerate((1, -2, 3)):
        ints[i] = v
    strings = sdk.KvStringArray()
    strings.setSize(2)
    strings[0], strings[1] = "a", "b"
    one_empty = sdk.KvStringArray()
    one_empty.setSize(1)
    usb = sdk.KvPortInfo("COM3", sdk.KBR_115k2)
    usb.setVidPid(0x2639, 0x0300)
    ident = sdk.KvDeviceId()
    ident.m_deviceId = 0x01234567
    usb.setDeviceId(ident)
    plain = sdk.KvPortInfo("ttyS1")
    ports = sdk.KvPortInfoArray()
    ports.setSize(1)
    ports[0] = plain
    table = [
        (info, "2023/06/05 14:03:09.000012345"),
        (sdk.KvPressure(101325.0, 3), "101325.000000P age 3"),
        (sdk.KvUShortVector(1, 255, 4096), "[0x0001, 0x00FF, 0x1000]"),
        (ints, "[1,-2,3]"),
        (sdk.KvIntArray(), "[]"),
        (strings, "['a','b']"),
        (one_empty, "['']"),
        (usb, "usb port COM3 at 115200 bps (%s)" % str(ident)),
        (plain, "port ttyS1"),
        (ports, "[port ttyS1]"),
        (sdk.KvString(b"\xffok".decode("utf-8", "surrogateescape")), "\udcffok"),
    ]
    for value, text in table:
        assert str(value) == text
    assert len(str(sdk.KvPressure(1e300, 0))) > 300
    big = sdk.KvDeviceId()
    big.m_deviceId = 2**63 + 5
    assert int(big) == -(2**63) + 5 and [10, 20][sdk.KvDeviceId().__index__()] == 10


def test_texts_with_odd_bytes_round_trip(sdk):
    odd = b"\xff\xc3(ok\x80".decode("utf-8", "surrogateescape")
    text = sdk.KvString(odd)
    assert str(text) == odd and len(text) == 6  # every byte kept
    texts = sdk.KvStringArray()
    texts.setSize(1)
    texts[0] = odd
    assert texts[0] == odd and texts[0].encode("utf-8", "surrogateescape") == b"\xff\xc3(ok\x80"
    for lone in ("\ud800", "a\udfff"):  # not escapes of bytes: UTF-8 has no form for them
        with pytest.raises(TypeError, match="KvString or char \\*"):
            sdk.KvString(lone)
        with pytest.raises(TypeError, match="KvString or char \\*"):
            texts[0] = lone
    assert texts[0] == odd


def test_short_vector_indexing(sdk):
    v = sdk.KvUShortVector(1, 2, 3)
    assert list(v) == [1, 2, 3] and len(v) == 3 and v.get(2) == 3
    v[1] = 65535
    assert v[1] == 65535
    with pytest.raises(IndexError, match="^index out of range$"):
        v[3] = 1
    with pytest.raises(OverflowError, match="argument 3 of type 'uint16_t'"):
        v[0] = 65536
    with pytest.raises(OverflowError, match="in method 'KvUShortVector___getitem__', argument 2 of type 'KvSize'"):
        v[-1]
    assert list(v) == [1, 65535, 3]
