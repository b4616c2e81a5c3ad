#!/usr/bin/python3
"""Cost of passing numpy data through a wrapped call and back, against numpy's own copy; and of
repeating a text, against repeating an integer array of as many items.

Usage: bench/python_conversions_bench.py [build dir, default build/release]
The wrapped calls come from the module's test build (python-tests/kvprobe), which has the same
conversion and result code as the package, plus calls that take a record and return one.
"""
import os
import statistics
import sys
import time
import timeit

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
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


if __name__ == "__main__":
    main()
