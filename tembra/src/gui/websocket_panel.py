"""Settings-tab controls of the WebSocket live stream and the window's sending side."""
from src.utils.logger import get_logger
from src.utils.websocket_server import LOOPBACK_HOST, WebSocketServer

logger = get_logger("src.imutembra")

CLIENT_REFRESH_MS = 2000


class WebSocketPanelMixin:
    websocket_host = LOOPBACK_HOST
    _client_refresh = None

    @property
    def websocket_url(self):
        return f"ws://{self.websocket_host}:{self.websocket_port}"

    def toggle_websocket(self):
        if self.websocket_var.get():
            self.start_websocket()
        else:
            self.stop_websocket()

    def _show_websocket_status(self, text, colour):
        self.websocket_status_label.configure(text=text, fg=colour)

    def start_websocket(self):
        try:
            server = WebSocketServer(self.websocket_host, self.websocket_port)
            started = server.start_server()
        except Exception as e:
            self.websocket_var.set(False)
            self._show_websocket_status("Error", "red")
            logger.error("Error starting WebSocket server: %s", e)
            return False
        if not started:
            self.websocket_var.set(False)
            self._show_websocket_status("Failed to start", "red")
            logger.error("Failed to start WebSocket server")
            return False
        self.websocket_server = server
        self.websocket_enabled = True
        self._show_websocket_status("Running", "green")
        self._refresh_client_count()
        logger.info("WebSocket server started on port %d", server.port)
        return True

    def stop_websocket(self):
        """Unticked box and the close sequence: stops a running server."""
        server, self.websocket_server = self.websocket_server, None
        self.websocket_enabled = False
        if self._client_refresh is not None:
            try:
                self.after_cancel(self._client_refresh)
            except Exception:
                pass
            self._client_refresh = None
        if server is None:
            return
        try:
            server.stop_server()
        except Exception as e:
            logger.error("Error stopping WebSocket server: %s", e)
        if not self._closed:
            self.websocket_var.set(False)
            self._show_websocket_status("Stopped", "red")
            self.websocket_clients_label.configure(text="0")
        logger.info("WebSocket server stopped")

    def _refresh_client_count(self):
        self._client_refresh = None
        server = self.websocket_server
        if server is None or self._closed:
            return
        if not server.is_running():  # its loop ended on its own; say so rather than "Running"
            logger.warning("The WebSocket server is no longer running.")
            self.stop_websocket()
            return
        self.websocket_clients_label.configure(text=str(server.get_client_count()))
        self._client_refresh = self.after(CLIENT_REFRESH_MS, self._refresh_client_count)

    def send_websocket_data(self, timestamp, quat, acc, gyr, mag=None):
        """Called by the live loop with the held arrays; any thread."""
        server = self.websocket_server
        if server is None or not self.websocket_enabled or not server.is_running():
            return False
        try:
            return server.send_imu_data(timestamp, self.imu_ordered_configuration, quat, acc,
                                        gyr, mag)
        except Exception as e:
            logger.error("Error sending WebSocket data: %s", e)
            return False
