#!/usr/bin/python3
"""Replaying recordings on the Visualization tab: old sources against new, in one run.

Usage: PYTHONPATH=build/release/python xvfb-run -a -s "-screen 0 1920x1200x24" \
           /usr/bin/python3 bench/replay_bench.py [--old REV] [--rounds R] [--steps S]
           [--reloads N] [--keep DIR] [--no-recording]

Writes two recordings with FileManager (six sensors at 60 Hz, two 640x480 cameras): 5 seconds
(300 rows, video throughout) and 1 hour (216,000 rows, about 130 MB of CSV; cameras that
started late, video for the last 30 s), each beside a copy under a longer name whose camera 2 video is missing, so that
the status under the data controls needs another number of lines for it. The recording
program of revision REV (default: where this branch left main) and of the working tree are
then run side by side, alternating, each round in a fresh process with a fresh window, on each
recording:
  first plot   "Load Data" until the plots, the pose viewer and both videos are shown
  tick         ticking "Magnetic Field" until the three plots are shown
  status       choosing the copy, then the recording again (the status changes its text,
               and before it was held to three lines, its height)
  stall        the longest time the window's event loop did not answer (a 20 ms timer on it,
               served as the main loop does, measures the gaps between its ticks), during the
               load, the tick and the two status changes
  step         median time of a slider step (set, then the loop until everything is drawn)
  resize stall the longest stall while the window is maximised to 1900x1150 and restored,
               twice, the three plots shown; full draw: the median time of a full draw of the
               data figure at those sizes
  memory       resident memory after the first load and after N more loads of the folder
and, unless --no-recording (which the extension module's simulated sensors serve), in another
fresh process: a recording with six simulated sensors and two test cameras runs while the
Visualization tab is shown and then loads the recording:
  rec tab stall  the longest stall in the first second after the tab is shown (its figures'
               first draws, the live views of the Main tab left)
  rec stall    the longest stall from the load's start to its first plot
  rec poll gap the longest time between two reads of the recording's poller over the same
               stretch (it reads at least once a pass): how long the load held the
               recording's loop up
  rec lost     samples the saved rows lack between their first and last (by the simulator's
               sample numbers), rec time gaps: those their sensor times lack (a sensor that
               skipped samples while its deliveries were held up), and rec told: those the
               window told of at Stop
With each figure: the process's CPU time over the same stretch and the load average before the
round. Medians over the rounds are printed last.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

W, H = 640, 480
CASES = (("5 s", 300, 300), ("1 h", 216000, 1800))  # name, rows, video frames
PROBE_MS = 20
COPY_SUFFIX = "_again_under_a_longer_name"
RECORD_AFTER_S = 2.0  # recorded after the first plot, before Stop
TAB_SHOWN_S = 1.0  # served after the Visualization tab is shown, before the load


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


# -- the recordings -------------------------------------------------------------------------

def make(folder, rows, video_frames):
    import logging
    import numpy as np
    sys.path.insert(0, os.path.join(ROOT, "tembra"))
    logging.disable(logging.INFO)
    from src.utils.filemanager import FileManager
    y, x = np.mgrid[0:H, 0:W]
    base = ((x + y) % 256).astype(np.uint8)
    writer = FileManager(folder).open_recording([0, 1, 2, 3, 4, 5], "P01", "Toe-Taps",
                                                "Sitting", "CL")
    rng = np.random.default_rng(1)
    batch = []
    for k in range(rows):
        t = k / 60.0
        angle = 0.5 * np.sin(t + np.arange(6))[:, None]
        quat = np.hstack([np.cos(angle), np.sin(angle), np.zeros((6, 2))])
        e = {"timestamp": 1706712302.5 + t, "imu": quat,
             "imu_acc": rng.normal(0, 1, (6, 3)) + [0, 0, 9.81],
             "imu_ang": rng.normal(0, 0.5, (6, 3)), "imu_mag": rng.normal(40, 2, (6, 3)),
             "imu_ts": np.arange(6) * 1000.0 + k, "frame_cam1": None, "frame_cam2": None}
        if k >= rows - video_frames:
            shifted = np.roll(base, k % W, axis=1)
            e["frame_cam1"] = np.dstack([shifted, shifted[::-1], np.full_like(shifted, 60)])
            e["frame_cam2"] = np.dstack([shifted[::-1], shifted, np.full_like(shifted, 120)])
        batch.append(e)
        if len(batch) == 600:
            writer.write(batch)
            batch = []
    writer.write(batch)
    writer.close()


# -- one round in a fresh process ----------------------------------------------------------

class Probe:
    """Longest gap between the ticks of a 20 ms timer on the event loop."""

    def __init__(self, app):
        self.app = app
        self.reset()
        app.after(PROBE_MS, self.tick)

    def tick(self):
        now = time.monotonic()
        self.worst = max(self.worst, now - self.last)
        self.last = now
        self.app.after(PROBE_MS, self.tick)

    def reset(self):
        self.worst = 0.0
        self.last = time.monotonic()


def serve(app, until):
    """Serves the event loop one event at a time until until() holds, waiting for events as
    the window's main loop does (not app.update(), which returns only once the loop runs out
    of work, nor polling, which would take the interpreter lock from the other threads). The
    probe's timer wakes it at least every 20 ms."""
    from tkinter import _tkinter
    while not until():
        app.tk.dooneevent(_tkinter.ALL_EVENTS)


def shown(replay):
    """Everything asked of the replay is on the screen (both sources)."""
    idle = getattr(replay, "idle", None)
    if idle is not None:
        return idle()
    return (not replay._loading and replay._pending_frame is None
            and replay.cameras_idle())


def one_round(tembra, folder, steps, reloads):
    import logging
    import random
    sys.path.insert(0, tembra)
    logging.disable(logging.WARNING)
    from src.imutembra import IMUTembra
    app = IMUTembra()
    app.notebook.select(app.visualization_tab)
    app.update()  # the window's first draws
    probe = Probe(app)
    replay = app.replay
    out = {}

    def timed(name, action):
        probe.reset()
        t0, c0 = time.perf_counter(), time.process_time()
        action()
        serve(app, lambda: shown(replay))
        out[name] = time.perf_counter() - t0
        out[name + " cpu"] = time.process_time() - c0
        out[name + " stall"] = max(probe.worst, time.monotonic() - probe.last)

    timed("first plot", lambda: replay.load_data(folder))
    out["rows"] = replay.recording.rows
    out["rss first"] = rss_mib()
    timed("tick", lambda: app.plot_quantities["Magnetic Field"].set(True))
    original = app.recording_selector.get()
    copy = next(n for n in app.recording_selector.cget("values") if n != original)
    stalls = []
    for name in (copy, original):
        timed("status", lambda n=name: (app.recording_selector.set(n),
                                        replay.on_recording_selected()))
        stalls.append(out["status stall"])
    out["status stall"] = max(stalls)
    rnd = random.Random(7)
    times = []
    for _ in range(steps):
        k = rnd.randrange(replay.recording.rows)
        t0 = time.perf_counter()
        app.frame_slider.set(k)
        app.update_idletasks()  # the slider's command, and the draw it asks for
        serve(app, lambda: shown(replay))
        times.append(time.perf_counter() - t0)
    out["step"] = statistics.median(times) if times else float("nan")
    # The window resized with the three plots shown: the data figure drawn whole at the new
    # size, on the event loop.
    resize_stalls, draws = [], []
    canvas = app.data_view.canvas
    for geometry in ("1900x1150", "850x900") * 2:
        probe.reset()
        app.geometry(geometry)
        app.update_idletasks()
        serve(app, lambda: shown(replay))
        resize_stalls.append(max(probe.worst, time.monotonic() - probe.last))
        t0 = time.perf_counter()
        canvas.draw()
        draws.append(time.perf_counter() - t0)
    out["resize stall"] = max(resize_stalls)
    out["full draw"] = statistics.median(draws)
    for _ in range(reloads):
        replay.load_data(folder)
        serve(app, lambda: shown(replay))
    out["rss reloaded"] = rss_mib()
    app.on_close()
    return out


def recording_round(tembra, folder):
    """A recording with simulated sensors while the recording in `folder` loads."""
    import csv
    import logging
    sys.path.insert(0, tembra)
    work = tempfile.mkdtemp(prefix="replay_bench_rec_")
    log = os.path.join(work, "samples.csv")
    os.environ["OMBRIXZEL_SIM"] = f"seed=5;connect-ms=5;advertise-ms=5;log={log}"
    os.environ["TEMBRA_CAMERA_SOURCES"] = "0=test;1=test"
    logging.disable(logging.WARNING)
    import numpy as np
    import ombrixzel_pc_sdk as zel
    import pandas as pd
    from src import recording
    from src.imutembra import IMUTembra
    from src.utils import rovikhandler, user_settings
    rovikhandler.zel = zel
    user_settings.SCAN_TIMEOUT_MS = 600
    recording.COUNTDOWN_STEP_MS = 50
    app = IMUTembra()
    app.connect_sensors()
    tags = list(app.imu_tags)
    addresses = [d.bluetoothAddress() for d in app.imu.connected_devices()]
    for selector, tag in zip(app.imu_comboboxes, tags):
        selector.set(tag)
    app.imu_lock_status = True
    app.save_path = work
    app.patient_entry.insert(0, "B01")
    app.exercise_selector.set("Toe-Taps")
    app.label_selector.set("CL")
    app.read_cameras()
    serve(app, lambda: len(app.cameras) == 2)
    app.camera_selector1.set("0")
    app.camera_selector2.set("1")
    probe = Probe(app)
    reads = []  # times of the poller's reads

    def timed_read(imu, read=app.recorder._take_set):
        reads.append(time.monotonic())
        return read(imu)
    app.recorder._take_set = timed_read
    app.start_recording()
    serve(app, lambda: app.recording)
    probe.reset()
    app.notebook.select(app.visualization_tab)
    until = time.monotonic() + TAB_SHOWN_S
    serve(app, lambda: time.monotonic() >= until)
    out = {"rec tab stall": probe.worst}
    probe.reset()
    t0, c0 = time.perf_counter(), time.process_time()
    first_read = len(reads)
    app.replay.load_data(folder)
    serve(app, lambda: shown(app.replay))
    during = reads[max(0, first_read - 1):] + [time.monotonic()]
    out["rec poll gap"] = max(b - a for a, b in zip(during, during[1:]))
    out.update({"rec first plot": time.perf_counter() - t0, "rec cpu": time.process_time() - c0,
                "rec stall": max(probe.worst, time.monotonic() - probe.last)})
    until = time.monotonic() + RECORD_AFTER_S
    serve(app, lambda: time.monotonic() >= until)
    app.stop_recording()
    serve(app, lambda: app.recorder.state == "idle")
    result, told = app.recorder.last_result, app.recorder.message_text()
    app.on_close()
    number = {}
    with open(log, newline="") as f:
        for row in csv.DictReader(f):
            number[(row["address"], int(row["sampleTimeFine"]))] = int(row["sampleIndex"])
    table = pd.read_csv(result.csv_path, comment="#")
    lost = skipped = 0
    for p, address in enumerate(addresses):
        stamps = table[f"IMU_{p}_sensor_ts"].dropna().astype(np.int64)
        lost += int((np.diff([number[(address, s)] for s in stamps]) - 1).sum())
        steps = np.diff(stamps.to_numpy())
        period = np.median(steps)
        skipped += int((np.round(steps[steps > 1.5 * period] / period) - 1).sum())
    out["rec lost"] = lost
    out["rec time gaps"] = skipped
    out["rec told"] = sum(int(n) for n in re.findall(r" (\d+)[,.]", told.split(
        "lost on their way from the sensors:")[1])) if "lost on their way" in told else 0
    out["rec rows"] = len(table)
    subprocess.run(["rm", "-rf", work], check=False)
    return out


# -- the comparison --------------------------------------------------------------------------

def checkout(rev, into):
    """The recording program of revision rev, extracted into `into`."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "tembra/src"],
                             check=True, capture_output=True).stdout
    os.makedirs(into, exist_ok=True)
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    return os.path.join(into, "tembra")


def default_old():
    return subprocess.run(["git", "-C", ROOT, "merge-base", "HEAD", "main"], check=True,
                          capture_output=True, text=True).stdout.strip()


FIGURES = (("first plot", "s"), ("first plot stall", "s"), ("first plot cpu", "s"),
           ("tick", "s"), ("tick stall", "s"), ("tick cpu", "s"), ("status stall", "s"),
           ("step", "ms"), ("resize stall", "s"), ("full draw", "s"), ("rss first", "MiB"),
           ("rss reloaded", "MiB"))
RECORDING_FIGURES = (("rec tab stall", "s"), ("rec first plot", "s"), ("rec stall", "s"),
                     ("rec poll gap", "s"),
                     ("rec cpu", "s"),
                     ("rec rows", "n"), ("rec lost", "n"), ("rec time gaps", "n"),
                     ("rec told", "n"))


def show_value(name, unit, value):
    if unit == "n":
        return f"{value:7.0f}"
    if unit == "ms":
        return f"{value * 1000:7.1f}"
    if unit == "MiB":
        return f"{value:7.0f}"
    return f"{value:7.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="revision of the old sources (default: the merge base "
                        "of HEAD and main)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steps", type=int, default=30)
    parser.add_argument("--reloads", type=int, default=4)
    parser.add_argument("--keep", help="folder for the recordings (kept and reused)")
    parser.add_argument("--no-recording", action="store_true",
                        help="leave out the loads during a recording")
    parser.add_argument("--make", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--round", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--recording-round", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        make(args.make[0], int(args.make[1]), int(args.make[2]))
        return 0
    if args.round:
        print(json.dumps(one_round(args.round[0], args.round[1], args.steps, args.reloads)))
        return 0
    if args.recording_round:
        print(json.dumps(recording_round(*args.recording_round)))
        return 0

    work = tempfile.mkdtemp(prefix="replay_bench_")
    base = args.keep or work
    folders = {}
    for name, rows, frames in CASES:
        folder = folders[name] = os.path.join(base, name.replace(" ", ""))
        os.makedirs(folder, exist_ok=True)
        if not any(n.endswith(".csv") for n in os.listdir(folder)):
            t0 = time.perf_counter()
            subprocess.run([sys.executable, __file__, "--make", folder, str(rows), str(frames)],
                           check=True)
            print(f"{name} recording written in {time.perf_counter() - t0:.0f} s")
        csv = sorted(n for n in os.listdir(folder) if n.endswith(".csv"))[0]
        stem = os.path.join(folder, csv[:-len(".csv")])
        if not os.path.exists(stem + COPY_SUFFIX + ".csv"):
            shutil.copyfile(stem + ".csv", stem + COPY_SUFFIX + ".csv")
            shutil.copyfile(stem + "_camera1.mp4", stem + COPY_SUFFIX + "_camera1.mp4")
        print(f"{name}: {rows} rows, {os.path.getsize(os.path.join(folder, csv)) / 2**20:.0f} "
              f"MiB of CSV, {frames} video frames per camera")
    old_rev = args.old or default_old()
    sides = {"old": checkout(old_rev, os.path.join(work, "old")),
             "new": os.path.join(ROOT, "tembra")}
    print(f"old: {old_rev[:12]} (extracted), new: the working tree; {args.rounds} rounds, "
          "alternating, each in a fresh process\n")
    kinds = [("round", FIGURES)] + ([] if args.no_recording else
                                    [("recording-round", RECORDING_FIGURES)])
    results = {(k, c, s): [] for k, _ in kinds for c, _, _ in CASES for s in sides}
    for r in range(args.rounds):
        for case, _, _ in CASES:
            for kind, figures in kinds:
                order = ("old", "new") if r % 2 == 0 else ("new", "old")
                for side in order:
                    load = os.getloadavg()[0]
                    run = subprocess.run([sys.executable, __file__, f"--{kind}", sides[side],
                                          folders[case], "--steps", str(args.steps),
                                          "--reloads", str(args.reloads)],
                                         capture_output=True, text=True)
                    if run.returncode != 0:
                        print(run.stderr)
                        return 1
                    out = json.loads(run.stdout.strip().splitlines()[-1])
                    out["load"] = load
                    results[kind, case, side].append(out)
                    print(f"round {r + 1} {case:4s} {side}: load {load:4.1f}  " + "  ".join(
                        f"{n} {show_value(n, u, out[n]).strip()}"
                        f"{'' if u in ('s', 'n') else ' ' + u}" for n, u in figures))
    print("\nmedians (seconds unless marked; stall = longest the event loop did not answer)")
    print(f"  {'':18s}" + "".join(f"{c + ' ' + s:>10s}" for c, _, _ in CASES for s in sides))
    for kind, figures in kinds:
        for name, unit in figures + (("load", ""),):
            label = name + (f" ({unit})" if unit in ("ms", "MiB") else "")
            medians = [statistics.median(o[name] for o in results[kind, c, s])
                       for c, _, _ in CASES for s in sides]
            print(f"  {label:18s}" + "".join(f"{show_value(name, unit, m):>10s}"
                                             for m in medians))
    for side in sides:
        short = statistics.median(o["first plot"] for o in results["round", "5 s", side])
        long = statistics.median(o["first plot"] for o in results["round", "1 h", side])
        print(f"  first plot, 1 h against 5 s ({side}): {long / short:.1f}x")
    if not args.keep:
        subprocess.run(["rm", "-rf", work], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
