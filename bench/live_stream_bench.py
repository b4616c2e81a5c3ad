#!/usr/bin/python3
"""Live stream latency: six simulated sensors at 60 Hz streaming in the window, one WebSocket
client on loopback.

Usage: xvfb-run -a -s "-screen 0 1280x1024x24" bench/live_stream_bench.py [--seconds S]
       [--build DIR]

Measures, over S seconds of streaming (default 60):
  - the delay from a sample leaving the SDK (its packet callback is entered) to the first line
    carrying it arriving at the client: median, 99th percentile, and the median of the first and
    the last third (a growing backlog shows as a rising median);
  - the live loop's passes per second, and the lines the client received per second.
Samples are matched to lines by the first leg position's ten values as the line writes them
(the simulated gait repeats its quaternions each cycle; the sensor noise on acceleration and
rate makes each sample's values unique).
Aim: median under 20 ms, no growing backlog.
"""
import argparse
import asyncio
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run (see the usage line)")
    sys.path[:0] = [os.path.join(ROOT, "tembra"), os.path.join(ROOT, "tembra", "tests"),
                    os.path.join(args.build, "python")]
    os.environ["OMBRIXZEL_SIM"] = "seed=7;connect-ms=5;advertise-ms=5"

    import logging
    import numpy as np
    import websockets
    import ombrixzel_pc_sdk as zel
    from conftest import pump
    from src.utils import rovikhandler, user_settings
    rovikhandler.zel = zel
    user_settings.SCAN_TIMEOUT_MS = 600
    logging.disable(logging.INFO)  # the terminal and stdout would only add load

    left_thigh = {}
    produced = {}  # first sensor's values as a line writes them -> time its packet reached us
    original = rovikhandler.RovikHandler.onLiveDataAvailable

    def timed(self, device, packet):
        t = time.perf_counter()
        if packet.containsOrientation() and packet.containsCalibratedData() and device.bluetoothAddress() == left_thigh.get("address"):
            cal = packet.calibratedData()
            values = [*packet.orientationQuaternion(), *cal.m_acc, *cal.m_gyr]
            key = ",".join("%.4f" % v for v in values)
            produced.setdefault(key, t)
        return original(self, device, packet)
    rovikhandler.RovikHandler.onLiveDataAvailable = timed

    from src.imutembra import IMUTembra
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
    left_thigh["address"] = app.imu.connected_devices()[0].bluetoothAddress()
    app.lock_configuration()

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
