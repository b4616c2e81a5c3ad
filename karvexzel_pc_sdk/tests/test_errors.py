"""Thrown errors become Python exceptions; the lock is released during library calls."""
import sys
import threading
import time

import numpy as np
import pytest


@pytest.mark.parametrize(
    "kind,indexing,exc,message",
    [
        ("PROBE_OUT_OF_RANGE", True, IndexError, "index out of range"),
        ("PROBE_INVALID_ARGUMENT", True, ValueError, "expected a slice"),
        ("PROBE_OUT_OF_RANGE", False, RuntimeError, "index out of range"),
        ("PROBE_INVALID_ARGUMENT", False, RuntimeError, "expected a slice"),
        ("PROBE_BAD_ALLOC", False, RuntimeError, "bad allocation"),
        ("PROBE_BAD_ALLOC", True, RuntimeError, "bad allocation"),
        ("PROBE_KV_EXCEPTION", False, RuntimeError, "device timed out"),
        ("PROBE_EMPTY_KV_EXCEPTION", False, RuntimeError, ""),
        ("PROBE_LENGTH_ERROR", True, RuntimeError, "vector::reserve"),
    ],
)
def test_thrown_errors_reach_python(probe, kind, indexing, exc, message):
    call = probe.probeThrowIndexing if indexing else probe.probeThrow
    with pytest.raises(exc) as info:
        call(getattr(probe, kind))
    assert type(info.value) is exc
    assert str(info.value) == message
    probe.probeThrow(probe.PROBE_NONE)  # the module still works afterwards


def test_out_of_storage_in_the_type_library_is_bad_allocation(sdk, probe):
    probe.probeFailAllocations(1)
    try:
        with pytest.raises(RuntimeError) as info:
            sdk.KvString("some text")
    finally:
        probe.probeFailAllocations(0)
    assert str(info.value) == "bad allocation"
    probe.probeFailAllocations(1)
    try:
        with pytest.raises(RuntimeError, match="^bad allocation$"):
            sdk.kvVector(4)
    finally:
        probe.probeFailAllocations(0)


def test_python_error_inside_a_call_is_restored(probe):
    def handler():
        raise ValueError("handler failed")

    with pytest.raises(ValueError, match="handler failed") as info:
        probe.probeCallPython(handler)
    assert any(frame.name == "handler" for frame in info.traceback)
    calls = []
    probe.probeCallPython(lambda: calls.append(1))
    assert calls == [1]


def test_lock_is_released_during_library_calls(sdk, probe):
    assert probe.probeLockHeld() is False
    assert sdk.isKvVector(np.zeros(1), 0x010)  # inspecting objects keeps it


def test_second_thread_runs_while_a_call_blocks(sdk):
    ticks, ticked, stop = [], threading.Event(), threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            ticked.set()
            time.sleep(0.005)  # its pace: between ticks it waits for the lock again

    old = sys.getswitchinterval()
    # Longer than the test's deadline: the counter gets the lock only where the main thread gives it up.
    sys.setswitchinterval(600.0)
    worker = threading.Thread(target=count, daemon=True)
    try:
        worker.start()
        assert ticked.wait(60)
        # A tick inside a call shows the lock released there. On a busy machine the counter may wake
        # too late for one call, so calls repeat until one holds a tick (the deadline only catches a
        # hang); with the lock held the counter could never tick inside any.
        deadline, inside = time.monotonic() + 60, False
        while not inside and time.monotonic() < deadline:
            start = time.monotonic()
            sdk.KvTime_msleep(50)
            end = time.monotonic()
            inside = any(start < t < end for t in ticks)
    finally:
        sys.setswitchinterval(old)
        stop.set()
        worker.join(timeout=60)
    assert inside


def test_binary_operator_gives_not_implemented_on_any_failure(probe):
    operand = probe.ProbeOperand()
    assert operand + np.array([2.0]) == 3.0
    assert operand.__add__([1.0]) is NotImplemented  # argument does not convert
    assert operand.__add__(np.array([], dtype=np.float64)) is NotImplemented  # translated error
    assert sys.exc_info() == (None, None, None)
    with pytest.raises(TypeError, match="unsupported operand"):
        operand + [1.0]
