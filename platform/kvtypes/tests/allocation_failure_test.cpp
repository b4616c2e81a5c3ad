// Every wrapper operation that needs storage throws std::bad_alloc when the type library cannot
// allocate, and every C function leaves the record without storage so callers can tell.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvtypes/kvtypes.h"

namespace {

class AllocationFailure : public ::testing::Test {
 protected:
  // Clears the switch even when a check fails midway, so a pending failure can't reach the next
  // test.
  void TearDown() override { KvTypes_failAllocations(0); }
};

// Called by each case right before the operation under test: makes its first allocation fail.
bool g_failNext = false;
// Cases call this after building their own targets, so the failure hits the tested operation and
// not the setup. With g_failNext false it clears the switch.
void arm() { KvTypes_failAllocations(g_failNext ? 1 : 0); }

struct ThrowingCase {
  const char* name;
  std::function<void()> run;  // performs exactly the operation that must fail
};

TEST_F(AllocationFailure, WrapperOperationsThrowBadAlloc) {
  const KvMatrix matrix(2, 2);
  const KvVector vector(3);
  const KvString text("some text");
  KvIntArray ints(3);
  // The extra text is what a copied version must allocate for.
  const KvVersion version(1, 2, 3, 4, 5, KvString("beta"));
  // Assignment targets begin with another size, since KvVector_assign, for one, reuses storage of
  // equal size and would allocate nothing to fail. Order matters for ints: push_back changes it,
  // and its successful second run leaves an item for the append case to add.
  const std::vector<ThrowingCase> cases = {
      {"matrix sized", [] { arm(); KvMatrix m(3, 3); }},
      {"matrix copy", [&] { arm(); KvMatrix m(matrix); }},
      {"matrix assign of another shape", [&] { KvMatrix m(1, 1); arm(); m = matrix; }},
      {"matrix from data", [] { arm(); const double d[2] = {1, 2}; KvMatrix m(1, 2, 0, d); }},
      {"vector sized", [] { arm(); KvVector v(4); }},
      {"vector copy", [&] { arm(); KvVector v(vector); }},
      {"vector assign of another size", [&] { KvVector v(1); arm(); v = vector; }},
      {"string from text", [] { arm(); KvString s("abc"); }},
      {"string from std::string", [] { arm(); KvString s(std::string("abc")); }},
      {"string sized", [] { arm(); KvString s(4, "abc"); }},
      {"string copy", [&] { arm(); KvString s(text); }},
      {"string assign", [&] { KvString s("x"); arm(); s = text; }},
      {"string append string", [&] { KvString s("x"); arm(); s.append(text); }},
      {"string append text", [] { KvString s("x"); arm(); s.append("more"); }},
      {"array sized", [] { arm(); KvIntArray a(3); }},
      {"array copy", [&] { arm(); KvIntArray a(ints); }},
      {"array assign", [&] { KvIntArray a(1); arm(); a = ints; }},
      {"array push_back when full", [&] { arm(); ints.push_back(1); }},
      {"array append", [&] { KvIntArray a(1); arm(); a.append(ints); }},
      {"array reserve", [&] { KvIntArray a(1); arm(); a.reserve(100); }},
      {"array setSize", [&] { KvIntArray a(1); arm(); a.setSize(100); }},
      {"version copy", [&] { arm(); KvVersion v(version); }},
      {"version assign", [&] { KvVersion v; arm(); v = version; }},
  };
  // Each case runs twice: armed, it must throw; unarmed, it must succeed, which shows that the
  // throw came from the failed allocation.
  for (const ThrowingCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_failNext = true;
    EXPECT_THROW(c.run(), std::bad_alloc);
    g_failNext = false;
    EXPECT_NO_THROW(c.run());  // the same operation succeeds when memory is there
  }
}

// run returns the C function's result code and takes the array by reference, so that the checks
// can look at it afterwards.
struct CCase {
  const char* name;
  std::function<int(KvIntArray&)> run;
};

TEST_F(AllocationFailure, CFunctionsLeaveTheRecordWithoutStorage) {
  // Both sources are far larger than the two-item target, so adding or copying them can't fit in
  // its storage.
  const KvIntArray larger(50);
  const int items[40] = {};
  const std::vector<CCase> cases = {
      {"append past capacity", [&](KvIntArray& a) { return KvArray_append(&a, &larger); }},
      {"append items", [&](KvIntArray& a) { return KvArray_appendItems(&a, 40, items); }},
      {"insert", [&](KvIntArray& a) { return KvArray_insert(&a, 0, 1, items); }},
      {"assign", [&](KvIntArray& a) { return KvArray_assign(&a, 40, items); }},
      {"copy", [&](KvIntArray& a) { return KvArray_copy(&a, &larger); }},
      {"reserve", [](KvIntArray& a) { return KvArray_reserve(&a, 1000); }},
      {"resize", [](KvIntArray& a) { return KvArray_resize(&a, 1000); }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.name);
    KvIntArray a(2);
    a[0] = 1;
    // Set after the target is built, or its construction would take the failure.
    KvTypes_failAllocations(1);
    EXPECT_EQ(c.run(a), KRV_OUTOFMEMORY);
    KvTypes_failAllocations(0);
    EXPECT_EQ(a.m_data, nullptr);
    EXPECT_EQ(a.size(), 0u);
    // The flag tells a failed allocation from an array that is merely empty.
    EXPECT_TRUE(a.m_flags & KVDF_BadAlloc);
    EXPECT_EQ(c.run(a), KRV_OK);  // the emptied record can be used again
  }
}

TEST_F(AllocationFailure, MatrixVectorAndStringFunctionsLeaveNoStorage) {
  KvMatrix m(2, 2);
  KvTypes_failAllocations(1);
  EXPECT_EQ(KvMatrix_assign(&m, 5, 5, 5, nullptr, 0), KRV_OUTOFMEMORY);
  EXPECT_EQ(m.m_data, nullptr);

  // The failed call above used up the single failure, so this construction succeeds without
  // resetting the switch.
  KvVector v(2);
  KvTypes_failAllocations(1);
  EXPECT_EQ(KvVector_assign(&v, 5, nullptr), KRV_OUTOFMEMORY);
  EXPECT_EQ(v.m_data, nullptr);

  KvString s("abc");
  KvTypes_failAllocations(1);
  EXPECT_EQ(KvString_appendCharArray(&s, "defghijk"), KRV_OUTOFMEMORY);
  EXPECT_EQ(s.m_data, nullptr);
  // c_str() gives an empty text, not null, even without storage.
  EXPECT_STREQ(s.c_str(), "");
}

TEST_F(AllocationFailure, FailureSwitchCanSkipAllocations) {
  // Skips one allocation, then fails one: the three strings below succeed, throw and succeed in
  // turn.
  KvTypes_failAllocationsAfter(1, 1);
  KvString first("first");  // the skipped allocation
  EXPECT_THROW(KvString("second"), std::bad_alloc);
  EXPECT_NO_THROW(KvString("third"));
  EXPECT_EQ(first.toStdString(), "first");
}

}  // namespace
