"""A scriptable stand-in for the sensor SDK package: deterministic callbacks for handler tests."""
import time
import types

import numpy as np

KDS_Destructing = 6
KvPayloadMode_CustomMode4 = 104
KRM_Heading = 1
KRM_DefaultAlignment = 2


class KvZelUsbDevice:
    pass


class Port:
    def __init__(self, address, device_id, bluetooth=True):
        self.address, self.id, self.bluetooth = address, device_id, bluetooth

    def isBluetooth(self):
        return self.bluetooth

    def bluetoothAddress(self):
        return self.address

    def deviceId(self):
        return self.id


class Profile:
    def __init__(self, label):
        self._label = label

    def label(self):
        return self._label


class Device:
    def __init__(self, tag, address):
        self.tag, self.address = tag, address
        self.port = Port(address, tag)
        self.calls = []
        self.results = {}

    def deviceTagName(self):
        return self.tag

    def bluetoothAddress(self):
        return self.address

    def portInfo(self):
        return self.port

    def batteryLevel(self):
        return 80

    def getAvailableFilterProfiles(self):
        return [Profile("General"), Profile("Dynamic")]

    def onboardFilterProfile(self):
        return Profile("Dynamic")

    def lastResultText(self):
        return "refused"

    def __getattr__(self, name):
        # setOnboardFilterProfile, setOutputRate, startMeasurement, stopMeasurement, ...
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name,) + args)
            return self.results.get(name, True)
        return call


class Packet:
    def __init__(self, t=None, quat=None, acc=None, gyr=None, mag=None, counter=None):
        self.t, self.quat, self.acc, self.gyr, self.mag = t, quat, acc, gyr, mag
        self.counter = counter

    def containsPacketCounter(self):
        return self.counter is not None

    def packetCounter(self):
        return self.counter

    def containsSampleTimeFine(self):
        return self.t is not None

    def sampleTimeFine(self):
        return self.t

    def containsOrientation(self):
        return self.quat is not None

    def orientationQuaternion(self):
        return np.array(self.quat, dtype=float)

    def containsCalibratedData(self):
        return self.acc is not None

    def calibratedData(self):
        return types.SimpleNamespace(m_acc=np.array(self.acc, float), m_gyr=np.array(self.gyr, float),
                                     m_mag=np.array(self.mag, float))


def KvPortInfo(port):
    return Port(port.address, port.id, port.bluetooth)


def KvDataPacket(packet):
    return Packet(packet.t, packet.quat, packet.acc, packet.gyr, packet.mag, packet.counter)


class Manager:
    """Advertises `ports` as soon as detection is enabled; opens fail `open_failures[address]`
    times."""

    def __init__(self, sdk):
        self.sdk = sdk
        self.handlers = []
        self.calls = []

    def addKvZelCallbackHandler(self, handler):
        self.handlers.append(handler)

    def removeKvZelCallbackHandler(self, handler):
        self.handlers = [h for h in self.handlers if h is not handler]

    def enableDeviceDetection(self):
        self.calls.append("enableDeviceDetection")
        for port in self.sdk.ports:
            for h in self.handlers:
                h.onAdvertisementFound(port)
        if self.sdk.error_during_scan:
            for h in self.handlers:
                h.onError(258, "radio lost")

    def disableDeviceDetection(self):
        self.calls.append("disableDeviceDetection")

    def openPort(self, port):
        left = self.sdk.open_failures.get(port.address, 0)
        if left:
            self.sdk.open_failures[port.address] = left - 1
            return False
        return True

    def device(self, device_id):
        return self.sdk.devices.get(device_id)

    def lastResultText(self):
        return "no answer"

    def stopSync(self):
        self.calls.append("stopSync")

    def startSync(self, root):
        self.calls.append(("startSync", root))
        return True

    def close(self):
        self.calls.append("close")


class FakeSdk(types.SimpleNamespace):
    """Module-like object with n sensors "S0".."S{n-1}" at addresses "AA:0i"."""

    def __init__(self, n=3):
        super().__init__()
        self.KDS_Destructing = KDS_Destructing
        self.KvPayloadMode_CustomMode4 = KvPayloadMode_CustomMode4
        self.KRM_Heading, self.KRM_DefaultAlignment = KRM_Heading, KRM_DefaultAlignment
        self.KvZelUsbDevice = KvZelUsbDevice
        self.KvDataPacket = KvDataPacket
        self.KvPortInfo = KvPortInfo
        self.devices = {f"S{i}": Device(f"S{i}", f"AA:{i:02d}") for i in range(n)}
        self.ports = [d.port for d in self.devices.values()]
        self.open_failures = {}
        self.error_during_scan = False
        self.manager = None
        self.construct_fails = False

    def KvVersion(self):
        return types.SimpleNamespace(toKvString=lambda: "9.9.9")

    def kvzelsdkDllVersion(self, version):
        pass

    def KvZelConnectionManager(self):
        if self.construct_fails:
            return None
        self.manager = Manager(self)
        return self.manager

    def KvTimeStamp_nowMs(self):
        return int(time.monotonic() * 1000)

    def KvResultValueToString(self, result):
        return f"result {result}"

    def KvZelFirmwareUpdateResultToString(self, result):
        return f"firmware {result}"
