#!/usr/bin/python3
"""Live stream latency and the event loop while six simulated sensors at 60 Hz stream in the
window (one WebSocket client on loopback) and while they are recorded.

Usage: xvfb-run -a -s "-screen 0 1280x1024x24" bench/live_stream_bench.py [--seconds S]
       [--loop-seconds L] [--reps R] [--old REV] [--build DIR]

1. The event loop, served by Tk's main loop with a 20 ms timer on it, with the recording
   program of revision REV (default: where this branch left main; its tembra/src extracted)
   and of the working tree, sides alternating, each repetition (R, default 3) in a fresh
   process with a fresh window, L seconds (default 10) per case:
     streaming            the sensors stream, the Main tab shown
     recording            recorded without cameras
     streaming, 2 cameras the sensors and two 640x480 cameras stream (TEMBRA_CAMERA_SOURCES,
                          the test pattern unless set)
     rec, 2 cameras       recorded with the two cameras
     rec, 2 cam, term off the same with the terminal switched off ("Enable Terminal")
     rec, 2 cam, hidden   the same with the terminal on and the Visualization tab shown
                          (nothing of the Main tab on the screen)
     rec, 2 cam, term shown  the same with the Settings tab shown: the terminal on the screen
   Per side and case, the median over the repetitions of: the share of wall time the event
   loop spent in the window's callbacks (busy), the event-loop thread's CPU time over wall
   time, the share of timer ticks more than 0.1 s late, the longest stall (a tick's
   lateness), the pose view's and the camera views' blits per second (a live drawing copies
   its figure to the screen by one); with the process's CPU time over wall time and the load
   averages. The program's logging is on, as in use. Aim: busy under 25 %, no stall over
   0.3 s; with the terminal on, busy at most 1.25 times that with it off (the median of the
   repetitions' ratios of "rec, 2 cameras" to "rec, 2 cam, term off").
2. Over S seconds of streaming with the working tree's program (default 60; 0 skips it):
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
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


TICK_MS = 20
LATE_S = 0.1
CASES = ("streaming", "recording", "streaming, 2 cameras", "rec, 2 cameras",
         "rec, 2 cam, term off", "rec, 2 cam, hidden", "rec, 2 cam, term shown")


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


class Blits:
    """Blits of figures' canvases (a full draw's own copy to the screen not counted)."""

    def __init__(self, views):
        self.count = 0
        for view in views:
            self._wrap(view.canvas)

    def _wrap(self, canvas):
        blit, draw = canvas.blit, canvas.draw
        inside = [False]

        def counted_blit(*args, **kwargs):
            if not inside[0]:
                self.count += 1
            return blit(*args, **kwargs)

        def marked_draw(*args, **kwargs):
            inside[0] = True
            try:
                return draw(*args, **kwargs)
            finally:
                inside[0] = False
        canvas.blit, canvas.draw = counted_blit, marked_draw


def measured(app, meter, seconds):
    pose, cameras = Blits([app.imu_view]), Blits([app.front_view, app.side_view])
    meter.serve(1.0)  # what a change of state sets off (full draws) is not measured
    pose.count = cameras.count = 0
    load = os.getloadavg()[0]
    figures = meter.serve(seconds)
    figures["pose blits/s"] = pose.count / figures["wall"]
    figures["camera blits/s"] = cameras.count / figures["wall"]
    figures["load"] = load
    return figures


def record(app, pump, meter, seconds):
    app.start_recording()
    if not pump(app, 20, until=lambda: app.recording):
        sys.exit("the recording did not start: " + app.recording_message.get())
    figures = measured(app, meter, seconds)
    app.stop_recording()
    if not pump(app, 300, until=lambda: app.recorder.state == "idle"):
        sys.exit("the recording was not saved")
    if not app.recording_message.get().startswith("Saved "):
        sys.exit("the recording was not saved: " + app.recording_message.get())
    return figures


def loop_round(seconds):
    """One side's cases in this process (its tembra on sys.path); returns their figures."""
    import logging
    from conftest import pump
    from src import recording
    app = connected_window()
    # The program's logging as in use: the terminal shows every line; stdout is /dev/null.
    logging.disable(logging.NOTSET)
    meter = LoopMeter(app)
    out = {}
    app.start_imu_streaming()
    out["streaming"] = measured(app, meter, seconds)
    recording.COUNTDOWN_STEP_MS = 50
    app.save_path = tempfile.mkdtemp(prefix="tembra-bench-")
    app.patient_entry.insert(0, "B01")
    app.exercise_selector.set("Toe-Taps")
    app.label_selector.set("CL")
    out["recording"] = record(app, pump, meter, seconds)
    app.read_cameras()
    if not pump(app, 30, until=lambda: len(app.cameras) == 2):
        sys.exit("two test-pattern cameras expected (TEMBRA_CAMERA_SOURCES)")
    app.camera_selector1.set("0")
    app.camera_selector2.set("1")
    app.toggle_camera_streaming()
    out["streaming, 2 cameras"] = measured(app, meter, seconds)
    app.toggle_camera_streaming()
    out["rec, 2 cameras"] = record(app, pump, meter, seconds)
    app.terminal.set_enabled(False)
    out["rec, 2 cam, term off"] = record(app, pump, meter, seconds)
    app.terminal.set_enabled(True)
    logging.disable(logging.NOTSET)
    app.notebook.select(app.visualization_tab)
    out["rec, 2 cam, hidden"] = record(app, pump, meter, seconds)
    app.notebook.select(app.settings_tab)
    out["rec, 2 cam, term shown"] = record(app, pump, meter, seconds)
    logging.disable(logging.INFO)
    subprocess.run(["rm", "-rf", app.save_path], check=False)
    app.on_close()
    return out


def connected_window(before_connect=None):
    """A window with six simulated sensors connected, assigned and locked, its WebSocket
    server on. The program's loggers write to the stdout they find when made: /dev/null here,
    so that their lines cost what they do in use without filling the report."""
    import logging
    stdout, sys.stdout = sys.stdout, open(os.devnull, "w")
    import ombrixzel_pc_sdk as zel
    from conftest import pump
    from src.utils import rovikhandler, user_settings
    from src.imutembra import IMUTembra
    importlib.import_module("src.utils.imumanager")
    sys.stdout = stdout
    rovikhandler.zel = zel
    user_settings.SCAN_TIMEOUT_MS = 600
    logging.disable(logging.INFO)  # the terminal and stdout would only add load
    if before_connect is not None:
        before_connect(rovikhandler)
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
    return app


def compare_loops(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from replay_bench import checkout, default_old
    work = tempfile.mkdtemp(prefix="live_stream_bench_")
    old_rev = args.old or default_old()
    sides = {"old": checkout(old_rev, os.path.join(work, "old")),
             "new": os.path.join(ROOT, "tembra")}
    print(f"{os.cpu_count()} CPUs; six simulated sensors at 60 Hz, all six positions "
          f"assigned; old: {old_rev[:12]} (extracted), new: the working tree; {args.reps} "
          f"repetitions of {args.loop_seconds:.0f} s per case, sides alternating, each in a "
          "fresh process")
    results = {side: [] for side in sides}
    for rep in range(args.reps):
        for side in (("old", "new") if rep % 2 == 0 else ("new", "old")):
            run = subprocess.run([sys.executable, __file__, "--loop-round", sides[side],
                                  "--loop-seconds", str(args.loop_seconds),
                                  "--build", args.build],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                print(run.stdout, run.stderr)
                sys.exit(f"the {side} side failed")
            out = json.loads(run.stdout.strip().splitlines()[-1])
            results[side].append(out)
            print(f"repetition {rep + 1} {side}: " + "; ".join(
                f"{case} busy {out[case]['busy']:.0%} stall {out[case]['stall'] * 1000:.0f} ms"
                f" (load {out[case]['load']:.1f})" for case in CASES))
    print(f"\n  {'case':20s} {'side':4s} {'busy':>6s} {'thread':>7s} {'late>0.1s':>9s} "
          f"{'stall':>8s} {'pose/s':>7s} {'cams/s':>7s} {'process':>8s} {'load':>5s}")
    for case in CASES:
        for side, runs in results.items():
            def med(key):
                return statistics.median(r[case][key] for r in runs)
            print(f"  {case:20s} {side:4s} {med('busy'):6.0%} {med('thread cpu'):7.0%} "
                  f"{med('late'):9.1%} {med('stall') * 1000:6.0f}ms {med('pose blits/s'):7.1f} "
                  f"{med('camera blits/s'):7.1f} {med('process cpu'):8.0%} {med('load'):5.1f}")
    for side, runs in results.items():
        ratios = [r["rec, 2 cameras"]["busy"] / r["rec, 2 cam, term off"]["busy"] for r in runs]
        print(f"  {side}: busy with the terminal on / off during a recording with 2 cameras: "
              f"median {statistics.median(ratios):.2f}x (" +
              ", ".join(f"{x:.2f}" for x in ratios) + ")")
    subprocess.run(["rm", "-rf", work], check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--loop-seconds", type=float, default=10.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--old", help="revision of the old sources (default: the merge base of "
                    "HEAD and main)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--loop-round", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run (see the usage line)")
    os.environ["OMBRIXZEL_SIM"] = "seed=7;connect-ms=5;advertise-ms=5"
    os.environ.setdefault("TEMBRA_CAMERA_SOURCES", "0=test;1=test")
    os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")
    sys.path[:0] = [os.path.join(ROOT, "tembra", "tests"), os.path.join(args.build, "python")]
    importlib.import_module("conftest")  # it puts the working tree's tembra on the path
    if args.loop_round:
        sys.path.insert(0, args.loop_round)
        print(json.dumps(loop_round(args.loop_seconds)))
        os._exit(0)  # the SDK's threads are closed; do not wait on interpreter teardown
    if args.reps > 0:
        compare_loops(args)
    if args.seconds <= 0:
        return

    import numpy as np
    import websockets
    from conftest import pump
    left_thigh = {}
    produced = {}  # first sensor's values as a line writes them -> time its packet reached us

    def time_the_packets(rovikhandler):
        original = rovikhandler.RovikHandler.onLiveDataAvailable

        def timed(self, device, packet):
            t = time.perf_counter()
            if packet.containsOrientation() and packet.containsCalibratedData() and \
                    device.bluetoothAddress() == left_thigh.get("address"):
                cal = packet.calibratedData()
                values = [*packet.orientationQuaternion(), *cal.m_acc, *cal.m_gyr]
                key = ",".join("%.4f" % v for v in values)
                produced.setdefault(key, t)
            return original(self, device, packet)
        rovikhandler.RovikHandler.onLiveDataAvailable = timed
    app = connected_window(time_the_packets)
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
