"""Recording files: the sample table (CSV), the plain values (TXT) and one MP4 per camera.

A recording goes through a `RecordingWriter`. `FileManager.save_recording` drains a finished
sample queue through one. A caller that wants memory bounded during a long recording opens one
with `FileManager.open_recording` when the recording starts and hands it entries as they come,
so camera frames are encoded on the fly instead of being held until the stop.

No call here touches the window: progress goes to a plain callback on the calling thread.

Queue entries are mappings (or objects with attributes) with the fields `timestamp` (seconds
since the epoch), `imu` (n x 4 quaternions w, x, y, z, or None), `imu_acc`, `imu_ang`,
`imu_mag` (n x 3 each, or None), `imu_ts` (sensor sample times) and `frame_cam1`,
`frame_cam2` (RGB images or None). Rows of the arrays are sensor indices; the slot map gives
the sensor index of each of the six leg positions (-1 for none).
"""
import collections
import dataclasses
import datetime
import errno
import math
import os
import queue
import secrets
import time

import cv2
import numpy as np

from src.utils.logger import get_logger

logger = get_logger(__name__)

POSITIONS = 6
VIDEO_FPS = 30.0
VIDEO_FOURCC = "mp4v"
CSV_LINE_END = "\r\n"
TXT_LINE_END = os.linesep
BATCH_ENTRIES = 1000
MAX_NAME_ATTEMPTS = 1000
# The write check before a recording: a file of this size is written, synced and removed, so a
# read-only or full folder is refused before the countdown rather than at the stop.
PROBE_PREFIX = ".tembra-write-check-"
PROBE_BYTES = 64 * 1024
# A full disk (or quota) may get space back: what it refuses is kept and written once it does.
NO_SPACE = (errno.ENOSPC, errno.EDQUOT)
# The encoder reports no write error, and one failed write leaves its file unreadable: it gets
# a frame only while the folder has this much free (a frame, its buffers and the closing index
# of a long recording); meanwhile frames wait, up to VIDEO_HOLD_BYTES per camera.
VIDEO_HEADROOM = 32 * 1024 * 1024
VIDEO_HOLD_BYTES = 256 * 1024 * 1024

# Per position: (entry field, column prefix, axes); the CSV holds all four groups, the TXT the
# first three.
_GROUPS = (("imu", "quat", "wxyz"), ("imu_acc", "acc", "xyz"),
           ("imu_ang", "ang", "xyz"), ("imu_mag", "mag", "xyz"))
_VALUES_PER_POSITION = sum(len(axes) for _, _, axes in _GROUPS)  # 13
_TXT_VALUES_PER_POSITION = 10
_FIRST_VALUE_COLUMN = 1 + POSITIONS  # after the timestamp and the six sensor times

CSV_HEADER = (["timestamp"] + [f"IMU_{i}_sensor_ts" for i in range(POSITIONS)] +
              [f"{prefix}.{axis}({i})" for i in range(POSITIONS)
               for _, prefix, axes in _GROUPS for axis in axes])
TXT_COLUMNS = [0] + [_FIRST_VALUE_COLUMN + _VALUES_PER_POSITION * p + k
                     for p in range(POSITIONS) for k in range(_TXT_VALUES_PER_POSITION)]
POSE_CODES = {"Lying": "L", "Sitting": "S"}


class SaveError(Exception):
    """A save that did not complete; `result` tells what was written and kept."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


@dataclasses.dataclass
class SaveResult:
    csv_path: str
    txt_path: str
    # Planned paths of the camera-1 and camera-2 videos (written or not).
    video_paths: tuple
    rows: int = 0
    skipped: int = 0
    frames: list = dataclasses.field(default_factory=lambda: [0, 0])
    table_seconds: float = 0.0
    video_seconds: float = 0.0
    failures: list = dataclasses.field(default_factory=list)

    @property
    def ok(self):
        return not self.failures

    @property
    def kept_paths(self):
        """Files of this recording that exist on disk now."""
        paths = [self.csv_path, self.txt_path, *self.video_paths]
        return [p for p in paths if p and os.path.exists(p)]


def pose_code(pose):
    return POSE_CODES.get(pose, "ST")


def _field(entry, name):
    if isinstance(entry, dict):
        return entry.get(name)
    return getattr(entry, name, None)


def _check_name_part(what, text):
    text = str(text)
    if (not text or text in (".", "..") or "/" in text or "\\" in text or "\0" in text
            or os.sep in text or (os.altsep and os.altsep in text)):
        raise ValueError(f"{what} {text!r} cannot be part of a file name")
    return text


def _normal_slot_map(slot_map):
    slots = []
    for p in range(POSITIONS):
        try:
            s = int(slot_map[p])
        except (IndexError, TypeError, ValueError):
            s = -1
        slots.append(s if s >= 0 else -1)
    return slots


def free_bytes(folder):
    """Space the folder's file system gives this user; unknown (a removed folder) counts as
    plenty: what became of the files is told elsewhere."""
    try:
        st = os.statvfs(folder or os.curdir)
    except OSError:
        return float("inf")
    return st.f_bavail * st.f_frsize


def whole_text(count, what, until, first):
    """How much of a file is whole, for the user: "It is whole up to 14:05:09.123, 8.3 s into
    the recording (496 rows)"."""
    if not count:
        return f"It holds no {what}"
    if until is None or not math.isfinite(until):
        return f"It holds {count} whole {what}"
    # The time as the file's timestamp column gives it: whole milliseconds.
    when = datetime.datetime.fromtimestamp(int(until * 1000) / 1000)
    into = f", {until - first:.1f} s into the recording" if first is not None and \
        math.isfinite(first) else ""
    return f"It is whole up to {when.strftime('%H:%M:%S.%f')[:-3]}{into} ({count} {what})"


class _TextSink:
    """One table file, written unbuffered so that each write tells how much reached it.

    What a full disk refuses is kept and written first at the next write (`full` tells of it
    meanwhile); any other failure ends the file, which then takes nothing more. The file is
    whole up to `whole_end` bytes: its last complete line, row `whole_rows` of stamp
    `whole_until`.
    """

    def __init__(self, path, handle):
        self.path = path
        self.handle = handle
        self.error = None
        self.full = None
        self.pending = bytearray()
        self._line_ends = collections.deque()  # (end offset, row stamp or None) not yet on disk
        self.on_disk = 0
        self.whole_end = 0
        self.whole_rows = 0
        self.whole_until = None

    def write(self, text, stamps=None):
        """Appends whole lines; stamps gives each line's row time (None: no row lines)."""
        if self.error is not None or not text:
            return
        data = text.encode("utf-8")
        ends = np.flatnonzero(np.frombuffer(data, np.uint8) == 0x0A) + 1
        start = self.on_disk + len(self.pending)
        self._line_ends.extend(zip((start + ends).tolist(),
                                   stamps if stamps is not None else [None] * len(ends)))
        self.pending += data
        self.retry()

    def retry(self):
        """Writes what waits; returns whether nothing waits any more."""
        while self.pending and self.error is None and self.handle is not None:
            try:
                n = self.handle.write(self.pending)
            except OSError as e:
                if e.errno not in NO_SPACE:
                    self.error = e
                else:
                    self.full = e
                break
            del self.pending[:n]
            self.on_disk += n
        while self._line_ends and self._line_ends[0][0] <= self.on_disk:
            self.whole_end, stamp = self._line_ends.popleft()
            if stamp is not None:
                self.whole_rows += 1
                self.whole_until = stamp
        if not self.pending:
            self.full = None
        return not self.pending

    def close(self):
        if self.handle is None:
            return
        finished = self.error is not None or self.retry()
        handle, self.handle = self.handle, None
        if not finished:
            # Still full: the file ends at its last whole line, and says so.
            self.error = self.full
            try:
                os.ftruncate(handle.fileno(), self.whole_end)
            except OSError:
                pass
        try:
            if self.error is None:
                _check_still_there(self.path, os.fstat(handle.fileno()))
        except OSError as e:
            self.error = self.error or e
        try:
            handle.close()
        except OSError as e:
            self.error = self.error or e


def _check_still_there(path, stat):
    # A file whose folder went away keeps taking writes into an unlinked inode.
    try:
        now = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path} no longer exists (its folder was removed?)") from None
    if (now.st_dev, now.st_ino) != (stat.st_dev, stat.st_ino):
        raise FileNotFoundError(f"{path} was replaced while it was written")


class _VideoSink:
    """One camera's MP4, opened at its first frame with that frame's size.

    Frames wait while the folder lacks VIDEO_HEADROOM and go to the encoder, in order, once it
    has it; frames beyond VIDEO_HOLD_BYTES waiting are not kept, and the video ends at the
    last one kept, so it never skips a row.
    """

    def __init__(self, path, camera):
        self.path = path
        self.camera = camera
        self.writer = None
        self.size = None
        self.frames = 0
        self.resized = 0
        self.error = None
        self.full = None
        self.seconds = 0.0
        self.whole_until = None
        self._held = collections.deque()  # (frame, row stamp)
        self._held_bytes = 0
        self._ended = False

    def add(self, frame, stamp=None):
        if self.error is not None or self._ended:
            return
        if not self._held or frame is not self._held[-1][0]:
            self._held_bytes += getattr(frame, "nbytes", 0)
        self._held.append((frame, stamp))
        if not self.feed() and self._held_bytes > VIDEO_HOLD_BYTES:
            self._ended = True

    def feed(self):
        """Encodes the waiting frames while there is room; returns whether none waits."""
        folder = os.path.dirname(self.path)
        while self._held and self.error is None:
            room = free_bytes(folder)
            if room < VIDEO_HEADROOM:
                self.full = OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} "
                                    f"({room // 1024} KiB free)")
                return False
            frame, stamp = self._held.popleft()
            self._encode(frame)
            if self.error is None:
                self.whole_until = stamp
        self._held.clear()
        self._held_bytes = 0
        self.full = None
        return True

    def _encode(self, frame):
        start = time.perf_counter()
        try:
            frame = np.asarray(frame)
            if self.writer is None:
                self._open(frame)
            self._write(frame)
        except (OSError, cv2.error, ValueError, TypeError) as e:
            self.error = e
        self.seconds += time.perf_counter() - start

    def _open(self, frame):
        if frame.ndim < 2:
            raise ValueError(f"camera {self.camera} delivered a frame of shape {frame.shape}")
        height, width = frame.shape[:2]
        # Reserving the name exclusively first: the writer itself would replace any file.
        with open(self.path, "xb"):
            pass
        writer = cv2.VideoWriter(self.path, cv2.CAP_FFMPEG,
                                 cv2.VideoWriter_fourcc(*VIDEO_FOURCC), VIDEO_FPS, (width, height))
        if not writer.isOpened():
            os.remove(self.path)
            raise OSError(f"cannot write a {width}x{height} video to {self.path}")
        self.writer = writer
        self.size = (width, height)

    def _write(self, frame):
        if frame.dtype != np.uint8:
            raise ValueError(f"camera {self.camera} delivered a frame of type {frame.dtype}")
        if frame.ndim == 2:
            bgr = cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR)
        elif frame.shape[2] == 4:
            bgr = cv2.cvtColor(frame, cv2.COLOR_RGBA2BGR)
        else:
            bgr = cv2.cvtColor(frame, cv2.COLOR_RGB2BGR)
        if (bgr.shape[1], bgr.shape[0]) != self.size:
            # The encoder silently drops frames of another size; keep video and rows in step.
            if self.resized == 0:
                logger.warning("Camera %d changed its frame size to %dx%d; frames are scaled "
                               "to %dx%d.", self.camera, bgr.shape[1], bgr.shape[0], *self.size)
            self.resized += 1
            bgr = cv2.resize(bgr, self.size)
        self.writer.write(bgr)
        self.frames += 1

    def close(self):
        if self.error is None and (not self.feed() or self._ended):
            # What still waits is lost: the video ends at its last frame written.
            self.error = self.full or OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            self._held.clear()
        if self.writer is not None:
            start = time.perf_counter()
            writer, self.writer = self.writer, None
            writer.release()
            unreadable = self._check_written()
            if unreadable is not None:
                self.error, self.whole_until = unreadable, None
            self.seconds += time.perf_counter() - start

    def _check_written(self):
        # The encoder reports no write errors (a full disk, a removed folder): read back the
        # frame count from the finished file.
        if not os.path.exists(self.path):
            return FileNotFoundError(f"{self.path} no longer exists (its folder was removed?)")
        capture = cv2.VideoCapture(self.path, cv2.CAP_FFMPEG)
        try:
            count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT)) if capture.isOpened() else -1
        finally:
            capture.release()
        if count < 0:
            return OSError(f"{self.path} cannot be read back")
        if count != self.frames:
            return OSError(f"{self.path} holds {count} of {self.frames} frames")
        return None


def _table_cells(entries, slots):
    """Text tokens of the 85 CSV columns for each entry, shape (rows, 85, 2).

    Returns (cells, kept) with kept the indices of the entries that gave rows; an entry
    that cannot be read is logged and left out with its frames.
    """
    count = len(entries)
    stamps = np.full(count, np.nan)
    times = np.full((count, POSITIONS), np.nan)
    values = np.full((count, POSITIONS * _VALUES_PER_POSITION), np.nan)
    has_value = np.zeros((count, POSITIONS * _VALUES_PER_POSITION), bool)
    good = np.ones(count, bool)
    groups = {}
    for r, entry in enumerate(entries):
        try:
            stamp = _field(entry, "timestamp")
            stamps[r] = np.nan if stamp is None else float(stamp)
            quat = _field(entry, "imu")
            if quat is None:
                continue
            arrays = []
            for (name, _, axes) in _GROUPS:
                a = quat if name == "imu" else _field(entry, name)
                if a is not None:
                    a = np.asarray(a, dtype=float)
                    if a.ndim != 2 or a.shape[1] != len(axes):
                        raise ValueError(f"{name} has shape {a.shape}, expected (n, {len(axes)})")
                arrays.append(a)
            ts = _field(entry, "imu_ts")
            if ts is not None:
                ts = np.asarray(ts, dtype=float).reshape(-1)
            key = tuple(None if a is None else a.shape[0] for a in arrays) + (
                None if ts is None else ts.shape[0],)
            groups.setdefault(key, []).append((r, arrays, ts))
        except Exception as e:
            logger.error("Error: %s", e)
            good[r] = False

    for key, members in groups.items():
        rows = np.fromiter((m[0] for m in members), dtype=np.intp, count=len(members))
        column = 0
        for g, (_, _, axes) in enumerate(_GROUPS):
            width = len(axes)
            n = key[g]
            if n is not None:
                positions = [p for p in range(POSITIONS) if 0 <= slots[p] < n]
                if positions:
                    stacked = np.stack([m[1][g] for m in members])  # (rows, n, width)
                    dest = np.array([column + _VALUES_PER_POSITION * p + k
                                     for p in positions for k in range(width)])
                    src = np.array([slots[p] for p in positions])
                    block = stacked[:, src, :].reshape(len(members), -1)
                    values[rows[:, None], dest[None, :]] = block
                    has_value[rows[:, None], dest[None, :]] = True
            column += width
        n_ts = key[-1]
        if n_ts is not None:
            positions = [p for p in range(POSITIONS) if 0 <= slots[p] < n_ts]
            if positions:
                stacked = np.stack([m[2] for m in members])
                times[rows[:, None], np.array(positions)[None, :]] = \
                    stacked[:, [slots[p] for p in positions]]

    kept = np.flatnonzero(good)
    cells = np.empty((len(kept), len(CSV_HEADER), 2), dtype=object)
    _whole_number_tokens(cells[:, 0], stamps[kept] * 1000.0)
    _whole_number_tokens(cells[:, 1:_FIRST_VALUE_COLUMN], times[kept])
    _decimal_tokens(cells[:, _FIRST_VALUE_COLUMN:], values[kept], has_value[kept])
    return cells, kept


# A cell is written as two tokens, the signed whole part and the fraction with the separator
# after it, picked from tables: a batch of rows becomes text with a single join instead of
# one conversion per number.
_WHOLE_LIMIT = 10000
_EMPTY = 2 * _WHOLE_LIMIT
_SIGNED_WHOLE = np.array([str(k) for k in range(_WHOLE_LIMIT)] +
                         [f"-{k}" for k in range(_WHOLE_LIMIT)] + [""], dtype=object)
_FRACTIONS = np.array([".0,"] + ["." + f"{k:04d}".rstrip("0") + "," for k in range(1, 10000)] +
                      [","], dtype=object)


def _decimal_tokens(out, values, has_value):
    """Values rounded to 4 decimals in their shortest form ("0.1235", "1.0", "-0.0", "nan")."""
    rounded = np.round(values, 4)
    with np.errstate(invalid="ignore"):
        plain = has_value & (np.abs(rounded) < _WHOLE_LIMIT)  # False for NaN and inf
    tenths = np.rint(np.abs(np.where(plain, rounded, 0.0)) * 1e4).astype(np.intp)
    whole = tenths // 10000 + np.signbit(rounded) * _WHOLE_LIMIT
    out[..., 0] = _SIGNED_WHOLE[np.where(plain, whole, _EMPTY)]
    out[..., 1] = _FRACTIONS[np.where(plain, tenths % 10000, 10000)]
    odd = has_value & ~plain
    if odd.any():
        # Python's float text is the shortest form too; it covers NaN, inf and large values.
        first = out[..., 0]
        first[odd] = [str(v) for v in rounded[odd].tolist()]


def _whole_number_tokens(out, x):
    """Whole numbers (fraction cut off); a missing or non-finite value as an empty field."""
    finite = np.isfinite(x)
    whole = np.full(x.shape, "", dtype=object)
    whole[finite] = [str(v) for v in np.trunc(x[finite]).astype(np.int64).tolist()]
    out[..., 0] = whole
    out[..., 1] = ","


def _lines(cells, line_end):
    """Text of a (rows, columns, 2) token array, every line ended by line_end."""
    if len(cells) == 0:
        return ""
    last = cells[:, -1, 1]
    last[:] = [t[:-1] + line_end for t in last.tolist()]
    return "".join(cells.ravel().tolist())


class RecordingWriter:
    """Writes one recording. Use from one thread; entries arrive in sample order.

    Every output (CSV, TXT, each video) fails on its own: the others go on, nothing written
    is removed, and `close` raises `SaveError` naming what failed.
    """

    def __init__(self, folder, base, csv_handle, txt_handle, slot_map, pose):
        self.folder = folder
        self.base = base
        self.slots = _normal_slot_map(slot_map)
        self.pose = pose
        self.csv = _TextSink(os.path.join(folder, base + ".csv"), csv_handle)
        self.txt = _TextSink(os.path.join(folder, base + ".txt"), txt_handle)
        self.videos = [_VideoSink(os.path.join(folder, f"{base}_camera{c}.mp4"), c)
                       for c in (1, 2)]
        self.result = SaveResult(self.csv.path, self.txt.path,
                                 tuple(v.path for v in self.videos))
        self.closed = False
        self.first_stamp = None
        self.csv.write(",".join(CSV_HEADER) + CSV_LINE_END)

    def write(self, entries):
        """Appends the rows of a list of entries and feeds their frames to the videos."""
        if self.closed:
            raise RuntimeError("the recording files are already closed")
        if not entries:
            return
        start = time.perf_counter()
        cells, kept = _table_cells(entries, self.slots)
        stamps = [math.nan if (t := _field(entries[r], "timestamp")) is None else float(t)
                  for r in kept]
        if self.first_stamp is None and stamps:
            self.first_stamp = stamps[0]
        self.txt.write(_lines(cells[:, TXT_COLUMNS], TXT_LINE_END), stamps)  # a copy
        self.csv.write(_lines(cells, CSV_LINE_END), stamps)
        self.result.rows += len(kept)
        self.result.skipped += len(entries) - len(kept)
        self.result.table_seconds += time.perf_counter() - start
        for r, stamp in zip(kept, stamps):
            entry = entries[r]
            for video, name in zip(self.videos, ("frame_cam1", "frame_cam2")):
                frame = _field(entry, name)
                if frame is not None:
                    video.add(frame, stamp)

    def retry(self):
        """Writes what waits for space, as far as there is room."""
        for sink in (self.csv, self.txt):
            sink.retry()
        for video in self.videos:
            video.feed()

    def waiting_for_space(self):
        """"file name: error" of every output whose data wait for the disk to get space."""
        return [f"{os.path.basename(sink.path)}: {sink.full}"
                for sink in (self.csv, self.txt, *self.videos)
                if sink.error is None and sink.full is not None]

    def failures(self):
        """"file name: error" of every output that has failed so far (it takes no more), with
        how much of it is whole."""
        return [self._failure(sink) for sink in (self.csv, self.txt, *self.videos)
                if sink.error is not None]

    def _failure(self, sink):
        if isinstance(sink, _VideoSink):
            whole = whole_text(sink.frames if sink.whole_until is not None else 0, "frames",
                               sink.whole_until, self.first_stamp)
        else:
            whole = whole_text(sink.whole_rows, "rows", sink.whole_until, self.first_stamp)
        return f"{os.path.basename(sink.path)}: {sink.error}. {whole}"

    def lost_files(self):
        """What became of table files no longer where they were created (their folder removed
        or renamed, the file replaced); empty while they are in place.

        Writes into such a file still succeed, into a file nobody can open again.
        """
        problems = []
        for sink in (self.csv, self.txt):
            handle = sink.handle
            if handle is None:
                continue
            try:
                _check_still_there(sink.path, os.fstat(handle.fileno()))
            except OSError as e:
                problems.append(str(e))
        return problems

    def drain(self, source, progress=None):
        """Writes every entry of a queue (until it is empty) or of an iterable.

        progress(done, total) is called on this thread after each batch and at the end.
        """
        total = source.qsize() if hasattr(source, "qsize") else (
            len(source) if hasattr(source, "__len__") else 0)
        done = 0
        for batch in _batches(source):
            self.write(batch)
            done += len(batch)
            if progress is not None:
                progress(done, max(total, done))
        if progress is not None and done == 0:
            progress(0, 0)
        return done

    def close(self):
        """Finishes the files (videos, then the pose line); returns the `SaveResult`.

        Raises SaveError when any output failed; what was written stays on disk.
        """
        if self.closed:
            return self.result
        self.closed = True
        for video in self.videos:
            video.close()
        self.csv.write("#POSE=" + pose_code(self.pose) + CSV_LINE_END)
        self.csv.close()
        self.txt.close()
        result = self.result
        result.frames = [v.frames for v in self.videos]
        result.video_seconds = sum(v.seconds for v in self.videos)
        result.failures += self.failures()
        if result.failures:
            kept = ", ".join(result.kept_paths) or "nothing"
            message = ("Saving the recording failed: " + "; ".join(result.failures) +
                       f". Kept: {kept}")
            logger.error("%s", message)
            raise SaveError(message, result)
        logger.info("Saved files: %s, %s, %s, %s", result.csv_path, result.txt_path,
                    *result.video_paths)
        return result

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self.closed:
            try:
                self.close()
            except SaveError:
                if exc[0] is None:
                    raise
        return False


def _batches(source):
    if hasattr(source, "get_nowait"):
        while True:
            batch = []
            try:
                while len(batch) < BATCH_ENTRIES:
                    batch.append(source.get_nowait())
            except queue.Empty:
                pass
            if batch:
                yield batch
            if len(batch) < BATCH_ENTRIES:
                return
    else:
        batch = []
        for entry in source:
            batch.append(entry)
            if len(batch) == BATCH_ENTRIES:
                yield batch
                batch = []
        if batch:
            yield batch


class FileManager:
    """Writes recordings into `file_path` (empty: the working directory)."""

    def __init__(self, file_path=""):
        self.file_path = file_path

    def _folder(self):
        return self.file_path or os.curdir

    def check_writable(self):
        """Raises OSError unless a file can be created, written, synced and removed in the
        folder (read-only, full, no permission, missing)."""
        path = os.path.join(self._folder(), PROBE_PREFIX + secrets.token_hex(6))
        probe = open(path, "xb")
        try:
            with probe:
                probe.write(b"\0" * PROBE_BYTES)
                probe.flush()
                os.fsync(probe.fileno())
        finally:
            os.remove(path)

    def name_prefix(self, patient_id, pose, exercise, label_id):
        parts = [_check_name_part(what, text) for what, text in (
            ("patient id", patient_id), ("pose", pose), ("exercise", exercise),
            ("label id", label_id))]
        return "_".join(parts) + "_"

    def repeat_number(self, patient_id, pose, exercise, label_id):
        """1 + the number of CSV files of this patient, pose, exercise and label."""
        prefix = self.name_prefix(patient_id, pose, exercise, label_id)
        names = os.listdir(self._folder())
        return 1 + sum(1 for n in names if n.startswith(prefix) and n.endswith(".csv"))

    def open_recording(self, slot_map, patient_id, exercise, pose, label_id, now=None):
        """Creates the CSV and TXT files and returns their `RecordingWriter`.

        The files are created exclusively; a name in use takes the next repeat number.
        Raises SaveError when no file can be created (folder missing, not writable, a name
        part that is not a file name).
        """
        folder = self._folder()
        try:
            prefix = self.name_prefix(patient_id, pose, exercise, label_id)
            number = self.repeat_number(patient_id, pose, exercise, label_id)
            date = (now or datetime.datetime.now()).strftime("%Y%m%d_%H%M%S")
            for _ in range(MAX_NAME_ATTEMPTS):
                base = f"{prefix}{number:02d}_{date}"
                handles = _create_exclusive(folder, base)
                if handles is not None:
                    return RecordingWriter(self.file_path, base, *handles, slot_map, pose)
                number += 1
            raise FileExistsError(f"no free file name for {prefix}NN_{date}")
        except (OSError, ValueError) as e:
            message = f"Cannot create the recording files in {os.path.abspath(folder)}: {e}"
            logger.error("%s", message)
            raise SaveError(message, SaveResult(None, None, (None, None),
                                                failures=[str(e)])) from e

    def save_recording(self, data_queue, slot_map, patient_id, exercise, pose, label_id,
                       progress=None, now=None):
        """Drains the queue into new recording files; returns the `SaveResult`.

        Raises SaveError when anything could not be written (after keeping what was).
        """
        writer = self.open_recording(slot_map, patient_id, exercise, pose, label_id, now)
        try:
            writer.drain(data_queue, progress)
        finally:
            result = writer.close()
        return result


def _create_exclusive(folder, base):
    """(csv handle, txt handle) for a base name none of whose four files exists, else None."""
    csv_path = os.path.join(folder, base + ".csv")
    txt_path = os.path.join(folder, base + ".txt")
    others = [txt_path] + [os.path.join(folder, f"{base}_camera{c}.mp4") for c in (1, 2)]
    if any(os.path.lexists(p) for p in others):
        return None
    # Unbuffered: each write tells how much of it reached the file (a full disk).
    try:
        csv_handle = open(csv_path, "xb", buffering=0)
    except FileExistsError:
        return None
    try:
        txt_handle = open(txt_path, "xb", buffering=0)
    except BaseException as e:
        csv_handle.close()
        os.remove(csv_path)  # ours and still empty
        if isinstance(e, FileExistsError):
            return None
        raise
    return csv_handle, txt_handle
