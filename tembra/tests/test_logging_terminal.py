import asyncio
import collections
import io
import logging
import re
import subprocess
import sys
import threading

from conftest import HANG_S, TEMBRA_DIR, pump

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - "
                  r"(\S+) - (.*)$")


def test_module_logger_writes_the_line_format_to_stdout_once():
    code = ("from src.utils.logger import get_logger\n"
            "log = get_logger('src.utils.imumanager')\n"
            "get_logger('src.utils.imumanager')\n"  # a second call adds no second handler
            "log.info('value %d', 42)\nlog.debug('dbg')\n"
            "import logging; logging.getLogger('matplotlib').debug('hidden')\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=TEMBRA_DIR, capture_output=True,
                         text=True, timeout=30).stdout.splitlines()
    assert len(out) == 2
    m = LINE.match(out[0])
    assert m and m.groups() == ("INFO", "src.utils.imumanager", "value 42")
    assert LINE.match(out[1]).group(1) == "DEBUG"


def test_support_modules_log_under_their_own_module_names():
    import importlib
    for name in ("cameramanager", "filemanager", "imumanager", "rovikhandler",
                 "websocket_server"):
        module = importlib.import_module(f"src.utils.{name}")
        assert module.logger.name == module.__name__ == f"src.utils.{name}"


def test_log_lines_reach_the_terminal_with_their_level_tag(app):
    log = logging.getLogger("src.utils.rovikhandler")
    log.setLevel(logging.DEBUG)
    log.warning("sensor %s lost", "A1")
    log.info("plain")
    assert pump(app, HANG_S, until=lambda: "plain" in app.terminal.contents())
    lines = app.terminal.contents().splitlines()
    warn = [ln for ln in lines if ln.endswith("sensor A1 lost")]
    assert len(warn) == 1
    m = LINE.match(warn[0])
    assert m and m.group(1) == "WARNING" and m.group(2) == "src.utils.rovikhandler"
    row = lines.index(warn[0]) + 1
    assert "WARNING" in app.terminal.text.tag_names(f"{row}.0")
    assert app.terminal.text.tag_cget("WARNING", "foreground") == "orange"
    assert app.terminal.text.tag_cget("ERROR", "foreground") == "red"
    assert app.terminal.text.tag_cget("DEBUG", "foreground") == "green"


def test_terminal_keeps_the_newest_lines_in_order_drawing_once_per_poll(app):
    """Bursts of every size, shown and off the screen: the view holds the newest lines in
    order, fewer than 1500 (at least 1350 once that many came), and a poll inserts and
    scrolls at most once, not at all while the view is off the screen."""
    term = app.terminal
    calls = collections.Counter()

    def counted(name, call):
        def wrapper(*args, **kwargs):
            calls[name] += 1
            return call(*args, **kwargs)
        return wrapper
    for name in ("insert", "see"):
        setattr(term.text, name, counted(name, getattr(term.text, name)))
    term._poll = counted("poll", term._poll)
    sent = 0

    def burst(n):
        nonlocal sent
        for _ in range(n):
            term.line_queue.put((logging.INFO, f"line {sent}"))
            sent += 1
        polls = calls["poll"]
        assert pump(app, HANG_S, until=lambda: calls["poll"] > polls)

    def check():
        lines = term.contents().splitlines()
        mine = [ln for ln in lines if ln.startswith("line ")]
        assert mine == [f"line {i}" for i in range(sent - len(mine), sent)]
        assert len(lines) < 1500 and len(mine) >= min(sent, 1350)

    app.notebook.select(app.settings_tab)
    assert pump(app, HANG_S, until=lambda: term.text.winfo_viewable())
    for n in (1, 7, 400, 1400, 3, 1600, 2, 151):
        polls, inserts = calls["poll"], calls["insert"]
        burst(n)
        assert calls["insert"] - inserts <= calls["poll"] - polls
        check()
    assert calls["see"] <= calls["poll"]

    app.notebook.select(app.main_tab)
    assert pump(app, HANG_S, until=lambda: not term.text.winfo_viewable())
    inserts = calls["insert"]
    for n in (5, 2000, 30):
        burst(n)
    assert calls["insert"] == inserts
    app.notebook.select(app.settings_tab)
    assert pump(app, HANG_S, until=lambda: calls["insert"] > inserts)
    check()


def test_formatting_failure_is_queued_as_an_error(app):
    record = logging.LogRecord("src.utils.filemanager", logging.INFO, __file__, 1, "needs %d",
                               ("text",), None)
    app.terminal.get_handler().handle(record)
    level, text = app.terminal.line_queue.get(timeout=HANG_S)
    assert level == logging.ERROR and text.startswith("Logging formatting error:\n")


def test_disabling_the_terminal_silences_info_everywhere_but_keeps_warnings(app):
    stream = io.StringIO()
    console = logging.StreamHandler(stream)
    log = logging.getLogger("src.disable_test")  # one of the program's own
    log.setLevel(logging.DEBUG)
    log.addHandler(console)
    try:
        app.terminal.enabled_var.set(False)
        app.terminal.set_enabled(False)
        log.info("hidden info")
        log.warning("kept warning")
        pump(app, 0.2)
        assert "kept warning" not in app.terminal.contents()
        assert "hidden info" not in stream.getvalue() and "kept warning" in stream.getvalue()
        app.terminal.set_enabled(True)
        assert pump(app, HANG_S, until=lambda: "kept warning" in app.terminal.contents())
        assert "hidden info" not in app.terminal.contents()
        log.info("visible again")
        assert pump(app, HANG_S, until=lambda: "visible again" in app.terminal.contents())
    finally:
        logging.disable(logging.NOTSET)
        log.removeHandler(console)


def test_clear_and_save_write_exactly_what_is_shown(app, tmp_path):
    term = app.terminal
    term.clear()
    for text in ("first", "zweite Zeile ü", "third"):
        term.line_queue.put((logging.INFO, text))
    term._poll()
    path = tmp_path / "app.log"
    term.write_log(str(path))
    assert path.read_text(encoding="utf-8") == term.contents() == "first\nzweite Zeile ü\nthird\n"
    term.clear()
    assert term.contents() == ""


def test_third_party_chatter_stays_out_of_the_terminal_and_its_log(app, tmp_path):
    import websockets
    app.websocket_port = 0  # a free port, never the real one
    app.websocket_check.invoke()
    server = app.websocket_server
    assert server.is_running()

    async def session():
        async with websockets.connect(server.url) as ws:
            for i in range(40):
                server.broadcast(f"sample {i}")
                assert await asyncio.wait_for(ws.recv(), HANG_S) == f"sample {i}"
    client = threading.Thread(target=lambda: asyncio.run(session()))
    client.start()
    assert pump(app, HANG_S, until=lambda: not client.is_alive())
    for name in ("asyncio", "PIL.PngImagePlugin", "matplotlib.font_manager", "websockets"):
        logging.getLogger(name).info("%s chatter", name)
    logging.getLogger("websockets.server").warning("third-party warning")
    logging.getLogger("asyncio").error("third-party error")
    logging.getLogger("src.imutembra").debug("own debug line")
    assert pump(app, HANG_S, until=lambda: "own debug line" in app.terminal.contents() and
                "WebSocket client disconnected" in app.terminal.contents())
    path = tmp_path / "app.log"
    app.terminal.write_log(str(path))
    for text in (app.terminal.contents(), path.read_text(encoding="utf-8")):
        lines = [LINE.match(ln) for ln in text.splitlines()]
        assert all(lines)
        foreign = [m.group(0) for m in lines
                   if not (m.group(2).startswith("src.") or m.group(2) == "__main__")]
        assert [m.split(" - ", 1)[1] for m in foreign] == [
            "WARNING - websockets.server - third-party warning",
            "ERROR - asyncio - third-party error"]
        own = [m.group(3) for m in lines]
        assert "own debug line" in own and "WebSocket server stopped." not in own
        assert any(t.startswith("WebSocket client connected") for t in own)
