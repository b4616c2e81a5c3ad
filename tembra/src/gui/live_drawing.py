"""The one rule by which loop threads have the window draw their views again and again: the
live pose view, the camera views while streaming, the recording's camera figures."""
import concurrent.futures
import time

# The live drawings together take at most this share of the event loop, whatever the
# machine's load (clicks, the replay and the recording's status stay served); each is made at
# most MAX_PER_S times a second.
MAX_SHARE = 0.2
MAX_PER_S = 25


class LiveDrawings:
    """The window's live drawings, which share one rest: after any of them, none is made
    before four times as long as it took has passed (one handed over before is skipped when
    its call comes). Their calls run one at a time on the window's thread, so each is
    followed by a rest of four times its length and together they take at most a fifth of
    the event loop."""

    def __init__(self, call_in_ui):
        self.call_in_ui = call_in_ui
        self.rest_until = 0.0  # monotonic; written on the window's thread only

    def drawing(self, draw, widgets):
        """A live drawing: draw(*args) on the window's thread, showing on these widgets."""
        return LiveDrawing(self, draw, widgets)


class LiveDrawing:
    """draw(*args), handed by a loop thread to the window's thread, under one rule:

    - one at a time: `show` hands a drawing over only once the call of the last one has
      returned, and draw puts it on the screen before it returns; what a loop offers
      meanwhile is skipped, never queued, so a view never lags behind;
    - paced: not before the shared rest of the window's live drawings is over, and at most
      MAX_PER_S a second;
    - seen: while none of its widgets is on the screen (another tab shown, the window
      iconified) nothing is drawn; the call returns at once and is asked again a moment later;
    - new: arguments that are all the very objects of the last drawing made are not drawn
      again.

    `show` runs on loop threads; the call, which alone writes the times and the last
    arguments drawn, on the window's thread.
    """

    def __init__(self, drawings, draw, widgets):
        self._drawings = drawings
        self._draw = draw
        self._widgets = tuple(widgets)
        self._pending = None
        self._next = 0.0   # monotonic time before which this one is not handed over again
        self._drawn = ()   # arguments of the last drawing made

    def ready(self):
        """A drawing offered now would be handed over (whatever its arguments)."""
        pending = self._pending
        now = time.monotonic()
        return (pending is None or pending.done()) and now >= self._next and \
            now >= self._drawings.rest_until

    def show(self, *args):
        """Hands draw(*args) to the window unless the rule holds it back; True when handed."""
        if not self.ready() or (len(args) == len(self._drawn) and
                                all(a is b for a, b in zip(args, self._drawn))):
            return False
        result = self._drawings.call_in_ui(self._run, args)
        self._pending = result if isinstance(result, concurrent.futures.Future) else None
        return True

    def _run(self, args):
        start = time.monotonic()
        if start < self._drawings.rest_until:  # another was made since this was handed over
            return
        self._next = start + 1.0 / MAX_PER_S
        if not any(w.winfo_viewable() for w in self._widgets):
            return
        try:
            self._draw(*args)
            self._drawn = args
        finally:
            end = time.monotonic()
            self._drawings.rest_until = end + (end - start) * (1.0 / MAX_SHARE - 1.0)
