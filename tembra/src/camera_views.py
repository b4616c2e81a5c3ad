"""The window's cameras: probing, the status rows, the two views and their streaming.

Capture loops run on worker slots 0 and 1 and store each view's latest frame on the window
(`latest_frame_cam1`, `latest_frame_cam2`); every drawing is handed to the event-loop thread.
A frame stored there is a new array per capture and is never changed afterwards, so readers
may keep it without copying.
"""
import threading
import tkinter as tk
from tkinter import ttk

from src.gui.figures import Blitter, fitted_image
from src.utils import cameramanager
from src.utils.cameramanager import camera_for_index, capture_loop, stream_start_refusal, \
    stream_toggle_refusal, view_refresh_loop
from src.utils.constants import SLOT_CAMERA1, SLOT_CAMERA2
from src.utils.logger import get_logger

logger = get_logger("src.camera_views")

# A capture loop notices its cleared run flag within one frame read (at most the read
# time-out); a new loop on the same camera waits that long for the old one to end, or the
# old one would mark the camera not streaming under the new one.
PREVIOUS_LOOP_WAIT_S = cameramanager.FRAME_TIMEOUT_S + 0.3
_SLOTS = (SLOT_CAMERA1, SLOT_CAMERA2)


def draw_frame(view, frame):
    """Shows an RGB frame in an EmbeddedFigure (event-loop thread only), on the screen when
    it returns: a caller that waits for it hands over no more frames than are drawn. A frame
    the view already shows is not drawn again.

    The frame's image is its figure's only animated artist, blitted over the rest and given
    the frame scaled to its size on screen.
    """
    if frame is getattr(view, "_frame_shown", None) and \
            getattr(view, "_frame_image", None) is not None:
        return
    blitter = getattr(view, "_frame_blit", None)
    if blitter is None:
        blitter = view._frame_blit = Blitter(view)
    image = getattr(view, "_frame_image", None)
    if image is None or view._frame_shape != frame.shape:
        title = view.ax.get_title()
        view.ax.clear()
        view._frame_image = image = view.ax.imshow(frame, animated=True,
                                                   interpolation="nearest")
        view._frame_shape = frame.shape
        view.ax.set_axis_off()
        if title:
            view.ax.set_title(title)
        blitter.artists = [image]
        blitter.invalidate()
    image.set_data(fitted_image(view, frame))
    blitter.update()
    view._frame_shown = frame


class CameraViews:
    def __init__(self, app):
        self.app = app
        self.status_rows = []
        self._session = 0
        self._probing = False
        self._loops = [None, None]

    @property
    def probing(self):
        """"Read Cameras" is still probing."""
        return self._probing

    # -- selectors ----------------------------------------------------------
    def selections(self):
        return self.app.camera_selector1.get(), self.app.camera_selector2.get()

    def camera_of_view(self, view):
        return camera_for_index(self.app.cameras, self.selections()[view - 1])

    def chosen_camera(self, view):
        """The open camera the view's selector names, or None: no camera read, or all
        released by "Disconnect Cameras" (a recording then holds the sensors only)."""
        try:
            camera = self.camera_of_view(view)
        except (KeyError, ValueError):
            return None
        return camera if camera.open else None

    def _selectors_choosable(self):
        for selector in (self.app.camera_selector1, self.app.camera_selector2):
            selector.configure(state="readonly")

    def _selectors_disabled(self):
        for selector in (self.app.camera_selector1, self.app.camera_selector2):
            selector.configure(state="disabled")

    # -- Read Cameras / Disconnect Cameras ----------------------------------
    def read_cameras(self):
        """Probes on a background thread (an absent device can take a while to refuse)."""
        notice = self.app.camera_status_notice
        # From the countdown on: the recording takes the cameras the selectors name.
        if self.app.during_recording():
            text = "Cannot read cameras during recording."
            logger.warning(text)
            notice.show(text)
            return None
        if self._probing:
            return None
        notice.clear()
        self._probing = True
        self._clear_rows()
        # Streaming ends first: its loops would go on reading the released cameras (and keep
        # their slots from the new ones).
        self._session += 1
        for slot in _SLOTS:
            self.app.stop_slot(slot)
        old, self.app.cameras = self.app.cameras, []
        self.app.camera_indices = []
        for camera in old:
            camera.stop_stream()
        return self.app.run_in_background(self._probe)

    def _probe(self):
        try:
            working = cameramanager.probe_cameras(self.app.MAXCAMERAS)
        except Exception as e:
            logger.error("Reading the cameras failed: %s", e)
            working = []
        self.app.call_in_ui(self._show_cameras, working)

    def _show_cameras(self, working):
        self._probing = False
        if self.app._closed:
            for camera in working:
                camera.stop_stream()
            return
        self.app.cameras = working
        self.app.camera_indices = [c.camNum for c in working]
        frame = self.app.camera_status_frame
        for row, camera in enumerate(working, start=1):
            name = ttk.Label(frame, text=f"Camera {camera.camNum}")
            lamp = tk.Label(frame, text="Connected", bg="green", width=10)
            name.grid(row=row, column=0, padx=2, pady=1)
            lamp.grid(row=row, column=1, padx=2, pady=1)
            self.status_rows.append((name, lamp))
        values = [str(i) for i in self.app.camera_indices]
        for selector in (self.app.camera_selector1, self.app.camera_selector2):
            selector.configure(values=values, state="readonly")
            selector.set(values[0] if values else "")

    def _clear_rows(self):
        for row in self.status_rows:
            for widget in row:
                widget.destroy()
        self.status_rows.clear()

    def disconnect_cameras(self):
        notice = self.app.camera_status_notice
        # The recording's capture loops read these cameras (from the countdown on: they are
        # about to).
        if self.app.during_recording():
            text = "Cannot disconnect cameras during recording."
            logger.warning(text)
            notice.show(text)
            return False
        notice.clear()
        self._session += 1
        for slot in _SLOTS:
            self.app.stop_slot(slot)
        for camera in self.app.cameras:
            camera.streaming = False
            camera.stop_stream()
        self._clear_rows()
        self._selectors_disabled()
        return True

    # -- streaming outside a recording ----------------------------------------
    def toggle_streaming(self):
        app = self.app
        refusal = stream_toggle_refusal(app.during_recording(), app.cameras)
        app.camera_notice.show(refusal or "")
        if refusal:
            return
        first, second = self.selections()
        try:
            view1 = camera_for_index(app.cameras, first)
        except (KeyError, ValueError):
            view1 = None
        if view1 is not None and view1.streaming:
            self.stop_streaming()
            for camera in app.cameras:
                camera.streaming = False
            self._selectors_choosable()
            logger.info("Streaming stopped.")
            return
        for text in (first, second):
            try:
                camera_for_index(app.cameras, text).streaming = True
            except (KeyError, ValueError):
                pass
        self._selectors_disabled()
        self.start_streaming()
        logger.info("Streaming started.")

    def start_streaming(self):
        app = self.app
        first, second = self.selections()
        refusal = stream_start_refusal(app.recording, app.cameras, first, second)
        if refusal:
            app.camera_notice.show(refusal)
            return False
        for text in (first, second):
            camera_for_index(app.cameras, text).streaming = True
        self.start_capture_loops()
        self._session += 1
        session = self._session
        for view, figure in ((1, app.front_view), (2, app.side_view)):
            camera = self.camera_of_view(view)
            slot = _SLOTS[view - 1]
            drawing = app.live_drawings.drawing(lambda frame, f=figure: draw_frame(f, frame),
                                                [figure.widget])
            app.start_view_thread(
                view_refresh_loop, view - 1, camera,
                lambda s=slot: app.thread_flag[s] and self._session == session,
                lambda v=view: self.latest_frame(v), drawing.show, name=f"view-{view}")
        self._selectors_disabled()
        logger.info("Camera streaming started.")
        return True

    def stop_streaming(self):
        logger.info("Stopping streaming mode...")
        self._session += 1
        for slot in _SLOTS:
            if self.app.stop_slot(slot):
                logger.debug("Thread %d stopped.", slot)
        self._selectors_choosable()
        for camera in self.app.cameras:
            camera.streaming = False

    # -- capture loops (also started by the recording) ------------------------
    def latest_frame(self, view):
        return self.app.latest_frame_cam1 if view == 1 else self.app.latest_frame_cam2

    def _store(self, view, frame):
        if view == 1:
            self.app.latest_frame_cam1 = frame
        else:
            self.app.latest_frame_cam2 = frame

    def end_views(self):
        """Ends the view-refresh threads of the current streaming (their loops notice)."""
        self._session += 1

    def start_capture_loops(self, announce=True):
        for view in (1, 2):
            self.start_capture_loop(view, announce)

    def start_capture_loop(self, view, announce=True):
        """Starts the loop of a view on its slot and returns it; None when it starts none (a
        live loop runs there, or the view has no chosen camera).

        A loop told to stop but still ending is waited for (bounded) first.
        """
        app = self.app
        slot = _SLOTS[view - 1]
        current = app.thread[slot]
        if current is not None and current.is_alive():
            return None
        # Read on this (the event-loop) thread: the loop must not touch the selectors.
        camera = self.chosen_camera(view)
        if camera is None:
            return None
        old = self._loops[view - 1]
        if old is not None and old is not threading.current_thread():
            old.join(timeout=PREVIOUS_LOOP_WAIT_S)
        self._loops[view - 1] = app.start_slot(
            slot, capture_loop, view, lambda: camera, lambda: app.thread_flag[slot],
            lambda frame: self._store(view, frame))
        if announce:
            logger.info("Thread %d (Camera %s) started.", slot, camera.camNum)
        return self._loops[view - 1]
