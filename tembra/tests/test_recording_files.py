"""Recording files written by FileManager, read back with pandas and OpenCV."""
import datetime
import errno
import os
import queue
import shutil

import cv2
import numpy as np
import pandas as pd
import pytest

from src.utils import filemanager
from src.utils.filemanager import CSV_HEADER, FileManager, SaveError

NOW = datetime.datetime(2024, 1, 31, 15, 45, 2)
DATE = "20240131_154502"
PREFIX = "P01_Sitting_Toe-Taps_CL_"
FRAME_W, FRAME_H = 64, 48


def rgb_frame(red, green=0, blue=0, w=FRAME_W, h=FRAME_H):
    frame = np.zeros((h, w, 3), np.uint8)
    frame[:] = (red, green, blue)
    return frame


def entry(i, n=4, frame1=None, frame2=None, **changes):
    """Sample set i of n sensors; values encode (sensor, index) so rows can be checked."""
    base = np.arange(n)[:, None] * 10.0 + i * 0.001
    e = {"timestamp": 1706712302.5 + i / 60.0,
         "imu": base + np.array([0.11111, 0.2, 0.3, 0.4]),
         "imu_acc": base + np.array([1.0, 2.0, 3.0]),
         "imu_ang": base + np.array([4.0, 5.0, 6.0]),
         "imu_mag": base + np.array([7.0, 8.0, 9.0]),
         "imu_ts": np.concatenate([np.arange(n) * 1000.0 + i, np.zeros(6 - n)]),
         "frame_cam1": frame1, "frame_cam2": frame2}
    e.update(changes)
    return e


def queue_of(entries):
    q = queue.Queue()
    for e in entries:
        q.put(e)
    return q


def save(folder, entries, slot_map=(0, 1, 2, 3, -1, -1), pose="Sitting", **kw):
    return FileManager(str(folder)).save_recording(queue_of(entries), list(slot_map), "P01",
                                                   "Toe-Taps", pose, "CL", now=NOW, **kw)


def read_csv(path):
    return pd.read_csv(path, skipfooter=1, engine="python")


def video_props(path):
    cap = cv2.VideoCapture(path)
    assert cap.isOpened(), path
    props = (int(cap.get(cv2.CAP_PROP_FRAME_COUNT)), int(cap.get(cv2.CAP_PROP_FRAME_WIDTH)),
             int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT)), cap.get(cv2.CAP_PROP_FPS))
    frames = 0
    first = None
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        first = frame if first is None else first
        frames += 1
    cap.release()
    return props, frames, first


# -- names ------------------------------------------------------------------

@pytest.mark.parametrize("existing, expected", [
    ([], "01"),
    ([f"{PREFIX}01_20240101_100000.csv", f"{PREFIX}02_20240101_100500.csv"], "03"),
    # other labels, patients that merely share a prefix, and non-CSV files do not count
    ([f"P01_Sitting_Toe-Taps_CR_01_{DATE}.csv", f"P011_Sitting_Toe-Taps_CL_01_{DATE}.csv",
      f"{PREFIX}01_20240101_100000.txt"], "01"),
    ([f"{PREFIX}{k:02d}_20240101_100000.csv" for k in range(1, 100)], "100"),
    # a clash with any file of the chosen name takes the next number
    ([f"{PREFIX}01_{DATE}.txt"], "02"),
    ([f"{PREFIX}01_{DATE}_camera2.mp4"], "02"),
    ([f"{PREFIX}02_{DATE}.csv"], "03"),
    ([f"{PREFIX}02_{DATE}.csv", f"{PREFIX}03_{DATE}.txt"], "04"),
])
def test_names_and_repeat_numbers(tmp_path, existing, expected):
    for name in existing:
        (tmp_path / name).write_text("keep me")
    result = save(tmp_path, [])
    assert os.path.basename(result.csv_path) == f"{PREFIX}{expected}_{DATE}.csv"
    assert os.path.basename(result.txt_path) == f"{PREFIX}{expected}_{DATE}.txt"
    assert [os.path.basename(p) for p in result.video_paths] == [
        f"{PREFIX}{expected}_{DATE}_camera1.mp4", f"{PREFIX}{expected}_{DATE}_camera2.mp4"]
    for name in existing:  # never overwritten
        assert (tmp_path / name).read_text() == "keep me"


@pytest.mark.parametrize("pose, code", [("Lying", "L"), ("Sitting", "S"), ("Standing", "ST")])
def test_pose_line_and_empty_queue(tmp_path, pose, code):
    result = save(tmp_path, [], pose=pose)
    with open(result.csv_path, newline="") as f:
        assert f.read() == ",".join(CSV_HEADER) + "\r\n" + f"#POSE={code}\r\n"
    assert os.path.getsize(result.txt_path) == 0
    assert result.frames == [0, 0]
    assert not any(os.path.exists(p) for p in result.video_paths)
    assert os.path.basename(result.csv_path).startswith(f"P01_{pose}_Toe-Taps_CL_01_")


@pytest.mark.parametrize("patient", ["../escape", "a/b", "", ".."])
def test_a_name_part_that_is_no_file_name_is_refused(tmp_path, patient):
    with pytest.raises(SaveError):
        FileManager(str(tmp_path)).save_recording(queue_of([entry(0)]), [0], patient,
                                                  "Toe-Taps", "Sitting", "CL")
    assert os.listdir(tmp_path) == []
    assert not [n for n in os.listdir(tmp_path.parent) if n.startswith("escape")]


def test_empty_folder_text_means_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = FileManager("").save_recording(queue_of([entry(0)]), [0], "P01", "Toe-Taps",
                                            "Sitting", "CL")
    assert os.path.dirname(os.path.abspath(result.csv_path)) == str(tmp_path)
    assert len(read_csv(result.csv_path)) == 1


# -- contents ---------------------------------------------------------------

def test_write_then_read_back(tmp_path):
    entries = [entry(i, frame1=rgb_frame(255), frame2=rgb_frame(0, 0, 255) if i % 2 else None)
               for i in range(12)]
    # a sensor without orientation in one set
    entries[3]["imu"][1] = np.nan
    progress = []
    result = save(tmp_path, entries, slot_map=(2, 0, -1, 1, 7), progress=lambda d, t:
                  progress.append((d, t)))
    assert result.ok and result.rows == 12 and progress[-1] == (12, 12)

    df = read_csv(result.csv_path)
    assert list(df.columns) == CSV_HEADER and df.shape == (12, 85)
    assert df.columns[7] == "quat.w(0)"
    assert list(df["timestamp"]) == [int((1706712302.5 + i / 60.0) * 1000) for i in range(12)]
    # position 0 is sensor 2, position 1 sensor 0, position 3 sensor 1
    assert list(df["IMU_0_sensor_ts"]) == [2000 + i for i in range(12)]
    assert list(df["IMU_3_sensor_ts"]) == [1000 + i for i in range(12)]
    assert df.loc[5, "quat.w(0)"] == round(20.11111 + 0.005, 4)
    assert df.loc[5, "mag.z(1)"] == round(9.005, 4)
    assert df.loc[5, "ang.y(3)"] == round(15.005, 4)
    # unassigned positions (and one whose sensor does not exist) are empty, not zero
    for p in (2, 4, 5):
        cols = [f"IMU_{p}_sensor_ts"] + [c for c in CSV_HEADER if c.endswith(f"({p})")]
        assert len(cols) == 14 and df[cols].isna().all().all()

    with open(result.csv_path, newline="") as f:
        lines = f.read().split("\r\n")
    assert lines[-2] == "#POSE=S" and lines[-1] == ""
    row3 = lines[1 + 3].split(",")
    assert row3[7 + 13 * 3:7 + 13 * 3 + 4] == ["nan"] * 4  # position 3 is sensor 1
    assert row3[7 + 13 * 2:7 + 13 * 3] == [""] * 13

    with open(result.txt_path, newline="") as f:
        txt = f.read().split(os.linesep)
    assert txt[-1] == "" and len(txt) == 13
    for i, line in enumerate(txt[:-1]):
        fields = line.split(",")
        assert len(fields) == 61
        assert fields[0] == str(df.loc[i, "timestamp"])
        assert fields[21:31] == [""] * 10  # position 2

    (count1, w1, h1, fps1), read1, first1 = video_props(result.video_paths[0])
    assert (count1, read1, w1, h1, fps1) == (12, 12, FRAME_W, FRAME_H, 30.0)
    assert tuple(first1[FRAME_H // 2, FRAME_W // 2]) == pytest.approx((0, 0, 255), abs=8)
    (count2, w2, h2, fps2), read2, first2 = video_props(result.video_paths[1])
    assert (count2, read2, fps2) == (6, 6, 30.0)
    assert tuple(first2[FRAME_H // 2, FRAME_W // 2]) == pytest.approx((255, 0, 0), abs=8)
    assert result.frames == [12, 6]


def test_values_rounded_to_four_decimals_in_shortest_form(tmp_path):
    e = entry(0, n=1)
    e["imu"][0] = [1.0, -0.00001, 0.123456, -2.5]
    e["imu_acc"][0] = [1e-4, 3.99996, -1.23449]
    result = save(tmp_path, [e], slot_map=(0,))
    with open(result.csv_path, newline="") as f:
        row = f.read().split("\r\n")[1].split(",")
    assert row[7:14] == ["1.0", "-0.0", "0.1235", "-2.5", "0.0001", "4.0", "-1.2345"]


def test_missing_sensor_time_keeps_its_row_and_frames(tmp_path):
    entries = [entry(i, frame1=rgb_frame(10 * i)) for i in range(5)]
    entries[1]["imu_ts"][0] = np.nan
    entries[2]["imu_ts"] = None
    entries[3]["imu"] = None  # sensors not streaming: no values at all
    for k in ("imu_acc", "imu_ang", "imu_mag", "imu_ts"):
        del entries[3][k]
    result = save(tmp_path, entries)
    df = read_csv(result.csv_path)
    assert len(df) == 5 and result.frames == [5, 0]
    assert pd.isna(df.loc[1, "IMU_0_sensor_ts"]) and df.loc[1, "IMU_1_sensor_ts"] == 1001
    assert df.loc[1, "quat.x(0)"] == 0.201
    assert df.loc[2, ["IMU_0_sensor_ts", "IMU_1_sensor_ts"]].isna().all()
    assert df.loc[2, "quat.w(1)"] == round(10.11111 + 0.002, 4)
    assert df.iloc[3, 1:].isna().all() and not pd.isna(df.loc[3, "timestamp"])
    assert video_props(result.video_paths[0])[1] == 5


def test_unreadable_entry_is_left_out_with_its_frames(tmp_path, caplog):
    entries = [entry(i, frame1=rgb_frame(0, 200)) for i in range(4)]
    entries[2]["imu_acc"] = np.zeros((4, 5))
    result = save(tmp_path, entries)
    assert result.rows == 3 and result.skipped == 1 and result.frames == [3, 0]
    assert len(read_csv(result.csv_path)) == 3
    assert any(r.message.startswith("Error: ") for r in caplog.records)


def test_frame_size_change_keeps_video_in_step(tmp_path):
    entries = [entry(i, frame1=rgb_frame(255, w=64 if i < 3 else 80, h=48 if i < 3 else 60))
               for i in range(6)]
    result = save(tmp_path, entries)
    (count, w, h, _), read, _ = video_props(result.video_paths[0])
    assert (count, read, w, h) == (6, 6, 64, 48)


def test_entries_written_during_the_recording(tmp_path):
    """open_recording + write per batch: the same files as one save at the stop."""
    manager = FileManager(str(tmp_path))
    writer = manager.open_recording([0, 1], "P01", "Toe-Taps", "Sitting", "CL", now=NOW)
    for start in range(0, 9, 3):
        writer.write([entry(i, frame1=rgb_frame(90)) for i in range(start, start + 3)])
    result = writer.close()
    assert len(read_csv(result.csv_path)) == 9
    assert video_props(result.video_paths[0])[1] == 9
    with pytest.raises(RuntimeError):
        writer.write([entry(0)])


# -- failures ---------------------------------------------------------------

def test_folder_removed_mid_save_is_reported(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(filemanager, "BATCH_ENTRIES", 5)
    folder = tmp_path / "rec"
    folder.mkdir()

    def remove_folder(done, total):
        if done == 5:
            shutil.rmtree(folder)

    with pytest.raises(SaveError) as info:
        save(folder, [entry(i, frame1=rgb_frame(1)) for i in range(12)], progress=remove_folder)
    assert "no longer exists" in str(info.value)
    assert not info.value.result.ok
    assert not any("Saved files" in r.message for r in caplog.records)
    assert any(r.levelname == "ERROR" and "failed" in r.message for r in caplog.records)


def _replace_csv(folder):
    csv_path = next(folder.glob("*.csv"))
    csv_path.unlink()
    csv_path.write_text("")


@pytest.mark.parametrize("change, lost", [
    (lambda folder: None, 0),
    (shutil.rmtree, 2),
    (lambda folder: folder.rename(folder.with_name("moved")), 2),
    (_replace_csv, 1),
], ids=["intact", "removed", "renamed", "csv-replaced"])
def test_writer_notices_files_gone_while_it_writes(tmp_path, change, lost):
    folder = tmp_path / "rec"
    folder.mkdir()
    writer = FileManager(str(folder)).open_recording([0], "P01", "Toe-Taps", "Sitting", "CL")
    writer.write([entry(0)])
    change(folder)
    writer.write([entry(1)])  # still accepted: nothing fails before the check
    problems = writer.lost_files()
    assert len(problems) == lost
    assert all(str(folder) in p for p in problems)
    if lost:
        with pytest.raises(SaveError):
            writer.close()
    else:
        writer.close()


def test_missing_folder_is_reported_before_anything_is_written(tmp_path):
    with pytest.raises(SaveError) as info:
        save(tmp_path / "gone", [entry(0)])
    assert "Cannot create the recording files" in str(info.value)
    assert info.value.result.kept_paths == []


def test_video_that_cannot_be_written_keeps_the_rest(tmp_path, caplog):
    # a 1x1 frame cannot be encoded: camera 1 fails, camera 2 and the tables are written
    entries = [entry(i, frame1=rgb_frame(9, w=1, h=1), frame2=rgb_frame(200)) for i in range(7)]
    with pytest.raises(SaveError) as info:
        save(tmp_path, entries)
    result = info.value.result
    assert "camera1.mp4" in str(info.value)
    assert len(read_csv(result.csv_path)) == 7
    assert len(open(result.txt_path).read().splitlines()) == 7
    assert not os.path.exists(result.video_paths[0])
    assert video_props(result.video_paths[1])[1] == 7
    assert result.kept_paths == [result.csv_path, result.txt_path, result.video_paths[1]]
    assert not any("Saved files" in r.message for r in caplog.records)


def test_disk_full_keeps_what_was_written(tmp_path, monkeypatch):
    real_open = open

    class FullDisk:
        def __init__(self, f, room):
            self.f, self.room = f, room

        def write(self, text):
            if len(text) > self.room:
                raise OSError(errno.ENOSPC, "No space left on device")
            self.room -= len(text)
            return self.f.write(text)

        def __getattr__(self, name):
            return getattr(self.f, name)

    def small_txt_open(path, mode="r", *args, **kw):
        f = real_open(path, mode, *args, **kw)
        return FullDisk(f, 3000) if str(path).endswith(".txt") else f

    monkeypatch.setattr(filemanager, "open", small_txt_open, raising=False)
    monkeypatch.setattr(filemanager, "BATCH_ENTRIES", 4)
    with pytest.raises(SaveError) as info:
        save(tmp_path, [entry(i, frame1=rgb_frame(5)) for i in range(20)])
    result = info.value.result
    assert "No space left" in str(info.value) and ".txt" in str(info.value)
    assert len(read_csv(result.csv_path)) == 20
    txt_lines = open(result.txt_path).read().splitlines()
    assert 0 < len(txt_lines) < 20 and all(len(l.split(",")) == 61 for l in txt_lines)
    assert video_props(result.video_paths[0])[1] == 20


class ShrinkingDisk:
    """The folder's file system as the writer meets a disk that fills up: writes reach the file
    as far as `room` lasts (short writes, then "no space"), and the free space shown is `room`."""

    def __init__(self, monkeypatch, folder, room=10 ** 12):
        self.folder, self.room = str(folder), room
        real_open = open

        def opened(path, mode="r", *args, **kwargs):
            f = real_open(path, mode, *args, **kwargs)
            return _ShortWrites(f, self) if str(path).startswith(self.folder) else f
        monkeypatch.setattr(filemanager, "open", opened, raising=False)
        monkeypatch.setattr(filemanager, "free_bytes", lambda folder: self.room, raising=False)


class _ShortWrites:
    def __init__(self, f, disk):
        self.f, self.disk = f, disk

    def write(self, data):
        if self.disk.room <= 0:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        n = self.f.write(data[:self.disk.room])
        self.disk.room -= n
        return n

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()

    def __getattr__(self, name):
        return getattr(self.f, name)


def _frames_of(path):
    cap = cv2.VideoCapture(path)
    reds = []
    while True:
        ok, image = cap.read()
        if not ok:
            break
        reds.append(int(round(image[..., 2].mean())))
    cap.release()
    return reds


@pytest.mark.parametrize("space_returns", [True, False], ids=["space-returns", "stays-full"])
def test_a_full_disk_loses_no_row_while_space_may_return(tmp_path, monkeypatch, space_returns):
    """Rows and frames refused by a full disk are written, in order and once, when space
    returns; if it never does, the files end at a whole row, the videos stay readable, and
    the failure says up to which time each file is whole."""
    disk = ShrinkingDisk(monkeypatch, tmp_path)
    writer = FileManager(str(tmp_path)).open_recording([0, 1, 2, 3], "P01", "Toe-Taps",
                                                       "Sitting", "CL", now=NOW)
    # Camera 1 gives a new frame every second row, which names its row.
    entries = [entry(i, frame1=rgb_frame(16 * (i // 2)), frame2=rgb_frame(200))
               for i in range(30)]
    for i in range(0, 10, 2):
        writer.write(entries[i:i + 2])
    disk.room = 1500  # part of the next batch's rows fit, then nothing
    for i in range(10, 20, 2):
        writer.write(entries[i:i + 2])
    assert len(writer.waiting_for_space()) == 4 and writer.failures() == []
    if space_returns:
        disk.room = 10 ** 12
    for i in range(20, 30, 2):
        writer.write(entries[i:i + 2])
    if space_returns:
        assert writer.waiting_for_space() == []
        result = writer.close()
    else:
        with pytest.raises(SaveError) as info:
            writer.close()
        result = info.value.result
    table = pd.read_csv(result.csv_path, comment="#")
    with open(result.txt_path) as f:
        txt_lines = f.read().splitlines()
    rows, txt_rows = len(table), len(txt_lines)
    written = len(_frames_of(result.video_paths[0]))
    if space_returns:
        assert rows == txt_rows == written == 30
    else:
        assert written == 10 and 10 <= rows < 20 and 10 <= txt_rows < 20
        for name, whole, count in (("csv", rows, "rows"), ("txt", txt_rows, "rows"),
                                   ("camera1.mp4", 10, "frames"), ("camera2.mp4", 10, "frames")):
            failure, = [f for f in result.failures if f.split(": ")[0].endswith(name)]
            assert "No space left on device" in failure
            assert f"whole up to {entry_clock(entries[whole - 1])}, " in failure
            assert f"s into the recording ({whole} {count})" in failure
    assert table["IMU_0_sensor_ts"].tolist() == list(range(rows))
    assert [int(line.split(",")[0]) for line in txt_lines] == \
        [int(e["timestamp"] * 1000) for e in entries[:txt_rows]]
    with open(result.csv_path, newline="") as f:
        assert f.read().endswith("\r\n#POSE=S\r\n" if space_returns else "\r\n")
    reds = _frames_of(result.video_paths[0])
    assert len(reds) == written
    assert np.abs(np.array(reds) - [16 * (i // 2) for i in range(written)]).max() < 6
    assert len(_frames_of(result.video_paths[1])) == written


def entry_clock(e):
    return datetime.datetime.fromtimestamp(e["timestamp"]).strftime("%H:%M:%S.%f")[:-3]


def test_a_full_disk_is_told_also_of_rows_without_a_time(tmp_path, monkeypatch):
    disk = ShrinkingDisk(monkeypatch, tmp_path)
    writer = FileManager(str(tmp_path)).open_recording([0], "P01", "Toe-Taps", "Sitting", "CL",
                                                       now=NOW)
    writer.write([entry(i, timestamp=None if i % 2 else float("nan")) for i in range(4)])
    disk.room = 0
    writer.write([entry(4)])
    with pytest.raises(SaveError) as info:
        writer.close()
    assert "It holds 4 whole rows" in str(info.value)
