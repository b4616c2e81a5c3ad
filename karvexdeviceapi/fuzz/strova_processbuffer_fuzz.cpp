// libFuzzer target: arbitrary payloads, sample times and construction values through the plain
// functions. The first bytes choose the processor and the clock step; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvtypes/kvsnapshot.h"
#include "strova/strovainfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int32_t wrapBits = static_cast<int8_t>(data[0]);
  int32_t syncBit = static_cast<int8_t>(data[1]);
  double rate = 0.0;
  const uint16_t rateBits = static_cast<uint16_t>(data[2] | (data[3] << 8));
  rate = rateBits == 0xffff ? -1.0 : rateBits * 0.25;
  uint32_t step;
  std::memcpy(&step, data + 4, sizeof(step));
  data += 8;
  size -= 8;

  Strova* strova = Strova_construct(wrapBits, syncBit, rate);
  if (!strova) return 0;
  // Split the rest into payloads at 0xA5 bytes so one input feeds a stream of messages.
  uint32_t time = step;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xA5) continue;
    KvByteArray payload;
    KvArray_assign(&payload, i - start, data + start);
    KvDataPacket packet;
    KvDataPacket_setSampleTimeFine(&packet, time);
    time += step;
    if (Strova_processBuffer(strova, &payload, &packet)) Strova_processPacket(strova, &packet);
    KvVector acc;
    if (KvDataPacket_containsCalibratedAcceleration(&packet)) {
      KvDataPacket_calibratedAcceleration(&packet, &acc);
      for (KvSize k = 0; k < acc.size(); ++k)
        if (!(acc[k] == acc[k]) || acc[k] - acc[k] != 0.0) __builtin_trap();  // never NaN or infinite
    }
    start = i + 1;
  }
  Strova_destruct(strova);
  return 0;
}
