#!/usr/bin/python3
"""Saving a recording: six sensors at 60 Hz, two 640x480 cameras at 30 fps.

Usage: bench/recording_files_bench.py [--seconds S] [--held-seconds H] [scenario ...]

Scenarios (each runs in its own process so its peak memory is its own):
  tables   the queue of S seconds of sample sets without frames, saved at the stop:
           time of the CSV and TXT writing (aim: under 3 s for 600 s = 36,000 sets)
  stream   S seconds recorded with both cameras, entries handed to the writer once a second
           while recording (frames encoded on the fly): table and video time, peak memory
  held     H seconds with both cameras, every frame held in the queue until the stop:
           peak memory per recorded second, extrapolated to S seconds
Every scenario reads the files back and checks that no sample set is lost or duplicated.
"""
import argparse
import os
import queue
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tembra"))
os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")

import logging  # noqa: E402

import numpy as np  # noqa: E402

RATE = 60
CAMERA_FPS = 30
SENSORS = 6
W, H = 640, 480


def vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0  # MiB
    return float("nan")


class Cameras:
    """Two cameras: a fresh frame every other sample set, as a 30 fps capture loop gives."""

    def __init__(self):
        y, x = np.mgrid[0:H, 0:W]
        self.base = ((x + y) % 256).astype(np.uint8)
        self.latest = [None, None]

    def frames(self, i):
        if i % (RATE // CAMERA_FPS) == 0:
            for c in range(2):
                shifted = np.roll(self.base, (i + 40 * c) % W, axis=1)
                self.latest[c] = np.dstack([shifted, shifted[::-1], np.full_like(shifted, 60 * c)])
        return self.latest


def sample_set(i, rng_values, frames=(None, None)):
    v = rng_values[i % len(rng_values)]
    return {"timestamp": 1.7e9 + i / RATE, "imu": v[:, 0:4].copy(), "imu_acc": v[:, 4:7].copy(),
            "imu_ang": v[:, 7:10].copy(), "imu_mag": v[:, 10:13].copy(),
            "imu_ts": np.arange(SENSORS) * 1e7 + i * 16667.0,
            "frame_cam1": frames[0], "frame_cam2": frames[1]}


def check_files(result, sets):
    import pandas as pd
    df = pd.read_csv(result.csv_path, skipfooter=1, engine="python")
    ts = df["IMU_0_sensor_ts"].to_numpy()
    expected = np.arange(sets) * 16667
    ok = df.shape == (sets, 85) and np.array_equal(ts, expected)
    with open(result.txt_path) as f:
        txt_rows = sum(1 for _ in f)
    return ok and txt_rows == sets


def run(scenario, seconds, held_seconds):
    from src.utils.filemanager import FileManager
    logging.getLogger("src.utils.filemanager").setLevel(logging.WARNING)
    rng_values = np.random.default_rng(7).normal(size=(997, SENSORS, 13))
    folder = tempfile.mkdtemp(prefix="tembra-bench-")
    manager = FileManager(folder)
    slot_map = list(range(SENSORS))
    start_rss = vm("VmRSS")
    report = {"scenario": scenario}

    if scenario == "tables":
        sets = seconds * RATE
        q = queue.Queue()
        for i in range(sets):
            q.put(sample_set(i, rng_values))
        report["queue MiB"] = vm("VmRSS") - start_rss
        t = time.perf_counter()
        result = manager.save_recording(q, slot_map, "P01", "Toe-Taps", "Sitting", "CL")
        report["save s"] = time.perf_counter() - t
    elif scenario == "stream":
        sets = seconds * RATE
        cams = Cameras()
        writer = manager.open_recording(slot_map, "P01", "Toe-Taps", "Sitting", "CL")
        t = time.perf_counter()
        pending = []
        for i in range(sets):
            pending.append(sample_set(i, rng_values, cams.frames(i)))
            if len(pending) == RATE:
                writer.write(pending)
                pending = []
        writer.write(pending)
        stop = time.perf_counter()
        result = writer.close()
        report["save at stop s"] = time.perf_counter() - stop
        report["total s"] = time.perf_counter() - t
    else:
        sets = held_seconds * RATE
        cams = Cameras()
        q = queue.Queue()
        for i in range(sets):
            q.put(sample_set(i, rng_values, cams.frames(i)))
        held = vm("VmRSS") - start_rss
        report["queue MiB"] = held
        report[f"extrapolated to {seconds} s, MiB"] = held / held_seconds * seconds
        t = time.perf_counter()
        result = manager.save_recording(q, slot_map, "P01", "Toe-Taps", "Sitting", "CL")
        report["save s"] = time.perf_counter() - t

    report["sample sets"] = sets
    report["CSV+TXT s"] = result.table_seconds
    report["video s"] = result.video_seconds
    report["video frames"] = result.frames
    report["peak VmHWM MiB"] = vm("VmHWM")
    report["RSS before MiB"] = start_rss
    report["nothing lost or duplicated"] = check_files(result, sets)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)
    for key, value in report.items():
        if isinstance(value, float):
            value = f"{value:.2f}"
        print(f"  {key:32s} {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--held-seconds", type=int, default=20)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("scenarios", nargs="*", default=["tables", "stream", "held"])
    args = parser.parse_args()
    if args.child:
        run(args.scenarios[0], args.seconds, args.held_seconds)
        return
    for scenario in args.scenarios:
        print(scenario, flush=True)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child",
                        "--seconds", str(args.seconds), "--held-seconds", str(args.held_seconds),
                        scenario], check=True)


if __name__ == "__main__":
    main()
