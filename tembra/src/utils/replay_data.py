"""Reading recordings back for replay: the sample table of a CSV file and its camera videos.

Nothing here touches the window. A table is read whole into one float array (36,000 rows of
85 columns are about 25 MB); videos are never read whole: `VideoReader` decodes the frame
asked for and keeps a few recent ones.

Run as a program (`python -m src.utils.replay_data PATH`), the module reads one table and
writes it to its standard output for `read_recording_apart`; it then imports numpy alone.
"""
import collections
import dataclasses
import io
import json
import os
import subprocess
import sys
import threading

import numpy as np

try:
    import fcntl
except ImportError:  # Windows: pipes keep their size there
    fcntl = None

POSITIONS = 6
POSE_PREFIX = "#POSE="
POSE_NAMES = {"L": "Lying", "S": "Sitting"}
# Each block is parsed in one call that holds the interpreter lock; `read_recording_apart` holds
# another interpreter's for a file of more than one block.
BLOCK_BYTES = 1 << 20
READ_HERE_BYTES = BLOCK_BYTES
# The root of the `src` package, where the reading child process starts.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# A pipe of this size (where the system lets one be set) hands a large table over in few
# reads, each of which takes the interpreter lock back.
PIPE_BYTES = 1 << 20
KINDS = ("acc", "ang", "mag")


class RecordingError(Exception):
    """A recording that cannot be replayed: its path and the problem, which says what is wrong
    and where in the file."""

    def __init__(self, path, problem):
        super().__init__(f"{path}: {problem}")
        self.path, self.problem = path, problem


def pose_from_code(code):
    return POSE_NAMES.get(code, "Standing")


def list_recordings(folder):
    """Names of the CSV files in folder, sorted so repeats come in order."""
    return sorted(n for n in os.listdir(folder) if n.endswith(".csv")
                  and os.path.isfile(os.path.join(folder, n)))


def video_paths(csv_path):
    stem = os.path.splitext(csv_path)[0]
    return tuple(f"{stem}_camera{c}.mp4" for c in (1, 2))


@dataclasses.dataclass
class Recording:
    path: str
    columns: list
    table: np.ndarray          # rows x columns, NaN for empty fields
    pose: str = None           # "Sitting", "Lying", "Standing", or None without a pose line
    warnings: list = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.index = {name: c for c, name in enumerate(self.columns)}
        self._blocks = {}
        self._has = {}

    @property
    def rows(self):
        return self.table.shape[0]

    def column(self, name):
        c = self.index.get(name)
        return None if c is None else self.table[:, c]

    def _block(self, names):
        names = tuple(names)
        if names not in self._blocks:
            cols = [self.index.get(n) for n in names]
            if any(c is None for c in cols):
                block = None
            elif cols == list(range(cols[0], cols[0] + len(cols))):
                block = self.table[:, cols[0]:cols[0] + len(cols)]  # a view, as written
            else:
                block = self.table[:, cols]
            self._blocks[names] = block
        return self._blocks[names]

    @property
    def timestamps(self):
        return self.column("timestamp")

    def kind(self, kind, i):
        """n x 3 values of acceleration ("acc"), rate ("ang") or field ("mag") of position i,
        or None when the file lacks one of the columns."""
        return self._block([f"{kind}.{a}({i})" for a in "xyz"])

    def quaternions(self, i):
        """n x 4 quaternions (w, x, y, z) of position i, or None without those columns."""
        return self._block([f"quat.{a}({i})" for a in "wxyz"])

    def has_data(self, kind, i):
        """The file holds at least one value of that kind for position i."""
        if (kind, i) not in self._has:
            block = self.quaternions(i) if kind == "quat" else self.kind(kind, i)
            self._has[kind, i] = block is not None and bool(np.isfinite(block).any())
        return self._has[kind, i]

    def prepare(self):
        """Everything the window derives from the whole table, computed once by the reader
        (not by the event loop): the time axis, which positions hold data, the references."""
        stamps = self.timestamps
        finite = np.isfinite(stamps)
        if self.rows and finite.all():
            self.seconds = (stamps - stamps[0]) / 1000.0
        else:
            self.seconds = np.arange(self.rows, dtype=float) / 60.0
        self.seconds_sorted = bool(np.all(np.diff(self.seconds) >= 0))
        for i in range(POSITIONS):
            for kind in KINDS + ("quat",):
                self.has_data(kind, i)
        self.references = reference_inverses(self)
        return self


def _culprit(lines, first_line_number, width, path):
    """RecordingError naming the first line of `lines` that does not read."""
    for k, line in enumerate(lines):
        if line.count(",") != width - 1:
            raise RecordingError(path, f"line {first_line_number + k}: "
                                       f"{line.count(',') + 1} fields, expected {width}")
    for k, line in enumerate(lines):
        for c, cell in enumerate(line.split(",")):
            try:
                float(cell or "nan")
            except ValueError:
                raise RecordingError(path, f"line {first_line_number + k}, column {c + 1}: "
                                           f"{cell[:40]!r} is not a number") from None
    raise RecordingError(path, f"lines {first_line_number} to "
                               f"{first_line_number + len(lines) - 1}: unreadable values")


def _with_nan_for_empty_fields(text):
    text = b"\n" + text.replace(b"\r\n", b"\n")
    for _ in range(2):  # ",,," needs two passes
        text = text.replace(b",,", b",nan,")
    return text.replace(b"\n,", b"\nnan,").replace(b",\n", b",nan\n")


def _split_fields(text, first_line_number, width, path):
    """Float array of the complete lines in `text` (bytes, each line `width` comma-separated
    fields; empty means NaN)."""
    lines = text.count(b"\n")
    # numpy's C parser takes a block in one call but refuses empty fields: a block that has
    # them (a position without a sensor) is parsed again with "nan" in their place.
    for attempt in (text, None):
        try:
            table = np.loadtxt(io.BytesIO(attempt or _with_nan_for_empty_fields(text)),
                               delimiter=",", dtype=np.float64, ndmin=2, comments=None,
                               encoding="latin-1")
        except ValueError:
            continue
        if table.shape == (lines, width):
            return table
        break
    # Only a block that does not read is split into lines, to name the culprit.
    _culprit(text.decode("utf-8", "replace").replace("\r\n", "\n").strip("\n").split("\n"),
             first_line_number, width, path)


def read_recording(path, progress=None, cancelled=None):
    """Reads a recording's CSV file into a `Recording`.

    The last line is taken as the pose line only when it is one: a file saved without it keeps
    its last sample. A final line cut short (a file truncated while written) is dropped with a
    warning. progress(done, total) is called per block of the file; cancelled() may stop the
    read (it then returns None). Raises RecordingError for anything else that does not read.
    """
    table = _Table()
    head = _parse(path, table, progress, cancelled)
    if head is None:
        return None
    columns, pose, warnings = head
    return Recording(path, columns, table.rows(), pose, warnings)


class _Table:
    """A recording's rows, block by block as they are parsed, in one column-major array (the
    plots read whole columns, each from contiguous memory) sized once for the file's lines."""

    def __init__(self):
        self._array = None
        self._rows = 0

    def size(self, lines, width):
        self._array = np.empty((lines, width), order="F")

    def add(self, block):
        self._array[self._rows:self._rows + len(block)] = block
        self._rows += len(block)

    def rows(self):
        return self._array[:self._rows]


def _parse(path, table, progress, cancelled):
    """Parses the file block by block into `table` (its size, then its blocks as float
    arrays); returns (columns, pose, warnings), or None when cancelled."""
    try:
        with open(path, "rb") as f:
            return _parse_table(path, f, os.fstat(f.fileno()).st_size, table, progress,
                                cancelled)
    except OSError as e:
        raise RecordingError(path, f"cannot be read ({e.strerror or e})") from e


def _lines_before(f, end):
    """The number of lines from f's position to byte `end` (a last one without its line end
    counted too); f is left where it was."""
    start, lines = f.tell(), 1
    while f.tell() < end and (chunk := f.read(min(BLOCK_BYTES, end - f.tell()))):
        lines += chunk.count(b"\n")
    f.seek(start)
    return lines


def _parse_table(path, f, size, table, progress, cancelled):
    # Block by block, so the file's text is never held whole and no line becomes an object of
    # its own; the last complete line read is held back until it is known whether it is the
    # pose line. Only the file's first `size` bytes are read, those its lines were counted
    # in: a recording still being written grows meanwhile, and what it shows is that prefix
    # (its last line, if cut short, left out as in a truncated file).
    header_line = f.readline()
    header = header_line.decode("utf-8", "replace").strip()
    if not header:
        raise RecordingError(path, "the file is empty")
    columns = [c.strip() for c in header.split(",")]
    if "timestamp" not in columns:
        raise RecordingError(path, "no \"timestamp\" column; is it a recording?")
    width = len(columns)
    table.size(_lines_before(f, size), width)
    rows, done, held = 0, len(header_line), b""
    while True:
        if cancelled is not None and cancelled():
            return None
        chunk = f.read(min(BLOCK_BYTES, max(0, size - done)))
        if not chunk:
            break
        done += len(chunk)
        held += chunk
        last = held.rfind(b"\n", 0, max(0, len(held.rstrip(b"\r\n")))) + 1
        if last > 0:
            block = _split_fields(held[:last], rows + 2, width, path)
            table.add(block)
            rows += len(block)
            held = held[last:]
        if progress is not None:
            progress(done, size)
    pending = held.decode("utf-8", "replace").splitlines()
    while pending and not pending[-1].strip():
        pending.pop()
    pose = None
    warnings = []
    if pending and pending[-1].strip().startswith(POSE_PREFIX):
        pose = pose_from_code(pending.pop().strip().rsplit("=", 1)[1].strip())
    elif pending and pending[-1].count(",") < width - 1:
        warnings.append(f"{path}: the last line is cut short (line {rows + len(pending) + 1}); "
                        "it was left out")
        pending.pop()
    if pending:
        table.add(_split_fields("\n".join(pending).encode() + b"\n", rows + 2, width, path))
    if progress is not None:
        progress(size, size)
    return columns, pose, warnings


def read_recording_apart(path, progress=None, cancelled=None):
    """`read_recording` with the parse in a child process, with the same results and errors.

    Parsing a block holds the interpreter lock throughout (numpy's parser does not give it up),
    and a long recording is many blocks: in this process the window's redraws and the sensor
    deliveries of a running recording would wait for each. The child holds its own lock and
    sends each block as it is parsed through a pipe, read here with the lock given up and
    put into the table while the child parses on. cancelled() is asked at each block; the
    child is ended when it holds. A file of one block is read here: its parse holds the lock
    once, about as long as a redraw, and the child would take longer to start.
    """
    try:
        if os.path.getsize(path) <= READ_HERE_BYTES:
            return read_recording(path, progress, cancelled)
    except OSError as e:
        raise RecordingError(path, f"cannot be read ({e.strerror or e})") from e
    child = subprocess.Popen([sys.executable, "-m", __name__, os.path.abspath(path)],
                             cwd=PACKAGE_ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        if hasattr(fcntl, "F_SETPIPE_SZ"):  # Linux
            try:
                fcntl.fcntl(child.stdout.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)
            except OSError:  # above the system's limit: the default size serves
                pass
        return _receive(path, child.stdout, progress, cancelled)
    finally:
        if child.poll() is None:
            child.kill()
        child.stdout.close()
        child.wait()


def _receive(path, pipe, progress, cancelled):
    table, block = _Table(), np.empty((0, 0))
    while True:
        if cancelled is not None and cancelled():
            return None
        kind, _, text = pipe.readline().partition(b" ")
        if kind == b"P":
            if progress is not None:
                progress(*(int(n) for n in text.split()))
        elif kind == b"N":
            table.size(*(int(n) for n in text.split()))
        elif kind == b"B":
            rows, width = (int(n) for n in text.split())
            if block.shape[0] < rows or block.shape[1] != width:  # else the last one serves
                block = np.empty((rows, width))
            _fill(memoryview(block[:rows].reshape(-1).view(np.uint8)), pipe, path)
            table.add(block[:rows])
        elif kind == b"E":
            raise RecordingError(path, json.loads(text))
        elif kind == b"F":
            raise RuntimeError(json.loads(text))
        elif kind == b"R":
            head = json.loads(text)
            return Recording(path, head["columns"], table.rows(), head["pose"],
                             head["warnings"])
        else:
            raise RecordingError(path, "the reading process ended early")


def _fill(view, pipe, path):
    done = 0
    while done < len(view):
        n = pipe.readinto(view[done:])
        if not n:
            raise RecordingError(path, "the reading process ended early")
        done += n


class _SentTable:
    """The child's table: its size and each block (rows, columns, then the doubles row by
    row) go out as they come."""

    def __init__(self, out):
        self.out = out

    def size(self, lines, width):
        self.out.write(b"N %d %d\n" % (lines, width))

    def add(self, block):
        block = np.ascontiguousarray(block)
        self.out.write(b"B %d %d\n" % block.shape)
        self.out.write(block.reshape(-1).view(np.uint8))


def _send(path, out):
    """The child's side of `read_recording_apart`: the table's size, progress lines and
    blocks, then the rest of the recording, or the error."""
    def progress(done, total):
        out.write(b"P %d %d\n" % (done, total))
        out.flush()

    try:
        columns, pose, warnings = _parse(path, _SentTable(out), progress, None)
    except RecordingError as e:
        out.write(b"E " + json.dumps(e.problem).encode() + b"\n")
        return
    except Exception as e:  # reported as the unforeseen error it is
        out.write(b"F " + json.dumps(f"{type(e).__name__}: {e}").encode() + b"\n")
        return
    out.write(b"R " + json.dumps({"columns": columns, "pose": pose, "warnings": warnings})
              .encode() + b"\n")
    out.flush()


def reference_inverses(recording):
    """Per position, the inverse (w, -x, -y, -z)/|q|^2 of the first row's quaternion, or None
    when the position has no quaternion columns or that quaternion is not finite."""
    refs = [None] * POSITIONS
    if recording.rows == 0:
        return refs
    for i in range(POSITIONS):
        q = recording.quaternions(i)
        if q is None:
            continue
        q0 = q[0]
        norm2 = float(np.dot(q0, q0))
        if np.all(np.isfinite(q0)) and norm2 > 0.0:
            refs[i] = np.array([q0[0], -q0[1], -q0[2], -q0[3]]) / norm2
    return refs


def quaternion_product(p, q):
    pw, px, py, pz = p
    qw, qx, qy, qz = q
    return np.array([pw * qw - px * qx - py * qy - pz * qz,
                     pw * qx + px * qw + py * qz - pz * qy,
                     pw * qy - px * qz + py * qw + pz * qx,
                     pw * qz + px * qy - py * qx + pz * qw])


class VideoReader:
    """Frames of one video file read on demand, converted to RGB; keeps the last few.

    Reading forward is one decode per frame; a jump seeks. Safe to share between threads.
    """

    def __init__(self, path, cache_frames=8):
        import cv2  # here, not above: the reading child process (module header) needs no video
        self.path = path
        self._lock = threading.Lock()
        self._cache = collections.OrderedDict()
        self._cache_frames = cache_frames
        self._next = 0
        self._capture = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
        if not self._capture.isOpened():
            self._capture.release()
            raise RecordingError(path, "cannot be opened as a video")
        self.frame_count = max(0, int(self._capture.get(cv2.CAP_PROP_FRAME_COUNT)))
        first = self._read(0)
        if first is None:
            self.close()
            raise RecordingError(path, "the video holds no readable frame")
        self.size = (first.shape[1], first.shape[0])

    def __len__(self):
        return self.frame_count

    def _read(self, k):
        import cv2
        if k != self._next:
            self._capture.set(cv2.CAP_PROP_POS_FRAMES, k)
        ok, bgr = self._capture.read()
        if not ok or bgr is None:
            self._next = -1  # position unknown: seek next time
            return None
        self._next = k + 1
        rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
        self._cache[k] = rgb
        while len(self._cache) > self._cache_frames:
            self._cache.popitem(last=False)
        return rgb

    def is_cheap(self, k):
        """Frame k comes without a seek (cached, or the next one in the file)."""
        return k in self._cache or k == self._next

    def frame(self, k):
        """RGB frame k, or None when k lies outside the video or does not decode."""
        if k < 0 or k >= self.frame_count:
            return None
        with self._lock:
            if self._capture is None:
                return None
            cached = self._cache.get(k)
            if cached is not None:
                self._cache.move_to_end(k)
                return cached
            return self._read(k)

    def close(self):
        with self._lock:
            if self._capture is not None:
                self._capture.release()
                self._capture = None
            self._cache.clear()


def _keep_freed_memory():
    """Has glibc's allocator keep what the parse frees for the next block. Each block's text
    and arrays take a few megabytes; by default they are mapped afresh and unmapped again,
    and every page of each is faulted in anew: that cost the short-lived child half again
    its parse time. Elsewhere nothing is changed."""
    import ctypes
    import ctypes.util
    try:
        mallopt = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").mallopt
    except (OSError, AttributeError):
        return
    trim_threshold, mmap_threshold = -1, -3  # mallopt's parameters
    mallopt(trim_threshold, 1 << 30)
    mallopt(mmap_threshold, 32 << 20)


if __name__ == "__main__":
    import signal
    if hasattr(signal, "SIGPIPE"):  # the reader gone (the window closed): end quietly
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    _keep_freed_memory()
    # The table goes out on a duplicate of standard output; anything printed goes to stderr.
    _out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    with _out:
        _send(sys.argv[1], _out)
