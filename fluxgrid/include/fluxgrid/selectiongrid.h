// The direction grid of the sample selection: K elevation bands, each split into azimuth cells.
#pragma once

#include <cstdint>
#include <vector>

/// Cells per band g_k, k = 0 .. bandCount - 1. Three-dimensional data: the band's share of the
/// sphere's solid angle times bandCount x cellFactor (not rounded); two-dimensional data:
/// cellsPerBand2D in every band.
std::vector<double> selectionBandCells(int32_t bandCount, int32_t cellFactor, int32_t cellsPerBand2D, bool is3D);

/// T: the sum of the band cell counts, each rounded up (negative counts count as 0).
uint64_t selectionCellTotal(const std::vector<double>& bandCells);

/// The fractional part as the selection takes it: fmod(r, floor(r)) when floor(r) is not 0,
/// else r itself (r - floor(r) for every r >= 0).
double selectionFraction(double r);
