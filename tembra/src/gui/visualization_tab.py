"""Layout of the Visualization tab (replay of recordings)."""
import tkinter as tk
from tkinter import ttk

from src.gui.figures import EmbeddedFigure
from src.gui.layout import keep_height
from src.gui.replay import ReplayController
from src.utils.constants import LEG_POSITIONS

# The figures follow their frames; the height their canvases ask for only decides how the
# tab's rows share the window. Asked at full figure size (up to 600 pixels), the rows took the
# height from the data controls, whose last lines fell off their frame.
FIGURE_REQUEST_HEIGHT = 250
STATUS_LINES = 3
ELLIPSIS = "…"


class StatusLine:
    """The replay's status under the data controls, never more than STATUS_LINES lines high.

    A text that would wrap onto more lines is cut, ending in an ellipsis (the log holds every
    text whole). A line more or fewer would change the height of the tab's rows, and each of
    its figures would then be drawn anew, at its new size, on the event loop.
    """

    def __init__(self, label, height):
        self.label = label
        self.height = height  # of STATUS_LINES lines, in pixels
        self.text = ""

    def set(self, text):
        self.text = text
        self.fit()

    def fit(self):
        """Shows as much of the text as the lines hold (again after the wrap width changed)."""
        label, text = self.label, self.text
        label.configure(text=text)
        if label.winfo_reqheight() <= self.height:
            return
        shown, cut = 0, len(text)  # the longest part that fits lies in [shown, cut)
        while cut - shown > 1:
            middle = (shown + cut) // 2
            label.configure(text=text[:middle].rstrip() + ELLIPSIS)
            if label.winfo_reqheight() <= self.height:
                shown = middle
            else:
                cut = middle
        label.configure(text=text[:shown].rstrip() + ELLIPSIS)


def build_visualization_tab(app, tab):
    for r in range(8):
        tab.rowconfigure(r, weight=1)
    for c in range(11):
        tab.columnconfigure(c, weight=1)

    control = ttk.LabelFrame(tab, text="Data Control")
    control.grid(row=0, column=0, rowspan=4, columnspan=3, sticky="nsew", padx=4, pady=4)
    app.frame_slider = tk.Scale(control, label="Frame Slider", orient=tk.HORIZONTAL,
                                from_=0, to=1)
    app.frame_slider.grid(row=0, column=0, columnspan=3, sticky="ew", padx=2)
    app.frame_back_button = ttk.Button(control, text="◀", width=3)
    app.frame_back_button.grid(row=1, column=0, padx=2, pady=2)
    app.frame_forward_button = ttk.Button(control, text="▶", width=3)
    app.frame_forward_button.grid(row=1, column=1, padx=2, pady=2)
    app.replay_show_calibrated = tk.BooleanVar(value=False)
    options = [app.replay_show_calibrated]
    ttk.Checkbutton(control, text="Show Calibrated", variable=app.replay_show_calibrated).grid(
        row=2, column=0, columnspan=3, sticky="w", padx=2)
    app.plot_quantities = {}
    for i, (name, on) in enumerate((("Acceleration", True), ("Angular Velocity", True),
                                    ("Magnetic Field", False))):
        var = tk.BooleanVar(value=on)
        ttk.Checkbutton(control, text=name, variable=var).grid(row=3 + i, column=0,
                                                               columnspan=3, sticky="w", padx=2)
        app.plot_quantities[name] = var
        options.append(var)
    ttk.Label(control, text="Plot Leg Segment:").grid(row=6, column=0, columnspan=3, sticky="w",
                                                      padx=2)
    app.plot_segments = {}
    for i, name in enumerate(LEG_POSITIONS):
        var = tk.BooleanVar(value=True)
        ttk.Checkbutton(control, text=name, variable=var).grid(row=7 + i // 2, column=i % 2,
                                                               sticky="w", padx=2)
        app.plot_segments[name] = var
        options.append(var)
    # The folder dialog runs here; the reading itself goes to a background thread.
    app.load_data_button = ttk.Button(control, text="Load Data")
    app.load_data_button.grid(row=10, column=0, columnspan=2, sticky="w", padx=2, pady=2)
    # Selectors narrow enough for the frame at the smallest window; they widen with it.
    for row, (text, attr) in enumerate((("Recording:", "recording_selector"),
                                        ("Camera 1:", "video_selector1"),
                                        ("Camera 2:", "video_selector2")), start=11):
        ttk.Label(control, text=text).grid(row=row, column=0, sticky="w", padx=2)
        selector = ttk.Combobox(control, state="disabled", values=[], width=12)
        selector.grid(row=row, column=1, columnspan=2, sticky="ew", padx=2, pady=1)
        setattr(app, attr, selector)
    control.columnconfigure(2, weight=1)
    app.replay_progress = ttk.Progressbar(control, orient=tk.HORIZONTAL, mode="determinate")
    app.replay_progress.grid(row=14, column=0, columnspan=3, sticky="ew", padx=2, pady=2)
    # The status asks for no width (width=1) and wraps at the width the frame gives it: a file
    # name takes fewer lines in a wide window and never widens the frame.
    app.replay_status = ttk.Label(control, text="", width=1, wraplength=220)
    app.replay_status.grid(row=15, column=0, columnspan=3, sticky="new", padx=2, pady=2)
    # Three lines kept for it and never more taken: a new text then changes no row of the
    # tab, so the plots are not redrawn at another size.
    app.replay_status.configure(text="\n" * (STATUS_LINES - 1))
    status = app.replay_status_line = StatusLine(app.replay_status,
                                                 app.replay_status.winfo_reqheight())
    control.rowconfigure(15, minsize=status.height + 4)
    status.set("")

    def wrap(event):
        width = max(120, event.width - 4)
        if int(str(app.replay_status.cget("wraplength"))) != width:
            app.replay_status.configure(wraplength=width)
            status.fit()
    app.replay_status.bind("<Configure>", wrap, add="+")
    keep_height(tab, range(4), control, 8)

    plots = ttk.LabelFrame(tab, text="IMU Data Visualization")
    plots.grid(row=0, column=3, rowspan=4, columnspan=8, sticky="nsew", padx=4, pady=4)
    plots.rowconfigure(0, weight=1)
    plots.columnconfigure(0, weight=1)
    # The figure is squeezed to the frame: a fixed layout would push the legends and labels
    # out of it.
    app.data_view = EmbeddedFigure(plots, (8, 6), hide_axes=False, toolbar=True,
                                   layout="constrained", idle_steps=app.idle_steps)
    app.data_view.widget.configure(height=FIGURE_REQUEST_HEIGHT)
    app.data_view.widget.grid(row=0, column=0, sticky="nsew")
    app.data_view.toolbar.grid(row=1, column=0, sticky="ew")
    app.data_view.toolbar.pan()

    pose = ttk.LabelFrame(tab, text="Pose Viewer")
    # Starts below the data controls rather than under them, so nothing is hidden.
    pose.grid(row=4, column=0, rowspan=4, columnspan=3, sticky="nsew", padx=4, pady=4)
    pose.rowconfigure(0, weight=1)
    pose.columnconfigure(0, weight=1)
    app.pose_view = EmbeddedFigure(pose, (4, 6), "Pose Viewer", projection="3d",
                                   idle_steps=app.idle_steps)
    app.pose_view.widget.configure(height=FIGURE_REQUEST_HEIGHT)
    app.pose_view.widget.grid(row=0, column=0, sticky="nsew")

    for title, col, attr in (("Front View", 3, "replay_front_view"),
                             ("Side View", 7, "replay_side_view")):
        frame = ttk.LabelFrame(tab, text=title)
        frame.grid(row=4, column=col, rowspan=4, columnspan=4, sticky="nsew", padx=4, pady=4)
        frame.rowconfigure(0, weight=1)
        frame.columnconfigure(0, weight=1)
        view = EmbeddedFigure(frame, (4, 3), title, idle_steps=app.idle_steps)
        view.widget.configure(height=FIGURE_REQUEST_HEIGHT)
        view.widget.grid(row=0, column=0, sticky="nsew")
        setattr(app, attr, view)

    replay = app.replay = ReplayController(app)
    app.load_data_button.configure(command=replay.load_data)
    app.frame_slider.configure(command=replay.on_slider)
    for button, step in ((app.frame_back_button, -1), (app.frame_forward_button, 1)):
        button.bind("<ButtonPress-1>", lambda _e, s=step: replay.arrow_pressed(s))
        button.bind("<ButtonRelease-1>", replay.arrow_released)
    app.recording_selector.bind("<<ComboboxSelected>>", replay.on_recording_selected)
    app.video_selector1.bind("<<ComboboxSelected>>", lambda e: replay.on_video_selected(0, e))
    app.video_selector2.bind("<<ComboboxSelected>>", lambda e: replay.on_video_selected(1, e))
    for var in options:
        var.trace_add("write", replay.on_option_changed)
