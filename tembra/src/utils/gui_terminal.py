"""The Settings tab's log terminal: log lines colour-coded by level, clear, save, switch off."""
import collections
import datetime
import logging
import queue
import tkinter as tk
import traceback
from tkinter import filedialog, messagebox, ttk

from src.gui.dialogs import modal

LEVEL_COLOURS = {"DEBUG": "green", "INFO": "black", "WARNING": "orange", "ERROR": "red"}


class TerminalHandler(logging.Handler):
    """Formats records and queues them for the terminal; never touches a widget."""

    def __init__(self, line_queue):
        super().__init__(logging.NOTSET)
        self.line_queue = line_queue

    def emit(self, record):
        try:
            text = self.format(record)
            levelno = record.levelno
        except Exception:
            text = "Logging formatting error:\n" + traceback.format_exc()
            levelno = logging.ERROR
        try:
            self.line_queue.put_nowait((levelno, text))
        except Exception:
            pass


class LogTab(ttk.Frame):
    def __init__(self, parent, poll_ms=60, font=("Consolas", 12), max_lines=1500):
        super().__init__(parent)
        self.poll_ms = poll_ms
        self.max_lines = max_lines
        self.line_queue = queue.Queue()
        # Lines taken off the queue and not shown yet; each is at least one line of the view,
        # so the newest max_lines of them hold all that the view could keep.
        self._pending = collections.deque(maxlen=max_lines)
        self.handler = TerminalHandler(self.line_queue)
        self._after_id = None
        self._running = False
        self.enabled = True
        self._saved_disable = None
        self._attached = None
        self._attached_state = None

        bar = ttk.Frame(self)
        bar.pack(side=tk.TOP, fill=tk.X)
        self.clear_button = ttk.Button(bar, text="Clear", command=self.clear)
        self.clear_button.grid(row=0, column=0, padx=2, pady=2, sticky="w")
        self.save_button = ttk.Button(bar, text="Save…", command=self.save_to_file)
        self.save_button.grid(row=0, column=1, padx=2, pady=2, sticky="w")
        self.enabled_var = tk.BooleanVar(value=True)
        self.enable_check = ttk.Checkbutton(
            bar, text="Enable Terminal", variable=self.enabled_var,
            command=lambda: self.set_enabled(self.enabled_var.get()))
        self.enable_check.grid(row=1, column=0, columnspan=2, padx=2, sticky="w")

        body = ttk.Frame(self)
        body.pack(side=tk.TOP, fill=tk.BOTH, expand=True)
        self.text = tk.Text(body, wrap=tk.WORD, font=font, state=tk.DISABLED, width=28)
        scroll = ttk.Scrollbar(body, orient=tk.VERTICAL, command=self.text.yview)
        self.text.configure(yscrollcommand=scroll.set)
        scroll.pack(side=tk.RIGHT, fill=tk.Y)
        self.text.pack(side=tk.LEFT, fill=tk.BOTH, expand=True)
        for level, colour in LEVEL_COLOURS.items():
            self.text.tag_configure(level, foreground=colour)
        self._start_polling()

    # -- handler wiring -------------------------------------------------
    def get_handler(self):
        return self.handler

    def attach(self, logger_name=None, level=logging.DEBUG):
        target = logging.getLogger(logger_name) if logger_name else logging.getLogger()
        if self._attached is not None and self._attached is not target:
            self.detach()
        if self.handler not in target.handlers:
            target.addHandler(self.handler)
            self._attached_state = (target.level, target.disabled, target.propagate)
            target.setLevel(level)
            self._attached = target

    def detach(self):
        if self._attached is None:
            return
        target = self._attached
        target.removeHandler(self.handler)
        level, disabled, propagate = self._attached_state
        target.setLevel(level)
        target.disabled = disabled
        target.propagate = propagate
        self._attached = None
        self._attached_state = None

    # -- polling --------------------------------------------------------
    def _start_polling(self):
        self._running = True
        self._after_id = self.after(self.poll_ms, self._poll)

    def _stop_polling(self):
        self._running = False
        if self._after_id is not None:
            try:
                self.after_cancel(self._after_id)
            except tk.TclError:
                pass
            self._after_id = None

    def _poll(self):
        self._after_id = None
        if not self._running or not self.winfo_exists():
            return
        while True:
            try:
                self._pending.append(self.line_queue.get_nowait())
            except queue.Empty:
                break
        # Lines wait while the view is off the screen (another tab shown): drawing them there
        # would cost the event loop as much as on the screen.
        if self.text.winfo_viewable():
            self._show_pending()
        self._after_id = self.after(self.poll_ms, self._poll)

    def _show_pending(self):
        """Everything waiting goes in with one insert and one scroll, whatever its length: a
        line at a time, a word-wrapped view re-lays itself out for each."""
        if not self._pending:
            return
        chunks = []
        for levelno, text in self._pending:
            chunks += [text + "\n", (logging.getLevelName(levelno),)]
        self._pending.clear()
        self.text.configure(state=tk.NORMAL)
        self.text.insert(tk.END, *chunks)
        self._trim()
        self.text.configure(state=tk.DISABLED)
        self.text.see(tk.END)

    def shown_lines(self):
        # The view always ends in an empty line after the last newline.
        return int(self.text.index("end-1c").split(".")[0]) - 1

    def _trim(self):
        """Keeps fewer than max_lines lines, the newest, cutting a tenth of them at a time."""
        shown = self.shown_lines()
        if shown >= self.max_lines:
            cut = max(1, self.max_lines // 10)
            lines = ((shown - self.max_lines) // cut + 1) * cut
            self.text.delete("1.0", f"{lines + 1}.0")

    # -- buttons --------------------------------------------------------
    def clear(self):
        self.text.configure(state=tk.NORMAL)
        self.text.delete("1.0", tk.END)
        self.text.configure(state=tk.DISABLED)

    def contents(self):
        self._show_pending()
        return self.text.get("1.0", "end-1c")

    def write_log(self, path):
        with open(path, "w", encoding="utf-8") as out:
            out.write(self.contents())

    def save_to_file(self, path=None):
        if path is None:
            stamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S")
            path = modal(
                filedialog.asksaveasfilename, self, defaultextension=".log",
                initialfile=f"app_{stamp}.log",
                filetypes=[("Log files", "*.log"), ("Text files", "*.txt"), ("All files", "*.*")])
            if not path:
                return None
        try:
            self.write_log(path)
        except Exception as e:
            modal(messagebox.showerror, self, "Save error", str(e))
            return None
        modal(messagebox.showinfo, self, "Saved", f"Logs saved to:\n{path}")
        return path

    def set_enabled(self, enabled):
        if not enabled and self.enabled:
            self.enabled = False
            self._stop_polling()
            self.detach()
            self._pending.clear()
            while True:
                try:
                    self.line_queue.get_nowait()
                except queue.Empty:
                    break
            try:
                self._saved_disable = logging.root.manager.disable
            except Exception:
                self._saved_disable = None
            logging.disable(logging.INFO)
        elif enabled and not self.enabled:
            logging.disable(self._saved_disable or logging.NOTSET)
            self.attach(None, logging.DEBUG)
            self.enabled = True
            self._start_polling()
        self.enabled_var.set(self.enabled)

    def destroy(self):
        for step in (lambda: setattr(self, "_running", False), self._stop_polling, self.detach):
            try:
                step()
            except Exception:
                pass
        try:
            super().destroy()
        except Exception:
            pass
