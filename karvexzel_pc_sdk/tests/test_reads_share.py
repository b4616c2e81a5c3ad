"""Reads share: a call that does not change a record marks it as read, so any number of calls may
read one record at once, on any threads; only a call that changes it is refused meanwhile."""
import threading

import numpy as np
import pytest

from test_record_threads import THREADS, _together
from test_sdk_callbacks import wait_for

pytestmark = pytest.mark.timeout(120)

# What a wrapper does to the records it takes, by the method's name (besides member getters and
# setters, set... and contains...). A method named nowhere fails the walk below until someone says
# which it is.
CHANGING = {
    "__assign__", "assign", "__imul__", "__iadd__", "__isub__", "normalize", "zero", "fill",
    "angularVelocityFromQuaternion", "fromQuaternion", "swap", "append", "clear", "reverse", "__setitem__",
    "__delitem__", "erase", "insert", "push_back", "push_front", "pop_back", "reserve",
}
READING = {
    "__add__", "__radd__", "__sub__", "__mul__", "__rmul__", "__eq__", "__ne__", "__lt__", "__gt__",
    "__contains__", "__getitem__", "getItem", "__len__", "__reversed__", "__str__", "__kvCopy__", "c_str",
    "size", "length", "empty", "rows", "cols", "stride", "offset", "dataSize", "itemCount", "first", "last",
    "find", "findPrefix", "startsWith", "endsWith", "isEqual", "dotProduct", "cartesianLength",
    "toNdArray", "toNdArrayRef", "toVector", "toKvString", "fromRotationMatrix", "isRetired", "messageId",
    "status", "packetId", "packetCounter", "deviceId", "sampleTimeFine", "sampleTimeCoarse", "timeOfArrival",
    "coordinateSystemOrientation", "coordinateSystemVelocity", "calibratedData", "orientationIncrement",
    "orientationQuaternion", "orientationMatrix", "velocity", "velocityIncrement", "calibratedAcceleration",
    "calibratedGyroscopeData", "calibratedMagneticField", "correctedMagneticField", "freeAcceleration",
    "positionLLA", "latitudeLongitude", "accelerationHR", "rateOfTurnHR", "rawAccelerationConverted",
    "rawGyroscopeDataConverted", "rawGyroscopeTemperatureDataConverted", "rawMagneticFieldConverted",
}
# Module functions (the probe build's own among them).
FUNCTIONS = {("swap", 1): "change", ("swap", 2): "change", ("probeScale", 1): "change",
             ("probeMarkMatrix", 1): "change", ("probeAdd", 1): "read", ("probeSum", 1): "read",
             ("probeFirstTimes", 2): "read", ("probeMatrixCopy", 1): "read", ("probeMatrixWindow", 1): "read"}


def expected_mark(method, argnum):
    """What a call of the method does to its argument argnum (1 is the receiver)."""
    if method == "delete":
        return "change"
    if method.endswith("_get") or method.startswith("contains") or method in READING or method == "new":
        return "read"
    if method.endswith("_set") or method.startswith("set") or method in CHANGING:
        # The receiver changes; what it takes is read, except the other side of a swap.
        return "change" if argnum == 1 or method == "swap" else "read"
    return None


def method_of(wrapper, classes):
    if wrapper.startswith(("new_", "delete_")):
        return wrapper.split("_")[0]
    owner = next((c for c in classes if wrapper.startswith(c + "_")), None)
    return wrapper[len(owner) + 1:] if owner else None


def test_every_wrapper_marks_what_it_only_reads_as_read(probe):
    classes = sorted((n for n, v in vars(probe).items() if isinstance(v, type)), key=len, reverse=True)
    marks = probe.probeMarks()
    assert len(marks) > 600  # the whole type library: arrays, texts, vectors, matrices, packets
    wrong, unknown = [], []
    for wrapper, argnum, mark in marks:
        method = method_of(wrapper, classes)
        expected = FUNCTIONS.get((wrapper, argnum)) if method is None else expected_mark(method, argnum)
        if expected is None:
            unknown.append(wrapper)
        elif mark != expected:
            wrong.append((wrapper, argnum, mark))
    assert not unknown, f"say in CHANGING or READING what these do to their records: {sorted(set(unknown))}"
    assert not wrong, f"marked as change though they only read, or the other way round: {wrong}"


def _version(sdk):
    return sdk.KvVersion(1, 2, 3, 4, 5, "extra text " * 100)


# (make the record, one read of it): THREADS threads read the same record at once.
READS = {
    "v[i]": (lambda sdk: sdk.kvVector(np.arange(20000.0)), lambda v: v[19999]),
    "v.getItem(i)": (lambda sdk: sdk.kvVector(np.arange(20000.0)), lambda v: v.getItem(7)),
    "v.toNdArray()": (lambda sdk: sdk.kvVector(np.arange(20000.0)), lambda v: v.toNdArray()),
    "v.m_size": (lambda sdk: sdk.kvVector(np.arange(3.0)), lambda v: v.m_size),
    "KvVector3 v[i]": (lambda sdk: sdk.KvSdiData().m_velocityIncrement, lambda v: v.getItem(1)),
    "m.toNdArray()": (lambda sdk: sdk.kvMatrix(np.zeros((100, 100))), lambda m: m.toNdArray()),
    "m.m_rows": (lambda sdk: sdk.kvMatrix(np.zeros((3, 3))), lambda m: m.m_rows),
    "packet.m_deviceId": (lambda sdk: sdk.KvDataPacket(), lambda p: p.m_deviceId),
    "version.m_extra": (_version, lambda v: v.m_extra),
}


@pytest.mark.parametrize("make,read", READS.values(), ids=READS.keys())
def test_threads_that_only_read_one_record_are_never_refused(sdk, make, read):
    record = make(sdk)

    def reader():
        for _ in range(1000):
            read(record)

    _together(*[reader] * THREADS)


def test_a_sensor_handler_reads_what_the_main_loop_reads(sdk, monkeypatch, tmp_path):
    monkeypatch.setenv("OMBRIXZEL_SIM", f"seed=3;connect-ms=5;advertise-ms=2;log={tmp_path / 's.csv'}")
    reference = sdk.kvVector(np.arange(50000.0))
    total = float(np.arange(50000.0).sum())

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.sums, self.errors = [], [], []

        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))

        def onLiveDataAvailable(self, device, packet):
            try:
                self.sums.append(reference.toNdArray().sum() + reference[0] + reference.m_size - 50000)
            except BufferError as error:
                self.errors.append(error)

    manager, handler = sdk.KvZelConnectionManager(), Handler()
    manager.addKvZelCallbackHandler(handler)
    try:
        manager.enableDeviceDetection()
        assert wait_for(lambda: handler.ports)
        manager.disableDeviceDetection()
        assert manager.openPort(handler.ports[0])
        manager.device(handler.ports[0].deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        while len(handler.sums) + len(handler.errors) < 150:
            assert reference.toNdArray().sum() == total
    finally:
        manager.close()
    assert handler.errors == [] and handler.sums[:150] == [total] * 150
