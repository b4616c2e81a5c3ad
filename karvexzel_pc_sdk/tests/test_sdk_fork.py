"""Children forked while the parent's sensors stream, by os.fork and by multiprocessing: each uses
the SDK on its own (a new manager, a handler, streaming, close) and ends; none hangs."""
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.timeout(300)

SCRIPT = textwrap.dedent("""
    import multiprocessing, os, select, signal, sys, time
    import ombrixzel_pc_sdk as sdk
    how = sys.argv[1]

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.packets = [], 0
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            self.packets += 1

    def wait_until(done, seconds=60):
        end = time.monotonic() + seconds
        while not done():
            if time.monotonic() > end:
                raise TimeoutError("never came")
            time.sleep(0.001)

    def stream(sensors):
        manager, handler = sdk.KvZelConnectionManager(), Handler()
        manager.addKvZelCallbackHandler(handler)
        manager.enableDeviceDetection()
        wait_until(lambda: len(handler.ports) >= sensors)
        manager.disableDeviceDetection()
        for port in handler.ports[:sensors]:
            assert manager.openPort(port)
            manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        start = handler.packets
        wait_until(lambda: handler.packets >= start + 3 * sensors)
        return manager, handler

    def use_the_sdk(_=None):
        manager, handler = stream(2)
        manager.close()
        manager.removeKvZelCallbackHandler(handler)
        return handler.packets

    if __name__ == "__main__":
        manager, handler = stream(6)
        if how == "os.fork":
            running, failures = {}, []  # a pidfd for each child alive: (its pid, when it began)
            def reap():
                # Whichever child ends first; only a child alive for 60 s counts as hung.
                oldest = min(running, key=lambda fd: running[fd][1])
                ended, _, _ = select.select(list(running), [], [], max(0, running[oldest][1] + 60 - time.monotonic()))
                fd = ended[0] if ended else oldest
                pid = running.pop(fd)[0]
                os.close(fd)
                if not ended:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    failures.append("hung")
                    return
                code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
                if code != 0:
                    failures.append(code)
            for _ in range(100):
                if len(running) == 4:
                    reap()
                pid = os.fork()
                if pid == 0:
                    use_the_sdk()
                    sys.exit(0)  # the exit hook runs in the child too
                running[os.pidfd_open(pid)] = (pid, time.monotonic())
            while running:
                reap()
            print("failures", failures)
        else:
            context = multiprocessing.get_context(how)
            with context.Pool(4, maxtasksperchild=1) as pool:
                packets = pool.map_async(use_the_sdk, range(24)).get(timeout=120)
            print("failures", [p for p in packets if p <= 0])
        start = handler.packets
        wait_until(lambda: handler.packets > start + 6)  # the parent streams on
        manager.close()
        print("ended")
""")


@pytest.mark.parametrize("how", ["os.fork", "fork", "forkserver"])
def test_children_forked_while_sensors_stream_use_the_sdk_and_end(how, tmp_path):
    script = tmp_path / "forks.py"
    script.write_text(SCRIPT)
    env = dict(__import__("os").environ, OMBRIXZEL_SIM="seed=5;connect-ms=5;advertise-ms=1")
    done = subprocess.run([sys.executable, str(script), how], capture_output=True, text=True, timeout=280,
                          env=env, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "failures []\nended\n", "")
