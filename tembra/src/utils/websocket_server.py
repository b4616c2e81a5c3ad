"""Live sample stream to local WebSocket clients, served from its own event-loop thread."""
import asyncio
import http
import logging
import math
import threading
from urllib.parse import urlsplit

import websockets

# A plain named logger: its lines reach the terminal through the root logger only.
logger = logging.getLogger(__name__)

LOOPBACK_HOST = "127.0.0.1"
DEFAULT_PORT = 8185
LISTEN_TIMEOUT_S = 5.0
STOP_TIMEOUT_S = 2.0
# A client that does not answer the closing handshake is dropped within the stop's wait.
CLOSE_TIMEOUT_S = 1.0
# A client that stops reading is skipped rather than buffered without bound.
MAX_CLIENT_BACKLOG_BYTES = 1 << 20
LOCAL_ORIGIN_HOSTS = {"localhost", "127.0.0.1", "::1"}

NUM_POSITIONS = 6
_DEFAULT_QUAT = (1.0, 0.0, 0.0, 0.0)
_DEFAULT_VEC = (0.0, 0.0, 0.0)


def is_local_origin(origin):
    """No Origin header (a local program) or a page served from this machine."""
    if origin is None:
        return True
    try:
        parts = urlsplit(origin)
        host = parts.hostname
        parts.port  # a malformed port raises here
    except ValueError:
        return False
    return parts.scheme in ("http", "https") and host in LOCAL_ORIGIN_HOSTS


def _group(array, index, width, default):
    if array is None or index is None or index < 0:
        return default
    try:
        if index >= len(array):
            return default
        values = [float(v) for v in array[index]]
    except (TypeError, ValueError):
        return default
    if len(values) != width or any(math.isnan(v) for v in values):
        return default
    return values


def format_imu_message(timestamp, slot_map, quat, acc, gyr):
    """"{ms},{10 values per leg position}" with four decimals; 61 fields.

    Each group (quaternion, acceleration, rate) falls back to its default on its own when the
    position has no sensor, the array or row is missing, or a value of the group is NaN.
    """
    slot_map = list(slot_map) if slot_map is not None else []
    fields = [str(int(timestamp * 1000))]
    for p in range(NUM_POSITIONS):
        idx = slot_map[p] if p < len(slot_map) else -1
        for array, width, default in ((quat, 4, _DEFAULT_QUAT), (acc, 3, _DEFAULT_VEC),
                                      (gyr, 3, _DEFAULT_VEC)):
            fields.extend("%.4f" % v for v in _group(array, idx, width, default))
    return ",".join(fields)


class WebSocketServer:
    def __init__(self, host=LOOPBACK_HOST, port=DEFAULT_PORT):
        self.host = host
        self.port = port
        self.server = None
        self.clients = set()
        self.loop = None
        self.thread = None
        self._listening = threading.Event()
        self._start_error = None

    @property
    def url(self):
        return f"ws://{self.host}:{self.port}"

    # -- lifecycle ----------------------------------------------------------
    def start_server(self):
        """Starts the loop thread and waits until the socket listens; False when it could not
        (the reason is logged), so a caller never reports a server that is not there."""
        if self.thread is not None and self.thread.is_alive():
            logger.warning("WebSocket server is already running.")
            return False
        self._listening.clear()
        self._start_error = None
        try:
            self.thread = threading.Thread(target=self._run_loop, daemon=True,
                                           name="websocket-server")
            self.thread.start()
        except Exception as e:
            logger.error("Failed to start WebSocket server thread: %s", e)
            self.thread = None
            return False
        if not self._listening.wait(LISTEN_TIMEOUT_S):
            self._start_error = TimeoutError("the server did not start listening in time")
        if self._start_error is not None:
            logger.error("WebSocket server could not listen on %s:%s: %s", self.host,
                         self.port, self._start_error)
            self.stop_server()
            return False
        return True

    def _run_loop(self):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        self.loop = loop
        try:
            loop.create_task(self._listen())
            loop.run_forever()
            if self.server is not None:
                self.server.close()
                loop.run_until_complete(self.server.wait_closed())
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for t in pending:
                t.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        except Exception as e:
            logger.error("WebSocket server loop failed: %s", e)
        finally:
            self.clients.clear()
            loop.close()
            logger.info("WebSocket server loop has been closed.")

    async def _listen(self):
        try:
            self.server = await websockets.serve(
                self._handle_client, self.host, self.port,
                process_request=self._check_origin, close_timeout=CLOSE_TIMEOUT_S)
        except Exception as e:
            self._start_error = e
            self._listening.set()
            asyncio.get_running_loop().stop()
            return
        # Port 0 asks the system for a free port; show the real one.
        self.port = self.server.sockets[0].getsockname()[1]
        logger.info("WebSocket server is listening on %s", self.url)
        self._listening.set()

    async def _check_origin(self, path, request_headers):
        origins = request_headers.get_all("Origin")
        origin = origins[0] if origins else None
        if len(origins) <= 1 and is_local_origin(origin):
            return None
        logger.warning("WebSocket connection refused: origin %s is not on this computer.",
                       origin)
        return http.HTTPStatus.FORBIDDEN, [], b"Origin not allowed\n"

    async def _handle_client(self, websocket, path=None):
        address = websocket.remote_address
        self.clients.add(websocket)
        logger.info("WebSocket client connected: %s", address)
        try:
            await websocket.wait_closed()
        finally:
            self.clients.discard(websocket)
            logger.info("WebSocket client disconnected: %s", address)

    def stop_server(self):
        loop, thread = self.loop, self.thread
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(loop.stop)
            except RuntimeError:  # closed meanwhile
                pass
        if thread is not None and thread is not threading.current_thread():
            thread.join(STOP_TIMEOUT_S)
            if thread.is_alive():
                logger.warning("WebSocket server thread did not terminate cleanly.")
        self.thread = None
        self.server = None
        self.loop = None
        logger.info("WebSocket server stopped.")

    def is_running(self):
        return self.thread is not None and self.thread.is_alive()

    def get_client_count(self):
        return len(self.clients)

    # -- sending ------------------------------------------------------------
    def broadcast(self, message):
        """Thread-safe; hands the send to the loop and returns at once."""
        loop = self.loop
        if loop is None or not loop.is_running():
            return False
        try:
            loop.call_soon_threadsafe(self._send_all, message)
        except RuntimeError:  # the loop closed between the check and the call
            return False
        return True

    def _send_all(self, message):
        ready = []
        for ws in self.clients:
            transport = getattr(ws, "transport", None)
            if transport is not None and transport.get_write_buffer_size() > MAX_CLIENT_BACKLOG_BYTES:
                continue
            ready.append(ws)
        # Sends without waiting; a closed or failing client does not hold up the others.
        websockets.broadcast(ready, message)

    def send_imu_data(self, timestamp, slot_map, quat, acc, gyr, mag=None):
        """Broadcasts one line when the server runs and has clients; the magnetic field is
        never sent. True when a line was handed to the loop."""
        if not self.is_running() or not self.clients:
            return False
        try:
            return self.broadcast(format_imu_message(timestamp, slot_map, quat, acc, gyr))
        except Exception as e:
            logger.error("Error formatting or sending WebSocket IMU data: %s", e)
            return False
