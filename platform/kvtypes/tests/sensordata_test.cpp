/*
 * Checks that sensor records copy deeply and start at zero, and that product codes, streamed
 * strings and sockets handle their edge cases. The copy tests change the original after copying
 * and expect the copy to keep its old value.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "kvtypes/kvtypes.h"

TEST(KvSensorRecords, CopiesOwnTheirVectors) {
  KvCalibratedData a;
  a.m_acc[0] = 1.0;
  KvCalibratedData b(a);
  a.m_acc[0] = 2.0;
  EXPECT_EQ(b.m_acc[0], 1.0);
  // The copy's data pointer must lead to its own inline storage. A pointer copied field by field
  // would still lead into a.
  EXPECT_EQ(b.m_acc.m_data, b.m_acc.m_storage);

  KvGloveData g;
  g.m_fingerData[11].m_mag[2] = 5.0;
  g.m_frameNumber = 7;
  KvGloveData h(g);
  EXPECT_TRUE(h == g);
  g.m_fingerData[11].m_mag[2] = 6.0;
  EXPECT_EQ(h.m_fingerData[11].m_mag[2], 5.0);
  EXPECT_TRUE(h != g);
  EXPECT_EQ(h.m_fingerData[11].m_mag.m_data, h.m_fingerData[11].m_mag.m_storage);

  KvSdiData s;
  s.m_velocityIncrement[1] = 3.0;
  KvSdiData t(s);
  s.m_velocityIncrement[1] = 4.0;
  EXPECT_EQ(t.m_velocityIncrement[1], 3.0);
}

TEST(KvSensorRecords, FingerDataStartsZeroNotIdentity) {
  KvFingerData f;
  // An identity quaternion would have 1 here.
  EXPECT_EQ(f.m_orientationIncrement.m_w, 0.0);
  EXPECT_EQ(f.m_velocityIncrement.m_size, 3u);
  EXPECT_EQ(f.m_velocityIncrement.m_flags, static_cast<KvDataFlags>(KVDF_FixedSize));
}

TEST(KvProductCode, CutAtFirstBlankAndKeepsFullWidthOtherwise) {
  EXPECT_EQ(makeNiceProductCode("ABC123              "), "ABC123");
  EXPECT_EQ(makeNiceProductCode("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(makeNiceProductCode(nullptr, 0), "");
  // Only the blank at index 3 ends the code; the zero byte at index 1 is kept. The expected string
  // therefore needs its explicit length of 3.
  const char field[4] = {'A', 0, 'B', ' '};
  EXPECT_EQ(makeNiceProductCode(field, 4), std::string("A\0B", 3));
}

TEST(KvStringStream, WritesTextWithStreamWidth) {
  std::ostringstream os;
  // Two characters in a width of 5 leave three fill characters in front.
  os.width(5);
  os.fill('.');
  os << KvString("ab");
  EXPECT_EQ(os.str(), "...ab");
  std::ostringstream empty;
  empty << KvString();
  EXPECT_EQ(empty.str(), "");
}

TEST(KvSocketRecord, AllocationFailureIsBadAlloc) {
  auto* s = new KvSocket();
  EXPECT_NE(s->m_state, nullptr);
  delete s;
  KvTypes_failAllocations(1);
  // No pointer is lost here: when a constructor throws, the new expression itself frees the
  // object's memory.
  EXPECT_THROW(new KvSocket(), std::bad_alloc);
  KvTypes_failAllocations(0);
}
