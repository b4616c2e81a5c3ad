"""Replay of a recording on the Visualization tab: plots, pose viewer and camera videos.

A recording is read on a thread of its own (its table parsed without the interpreter lock,
see `read_recording`) and its plots are built on the replay worker thread; everything that
touches Tk runs on the event-loop thread (results come back through `app.call_in_ui`), which
then only swaps the finished plot in and blits it. Slider moves are coalesced: a burst of
moves draws the latest frame once. The sample markers are blitted over a cached background,
so a step does not redraw the long lines under them.
"""
import ctypes
import ctypes.util
import dataclasses
import os
import queue
import threading
import time
from tkinter import filedialog

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.layout_engine import ConstrainedLayoutEngine
from matplotlib import colors as mcolors
from matplotlib.lines import Line2D
from matplotlib.path import Path

from src.gui.dialogs import modal
from src.gui.figures import Blitter, fitted_image
from src.utils import replay_data
from src.utils.constants import LEG_POSITIONS
from src.utils.logger import get_logger
from src.utils.replay_data import RecordingError, VideoReader
from src.utils.replay_pose import BONES, posed_joints

logger = get_logger("src.gui.replay")

SHORT_LABELS = ("L Thigh", "L Calf", "L Foot", "R Thigh", "R Calf", "R Foot")
# (check box name, column prefix, short name, unit, marker colours)
KINDS = (("Acceleration", "acc", "Acc", "m/s²", ("blue", "cyan", "navy")),
         ("Angular Velocity", "ang", "Ang", "rad/s", ("orange", "gold", "red")),
         ("Magnetic Field", "mag", "Mag", "μT", ("green", "lime", "darkgreen")))
# Up to 18 lines share an axes: the colour names the leg segment and the line style the axis,
# so no two lines look alike.
SEGMENT_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown")
AXIS_STYLES = {"X": "-", "Y": "--", "Z": ":"}
TIME_LABEL = "Timestamp (s)"
LEGEND_FONT_SIZE = 6
REPEAT_MS = 10
REPEAT_DELAY_MS = 300
PROGRESS_PERIOD_S = 0.1
# The 3-D box drawn smaller than its axes: the z label sits beyond the z tick labels, right of
# the axes, and a full-size box in the narrow figure pushes it off the figure.
POSE_VIEW_ZOOM = 0.8


def decimated(x, y, start, stop, buckets):
    """Indices of the points to draw between start and stop in `buckets` pixel columns: each
    column's lowest and highest point, so peaks survive; every point when there are few."""
    buckets = max(1, int(buckets))
    if stop - start <= 2 * buckets:
        return np.arange(start, stop)
    size = -(-(stop - start) // buckets)
    whole = start + (stop - start) // size * size
    picks = [[start, stop - 1]]
    # Views of the column, no copies: a line is thinned at every draw of its axes, and a
    # copy of a long column is a fresh allocation the system has to fault in each time.
    for first, block in ((start, y[start:whole].reshape(-1, size)),
                         (whole, y[whole:stop].reshape(1, -1))):
        if block.size:
            picks += _extremes(block, first)
    return np.unique(np.concatenate(picks))


def _extremes(block, first):
    """Indices (counted from `first`) of the lowest and the highest value of each row of
    block, NaN left out (an all-NaN row gives its first point)."""
    low, high = np.argmin(block, axis=1), np.argmax(block, axis=1)
    gaps = np.isnan(block).any(axis=1)  # there NaN, which both pick first, may have won
    if gaps.any():
        part = block[gaps]
        low[gaps] = np.argmin(np.where(np.isnan(part), np.inf, part), axis=1)
        high[gaps] = np.argmax(np.where(np.isnan(part), -np.inf, part), axis=1)
    offsets = first + np.arange(len(block)) * block.shape[1]
    return [low + offsets, high + offsets]


def envelope(x, y, start, stop, buckets):
    """The band a thinned line covers between start and stop in `buckets` pixel columns, as
    one closed outline: each column's highest point left to right, then its lowest back."""
    size = -(-(stop - start) // max(1, int(buckets)))
    whole = start + (stop - start) // size * size
    lows, highs = [], []
    for first, block in ((start, y[start:whole].reshape(-1, size)),
                         (whole, y[whole:stop].reshape(1, -1))):
        if block.size:
            low, high = _extremes(block, first)
            lows.append(low)
            highs.append(high)
    low, high = np.concatenate(lows), np.concatenate(highs)
    return np.column_stack([np.concatenate([x[high], x[low[::-1]]]),
                            np.concatenate([y[high], y[low[::-1]]])])


class ThinLine(Line2D):
    """A line through a whole column of a recording that draws what its axes can show: at
    each draw, per pixel column of the axes, the lowest and highest value within the time
    range shown (every point once zoomed in far enough). Pans, zooms and resizes thin it
    anew; the column itself stays whole.

    Where a column holds more than one point, the line zigzags between each column's lowest
    and highest value and so covers the band between them: it is drawn as that band, filled
    and outlined in its colour. Stroked, the zigzag of a long recording cost ten times as
    much (its strokes, each with its joins, cover the whole band).
    """

    def __init__(self, x, y, x_sorted, **kwargs):
        # Until the first draw only the ends and the extremes: they give the axes their limits.
        keep = decimated(x, y, 0, len(x), 1)
        super().__init__(x[keep], y[keep], **kwargs)
        self._column = (x, y, x_sorted)
        self._thinned_for = None
        self._band = None  # the outline drawn while the line is thinned, else None

    def draw(self, renderer):
        if self._column is not None:
            x, y, x_sorted = self._column
            lo, hi = sorted(self.axes.get_xlim())
            if x_sorted:
                start = max(0, int(np.searchsorted(x, lo, "left")) - 1)
                stop = min(len(x), int(np.searchsorted(x, hi, "right")) + 1)
            else:
                start, stop = 0, len(x)
            shown = (start, stop, int(self.axes.bbox.width))
            if shown != self._thinned_for:
                keep = decimated(x, y, start, stop, shown[2])
                self.set_data(x[keep], y[keep])
                self._band = (None if len(keep) == stop - start else
                              Path(envelope(x, y, start, stop, shown[2]), closed=True))
                self._thinned_for = shown
        if self._band is None or not self.get_visible():
            super().draw(renderer)
            return
        renderer.open_group("line2d", self.get_gid())
        gc = renderer.new_gc()
        self._set_gc_clip(gc)
        gc.set_url(self.get_url())
        gc.set_antialiased(self._antialiased)
        gc.set_linewidth(self._linewidth)
        colour = mcolors.to_rgba(self.get_color(), self.get_alpha())
        gc.set_foreground(colour, isRGBA=True)
        renderer.draw_path(gc, self._band, self.get_transform(), colour)
        gc.restore()
        renderer.close_group("line2d")
        self.stale = False

    def release(self):
        """Keeps what it shows and lets go of the column."""
        self._column = None


@dataclasses.dataclass(frozen=True, eq=False)
class PlotRequest:
    """What a plot shows, taken on the event-loop thread when it is asked for."""
    recording: replay_data.Recording
    kinds: tuple            # entries of KINDS, in order
    positions: tuple        # ticked leg positions
    size: tuple             # figure size in inches
    dpi: float


class Plot:
    """The data figure of one request, built and rendered on the replay worker thread.

    Until it is handed over (`ReplayController._show_plot`) only the worker touches it; from
    then on only the event-loop thread does. Its lines draw what their axes can show
    (`ThinLine`); the recording keeps every row for the markers, the pose viewer and the
    videos.
    """

    def __init__(self, request, layout):
        self.size = request.size
        rec = self.recording = request.recording
        self.x = rec.seconds
        fig = self.figure = Figure(figsize=request.size, dpi=request.dpi)
        fig.set_layout_engine(layout)
        canvas = FigureCanvasAgg(fig)
        kinds = request.kinds
        axes = np.atleast_1d(fig.subplots(len(kinds), 1, sharex=True, squeeze=False)[:, 0])
        self.markers = []   # (scatter, kind prefix, position)
        self.lines = []
        for ax, (name, prefix, short, unit, colours) in zip(axes, kinds):
            for i in request.positions:
                if not rec.has_data(prefix, i):
                    continue
                values = rec.kind(prefix, i)
                for a, axis in enumerate("XYZ"):
                    line = ThinLine(self.x, values[:, a], rec.seconds_sorted, linewidth=0.9,
                                    color=SEGMENT_COLOURS[i], linestyle=AXIS_STYLES[axis],
                                    label=f"{SHORT_LABELS[i]} {short} {axis}")
                    ax.add_line(line)
                    self.lines.append(line)
                marker = ax.scatter([np.nan] * 3, [np.nan] * 3, s=40, c=list(colours),
                                    zorder=5, animated=True)
                self.markers.append((marker, prefix, i))
            ax.autoscale_view()
            ax.set_ylabel(unit)
            ax.grid(True)
            ax.xaxis.set_major_locator(_at_most_ticks(6))
        axes[-1].set_xlabel(TIME_LABEL)
        fig.suptitle(" | ".join(k[0] for k in kinds), fontweight="bold", fontsize=10)
        for ax in axes:
            if ax.get_lines():
                _legend_beside(ax, layout.columns_for(fig, ax))
        # Not canvas.draw(): it holds matplotlib's process-wide drawing lock, so the event
        # loop's own full draws (pose viewer, videos) would wait for this one. The figure is
        # this thread's alone, and fonts are kept per thread.
        renderer = canvas.get_renderer()
        fig.draw(renderer)
        self.background = canvas.copy_from_bbox(fig.bbox)

    def release(self):
        """Lets go of the recording once the plot is off the screen. A figure is a web of
        reference cycles, freed only when the collector comes by; the table it plotted is
        freed at once."""
        self.recording = self.x = self.background = None
        for line in self.lines:
            line.release()

    def move_markers(self, f):
        if f >= self.recording.rows:
            return
        for marker, prefix, i in self.markers:
            values = self.recording.kind(prefix, i)[f]
            marker.set_offsets(np.column_stack([np.full(3, self.x[f]), values]))


def _release_free_heap():
    """Hands the heap's free pages back to the system.

    A recording's table and the reader's blocks are freed when the next one is shown, but the
    allocator keeps what it had handed to the worker thread, and repeated loads grew the process
    by their size each time. Without glibc this does nothing.
    """
    if _libc is not None:
        _libc.malloc_trim(0)


try:
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    _libc.malloc_trim.argtypes = [ctypes.c_size_t]
except (OSError, AttributeError):
    _libc = None


class ReplayController:
    def __init__(self, app):
        self.app = app
        self.recording = None
        self.videos = [None, None]
        self.video_paths = {}          # video file name -> path
        self.references = [None] * 6
        self.changed = True
        self.pose_joints = None        # joints drawn last, for inspection
        self._generation = 0
        self._pending_frame = None
        self._plot = None              # the plot on screen
        self._wanted_plot = None       # the request of the plot being built, if any
        self._skeleton = None
        self._images = [None, None]
        self._shown = [None, None]
        self.shown_index = [None, None]   # frame number of the video frame shown
        self._decode_lock = threading.Lock()
        self._wanted = [None, None]       # (reader, frame) the decode worker is to read next
        self._requested = [None, None]    # frame awaited from the worker
        self._asked = [None, None]        # frame to show now (None: none)
        self._decoding = [False, False]
        self._step_after = None
        self._loading = False
        self._installing = False
        self._jobs = queue.SimpleQueue()  # for the replay worker; None ends it
        self._worker = None
        self.ask_folder = lambda: modal(filedialog.askdirectory, app,
                                        title="Select Recordings Folder")
        self._idle_steps = app.idle_steps
        self._data_blit = Blitter(app.data_view, self._idle_steps)
        # Legends in as many columns as keep them within their plots, at every size. One
        # engine for every plot: a new plot starts from the columns chosen last.
        self._layout = LegendFittingLayout(hspace=0.02, h_pad=0.02, w_pad=0.02)
        app.data_view.figure.set_layout_engine(self._layout)
        self._pose_blit = Blitter(app.pose_view, self._idle_steps)
        self._camera_blits = [Blitter(app.replay_front_view, self._idle_steps),
                              Blitter(app.replay_side_view, self._idle_steps)]

    # -- the replay worker ------------------------------------------------------
    def _submit(self, job, *args):
        """Runs job(*args) on the replay worker thread, after the jobs given before it.

        One thread for every plot, for the window's lifetime: what it allocates stays in one
        heap of the allocator's, reused by the next plot.
        """
        if self._worker is None:
            self._worker = threading.Thread(target=self._work, daemon=True,
                                            name="replay-worker")
            self._worker.start()
        self._jobs.put((job, args))

    def _work(self):
        while (item := self._jobs.get()) is not None:
            job, args = item
            try:
                job(*args)
            except Exception as e:  # the jobs report their own failures; this one slipped by
                logger.error("Replay: %s", e)

    def idle(self):
        """Nothing of the replay is under way: no read, no plot being built, no video frame
        being decoded, no slider move or figure waiting to be drawn."""
        return (not self._loading and self._wanted_plot is None and self.cameras_idle()
                and self._pending_frame is None and not self._idle_steps.waiting())

    # -- loading ----------------------------------------------------------------
    def load_data(self, folder=None):
        """"Load Data": choose a folder, list its recordings, load the first."""
        try:
            folder = folder or self.ask_folder()
            if self.app._closed:  # while the dialog was open
                return
            if not folder:
                logger.warning("No folder selected.")
                return
            # A folder that cannot be listed changes nothing but the status: the selector
            # still lists the folder shown, and its recordings are still read from there.
            names = replay_data.list_recordings(folder)
            self.app.load_path = folder
            selector = self.app.recording_selector
            if not names:
                text = "No CSV files found in the selected folder."
                logger.warning(text)
                self._chosen()
                self._status(text)
                selector.configure(values=[], state="disabled")
                selector.set("")
                self._show_nothing()
                return
            selector.configure(values=names, state="readonly")
            selector.set(names[0])
        except Exception as e:
            logger.error("[Load Recordings] Error: %s", e)
            self._status(f"Error: {e}")
            return
        self.select(names[0])

    def on_recording_selected(self, _event=None):
        self.select(self.app.recording_selector.get())

    def select(self, name):
        """Starts reading recording `name` of the loaded folder off the event-loop thread."""
        if not name:
            logger.warning("No file selected in combobox.")
            return
        path = os.path.join(self.app.load_path, name)
        generation = self._chosen()
        if not os.path.isfile(path):
            self._failed(generation, f"CSV file not found: {path}",
                         f"CSV file not found: {name}")
            return
        self._loading = True
        self._progress(generation, 0, 1)
        self._status(f"Loading {name}…")
        # A thread of its own: a read stalled in the system (a network folder that stopped
        # answering) holds up no later load or plot, and once stale ends at its next block.
        threading.Thread(target=self._read, args=(generation, path), daemon=True,
                         name="replay-read").start()

    def _chosen(self):
        """A new choice of the user's (a recording, or a folder that holds none), whether it
        loads or fails: the load under way, if any, is stale from now on, and only what this
        choice leads to is shown. Returns the choice's generation."""
        self._generation += 1
        self._loading = False
        self.app.replay_progress["value"] = 0
        return self._generation

    def _read(self, generation, path):
        """Reader thread: the table and what the window derives from it, then the videos;
        hands the result to the event loop."""
        last = [0.0]

        def progress(done, total):
            now = time.monotonic()
            if now - last[0] >= PROGRESS_PERIOD_S or done == total:
                last[0] = now
                self.app.call_in_ui(self._progress, generation, done, total)

        def stale():
            return generation != self._generation

        try:
            recording = replay_data.read_recording(path, progress, stale)
            if recording is not None:
                recording.prepare()
            _release_free_heap()  # of the blocks the table was read through
        except RecordingError as e:
            self.app.call_in_ui(self._failed, generation, str(e), f"Not loaded: {e.problem}")
            return
        except Exception as e:  # anything unforeseen still reaches the user
            self.app.call_in_ui(self._failed, generation, f"Error: {e}")
            return
        if recording is None:
            return
        videos, problems = [None, None], [None, None]
        for c, video_path in enumerate(replay_data.video_paths(path)):
            if not os.path.exists(video_path):
                problems[c] = ("missing", video_path)
                continue
            try:
                videos[c] = VideoReader(video_path, recording.rows)
            except Exception as e:
                problems[c] = ("unreadable", str(e))
        self.app.call_in_ui(self._install, generation, recording, videos, problems)

    def _progress(self, generation, done, total):
        if generation != self._generation:
            return
        bar = self.app.replay_progress
        bar.configure(maximum=max(total, 1))
        bar["value"] = done

    def _status(self, text):
        self.app.replay_status_line.set(text)

    def _failed(self, generation, message, status=None):
        """A load that failed: its message (in the status, the shorter text given, as the
        selector names the file), and nothing of another recording shown under the selector
        that names this one."""
        if generation != self._generation:
            return
        self._loading = False
        logger.error("%s", message)
        self._status(status or message)
        self.app.replay_progress["value"] = 0
        self._show_nothing()

    def _show_nothing(self):
        """Empties the plots, the slider, the pose viewer and the videos."""
        app = self.app
        self.recording = None
        self.references = [None] * 6
        self._wanted_plot = None       # a plot still being built is not shown
        self._pending_frame = None
        self.pose_joints = None
        replaced, self._plot = self._plot, None
        if replaced is not None:
            replaced.release()
            self._submit(_release_free_heap)
        data = app.data_view
        data.figure.clear()
        data.toolbar.update()
        self._data_blit.artists = []
        self._data_blit.invalidate()
        data.canvas.draw_idle()
        pose = app.pose_view
        self._skeleton = None
        self._pose_blit.artists = []
        self._pose_blit.invalidate()
        pose.ax.clear()
        pose.ax.set_title("Pose Viewer")
        pose.canvas.draw_idle()
        for c, selector in enumerate((app.video_selector1, app.video_selector2)):
            if self.videos[c] is not None:
                self.videos[c].close()
                self.videos[c] = None
            selector.configure(values=[], state="disabled")
            selector.set("")
            self._clear_camera(c)
        self.video_paths = {}
        app.frame_slider.configure(from_=0, to=0)
        app.frame_slider.set(0)

    def _install(self, generation, recording, videos, problems):
        if generation != self._generation:
            for v in videos:
                if v is not None:
                    v.close()
            return
        self._loading = False
        app = self.app
        for w in recording.warnings:
            logger.warning("%s", w)
        if recording.rows == 0:
            for v in videos:
                if v is not None:
                    v.close()
            self._failed(generation, f"{recording.path}: the file holds no samples",
                         "Not loaded: the file holds no samples")
            return
        for v in self.videos:
            if v is not None:
                v.close()
        self.recording = recording
        if recording.pose is not None:
            app.pose_selector.set(recording.pose)
        logger.info("Loaded IMU data from %s", recording.path)
        self._installing = True
        try:
            for i, name in enumerate(LEG_POSITIONS):
                app.plot_segments[name].set(recording.has_data("acc", i))
        finally:
            self._installing = False

        self.videos = list(videos)
        self.video_paths = {}
        status = []
        for c in range(2):
            selector = (app.video_selector1, app.video_selector2)[c]
            reader = videos[c]
            if reader is not None:
                name = os.path.basename(reader.path)
                self.video_paths[name] = reader.path
                selector.configure(values=[name], state="readonly")
                selector.set(name)
                logger.info("Loaded camera%d frames from %s", c + 1, reader.path)
            else:
                selector.configure(values=[], state="disabled")
                selector.set("")
                self._clear_camera(c)
                kind, detail = problems[c]
                if kind == "missing":
                    logger.error("Camera%d file not found: %s", c + 1, detail)
                    status.append(f"camera {c + 1} video missing")
                else:
                    logger.error("Camera%d: %s", c + 1, detail)
                    status.append(f"camera {c + 1} video unreadable")

        app.frame_slider.configure(from_=0, to=recording.rows - 1)
        logger.debug("Updated slider to %d IMU frames.", recording.rows)
        self.references = recording.references
        for i in range(6):
            if self.references[i] is not None:
                logger.debug(" IMU %d reference saved from frame 0.", i)
            elif recording.quaternions(i) is not None and recording.has_data("quat", i):
                logger.warning(" Invalid quaternion for IMU %d in frame 0.", i)
        self.changed = True
        self._pending_frame = None
        app.frame_slider.set(0)
        self.update_plots(0)
        # The selector names the recording; the status says what it holds.
        text = f"{recording.rows} samples"
        problems_text = recording.warnings and ["last line cut short"] or []
        if status or problems_text:
            text += " (" + "; ".join(problems_text + status) + ")"
        self._status(text)
        app.replay_progress["value"] = app.replay_progress.cget("maximum")
        logger.info("Finished loading and visualizing data.")

    def on_video_selected(self, camera, _event=None):
        selector = (self.app.video_selector1, self.app.video_selector2)[camera]
        name = selector.get()
        path = self.video_paths.get(name)
        if path is None:
            logger.warning("No path found for %s", name)
            return
        try:
            reader = VideoReader(path, self.recording.rows if self.recording else 0)
        except Exception as e:
            logger.error("[Load Camera %d] Error: %s", camera + 1, e)
            return
        old, self.videos[camera] = self.videos[camera], reader
        if old is not None:
            old.close()
        logger.info("Loaded Camera %d from %s", camera + 1, path)
        self.update_cameras(self.frame())

    # -- frame choice -----------------------------------------------------------
    def frame(self):
        return int(float(self.app.frame_slider.get()))

    def on_slider(self, value):
        """Slider moved: draw the newest position once the pending events are handled."""
        first = self._pending_frame is None
        self._pending_frame = int(float(value))
        if first:
            self.app.after_idle(self._draw_pending)

    def _draw_pending(self):
        frame, self._pending_frame = self._pending_frame, None
        if frame is not None:
            self.update_plots(frame)

    def arrow_pressed(self, step):
        self.arrow_released()
        self.app.frame_scroll_active = True
        self._step(step)
        self._step_after = self.app.after(REPEAT_DELAY_MS, self._repeat, step)

    def _repeat(self, step):
        if not self.app.frame_scroll_active:
            return
        self._step(step)
        self._step_after = self.app.after(REPEAT_MS, self._repeat, step)

    def arrow_released(self, _event=None):
        self.app.frame_scroll_active = False
        if self._step_after is not None:
            self.app.after_cancel(self._step_after)
            self._step_after = None

    def _step(self, step):
        slider = self.app.frame_slider
        f = self.frame()
        if (step > 0 and f < float(slider.cget("to"))) or (step < 0 and f > 0):
            slider.set(f + step)
            self._pending_frame = None
            self.update_plots(f + step)

    def on_option_changed(self, *_):
        if self._installing:
            return
        self.changed = True
        self.update_plots()

    # -- drawing ----------------------------------------------------------------
    def active_kinds(self):
        return [k for k in KINDS if self.app.plot_quantities[k[0]].get()]

    def ticked_positions(self):
        return [i for i, name in enumerate(LEG_POSITIONS) if self.app.plot_segments[name].get()]

    def update_plots(self, frame=None):
        rec = self.recording
        if rec is None:
            logger.warning("[Visualization Update] No data loaded.")
            return
        f = self.frame() if frame is None else frame
        if not 0 <= f < rec.rows:
            logger.warning("[Visualization Update] Index out of bounds.")
            return
        kinds = self.active_kinds()
        if not kinds:
            logger.warning("No visualization types selected.")
            return
        try:
            self._move_markers(f)
            self.update_pose(f)
            self.update_cameras(f)
            if self.changed:  # last: the worker's build then does not slow the steps above
                self._request_plot(kinds)
            self.changed = False
        except Exception as e:
            logger.error("Error: %s", e)

    def _request_plot(self, kinds):
        """Has the plots rebuilt for what is ticked now; the plot on screen stays until the new
        one is ready. Of several requests in a row only the last is shown."""
        fig = self.app.data_view.figure
        request = PlotRequest(self.recording, tuple(kinds), tuple(self.ticked_positions()),
                              tuple(fig.get_size_inches()), fig.dpi)
        self._wanted_plot = request
        self._idle_steps.add(lambda: self._submit(self._build, request))

    def _build(self, request):
        """Worker: builds and renders the plot asked for, unless a newer request overtook it."""
        if request is not self._wanted_plot:
            return
        try:
            plot = Plot(request, self._layout)
        except Exception as e:
            plot = e
        self.app.call_in_ui(self._show_plot, request, plot)

    def _show_plot(self, request, plot):
        """Puts a built plot on the canvas: swaps the figure in and blits what the worker
        rendered, then draws the markers at the slider's frame."""
        if request is not self._wanted_plot:
            return
        self._wanted_plot = None
        if isinstance(plot, Exception):
            logger.error("Error: %s", plot)
            return
        view = self.app.data_view
        canvas, old = view.canvas, view.figure
        fig = plot.figure
        # The canvas's connections (toolbar, blitter) live in its figure's registry: they
        # move with the canvas to the new figure.
        fig._canvas_callbacks = old._canvas_callbacks
        fig.set_canvas(canvas)
        canvas.figure = view.figure = fig
        view.toolbar.update()  # the navigation history was the old axes'
        self._data_blit.artists = [marker for marker, _, _ in plot.markers]
        if tuple(old.get_size_inches()) == plot.size:
            canvas.restore_region(plot.background)
            canvas.blit()
            self._data_blit.background = plot.background
        else:  # resized while it was built
            fig.set_size_inches(old.get_size_inches(), forward=False)
            self._data_blit.invalidate()
        replaced, self._plot = self._plot, plot
        self._move_markers(self.frame())
        if replaced is not None:
            another = replaced.recording is not plot.recording
            replaced.release()
            if another:  # the previous recording's table is freed now
                self._submit(_release_free_heap)

    def _move_markers(self, f):
        plot = self._plot
        if plot is None or plot.recording is not self.recording:
            return
        plot.move_markers(f)
        self._data_blit.update()

    def marker_values(self):
        """{(kind prefix, position): the three plotted values} at the current markers."""
        if self._plot is None:
            return {}
        return {(prefix, i): marker.get_offsets()[:, 1].copy()
                for marker, prefix, i in self._plot.markers}

    def update_pose(self, f):
        try:
            rec = self.recording
            calibrated = self.app.replay_show_calibrated.get()
            quats = [None] * 6
            for i in self.ticked_positions():
                q_all = rec.quaternions(i)
                if q_all is None or not rec.has_data("quat", i):
                    continue
                q = q_all[f]
                if np.isnan(q).any():
                    logger.warning("Skipping IMU %d due to invalid quaternion.", i)
                    continue
                if calibrated:
                    if self.references[i] is None:
                        logger.warning("No calibration reference for IMU %d", i)
                        continue
                    q = replay_data.quaternion_product(self.references[i], q)
                quats[i] = q
            joints = posed_joints(self.app.pose_selector.get(), quats)
            self._draw_skeleton(joints, "Pose Viewer (Calibrated)" if calibrated
                                else "Pose Viewer")
            self.pose_joints = joints
        except Exception as e:
            logger.error("[Pose Viewer] Error updating pose: %s", e)

    def _draw_skeleton(self, joints, title):
        view = self.app.pose_view
        ax = view.ax
        if self._skeleton is None:
            ax.clear()
            ax.set_xlabel("X")
            ax.set_ylabel("Y")
            ax.set_zlabel("Z")
            ax.set_box_aspect(None, zoom=POSE_VIEW_ZOOM)
            ax.set_xlim(-1, 7)
            ax.set_ylim(-3.5, 3.5)
            ax.set_zlim(-3.5, 3.5)
            ax.set_autoscale_on(False)
            bones = [ax.plot([], [], [], color="blue", marker="o", markersize=2,
                             animated=True)[0] for _ in BONES]
            head = ax.plot([], [], [], "o", color="orange", markersize=12, animated=True)[0]
            self._skeleton = (bones, head)
            self._pose_blit.artists = bones + [head]
            self._pose_blit.invalidate()
        bones, head = self._skeleton
        for line, (a, b) in zip(bones, BONES):
            pa, pb = joints[a], joints[b]
            line.set_data_3d([pa[0], pb[0]], [pa[1], pb[1]], [pa[2], pb[2]])
        h = joints["Head"]
        head.set_data_3d([h[0]], [h[1]], [h[2]])
        if ax.get_title() != title:
            ax.set_title(title)
            self._pose_blit.invalidate()
        self._pose_blit.update()

    def pose_view_title(self):
        return self.app.pose_view.ax.get_title()

    def _drop_image(self, c):
        """Takes camera c's image off its axes. The axes keep their title and hidden axis and
        hold nothing else: not cleared, as a clear builds every tick anew (30-40 ms)."""
        if self._images[c] is not None:
            self._images[c].remove()
            self._images[c] = None

    def _clear_camera(self, c):
        view = (self.app.replay_front_view, self.app.replay_side_view)[c]
        self._drop_image(c)
        self._shown[c] = None
        self.shown_index[c] = None
        self._camera_blits[c].artists = []
        self._camera_blits[c].invalidate()
        view.canvas.draw_idle()

    def update_cameras(self, f):
        """Shows beside row f each camera's frame of that row, or none where it had none. A
        frame that needs a seek is decoded on a worker thread and shown when it arrives, so
        a jump of the slider does not wait for it; only the frame asked for last is shown."""
        for c, reader in enumerate(self.videos):
            if reader is None:
                continue
            k = self._asked[c] = reader.frame_of_row(f)
            if k is None:
                self._show_none(c)
                continue
            if reader.is_cheap(k):
                self._show_frame(c, reader, k, reader.frame(k))
                continue
            with self._decode_lock:
                self._wanted[c] = (reader, k)
                self._requested[c] = k
                start = not self._decoding[c]
                self._decoding[c] = True
            if start:
                threading.Thread(target=self._decode, args=(c,), daemon=True,
                                 name=f"replay-video{c + 1}").start()

    def _decode(self, c):
        """Worker: decodes the newest wanted frame of camera c until none is wanted."""
        while True:
            with self._decode_lock:
                job, self._wanted[c] = self._wanted[c], None
                if job is None:
                    self._decoding[c] = False
                    return
            reader, f = job
            try:
                frame = reader.frame(f)
            except Exception as e:  # reported on the event-loop thread
                frame = e
            self.app.call_in_ui(self._show_frame, c, reader, f, frame)

    def cameras_idle(self):
        return self._requested == [None, None]

    def _show_none(self, c):
        """Camera c had no frame yet at the row shown."""
        self._shown[c] = self.shown_index[c] = None
        if self._images[c] is not None:
            self._drop_image(c)
            self._camera_blits[c].artists = []
            self._camera_blits[c].update()

    def _show_frame(self, c, reader, f, frame):
        if self._requested[c] == f:
            self._requested[c] = None
        if reader is not self.videos[c] or f != self._asked[c] or frame is None:
            return
        try:
            if isinstance(frame, Exception):
                raise frame
            view = (self.app.replay_front_view, self.app.replay_side_view)[c]
            image = self._images[c]
            if image is None or self._shown[c].shape != frame.shape:
                self._drop_image(c)
                image = self._images[c] = view.ax.imshow(frame, animated=True,
                                                        interpolation="nearest")
                self._camera_blits[c].artists = [image]
                self._camera_blits[c].invalidate()
            self._shown[c] = frame
            self.shown_index[c] = f
            image.set_data(fitted_image(view, frame))
            self._camera_blits[c].update()
        except Exception as e:
            logger.error("Error at frame %d: %s", f, e)

    def shown_frame(self, c):
        """The video frame shown for camera c (0 or 1), full size, or None."""
        return self._shown[c]

    def close(self):
        self._generation += 1
        self._wanted_plot = None
        self._jobs.put(None)
        for v in self.videos:
            if v is not None:
                v.close()
        self.videos = [None, None]


def _legend_beside(ax, ncol):
    """The legend beside its axes in ncol columns. In three columns each column holds one axis
    (X, Y, Z) and each row one segment."""
    lines = ax.get_lines()
    if ncol == 3:
        # Columns fill top to bottom: all X lines first, then Y, then Z.
        segments = len(lines) // 3
        lines = [lines[3 * s + a] for a in range(3) for s in range(segments)]
    legend = ax.legend(handles=lines, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                       fontsize=LEGEND_FONT_SIZE, ncol=ncol, borderaxespad=0.0,
                       labelspacing=0.2, borderpad=0.3, handlelength=1.8, handletextpad=0.3,
                       columnspacing=0.6)
    legend.tembra_columns = ncol
    return legend


_legend_heights = {}  # (entries, columns, dpi) -> height in pixels


def _legend_height(ax, ncol, renderer):
    """Height of the legend ax would get in ncol columns; it depends only on the number of
    entries, so each is measured once (the measuring legend replaces the axes' own)."""
    key = (len(ax.get_lines()), ncol, ax.figure.dpi)
    if key not in _legend_heights:
        legend = _legend_beside(ax, ncol)
        _legend_heights[key] = legend.get_window_extent(renderer).height
        legend.remove()
    return _legend_heights[key]


class LegendFittingLayout(ConstrainedLayoutEngine):
    """Constrained layout whose legends beside the plots keep within the plots' heights.

    A legend's columns are chosen once its axes are placed: the fewest (the narrowest legend,
    leaving the plot the most width) that keep it within the plot's height. Only a legend
    that changes its columns costs a second placement; a rebuild starts from the columns
    chosen last for the same figure, so that is rare after the first draw or a resize.
    """

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self._chosen = {}  # (entries, axes, figure height) -> columns

    @staticmethod
    def _key(fig, ax):
        return len(ax.get_lines()), len(fig.axes), round(fig.bbox.height)

    def columns_for(self, fig, ax):
        return self._chosen.get(self._key(fig, ax), 2)

    def execute(self, fig):
        _let_go(super().execute(fig))
        if self._fit(fig):
            _let_go(super().execute(fig))

    def _fit(self, fig):
        renderer = fig.canvas.get_renderer()
        changed = False
        for ax in fig.axes:
            legend = ax.get_legend()
            if legend is None or not ax.get_lines():
                continue
            room = ax.get_position().height * fig.bbox.height
            ncol = next((n for n in (1, 2) if _legend_height(ax, n, renderer) <= room), 3)
            self._chosen[self._key(fig, ax)] = ncol
            if ncol != legend.tembra_columns or ax.get_legend() is not legend:
                changed |= ncol != legend.tembra_columns
                _legend_beside(ax, ncol)
        return changed


def _let_go(grids):
    """Unlinks the grids a constrained layout leaves behind. Each grid holds its children in
    an object array, which the cycle collector does not look into, so every layout kept its
    grids (and their solver) for good; unlinked, they are freed as soon as it has run."""
    for grid in grids.values():
        if hasattr(grid, "children"):  # the map also holds a flag
            grid.children = grid.parent = None


def _at_most_ticks(n):
    from matplotlib.ticker import MaxNLocator
    return MaxNLocator(nbins=n - 1)
