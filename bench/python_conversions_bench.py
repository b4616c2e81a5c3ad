#!/usr/bin/python3
"""Cost of passing numpy data through a wrapped call and back, against numpy's own copy; and of
repeating a text, against repeating an integer array of as many items.

Usage: bench/python_conversions_bench.py [build dir, default build/release] [--against BUILD]
The wrapped calls come from the module's test build (python-tests/kvprobe), which has the same
conversion and result code as the package, plus calls that take a record and return one.
With --against, the calls of both builds are timed in alternating child processes (7 rounds) and
the medians of wall and process CPU time per call are printed side by side with the load average.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import timeit

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = args[0] if args else os.path.join(root, "build", "release")
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "python-tests")]

import numpy as np  # noqa: E402

import kvprobe  # noqa: E402
import ombrixzel_pc_sdk as sdk  # noqa: E402

NUMBER = 200_000


def best(stmt, env):
    return min(timeit.repeat(stmt, globals=env, number=NUMBER, repeat=5)) / NUMBER * 1e9


def main():
    v = np.array([1.0, 2.0, 3.0])
    m = np.arange(16.0).reshape(4, 4)
    env = dict(np=np, kvprobe=kvprobe, sdk=sdk, v=v, m=m)
    rows = [
        ("3-vector", "kvprobe.probeAdd(v, 0.0)", "np.array(v, copy=True)"),
        ("4x4 matrix", "kvprobe.probeMatrixCopy(m)", "np.array(m, copy=True)"),
        ("3-vector via kvVector().toNdArray()", "sdk.kvVector(v).toNdArray()", "np.array(v, copy=True)"),
    ]
    print(f"{'case':40s} {'wrapped ns':>11s} {'numpy copy ns':>14s} {'ratio':>7s}")
    for name, wrapped, copy in rows:
        w, c = best(wrapped, env), best(copy, env)
        print(f"{name:40s} {w:11.0f} {c:14.0f} {w / c:7.2f}")
    repetition()


def repetition(count=10**6, repeat=5):
    """Two-character text times count against a two-item int array times count (both should grow
    linearly with count); sides alternate, medians of wall and process CPU time."""
    ints = sdk.KvIntArray()
    ints.push_back(1)
    ints.push_back(2)
    sides = {"KvString('ab') * n": sdk.KvString("ab"), "KvIntArray([1, 2]) * n": ints}
    times = {name: ([], []) for name in sides}
    for _ in range(repeat):
        for name, operand in sides.items():
            wall, cpu = time.perf_counter(), time.process_time()
            result = operand * count
            times[name][0].append(time.perf_counter() - wall)
            times[name][1].append(time.process_time() - cpu)
            del result
    print(f"\nrepetition, n = {count}, median of {repeat}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':40s} {'wall ms':>11s} {'cpu ms':>14s}")
    for name, (wall, cpu) in times.items():
        print(f"{name:40s} {statistics.median(wall) * 1e3:11.1f} {statistics.median(cpu) * 1e3:14.1f}")


# Calls a script makes most, timed per call: (name, statement).
CALLS = [
    ("KvIntArray.getItem", "ints.getItem(1)"),
    ("KvIntArray[i]", "ints[1]"),
    ("len(KvString)", "len(text)"),
    ("KvVector.getItem", "vec.getItem(1)"),
    ("3-vector in and out", "kvprobe.probeAdd(v, 0.0)"),
    ("4x4 matrix in and out", "kvprobe.probeMatrixCopy(m)"),
    ("kvVector(v).toNdArray()", "sdk.kvVector(v).toNdArray()"),
    ("KvIntArray slice [0:2]", "ints[0:2]"),
]


def timed_calls(number=200_000):
    """Per call: the fastest of 5 repetitions, in wall and process CPU nanoseconds."""
    ints = sdk.KvIntArray()
    ints.push_back(1)
    ints.push_back(2)
    env = dict(np=np, kvprobe=kvprobe, sdk=sdk, v=np.array([1.0, 2.0, 3.0]), m=np.arange(16.0).reshape(4, 4),
               ints=ints, text=sdk.KvString("abc"), vec=sdk.kvVector(np.array([1.0, 2.0, 3.0])))
    out = {}
    for name, stmt in CALLS:
        code = compile(stmt, name, "eval")
        walls, cpus = [], []
        for _ in range(5):
            wall, cpu = time.perf_counter(), time.process_time()
            for _ in range(number):
                eval(code, env)
            walls.append((time.perf_counter() - wall) / number * 1e9)
            cpus.append((time.process_time() - cpu) / number * 1e9)
        out[name] = (min(walls), min(cpus))
    return out


def against(other, rounds=7):
    """This build and another, alternating in child processes; medians of the rounds."""
    results = {build: [], other: []}
    for _ in range(rounds):
        for side in (build, other):
            done = subprocess.run([sys.executable, os.path.abspath(__file__), side, "--calls"], check=True,
                                  capture_output=True, text=True)
            results[side].append(json.loads(done.stdout))
    print(f"wrapped calls, ns per call, median of {rounds} alternating rounds, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'call':28s} {'this wall':>10s} {'cpu':>7s} {'other wall':>11s} {'cpu':>7s}")
    for name, _ in CALLS:
        mine = [r[name] for r in results[build]]
        theirs = [r[name] for r in results[other]]
        med = lambda rows, i: statistics.median(row[i] for row in rows)  # noqa: E731
        print(f"{name:28s} {med(mine, 0):10.0f} {med(mine, 1):7.0f} {med(theirs, 0):11.0f} {med(theirs, 1):7.0f}")


if __name__ == "__main__":
    if "--calls" in sys.argv:
        print(json.dumps(timed_calls()))
    elif "--against" in sys.argv:
        against(sys.argv[sys.argv.index("--against") + 1])
    else:
        main()
