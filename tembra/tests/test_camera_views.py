"""The window's cameras: Read Cameras, the selectors, streaming into the two views."""
import logging
import threading

import cv2
import numpy as np
import pytest

from conftest import HANG_S, pump
from test_recording import setup  # noqa: F401 (a fixture)
from test_sensor_streaming import shown_pixels
from test_user_mistakes import describe


def write_video(path, frames, w=96, h=64):
    writer = cv2.VideoWriter(str(path), cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"mp4v"), 30.0,
                             (w, h))
    for i in range(frames):
        writer.write(np.full((h, w, 3), i % 256, np.uint8))
    writer.release()
    return str(path)


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def test_cameras_on_indices_0_and_2_stream_into_both_views(app, monkeypatch, tmp_path, caplog):
    monkeypatch.setenv("TEMBRA_CAMERA_SOURCES",
                       f"0={write_video(tmp_path / 'a.mp4', 200)};"
                       f"2={write_video(tmp_path / 'b.mp4', 200)}")
    app.toggle_camera_streaming()
    assert "No cameras connected." in messages(caplog)
    app.read_cameras()
    assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2)
    assert list(app.camera_selector1.cget("values")) == ["0", "2"]
    assert str(app.camera_selector1.cget("state")) == "readonly"
    assert "Number of detected cameras: 2" in messages(caplog)
    assert [w.cget("text") for w, _ in app.camera_views.status_rows] == ["Camera 0", "Camera 2"]

    # Both views on the same camera: refused, and the next press runs the stop branch.
    app.toggle_camera_streaming()
    assert "Viewers have the same camera. Please select different cameras." in messages(caplog)
    assert str(app.camera_selector1.cget("state")) == "disabled"
    app.toggle_camera_streaming()
    assert "Streaming stopped." in messages(caplog)
    assert str(app.camera_selector1.cget("state")) == "readonly"

    app.camera_selector2.set("2")
    app.toggle_camera_streaming()
    assert "Camera streaming started." in messages(caplog)
    assert pump(app, HANG_S, until=lambda: app.latest_frame_cam1 is not None and
                app.latest_frame_cam2 is not None and
                getattr(app.side_view, "_frame_image", None) is not None and
                getattr(app.front_view, "_frame_image", None) is not None)
    assert app.latest_frame_cam2.shape == (64, 96, 3)
    app.toggle_camera_streaming()
    assert pump(app, HANG_S, until=lambda: not any(t.is_alive() for t in app.camera_views._loops))
    assert not any(c.streaming for c in app.cameras)

    app.disconnect_cameras()
    assert app.camera_views.status_rows == []
    assert str(app.camera_selector1.cget("state")) == "disabled"
    assert all(not c.open for c in app.cameras)


def test_readme_test_pattern_cameras_are_found_and_stream(app, monkeypatch, caplog):
    # The README's way to try the program without webcams.
    monkeypatch.setenv("TEMBRA_CAMERA_SOURCES", "0=test;1=test")
    app.read_cameras_button.invoke()
    assert pump(app, HANG_S, until=lambda: not app.camera_views._probing)
    assert app.camera_indices == [0, 1], (
        "the test-pattern cameras were not found; OpenCV's GStreamer backend needs "
        "videotestsrc, videoconvert and appsink (Debian: gstreamer1.0-plugins-base, in "
        "scripts/debian-packages.txt)")
    assert "Number of detected cameras: 2" in messages(caplog)
    app.camera_selector2.set("1")
    app.toggle_camera_streaming()
    assert pump(app, HANG_S, until=lambda: getattr(app.front_view, "_frame_image", None) is not None
                and getattr(app.side_view, "_frame_image", None) is not None)
    assert app.latest_frame_cam1.shape == app.latest_frame_cam2.shape == (480, 640, 3)
    app.toggle_camera_streaming()
    assert pump(app, HANG_S, until=lambda: not any(t.is_alive() for t in app.camera_views._loops))


@pytest.mark.parametrize("cameras", ["never read", "disconnected"])
def test_a_recording_without_a_chosen_camera_runs_no_capture_loop(app, setup, caplog, cameras):
    """A view with no camera (none read, or all released by Disconnect Cameras) records the
    sensors only: no capture loop starts for it, none is logged as started, and nothing is
    logged as an error."""
    _, save = setup()
    app.connect_sensors()
    describe(app, save)
    if cameras == "disconnected":
        app.read_cameras()
        assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2)
        app.camera_selector2.set("1")
        app.disconnect_cameras_button.invoke()
        assert not any(c.open for c in app.cameras)
    app.start_recording()
    assert pump(app, HANG_S, until=lambda: app.recording)
    pump(app, 1.0)
    capture_loops = [t for t in threading.enumerate() if t.name in ("slot-0", "slot-1")]
    app.stop_recording()
    assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    assert capture_loops == [] and app.thread[0] is None and app.thread[1] is None
    assert [m for m in messages(caplog) if m.startswith("Thread ") and " started" in m
            and m[7] in "01"] == []
    result = app.recorder.last_result
    assert app.recorder.last_error is None and result.rows > 0 and result.frames == [0, 0]
    assert app.recording_message.get().startswith("Saved ")


def test_a_camera_frame_is_on_the_screen_when_its_draw_returns(app):
    """The camera loops hand a view its next frame only once the last one is drawn; a draw
    that returned before the frame was on the screen let frames pile up on the event loop.
    Frames of another size and a resized window are shown whole as well."""
    from src.camera_views import draw_frame
    view = app.front_view

    def resize():
        width = view.widget.winfo_width()
        app.geometry("760x820")
        assert pump(app, HANG_S, until=lambda: view.widget.winfo_width() != width)

    for change, colour, (h, w) in ((None, (200, 30, 30), (480, 640)),
                                   (None, (30, 200, 30), (480, 640)),
                                   (None, (30, 30, 200), (240, 320)),
                                   (resize, (200, 200, 30), (240, 320))):
        if change is not None:
            change()
        draw_frame(view, np.full((h, w, 3), colour, np.uint8))
        shown = shown_pixels(view)
        y, x = shown.shape[0] // 2, shown.shape[1] // 2
        assert shown[y, x] == (colour[0] << 16) | (colour[1] << 8) | colour[2]
