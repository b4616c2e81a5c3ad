#!/usr/bin/python3
"""A whole recording through the window: six simulated sensors at 60 Hz, two 640x480 cameras.

Usage (from the repository root, after the release build):
  PYTHONPATH=build/release/python xvfb-run -a -s "-screen 0 1280x1024x24" \
      /usr/bin/python3 bench/recording_app_bench.py [--seconds S]

Records S seconds (default 600) with the cameras on OpenCV's test source, stops, waits for the
save and reports: rows against the sample sets the simulator produced (lost, repeated or out
of order), the longest pause of the event loop while recording and while saving, the time from
Stop to ready, the entries still queued at the stop, and the peak memory of the process.
"""
import argparse
import csv
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tembra"))
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

ASSIGN = (0, 1, 2, 3, 4, 5)


def vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class LoopWatch:
    """Longest gap between ticks of a 10 ms timer on the event loop."""

    def __init__(self, app):
        self.app = app
        self.last = time.monotonic()
        self.worst = 0.0
        self.app.after(10, self.tick)

    def tick(self):
        now = time.monotonic()
        self.worst = max(self.worst, now - self.last)
        self.last = now
        self.app.after(10, self.tick)

    def reset(self):
        self.worst = 0.0
        self.last = time.monotonic()


def serve(app, until):
    """Serves the event loop one event at a time until until() holds.

    Not app.update(): it returns only once the loop runs out of work, which a window drawing
    two camera views and the live view may not do for minutes on a busy machine.
    """
    from tkinter import _tkinter
    flags = _tkinter.ALL_EVENTS | _tkinter.DONT_WAIT
    while not until():
        if not app.tk.dooneevent(flags):
            time.sleep(0.005)


def run(app, seconds):
    deadline = time.monotonic() + seconds
    serve(app, lambda: time.monotonic() >= deadline)


def run_until(app, condition, limit):
    deadline = time.monotonic() + limit
    serve(app, lambda: condition() or time.monotonic() >= deadline)
    return condition()


def check(csv_path, log, addresses):
    truth = {}
    with open(log, newline="") as f:
        for row in csv.DictReader(f):
            truth[(row["address"], int(row["sampleTimeFine"]))] = int(row["sampleIndex"])
    table = pd.read_csv(csv_path, comment="#")
    problems = 0
    span = None
    for p, sensor in enumerate(ASSIGN):
        stamps = table[f"IMU_{p}_sensor_ts"].astype(np.int64).tolist()
        indices = [truth[(addresses[sensor], s)] for s in stamps]
        steps = np.diff(indices)
        problems += int((steps != 1).sum())
        span = (indices[0], indices[-1])
    return table, problems, span


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=600.0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tembra-bench-")
    log = os.path.join(work, "samples.csv")
    os.environ["OMBRIXZEL_SIM"] = f"seed=5;connect-ms=5;advertise-ms=5;log={log}"
    os.environ["TEMBRA_CAMERA_SOURCES"] = "0=test;1=test"
    logging.disable(logging.DEBUG)  # the per-set debug line is not what is measured

    import ombrixzel_pc_sdk as zel
    from src import recording
    from src.imutembra import IMUTembra
    from src.utils import rovikhandler, user_settings
    rovikhandler.zel = zel
    user_settings.SCAN_TIMEOUT_MS = 600
    recording.COUNTDOWN_STEP_MS = 50

    app = IMUTembra()
    app.connect_sensors()
    tags = list(app.imu_tags)
    assert len(tags) == 6, "six simulated sensors expected"
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    for selector, sensor in zip(app.imu_comboboxes, ASSIGN):
        selector.set(tags[sensor])
    app.imu_lock_status = True
    app.save_path = work
    app.patient_entry.insert(0, "B01")
    app.exercise_selector.set("Toe-Taps")
    app.label_selector.set("CL")
    app.read_cameras()
    assert run_until(app, lambda: len(app.cameras) == 2, 10), "two test cameras expected"
    app.camera_selector1.set("0")
    app.camera_selector2.set("1")

    watch = LoopWatch(app)
    rss_before = vm("VmRSS")
    app.start_recording()
    assert run_until(app, lambda: app.recording, 10)
    watch.reset()
    started = time.monotonic()
    run(app, args.seconds)
    recorded = time.monotonic() - started
    loop_recording = watch.worst
    backlog = app.data_queue.qsize()
    stop = time.perf_counter()
    app.stop_recording()
    watch.reset()
    assert run_until(app, lambda: app.recorder.state == "idle", 600)
    save_s = time.perf_counter() - stop
    loop_saving = watch.worst
    result = app.recorder.last_result
    error = app.recorder.last_error
    app.on_close()

    table, problems, span = check(result.csv_path, log, addresses)
    print(f"recorded {recorded:.1f} s: {len(table)} rows, {span[1] - span[0] + 1} sample sets "
          f"produced from the first row's to the last row's, {problems} lost/repeated/reordered")
    print(f"video frames: {result.frames}, save error: {error}")
    print(f"entries queued at the stop: {backlog}; Stop to ready: {save_s:.2f} s "
          f"(tables {result.table_seconds:.2f} s, videos {result.video_seconds:.2f} s in total)")
    print(f"longest event-loop pause: recording {loop_recording * 1000:.0f} ms, "
          f"saving {loop_saving * 1000:.0f} ms")
    print(f"memory: RSS before recording {rss_before:.0f} MiB, peak {vm('VmHWM'):.0f} MiB")
    print(f"files in {work}")
    return 0 if problems == 0 and error is None and len(table) == span[1] - span[0] + 1 else 1


if __name__ == "__main__":
    sys.exit(main())
