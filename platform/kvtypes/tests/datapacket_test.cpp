/*
 * Tests the packet record and the small records around it: pointer arrays, filter profiles, port
 * information and result texts. Several packet cases start from fullPacket(), which holds time,
 * counter, calibrated data and an ENU orientation, then change, copy, retire or starve it of
 * memory. Values are written through the C functions and read back through both those and the C++
 * getters, so the two layers check each other.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kvtypes/kvtypes.h"

namespace {

KvDataPacket fullPacket() {
  KvDataPacket p;
  KvDataPacket_setSampleTimeFine(&p, 123456u);
  KvDataPacket_setPacketCounter(&p, 7);
  KvCalibratedData cal;
  cal.m_acc[0] = 0.1;
  cal.m_acc[2] = 9.81;
  cal.m_gyr[1] = 0.5;
  cal.m_mag[1] = 0.4;
  cal.m_mag[2] = -0.9;
  KvDataPacket_setCalibratedData(&p, &cal);
  // A turn of 0.3 rad about z: a unit quaternion holds the cosine and sine of half the angle.
  const double a = 0.3;
  const KvQuaternion q(std::cos(a / 2), 0.0, 0.0, std::sin(a / 2));
  KvDataPacket_setOrientationQuaternion(&p, &q, KDI_CoordSysEnu);
  return p;
}

// Multiplies the 3x3 matrix by the column vector v; out must not be v, because v is read again for
// each row.
void rotateByMatrix(const KvMatrix& m, const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m(i, 0) * v[0] + m(i, 1) * v[1] + m(i, 2) * v[2];
}

}  // namespace

TEST(KvDataPacketRecord, CopyOwnsItsItemsAndGettersCopyOut) {
  KvDataPacket source = fullPacket();
  KvDataPacket copy(source);
  KvVector v(1);
  KvDataPacket_setCalibratedAcceleration(&source, &v);  // replaces the 3-vector in the source only
  EXPECT_TRUE(copy.containsCalibratedData());
  EXPECT_TRUE(copy.containsOrientation());
  EXPECT_EQ(copy.sampleTimeFine(), 123456u);
  EXPECT_EQ(copy.packetCounter(), 7);
  const KvCalibratedData cal = copy.calibratedData();
  EXPECT_EQ(cal.m_acc[2], 9.81);
  EXPECT_EQ(cal.m_mag[2], -0.9);
  // The source's one-value acceleration does not fit the three-value member: it is left alone.
  const KvCalibratedData fromSource = source.calibratedData();
  // 0.0 is the member's own default; the copy above still reports 9.81.
  EXPECT_EQ(fromSource.m_acc[2], 0.0);
  KvVector out;
  KvDataPacket_calibratedAcceleration(&source, &out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(KvDataPacketRecord, AbsentItemsLeaveOutRecordsUntouched) {
  KvDataPacket p;
  // All zeros is not a rotation, so a default identity written here would show up as m_w 1.
  KvQuaternion q(0, 0, 0, 0);
  KvVector v;
  KvMatrix m;
  EXPECT_EQ(KvDataPacket_orientationQuaternion(&p, &q, KDI_CoordSysEnu), &q);
  EXPECT_EQ(q.m_w, 0.0);
  EXPECT_EQ(KvDataPacket_freeAcceleration(&p, &v), &v);
  EXPECT_EQ(v.size(), 0u);
  KvDataPacket_orientationMatrix(&p, &m, KDI_CoordSysNed);
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_FALSE(p.containsCalibratedData());
  EXPECT_FALSE(p.containsSampleTimeFine());
  EXPECT_EQ(KvDataPacket_orientationQuaternion(&p, nullptr, KDI_CoordSysEnu), nullptr);
}

TEST(KvDataPacketRecord, OrientationAgreesAcrossCoordinateSystemsAndMatrixForm) {
  const KvDataPacket p = fullPacket();
  EXPECT_EQ(p.coordinateSystemOrientation(), KDI_CoordSysEnu);
  // A sensor x axis expressed in each world system must be the same physical direction.
  const double x[3] = {1, 0, 0};
  double enu[3], ned[3], nwu[3];
  KvMatrix m;
  KvDataPacket_orientationMatrix(&p, &m, KDI_CoordSysEnu);
  rotateByMatrix(m, x, enu);
  KvDataPacket_orientationMatrix(&p, &m, KDI_CoordSysNed);
  rotateByMatrix(m, x, ned);
  KvDataPacket_orientationMatrix(&p, &m, KDI_CoordSysNwu);
  rotateByMatrix(m, x, nwu);
  // ENU (0.2, 0.5, 0.1) is (0.5, 0.2, -0.1) in NED and (0.5, -0.2, 0.1) in NWU, which is the
  // pattern checked here.
  EXPECT_NEAR(ned[0], enu[1], 1e-12);  // north
  EXPECT_NEAR(ned[1], enu[0], 1e-12);  // east
  EXPECT_NEAR(ned[2], -enu[2], 1e-12);  // down
  EXPECT_NEAR(nwu[0], enu[1], 1e-12);
  EXPECT_NEAR(nwu[1], -enu[0], 1e-12);
  EXPECT_NEAR(nwu[2], enu[2], 1e-12);
  // Storing the NED matrix and reading ENU gives back the original quaternion.
  KvDataPacket q2;
  // m was last filled with the NWU matrix, so the same system must be named when storing it.
  KvDataPacket_setOrientationMatrix(&q2, &m, KDI_CoordSysNwu);
  EXPECT_EQ(q2.coordinateSystemOrientation(), KDI_CoordSysNwu);
  KvQuaternion a, b;
  KvDataPacket_orientationQuaternion(&p, &a, KDI_CoordSysEnu);
  KvDataPacket_orientationQuaternion(&q2, &b, KDI_CoordSysEnu);
  // A quaternion and its negative describe the same rotation, so the product may be 1 or -1.
  const double dot = a.m_w * b.m_w + a.m_x * b.m_x + a.m_y * b.m_y + a.m_z * b.m_z;
  EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12);
}

TEST(KvDataPacketRecord, RetiredPacketRefusesUse) {
  KvDataPacket p = fullPacket();
  KvDataPacket_retire(&p);
  EXPECT_TRUE(p.isRetired());
  // Counting items still works on a retired packet, while the setter reports an error and copying
  // or reading it through the C++ getters below throws.
  EXPECT_EQ(KvDataPacket_itemCount(&p), 0u);
  EXPECT_EQ(KvDataPacket_setSampleTimeFine(&p, 1), KRV_INVALIDOPERATION);
  EXPECT_THROW(KvDataPacket copy(p), std::logic_error);
  EXPECT_THROW(p.containsOrientation(), std::logic_error);
  EXPECT_THROW(p.sampleTimeFine(), std::logic_error);
  KvDataPacket target = fullPacket();
  // A refused copy still empties the target: its old items are gone afterwards.
  EXPECT_EQ(KvDataPacket_copy(&target, &p), KRV_INVALIDOPERATION);
  EXPECT_EQ(KvDataPacket_itemCount(&target), 0u);
}

TEST(KvDataPacketRecord, FailedAllocationLeavesPacketAsItWasOrThrowsOnCopy) {
  KvDataPacket p = fullPacket();
  const KvSize before = KvDataPacket_itemCount(&p);
  KvTypes_failAllocations(1);
  // Temperature is a new item here, so storing it needs memory; failure must not disturb the items
  // already held.
  EXPECT_EQ(KvDataPacket_setTemperature(&p, 20.0), KRV_OUTOFMEMORY);
  KvTypes_failAllocations(0);
  EXPECT_EQ(KvDataPacket_itemCount(&p), before);
  EXPECT_EQ(p.sampleTimeFine(), 123456u);
  // Two allocations pass and the third fails, so the copy breaks off partway.
  KvTypes_failAllocationsAfter(2, 1);
  EXPECT_THROW(KvDataPacket copy(p), std::bad_alloc);
  KvTypes_failAllocations(0);
}

TEST(KvDataPacketRecord, GenericItemsAndRemoval) {
  KvDataPacket p;
  const unsigned char snapshot[5] = {1, 2, 3, 4, 5};
  const auto id = static_cast<KvDataIdentifier>(0x7770);
  EXPECT_EQ(KvDataPacket_setItem(&p, id, sizeof(snapshot), snapshot), KRV_OK);
  KvSize size = 0;
  // The size comes back through the pointer and is checked before bytes[4] is read.
  const auto* bytes = static_cast<const unsigned char*>(KvDataPacket_item(&p, id, &size));
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(bytes[4], 5);
  EXPECT_EQ(KvDataPacket_removeItem(&p, id), KRV_OK);
  EXPECT_EQ(KvDataPacket_removeItem(&p, id), KRV_NOTFOUND);
  EXPECT_TRUE(p.empty());
}

TEST(KvDataPacketPtrArrayRecord, HoldsPointersWithoutOwning) {
  KvDataPacket a, b;
  KvDataPacketPtrArray arr(2);
  EXPECT_EQ(arr[0], nullptr);
  arr[1] = &b;
  // Inserting at 0 shifts the rest: {null, &b} becomes {&a, null, &b}, and the swap then exchanges
  // the ends.
  arr.insert(&a, 0);
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[0], &a);
  EXPECT_EQ(arr[2], &b);
  arr.swap(0, 2);
  EXPECT_EQ(arr[0], &b);
}

TEST(KvFilterProfileRecord, SettersTrimAtBlankAndLimitLength) {
  KvFilterProfile f;
  f.setKind("a b");
  EXPECT_STREQ(f.m_kind, "a");
  const std::string fifty(50, 'x');
  f.setLabel(fifty.c_str());
  EXPECT_EQ(std::string(f.m_label), std::string(40, 'x'));
  f.setLabel(nullptr);
  EXPECT_STREQ(f.m_label, "");
  // Copy construction trims again; assignment keeps every byte.
  KvFilterProfile raw(1, 2, "Standard", "General", 'F', 3, 4);
  // Written straight into the member, since setLabel would cut at the blank; 10 bytes are nine
  // characters and the terminator.
  std::memcpy(raw.m_label, "Two words", 10);
  const KvFilterProfile copied(raw);
  EXPECT_STREQ(copied.m_label, "Two");
  EXPECT_EQ(copied.filterMinor(), 4);
  KvFilterProfile assigned;
  assigned = raw;
  EXPECT_STREQ(assigned.m_label, "Two words");
  KvFilterProfileArray arr(1, &raw);
  EXPECT_STREQ(arr[0].m_label, "Two words");
  EXPECT_EQ(arr.find(raw), 0u);
}

TEST(KvPortInfoRecord, ConstructorsAndBluetoothAddress) {
  const KvPortInfo com(3, KBR_115k2);
  EXPECT_STREQ(com.m_portName, "COM3");
  EXPECT_EQ(com.m_deviceId.m_deviceId, 0u);
  EXPECT_EQ(com.linesOptions(), KPLO_All_Ignore);
  EXPECT_FALSE(com.isBluetooth());
  EXPECT_TRUE(com.bluetoothAddress().empty());
  const KvPortInfo bt(KvString("D4:22:CD:00:9A:0F"));
  EXPECT_TRUE(bt.isBluetooth());
  EXPECT_EQ(bt.bluetoothAddress().toStdString(), "D4:22:CD:00:9A:0F");
  // A name too long for the record gives an empty port instead of a shortened name.
  const std::string longName(255, 'p');
  EXPECT_TRUE(KvPortInfo(KvString(longName)).empty());
  // Too few pairs, too many pairs, a wrong separator and a digit that is not hexadecimal.
  for (const char* notAddress : {"D4:22:CD:00:9A", "D4:22:CD:00:9A:0F:11", "D4-22-CD-00-9A-0F", "G4:22:CD:00:9A:0F"})
    EXPECT_FALSE(KvPortInfo(KvString(notAddress)).isBluetooth()) << notAddress;
  KvPortInfoArray arr;
  arr.push_back(bt);
  arr.push_back(com);
  const KvPortInfoArray copy(arr);
  EXPECT_EQ(copy[0], bt);
  EXPECT_EQ(copy.find(com), 1u);
}

TEST(KvResultValueText, KnownAndUnknownCodes) {
  EXPECT_STREQ(KvResultValueToString(KRV_TIMEOUT), "Operation timed out");
  // An unlisted code gives a fixed text, so the caller still has something to print.
  EXPECT_STREQ(KvResultValueToString(static_cast<KvResultValue>(99999)), "Unknown result");
}
