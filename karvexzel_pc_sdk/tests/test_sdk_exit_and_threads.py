"""Scripts that end while sensors stream, and several threads on one manager."""
import collections
import ctypes
import gc
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from test_sdk_callbacks import _threads, wait_for

pytestmark = pytest.mark.timeout(120)

# A script that connects the simulated sensors, lets them stream and ends without closing anything.
SCRIPT = textwrap.dedent("""
    import gc, os, sys, threading, time
    import ombrixzel_pc_sdk as sdk
    case = sys.argv[1] if len(sys.argv) > 1 else "streams"
    first = sys.argv[2] if len(sys.argv) > 2 else "manager"

    def wait_until(done):
        end = time.monotonic() + 60  # only a hang
        while not done():
            assert time.monotonic() < end, "never came"
            time.sleep(0.001)

    def sensor_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read())
            except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
                pass
        return sum(name.startswith("zel ") for name in names)

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.packets = [], 0
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            packet.orientationQuaternion()
            self.packets += 1
            if case in ("slow handler", "destroyed on another thread", "cycle collected, slow handler"):
                time.sleep(0.02)

    def streaming(sensors):
        if case == "cycle left behind, handler made first" or first == "handler":
            handler = Handler()
        manager = sdk.KvZelConnectionManager()
        if not (case == "cycle left behind, handler made first" or first == "handler"):
            handler = Handler()
        if case == "handler holds the manager" or case.startswith("cycle"):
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
        return None if case.startswith("cycle") else manager

    kept = [streaming(2) for _ in range(3)] if case == "several managers" else [streaming(6)]
    if case == "opening on another thread":
        os.environ["OMBRIXZEL_SIM"] += ";connect-ms=5000"
        manager, handler = sdk.KvZelConnectionManager(), Handler()
        manager.addKvZelCallbackHandler(handler)
        manager.enableDeviceDetection()
        while not handler.ports:
            time.sleep(0.005)
        # The opener is inside openPort once the port's sensor thread exists: openPort waits for it.
        before = sensor_threads()
        threading.Thread(target=manager.openPort, args=(handler.ports[-1],), daemon=True).start()
        wait_until(lambda: sensor_threads() > before)
    if case == "record work on other threads":
        # Calls that give up the interpreter lock, one of them ending in an error, on daemon threads
        # that the shutdown ends as they take it back.
        array = sdk.KvQuaternionArray()
        for _ in range(2000):
            array.push_back(sdk.KvQuaternion())
        rounds = [0] * 8
        def work(i):
            while True:
                array + array
                try:
                    array[10**6]
                except IndexError:
                    pass
                rounds[i] += 1
        for i in range(8):
            threading.Thread(target=work, args=(i,), daemon=True).start()
        wait_until(lambda: min(rounds) > 0)
    if case == "destroyed on another thread":
        # The thread's destruction of the manager is still calling handlers as the script ends: it
        # has ended one sensor's thread and waits for the others' slow calls.
        before = sensor_threads()
        threading.Thread(target=kept.clear, daemon=True).start()
        wait_until(lambda: sensor_threads() < before)
    if case.startswith("cycle collected"):
        # A busy thread of pure Python keeps the interpreter switching; the cycle's last delivery
        # may then destroy the manager on its own sensor thread, which ends as the script does.
        def spin():
            while True:
                pass
        threading.Thread(target=spin, daemon=True).start()
        gc.collect()
    if case.startswith("daemon thread registers"):
        # Handlers added until the shutdown ends the thread; a refused add is tried again.
        owner = kept[0] if case.endswith("manager") else kept[0].connectedDevices()[0]
        tries = [0, 0]
        def register(i):
            while True:
                try:
                    owner.addKvZelCallbackHandler(Handler())
                except RuntimeError:
                    pass
                tries[i] += 1
        for i in range(2):
            threading.Thread(target=register, args=(i,), daemon=True).start()
        wait_until(lambda: min(tries) >= 20)
    if case == "daemon thread collects cycles":
        collected = [0]
        def collect():
            while True:
                if first == "manager":
                    m, h = sdk.KvZelConnectionManager(), Handler()
                else:
                    h, m = Handler(), sdk.KvZelConnectionManager()
                h.manager = m
                try:
                    m.addKvZelCallbackHandler(h)
                except RuntimeError:
                    pass
                del m, h
                gc.collect()
                collected[0] += 1
        threading.Thread(target=collect, daemon=True).start()
        wait_until(lambda: collected[0] >= 5)
    if case == "dies from an exception":
        raise RuntimeError("the script failed")
    print("ended")
""")

CASES = {
    "streams": "",
    "handler holds the manager": "",
    # Only the collector would free the manager, whose handler holds it.
    "cycle left behind, manager made first": "",
    "cycle left behind, handler made first": "",
    "several managers": "",
    "slow handler": "",
    "detection still on": "sensors=12;advertise-ms=30",
    "opening on another thread": "",
    "record work on other threads": "",
    "dies from an exception": "",
    "destroyed on another thread": "",
    # Cycles collected as the script ends, and registrations made meanwhile on daemon threads.
    "cycle collected, slow handler": "",
    "cycle collected, handler": "",
    "daemon thread registers with the manager": "",
    "daemon thread registers with a device": "",
    "daemon thread collects cycles": "",
}
# Cases run with the manager made first and with the handler made first.
BOTH_ORDERS = {"handler holds the manager", "cycle collected, slow handler", "cycle collected, handler",
               "daemon thread registers with the manager", "daemon thread registers with a device",
               "daemon thread collects cycles"}
RUNS = [(case, first) for case in CASES for first in (("manager", "handler") if case in BOTH_ORDERS else ("manager",))]


def run_script(args, settings, tmp_path):
    env = dict(__import__("os").environ)
    env["OMBRIXZEL_SIM"] = "seed=5;connect-ms=5;advertise-ms=1" + (";" + settings if settings else "")
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=90, env=env,
                          cwd=tmp_path)


@pytest.mark.parametrize("case,first", RUNS, ids=[f"{c}, {f} made first" for c, f in RUNS])
def test_a_script_that_ends_while_sensors_stream_exits_normally(case, first, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(SCRIPT)
    for _ in range(2):  # the shutdown races the sensor threads: give it two chances to go wrong
        done = run_script([str(script), case, first], CASES[case], tmp_path)
        assert "FATAL" not in done.stderr and "Sanitizer" not in done.stderr, done.stderr
        assert "memory leak" not in done.stdout, done.stdout
        if case == "dies from an exception":
            assert done.returncode == 1, done.stderr
            assert done.stderr.startswith("Traceback") and done.stderr.endswith("RuntimeError: the script failed\n"), \
                done.stderr
        else:
            assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")


# A Ctrl-C as the script ends: libc's kill(getpid(), SIGINT) registered with atexit after the import
# runs just before the module's exit function; or, from outside, SIGINT while a thread Python waits
# for at exit is inside close(), delivering to a slow handler, and again once the first has
# interrupted that wait.
SIGNAL_SCRIPT = textwrap.dedent("""
    import atexit, ctypes, os, signal, sys, threading, time
    import ombrixzel_pc_sdk as sdk
    case = sys.argv[1]

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.packets = [], 0
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            self.packets += 1
            if case != "daemon thread calls the module":
                time.sleep(0.02)
        def onDeviceStateChanged(self, device, newState, oldState):
            if case == "thread inside close()" and newState == sdk.KDS_Destructing:
                os.write(1, b"closing a sensor\\n")  # unbuffered: no lock the shutdown may hold
                time.sleep(0.2)

    manager, handler = sdk.KvZelConnectionManager(), Handler()
    manager.addKvZelCallbackHandler(handler)
    manager.enableDeviceDetection()
    while len(handler.ports) < 6:
        time.sleep(0.005)
    manager.disableDeviceDetection()
    for port in handler.ports:
        assert manager.openPort(port)
        manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
    while handler.packets < 18:
        time.sleep(0.005)
    if case == "daemon thread calls the module":
        def call():
            while True:
                manager.connectedDevices()
        threading.Thread(target=call, daemon=True).start()
    if case == "thread inside close()":
        # "ended" before the close's first line: the test reads them in this order.
        print("ended", flush=True)
        inside = threading.Event()
        def close():
            inside.set()
            manager.close()
        threading.Thread(target=close).start()
        inside.wait()
    else:
        atexit.register(ctypes.CDLL(None).kill, os.getpid(), signal.SIGINT)
        print("ended", flush=True)
""")

SIGNAL_RUNS = [("20 ms handlers", None), ("daemon thread calls the module", None)] + [
    ("thread inside close()", sensor) for sensor in (1, 3, 6)]


@pytest.mark.parametrize("case,sensor", SIGNAL_RUNS,
                         ids=[c if n is None else f"{c}, signals as it closes sensor {n} of 6" for c, n in SIGNAL_RUNS])
def test_a_signal_as_the_script_ends_skips_nothing(case, sensor, tmp_path):
    """The exit function runs whatever signal lands as it starts, and nothing calls into the
    interpreter once it shuts down: the script ends as a Ctrl-C ends it, never by a crash."""
    script = tmp_path / "signals.py"
    script.write_text(SIGNAL_SCRIPT)
    env = dict(__import__("os").environ, OMBRIXZEL_SIM="seed=5;connect-ms=5;advertise-ms=1")
    for _ in range(3):
        child = subprocess.Popen([sys.executable, str(script), case], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
        lines = [child.stdout.readline()]
        if sensor is not None:
            while lines.count("closing a sensor\n") < sensor and lines[-1]:
                lines.append(child.stdout.readline())
            assert "ended\n" in lines and lines.count("closing a sensor\n") == sensor, lines
            child.send_signal(signal.SIGINT)
            # The first signal interrupts the wait for the closing thread; the second lands in the
            # shutdown that goes on, unless the process is gone.
            err = ""
            while "KeyboardInterrupt" not in err and (line := child.stderr.readline()):
                err += line
            if child.poll() is None:
                child.send_signal(signal.SIGINT)
            out, rest = child.communicate(timeout=90)
            err += rest
        else:
            assert lines == ["ended\n"]
            out, err = child.communicate(timeout=90)
        assert child.returncode in (0, -signal.SIGINT), err
        for fault in ("terminate called", "Fatal Python error", "Sanitizer", "Segmentation"):
            assert fault not in err, err
        if sensor is None:
            assert (child.returncode, out, err) == (0, "", "")


def test_a_command_line_script_that_ends_while_sensors_stream_exits_normally(tmp_path):
    done = run_script(["-c", SCRIPT], "", tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")


@pytest.mark.parametrize("where", ["manager", "device"])
def test_close_returns_while_another_thread_keeps_adding_handlers(sdk, monkeypatch, where):
    """Handlers added while a close runs would keep its last delivery going; they are refused from
    the moment close() begins (also from the close's own callbacks), and accepted again after it."""
    ((manager, devices),) = streaming_managers(sdk, monkeypatch, 1)
    owner = manager if where == "manager" else devices[0]
    stop, refusals, during_close = threading.Event(), collections.Counter(), []

    class Handler(sdk.KvZelCallback):
        def onDeviceStateChanged(self, device, newState, oldState):
            if newState == sdk.KDS_Destructing:  # called by close() on its own thread
                try:
                    owner.addKvZelCallbackHandler(sdk.KvZelCallback())
                    during_close.append("added")
                except RuntimeError as error:
                    during_close.append(str(error))

    added = collections.Counter()

    def add():
        while not stop.is_set():
            try:
                owner.addKvZelCallbackHandler(sdk.KvZelCallback())
                added[threading.get_ident()] += 1
            except RuntimeError as error:
                refusals[str(error).split(":")[0]] += 1
                time.sleep(0.001)

    manager.addKvZelCallbackHandler(Handler())
    adders = [threading.Thread(target=add, daemon=True) for _ in range(2)]
    for t in adders:
        t.start()
    # Both adders are adding when the close begins.
    assert wait_for(lambda: len(added) == 2 and min(added.values()) >= 20, 60.0)
    closer = threading.Thread(target=manager.close, daemon=True)
    closer.start()
    try:
        assert wait_for(lambda: not closer.is_alive(), 60.0), "close() never returns"
    finally:
        stop.set()
        for t in adders:
            t.join(60)
    closing = "the KvZelConnectionManager is closing"
    assert during_close and all(text.startswith(closing) for text in during_close), during_close
    assert set(refusals) <= {closing, "KvZelDevice used after its port was closed"}, refusals
    if where == "manager":
        manager.addKvZelCallbackHandler(sdk.KvZelCallback())  # a closed manager takes handlers again
    closer.join()
    closer = None
    gc.collect()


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


def streaming_managers(sdk, monkeypatch, count, sensors=2, logs=()):
    """count managers, each with its sensors connected and streaming, and their devices; manager i
    logs its samples into logs[i] when given."""
    made = []
    for i in range(count):
        log = f";log={logs[i]}" if logs else ""
        monkeypatch.setenv("OMBRIXZEL_SIM", f"sensors={sensors};connect-ms=5;advertise-ms=1{log}")
        ports = []

        class Scanner(sdk.KvZelCallback):
            def onAdvertisementFound(self, port_info):
                ports.append(sdk.KvPortInfo(port_info))

        manager, scanner = sdk.KvZelConnectionManager(), Scanner()
        manager.addKvZelCallbackHandler(scanner)
        manager.enableDeviceDetection()
        while len(ports) < sensors:
            threading.Event().wait(0.005)
        manager.disableDeviceDetection()
        manager.removeKvZelCallbackHandler(scanner)
        devices = []
        for port in ports:
            assert manager.openPort(port)
            devices.append(manager.device(port.deviceId()))
            devices[-1].startMeasurement(sdk.KvPayloadMode_CustomMode4)
        made.append((manager, devices))
    return made


# Where the handlers "self" and "other" are registered, what "self" does in its first call (h maps
# names to the handlers), then which handlers must still be called and which not any more.
REGISTRATION_CASES = {
    "removes itself": ("manager 0", lambda h, m, d: m[0].removeKvZelCallbackHandler(h("self")), ("other",), ("self",)),
    "clears its manager": ("manager 0", lambda h, m, d: m[0].clearKvZelCallbackHandlers(), (), ("self", "other")),
    "is replaced from its own call": ("manager 0", lambda h, m, d: m[0].addKvZelCallbackHandler(h("other"), False),
                                      ("other",), ("self",)),
    "removes the other handler": ("manager 0", lambda h, m, d: m[0].removeKvZelCallbackHandler(h("other")),
                                  ("self",), ("other",)),
    "removed from one manager, still on another": (
        "both managers", lambda h, m, d: m[0].removeKvZelCallbackHandler(h("self")), ("self",), ()),
    "one manager cleared, another's device keeps it": (
        "manager 0, a device of manager 1", lambda h, m, d: m[0].clearKvZelCallbackHandlers(), ("self",), ()),
    "removed from a device, still on its manager": (
        "manager 0 and its device", lambda h, m, d: d[0][0].removeKvZelCallbackHandler(h("self")), ("self",), ()),
}


def samples_logged(logs):
    """The samples each sensor has produced so far, from the simulator's log files: a sensor logs a
    sample just before it delivers it, so once it logged n more, n - 1 more deliveries are over."""
    counts = collections.Counter()
    for log in logs:  # (the managers' sensors may share addresses)
        lines = log.read_text().split("\n") if log.exists() else []
        for line in lines[1:-1]:  # a header first; the last piece may be a line being written
            counts[log, line.split(",", 1)[0]] += 1
    return counts


def further_samples_logged(logs, count):
    """Waits until every sensor logged count more samples than now."""
    start = samples_logged(logs)

    def enough():
        now = samples_logged(logs)
        return all(now[sensor] >= n + count for sensor, n in start.items())
    return wait_for(enough, 30.0)


@pytest.mark.parametrize("case", REGISTRATION_CASES)
def test_handlers_changing_registrations_from_their_calls(sdk, monkeypatch, case, tmp_path):
    """Handlers held by nothing but their registrations: a change made from a handler's own call
    ends what it names and nothing else; no handler is freed while it runs or while another
    registration still calls it."""
    where, act, called, silent = REGISTRATION_CASES[case]
    logs = [tmp_path / f"samples{i}.csv" for i in range(2)]
    made = streaming_managers(sdk, monkeypatch, 2, logs=logs)
    managers, devices = [m for m, _ in made], [d for _, d in made]
    acting, acted, after = threading.Lock(), threading.Event(), {}
    alive = {}

    class Handler(sdk.KvZelCallback):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def onLiveDataAvailable(self, device, packet):
            if acted.is_set():
                after[self.name] = after.get(self.name, 0) + 1
            elif self.name == "self" and acting.acquire(blocking=False):
                act(lambda name: alive[name](), managers, devices)
                acted.set()

    handlers = {"self": Handler("self"), "other": Handler("other")}
    registrations = {
        "manager 0": [(managers[0], "self"), (managers[0], "other")],
        "both managers": [(managers[0], "self"), (managers[1], "self")],
        "manager 0, a device of manager 1": [(managers[0], "self"), (devices[1][0], "self")],
        "manager 0 and its device": [(managers[0], "self"), (devices[0][0], "self")],
    }[where]
    for owner, name in registrations:
        owner.addKvZelCallbackHandler(handlers[name])
    alive.update((name, weakref.ref(h)) for name, h in handlers.items())
    del handlers
    gc.collect()
    try:
        assert wait_for(acted.is_set, 10.0)
        # Deliveries that had begun their calls before the change still reach their handlers: once
        # every sensor delivered another sample, they are over.
        assert further_samples_logged(logs, 2)
        after.clear()
        assert further_samples_logged(logs, 4)
        for name in called:
            assert wait_for(lambda: after.get(name, 0) > 3, 10.0), name
        for name in silent:
            assert after.get(name, 0) == 0, name
    finally:
        for manager in managers:
            manager.close()


def test_handlers_on_two_sensor_threads_removing_each_other_both_return(sdk, monkeypatch):
    ((manager, devices),) = streaming_managers(sdk, monkeypatch, 1)
    both_inside = threading.Barrier(2)
    removed = []

    class Handler(sdk.KvZelCallback):
        def onLiveDataAvailable(self, device, packet):
            if self.other is None:
                return
            other, self.other = self.other, None
            both_inside.wait(timeout=10)
            manager.removeKvZelCallbackHandler(other)
            removed.append(other)

    first, second = Handler(), Handler()
    first.other, second.other = second, first
    devices[0].addKvZelCallbackHandler(first)
    devices[1].addKvZelCallbackHandler(second)
    try:
        assert wait_for(lambda: len(removed) == 2, 10.0), "the removals wait for each other"
    finally:
        first.other = second.other = None
        manager.close()


# The SDK stand-in's test interface: a hook on the delivering thread once a call through a
# registration has begun, just before the handler's table is called.
DELIVERY_HOOK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)


def set_delivery_hook(hook):
    """Sets the hook, or takes it away (None)."""
    library = ctypes.CDLL("libombrixzel_pc_sdk64.so")  # the one the module loaded
    library.KvZelSim_setDeliveryHook.argtypes = [DELIVERY_HOOK, ctypes.c_void_p]
    library.KvZelSim_setDeliveryHook(hook or DELIVERY_HOOK(), None)


# Ways another thread ends a handler's registration while a delivery is about to call it.
ENDINGS = {
    "removed from the manager": ("manager", lambda sdk, m, d, h: m.removeKvZelCallbackHandler(h)),
    "manager cleared": ("manager", lambda sdk, m, d, h: m.clearKvZelCallbackHandlers()),
    "replaced": ("manager", lambda sdk, m, d, h: m.addKvZelCallbackHandler(sdk.KvZelCallback(), False)),
    "removed from its device": ("device", lambda sdk, m, d, h: d.removeKvZelCallbackHandler(h)),
    "its device cleared along the manager's chain": ("device", lambda sdk, m, d, h: m.clearKvZelCallbackHandlers()),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_handler_removed_while_a_delivery_is_about_to_call_it_lives_until_that_call_returns(
        sdk, monkeypatch, ending):
    """A delivery has begun its call through the registration of a handler that nothing else holds;
    before it calls the handler, another thread ends the registration and collects. The handler
    stays alive for that call, is called intact, and goes once the call has returned."""
    where, end = ENDINGS[ending]
    ((manager, devices),) = streaming_managers(sdk, monkeypatch, 1, sensors=1)
    inside, go, calls = threading.Event(), threading.Event(), []

    @DELIVERY_HOOK
    def hold_the_first_live_delivery(table, what, context):
        if what == b"onLiveDataAvailable" and not inside.is_set():
            inside.set()
            go.wait(30)

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.state = "intact"

        def onLiveDataAvailable(self, device, packet):
            calls.append(self.state)

    handler = Handler()
    # Set before the add, so that the first delivery to the handler is the one held.
    set_delivery_hook(hold_the_first_live_delivery)
    try:
        (manager if where == "manager" else devices[0]).addKvZelCallbackHandler(handler)
        alive = weakref.ref(handler)
        del handler
        assert inside.wait(30)
        end(sdk, manager, devices[0], alive())
        gc.collect()
        assert alive() is not None, "freed while a delivery was about to call it"
        go.set()
        assert wait_for(lambda: alive() is None, 30.0), "kept after its last call"
        assert calls == ["intact"]
    finally:
        go.set()
        set_delivery_hook(None)
        manager.close()


@pytest.mark.parametrize("first", ["handler", "manager"])
def test_a_delivery_in_flight_when_the_collector_frees_its_cycle_finds_its_handler_intact(
        sdk, monkeypatch, capfd, first):
    """A delivery has begun its call of a handler that holds its manager and that nothing else
    holds; a full collection runs before the call reaches the handler. The call finds the handler
    whole (its attributes, its native part), and the cycle goes once the call has returned."""
    threads = _threads()
    inside, go, calls = threading.Event(), threading.Event(), []

    @DELIVERY_HOOK
    def hold_the_first_live_delivery(table, what, context):
        if what == b"onLiveDataAvailable" and not inside.is_set():
            inside.set()
            go.wait(30)

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.state = "intact"

        def onLiveDataAvailable(self, device, packet):
            calls.append(self.state)

    handler = Handler() if first == "handler" else None
    ((manager, devices),) = streaming_managers(sdk, monkeypatch, 1, sensors=1)
    handler = handler or Handler()
    handler.manager = manager
    set_delivery_hook(hold_the_first_live_delivery)
    try:
        manager.addKvZelCallbackHandler(handler)
        del manager, devices, handler
        assert inside.wait(30)
        gc.collect(2)
        assert calls == []
        go.set()
        assert wait_for(lambda: _threads() <= threads, 30.0)
        assert calls == ["intact"]
    finally:
        go.set()
        set_delivery_hook(None)
    assert capfd.readouterr().err == ""


# A script whose sensors are connected (and streaming, or still being scanned for) when it forks a
# child. The child exits normally (its exit hooks run) after doing what the case says; the parent
# reports how the child ended.
FORK_SCRIPT = textwrap.dedent("""
    import os, sys, time
    import ombrixzel_pc_sdk as sdk
    state, child = sys.argv[1], sys.argv[2]

    class Handler(sdk.KvZelCallback):
        def __init__(self):
            super().__init__()
            self.ports, self.packets = [], 0
        def onAdvertisementFound(self, port_info):
            self.ports.append(sdk.KvPortInfo(port_info))
        def onLiveDataAvailable(self, device, packet):
            self.packets += 1

    manager, handler = sdk.KvZelConnectionManager(), Handler()
    manager.addKvZelCallbackHandler(handler)
    manager.enableDeviceDetection()
    while len(handler.ports) < 6:
        time.sleep(0.005)
    if state != "scanning":
        manager.disableDeviceDetection()
        for port in handler.ports:
            assert manager.openPort(port)
            if state == "streaming":
                manager.device(port.deviceId()).startMeasurement(sdk.KvPayloadMode_CustomMode4)
        while state == "streaming" and handler.packets < 30:
            time.sleep(0.005)
    device = manager.device(handler.ports[0].deviceId()) if state != "scanning" else None
    pid = os.fork()
    if pid == 0:
        uses = {"closes the manager": manager.close, "registers a handler": lambda: manager.addKvZelCallbackHandler(Handler()),
                "uses a device": lambda: device.bluetoothAddress() if device else manager.isDeviceDetectionEnabled()}
        if child in uses:
            try:
                uses[child]()
                print("no error")
            except RuntimeError as error:
                print("RuntimeError:", error)
        sys.stdout.flush()
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status))
""")

FORK_CASES = [(state, child) for state in ("connected", "streaming", "scanning")
              for child in ("exits", "closes the manager", "registers a handler", "uses a device")]


@pytest.mark.parametrize("state,child", FORK_CASES, ids=[f"{s}, child {c}" for s, c in FORK_CASES])
def test_a_forked_child_forgets_the_sensors_it_inherited(state, child, tmp_path):
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    done = run_script([str(script), state, child], "", tmp_path)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[-1] == "child 0", (done.stdout, done.stderr)
    if child != "exits":
        assert lines[0].startswith("RuntimeError: KvZelConnectionManager was made before this process forked"), \
            done.stdout
    assert done.stderr == ""
