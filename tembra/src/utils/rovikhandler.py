"""Bridge to the sensor SDK: scanning, connecting, and the per-sensor live packet buffers."""
import threading
import time

from src.utils import user_settings
from src.utils.logger import get_logger

try:
    import ombrixzel_pc_sdk as zel
    _CallbackBase = zel.KvZelCallback
except (ImportError, AttributeError):  # the window still opens; connecting reports it
    zel = None
    _CallbackBase = object

logger = get_logger(__name__)

SCAN_POLL_S = 0.1
COUNTER_SPAN = 1 << 16  # packet counters count modulo this
STOP_WAIT_S = 0.05
WAKE_PERIOD_S = 0.1
LISTENER_END_WAIT_S = 5.0


def tap_shift():
    """One Shift press and release sent to the X server, arriving as a user's would.

    Not through pynput's controller: that also hands the key to this process's listeners on
    the calling thread, which then stops them there, racing the stop already under way on
    the listener's own display connection.
    """
    from Xlib import X, XK, display
    from Xlib.ext import xtest
    connection = display.Display()
    try:
        code = connection.keysym_to_keycode(XK.XK_Shift_L)
        xtest.fake_input(connection, X.KeyPress, code)
        xtest.fake_input(connection, X.KeyRelease, code)
        connection.sync()
    finally:
        connection.close()


class KeyPressWatcher:
    """Global keyboard listener that only notes that some key was pressed.

    Keys are never recorded. Without a display (or without pynput) `start` returns False and the
    caller relies on its time-out alone.
    """

    def __init__(self, on_press):
        self._on_press = on_press
        self._listener = None
        self._active = False

    def start(self):
        try:
            from pynput import keyboard  # raises ImportError at once without an X display
        except Exception as e:
            logger.info("No keyboard can be listened to (%s); scanning until the time-out.",
                        str(e).splitlines()[0] if str(e) else type(e).__name__)
            return False
        self._active = True

        def pressed(_key):
            # The listener is left running: ending it from its own callback (returning False)
            # stops it on its own display connection while that is busy delivering the key,
            # which can hang the listener thread. `stop` ends it from outside.
            on_press = self._on_press
            if self._active and on_press is not None:
                self._active = False
                on_press()

        try:
            self._listener = keyboard.Listener(on_press=pressed)
            self._listener.daemon = True
            self._listener.start()
        except Exception as e:
            self._active = False
            self._listener = None
            logger.info("Keyboard listener could not start (%s); scanning until the time-out.", e)
            return False
        return True

    def stop(self):
        """Ends the listener and waits (bounded) until its thread has ended.

        Whom to tell is forgotten first: a listener thread that outlives the scan (it ends
        only at the next input event) then holds neither the handler nor its manager.
        """
        self._active = False
        self._on_press = None
        listener, self._listener = self._listener, None
        if listener is None or not listener.is_alive():
            return
        # Under X the listener ends only when an input event reaches it after its stop, and
        # while it waits every other X client of the display slows down. Stop it on a helper
        # thread (the stop may first wait for the listener to get ready) and send Shift taps,
        # which type nothing, until it has ended: a tap sent before the listener records
        # is never seen, so on a busy machine one tap is not always enough.
        threading.Thread(target=listener.stop, name="key-listener-stop", daemon=True).start()
        # Thread.join itself: the listener's own join waits for its result without a bound.
        threading.Thread.join(listener, STOP_WAIT_S)
        deadline = time.monotonic() + LISTENER_END_WAIT_S
        while listener.is_alive() and time.monotonic() < deadline:
            try:
                tap_shift()
            except Exception as e:
                logger.debug("Could not wake the keyboard listener: %s", e)
                break
            threading.Thread.join(listener, WAKE_PERIOD_S)
        if listener.is_alive():
            logger.warning("The keyboard listener did not stop; it ends at the next key press.")


def _address_of(device):
    return device.portInfo().bluetoothAddress()


class RovikHandler(_CallbackBase):
    def __init__(self, maxNumberOfPacketsInBuffer=5):
        if _CallbackBase is not object:
            super().__init__()
        self.waitForConnections = True
        self.manager = None
        self.lock = threading.Lock()
        self.errorReceived = False
        self.updateDone = False
        self.recordingStopped = False
        self.exportDone = False
        self.closing = False
        self.progressCurrent = 0
        self.progressTotal = 0
        self.packetsReceived = 0
        self.detectedZels = []
        self.connectedZels = []
        self.connectedUsbZels = []
        self.maxNumberOfPacketsInBuffer = maxNumberOfPacketsInBuffer
        self.packetBuffer = {}
        self.progress = {}
        # Per sensor address: packets lost on their way into the buffer (a gap in the packet
        # counter: the sensor skipped them) or dropped because the buffer was full.
        self.lostPackets = {}
        self._lastCounter = {}

    # -- lifecycle ------------------------------------------------------
    def initialize(self):
        if zel is None:
            logger.error("The sensor SDK package ombrixzel_pc_sdk (with its connection manager) "
                         "is not available; build it with scripts/setup.sh.")
            return False
        version = zel.KvVersion()
        zel.kvzelsdkDllVersion(version)
        logger.info("Using Ombrix Zel SDK version: %s", version.toKvString())
        try:
            self.manager = zel.KvZelConnectionManager()
        except Exception as e:
            logger.debug("Connection manager construction raised: %s", e)
            self.manager = None
        if self.manager is None:
            logger.error("Manager could not be constructed, exiting.")
            return False
        self.manager.addKvZelCallbackHandler(self)
        return True

    def cleanup(self):
        """Closes the ports and undoes initialize()'s registration.

        The SDK holds a registered handler alive, and the handler holds the manager: until the
        handler is removed, neither (nor the manager's devices and buffered packets) is freed.
        """
        logger.info("Closing ports...")
        self.closing = True
        if self.manager is not None:
            self.manager.close()
            self.manager.removeKvZelCallbackHandler(self)
        logger.info("Successful exit.")

    # -- scanning and connecting ----------------------------------------
    def _stop_waiting(self):
        self.waitForConnections = False

    def scanForZels(self, timeout_ms=None):
        if timeout_ms is None:
            timeout_ms = user_settings.SCAN_TIMEOUT_MS
        logger.info("Scanning for devices...")
        self.manager.enableDeviceDetection()
        watcher = KeyPressWatcher(self._stop_waiting)
        try:
            watcher.start()
            logger.info("Press any key or wait %d seconds to stop scanning...", timeout_ms // 1000)
            start = zel.KvTimeStamp_nowMs()
            seen = 0
            while (self.waitForConnections and not self.errorReceived
                   and zel.KvTimeStamp_nowMs() - start <= timeout_ms):
                time.sleep(SCAN_POLL_S)
                with self.lock:
                    count = len(self.detectedZels)
                if count != seen:
                    logger.info("Number of connected Zels: %d. Press any key to start.", count)
                    seen = count
        finally:
            watcher.stop()
            self.manager.disableDeviceDetection()
        logger.info("Stopped scanning for devices.")

    def connectZels(self):
        with self.lock:
            ports = list(self.detectedZels)
        for port in ports:
            if port.isBluetooth():
                self._connect_bluetooth(port)
            else:
                self._connect_usb(port)

    def _connect_bluetooth(self, port):
        address = port.bluetoothAddress()
        logger.info("Opening Zel with address: @ %s", address)
        if not self.manager.openPort(port):
            logger.warning("Connection to Device %s failed, retrying...", address)
            logger.info("Device %s retry connected:", address)
            if not self.manager.openPort(port):
                logger.error("Could not open Zel. Reason: %s", self.manager.lastResultText())
                return
        device = self.manager.device(port.deviceId())
        if device is None:
            return
        with self.lock:
            self.connectedZels.append(device)
        logger.info("Found a device with Tag: %s @ address: %s", device.deviceTagName(), address)

    def _connect_usb(self, port):
        device_id = port.deviceId()
        logger.info("Opening Zel with ID: %s @ port: %s, baudrate: %s",
                    str(device_id), port.portName(), port.baudrate())
        if not self.manager.openPort(port):
            logger.error("Could not open Zel. Reason: %s", self.manager.lastResultText())
            return
        device = self.manager.usbDevice(device_id)
        if device is None:
            return
        self.connectedUsbZels.append(device)
        logger.info("Device: %s, with ID: %s opened.", device.productCode(), str(device_id))

    def detectUsbDevices(self):
        logger.info("Scanning for devices...")
        found = list(self.manager.detectUsbDevices())
        with self.lock:
            self.detectedZels = found

    # -- accessors ------------------------------------------------------
    def getManager(self):
        return self.manager

    def getDetectedZels(self):
        with self.lock:
            return list(self.detectedZels)

    def getConnectedZels(self):
        with self.lock:
            return list(self.connectedZels)

    def resetUpdateDone(self):
        self.updateDone = False

    def resetRecordingStopped(self):
        self.recordingStopped = False

    def addDeviceToProgressBuffer(self, address):
        self.progress[address] = 0

    # -- packet buffers -------------------------------------------------
    def packetsAvailable(self):
        # Addresses are read outside the buffer lock: the SDK is never called while holding it.
        addresses = [d.bluetoothAddress() for d in self.getConnectedZels()]
        with self.lock:
            return all(self.packetBuffer.get(a) for a in addresses)

    def packetAvailable(self, address):
        with self.lock:
            return bool(self.packetBuffer.get(address))

    def getNextPacket(self, address):
        with self.lock:
            buffer = self.packetBuffer.get(address)
            if not buffer:
                return None
            return buffer.pop(0)

    def lostPacketCounts(self):
        """{address: packets lost so far}; a count only grows while the handler lives."""
        with self.lock:
            return dict(self.lostPackets)

    def clearPacketBuffers(self):
        """Drops every buffered packet of every sensor; returns how many were dropped."""
        with self.lock:
            dropped = sum(len(buffer) for buffer in self.packetBuffer.values())
            for buffer in self.packetBuffer.values():
                buffer.clear()
        return dropped

    # -- SDK callbacks (SDK threads) ------------------------------------
    def onAdvertisementFound(self, port_info):
        address = port_info.bluetoothAddress()
        whitelist = user_settings.ADDRESS_WHITELIST
        if not whitelist or address in whitelist:
            port = zel.KvPortInfo(port_info)  # the SDK's object is only valid during this call
            with self.lock:
                self.detectedZels.append(port)
        else:
            logger.info("Ignoring %s", address)

    def onBatteryUpdated(self, device, batteryLevel, chargingStatus):
        tag = device.deviceTagName() if device is not None else None
        logger.info("%s BatteryLevel: %s Charging status: %s", tag, batteryLevel, chargingStatus)

    def onError(self, result, errorString):
        logger.info("%s", zel.KvResultValueToString(result))
        logger.error("Error received: %s", str(errorString))
        self.errorReceived = True

    def onLiveDataAvailable(self, device, packet):
        address = _address_of(device)
        copy = zel.KvDataPacket(packet)  # the SDK's packet is only valid during this call
        counter = copy.packetCounter() if copy.containsPacketCounter() else None
        with self.lock:
            lost = 0
            if counter is not None:
                last = self._lastCounter.get(address)
                if last is not None and counter != last:
                    lost = (counter - last - 1) % COUNTER_SPAN
                self._lastCounter[address] = counter
            buffer = self.packetBuffer.setdefault(address, [])
            while len(buffer) >= self.maxNumberOfPacketsInBuffer:
                buffer.pop()
                lost += 1
            buffer.append(copy)
            if lost:
                self.lostPackets[address] = self.lostPackets.get(address, 0) + lost

    def onProgressUpdated(self, device, current, total, identifier):
        if zel is not None and isinstance(device, zel.KvZelUsbDevice):
            self.progressCurrent = current
            self.progressTotal = total
            self._log_export_progress()
            return
        address = _address_of(device)
        if address not in self.progress:
            self.progress[address] = current
        if current > self.progress[address]:
            self.progress[address] = current
            if identifier:
                logger.info("\rUpdate: %s Total: %s Remark: %s", current, total, str(identifier))
            else:
                logger.info("\rUpdate: %s Total: %s", current, total)

    def onDeviceUpdateDone(self, portInfo, result):
        logger.info("%s  Firmware Update done. Result: %s", portInfo.bluetoothAddress(),
                    zel.KvZelFirmwareUpdateResultToString(result))
        self.updateDone = True

    def onRecordingStopped(self, device):
        logger.info("%s Recording stopped", device.deviceTagName())
        self.recordingStopped = True

    def onDeviceStateChanged(self, device, newState, oldState):
        if newState != zel.KDS_Destructing or self.closing:
            return
        address = device.bluetoothAddress()
        logger.info("%s Device powered down", device.deviceTagName())
        kept = [d for d in self.getConnectedZels() if d.bluetoothAddress() != address]
        with self.lock:
            self.connectedZels = [d for d in self.connectedZels if any(d is k for k in kept)]

    def onButtonClicked(self, device, timestamp):
        logger.info("%s Button clicked at %s", device.deviceTagName(), timestamp)

    def onRecordedDataAvailable(self, device, packet):
        self.packetsReceived += 1

    def onRecordedDataDone(self, device):
        self.exportDone = True
        self._log_export_progress()

    def _log_export_progress(self):
        if self.exportDone:
            text = "done!"
        elif self.progressTotal != 65535 and self.progressTotal:
            text = "%.1f%%" % (100.0 * self.progressCurrent / self.progressTotal)
        else:
            text = str(self.progressCurrent)
        logger.info("\rExporting... %s", text)
