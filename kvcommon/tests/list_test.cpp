/*
 * Exercises the growing array behind the integer list: its growth steps, indexing, copies,
 * caller-owned storage, release hook and behaviour when memory runs out. Items enter by append,
 * which enlarges the block when the count has reached the capacity. The out-of-memory cases arm a
 * process-wide switch that makes a coming allocation fail, so they share a fixture that disarms
 * it. The last test applies the same switch to the allocator directly.
 */
#include "kvcommon/list.h"

#include <gtest/gtest.h>

#include <vector>

#include "kvcommon/allocator.h"
#include "kvcommon/intlist.h"
#include "kvtypes/kvalloc.h"

namespace {

using karvex::IntList;
using karvex::List;

class ListFailure : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion leaves the test early, so an armed failure cannot leak into
  // the next test.
  void TearDown() override { KvTypes_failAllocations(0); }
};

TEST(List, DefaultListGrowsByHalfPlusOne) {
  IntList list;
  std::vector<size_t> capacities{list.capacity()};
  for (unsigned i = 0; i < 88; ++i) {
    list.append(i);
    if (list.capacity() != capacities.back()) capacities.push_back(list.capacity());
  }
  // A full list grows to its capacity plus half of it, rounded down, plus one: 16 + 8 + 1 = 25, 25
  // + 12 + 1 = 38, then 58 and 88. The 88 items fill the last block exactly, so no further step
  // appears.
  EXPECT_EQ(capacities, (std::vector<size_t>{16, 25, 38, 58, 88}));
  for (unsigned i = 0; i < 88; ++i) EXPECT_EQ(list.get(i), i);
}

TEST(List, CapacityRules) {
  struct Case {
    const char* name;
    size_t initial;
    unsigned appended;
    size_t reserved;
    size_t expected;
  };
  // Reserve can also shrink: with 7 items in 10 places, a request for 3 leaves 7, since items are
  // not dropped. Capacity does not go below 1, which is why an initial 0 reaches 1 + 0 + 1 = 2 on
  // the second append.
  const Case cases[] = {
      {"capacity 0 gives 1", 0, 0, 1, 1},
      {"capacity 0 grows to 2 on its second append", 0, 2, 2, 2},
      {"reserve below the count keeps the count", 10, 7, 3, 7},
      {"reserve 0 of an empty list gives 1", 10, 0, 0, 1},
      {"reserve above the capacity", 4, 2, 50, 50},
      {"reserve equal to the capacity changes nothing", 8, 3, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntList list(c.initial);
    for (unsigned i = 0; i < c.appended; ++i) list.append(i + 100);
    list.reserve(c.reserved);
    EXPECT_EQ(list.capacity(), c.expected);
    ASSERT_EQ(list.count(), c.appended);
    for (unsigned i = 0; i < c.appended; ++i) EXPECT_EQ(list.get(i), i + 100);
  }
}

TEST(List, GetPastTheEndGivesTheLastItemAndEmptyThrows) {
  IntList list;
  EXPECT_THROW(
      {
        try {
          list.get(0);
        } catch (const KvException& e) {
          EXPECT_EQ(e.code(), KRV_INVALIDPARAM);
          EXPECT_STREQ(e.what(), "List.get: list is empty");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its code
          // and text were checked.
          throw;
        }
      },
      KvException);
  for (unsigned v : {10u, 20u, 30u}) list.append(v);
  // Index 7 is past the three items and is answered with the last one; only an empty list has
  // nothing to give.
  EXPECT_EQ(list.get(7), 30u);
  EXPECT_EQ(list.get(1), 20u);
}

TEST(List, AppendOfOwnItemSurvivesGrowth) {
  // With room for one item, the second append has to grow the block.
  IntList list(1);
  list.append(42);
  list.append(list.get(0));  // the reference points into the block that append reallocates
  EXPECT_EQ(list.get(1), 42u);
}

TEST(List, CopiesAndAssignmentsOwnTheirItems) {
  IntList source(3);
  for (unsigned v : {1u, 2u, 3u, 4u}) source.append(v);
  IntList copy(source);
  EXPECT_EQ(copy.capacity(), source.capacity());
  EXPECT_NE(copy.data(), source.data());
  IntList small(1);
  small = source;
  EXPECT_GE(small.capacity(), source.count());
  // Changed after both copies were made; a copy that shared the block would now show 99.
  source.get(0) = 99;
  for (const IntList* l : {&copy, &small}) {
    ASSERT_EQ(l->count(), 4u);
    EXPECT_EQ(l->get(0), 1u);
    EXPECT_EQ(l->get(3), 4u);
  }
  const IntList& alias = small;
  small = alias;
  EXPECT_EQ(small.count(), 4u);
  EXPECT_EQ(small.get(3), 4u);
}

TEST(List, IntListFromIntArrayKeepsOrder) {
  KvIntArray array;
  for (int v : {5, -1, 7}) array.push_back(v);
  const IntList list(array);
  ASSERT_EQ(list.count(), 3u);
  EXPECT_EQ(list.capacity(), 3u);
  EXPECT_EQ(list.get(0), 5u);
  // The list holds unsigned values, so -1 wraps to the largest unsigned number.
  EXPECT_EQ(list.get(1), static_cast<unsigned>(-1));
  EXPECT_EQ(list.get(2), 7u);
  EXPECT_EQ(IntList(KvIntArray()).count(), 0u);
}

TEST(List, ListOverCallerStorageNeitherGrowsNorFrees) {
  unsigned storage[2] = {1, 2};
  {
    // Capacity 2 with a count of 1: storage[0] is already an item, so the first append lands in
    // storage[1] and the next one would need a larger block.
    List<unsigned> view(storage, 2, 1);
    view.append(5);  // fits
    EXPECT_THROW(view.append(6), std::bad_alloc);
    EXPECT_THROW(view.reserve(10), std::bad_alloc);
    EXPECT_EQ(view.count(), 2u);
  }  // destroying it must not free the stack array
  EXPECT_EQ(storage[1], 5u);
}

TEST(List, ReleaseHookRunsOnceWhenEnabled) {
  int calls = 0;
  auto count = [](void* data) { ++*static_cast<int*>(data); };
  {
    IntList list;
    list.setReleaseHook(count, &calls);
  }
  {
    IntList list;
    list.setReleaseHook(count, &calls);
    // With the hook switched off, the end of this list adds nothing, so the total of 1 comes from
    // the first list alone.
    list.enableReleaseHook(false);
  }
  EXPECT_EQ(calls, 1);
}

TEST(List, DeleteAllDeletesOwnedPointers) {
  struct Tracked {
    int* alive;
    explicit Tracked(int* a) : alive(a) { ++*alive; }
    ~Tracked() { --*alive; }
  };
  int alive = 0;
  List<Tracked*> list;
  list.append(new Tracked(&alive));
  // A null entry must pass through deleteAll without harm.
  list.append(nullptr);
  list.append(new Tracked(&alive));
  EXPECT_EQ(alive, 2);
  list.deleteAll();
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(list.count(), 0u);
}

TEST_F(ListFailure, FailedAllocationsThrowAndKeepTheList) {
  EXPECT_THROW(
      {
        KvTypes_failAllocations(1);
        IntList list;
      },
      std::bad_alloc);
  IntList list(2);
  list.append(1);
  list.append(2);
  EXPECT_THROW(
      {
        KvTypes_failAllocations(1);
        IntList copy(list);
      },
      std::bad_alloc);
  // The list is full at 2 of 2, so this append must allocate. Each armed failure is used up by one
  // attempt and has to be set again for the next.
  KvTypes_failAllocations(1);
  EXPECT_THROW(list.append(3), std::bad_alloc);
  KvTypes_failAllocations(1);
  EXPECT_THROW(list.reserve(100), std::bad_alloc);
  KvTypes_failAllocations(0);
  // The list is unchanged and still usable.
  EXPECT_EQ(list.capacity(), 2u);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.get(1), 2u);
  list.append(3);
  EXPECT_EQ(list.get(2), 3u);
}

TEST_F(ListFailure, AllocatorThrowsInsteadOfReturningNull) {
  Allocator& heap = Allocator::defaultAllocator();
  EXPECT_TRUE(heap.isAvailable());
  EXPECT_EQ(&heap, &Allocator::defaultAllocator());
  void* block = heap.allocate(0);  // a zero-byte request still gives a block
  ASSERT_NE(block, nullptr);
  // The first reallocate uses up this one failure, so the same call right after it succeeds.
  KvTypes_failAllocations(1);
  EXPECT_THROW(heap.reallocate(block, 64), std::bad_alloc);
  block = heap.reallocate(block, 64);  // the block survived the failed attempt
  KvTypes_failAllocations(1);
  EXPECT_THROW(heap.allocate(16), std::bad_alloc);
  heap.free(block);
}

}  // namespace
