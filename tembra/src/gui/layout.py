"""Grid rows that keep the height their controls need when the window is small."""
import math


def keep_height(master, rows, frame, pad=0):
    """Gives the master's rows (spanned by frame) at least the height the frame asks for.

    Below the size a tab asks for, grid takes height from every weighted row, and a frame of
    controls loses its lower lines; with these minimum sizes the figures give up the height
    instead. The minimum follows the frame when it grows later (a longer text wraps onto more
    lines): its children report every change of their size.
    """
    rows = list(rows)

    def fit(_event=None):
        share = math.ceil((frame.winfo_reqheight() + pad) / len(rows))
        for row in rows:
            master.rowconfigure(row, minsize=share)

    for child in frame.winfo_children():
        child.bind("<Configure>", fit, add="+")
    frame.update_idletasks()
    fit()
