"""The array classes as Python sequences: one table of element makers, a Python list as reference."""
import importlib

import numpy as np
import pytest


def _int(i):
    return i - 5


def _string(i):
    return "t%d\u00e9" % i


def element_table(sdk):
    """(instance class, typed class, element made from an int, element as read back)."""
    mod = importlib.import_module(sdk.KvIntArray.__module__)  # the instance classes are private names
    packets = [sdk.KvDataPacket() for _ in range(10)]
    ids = [sdk.KvDeviceId() for _ in range(10)]
    for i, d in enumerate(ids):
        d.m_deviceId = 1000 + i

    def packet(i):
        return packets[i]

    def record(cls, **fields):
        def make(i):
            obj = cls()
            for name, value in fields.items():
                setattr(obj, name, value + i)
            return obj
        return make

    def message(i):
        return sdk.KvMessage(0x40 + i, i)

    def port(i):
        return sdk.KvPortInfo(i)

    def profile(i):
        return sdk.KvFilterProfile(i, 1, "kind", "label%d" % i)

    def quaternion(i):
        return np.array([1.0, i, 0.0, 0.0])

    same = lambda x: x  # noqa: E731
    return [
        (mod._KvIntArrayImpl, sdk.KvIntArray, _int, same),
        (mod._KvInt64ArrayImpl, sdk.KvInt64Array, lambda i: (i - 5) * 2**40, same),
        (mod._KvByteArrayImpl, sdk.KvByteArray, lambda i: 250 + i // 2, same),
        (mod._KvStringOutputTypeArrayImpl, sdk.KvStringOutputTypeArray, lambda i: 1 << (i % 4), same),
        (mod._KvStringArrayImpl, sdk.KvStringArray, _string, same),
        (mod._KvDeviceIdArrayImpl, sdk.KvDeviceIdArray, lambda i: ids[i], lambda d: d.m_deviceId),
        (mod._KvPortInfoArrayImpl, sdk.KvPortInfoArray, port, lambda p: p.portName()),
        (mod._KvMessageArrayImpl, sdk.KvMessageArray, message, lambda m: (m.messageId(), m.dataSize())),
        (mod._KvFilterProfileArrayImpl, sdk.KvFilterProfileArray, profile, lambda p: (p.type(), p.label())),
        (mod._KvOutputConfigurationArrayImpl, sdk.KvOutputConfigurationArray,
         record(sdk.KvOutputConfiguration, m_dataIdentifier=0x2010, m_frequency=1), lambda r: r.m_dataIdentifier),
        (mod._KvCanOutputConfigurationArrayImpl, sdk.KvCanOutputConfigurationArray,
         record(sdk.KvCanOutputConfiguration, m_canId=7), lambda r: r.m_canId),
        (mod._KvSyncSettingArrayImpl, sdk.KvSyncSettingArray, record(sdk.KvSyncSetting, m_offset=-3),
         lambda r: r.m_offset),
        (mod._KvQuaternionArrayImpl, sdk.KvQuaternionArray, quaternion, lambda q: tuple(q)),
        (mod._KvDataPacketPtrArrayImpl, sdk.KvDataPacketPtrArray, packet, lambda p: int(p.this)),
        (sdk.KvDataPacketPtrArrayImpl, sdk.KvDataPacketPtrArray, packet, lambda p: int(p.this)),
        (sdk.KvZelDevicePtrArrayImpl, sdk.KvZelDevicePtrArray, lambda i: None, lambda d: d),
        (mod._KvStringImpl, sdk.KvString, lambda i: "abcdefghij"[i], same),
    ], packets


SLICES = [slice(None), slice(0, 10, 3), slice(None, None, 2), slice(None, None, -3), slice(None, None, -1),
          slice(-3, None), slice(-100, 3), slice(8, 100), slice(5, 2), slice(2, 2), slice(7, 1, -2),
          slice(2**70, None), slice(None, -2**70, -1)]


def filled(typed, make, n=10):
    a = typed()
    if typed.__name__ == "KvString":
        return typed("".join(make(i) for i in range(n)))
    a.setSize(n) if hasattr(a, "setSize") else None
    for i in range(n):
        a.setItem(i, make(i))
    return a


def test_all_seventeen_instances_index_and_slice_like_a_list(sdk):
    table, _packets = element_table(sdk)
    assert len(table) == 17
    for impl, typed, make, read in table:
        a = filled(typed, make)
        assert isinstance(a, impl)
        reference = [read(a.getItem(i)) for i in range(10)]
        assert reference == [read(a[i]) for i in range(10)] and len(a) == 10
        assert [read(x) for x in a] == reference  # iteration ends at the first IndexError
        for s in SLICES:
            part = a[s]
            assert type(part) is typed, (impl, s)
            assert [read(part.getItem(i)) for i in range(len(part))] == reference[s], (impl, s)
        with pytest.raises(IndexError, match="^index out of range$"):
            a[10]
        with pytest.raises(IndexError, match="^index out of range$"):
            a.setItem(10, make(0))
        for bad in (-1, 2**64, 1.5, "x", None):
            with pytest.raises(ValueError, match="^expected a slice$"):
                a[bad]
        with pytest.raises(ValueError, match="^expected a slice$"):
            a[::0]
        with pytest.raises(OverflowError):
            a.getItem(-1)
        empty = typed()
        assert len(empty) == 0 and list(empty) == [] and len(empty[:]) == 0


def test_item_assignment_and_copies(sdk):
    a = filled(sdk.KvIntArray, lambda i: i)
    a[3] = 70
    assert a[3] == 70 and a[True] == 1
    with pytest.raises(IndexError, match="^index out of range$"):
        a[10] = 7
    with pytest.raises(OverflowError):
        a[-1] = 7
    with pytest.raises(TypeError):
        a[10] = "x"  # the value fails before the bound test
    with pytest.raises(OverflowError):
        a.setItem(0, 2**31)
    part = a[0:4]
    part[0] = 99
    assert a[0] == 0
    del a
    assert list(part) == [99, 1, 2, 70]

    ids = filled(sdk.KvDeviceIdArray, lambda i: sdk.KvDeviceId())
    got = ids[0]
    got.m_deviceId = 5
    assert ids[0].m_deviceId == 0
    ids[0] = got
    assert ids[0].m_deviceId == 5
    with pytest.raises(ValueError, match="invalid null reference"):
        ids.setItem(0, None)

    texts = filled(sdk.KvStringArray, lambda i: "x")
    texts[0] = None
    texts[1] = "a\0b"
    assert texts[0] == "" and texts[1] == "a\0b"
    with pytest.raises(TypeError, match="KvString or char \\*"):
        texts[2] = b"bytes"

    s = sdk.KvString("\u00e9")
    assert len(s) == 2 and s[0] == "\udcc3"
    s[0] = -61
    with pytest.raises(OverflowError):
        s[0] = 200
    assert str(sdk.KvString("abcdef")[::-2]) == "fdb"


def test_string_array_search(sdk):
    a = sdk.KvStringArray()
    a.push_back(sdk.KvString("Alpha"))
    a.push_back(sdk.KvString("beta"))
    npos = 2**64 - 1
    assert (a.find("ALPHA", False), a.find("BETA", False), a.find("alph", False)) == (0, 1, npos)
    assert a.find("beta") == 1 and a.find("BETA") == npos
    assert a.findPrefix("al") == npos and a.findPrefix("al", False) == 0


def test_record_constructors(sdk):
    assert sdk.KvPortInfo(3).portName() == "COM3"
    assert sdk.KvPortInfo("/dev/ttyUSB0", sdk.KBR_115k2).baudrate() == 115200
    assert sdk.KvPortInfo("x" * 255).portName() == ""
    p = sdk.KvFilterProfile(1, 2, "a b", "L" * 50)
    assert (p.kind(), p.label()) == ("a", "L" * 40)
    assert sdk.KvMessage("FA", False).dataSize() == 0
    m = sdk.KvMessage(0x42, 3)
    assert (m.messageId(), m.dataSize()) == (0x42, 3)
    assert sdk.KvMessage(m).messageId() == 0x42
    assert sdk.KvMatrix3x3().toNdArray().shape == (3, 3)
