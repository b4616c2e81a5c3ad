// Arithmetic on vectors, quaternions and matrices. Quaternions are w, x, y, z (scalar first);
// rotation matrices are row-major 3 x 3 and rotate vectors from the sensor to the global frame.
#pragma once

#include "kvtypes/kvdefs.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvvector.h"

/// Scales v to unit length; a zero vector stays zero.
KVTYPES_API void KvVector_normalize(KvVector* v);
/// Non-zero when v holds no values.
KVTYPES_API int KvVector_empty(const KvVector* v);
/// Non-zero when both have the same size and every pair of values differs by at most tolerance.
KVTYPES_API int KvVector_compare(const KvVector* a, const KvVector* b, KvReal tolerance);
/// v becomes the 3-value angular velocity (rad/s) of the rotation q spread over deltaT seconds.
KVTYPES_API int KvVector_angularVelocityFromQuaternion(KvVector* v, KvReal deltaT, const KvQuaternion* q);

/// out = conjugate of q (the inverse of a unit quaternion); out may be q.
KVTYPES_API void KvQuaternion_inverse(const KvQuaternion* q, KvQuaternion* out);
/// out = q scaled to unit length (a zero quaternion gives the identity); returns q's length.
KVTYPES_API KvReal KvQuaternion_normalized(const KvQuaternion* q, KvQuaternion* out);
/// Non-zero when all four components are 0.
KVTYPES_API int KvQuaternion_empty(const KvQuaternion* q);
/// q from the upper-left 3 x 3 of m (fewer rows or columns leave q unchanged, result non-zero).
KVTYPES_API int KvQuaternion_fromRotationMatrix(KvQuaternion* q, const KvMatrix* m);
/// out = a * b (Hamilton product); out may be a or b.
KVTYPES_API void KvQuaternion_multiply(const KvQuaternion* a, const KvQuaternion* b, KvQuaternion* out);
KVTYPES_API void KvQuaternion_swap(KvQuaternion* a, KvQuaternion* b);
/// 0 when every component differs by at most tolerance, non-zero otherwise.
KVTYPES_API int KvQuaternion_compare(const KvQuaternion* a, const KvQuaternion* b, KvReal tolerance);
KVTYPES_API KvReal KvQuaternion_dotProduct(const KvQuaternion* a, const KvQuaternion* b);

/// out (already rows x cols) = factor * m.
KVTYPES_API int KvMatrix_multiplyScalar(const KvMatrix* m, KvReal factor, KvMatrix* out);
/// m becomes the 3 x 3 rotation matrix of q.
KVTYPES_API int KvMatrix_fromQuaternion(KvMatrix* m, const KvQuaternion* q);
