"""One connection to the sensors: configuration, measurement, sync and sample sets."""
import threading
import time

import numpy as np

from src.utils import rovikhandler
from src.utils.logger import get_logger

logger = get_logger(__name__)

FILTER_PROFILE = "General"
MIN_TIMESTAMP_SLOTS = 6
SYNC_SETTLE_S = 1.0


def _nan(*shape):
    return np.full(shape, np.nan)


class IMUManager:
    def __init__(self, frame_rate, handler_factory=None):
        self.frame_rate = int(frame_rate)
        self.devices = None
        self.numOfDevices = 0
        self.failure = None  # why no sensor was connected, for the window to show
        self.newPackets = False
        self._rows = {}
        self.data_lock = threading.Lock()
        self._connect(handler_factory or rovikhandler.RovikHandler)
        self._size_arrays(self.numOfDevices)

    def _size_arrays(self, n):
        self.quat_data = _nan(n, 4)
        self.acc_data = _nan(n, 3)
        self.gyr_data = _nan(n, 3)
        self.mag_data = _nan(n, 3)
        # Six entries as the recording files expect, more when more sensors are connected.
        self.sensor_timestamp = np.zeros(max(MIN_TIMESTAMP_SLOTS, n))
        self.calibration_status = [False] * n
        self.calibration_inverse = _nan(n, 4)

    # -- connecting -----------------------------------------------------
    def _connect(self, handler_factory):
        handler = handler_factory()
        if not handler.initialize():
            self.failure = "The sensor SDK could not be started."
            return
        self.devices = handler
        handler.scanForZels()
        if not handler.getDetectedZels():
            self.failure = "No Ombrix Zel device(s) found. Aborting."
            logger.warning(self.failure)
            handler.cleanup()
            return
        handler.connectZels()
        connected = handler.getConnectedZels()
        if not connected:
            self.failure = "Could not connect to any Ombrix Zel device(s). Aborting."
            logger.warning(self.failure)
            handler.cleanup()
            return
        for device in connected:
            self._configure(device)
        self.numOfDevices = len(connected)
        self._rows = {device.bluetoothAddress(): d for d, device in enumerate(connected)}

    def _configure(self, device):
        logger.info("Available filter profiles:")
        for profile in device.getAvailableFilterProfiles():
            logger.debug("%s", profile.label())
        logger.info("Current profile: %s", device.onboardFilterProfile().label())
        if device.setOnboardFilterProfile(FILTER_PROFILE):
            logger.info("Successfully set profile to %s", FILTER_PROFILE)
        else:
            logger.error("Setting filter profile failed!")
        if device.setOutputRate(self.frame_rate):
            logger.info("Successfully set output rate to %d Hz", self.frame_rate)
        else:
            logger.error("Setting output rate failed!")

    def connected_devices(self):
        return self.devices.getConnectedZels() if self.devices is not None else []

    def disconnect_IMU_sensors(self):
        if self.devices is None:
            return
        self.reset_heading_default()
        self.devices.cleanup()

    # -- measurement ----------------------------------------------------
    def start_measuring_mode(self):
        logger.info("Starting measurement...")
        for device in self.connected_devices():
            if not device.startMeasurement(rovikhandler.zel.KvPayloadMode_CustomMode4):
                logger.warning("Could not put device into measurement mode. Reason: %s",
                               device.lastResultText())

    def stop_measuring_mode(self):
        logger.info("Stopping measurement...")
        for device in self.connected_devices():
            if not device.stopMeasurement():
                logger.error("Failed to stop measurement.")
            if not device.disableLogging():
                logger.error("Failed to disable logging.")

    def _reset_orientation(self, text, mode):
        for device in self.connected_devices():
            address = device.portInfo().bluetoothAddress()
            if device.resetOrientation(mode):
                logger.info("%s%s", text.format(address=address), "OK")
            else:
                logger.warning("%sNOK: %s", text.format(address=address), device.lastResultText())

    def reset_heading_default(self):
        self._reset_orientation("Resetting heading to default for device {address}: ",
                                rovikhandler.zel.KRM_DefaultAlignment)

    def reset_heading(self):
        self._reset_orientation("Resetting heading for device {address}: ",
                                rovikhandler.zel.KRM_Heading)

    # -- synchronisation ------------------------------------------------
    def sync_IMU_sensors(self):
        devices = self.connected_devices()
        if not devices:
            logger.warning("No sensors are connected; there is nothing to synchronise.")
            return False
        logger.info("Preparing to sync %d devices.", len(devices))
        logger.info("Stopping measurement on all devices...")
        for device in devices:
            address = device.bluetoothAddress()
            try:
                device.stopMeasurement()
                logger.info("Stopped measurement on %s", address)
            except Exception as e:
                logger.error("Could not stop measurement on %s: %s", address, e)
        manager = self.devices.manager
        logger.info("Forcing stopSync...")
        try:
            manager.stopSync()
        except Exception as e:
            logger.warning("stopSync error (ignored): %s", e)
        time.sleep(SYNC_SETTLE_S)
        root = devices[-1].bluetoothAddress()
        logger.info("Starting sync... Root node: %s", root)
        ok = bool(manager.startSync(root))
        if ok:
            logger.info("Devices synchronized successfully.")
        else:
            logger.warning("Could not start sync. Reason: %s", manager.lastResultText())
        return ok

    # -- sample sets ----------------------------------------------------
    def get_measurments(self):
        if self.devices is None or not self.devices.packetsAvailable():
            return
        devices = self.connected_devices()
        n = self.numOfDevices
        quat, acc, gyr, mag = _nan(n, 4), _nan(n, 3), _nan(n, 3), _nan(n, 3)
        stamps = self.sensor_timestamp.copy()
        stamps[:n] = np.nan
        for device in devices:
            address = device.bluetoothAddress()
            # Rows keep the connection order: a sensor that powered down leaves its row
            # empty instead of shifting the others under the slot map.
            d = self._rows.get(address)
            if d is None or d >= n:
                continue
            packet = self.devices.getNextPacket(address)
            if packet is None:
                continue
            if packet.containsSampleTimeFine():
                stamps[d] = packet.sampleTimeFine()
            if packet.containsCalibratedData():
                cal = packet.calibratedData()
                acc[d], gyr[d], mag[d] = cal.m_acc, cal.m_gyr, cal.m_mag
            if packet.containsOrientation():
                quat[d] = packet.orientationQuaternion()
        # Whole arrays are swapped in, so a reader never sees a half-filled set.
        with self.data_lock:
            self.quat_data, self.acc_data, self.gyr_data, self.mag_data = quat, acc, gyr, mag
            self.sensor_timestamp = stamps
            self.newPackets = True

    def discard_buffered(self):
        """Drops what the sensors delivered so far, so the next set holds only later packets.

        Whole sensor buffers are emptied rather than sets read off them: a sensor whose buffer
        ran full kept its oldest packets and lost newer ones, and sets read while another
        sensor's buffer is shorter would leave that gap behind for the next reader.
        """
        dropped = self.devices.clearPacketBuffers() if self.devices is not None else 0
        with self.data_lock:
            self.newPackets = False
        return dropped

    def sample_set(self):
        """Consistent copies of the latest set: (quat, acc, gyr, mag, sensor times)."""
        with self.data_lock:
            return (self.quat_data.copy(), self.acc_data.copy(), self.gyr_data.copy(),
                    self.mag_data.copy(), self.sensor_timestamp.copy())

    def calibrate(self):
        quat = self.sample_set()[0]
        for d in range(len(quat)):
            q = quat[d]
            with np.errstate(divide="ignore", invalid="ignore"):
                self.calibration_inverse[d] = np.array([q[0], -q[1], -q[2], -q[3]]) / np.dot(q, q)
            self.calibration_status[d] = True
            logger.debug("IMU %d reference quaternion: %s", d, q)
        logger.info("Inverse Quaternions Saved")
