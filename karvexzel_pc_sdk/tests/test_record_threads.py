"""One record worked on from several Python threads at once.

Every wrapped call releases the interpreter lock around its library call, so without a lock of the
record's own two threads could reallocate one array together (a double free), copy a slice of it
while another thread frees it, lose each other's appends, or make a view of a vector between another
thread's check for views and its reallocation. Lost updates and moved views show in the release
build; the freed memory in the AddressSanitizer run.
"""
import sys
import threading
import time

import numpy as np
import pytest

THREADS = 4


def _together(*work):
    """Runs the callables on threads released at once; re-raises the first failure."""
    start = threading.Barrier(len(work))
    failures = []

    def run(job):
        start.wait()
        try:
            job()
        except BaseException as error:  # noqa: B902 - reported to the test below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(job,)) for job in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def _repeat(count, step):
    return lambda: [step(i) for i in range(count)]


def _texts(sdk, *items):
    a = sdk.KvStringArray()
    for item in items:
        a.push_back(item)
    return a


# (make the record, what one thread does to it, whether the record holds every change once all
# threads are done): each of THREADS threads changes the same record.
SAME_RECORD = {
    "push_back on one array": (lambda sdk: sdk.KvIntArray(), lambda sdk, a: _repeat(3000, a.push_back),
                               lambda a: sorted(a) == sorted(list(range(3000)) * THREADS)),
    "append to one text": (lambda sdk: sdk.KvString(), lambda sdk, s: _repeat(3000, lambda i: s.append("x")),
                           lambda s: str(s) == "x" * 3000 * THREADS),
    "+= on one text array": (lambda sdk: sdk.KvStringArray(),
                             lambda sdk, a: _repeat(1000, lambda i: a.__iadd__(_texts(sdk, "t"))),
                             lambda a: list(a) == ["t"] * 1000 * THREADS),
    "insert at the front of one array": (lambda sdk: sdk.KvInt64Array(),
                                         lambda sdk, a: _repeat(2000, lambda i: a.insert(i, 0)),
                                         lambda a: len(a) == 2000 * THREADS),
    "append to one vector": (lambda sdk: sdk.kvVector(np.zeros(1)),
                             lambda sdk, v: _repeat(1500, lambda i: v.append(np.ones(1))),
                             lambda v: v.toNdArray().tolist() == [0.0] + [1.0] * 1500 * THREADS),
    "push_back of messages": (lambda sdk: sdk.KvMessageArray(),
                              lambda sdk, a: _repeat(800, lambda i: a.push_back(sdk.KvMessage(0x42, 4))),
                              lambda a: len(a) == 800 * THREADS),
}


@pytest.mark.parametrize("make,work,done", SAME_RECORD.values(), ids=SAME_RECORD.keys())
def test_changes_of_one_record_from_several_threads_all_count(sdk, make, work, done):
    record = make(sdk)
    _together(*[work(sdk, record) for _ in range(THREADS)])
    assert done(record)


def test_reads_see_a_whole_state_while_another_thread_changes_the_record(sdk):
    # The writer only ever leaves prefixes of 0, 1, 2, ... behind; a slice, a copy or a search made
    # meanwhile sees one of them, never storage that another thread is freeing.
    a = sdk.KvIntArray()
    texts = sdk.KvStringArray()
    stop = threading.Event()

    def writer():
        for _ in range(150):
            for i in range(200):
                a.push_back(i)
                texts.push_back(str(i))
            a.clear()
            texts.clear()
        stop.set()

    def reader():
        while not stop.is_set():
            part = list(a[0:200])
            assert part == list(range(len(part)))
            copied = list(reversed(a))[::-1]
            assert copied == list(range(len(copied)))
            names = list(texts[0:50])
            assert names == [str(i) for i in range(len(names))]
            assert 10**6 not in a

    _together(writer, reader, reader)


def test_a_view_made_while_another_thread_resizes_shows_the_storage_in_use(sdk):
    # Each resize either happens before the view exists or is refused while it lives: a view and a
    # second view made later always show the same storage. A large vector makes the reallocation
    # long and frequent thread switches put the viewer's turn inside it.
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        v = sdk.kvVector(np.zeros(50_000))
        stop = threading.Event()
        resized = [0, 0]

        def resizer():
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    v.setSize(50_000 + n % 2)
                    resized[0] += 1
                except BufferError:
                    resized[1] += 1

        def viewer():
            try:
                made = 0
                # Both sides need their turns. Under a sanitizer each reallocation is slow and one
                # side can starve the other for minutes, so the run is also bounded in time.
                deadline = time.monotonic() + 8
                while (made < 1500 or resized[0] < 50) and time.monotonic() < deadline:
                    made += 1
                    view = v.toNdArrayRef()
                    again = v.toNdArrayRef()
                    assert view.ctypes.data == again.ctypes.data and view.shape == again.shape
                    view[0] = 1.0  # writes into the record's own storage
                    del view, again
            finally:
                stop.set()

        _together(resizer, viewer)
    finally:
        sys.setswitchinterval(switch)
    assert resized[0] > 0


def test_explicit_destroy_waits_for_calls_in_flight(sdk):
    # The worker spends its time inside long copies of the array (the interpreter lock released);
    # a destroy from another thread frees the array only once the copy in flight is done, and the
    # worker's later calls are refused.
    module = sdk._ombrixzel_pc_sdk_py310_64
    for _ in range(3):
        a = sdk.KvIntArray()
        a.push_back(1)
        a *= 2_000_000
        started = threading.Event()
        copies = []

        def worker():
            started.set()
            try:
                for _ in range(40):
                    copies.append(reversed(a))
            except ValueError as error:
                assert str(error).endswith("the object was destroyed")

        def destroyer():
            started.wait()
            time.sleep(0.002)
            module.delete_KvIntArray(a)

        _together(worker, destroyer)
        assert not a.thisown and copies
        for copied in copies:
            assert len(copied) == 2_000_000 and copied[0] == 1 and copied[1_999_999] == 1
