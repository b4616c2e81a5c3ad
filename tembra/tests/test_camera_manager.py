"""Cameras backed by small video files through cv2.VideoCapture."""
import os
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from conftest import HANG_S, TEMBRA_DIR
from src.utils import cameramanager
from src.utils.cameramanager import CameraManager, camera_for_index, camera_sources, \
    capture_loop, probe_cameras, stream_start_refusal, stream_toggle_refusal, view_refresh_loop

W, H = 64, 48


@pytest.fixture
def make_video(tmp_path):
    def make(frames, name="cam.mp4"):
        path = str(tmp_path / name)
        writer = cv2.VideoWriter(path, cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"mp4v"), 30.0,
                                 (W, H))
        assert writer.isOpened()
        for i in range(frames):
            frame = np.zeros((H, W, 3), np.uint8)
            frame[:] = (200, 0, 0)  # BGR blue
            writer.write(frame)
        writer.release()
        return path
    return make


def run_in_thread(target, *args):
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


def wait_for(condition, seconds=HANG_S):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelname == level]


@pytest.mark.parametrize("text, expected", [
    ("", {}),
    ("0=/a/front.mp4;1=test", {0: "/a/front.mp4", 1: "test"}),
    (" 3 = /b c.mp4 ; ", {3: "/b c.mp4"}),
    ("x=/a.mp4;2=;=test;4", {}),
])
def test_camera_sources_setting(text, expected):
    assert camera_sources(text) == expected


def test_file_backed_camera_delivers_rgb_frames_at_camera_rate(make_video):
    cam = CameraManager(0, source=make_video(20))
    assert cam.open_camera()
    cam.streaming = True
    start = time.monotonic()
    frames = [cam.get_frame() for _ in range(10)]
    elapsed = time.monotonic() - start
    cam.stop_stream()
    assert all(f is not None and f.shape == (H, W, 3) for f in frames)
    assert tuple(frames[0][H // 2, W // 2]) == pytest.approx((0, 0, 200), abs=8)  # RGB now
    assert cam.image is frames[-1]
    # ten reads span at least nine frame periods: the file does not run faster than a camera
    assert elapsed >= 9 / 30.0 * 0.9
    assert not cam.open and cam.camera is None


def test_camera_states_and_their_warnings(make_video, caplog):
    cam = CameraManager(2, source=make_video(3))
    assert cam.get_frame() is None
    assert "Camera 2 is not streaming" in messages(caplog, "WARNING")
    cam.open_camera()
    cam.open_camera()
    assert "Camera 2 is already opened" in messages(caplog)
    cam.streaming = True
    assert [cam.get_frame() is not None for _ in range(3)] == [True] * 3
    start = time.monotonic()
    assert cam.get_frame() is None  # the file has ended: nothing for half a second
    assert time.monotonic() - start >= 0.45
    assert "timeout reached" in messages(caplog, "WARNING")
    cam.stop_stream()


def test_probe_keeps_working_cameras_only(make_video, caplog):
    sources = {1: make_video(5), 3: "/no/such/video.mp4"}
    start = time.monotonic()
    working = probe_cameras(5, sources)
    assert time.monotonic() - start < HANG_S
    try:
        assert [c.camNum for c in working] == [1]
        assert working[0].open and not working[0].streaming
        log = messages(caplog)
        for i in (0, 2, 3, 4):
            assert f"Camera {i} not available" in log
        assert "Camera 1 is working" in log and "Number of detected cameras: 1" in log
    finally:
        for c in working:
            c.stop_stream()


def test_probing_absent_devices_keeps_opencv_quiet():
    # cv2 imported before the camera module, as the window does.
    code = ("import cv2\nfrom src.utils import cameramanager\n"
            "assert cameramanager.probe_cameras(3, {}) == []\n")
    env = {k: v for k, v in os.environ.items() if k != "OPENCV_LOG_LEVEL"}
    proc = subprocess.run([sys.executable, "-c", code], cwd=TEMBRA_DIR, env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.count("not available") == 3


def test_environment_setting_stands_in_for_a_device(make_video, monkeypatch):
    monkeypatch.setenv(cameramanager.SOURCES_ENV, f"4={make_video(5)}")
    cam = CameraManager(4)
    assert cam.open_camera() and cam.read_probe()
    cam.stop_stream()


def test_camera_failing_mid_recording_warns_and_the_loop_goes_on(make_video, caplog):
    cam = CameraManager(0, source=make_video(4))
    cam.open_camera()
    stored = []
    running = [True]
    t = run_in_thread(capture_loop, 1, lambda: cam, lambda: running[0], stored.append)
    assert wait_for(lambda: "timeout reached" in messages(caplog))
    running[0] = False
    t.join(HANG_S)
    assert not t.is_alive()
    assert "timeout reached" in messages(caplog, "WARNING")
    assert sum(f is not None for f in stored[:4]) == 4 and stored[4] is None
    assert not cam.streaming
    cam.stop_stream()


def test_camera_released_while_its_loop_runs(make_video, caplog):
    cam = CameraManager(1, source=make_video(300))
    cam.open_camera()
    stored = []
    running = [True]
    t = run_in_thread(capture_loop, 2, lambda: cam, lambda: running[0], stored.append)
    assert wait_for(lambda: len(stored) >= 3)
    cam.stop_stream()  # "Disconnect Cameras" from the window thread
    assert wait_for(lambda: stored[-1] is None)
    running[0] = False
    t.join(HANG_S)
    assert not t.is_alive()
    assert any(m.startswith("Failed to capture a frame from camera 1. Error:")
               for m in messages(caplog, "ERROR"))
    assert stored and stored[0] is not None and stored[-1] is None


@pytest.mark.parametrize("view, text", [
    (1, "[Camera 1 Thread] Could not initialize camera:no camera"),
    (2, "[Camera 2 Thread] Could not initialize camera: no camera"),
])
def test_capture_loop_without_its_camera(view, text, caplog):
    def missing():
        raise KeyError("no camera")
    capture_loop(view, missing, lambda: True, lambda f: None)
    assert text.replace("no camera", "'no camera'") in messages(caplog, "ERROR")


def test_view_refresh_offers_the_latest_frame_until_the_camera_stops(caplog):
    """The loop offers each view its latest frame (whether and when it is drawn is the live
    drawings' rule, see test_live_drawings.py) and ends when its camera stops streaming."""
    class Cam:
        camNum = 3
        streaming = True

    frames = [np.zeros((2, 2, 3), np.uint8) for _ in range(2)]
    current = [None]
    offered = []
    cam = Cam()
    looks = [0]

    def latest():
        looks[0] += 1
        return current[0]
    t = run_in_thread(view_refresh_loop, 0, cam, lambda: True, latest, offered.append)
    assert wait_for(lambda: looks[0] >= 2)  # the loop has been round once at least
    assert offered == []  # no frame yet
    current[0] = frames[0]
    assert wait_for(lambda: offered and offered[-1] is frames[0])
    current[0] = frames[1]
    assert wait_for(lambda: offered[-1] is frames[1])
    cam.streaming = False
    t.join(HANG_S)
    assert not t.is_alive()
    assert "Stoped reading from camera 3" in messages(caplog)


def test_test_pattern_source():
    cam = CameraManager(0, source="test")
    opened = cam.open_camera()
    if not opened:
        cam.stop_stream()
    assert opened, ("OpenCV cannot open the test pattern: its GStreamer backend needs "
                    "videotestsrc, videoconvert and appsink (Debian: gstreamer1.0-plugins-base)")
    cam.streaming = True
    frame = cam.get_frame()
    cam.stop_stream()
    assert frame is not None and frame.shape == (480, 640, 3)


@pytest.mark.parametrize("recording, indices, sel1, sel2, toggle, start", [
    (True, [0, 2], "0", "2", "Cannot start/stop streaming during recording.",
     "Cannot start webcam streaming while recording."),
    (False, [], "", "", "No cameras connected.", "No cameras connected"),
    (False, [0, 2], "0", "", None, "Please select both camera views."),
    (False, [0, 2], "2", "2", None,
     "Viewers have the same camera. Please select different cameras."),
    (False, [0, 2], "0", "2", None, None),
])
def test_streaming_refusals(recording, indices, sel1, sel2, toggle, start, caplog):
    cameras = [CameraManager(i, source="/unused") for i in indices]
    assert stream_toggle_refusal(recording, cameras) == toggle
    assert stream_start_refusal(recording, cameras, sel1, sel2) == start
    assert messages(caplog, "WARNING") == [t for t in (toggle, start) if t]


def test_selector_index_names_the_camera_opened_for_it():
    cameras = [CameraManager(0, source="/a"), CameraManager(2, source="/b")]
    assert camera_for_index(cameras, "2") is cameras[1]
    with pytest.raises(KeyError):
        camera_for_index(cameras, 1)
