#include "qon_solver/tripletmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using qon_solver::ColumnRows;
using qon_solver::CompressedColumns;
using qon_solver::ProtoSparse;
using qon_solver::TripletMap;

namespace {

struct Triplet {
  int32_t row, col;
  double value;
};

/// The map's sums: 0.0 plus every triplet's value in triplet order (zeros included).
std::vector<double> sumsOf(const TripletMap& map, const std::vector<Triplet>& triplets) {
  std::vector<double> sums(map.slotCount(), 0.0);
  for (size_t t = 0; t < triplets.size(); ++t) sums[static_cast<size_t>(map.slots()[t])] += triplets[t].value;
  return sums;
}

/// Works the map out as the assembly does (each column's occurrences in triplet order, its
/// distinct rows through ColumnRows) and hands it to adopt.
bool adoptFor(TripletMap& map, int32_t m, int32_t n, const std::vector<Triplet>& triplets) {
  std::vector<std::vector<size_t>> byColumn(static_cast<size_t>(n));
  for (size_t t = 0; t < triplets.size(); ++t) byColumn[static_cast<size_t>(triplets[t].col)].push_back(t);
  std::unique_ptr<int32_t[]> slots(new int32_t[triplets.size()]);
  std::vector<int32_t> colPtr(static_cast<size_t>(n) + 1, 0), rowIndex;
  ColumnRows rows(m);
  for (int32_t j = 0; j < n; ++j) {
    rows.start(j);
    for (size_t t : byColumn[static_cast<size_t>(j)]) rows.see(triplets[t].row);
    rows.finish(rowIndex);
    colPtr[static_cast<size_t>(j) + 1] = static_cast<int32_t>(rowIndex.size());
    for (size_t t : byColumn[static_cast<size_t>(j)]) slots[t] = rows.slotOf(triplets[t].row);
  }
  return map.adopt(m, n, std::move(colPtr), std::move(rowIndex), std::move(slots), triplets.size());
}

void expectSameArrays(const CompressedColumns& a, const CompressedColumns& b) {
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.colPtr, b.colPtr);
  EXPECT_EQ(a.rowIndex, b.rowIndex);
  ASSERT_EQ(a.values.size(), b.values.size());
  for (size_t p = 0; p < a.values.size(); ++p)
    EXPECT_EQ(std::memcmp(&a.values[p], &b.values[p], sizeof(double)), 0) << "entry " << p << ": " << a.values[p]
                                                                            << " vs " << b.values[p];
}

}  // namespace

// Duplicates in any order, exact zeros, sums that cancel or fall below compress's threshold, and
// long runs of one position whose rounding depends on the order of the additions. Tall matrices
// give columns whose few rows lie far apart (ColumnRows sorts those instead of reading them off).
TEST(TripletMap, PackGivesWhatCompressGives) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int32_t m = 1 + static_cast<int32_t>(rng() % (seed % 4 == 0 ? 100000 : 30));
    const int32_t n = 1 + static_cast<int32_t>(rng() % 30);
    std::uniform_int_distribution<int32_t> row(0, m - 1), col(0, n - 1), kind(0, 9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Triplet> triplets;
    const int count = 2 + static_cast<int>(rng() % 400);
    for (int k = 0; k < count; ++k) {
      Triplet t{row(rng), col(rng), u(rng) * std::pow(10.0, static_cast<int>(rng() % 30) - 15)};
      switch (kind(rng)) {
        case 0: t.value = 0.0; break;
        case 1: t.value = -0.0; break;
        case 2: t.value = 1e-160 * u(rng); break;  // below the threshold on its own
        case 3:                                    // cancels exactly
          triplets.push_back(t);
          t.value = -t.value;
          break;
        case 4:  // a long run of one position
          for (int r = 0; r < 20; ++r) triplets.push_back({t.row, t.col, u(rng) * std::pow(10.0, r % 9)});
          break;
        default: break;
      }
      triplets.push_back(t);
    }
    TripletMap map;
    ASSERT_TRUE(adoptFor(map, m, n, triplets));
    EXPECT_EQ(map.tripletCount(), triplets.size());

    ProtoSparse A(m, n, ProtoSparse::Sparse);
    for (const Triplet& t : triplets) A.addElement(t.row, t.col, t.value);
    A.compress();
    CompressedColumns packed;
    if (!map.pack(sumsOf(map, triplets), packed)) {
      // Only where compress could keep a single triplet whatever its value.
      size_t nonzero = 0;
      for (const Triplet& t : triplets) nonzero += t.value != 0.0;
      EXPECT_LT(nonzero, 2u);
      continue;
    }
    expectSameArrays(packed, A.toCompressedColumns());
  }
}

TEST(TripletMap, RefusesToPackWhatCompressDecidesOtherwise) {
  // A NaN triplet: compress leaves it out and keeps the others' sum; the map cannot.
  const std::vector<Triplet> withNaN = {{0, 0, 1.0}, {1, 1, 2.0}, {0, 0, std::numeric_limits<double>::quiet_NaN()}};
  TripletMap map;
  ASSERT_TRUE(adoptFor(map, 2, 2, withNaN));
  CompressedColumns out;
  EXPECT_FALSE(map.pack(sumsOf(map, withNaN), out));

  // A single nonzero triplet is kept by compress even when tiny.
  const std::vector<Triplet> single = {{0, 0, 1e-200}, {1, 0, 0.0}};
  ASSERT_TRUE(adoptFor(map, 2, 2, single));
  EXPECT_FALSE(map.pack(sumsOf(map, single), out));
  // Sums that do not match the slots.
  EXPECT_FALSE(map.pack(std::vector<double>(map.slotCount() + 1, 1.0), out));
}

TEST(TripletMap, AdoptRefusesMapsThatDoNotFitTogether) {
  // A 3 x 2 map of four triplets over slots (0,0) (2,0) (1,1), and its corruptions.
  struct Map {
    std::vector<int32_t> colPtr{0, 2, 3}, rowIndex{0, 2, 1}, slots{0, 1, 2, 1};
    bool nullSlots = false;
  };
  struct Case {
    const char* name;
    std::function<void(Map&)> corrupt;
  };
  const Case cases[] = {
      {"rows descending in a column", [](Map& k) { std::swap(k.rowIndex[0], k.rowIndex[1]); }},
      {"a row twice in a column", [](Map& k) { k.rowIndex[1] = 0; }},
      {"a row outside the matrix", [](Map& k) { k.rowIndex[2] = 3; }},
      {"a negative row", [](Map& k) { k.rowIndex[2] = -1; }},
      {"column pointers of the wrong length", [](Map& k) { k.colPtr.push_back(3); }},
      {"first column pointer not 0", [](Map& k) { k.colPtr[0] = 1; }},
      {"last column pointer not the slot count", [](Map& k) { k.colPtr[2] = 2; }},
      {"column pointers decreasing", [](Map& k) { k.colPtr = {0, 3, 2}; }},
      {"a slot past the last", [](Map& k) { k.slots[3] = 3; }},
      {"a negative slot", [](Map& k) { k.slots[0] = -1; }},
      {"no slots for the triplets", [](Map& k) { k.nullSlots = true; }},
  };
  const auto adopt = [](TripletMap& map, const Map& k) {
    std::unique_ptr<int32_t[]> slots;
    if (!k.nullSlots) {
      slots.reset(new int32_t[k.slots.size()]);
      std::copy(k.slots.begin(), k.slots.end(), slots.get());
    }
    return map.adopt(3, 2, k.colPtr, k.rowIndex, std::move(slots), k.slots.size());
  };
  TripletMap map;
  ASSERT_TRUE(adopt(map, Map{}));
  CompressedColumns out;
  EXPECT_TRUE(map.pack({1.0, 2.0, 3.0}, out));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(adopt(map, Map{}));
    Map bad;
    c.corrupt(bad);
    EXPECT_FALSE(adopt(map, bad));
    // The map adopted before is gone too.
    EXPECT_FALSE(map.ready());
    EXPECT_EQ(map.tripletCount(), 0u);
    EXPECT_FALSE(map.pack({1.0, 2.0, 3.0}, out));
  }
}

TEST(TripletMap, SlotsRunColumnByColumn) {
  const std::vector<Triplet> triplets = {{2, 1, 1}, {0, 0, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 0, 1}};
  TripletMap map;
  ASSERT_TRUE(adoptFor(map, 3, 3, triplets));
  EXPECT_EQ(map.slotCount(), 5u);
  EXPECT_EQ(std::vector<int32_t>(map.slots(), map.slots() + map.tripletCount()), (std::vector<int32_t>{3, 0, 2, 3, 4, 1}));
}
