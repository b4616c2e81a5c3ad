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


def test_sized_string_without_text_is_zero_characters(sdk):
    zeros = sdk.KvString(5, None)
    assert len(zeros) == 4 and str(zeros) == "\0" * 4 and zeros.c_str() == "\0" * 4


def _set_item(s, index, value):
    s[index] = value


def _delete_item(s, index):
    del s[index]


# (make the text, change it or make a new one from it, the characters expected): a text is its
# characters before the terminator, zero bytes among them included, after every operation.
TEXT_CASES = {
    "erase beyond the end": ("abcdef", lambda s: s.erase(2, 2**31), "ab"),
    "erase of the terminator": ("ab", lambda s: s.erase(2), "ab"),
    "erase up to a zero byte": ("a\0bc", lambda s: s.erase(3, 5), "a\0b"),
    "push_back": ("abc", lambda s: s.push_back("x"), "abcx"),
    "push_back of the zero character": ("ab", lambda s: s.push_back(""), "ab\0"),
    "insert past the end": ("ab", lambda s: s.insert("y", 9), "aby"),
    "constructed from a text with a zero byte": ("a\0b", None, "a\0b"),
    "constructed with a count": ("a\0b", lambda s: type(s)(0, s), "a\0b"),
    "constructed with a count cutting after the zero byte": ("a\0b", lambda s: type(s)(3, "a\0b"), "a\0"),
    "append after a zero byte": ("a\0b", lambda s: s.append("c"), "a\0bc"),
    "in-place concatenation": ("a\0b", lambda s: s.__iadd__(type(s)("\0c")), "a\0b\0c"),
    "concatenation": ("a\0b", lambda s: s + type(s)("c"), "a\0bc"),
    "repetition": ("a\0", lambda s: s * 3, "a\0a\0a\0"),
    "in-place repetition": ("a\0", lambda s: s.__imul__(2), "a\0a\0"),
    "slice across a zero byte": ("a\0bc", lambda s: s[1:3], "\0b"),
    "reversal": ("a\0b", reversed, "b\0a"),
    "zero character set inside": ("abc", lambda s: _set_item(s, 1, ""), "a\0c"),
    "deletion": ("a\0b", lambda s: _delete_item(s, 1), "ab"),
    "swap with the terminator": ("ab", lambda s: s.swap(1, 2), "ab"),
    "pop_back": ("ab\0", lambda s: s.pop_back(1), "ab"),
    "setSize counts the terminator": ("ab", lambda s: s.setSize(4), "\0\0\0"),
    "clear": ("ab", lambda s: s.clear(), ""),
}


@pytest.mark.parametrize("initial,change,text", TEXT_CASES.values(), ids=TEXT_CASES.keys())
def test_text_is_its_characters_before_the_terminator(sdk, initial, change, text):
    s = sdk.KvString(initial)
    result = change(s) if change else None
    if isinstance(result, sdk.KvString):  # a new text made from s
        s = result
    assert (str(s), s.c_str(), len(s), s.length()) == (text, text, len(text), len(text))
    assert [s[i] for i in range(len(s))] == list(text)
    assert s == sdk.KvString(text) and s.empty() == (text == "")
    assert s.size() == len(text) + 1 if text else s.size() in (0, 1)
    texts = sdk.KvStringArray()
    texts.push_back(s)
    assert texts[0] == text and texts.find(text) == 0


def test_text_search_sees_only_its_characters(sdk):
    npos = 2**64 - 1
    assert sdk.KvString("abc").find("") == npos and sdk.KvString("a\0b").find("") == 1
    assert "" not in sdk.KvString("abc") and "" in sdk.KvString("a\0b")


def test_message_offsets_that_would_wrap_are_refused(sdk):
    # offset + width wraps to a small number for the large offsets: a crash before.
    m = sdk.KvMessage(8)
    for offset in (2**64 - 1, 2**64 - 8, 2**63, 65535):
        for setter in (m.setDataDouble, m.setDataF1220, m.setDataFP1632, lambda v, o: m.setDataFPValue(3, v, o)):
            with pytest.raises(RuntimeError, match="^the message cannot take the value at that offset$"):
                setter(1.0, offset)
    assert m.dataSize() == 0
    m.setDataDouble(1.0, 65535 - 8)  # the last offset that fits
    assert m.dataSize() == 65535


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
