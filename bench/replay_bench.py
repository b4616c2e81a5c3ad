#!/usr/bin/python3
"""Replaying a long recording on the Visualization tab.

Usage: xvfb-run -a -s "-screen 0 1280x1024x24" bench/replay_bench.py
           [--rows N] [--video-frames F] [--steps S] [--keep DIR]

Writes a recording of N sample rows (default 36,000: 10 minutes at 60 Hz, six sensors) with
FileManager, the first F rows (default 1,800) with a 640x480 frame from each of two cameras,
in a separate process. Then, in this process, loads it into the window and reports:
  first plot   time from "Load Data" to the plots, pose viewer and videos drawn
  step         time per slider step (set, then the event loop until the plots and the pose
               viewer are drawn; "+ videos": until both video frames show too, which a
               jump decodes on a worker thread), for single steps forward, jumps to random
               frames inside the videos and jumps anywhere
  memory       peak resident memory of this process and its growth over the window alone
Aims: first plot under 2 s, a step under 50 ms, memory independent of the video length
(run with two values of --video-frames to see it).
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tembra"))
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import numpy as np  # noqa: E402

W, H = 640, 480


def vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0  # MiB
    return float("nan")


def make(folder, rows, video_frames):
    import logging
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
        if k < video_frames:
            shifted = np.roll(base, k % W, axis=1)
            e["frame_cam1"] = np.dstack([shifted, shifted[::-1], np.full_like(shifted, 60)])
            e["frame_cam2"] = np.dstack([shifted[::-1], shifted, np.full_like(shifted, 120)])
        batch.append(e)
        if len(batch) == 600:
            writer.write(batch)
            batch = []
    writer.write(batch)
    writer.close()


def settle(app, replay):
    """Runs the event loop until the step is drawn; returns when its video frames show too.

    Returns the time at which the plots and the pose viewer were drawn."""
    app.update()
    while replay._pending_frame is not None:
        app.update()
    app.update_idletasks()
    drawn = time.perf_counter()
    while not replay.cameras_idle():
        time.sleep(0.0005)
        app.update()
    return drawn


def replay(folder, steps, video_frames):
    import logging
    logging.disable(logging.WARNING)
    from src.imutembra import IMUTembra
    app = IMUTembra()
    app.update()
    app.notebook.select(app.visualization_tab)
    app.update()
    rss_window = vm("VmRSS")
    r = app.replay
    start = time.perf_counter()
    r.load_data(folder)
    while r._loading:
        app.update()
        time.sleep(0.001)
    settle(app, r)
    first_plot = time.perf_counter() - start
    rows = r.recording.rows

    def timed(frames):
        drawn, shown = [], []
        for k in frames:
            t0 = time.perf_counter()
            app.frame_slider.set(k)
            drawn.append(settle(app, r) - t0)
            shown.append(time.perf_counter() - t0)
            assert r.frame() == k
        return drawn, shown

    forward = timed(range(1, steps + 1))
    rnd = random.Random(7)
    jumps = timed([rnd.randrange(min(rows, video_frames)) for _ in range(steps)])
    beyond = timed([rnd.randrange(rows) for _ in range(steps)])
    peak = vm("VmHWM")
    app.on_close()
    return rows, first_plot, forward, jumps, beyond, peak, rss_window


def summary(name, times):
    ms = sorted(t * 1000 for t in times)
    print(f"  {name:36s} median {statistics.median(ms):6.1f} ms   "
          f"p95 {ms[int(0.95 * (len(ms) - 1))]:6.1f} ms   max {ms[-1]:6.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=36000)
    parser.add_argument("--video-frames", type=int, default=1800)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--keep", help="folder for the recording (kept)")
    parser.add_argument("--make", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        make(args.make, args.rows, args.video_frames)
        return 0
    folder = args.keep or tempfile.mkdtemp(prefix="replay_bench_")
    if not any(n.endswith(".csv") for n in os.listdir(folder)):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make", folder,
                        "--rows", str(args.rows), "--video-frames", str(args.video_frames)],
                       check=True)
        print(f"recording written in {time.perf_counter() - t0:.1f} s: {folder}")
    sizes = {n: os.path.getsize(os.path.join(folder, n)) / 2**20 for n in os.listdir(folder)}
    for n, s in sorted(sizes.items()):
        print(f"  {n}: {s:.1f} MiB")
    rows, first, forward, jumps, beyond, peak, rss_window = replay(folder, args.steps,
                                                                  args.video_frames)
    print(f"rows {rows}, video frames {args.video_frames} per camera ({W}x{H})")
    print(f"  {'first plot':36s} {first * 1000:6.0f} ms")
    for name, (drawn, shown) in (("step +1", forward), ("jump inside the videos", jumps),
                                 ("jump anywhere", beyond)):
        summary(name + ": plots, pose", drawn)
        summary(name + ": + videos", shown)
    print(f"  {'peak memory':36s} {peak:6.0f} MiB "
          f"(window alone {rss_window:.0f} MiB, replay adds {peak - rss_window:.0f} MiB)")
    if not args.keep:
        for n in os.listdir(folder):
            os.remove(os.path.join(folder, n))
        os.rmdir(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
