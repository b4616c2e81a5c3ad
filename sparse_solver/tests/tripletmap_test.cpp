#include "qon_solver/tripletmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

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

bool build(TripletMap& map, int32_t m, int32_t n, const std::vector<Triplet>& triplets, size_t count) {
  return map.build(m, n, count, [&](auto&& add) {
    for (const Triplet& t : triplets) add(t.row, t.col);
  });
}

void mapOf(TripletMap& map, int32_t m, int32_t n, const std::vector<Triplet>& triplets) {
  EXPECT_TRUE(build(map, m, n, triplets, triplets.size()));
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
// long runs of one position whose rounding depends on the order of the additions.
TEST(TripletMap, PackGivesWhatCompressGives) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int32_t m = 1 + static_cast<int32_t>(rng() % 30), n = 1 + static_cast<int32_t>(rng() % 30);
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
        default: break;
      }
      triplets.push_back(t);
    }
    TripletMap map;
    mapOf(map, m, n, triplets);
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

TEST(TripletMap, RefusesWhatCompressDecidesOtherwise) {
  // A NaN triplet: compress leaves it out and keeps the others' sum; the map cannot.
  const std::vector<Triplet> withNaN = {{0, 0, 1.0}, {1, 1, 2.0}, {0, 0, std::numeric_limits<double>::quiet_NaN()}};
  TripletMap map;
  mapOf(map, 2, 2, withNaN);
  CompressedColumns out;
  EXPECT_FALSE(map.pack(sumsOf(map, withNaN), out));

  // A single nonzero triplet is kept by compress even when tiny.
  const std::vector<Triplet> single = {{0, 0, 1e-200}, {1, 0, 0.0}};
  mapOf(map, 2, 2, single);
  EXPECT_FALSE(map.pack(sumsOf(map, single), out));

  // Positions outside the matrix, or a count that does not match, give no map.
  const std::vector<Triplet> outside = {{0, 0, 1.0}, {2, 1, 1.0}};
  EXPECT_FALSE(build(map, 2, 2, outside, 2));
  EXPECT_FALSE(map.ready());
  EXPECT_FALSE(map.pack({}, out));
  EXPECT_FALSE(build(map, 2, 2, withNaN, 2));
  EXPECT_FALSE(build(map, 2, 2, withNaN, 4));
  // A generator that gives other positions the second time is caught too.
  int pass = 0;
  EXPECT_FALSE(map.build(2, 2, 2, [&](auto&& add) {
    add(0, 0);
    add(pass++ == 0 ? 1 : 0, 0);  // a third entry in column 0 on the second pass
    if (pass == 2) add(1, 0);
  }));
  EXPECT_FALSE(map.ready());
}

TEST(TripletMap, SlotsRunColumnByColumn) {
  const std::vector<Triplet> triplets = {{2, 1, 1}, {0, 0, 1}, {1, 1, 1}, {2, 1, 1}, {0, 2, 1}, {1, 0, 1}};
  TripletMap map;
  mapOf(map, 3, 3, triplets);
  EXPECT_EQ(map.slotCount(), 5u);
  EXPECT_EQ(std::vector<int32_t>(map.slots(), map.slots() + map.tripletCount()), (std::vector<int32_t>{3, 0, 2, 3, 4, 1}));
}
