"""Replay of a recording on the Visualization tab: plots, pose viewer and camera videos.

Files are read on a daemon thread; everything that touches Tk runs on the event-loop thread
(results come back through `app.call_in_ui`). Slider moves are coalesced: a burst of moves
draws the latest frame once. The sample markers are blitted over a cached background, so a
step does not redraw the long lines under them.
"""
import os
import threading
import time
from tkinter import filedialog

import cv2
import numpy as np
from matplotlib.layout_engine import ConstrainedLayoutEngine

from src.gui.dialogs import modal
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
CAMERA_TITLES = ("Front View", "Side View")
REPEAT_MS = 10
REPEAT_DELAY_MS = 300
PROGRESS_PERIOD_S = 0.1
# The 3-D box drawn smaller than its axes: the z label sits beyond the z tick labels, right of
# the axes, and a full-size box in the narrow figure pushes it off the figure.
POSE_VIEW_ZOOM = 0.8


class Blitter:
    """Draws a figure's animated artists over a cached background.

    A full draw (first show, resize, pan, rotation) recaptures the background; a frame step
    only restores it, draws the moving artists and copies the result to the screen.
    """

    def __init__(self, view):
        self.view = view
        self.artists = []
        self.background = None
        view.canvas.mpl_connect("draw_event", self._on_full_draw)

    def _on_full_draw(self, _event):
        self.background = self.view.canvas.copy_from_bbox(self.view.figure.bbox)
        for artist in self.artists:
            artist.axes.draw_artist(artist)

    def invalidate(self):
        self.background = None

    def update(self):
        canvas = self.view.canvas
        if self.background is None:
            canvas.draw()  # captures the background and draws the artists
            return
        canvas.restore_region(self.background)
        for artist in self.artists:
            artist.axes.draw_artist(artist)
        canvas.blit(self.view.figure.bbox)


DISPLAY_BUCKETS = 800  # about one per pixel column of the plots


def decimated(x, y, start, stop, buckets=DISPLAY_BUCKETS):
    """Indices of the points to draw between start and stop: each bucket's lowest and highest
    point, so peaks survive; every point when there are few."""
    if stop - start <= 2 * buckets:
        return np.arange(start, stop)
    size = -(-(stop - start) // buckets)
    end = start + (stop - start) // size * size
    block = y[start:end].reshape(-1, size)
    offsets = np.arange(start, end, size)
    low = np.argmin(np.where(np.isnan(block), np.inf, block), axis=1) + offsets
    high = np.argmax(np.where(np.isnan(block), -np.inf, block), axis=1) + offsets
    keep = np.concatenate([[start], low, high, np.arange(end, stop), [stop - 1]])
    return np.unique(keep)


class ReplayController:
    def __init__(self, app):
        self.app = app
        self.recording = None
        self.x = None                  # time axis (seconds since the first sample)
        self.videos = [None, None]
        self.video_paths = {}          # video file name -> path
        self.references = [None] * 6
        self.changed = True
        self.pose_joints = None        # joints drawn last, for inspection
        self._generation = 0
        self._pending_frame = None
        self._markers = []             # (scatter, kind prefix, position)
        self._lines = []               # (line, values column) drawn decimated
        self._skeleton = None
        self._images = [None, None]
        self._shown = [None, None]
        self.shown_index = [None, None]   # frame number of the video frame shown
        self._decode_lock = threading.Lock()
        self._wanted = [None, None]       # (reader, frame) the decode worker is to read next
        self._requested = [None, None]    # frame awaited from the worker
        self._decoding = [False, False]
        self._x_sorted = True
        self._step_after = None
        self._loading = False
        self._installing = False
        self.ask_folder = lambda: modal(filedialog.askdirectory, app,
                                        title="Select Recordings Folder")
        self._data_blit = Blitter(app.data_view)
        # Legends in as many columns as keep them within their plots, at every size.
        app.data_view.figure.set_layout_engine(LegendFittingLayout())
        self._pose_blit = Blitter(app.pose_view)
        self._camera_blits = [Blitter(app.replay_front_view), Blitter(app.replay_side_view)]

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
            self.app.load_path = folder
            names = replay_data.list_recordings(folder)
            selector = self.app.recording_selector
            if not names:
                text = "No CSV files found in the selected folder."
                logger.warning(text)
                self._status(text)
                selector.configure(values=[], state="disabled")
                selector.set("")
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
        if not os.path.isfile(path):
            logger.error("CSV file not found: %s", path)
            self._status(f"CSV file not found: {name}")
            return
        self._generation += 1
        generation = self._generation
        self._loading = True
        self._progress(generation, 0, 1)
        self._status(f"Loading {name}…")
        threading.Thread(target=self._read, args=(generation, path), daemon=True,
                         name="replay-load").start()

    def _read(self, generation, path):
        """Background thread: the table, then the videos; hands the result to the UI."""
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
        except RecordingError as e:
            self.app.call_in_ui(self._failed, generation, str(e))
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
                videos[c] = VideoReader(video_path)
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
        self.app.replay_status.configure(text=text)

    def _failed(self, generation, message):
        if generation != self._generation:
            return
        self._loading = False
        logger.error("%s", message)
        self._status(message)
        self.app.replay_progress["value"] = 0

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
            self._failed(generation, f"{recording.path} holds no samples")
            return
        for v in self.videos:
            if v is not None:
                v.close()
        self.recording = recording
        stamps = recording.timestamps
        finite = np.isfinite(stamps)
        self.x = ((stamps - stamps[finite][0]) / 1000.0 if finite.all()
                  else np.arange(recording.rows, dtype=float) / 60.0)
        self._x_sorted = bool(np.all(np.diff(self.x) >= 0))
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
        self.references = replay_data.reference_inverses(recording)
        for i in range(6):
            if self.references[i] is not None:
                logger.debug(" IMU %d reference saved from frame 0.", i)
            elif recording.quaternions(i) is not None and recording.has_data("quat", i):
                logger.warning(" Invalid quaternion for IMU %d in frame 0.", i)
        self.changed = True
        self._pending_frame = None
        app.frame_slider.set(0)
        self.update_plots(0)
        text = f"{os.path.basename(recording.path)}: {recording.rows} samples"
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
            reader = VideoReader(path)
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
            if self.changed:
                self._rebuild(kinds)
            self._move_markers(f)
            self.update_pose(f)
            self.update_cameras(f)
            self.changed = False
        except Exception as e:
            logger.error("Error: %s", e)

    def _rebuild(self, kinds):
        rec = self.recording
        view = self.app.data_view
        fig = view.figure
        fig.clear()
        axes = np.atleast_1d(fig.subplots(len(kinds), 1, sharex=True, squeeze=False)[:, 0])
        self._markers = []
        self._lines = []
        self._data_blit.artists = []
        for ax, (name, prefix, short, unit, colours) in zip(axes, kinds):
            for i in self.ticked_positions():
                values = rec.kind(prefix, i)
                if values is None or not np.isfinite(values).any():
                    continue
                for a, axis in enumerate("XYZ"):
                    keep = decimated(self.x, values[:, a], 0, rec.rows)
                    line, = ax.plot(self.x[keep], values[keep, a], linewidth=0.9,
                                    color=SEGMENT_COLOURS[i], linestyle=AXIS_STYLES[axis],
                                    label=f"{SHORT_LABELS[i]} {short} {axis}")
                    self._lines.append((line, values[:, a]))
                marker = ax.scatter([np.nan] * 3, [np.nan] * 3, s=40, c=list(colours),
                                    zorder=5, animated=True)
                self._markers.append((marker, prefix, i))
                self._data_blit.artists.append(marker)
            ax.set_ylabel(unit)
            ax.grid(True)
            ax.xaxis.set_major_locator(_at_most_ticks(6))
        axes[-1].set_xlabel(TIME_LABEL)
        fig.suptitle(" | ".join(k[0] for k in kinds), fontweight="bold", fontsize=10)
        fig.get_layout_engine().set(hspace=0.02, h_pad=0.02, w_pad=0.02)
        engine = fig.get_layout_engine()
        for ax in axes:
            if ax.lines:
                _legend_beside(ax, engine.columns_for(fig, ax))
        self._thin_lines(axes[0])
        for ax in axes:  # shared axes tell only the one that was moved
            ax.callbacks.connect("xlim_changed", self._thin_lines)
        self._data_blit.invalidate()

    def _thin_lines(self, ax):
        """Gives each line the points that show at the current time range (all of them once
        zoomed in far enough); the full data stay with the markers."""
        x = self.x
        lo, hi = sorted(ax.get_xlim())
        if self._x_sorted:
            start = max(0, int(np.searchsorted(x, lo, "left")) - 1)
            stop = min(len(x), int(np.searchsorted(x, hi, "right")) + 1)
        else:
            start, stop = 0, len(x)
        for line, y in self._lines:
            keep = decimated(x, y, start, stop)
            line.set_data(x[keep], y[keep])

    def _move_markers(self, f):
        rec = self.recording
        for marker, prefix, i in self._markers:
            values = rec.kind(prefix, i)[f]
            marker.set_offsets(np.column_stack([np.full(3, self.x[f]), values]))
        self._data_blit.update()

    def marker_values(self):
        """{(kind prefix, position): the three plotted values} at the current markers."""
        return {(prefix, i): marker.get_offsets()[:, 1].copy()
                for marker, prefix, i in self._markers}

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

    def _clear_camera(self, c):
        view = (self.app.replay_front_view, self.app.replay_side_view)[c]
        view.ax.clear()
        view.ax.set_title(CAMERA_TITLES[c])
        view.ax.set_axis_off()
        self._images[c] = None
        self._shown[c] = None
        self.shown_index[c] = None
        self._camera_blits[c].artists = []
        self._camera_blits[c].invalidate()
        view.canvas.draw_idle()

    def update_cameras(self, f):
        """Shows frame f of each video. A frame that needs a seek is decoded on a worker
        thread and shown when it arrives, so a jump of the slider does not wait for it."""
        for c, reader in enumerate(self.videos):
            if reader is None or f >= len(reader):
                continue
            if reader.is_cheap(f):
                self._show_frame(c, reader, f, reader.frame(f))
                continue
            with self._decode_lock:
                self._wanted[c] = (reader, f)
                self._requested[c] = f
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

    def _show_frame(self, c, reader, f, frame):
        if self._requested[c] == f:
            self._requested[c] = None
        if reader is not self.videos[c] or frame is None:
            return
        try:
            if isinstance(frame, Exception):
                raise frame
            view = (self.app.replay_front_view, self.app.replay_side_view)[c]
            image = self._images[c]
            if image is None or self._shown[c].shape != frame.shape:
                view.ax.clear()
                view.ax.set_title(CAMERA_TITLES[c])
                view.ax.set_axis_off()
                image = self._images[c] = view.ax.imshow(frame, animated=True,
                                                        interpolation="nearest")
                self._camera_blits[c].artists = [image]
                self._camera_blits[c].invalidate()
            self._shown[c] = frame
            self.shown_index[c] = f
            image.set_data(self._fitted(view, frame))
            self._camera_blits[c].update()
        except Exception as e:
            logger.error("Error at frame %d: %s", f, e)

    @staticmethod
    def _fitted(view, frame):
        """The frame scaled down to the axes' size on screen: drawing then resamples little."""
        box = view.ax.get_window_extent()
        w, h = int(box.width), int(box.height)
        scale = min(w / frame.shape[1], h / frame.shape[0], 1.0)
        if scale >= 0.9 or w < 2 or h < 2:
            return frame
        size = (max(1, int(frame.shape[1] * scale)), max(1, int(frame.shape[0] * scale)))
        return cv2.resize(frame, size, interpolation=cv2.INTER_AREA)

    def shown_frame(self, c):
        """The video frame shown for camera c (0 or 1), full size, or None."""
        return self._shown[c]

    def close(self):
        self._generation += 1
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
        super().execute(fig)
        if self._fit(fig):
            super().execute(fig)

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


def _at_most_ticks(n):
    from matplotlib.ticker import MaxNLocator
    return MaxNLocator(nbins=n - 1)
