#!/usr/bin/python3
"""Cost of passing numpy data through a wrapped call and back, against numpy's own copy.

Usage: bench/python_conversions_bench.py [build dir, default build/release]
The wrapped calls come from the module's test build (python-tests/kvprobe), which has the same
conversion and result code as the package, plus calls that take a record and return one.
"""
import os
import sys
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


if __name__ == "__main__":
    main()
