"""Scan, connect and sample sets with the SDK's simulated sensors."""
import csv
import gc
import time
import weakref

import numpy as np
import pytest

from conftest import HANG_S
from src.utils import imumanager, rovikhandler, user_settings


@pytest.fixture
def simulate(monkeypatch, tmp_path, zel):
    monkeypatch.setattr(rovikhandler, "zel", zel)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 600)
    monkeypatch.setattr(imumanager, "SYNC_SETTLE_S", 0.0)
    log = tmp_path / "samples.csv"

    def configure(settings=""):
        monkeypatch.setenv("OMBRIXZEL_SIM",
                           f"seed=7;connect-ms=5;advertise-ms=5;log={log}" +
                           (";" + settings if settings else ""))
        return log
    return configure


def produced(log):
    """What the simulator produced: (address, sample time) -> (q, acc, gyr, mag, flags)."""
    out = {}
    with open(log, newline="") as f:
        for row in csv.DictReader(f):
            v = lambda *names: np.array([float(row[n]) for n in names])  # noqa: E731
            out[(row["address"], int(row["sampleTimeFine"]))] = (
                v("qw", "qx", "qy", "qz"), v("accX", "accY", "accZ"), v("gyrX", "gyrY", "gyrZ"),
                v("magX", "magY", "magZ"), row["hasOrientation"] == "1",
                row["hasCalibratedData"] == "1")
    return out


def collect_sets(imu, count, timeout=HANG_S):
    sets = []
    deadline = time.monotonic() + timeout
    while len(sets) < count and time.monotonic() < deadline:
        imu.newPackets = False
        imu.get_measurments()
        if imu.newPackets:
            sets.append(imu.sample_set())
        time.sleep(0.002)
    return sets


def check_against_simulator(imu, sets, log):
    truth = produced(log)
    addresses = [d.bluetoothAddress() for d in imu.connected_devices()]
    checked = 0
    for quat, acc, gyr, mag, stamps in sets:
        for d, address in enumerate(addresses):
            q, a, g, m, has_q, has_cal = truth[(address, int(stamps[d]))]
            np.testing.assert_array_equal(quat[d], q if has_q else np.full(4, np.nan))
            for got, want in ((acc[d], a), (gyr[d], g), (mag[d], m)):
                np.testing.assert_array_equal(got, want if has_cal else np.full(3, np.nan))
            checked += 1
    return checked


def test_six_simulated_sensors_connect_and_give_the_values_they_produced(simulate, caplog):
    log = simulate()
    imu = imumanager.IMUManager(60)
    try:
        assert imu.numOfDevices == 6
        tags = [d.deviceTagName() for d in imu.connected_devices()]
        assert len(set(tags)) == 6
        imu.start_measuring_mode()
        sets = collect_sets(imu, 10)
        imu.stop_measuring_mode()
        assert len(sets) == 10
        assert check_against_simulator(imu, sets, log) == 60
        imu.calibrate()
        assert all(imu.calibration_status)
        assert imu.sync_IMU_sensors()
    finally:
        imu.disconnect_IMU_sensors()
    messages = [r.getMessage() for r in caplog.records]
    assert "Stopped scanning for devices." in messages
    assert messages.count("Successfully set profile to General") == 6
    assert "Successful exit." in messages


def test_missing_orientation_or_calibrated_data_reads_as_nan(simulate):
    log = simulate("sensors=3;faults=no-orientation:1,no-calibrated:2")
    imu = imumanager.IMUManager(60)
    try:
        imu.start_measuring_mode()
        sets = collect_sets(imu, 5)
        imu.stop_measuring_mode()
        assert len(sets) == 5
        check_against_simulator(imu, sets, log)
        quat, acc, gyr, mag, _ = sets[-1]
        assert np.isnan(quat[1]).all() and not np.isnan(acc[1]).any()
        assert np.isnan(acc[2]).all() and np.isnan(gyr[2]).all() and np.isnan(mag[2]).all()
        assert not np.isnan(quat[2]).any()
    finally:
        imu.disconnect_IMU_sensors()


def test_a_sensor_that_powers_down_leaves_nan_and_reads_go_on(simulate, caplog):
    simulate("sensors=3;faults=powerdown:0@400")
    imu = imumanager.IMUManager(60)
    try:
        imu.start_measuring_mode()
        deadline = time.monotonic() + HANG_S
        while len(imu.connected_devices()) == 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(imu.connected_devices()) == 2
        sets = collect_sets(imu, 3)
        assert len(sets) == 3
        quat = sets[-1][0]
        # The powered-down sensor's row stays empty; the others keep their rows.
        assert np.isnan(quat[0]).all() and not np.isnan(quat[1:]).any()
        assert any(r.getMessage().endswith("Device powered down") for r in caplog.records)
    finally:
        imu.disconnect_IMU_sensors()


def test_more_than_six_sensors_read_without_failing(simulate):
    log = simulate("sensors=8")
    imu = imumanager.IMUManager(30)
    try:
        assert imu.numOfDevices == 8
        imu.start_measuring_mode()
        sets = collect_sets(imu, 3)
        assert len(sets) == 3
        assert check_against_simulator(imu, sets, log) == 24
    finally:
        imu.disconnect_IMU_sensors()


@pytest.mark.parametrize("settings, warning", [
    ("sensors=0", "No Ombrix Zel device(s) found. Aborting."),
    ("sensors=2;faults=open-always", "Could not connect to any Ombrix Zel device(s). Aborting."),
])
def test_no_sensor_to_use(simulate, caplog, settings, warning):
    simulate(settings)
    imu = imumanager.IMUManager(60)
    assert imu.numOfDevices == 0
    assert warning in [r.getMessage() for r in caplog.records]


def made(monkeypatch, cls):
    """The instances of cls made from now on, as long as they live."""
    alive = weakref.WeakSet()
    init = cls.__init__

    def noted(self, *args, **kwargs):
        init(self, *args, **kwargs)
        alive.add(self)
    monkeypatch.setattr(cls, "__init__", noted)
    return alive


@pytest.mark.parametrize("settings", ["sensors=6", "sensors=0", "sensors=2;faults=open-always"])
def test_connect_and_disconnect_cycles_leave_no_handler_or_manager_behind(simulate, zel,
                                                                          monkeypatch, settings):
    simulate(settings)
    # A scan lasts its whole time-out; what it finds does not matter here.
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 100)
    # Followed by weak references: looking through every object of a long test session
    # took seconds.
    handlers = made(monkeypatch, rovikhandler.RovikHandler)
    managers = made(monkeypatch, zel.KvZelConnectionManager)
    for _ in range(3):
        imu = imumanager.IMUManager(60)
        assert len(handlers) == len(managers) == 1
        imu.disconnect_IMU_sensors()
        del imu
        gc.collect()
        assert (len(handlers), len(managers)) == (0, 0)
