#include "../src/results/gorvresultstats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace gorvstats;

namespace {
karvex::Matrix rows(const std::vector<std::vector<double>>& r) {
  karvex::Matrix m(r.size(), r.empty() ? 0 : r[0].size());
  for (size_t i = 0; i < r.size(); ++i)
    for (size_t j = 0; j < r[i].size(); ++j) m(i, j) = r[i][j];
  return m;
}
karvex::Vector vec(const std::vector<double>& v) { return karvex::Vector(v.size(), v.data()); }
}  // namespace

TEST(ResultStatistics, SelectionFollowsTheMaskAsFarAsItReaches) {
  const karvex::Matrix m = rows({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  struct Case {
    std::vector<double> mask;
    std::vector<double> firstColumn;
  } cases[] = {{{1, 0, 1}, {1, 3}}, {{0, 1}, {2}}, {{}, {}}, {{1, 1, 1, 1}, {1, 2, 3}}, {{0.5, 1, 0}, {2}}};
  for (const Case& c : cases) {
    const karvex::Matrix s = selectRows(vec(c.mask), m);
    ASSERT_EQ(s.rows(), c.firstColumn.size());
    if (s.rows()) {
      EXPECT_EQ(s.cols(), 3u);
    }
    for (size_t i = 0; i < c.firstColumn.size(); ++i) EXPECT_EQ(s(i, 0), c.firstColumn[i]);
  }
}

TEST(ResultStatistics, NormsMeanSpreadAndLargestError) {
  const karvex::Vector n = rowNorms(rows({{3, 4, 0}, {0, 0, -2}}));
  EXPECT_EQ(n.m_data[0], 5.0);
  EXPECT_EQ(n.m_data[1], 2.0);
  EXPECT_TRUE(std::isnan(mean(karvex::Vector())));
  EXPECT_EQ(standardDeviation(karvex::Vector()), 0.0);
  EXPECT_EQ(standardDeviation(vec({4.0})), 0.0);
  EXPECT_TRUE(std::isnan(largestErrorFromOne(karvex::Vector())));
  EXPECT_NEAR(largestErrorFromOne(vec({0.98, 1.01})), 0.02, 1e-15);
  EXPECT_NEAR(mean(vec({1, 2, 3})), 2.0, 1e-15);
  EXPECT_NEAR(standardDeviation(vec({1, 2, 3})), 1.0, 1e-15);
}

TEST(ResultStatistics, BinsAndTheModelDensity) {
  const karvex::Vector bins = residualBins();
  ASSERT_EQ(bins.m_size, 81u);
  EXPECT_EQ(bins.m_data[0], -8.0);
  EXPECT_NEAR(bins.m_data[80], 8.0, 1e-12);
  const karvex::Vector model = modelBins();
  ASSERT_EQ(model.m_size, 1601u);
  const karvex::Vector density = modelDensity();
  EXPECT_NEAR(density.m_data[800], 0.3989422804014327, 1e-15);
  double area = 0;
  for (KvSize i = 0; i < density.m_size; ++i) area += density.m_data[i] * 0.01;
  EXPECT_NEAR(area, 1.0, 1e-6);
}

TEST(ResultStatistics, HistogramEdgesAndOutliers) {
  const karvex::Vector bins = residualBins();
  struct Case {
    double value;
    int bin;
  } cases[] = {{-8.1, 0},  {std::nan(""), 0}, {-7.95, 0}, {8.05, 80}, {100, 80}, {0.0, 40},
               {0.09, 40}, {0.11, 41}, {7.85, 79}};
  for (const Case& c : cases) {
    const karvex::Vector counts = residualHistogram(rows({{c.value}}), bins);
    double total = 0;
    for (KvSize j = 0; j < counts.m_size; ++j) total += counts.m_data[j];
    EXPECT_EQ(counts.m_data[c.bin], 1.0) << c.value;
    EXPECT_EQ(total, 1.0) << c.value;
  }
  // Normalised: counts over (values x width), so the histogram integrates to the counted share.
  const karvex::Vector h = normalizedHistogram(rows({{0.0, 0.0}, {1.0, 8.5}}), bins);
  EXPECT_NEAR(h.m_data[40], 2.0 / 4.0 / 0.2, 1e-12);
  EXPECT_NEAR(h.m_data[45], 1.0 / 4.0 / 0.2, 1e-12);
  EXPECT_NEAR(h.m_data[80], 1.0 / 4.0 / 0.2, 1e-12);
  EXPECT_EQ(normalizedHistogram(karvex::Matrix(), bins).m_size, 0u);
}
