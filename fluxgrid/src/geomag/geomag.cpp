/*
 * Computes the Earth's magnetic field for a place and date from a table of spherical-harmonic
 * coefficients. geomagField picks the epoch for the year, converts the date to a decimal year and
 * the altitude to kilometres, and geomagSynthesis sums the series and derives angles in degrees
 * and the total strength. geomagDipAngle follows the same path and keeps the inclination.
 */
#include <cmath>
#include <cstdlib>

#include "geomag/geomag_table.h"

namespace {

constexpr int kMaxDegree = 12;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 1.0 / kRadToDeg;
// The model's ellipsoid and reference radius in km: single-precision values widened to double,
// as the published evaluation uses them.
constexpr double kSemiMajor = 6378.13720703125;
constexpr double kSemiMinor = 6356.75244140625;
constexpr double kReferenceRadius = 6371.2001953125;

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

const GeomagEpoch& geomagSelectEpoch(int year) {
  const GeomagEpoch* containing = nullptr;
  const GeomagEpoch* nearest = nullptr;
  long nearestDistance = 0;
  for (const GeomagEpoch* e = g_geomagEpochs; e->count != 0; ++e) {
    if (year >= e->firstYear && year <= e->lastYear) {
      // Where epochs share a year, the later start wins: with 2010 to 2015 and 2015 to 2020, the
      // year 2015 takes the second.
      if (!containing || e->firstYear > containing->firstYear) containing = e;
      continue;
    }
    const long distance = year < e->firstYear ? long(e->firstYear) - year : long(year) - e->lastYear;
    if (!nearest || distance < nearestDistance) {
      nearest = e;
      nearestDistance = distance;
    }
  }
  // A year outside every epoch takes the nearest one, the earlier table entry on a tie. The table
  // needs at least one entry before its zero-count end, or nearest would be null.
  return containing ? *containing : *nearest;
}

double geomagDecimalYear(int year, int month, int day) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = isLeapYear(year);
  // A month outside 1 to 12 is treated as January.
  if (month < 2 || month > 12) month = 1;
  int dayOfYear = day - 1;
  // For 1 March 2020 this adds 31 and then 28 + 1, giving 60 days, and the result is 2020 +
  // 60/366, about 2020.164.
  for (int m = 1; m < month; ++m) dayOfYear += kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return year + double(dayOfYear) / (leap ? 366.0 : 365.0);
}

void geomagSynthesis(int maxDegree, const GeomagEpoch& epoch, double latitudeDeg, double longitudeDeg,
                     double altitudeKm, double decimalYear, double& declination, double& inclination,
                     double& totalIntensity, double& gridVariation, double* northEastDown) {
  // The arrays below have room for degree 12 at most.
  if (maxDegree > kMaxDegree) maxDegree = kMaxDegree;
  if (maxDegree < 1) maxDegree = 1;

  // Time-adjusted coefficients, indexed [n][m]; all state of one evaluation lives here.
  double g[kMaxDegree + 1][kMaxDegree + 1] = {};
  double h[kMaxDegree + 1][kMaxDegree + 1] = {};
  // Coefficients change linearly from the epoch's first year; a date outside the epoch
  // extrapolates, with a negative dt before it.
  const double dt = decimalYear - epoch.firstYear;
  for (uint64_t i = 0; i < epoch.count; ++i) {
    const GeomagCoefficient& c = epoch.coefficients[i];
    if (c.n > kMaxDegree || c.m > c.n) continue;
    g[c.n][c.m] = c.g + dt * c.gRate;
    h[c.n][c.m] = c.h + dt * c.hRate;
  }

  // Geodetic to geocentric spherical coordinates.
  const double lat = latitudeDeg * kDegToRad;
  const double lon = longitudeDeg * kDegToRad;
  const double a2 = kSemiMajor * kSemiMajor, b2 = kSemiMinor * kSemiMinor;
  const double sinLat = std::sin(lat), cosLat = std::cos(lat);
  // At the equator this equals the semi-major axis. At the pole, the scaling by b2 / a2 below
  // brings pz at altitude 0 to the semi-minor axis.
  const double primeVertical = a2 / std::sqrt(a2 * cosLat * cosLat + b2 * sinLat * sinLat);
  const double px = (primeVertical + altitudeKm) * cosLat;
  const double pz = (primeVertical * b2 / a2 + altitudeKm) * sinLat;
  const double r = std::sqrt(px * px + pz * pz);
  const double geocentricLat = std::atan2(pz, px);

  // Schmidt semi-normalised associated Legendre functions of cos(colatitude) and their
  // derivatives with respect to colatitude.
  const double cosTheta = std::sin(geocentricLat);
  double sinTheta = std::cos(geocentricLat);
  if (sinTheta < 1e-12) sinTheta = 1e-12;  // the east component's 1/sin has a removable pole
  double p[kMaxDegree + 1][kMaxDegree + 1] = {};
  double dp[kMaxDegree + 1][kMaxDegree + 1] = {};
  p[0][0] = 1.0;
  for (int n = 1; n <= maxDegree; ++n) {
    for (int m = 0; m <= n; ++m) {
      if (m == n) {
        // Degree 1 is the exception in this normalisation; degree 2 already uses sqrt(3/4).
        const double k = n == 1 ? 1.0 : std::sqrt((2.0 * n - 1.0) / (2.0 * n));
        p[n][n] = k * sinTheta * p[n - 1][n - 1];
        dp[n][n] = k * (cosTheta * p[n - 1][n - 1] + sinTheta * dp[n - 1][n - 1]);
      } else {
        const double k1 = 2.0 * n - 1.0;
        // For m = n - 1 the root is 0, as with n = 3 and m = 2 (4 - 4), so the undefined value two
        // degrees back drops out.
        const double k2 = n >= 2 ? std::sqrt(double((n - 1) * (n - 1) - m * m)) : 0.0;
        const double pPrev2 = n >= 2 ? p[n - 2][m] : 0.0;
        const double dpPrev2 = n >= 2 ? dp[n - 2][m] : 0.0;
        const double norm = std::sqrt(double(n * n - m * m));
        p[n][m] = (k1 * cosTheta * p[n - 1][m] - k2 * pPrev2) / norm;
        // This is the line above differentiated by the product rule, so a change to one must be
        // matched in the other.
        dp[n][m] = (k1 * (cosTheta * dp[n - 1][m] - sinTheta * p[n - 1][m]) - k2 * dpPrev2) / norm;
      }
    }
  }

  double bRadial = 0.0, bTheta = 0.0, bPhi = 0.0;
  const double ratio = kReferenceRadius / r;
  double ratioPower = ratio * ratio;  // (a/r)^(n+2), starting at n = 0
  for (int n = 1; n <= maxDegree; ++n) {
    // Multiplied before use, so degree 1 gets the cube of ratio.
    ratioPower *= ratio;
    for (int m = 0; m <= n; ++m) {
      const double cosM = std::cos(m * lon), sinM = std::sin(m * lon);
      const double term = g[n][m] * cosM + h[n][m] * sinM;
      bRadial += (n + 1) * ratioPower * term * p[n][m];
      bTheta -= ratioPower * term * dp[n][m];
      bPhi -= ratioPower * m * (-g[n][m] * sinM + h[n][m] * cosM) * p[n][m];
    }
  }
  bPhi /= sinTheta;

  // Geocentric north, east, down, rotated into the geodetic frame.
  const double xPrime = -bTheta, yPrime = bPhi, zPrime = -bRadial;
  // The small angle between the two kinds of latitude, which vanishes at the equator and the
  // poles.
  const double psi = geocentricLat - lat;
  const double x = xPrime * std::cos(psi) - zPrime * std::sin(psi);
  const double y = yPrime;
  const double z = xPrime * std::sin(psi) + zPrime * std::cos(psi);

  const double horizontal = std::sqrt(x * x + y * y);
  declination = std::atan2(y, x) * kRadToDeg;
  // z points down, so a field dipping into the ground gives a positive inclination.
  inclination = std::atan2(z, horizontal) * kRadToDeg;
  totalIntensity = std::sqrt(x * x + y * y + z * z);
  // This value remains between -55 and 55 degrees, where no grid variation is given.
  gridVariation = -999.0;
  if (latitudeDeg >= 55.0 || latitudeDeg <= -55.0) {
    gridVariation = latitudeDeg >= 55.0 ? declination - longitudeDeg : declination + longitudeDeg;
    // At latitude 60 and longitude 170, a declination of -20 gives -190, which becomes 170.
    gridVariation = std::remainder(gridVariation, 360.0);  // into -180..180
  }
  if (northEastDown) {
    northEastDown[0] = x;
    northEastDown[1] = y;
    northEastDown[2] = z;
  }
}

void geomagField(int year, int month, int day, const KvVector& position, GeomagResult& result) {
  const GeomagEpoch& epoch = geomagSelectEpoch(year);
  // position must hold three elements: latitude and longitude in degrees, then altitude in metres.
  const double altitudeKm = position.m_data[2] * 0.001;
  geomagSynthesis(kMaxDegree, epoch, position.m_data[0], position.m_data[1], altitudeKm,
                  geomagDecimalYear(year, month, day), result.declination, result.inclination,
                  result.totalIntensity, result.gridVariation, result.northEastDown);
}

double geomagDipAngle(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                      double altitudeM) {
  double values[3] = {latitudeDeg, longitudeDeg, altitudeM};
  const KvVector position(values, 3, 0);
  GeomagResult result{};
  geomagField(year, month, day, position, result);
  return result.inclination;
}
