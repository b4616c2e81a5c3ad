#!/usr/bin/python3
"""Live stream latency and the event loop while six simulated sensors at 60 Hz stream in the
window (one WebSocket client on loopback) and while they are recorded.

Usage: xvfb-run -a -s "-screen 0 1280x1024x24" bench/live_stream_bench.py [--seconds S]
       [--loop-seconds L] [--reps R] [--build DIR]

1. The event loop, served by Tk's main loop with a 20 ms timer on it, while the live views
   are drawn two ways, sides alternating, R repetitions (default 3) of L seconds (default
   10) each: while streaming, while recording without cameras, and while recording with
   two 640x480 cameras (TEMBRA_CAMERA_SOURCES, the test pattern unless set):
     - reference: what the views did before: the pose view's axes reset and its whole
       figure drawn on every pass, a camera view's whole figure drawn with the full-size
       frame when the loop is next idle;
     - program: only the stick figure and the frames (scaled to their size on screen)
       redrawn over kept pictures of the rest.
   Per side, the median over the repetitions of: the share of wall time the event loop spent
   in the window's callbacks (busy), the event-loop thread's CPU time over wall time, the
   share of timer ticks more than 0.1 s late, the longest stall (a tick's lateness), the pose
   view's redraws per second and their median time; with the process's CPU time over wall
   time and the load averages. The program's logging is on, as in use. Aim: busy under
   25 %, no stall over 0.3 s.
2. Over S seconds of streaming (default 60; 0 skips it):
   - the delay from a sample leaving the SDK (its packet callback is entered) to the first
     line carrying it arriving at the client: median, 99th percentile, and the median of the
     first and the last third (a growing backlog shows as a rising median);
   - the live loop's passes per second, and the lines the client received per second.
   Samples are matched to lines by the first leg position's ten values as the line writes
   them (the simulated gait repeats its quaternions each cycle; the sensor noise on
   acceleration and rate makes each sample's values unique). Aim: median under 20 ms, no
   growing backlog.
"""
import argparse
import asyncio
import importlib
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


TICK_MS = 20
LATE_S = 0.1


class LoopMeter:
    """A 20 ms timer on the event loop and the time the loop spends in the window's callbacks.

    Every Python callback of Tk (timers, idle draws, bindings) passes through
    tkinter.CallWrapper; its wall time while no other callback is running counts as busy.
    """

    def __init__(self, app):
        import tkinter
        self.app = app
        self.depth = 0
        self.busy = 0.0
        self.lateness = []
        self._due = None
        wrapped = tkinter.CallWrapper.__call__
        meter = self

        def timed(wrapper, *args):
            if meter.depth:
                return wrapped(wrapper, *args)
            meter.depth += 1
            start = time.perf_counter()
            try:
                return wrapped(wrapper, *args)
            finally:
                meter.busy += time.perf_counter() - start
                meter.depth -= 1
        tkinter.CallWrapper.__call__ = timed
        app.after(TICK_MS, self._tick)

    def _tick(self):
        now = time.perf_counter()
        if self._due is not None:
            self.lateness.append(now - self._due)
        self._due = now + TICK_MS / 1000.0
        self.app.after(TICK_MS, self._tick)

    def serve(self, seconds):
        """Runs the window's main loop for this long; returns the loop's figures."""
        self.busy, self.lateness, self._due = 0.0, [], None
        wall0, cpu0, thread0 = time.perf_counter(), time.process_time(), time.thread_time()
        self.app.after(int(seconds * 1000), self.app.quit)
        self.app.mainloop()
        wall = time.perf_counter() - wall0
        late = self.lateness or [0.0]
        return {"busy": self.busy / wall, "thread cpu": (time.thread_time() - thread0) / wall,
                "late": sum(x > LATE_S for x in late) / len(late), "stall": max(late),
                "process cpu": (time.process_time() - cpu0) / wall, "wall": wall}


def full_redraw(app):
    """Reference: the pose view's draw before, the axes reset and the whole figure drawn on
    every pass, paced as it was (the next waits as long as the last took)."""
    from src.gui import live_view
    from src.utils import pose_model

    def draw(joints):
        start = time.monotonic()
        try:
            ax = app.imu_view.ax
            pose_model.reset_view(ax)
            pose_model.plot_body_parts(ax, joints)
            app.imu_view.canvas.draw()
        finally:
            end = time.monotonic()
            took = end - start
            app._next_live_draw = end + max(took, 1.0 / live_view.MAX_DRAWS_PER_S - took)
    return draw


def frame_drawn_when_idle(view, frame):
    """Reference: the camera views' draw before, the whole figure with the full-size frame,
    drawn when the event loop is next idle (after the call has returned)."""
    image = getattr(view, "_frame_image", None)
    if image is not None and image.get_array().shape == frame.shape:
        image.set_data(frame)
    else:
        title = view.ax.get_title()
        view.ax.clear()
        view._frame_image = view.ax.imshow(frame)
        view.ax.set_axis_off()
        view.ax.set_title(title)
    view.canvas.draw_idle()


def use_side(app, pose_draw, frame_draw):
    """Puts one side's drawing in place; each starts from cleared figures, so neither draws
    the other's artists."""
    from src import camera_views
    app._figure_blit.artists = []
    app._draw_live_view = pose_draw
    camera_views.draw_frame = frame_draw
    for view in (app.front_view, app.side_view):
        title = view.ax.get_title()
        view.ax.clear()
        view.ax.set_axis_off()
        view.ax.set_title(title)
        view._frame_image = None
        if getattr(view, "_frame_blit", None) is not None:
            view._frame_blit.artists = []
            view._frame_blit.invalidate()
        view.canvas.draw_idle()


def compare_draws(app, meter, what, reps, seconds):
    import numpy as np
    from src import camera_views
    from src.gui.live_view import LiveViewMixin
    sides = {"reference (full redraws)": (full_redraw(app), frame_drawn_when_idle),
             "program (blitted)": (LiveViewMixin._draw_live_view.__get__(app),
                                   camera_views.draw_frame)}
    results = {name: [] for name in sides}
    load0 = os.getloadavg()
    for rep in range(reps):
        order = list(sides) if rep % 2 == 0 else list(reversed(sides))
        for name in order:
            took = []

            def counted(joints, draw=sides[name][0]):
                start = time.perf_counter()
                try:
                    draw(joints)
                finally:
                    took.append(time.perf_counter() - start)
            use_side(app, counted, sides[name][1])
            meter.serve(1.0)  # the first, full draws of a side are not measured
            took.clear()
            figures = meter.serve(seconds)
            figures["draws/s"] = len(took) / figures["wall"]
            figures["draw ms"] = 1000.0 * float(np.median(took)) if took else float("nan")
            results[name].append(figures)
    del app._draw_live_view
    camera_views.draw_frame = sides["program (blitted)"][1]
    load1 = os.getloadavg()
    print(f"\nevent loop while {what}: {reps} x {seconds:.0f} s per side, sides alternating; "
          f"load average {load0[0]:.1f} -> {load1[0]:.1f} (5 min {load1[1]:.1f})")
    print(f"  {'side':26s} {'busy':>6s} {'thread':>7s} {'late>0.1s':>9s} {'stall':>8s} "
          f"{'pose draws/s':>12s} {'pose draw':>9s} {'process':>8s}")
    for name, runs in results.items():
        def med(key):
            return float(np.median([r[key] for r in runs]))
        print(f"  {name:26s} {med('busy'):6.0%} {med('thread cpu'):7.0%} {med('late'):9.1%} "
              f"{med('stall') * 1000:6.0f}ms {med('draws/s'):12.1f} {med('draw ms'):7.1f}ms "
              f"{med('process cpu'):8.0%}")
        busy = ", ".join(f"{r['busy']:.0%}" for r in runs)
        stalls = ", ".join(f"{r['stall'] * 1000:.0f}" for r in runs)
        print(f"  {'':26s} runs: busy {busy}; stalls {stalls} ms")


def record(app, pump, meter, what, reps, seconds):
    app.start_recording()
    if not pump(app, 20, until=lambda: app.recording):
        sys.exit("the recording did not start: " + app.recording_message.get())
    compare_draws(app, meter, what, reps, seconds)
    app.stop_recording()
    if not pump(app, 300, until=lambda: app.recorder.state == "idle"):
        sys.exit("the recording was not saved")
    print(f"  saved: {app.recording_message.get()}")


def measure_the_event_loop(app, pump, reps, seconds):
    """The three comparisons, with the program's logging on as in use (the terminal shows
    every line; stdout goes to /dev/null)."""
    import logging
    import tempfile
    from src import recording
    logging.disable(logging.NOTSET)
    meter = LoopMeter(app)
    print(f"{os.cpu_count()} CPUs; six simulated sensors at 60 Hz, all six positions assigned; "
          f"window {app.winfo_width()}x{app.winfo_height()}, pose view "
          f"{app.imu_view.widget.winfo_width()}x{app.imu_view.widget.winfo_height()} px")
    app.start_imu_streaming()
    compare_draws(app, meter, "streaming", reps, seconds)
    recording.COUNTDOWN_STEP_MS = 50
    app.save_path = tempfile.mkdtemp(prefix="tembra-bench-")
    app.patient_entry.insert(0, "B01")
    app.exercise_selector.set("Toe-Taps")
    app.label_selector.set("CL")
    record(app, pump, meter, "recording, no cameras", reps, seconds)
    app.read_cameras()
    if not pump(app, 30, until=lambda: len(app.cameras) == 2):
        sys.exit("two test-pattern cameras expected (TEMBRA_CAMERA_SOURCES)")
    app.camera_selector1.set("0")
    app.camera_selector2.set("1")
    record(app, pump, meter, "recording with two 640x480 cameras", reps, seconds)
    if app.imu_streaming:
        app.stop_imu_streaming()
    logging.disable(logging.INFO)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--loop-seconds", type=float, default=10.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run (see the usage line)")
    sys.path[:0] = [os.path.join(ROOT, "tembra"), os.path.join(ROOT, "tembra", "tests"),
                    os.path.join(args.build, "python")]
    os.environ["OMBRIXZEL_SIM"] = "seed=7;connect-ms=5;advertise-ms=5"
    os.environ.setdefault("TEMBRA_CAMERA_SOURCES", "0=test;1=test")
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

    # The program's loggers write to the stdout they find when made: /dev/null here, so
    # that their lines cost what they do in use without filling the report.
    sys.stdout = open(os.devnull, "w")
    import logging
    import numpy as np
    import websockets
    import ombrixzel_pc_sdk as zel
    from conftest import pump
    from src.utils import rovikhandler, user_settings
    rovikhandler.zel = zel
    user_settings.SCAN_TIMEOUT_MS = 600
    logging.disable(logging.INFO)  # the terminal and stdout would only add load

    left_thigh = {}
    produced = {}  # first sensor's values as a line writes them -> time its packet reached us
    original = rovikhandler.RovikHandler.onLiveDataAvailable

    def timed(self, device, packet):
        t = time.perf_counter()
        if packet.containsOrientation() and packet.containsCalibratedData() and device.bluetoothAddress() == left_thigh.get("address"):
            cal = packet.calibratedData()
            values = [*packet.orientationQuaternion(), *cal.m_acc, *cal.m_gyr]
            key = ",".join("%.4f" % v for v in values)
            produced.setdefault(key, t)
        return original(self, device, packet)
    rovikhandler.RovikHandler.onLiveDataAvailable = timed

    from src.imutembra import IMUTembra
    importlib.import_module("src.utils.imumanager")  # its logger is made now, on /dev/null
    sys.stdout = sys.__stdout__
    app = IMUTembra()
    app.update()
    app.websocket_port = 0
    app.websocket_check.invoke()
    assert app.websocket_server is not None, "the server did not start"
    app.connect_button.invoke()
    if not pump(app, 20, until=lambda: len(app.imu_status_rows) == 6):
        sys.exit("six simulated sensors did not connect")
    for c, tag in zip(app.imu_comboboxes, app.imu_tags):
        c.set(tag)
    app.lock_configuration()

    if args.reps > 0:
        measure_the_event_loop(app, pump, args.reps, args.loop_seconds)
    if args.seconds <= 0:
        app.on_close()
        os._exit(0)
    left_thigh["address"] = app.imu.connected_devices()[0].bluetoothAddress()

    received = []  # (arrival time, quaternion text)
    stop = threading.Event()

    async def client():
        async with websockets.connect(app.websocket_server.url) as ws:
            while not stop.is_set():
                try:
                    line = await asyncio.wait_for(ws.recv(), 0.5)
                except asyncio.TimeoutError:
                    continue
                t = time.perf_counter()
                received.append((t, line.split(",", 11)[1:11]))
    reader = threading.Thread(target=lambda: asyncio.run(client()))
    reader.start()
    pump(app, 0.5)
    app.start_imu_streaming()
    passes0, t0 = app.live_passes, time.perf_counter()
    pump(app, args.seconds)
    passes, elapsed = app.live_passes - passes0, time.perf_counter() - t0
    stop.set()
    app.stop_imu_streaming()
    reader.join(5)
    app.on_close()

    delays, seen = [], set()
    for t, fields in received:
        key = ",".join(fields)
        if key in seen or key not in produced:
            continue
        seen.add(key)
        delays.append((t - produced[key]) * 1000.0)
    if not delays:
        sys.exit("no sample was matched to a line")
    d = np.array(delays)
    third = max(1, len(d) // 3)
    print(f"streamed {elapsed:.1f} s; six simulated sensors at 60 Hz; one client on loopback")
    print(f"live loop: {passes / elapsed:.1f} passes/s; lines received: "
          f"{len(received) / elapsed:.1f}/s")
    print(f"samples of the first sensor matched to lines: {len(d)} "
          f"({len(d) / elapsed:.1f}/s of 60 produced)")
    print(f"delay SDK -> client: median {np.median(d):.2f} ms, p99 {np.percentile(d, 99):.2f} ms,"
          f" max {d.max():.2f} ms")
    print(f"median of first third {np.median(d[:third]):.2f} ms, last third "
          f"{np.median(d[-third:]):.2f} ms")
    os._exit(0)  # the SDK's threads are closed; do not wait on interpreter teardown


if __name__ == "__main__":
    main()
