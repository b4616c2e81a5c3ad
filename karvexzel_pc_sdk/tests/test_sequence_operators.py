"""Concatenation, repetition, membership, deletion and reversal of the 17 array classes, with a
Python list as the reference."""
import importlib

import numpy as np
import pytest

from test_sequences import element_table, filled


def _listed(a, read):
    return [read(a.getItem(i)) for i in range(len(a))]


def test_all_instances_concatenate_repeat_and_reverse_like_lists(sdk):
    table, _packets = element_table(sdk)
    for impl, typed, make, read in table:
        a, b = filled(typed, make, 3), filled(typed, make, 2)
        ra, rb = _listed(a, read), _listed(b, read)
        for result, expected in [(a + b, ra + rb), (b.__radd__(a), ra + rb), (a * 3, ra * 3), (2 * a, ra * 2),
                                 (a * 0, []), (a * -3, []), (reversed(a), ra[::-1]), (a + a, ra + ra)]:
            assert type(result) is typed and result is not a
            assert _listed(result, read) == expected, typed.__name__
        assert _listed(a, read) == ra
        same = a
        a += a  # appends a copy of itself
        assert a is same and _listed(a, read) == ra + ra
        a *= 2
        assert a is same and _listed(a, read) == (ra + ra) * 2
        del a[0]
        assert _listed(a, read) == ((ra + ra) * 2)[1:]
        with pytest.raises(IndexError, match="^index out of range$"):
            del a[len(a)]
        bare = impl() if impl is not typed else None
        if bare is not None and typed.__name__ != "KvString":
            assert type(bare + b) is typed and type(bare * 2) is typed and type(reversed(bare)) is typed


def test_repetition_reserves_its_result_once(sdk):
    text = sdk.KvString("ab")
    for result in (text * 1000, 1000 * text):
        assert str(result) == "ab" * 1000 and result.m_reserved == result.m_size == 2001
    text *= 1000
    assert str(text) == "ab" * 1000 and text.m_reserved == text.m_size == 2001
    assert str(sdk.KvString("ab") * 10**6) == "ab" * 10**6
    ints = sdk.KvIntArray()
    ints.push_back(1)
    ints.push_back(2)
    repeated = ints * 1000
    assert list(repeated) == [1, 2] * 1000 and repeated.m_reserved == repeated.m_size == 2000
    ints *= 1000
    assert ints.m_reserved == ints.m_size == 2000


def test_operators_decline_and_in_place_forms_raise(sdk):
    mod = importlib.import_module(sdk.KvIntArray.__module__)
    a = sdk.KvIntArray()
    a.setSize(2)
    for other in (sdk.KvInt64Array(), [1], None, mod._KvIntArrayImpl()):
        assert a.__add__(other) is NotImplemented
    for count in (2.0, 2**31, -(2**31) - 1, np.int64(2), "2"):
        assert a.__mul__(count) is NotImplemented
    with pytest.raises(TypeError):
        a + [1]
    with pytest.raises(TypeError):
        mod._KvIntArrayImpl() + mod._KvIntArrayImpl()
    with pytest.raises(TypeError):
        a += [1]
    with pytest.raises(TypeError):
        a *= 2.0
    with pytest.raises(OverflowError):
        a *= 2**31
    assert len(a) == 2
    assert len(a * True) == 2 and len(a * -(2**31)) == 0
    # a KvIntArray plus a bare instance: the right operand's reflected form takes it
    bare = mod._KvIntArrayImpl()
    bare.setSize(1)
    bare.setItem(0, 9)
    joined = a + bare
    assert type(joined) is sdk.KvIntArray and list(joined) == [0, 0, 9]


def test_membership_uses_each_element_kind_equality(sdk):
    ints = sdk.KvIntArray()
    ints.setSize(3)
    for i, v in enumerate((5, 6, 7)):
        ints[i] = v
    assert 6 in ints and 8 not in ints
    for bad, error in (("x", TypeError), (1.5, TypeError), (2**40, OverflowError)):
        with pytest.raises(error):
            bad in ints
    wide = sdk.KvInt64Array()
    assert 2**40 not in wide
    with pytest.raises(OverflowError):
        256 in sdk.KvByteArray()
    with pytest.raises(OverflowError, match="in method '_KvIntArrayImpl___delitem__', argument 2 of type 'KvSize'"):
        del ints[-1]
    with pytest.raises(TypeError):
        del ints[0:1]
    assert list(ints) == [5, 6, 7]

    text = sdk.KvString("abc")
    assert "b" in text and 98 in text and "" not in text
    with pytest.raises(TypeError):
        "bc" in text
    strings = sdk.KvStringArray()
    strings.setSize(1)
    strings[0] = "a"
    assert "a" in strings and sdk.KvString("a") in strings
    with pytest.raises(TypeError):
        b"a" in strings

    ports = sdk.KvPortInfoArray()
    ports.setSize(1)
    ports[0] = sdk.KvPortInfo("COM1", sdk.KBR_9600)
    assert sdk.KvPortInfo("COM1", sdk.KBR_115k2) in ports and sdk.KvPortInfo("com1") not in ports
    profiles = sdk.KvFilterProfileArray()
    profiles.setSize(1)
    profiles[0] = sdk.KvFilterProfile(1, 2, "kind", "label", 0, 3, 4)
    assert sdk.KvFilterProfile(9, 9, "other", "other", 0, 3, 4) in profiles
    with pytest.raises(ValueError, match="invalid null reference"):
        None in profiles

    quats = sdk.KvQuaternionArray()
    quats.push_back(np.array([1.0, 0, 0, 0]))
    assert np.array([1.0, 0, 0, 0]) in quats
    with pytest.raises(TypeError, match="argument 2: "):
        [1.0, 0, 0, 0] in quats

    packets = sdk.KvDataPacketPtrArray()
    assert None not in packets
    packets.setSize(1)
    assert None in packets


def test_quaternion_array_methods(sdk):
    a = sdk.KvQuaternionArray()
    with pytest.raises(RuntimeError, match="^out of range$"):
        a.first()
    a.insert(np.array([0.0, 0, 1, 0]), 0)
    a.push_back(np.array([1.0, 0, 0, 0]))
    a.push_front(sdk.kvQuaternion(np.array([0.0, 1, 0, 0])))
    np.testing.assert_array_equal(a.first(), [0, 1, 0, 0])
    last = a.last()
    last[0] = 5.0
    np.testing.assert_array_equal(a.last(), [1, 0, 0, 0])
    assert a.find(np.array([1.0, 0, 0, 0])) == 2 and a.find(np.array([0.5, 0, 0, 0])) < 0
    assert not a.contains(np.array([0.5, 0, 0, 0]))
    q = np.array([0.5, 0.5, 0.5, 0.5])
    a.assign(3, q)
    assert [tuple(x) for x in a] == [tuple(q)] * 3
    a.assign(0, q)
    assert len(a) == 0
    for made in (sdk.KvQuaternionArray(4, q), sdk.KvQuaternionArray(q, 4, 0)):
        assert [tuple(x) for x in made] == [tuple(q)] * 4
    view_source = sdk.kvQuaternion(q)
    copied = sdk.KvQuaternionArray(view_source, 2, 1)
    del view_source  # the array holds copies, never the proxy's record
    assert [tuple(x) for x in copied] == [tuple(q)] * 2
    assert len(sdk.KvQuaternionArray(2)) == 2 and len(sdk.KvQuaternionArray(copied)) == 2
    with pytest.raises(TypeError, match="Wrong number or type of arguments"):
        sdk.KvQuaternionArray([1.0, 0, 0, 0], 1)
    with pytest.raises(TypeError):
        a.push_back([1.0, 0, 0, 0])
