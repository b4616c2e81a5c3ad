"""The Main and Visualization tabs at the default size and at a small one: every control shows
whole and apart from the others, every figure's texts and legends inside it."""
import datetime
import os
import queue
import time

import pytest

from conftest import HANG_S, pump
from test_replay import _inside, _named_artists, entry
from src.utils.filemanager import FileManager, SaveError, SaveResult

SIZES = [(850, 900), (900, 700)]
# Classes whose widgets shrink with the window by design (figures), or that only hold others
# (a squeezed frame shows in its children).
ELASTIC = {"Canvas", "TFrame", "Frame", "TLabelframe", "Labelframe"}


def window_box(app, widget):
    x, y = widget.winfo_rootx() - app.winfo_rootx(), widget.winfo_rooty() - app.winfo_rooty()
    return x, y, x + widget.winfo_width(), y + widget.winfo_height()


def _overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def settle(app, tab, limit=HANG_S):
    """Runs the event loop until the tab's frames keep their places for a while: texts that
    rewrap at their new width and figures that redraw at theirs take a few rounds."""
    def boxes():
        return [window_box(app, w) for w in tab.winfo_children() if w.winfo_ismapped()]
    last = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        app.update_idletasks()
        pump(app, 0.2)
        now = boxes()
        if now == last:
            return
        last = now
    raise AssertionError("the layout keeps changing")


def layout_problems(app, widget):
    """Mapped widgets under `widget` that stick out of their master, are drawn smaller than
    they ask (their text cut), or overlap a sibling."""
    problems = []
    width, height = app.winfo_width(), app.winfo_height()
    children = [c for c in widget.winfo_children() if c.winfo_ismapped()]
    boxes = {c: window_box(app, c) for c in children}
    outer = window_box(app, widget)
    for c, (x0, y0, x1, y1) in boxes.items():
        name = f"{c.winfo_class()} {c}"
        if x0 < outer[0] or y0 < outer[1] or x1 > outer[2] or y1 > outer[3] or \
                x1 > width or y1 > height:
            problems.append(f"{name} at {boxes[c]} outside {outer} or the window")
        if c.winfo_class() not in ELASTIC and (c.winfo_height() < c.winfo_reqheight() or
                                               c.winfo_width() < c.winfo_reqwidth()):
            problems.append(f"{name} drawn {c.winfo_width()}x{c.winfo_height()}, asks "
                            f"{c.winfo_reqwidth()}x{c.winfo_reqheight()}")
        problems += layout_problems(app, c)
    for i, a in enumerate(children):
        for b in children[i + 1:]:
            if _overlap(boxes[a], boxes[b]):
                problems.append(f"{a} {boxes[a]} overlaps {b} {boxes[b]}")
    return problems


def figure_problems(view):
    """Titles, axis labels, tick labels and legends that leave the figure."""
    view.canvas.draw()
    fig = view.figure
    width, height = view.widget.winfo_width(), view.widget.winfo_height()
    problems = []
    if (fig.bbox.width, fig.bbox.height) != pytest.approx((width, height)):
        problems.append(f"figure {fig.bbox.bounds} is not its canvas's {width}x{height}")
    renderer = view.canvas.get_renderer()
    for what, artist in _named_artists(fig):
        box = artist.get_window_extent(renderer)
        if not _inside(box, 0, 0, width, height):
            problems.append(f"{what} at {box.extents} outside {width}x{height}")
    for ax in fig.axes:
        box = ax.get_tightbbox(renderer)
        if not _inside(box, 0, 0, width, height):
            problems.append(f"axes drawing at {box.extents} outside {width}x{height}")
    return problems


@pytest.fixture
def sized(app, request):
    width, height = request.param
    app.geometry(f"{width}x{height}")
    assert pump(app, HANG_S, until=lambda: (app.winfo_width(), app.winfo_height()) ==
                (width, height))
    return app


def show_failed_save(app, tmp_path):
    """The message of a save whose folder was removed during the recording, with its
    rescued copies: the longest the recording panel shows."""
    folder = tmp_path / ("a-long-folder-name-for-the-recordings-of-the-study" * 2)
    base = str(folder / "P01_Sitting_Toe-Taps_CL_01_20240131_154502")
    result = SaveResult(base + ".csv", base + ".txt", (base + "_camera1.mp4",
                                                       base + "_camera2.mp4"), rows=1200)
    result.failures = [f"{os.path.basename(p)}: {p} no longer exists (its folder was removed?)"
                       for p in (result.csv_path, result.txt_path)]
    rescued = [str(tmp_path / os.path.basename(p)) for p in (result.csv_path, result.txt_path,
                                                             *result.video_paths)]
    app.recorder._finish(result, SaveError("Saving the recording failed", result), rescued)
    pump(app, 0.3)
    return rescued


@pytest.mark.parametrize("sized", SIZES, indirect=True, ids=["850x900", "900x700"])
def test_main_tab_with_a_long_save_message(sized, tmp_path):
    app = sized
    app.notebook.select(app.main_tab)
    settle(app, app.main_tab)
    before = {w: window_box(app, w) for w in (app.camera_selector1, app.camera_stream_button,
                                              app.status_label)}
    rescued = show_failed_save(app, tmp_path)
    app.init_live_view()  # the stick figure as streaming shows it
    settle(app, app.main_tab)
    text = app.recorder.message_text()
    lines = text.splitlines()
    assert lines[0] == "The recording was NOT saved completely:"
    assert "Kept: nothing" in lines and lines[-1] == "Recovered copies: " + ", ".join(rescued)
    assert app.recorder.message_colour() == "red"
    # The message stays in its box; nothing else moved.
    assert {w: window_box(app, w) for w in before} == before
    assert layout_problems(app, app.main_tab) == []
    for view in (app.front_view, app.side_view, app.imu_view):
        assert figure_problems(view) == [], view.ax.get_title()
    # What does not fit scrolls into view.
    box = app.recording_message.text
    box.see("end")
    assert pump(app, HANG_S, until=lambda: box.yview()[1] == 1.0)
    assert app.recording_message.scrollbar.winfo_ismapped()


@pytest.fixture(scope="module")
def six_segments(tmp_path_factory):
    """A recording with a sensor on every leg segment: the fullest plots and legends."""
    folder = tmp_path_factory.mktemp("six")
    q = queue.Queue()
    for k in range(60):
        q.put(entry(k))
    FileManager(str(folder)).save_recording(q, [0, 1, 2, 3, 4, 0], "P01", "Toe-Taps",
                                            "Sitting", "CL",
                                            now=datetime.datetime(2024, 1, 31, 15, 45, 2))
    return folder


@pytest.mark.parametrize("sized", SIZES, indirect=True, ids=["850x900", "900x700"])
def test_replay_tab_plots_and_controls(sized, six_segments):
    app = sized
    app.notebook.select(app.visualization_tab)
    app.plot_quantities["Magnetic Field"].set(True)
    app.replay.load_data(str(six_segments))
    assert pump(app, HANG_S, until=app.replay.idle)
    settle(app, app.visualization_tab)
    assert app.replay.recording.rows == 60
    assert layout_problems(app, app.visualization_tab) == []
    for view in (app.data_view, app.pose_view, app.replay_front_view, app.replay_side_view):
        assert figure_problems(view) == [], view
    fig = app.data_view.figure
    renderer = app.data_view.canvas.get_renderer()
    legends = []
    for ax in fig.axes:
        lines = ax.get_lines()
        assert len(lines) == 18
        # No two lines look alike.
        looks = {(line.get_color(), line.get_linestyle()) for line in lines}
        assert len(looks) == len(lines)
        legend = ax.get_legend()
        assert sorted(t.get_text() for t in legend.get_texts()) == \
            sorted(line.get_label() for line in lines)
        box, plot = legend.get_window_extent(renderer), ax.get_window_extent(renderer)
        # Beside its own plot, no higher or lower than it.
        assert plot.y0 - 1 <= box.y0 and box.y1 <= plot.y1 + 1, (ax.get_ylabel(), box, plot)
        legends.append(box)
        # The plot keeps room beside its legend.
        assert plot.width > 0.45 * fig.bbox.width
    for i, a in enumerate(legends):
        for b in legends[i + 1:]:
            assert not a.overlaps(b)
    assert fig.axes[-1].get_xlabel() == "Timestamp (s)"
    # Each selector under Load Data has its label on its left.
    control = app.recording_selector.master
    for selector, label in ((app.recording_selector, "Recording:"),
                            (app.video_selector1, "Camera 1:"),
                            (app.video_selector2, "Camera 2:")):
        row = int(selector.grid_info()["row"])
        texts = [str(w.cget("text")) for w in control.grid_slaves(row=row, column=0)
                 if w.winfo_class() == "TLabel"]
        assert texts == [label]
        assert window_box(app, control.grid_slaves(row=row, column=0)[0])[2] <= \
            window_box(app, selector)[0]

