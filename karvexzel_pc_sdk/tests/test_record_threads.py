"""One record worked on from several Python threads at once, and from calls nested in calls.

Every wrapped call releases the interpreter lock around its library call, so without a rule two
threads could reallocate one array together (a double free), copy a slice of it while another
thread frees it, lose each other's appends, or make a view of a vector between another thread's
check for views and its reallocation. The rule is the one of a bytearray with exports: a call that
would change a record another call uses (or use one another call changes) is refused at once with
BufferError and changes nothing; a script that shares a record between threads tries again. Lost
updates and moved views show in the release build; the freed memory in the AddressSanitizer run.
"""
import collections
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


def _retrying(step, *args):
    """step(*args), tried again while another thread's call uses the record (it gives way meanwhile)."""
    while True:
        try:
            return step(*args)
        except BufferError:
            time.sleep(0)


def _repeat(count, step):
    return lambda: [_retrying(step, i) for i in range(count)]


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
                _retrying(a.push_back, i)
                _retrying(texts.push_back, str(i))
            _retrying(a.clear)
            _retrying(texts.clear)
        stop.set()

    def reader():
        while not stop.is_set():
            part = list(_retrying(a.__getitem__, slice(0, 200)))
            assert part == list(range(len(part)))
            copied = list(_retrying(reversed, a))[::-1]
            assert copied == list(range(len(copied)))
            names = list(_retrying(texts.__getitem__, slice(0, 50)))
            assert names == [str(i) for i in range(len(names))]
            assert not _retrying(a.__contains__, 10**6)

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
        resized, views = [0, 0], [0]

        def resizer():
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    v.setSize(50_000 + n % 2)
                    resized[0] += 1
                except BufferError:
                    resized[1] += 1
                # The viewer's turn: a resizer that went straight back into its call would almost
                # always be inside one, and the viewer's calls would all be refused.
                time.sleep(0)

        def viewer():
            try:
                deadline = time.monotonic() + 60  # only a hang
                while (views[0] < 1500 or resized[0] < 50) and time.monotonic() < deadline:
                    views[0] += 1
                    view = _retrying(v.toNdArrayRef)
                    again = _retrying(v.toNdArrayRef)
                    assert view.ctypes.data == again.ctypes.data and view.shape == again.shape
                    view[0] = 1.0  # writes into the record's own storage
                    del view, again
            finally:
                stop.set()

        _together(resizer, viewer)
    finally:
        sys.setswitchinterval(switch)
    assert views[0] >= 1500 and resized[0] >= 50, (views, resized)


def test_explicit_destroy_is_refused_while_a_call_is_in_flight(sdk):
    # The worker spends its time inside long copies of the array (the interpreter lock released);
    # a destroy from another thread is refused while a copy is in flight and frees the array once
    # none is, and the worker's later calls are refused.
    module = sdk._ombrixzel_pc_sdk_py310_64
    for _ in range(3):
        a = sdk.KvIntArray()
        a.push_back(1)
        a *= 2_000_000
        copied = threading.Event()
        copies = []

        def worker():
            try:
                for _ in range(40):
                    copies.append(reversed(a))
                    copied.set()
            except ValueError as error:
                assert str(error).endswith("the object was destroyed")
            finally:
                copied.set()

        def destroyer():
            copied.wait()  # the next copy is under way
            _retrying(module.delete_KvIntArray, a)

        _together(worker, destroyer)
        assert not a.thisown and copies
        for copied in copies:
            assert len(copied) == 2_000_000 and copied[0] == 1 and copied[1_999_999] == 1


# Levers for calls that run Python code while they use a record: a slice's bound runs its
# __index__ while the slice reads the array; an operand of += without a dictionary is asked for
# its "this" while the += changes the array.
class _Bound:
    def __init__(self, run):
        self.run = run

    def __index__(self):
        self.run()
        return 0


class _Operand:
    __slots__ = ("run",)

    def __getattr__(self, name):
        object.__getattribute__(self, "run")()
        raise AttributeError(name)


def _reading(a, run):
    """Runs run() inside a call that reads a (a slice of it)."""
    a[_Bound(run):]


def _changing(a, run):
    """Runs run() inside a call that changes a (a += that ends refused: the operand is no array)."""
    operand = _Operand()
    operand.run = run
    try:
        a += operand
    except TypeError:
        pass


# (the outer call, what the nested call does to the record, whether it is refused)
NESTED = {
    "write inside a read": (_reading, lambda a: a.push_back(1), True),
    "clear inside a read": (_reading, lambda a: a.clear(), True),
    "read inside a read": (_reading, lambda a: len(a), False),
    "read inside a write": (_changing, lambda a: len(a), True),
    "copy inside a write": (_changing, lambda a: reversed(a), True),
}


@pytest.mark.parametrize("outer,nested,refused", NESTED.values(), ids=NESTED.keys())
def test_a_call_nested_in_another_never_writes_what_the_outer_call_reads(sdk, outer, nested, refused):
    a = sdk.KvIntArray()
    for i in range(5):
        a.push_back(i)
    seen = []

    def run():
        try:
            nested(a)
            seen.append("done")
        except BufferError:
            seen.append("refused")

    outer(a, run)
    assert seen == ["refused" if refused else "done"]
    assert list(a) == [0, 1, 2, 3, 4]


def test_a_bound_that_grows_the_array_while_another_thread_copies_it(sdk):
    # The growth is refused while the slice reads the array, so the copy on the other thread never
    # reads storage that the growth frees.
    a = sdk.KvIntArray()
    a.push_back(1)
    a *= 20_000
    stop = threading.Event()
    refused = []

    def grow():
        try:
            for _ in range(50):
                a.push_back(2)
        except BufferError:
            refused.append(1)

    def slicer():
        try:
            for _ in range(300):
                part = a[_Bound(grow):3]
                assert list(part) == [1, 1, 1]
        finally:
            stop.set()

    def copier():
        while not stop.is_set():
            copied = _retrying(reversed, a)
            assert copied[len(copied) - 1] == 1

    _together(slicer, copier)
    assert len(refused) == 300 and len(a) == 20_000


# (what the other thread's call does while it waits, what the nested call does, the record)
ACROSS_THREADS = {
    "a write meets another thread's read": (_reading, lambda sdk, a: a.push_back(1), "array"),
    "a read meets another thread's write": (_changing, lambda sdk, a: len(a), "array"),
    "a copy made while an argument converts meets another thread's write":
        (_changing, lambda sdk, t: _texts(sdk, "x").setItem(0, t), "text"),
}


@pytest.mark.parametrize("outer,nested,kind", ACROSS_THREADS.values(), ids=ACROSS_THREADS.keys())
def test_a_nested_call_meeting_another_threads_call_is_refused_at_once(sdk, outer, nested, kind):
    # The other thread stays inside its call until this one is done: a call that waited for it
    # would wait for ever (or, with a time limit, fail with another error); a refusal is a
    # BufferError that the nested call's own Python code receives.
    record = sdk.KvIntArray() if kind == "array" else sdk.KvString("abc")
    inside, release = threading.Event(), threading.Event()

    def holder():
        outer(record, lambda: (inside.set(), release.wait(60)))

    other = threading.Thread(target=holder)
    other.start()
    try:
        assert inside.wait(60)
        outcome = []

        def run():
            try:
                nested(sdk, record)
                outcome.append("done")
            except BufferError:
                outcome.append("refused")
            except Exception as error:  # noqa: B902 - any other outcome fails the test below
                outcome.append(repr(error))

        _reading(sdk.KvIntArray(), run)
        assert outcome == ["refused"]
    finally:
        release.set()
        other.join(60)


def _operands(sdk):
    n = 200_000
    v, w = sdk.kvVector(np.ones(n)), sdk.kvVector(np.ones(n))
    m, m2 = sdk.kvMatrix(np.ones((n // 100, 100))), sdk.kvMatrix(np.ones((n // 100, 100)))
    a, b = sdk.KvIntArray(), sdk.KvIntArray()
    a.push_back(1)
    a *= 50_000
    b.push_back(1)
    return dict(v=v, w=w, m=m, m2=m2, a=a, b=b, n=n)


# (the record another thread keeps changing, the change (values stay), the operator, whether its
# answer is right): the operator is refused with BufferError or answers rightly, never wrongly.
OPERATORS = {
    "vector ==": ("v", lambda r: r["v"].__imul__(1.0), lambda r: r["v"] == r["w"], lambda x: x is True),
    "vector == with the changed record on the right": (
        "v", lambda r: r["v"].__imul__(1.0), lambda r: r["w"] == r["v"], lambda x: x is True),
    "vector !=": ("v", lambda r: r["v"].__imul__(1.0), lambda r: r["v"] != r["w"], lambda x: x is False),
    "vector +": ("v", lambda r: r["v"].__imul__(1.0), lambda r: r["v"] + r["w"], lambda x: (x == 2.0).all()),
    "vector -": ("v", lambda r: r["v"].__imul__(1.0), lambda r: r["v"] - r["w"], lambda x: (x == 0.0).all()),
    "vector *": ("v", lambda r: r["v"].__imul__(1.0), lambda r: r["v"] * 2.0, lambda x: (x == 2.0).all()),
    "matrix ==": ("m", lambda r: r["m"].__assign__(r["m2"]), lambda r: r["m"] == r["m2"], lambda x: x is True),
    "matrix *": ("m", lambda r: r["m"].__assign__(r["m2"]), lambda r: r["m"] * 2.0, lambda x: (x == 2.0).all()),
    "array +": ("a", lambda r: r["a"].__setitem__(0, 1), lambda r: r["a"] + r["b"], lambda x: len(x) == 50_001),
    "array *": ("a", lambda r: r["a"].__setitem__(0, 1), lambda r: r["a"] * 2, lambda x: len(x) == 100_000),
}


@pytest.mark.parametrize("changed,change,operator,right", OPERATORS.values(), ids=OPERATORS.keys())
def test_a_binary_operator_on_a_record_another_thread_changes_is_refused_or_right(
        sdk, changed, change, operator, right):
    records = _operands(sdk)
    stop, outcomes = threading.Event(), collections.Counter()

    def writer():
        while not stop.is_set():
            try:
                change(records)
            except BufferError:
                pass

    other = threading.Thread(target=writer)
    other.start()
    try:
        deadline = time.monotonic() + 60  # a hang deadline: a refusal comes within a few tries
        while outcomes["refused"] < 3 and outcomes.keys() <= {"right", "refused"} and time.monotonic() < deadline:
            try:
                outcomes["right" if right(operator(records)) else "wrong"] += 1
            except BufferError:
                outcomes["refused"] += 1
            except Exception as error:  # noqa: B902 - any other outcome fails the test below
                outcomes[repr(error)[:80]] += 1
    finally:
        stop.set()
        other.join(60)
    assert set(outcomes) <= {"right", "refused"} and outcomes["refused"] == 3, outcomes
