"""Live drawings (the pose view, the camera views, the recording's camera figures): one rule
hands them to the window, paces them and leaves out what nobody can see."""
import concurrent.futures
import time
import types

import pytest

from conftest import HANG_S, pump
from src.gui import live_drawing
from src.gui.live_drawing import LiveDrawings
from test_recording import prepare, setup  # noqa: F401 (a fixture)
from test_sensor_streaming import ScriptedIMU, assign


class _Calls:
    """The window's call queue, run by the test."""

    def __init__(self):
        self.waiting = []

    def call_in_ui(self, fn, *args):
        future = concurrent.futures.Future()
        self.waiting.append((future, fn, args))
        return future

    def run(self):
        for future, fn, args in self.waiting:
            future.set_result(fn(*args))
        self.waiting = []


def test_drawings_are_handed_over_one_at_a_time_after_their_shared_rest(monkeypatch):
    clock = types.SimpleNamespace(now=100.0)
    monkeypatch.setattr(live_drawing, "time", types.SimpleNamespace(monotonic=lambda: clock.now))
    calls = _Calls()
    drawings = LiveDrawings(calls.call_in_ui)
    widget = types.SimpleNamespace(viewable=True)
    widget.winfo_viewable = lambda: widget.viewable
    drawn = []

    def drawing_taking(seconds):
        def draw(x):
            drawn.append(x)
            clock.now += seconds
        return drawings.drawing(draw, [widget])
    slow, fast = drawing_taking(0.05), drawing_taking(0.0)
    a, b, c = object(), object(), object()

    assert slow.show(a)
    assert not slow.show(b)             # the last call has not run yet: skipped
    calls.run()
    assert drawn == [a]
    clock.now += 4 * 0.05 - 0.001
    assert not slow.show(b) and not fast.show(b)  # both rest four times the 50 ms it took
    clock.now += 0.001
    assert not slow.show(a)             # what is on the screen already
    assert slow.show(b) and fast.show(c)
    calls.run()
    assert drawn == [a, b]              # c came after b, within its rest: skipped
    clock.now += 4 * 0.05
    assert fast.show(c)
    calls.run()
    assert drawn == [a, b, c]
    assert not fast.show(a)             # a fast one: at most MAX_PER_S a second
    clock.now += 1.0 / live_drawing.MAX_PER_S
    assert fast.show(a)
    calls.run()

    clock.now += 1.0
    widget.viewable = False             # another tab shown
    assert slow.show(c)
    calls.run()
    assert drawn == [a, b, c, a]
    clock.now += 1.0 / live_drawing.MAX_PER_S - 0.001
    assert not slow.show(c)
    clock.now += 0.001
    widget.viewable = True
    assert slow.show(c)                 # asked again a moment later, and drawn now
    calls.run()
    assert drawn == [a, b, c, a, c]


SLOW_BLIT_S = 0.03


class ScreenUpdates:
    """What a figure's canvas puts on the screen: its full draws, and its blits of a part
    over a kept picture, each made 30 ms slower, as (start, end)."""

    def __init__(self, monkeypatch, view):
        self.blits = []
        self.draws = 0
        self._drawing = False
        canvas = view.canvas
        blit, draw = canvas.blit, canvas.draw

        def slow_blit(*args, **kwargs):
            if self._drawing:  # a full draw copies itself to the screen by a blit
                return blit(*args, **kwargs)
            start = time.monotonic()
            time.sleep(SLOW_BLIT_S)
            blit(*args, **kwargs)
            self.blits.append((start, time.monotonic()))

        def counted_draw(*args, **kwargs):
            self.draws += 1
            self._drawing = True
            try:
                return draw(*args, **kwargs)
            finally:
                self._drawing = False
        monkeypatch.setattr(canvas, "blit", slow_blit)
        monkeypatch.setattr(canvas, "draw", counted_draw)

    def clear(self):
        self.blits.clear()
        self.draws = 0


def _stream_the_pose(app, request):
    assign(app, ScriptedIMU(["A", "B"]), ["A", "B", "None", "None", "None", "None"])
    assert app.lock_configuration() and app.start_imu_streaming()
    return app.stop_imu_streaming


def _stream_the_cameras(app, request):
    request.getfixturevalue("monkeypatch").setenv("TEMBRA_CAMERA_SOURCES", "0=test;1=test")
    app.read_cameras()
    assert pump(app, HANG_S, until=lambda: len(app.cameras) == 2)
    app.camera_selector2.set("1")
    app.toggle_camera_streaming()
    return app.toggle_camera_streaming


def _record(app, request):
    _, save = request.getfixturevalue("setup")()
    # Cameras that never run out of frames: the views must be drawn again at the end.
    request.getfixturevalue("monkeypatch").setenv("TEMBRA_CAMERA_SOURCES", "0=test;1=test")
    prepare(app, save)
    app.start_recording()
    assert pump(app, HANG_S, until=lambda: app.recording)

    def stop():
        app.stop_recording()
        assert pump(app, HANG_S, until=lambda: app.recorder.state == "idle")
    return stop


@pytest.mark.parametrize("start, views", [
    (_stream_the_pose, ("imu_view",)),
    (_stream_the_cameras, ("front_view", "side_view")),
    (_record, ("imu_view", "front_view", "side_view")),
], ids=["pose view streaming", "camera views streaming", "recording"])
def test_live_drawings_rest_four_times_their_time_and_skip_a_hidden_tab(app, request,
                                                                         monkeypatch, start,
                                                                         views):
    """After a live drawing none is made for four times as long as it took, so together they
    leave the event loop most of its time; while the Main tab is hidden none is made, and once
    it is shown again they go on."""
    updates = {name: ScreenUpdates(monkeypatch, getattr(app, name)) for name in views}
    stop = start(app, request)
    assert pump(app, HANG_S, until=lambda: all(len(u.blits) >= 4 for u in updates.values()))
    for name, u in updates.items():
        for (s0, e0), (s1, _) in zip(u.blits, u.blits[1:]):
            assert s1 - e0 >= 4 * (e0 - s0), (name, u.blits)

    app.notebook.select(app.visualization_tab)
    # Once off the screen, a drawing handed over before the switch is not made.
    assert pump(app, HANG_S, until=lambda: not any(
        getattr(app, name).widget.winfo_viewable() for name in views))
    for u in updates.values():
        u.clear()
    pump(app, 0.6)
    assert {name: (len(u.blits), u.draws) for name, u in updates.items()} == \
        {name: (0, 0) for name in views}

    app.notebook.select(app.main_tab)
    assert pump(app, HANG_S, until=lambda: all(u.blits for u in updates.values()))
    stop()
