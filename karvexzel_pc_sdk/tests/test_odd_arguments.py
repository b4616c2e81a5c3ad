"""Every method and member of every record class, called with odd arguments in a fixed random order.

A careless caller must get a Python exception or a result, never a crash: the module's tests also
run under AddressSanitizer and UndefinedBehaviorSanitizer, which turn a read past a buffer, a null
reference or an invalid enumeration load into a failure of this test. The exception must be one that
a binding raises for a refused argument or a failed call; any other (SystemError above all, the sign
of an error returned without its exception or an exception left set) fails the test.
"""
import gc
import inspect
import random

import numpy as np
import pytest

# The connection manager and the callback class talk to the simulated sensors; their own tests
# cover them.
SKIPPED_CLASSES = {"KvZelConnectionManager", "KvZelCallback"}
# Methods that give up the record or the proxy's ownership; destruction has its own tests.
SKIPPED_METHODS = {"this", "thisown", "acquire", "disown", "own", "destroy"}
OPERATORS = {"__getitem__", "__setitem__", "__delitem__", "__contains__", "__len__", "__iter__", "__mul__",
             "__imul__", "__add__", "__iadd__", "__assign__"}
# Sizes stay small: a huge one is a legitimate request that only fails to allocate.
ODD = [None, 0, 1, -1, 3, 1000, -2**31, 2**64, 1.5, float("nan"), "", "abc", "\udcff", b"x", [], [1, 2],
       np.zeros(0), np.zeros(3), np.zeros((2, 2)), np.arange(4.0), np.zeros((3, 3, 3)), np.zeros(3, dtype=np.int32),
       (1, 2, 3)]


# What a binding raises for an argument it refuses, an index out of range, storage in use or a
# failed library call; AttributeError for a member that cannot be set. Nothing else.
REFUSALS = (TypeError, ValueError, OverflowError, IndexError, BufferError, RuntimeError, AttributeError)


def _refused_or_answered(call, what):
    """Runs call; a refusal of the kinds above is an answer too, anything else fails the test."""
    try:
        return call()
    except REFUSALS:
        return None
    except Exception as error:
        pytest.fail(f"{what} raised {type(error).__name__}: {error}")


def _records(sdk):
    made = []
    for name, cls in sorted(vars(sdk).items()):
        if not inspect.isclass(cls) or not hasattr(cls, "thisown") or name in SKIPPED_CLASSES:
            continue
        for args in [(), (3,), (2, 2), (np.arange(3.0),), ("ab",)]:
            try:
                made.append(cls(*args))
            except Exception:
                pass
    return made


def _attributes(record):
    return [a for a in dir(record)
            if a not in SKIPPED_METHODS and (not a.startswith("__") or a in OPERATORS)]


def test_odd_arguments_raise_or_answer(sdk):
    rng = random.Random(1)
    records = _records(sdk)
    assert len(records) > 50
    calls = 0
    for record in list(records):
        for attribute in _attributes(record):
            try:
                value = getattr(record, attribute)
            except Exception:
                continue
            if not callable(value):
                for odd in rng.sample(ODD + records[:20], 4):
                    _refused_or_answered(lambda: setattr(record, attribute, odd),
                                         f"{type(record).__name__}.{attribute} = {odd!r}")
                continue
            for count in (0, 1, 1, 2, 2, 3):
                args = [rng.choice(ODD + records[:40]) for _ in range(count)]
                calls += 1
                what = f"{type(record).__name__}.{attribute}{tuple(args)!r}"
                answer = _refused_or_answered(lambda: value(*args), what)
                _refused_or_answered(lambda: str(answer), f"str() of the answer of {what}")
        gc.collect()
    # Whatever state the calls left, every record still reads as text.
    for record in records:
        _refused_or_answered(lambda: str(record), f"str() of {type(record).__name__}")
        if hasattr(record, "c_str"):
            _refused_or_answered(record.c_str, f"{type(record).__name__}.c_str()")
    assert calls > 2000
