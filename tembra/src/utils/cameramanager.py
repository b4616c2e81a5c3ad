"""Webcams through OpenCV: probing, one manager per camera, the capture and view loops.

Without webcams, TEMBRA_CAMERA_SOURCES stands in for device indices, for example

    TEMBRA_CAMERA_SOURCES="0=/path/front.mp4;1=test"

makes index 0 play the video file and index 1 show a moving test pattern (GStreamer's
videotestsrc, 640x480), both opened through cv2.VideoCapture and delivered at no more than
30 frames per second. A file plays once; after its end the camera behaves like one that
stopped delivering ("timeout reached"). Paths cannot contain ";".

Nothing here touches the window: the loops take plain callables for their run flag, for
storing frames and for drawing, and drawing must be handed to the event-loop thread by the
caller.
"""
import os
import sys
import threading
import time

import cv2

from src.utils.constants import MAXCAMERAS
from src.utils.logger import get_logger

# Probing absent devices makes OpenCV warn on stderr for each index; the probe logs its own
# line. The environment variable is read only when cv2 is first imported, often elsewhere, so
# the level is set here unless the user chose one.
OPENCV_LOG_LEVEL_ERROR = 2
if "OPENCV_LOG_LEVEL" not in os.environ:
    cv2.setLogLevel(OPENCV_LOG_LEVEL_ERROR)

logger = get_logger(__name__)

SOURCES_ENV = "TEMBRA_CAMERA_SOURCES"
TEST_SOURCE = "test"
CAMERA_FPS = 30.0
FRAME_TIMEOUT_S = 0.5
RETRY_PAUSE_S = 0.005
# A loop whose read failed at once pauses, so a dead camera does not spin a core.
FAILED_FRAME_PAUSE_S = 0.1
CAPTURE_END_PAUSE_S = 0.02
VIEW_PERIOD_S = 0.01
_TEST_PATTERNS = ("smpte", "ball", "circular", "bar", "pinwheel")


def camera_sources(text=None):
    """{device index: source} from TEMBRA_CAMERA_SOURCES (or the given text)."""
    if text is None:
        text = os.environ.get(SOURCES_ENV, "")
    sources = {}
    for part in text.split(";"):
        part = part.strip()
        if not part:
            continue
        index, sep, source = part.partition("=")
        if not sep or not index.strip().isdigit() or not source.strip():
            logger.warning("Ignoring camera source %r: expected INDEX=PATH or INDEX=test", part)
            continue
        sources[int(index)] = source.strip()
    return sources


class PacedCapture:
    """A cv2.VideoCapture whose reads come no faster than the camera rate.

    A video file otherwise delivers its frames as fast as they decode.
    """

    def __init__(self, capture, fps=CAMERA_FPS):
        self.capture = capture
        self.period = 1.0 / fps
        self.next_due = 0.0

    def read(self):
        now = time.monotonic()
        if now < self.next_due:
            time.sleep(self.next_due - now)
            now = self.next_due
        self.next_due = now + self.period
        return self.capture.read()

    def __getattr__(self, name):
        return getattr(self.capture, name)


def _test_pipeline(index):
    pattern = _TEST_PATTERNS[index % len(_TEST_PATTERNS)]
    return (f"videotestsrc is-live=true pattern={pattern} ! "
            "video/x-raw,width=640,height=480,framerate=30/1 ! videoconvert ! "
            "video/x-raw,format=BGR ! appsink drop=true max-buffers=1")


def open_capture(index, source=None):
    """The capture for a device index, or for the source standing in for it."""
    if source is None:
        backend = cv2.CAP_V4L2 if sys.platform.startswith("linux") else cv2.CAP_ANY
        return cv2.VideoCapture(index, backend)
    if source == TEST_SOURCE:
        return PacedCapture(cv2.VideoCapture(_test_pipeline(index), cv2.CAP_GSTREAMER))
    return PacedCapture(cv2.VideoCapture(source, cv2.CAP_FFMPEG))


class CameraManager:
    """One webcam. `get_frame` runs on the capture loop's thread; `stop_stream` may come from
    another thread: the capture is only read and released under the manager's lock."""

    def __init__(self, camNum, source=None):
        self.camera = None
        self.open = False
        self.image = None
        self.streaming = False
        self.camNum = camNum
        self.source = source if source is not None else camera_sources().get(camNum)
        self._lock = threading.Lock()

    def open_camera(self):
        """Opens the device at 30 fps; True when the capture opened."""
        with self._lock:
            if self.open:
                logger.info("Camera %d is already opened", self.camNum)
                return self.camera is not None and self.camera.isOpened()
            self.camera = open_capture(self.camNum, self.source)
            self.open = True
            self.camera.set(cv2.CAP_PROP_FPS, CAMERA_FPS)
            return self.camera.isOpened()

    def read_probe(self):
        """Reads one frame without streaming; True when the camera delivered one."""
        with self._lock:
            if self.camera is None or not self.camera.isOpened():
                return False
            try:
                ok, frame = self.camera.read()
            except cv2.error:
                return False
        return bool(ok) and frame is not None

    def get_frame(self):
        """The next frame as RGB, or None (not streaming, timed out, capture error)."""
        if not self.streaming:
            logger.warning("Camera %d is not streaming", self.camNum)
            return None
        try:
            deadline = time.monotonic() + FRAME_TIMEOUT_S
            while True:
                with self._lock:
                    if self.camera is None:
                        raise RuntimeError("the camera is released")
                    ok, frame = self.camera.read()
                if ok and frame is not None:
                    break
                if time.monotonic() > deadline:
                    logger.warning("timeout reached")
                    return None
                time.sleep(RETRY_PAUSE_S)
            rgb = cv2.cvtColor(frame, cv2.COLOR_BGR2RGB)
        except Exception as e:
            logger.error("Failed to capture a frame from camera %d. Error: %s", self.camNum, e)
            return None
        self.image = rgb
        return rgb

    def stop_stream(self):
        with self._lock:
            if self.open:
                if self.camera is not None:
                    self.camera.release()
                self.camera = None
                self.open = False


def probe_cameras(max_cameras=MAXCAMERAS, sources=None):
    """Managers of the working cameras among device indices 0 to max_cameras - 1.

    Each working one is left open and not streaming; the others are released. Logs each
    index and the count ("Number of detected cameras: {n}").
    """
    if sources is None:
        sources = camera_sources()
    working = []
    for i in range(max_cameras):
        manager = CameraManager(i, sources.get(i))
        if manager.open_camera() and manager.read_probe():
            logger.info("Camera %d is working", i)
            working.append(manager)
        else:
            logger.warning("Camera %d not available", i)
            manager.stop_stream()
    logger.info("Number of detected cameras: %d", len(working))
    return working


def camera_for_index(cameras, index):
    """The working camera opened for a device index (a selector's text or an int)."""
    index = int(index)
    for camera in cameras:
        if camera.camNum == index:
            return camera
    raise KeyError(f"no working camera on index {index}")


SAME_CAMERA = "Viewers have the same camera. Please select different cameras."


def same_camera(selection1, selection2):
    """Both views set to one camera (empty selections name none)."""
    first, second = str(selection1).strip(), str(selection2).strip()
    return first != "" and first == second


def stream_toggle_refusal(recording, cameras):
    """Why the camera Start/Stop button does nothing now (logged), or None."""
    if recording:
        text = "Cannot start/stop streaming during recording."
    elif not cameras:
        text = "No cameras connected."
    else:
        return None
    logger.warning(text)
    return text


def stream_start_refusal(recording, cameras, selection1, selection2):
    """Why streaming cannot start with these selector values (logged), or None."""
    if recording:
        text = "Cannot start webcam streaming while recording."
    elif not cameras:
        text = "No cameras connected"
    elif str(selection1).strip() == "" or str(selection2).strip() == "":
        text = "Please select both camera views."
    elif same_camera(selection1, selection2):
        text = SAME_CAMERA
    else:
        return None
    logger.warning(text)
    return text


_INIT_FAILED = {1: "[Camera 1 Thread] Could not initialize camera:{}",
                2: "[Camera 2 Thread] Could not initialize camera: {}"}
_READ_FAILED = {1: "[Camera Thread] Error: {}", 2: "[Camera2 Thread] Error: {}"}


def capture_loop(view, get_camera, is_running, store_frame):
    """Capture loop of camera view 1 (slot 0) or 2 (slot 1).

    get_camera() gives the view's CameraManager (it may raise); is_running() is the slot's
    run flag; store_frame(frame or None) keeps the view's latest frame. The camera read paces
    the loop.
    """
    try:
        camera = get_camera()
        camera.streaming = True
    except Exception as e:
        logger.error(_INIT_FAILED[view].format(e))
        return
    while is_running():
        try:
            frame = camera.get_frame()
        except Exception as e:
            logger.error(_READ_FAILED[view].format(e))
            frame = None
        store_frame(frame)
        if frame is None and is_running():
            time.sleep(FAILED_FRAME_PAUSE_S)
    camera.streaming = False
    time.sleep(CAPTURE_END_PAUSE_S)


def view_refresh_loop(view, camera, is_running, latest_frame, draw):
    """Offers one camera view its latest frame while its run flag is set and its camera
    streams.

    draw(frame) hands the drawing to the event-loop thread, or declines it (a drawing still
    under way or resting, a frame already shown): whether and when a frame is drawn is the
    caller's rule, so slow drawing never piles up work.
    """
    logger.debug("[View] Starting update_view for camera index %d", camera.camNum)
    while is_running() and camera.streaming:
        try:
            frame = latest_frame()
            if frame is not None:
                draw(frame)
        except Exception as e:
            logger.error("[Thread%d] Error while updating view: %s", view, e)
        time.sleep(VIEW_PERIOD_S)
    logger.info("Stoped reading from camera %d", camera.camNum)
