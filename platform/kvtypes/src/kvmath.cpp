/*
 * Provides the vector, quaternion and matrix arithmetic behind the orientation types. Rotations
 * pass between quaternion, matrix and angular velocity form, and KvQuaternion_normalized, built on
 * the dot product, prepares input where unit length matters. Results go to caller-supplied
 * objects, and the functions check their pointers before use.
 */
#include "kvtypes/kvmath.h"

#include <cmath>

int KvVector_empty(const KvVector* v) { return !v || v->m_size == 0 ? 1 : 0; }

// A vector of zero or NaN length is left unchanged.
void KvVector_normalize(KvVector* v) {
  if (!v || !v->m_data) return;
  const KvReal length = KvVector_cartesianLength(v);
  if (length == 0.0 || std::isnan(length)) return;
  for (KvSize i = 0; i < v->m_size; ++i) v->m_data[i] /= length;
}

// Returns 1 for a match, whereas KvQuaternion_compare returns 0. The negated <= makes a NaN
// difference count as a mismatch.
int KvVector_compare(const KvVector* a, const KvVector* b, KvReal tolerance) {
  if (!a || !b || a->m_size != b->m_size) return 0;
  for (KvSize i = 0; i < a->m_size; ++i)
    if (!(std::fabs(a->m_data[i] - b->m_data[i]) <= tolerance)) return 0;
  return 1;
}

// Gives the constant rate, in radians per unit of deltaT, that produces rotation q. A turn of 90
// degrees about z in 0.5 has s = 0.7071 and angle = 1.5708, so scale is 4.4429 and the z rate
// 3.1416.
int KvVector_angularVelocityFromQuaternion(KvVector* v, KvReal deltaT, const KvQuaternion* q) {
  if (!v || !q) return KRV_NULLPTR;
  if (v->m_size != 3 || !v->m_data) {
    if (int r = KvVector_assign(v, 3, nullptr)) return r;
  }
  KvQuaternion u;
  KvQuaternion_normalized(q, &u);
  if (u.m_w < 0) u = KvQuaternion(-u.m_w, -u.m_x, -u.m_y, -u.m_z);  // the shorter way round
  const KvReal s = std::sqrt(u.m_x * u.m_x + u.m_y * u.m_y + u.m_z * u.m_z);
  const KvReal angle = 2.0 * std::atan2(s, u.m_w);
  // No rotation or a zero deltaT yields a zero rate instead of a division by zero.
  const KvReal scale = (s > 0.0 && deltaT != 0.0) ? angle / (s * deltaT) : 0.0;
  v->m_data[0] = u.m_x * scale;
  v->m_data[1] = u.m_y * scale;
  v->m_data[2] = u.m_z * scale;
  return KRV_OK;
}

// Only negates the vector part, which is the inverse for unit quaternions only.
void KvQuaternion_inverse(const KvQuaternion* q, KvQuaternion* out) {
  if (!q || !out) return;
  *out = KvQuaternion(q->m_w, -q->m_x, -q->m_y, -q->m_z);
}

// Returns the length before scaling, so a result of 0 or NaN tells the caller that out holds a
// default quaternion. out may be q itself.
KvReal KvQuaternion_normalized(const KvQuaternion* q, KvQuaternion* out) {
  if (!q || !out) return 0.0;
  const KvReal length = std::sqrt(KvQuaternion_dotProduct(q, q));
  if (length == 0.0 || std::isnan(length)) {
    *out = KvQuaternion();
    return length;
  }
  *out = KvQuaternion(q->m_w / length, q->m_x / length, q->m_y / length, q->m_z / length);
  return length;
}

int KvQuaternion_empty(const KvQuaternion* q) {
  return !q || (q->m_w == 0.0 && q->m_x == 0.0 && q->m_y == 0.0 && q->m_z == 0.0) ? 1 : 0;
}

// Divides by the largest usable component: for a rotation matrix s is at least 2 in each branch. A
// half turn about z has diagonal (-1, -1, 1) and trace -1, reaches the last branch with s = 4, and
// gives z = 1, w = 0.
int KvQuaternion_fromRotationMatrix(KvQuaternion* q, const KvMatrix* m) {
  if (!q || !m || !m->m_data) return KRV_NULLPTR;
  if (m->m_rows < 3 || m->m_cols < 3) return KRV_INVALIDPARAM;
  auto at = [m](int r, int c) { return m->m_data[r * m->m_stride + c]; };
  const KvReal trace = at(0, 0) + at(1, 1) + at(2, 2);
  KvReal w, x, y, z;
  if (trace > 0) {
    const KvReal s = 2.0 * std::sqrt(1.0 + trace);
    w = 0.25 * s;
    x = (at(2, 1) - at(1, 2)) / s;
    y = (at(0, 2) - at(2, 0)) / s;
    z = (at(1, 0) - at(0, 1)) / s;
  } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    const KvReal s = 2.0 * std::sqrt(1.0 + at(0, 0) - at(1, 1) - at(2, 2));
    w = (at(2, 1) - at(1, 2)) / s;
    x = 0.25 * s;
    y = (at(0, 1) + at(1, 0)) / s;
    z = (at(0, 2) + at(2, 0)) / s;
  } else if (at(1, 1) > at(2, 2)) {
    const KvReal s = 2.0 * std::sqrt(1.0 + at(1, 1) - at(0, 0) - at(2, 2));
    w = (at(0, 2) - at(2, 0)) / s;
    x = (at(0, 1) + at(1, 0)) / s;
    y = 0.25 * s;
    z = (at(1, 2) + at(2, 1)) / s;
  } else {
    const KvReal s = 2.0 * std::sqrt(1.0 + at(2, 2) - at(0, 0) - at(1, 1));
    w = (at(1, 0) - at(0, 1)) / s;
    x = (at(0, 2) + at(2, 0)) / s;
    y = (at(1, 2) + at(2, 1)) / s;
    z = 0.25 * s;
  }
  // q and -q are the same rotation; the one with non-negative w is returned.
  if (w < 0) {
    w = -w, x = -x, y = -y, z = -z;
  }
  *q = KvQuaternion(w, x, y, z);
  return KRV_OK;
}

// The order matters: the product a * b rotates by b first, then by a.
void KvQuaternion_multiply(const KvQuaternion* a, const KvQuaternion* b, KvQuaternion* out) {
  if (!a || !b || !out) return;
  const KvQuaternion p = *a, q = *b;  // out may alias either operand
  *out = KvQuaternion(p.m_w * q.m_w - p.m_x * q.m_x - p.m_y * q.m_y - p.m_z * q.m_z,
                      p.m_w * q.m_x + p.m_x * q.m_w + p.m_y * q.m_z - p.m_z * q.m_y,
                      p.m_w * q.m_y - p.m_x * q.m_z + p.m_y * q.m_w + p.m_z * q.m_x,
                      p.m_w * q.m_z + p.m_x * q.m_y - p.m_y * q.m_x + p.m_z * q.m_w);
}

void KvQuaternion_swap(KvQuaternion* a, KvQuaternion* b) {
  if (!a || !b || a == b) return;
  const KvQuaternion t = *a;
  *a = *b;
  *b = t;
}

int KvQuaternion_compare(const KvQuaternion* a, const KvQuaternion* b, KvReal tolerance) {
  if (!a || !b) return 1;
  for (int i = 0; i < 4; ++i)
    if (!(std::fabs(a->data()[i] - b->data()[i]) <= tolerance)) return 1;
  return 0;
}

KvReal KvQuaternion_dotProduct(const KvQuaternion* a, const KvQuaternion* b) {
  if (!a || !b) return 0.0;
  return a->m_w * b->m_w + a->m_x * b->m_x + a->m_y * b->m_y + a->m_z * b->m_z;
}

// out must already have the shape of m, but its stride may differ.
int KvMatrix_multiplyScalar(const KvMatrix* m, KvReal factor, KvMatrix* out) {
  if (!m || !out) return KRV_NULLPTR;
  if (out->m_rows != m->m_rows || out->m_cols != m->m_cols) return KRV_INVALIDPARAM;
  for (KvSize r = 0; r < m->m_rows; ++r)
    for (KvSize c = 0; c < m->m_cols; ++c)
      out->m_data[r * out->m_stride + c] = factor * m->m_data[r * m->m_stride + c];
  return KRV_OK;
}

// q must have unit length, as it is not normalised here. A matrix of another shape is reallocated
// if it owns its storage, while a view is refused with KRV_UNSUPPORTED.
int KvMatrix_fromQuaternion(KvMatrix* m, const KvQuaternion* q) {
  if (!m || !q) return KRV_NULLPTR;
  if (m->m_rows != 3 || m->m_cols != 3 || !m->m_data) {
    if (int r = KvMatrix_assign(m, 3, 3, 3, nullptr, 0)) return r;
  }
  const KvReal w = q->m_w, x = q->m_x, y = q->m_y, z = q->m_z;
  const KvReal values[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  // Stepping by m_stride keeps a 3x3 window of a larger matrix correct; i = 5 lands in row 1,
  // column 2.
  for (int i = 0; i < 9; ++i) m->m_data[(i / 3) * m->m_stride + i % 3] = values[i];
  return KRV_OK;
}
