/*
 * Checks messages as framed bytes: preamble, bus id, message id, length, data and checksum. The
 * cases build a message or change its data, then compare the whole frame or read values back
 * through the getters. Setters are expected to grow the data and keep the checksum right, while a
 * refused offset must leave the frame exactly as it was. Ownership of copies and failed allocation
 * are covered at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kvtypes/kvtypes.h"

namespace {
std::vector<uint8_t> frameOf(const KvMessage& m) {
  const uint8_t* p = KvMessage_getMessageStart(&m);
  return std::vector<uint8_t>(p, p + KvMessage_getTotalMessageSize(&m));
}
}  // namespace

TEST(KvMessageRecord, SizedMessageIsFramedWithValidChecksum) {
  KvMessage m(KMID_ReqUcal, 2);
  KvMessage_setBusId(&m, 3);
  KvMessage_setDataByte(&m, 4, 0);
  KvMessage_setDataByte(&m, 255, 1);
  // The bytes after 0xFA must add up to 0 modulo 256: 3 + 144 + 2 + 4 + 255 is 408, which leaves
  // 152, so the checksum is 104.
  EXPECT_EQ(frameOf(m), (std::vector<uint8_t>{0xFA, 3, 0x90, 2, 4, 255, static_cast<uint8_t>(0u - (3 + 0x90 + 2 + 4 + 255))}));
  EXPECT_TRUE(KvMessage_isChecksumOk(&m));
  EXPECT_EQ(m.m_checksumByte, KvMessage_getMessageStart(&m) + 6);
  EXPECT_EQ(m.messageId(), 0x90);
  EXPECT_EQ(m.m_messageFlag, 1);
}

TEST(KvMessageRecord, LongDataUsesExtendedLengthAndSurvivesResizeBothWays) {
  KvMessage m(KMID_UcalData, 10);
  KvMessage_setBusId(&m, 7);
  KvMessage_setDataByte(&m, 0xAB, 9);
  // Data longer than 254 bytes takes a six-byte header instead of four, so the existing bytes must
  // move; byte 9 and the bus id show that they survive.
  ASSERT_EQ(KvMessage_resizeData(&m, 1320), KRV_OK);
  std::vector<uint8_t> f = frameOf(m);
  ASSERT_EQ(f.size(), 6u + 1320 + 1);
  EXPECT_EQ(f[3], 0xFF);
  // High byte first: 1320 is 5 * 256 + 40.
  EXPECT_EQ(f[4], 1320 >> 8);
  EXPECT_EQ(f[5], 1320 & 0xFF);
  EXPECT_EQ(KvMessage_dataSize(&m), 1320u);
  EXPECT_EQ(KvMessage_getDataByte(&m, 9), 0xAB);
  EXPECT_EQ(KvMessage_getBusId(&m), 7);
  EXPECT_EQ(m.messageId(), KMID_UcalData);
  EXPECT_TRUE(KvMessage_isChecksumOk(&m));
  ASSERT_EQ(KvMessage_resizeData(&m, 254), KRV_OK);
  EXPECT_EQ(frameOf(m).size(), 4u + 254 + 1);
  EXPECT_EQ(KvMessage_getDataByte(&m, 9), 0xAB);
  EXPECT_TRUE(KvMessage_isChecksumOk(&m));
  EXPECT_EQ(KvMessage_resizeData(&m, 65536), KRV_INVALIDPARAM);
}

TEST(KvMessageRecord, NumericSettersRoundTripBigEndianAndGrowData) {
  KvMessage m(KMID_SetGorvResults);
  KvMessage_setDataShort(&m, 0x1234, 0);
  KvMessage_setDataLong(&m, 0xA1B2C3D4u, 2);
  KvMessage_setDataFloat(&m, -1.5f, 6);
  KvMessage_setDataDouble(&m, 3.25, 10);
  KvMessage_setDataF1220(&m, -2.5, 18);
  KvMessage_setDataFP1632(&m, -1.25, 22);
  // Each value starts where the last one ended: 2 + 4 + 4 + 8 + 4 + 6 is 28.
  EXPECT_EQ(KvMessage_dataSize(&m), 28u);
  EXPECT_EQ(*KvMessage_constData(&m, 0), 0x12);
  EXPECT_EQ(*KvMessage_constData(&m, 2), 0xA1);
  EXPECT_EQ(KvMessage_getDataShort(&m, 0), 0x1234);
  EXPECT_EQ(KvMessage_getDataLong(&m, 2), 0xA1B2C3D4u);
  EXPECT_EQ(KvMessage_getDataFloat(&m, 6), -1.5f);
  EXPECT_EQ(KvMessage_getDataDouble(&m, 10), 3.25);
  // -2.5 and -1.25 are sums of powers of two, so they can be compared exactly.
  EXPECT_EQ(KvMessage_getDataF1220(&m, 18), -2.5);
  EXPECT_EQ(KvMessage_getDataFP1632(&m, 22), -1.25);
  EXPECT_EQ(KvMessage_getDataLong(&m, 26), 0u);  // beyond the data
  EXPECT_EQ(KvMessage_constData(&m, 28), nullptr);
  EXPECT_TRUE(KvMessage_isChecksumOk(&m));
  const double values[2] = {1.0, 2.0};
  KvMessage_setDataFPValuesById(&m, 0x2013, values, 0, 2);  // low bits 3: doubles
  EXPECT_EQ(KvMessage_getDataDouble(&m, 8), 2.0);
}

TEST(KvMessageRecord, OffsetsNearTheTopOfTheRangeAreRefusedNotWrapped) {
  // offset + width wraps to a small number for these offsets; the message must stay as it was.
  KvMessage m(KMID_SetGorvResults, 8);
  const std::vector<uint8_t> before = frameOf(m);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const double value = 1.0;
  // 65535 does not wrap, but one byte there would already end at 65536, past the longest data a
  // message can hold.
  for (const KvSize offset : {KvSize_npos, KvSize_npos - 1, KvSize_npos - 7, KvSize(1) << 63, KvSize(65535)}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(KvMessage_setDataDouble(&m, 1.0, offset), KRV_INVALIDPARAM);
    EXPECT_EQ(KvMessage_setDataByte(&m, 1, offset), KRV_INVALIDPARAM);
    EXPECT_EQ(KvMessage_setDataFP1632(&m, 1.0, offset), KRV_INVALIDPARAM);
    EXPECT_EQ(KvMessage_setDataBuffer(&m, bytes, sizeof(bytes), offset), KRV_INVALIDPARAM);
    EXPECT_EQ(KvMessage_setDataFPValuesById(&m, 3, &value, offset, 1), KRV_INVALIDPARAM);
    EXPECT_EQ(KvMessage_getDataDouble(&m, offset), 0.0);
    EXPECT_EQ(KvMessage_getDataLong(&m, offset), 0u);
    EXPECT_EQ(frameOf(m), before);
  }
  KvMessage small(KMID_SetGorvResults, 8);
  EXPECT_EQ(KvMessage_setDataDouble(&small, 2.0, 65535 - 8), KRV_OK);  // the last place that fits
  EXPECT_EQ(KvMessage_dataSize(&small), 65535u);
  EXPECT_EQ(KvMessage_getDataDouble(&small, 65535 - 8), 2.0);
}

TEST(KvMessageRecord, HexTextFormsFollowTheChecksumRule) {
  struct Case {
    const char* hex;
    bool addChecksum;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"FA", true, {0xFA, 0x00}},
      {"FA", false, {0xFA}},
      {"F", true, {0x00}},
      {"zz", false, {0x00}},
      {"FAFF300000", false, {0xFA, 0xFF, 0x30, 0x00, 0x00}},
      {"FAFF3000", true, {0xFA, 0xFF, 0x30, 0x00, 0xD1}},
  };
  // In the last case 0xFF + 0x30 + 0x00 leaves 0x2F, and 0x100 - 0x2F is 0xD1. Text without a full
  // hexadecimal pair gives a single zero byte, for "F" even with a checksum requested.
  for (const Case& c : cases) {
    KvMessage m(KvString(c.hex), c.addChecksum);
    EXPECT_EQ(frameOf(m), c.frame) << c.hex;
  }
  // Without the second argument the checksum is added.
  KvMessage ok(KvString("FAFF3000"));
  EXPECT_TRUE(KvMessage_isChecksumOk(&ok));
}

TEST(KvMessageRecord, CopiesOwnTheirFrameAndArraysCopyMessages) {
  KvMessage a(KMID_StoreUcal, 3);
  KvMessage b(a);
  KvMessage_setDataByte(&a, 9, 0);
  EXPECT_EQ(KvMessage_getDataByte(&b, 0), 0);
  // The checksum pointer must lead into b's own frame, not the one it was copied from.
  EXPECT_EQ(b.m_checksumByte, KvMessage_getMessageStart(&b) + KvMessage_getTotalMessageSize(&b) - 1);
  b = a;
  EXPECT_EQ(frameOf(a), frameOf(b));
  EXPECT_NE(KvMessage_getMessageStart(&a), KvMessage_getMessageStart(&b));
  KvMessageArray arr;
  arr.push_back(a);
  arr.push_back(b);
  KvMessageArray copy(arr);
  EXPECT_EQ(frameOf(copy[1]), frameOf(a));
  EXPECT_EQ(copy.find(a), 0u);
}

TEST(KvMessageRecord, FailedAllocationThrowsBadAlloc) {
  KvTypes_failAllocations(1);
  EXPECT_THROW(KvMessage(KMID_ReqUcal, 2), std::bad_alloc);
  // Cleared again so that a later test can allocate.
  KvTypes_failAllocations(0);
}
