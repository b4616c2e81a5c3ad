"""Modal dialogs that may outlive their window."""
import tkinter as tk


def modal(dialog, parent, *args, **options):
    """The answer of a modal file dialog or message box, or None when the window was closed
    while it was open.

    The dialog runs a nested event loop, which also serves the window's close request; the
    dialog then fails on the destroyed application, and there is nothing left to answer to.
    """
    try:
        return dialog(*args, parent=parent, **options)
    except tk.TclError:
        if exists(parent):
            raise
        return None


def exists(widget):
    try:
        return bool(widget.winfo_exists())
    except tk.TclError:  # the application is destroyed
        return False
