"""Scripts that end while sensors stream, and several threads on one manager."""
import subprocess
import sys
import textwrap
import threading

import pytest

pytestmark = pytest.mark.timeout(120)

# A script that connects the simulated sensors, lets them stream and ends without closing anything.
SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import ombrixzel_pc_sdk as sdk
    case = sys.argv[1] if len(sys.argv) > 1 else "streams"

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.packets = [], 0
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            packet.orientationQuaternion()
            self.packets += 1
            if case == "slow handler":
                time.sleep(0.02)

    def streaming(sensors):
        manager, handler = sdk.KvZelConnectionManager(), Handler()
        if case == "handler holds the manager":
            handler.manager = manager
        manager.addKvZelCallbackHandler(handler)
        manager.enableDeviceDetection()
        while len(handler.ports) < sensors:
            time.sleep(0.005)
        if case != "detection still on":
            manager.disableDeviceDetection()
        for port in handler.ports[:sensors]:
            assert manager.openPort(port)
            manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        while handler.packets < 3 * sensors:
            time.sleep(0.005)
        return manager

    kept = [streaming(2) for _ in range(3)] if case == "several managers" else [streaming(6)]
    if case == "opening on another thread":
        os.environ["OMBRIXZEL_SIM"] += ";connect-ms=5000"
        manager, handler = sdk.KvZelConnectionManager(), Handler()
        manager.addKvZelCallbackHandler(handler)
        manager.enableDeviceDetection()
        while not handler.ports:
            time.sleep(0.005)
        opening = threading.Event()
        def open_port(port):
            opening.set()
            manager.openPort(port)
        threading.Thread(target=open_port, args=(handler.ports[-1],), daemon=True).start()
        opening.wait()
        time.sleep(0.1)
    if case == "record work on other threads":
        # Calls that give up the interpreter lock, one of them ending in an error, on daemon threads
        # that the shutdown ends as they take it back.
        array = sdk.KvQuaternionArray()
        for _ in range(2000):
            array.push_back(sdk.KvQuaternion())
        busy = threading.Barrier(9)
        def work():
            busy.wait()
            while True:
                array + array
                try:
                    array[10**6]
                except IndexError:
                    pass
        for _ in range(8):
            threading.Thread(target=work, daemon=True).start()
        busy.wait()
        time.sleep(0.05)
    if case == "dies from an exception":
        raise RuntimeError("the script failed")
    print("ended")
""")

CASES = {
    "streams": "",
    "handler holds the manager": "",
    "several managers": "",
    "slow handler": "",
    "detection still on": "sensors=12;advertise-ms=30",
    "opening on another thread": "",
    "record work on other threads": "",
    "dies from an exception": "",
}


def run_script(args, settings, tmp_path):
    env = dict(__import__("os").environ)
    env["OMBRIXZEL_SIM"] = "seed=5;connect-ms=5;advertise-ms=1" + (";" + settings if settings else "")
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=90, env=env,
                          cwd=tmp_path)


@pytest.mark.parametrize("case", CASES)
def test_a_script_that_ends_while_sensors_stream_exits_normally(case, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    for _ in range(2):  # the shutdown races the sensor threads: give it two chances to go wrong
        done = run_script([str(script), case], CASES[case], tmp_path)
        assert "FATAL" not in done.stderr and "Sanitizer" not in done.stderr, done.stderr
        assert "memory leak" not in done.stdout, done.stdout
        if case == "dies from an exception":
            assert done.returncode == 1, done.stderr
            assert done.stderr.startswith("Traceback") and done.stderr.endswith("RuntimeError: the script failed\n"), \
                done.stderr
        else:
            assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")


def test_a_command_line_script_that_ends_while_sensors_stream_exits_normally(tmp_path):
    done = run_script(["-c", SCRIPT], "", tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")


def test_two_threads_opening_one_port_both_get_the_connection(sdk, monkeypatch):
    monkeypatch.setenv("OMBRIXZEL_SIM", "sensors=1;connect-ms=300;advertise-ms=1")
    ports = []

    class Scanner(sdk.KvZelCallback):
        def onAdvertisementFound(self, port_info):
            ports.append(sdk.KvPortInfo(port_info))

    manager, handler = sdk.KvZelConnectionManager(), Scanner()
    manager.addKvZelCallbackHandler(handler)
    manager.enableDeviceDetection()
    while not ports:
        threading.Event().wait(0.005)
    manager.disableDeviceDetection()
    results = []
    openers = [threading.Thread(target=lambda: results.append(manager.openPort(sdk.KvPortInfo(ports[0]))),
                                daemon=True) for _ in range(2)]
    for t in openers:
        t.start()
    for t in openers:
        t.join(timeout=20)
    try:
        assert not any(t.is_alive() for t in openers), "openPort hangs"
        assert results == [True, True]
        assert manager.device(ports[0].deviceId()).isValid()
    finally:
        manager.close()
