"""Replay of recordings written by FileManager: table, videos, plots, pose viewer, arrows."""
import datetime
import gc
import math
import os
import queue
import shutil
import threading
import tracemalloc

import numpy as np
import pytest

from conftest import HANG_S, pump
from src.utils import replay_data
from src.utils.filemanager import FileManager
from src.utils.replay_data import RecordingError, VideoReader, read_recording
from src.utils.replay_pose import BONES, posed_joints

ROWS = 45
SLOTS = (0, 1, -1, 2, 3, 4)   # Left Foot has no sensor
W, H = 64, 48
NOW = datetime.datetime(2024, 1, 31, 15, 45, 2)


def frame(k, camera):
    """A frame that names its row and camera through its colour (robust to compression)."""
    f = np.zeros((H, W, 3), np.uint8)
    f[:] = (10 + 20 * (k % 12), 60 + 120 * camera, 10 + 20 * (k // 12))
    return f


def which_frame(image):
    """(row, camera) of an image made by frame()."""
    r, g, b = (float(image[..., c].mean()) for c in range(3))
    return round((r - 10) / 20) + 12 * round((b - 10) / 20), round((g - 60) / 120)


def quaternion(k, sensor):
    angle = 0.05 * k + 0.3 * sensor
    axis = np.array([1.0, 2.0, 0.5 + sensor]) / np.linalg.norm([1.0, 2.0, 0.5 + sensor])
    return np.concatenate([[math.cos(angle / 2)], math.sin(angle / 2) * axis])


def entry(k, first_frames=(0, 0)):
    """Row k of a recording whose camera c has frames from row first_frames[c] on."""
    n = 5
    sensors = np.arange(n)[:, None]
    return {"timestamp": 1706712302.5 + k / 60.0,
            "imu": np.array([quaternion(k, s) for s in range(n)]),
            "imu_acc": sensors * 10.0 + k * 0.01 + np.array([1.0, 2.0, 3.0]),
            "imu_ang": sensors * 10.0 - k * 0.02 + np.array([4.0, 5.0, 6.0]),
            "imu_mag": sensors * 10.0 + k * 0.03 + np.array([7.0, 8.0, 9.0]),
            "imu_ts": np.arange(n) * 1000.0 + k,
            "frame_cam1": frame(k, 0) if k >= first_frames[0] else None,
            "frame_cam2": frame(k, 1) if k >= first_frames[1] else None}


def write_recording(folder, rows=ROWS, pose="Lying", first_frames=(0, 0)):
    q = queue.Queue()
    entries = [entry(k, first_frames) for k in range(rows)]
    for e in entries:
        q.put(e)
    result = FileManager(str(folder)).save_recording(q, list(SLOTS), "P01", "Toe-Taps", pose,
                                                     "CL", now=NOW)
    return result, entries


def expected(entries, k, kind, position):
    """What the file holds for row k: the assigned sensor's values rounded to 4 decimals."""
    s = SLOTS[position]
    return np.round(np.asarray(entries[k][{"acc": "imu_acc", "ang": "imu_ang", "mag": "imu_mag",
                                           "quat": "imu"}[kind]][s]), 4)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recording")
    result, entries = write_recording(folder)
    return folder, result, entries


# -- the table ----------------------------------------------------------------

def test_table_reads_back_every_row_and_the_pose(recording):
    _, result, entries = recording
    rec = read_recording(result.csv_path)
    assert rec.rows == ROWS and rec.pose == "Lying" and not rec.warnings
    for k in (0, 17, ROWS - 1):
        assert rec.timestamps[k] == math.floor(entries[k]["timestamp"] * 1000)
        for kind in ("acc", "ang", "mag"):
            np.testing.assert_array_equal(rec.kind(kind, 3)[k], expected(entries, k, kind, 3))
        np.testing.assert_array_equal(rec.quaternions(0)[k], expected(entries, k, "quat", 0))
    assert not rec.has_data("acc", 2) and rec.has_data("acc", 5)
    ref = replay_data.reference_inverses(rec)
    assert ref[2] is None
    np.testing.assert_allclose(replay_data.quaternion_product(ref[1], rec.quaternions(1)[0]),
                               [1, 0, 0, 0], atol=1e-12)


@pytest.mark.parametrize("block", [1, 7, 300, 4000, 1 << 20])
def test_reading_in_blocks_gives_the_same_table_and_reports_progress(recording, monkeypatch,
                                                                   block):
    _, result, _ = recording
    whole = read_recording(result.csv_path)
    monkeypatch.setattr(replay_data, "BLOCK_BYTES", block)
    seen = []
    rec = read_recording(result.csv_path, progress=lambda d, t: seen.append((d, t)))
    np.testing.assert_array_equal(rec.table, whole.table)
    assert rec.pose == "Lying"
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and seen[-1][0] == seen[-1][1]
    assert seen[-1][1] == os.path.getsize(result.csv_path)
    assert read_recording(result.csv_path, cancelled=lambda: True) is None


def test_a_long_table_reads_as_written_and_a_read_can_be_cancelled(long_recording):
    folder, table = long_recording
    path = str(next(folder.glob("*.csv")))
    seen = []
    rec = read_recording(path, progress=lambda d, t: seen.append((d, t)))
    np.testing.assert_array_equal(rec.table, table)
    assert rec.table.strides[0] == rec.table.itemsize  # each column in one piece
    assert rec.pose == "Sitting" and not rec.warnings
    assert len(seen) > 1 and seen[-1] == (os.path.getsize(path),) * 2
    # Cancelled after its first block: nothing comes back, and nothing more is read.
    blocks = []
    assert read_recording(path, progress=lambda d, t: blocks.append(d),
                          cancelled=lambda: bool(blocks)) is None
    assert len(blocks) == 1


def test_a_file_without_the_pose_line_keeps_its_last_sample(recording, tmp_path):
    _, result, _ = recording
    with open(result.csv_path, newline="") as f:
        lines = f.read().splitlines(keepends=True)
    assert lines[-1].startswith("#POSE=")
    path = tmp_path / "nopose.csv"
    path.write_text("".join(lines[:-1]), newline="")
    rec = read_recording(str(path))
    assert rec.rows == ROWS and rec.pose is None


def _header():
    from src.utils.filemanager import CSV_HEADER
    return ",".join(CSV_HEADER)


ROW = ",".join(["1706712302500"] + ["1"] * 84)
LAST = ROW[:-1] + "41.7387"  # a last field of several characters


@pytest.mark.parametrize("text, message, rows", [
    ("", "is empty", None),
    ("a,b,c\r\n1,2,3\r\n", "no \"timestamp\" column", None),
    (f"{_header()}\r\n{ROW}\r\n1,2,3\r\n{ROW}\r\n#POSE=S\r\n", "line 3: 3 fields, expected 85",
     None),
    (f"{_header()}\r\n{ROW}\r\n{ROW.replace(',1,', ',x1,', 1)}\r\n#POSE=S\r\n",
     "line 3, column 2: 'x1' is not a number", None),
    (f"{_header()}\r\n{ROW},7\r\n#POSE=S\r\n", "line 2: 86 fields", None),
    (f"{_header()}\r\n{ROW}\r\n{ROW},7\r\n#POSE=S\r\n", "line 3: 86 fields", None),
    (f"{_header()}\r\n{ROW}\r\n1706712302500,1\r\n{ROW},7\r\n", "line 3: 2 fields", None),
    (f"{_header()}\r\n#POSE=ST\r\n", None, 0),
    (f"{_header()}\r\n1706712302500,," + ",1" * 82 + "\r\n#POSE=L\r\n", None, 1),
], ids=["empty", "not-a-recording", "short-row", "non-numeric", "long-first-row", "long-row",
        "short-and-long-row", "no-samples", "empty-fields"])
def test_malformed_tables(tmp_path, text, message, rows):
    path = tmp_path / "bad.csv"
    path.write_text(text, newline="")
    if message is not None:
        with pytest.raises(RecordingError, match=message.replace("(", r"\(")):
            read_recording(str(path))
        return
    rec = read_recording(str(path))
    assert rec.rows == rows and not rec.warnings
    if rows == 1:
        assert np.isnan(rec.table[0, 1:3]).all() and (rec.table[0, 3:] == 1).all()


CUTS = {"before-LF": len(LAST) + 1, "in-an-earlier-field": len(LAST) - 10, "early": 40,
        **{f"{k}-into-the-last-field": len(LAST) - len("41.7387") + k for k in range(8)}}


@pytest.mark.parametrize("cut", CUTS.values(), ids=CUTS.keys())
def test_a_last_line_cut_short_is_left_out(tmp_path, cut):
    """A file still being written: its last line ends wherever the writer stood. Without its
    line end it is left out, whatever its number of fields."""
    whole = f"{_header()}\r\n{ROW}\r\n{ROW}\r\n{LAST}\r\n#POSE=S\r\n"
    path = tmp_path / "cut.csv"
    path.write_text(whole[:whole.index(LAST) + cut], newline="")
    rec = read_recording(str(path))
    assert rec.rows == 2 and rec.pose is None
    assert (rec.table[:, 1:] == 1).all()
    assert len(rec.warnings) == 1 and "last line is cut short (line 4)" in rec.warnings[0]


@pytest.mark.parametrize("tail, pose, rows, cut", [
    ("#POSE=S\r\n", "Sitting", 2, False),
    ("#POSE=L\r\n\r\n", "Lying", 2, False),     # blank lines after it
    ("#POSE=ST\r\n", "Standing", 2, False),
    ("#POSE=S", None, 2, True),                 # cut short: it may have been "ST"
    ("#POSE=ST\r", None, 2, True),
    ("", None, 2, False),                       # saved without it: every sample stays
])
def test_the_pose_line(tmp_path, tail, pose, rows, cut):
    path = tmp_path / "pose.csv"
    path.write_text(f"{_header()}\r\n{ROW}\r\n{LAST}\r\n{tail}", newline="")
    rec = read_recording(str(path))
    assert (rec.rows, rec.pose, bool(rec.warnings)) == (rows, pose, cut)
    assert rec.table[-1, -1] == 41.7387


# -- the videos ----------------------------------------------------------------

def test_video_frames_are_read_on_demand_in_any_order(recording):
    _, result, _ = recording
    reader = VideoReader(result.video_paths[1], ROWS, cache_frames=4)
    try:
        assert len(reader) == ROWS and reader.size == (W, H)
        for k in (0, 1, 2, 30, 5, 44, 43, 12, 12):
            got = reader.frame(k)
            assert which_frame(got) == (k, 1)
        assert len(reader._cache) <= 4
        assert reader.frame(ROWS) is None and reader.frame(-1) is None
    finally:
        reader.close()


@pytest.mark.parametrize("content", [b"", b"not a video at all" * 100])
def test_an_unreadable_video_is_an_error(tmp_path, content):
    path = tmp_path / "x_camera1.mp4"
    path.write_bytes(content)
    with pytest.raises(RecordingError):
        VideoReader(str(path), 1)


# -- the tab ---------------------------------------------------------------------

def settled(app):
    """Runs the event loop until the replay has read, plotted and shown all it was asked to."""
    assert pump(app, HANG_S, until=app.replay.idle)


def load(app, folder, name=None):
    app.replay.load_data(str(folder))
    if name is not None:
        app.recording_selector.set(name)
        app.replay.on_recording_selected()
    settled(app)


def show(app, k):
    app.frame_slider.set(k)
    app.update_idletasks()  # the slider's command runs in idle time, and asks for the draw
    settled(app)
    assert app.replay.frame() == k


def test_tab_replays_what_was_written(app, recording):
    folder, result, entries = recording
    app.notebook.select(app.visualization_tab)
    load(app, folder)
    replay = app.replay
    assert replay.recording.rows == ROWS
    assert (app.frame_slider.cget("from"), app.frame_slider.cget("to")) == (0, ROWS - 1)
    assert app.pose_selector.get() == "Lying"
    assert [app.plot_segments[n].get() for n in app.plot_segments] == [True, True, False,
                                                                       True, True, True]
    assert app.video_selector1.get() == os.path.basename(result.video_paths[0])
    assert str(app.video_selector2.cget("state")) == "readonly"
    app.plot_quantities["Magnetic Field"].set(True)
    settled(app)
    for k in (0, 21, ROWS - 1, 3):
        show(app, k)
        values = replay.marker_values()
        assert {key[1] for key in values} == {0, 1, 3, 4, 5}
        assert {key[0] for key in values} == {"acc", "ang", "mag"}
        for (kind, i), got in values.items():
            np.testing.assert_array_equal(got, expected(entries, k, kind, i))
        quats = [None if SLOTS[i] < 0 else expected(entries, k, "quat", i) for i in range(6)]
        want = posed_joints("Lying", quats)
        for name, p in want.items():
            np.testing.assert_allclose(replay.pose_joints[name], p, atol=1e-12)
        bones, head = replay._skeleton
        for line, (a, b) in zip(bones, BONES):
            xs, ys, zs = line.get_data_3d()
            np.testing.assert_allclose([xs[1], ys[1], zs[1]], want[b], atol=1e-12)
        for c in (0, 1):
            shown = replay.shown_frame(c)
            assert shown.shape == (H, W, 3)
            assert which_frame(shown) == (k, c) and replay.shown_index[c] == k
    # Legends name what is plotted: three lines per sensor-bearing segment and kind.
    axes = app.data_view.figure.axes
    assert [ax.get_ylabel() for ax in axes] == ["m/s²", "rad/s", "μT"]
    assert axes[-1].get_xlabel() == "Timestamp (s)"
    assert [line.get_label() for line in axes[0].lines][:3] == [
        "L Thigh Acc X", "L Thigh Acc Y", "L Thigh Acc Z"]
    assert len(axes[1].lines) == 15
    assert app.data_view.figure._suptitle.get_text() == \
        "Acceleration | Angular Velocity | Magnetic Field"


def test_each_row_shows_the_frames_its_cameras_had_when_it_was_recorded(app, tmp_path):
    """Cameras that started late: their videos lack the first rows' frames. Beside each row
    the frame that was the camera's latest then, and nothing before its first frame; in any
    order of rows (a frame read on, one sought, none)."""
    late = (3, 11)
    write_recording(tmp_path, first_frames=late)
    app.notebook.select(app.visualization_tab)
    load(app, tmp_path)
    replay = app.replay
    assert [len(v) for v in replay.videos] == [ROWS - n for n in late]
    for k in (30, 0, 11, 12, 13, 2, 3, ROWS - 1, 10, 4, 5):
        show(app, k)
        for c in (0, 1):
            shown = replay.shown_frame(c)
            if k < late[c]:
                assert shown is None and replay.shown_index[c] is None, (k, c)
            else:
                assert which_frame(shown) == (k, c) and replay.shown_index[c] == k - late[c]


def test_the_replay_is_idle_only_once_its_figures_are_drawn(app, recording):
    """A figure that must be drawn whole (its kept picture gone, as after a resize) waits for
    an idle moment of the event loop: until it is drawn, not everything asked is shown."""
    folder, _, _ = recording
    app.notebook.select(app.visualization_tab)
    load(app, folder)
    replay = app.replay
    pose = replay._pose_blit
    pose.invalidate()
    replay.update_pose(replay.frame())
    assert pose.background is None and not replay.idle()
    settled(app)
    assert pose.background is not None


def _inside(box, left, bottom, right, top, slack=0.5):
    return (box.x0 >= left - slack and box.y0 >= bottom - slack and box.x1 <= right + slack
            and box.y1 <= top + slack)


def _named_artists(fig):
    """(what, artist) of every title, axis label and legend drawn in the figure."""
    named = []
    if fig._suptitle is not None:
        named.append(("figure title", fig._suptitle))
    for ax in fig.axes:
        axes = [ax.xaxis, ax.yaxis] + ([ax.zaxis] if hasattr(ax, "zaxis") else [])
        named += [(f"axis label {a.label.get_text()!r}", a.label) for a in axes]
        named.append((f"title {ax.get_title()!r}", ax.title))
        if ax.get_legend() is not None:
            named.append((f"legend of {ax.get_ylabel()!r}", ax.get_legend()))
    return [(what, a) for what, a in named
            if a.get_visible() and (not hasattr(a, "get_text") or a.get_text())]


def test_everything_on_the_tab_shows_at_the_window_size(app, recording):
    folder, _, _ = recording
    app.notebook.select(app.visualization_tab)
    app.plot_quantities["Magnetic Field"].set(True)  # the fullest figure: 3 axes, 45 lines
    load(app, folder)
    views = [getattr(app, n) for n in ("data_view", "pose_view", "replay_front_view",
                                       "replay_side_view")]
    # The window at its size, and each figure at its canvas's (a resize arrives as an event).
    assert pump(app, HANG_S, until=lambda: (app.winfo_width(), app.winfo_height()) == (850, 900)
                and all(abs(v.figure.bbox.width - v.widget.winfo_width()) < 1 and
                        abs(v.figure.bbox.height - v.widget.winfo_height()) < 1 for v in views))
    top_x, top_y = app.winfo_rootx(), app.winfo_rooty()

    def window_box(widget):
        x, y = widget.winfo_rootx() - top_x, widget.winfo_rooty() - top_y
        return x, y, x + widget.winfo_width(), y + widget.winfo_height()

    for name in ("data_view", "pose_view", "replay_front_view", "replay_side_view"):
        view = getattr(app, name)
        # The canvas shows whole in its frame, and the figure is the canvas's size.
        x0, y0, x1, y1 = window_box(view.widget)
        fx0, fy0, fx1, fy1 = window_box(view.widget.master)
        assert fx0 <= x0 and fy0 <= y0 and x1 <= fx1 and y1 <= fy1 <= 900 and fx1 <= 850, name
        view.canvas.draw()
        fig = view.figure
        width, height = view.widget.winfo_width(), view.widget.winfo_height()
        assert (fig.bbox.width, fig.bbox.height) == pytest.approx((width, height)), name
        renderer = view.canvas.get_renderer()
        drawn = _named_artists(fig)
        assert drawn, name
        for what, artist in drawn:
            box = artist.get_window_extent(renderer)
            assert _inside(box, 0, 0, width, height), (name, what, box.extents, width, height)
        for ax in fig.axes:  # tick labels and all else the axes draws
            box = ax.get_tightbbox(renderer)
            assert _inside(box, 0, 0, width, height), (name, box.extents, width, height)
    # The plots keep room beside their legends.
    for ax in app.data_view.figure.axes:
        assert ax.get_window_extent().width > 0.45 * app.data_view.figure.bbox.width
    # The data controls show whole in their frame, the status line under them included.
    control = app.replay_status.master
    cx0, cy0, cx1, cy1 = window_box(control)
    for child in control.winfo_children():
        if child.winfo_ismapped():
            x0, y0, x1, y1 = window_box(child)
            assert cx0 <= x0 and cy0 <= y0 and x1 <= cx1 and y1 <= cy1, (str(child), child.winfo_class())


def test_ticks_change_the_plots_and_calibrated_pose(app, recording):
    folder, _, entries = recording
    load(app, folder)
    replay = app.replay
    show(app, 10)
    app.plot_quantities["Acceleration"].set(False)
    app.plot_segments["Right Foot"].set(False)
    settled(app)
    assert [ax.get_ylabel() for ax in app.data_view.figure.axes] == ["rad/s"]
    assert {key for key in replay.marker_values()} == {("ang", i) for i in (0, 1, 3, 4)}
    app.replay_show_calibrated.set(True)
    settled(app)
    assert replay.pose_view_title() == "Pose Viewer (Calibrated)"
    refs = replay.references
    quats = [None] * 6
    for i in (0, 1, 3, 4):
        quats[i] = replay_data.quaternion_product(refs[i], expected(entries, 10, "quat", i))
    for name, p in posed_joints("Lying", quats).items():
        np.testing.assert_allclose(replay.pose_joints[name], p, atol=1e-12)


def timers_served(app, ms):
    """Serves the event loop until a timer set now for `ms` milliseconds has fired, and so
    every timer due before it."""
    fired = []
    app.after(ms, fired.append, True)
    assert pump(app, HANG_S, until=lambda: fired)


def test_arrows_step_while_held_and_stop_on_release(app, recording):
    from src.gui.replay import REPEAT_DELAY_MS, REPEAT_MS
    repeats = REPEAT_DELAY_MS + 5 * REPEAT_MS  # the first repeat and a few more
    folder, _, _ = recording
    load(app, folder)
    show(app, 5)
    app.frame_forward_button.event_generate("<ButtonPress-1>", x=3, y=3)
    assert app.replay.frame() == 6 and app.frame_scroll_active
    assert pump(app, HANG_S, until=lambda: app.replay.frame() > 7)  # repeating while held
    app.frame_forward_button.event_generate("<ButtonRelease-1>", x=3, y=3)
    moved = app.replay.frame()
    assert not app.frame_scroll_active
    timers_served(app, repeats)
    assert app.replay.frame() == moved
    show(app, 1)
    app.replay.arrow_pressed(-1)
    assert pump(app, HANG_S, until=lambda: app.replay.frame() == 0)
    timers_served(app, repeats)  # held at the first row, repeating
    app.replay.arrow_released()
    assert app.replay.frame() == 0
    show(app, ROWS - 1)
    app.replay.arrow_pressed(+1)
    app.replay.arrow_released()
    assert app.replay.frame() == ROWS - 1


def _rewrite(path, edit):
    with open(path, newline="") as f:
        lines = f.read().split("\r\n")
    with open(path, "w", newline="") as f:
        f.write("\r\n".join(edit(lines)))


def _drop_last_columns(lines):
    return [",".join(line.split(",")[:-3]) if "," in line else line for line in lines]


# (case, damage done to a fresh 8-row recording, what the tab must show)
PROBLEMS = [
    ("bad-table", lambda r: _rewrite(r.csv_path, lambda ls: ls[:2] + ["1,zz"] + ls[2:]),
     "line 3: 2 fields"),
    ("missing-video", lambda r: os.remove(r.video_paths[1]), "camera 2 video missing"),
    ("unreadable-video", lambda r: open(r.video_paths[0], "wb").write(b"\0" * 999),
     "camera 1 video unreadable"),
    ("missing-columns", lambda r: _rewrite(r.csv_path, _drop_last_columns), "8 samples"),
    ("empty-folder", lambda r: [os.remove(p) for p in r.kept_paths], None),
]


def test_problems_are_reported_and_nothing_breaks(app, tmp_path, caplog):
    app.plot_quantities["Magnetic Field"].set(True)
    for case, damage, status in PROBLEMS:
        folder = tmp_path / case
        folder.mkdir()
        result, _ = write_recording(folder, rows=8, pose="Sitting")
        damage(result)
        app.replay.load_data(str(folder))
        settled(app)
        shown = app.replay_status.cget("text")
        if status is not None:
            assert status in shown, (case, shown)
        if case == "bad-table":
            assert app.replay.recording is None
            assert app.replay.update_plots(0) is None and "No data loaded" in caplog.text
        elif case == "missing-video":
            assert app.replay.recording.rows == 8
            assert str(app.video_selector2.cget("state")) == "disabled"
            assert app.replay.shown_frame(1) is None and app.replay.shown_frame(0) is not None
            assert "Camera2 file not found" in caplog.text
        elif case == "unreadable-video":
            assert app.replay.shown_frame(0) is None and app.replay.shown_frame(1) is not None
        elif case == "missing-columns":
            kinds = set(app.replay.marker_values())
            assert ("mag", 5) not in kinds and ("mag", 4) in kinds and ("acc", 5) in kinds
        else:
            assert "No CSV files found" in caplog.text
            assert str(app.recording_selector.cget("state")) == "disabled"


def _views(app):
    """What the tab shows of a recording: the recording and slider range, the plotted
    kinds, the pose viewer's bones, the video frames and their selectors."""
    replay = app.replay
    bones = replay._skeleton[0] if replay._skeleton is not None else []
    return {"recording": replay.recording and os.path.basename(replay.recording.path),
            "slider": (app.frame_slider.cget("from"), app.frame_slider.cget("to")),
            "plots": [ax.get_ylabel() for ax in app.data_view.figure.axes],
            "markers": sorted(replay.marker_values()),
            "bones": sum(len(line.get_data_3d()[0]) > 0 for line in bones),
            "videos": [replay.shown_frame(c) is not None for c in (0, 1)],
            "video selectors": [app.video_selector1.get(), app.video_selector2.get()]}


NOTHING_SHOWN = {"recording": None, "slider": (0, 0), "plots": [], "markers": [], "bones": 0,
                 "videos": [False, False], "video selectors": ["", ""]}


@pytest.mark.parametrize("content, problem", [
    (_header() + "\r\n#POSE=S\r\n", "holds no samples"),
    ("name,age\r\nAda,36\r\n", "no \"timestamp\" column"),
], ids=["header-only", "not-a-recording"])
@pytest.mark.parametrize("how", ["selected", "folder-loaded"])
def test_a_failed_load_leaves_no_other_recording_under_the_selector(app, recording, tmp_path,
                                                                    content, problem, how):
    folder, result, _ = recording
    name = "P01_Lying_Toe-Taps_CL_99_20240131_160000.csv"
    if how == "selected":  # beside the recording shown, chosen in the selector
        bad = tmp_path / "beside"
        shutil.copytree(folder, bad)
    else:  # the first file of another folder
        bad = tmp_path / "other"
        bad.mkdir()
    (bad / name).write_text(content, newline="")
    load(app, bad if how == "selected" else folder)
    shown = _views(app)
    assert shown["recording"] == os.path.basename(result.csv_path) and shown["bones"] > 0
    if how == "selected":
        load(app, bad, name)
    else:
        load(app, bad)
    assert app.recording_selector.get() == name
    assert problem in app.replay_status.cget("text")
    assert _views(app) == NOTHING_SHOWN
    # The views show the next recording loaded as ever.
    load(app, bad if how == "selected" else folder, os.path.basename(result.csv_path))
    assert _views(app) == shown


def _gone_beside(folder, tmp_path):
    """A copy of the folder with a recording the selector lists but that is gone."""
    beside = tmp_path / "beside"
    shutil.copytree(folder, beside)
    gone = "P01_Lying_Toe-Taps_CL_98_20240131_160000.csv"
    (beside / gone).write_text("", newline="")
    return beside, gone


def _choose_gone(app, beside, gone):
    os.remove(beside / gone)
    app.recording_selector.set(gone)
    app.replay.on_recording_selected()
    return gone, "CSV file not found"


def _load_empty_folder(app, beside, gone):
    empty = beside.parent / "empty"
    empty.mkdir()
    app.replay.load_data(str(empty))
    return "", "No CSV files found"


@pytest.mark.parametrize("choose", [_choose_gone, _load_empty_folder],
                         ids=["deleted-recording", "folder-without-recordings"])
def test_a_failed_choice_during_a_load_ends_that_load(app, recording, tmp_path, monkeypatch,
                                                      choose):
    """The newest choice decides what is shown, also when it fails at once: the load still
    under way never shows its recording under the selector naming the failed choice."""
    folder, result, _ = recording
    beside, gone = _gone_beside(folder, tmp_path)
    load(app, beside, os.path.basename(result.csv_path))
    gate, reading = threading.Event(), threading.Event()
    real_read = replay_data.read_recording

    def held_read(*args, **kwargs):
        reading.set()
        assert gate.wait(HANG_S)
        return real_read(*args, **kwargs)

    monkeypatch.setattr(replay_data, "read_recording", held_read)
    app.recording_selector.set(os.path.basename(result.csv_path))
    app.replay.on_recording_selected()  # a long load, still reading when the choice fails
    assert reading.wait(HANG_S)
    named, told = choose(app, beside, gone)
    gate.set()
    settled(app)
    assert app.recording_selector.get() == named
    assert told in app.replay_status.cget("text")
    assert _views(app) == NOTHING_SHOWN


class _Stalled:
    """A file on a folder that stopped answering: each read waits until `gate` is set."""

    def __init__(self, f, gate, reading):
        self._f, self._gate, self._reading = f, gate, reading

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()

    def __getattr__(self, name):
        attr = getattr(self._f, name)
        if name not in ("read", "readline"):
            return attr

        def stalled(*args):
            self._reading.set()
            assert self._gate.wait(HANG_S)
            return attr(*args)
        return stalled


def test_a_stalled_read_holds_up_no_later_load(app, recording, tmp_path, monkeypatch):
    """A recording whose read stalls in the system: the next one chosen loads and plots
    meanwhile, and the stalled read, once it goes on, shows nothing."""
    folder, result, _ = recording
    beside = tmp_path / "beside"
    shutil.copytree(folder, beside)
    stalled = "P01_Lying_Toe-Taps_CL_00_20240131_150000.csv"  # listed first
    shutil.copy(result.csv_path, beside / stalled)
    gate, reading = threading.Event(), threading.Event()

    def stalling_open(path, *args, **kwargs):
        f = open(path, *args, **kwargs)
        return _Stalled(f, gate, reading) if os.path.basename(path) == stalled else f
    monkeypatch.setattr(replay_data, "open", stalling_open, raising=False)
    app.notebook.select(app.visualization_tab)
    try:
        app.replay.load_data(str(beside))
        assert reading.wait(HANG_S)
        load(app, beside, os.path.basename(result.csv_path))
        shown = _views(app)
        assert shown["recording"] == os.path.basename(result.csv_path)
        assert shown["plots"] and shown["bones"] and all(shown["videos"])
    finally:
        gate.set()
    for thread in threading.enumerate():
        if thread.name == "replay-read":
            thread.join(HANG_S)
    settled(app)
    assert _views(app) == shown


def test_a_folder_that_cannot_be_listed_leaves_the_folder_shown(app, recording, tmp_path):
    """Load Data of a folder that is gone: the selector still lists the folder shown, and a
    recording chosen in it is read from there."""
    folder, result, _ = recording
    beside = tmp_path / "beside"
    shutil.copytree(folder, beside)
    other = "P01_Lying_Toe-Taps_CL_02_20240131_160000.csv"
    shutil.copy(result.csv_path, beside / other)
    load(app, beside, os.path.basename(result.csv_path))
    load(app, tmp_path / "gone")
    assert "Error:" in app.replay_status.cget("text")
    assert other in app.recording_selector.cget("values")
    app.recording_selector.set(other)
    app.replay.on_recording_selected()
    settled(app)
    assert app.replay.recording is not None
    assert os.path.basename(app.replay.recording.path) == other
    assert app.replay_status.cget("text") == f"{ROWS} samples (camera 1 video missing; " \
                                             "camera 2 video missing)"


def test_the_status_never_changes_the_height_of_the_figures(app, recording, tmp_path):
    """Loads whose statuses need from one to many lines: the status keeps its three lines,
    a longer text is cut, and no figure of the tab changes its size (each would be drawn
    anew, on the event loop)."""
    folder, result, _ = recording
    app.notebook.select(app.visualization_tab)
    names = ["P01.csv", "P01_Lying_Toe-Taps_CL_01_20240131_154502.csv",
             "exported by another program, with a name long enough to fill many lines of "
             "the status under the data controls.csv"]
    for name in names:
        (tmp_path / name).write_text("name,age\r\nAda,36\r\n", newline="")
    damaged = tmp_path / "damaged"
    shutil.copytree(folder, damaged)
    os.remove(damaged / os.path.basename(result.video_paths[1]))
    views = (app.data_view, app.pose_view, app.replay_front_view, app.replay_side_view)
    sizes, shown = set(), []

    def note():
        app.update_idletasks()  # the geometry of a changed status is settled in idle time
        sizes.add(tuple(v.widget.winfo_height() for v in views) +
                  tuple(v.widget.winfo_width() for v in views))
        shown.append(app.replay_status.cget("text"))
    for where, name in [(folder, None), (tmp_path, names[0]), (damaged, None),
                        (tmp_path, names[1]), (folder, None), (tmp_path, names[2]),
                        (folder, None)]:
        load(app, where, name)
        note()
    assert len(sizes) == 1, sizes
    assert shown[2] == f"{ROWS} samples (camera 2 video missing)"
    assert shown[5] == 'Not loaded: no "timestamp" column; is it a recording?'
    longest = " ".join(names * 3)
    app.replay_status_line.set(longest)
    note()
    assert len(sizes) == 1, sizes
    assert longest.startswith(shown[-1][:-1]) and shown[-1].endswith("…")


def test_thinned_lines_keep_the_ends_and_every_peak():
    from src.gui.replay import decimated
    rng = np.random.default_rng(3)
    x = np.arange(36001) / 60.0
    y = rng.normal(size=x.size)
    y[[5, 17001, 36000]] = (50.0, -50.0, np.nan)
    y[20000:20400] = np.nan
    keep = decimated(x, y, 0, x.size, buckets=800)
    assert keep[0] == 0 and keep[-1] == x.size - 1 and len(keep) <= 2 * 800 + 50
    assert {5, 17001} <= set(keep.tolist())
    assert np.all(np.diff(keep) > 0)
    np.testing.assert_array_equal(decimated(x, y, 100, 1000, buckets=800), np.arange(100, 1000))
    part = decimated(x, y, 1000, 30000, buckets=800)
    assert part[0] == 1000 and part[-1] == 29999 and 17001 in part


LONG_ROWS = 30000
PEAKS = {(0, "acc", 0): (12345, 500.0), (3, "ang", 2): (29000, -400.0)}  # (position, kind, axis)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """A recording of LONG_ROWS rows (over 8 minutes at 60 Hz) without videos, written
    directly; every value is small but the PEAKS."""
    from src.utils.filemanager import CSV_HEADER
    folder = tmp_path_factory.mktemp("long")
    rng = np.random.default_rng(11)
    table = np.round(rng.normal(0.0, 1.0, (LONG_ROWS, len(CSV_HEADER))), 4)
    table[:, 0] = 1706712302500 + np.floor(np.arange(LONG_ROWS) * 1000 / 60)
    table[:, 1:7] = np.arange(LONG_ROWS)[:, None] + np.arange(6) * 1000
    for (i, kind, axis), (row, value) in PEAKS.items():
        table[row, CSV_HEADER.index(f"{kind}.{'xyz'[axis]}({i})")] = value
    text = "\r\n".join([",".join(CSV_HEADER)] + [
        ",".join(f"{v:.0f}" if c < 7 else f"{v:.4f}" for c, v in enumerate(row))
        for row in table] + ["#POSE=S", ""])
    (folder / "P01_Sitting_Toe-Taps_CL_01_20240131_154502.csv").write_text(text, newline="")
    return folder, table


def test_a_recording_still_being_written_reads_as_far_as_it_was_when_the_read_began(
        long_recording, tmp_path):
    """Rows added while the file is read are not read: the table holds the rows the file had
    when the read began."""
    folder, table = long_recording
    source = next(folder.glob("*.csv")).read_bytes()
    text = source[:source.rindex(b"#POSE")]  # no pose line before the recording ends
    path = tmp_path / "growing.csv"
    path.write_bytes(text)
    more = text[text.index(b"\n") + 1:][:300000]
    more = more[:more.rindex(b"\n") + 1]  # whole lines, as a writer adds them

    def write_on(done, total):
        if done < total:
            with open(path, "ab") as f:
                f.write(more)
    rec = read_recording(str(path), progress=write_on)
    assert rec.rows == LONG_ROWS and rec.pose is None and not rec.warnings
    np.testing.assert_array_equal(rec.table[:, :7], table[:, :7])


def test_the_event_loop_only_shows_plots_read_and_drawn_off_it(app, recording, monkeypatch):
    """Loading a recording and ticking a kind: the table is read and the plots are built and
    drawn on another thread; the event loop only puts the finished plot on the screen."""
    from matplotlib.figure import Figure
    folder, _, _ = recording
    app.notebook.select(app.visualization_tab)
    app.update()
    on_loop = threading.main_thread
    drawn, read = [], []  # for each data figure drawn, each table read: on the event loop?
    real_draw, real_read = Figure.draw, replay_data.read_recording

    def draw(fig, renderer):
        if fig._suptitle is not None:  # the data figure; the others have none
            drawn.append(threading.current_thread() is on_loop())
        return real_draw(fig, renderer)

    def read_table(*args, **kwargs):
        read.append(threading.current_thread() is on_loop())
        return real_read(*args, **kwargs)

    monkeypatch.setattr(Figure, "draw", draw)
    monkeypatch.setattr(replay_data, "read_recording", read_table)
    load(app, folder)
    app.plot_quantities["Magnetic Field"].set(True)
    settled(app)
    assert read == [False]
    assert len(drawn) >= 2 and not any(drawn)
    assert [ax.get_ylabel() for ax in app.data_view.figure.axes] == ["m/s²", "rad/s", "μT"]


def test_a_long_recording_plots_what_the_screen_shows_and_keeps_every_row(app, long_recording):
    from src.gui.replay import SHORT_LABELS
    folder, table = long_recording
    app.notebook.select(app.visualization_tab)
    load(app, folder)
    replay = app.replay
    assert replay.recording.rows == LONG_ROWS and app.frame_slider.cget("to") == LONG_ROWS - 1
    axes = app.data_view.figure.axes
    for ax in axes:
        columns = ax.bbox.width
        for line in ax.get_lines():
            # Each pixel column's lowest and highest value, and the ends.
            assert len(line.get_xdata()) <= 2 * columns + 4, (line.get_label(), columns)
    for (i, kind, axis), (row, value) in PEAKS.items():
        ax = axes[("acc", "ang").index(kind)]  # the kinds ticked at first
        label = f"{SHORT_LABELS[i]} {kind.capitalize()} {'XYZ'[axis]}"
        line = next(line for line in ax.get_lines() if line.get_label() == label)
        assert value in line.get_ydata()  # the peak shows
        show(app, row)
        assert replay.marker_values()[kind, i][axis] == value  # every row stays
    # Zoomed in to 100 rows, the lines hold every one of them.
    x = replay.recording.seconds
    axes[0].set_xlim(x[1000], x[1099])
    app.data_view.canvas.draw()
    line = axes[0].get_lines()[0]
    assert set(range(1000, 1100)) <= set(np.searchsorted(x, line.get_xdata()).tolist())
    from src.utils.filemanager import CSV_HEADER
    np.testing.assert_array_equal(line.get_ydata()[np.isin(line.get_xdata(), x[1000:1100])],
                                  table[1000:1100, CSV_HEADER.index("acc.x(0)")])


def _stroked_length(recording, monkeypatch):
    """Pixels of line stroked per plotted line in a full draw of the acceleration plot (of
    positions without a peak, which would squeeze the rest into a few pixels)."""
    from matplotlib.backends import backend_agg
    from src.gui.replay import KINDS, LegendFittingLayout, Plot, PlotRequest, ThinLine
    strokes = []
    real = backend_agg.RendererAgg.draw_path

    def draw_path(renderer, gc, path, transform, rgbFace=None):
        points = transform.transform(path.vertices)
        strokes.append(np.nansum(np.hypot(*np.diff(points, axis=0).T)))
        return real(renderer, gc, path, transform, rgbFace)
    with monkeypatch.context() as patch:
        patch.setattr(backend_agg.RendererAgg, "draw_path", draw_path)
        drawn = []
        line_draw = ThinLine.draw
        patch.setattr(ThinLine, "draw", lambda line, r: drawn.append(len(strokes)) or
                      line_draw(line, r) or drawn.append(len(strokes)))
        Plot(PlotRequest(recording.prepare(), (KINDS[0],), (1, 2), (8.0, 4.0), 100.0),
             LegendFittingLayout())
    lines = [sum(strokes[a:b]) for a, b in zip(drawn[::2], drawn[1::2])]
    return sum(lines) / len(lines)


def test_a_long_recording_strokes_about_as_much_as_a_short_one(long_recording, tmp_path,
                                                               monkeypatch):
    """A full draw (first showing, resize) of an hour's plot costs what a short one's does:
    a line thinned to each pixel column's extremes zigzags over its whole band, and stroked
    as such cost many times the short recording's draw."""
    folder, _ = long_recording
    path = str(next(folder.glob("*.csv")))
    with open(path, newline="") as f:
        short = tmp_path / "short.csv"
        short.write_text("".join(f.readline() for _ in range(301)), newline="")
    long = _stroked_length(read_recording(path), monkeypatch)
    brief = _stroked_length(read_recording(str(short)), monkeypatch)
    assert long < 4 * brief, (long, brief)


def _kept(app):
    """What a window keeps of its loads: the memory its objects hold (as traced: numpy reports
    its buffers to the tracer), and the layout grids, figures and threads alive. Measured
    once the replay worker has done the jobs given before and the reads have ended."""
    from matplotlib._layoutgrid import LayoutGrid
    from matplotlib.figure import Figure
    worker_done = threading.Event()
    app.replay._submit(worker_done.set)
    assert worker_done.wait(HANG_S)
    for thread in threading.enumerate():
        if thread.name == "replay-read":  # handed its recording over; about to end
            thread.join(HANG_S)
    gc.collect()
    objects = gc.get_objects()
    return (tracemalloc.get_traced_memory()[0] / 2**20,
            sum(isinstance(o, LayoutGrid) for o in objects),
            sum(isinstance(o, Figure) for o in objects), threading.active_count())


def test_loading_a_folder_again_and_again_keeps_nothing_more(app, long_recording):
    """Only what a leak moves is measured: resident memory also moves with the allocator and
    the machine (bench/replay_bench.py reports it)."""
    folder, _ = long_recording
    app.notebook.select(app.visualization_tab)
    # The first load fills what is kept once (fonts, layouts, legend sizes), untraced: the
    # tracer slows every allocation down several times.
    load(app, folder)
    kept = []
    tracemalloc.start()
    try:
        for _ in range(4):
            load(app, folder)
            kept.append(_kept(app))
    finally:
        tracemalloc.stop()
    first, last = kept[0], kept[-1]
    assert last[1:] == first[1:], kept
    # A table is about 20 MB; a load that kept one, or its plot's lines, would add that.
    assert last[0] - first[0] < 2, kept


@pytest.mark.parametrize("pose", ["Sitting", "Lying", "Standing"])
def test_the_replay_poses_the_figure_as_the_live_view_does(pose):
    from src.utils import pose_model
    rng = np.random.default_rng(5)
    for sensors in ([0, 1, 2, 3, 4, 5], [0, 3], [1, 5], [2]):
        quats = [None] * 6
        for i in sensors:
            q = rng.normal(size=4)
            quats[i] = np.round(q / np.linalg.norm(q), 4)  # as stored in a recording
        replayed = posed_joints(pose, quats)
        # The live view's pass: sensor i on leg position i.
        slot_map = [i if q is not None else -1 for i, q in enumerate(quats)]
        rows = np.array([q if q is not None else np.full(4, np.nan) for q in quats])
        base = pose_model.base_joints(pose)
        live = pose_model.apply_orientations(base, pose_model.copy_joints(base), slot_map, rows)
        assert replayed.keys() == live.keys()
        for name, p in live.items():
            np.testing.assert_allclose(replayed[name], p, atol=1e-12)
