"""Leg-position assignment with its lock, and sensor streaming on/off."""
from tkinter import messagebox

from src.gui.dialogs import modal
from src.utils.constants import SLOT_LIVE_PLOT
from src.utils.logger import get_logger

logger = get_logger("src.imutembra")

NOT_LOCKED = ("IMU configuration is not locked. Please proceed checking the configuration and "
              "lock it brefore start streaming")


def build_slot_map(selected, tags):
    """Sensor index per leg position: the first connected sensor with that tag, else -1."""
    return [tags.index(s) if s != "None" and s in tags else -1 for s in selected]


def duplicate_selection(selected):
    seen = set()
    for s in selected:
        if s != "None" and s in seen:
            return s
        seen.add(s)
    return None


class SensorPanelMixin:
    def lock_configuration(self):
        selected = [c.get() for c in self.imu_comboboxes]
        dup = duplicate_selection(selected)
        if dup is not None:
            modal(messagebox.showwarning, self, "Warning",
                  f"IMU {dup} is already in use. Please select another IMU sensor.")
            return False
        # The selectors take typed text: a tag mistyped would leave its position out of the
        # slot map, and the recording without that sensor's columns, without a word.
        tags = self._connected_tags()
        unknown = [s for s in selected if s != "None" and s not in tags] if tags else []
        if unknown:
            text = (f"IMU {unknown[0]} is not a connected sensor. Please select one of the "
                    "list.")
            logger.warning(text)
            self.configuration_notice.show(text)
            return False
        for c in self.imu_comboboxes:
            c.configure(state="disabled")
        self.imu_lock_status = True
        if self.imu_streaming and not self.during_recording():
            # Streaming goes on with the assignment locked now: the live view, the stream and
            # a recording started from this streaming label their data by it.
            self.imu_ordered_configuration = build_slot_map(selected, self._connected_tags())
        self.configuration_notice.clear()
        logger.info("IMU configuration locked successfully.")
        return True

    def unlock_configuration(self):
        # The recording (from the countdown on) labels its columns with the locked assignment.
        if self.during_recording():
            text = "Cannot unlock the configuration during recording."
            logger.warning(text)
            self.configuration_notice.show(text)
            return False
        self.configuration_notice.clear()
        for c in self.imu_comboboxes:
            c.configure(state="readonly")
        self.imu_lock_status = False
        return True

    def _refuse_streaming(self, text):
        logger.warning(text)
        self.sensor_notice.show(text)
        return False

    def toggle_imu_streaming(self):
        # The countdown has started streaming for the recording already: stopping it would
        # leave the recording without sensors.
        if self.recording or self.recorder.state == "countdown":
            self._refuse_streaming("IMU already in recording mode.")
            return
        if self._syncing:  # synchronising stops the sensors' measurement under the stream
            self._refuse_streaming("Cannot start/stop streaming while the sensors are being "
                                   "synchronised.")
            return
        self.sensor_notice.clear()
        if self.imu_streaming:
            self.stop_imu_streaming()
        else:
            self.start_imu_streaming()

    def _connected_tags(self):
        # The handler's connected list is what the sample arrays are indexed by.
        if self.imu is None:
            return []
        return [d.deviceTagName() for d in self.imu.connected_devices()]

    def start_imu_streaming(self):
        if self.imu_streaming:
            return self._refuse_streaming("IMU is already streaming.")
        if not self.imu_lock_status:
            return self._refuse_streaming(NOT_LOCKED)
        selected = [c.get() for c in self.imu_comboboxes]
        self.imu_ordered_configuration = build_slot_map(selected, self._connected_tags())
        if all(i < 0 for i in self.imu_ordered_configuration):
            return self._refuse_streaming(NOT_LOCKED)
        self.imu_streaming = True
        self.init_live_view()
        self.imu.start_measuring_mode()
        self.start_slot(SLOT_LIVE_PLOT, self.imu_plot_loop, SLOT_LIVE_PLOT)
        logger.info("IMU streaming  started")
        return True

    def stop_imu_streaming(self):
        if not self.imu_streaming:
            return self._refuse_streaming("No IMUs are streaming at the moment")
        self.thread_flag[SLOT_LIVE_PLOT] = False
        if self.imu is not None:
            self.imu.stop_measuring_mode()
        if self.stop_slot(SLOT_LIVE_PLOT):
            logger.info("IMU streaming stopped")
        self.imu_streaming = False
        return True
