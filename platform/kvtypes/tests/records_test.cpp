/*
 * Checks who owns storage and how it is laid out in the matrix, string and array records, mostly
 * by reading their fields directly. The tests share no records. The one that makes allocations
 * fail sets that switch back to 0 before it ends, so later tests can allocate again.
 */
#include <gtest/gtest.h>

#include "kvtypes/kvtypes.h"

TEST(KvMatrixRecord, ZeroDimensionLeavesEverythingZero) {
  for (auto [rows, cols] : {std::pair<KvSize, KvSize>{0, 5}, {5, 0}, {0, 0}}) {
    const KvMatrix m(rows, cols);
    EXPECT_EQ(m.m_data, nullptr);
    EXPECT_EQ(m.m_rows + m.m_cols + m.m_stride + m.m_flags, 0u);
  }
}

TEST(KvMatrixRecord, SubMatrixViewWritesThroughAndIsNeverFreed) {
  KvMatrix source(4, 4);
  {
    // The view starts at row 1, column 2, so view(1, 1) is source(1 + 1, 2 + 1), the element read
    // back below. Flags of 0 mean it owns nothing, and source must outlive it.
    KvMatrix view(2, 2, source, 1, 2);
    view(1, 1) = 7.0;
    EXPECT_EQ(view.m_flags, 0u);
  }
  EXPECT_EQ(source(2, 3), 7.0);
  KvMatrix copy(source);
  EXPECT_NE(copy.m_data, source.m_data);
  EXPECT_EQ(copy(2, 3), 7.0);
}

TEST(KvMatrixRecord, FreshStorageTakesTheRequestedStrideAndCopiesAreDense) {
  KvMatrix m;
  ASSERT_EQ(KvMatrix_assign(&m, 2, 2, 5, nullptr, 0), KRV_OK);
  EXPECT_EQ(m.m_stride, 5u);
  m(1, 1) = 4.0;
  ASSERT_EQ(KvMatrix_assign(&m, 2, 2, 0, nullptr, 0), KRV_OK);  // no preference keeps the layout
  EXPECT_EQ(m.m_stride, 5u);
  // Assigning without data clears the elements even when the layout is kept, so the 4.0 is gone.
  EXPECT_EQ(m(1, 1), 0.0);
  ASSERT_EQ(KvMatrix_assign(&m, 2, 2, 3, nullptr, 0), KRV_OK);
  EXPECT_EQ(m.m_stride, 3u);
  m(1, 1) = 4.0;
  const KvMatrix copy(m);
  EXPECT_EQ(copy.m_stride, 2u);
  EXPECT_EQ(copy(1, 1), 4.0);
  KvMatrix target(2, 2);
  ASSERT_EQ(KvMatrix_copy(&target, &m), KRV_OK);
  EXPECT_EQ(target.m_stride, 2u);
  EXPECT_EQ(target(1, 1), 4.0);
}

TEST(KvStringRecord, DestructTwiceIsHarmlessAndEmptyFormsAgree) {
  KvString a(static_cast<const char*>(nullptr)), b(""), c("x");
  EXPECT_EQ(a.m_size, 0u);
  EXPECT_EQ(b.m_size, 0u);
  // The size counts the terminator, 1 + 1 = 2, whereas both empty forms have size 0.
  EXPECT_EQ(c.m_size, 2u);
  KvArray_destruct(&c);
  KvArray_destruct(&c);
  EXPECT_TRUE(c.empty());
}

TEST(KvArrayRecord, FailedAllocationLeavesDataNull) {
  KvTypes_failAllocations(1);
  KvArray a;
  EXPECT_NE(KvArray_construct(&a, &g_kvIntArrayDescriptor, 10, nullptr), KRV_OK);
  EXPECT_EQ(a.m_data, nullptr);
  KvTypes_failAllocations(0);
  // A constructor has no result code to return, so here the failure arrives as an exception.
  EXPECT_THROW(
      {
        KvTypes_failAllocations(1);
        KvIntArray b(3);
      },
      std::bad_alloc);
  KvTypes_failAllocations(0);
}
