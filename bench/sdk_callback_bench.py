#!/usr/bin/python3
"""Delivery of live packets into a Python handler that copies each packet's quaternion and
calibrated data, with the simulated sensors.

Usage: bench/sdk_callback_bench.py [build dir, default build/release]
Reports the CPU the SDK's threads spend (deliveries included; the main thread only sleeps) as a
share of one core, and the packets per second one handler could take at that cost per packet.
"""
import os
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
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


def run(sensors):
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
    per_packet = sdk_cpu / packets if packets else float("nan")
    print(f"{sensors:3d} sensors at 60 Hz: {packets / wall:8.0f} packets/s delivered, SDK threads "
          f"{100 * sdk_cpu / wall:5.1f}% of one core, {per_packet * 1e6:6.1f} us per packet "
          f"-> one handler could take about {1 / per_packet:8.0f} packets/s")


def main():
    print(f"SDK callback delivery into a Python handler ({SECONDS:.0f} s each)")
    run(6)
    run(64)


if __name__ == "__main__":
    main()
