// Vector helpers of the field-mapping model's sample selection.
#pragma once

#include "kvtypes/kvvector.h"

/// out[i] = values[indices[i]]; indices are whole numbers held as doubles, and an index that is
/// not below the size of values (or not a valid index at all) is dropped, shortening out.
void gatherByIndex(KvVector& out, const KvVector& values, const KvVector& indices);
/// The values in ascending order.
void sortedCopy(KvVector& out, const KvVector& values);
/// The distinct values in ascending order, and for every element the position of its value
/// among them.
void uniqueWithIndex(KvVector& unique, KvVector& index, const KvVector& values);
/// The ascending positions whose value equals v.
void indicesEqual(KvVector& out, const KvVector& values, double v);
