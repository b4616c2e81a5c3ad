// The flat pointer tables against std::map as the reference: random inserts (searched and
// unsearched), erases, look-ups and walks over sizes that cross the inline capacity, the shifting
// limit and the unsorted tail's scanning limit; every walk must be in address order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "qoncore/pointertable.h"

namespace qoncore {
namespace {

struct alignas(16) Object {
  int id;
};

template <class Table>
void expectSame(const Table& table, const std::map<Object*, int>& reference, bool withValues) {
  ASSERT_EQ(table.size(), reference.size());
  ASSERT_EQ(table.empty(), reference.empty());
  auto it = reference.begin();
  for (auto entry = table.begin(); entry != table.end(); ++entry, ++it) {
    if constexpr (Table::kIsSet) {
      ASSERT_EQ(*entry, it->first);
    } else {
      ASSERT_EQ(entry->first, it->first);
      if (withValues) {
        ASSERT_EQ(entry->second, it->second);
      }
    }
  }
  ASSERT_TRUE(it == reference.end());
}

// Inserts in the orders the framework produces (ascending, descending, shuffled) and erases from
// the front, the back or at random, then looks up and walks.
template <unsigned N, bool IsSet>
void runRandom(unsigned seed, std::size_t keys) {
  using Table = typename std::conditional<IsSet, PointerSet<Object, N>, PointerMap<Object, int, N> >::type;
  std::vector<Object> objects(keys);
  std::vector<Object*> order;
  for (std::size_t i = 0; i < keys; ++i) order.push_back(&objects[i]);
  std::mt19937 rng(seed);
  Table table;
  std::map<Object*, int> reference;
  for (int round = 0; round < 6; ++round) {
    std::vector<Object*> batch = order;
    if (round % 3 == 1) std::reverse(batch.begin(), batch.end());
    if (round % 3 == 2) std::shuffle(batch.begin(), batch.end(), rng);
    for (Object* o : batch) {
      const int value = static_cast<int>(rng() % 1000);
      const bool present = reference.count(o) != 0;
      if (!present && rng() % 2 == 0) {
        if constexpr (IsSet)
          table.insertNew(o);
        else
          table.insertNew(o, value);
        reference[o] = value;
      } else {
        bool added;
        if constexpr (IsSet)
          added = table.insert(o).second;
        else
          added = table.insert(o, value).second;
        ASSERT_EQ(added, !present);
        if (!present) reference[o] = value;
      }
      if (rng() % 7 == 0) {
        ASSERT_TRUE(table.contains(o));
      }
    }
    expectSame(table, reference, true);
    // Erase about two thirds: from the front, from the back or at random.
    std::vector<Object*> victims;
    for (auto& entry : reference) victims.push_back(entry.first);
    if (round % 3 == 1) std::reverse(victims.begin(), victims.end());
    if (round % 3 == 2) std::shuffle(victims.begin(), victims.end(), rng);
    victims.resize(victims.size() * 2 / 3);
    for (Object* o : victims) {
      ASSERT_TRUE(table.erase(o));
      ASSERT_FALSE(table.erase(o));
      reference.erase(o);
      if (rng() % 5 == 0) {
        ASSERT_FALSE(table.contains(o));
        ASSERT_EQ(table.count(o), 0u);
      }
    }
    for (Object* o : order) {
      ASSERT_EQ(table.contains(o), reference.count(o) != 0);
      if constexpr (!IsSet) {
        const int* value = table.find(o);
        ASSERT_EQ(value != nullptr, reference.count(o) != 0);
        if (value) {
          ASSERT_EQ(*value, reference[o]);
        }
      }
    }
    expectSame(table, reference, true);
  }
}

TEST(PointerTable, MatchesAnOrderedMapUnderRandomUse) {
  const std::size_t sizes[] = {1, 3, 9, 20, 70, 300};
  for (std::size_t keys : sizes)
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << keys << " keys, seed " << seed);
      runRandom<0, true>(seed, keys);
      runRandom<3, true>(seed, keys);
      runRandom<2, false>(seed, keys);
    }
}

TEST(PointerTable, CopiesMovesAndSwapsKeepTheEntries) {
  std::vector<Object> objects(200);
  for (std::size_t count : {std::size_t(2), std::size_t(200)}) {
    SCOPED_TRACE(count);
    PointerMap<Object, int, 3> a;
    std::map<Object*, int> reference;
    // Descending, so that the entries sit in the unsorted tail until a walk orders them.
    for (std::size_t i = count; i-- > 0;) {
      a.insertNew(&objects[i], static_cast<int>(i));
      reference[&objects[i]] = static_cast<int>(i);
    }
    PointerMap<Object, int, 3> copy(a);
    expectSame(copy, reference, true);
    PointerMap<Object, int, 3> moved(std::move(copy));
    expectSame(moved, reference, true);
    EXPECT_TRUE(copy.empty());  // a moved-from table is empty
    PointerMap<Object, int, 3> other;
    other.insert(&objects[0], -1);
    other.swap(moved);
    expectSame(other, reference, true);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved.find(&objects[0]), -1);
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_FALSE(other.contains(&objects[0]));
  }
}

// The problem's sets are filled in walk order and put in address order at the end: mostly
// ascending input with items out of place at the front, inside or at the end, and shuffled input.
TEST(SortedPointers, FinishGivesAddressOrder) {
  // Two separate blocks, so that the addresses span more than a few bytes of offset.
  std::vector<Object> near(500);
  std::unique_ptr<Object[]> far(new Object[300]);
  std::vector<Object*> ordered;
  for (Object& o : near) ordered.push_back(&o);
  for (int k = 0; k < 300; ++k) ordered.push_back(&far[k]);
  std::sort(ordered.begin(), ordered.end(), std::less<Object*>());
  std::mt19937 rng(7);
  for (std::size_t count : {std::size_t(40), ordered.size()})
    for (int pattern = 0; pattern < 6; ++pattern) {
      SCOPED_TRACE(testing::Message() << count << " items, pattern " << pattern);
      std::vector<Object*> items(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(count));
      if (pattern == 1) std::swap(items.front(), items.back());
      if (pattern == 2)
        for (int k = 0; k < 20; ++k) std::swap(items[rng() % items.size()], items[rng() % items.size()]);
      if (pattern == 3) std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count / 3), items.end());
      if (pattern == 4) std::reverse(items.begin(), items.end());
      if (pattern == 5) std::shuffle(items.begin(), items.end(), rng);
      SortedPointers<Object> set;
      for (int rebuild = 0; rebuild < 2; ++rebuild) {
        set.clear();
        for (Object* o : items) set.append(o);
        set.finish();
        ASSERT_EQ(set.size(), count);
        std::size_t k = 0;
        for (Object* o : set) ASSERT_EQ(o, ordered[k++]);
        EXPECT_TRUE(set.contains(ordered[count / 2]));
        EXPECT_EQ(set.count(ordered[count - 1]), 1u);
        EXPECT_EQ(set.count(count < ordered.size() ? ordered[count] : nullptr), 0u);
      }
    }
}

}  // namespace
}  // namespace qoncore
