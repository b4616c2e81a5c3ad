"""copy.copy, copy.deepcopy and pickle of the type library's records.

A proxy copied like a plain Python object is an alias of the same native record, and a copy of a
part's proxy (a member, a glove segment) would not keep its record alive: an explicit destroy of the
record left the copy on freed memory (the address sanitizer run reports that at once).
"""
import copy
import gc
import inspect
import pickle

import numpy as np
import pytest


def _module(sdk):
    return sdk._ombrixzel_pc_sdk_py310_64


def _record_classes(sdk):
    """Every record class of the type library that Python code can construct."""
    found = {}
    for name, cls in vars(sdk).items():
        sdk_class = name.startswith("KvZel") and not name.startswith("KvZelDevicePtrArray")  # the SDK's own
        if not inspect.isclass(cls) or "thisown" not in vars(cls) or sdk_class:
            continue
        try:
            found[name] = cls()
        except Exception:
            continue
    return found


UNCOPYABLE = {"KvSocket"}  # its state belongs to the library and cannot be shared or duplicated


def _filled(cls, items):
    a = cls()
    for item in items:
        a.push_back(item)
    return a  # its state belongs to the library and cannot be shared or duplicated


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_every_record_copies_to_an_independent_record_or_refuses(sdk, copier):
    records = _record_classes(sdk)
    assert len(records) > 40 and "KvZelDevicePtrArray" in records
    for name, record in records.items():
        if name in UNCOPYABLE:
            with pytest.raises(TypeError, match=f"^{type(record).__name__} cannot be copied$"):
                copier(record)
            continue
        copied = copier(record)
        assert int(copied.this) != int(record.this), name
        assert copied.thisown, name
        assert isinstance(copied, type(record)) or type(record).__name__.startswith("_"), name
        del record
        gc.collect()
        str(copied)  # still its own record


COPIES = {
    # (make, change it, read it): changing the copy leaves the original as it was.
    "KvString": (lambda sdk: sdk.KvString("ab"), lambda s: s.append("c"), str),
    "KvIntArray": (lambda sdk: _filled(sdk.KvIntArray, [1, 2, 3]), lambda a: a.setItem(0, 7), list),
    "KvStringArray": (lambda sdk: _filled(sdk.KvStringArray, ["a", "b"]), lambda a: a.setItem(1, "x"), list),
    "KvVector": (lambda sdk: sdk.kvVector(np.arange(3.0)), lambda v: v.setItem(0, 9.0), lambda v: v.toNdArray().tolist()),
    "KvMatrix": (lambda sdk: sdk.kvMatrix(np.eye(2)), lambda m: m.setZero(), lambda m: m.toNdArray().tolist()),
    "KvQuaternion": (lambda sdk: sdk.kvQuaternion(np.array([1.0, 0, 0, 0])), lambda q: q.__setitem__(0, 2.0), list),
    "KvDeviceId": (lambda sdk: sdk.KvDeviceId(), lambda d: setattr(d, "m_deviceId", 5), lambda d: d.m_deviceId),
    "KvMessage": (lambda sdk: sdk.KvMessage(0x42, 8), lambda m: m.setDataDouble(2.0, 8), lambda m: m.dataSize()),
    "KvVersion": (lambda sdk: sdk.KvVersion(1, 2, 3, 4, 5, "x"), lambda v: v.m_extra.append("y"), lambda v: str(v.m_extra)),
    "KvCalibratedData": (lambda sdk: sdk.KvCalibratedData(), lambda c: c.m_acc.__setitem__(0, 4.0), lambda c: c.m_acc.tolist()),
    "KvDataPacket": (lambda sdk: sdk.KvDataPacket(), lambda p: p.setCalibratedAcceleration(np.ones(3)),
                     lambda p: p.calibratedAcceleration().tolist()),
}


@pytest.mark.parametrize("make,change,read", COPIES.values(), ids=COPIES.keys())
def test_changing_a_copy_leaves_the_original(sdk, make, change, read):
    for copier in (copy.copy, copy.deepcopy):
        original = make(sdk)
        before = read(original)
        copied = copier(original)
        assert read(copied) == before
        change(copied)
        assert read(original) == before
        assert read(copied) != before


PARTS = {
    # (the record, a part of it): a copy of the part owns its own record.
    "glove segment": (lambda sdk: sdk.KvGloveData(), lambda g: g.finger(3)),
    "segment's magnetic field": (lambda sdk: sdk.KvGloveData(), lambda g: g.finger(3).m_mag),
    "finger's velocity increment": (lambda sdk: sdk.KvFingerData(), lambda f: f.m_velocityIncrement),
    "finger's quaternion": (lambda sdk: sdk.KvFingerData(), lambda f: f.m_orientationIncrement),
    "version's text": (lambda sdk: sdk.KvVersion(1, 2, 3, 4, 5, "extra"), lambda v: v.m_extra),
    "port's device id": (lambda sdk: sdk.KvPortInfo(3), lambda p: p.m_deviceId),
}


@pytest.mark.parametrize("make,take", PARTS.values(), ids=PARTS.keys())
def test_copy_of_a_part_survives_its_record(sdk, make, take):
    for copier in (copy.copy, copy.deepcopy):
        record = make(sdk)
        copied = copier(take(record))
        text = str(copied)
        gc.collect()
        getattr(_module(sdk), "delete_" + type(record).__name__)(record)  # no live part: allowed
        assert not record.thisown
        gc.collect()
        assert str(copied) == text  # its own record, not the freed one


def test_copies_keep_a_python_subclass_and_its_attributes(sdk):
    class Tagged(sdk.KvIntArray):
        pass

    a = _filled(Tagged, [0, 0])
    a.tag = ["note"]
    shallow, deep = copy.copy(a), copy.deepcopy(a)
    assert type(shallow) is Tagged and type(deep) is Tagged
    assert shallow.tag is a.tag and deep.tag == a.tag and deep.tag is not a.tag
    shallow.setItem(0, 5)
    assert list(a) == [0, 0] and list(shallow) == [5, 0]


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickling_a_record_is_refused_clearly(sdk, protocol):
    for record in (sdk.KvString("a"), _filled(sdk.KvIntArray, [1]), sdk.kvVector(np.ones(2)), sdk.KvDeviceId(), sdk.KvSocket()):
        with pytest.raises(TypeError, match=f"^cannot pickle '{type(record).__name__}' object: it holds a native record"):
            pickle.dumps(record, protocol)
