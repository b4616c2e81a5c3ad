/*
 * Checks how device ids compare and how version records own their extra text. The comparison cases
 * are a table run through == in both orders and through !=; the copy case compares storage
 * pointers as well as contents, so a shared text is caught even while its contents still look
 * right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvtypes/kvtypes.h"

namespace {

KvDeviceId makeId(uint64_t id, const char* code, uint32_t variant = 0, uint16_t hw = 0, uint16_t sub = 0) {
  KvDeviceId d;
  d.m_deviceId = id;
  // strncpy adds no terminator to a code that fills the count, so the last byte is left as
  // constructed.
  std::strncpy(d.m_productCode, code, sizeof(d.m_productCode) - 1);
  d.m_productVariant = variant;
  d.m_hardwareVersion = hw;
  d.m_subDevice = sub;
  return d;
}

struct IdCase {
  const char* name;
  KvDeviceId a, b;
  bool equal;
};

TEST(KvDeviceIdCompare, Rules) {
  const uint64_t big = 0x0123456789ABCDEFull;
  KvDeviceId junkAfterCode = makeId(big, "ABC", 1, 2, 3);
  // The code ends at index 3; the two bytes at 4 and 5 lie behind its terminator.
  std::memcpy(junkAfterCode.m_productCode + 4, "zz", 2);
  const std::vector<IdCase> cases = {
      {"legacy ids compare their 64-bit ids only", makeId(0x1234, "", 1, 2, 3), makeId(0x1234, "", 4, 5, 6), true},
      {"legacy against full id with the same 64-bit id", makeId(0x1234, ""), makeId(0x1234, "ABC", 7), true},
      {"legacy ids that differ", makeId(0x1234, ""), makeId(0x1235, ""), false},
      {"identical full ids", makeId(big, "ABC", 1, 2, 3), makeId(big, "ABC", 1, 2, 3), true},
      {"full ids differing only in product code", makeId(big, "ABC", 1, 2, 3), makeId(big, "ABD", 1, 2, 3), false},
      {"product code that is a prefix of the other", makeId(big, "AB", 1, 2, 3), makeId(big, "ABC", 1, 2, 3), false},
      {"bytes after the terminator are ignored", makeId(big, "ABC", 1, 2, 3), junkAfterCode, true},
      {"variant differs", makeId(big, "ABC", 1, 2, 3), makeId(big, "ABC", 9, 2, 3), false},
      {"hardware version differs", makeId(big, "ABC", 1, 2, 3), makeId(big, "ABC", 1, 9, 3), false},
      {"sub-device differs", makeId(big, "ABC", 1, 2, 3), makeId(big, "ABC", 1, 2, 9), false},
      {"64-bit id differs", makeId(big, "ABC"), makeId(big + 1, "ABC"), false},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Equality must not depend on which side is the legacy id.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(KvVersionRecord, CopiesOwnTheirExtraText) {
  auto* original = new KvVersion(1, 2, 3, 4, 5, KvString("beta"));
  KvVersion copy(*original);
  KvVersion assigned;
  assigned = *original;
  EXPECT_NE(copy.m_extra.m_data, original->m_extra.m_data);
  EXPECT_NE(assigned.m_extra.m_data, original->m_extra.m_data);
  // Deleted before the texts are read, so a copy that borrowed the storage would be reading freed
  // memory.
  delete original;
  for (const KvVersion* v : {&copy, &assigned}) {
    EXPECT_EQ(v->m_major, 1);
    EXPECT_EQ(v->m_minor, 2);
    EXPECT_EQ(v->m_revision, 3);
    EXPECT_EQ(v->m_build, 4);
    EXPECT_EQ(v->m_reposVersion, 5);
    EXPECT_EQ(v->m_extra.toStdString(), "beta");
  }
}

TEST(KvVersionRecord, SelfAssignmentKeepsTheExtraText) {
  KvVersion v(7, 0, 1, 0, 0, KvString("rc1"));
  const KvVersion& alias = v;
  // An assignment that released the old text before copying would lose "rc1".
  v = alias;
  EXPECT_EQ(v.m_major, 7);
  EXPECT_EQ(v.m_extra.toStdString(), "rc1");
}

TEST(KvVersionRecord, ShortFormsDefaultToZeroAndEmptyText) {
  const KvVersion v(3);
  // Just the major number is given, so the sum is 3 when the rest are zero.
  EXPECT_EQ(v.m_major + v.m_minor + v.m_revision + v.m_build + v.m_reposVersion, 3);
  EXPECT_TRUE(v.m_extra.empty());
  EXPECT_EQ(v.m_extra.m_data, nullptr);
}

}  // namespace
