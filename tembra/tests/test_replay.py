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


def entry(k, cameras=(True, True)):
    n = 5
    sensors = np.arange(n)[:, None]
    return {"timestamp": 1706712302.5 + k / 60.0,
            "imu": np.array([quaternion(k, s) for s in range(n)]),
            "imu_acc": sensors * 10.0 + k * 0.01 + np.array([1.0, 2.0, 3.0]),
            "imu_ang": sensors * 10.0 - k * 0.02 + np.array([4.0, 5.0, 6.0]),
            "imu_mag": sensors * 10.0 + k * 0.03 + np.array([7.0, 8.0, 9.0]),
            "imu_ts": np.arange(n) * 1000.0 + k,
            "frame_cam1": frame(k, 0) if cameras[0] else None,
            "frame_cam2": frame(k, 1) if cameras[1] else None}


def write_recording(folder, rows=ROWS, pose="Lying", cameras=(True, True)):
    q = queue.Queue()
    entries = [entry(k, cameras) for k in range(rows)]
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


def test_a_read_apart_gives_what_a_read_here_gives(long_recording, monkeypatch):
    folder, _ = long_recording
    path = str(next(folder.glob("*.csv")))
    here = read_recording(path)
    seen = []
    apart = replay_data.read_recording_apart(path, progress=lambda d, t: seen.append((d, t)))
    np.testing.assert_array_equal(apart.table, here.table)
    assert apart.table.strides[0] == apart.table.itemsize  # each column in one piece
    assert (apart.columns, apart.pose, apart.warnings) == (here.columns, here.pose,
                                                           here.warnings)
    assert len(seen) > 1 and seen[-1] == (os.path.getsize(path),) * 2
    # Cancelled after its first block: nothing comes back, and the child has ended.
    children = []
    popen = replay_data.subprocess.Popen
    monkeypatch.setattr(replay_data.subprocess, "Popen",
                        lambda *a, **k: children.append(popen(*a, **k)) or children[-1])
    blocks = []
    assert replay_data.read_recording_apart(path, progress=lambda d, t: blocks.append(d),
                                            cancelled=lambda: bool(blocks)) is None
    assert len(blocks) == 1 and children[0].poll() is not None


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


@pytest.mark.parametrize("text, message, rows", [
    ("", "is empty", None),
    ("a,b,c\r\n1,2,3\r\n", "no \"timestamp\" column", None),
    (f"{_header()}\r\n{ROW}\r\n1,2,3\r\n{ROW}\r\n#POSE=S\r\n", "line 3: 3 fields, expected 85",
     None),
    (f"{_header()}\r\n{ROW}\r\n{ROW.replace(',1,', ',x1,', 1)}\r\n#POSE=S\r\n",
     "line 3, column 2: 'x1' is not a number", None),
    (f"{_header()}\r\n{ROW},7\r\n#POSE=S\r\n", "line 2: 86 fields", None),
    # cut short while written: the partial last line is left out, the rest replays
    (f"{_header()}\r\n{ROW}\r\n{ROW}\r\n17067123,1,1", None, 2),
    (f"{_header()}\r\n#POSE=ST\r\n", None, 0),
    (f"{_header()}\r\n1706712302500,," + ",1" * 82 + "\r\n#POSE=L\r\n", None, 1),
], ids=["empty", "not-a-recording", "short-row", "non-numeric", "long-row", "truncated",
        "no-samples", "empty-fields"])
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


def _kept(app):
    """What a window keeps of its loads: the memory its objects hold (as traced: numpy reports
    its buffers to the tracer), and the layout grids, figures and threads alive. Measured
    once the replay worker has done the jobs given before."""
    from matplotlib._layoutgrid import LayoutGrid
    from matplotlib.figure import Figure
    worker_done = threading.Event()
    app.replay._submit(worker_done.set)
    assert worker_done.wait(HANG_S)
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
    kept = []
    tracemalloc.start()
    try:
        for _ in range(6):
            load(app, folder)
            kept.append(_kept(app))
    finally:
        tracemalloc.stop()
    first, last = kept[1], kept[-1]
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
