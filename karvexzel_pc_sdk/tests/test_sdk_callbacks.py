"""The SDK's callback class: deliveries on SDK threads, errors, lifetimes, the simulator's values."""
import copy
import csv
import gc
import os
import pickle
import sys
import threading
import time
import types
import weakref

import numpy as np
import pytest

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def sim(monkeypatch, tmp_path):
    log = tmp_path / "samples.csv"

    def configure(settings=""):
        monkeypatch.setenv("OMBRIXZEL_SIM", f"seed=3;connect-ms=300;advertise-ms=2;log={log}" +
                           (";" + settings if settings else ""))
        return log
    return configure


def wait_for(condition, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()


@pytest.fixture
def Recorder(sdk):
    class Recorder(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.lock = threading.Lock()
            self.ports, self.packets, self.events, self.devices = [], [], [], []
            self.raise_in = None

        def onAdvertisementFound(self, port_info):
            with self.lock:
                self.ports.append(sdk.KvPortInfo(port_info))

        def onLiveDataAvailable(self, device, packet):
            row = (device.bluetoothAddress(), packet.sampleTimeFine(), packet.orientationQuaternion(),
                   packet.calibratedData(), threading.get_ident())
            with self.lock:
                self.packets.append(row)
                self.devices.append(device)

        def onDeviceStateChanged(self, device, newState, oldState):
            with self.lock:
                self.events.append(("state", type(device).__name__, newState, oldState))
            if self.raise_in == "state":
                raise ValueError("handler failed on purpose")

        def onError(self, result, errorString):
            with self.lock:
                self.events.append(("error", result, str(errorString)))
            if self.raise_in == "error":
                raise SystemExit(3)
    return Recorder


def scan(sdk, manager, handler, count):
    manager.enableDeviceDetection()
    assert wait_for(lambda: len(handler.ports) >= count)
    manager.disableDeviceDetection()
    return list(handler.ports)


def test_callbacks_arrive_while_the_main_thread_blocks_in_open_port(sdk, sim, Recorder):
    sim("sensors=2")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    connecting, seen_while_connecting = threading.Event(), threading.Event()
    during = []

    class Watcher(sdk.KvZelCallback):
        # The second sensor reports its state from its own thread while openPort connects it; it
        # goes on only once the first sensor delivered packets meanwhile (or gives up after 30 s).
        def onLiveDataAvailable(self, device, packet):
            if connecting.is_set() and device.bluetoothAddress() == first.bluetoothAddress():
                during.append(threading.get_ident())
                if len(during) >= 5:
                    seen_while_connecting.set()

        def onDeviceStateChanged(self, device, newState, oldState):
            if device.bluetoothAddress() == second.bluetoothAddress() and newState == sdk.KDS_Config:
                connecting.set()
                seen_while_connecting.wait(30)

    watcher = Watcher()
    manager.addKvZelCallbackHandler(handler)
    try:
        first, second = scan(sdk, manager, handler, 2)
        assert manager.openPort(first)
        manager.device(first.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        manager.addKvZelCallbackHandler(watcher)
        assert manager.openPort(second)
        assert seen_while_connecting.is_set()
        assert threading.get_ident() not in during
    finally:
        manager.close()


@pytest.fixture
def opened(sdk, sim, Recorder):
    """One simulated sensor's port opened by a manager with a Recorder registered: (manager,
    recorder, port). The manager is closed after the test."""
    sim("sensors=1;connect-ms=5")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    try:
        (port,) = scan(sdk, manager, handler, 1)
        assert manager.openPort(port)
        yield manager, handler, port
    finally:
        manager.close()


def test_handler_error_raised_by_the_sdk_call_on_the_same_thread(sdk, opened, capfd):
    manager, handler, port = opened
    device = manager.device(port.deviceId())
    handler.raise_in = "state"
    try:
        with pytest.raises(ValueError, match="handler failed on purpose"):
            device.startMeasurement(sdk.KvPayloadMode_CustomMode4)
        assert "handler failed on purpose" in capfd.readouterr().err
        assert ("state", "KvZelDevice", sdk.KDS_Measurement, sdk.KDS_Config) in handler.events
    finally:
        handler.raise_in = None


def test_handler_error_on_an_sdk_thread_is_printed_and_the_process_goes_on(sdk, sim, Recorder, capfd):
    sim("sensors=0;faults=error@20")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    handler.raise_in = "error"  # SystemExit must not end the process either
    manager.addKvZelCallbackHandler(handler)
    try:
        manager.enableDeviceDetection()
        assert wait_for(lambda: handler.events)
        manager.disableDeviceDetection()
        assert handler.events == [("error", sdk.KRV_NOBUS, "Bluetooth adapter stopped responding")]
        err = capfd.readouterr().err
        assert "SystemExit: 3" in err and "Traceback" in err
        assert manager.enableDeviceDetection() and manager.disableDeviceDetection()
    finally:
        manager.close()


def test_six_sensors_deliver_the_values_the_simulator_produced(sdk, sim, Recorder):
    log = sim("connect-ms=5")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    try:
        ports = scan(sdk, manager, handler, 6)
        for port in ports:
            assert manager.openPort(port)
        for port in ports:
            assert manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        assert wait_for(lambda: len({p[0] for p in handler.packets}) == 6 and len(handler.packets) >= 60)
    finally:
        manager.close()
    truth = {}
    with open(log, newline="") as f:
        for row in csv.DictReader(f):
            truth[(row["address"], int(row["sampleTimeFine"]))] = row
    with handler.lock:
        packets = list(handler.packets)
    for address, stamp, quaternion, calibrated, _ in packets:
        row = truth[(address, stamp)]
        assert quaternion.dtype == np.float64 and quaternion.shape == (4,)
        np.testing.assert_array_equal(quaternion, [float(row[k]) for k in ("qw", "qx", "qy", "qz")])
        for member, prefix in (("m_acc", "acc"), ("m_gyr", "gyr"), ("m_mag", "mag")):
            np.testing.assert_array_equal(getattr(calibrated, member),
                                          [float(row[prefix + axis]) for axis in "XYZ"])


def test_device_and_packet_kept_beyond_their_callback_raise(sdk, sim, Recorder):
    sim("sensors=1;connect-ms=5")
    kept = {}

    class Keeper(Recorder):
        def onLiveDataAvailable(self, device, packet):
            kept.setdefault("device", device)
            kept.setdefault("packet", packet)

    manager, handler = sdk.KvZelConnectionManager(), Keeper()
    manager.addKvZelCallbackHandler(handler)
    try:
        (port,) = scan(sdk, manager, handler, 1)
        manager.openPort(port)
        manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        assert wait_for(lambda: "packet" in kept)
        assert wait_for(lambda: not kept["device"].isValid())  # its callback returned
        with pytest.raises(RuntimeError, match="after the callback"):
            kept["device"].deviceTagName()
        assert not kept["device"].isValid()
        for use in (kept["packet"].orientationQuaternion, kept["packet"].sampleTimeFine,
                    lambda: sdk.KvDataPacket(kept["packet"])):
            with pytest.raises(RuntimeError, match="copy packets you keep"):
                use()
    finally:
        manager.close()


def registered_handler_that_saw_a_sensor(sdk, sim, Recorder):
    """A manager and a weak reference to the only reference-holder of its handler, which has
    been called back once the manager detected the simulated sensor."""
    sim("sensors=1")
    manager = sdk.KvZelConnectionManager()
    handler = Recorder()
    alive = weakref.ref(handler)
    manager.addKvZelCallbackHandler(handler)
    del handler
    gc.collect()
    assert alive() is not None
    manager.enableDeviceDetection()
    assert wait_for(lambda: alive().ports)
    manager.disableDeviceDetection()
    return manager, alive


def test_registered_handler_stays_alive_until_removed(sdk, sim, Recorder):
    manager, alive = registered_handler_that_saw_a_sensor(sdk, sim, Recorder)
    manager.removeKvZelCallbackHandler(alive())
    gc.collect()
    assert alive() is None
    manager.close()


def test_destroying_the_manager_releases_its_handlers(sdk, sim, Recorder):
    manager, alive = registered_handler_that_saw_a_sensor(sdk, sim, Recorder)
    del manager
    gc.collect()
    assert alive() is None


# Sequences of registration changes, each step with the references its registrations then hold
# on the handler h: each registration holds one from its add until it has ended, an add that
# registers nothing holds none, and what ends a registration gives its reference back once.
def _closed_device_add(c):
    c.manager.closePort(c.port)
    try:  # (a kept traceback would hold the handler)
        c.device.addKvZelCallbackHandler(c.h)
        raise AssertionError("no error")
    except RuntimeError as error:
        assert str(error) == "KvZelDevice used after its port was closed"


REGISTRATION_STEPS = {
    "added twice, then removed": [(lambda c: c.manager.addKvZelCallbackHandler(c.h), 1),
                                  (lambda c: c.manager.addKvZelCallbackHandler(c.h), 1),
                                  (lambda c: c.manager.removeKvZelCallbackHandler(c.h), 0)],
    "on the manager and its device, removed along the chain": [
        (lambda c: c.manager.addKvZelCallbackHandler(c.h), 1), (lambda c: c.device.addKvZelCallbackHandler(c.h), 2),
        (lambda c: c.device.removeKvZelCallbackHandler(c.h), 1), (lambda c: c.device.addKvZelCallbackHandler(c.h), 2),
        (lambda c: c.manager.removeKvZelCallbackHandler(c.h), 0)],
    "on a device, cleared along the manager's chain": [(lambda c: c.device.addKvZelCallbackHandler(c.h), 1),
                                                        (lambda c: c.manager.clearKvZelCallbackHandlers(), 0)],
    "replaced by another, and by itself": [
        (lambda c: c.manager.addKvZelCallbackHandler(c.h), 1), (lambda c: c.manager.addKvZelCallbackHandler(c.h, False), 1),
        (lambda c: c.manager.addKvZelCallbackHandler(c.other, False), 0)],
    "its manager destroyed": [(lambda c: c.second.addKvZelCallbackHandler(c.h), 1), (lambda c: delattr(c, "second"), 0)],
    "on a device whose port was closed": [(_closed_device_add, 0)],
}


@pytest.mark.parametrize("case", REGISTRATION_STEPS)
def test_each_registration_holds_its_handler_once_until_it_ends(sdk, opened, Recorder, case):
    manager, _, port = opened
    c = types.SimpleNamespace(h=Recorder(), other=Recorder(), second=sdk.KvZelConnectionManager(), manager=manager,
                              port=port, device=manager.device(port.deviceId()))
    baseline = sys.getrefcount(c.h)
    for i, (step, held) in enumerate(REGISTRATION_STEPS[case]):
        step(c)
        extra = sys.getrefcount(c.h) - baseline  # (not inside the assert, which keeps its operands)
        assert extra == held, f"step {i + 1}"


def test_protected_handlers_and_plain_class(sdk):
    plain = sdk.KvZelCallback()
    with pytest.raises(RuntimeError, match="accessing protected member onError"):
        plain.onError(0, None)
    with pytest.raises(TypeError, match="argument 2 of type 'KvZelCallback \\*'"):
        sdk.KvZelConnectionManager().addKvZelCallbackHandler(object())


def test_manager_that_cannot_start_raises(sdk, sim):
    sim("faults=no-manager")
    with pytest.raises(RuntimeError, match="Could not initialise the Bluetooth adapter"):
        sdk.KvZelConnectionManager()


def test_objects_kept_past_their_callbacks_stay_safe_for_good(sdk, sim):
    """Whatever a handler keeps (the proxy, its pointer object, a bound method, a traceback's frame) is either a copy of its own (port descriptions) or refused
    ("retired") however many callbacks later it is used: the SDK frees its objects a while after
    their callback. A member taken from them during the call is a copy of its own too."""
    sim("sensors=64;connect-ms=1")
    kept, lock = {}, threading.Lock()

    class Keeper(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.live = [], 0

        def onAdvertisementFound(self, port_info):
            kept.setdefault("port", port_info)
            kept.setdefault("port's id", (port_info.m_deviceId, port_info.m_deviceId.m_deviceId))
            self.ports.append(sdk.KvPortInfo(port_info))

        def onBatteryUpdated(self, device, batteryLevel, chargingStatus):
            kept.setdefault("battery device", device)

        def onDeviceStateChanged(self, device, newState, oldState):
            kept.setdefault("state device", device)
            if newState == sdk.KDS_Measurement and "raise" in kept:
                raise ValueError("handler failed on purpose")

        def onLiveDataAvailable(self, device, packet):
            with lock:
                self.live += 1
                if "packet" not in kept:
                    kept.update({"device": device, "packet": packet,
                                 "packet pointer": packet.this, "packet method": packet.sampleTimeFine,
                                 "packet's id": (packet.m_deviceId, packet.m_deviceId.m_deviceId)})

    manager, handler = sdk.KvZelConnectionManager(), Keeper()
    manager.addKvZelCallbackHandler(handler)
    try:
        manager.enableDeviceDetection()
        assert wait_for(lambda: len(handler.ports) == 64)
        manager.disableDeviceDetection()
        address = handler.ports[0].bluetoothAddress()
        for port in handler.ports:
            assert manager.openPort(port)
        devices = [manager.device(port.deviceId()) for port in handler.ports]
        kept["raise"] = True
        with pytest.raises(ValueError) as raised:
            devices[0].startMeasurement(sdk.KvPayloadMode_CustomMode4)
        del kept["raise"]
        frames = []
        tb = raised.value.__traceback__
        while tb:
            frames.append(tb.tb_frame)
            tb = tb.tb_next
        kept["traceback's device"] = next(f.f_locals["device"] for f in frames if "device" in f.f_locals)
        for device in devices[1:]:
            device.startMeasurement(sdk.KvPayloadMode_CustomMode4)
        assert wait_for(lambda: "packet" in kept)
        start = handler.live
        # Far beyond the SDK's own grace for late use (4096 callbacks).
        assert wait_for(lambda: handler.live > start + 5000, seconds=30)
        for name in ("device", "battery device", "state device", "traceback's device"):
            assert not kept[name].isValid(), name
            with pytest.raises(RuntimeError, match="after the callback that handed it over returned"):
                kept[name].deviceTagName()
        for use in (kept["packet"].orientationQuaternion, kept["packet method"],
                    lambda: sdk.KvDataPacket(kept["packet"]), lambda: sdk.KvDataPacket(kept["packet pointer"])):
            with pytest.raises(RuntimeError, match="copy packets you keep"):
                use()
        assert kept["port"].bluetoothAddress() == address
        for name in ("port's id", "packet's id"):
            part, value = kept[name]
            assert value != 0 and part.m_deviceId == value, name
        assert manager.openPort(kept["port"])
    finally:
        manager.close()


def test_a_kept_error_text_is_a_copy_of_its_own(sdk, sim, Recorder):
    sim("sensors=0;faults=error@1")
    kept = []

    class Keeper(Recorder):
        def onError(self, result, errorString):
            kept.append(errorString)

    manager, handler = sdk.KvZelConnectionManager(), Keeper()
    manager.addKvZelCallbackHandler(handler)
    try:
        manager.enableDeviceDetection()
        assert wait_for(lambda: kept)
        manager.disableDeviceDetection()  # the SDK's own text is gone with its thread
        assert str(kept[0]) == "Bluetooth adapter stopped responding"
    finally:
        manager.close()


def test_devices_of_a_manager_keep_it_alive(sdk, sim, Recorder):
    sim("sensors=2;connect-ms=5")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    first, _ = scan(sdk, manager, handler, 2)
    assert manager.openPort(first)
    alive = weakref.ref(manager)
    device, devices = manager.device(first.deviceId()), manager.connectedDevices()
    element, part = devices[0], devices[0:1]
    del manager, devices
    gc.collect()
    for d in (device, element, part[0]):
        assert d.isValid() and d.bluetoothAddress() == first.bluetoothAddress()
    alive().close()
    assert not device.isValid()
    del device, element, part, d
    gc.collect()
    assert alive() is None


def _filled(sdk, devices):
    array = sdk.KvZelDevicePtrArray()
    for d in devices:
        array.push_back(d)
    return array


# Ways a script puts devices into arrays of its own: each array answers devices that stay readable
# after the script dropped the manager (whose destruction frees them).
DEVICE_ARRAYS = {
    "push_back": lambda sdk, d, ds: _filled(sdk, [d]),
    "insert": lambda sdk, d, ds: (lambda a: (a.insert(d, 0), a)[1])(sdk.KvZelDevicePtrArray()),
    "setItem": lambda sdk, d, ds: (lambda a: (a.setSize(1), a.setItem(0, d), a)[2])(sdk.KvZelDevicePtrArray()),
    "item assignment": lambda sdk, d, ds: (lambda a: (a.setSize(1), a.__setitem__(0, d), a)[2])(sdk.KvZelDevicePtrArray()),
    "append an array": lambda sdk, d, ds: (lambda a: (a.append(ds), a)[1])(sdk.KvZelDevicePtrArray()),
    "copy.copy": lambda sdk, d, ds: copy.copy(ds),
    "joined": lambda sdk, d, ds: sdk.KvZelDevicePtrArray() + ds,
    "repeated": lambda sdk, d, ds: _filled(sdk, [d]) * 2,
    "added in place": lambda sdk, d, ds: (lambda a: (a.__iadd__(ds), a)[1])(sdk.KvZelDevicePtrArray()),
}


def test_device_arrays_a_script_fills_keep_their_managers_alive(sdk, sim, Recorder):
    sim("sensors=2;connect-ms=5")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    ports = scan(sdk, manager, handler, 2)
    for port in ports:
        assert manager.openPort(port)
    addresses = {p.bluetoothAddress() for p in ports}
    alive = weakref.ref(manager)
    del handler
    for name, make in DEVICE_ARRAYS.items():
        array = make(sdk, manager.device(ports[0].deviceId()), manager.connectedDevices())
        del manager
        gc.collect()
        assert alive() is not None, name
        assert len(array) >= 1 and array[0].isValid() and array[0].bluetoothAddress() in addresses, name
        manager = alive()
        del array
    alive().close()
    del manager
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle.dumps])
def test_a_handler_refuses_to_be_copied(sdk, sim, Recorder, duplicate):
    sim("sensors=1")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    try:
        with pytest.raises(TypeError, match="callback handler cannot be copied"):
            duplicate(handler)
        scan(sdk, manager, handler, 1)  # the original still receives its callbacks
    finally:
        manager.close()


def test_sdk_objects_refuse_to_be_copied_or_pickled(sdk, sim, Recorder):
    """A copy of a manager or a device would be a second proxy of the very same SDK object (closing
    the copy closes the original), so copying is refused like pickling."""
    sim("sensors=1")
    manager, handler = sdk.KvZelConnectionManager(), Recorder()
    manager.addKvZelCallbackHandler(handler)
    try:
        (port,) = scan(sdk, manager, handler, 1)
        assert manager.openPort(port)
        device = manager.device(port.deviceId())
        for obj in (manager, device):
            name = type(obj).__name__
            for duplicate in (copy.copy, copy.deepcopy):
                with pytest.raises(TypeError, match=f"^{name} cannot be copied: it stands for an object the SDK holds$"):
                    duplicate(obj)
            for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
                with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object"):
                    pickle.dumps(obj, protocol)
        assert device.isValid() and device.deviceTagName() is not None  # untouched by the attempts
    finally:
        manager.close()


def _streaming(sdk, manager, handler, sensors):
    ports = scan(sdk, manager, handler, sensors)
    for port in ports:
        assert manager.openPort(port)
        manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)


def _threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("owner", ["manager", "device"])
@pytest.mark.parametrize("first", ["handler", "manager"])
def test_an_unreachable_manager_closes_even_when_its_handler_refers_to_it(sdk, sim, Recorder, capfd, first, owner):
    # handler -> manager -> the module's registration -> handler, left behind by a function that
    # returns while the sensors stream, made in either order: a full collection frees the whole
    # cycle and the sensors close. No delivery meets a handler that the collector is taking apart
    # (its attributes cleared) nor one whose native part is gone.
    sim("sensors=2;connect-ms=5")
    threads = _threads()

    def leave_cycle():
        if first == "handler":
            handler, manager = Recorder(), sdk.KvZelConnectionManager()
        else:
            manager, handler = sdk.KvZelConnectionManager(), Recorder()
        manager.addKvZelCallbackHandler(handler)
        _streaming(sdk, manager, handler, 2)
        assert wait_for(lambda: len(handler.packets) > 4)
        if owner == "device":
            manager.removeKvZelCallbackHandler(handler)
            manager.device(handler.ports[0].deviceId()).addKvZelCallbackHandler(handler)
        handler.manager = manager
        return weakref.ref(manager), weakref.ref(handler)

    gone = [leave_cycle() for _ in range(3)]

    def collected():
        # A delivery a collection meets in flight keeps its handler (and the cycle) until it
        # returns: the next collection frees that cycle.
        gc.collect(2)
        return all(m() is None and h() is None for m, h in gone)

    assert wait_for(collected)
    assert wait_for(lambda: _threads() <= threads)
    assert capfd.readouterr().err == ""


def test_tracebacks_of_handlers_failing_on_several_sensor_threads_come_out_whole(sdk, sim, capfd):
    sim("sensors=6;connect-ms=5")
    failures = threading.Semaphore(0)

    class Failing(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.left = [], 600
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            if self.left > 0:
                self.left -= 1
                failures.release()
                raise ValueError("handler failed on purpose " + "x" * 2000)

    manager, handler = sdk.KvZelConnectionManager(), Failing()
    manager.addKvZelCallbackHandler(handler)
    try:
        _streaming(sdk, manager, handler, 6)
        for _ in range(600):
            assert failures.acquire(timeout=30)
    finally:
        manager.close()
    err = capfd.readouterr().err
    blocks = err.split("Traceback (most recent call last):\n")[1:]
    assert len(blocks) == 600
    for block in blocks:
        assert block.count("ValueError: handler failed on purpose") == 1, block[:300]
        assert block.endswith("x" * 2000 + "\n") or "\nombrixzel sdk: " in block, block[-300:]


def test_a_handler_error_on_an_sdk_thread_becomes_the_managers_last_result(sdk, opened):
    manager, handler, port = opened
    assert manager.lastResult() == sdk.KRV_OK
    calls = threading.Semaphore(0)

    class Failing(sdk.KvZelCallback):
        def onLiveDataAvailable(self, device, packet):
            calls.release()
            raise ValueError("handler failed on purpose")

    failing = Failing()
    manager.addKvZelCallbackHandler(failing)
    manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
    assert calls.acquire(timeout=30)
    assert wait_for(lambda: manager.lastResult() == sdk.KRV_ERROR, 30)
    assert "onLiveDataAvailable" in manager.lastResultText()
    # The other handlers of the manager still receive every packet.
    assert wait_for(lambda: len(handler.packets) > 3, 30)
