#include "fluxgrid/geomag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct OfficialPoint {
  double year, heightKm, lat, lon, x, y, z, h, f, incl, decl, gv;
};

// The published test values of WMM2015 (2019 revision) in the shared data folder, found from the
// build's configuration (KV_SHARED_DATA overrides it), never from the working directory.
std::string officialPointsFile() {
  const char* env = std::getenv("KV_SHARED_DATA");
  return std::string(env && *env ? env : KV_SHARED_DATA_DIR) + "/wmm/WMM2015v2_TEST_VALUES.txt";
}

std::vector<OfficialPoint> officialPoints() {
  std::vector<OfficialPoint> points;
  std::ifstream in(officialPointsFile());
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream s(line);
    OfficialPoint p{};
    if (s >> p.year >> p.heightKm >> p.lat >> p.lon >> p.x >> p.y >> p.z >> p.h >> p.f >> p.incl >> p.decl >> p.gv)
      points.push_back(p);
  }
  return points;
}

}  // namespace

TEST(Geomag, MatchesOfficialTestValues) {
  const auto points = officialPoints();
  ASSERT_EQ(points.size(), 12u) << "test values not found in " << officialPointsFile();
  const GeomagEpoch& epoch = geomagSelectEpoch(2015);
  ASSERT_EQ(epoch.firstYear, 2015);
  for (const auto& p : points) {
    SCOPED_TRACE("year " + std::to_string(p.year) + " lat " + std::to_string(p.lat));
    double decl, incl, f, gv, ned[3];
    geomagSynthesis(12, epoch, p.lat, p.lon, p.heightKm, p.year, decl, incl, f, gv, ned);
    EXPECT_NEAR(ned[0], p.x, 1.0);
    EXPECT_NEAR(ned[1], p.y, 1.0);
    EXPECT_NEAR(ned[2], p.z, 1.0);
    EXPECT_NEAR(f, p.f, 1.0);
    EXPECT_NEAR(decl, p.decl, 0.01);
    EXPECT_NEAR(incl, p.incl, 0.01);
    if (std::fabs(p.lat) >= 55.0) {
      // Published grid variations are in 0..360; ours are brought into -180..180.
      EXPECT_NEAR(std::remainder(gv - p.gv, 360.0), 0.0, 0.01);
      EXPECT_GE(gv, -180.0);
      EXPECT_LE(gv, 180.0);
    } else {
      EXPECT_EQ(gv, -999.0);  // grid variation is only defined near the poles
    }
  }
}

TEST(Geomag, EpochSelection) {
  struct Case {
    int year;
    int expectedFirstYear;
  } cases[] = {{2005, 2005}, {2009, 2005}, {2010, 2010}, {2015, 2015}, {2025, 2020},
               {2030, 2020}, {2000, 2005}, {1900, 2005}, {2022, 2020}};
  for (const auto& c : cases) EXPECT_EQ(geomagSelectEpoch(c.year).firstYear, c.expectedFirstYear) << c.year;
}

TEST(Geomag, DecimalYear) {
  struct Case {
    int year, month, day;
    double expected;
  } cases[] = {
      {2024, 3, 1, 2024 + 60.0 / 366}, {2024, 2, 29, 2024 + 59.0 / 366}, {2023, 3, 1, 2023 + 59.0 / 365},
      {2021, 1, 1, 2021.0},            {2000, 12, 31, 2000 + 365.0 / 366}, {2100, 12, 31, 2100 + 364.0 / 365},
      {1900, 3, 1, 1900 + 59.0 / 365}, {2400, 3, 1, 2400 + 60.0 / 366},   {2023, 0, 5, 2023 + 4.0 / 365},
      {2023, 13, 5, 2023 + 4.0 / 365},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(geomagDecimalYear(c.year, c.month, c.day), c.expected) << c.year << "-" << c.month;
}

TEST(Geomag, DipSignFollowsHemisphereAndAltitudeIsMetres) {
  EXPECT_GT(geomagDipAngle(2020, 6, 1, 52.0, 5.0, 0.0), 60.0);   // northern Europe
  EXPECT_LT(geomagDipAngle(2020, 6, 1, -35.0, 149.0, 0.0), -60.0);  // south-eastern Australia
  // 1000 m is evaluated as 1 km above the ellipsoid.
  const GeomagEpoch& epoch = geomagSelectEpoch(2020);
  double decl, incl, f, gv;
  geomagSynthesis(12, epoch, 52.0, 5.0, 1.0, geomagDecimalYear(2020, 6, 1), decl, incl, f, gv);
  EXPECT_DOUBLE_EQ(geomagDipAngle(2020, 6, 1, 52.0, 5.0, 1000.0), incl);
}

TEST(Geomag, TableHoldsPublishedRows) {
  const GeomagEpoch& e2020 = geomagSelectEpoch(2021);
  EXPECT_EQ(e2020.count, 90u);
  EXPECT_DOUBLE_EQ(e2020.coefficients[0].g, -29404.5);
  EXPECT_DOUBLE_EQ(e2020.coefficients[1].h, 4652.9);
  EXPECT_DOUBLE_EQ(e2020.coefficients[1].hRate, -25.1);
  EXPECT_DOUBLE_EQ(geomagSelectEpoch(2006).coefficients[0].g, -29556.8);
}
