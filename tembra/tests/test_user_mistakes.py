"""A new user's mistakes, made through the window: each is refused where the user is or told at
once, and no recording that lost rows is shown as a success."""
import datetime
import errno
import os
import threading

import pytest

from conftest import HANG_S, pump
from test_recording import ASSIGN, check_rows_against_simulator, messages, prepare, \
    read_back, recorded, setup  # noqa: F401 (setup is a fixture)
from src.gui.sensor_panel import NOT_LOCKED
from src.utils import filemanager, user_settings

FAILURE, SUCCESS = "red", "dark green"
SAME_CAMERA = "Viewers have the same camera. Please select different cameras."


# -- real input through the X server ------------------------------------------------

def _x_display():
    from Xlib import display
    return display.Display()


def x_key(name):
    """One press and release of a key, as a keyboard would send it."""
    from Xlib import X, XK
    from Xlib.ext import xtest
    d = _x_display()
    try:
        code = d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(d, X.KeyPress, code)
        xtest.fake_input(d, X.KeyRelease, code)
        d.sync()
    finally:
        d.close()


def x_click(widget, clicks=1):
    """Clicks (a double click for 2) at the middle of a widget, as a mouse would."""
    from Xlib import X
    from Xlib.ext import xtest
    x = widget.winfo_rootx() + widget.winfo_width() // 2
    y = widget.winfo_rooty() + widget.winfo_height() // 2
    d = _x_display()
    try:
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        for _ in range(clicks):
            xtest.fake_input(d, X.ButtonPress, 1)
            xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
    finally:
        d.close()


def connect_threads():
    return [t for t in threading.enumerate() if t.name == "connect_sensors" and t.is_alive()]


def describe(app, save, assign=ASSIGN):
    """Positions assigned and locked, save folder and patient id filled in."""
    tags = list(app.imu_tags)
    for selector, sensor in zip(app.imu_comboboxes, assign):
        selector.set("None" if sensor is None else tags[sensor])
    app.lock_button.invoke()
    app.set_save_folder(str(save))
    app.patient_entry.delete(0, "end")
    app.patient_entry.insert(0, "P01")


def csv_files(save):
    return sorted(n for n in os.listdir(save) if n.endswith(".csv"))


# -- the whole story ----------------------------------------------------------------

def test_connect_twice_disconnect_while_recording_and_record_without_sensors(
        app, setup, monkeypatch, caplog):
    """The scan's own key press and a double click on Connect, Disconnect while recording,
    Start without sensors: six sensors listed once, one complete recording, one refusal."""
    log, save = setup()
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 4000)
    app.notebook.select(app.settings_tab)
    button = app.connect_button
    assert pump(app, HANG_S, until=button.winfo_viewable)
    x_click(button)
    assert pump(app, HANG_S, until=lambda: "Press any key or wait 4 seconds to stop scanning..."
                in messages(caplog))
    x_click(button, clicks=2)
    button.focus_force()
    assert pump(app, HANG_S, until=lambda: app.focus_get() is button)
    # The key that ends the scan lands on the focused button too. A key pressed before the
    # listener records is not seen: press until the scan has ended.
    for _ in range(50):
        x_key("space")
        if pump(app, 0.2, until=lambda: "Stopped scanning for devices." in messages(caplog)):
            break
    # Anything started twice has ended (a second scan by its time-out) and shown its sensors.
    assert pump(app, HANG_S, until=lambda: not connect_threads() and len(app.imu_status_rows) >= 6)
    pump(app, 0.5)
    assert messages(caplog).count("Scanning for devices...") == 1
    assert len(app.imu_status_rows) == 6 and len(app.imu_tags) == 6
    tags = list(app.imu_tags)
    assert len(set(tags)) == 6
    assert all(list(c.cget("values")) == ["None"] + tags for c in app.imu_comboboxes)
    assert str(button.cget("state")) == "disabled"

    describe(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    app.start_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recording)
    assert pump(app, HANG_S, until=recorded(app, rows=16))
    app.disconnect_button.invoke()
    assert app.imu is not None and app.recording
    assert app.sensor_control_notice.text() == "Cannot disconnect sensors during recording."
    assert app.status_label.cget("text") == "RECORDING!"
    assert pump(app, HANG_S, until=recorded(app, rows=31))
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    recorder = app.recorder
    assert recorder.last_error is None and recorder.message_colour() == SUCCESS
    assert recorder.message_text().startswith(f"Saved {recorder.last_result.rows} rows")
    table, _ = read_back(recorder.last_result)
    assert len(table) > 30
    check_rows_against_simulator(table, addresses, log, [0, 1, 3, 4, 5])

    app.disconnect_button.invoke()  # allowed now
    assert app.imu is None and str(button.cget("state")) == "normal"
    app.start_recording_button.invoke()
    assert recorder.state == "idle" and not app.imu_streaming
    assert recorder.message_text() == "Cannot start recording: no IMU sensor is connected."
    assert recorder.message_colour() == FAILURE
    assert len(csv_files(save)) == 1


# -- refused before the countdown ----------------------------------------------------------

class FailingFiles:
    """The save folder's file system as a read-only mount or a full disk shows it to the
    program (the test runs as any user, so neither can be made for real)."""

    def __init__(self, monkeypatch, folder, error, room=None):
        self.folder, self.error, self.room = str(folder), error, room
        self.real_open = open
        monkeypatch.setattr(filemanager, "open", self.open, raising=False)
        if room is not None:
            monkeypatch.setattr(filemanager, "free_bytes", lambda folder: self.room, raising=False)

    def open(self, path, mode="r", *args, **kwargs):
        if not str(path).startswith(self.folder):
            return self.real_open(path, mode, *args, **kwargs)
        if self.room is None:
            raise OSError(self.error, os.strerror(self.error), str(path))
        return _FillingFile(self.real_open(path, mode, *args, **kwargs), self)


class _FillingFile:
    def __init__(self, f, disk):
        self.f, self.disk = f, disk

    def write(self, data):
        if len(data) > self.disk.room:
            raise OSError(self.disk.error, os.strerror(self.disk.error))
        self.disk.room -= len(data)
        return self.f.write(data)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()

    def __getattr__(self, name):
        return getattr(self.f, name)


def _no_sensor(app, save, monkeypatch):
    app.imu_lock_status = True


def _none_assigned(app, save, monkeypatch):
    describe(app, save, assign=(None,) * 6)


def _same_camera(app, save, monkeypatch):
    describe(app, save)
    app.read_cameras()
    assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2)
    app.camera_selector1.set("0")
    app.camera_selector2.set("0")


def _assigned_sensor_powered_down(app, save, monkeypatch):
    describe(app, save)
    app.imu.start_measuring_mode()
    assert pump(app, HANG_S, until=lambda: len(app.imu.connected_devices()) == 5)
    app.imu.stop_measuring_mode()
    assert app.imu_tags[1] not in [d.deviceTagName() for d in app.imu.connected_devices()]


def _cameras_being_read(app, save, monkeypatch):
    _same_camera(app, save, monkeypatch)
    app.camera_selector2.set("1")
    app.read_cameras()


def _read_only(app, save, monkeypatch):
    describe(app, save)
    FailingFiles(monkeypatch, save, errno.EROFS)


def _full_disk(app, save, monkeypatch):
    describe(app, save)
    FailingFiles(monkeypatch, save, errno.ENOSPC, room=1000)


def _typed_patient_id(text):
    # Typed and Start pressed at once: the entry never loses the focus, so its own check on
    # leaving it has not run.
    def arrange(app, save, monkeypatch):
        describe(app, save)
        app.patient_entry.delete(0, "end")
        app.patient_entry.insert(0, text)
    return arrange


_odd_patient_id = _typed_patient_id("P 01*")
_long_patient_id = _typed_patient_id("P" * 200)


@pytest.mark.parametrize("connect, arrange, told", [
    (False, _no_sensor, "Cannot start recording: no IMU sensor is connected."),
    (True, _none_assigned, "Cannot start recording: no IMU sensor is assigned to a leg "
                           "position."),
    (True, _same_camera, SAME_CAMERA),
    (True, _read_only, "cannot be written (Read-only file system)"),
    (True, _full_disk, "cannot be written (No space left on device)"),
    (True, _assigned_sensor_powered_down, "Cannot start recording: the assigned sensor(s) "
                                          "L-Calf are not connected."),
    (True, _cameras_being_read, "Cannot start recording: the cameras are being read."),
    (True, _odd_patient_id, "Cannot start recording: The patient ID may use only"),
    (True, _long_patient_id, "Cannot start recording: The patient ID is longer than 64"),
], ids=["no-sensor", "none-assigned", "same-camera", "read-only", "full-disk",
        "sensor-powered-down", "cameras-being-read", "odd-patient-id", "long-patient-id"])
def test_start_is_refused_at_once_when_the_recording_could_not_be_made(
        app, setup, monkeypatch, caplog, connect, arrange, told):
    _, save = setup(faults="powerdown:1@300" if arrange is _assigned_sensor_powered_down
                    else "")
    if connect:
        app.connect_sensors()
        assert len(app.imu_tags) == 6
    arrange(app, save, monkeypatch)
    app.notebook.select(app.main_tab)
    app.start_recording_button.invoke()
    # No countdown: the refusal comes before anything has started.
    assert app.recorder.state == "idle" and not app.imu_streaming
    assert app.status_label.cget("text") == "Ready for recording"
    assert told in app.recorder.message_text()
    assert app.recorder.message_colour() == FAILURE
    assert any(told in m for m in messages(caplog))
    assert os.listdir(save) == []  # no recording files, no probe file left behind
    pump(app, 0.3)
    assert app.recorder.state == "idle" and not app.recording


# -- what a failed attempt started is stopped -----------------------------------------------

def _remove_folder(app, save):
    save.rmdir()


def _press_stop(app, save):
    app.stop_recording_button.invoke()


@pytest.mark.parametrize("during_countdown, told", [
    (_remove_folder, "Recording not started: Cannot create the recording files"),
    (_press_stop, ""),
], ids=["folder-removed", "stopped"])
def test_an_attempt_that_never_starts_leaves_the_sensors_as_they_were(
        app, setup, monkeypatch, during_countdown, told):
    from src import recording
    _, save = setup()
    monkeypatch.setattr(recording, "COUNTDOWN_STEP_MS", 300)
    app.connect_sensors()
    describe(app, save)
    app.start_recording_button.invoke()
    assert app.recorder.state == "countdown" and app.imu_streaming
    during_countdown(app, save)
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    pump(app, 0.2)
    assert not app.recording and not app.imu_streaming
    assert app.thread[2] is None or not app.thread[2].is_alive()
    assert app.status_label.cget("text") == "Ready for recording"
    assert told in app.recorder.message_text()
    assert str(app.save_to_button.cget("state")) == "normal"


# -- held while recording ------------------------------------------------------------------

def _unlock(app):
    app.unlock_button.invoke()
    return app.configuration_notice.text, "Cannot unlock the configuration during recording."


def _disconnect_cameras(app):
    app.disconnect_cameras_button.invoke()
    return app.camera_status_notice.text, "Cannot disconnect cameras during recording."


def _read_cameras(app):
    app.read_cameras_button.invoke()
    return app.camera_status_notice.text, "Cannot read cameras during recording."


def _toggle_camera_streaming(app):
    app.camera_stream_button.invoke()
    return app.camera_notice.text, "Cannot start/stop streaming during recording."


def _start_again(app):
    app.start_recording_button.invoke()
    if app.recorder.state == "countdown":
        return app.recorder.message_text, "Recording countdown already running."
    return app.recorder.message_text, "Recording already in progress."


@pytest.mark.parametrize("phase", ["countdown", "recording"])
@pytest.mark.parametrize("press", [_unlock, _disconnect_cameras, _read_cameras,
                                   _toggle_camera_streaming, _start_again],
                         ids=["unlock", "disconnect-cameras", "read-cameras", "camera-streaming",
                              "start-again"])
def test_what_the_recording_takes_cannot_be_changed_under_it(app, setup, monkeypatch, phase,
                                                             press):
    """From the press on Start, the sensor assignment, the cameras and their selectors and the
    save folder stay as checked: the recording holds both cameras' videos and the rows of the
    locked assignment."""
    from src import recording
    log, save = setup()
    monkeypatch.setattr(recording, "COUNTDOWN_STEP_MS", 300)
    prepare(app, save)
    app.lock_button.invoke()
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    recorder = app.recorder
    app.start_recording_button.invoke()
    if phase == "recording":
        assert pump(app, HANG_S, until=lambda: app.recording)
    assert recorder.state == phase
    held = (app.camera_selector1, app.camera_selector2, app.save_to_button)
    assert all(str(w.cget("state")) == "disabled" for w in held)
    shown, text = press(app)
    assert pump(app, HANG_S, until=lambda: shown() == text)
    assert app.imu_lock_status
    assert all(str(c.cget("state")) == "disabled" for c in app.imu_comboboxes)
    assert pump(app, HANG_S, until=lambda: app.recording)
    if phase == "countdown":
        assert recorder.message_text() == ""
    assert pump(app, HANG_S, until=recorded(app, frames=(11, 11)))
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: recorder.state == "idle")
    result = recorder.last_result
    # A refusal while recording is no problem of the recording.
    assert recorder.message_colour() == SUCCESS, recorder.message_text()
    assert recorder.message_text() == f"Saved {result.rows} rows: " \
                                      f"{os.path.basename(result.csv_path)}"
    assert min(result.frames) > 10
    table, _ = read_back(result)
    check_rows_against_simulator(table, addresses, log, [0, 1, 3, 4, 5])
    assert str(app.save_to_button.cget("state")) == "normal"
    assert str(app.camera_selector1.cget("state")) == "readonly"


def test_the_recording_is_named_as_checked_at_the_press(app, setup, monkeypatch):
    """Patient id, pose (also set by a replay), exercise and label changed during the countdown
    do not rename the recording or change its pose line."""
    from src import recording
    _, save = setup()
    monkeypatch.setattr(recording, "COUNTDOWN_STEP_MS", 300)
    app.connect_sensors()
    describe(app, save)
    app.pose_selector.set("Lying")
    app.on_pose_selected()
    app.start_recording_button.invoke()
    assert app.recorder.state == "countdown"
    app.patient_entry.delete(0, "end")
    app.patient_entry.insert(0, "P 02*")
    app.pose_selector.set("Sitting")
    app.on_pose_selected()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, 0.5)
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    result = app.recorder.last_result
    assert os.path.basename(result.csv_path).startswith("P01_Lying_Calibration_CB_01_")
    _, lines = read_back(result)
    assert "#POSE=L" in lines


def test_a_replay_of_another_pose_never_names_the_next_recording(app, setup, tmp_path):
    """A replay sets the pose selector alone: the exercise and label of the last recording are
    no row of the exercise table with the replayed pose, and Start says so."""
    import queue
    import numpy as np
    from src.utils.filemanager import FileManager
    _, save = setup()
    app.connect_sensors()
    describe(app, save)
    app.pose_selector.set("Lying")
    app.on_pose_selected()
    app.exercise_selector.set("Heel-Slides")
    app.on_exercise_selected()
    app.label_selector.set("CB")
    app.start_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, 0.3)
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    assert csv_files(save)[0].startswith("P01_Lying_Heel-Slides_CB_01_")
    before = sorted(os.listdir(save))

    older = tmp_path / "older"
    older.mkdir()
    entries = queue.Queue()
    for k in range(5):
        entries.put({"timestamp": 1706712302.5 + k / 60, "imu": np.tile([1.0, 0, 0, 0], (6, 1)),
                     "imu_acc": np.ones((6, 3)), "imu_ang": np.ones((6, 3)),
                     "imu_mag": np.ones((6, 3)), "imu_ts": np.arange(6) + k})
    FileManager(str(older)).save_recording(entries, list(range(6)), "P00", "Toe-Taps",
                                           "Sitting", "CL")
    app.notebook.select(app.visualization_tab)
    app.replay.load_data(str(older))
    assert pump(app, HANG_S, until=app.replay.idle)
    assert app.pose_selector.get() == "Sitting"  # as before: the replay sets the pose
    assert (app.exercise_selector.get(), app.label_selector.get()) == ("Heel-Slides", "CB")

    app.notebook.select(app.main_tab)
    app.start_recording_button.invoke()
    assert app.recorder.state == "idle" and not app.recording
    told = ("Cannot start recording: Heel-Slides CB is no exercise of the pose Sitting. "
            "Please choose the exercise again.")
    assert app.recorder.message_text() == told
    assert app.recorder.message_colour() == FAILURE
    assert sorted(os.listdir(save)) == before


def test_a_recording_started_while_streaming_takes_the_assignment_locked_last(app, setup):
    """Unlocked, changed and locked again while the sensors stream: the recording's columns
    follow the new assignment, not the one streaming started with."""
    log, save = setup()
    app.connect_sensors()
    describe(app, save)
    app.imu_stream_button.invoke()
    assert app.imu_streaming
    app.unlock_button.invoke()
    moved = (0, 1, None, 3, 4, 5)
    tags = list(app.imu_tags)
    for selector, sensor in zip(app.imu_comboboxes, moved):
        selector.set("None" if sensor is None else tags[sensor])
    app.lock_button.invoke()
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    app.start_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, 1.0)
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    table, _ = read_back(app.recorder.last_result)
    # The checker reads position p as sensor ASSIGN[p]: name the moved sensors that way.
    seen_as = list(addresses)
    for p, sensor in enumerate(moved):
        if sensor is not None:
            seen_as[ASSIGN[p]] = addresses[sensor]
    check_rows_against_simulator(table, seen_as, log, [0, 1, 3, 4, 5])


@pytest.mark.parametrize("typed", ["l-thigh", "L-Thigh ", "Left Thigh"])
def test_lock_refuses_a_typed_name_of_no_connected_sensor(app, setup, caplog, typed):
    """The position selectors take typed text: a name no sensor has would leave the position
    out of every recording."""
    _, save = setup()
    app.connect_sensors()
    assert "L-Thigh" in app.imu_tags
    app.notebook.select(app.settings_tab)
    app.imu_comboboxes[1].set(app.imu_tags[1])
    app.imu_comboboxes[0].set(typed)
    app.lock_button.invoke()
    pump(app, 0.1)
    told = f"IMU {typed} is not a connected sensor. Please select one of the list."
    assert app.configuration_notice.text() == told and told in messages(caplog)
    assert app.configuration_notice.label.winfo_viewable()
    assert not app.imu_lock_status
    assert str(app.imu_comboboxes[0].cget("state")) == "normal"
    app.imu_comboboxes[0].set("L-Thigh")
    app.lock_button.invoke()
    assert app.imu_lock_status and app.configuration_notice.text() == ""


def test_sync_is_refused_while_the_sensors_stream(app, setup, caplog):
    """Synchronising stops the sensors' measurement: streaming would show as running with
    nothing arriving."""
    _, save = setup()
    app.connect_sensors()
    describe(app, save)
    app.imu_stream_button.invoke()
    assert app.imu_streaming
    app.notebook.select(app.settings_tab)
    app.sync_button.invoke()
    pump(app, 0.1)
    told = "Cannot sync sensors while they stream. Stop streaming first."
    assert app.sensor_control_notice.text() == told and told in messages(caplog)
    assert "Preparing to sync 6 devices." not in messages(caplog)
    stamps = app.imu.sample_set()[4].copy()
    assert pump(app, HANG_S, until=lambda: (app.imu.sample_set()[4] != stamps).all())
    app.imu_stream_button.invoke()
    assert not app.imu_streaming
    app.sync_button.invoke()
    assert pump(app, HANG_S, until=lambda: "Devices synchronized successfully." in messages(caplog))
    assert app.sensor_control_notice.text() == ""


def test_read_cameras_while_they_stream_ends_the_streaming_and_streams_again(app, setup,
                                                                              caplog):
    _, save = setup()
    prepare(app, save)
    app.camera_stream_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.latest_frame_cam1 is not None)
    app.notebook.select(app.settings_tab)
    old = list(app.cameras)
    app.read_cameras_button.invoke()
    assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2 and app.cameras != old)
    pump(app, 1.0)
    assert not any("the camera is released" in m for m in messages(caplog))
    app.notebook.select(app.main_tab)
    app.camera_selector2.set("1")
    app.latest_frame_cam1 = app.latest_frame_cam2 = None
    app.camera_stream_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.latest_frame_cam1 is not None and
                app.latest_frame_cam2 is not None)
    assert all(c.streaming for c in app.cameras)


def test_check_battery_after_a_sensor_powered_down_shows_each_sensor_its_own_level(app, setup):
    setup(faults="powerdown:1@300")
    app.connect_sensors()
    tags = list(app.imu_tags)
    app.imu.start_measuring_mode()
    assert pump(app, HANG_S, until=lambda: len(app.imu.connected_devices()) == 5)
    app.notebook.select(app.settings_tab)
    app.check_battery_button.invoke()
    levels = {d.deviceTagName(): d.batteryLevel() for d in app.imu.connected_devices()}
    assert len(set(levels.values())) == 5  # so that a shift would show
    for tag, (name, lamp, battery) in zip(tags, app.imu_status_rows):
        assert name.cget("text") == tag
        if tag in levels:
            assert battery.cget("text") == f"{levels[tag]}%"
            assert lamp.cget("text") == "Connected"
        else:
            assert tag == tags[1] and lamp.cget("text") == "Disconnected"
            assert battery.cget("text") == ""


def test_a_lock_kept_over_a_disconnect_still_holds_after_connecting_again(app, setup):
    _, save = setup()
    app.connect_sensors()
    describe(app, save)
    app.notebook.select(app.settings_tab)
    app.disconnect_button.invoke()
    assert app.imu is None and app.imu_lock_status
    app.connect_sensors()
    assert len(app.imu_tags) == 6 and app.imu_lock_status
    assert all(str(c.cget("state")) == "disabled" for c in app.imu_comboboxes)
    app.unlock_button.invoke()
    assert all(str(c.cget("state")) == "readonly" for c in app.imu_comboboxes)


@pytest.mark.parametrize("settings, told", [
    ("sensors=0", "No Ombrix Zel device(s) found. Aborting."),
    ("sensors=2;faults=open-always", "Could not connect to any Ombrix Zel device(s). Aborting."),
], ids=["none-found", "none-opens"])
def test_a_connect_that_finds_no_sensor_says_so_beside_the_button(app, setup, monkeypatch,
                                                                  settings, told):
    setup()
    monkeypatch.setenv("OMBRIXZEL_SIM", f"seed=3;connect-ms=5;advertise-ms=5;{settings}")
    app.notebook.select(app.settings_tab)
    app.connect_button.invoke()
    assert pump(app, HANG_S, until=lambda: not connect_threads() and
                str(app.connect_button.cget("state")) == "normal")
    pump(app, 0.1)
    assert app.imu is None and app.sensor_control_notice.text() == told


def test_the_sensors_are_left_alone_while_they_are_being_synchronised(app, setup, caplog,
                                                                      monkeypatch):
    """Disconnect, sensor streaming and Start Recording wait for the synchronisation, which
    stops the sensors' measurement and uses their connection until it ends."""
    from src.utils import imumanager
    _, save = setup()
    monkeypatch.setattr(imumanager, "SYNC_SETTLE_S", 1.5)
    failed = []
    monkeypatch.setattr(threading, "excepthook", failed.append)
    app.connect_sensors()
    describe(app, save)
    app.notebook.select(app.settings_tab)
    app.sync_button.invoke()
    assert pump(app, HANG_S, until=lambda: "Forcing stopSync..." in messages(caplog))
    app.disconnect_button.invoke()
    assert app.imu is not None
    assert app.sensor_control_notice.text() == \
        "Cannot disconnect sensors while they are being synchronised."
    app.notebook.select(app.main_tab)
    app.imu_stream_button.invoke()
    assert not app.imu_streaming
    assert app.sensor_notice.text() == \
        "Cannot start/stop streaming while the sensors are being synchronised."
    app.start_recording_button.invoke()
    assert app.recorder.state == "idle" and not app.imu_streaming
    assert app.recorder.message_text() == \
        "Cannot start recording: the sensors are being synchronised."
    assert pump(app, HANG_S, until=lambda: "Devices synchronized successfully." in messages(caplog))
    pump(app, 0.2)
    assert failed == []
    app.disconnect_button.invoke()
    assert app.imu is None


def test_closing_the_window_during_a_sync_still_disconnects_the_sensors(app, setup, caplog,
                                                                        monkeypatch):
    from src.utils import imumanager
    setup()
    monkeypatch.setattr(imumanager, "SYNC_SETTLE_S", 1.0)
    failed = []
    monkeypatch.setattr(threading, "excepthook", failed.append)
    app.connect_sensors()
    app.sync_button.invoke()
    assert pump(app, HANG_S, until=lambda: "Forcing stopSync..." in messages(caplog))
    app.on_close()
    assert app.imu is None and "Closing ports..." in messages(caplog)
    assert "Devices synchronized successfully." in messages(caplog)
    assert failed == []


# -- numbers typed into the rate selector --------------------------------------------------

@pytest.mark.parametrize("typed, told", [
    ("abc", "The output rate must be a whole number of Hz."),
    ("0", "The output rate must be one of 60, 30, 20, 15, 12, 10, 4, 1 Hz."),
    ("-5", "The output rate must be one of 60, 30, 20, 15, 12, 10, 4, 1 Hz."),
    ("100000", "The output rate must be one of 60, 30, 20, 15, 12, 10, 4, 1 Hz."),
])
def test_a_rate_the_sensors_do_not_offer_ends_connect_before_the_scan(app, setup, caplog,
                                                                      typed, told):
    setup()
    app.notebook.select(app.settings_tab)
    app.rate_selector.set(typed)
    app.connect_button.invoke()
    assert pump(app, HANG_S, until=lambda: not connect_threads() and
                str(app.connect_button.cget("state")) == "normal")
    assert app.imu is None
    assert "Scanning for devices..." not in messages(caplog)
    assert app.sensor_control_notice.text() == told


# -- told at once while recording ------------------------------------------------------

@pytest.mark.parametrize("space_returns", [True, False], ids=["space-returns", "stays-full"])
def test_a_disk_that_fills_during_the_recording_is_told_at_once(app, setup, monkeypatch,
                                                                space_returns):
    """The rows a full disk refuses are kept: space back during the recording, every row is
    written in order and the recording is saved; still full at Stop, the files end whole and
    the message says up to which time."""
    log, save = setup()
    app.connect_sensors()
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    describe(app, save)
    disk = FailingFiles(monkeypatch, save, errno.ENOSPC, room=10 ** 9)
    app.start_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, 0.3)
    disk.room = 0
    full = f"The save folder {save} is full: the recording goes on"
    assert pump(app, HANG_S, until=lambda: full in app.recorder.message_text())
    assert app.recording and app.recorder.message_colour() == FAILURE
    assert "No space left on device" in app.recorder.message_text()
    rows = app.recorder.frame_counter
    assert pump(app, HANG_S, until=lambda: app.recorder.frame_counter > rows + 30)
    if space_returns:
        disk.room = 10 ** 9
        assert pump(app, HANG_S, until=lambda: full not in app.recorder.message_text())
        pump(app, 0.3)
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    result = app.recorder.last_result
    table, _ = read_back(result)
    check_rows_against_simulator(table, addresses, log, [0, 1, 3, 4, 5])
    text = app.recorder.message_text()
    assert full not in text
    if space_returns:
        assert text.startswith(f"Saved {result.rows} rows") and len(table) == result.rows
        assert app.recorder.message_colour() == SUCCESS
    else:
        assert text.startswith("The recording was NOT saved completely:")
        assert app.recorder.message_colour() == FAILURE
        last = datetime.datetime.fromtimestamp(table["timestamp"].iloc[-1] / 1000)
        assert f".csv: [Errno 28] No space left on device. It is whole up to " \
               f"{last:%H:%M:%S.%f}"[:-3] in text
        assert f"s into the recording ({len(table)} rows)" in text
        assert len(table) < result.rows


def test_a_camera_that_never_delivers_during_the_recording_is_told_at_the_end(app, setup):
    """Camera 0's file holds only the frame the probe read: view 1 gets no frame, and the
    recording has no video of it."""
    _, save = setup(cam1_frames=1)
    prepare(app, save)
    app.lock_button.invoke()
    app.start_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recording)
    assert pump(app, HANG_S, until=recorded(app, frames=(0, 11)))
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    result = app.recorder.last_result
    assert result.frames[0] == 0 and result.frames[1] > 10
    text = app.recorder.message_text()
    assert text.startswith(f"Saved {result.rows} rows")
    assert "Camera view 1 delivered no frame during the recording; it has no video." in text
    assert "Camera view 2" not in text
    assert app.recorder.message_colour() == FAILURE


def _one_sensor_stops(app):
    # Not a power-down: the sensor stays connected and simply sends nothing more.
    device = app.imu.connected_devices()[1]
    device.stopMeasurement()
    return [device.deviceTagName()]


def _every_sensor_stops(app):
    devices = app.imu.connected_devices()
    for device in devices:
        device.stopMeasurement()
    return [d.deviceTagName() for d in devices]


@pytest.mark.parametrize("stop, when, saved", [
    (_one_sensor_stops, "recording", "stopped delivering"),
    (_every_sensor_stops, "countdown", "holds no rows"),
], ids=["one-sensor-mid-recording", "every-sensor-before-the-first-row"])
def test_a_sensor_that_stops_delivering_is_told_at_once_and_at_the_end(
        app, setup, monkeypatch, stop, when, saved):
    from src import recording
    _, save = setup()
    monkeypatch.setattr(recording, "COUNTDOWN_STEP_MS", 200)
    app.connect_sensors()
    describe(app, save, assign=(0, 1, 2, 3, 4, 5))
    recorder = app.recorder
    app.start_recording_button.invoke()
    if when == "recording":
        assert pump(app, HANG_S, until=lambda: app.recording)
        pump(app, 0.8)
    silent = stop(app)
    assert pump(app, HANG_S, until=lambda: app.recording)
    assert pump(app, HANG_S, until=lambda: "stopped delivering" in recorder.message_text())
    text = recorder.message_text()
    assert all(tag in text for tag in silent) and recorder.message_colour() == FAILURE
    assert app.status_label.cget("text") == "RECORDING!"
    pump(app, 1.0)
    app.stop_recording_button.invoke()
    assert pump(app, HANG_S, until=lambda: recorder.state == "idle")
    assert recorder.last_error is None
    text = recorder.message_text()
    assert text.startswith(f"Saved {recorder.last_result.rows} rows") and saved in text
    assert recorder.message_colour() == FAILURE


# -- refusals shown where the user is -------------------------------------------------------

def _start_unlocked(app, tmp_path):
    app.start_recording_button.invoke()
    return app.recording_message.text, "Configuration must be locked before starting recording."


def _camera_without_cameras(app, tmp_path):
    app.camera_stream_button.invoke()
    return app.camera_notice.label, "No cameras connected."


def _sensor_streaming_unlocked(app, tmp_path):
    app.imu_stream_button.invoke()
    return app.sensor_notice.label, NOT_LOCKED


def _calibrate_without_sensors(app, tmp_path):
    app.calibrate_button.invoke()
    return app.sensor_notice.label, "No IMU sensors are connected"


def _load_folder_without_recordings(app, tmp_path):
    app.replay.ask_folder = lambda: str(tmp_path)
    app.load_data_button.invoke()
    return app.replay_status, "No CSV files found in the selected folder."


def _shown(widget):
    if widget.winfo_class() == "Text":
        return widget.get("1.0", "end-1c")
    return str(widget.cget("text"))


@pytest.mark.parametrize("tab, press", [
    ("main_tab", _start_unlocked), ("main_tab", _camera_without_cameras),
    ("main_tab", _sensor_streaming_unlocked), ("main_tab", _calibrate_without_sensors),
    ("visualization_tab", _load_folder_without_recordings),
], ids=["start-recording", "camera-streaming", "sensor-streaming", "calibrate", "load-data"])
def test_a_refusal_shows_next_to_the_control_pressed(app, tmp_path, caplog, tab, press):
    tab = getattr(app, tab)
    app.notebook.select(tab)
    pump(app, 0.1)
    widget, text = press(app, tmp_path)
    pump(app, 0.2)
    assert text in messages(caplog)  # still logged as before
    assert _shown(widget) == text
    # On the tab of the control pressed, in view.
    assert widget.winfo_viewable()
    parent = widget
    while parent is not None and parent is not tab:
        parent = parent.master
    assert parent is tab
