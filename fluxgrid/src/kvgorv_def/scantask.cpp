/*
 * Lists the ports, opens those that may lead to devices, and makes one record per device found
 * while collecting the matching ids for the final report. The custom channel has its own way of
 * listing and of opening, so customChannel must not change during a run.
 */
#include "scantask.h"

#include <cstring>

ScanTask::ScanTask(KvGorv* owner) : KvGorv::Task(owner), customChannel(false), channel(1), value(1000), flag(false) {}

KvPortInfoArray ScanTask::portsToScan() {
  KvPortInfoArray list;
  if (customChannel) {
    if (KvControl_openCustomPort(mapper->control, channel, value, 0)) {
      KvPortInfo info;
      KvControl_customPortInfo(mapper->control, &info, channel);
      list.push_back(info);
      KvControl_closeCustomPort(mapper->control, channel);
    }
  } else if (port.empty()) {
    KvScanner_scanPorts(&list, 0, 100, 1, 1);
  } else {
    KvPortInfo p;
    // The scan works on a fresh KvPortInfo that takes only the name and baud rate; a name of 255
    // characters or more is not copied.
    if (std::strlen(port.m_portName) < 255) std::memcpy(p.m_portName, port.m_portName, sizeof(p.m_portName));
    p.m_baudrate = port.m_baudrate;
    if (KvScanner_scanPort(&p, p.m_baudrate, 100, 0) && !p.empty()) list.push_back(p);
  }
  return list;
}

bool ScanTask::open(KvPortInfo& p) {
  if (!customChannel) return KvControl_openPort_1(mapper->control, &p, 0, 0) != 0;
  if (!KvControl_openCustomPort(mapper->control, channel, value, flag ? 1 : 0)) return false;
  // Refreshes p after opening, because run looks the device up by p.m_deviceId.
  KvControl_customPortInfo(mapper->control, &p, channel);
  return true;
}

// Skips a null device entirely, so ids and records grow together and in the same order.
void ScanTask::addRecord(KvDevice* device, KvDeviceIdArray& found) {
  if (!device) return;
  KvDeviceId id;
  KvDevice_deviceId(device, &id);
  found.push_back(id);
  mapper->appendRecord(new GorvInfo(device));
}

void ScanTask::run() {
  KvDeviceIdArray found;
  KvPortInfoArray ports = portsToScan();
  for (KvPortInfo& p : ports) {
    const KvDeviceId* id = &p.m_deviceId;
    const bool mappable = KvDeviceId_isImu(id) || KvDeviceId_isVru(id) || KvDeviceId_isAhrs(id) ||
                          KvDeviceId_isGnss(id) || KvDeviceId_isBrill(id) || KvDeviceId_isFesk(id);
    if (mappable) {
      if (open(p)) addRecord(KvControl_device(mapper->control, &p.m_deviceId), found);
      continue;
    }
    if (!KvDeviceId_isWirelessMaster(id) && !KvDeviceId_isHarnix(id) && id->m_deviceId != 0) continue;
    // A master, a hub, or a port whose device is not identified: map what is behind it.
    if (!open(p)) continue;
    // An unidentified port learns its id when opened; the empty id then names the last main device.
    KvDevice* master = KvControl_device(mapper->control, &p.m_deviceId);
    if (!master) master = KvControl_device(mapper->control, nullptr);
    if (!master) continue;
    KvDevicePtrArray children;
    KvDevice_children(master, &children);
    for (KvDevice* child : children) {
      addRecord(child, found);
      if (!child) continue;
      const int count = KvDevice_subDeviceCount(child);
      // Sub-device indices start at 1: with a count of 2 the child, 1 and 2 give up to three
      // records.
      for (int k = 1; k <= count; ++k) addRecord(KvDevice_subDevice(child, k), found);
    }
  }
  // Also reached with an empty list, so a scan that finds nothing still reports its end.
  mapper->onGorvScanDone(&found);
}
