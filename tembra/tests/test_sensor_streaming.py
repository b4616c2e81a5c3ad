"""Sensor panel, live view and the window's stream, with a scripted sensor manager."""
import asyncio
import logging
import math
import socket
import threading
import time

import numpy as np
import pytest

from conftest import HANG_S, pump

S = math.sqrt(0.5)
NOT_LOCKED = ("IMU configuration is not locked. Please proceed checking the configuration and "
              "lock it brefore start streaming")


class _Device:
    def __init__(self, tag):
        self.tag = tag

    def deviceTagName(self):
        return self.tag


class ScriptedIMU:
    """The sensor manager's surface the window uses; arrays set by the test."""

    def __init__(self, tags):
        self.devices = [_Device(t) for t in tags]
        n = len(tags)
        self.quat = np.tile([1.0, 0, 0, 0], (n, 1))
        self.acc = np.zeros((n, 3))
        self.gyr = np.zeros((n, 3))
        self.mag = np.zeros((n, 3))
        self.calibration_status = [False] * n
        self.calibration_inverse = np.full((n, 4), np.nan)
        self.calls = []
        self.lock = threading.Lock()

    def connected_devices(self):
        return list(self.devices)

    def get_measurments(self):
        pass

    def sample_set(self):
        with self.lock:
            return (self.quat.copy(), self.acc.copy(), self.gyr.copy(), self.mag.copy(),
                    np.zeros(6))

    def start_measuring_mode(self):
        self.calls.append("start")

    def stop_measuring_mode(self):
        self.calls.append("stop")

    def reset_heading(self):
        self.calls.append("heading")

    def disconnect_IMU_sensors(self):
        self.calls.append("disconnect")


def assign(app, imu, selection):
    app.imu = imu
    for c, value in zip(app.imu_comboboxes, selection):
        c.configure(values=["None"] + [d.tag for d in imu.devices], state="normal")
        c.set(value)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def slot2_loops():
    return [t for t in threading.enumerate() if t.name == "slot-2" and t.is_alive()]


def test_lock_refuses_a_sensor_used_twice(app, monkeypatch, caplog):
    from src.gui import sensor_panel
    warnings = []
    monkeypatch.setattr(sensor_panel.messagebox, "showwarning",
                        lambda title, text, **kw: warnings.append((title, text)))
    assign(app, ScriptedIMU(["A", "B"]), ["A", "None", "B", "A", "None", "None"])
    assert not app.lock_configuration()
    assert warnings == [("Warning", "IMU A is already in use. Please select another IMU sensor.")]
    assert not app.imu_lock_status
    assert all(str(c.cget("state")) == "normal" for c in app.imu_comboboxes)
    app.imu_comboboxes[3].set("None")
    assert app.lock_configuration()
    assert app.imu_lock_status and "IMU configuration locked successfully." in messages(caplog)
    assert all(str(c.cget("state")) == "disabled" for c in app.imu_comboboxes)
    app.unlock_configuration()
    assert not app.imu_lock_status
    assert all(str(c.cget("state")) == "readonly" for c in app.imu_comboboxes)
    # Unlocked, then locked with every position "None": streaming refuses both times.
    imu = app.imu
    for lock in (False, True):
        if lock:
            for c in app.imu_comboboxes:
                c.set("None")
            assert app.lock_configuration()
        caplog.clear()
        app.imu_stream_button.invoke()
        assert not app.imu_streaming and app.thread[2] is None and imu.calls == []
        assert NOT_LOCKED in messages(caplog)


def test_streaming_turns_the_view_and_stops_cleanly(app, caplog):
    imu = ScriptedIMU(["A", "B", "C"])
    assign(app, imu, ["C", "None", "None", "A", "None", "None"])
    assert app.lock_configuration()
    app.imu_stream_button.invoke()
    assert app.imu_streaming and app.imu_ordered_configuration == [2, -1, -1, 0, -1, -1]
    assert imu.calls == ["start"] and "IMU streaming  started" in messages(caplog)
    with imu.lock:
        imu.quat[2] = (S, 0, 0, S)  # left thigh 90 degrees about z
    app.request_heading_reset()
    assert pump(app, HANG_S, until=lambda: np.allclose(app.working_joints["Left Knee"], (0, 2, 0),
                                                   atol=1e-3) and "heading" in imu.calls)
    assert not app.reset_heading_flag
    # The left calf has no sensor: the ankle came along with the knee.
    np.testing.assert_allclose(app.working_joints["Left Ankle"], (0, 2, -1.5), atol=1e-3)
    np.testing.assert_allclose(app.working_joints["Right Knee"], (1.5, -0.5, 0), atol=1e-3)
    assert len(app.imu_view.ax.get_lines()) == 17
    app.recording = True
    app.imu_stream_button.invoke()
    assert app.imu_streaming and "IMU already in recording mode." in messages(caplog)
    app.recording = False
    loop = app.thread[2]
    app.imu_stream_button.invoke()
    assert not app.imu_streaming and app.thread[2] is None and imu.calls[-1] == "stop"
    loop.join(HANG_S)
    assert not loop.is_alive()
    app.stop_imu_streaming()
    assert "No IMUs are streaming at the moment" in messages(caplog)


def shown_pixels(view):
    """The picture the view's Tk canvas shows, as 0xRRGGBB integers."""
    widget = view.widget
    top = [i for i in widget.find_all() if widget.type(i) == "image"][-1]
    photo = widget.itemcget(top, "image")
    rows = widget.tk.call(photo, "data")
    return np.array([[int(c[1:], 16) for c in row.split()] for row in rows])


def full_draw_pixels(view, joints):
    """What one full draw of these joints shows in a figure like the view's."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from src.utils import pose_model
    figure = Figure(figsize=view.figure.get_size_inches(), dpi=view.figure.dpi)
    FigureCanvasAgg(figure)
    ax = figure.add_subplot(111, projection="3d")
    ax.view_init(view.ax.elev, view.ax.azim)
    pose_model.reset_view(ax)
    pose_model.plot_body_parts(ax, joints)
    figure.canvas.draw()
    rgb = np.asarray(figure.canvas.buffer_rgba())[..., :3].astype(int)
    return (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]


def test_the_live_view_shows_each_new_pose_as_a_full_draw_would(app):
    """Only the figure is redrawn on each pass, over a kept picture of the axes: what the
    view shows must still be the newest pose, also after a resize, a turn and a pan by
    mouse (a pan goes back: the box keeps its limits)."""
    from src.utils import pose_model
    imu = ScriptedIMU(["A", "B", "C"])
    assign(app, imu, ["A", "B", "None", "C", "None", "None"])
    assert app.lock_configuration() and app.start_imu_streaming()
    view = app.imu_view
    base = pose_model.base_joints(app.pose_selector.get())

    def resize():
        width = view.widget.winfo_width()
        app.geometry("760x820")
        assert pump(app, HANG_S, until=lambda: view.widget.winfo_width() != width)

    def turn():
        view.ax.view_init(elev=20, azim=-40)
        view.canvas.draw_idle()

    def pan():
        view.ax.set_xlim(-3, 5)
        view.canvas.draw_idle()

    previous = None
    for change, row, q in ((None, 0, (S, 0, 0, S)), (None, 1, (S, S, 0, 0)),
                           (resize, 2, (S, 0, S, 0)), (turn, 0, (1, 0, 0, 0)),
                           (pan, 1, (S, 0, 0, -S))):
        if change is not None:
            change()
        with imu.lock:
            imu.quat[row] = q
            quats = imu.quat.copy()
        expected = pose_model.apply_orientations(base, pose_model.copy_joints(base),
                                                 app.imu_ordered_configuration, quats)
        lines = view.ax.get_lines()

        def shows_expected():
            return len(lines) == 17 and all(
                np.allclose(np.transpose(line.get_data_3d()), [expected[j] for j in bone],
                            atol=1e-9)
                for line, bone in zip(lines, pose_model.BONES)) and \
                pose_model.view_limits_kept(view.ax)
        assert pump(app, HANG_S, until=shows_expected)
        app.update_idletasks()
        full = full_draw_pixels(view, expected)
        # The photo may be a pixel wider than the figure's whole inches make it.
        shown = shown_pixels(view)[:full.shape[0], :full.shape[1]]
        np.testing.assert_array_equal(shown, full)
        assert previous is None or shown.shape != previous.shape or (shown != previous).any()
        previous = shown
    assert app.stop_imu_streaming()


def test_a_restarted_slot_never_runs_two_loops(app):
    imu = ScriptedIMU(["A"])
    assign(app, imu, ["A"] + ["None"] * 5)
    assert app.lock_configuration()
    for _ in range(5):
        assert app.start_imu_streaming()
        first = app.thread[2]
        assert app.stop_imu_streaming()
        assert app.start_imu_streaming()  # at once, before the old loop saw its flag
        first.join(HANG_S)
        assert not first.is_alive()
        assert slot2_loops() == [app.thread[2]]
        assert app.stop_imu_streaming()
    pump(app, 0.1)


async def _receive(url, count, timeout=HANG_S):
    import websockets
    async with websockets.connect(url) as ws:
        return [await asyncio.wait_for(ws.recv(), timeout) for _ in range(count)]


def test_window_stream_sends_while_streaming_only(app, caplog):
    import websockets
    app.websocket_port = 0  # a free port, never the real one
    app.websocket_check.invoke()
    assert app.websocket_status_label.cget("text") == "Running"
    server = app.websocket_server
    assert server.is_running() and server.port != 0
    imu = ScriptedIMU(["A", "B"])
    with imu.lock:
        imu.acc[1] = (1, 2, np.nan)
        imu.gyr[1] = (0.5, -0.25, 0.125)
    assign(app, imu, ["None", "B", "None", "None", "None", "A"])
    assert app.lock_configuration() and app.start_imu_streaming()
    result = {}

    def client():
        result["lines"] = asyncio.run(_receive(server.url, 3))
    t = threading.Thread(target=client)
    t.start()
    assert pump(app, HANG_S, until=lambda: not t.is_alive())
    fields = result["lines"][-1].split(",")
    assert len(fields) == 61
    assert fields[11:21] == ["1.0000", "0.0000", "0.0000", "0.0000", "0.0000", "0.0000",
                             "0.0000", "0.5000", "-0.2500", "0.1250"]
    assert abs(int(fields[0]) - time.time() * 1000) < HANG_S * 1000  # milliseconds, now
    assert pump(app, HANG_S, until=lambda: app.websocket_clients_label.cget("text") == "0")

    # While recording the loop sends nothing.
    app.recording = True

    async def silent():
        async with websockets.connect(server.url) as ws:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.5)
    t = threading.Thread(target=lambda: asyncio.run(silent()))
    t.start()
    assert pump(app, HANG_S, until=lambda: not t.is_alive())
    app.recording = False
    app.stop_imu_streaming()

    app.websocket_check.invoke()
    assert app.websocket_server is None and not server.is_running()
    assert app.websocket_status_label.cget("text") == "Stopped"
    assert "WebSocket server stopped" in messages(caplog)


def test_port_in_use_shows_the_failure(app, caplog):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        app.websocket_port = taken.getsockname()[1]
        with caplog.at_level(logging.DEBUG):
            app.websocket_check.invoke()
    assert app.websocket_status_label.cget("text") == "Failed to start"
    assert not app.websocket_var.get() and app.websocket_server is None
    assert "Failed to start WebSocket server" in messages(caplog)
    assert any("could not listen" in m for m in messages(caplog))


def test_a_new_users_first_recording_starts_with_the_pose_shown_at_start_up(app, tmp_path):
    # What the pose selector shows at start-up fills the exercise and label selectors.
    assert app.pose_selector.get() == "Sitting"
    assert list(app.exercise_selector.cget("values")) == [
        "Calibration", "Ankle-Pumps", "Heel-Raises", "Toe-Taps", "Ankle-Circles-In",
        "Ankle-Circles-Out", "Knee-Extensions", "Knee-Marches"]
    assert (app.exercise_selector.get(), app.label_selector.get()) == ("Calibration", "CB")
    assert list(app.label_selector.cget("values")) == ["CB"]
    save = tmp_path / "save"
    save.mkdir()
    app.set_save_folder(str(save))
    app.patient_entry.insert(0, "P07")
    app.check_patient_id()
    assign(app, ScriptedIMU(["A"]), ["A"] + ["None"] * 5)
    app.lock_button.invoke()
    assert app.imu_lock_status
    app.start_recording_button.invoke()
    assert app.recorder.state == "countdown"
    assert app.status_label.cget("text") == "Recording starts in: 3 seconds"
    app.stop_recording_button.invoke()
    assert app.recorder.state == "idle"
    assert not app.imu_streaming  # the streaming the attempt started ended with it


def test_recording_metadata(app, tmp_path, caplog):
    app.patient_entry.insert(0, "P01")
    app.check_patient_id()
    assert app.patient_check_label.cget("text") == "Select a saving dir!"
    assert app.patient_entry.get() == ""
    save = tmp_path / "save"
    save.mkdir()
    app.set_save_folder(str(save))
    assert app.file_manager.file_path == str(save)
    assert app.save_dir_label.cget("text") == str(save)
    for text, label, created in (("P01", "Folder created!", True),
                                 ("P01", "ID already in use!", False),
                                 ("../P02", "Invalid ID!", False),
                                 (str(tmp_path / "abs"), "Invalid ID!", False)):
        app.patient_entry.delete(0, "end")
        app.patient_entry.insert(0, text)
        app.check_patient_id()
        assert app.patient_check_label.cget("text").startswith(label)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["save"]
    assert [p.name for p in save.iterdir()] == ["P01"]
    assert "This patient ID already exists. Error:" in " ".join(messages(caplog))

    app.pose_selector.set("Standing")
    app.pose_selector.event_generate("<<ComboboxSelected>>")
    pump(app, 0.05)
    assert list(app.exercise_selector.cget("values")) == [
        "Calibration", "Toe-Raises", "Heel-Raises", "Knee-Marches", "Hip-Abductions",
        "Mini-Squats"]
    assert (app.exercise_selector.get(), app.label_selector.get()) == ("Calibration", "CB")
    app.exercise_selector.set("Toe-Raises")
    app.exercise_selector.event_generate("<<ComboboxSelected>>")
    pump(app, 0.05)
    assert list(app.label_selector.cget("values")) == ["CL", "CR", "CB", "IL", "IR", "IB"]
    assert app.label_selector.get() == "CL"


def test_six_simulated_sensors_stream_into_a_moving_view(app, monkeypatch, zel):
    from src.utils import rovikhandler, user_settings
    monkeypatch.setattr(rovikhandler, "zel", zel)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 600)
    monkeypatch.setenv("OMBRIXZEL_SIM", "seed=7;connect-ms=5;advertise-ms=5")
    app.connect_button.invoke()
    assert pump(app, HANG_S, until=lambda: len(app.imu_status_rows) == 6)
    for c, tag in zip(app.imu_comboboxes, app.imu_tags):
        c.set(tag)
    assert app.lock_configuration() and app.start_imu_streaming()
    assert app.imu_ordered_configuration == list(range(6))
    seen = set()
    deadline = time.monotonic() + HANG_S
    while time.monotonic() < deadline and len(seen) < 5:
        pump(app, 0.1)
        drawn = app.imu_view.ax.get_lines()
        if len(drawn) == 17:  # the left calf bone, as drawn
            seen.add(tuple(np.round(np.ravel(drawn[12].get_data_3d()), 3)))
    assert len(seen) >= 5, "the view did not move"
    assert app.thread[2].is_alive()
    app.disconnect_sensors()
    assert not app.imu_streaming and app.imu is None
    # The scan's key listener ends on its own; later tests count listener threads.
    from pynput import keyboard
    assert pump(app, HANG_S, until=lambda: not any(isinstance(t, keyboard.Listener)
                                              for t in threading.enumerate()))


def test_connect_goes_on_while_the_event_loop_does_not_answer(app, monkeypatch, zel, caplog):
    """The attempt's thread is handed what it needs when the button is pressed: a window
    busy for a few seconds right then (a loaded machine) does not make it fail."""
    from src.utils import rovikhandler, user_settings
    monkeypatch.setattr(rovikhandler, "zel", zel)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 600)
    monkeypatch.setenv("OMBRIXZEL_SIM", "seed=7;connect-ms=5;advertise-ms=5;sensors=2")
    app.rate_selector.set("30")
    app.connect_button.invoke()
    # The event loop answers nothing until the attempt has set the sensors' rate.
    deadline = time.monotonic() + HANG_S
    while "Successfully set output rate to 30 Hz" not in [r.getMessage() for r in
                                                          caplog.records]:
        assert time.monotonic() < deadline, "the connect attempt waits for the event loop"
        time.sleep(0.01)
    assert pump(app, HANG_S, until=lambda: len(app.imu_status_rows) == 2)
    assert not any("The output rate must be" in r.getMessage() for r in caplog.records)
    app.disconnect_sensors()
    from pynput import keyboard
    assert pump(app, HANG_S, until=lambda: not any(isinstance(t, keyboard.Listener)
                                                   for t in threading.enumerate()))
