"""Matplotlib figures embedded in Tk frames."""
import matplotlib

matplotlib.use("TkAgg")

from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg, NavigationToolbar2Tk  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402


class EmbeddedFigure:
    """A figure with one axes and its Tk canvas; `projection="3d"` for 3-D axes."""

    def __init__(self, parent, size, title=None, projection=None, hide_axes=True,
                 toolbar=False, layout=None):
        self.figure = Figure(figsize=size, layout=layout)
        self.ax = self.figure.add_subplot(111, projection=projection)
        if title:
            self.ax.set_title(title)
        if hide_axes:
            self.ax.set_axis_off()
        self.canvas = FigureCanvasTkAgg(self.figure, master=parent)
        self.widget = self.canvas.get_tk_widget()
        self.toolbar = None
        if toolbar:
            self.toolbar = NavigationToolbar2Tk(self.canvas, parent, pack_toolbar=False)
            self.toolbar.update()
        self.canvas.draw_idle()
