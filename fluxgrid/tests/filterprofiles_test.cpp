/*
 * Checks which filter profiles a device id leads to, and the order of ids that DeviceIdLess gives.
 * The lookup is driven by a table of ids and expected labels.
 */
#include <gtest/gtest.h>

#include "fluxgrid/filterprofiles.h"
#include "karvexdeviceapi/kvsimulation.h"

TEST(FilterProfiles, LookupByTypeKeyAndProductFamily) {
  struct Case {
    KvDeviceId id;
    const char* general;
    const char* fieldMapping;
    int generalType;
    bool notFound;
  };
  // The same id 0x02880001 gives type 54 with Lorn-M1-300 but "Responsive/VRU" with Lorn-K2-100,
  // so the product code can override the type key. A miss yields empty labels and type 0.
  const Case cases[] = {
      {kvsim::legacyId(0x02880123), "vru_general", "vru_general_GORV", 54, false},
      {kvsim::legacyId(0x03600005), "vru_general", "vru_general_GORV", 43, false},
      {kvsim::productId("Lorn-M1-300", 0x02880001), "vru_general", "vru_general_GORV", 54, false},
      {kvsim::productId("Lorn-K2-100", 0x02880001), "Responsive/VRU", "Responsive/VRU", 0, false},
      {kvsim::productId("Lorn-K3-700", 0x07100001), "Responsive/VRU", "Responsive/VRU", 0, false},
      {kvsim::productId("Lorn-K4-700", 0x02880001), "vru_general", "vru_general_GORV", 54, false},  // by type
      {kvsim::legacyId(0x01100001), "", "", 0, true},
  };
  for (const Case& c : cases) {
    const FilterProfilePair pair = lookupFilterProfiles(c.id);
    SCOPED_TRACE(c.id.m_productCode);
    EXPECT_EQ(pair.notFound != 0, c.notFound);
    EXPECT_STREQ(pair.general.m_label, c.general);
    EXPECT_STREQ(pair.fieldMapping.m_label, c.fieldMapping);
    EXPECT_EQ(pair.general.m_type, c.generalType);
  }
}

TEST(FilterProfiles, OrderingLegacyByIdOthersByProductCodeFirst) {
  DeviceIdLess less;
  // The larger id is on the smaller code, so comparing ids first would fail.
  const KvDeviceId a = kvsim::productId("Alpha", 9), b = kvsim::productId("Beta", 1);
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(kvsim::legacyId(1), kvsim::legacyId(2)));
  // An ordered container needs this: no element is less than itself.
  EXPECT_FALSE(less(a, a));
  EXPECT_EQ(filterProfileTable().size(), 13u);
}
