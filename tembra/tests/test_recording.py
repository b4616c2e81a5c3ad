"""Recording end to end in the window: simulated sensors, file-backed cameras, files read back."""
import csv
import ctypes
import glob
import os
import queue
import re
import shutil
import threading
import time
import types

import cv2
import numpy as np
import pandas as pd
import pytest

import fakesdk
from conftest import HANG_S, pump
from src import recording
from src.utils import imumanager, replay_data, rovikhandler, user_settings
from src.utils.constants import SLOT_POLLER
from src.utils.filemanager import CSV_HEADER

W, H = 160, 120
SUCCESS = "dark green"
PATIENT, POSE, EXERCISE, LABEL = "P01", "Sitting", "Toe-Taps", "CL"
# Slot map used below: sensor 5 on Left Thigh, 0 on Left Calf, Left Foot empty, ...
ASSIGN = (5, 0, None, 1, 2, 3)


def write_video(path, frames):
    writer = cv2.VideoWriter(str(path), cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"mp4v"), 30.0,
                             (W, H))
    for i in range(frames):
        frame = np.full((H, W, 3), (i * 7) % 256, np.uint8)
        writer.write(frame)
    writer.release()
    return str(path)


@pytest.fixture
def setup(monkeypatch, tmp_path, zel):
    """Configures sensors and cameras; returns (sample log, save folder)."""
    monkeypatch.setattr(rovikhandler, "zel", zel)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 600)
    monkeypatch.setattr(imumanager, "SYNC_SETTLE_S", 0.0)
    monkeypatch.setattr(recording, "COUNTDOWN_STEP_MS", 30)
    log = tmp_path / "samples.csv"
    save = tmp_path / "save"
    save.mkdir()

    def configure(faults="", cam1_frames=300, cam2_frames=300):
        monkeypatch.setenv("OMBRIXZEL_SIM", f"seed=3;connect-ms=5;advertise-ms=5;log={log}" +
                           (f";faults={faults}" if faults else ""))
        monkeypatch.setenv("TEMBRA_CAMERA_SOURCES",
                           f"0={write_video(tmp_path / 'a.mp4', cam1_frames)};"
                           f"1={write_video(tmp_path / 'b.mp4', cam2_frames)}")
        return log, save
    return configure


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def prepare(app, save):
    """Sensors connected and assigned, cameras read, metadata filled, configuration locked."""
    app.connect_sensors()
    assert app.imu is not None and app.imu.numOfDevices == 6
    tags = list(app.imu_tags)
    for selector, sensor in zip(app.imu_comboboxes, ASSIGN):
        selector.set("None" if sensor is None else tags[sensor])
    app.imu_lock_status = True
    app.save_path = str(save)
    app.save_dir_label.configure(text=str(save))
    app.patient_entry.insert(0, PATIENT)
    app.pose_selector.set(POSE)
    app.exercise_selector.set(EXERCISE)
    app.label_selector.set(LABEL)
    app.read_cameras()
    assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2)
    app.camera_selector1.set("0")
    app.camera_selector2.set("1")


def recorded(app, rows=0, frames=(0, 0)):
    """A test for the running recording: it has written this many rows, and frames of camera
    view 1 and 2."""
    def reached():
        writer = app.recorder._writer
        return writer is not None and writer.result.rows >= rows and \
            all(v.frames >= n for v, n in zip(writer.videos, frames))
    return reached


def record(app, seconds, during=None):
    app.start_recording()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, seconds)
    if during is not None:
        during()
        pump(app, seconds)
    app.stop_recording()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    return app.recorder


def produced(log):
    """(address, sample time) -> (sample index, quaternion)."""
    out = {}
    with open(log, newline="") as f:
        for row in csv.DictReader(f):
            out[(row["address"], int(row["sampleTimeFine"]))] = (
                int(row["sampleIndex"]),
                np.array([float(row[k]) for k in ("qw", "qx", "qy", "qz")]))
    return out


def check_rows_against_simulator(table, addresses, log, positions):
    """Every row is the next sample of each assigned sensor, with its rounded quaternion."""
    truth = produced(log)
    for p in positions:
        address = addresses[ASSIGN[p]]
        stamps = table[f"IMU_{p}_sensor_ts"].dropna().astype(np.int64).tolist()
        indices = []
        for r, stamp in enumerate(stamps):
            index, q = truth[(address, stamp)]
            indices.append(index)
            got = table.loc[r, [f"quat.{a}({p})" for a in "wxyz"]].to_numpy(float)
            np.testing.assert_allclose(got, np.round(q, 4), atol=1e-12)
        assert indices == list(range(indices[0], indices[0] + len(indices))), \
            f"position {p}: samples lost, repeated or out of order"
    return len(table)


def read_back(result):
    table = pd.read_csv(result.csv_path, comment="#")
    with open(result.csv_path, newline="") as f:
        lines = f.read().split("\r\n")
    return table, lines


def test_recording_writes_every_sample_set_in_order_with_both_videos(app, setup, caplog):
    log, save = setup()
    prepare(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    app.stop_recording()  # idle: nothing happens
    assert "Recording stopped." in messages(caplog)

    app.start_recording()
    app.start_recording()  # during the countdown: ignored
    assert app.recorder.state == "countdown" and not app.recording
    assert "Recording countdown already running." in messages(caplog)
    assert pump(app, HANG_S, until=lambda: app.recording)
    started = time.monotonic()
    assert app.status_label.cget("text") == "RECORDING!"
    # The streaming loop has handed the live view to the recording's own loop.
    assert app.thread[2] is None and app.thread[3].is_alive()
    assert app.thread[0].is_alive() and app.thread[1].is_alive()
    assert {"Thread 0  started.", "Thread 1 started."} <= set(messages(caplog))
    passes = app.live_passes
    assert pump(app, HANG_S, until=recorded(app, rows=10, frames=(1, 1)))
    assert pump(app, HANG_S, until=lambda: app.live_passes > passes)
    app.stop_recording()
    seconds = time.monotonic() - started
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    recorder = app.recorder
    assert recorder.last_error is None
    result = recorder.last_result
    assert app.status_label.cget("text") == "Ready for recording"
    assert "Recording saved." in messages(caplog)

    assert len(glob.glob(str(save / "*.csv"))) == 1
    base = os.path.basename(result.csv_path)
    assert base.startswith(f"{PATIENT}_{POSE}_{EXERCISE}_{LABEL}_01_")
    table, lines = read_back(result)
    assert table.shape[1] == 85
    assert lines[-2] == "#POSE=S" and lines[-1] == ""
    # About 60 sets a second (fewer on a loaded machine); every one of them, in order.
    assert 10 <= len(table) <= 60 * (seconds + 1)
    # A set the poller takes between Stop and its own end is counted, not written.
    assert len(table) == result.rows <= recorder.frame_counter
    check_rows_against_simulator(table, addresses, log, [0, 1, 3, 4, 5])
    assert table[[c for c in table.columns if c.endswith("(2)")]].isna().all().all()
    assert table["IMU_2_sensor_ts"].isna().all()
    assert (np.diff(table["timestamp"].to_numpy()) >= 0).all()

    with open(result.txt_path, newline="") as f:
        txt = f.read().splitlines()
    assert len(txt) == len(table)
    assert all(len(line.split(",")) == 61 for line in txt)

    for k, path in enumerate(result.video_paths):
        capture = cv2.VideoCapture(path)
        assert capture.isOpened()
        assert int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) == result.frames[k] > 0
        assert result.frames[k] <= len(table)
        assert (int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)),
                int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))) == (W, H)
        assert capture.get(cv2.CAP_PROP_FPS) == pytest.approx(30.0)
        capture.release()

    # A second recording of the same description takes the next repeat number.
    record(app, 0.3)
    assert os.path.basename(app.recorder.last_result.csv_path).startswith(
        f"{PATIENT}_{POSE}_{EXERCISE}_{LABEL}_02_")


def test_sensor_powering_down_keeps_the_rows_and_tells_the_user(app, setup):
    # Sensor 1 (Right Thigh) stops 1.2 s after measuring starts: the countdown and a busy
    # machine's late start still leave it delivering for a good part of the recording.
    log, save = setup(faults="powerdown:1@1200")
    prepare(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    recorder = record(app, 1.8)
    assert recorder.last_error is None
    table, _ = read_back(recorder.last_result)
    assert table.shape[1] == 85
    thigh = table["quat.w(3)"]
    lost_from = int(thigh.isna().to_numpy().argmax())
    assert lost_from > 10 and thigh[lost_from:].isna().all() and thigh[:lost_from].notna().all()
    # The other sensors keep their own columns and lose no set.
    check_rows_against_simulator(table, addresses, log, [0, 1, 4, 5])
    assert table["quat.w(0)"].notna().all() and table["quat.w(4)"].notna().all()
    assert "stopped during the recording" in recorder.message_text()


def test_camera_failing_mid_recording_keeps_rows_and_frames(app, setup, caplog):
    log, save = setup(cam2_frames=12)  # camera 1 (view 2) runs out after 0.4 s
    prepare(app, save)
    recorder = record(app, 1.2)
    assert recorder.last_error is None
    result = recorder.last_result
    table, _ = read_back(result)
    assert len(table) > 50
    frames2 = int(cv2.VideoCapture(result.video_paths[1]).get(cv2.CAP_PROP_FRAME_COUNT))
    # Rows after the camera ran out repeat its last frame, so both videos lack frames only
    # before their first: the replay places frame f of a video with F frames at row R - F + f.
    assert frames2 == result.frames[1] and 12 < frames2 <= len(table)
    assert "Camera view 2 stopped delivering frames" in recorder.message_text()


def test_save_folder_removed_during_recording_is_told_at_once_and_recovered(app, setup, tmp_path):
    log, save = setup()
    prepare(app, save)
    recorder = app.recorder

    def remove_and_see_it_told():
        shutil.rmtree(save)
        # Told while the recording goes on, not only at Stop.
        assert pump(app, HANG_S, until=lambda: str(save) in recorder.message_text())
        assert app.recording
        text = recorder.message_text()
        assert "gone" in text and "recovered" in text
        assert recorder.message_colour() == "red"
    record(app, 0.5, during=remove_and_see_it_told)
    assert recorder.last_error is not None
    assert app.status_label.cget("text") == "Ready for recording"
    text = recorder.message_text()
    assert "NOT saved" in text and "Recovered copies" in text
    name = os.path.basename(recorder.last_result.csv_path)
    copy = tmp_path / name
    assert copy.exists()
    table = pd.read_csv(copy, comment="#")
    assert table.shape[1] == 85 and len(table) > 30
    assert open(copy, newline="").read().endswith("#POSE=S\r\n")
    for path in recorder.last_result.video_paths:
        capture = cv2.VideoCapture(str(tmp_path / os.path.basename(path)))
        assert int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) > 0


def test_the_window_keeps_no_thread_of_a_finished_recording(app, setup):
    _, save = setup()
    prepare(app, save)
    ended = []
    for _ in range(3):
        record(app, 0.2)
        assert app.recorder.last_error is None
        # Any thread that had ended when the recording started is gone from the list.
        assert not [t for t in ended if t in app._worker_threads]
        # The recording's own threads end after its stop; only a slot's loop may go on.
        assert pump(app, HANG_S, until=lambda: all(
            not t.is_alive() for t in app._worker_threads if t not in app.thread))
        ended = [t for t in app._worker_threads if not t.is_alive()]
        assert ended


def test_start_is_refused_without_a_lock_or_a_usable_description(app, setup, caplog):
    _, save = setup()
    app.start_recording()
    assert "Configuration must be locked before starting recording." in messages(caplog)
    app.imu_lock_status = True
    app.save_path = str(save)
    app.start_recording()  # no patient id yet
    assert app.recorder.state == "idle"
    assert "Cannot start recording" in app.recorder.message_text()


class ScriptedRunFlags:
    """The slots' run flags as the poller sees them: each look at its flag first runs the next
    step of a script, so deliveries and the poller's passes interleave in one fixed order on
    the test's thread. The flag reads false once the script is done."""

    def __init__(self, steps):
        self.steps = list(steps)

    def __getitem__(self, slot):
        assert slot == SLOT_POLLER
        if not self.steps:
            return False
        self.steps.pop(0)()
        return True


def test_poller_starts_with_the_packets_after_the_start_whatever_the_buffers_held(monkeypatch):
    fake = fakesdk.FakeSdk(2)
    monkeypatch.setattr(rovikhandler, "zel", fake)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 150)
    imu = imumanager.IMUManager(60)
    handler = imu.devices
    ahead, behind = fake.devices.values()

    def deliver(device, first, last):
        for t in range(first, last + 1):
            handler.onLiveDataAvailable(device, fakesdk.Packet(t, [1, 0, 0, 0], [0, 0, 9.8],
                                                               [0, 0, 0], [0, 1, 0]))

    # Streaming, before the start: one sensor ran ahead of the other, and its full buffer
    # (five packets) kept 1-4 and the newest, 8, while 5-7 were dropped.
    deliver(ahead, 1, 8)
    deliver(behind, 1, 2)
    assert handler.getNextPacket(ahead.address) is not None  # a set the live view took
    assert handler.getNextPacket(behind.address) is not None

    app = types.SimpleNamespace(imu_streaming=True, recording=True, use_queue=True,
                                data_queue=queue.Queue(), latest_frame_cam1=None,
                                latest_frame_cam2=None)
    recorder = recording.Recorder(app)
    recorder._widen_packet_buffers(imu)
    # After the start each sensor delivers a run of packets; the poller keeps up with them.
    app.thread_flag = ScriptedRunFlags([lambda: (deliver(ahead, 9, 14), deliver(behind, 3, 8))]
                                       + [lambda: None] * 12)
    recorder._poll_loop(imu)

    rows = [app.data_queue.get_nowait()["imu_ts"][:2] for _ in range(app.data_queue.qsize())]
    # Every packet delivered after the start, in order and none lost; nothing from before.
    assert [int(r[0]) for r in rows] == list(range(9, 15))
    assert [int(r[1]) for r in rows] == list(range(3, 9))
    assert recorder.frame_counter == 6


def told_losses(app):
    """{sensor tag: samples lost} as Stop told them."""
    text = app.recorder.message_text()
    told = re.search(r"lost on their way from the sensors: (.*)\.", text)
    if told is None:
        return {}
    return {tag: int(n) for tag, n in re.findall(r"(\S+) (\d+)", told.group(1))}


def missing_samples(table, addresses, log, app):
    """{sensor tag: (samples, samples in time)} between the first and the last row of its
    position that the rows lack: by the simulator's sample numbers, and by the sensor times
    (which also lack the samples a sensor skipped while its deliveries were held up)."""
    truth = produced(log)
    tags = dict(zip(addresses, app.imu_tags))
    missing = {}
    for p, sensor in enumerate(ASSIGN):
        if sensor is None:
            continue
        stamps = table[f"IMU_{p}_sensor_ts"].dropna().astype(np.int64)
        indices = np.array([truth[(addresses[sensor], s)][0] for s in stamps])
        assert (np.diff(indices) > 0).all(), f"position {p}: samples repeated or out of order"
        steps = np.diff(stamps.to_numpy())
        period = np.median(steps)
        in_time = np.round(steps[steps > 1.5 * period] / period) - 1
        missing[tags[addresses[sensor]]] = (int((np.diff(indices) - 1).sum()),
                                            int(in_time.sum()))
    return missing


def skipped_at_the_edges(table, addresses, log, app):
    """{sensor tag: samples its sensor skipped just before its position's first row and just
    after its last}: lost on their way while the recording ran (a stall of the whole process
    at its start or end), yet outside the span missing_samples looks at."""
    truth = produced(log)
    tags = dict(zip(addresses, app.imu_tags))
    times = {}
    for (address, stamp), (index, _) in truth.items():
        times[(address, index)] = stamp
    skipped = {}
    for p, sensor in enumerate(ASSIGN):
        if sensor is None:
            continue
        address = addresses[sensor]
        stamps = table[f"IMU_{p}_sensor_ts"].dropna().astype(np.int64).to_numpy()
        period = np.median(np.diff(stamps))
        first, last = truth[(address, stamps[0])][0], truth[(address, stamps[-1])][0]
        n = 0
        for before, after in ((times.get((address, first - 1)), stamps[0]),
                              (stamps[-1], times.get((address, last + 1)))):
            if before is not None and after is not None:
                n += max(0, int(round((after - before) / period)) - 1)
        skipped[tags[address]] = n
    return skipped


def test_samples_the_full_buffers_drop_are_told_at_stop(app, setup, monkeypatch):
    """The poller held up (here asleep) for longer than the sensors' buffers last: the full
    buffers drop packets, and Stop tells, per sensor, as many lost samples as its rows lack."""
    log, save = setup()
    prepare(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    held = threading.Event()
    take_set = recording.Recorder._take_set

    def held_up_once(recorder, imu):
        if recorder.frame_counter == 30 and not held.is_set():
            time.sleep(recording.RECORDING_PACKET_BUFFER / 60 + 1.0)
            held.set()
        return take_set(recorder, imu)
    monkeypatch.setattr(recording.Recorder, "_take_set", held_up_once)
    recorder = record(app, 0.3, during=lambda: pump(app, HANG_S, until=held.is_set))
    assert recorder.last_error is None
    table, _ = read_back(recorder.last_result)
    missing = missing_samples(table, addresses, log, app)
    told = told_losses(app)
    assert told.keys() == missing.keys(), (told, missing)
    for tag, (samples, in_time) in missing.items():
        # Equal but where a sensor also skipped samples (a busy machine held its deliveries
        # up): the stand-in SDK may number them or not.
        assert 0 < samples <= told[tag] <= in_time, (tag, told, missing)
    assert recorder.message_colour() == "red"


@pytest.mark.parametrize("pause", [0.9, 1.6])
def test_deliveries_held_up_are_told_only_as_far_as_the_recording_lacks_them(
        app, setup, monkeypatch, pause):
    """The sensors' deliveries held up for a while (a paused machine, a busy radio link).
    The stand-in sensors keep the samples of the last second and deliver them late: after a
    short hold the recording lacks nothing, and Stop tells no loss; after a longer one it
    tells each sensor's lost samples, once, as many as its rows lack."""
    log, save = setup()
    prepare(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    deliver = rovikhandler.RovikHandler.onLiveDataAvailable
    delivered, held = [0], threading.Event()

    def held_up_once(handler, device, packet):
        delivered[0] += 1
        if delivered[0] == 300 and not held.is_set():
            time.sleep(pause)
            held.set()
        return deliver(handler, device, packet)
    monkeypatch.setattr(rovikhandler.RovikHandler, "onLiveDataAvailable", held_up_once)
    recorder = record(app, 0.5, during=lambda: pump(app, HANG_S, until=held.is_set))
    assert recorder.last_error is None
    table, _ = read_back(recorder.last_result)
    missing = missing_samples(table, addresses, log, app)
    text = recorder.message_text()
    assert "lacks rows" not in text, text
    told = told_losses(app)
    # On a busy machine the whole process may stall as the recording starts or ends: every
    # sensor then skips samples the recording lacks before its first row or after its last.
    edges = skipped_at_the_edges(table, addresses, log, app)
    lacking = {tag for tag, (_, in_time) in missing.items() if in_time}
    assert lacking <= told.keys() <= lacking | {tag for tag, n in edges.items() if n}, \
        (told, missing, edges)
    for tag, n in told.items():
        samples, in_time = missing[tag]
        # The stand-in numbers the samples a held-up sensor skipped or not.
        assert samples <= n <= in_time + edges[tag] and n > 0, (tag, told, missing, edges)
    # A sensor silent for a while and delivering again is no problem of the recording in
    # itself: only what the rows lack is.
    assert "stopped delivering" not in text, text
    assert (recorder.message_colour() == "red") == bool(told), text


def _holding_the_interpreter_lock(seconds, work):
    """work, after holding the interpreter lock for `seconds` at the first call."""
    hold = ctypes.PyDLL(None).usleep
    first = [True]

    def held(*args, **kwargs):
        if first[0]:
            first[0] = False
            hold(int(seconds * 1e6))
        return work(*args, **kwargs)
    return held


def test_a_recording_loses_nothing_to_a_replay_loaded_beside_it(app, setup, monkeypatch,
                                                                 tmp_path):
    """A long recording loaded on the Visualization tab while recording. Its parse here holds
    the interpreter lock for 1.5 s at once, as the parse of a long table may on a busy
    machine; the sensors' deliveries and the poller must not wait for it. Every sample set
    is kept (consecutive sensor times), or Stop tells what was lost."""
    log, save = setup()
    prepare(app, save)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    replayed = tmp_path / "replayed"
    replayed.mkdir()
    rows = np.arange(12000)[:, None] + np.zeros(len(CSV_HEADER))  # several blocks
    (replayed / "P02_Sitting_Toe-Taps_CL_01_20240131_154502.csv").write_text(
        "\r\n".join([",".join(CSV_HEADER)] + [",".join(f"{v:.0f}" for v in row) for row in rows]
                     + ["#POSE=S", ""]), newline="")
    monkeypatch.setattr(replay_data._Source, "read",
                        _holding_the_interpreter_lock(1.5, replay_data._Source.read))

    def load():
        app.notebook.select(app.visualization_tab)
        app.replay.load_data(str(replayed))
        assert pump(app, HANG_S, until=lambda: app.replay.idle())
        assert app.replay.recording.rows == 12000
    recorder = record(app, 0.5, during=load)
    assert recorder.last_error is None
    table, _ = read_back(recorder.last_result)
    told = told_losses(app)
    for p, sensor in enumerate(ASSIGN):
        if sensor is None:
            continue
        steps = np.diff(table[f"IMU_{p}_sensor_ts"].to_numpy(np.int64))
        gaps = steps[steps > 1.5 * np.median(steps)]
        tag = app.imu_tags[sensor]
        assert len(gaps) == 0 or told.get(tag, 0) > 0, (p, tag, gaps, told)


def test_camera_figures_are_drawn_only_while_their_tab_is_shown(app, setup, monkeypatch):
    """During a recording the Main tab's camera figures take the latest frames; while another
    tab is shown they are not drawn (each draw is whole and holds the event loop), and they
    show the latest frames again once their tab is."""
    import src.camera_views
    _, save = setup()
    prepare(app, save)
    drawn = []
    draw_frame = src.camera_views.draw_frame

    def noted(view, frame):
        drawn.append(view)
        draw_frame(view, frame)
    monkeypatch.setattr(src.camera_views, "draw_frame", noted)

    def elsewhere_and_back():
        assert pump(app, HANG_S, until=lambda: {app.front_view, app.side_view} <= set(drawn))
        app.notebook.select(app.visualization_tab)
        # Once off the screen, a draw asked for before the switch is not made.
        assert pump(app, HANG_S, until=lambda: not app.front_view.widget.winfo_viewable() and
                    not app.side_view.widget.winfo_viewable())
        drawn.clear()
        pump(app, 0.5)
        assert drawn == []
        app.notebook.select(app.main_tab)
        assert pump(app, HANG_S, until=lambda: {app.front_view, app.side_view} <= set(drawn))
    recorder = record(app, 0.3, during=elsewhere_and_back)
    assert recorder.last_error is None and recorder.last_result.frames[0] > 0


# -- ending the program ------------------------------------------------------------

SIGNAL_DRIVER = """
import sys
sys.path.insert(0, {tembra!r})
sys.argv = ["main.py"]
from src import imutembra, recording
from src.utils import imumanager, user_settings
recording.COUNTDOWN_STEP_MS = 30
user_settings.SCAN_TIMEOUT_MS = 600
imumanager.SYNC_SETTLE_S = 0.0
original_init = imutembra.IMUTembra.__init__

def init(self, *args, **kwargs):
    original_init(self, *args, **kwargs)
    def prepare():
        self.connect_sensors()
        for selector, tag in zip(self.imu_comboboxes, self.imu_tags):
            selector.set(tag)
        self.imu_lock_status = True
        self.save_path = {save!r}
        self.patient_entry.insert(0, "P01")
        self.read_cameras()
        self.after(50, cameras_read)
    def cameras_read():
        if len(self.cameras) < 2:
            return self.after(50, cameras_read)
        self.camera_selector1.set("0")
        self.camera_selector2.set("1")
        self.start_recording()
        self.after(50, recording_runs)
    def recording_runs():
        writer = self.recorder._writer
        if writer is None or writer.result.rows <= 30 or \
                min(v.frames for v in writer.videos) <= 10:
            return self.after(50, recording_runs)
        print("RECORDING", flush=True)
    self.after(100, prepare)

imutembra.IMUTembra.__init__ = init
import runpy
runpy.run_path({main!r}, run_name="__main__")
"""


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGINT"])
def test_a_termination_signal_ends_the_program_as_closing_the_window_does(setup, signal_name):
    """Killed or interrupted (Ctrl-C) during a recording: the recording is stopped and its
    files finished, and the program ends."""
    import signal
    import subprocess
    import sys
    from conftest import TEMBRA_DIR, require_display
    require_display()
    _, save = setup()
    code = SIGNAL_DRIVER.format(tembra=TEMBRA_DIR, save=str(save),
                                main=os.path.join(TEMBRA_DIR, "main.py"))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.strip() == "RECORDING":  # rows and frames of both cameras written
                break
        proc.send_signal(getattr(signal, signal_name))
        out, err = proc.communicate(timeout=HANG_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and "Traceback" not in err, err
    assert out.splitlines()[-1].endswith(" - INFO - src.imutembra - EXIT")
    [csv_path] = glob.glob(str(save / "*.csv"))
    with open(csv_path, newline="") as f:
        lines = f.read().split("\r\n")
    assert lines[-2].startswith(replay_data.POSE_PREFIX) and len(lines) > 30
    for c in (1, 2):
        video = cv2.VideoCapture(csv_path[:-4] + f"_camera{c}.mp4")
        assert video.isOpened() and video.get(cv2.CAP_PROP_FRAME_COUNT) > 10
        video.release()
