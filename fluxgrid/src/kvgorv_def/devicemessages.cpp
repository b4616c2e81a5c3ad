/*
 * Builds checksummed messages for a device and reads its calibration record through one of them,
 * filling the manager only from a reply of the right type and size.
 */
#include "devicemessages.h"

namespace gorvmsg {

KvMessage make(KvDevice* device, int messageId, const std::vector<uint8_t>& data) {
  KvMessage m(messageId, data.size());
  if (!data.empty()) KvMessage_setDataBuffer(&m, data.data(), data.size(), 0);
  KvMessage_setBusId(&m, static_cast<uint8_t>(KvDevice_busId(device) & 0xFF));
  KvMessage_recomputeChecksum(&m);
  return m;
}

bool fetchCalibrationRecord(KvDevice* device, const KvDeviceId& id, UcalManager& manager) {
  const KvMessage request = make(device, KMID_ReqUcal, {static_cast<uint8_t>((2 * id.m_subDevice) & 0xFF), 255});
  KvMessage reply;
  if (!KvDevice_sendCustomMessage(device, &request, 1, &reply, 10000)) return false;
  if (reply.messageId() != KMID_UcalData) return false;
  const int size = static_cast<int>(reply.dataSize());
  if (size != 4 * kPageSize && size != 5 * kPageSize) return false;
  if (!manager.load(reply.constData(0), size, true)) return false;
  // A reply of 5 * 264 = 1320 bytes that loads as a record which is not full size counts 4 pages,
  // 1056 bytes, and is refused.
  return pageCount(manager) * kPageSize == size;
}

}  // namespace gorvmsg
