"""The live stream with real WebSocket clients on loopback (a free port each time)."""
import asyncio
import logging
import math
import re
import socket
import time

import numpy as np
import pytest
import websockets

from conftest import HANG_S
from src.utils.websocket_server import WebSocketServer, format_imu_message, is_local_origin

NAN = math.nan
DEFAULT_POSITION = ["1.0000"] + ["0.0000"] * 9
T = 1700000000.123456


@pytest.fixture
def server():
    s = WebSocketServer(port=0)
    assert s.start_server()
    yield s
    s.stop_server()
    assert not s.is_running()


def run(coro, timeout=HANG_S):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def wait_for(cond, timeout=HANG_S):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        await asyncio.sleep(0.005)


def arrays():
    quat = np.array([[0.5, 0.5, -0.5, 0.5], [0.70710678, 0, 0, -0.70710678],
                     [0.1, 0.2, NAN, 0.4]])
    acc = np.array([[1.23456, -9.81, 0.0], [NAN, 1, 2], [3.0, 2.0, 1.0]])
    gyr = np.array([[0.00004, -0.00006, 3.14159], [1, 2, 3], [4, 5, 6]])
    return quat, acc, gyr


def test_message_fields_defaults_and_precision():
    quat, acc, gyr = arrays()
    # Left Thigh -> sensor 0, Left Calf None, Left Foot -> 1, Right Thigh -> 2,
    # Right Calf -> out of range; the map is one entry short.
    fields = format_imu_message(T, [0, -1, 1, 2, 7], quat, acc, gyr).split(",")
    assert len(fields) == 61
    assert fields[0] == "1700000000123"
    assert all(re.fullmatch(r"-?\d+\.\d{4}", f) for f in fields[1:])
    pos = [fields[1 + 10 * p:11 + 10 * p] for p in range(6)]
    assert pos[0] == ["0.5000", "0.5000", "-0.5000", "0.5000", "1.2346", "-9.8100", "0.0000",
                      "0.0000", "-0.0001", "3.1416"]
    assert pos[1] == DEFAULT_POSITION
    # NaN acceleration alone: quaternion and rate still sent.
    assert pos[2] == ["0.7071", "0.0000", "0.0000", "-0.7071", "0.0000", "0.0000", "0.0000",
                      "1.0000", "2.0000", "3.0000"]
    # NaN in the quaternion alone.
    assert pos[3] == ["1.0000", "0.0000", "0.0000", "0.0000", "3.0000", "2.0000", "1.0000",
                      "4.0000", "5.0000", "6.0000"]
    assert pos[4] == DEFAULT_POSITION and pos[5] == DEFAULT_POSITION
    # Missing arrays and an empty map: every position at its default.
    for args in (([0] * 6, None, None, None), ([], quat, acc, gyr), (None, quat, acc, gyr)):
        assert format_imu_message(T, *args).split(",")[1:] == DEFAULT_POSITION * 6


def test_clients_receive_lines_and_come_and_go(server):
    quat, acc, gyr = arrays()
    sent = format_imu_message(T, [0, 1, 2, -1, -1, -1], quat, acc, gyr)

    async def scenario():
        url = server.url
        assert not server.send_imu_data(T, [0] * 6, quat, acc, gyr)  # nobody listens yet
        a = await websockets.connect(url)
        b = await websockets.connect(url)
        await wait_for(lambda: server.get_client_count() == 2)
        assert server.send_imu_data(T, [0, 1, 2, -1, -1, -1], quat, acc, gyr, mag=acc)
        assert await asyncio.wait_for(a.recv(), HANG_S) == sent
        assert await asyncio.wait_for(b.recv(), HANG_S) == sent
        await a.close()
        await wait_for(lambda: server.get_client_count() == 1)
        # The one left still gets every line, in order.
        for k in range(5):
            assert server.send_imu_data(T + k, [0] * 6, quat, acc, gyr)
        got = [await asyncio.wait_for(b.recv(), HANG_S) for _ in range(5)]
        assert [int(g.split(",")[0]) for g in got] == [int((T + k) * 1000) for k in range(5)]
        await b.close()
        await wait_for(lambda: server.get_client_count() == 0)
        assert not server.send_imu_data(T, [0] * 6, quat, acc, gyr)

    run(scenario())


def test_nothing_is_sent_once_the_server_is_off(server):
    async def scenario():
        ws = await websockets.connect(server.url)
        await wait_for(lambda: server.get_client_count() == 1)
        # Off the client's loop, so the client can answer the closing handshake.
        await asyncio.get_running_loop().run_in_executor(None, server.stop_server)
        assert not server.is_running()
        assert not server.send_imu_data(T, [0] * 6, *arrays())
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), HANG_S)

    run(scenario())


@pytest.mark.parametrize("origin, accepted", [
    (None, True), ("http://localhost:3000", True), ("https://127.0.0.1", True),
    ("http://[::1]:8080", True), ("https://example.com", False),
    ("http://localhost.example.com", False), ("null", False), ("file://", False),
    ("http://localhost:notaport", False)])
def test_origins_from_other_sites_are_refused(server, caplog, origin, accepted):
    assert is_local_origin(origin) == accepted

    async def scenario():
        headers = {"Origin": origin} if origin else {}
        # The client library adds no Origin of its own; this sends exactly what is given.
        if accepted:
            ws = await websockets.connect(server.url, extra_headers=headers)
            await ws.close()
        else:
            with pytest.raises(websockets.InvalidStatusCode) as info:
                await websockets.connect(server.url, extra_headers=headers)
            assert info.value.status_code == 403

    with caplog.at_level(logging.INFO, logger="src.utils.websocket_server"):
        run(scenario())
    refused = [r for r in caplog.records if "refused" in r.getMessage()]
    assert bool(refused) != accepted


def test_port_in_use_is_a_failed_start_with_the_reason_logged(caplog):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        s = WebSocketServer(port=port)
        with caplog.at_level(logging.INFO, logger="src.utils.websocket_server"):
            assert not s.start_server()
        assert not s.is_running()
        assert any("could not listen" in r.getMessage() and r.levelno == logging.ERROR
                   for r in caplog.records)


def test_binds_loopback_only_and_restarts(server):
    sock = server.server.sockets
    assert [s.getsockname()[0] for s in sock] == ["127.0.0.1"]
    assert not server.start_server()  # already running
    server.stop_server()
    assert server.start_server()
    assert server.is_running()
