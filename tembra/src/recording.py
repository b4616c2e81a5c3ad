"""Start Recording / Stop Recording: the countdown, the sensor poller and the file writer.

Each sample set becomes one queue entry on the poller's own thread, at the moment the set is
taken, so entries reach the queue in sample order. A writer thread moves entries from the
queue into the recording files while the recording runs: camera frames are encoded as they
come instead of being held until the stop, and after the stop only the remainder is left to
write. Nothing here blocks the event loop; every widget change is handed to it.
"""
import os
import queue
import shutil
import threading
import time

from src.gui.notice import FAILURE_COLOUR, SUCCESS_COLOUR
from src.gui.sensor_panel import build_slot_map
from src.utils.cameramanager import SAME_CAMERA, camera_for_index, same_camera
from src.utils.constants import SLOT_CAMERA1, SLOT_CAMERA2, SLOT_CAMERA_FIGURES, \
    SLOT_LIVE_PLOT, SLOT_POLLER, SLOT_RECORD_PLOT
from src.utils.filemanager import FileManager, SaveError
from src.utils.logger import get_logger
from src.utils.patient_id import patient_id_problem

logger = get_logger("src.recording")

COUNTDOWN_FROM = 3
COUNTDOWN_STEP_MS = 2000
POLL_PAUSE_S = 0.005
FIGURE_PERIOD_S = 0.02
WRITER_WAIT_S = 0.1
WRITER_BATCH = 1000
# The poller ends within one pass after its flag is cleared; the final drain waits for it so
# no entry can arrive after it.
POLLER_END_WAIT_S = 2.0
LOOP_END_WAIT_S = 2.0
PROGRESS_PERIOD_S = 0.2
SHUTDOWN_WAIT_S = 120.0
# Packets buffered per sensor while recording: a poller held up (interpreter lock, a busy
# machine) for up to two seconds at 60 Hz loses nothing; what a full buffer drops is counted
# by the handler and told at Stop. Outside recordings the handler's own small buffer applies.
RECORDING_PACKET_BUFFER = 120
# A sensor counts as silent when no sample set could be read for this many sample periods
# (and at least STALL_MIN_S) and its buffer stays empty (`_StallWatch`).
STALL_PERIODS = 10
STALL_MIN_S = 0.5
RECORD_SLOTS = (SLOT_CAMERA1, SLOT_CAMERA2, SLOT_RECORD_PLOT, SLOT_CAMERA_FIGURES, SLOT_POLLER)

READY_TEXT, READY_COLOUR = "Ready for recording", "yellow"


class Recorder:
    """The recording control of one window."""

    def __init__(self, app):
        self.app = app
        self.state = "idle"  # idle -> countdown -> recording -> saving -> idle
        self.frame_counter = 0
        self.latest_quaternions = None
        self.last_result = None
        self.last_error = None
        self._countdown_after = None
        self._writer = None
        self._writer_thread = None
        self._poller_thread = None
        self._stop_event = threading.Event()
        self._progress_shown = 0.0
        self._figure_drawing = None
        # Each camera's last frame in this recording, and whether it delivers now (see _collect).
        self._last_frame = [None, None]
        self._delivering = [False, False]
        self._warnings = []
        self._silent_texts = []  # of the warnings, those of sensors silent now
        self._full_text = None  # of the warnings, that of a full save folder now
        self._streaming_started = False
        self._held_states = None
        self._pressed = None
        self._expected_views = []
        self._stall = _StallWatch()
        self._losses = _Losses(())
        self._told_failures = set()
        self._failure_texts = set()

    # -- window state kept by the main window ----------------------------------------
    def metadata(self):
        """(save folder, patient id, pose, exercise, label id) as the window shows them."""
        app = self.app
        folder = app.save_path or str(app.save_dir_label.cget("text"))
        return (folder, app.patient_entry.get().strip(), app.pose_selector.get(),
                app.exercise_selector.get(), app.label_selector.get())

    def file_manager(self, folder):
        """The writer made by "Save to..." for this folder, else a new one for it."""
        manager = self.app.file_manager
        if manager is None or (folder and manager.file_path != folder):
            manager = FileManager(folder)
        return manager

    # -- what the user sees ------------------------------------------------------
    def _status(self, text, colour):
        self.app.call_in_ui(self.app.status_label.configure, text=text, bg=colour)

    def tell(self, text, error=False, passing=False):
        """A message under the status label that stays until the next recording.

        What goes wrong while recording accumulates, so an earlier problem is not hidden by
        a later one. A passing text (a refused press) is shown below them but is no problem
        of the recording: its end does not list it.
        """
        if error and self.state == "recording":
            lines = self._warnings + [text]
            if not passing:
                self._warnings.append(text)
            text = "\n".join(lines)
        self.app.call_in_ui(self.app.recording_message.set, text,
                            FAILURE_COLOUR if error else SUCCESS_COLOUR)

    def message_text(self):
        return self.app.recording_message.get()

    def message_colour(self):
        return self.app.recording_message.colour()

    def _refuse(self, text):
        logger.warning("%s", text)
        self.tell(text, error=True, passing=True)
        return False

    # -- Start Recording ---------------------------------------------------------
    def start_recording(self):
        app = self.app
        if app.recording:
            return self._refuse("Recording already in progress.")
        if self.state == "countdown":
            return self._refuse("Recording countdown already running.")
        if self.state == "saving":
            return self._refuse("The previous recording is still being saved.")
        if not app.imu_lock_status:
            return self._refuse("Configuration must be locked before starting recording.")
        # What is checked here names the recording, whatever is changed during the countdown.
        self._pressed = self.metadata()
        problem = self._start_problem(self._pressed)
        if problem:
            return self._refuse(problem)
        logger.info("Preparing to start recording...")
        self.tell("")
        try:
            while True:
                app.data_queue.get_nowait()
        except queue.Empty:
            pass
        except Exception as e:
            logger.error("Error while clearing queue: %s", e)
        self._streaming_started = False
        if not app.imu_streaming:
            logger.info("Starting IMU measuring mode")
            if not app.start_imu_streaming():
                return self._refuse("Cannot start recording: the sensors did not start "
                                    "streaming.")
            self._streaming_started = True
        self.state = "countdown"
        self._hold_controls()
        self._countdown(COUNTDOWN_FROM)
        return True

    def _start_problem(self, metadata):
        """Why a recording cannot be made now, or None. Checked before the countdown: a
        recording that would hold no rows, mix up the cameras or could not be written is not
        begun."""
        app = self.app
        imu = app.imu
        if imu is None or not imu.connected_devices():
            return "Cannot start recording: no IMU sensor is connected."
        if app._syncing:  # synchronising stops the measurement the recording starts
            return "Cannot start recording: the sensors are being synchronised."
        slot_map = (app.imu_ordered_configuration if app.imu_streaming else
                    build_slot_map([c.get() for c in app.imu_comboboxes], app._connected_tags()))
        if all(i < 0 for i in slot_map):
            return "Cannot start recording: no IMU sensor is assigned to a leg position."
        # A position locked to a sensor that powered down (or was swapped while disconnected)
        # would stay empty in the whole recording.
        tags = app._connected_tags()
        gone = [s for s in (c.get() for c in app.imu_comboboxes) if s != "None" and s not in tags]
        if gone:
            return (f"Cannot start recording: the assigned sensor(s) {', '.join(gone)} are not "
                    "connected.")
        views = getattr(app, "camera_views", None)
        if views is not None and views.probing:
            # The probe's end resets both selectors: the views could end up on one camera.
            return "Cannot start recording: the cameras are being read."
        # Released cameras ("Disconnect Cameras") are not recorded, whatever the selectors show.
        if any(c.open for c in app.cameras) and \
                same_camera(app.camera_selector1.get(), app.camera_selector2.get()):
            return SAME_CAMERA
        folder, patient, pose, exercise, label = metadata
        # The selectors need not agree: a replay sets the pose alone and leaves the exercise
        # and label of another pose. A recording names only a row of the exercise table.
        if label not in app.EXERCISES.get(pose, {}).get(exercise, ()):
            return (f"Cannot start recording: {exercise} {label} is no exercise of the pose "
                    f"{pose}. Please choose the exercise again.")
        manager = self.file_manager(folder)
        try:
            manager.name_prefix(patient, pose, exercise, label)
        except ValueError as e:
            return f"Cannot start recording: {e}"
        # The entry checks the id when it loses the focus; a press on Start need not take it.
        problem = patient_id_problem(patient)
        if problem:
            return f"Cannot start recording: {problem}"
        if folder and not os.path.isdir(folder):
            return f"Cannot start recording: the save folder {folder} does not exist"
        try:
            manager.check_writable()
        except OSError as e:
            where = os.path.abspath(folder or os.curdir)
            return f"Cannot start recording: the save folder {where} cannot be written " \
                   f"({e.strerror or e})"
        return None

    def _held_controls(self):
        app = self.app
        return (app.camera_selector1, app.camera_selector2, app.save_to_button)

    def _hold_controls(self):
        """From the press on, the camera selectors and the save folder are what the recording
        takes: a change during the countdown could put both views on one camera, one during
        the recording would show a folder the files do not go to."""
        self._held_states = [str(w.cget("state")) for w in self._held_controls()]
        for widget in self._held_controls():
            widget.configure(state="disabled")

    def _release_controls(self):
        states, self._held_states = self._held_states, None
        if states is not None:
            for widget, state in zip(self._held_controls(), states):
                widget.configure(state=state)

    def _views_with_camera(self):
        """Views whose selector names an open camera: the recording is to hold their videos."""
        views = []
        for view, text in ((1, self.app.camera_selector1.get()),
                           (2, self.app.camera_selector2.get())):
            try:
                if camera_for_index(self.app.cameras, text).open:
                    views.append(view)
            except (KeyError, ValueError):
                pass
        return views

    def _abandon_attempt(self):
        """Undoes what a recording attempt that never started had begun: its streaming and
        the held controls."""
        self._release_controls()
        started, self._streaming_started = self._streaming_started, False
        if started and self.app.imu_streaming and not self.app.recording:
            self.app.stop_imu_streaming()

    def _countdown(self, n):
        self._countdown_after = None
        if self.state != "countdown":
            return
        self.app.status_label.configure(text=f"Recording starts in: {n} seconds", bg="orange")
        if n > 0:
            logger.info("Recording starts in: %d...", n)
            self._countdown_after = self.app.after(COUNTDOWN_STEP_MS, self._countdown, n - 1)
        else:
            self._start_proper()

    def _start_proper(self):
        app = self.app
        logger.info("Starting actual recording...")
        folder, patient, pose, exercise, label = self._pressed
        slot_map = list(app.imu_ordered_configuration)
        try:
            writer = self.file_manager(folder).open_recording(slot_map, patient, exercise, pose,
                                                              label)
        except SaveError as e:
            self.state = "idle"
            self._abandon_attempt()
            self.tell(f"Recording not started: {e}", error=True)
            app.status_label.configure(text=READY_TEXT, bg=READY_COLOUR)
            return
        self._streaming_started = False
        app.stop_threads()
        views = getattr(app, "camera_views", None)
        if views is not None:
            views.end_views()
        app.latest_frame_cam1 = None
        app.latest_frame_cam2 = None
        app.use_queue = True
        app.recording = True
        # The streaming loop hands the live view over to slot 3. Left running it would go on
        # reading sample sets that belong to the poller and draw the view a second time.
        streaming_loop = app.thread[SLOT_LIVE_PLOT]
        if app.stop_slot(SLOT_LIVE_PLOT):
            logger.debug("Thread 2 stopped.")
        self.state = "recording"
        self.last_result = self.last_error = None
        self._warnings = []
        self._silent_texts = []
        self._full_text = None
        self.tell("")  # a refusal shown during the countdown is no news of this recording
        self._told_failures = set()
        self._failure_texts = set()
        self._stall = _StallWatch(_stall_limit(app.imu))
        self._losses = _Losses(slot_map)
        self._writer = writer
        self._expected_views = self._views_with_camera()
        self._stop_event = threading.Event()
        self._figure_drawing = app.live_drawings.drawing(
            self._draw_frames, [app.front_view.widget, app.side_view.widget])
        self._writer_thread = threading.Thread(
            target=self._write_loop, args=(writer, self._stop_event, _Keeper(writer)),
            name="recording-writer")
        app._track(self._writer_thread)
        self._writer_thread.start()

        # A view without a chosen camera gets no capture loop, and none is told of.
        if views is not None and views.start_capture_loop(1, announce=False) is not None:
            logger.debug("Thread 0  started.")
        if views is not None and views.start_capture_loop(2, announce=False) is not None:
            logger.debug("Thread 1 started.")
        app.start_slot(SLOT_RECORD_PLOT, app.imu_plot_loop, SLOT_RECORD_PLOT)
        logger.debug("Thread 3 started.")
        app.start_slot(SLOT_CAMERA_FIGURES, self._figure_loop)
        logger.debug("Thread 4  started.")
        self._widen_packet_buffers(app.imu)
        self._poller_thread = app.start_slot(SLOT_POLLER, self._poll_loop, app.imu,
                                             streaming_loop)
        logger.debug("Thread 5  started.")
        logger.info("Recording Started.")
        app.status_label.configure(text="RECORDING!", bg="green")

    # -- Stop Recording ----------------------------------------------------------
    def stop_recording(self):
        app = self.app
        if self.state == "countdown":
            if self._countdown_after is not None:
                app.after_cancel(self._countdown_after)
                self._countdown_after = None
            self.state = "idle"
            logger.info("Recording countdown cancelled.")
            self._abandon_attempt()
            app.status_label.configure(text=READY_TEXT, bg=READY_COLOUR)
            return
        if not app.recording:
            logger.info("Recording stopped.")
            return
        logger.info("Stopping recording...")
        self._losses.end()
        app.recording = False
        app.use_queue = False
        for slot in RECORD_SLOTS:
            if app.stop_slot(slot):
                logger.debug("Thread %d stopped.", slot)
        for camera in app.cameras:
            camera.streaming = False
        self._restore_packet_buffers()
        if app.imu_streaming:
            app.stop_imu_streaming()
        app.imu_streaming = False
        app.thread_flag[SLOT_LIVE_PLOT] = False
        app.thread[SLOT_LIVE_PLOT] = None
        logger.info("Recording fully stopped.")
        self.state = "saving"
        app.status_label.configure(text="Saving recording...", bg="orange")
        self._stop_event.set()

    def shutdown(self, timeout=None):
        """Window close: a running recording is stopped and its files finished first."""
        if self.state == "countdown" or self.app.recording:
            self.stop_recording()
        if self.state == "saving":
            logger.info("Finishing the recording files before closing...")
            self.wait_saved(SHUTDOWN_WAIT_S if timeout is None else timeout)

    def wait_saved(self, timeout):
        """Test and shutdown helper: waits for the writer thread (not on the event loop)."""
        t = self._writer_thread
        if t is not None:
            t.join(timeout)
            return not t.is_alive()
        return True

    def _widen_packet_buffers(self, imu):
        handler = getattr(imu, "devices", None)
        if handler is None or not hasattr(handler, "maxNumberOfPacketsInBuffer"):
            self._buffer_handler = None
            return
        self._buffer_handler = (handler, handler.maxNumberOfPacketsInBuffer)
        handler.maxNumberOfPacketsInBuffer = max(handler.maxNumberOfPacketsInBuffer,
                                                 RECORDING_PACKET_BUFFER)

    def _restore_packet_buffers(self):
        kept, self._buffer_handler = getattr(self, "_buffer_handler", None), None
        if kept is not None:
            kept[0].maxNumberOfPacketsInBuffer = kept[1]

    # -- sensor poller (slot 5) --------------------------------------------------
    def _poll_loop(self, imu, streaming_loop=None):
        app = self.app
        self.frame_counter = 0
        self._last_frame = [None, None]
        self._delivering = [False, False]
        sensors = len(imu.connected_devices()) if imu is not None else 0
        if streaming_loop is not None and streaming_loop is not threading.current_thread():
            # A pass of the streaming loop still under way could take a set from under the
            # poller; it ends within one pass.
            streaming_loop.join(LOOP_END_WAIT_S)
        if imu is not None:
            # Packets delivered before the start are not part of the recording. They are
            # dropped per sensor: the streaming buffers may hold a gap (a full buffer loses its
            # newest packets), and sets read off them would stop at the shortest buffer and
            # leave that gap in the recording's first rows.
            try:
                imu.discard_buffered()
            except Exception as e:
                logger.error("[Get IMU Measurements] Error: %s", e)
        self._losses.begin(imu)
        stall = self._stall
        stall.begin(time.monotonic())
        while app.thread_flag[SLOT_POLLER]:
            try:
                # Everything buffered is taken at once, so a late pass loses nothing.
                taken = False
                while app.thread_flag[SLOT_POLLER] and self._take_set(imu):
                    taken = True
                if imu is not None:
                    now = len(imu.connected_devices())
                    if now < sensors:
                        self._sensors_lost(sensors - now, now)
                    sensors = now
                    if taken:
                        if stall.told:
                            self._delivering_again()
                        stall.delivered(time.monotonic())
                    elif stall.overdue(time.monotonic()):
                        self._check_silent(imu)
            except Exception as e:
                logger.error("[Get IMU Measurements] Error: %s", e)
            time.sleep(POLL_PAUSE_S)

    def _check_silent(self, imu):
        handler = imu.devices
        silent = [d.deviceTagName() for d in imu.connected_devices()
                  if not handler.packetAvailable(d.bluetoothAddress())]
        silent = self._stall.silent(silent, time.monotonic())
        if not silent:
            return
        text = (f"Sensor(s) {', '.join(silent)} stopped delivering during the recording; "
                "no rows are recorded until they deliver again.")
        logger.warning("%s", text)
        self._silent_texts.append(text)
        self.tell(text, error=True)

    def _delivering_again(self):
        # A silence is news only while it lasts: once the sensors deliver again, what the
        # recording lacks is told from their packet counters at Stop (often nothing: held-up
        # deliveries arrive late), so its warnings leave the list.
        logger.info("The silent sensors deliver again.")
        texts, self._silent_texts = self._silent_texts, []
        self._withdraw(texts)

    def _withdraw(self, texts):
        """Warnings of a trouble that is over leave the message."""
        for text in texts:  # in place: other threads add warnings meanwhile
            if text in self._warnings:
                self._warnings.remove(text)
        self.app.call_in_ui(self.app.recording_message.set, "\n".join(self._warnings),
                            FAILURE_COLOUR if self._warnings else SUCCESS_COLOUR)

    def _sensors_lost(self, lost, left):
        text = (f"{lost} sensor(s) stopped during the recording; {left} still deliver. "
                "Their columns stay empty from here on.")
        logger.warning("%s", text)
        self.tell(text, error=True)

    def _take_set(self, imu):
        if imu is None:
            return False
        imu.get_measurments()
        if not imu.newPackets:
            return False
        # The poller is the only reader of sets while recording: this is the set just read.
        sample = imu.sample_set()
        imu.newPackets = False
        self.latest_quaternions = sample[0]
        self._collect(imu, sample)
        return True

    def _collect(self, imu, sample):
        app = self.app
        entry = {"imu": None}
        if not app.imu_streaming:
            logger.warning("IMU not streaming")
        else:
            try:
                if self.frame_counter == 0:
                    imu.calibrate()
                quat, acc, gyr, mag, stamps = sample
                entry.update(imu=quat, imu_acc=acc, imu_ang=gyr, imu_mag=mag, imu_ts=stamps)
            except Exception as e:
                logger.error("Error while collecting data: %s", e)
                entry = {"imu": None}
        entry["timestamp"] = time.time()
        # Stored frames are never changed after capture; holding the reference is the copy.
        for name, attr, view in (("frame_cam1", "latest_frame_cam1", 1),
                                 ("frame_cam2", "latest_frame_cam2", 2)):
            try:
                entry[name] = getattr(app, attr)
            except Exception as e:
                logger.error("[Camera %d] Error: %s", view, e)
                entry[name] = None
            # Once a camera has given a frame, every later row holds its latest one: the video
            # then lacks frames only before its first, which is how the replay places it.
            i = view - 1
            if entry[name] is not None:
                self._last_frame[i], self._delivering[i] = entry[name], True
            elif self._last_frame[i] is not None and app.recording:
                entry[name] = self._last_frame[i]
                if self._delivering[i]:
                    self._delivering[i] = False
                    text = (f"Camera view {view} stopped delivering frames during the recording; "
                            "its video repeats its last frame until it delivers again.")
                    logger.warning("%s", text)
                    self.tell(text, error=True)
        if app.recording and app.use_queue:
            app.data_queue.put(entry)
        self.frame_counter += 1
        logger.debug("Frames: %d", self.frame_counter)

    # -- camera figures (slot 4) ---------------------------------------------------
    def _figure_loop(self):
        app = self.app
        while app.thread_flag[SLOT_CAMERA_FIGURES]:
            try:
                frames = (app.latest_frame_cam1, app.latest_frame_cam2)
                if any(f is not None for f in frames):
                    self._figure_drawing.show(*frames)
            except Exception as e:
                logger.error("[Thread 4] Error during figure update: %s", e)
            time.sleep(FIGURE_PERIOD_S)

    def _draw_frames(self, *frames):
        """Draws the views' new frames on the screen (each view its own)."""
        from src.camera_views import draw_frame
        for frame, figure in zip(frames, (self.app.front_view, self.app.side_view)):
            if frame is not None:
                draw_frame(figure, frame)

    # -- writer thread ---------------------------------------------------------------
    def _write_loop(self, writer, stop_event, keeper):
        source = self.app.data_queue
        result = error = None
        told_lost = False
        try:
            while not stop_event.is_set():
                batch = _take_batch(source, WRITER_WAIT_S)
                if batch:
                    writer.write(batch)
                    keeper.hold_videos()
                    self._tell_failures(writer)
                elif self._full_text is not None:
                    writer.retry()
                self._tell_full(writer)
                if not told_lost:
                    lost = writer.lost_files()
                    if lost:
                        told_lost = True
                        self._files_lost(writer, lost)
            poller = self._poller_thread
            if poller is not None and poller is not threading.current_thread():
                poller.join(POLLER_END_WAIT_S)
            self._progress_shown = 0.0
            writer.drain(source, self._progress)
            keeper.hold_videos()
            result = writer.close()
        except SaveError as e:
            error = e
            result = e.result
        except Exception as e:  # an unexpected fault must still end in a told failure
            logger.exception("Writing the recording failed")
            error = e
            try:
                result = writer.close()
            except SaveError as e2:
                result = e2.result
        rescued = None
        if error is not None:
            rescued = keeper.rescue()
        keeper.release()
        self.app.call_in_ui(self._finish, result, error, rescued)

    def _tell_failures(self, writer):
        new = [f for f in writer.failures() if f not in self._told_failures]
        if new:
            self._told_failures.update(new)
            text = "Writing the recording failed: " + "; ".join(new)
            logger.error("%s", text)
            self._failure_texts.add(text)
            self.tell(text, error=True)

    def _tell_full(self, writer):
        waiting = writer.waiting_for_space()
        if waiting and self._full_text is None:
            folder = os.path.abspath(writer.folder or os.curdir)
            text = (f"The save folder {folder} is full: the recording goes on, and what could "
                    f"not be written is kept until space returns ({'; '.join(waiting)}).")
            logger.warning("%s", text)
            self._full_text = text
            self.tell(text, error=True)
        elif not waiting and self._full_text is not None:
            logger.info("The save folder has space again: everything kept is written.")
            text, self._full_text = self._full_text, None
            self._withdraw([text])

    def _files_lost(self, writer, lost):
        folder = os.path.abspath(writer.folder or os.curdir)
        logger.error("The recording's files are gone: %s", "; ".join(lost))
        self.tell(f"The recording's files are gone from {folder}. The recording goes on; when "
                  "it stops, copies are recovered to the nearest folder that still exists.",
                  error=True)

    def _progress(self, done, total):
        now = time.monotonic()
        if done < total and now - self._progress_shown < PROGRESS_PERIOD_S:
            return
        self._progress_shown = now
        self._status(f"Saving recording... {done} of {total} entries", "orange")

    def _finish(self, result, error, rescued):
        app = self.app
        self.state = "idle"
        self._writer = None
        self.last_result = result
        self.last_error = error
        # What went wrong during the recording stays in view after the save, one line each;
        # a failed save lists its write failures itself, and what a full disk cost.
        problems = [w for w in self._warnings
                    if w != self._full_text and (error is None or w not in self._failure_texts)]
        # A camera that never delivered leaves no video file, which is easily missed.
        for view in self._expected_views:
            if result is not None and result.frames[view - 1] == 0:
                text = (f"Camera view {view} delivered no frame during the recording; it has "
                        "no video.")
                logger.warning("%s", text)
                problems.append(text)
        text = self._losses.text()
        if text:
            logger.warning("%s", text)
            problems.append(text)
        if error is not None:
            lines = ["The recording was NOT saved completely:"]
            if isinstance(error, SaveError) and result is not None and result.failures:
                lines += result.failures
                lines.append("Kept: " + (", ".join(result.kept_paths) or "nothing"))
            else:
                lines.append(str(error))
            if rescued:
                lines.append("Recovered copies: " + ", ".join(rescued))
                logger.warning("Recovered copies of the recording: %s", ", ".join(rescued))
            self.tell("\n".join(lines + problems), error=True)
        else:
            logger.info("Recording saved.")
            if result.rows == 0:
                text = "The recording holds no rows: no sample set arrived."
                logger.warning("%s", text)
                problems.append(text)
            text = f"Saved {result.rows} rows: {os.path.basename(result.csv_path)}"
            self.tell("\n".join([text] + problems), error=bool(problems))
        self._release_controls()
        for selector in (app.camera_selector1, app.camera_selector2):
            selector.configure(state="readonly")
        logger.info("System fully reset: Ready for new streaming or recording.")
        app.status_label.configure(text=READY_TEXT, bg=READY_COLOUR)


def _stall_limit(imu):
    rate = getattr(imu, "frame_rate", 0) or 0
    return max(STALL_MIN_S, STALL_PERIODS / rate) if rate > 0 else STALL_MIN_S


class _StallWatch:
    """The poller's watch for sensors that stopped delivering, told at once.

    Once no set was read for the limit, the poller looks at the buffers (at most twice in
    the limit); a sensor whose buffer is empty at two looks in a row, with no set read
    between, is silent. One look is not enough: after the whole process was held up (a
    paused machine) the poller may look before the sensors' late deliveries have arrived,
    and the recording then lacks nothing. What it does lack is counted from the sensors'
    packet counters (`_Losses`), not from the time without sets.
    """

    def __init__(self, limit=STALL_MIN_S):
        self.limit = limit
        self.last_set = time.monotonic()
        self.told = set()
        self._suspects = set()
        self._next_check = 0.0

    def begin(self, now):
        self.last_set = now

    def delivered(self, now):
        self.last_set = now
        self._suspects = set()
        self.told = set()

    def overdue(self, now):
        """Time to look for silent sensors: no set for the limit (looked at most twice in it)."""
        return now - self.last_set > self.limit and now >= self._next_check

    def silent(self, tags, now):
        """Notes the sensors with empty buffers at this look; returns those found so at the
        last look too, if one of them was not told of yet (else an empty list)."""
        self._next_check = now + self.limit / 2
        confirmed = [t for t in tags if t in self._suspects]
        self._suspects = set(tags)
        if set(confirmed) <= self.told:
            return []
        self.told |= set(confirmed)
        return confirmed


class _Losses:
    """Packets of the recorded sensors that the SDK handler lost during the recording (the
    sensor's packet counter skipped them, or its buffer was full), from the poller's first
    look to Stop. Each is a sample of that sensor the recording lacks."""

    def __init__(self, slot_map):
        self._slot_map = list(slot_map)
        self._lock = threading.Lock()
        self._handler = None
        self._tags = {}
        self._start = {}
        self._lost = {}

    def _counts(self):
        return self._handler.lostPacketCounts() if self._handler is not None else {}

    def begin(self, imu):
        """Counts from now, for the sensors the slot map assigns (their indices are their
        places in the connection order)."""
        handler = getattr(imu, "devices", None)
        devices = imu.connected_devices() if imu is not None else []
        tags = {d.bluetoothAddress(): d.deviceTagName() for k, d in enumerate(devices)
                if k in self._slot_map}
        with self._lock:
            self._handler, self._tags = handler, tags
            self._start = self._counts()

    def end(self):
        with self._lock:
            now = self._counts()
            self._lost = {a: n - self._start.get(a, 0) for a, n in now.items()
                          if a in self._tags and n > self._start.get(a, 0)}

    def text(self):
        """What to tell of the losses, or None."""
        with self._lock:
            lost = sorted((self._tags[a], n) for a, n in self._lost.items())
        if not lost:
            return None
        return ("The recording lacks samples that were lost on their way from the sensors: "
                + ", ".join(f"{tag} {n}" for tag, n in lost) + ".")


def _take_batch(source, wait):
    try:
        batch = [source.get(timeout=wait)]
    except queue.Empty:
        return []
    try:
        while len(batch) < WRITER_BATCH:
            batch.append(source.get_nowait())
    except queue.Empty:
        pass
    return batch


class _Keeper:
    """Read handles on the recording's files, so their contents outlive a removed folder.

    When the save folder disappears during a recording the files live on only in their open
    handles; after a failed save the kept handles are copied to the nearest folder that still
    exists.
    """

    def __init__(self, writer):
        self.writer = writer
        self.handles = {}
        for path in (writer.result.csv_path, writer.result.txt_path):
            self._hold(path)

    def _hold(self, path):
        if path in self.handles:
            return
        try:
            self.handles[path] = open(path, "rb")
        except OSError:
            pass

    def hold_videos(self):
        for path in self.writer.result.video_paths:
            if path not in self.handles and os.path.exists(path):
                self._hold(path)

    def rescue(self):
        copies = []
        for path, handle in self.handles.items():
            if os.path.exists(path):
                continue
            target_dir = _existing_ancestor(os.path.dirname(os.path.abspath(path)))
            target = os.path.join(target_dir, os.path.basename(path))
            try:
                handle.seek(0)
                with open(target, "xb") as out:
                    shutil.copyfileobj(handle, out)
                copies.append(target)
            except OSError as e:
                logger.error("Could not recover %s: %s", path, e)
        return copies

    def release(self):
        for handle in self.handles.values():
            handle.close()
        self.handles.clear()


def _existing_ancestor(folder):
    while folder and not os.path.isdir(folder):
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    if folder and os.path.isdir(folder) and os.access(folder, os.W_OK):
        return folder
    return os.getcwd()
