"""Reading recordings back for replay: the sample table of a CSV file and its camera videos.

Nothing here touches the window. A table is read whole into one float array (216,000 rows of
85 columns, an hour, are about 150 MB); videos are never read whole: `VideoReader` decodes the
frame asked for and keeps a few recent ones.
"""
import collections
import dataclasses
import os
import threading

import cv2
import numpy as np

POSITIONS = 6
POSE_PREFIX = "#POSE="
POSE_NAMES = {"L": "Lying", "S": "Sitting"}
# The parser is handed the file in blocks of at most this size; between two it may be
# cancelled. It parses without the interpreter lock, which it takes only to get a block.
BLOCK_BYTES = 1 << 18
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


def read_recording(path, progress=None, cancelled=None):
    """Reads a recording's CSV file into a `Recording`.

    Only the file's first bytes, as many as it had when the read began, are read: a recording
    still being written grows meanwhile, and what it shows is that prefix. A line is whole only
    with its line end, so a last line without one (cut while written) is left out with a
    warning, whatever it holds. The last whole line is taken as the pose line only when it is
    one: a file saved without it keeps its last sample. progress(done, total) is called per
    block of the file; cancelled() is asked before each block and stops the read (it then
    returns None). Raises RecordingError for anything else that does not read.
    """
    try:
        with open(path, "rb") as f:
            return _read(path, f, os.fstat(f.fileno()).st_size, progress, cancelled)
    except OSError as e:
        raise RecordingError(path, f"cannot be read ({e.strerror or e})") from e


class _Cancelled(Exception):
    pass


def _read(path, f, size, progress, cancelled):
    header = f.readline(size)
    if not header.strip():
        raise RecordingError(path, "the file is empty")
    if not header.endswith(b"\n"):
        raise RecordingError(path, "the header line is cut short")
    columns = [c.strip() for c in header.decode("utf-8", "replace").split(",")]
    if "timestamp" not in columns:
        raise RecordingError(path, "no \"timestamp\" column; is it a recording?")
    import pandas as pd  # here: a window that replays nothing does without it
    width, start = len(columns), len(header)
    end, pose, cut = _sample_lines_end(f, start, size)
    f.seek(start)
    source = _Source(f, end, size, progress, cancelled)
    try:
        # Every column as float: empty fields are NaN, integers (times) are not told apart.
        frame = pd.read_csv(source, header=None, names=range(width), dtype=np.float64,
                            engine="c")
    except _Cancelled:
        return None
    except ValueError:  # too many fields in a line, or a field that is not a number
        frame = None
    if frame is None or source.commas != len(frame) * (width - 1):
        _culprit(path, f, start, end, width)
    table = frame.to_numpy()  # column-major: the plots read each column in one piece
    del frame
    warnings = []
    if cut:
        line = len(table) + 2 + (pose is not None)
        warnings.append(f"{path}: the last line is cut short (line {line}); it was left out")
    if progress is not None:
        progress(size, size)
    return Recording(path, columns, table, pose, warnings)


class _Source:
    """The parser's view of a file: its bytes from where f stands up to `end`, in blocks.

    It counts the commas it hands over. The parser fills a line with too few fields up with
    empty ones, unseen, and refuses one with too many (but for the first line, which it takes
    for row names): n lines hold n * (width - 1) commas only when each holds them all.
    Neither a text file nor a binary one to the parser, which therefore reads its bytes as
    they are, with no decoding in between.
    """

    def __init__(self, f, end, size, progress, cancelled):
        self._f, self._end, self._size = f, end, size
        self._progress, self._cancelled = progress, cancelled
        self.commas = 0

    def read(self, n=-1):
        if self._cancelled is not None and self._cancelled():
            raise _Cancelled
        done = self._f.tell()
        block = self._f.read(max(0, min(n if n >= 0 else self._end, BLOCK_BYTES,
                                        self._end - done)))
        self.commas += block.count(b",")
        if self._progress is not None and block:
            self._progress(done + len(block), self._size)
        return block

    def __iter__(self):  # what the parser takes for a file
        return iter(())


def _sample_lines_end(f, start, size):
    """(end, pose, cut) of the sample lines between byte start and size: where they end, the
    pose named by a pose line after them (None without one) and whether a last line without
    its line end was left out."""
    end, cut, pose = size, False, None
    while end > start:
        offset, line = _last_line(f, start, end)
        if not line.strip():  # blank lines at the end
            end = offset
        elif not line.endswith(b"\n") and not cut:
            end, cut = offset, True
        else:
            text = line.decode("utf-8", "replace").strip()
            if text.startswith(POSE_PREFIX):
                pose = pose_from_code(text.rsplit("=", 1)[1].strip())
                end = offset
            break
    return end, pose, cut


def _last_line(f, start, end):
    """(offset, bytes) of the last line before byte `end` (its line end, if any, included),
    read back from end no further than start."""
    reach = 4096
    while True:
        first = max(start, end - reach)
        f.seek(first)
        text = f.read(end - first)
        begins = text.rfind(b"\n", 0, max(0, len(text) - 1)) + 1
        if begins > 0 or first == start:
            return first + begins, text[begins:]
        reach *= 4


def _culprit(path, f, start, end, width):
    """Raises RecordingError naming the first line between byte start and end that does not
    read: one with another number of fields than the header, or a field not a number."""
    f.seek(start)
    number = 1
    while f.tell() < end:
        number += 1
        text = f.readline(end - f.tell()).decode("utf-8", "replace").strip()
        if not text:
            continue
        fields = text.split(",")
        if len(fields) != width:
            raise RecordingError(path, f"line {number}: {len(fields)} fields, expected {width}")
        for c, cell in enumerate(fields):
            try:
                float(cell or "nan")
            except ValueError:
                raise RecordingError(path, f"line {number}, column {c + 1}: "
                                           f"{cell[:40]!r} is not a number") from None
    raise RecordingError(path, "values that do not read as numbers")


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
    """Frames of one camera's video read on demand, converted to RGB; keeps the last few.

    A video holds one frame per row that had one, and once a camera has a frame every later
    row repeats its latest: only the first rows can lack one. So its F frames belong to the
    last F of the recording's rows, and frame k is shown beside row k + first_row.

    Reading forward is one decode per frame; a jump seeks. Safe to share between threads.
    """

    def __init__(self, path, rows, cache_frames=8):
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
        self.first_row = max(0, rows - self.frame_count)

    def __len__(self):
        return self.frame_count

    def _read(self, k):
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

    def frame_of_row(self, row):
        """The frame shown beside `row`, or None where the camera had none."""
        k = row - self.first_row
        return k if 0 <= k < self.frame_count else None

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
