"""The main window: application state, worker slots, and the close sequence."""
import concurrent.futures
import ctypes
import logging
import queue
import threading
import time
import tkinter as tk
from tkinter import ttk

from src.gui.figures import IdleSteps
from src.gui.live_drawing import LiveDrawings
from src.gui.live_view import LiveViewMixin
from src.gui.main_tab import build_main_tab
from src.gui.recording_metadata import RecordingMetadataMixin
from src.gui.sensor_panel import SensorPanelMixin
from src.gui.settings_tab import build_settings_tab
from src.gui.visualization_tab import build_visualization_tab
from src.gui.websocket_panel import WebSocketPanelMixin
from src.camera_views import CameraViews
from src.recording import Recorder
from src.utils.constants import DEFAULT_SETTINGS, MAXCAMERAS, NUM_SLOTS, OUTPUT_RATES, \
    SLOT_LIVE_PLOT, WEBSOCKET_PORT
from src.utils.logger import get_logger

logger = get_logger(__name__)

UI_POLL_MS = 10
CLOSE_JOIN_S = 3.0
SYNC_CLOSE_WAIT_S = 10.0


def _one_blas_thread():
    """Holds OpenBLAS at one thread. The program's matrices are 3x3 and 4x4, and after each
    small LAPACK call (a plot transform's inverse, in every new figure) each of OpenBLAS's
    threads spins for about 0.1 s before it sleeps: several cores' time for nothing. Does
    nothing where numpy's BLAS is another library."""
    try:
        ctypes.CDLL("libblas.so.3").openblas_set_num_threads(1)
    except (OSError, AttributeError):
        pass


class IMUTembra(SensorPanelMixin, LiveViewMixin, RecordingMetadataMixin, WebSocketPanelMixin,
                tk.Tk):
    def __init__(self, entry_logger_name="__main__"):
        super().__init__()
        _one_blas_thread()
        self.MAXCAMERAS = MAXCAMERAS
        self.EXERCISES = DEFAULT_SETTINGS["exercises_list"]
        self.imu = None
        self.imu_tags = []
        self.imu_comboboxes = []
        self.imu_lock_status = False
        self.imu_streaming = False
        self.imu_ordered_configuration = []
        self.reset_heading_flag = False
        self.recording = False
        self.use_queue = False
        self.latest_frame_cam1 = None
        self.latest_frame_cam2 = None
        self.data_queue = queue.Queue()
        self.frame_scroll_active = False
        self.save_path = ""
        self.load_path = ""
        self.websocket_server = None
        self.websocket_enabled = False
        self.websocket_port = WEBSOCKET_PORT
        self.thread = [None] * NUM_SLOTS
        self.thread_flag = [False] * NUM_SLOTS
        self.cameras = []
        self.camera_indices = []
        self.imu_status_rows = []
        self.check_battery_button = None

        # Every thread that may still run at close: slot loops (also ones already told to
        # stop) and view threads. Finished ones are dropped whenever one is added (`_track`).
        self._worker_threads = []
        self._ui_calls = queue.SimpleQueue()
        self.live_drawings = LiveDrawings(self.call_in_ui)
        self.idle_steps = IdleSteps(self)
        self._closed = False
        self._connecting_handler = None
        self._connect_lock = threading.Lock()
        self._connecting = False
        self._syncing = False
        self._sync_thread = None

        self.title("IMU Tembra")
        self.geometry("850x900")
        self.protocol("WM_DELETE_WINDOW", self.on_close)

        self.notebook = ttk.Notebook(self)
        self.notebook.pack(fill=tk.BOTH, expand=True)
        self.main_tab = ttk.Frame(self.notebook)
        self.settings_tab = ttk.Frame(self.notebook)
        self.visualization_tab = ttk.Frame(self.notebook)
        self.notebook.add(self.main_tab, text="Main")
        self.notebook.add(self.settings_tab, text="Settings")
        self.notebook.add(self.visualization_tab, text="Visualization")

        build_main_tab(self, self.main_tab)
        build_settings_tab(self, self.settings_tab, entry_logger_name)
        build_visualization_tab(self, self.visualization_tab)
        self._wire_recording_metadata()
        self._wire_live_view()
        self.websocket_url_label.configure(text=self.websocket_url)
        self.camera_views = CameraViews(self)
        self.recorder = Recorder(self)

        self._ui_after = self.after(UI_POLL_MS, self._drain_ui_calls)

    # -- handing work to the event-loop thread ----------------------------
    def _on_ui_thread(self):
        return threading.current_thread() is threading.main_thread()

    def call_in_ui(self, fn, *args, **kwargs):
        """Runs fn on the event-loop thread: at once when called there, else queued.

        Tk is not thread-safe; workers, view threads and SDK callbacks update widgets and
        figures only through here.
        """
        if self._on_ui_thread():
            return fn(*args, **kwargs)
        future = concurrent.futures.Future()
        self._ui_calls.put((future, fn, args, kwargs))
        return future

    def _drain_ui_calls(self):
        if self._closed:
            return
        while True:
            try:
                future, fn, args, kwargs = self._ui_calls.get_nowait()
            except queue.Empty:
                break
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as e:
                logger.error("UI update failed: %s", e)
                future.set_exception(e)
        self._ui_after = self.after(UI_POLL_MS, self._drain_ui_calls)

    def run_in_background(self, fn, *args):
        """Short-lived daemon thread for a button whose work may block."""
        t = threading.Thread(target=fn, args=args, daemon=True, name=fn.__name__)
        t.start()
        return t

    # -- worker slots -----------------------------------------------------
    def start_slot(self, i, target, *args):
        self.thread_flag[i] = True
        t = threading.Thread(target=target, args=args, name=f"slot-{i}")
        self.thread[i] = t
        self._track(t)
        t.start()
        return t

    def start_view_thread(self, target, *args, name="view"):
        t = threading.Thread(target=target, args=args, name=name)
        self._track(t)
        t.start()
        return t

    def _track(self, t):
        """Adds a thread to those the close waits for, dropping the ones that have ended:
        the list holds at most the threads started since the last that were still running."""
        self._worker_threads = [w for w in self._worker_threads if w.is_alive()] + [t]

    def stop_slot(self, i):
        """Clears the run flag and forgets the thread; never waits for the loop to end (the
        close waits for every thread still running). False when the slot had no thread."""
        self.thread_flag[i] = False
        if self.thread[i] is None:
            return False
        self.thread[i] = None
        return True

    def stop_threads(self):
        for i in range(NUM_SLOTS):
            if i == SLOT_LIVE_PLOT and self.imu_streaming and not self.recording:
                logger.debug("Skipping stop of IMU streaming thread[%d]", i)
                continue
            if self.stop_slot(i):
                logger.debug(" Stopped and cleared thread[%d]", i)

    def _join_workers(self, bound_s):
        for i in range(NUM_SLOTS):
            self.thread_flag[i] = False
        deadline = time.monotonic() + bound_s
        me = threading.current_thread()
        for t in self._worker_threads:
            if t is me:
                continue
            t.join(timeout=max(0.0, deadline - time.monotonic()))
            if t.is_alive():
                logger.warning("Thread %s did not stop in time.", t.name)
        self._worker_threads = [t for t in self._worker_threads if t.is_alive()]

    # -- close ------------------------------------------------------------
    def on_close(self):
        if self._closed:
            return
        # A synchronisation still running uses the connection: it ends first (bounded), and
        # the sensors are disconnected in any case.
        sync = self._sync_thread
        if sync is not None:
            sync.join(SYNC_CLOSE_WAIT_S)
        self._syncing = False
        for step in (self.recorder.shutdown, self.disconnect_sensors, self.disconnect_cameras,
                     self.stop_websocket, self.replay.close):
            try:
                step()
            except Exception as e:
                logger.error("Error while closing: %s", e)
        self._stop_connecting()
        self._join_workers(CLOSE_JOIN_S)
        self._closed = True
        try:
            self.after_cancel(self._ui_after)
        except tk.TclError:
            pass
        self.destroy()
        # The terminal is gone: its handler would only fill a queue nobody reads.
        logging.getLogger().removeHandler(self.terminal.get_handler())
        logger.info("EXIT")

    def _stop_connecting(self):
        # A connection attempt still scanning: end it and close its ports, so no SDK thread
        # calls into the interpreter while it shuts down.
        handler = self._connecting_handler
        if handler is None:
            return
        handler.waitForConnections = False
        try:
            handler.cleanup()
        except Exception as e:
            logger.error("Error while closing: %s", e)

    # -- sensors ------------------------------------------------------------
    def during_recording(self):
        """A recording runs or counts down to its start."""
        return self.recording or self.recorder.state in ("countdown", "recording")

    def press_connect(self):
        """"Connect Sensors": one scan or connection at a time.

        The button is disabled before the attempt's thread starts and stays so until the
        attempt ends without sensors or the sensors are disconnected: the key press that ends
        the scan also reaches the focused button, and a double click presses it twice.
        """
        if self._connecting or self.imu is not None:
            return None
        self.sensor_control_notice.clear()
        self.connect_button.configure(state="disabled")
        # The rate is read here: the attempt's thread does not wait for the event loop.
        return self.run_in_background(self.connect_sensors, self.rate_selector.get())

    def connect_sensors(self, rate_text=None):
        """Background thread of "Connect Sensors", given the rate selector's text (read from
        the selector when called on the event-loop thread without it)."""
        if rate_text is None:
            rate_text = self.rate_selector.get()
        with self._connect_lock:
            if self._connecting or self.imu is not None:
                logger.warning("Sensors are already connected or being connected.")
                return
            self._connecting = True
        try:
            self._connect(rate_text)
        finally:
            self._connecting = False
            self.call_in_ui(self._connect_ended)

    def _connect(self, rate_text):
        from src.utils.imumanager import IMUManager
        try:
            rate = int(rate_text)
        except ValueError:
            text = "The output rate must be a whole number of Hz."
            logger.error(text)
            self.sensor_control_notice.show(text)
            return
        if str(rate) not in OUTPUT_RATES:
            # The sensors would refuse it one by one (only in the terminal) and go on at the
            # rate they had.
            text = f"The output rate must be one of {', '.join(OUTPUT_RATES)} Hz."
            logger.error(text)
            self.sensor_control_notice.show(text)
            return
        from src.utils.rovikhandler import RovikHandler

        def new_handler():
            self._connecting_handler = RovikHandler()
            return self._connecting_handler

        imu = IMUManager(rate, handler_factory=new_handler)
        self._connecting_handler = None
        if self._closed:  # the close sequence already closed this attempt's ports
            return
        if imu.numOfDevices > 0:
            self.imu = imu
            self.call_in_ui(self._fill_sensor_panel, imu.connected_devices())
        else:
            self.sensor_control_notice.show(imu.failure or "No IMU sensors are connected")

    def _connect_ended(self):
        if self.imu is None and not self._closed:
            self.connect_button.configure(state="normal")

    def _fill_sensor_panel(self, devices):
        for d, device in enumerate(devices):
            tag = device.deviceTagName()
            self.imu_tags.append(tag)
            level = device.batteryLevel()
            row = (ttk.Label(self.imu_status_frame, text=tag),
                   tk.Label(self.imu_status_frame, text="Connected", bg="orange", width=10),
                   tk.Label(self.imu_status_frame, text=f"{level}%", width=10))
            for c, w in enumerate(row):
                w.grid(row=d, column=c, padx=2, pady=1)
            self.imu_status_rows.append(row)
        self.check_battery_button = ttk.Button(self.imu_status_frame, text="Check Battery",
                                               command=self.check_battery)
        self.check_battery_button.grid(row=len(devices), column=0, columnspan=3, pady=4)
        self.connect_button.configure(state="disabled")
        # A lock kept over a disconnect still holds: editable selectors would let a recording
        # take an assignment the lock never checked (one sensor on two positions).
        state = "disabled" if self.imu_lock_status else "normal"
        for selector in self.imu_comboboxes:
            selector.configure(values=["None"] + self.imu_tags, state=state)

    def check_battery(self):
        if self.imu is None:
            return
        # A sensor that powered down has left the connected list: rows are matched by tag, not
        # by place, or the sensors after it would show their neighbours' levels.
        devices = {d.deviceTagName(): d for d in self.imu.connected_devices()}
        for row in self.imu_status_rows:
            device = devices.get(str(row[0].cget("text")))
            if device is None:
                row[1].configure(text="Disconnected", bg="red")
                row[2].configure(text="")
            else:
                row[2].configure(text=f"{device.batteryLevel()}%")

    def _no_sensors(self, notice):
        text = "No IMU sensors are connected"
        logger.warning(text)
        notice.show(text)

    def disconnect_sensors(self):
        # A recording would go on reading a closed connection and keep only the rows
        # taken so far; Stop Recording saves it first.
        if self.during_recording():
            text = "Cannot disconnect sensors during recording."
            logger.warning(text)
            self.sensor_control_notice.show(text)
            return False
        if self._syncing:  # the synchronisation goes on using the connection
            text = "Cannot disconnect sensors while they are being synchronised."
            logger.warning(text)
            self.sensor_control_notice.show(text)
            return False
        if self.imu is None:
            self._no_sensors(self.sensor_control_notice)
            return False
        self.sensor_control_notice.clear()
        if self.imu_streaming:  # the live loop must not read from a closed connection
            self.stop_imu_streaming()
        imu, self.imu = self.imu, None
        imu.disconnect_IMU_sensors()
        self.imu_tags.clear()
        self.connect_button.configure(state="normal")
        for row in self.imu_status_rows:
            for w in row:
                w.destroy()
        self.imu_status_rows.clear()
        if self.check_battery_button is not None:
            self.check_battery_button.destroy()
            self.check_battery_button = None
        for selector in self.imu_comboboxes:
            selector.configure(values=["None"], state="disabled")
        return True

    def press_sync(self):
        """"Sync Sensors": one synchronisation at a time, never during a recording (it stops
        every sensor's measurement)."""
        if self._syncing:
            return None
        if self.during_recording():
            text = "Cannot sync sensors during recording."
            logger.warning(text)
            self.sensor_control_notice.show(text)
            return None
        if self.imu_streaming:
            # Synchronising stops every sensor's measurement: the stream would go on showing
            # "streaming" with nothing arriving, and a recording started from it hold no rows.
            text = "Cannot sync sensors while they stream. Stop streaming first."
            logger.warning(text)
            self.sensor_control_notice.show(text)
            return None
        self.sensor_control_notice.clear()
        self._syncing = True
        self.sync_button.configure(state="disabled")

        def sync():
            try:
                self.sync_sensors()
            except Exception as e:
                text = f"Sync failed: {e}"
                logger.error(text)
                self.sensor_control_notice.show(text)
            finally:
                self._syncing = False
                self.call_in_ui(self.sync_button.configure, state="normal")
        self._sync_thread = self.run_in_background(sync)
        return self._sync_thread

    def sync_sensors(self):
        imu = self.imu
        if imu is None:
            self._no_sensors(self.sensor_control_notice)
            return
        imu.sync_IMU_sensors()

    def calibrate_data(self):
        if self.imu is None:
            self._no_sensors(self.sensor_notice)
            return
        self.sensor_notice.clear()
        self.imu.calibrate()

    # -- actions wired by later features -------------------------------------
    def _not_yet(self, what):
        logger.info("%s is not available in this version.", what)

    def toggle_camera_streaming(self):
        self.camera_views.toggle_streaming()

    def start_recording(self):
        self.recorder.start_recording()

    def stop_recording(self):
        self.recorder.stop_recording()

    def read_cameras(self):
        self.camera_views.read_cameras()

    def disconnect_cameras(self):
        self.camera_views.disconnect_cameras()

