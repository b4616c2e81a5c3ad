import os
import textwrap
import threading
import time

import pytest

from conftest import HANG_S, TEMBRA_DIR, Child, pump, require_display


def _frame_titles(widget):
    from tkinter import ttk
    titles = []
    for child in widget.winfo_children():
        if isinstance(child, ttk.LabelFrame):
            titles.append(child.cget("text"))
        titles.extend(_frame_titles(child))
    return titles


def test_start_up_builds_the_window_and_its_three_tabs(app):
    assert app.title() == "IMU Tembra"
    assert pump(app, HANG_S, until=lambda: app.geometry().startswith("850x900"))
    tabs = [app.notebook.tab(t, "text") for t in app.notebook.tabs()]
    assert tabs == ["Main", "Settings", "Visualization"]
    assert set(_frame_titles(app.main_tab)) == {"Camera Views", "IMU Vector View",
                                                 "Functionality Buttons"}
    assert set(_frame_titles(app.settings_tab)) == {
        "IMU Sensor Control", "IMU Sensors Configuration", "IMU Sensors Status",
        "Camera Sensor Status", "WebSocket Live Streaming", "Terminal"}
    assert set(_frame_titles(app.visualization_tab)) == {
        "Data Control", "IMU Data Visualization", "Pose Viewer", "Front View", "Side View"}
    assert app.pose_selector.get() == "Sitting"
    assert list(app.pose_selector.cget("values")) == ["Sitting", "Lying", "Standing"]
    assert app.rate_selector.get() == "60"
    assert [c.get() for c in app.imu_comboboxes] == ["None"] * 6
    assert all(str(c.cget("state")) == "disabled" for c in app.imu_comboboxes)
    assert app.status_label.cget("text") == "Ready for recording"
    assert app.websocket_status_label.cget("text") == "Stopped"
    assert app.thread == [None] * 6 and app.thread_flag == [False] * 6


def _slot_loop(app, i, ticks):
    while app.thread_flag[i]:
        ticks[i] += 1
        time.sleep(0.005)


@pytest.mark.parametrize("streaming, recording, slot2_kept", [
    (True, False, True), (False, False, False), (True, True, False)])
def test_stop_threads_keeps_slot_2_only_while_streaming(app, streaming, recording, slot2_kept):
    ticks = [0] * 6
    for i in range(6):
        app.start_slot(i, _slot_loop, app, i, ticks)
    app.imu_streaming, app.recording = streaming, recording
    threads = list(app.thread)
    app.stop_threads()
    for i, t in enumerate(threads):
        if i == 2 and slot2_kept:
            assert app.thread[2] is t and app.thread_flag[2]
        else:
            assert app.thread[i] is None and not app.thread_flag[i]
            t.join(HANG_S)
            assert not t.is_alive()
    assert threads[2].is_alive() == slot2_kept
    app.imu_streaming = app.recording = False
    app.stop_threads()
    threads[2].join(HANG_S)
    assert not threads[2].is_alive()


def test_workers_hand_widget_updates_to_the_event_loop_thread(app):
    seen = {}

    def update():
        seen["thread"] = threading.current_thread()
        app.status_label.configure(text="from worker")
        return 7

    results = []
    worker = threading.Thread(target=lambda: results.append(app.call_in_ui(update).result()))
    worker.start()
    assert pump(app, HANG_S, until=lambda: results)
    worker.join()
    assert results == [7]
    assert seen["thread"] is threading.main_thread()
    assert app.status_label.cget("text") == "from worker"


CLOSE_DRIVER = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {tembra!r})
    sys.argv = ["main.py"]
    from src import imutembra
    print("IMPORTED", flush=True)
    imutembra.CLOSE_JOIN_S = 0.5
    original_init = imutembra.IMUTembra.__init__

    def init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        def loop(i):
            while self.thread_flag[i]:
                time.sleep(0.01)
        self.imu_streaming = True
        self.start_slot(2, loop, 2)
        self.start_slot(4, loop, 4)
        self.start_view_thread(lambda: [time.sleep(0.01) for _ in iter(lambda: self.thread_flag[0], False)])
        # A loop stuck in a blocking call must not keep the process alive either.
        self.start_view_thread(time.sleep, 3600, name="stuck")
        print("BUILT", flush=True)
        self.after(300, self.on_close)

    imutembra.IMUTembra.__init__ = init
    import runpy
    runpy.run_path({main!r}, run_name="__main__")
""")


def test_closing_with_no_sensors_logs_the_warning_and_the_process_exits():
    require_display()
    code = CLOSE_DRIVER.format(tembra=TEMBRA_DIR, main=os.path.join(TEMBRA_DIR, "main.py"))
    with Child(code) as child:
        for step in ("IMPORTED", "BUILT", " - EXIT"):
            child.expect(step)
        rc, lines, err = child.finish()
    assert rc == 0, err
    assert any(ln.endswith(" - WARNING - src.imutembra - No IMU sensors are connected")
               for ln in lines)
    assert lines[-1].endswith(" - INFO - src.imutembra - EXIT")
    assert any(ln.endswith("Thread stuck did not stop in time.") for ln in lines)


DIALOG_DRIVER = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tembra!r})
    sys.argv = ["main.py"]
    from src import imutembra
    print("IMPORTED", flush=True)
    original_init = imutembra.IMUTembra.__init__

    def init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        print("BUILT", flush=True)
        def open_dialog():
            {action}
        def window_manager_close():
            if not self.tk.call("grab", "current"):  # the dialog is not open yet
                self.after(20, window_manager_close)
                return
            print("DIALOG OPEN", flush=True)
            self.tk.call(self.protocol("WM_DELETE_WINDOW"))
        self.after(300, open_dialog)
        # Served by the dialog's own event loop once the dialog holds the grab: it is open.
        self.after(300, window_manager_close)

    imutembra.IMUTembra.__init__ = init
    import runpy
    runpy.run_path({main!r}, run_name="__main__")
""")


@pytest.mark.parametrize("action", [
    "self.save_to_button.invoke()",
    "self.load_data_button.invoke()",
    "self.terminal.save_button.invoke()",
    # two positions on the same sensor: the lock's warning box
    "[c.configure(values=['None', 'A']) or c.set('A') for c in self.imu_comboboxes[:2]]; "
    "self.lock_button.invoke()",
], ids=["save-to", "load-data", "terminal-save", "lock-warning"])
def test_closing_the_window_while_a_dialog_is_open_ends_quietly(action):
    require_display()
    code = DIALOG_DRIVER.format(tembra=TEMBRA_DIR, main=os.path.join(TEMBRA_DIR, "main.py"),
                                action=action)
    with Child(code) as child:
        for step in ("IMPORTED", "BUILT", "DIALOG OPEN", " - EXIT"):
            child.expect(step)
        rc, lines, err = child.finish()
    assert rc == 0, err
    assert err == ""
    assert lines[-1].endswith(" - INFO - src.imutembra - EXIT"), lines[-3:]
    assert not any(" - ERROR - " in ln for ln in lines), lines


def test_without_a_display_the_program_says_how_to_try_it():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    code = textwrap.dedent(f"""
        import runpy, sys
        sys.path.insert(0, {TEMBRA_DIR!r})
        import src.imutembra
        print("IMPORTED", flush=True)
        sys.argv = ["main.py"]
        runpy.run_path({os.path.join(TEMBRA_DIR, "main.py")!r}, run_name="__main__")
    """)
    with Child(code, env=env) as child:
        child.expect("IMPORTED")
        rc, _, err = child.finish()
    assert rc != 0
    assert err.strip().count("\n") == 0
    assert "No display" in err and "xvfb-run" in err


def test_connect_and_disconnect_sensors_through_the_window(app, monkeypatch):
    import fakesdk
    from src.utils import rovikhandler, user_settings
    fake = fakesdk.FakeSdk(3)
    monkeypatch.setattr(rovikhandler, "zel", fake)
    monkeypatch.setattr(user_settings, "SCAN_TIMEOUT_MS", 150)
    app.connect_button.invoke()  # runs on a background thread
    assert pump(app, HANG_S, until=lambda: len(app.imu_status_rows) == 3)
    assert app.imu_tags == ["S0", "S1", "S2"]
    assert [r[2].cget("text") for r in app.imu_status_rows] == ["80%"] * 3
    assert str(app.connect_button.cget("state")) == "disabled"
    assert list(app.imu_comboboxes[0].cget("values")) == ["None", "S0", "S1", "S2"]
    app.disconnect_sensors()
    assert app.imu is None and app.imu_tags == [] and app.imu_status_rows == []
    assert "close" in fake.manager.calls
    assert list(app.imu_comboboxes[0].cget("values")) == ["None"]
    assert str(app.connect_button.cget("state")) == "normal"


@pytest.mark.parametrize("change", ["first showing of a tab", "window resized"])
def test_figures_drawn_whole_take_a_turn_of_the_event_loop_each(app, monkeypatch, change):
    """A tab shown for the first time, or a resized window, draws each of its figures whole:
    each in a turn of the event loop of its own, so that the window answers between them
    rather than after their sum."""
    from tkinter import _tkinter
    views = [app.data_view, app.pose_view, app.replay_front_view, app.replay_side_view]
    turn = [0]
    drawn = []
    for view in views:
        def draw(real=view.canvas.draw, view=view):
            drawn.append((turn[0], view))
            return real()
        monkeypatch.setattr(view.canvas, "draw", draw)
    app.notebook.select(app.visualization_tab)
    if change == "window resized":
        # The first showing's draws are done before the resize.
        assert pump(app, HANG_S, until=lambda: {v for _, v in drawn} == set(views) and
                    not app.idle_steps.waiting())
        drawn.clear()
        app.geometry("760x820")
    deadline = time.monotonic() + HANG_S
    while {v for _, v in drawn} != set(views) and time.monotonic() < deadline:
        if not app.tk.dooneevent(_tkinter.ALL_EVENTS | _tkinter.DONT_WAIT):
            time.sleep(0.005)
        turn[0] += 1
    assert {v for _, v in drawn} == set(views)
    turns = [t for t, _ in drawn]
    assert len(set(turns)) == len(turns), turns
