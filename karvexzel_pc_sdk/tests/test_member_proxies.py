"""Proxies of a part of a record: members of class type and methods answering with their record.

Such a proxy shows the record's own storage, so it must keep the record alive: taken from a
temporary and kept past a collection, it would otherwise read and write freed memory (the module's
tests run under AddressSanitizer too, which reports that at once).
"""
import gc
import inspect
import weakref

import numpy as np
import pytest

IDENTITY = np.array([1.0, 0.0, 0.0, 0.0])
HALF = np.array([0.5, 0.5, 0.5, 0.5])


def _version(sdk):
    return sdk.KvVersion(1, 2, 3, 4, 5, "extra")


def _with_device_id(record):
    record.m_deviceId.m_deviceId = 0x1234  # written through the member's proxy
    return record


def _finger(sdk):
    return sdk.KvFingerData(HALF, np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0]), 7)


def _glove(sdk):
    return sdk.KvGloveData(3, 5, [_finger(sdk)] * 12)


# How to read a part and change it, by the part's class: (read, write, read after the write).
ACCESS = {
    "KvString": (str, lambda s: s.append("!"), lambda before: before + "!"),
    "KvDeviceId": (lambda d: d.m_deviceId, lambda d: setattr(d, "m_deviceId", 77), lambda _: 77),
    "KvQuaternion": (lambda q: q.m_w, lambda q: setattr(q, "m_w", -2.0), lambda _: -2.0),
    "KvVector3": (lambda v: v.getItem(0), lambda v: v.setItem(0, -2.0), lambda _: -2.0),
    "KvVector": (lambda v: v.getItem(0), lambda v: v.setItem(0, -2.0), lambda _: -2.0),
    "KvFingerData": (lambda f: f.m_flags, lambda f: setattr(f, "m_flags", 9), lambda _: 9),
    "KvMatrix": (lambda m: m.toNdArray()[0, 0], lambda m: m.setZero(), lambda _: 0.0),
    "KvEuler": (lambda e: e.m_roll, lambda e: setattr(e, "m_roll", -2.0), lambda _: -2.0),
}

# name: (make the record, take the part from it, what the part reads first)
PARTS = {
    "KvVersion.m_extra": (_version, lambda r: r.m_extra, "extra"),
    "KvPortInfo.m_deviceId": (lambda sdk: _with_device_id(sdk.KvPortInfo(3)), lambda r: r.m_deviceId, 0x1234),
    "KvDataPacket.m_deviceId": (lambda sdk: _with_device_id(sdk.KvDataPacket()), lambda r: r.m_deviceId, 0x1234),
    "KvFingerData.m_orientationIncrement": (_finger, lambda r: r.m_orientationIncrement, 0.5),
    "KvFingerData.m_velocityIncrement": (_finger, lambda r: r.m_velocityIncrement, 1.0),
    "KvFingerData.m_mag": (_finger, lambda r: r.m_mag, 4.0),
    "KvSdiData.m_orientationIncrement": (lambda sdk: sdk.KvSdiData(HALF, np.ones(3)),
                                         lambda r: r.m_orientationIncrement, 0.5),
    "KvSdiData.m_velocityIncrement": (lambda sdk: sdk.KvSdiData(HALF, np.ones(3)),
                                      lambda r: r.m_velocityIncrement, 1.0),
    # Methods answering with their record or a part of it, and chains of parts.
    "KvString.append": (lambda sdk: sdk.KvString("ab"), lambda r: r.append("c"), "abc"),
    "KvVersion.m_extra.append": (_version, lambda r: r.m_extra.append("+"), "extra+"),
    "KvGloveData.finger": (_glove, lambda r: r.finger(11), 7),
    "KvGloveData.finger.m_mag": (_glove, lambda r: r.finger(11).m_mag, 4.0),
    "KvFingerData.mag": (_finger, lambda r: r.mag(), 4.0),
    "KvVector.__assign__": (lambda sdk: sdk.kvVector(3), lambda r: r.__assign__(np.array([3.0, 2.0, 1.0])), 3.0),
    "KvVector.angularVelocityFromQuaternion": (lambda sdk: sdk.kvVector(3),
                                               lambda r: r.angularVelocityFromQuaternion(IDENTITY, 0.1), 0.0),
    "KvQuaternion.__assign__": (lambda sdk: sdk.kvQuaternion(None), lambda r: r.__assign__(HALF), 0.5),
    "KvQuaternion.fromRotationMatrix": (lambda sdk: sdk.kvQuaternion(None),
                                        lambda r: r.fromRotationMatrix(np.eye(3)), 1.0),
    "KvMatrix.__assign__": (lambda sdk: sdk.kvMatrix(2, 2), lambda r: r.__assign__(np.full((2, 2), 3.0)), 3.0),
    "KvMatrix.fromQuaternion": (lambda sdk: sdk.kvMatrix(3, 3), lambda r: r.fromQuaternion(IDENTITY), 1.0),
    "KvEuler.fromQuaternion": (lambda sdk: sdk.KvEuler(1, 2, 3), lambda r: r.fromQuaternion(IDENTITY), 0.0),
}


@pytest.mark.parametrize("make,take,first", PARTS.values(), ids=PARTS.keys())
def test_part_of_a_dropped_record_keeps_it_alive(sdk, make, take, first):
    record = make(sdk)
    alive = weakref.ref(record)
    part = take(record)
    del record
    gc.collect()
    read, write, written = ACCESS[type(part).__name__]
    assert read(part) == first
    write(part)
    assert read(part) == written(first)
    assert alive() is not None
    del part
    gc.collect()
    assert alive() is None  # and goes with its last part


@pytest.mark.parametrize("make,take,first", PARTS.values(), ids=PARTS.keys())
def test_explicit_destroy_is_refused_while_a_part_is_shown(sdk, make, take, first):
    module = sdk._ombrixzel_pc_sdk_py310_64
    record = make(sdk)
    part = take(record)
    destroy = getattr(module, "delete_" + type(record).__name__)
    destroy_part = getattr(module, "delete_" + type(part).__name__)
    refusal = r"^cannot destroy Kv\w+ while it lies in another record or proxies of its parts are alive"
    with pytest.raises(BufferError, match=refusal):
        destroy(record)  # would leave the part's proxy on freed memory
    with pytest.raises(BufferError, match=refusal):
        destroy_part(part)  # would free storage the record owns
    assert ACCESS[type(part).__name__][0](part) == first
    del part
    gc.collect()
    destroy(record)
    assert not record.thisown


def _shows_foreign_storage(value):
    """A proxy, or a bare pointer object, that does not own what it points to."""
    if type(value).__name__ == "SwigPyObject":
        return not value.own()
    return hasattr(type(value), "thisown") and not value.thisown


def _member_proxies(sdk):
    """Class.member for every member of every class that reads as a proxy not owning its record."""
    found = set()
    for name, cls in vars(sdk).items():
        if not inspect.isclass(cls) or not hasattr(cls, "thisown"):
            continue
        members = {m for c in cls.__mro__ for m, v in vars(c).items() if isinstance(v, property) and m != "thisown"}
        if not members:
            continue
        record = sdk.BooleanExit(True) if cls is sdk.BooleanExit else cls()
        for member in members:
            value = getattr(record, member)
            if _shows_foreign_storage(value):
                found.add(f"{name}.{member}")
    return found


def test_every_member_proxy_is_in_the_table(sdk):
    found = _member_proxies(sdk)
    assert "KvVersion.m_extra" in found  # the sweep reaches them
    assert found - set(PARTS) == set()


def test_short_vector_values_are_reached_by_index_only(sdk):
    # Its raw array read as a bare pointer into the record that could outlive it.
    v = sdk.KvUShortVector(1, 2, 3)
    with pytest.raises(AttributeError):
        v.m_data
    v[1] = 7
    assert list(v) == [1, 7, 3]
