#!/usr/bin/python3
"""Delivery of live packets into a Python handler that copies each packet's quaternion and
calibrated data, with the simulated sensors.

Usage: bench/sdk_callback_bench.py [build dir, default build/release] [--against BUILD] [--rounds N]
Reports the CPU the SDK's threads spend (deliveries included; the main thread only sleeps) as a
share of one core, and the packets per second one handler could take at that cost per packet.
With --against, each case runs in a fresh process of either build, the builds alternating for N
rounds (default 5); the medians are printed side by side with wall and process CPU time and the
load average.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for i, a in enumerate(sys.argv[1:], 1)
        if not a.startswith("--") and sys.argv[i - 1] not in ("--against", "--rounds", "--case")]
build = args[0] if args else os.path.join(root, "build", "release")
sys.path[:0] = [os.path.join(build, "python")]

import numpy as np  # noqa: E402

import ombrixzel_pc_sdk as sdk  # noqa: E402

SECONDS = 4.0


class Copier(sdk.KvZelCallback):
    def __init__(self):
        super().__init__()
        self.ports = []
        self.count = 0
        self.quaternions = np.zeros((64, 4))
        self.calibrated = np.zeros((64, 9))
        self.lock = threading.Lock()

    def onAdvertisementFound(self, port_info):
        self.ports.append(sdk.KvPortInfo(port_info))

    def onLiveDataAvailable(self, device, packet):
        i = self.count % 64
        self.quaternions[i] = packet.orientationQuaternion()
        data = packet.calibratedData()
        self.calibrated[i, 0:3] = data.m_acc
        self.calibrated[i, 3:6] = data.m_gyr
        self.calibrated[i, 6:9] = data.m_mag
        with self.lock:
            self.count += 1


def measure(sensors):
    os.environ["OMBRIXZEL_SIM"] = f"sensors={sensors};connect-ms=5;advertise-ms=1"
    manager, handler = sdk.KvZelConnectionManager(), Copier()
    manager.addKvZelCallbackHandler(handler)
    manager.enableDeviceDetection()
    while len(handler.ports) < sensors:
        time.sleep(0.01)
    manager.disableDeviceDetection()
    for port in handler.ports:
        manager.openPort(port)
    for port in handler.ports:
        device = manager.device(port.deviceId())
        device.setOutputRate(60)
        device.startMeasurement(sdk.KvPayloadMode_CustomMode4)
    time.sleep(0.5)
    count0, cpu0, main0, wall0 = handler.count, time.process_time(), time.thread_time(), time.monotonic()
    time.sleep(SECONDS)
    count1, cpu1, main1, wall1 = handler.count, time.process_time(), time.thread_time(), time.monotonic()
    manager.close()
    manager.removeKvZelCallbackHandler(handler)
    wall = wall1 - wall0
    sdk_cpu = (cpu1 - cpu0) - (main1 - main0)
    packets = count1 - count0
    return {"wall": wall, "cpu": cpu1 - cpu0, "sdk_cpu": sdk_cpu, "packets": packets}


def describe(sensors, r):
    per_packet = r["sdk_cpu"] / r["packets"] if r["packets"] else float("nan")
    return (f"{sensors:3d} sensors at 60 Hz: {r['packets'] / r['wall']:8.0f} packets/s delivered, SDK threads "
            f"{100 * r['sdk_cpu'] / r['wall']:5.1f}% of one core, {per_packet * 1e6:6.1f} us per packet "
            f"-> one handler could take about {1 / per_packet:8.0f} packets/s")


def against(other, rounds):
    """This build and another, alternating in fresh processes; medians of the rounds."""
    sides = (build, other)
    results = {(side, n): [] for side in sides for n in CASES}
    loads = [os.getloadavg()]
    for r in range(rounds):
        for side in (sides if r % 2 == 0 else sides[::-1]):
            for n in CASES:
                done = subprocess.run([sys.executable, os.path.abspath(__file__), side, "--case", str(n)],
                                      check=True, capture_output=True, text=True)
                results[(side, n)].append(json.loads(done.stdout))
        loads.append(os.getloadavg())
    print(f"SDK callback delivery into a Python handler, {SECONDS:.0f} s a case, medians of {rounds} "
          f"alternating rounds")
    print("load average (1, 5, 15 min) before and after each round: "
          + "; ".join(" ".join(f"{x:.1f}" for x in load) for load in loads))
    print(f"{'case':12s} {'build':6s} {'packets/s':>10s} {'SDK us/packet':>14s} {'(min-max)':>13s} "
          f"{'SDK % core':>11s} {'process CPU s':>14s} {'wall s':>7s}")
    for n in CASES:
        for name, side in (("this", build), ("other", other)):
            rows = results[(side, n)]
            med = lambda f: statistics.median(f(x) for x in rows)  # noqa: E731
            per_packet = [1e6 * x["sdk_cpu"] / x["packets"] for x in rows]
            print(f"{n:3d} sensors  {name:6s} {med(lambda x: x['packets'] / x['wall']):10.0f} "
                  f"{statistics.median(per_packet):14.1f} {min(per_packet):6.0f}-{max(per_packet):<6.0f} "
                  f"{med(lambda x: 100 * x['sdk_cpu'] / x['wall']):11.1f} {med(lambda x: x['cpu']):14.2f} "
                  f"{med(lambda x: x['wall']):7.2f}")
    for n in CASES:
        # A round runs the builds close in time, so their ratio is steadier than either median.
        ratios = [a["sdk_cpu"] / a["packets"] / (b["sdk_cpu"] / b["packets"])
                  for a, b in zip(results[(build, n)], results[(other, n)])]
        print(f"{n:3d} sensors: SDK CPU per packet, this / other, median of the rounds' ratios "
              f"{statistics.median(ratios):.3f} (range {min(ratios):.2f}-{max(ratios):.2f})")


CASES = (6, 64)


def main():
    if "--case" in sys.argv:
        print(json.dumps(measure(int(sys.argv[sys.argv.index("--case") + 1]))))
    elif "--against" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
        against(sys.argv[sys.argv.index("--against") + 1], rounds)
    else:
        print(f"SDK callback delivery into a Python handler ({SECONDS:.0f} s each)")
        for n in CASES:
            print(describe(n, measure(n)))


if __name__ == "__main__":
    main()
