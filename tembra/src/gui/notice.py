"""Texts shown next to the controls they concern.

The log terminal sits on the Settings tab and scrolls fast while sensors stream (one debug
line per sample set), so a refusal or a failure logged only there is easily missed. A `Notice`
shows it beside the control the user pressed; a `MessageArea` holds the longer recording
messages in a fixed-height, scrollable box that never pushes its neighbours aside.
"""
import tkinter as tk
from tkinter import ttk

FAILURE_COLOUR = "red"
SUCCESS_COLOUR = "dark green"
# Room left beside a notice's text within its width (the label's border and padding).
WRAP_MARGIN = 8


class Notice:
    """A short text in the failure colour beside a group of controls."""

    def __init__(self, app, parent, lines=1):
        self.app = app
        self.lines = lines
        # It asks for no width (width=1) and wraps at the width its cell gives it, so showing a
        # text never widens the layout and moves no control.
        self.label = tk.Label(parent, text="", fg=FAILURE_COLOUR, width=1, wraplength=200,
                              justify="left", anchor="nw")
        self.label.bind("<Configure>", self._rewrap, add="+")

    def _rewrap(self, event):
        wrap = max(80, event.width - WRAP_MARGIN)
        if int(self.label.cget("wraplength")) != wrap:
            self.label.configure(wraplength=wrap)

    def grid(self, **options):
        """Grids the label across its cell's width and reserves its lines in its row, so a
        text of up to that many lines moves nothing when it appears (a longer one still shows
        whole)."""
        self.label.grid(sticky="new", **options)
        self.label.configure(height=self.lines)
        height = self.label.winfo_reqheight()
        self.label.configure(height=0)
        pady = options.get("pady", 0)
        pad = sum(pady) if isinstance(pady, (tuple, list)) else 2 * int(pady)
        self.label.master.rowconfigure(options.get("row", 0), minsize=height + pad)
        return self

    def show(self, text):
        self.app.call_in_ui(self.label.configure, text=text)

    def clear(self):
        self.show("")

    def text(self):
        return str(self.label.cget("text"))


class MessageArea:
    """A read-only text box of fixed height; longer texts wrap and scroll inside it."""

    def __init__(self, parent, lines=4, width=36):
        self.frame = ttk.Frame(parent)
        background = ttk.Style().lookup("TFrame", "background") or None
        self.text = tk.Text(self.frame, height=lines, width=width, wrap="word",
                            borderwidth=0, highlightthickness=0, relief="flat",
                            font="TkDefaultFont", cursor="arrow", takefocus=0,
                            background=background, state="disabled")
        self.scrollbar = ttk.Scrollbar(self.frame, orient=tk.VERTICAL, command=self.text.yview)
        self.text.grid(row=0, column=0, sticky="nsew")
        self.frame.rowconfigure(0, weight=1)
        self.frame.columnconfigure(0, weight=1)
        # The scrollbar's column keeps its width while the bar is hidden: the text does not
        # rewrap when it appears.
        self.frame.columnconfigure(1, minsize=self.scrollbar.winfo_reqwidth())
        self.text.configure(yscrollcommand=self._scrolled)

    def _scrolled(self, first, last):
        self.scrollbar.set(first, last)
        if float(first) <= 0.0 and float(last) >= 1.0:
            self.scrollbar.grid_remove()
        else:
            self.scrollbar.grid(row=0, column=1, sticky="ns")

    def set(self, text, colour):
        self.text.configure(state="normal")
        self.text.delete("1.0", "end")
        self.text.insert("1.0", text)
        self.text.configure(state="disabled", foreground=colour)
        self.text.yview_moveto(0.0)

    def get(self):
        return self.text.get("1.0", "end-1c")

    def colour(self):
        return str(self.text.cget("foreground"))
