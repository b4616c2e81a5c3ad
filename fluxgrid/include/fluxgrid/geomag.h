// Geomagnetic reference field: the World Magnetic Model's spherical-harmonic synthesis over the
// coefficient sets of the epochs 2005, 2010, 2015 (2019 revision) and 2020.
#pragma once

#include <cstdint>

#include "kvtypes/kvvector.h"

/// One Gauss coefficient pair of degree n and order m with its secular variation (nT, nT/year).
struct GeomagCoefficient {
  uint8_t n;
  uint8_t m;
  double g;
  double h;
  double gRate;
  double hRate;
};

/// One coefficient set; the span's first year is also the epoch of the coefficients.
struct GeomagEpoch {
  uint64_t count;
  int32_t firstYear;
  int32_t lastYear;
  const GeomagCoefficient* coefficients;
};

struct GeomagResult {
  double declination;     ///< degrees, east positive
  double inclination;     ///< degrees, downward positive
  double totalIntensity;  ///< nT
  double gridVariation;   ///< degrees; -999 below 55 degrees of latitude
  double northEastDown[3];  ///< field components X, Y, Z in nT (not used by the model)
};

/// The constant table, terminated by a record whose count is 0.
extern const GeomagEpoch g_geomagEpochs[];

/// The epoch record the model uses for a year (containing span with the latest start, else the
/// nearest span; ties keep the earlier record).
const GeomagEpoch& geomagSelectEpoch(int year);

/// Decimal year of a date: year + (day of year - 1) / days of the year.
double geomagDecimalYear(int year, int month, int day);

/// position: geodetic latitude (deg), longitude (deg east), altitude above the ellipsoid (m).
void geomagField(int year, int month, int day, const KvVector& position, GeomagResult& result);

/// Inclination in degrees, positive where the field points downward.
double geomagDipAngle(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                      double altitudeM);

/// The model's evaluation at a geodetic position (deg, deg, km) and decimal year.
void geomagSynthesis(int maxDegree, const GeomagEpoch& epoch, double latitudeDeg, double longitudeDeg,
                     double altitudeKm, double decimalYear, double& declination, double& inclination,
                     double& totalIntensity, double& gridVariation, double* northEastDown = nullptr);
