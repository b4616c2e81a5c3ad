"""The live 3-D pose view on the Main tab and the loop that feeds it and the stream."""
import threading
import time

from src.gui.figures import Blitter
from src.utils import pose_model
from src.utils.constants import LEG_POSITIONS, SLOT_LIVE_PLOT, SLOT_RECORD_PLOT
from src.utils.logger import get_logger

logger = get_logger("src.imutembra")

PASS_SLEEP_S = 0.010
# Sets read per pass at most: a pass drains what waits so the view and the stream show the
# newest sample rather than one a few passes old.
MAX_SETS_PER_PASS = 8


class LiveViewMixin:
    base_joints = None
    live_passes = 0  # passes of live loops since start; read by benchmarks
    show_calibrated_state = False  # mirror of the check box for the loop threads

    def _wire_live_view(self):
        def mirror(*_):
            self.show_calibrated_state = bool(self.show_calibrated.get())
        self.show_calibrated.trace_add("write", mirror)
        self._figure_blit = Blitter(self.imu_view)
        # A redraw moves only the stick figure over a kept picture of the axes (a few
        # milliseconds; a full draw of the 3-D axes takes tens).
        self._pose_drawing = self.live_drawings.drawing(self._draw_live_view,
                                                        [self.imu_view.widget])

    def get_pose(self, ax=None):
        """Base joints of the pose selector's pose; drawn on ax when given."""
        self.base_joints = pose_model.base_joints(self.pose_selector.get())
        if ax is not None:
            pose_model.plot_body_parts(ax, self.base_joints)
        return self.base_joints

    def init_live_view(self):
        self._new_figure(self.get_pose())
        self.imu_view.canvas.draw_idle()

    def _new_figure(self, joints):
        """View reset and the stick figure drawn anew, as the only animated artists."""
        ax = self.imu_view.ax
        pose_model.reset_view(ax)
        self._figure_blit.artists = pose_model.plot_body_parts(ax, joints, animated=True)
        self._figure_blit.invalidate()

    def request_heading_reset(self):
        self.reset_heading_flag = True

    def rotate_leg_segment(self, segment, R, working=None):
        """Turns one segment of the given working joints (the view's own by default)."""
        working = self.working_joints if working is None else working
        pose_model.rotate_leg_segment(self.base_joints, working, segment, R,
                                      self._positions_with_sensor())

    def _positions_with_sensor(self):
        return {p for p, c in zip(LEG_POSITIONS, self.imu_comboboxes) if c.get() != "None"}

    def slot_running(self, slot):
        """True while this thread is the slot's current loop and its run flag is set, so a loop
        that was stopped and replaced never runs on beside its successor."""
        return self.thread_flag[slot] and self.thread[slot] is threading.current_thread()

    def _draw_live_view(self, joints):
        ax = self.imu_view.ax
        lines = self._figure_blit.artists
        if not lines or lines[0] not in ax.lines:  # never set up, or cleared
            self._new_figure(joints)
        elif not pose_model.view_limits_kept(ax):
            # A pan or zoom by mouse moved the box: it goes back, as every view reset puts
            # it (a turn by mouse stays).
            pose_model.set_view_limits(ax)
            self._figure_blit.invalidate()
        pose_model.move_body_parts(self._figure_blit.artists, joints)
        self._figure_blit.update()

    @staticmethod
    def _read_waiting_sets(imu):
        for _ in range(MAX_SETS_PER_PASS):
            imu.newPackets = False
            imu.get_measurments()
            if not imu.newPackets:
                break

    def imu_plot_loop(self, slot=None):
        """Slot 2 while streaming, slot 3 while recording (chosen here when not given)."""
        if slot is None:
            slot = SLOT_RECORD_PLOT if self.recording else SLOT_LIVE_PLOT
        base = self.base_joints or pose_model.base_joints("Sitting")
        self.working_joints = working = pose_model.copy_joints(base)
        drawing = self._pose_drawing
        try:
            while self.slot_running(slot):
                imu = self.imu
                if imu is None:
                    break
                # Slot 3 runs only for a recording; the flag may already be clear while its
                # last pass runs, and sets then still belong to the poller.
                if slot == SLOT_RECORD_PLOT or self.recording:
                    quat = imu.sample_set()[0]
                else:
                    self._read_waiting_sets(imu)
                    quat, acc, gyr, mag, _ = imu.sample_set()
                    self.send_websocket_data(time.time(), quat, acc, gyr, mag)
                calibrated = self.show_calibrated_state
                refs = [imu.calibration_inverse[i] if imu.calibration_status[i] else None
                        for i in range(len(imu.calibration_status))]
                pose_model.apply_orientations(base, working, self.imu_ordered_configuration,
                                              quat, None, refs, calibrated)
                if drawing.ready():
                    drawing.show(pose_model.copy_joints(working))
                if self.reset_heading_flag:
                    imu.reset_heading()
                    self.reset_heading_flag = False
                self.live_passes += 1
                time.sleep(PASS_SLEEP_S)
        except Exception as e:
            logger.error("[IMU plot] Error: %s", e)
