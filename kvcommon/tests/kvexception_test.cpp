/*
 * Checks that an exception keeps its code and text, owns its own copy of the message, and gives
 * way to bad_alloc when that copy cannot be stored.
 */
#include "kvcommon/kvexception.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kvtypes/kvalloc.h"

TEST(KvException, CarriesCodeAndMessage) {
  const KvException e(KRV_TIMEOUT, KvString("waited too long"));
  EXPECT_EQ(e.code(), KRV_TIMEOUT);
  EXPECT_STREQ(e.what(), "waited too long");
  EXPECT_EQ(KvException("plain").code(), KRV_ERROR);
}

TEST(KvException, EmptyMessageGivesEmptyNonNullText) {
  const KvException e{KvString()};
  ASSERT_NE(e.what(), nullptr);
  EXPECT_STREQ(e.what(), "");
}

TEST(KvException, CopiesAreIndependent) {
  auto* original = new KvException(KRV_NODATA, KvString("no samples"));
  const KvException copy(*original);
  EXPECT_NE(copy.message().m_data, original->message().m_data);
  delete original;
  EXPECT_EQ(copy.code(), KRV_NODATA);
  EXPECT_STREQ(copy.what(), "no samples");
}

TEST(KvException, FailedMessageCopyThrowsBadAlloc) {
  const KvString message("text that needs storage");
  // Armed only once the message exists, so the allocation that fails is the one for the
  // exception's copy. The later call with 0 disarms it.
  KvTypes_failAllocations(1);
  EXPECT_THROW(KvException(KRV_ERROR, message), std::bad_alloc);
  KvTypes_failAllocations(0);
}
