"""SDK handler and sensor manager against a scripted SDK (real-SDK runs: test_simulated_sensors)."""
import logging
import threading
import time

import numpy as np
import pytest

import fakesdk
from conftest import HANG_S, require_display
from src.utils import imumanager, rovikhandler, user_settings


@pytest.fixture
def sdk(monkeypatch):
    fake = fakesdk.FakeSdk(3)
    monkeypatch.setattr(rovikhandler, "zel", fake)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 150)
    monkeypatch.setattr(imumanager, "SYNC_SETTLE_S", 0.0)
    return fake


@pytest.fixture
def messages(caplog):
    caplog.set_level(logging.DEBUG)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records]


def packet(i, t=None):
    return fakesdk.Packet(t if t is not None else i, [1, 0, 0, i], [i, 0, 9.8], [0, i, 0], [i, 1, 2])


def test_full_buffer_replaces_its_newest_packet(sdk):
    h = rovikhandler.RovikHandler()
    device = sdk.devices["S0"]
    for i in range(1, 7):
        h.onLiveDataAvailable(device, packet(i))
    got = []
    while (p := h.getNextPacket("AA:00")) is not None:
        got.append(p.t)
    assert got == [1, 2, 3, 4, 6]
    assert h.getNextPacket("AA:99") is None


# (case, counters of the packets sensor S0 delivers (None: the packet has none), packets of S0
# taken after each delivery, lost counts); S1's packets arrive in order and are always taken.
LOSSES = [
    ("consecutive", [1, 2, 3], 1, {}),
    ("counter-gap", [7, 8, 11, 12, 20], 1, {"AA:00": 2 + 7}),
    ("counter-wraps", [65534, 65535, 0, 1, 3], 1, {"AA:00": 1}),
    ("repeated-packet", [4, 5, 5, 6], 1, {}),
    ("full-buffer", list(range(1, 9)), 0, {"AA:00": 3}),
    ("full-buffer-and-gap", [1, 2, 3, 4, 5, 9], 0, {"AA:00": 1 + 3}),
    ("no-counter", [None] * 7, 0, {"AA:00": 2}),
]


@pytest.mark.parametrize("counters, take, lost", [c[1:] for c in LOSSES],
                         ids=[c[0] for c in LOSSES])
def test_lost_packets_are_counted_per_sensor(sdk, counters, take, lost):
    """A gap in a sensor's packet counter (the sensor skipped packets) and every packet a full
    buffer drops count as lost; the counter counts modulo 2^16."""
    h = rovikhandler.RovikHandler()
    for k, counter in enumerate(counters):
        h.onLiveDataAvailable(sdk.devices["S0"], fakesdk.Packet(k, [1, 0, 0, 0], counter=counter))
        h.onLiveDataAvailable(sdk.devices["S1"], fakesdk.Packet(k, [1, 0, 0, 0], counter=k))
        h.getNextPacket("AA:01")
        for _ in range(take):
            h.getNextPacket("AA:00")
    assert h.lostPacketCounts() == lost


def test_packets_are_copied_during_the_callback(sdk):
    h = rovikhandler.RovikHandler()
    original = packet(1)
    h.onLiveDataAvailable(sdk.devices["S0"], original)
    original.t = 99
    assert h.getNextPacket("AA:00").t == 1


def test_scan_ends_on_time_out_and_connects_with_one_retry(sdk, messages):
    sdk.open_failures = {"AA:01": 1, "AA:02": 2}
    h = rovikhandler.RovikHandler()
    assert h.initialize()
    start = time.monotonic()
    h.scanForZels()
    assert 0.1 < time.monotonic() - start < HANG_S  # 150 ms: it did wait for the time-out
    assert sdk.manager.calls == ["enableDeviceDetection", "disableDeviceDetection"]
    h.connectZels()
    assert [d.tag for d in h.connectedZels] == ["S0", "S1"]
    log = messages()
    assert ("INFO", "Using Ombrix Zel SDK version: 9.9.9") in log
    assert ("INFO", "Number of connected Zels: 3. Press any key to start.") in log
    assert ("INFO", "Stopped scanning for devices.") in log
    assert ("WARNING", "Connection to Device AA:01 failed, retrying...") in log
    assert ("INFO", "Device AA:01 retry connected:") in log
    assert ("ERROR", "Could not open Zel. Reason: no answer") in log
    assert ("INFO", "Found a device with Tag: S1 @ address: AA:01") in log


def test_error_callback_ends_the_scan_at_once(sdk, monkeypatch, messages):
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", int(10 * HANG_S * 1000))
    sdk.error_during_scan = True
    h = rovikhandler.RovikHandler()
    h.initialize()
    scan = threading.Thread(target=h.scanForZels, daemon=True)
    scan.start()
    scan.join(HANG_S)
    assert not scan.is_alive()  # ended by the error: its time-out is ten times further away
    assert ("ERROR", "Error received: radio lost") in messages()
    assert ("INFO", "result 258") in messages()


def test_whitelist_ignores_other_sensors(sdk, monkeypatch, messages):
    monkeypatch.setattr(user_settings, "ADDRESS_WHITELIST", {"AA:01"})
    h = rovikhandler.RovikHandler()
    for port in sdk.ports:
        h.onAdvertisementFound(port)
    assert [p.address for p in h.detectedZels] == ["AA:01"]
    assert ("INFO", "Ignoring AA:00") in messages()


def test_powered_down_sensor_leaves_the_list_unless_closing(sdk, messages):
    h = rovikhandler.RovikHandler()
    h.connectedZels = list(sdk.devices.values())
    h.onDeviceStateChanged(sdk.devices["S1"], 3, 2)
    assert len(h.connectedZels) == 3
    h.onDeviceStateChanged(sdk.devices["S1"], fakesdk.KDS_Destructing, 3)
    assert [d.tag for d in h.connectedZels] == ["S0", "S2"]
    assert ("INFO", "S1 Device powered down") in messages()
    h.closing = True
    h.onDeviceStateChanged(sdk.devices["S0"], fakesdk.KDS_Destructing, 3)
    assert [d.tag for d in h.connectedZels] == ["S0", "S2"]


@pytest.mark.parametrize("current, total, done, expected", [
    (5, 10, False, "\rExporting... 50.0%"),
    (7, 65535, False, "\rExporting... 7"),
    (3, 0, False, "\rExporting... 3"),
    (9, 10, True, "\rExporting... done!"),
])
def test_export_progress_line(sdk, messages, current, total, done, expected):
    h = rovikhandler.RovikHandler()
    h.progressCurrent, h.progressTotal, h.exportDone = current, total, done
    h._log_export_progress()
    assert messages()[-1] == ("INFO", expected)


def test_update_progress_is_logged_only_when_it_grows(sdk, messages):
    h = rovikhandler.RovikHandler()
    d = sdk.devices["S0"]
    h.onProgressUpdated(d, 1, 10, None)
    h.onProgressUpdated(d, 2, 10, "fw")
    h.onProgressUpdated(d, 2, 10, "fw")
    h.onProgressUpdated(d, 3, 10, "")
    assert [m for lvl, m in messages()] == ["\rUpdate: 2 Total: 10 Remark: fw",
                                           "\rUpdate: 3 Total: 10"]


def connected_manager(sdk, rate=60):
    imu = imumanager.IMUManager(rate)
    assert imu.numOfDevices == len(sdk.devices) - len(sdk.open_failures)
    return imu


def test_manager_configures_each_sensor(sdk, messages):
    imu = connected_manager(sdk, 30)
    for d in sdk.devices.values():
        assert ("setOnboardFilterProfile", "General") in d.calls
        assert ("setOutputRate", 30) in d.calls
    log = messages()
    assert ("DEBUG", "Dynamic") in log and ("INFO", "Current profile: Dynamic") in log
    assert log.count(("INFO", "Successfully set output rate to 30 Hz")) == 3
    assert imu.quat_data.shape == (3, 4) and len(imu.sensor_timestamp) == 6


@pytest.mark.parametrize("setup, warning", [
    ("no_sensor", "No Ombrix Zel device(s) found. Aborting."),
    ("all_fail", "Could not connect to any Ombrix Zel device(s). Aborting."),
])
def test_manager_without_sensors(sdk, messages, setup, warning):
    if setup == "no_sensor":
        sdk.ports = []
    else:
        sdk.open_failures = {p.address: 2 for p in sdk.ports}
    imu = imumanager.IMUManager(60)
    assert imu.numOfDevices == 0
    assert ("WARNING", warning) in messages()
    assert "close" in sdk.manager.calls


def test_manager_construction_failure_ends_the_attempt(sdk, messages):
    sdk.construct_fails = True
    imu = imumanager.IMUManager(60)
    assert imu.numOfDevices == 0 and imu.devices is None
    assert ("ERROR", "Manager could not be constructed, exiting.") in messages()
    imu.disconnect_IMU_sensors()  # nothing to close, nothing raised


def test_sample_set_needs_a_packet_from_every_sensor(sdk):
    imu = connected_manager(sdk)
    h = imu.devices
    s0, s1, s2 = sdk.devices.values()
    for i in range(3):
        h.onLiveDataAvailable(s0, packet(10 + i))
    h.onLiveDataAvailable(s1, packet(20))
    imu.get_measurments()
    assert not imu.newPackets and np.isnan(imu.quat_data).all()
    h.onLiveDataAvailable(s2, fakesdk.Packet(30, None, None, None, None))
    imu.get_measurments()
    assert imu.newPackets
    np.testing.assert_array_equal(imu.quat_data[:2], [[1, 0, 0, 10], [1, 0, 0, 20]])
    np.testing.assert_array_equal(imu.acc_data[0], [10, 0, 9.8])
    np.testing.assert_array_equal(imu.gyr_data[1], [0, 20, 0])
    np.testing.assert_array_equal(imu.mag_data[1], [20, 1, 2])
    assert np.isnan(imu.quat_data[2]).all() and np.isnan(imu.acc_data[2]).all()
    assert np.isnan(imu.mag_data[2]).all() and np.isnan(imu.gyr_data[2]).all()
    np.testing.assert_array_equal(imu.sensor_timestamp, [10, 20, 30, 0, 0, 0])


def test_powered_down_sensor_reads_as_nan(sdk):
    imu = connected_manager(sdk)
    h = imu.devices
    devices = list(sdk.devices.values())
    h.onDeviceStateChanged(devices[2], fakesdk.KDS_Destructing, 3)
    for i, d in enumerate(devices[:2]):
        h.onLiveDataAvailable(d, packet(i + 1))
    imu.get_measurments()
    assert imu.newPackets
    assert not np.isnan(imu.quat_data[:2]).any() and np.isnan(imu.quat_data[2]).all()
    assert np.isnan(imu.sensor_timestamp[2])


def test_more_than_six_sensors_never_break_a_read(monkeypatch):
    fake = fakesdk.FakeSdk(8)
    monkeypatch.setattr(rovikhandler, "zel", fake)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 150)
    imu = imumanager.IMUManager(60)
    assert imu.numOfDevices == 8
    for i, d in enumerate(fake.devices.values()):
        imu.devices.onLiveDataAvailable(d, packet(i, t=100 + i))
    imu.get_measurments()
    np.testing.assert_array_equal(imu.sensor_timestamp, np.arange(100, 108))
    assert imu.quat_data.shape == (8, 4)


def test_calibrate_stores_inverse_quaternions(sdk):
    imu = connected_manager(sdk)
    imu.quat_data = np.array([[0.5, 0.5, 0.5, 0.5], [2.0, 0, 0, 0], [np.nan] * 4])
    imu.calibrate()
    np.testing.assert_allclose(imu.calibration_inverse[0], [0.5, -0.5, -0.5, -0.5])
    np.testing.assert_allclose(imu.calibration_inverse[1], [0.5, 0, 0, 0])
    assert np.isnan(imu.calibration_inverse[2]).all()
    assert imu.calibration_status == [True, True, True]


def test_measurement_heading_and_sync(sdk, messages):
    imu = connected_manager(sdk)
    s0, s1, s2 = sdk.devices.values()
    s1.results["startMeasurement"] = False
    s2.results["resetOrientation"] = False
    imu.start_measuring_mode()
    imu.reset_heading()
    imu.stop_measuring_mode()
    assert ("startMeasurement", fakesdk.KvPayloadMode_CustomMode4) in s0.calls
    assert ("resetOrientation", fakesdk.KRM_Heading) in s0.calls
    log = messages()
    assert ("WARNING", "Could not put device into measurement mode. Reason: refused") in log
    assert ("INFO", "Resetting heading for device AA:00: OK") in log
    assert ("WARNING", "Resetting heading for device AA:02: NOK: refused") in log
    assert imu.sync_IMU_sensors()
    assert ("startSync", "AA:02") in sdk.manager.calls
    assert ("INFO", "Starting sync... Root node: AA:02") in messages()
    imu.disconnect_IMU_sensors()
    assert ("resetOrientation", fakesdk.KRM_DefaultAlignment) in s0.calls
    assert sdk.manager.calls[-1] == "close"


def test_reads_and_callbacks_run_concurrently(sdk):
    imu = connected_manager(sdk)
    devices = list(sdk.devices.values())
    stop = threading.Event()

    def feed(d):
        i = 0
        while not stop.is_set():
            imu.devices.onLiveDataAvailable(d, packet(i))
            i += 1

    feeders = [threading.Thread(target=feed, args=(d,)) for d in devices]
    for t in feeders:
        t.start()
    reads = 0
    deadline = time.monotonic() + HANG_S
    while reads < 50 and time.monotonic() < deadline:
        imu.newPackets = False
        imu.get_measurments()
        reads += imu.newPackets
    stop.set()
    for t in feeders:
        t.join(HANG_S)
    assert reads == 50


def wait_until(condition, timeout, period=0.01):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(period)
    return True


@pytest.fixture
def listeners(monkeypatch):
    """The key listeners started by scans of this test (not those left by earlier ones)."""
    require_display()
    started = []
    real_start = rovikhandler.KeyPressWatcher.start

    def start(watcher):
        ok = real_start(watcher)
        started.append(watcher._listener)
        return ok
    monkeypatch.setattr(rovikhandler.KeyPressWatcher, "start", start)
    return started


def test_a_key_press_ends_the_scan_and_the_listener(sdk, monkeypatch, messages, listeners):
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 60000)
    h = rovikhandler.RovikHandler()
    h.initialize()
    scan = threading.Thread(target=h.scanForZels, daemon=True)
    scan.start()
    assert wait_until(lambda: listeners, HANG_S)
    assert listeners[0] is not None
    # A key pressed before the listener records is not seen: press until the scan ends.
    assert wait_until(lambda: rovikhandler.tap_shift() or not scan.is_alive(), HANG_S, 0.1)
    assert not h.waitForConnections  # ended by the key, not by the time-out
    assert not any("shift" in m.lower() for _, m in messages())
    assert wait_until(lambda: not listeners[0].is_alive(), HANG_S)


def test_the_listener_is_stopped_when_the_scan_times_out(sdk, listeners):
    h = rovikhandler.RovikHandler()
    h.initialize()
    h.scanForZels()
    assert h.waitForConnections  # no key was pressed
    assert len(listeners) == 1 and listeners[0] is not None
    assert wait_until(lambda: not listeners[0].is_alive(), HANG_S)


def test_without_a_display_the_scan_runs_to_its_time_out(sdk, monkeypatch, messages):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setitem(__import__("sys").modules, "pynput", None)  # import fails at once
    h = rovikhandler.RovikHandler()
    h.initialize()
    start = time.monotonic()
    h.scanForZels()
    assert 0.1 < time.monotonic() - start < HANG_S  # 150 ms: it did wait for the time-out
    assert any(m.startswith("No keyboard can be listened to") for _, m in messages())
