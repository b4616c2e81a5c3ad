"""Type-library records as the module wraps them."""
import numpy as np
import pytest


@pytest.mark.parametrize(
    "code,length,expected",
    [
        ("ABC123" + " " * 14, 0, "ABC123"),
        ("ABCDEFGHIJKLMNOPQRSTUVWX", 0, "ABCDEFGHIJKLMNOPQRST"),
        (b"AB\x00C DEF", 8, "AB\x00C"),
        (b"\xffXY", 3, "\udcffXY"),
        ("short", 20, "short"),
        (b"", 0, ""),
        (None, 0, ""),
    ],
)
def test_make_nice_product_code(sdk, code, length, expected):
    assert sdk.makeNiceProductCode(code, length) == expected


def test_value_record_copies_own_their_vectors(sdk):
    data = sdk.KvCalibratedData()
    data.m_acc[:] = [1.0, 2.0, 3.0]  # the member reads as a view of the record's storage
    copy = sdk.KvCalibratedData(data)
    data.m_acc[0] = 9.0
    np.testing.assert_array_equal(copy.m_acc, [1.0, 2.0, 3.0])

    glove = sdk.KvGloveData()
    glove.finger(11).m_mag.toNdArrayRef()[2] = 5.0
    other = sdk.KvGloveData(glove)
    assert other == glove
    glove.finger(11).m_flags = 1
    assert other != glove
    with pytest.raises(IndexError, match="^index out of range$"):
        glove.finger(12)


def test_finger_quaternion_member_takes_a_buffer(sdk):
    finger = sdk.KvFingerData()
    np.testing.assert_array_equal(finger.m_orientationIncrement.toNdArray(), [0.0, 0.0, 0.0, 0.0])
    finger.m_orientationIncrement = np.array([1.0, 0.0, 0.0, 0.0])
    assert finger.m_orientationIncrement.m_w == 1.0


@pytest.mark.parametrize(
    "count,text,expected",
    [
        (100, "ab", "ab"),  # never more than the text holds
        (3, "abc", "ab"),  # count counts the terminator
        (1, "abc", ""),
        (0, "abc", "abc"),  # 0: the whole text
        (10, "", ""),
        (10, "a\x00bc", "a\x00bc"),  # zero bytes are text too
        (2, "\u00e9x", "\udcc3"),  # bytes of the UTF-8 form
    ],
)
def test_sized_string_takes_at_most_the_text(sdk, count, text, expected):
    s = sdk.KvString(count, text)
    assert str(s) == expected and len(s) == len(expected)
    assert str(sdk.KvString(count, sdk.KvString(s))) == expected  # a KvString as the text


def test_sized_string_without_text_is_zero_bytes(sdk):
    zeros = sdk.KvString(5, None)
    assert len(zeros) == 4 and str(zeros) == ""


def test_string_comparisons_and_pop_back(sdk):
    assert sdk.KvString("ab") < sdk.KvString("abc")
    assert sdk.KvString("b") > sdk.KvString("abc")
    assert sdk.KvString("") < sdk.KvString("a")
    s = sdk.KvString("abcd")
    s.pop_back(2)
    assert s.c_str() == "ab"
    s.pop_back(9)
    assert s.c_str() == ""


@pytest.mark.parametrize(
    "initial,change,text",
    [
        ("", lambda s: s.push_back("x"), "x"),
        ("ab", lambda s: (s.clear(), s.push_back("z")), "z"),
        ("ab", lambda s: s.erase(2), "ab"),  # the terminator itself
        ("abc", lambda s: s.erase(2, 2), "ab"),
    ],
)
def test_item_operations_leave_a_text_that_ends_in_its_storage(sdk, initial, change, text):
    # The array operations may drop the terminating item; c_str reads the text as a C string,
    # past the storage if nothing ended it there (the address sanitizer run reports that).
    s = sdk.KvString(initial)
    change(s)
    assert s.c_str() == text


def test_none_is_refused_as_a_receiver_and_as_a_record_member(sdk):
    port = sdk.KvPortInfo(3)
    with pytest.raises(ValueError, match="None cannot be stored in the member$"):
        port.m_deviceId = None
    with pytest.raises(ValueError, match="None has no members$"):
        sdk.KvPortInfo.vid(None)
    with pytest.raises(ValueError, match="None has no members$"):
        sdk.KvFingerData.mag(None)
    port.m_deviceId = sdk.KvDeviceId()  # a record is still taken


def test_standard_vector_copy_is_freed_with_its_object(sdk, capfd):
    v = sdk.kvVector(np.arange(3.0))
    copy = v.toVector()
    assert copy.own()
    del copy
    assert "memory leak" not in capfd.readouterr().out


def test_socket_allocation_failure_is_runtime_error(sdk, probe):
    assert sdk.KvSocket() is not None
    probe.probeFailAllocations(1)
    try:
        with pytest.raises(RuntimeError, match="^bad allocation$"):
            sdk.KvSocket()
    finally:
        probe.probeFailAllocations(0)


def test_record_equality_with_other_objects_never_raises(sdk):
    assert (sdk.KvString("a") == 5) is False
    assert sdk.KvString("a").__eq__(1.5) is NotImplemented
    # None is the empty text wherever a KvString is taken.
    assert sdk.KvString("a").__eq__(None) is False and sdk.KvString("").__eq__(None) is True
    assert (sdk.KvGloveData() == "x") is False
    assert sdk.KvString("a") == sdk.KvString("a")


def test_enumeration_fields_hold_any_32_bit_value(sdk):
    # Values are not checked against the members; reading one back must not be undefined behaviour
    # (the sanitizer run reports a load of a value outside the enumeration's range).
    outputs = sdk.KvStringOutputTypeArray()
    outputs.push_back(1)
    outputs.setItem(0, -1)
    assert outputs.getItem(0) == -1 and -1 in outputs and 1 not in outputs
    port = sdk.KvPortInfo(3)
    port.m_baudrate = -7
    assert port.m_baudrate == -7
