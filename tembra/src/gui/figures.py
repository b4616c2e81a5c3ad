"""Matplotlib figures embedded in Tk frames."""
import cv2
import matplotlib

matplotlib.use("TkAgg")

from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg, NavigationToolbar2Tk  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402


class IdleSteps:
    """Work for the event loop's idle time: one step per idle turn, in the order given.

    Every figure of the window asks for its full draws here (`draw_idle`: first showing,
    resize, pan), and a handler that needs a figure drawn whole adds the draw and returns:
    several figures drawn in one pass (a tab shown for the first time, the replay's first
    load) would keep the window from answering for their sum. The replay hands a plot to its
    worker here too, after the draws asked before it: built meanwhile it would slow them, as
    both need the interpreter lock. Event-loop thread only.
    """

    def __init__(self, widget):
        self._widget = widget
        self._waiting = []  # the first is run next

    def waiting(self):
        """Steps are left to run."""
        return bool(self._waiting)

    def add(self, step):
        if step in self._waiting:  # a figure waiting for its draw is drawn once
            return
        self._waiting.append(step)
        if len(self._waiting) == 1:
            self._widget.after_idle(self._run_next)

    def _run_next(self):
        try:
            self._waiting[0]()
        finally:
            self._waiting.pop(0)
            if self._waiting:
                self._widget.after_idle(self._run_next)


class _Canvas(FigureCanvasTkAgg):
    """A figure's Tk canvas whose idle draws are steps of the window's IdleSteps."""

    def __init__(self, figure, master, idle_steps):
        self._idle_steps = idle_steps
        super().__init__(figure, master=master)

    def draw_idle(self):
        self._idle_steps.add(self.draw)


class EmbeddedFigure:
    """A figure with one axes and its Tk canvas; `projection="3d"` for 3-D axes. Its full
    draws wait for their turn among the window's idle steps."""

    def __init__(self, parent, size, title=None, projection=None, hide_axes=True,
                 toolbar=False, layout=None, *, idle_steps):
        self.figure = Figure(figsize=size, layout=layout)
        self.ax = self.figure.add_subplot(111, projection=projection)
        if title:
            self.ax.set_title(title)
        if hide_axes:
            self.ax.set_axis_off()
        self.canvas = _Canvas(self.figure, parent, idle_steps)
        self.widget = self.canvas.get_tk_widget()
        self.toolbar = None
        if toolbar:
            self.toolbar = NavigationToolbar2Tk(self.canvas, parent, pack_toolbar=False)
            self.toolbar.update()
        self.canvas.draw_idle()


class Blitter:
    """Draws an EmbeddedFigure's animated artists over a kept picture of the rest of it.

    A full draw (first showing, resize, pan, rotation) renders everything but the animated
    artists, keeps that picture (`background`) and then draws them on top; `update` restores
    the picture, draws only them and copies the result to the screen, a small part of a full
    draw's cost. Whoever changes anything else in the figure calls `invalidate`; without a
    picture, `update` draws the figure whole: at once, or given `idle_steps`, as one of them.
    Event-loop thread only.
    """

    def __init__(self, view, idle_steps=None):
        self.view = view
        self.idle_steps = idle_steps
        self.artists = []
        self.background = None
        view.canvas.mpl_connect("draw_event", self._on_full_draw)
        # Until the full draw a resize asks for, the picture has the old size.
        view.canvas.mpl_connect("resize_event", lambda _event: self.invalidate())

    def _on_full_draw(self, _event):
        self.background = self.view.canvas.copy_from_bbox(self.view.figure.bbox)
        self._draw_artists()

    def invalidate(self):
        self.background = None

    def update(self):
        canvas = self.view.canvas
        if self.background is None:
            if self.idle_steps is None:
                canvas.draw()  # keeps the picture on the way
            else:
                self.idle_steps.add(canvas.draw)
            return
        canvas.restore_region(self.background)
        self._draw_artists()
        canvas.blit(self.view.figure.bbox)

    def _draw_artists(self):
        for artist in self.artists:
            artist.axes.draw_artist(artist)


def fitted_image(view, frame):
    """An image scaled down to the size its axes take on screen, for an imshow artist that
    keeps the full-size extent: drawn then, it needs little resampling, which for a camera
    frame costs several times the rest of the figure's draw."""
    box = view.ax.get_window_extent()
    w, h = int(box.width), int(box.height)
    scale = min(w / frame.shape[1], h / frame.shape[0], 1.0)
    if scale >= 0.9 or w < 2 or h < 2:
        return frame
    size = (max(1, int(frame.shape[1] * scale)), max(1, int(frame.shape[0] * scale)))
    return cv2.resize(frame, size, interpolation=cv2.INTER_AREA)
