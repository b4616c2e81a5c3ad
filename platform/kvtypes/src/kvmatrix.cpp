#include "kvtypes/kvmatrix.h"

#include <cstring>
#include <limits>

#include "kvtypes/kvalloc.h"

namespace {

bool elementsOverflow(KvSize rows, KvSize stride) {
  return stride != 0 && rows > std::numeric_limits<KvSize>::max() / sizeof(KvReal) / stride;
}

void copyElements(KvReal* target, KvSize targetStride, const KvReal* source, KvSize sourceStride,
                  KvSize rows, KvSize cols) {
  for (KvSize r = 0; r < rows; ++r)
    std::memmove(target + r * targetStride, source + r * sourceStride, cols * sizeof(KvReal));
}

void setHeader(KvMatrix* m, KvReal* data, KvSize rows, KvSize cols, KvSize stride, KvDataFlags flags) {
  m->m_data = data;
  m->m_rows = rows;
  m->m_cols = cols;
  m->m_stride = stride;
  m->m_flags = flags;
}

}  // namespace

int KvMatrix_construct(KvMatrix* m, KvSize rows, KvSize cols, KvSize stride, const KvReal* data,
                       KvDataFlags flags) {
  if (!m) return KRV_NULLPTR;
  setHeader(m, nullptr, 0, 0, 0, 0);
  if (rows == 0 || cols == 0) return KRV_OK;
  const KvSize sourceStride = stride < cols ? cols : stride;
  // Fresh storage takes the requested row stride; a copy of data is stored densely, so copying a
  // window of a large matrix does not allocate the whole rows of its source.
  const KvSize rowStride = data ? cols : sourceStride;
  if (elementsOverflow(rows, rowStride)) {
    m->m_flags = KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  auto* block = static_cast<KvReal*>(KvTypes_allocate(rows * rowStride * sizeof(KvReal)));
  if (!block) {
    m->m_flags = KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  if (data)
    copyElements(block, cols, data, sourceStride, rows, cols);
  else
    std::memset(block, 0, rows * rowStride * sizeof(KvReal));
  setHeader(m, block, rows, cols, rowStride,
            (flags | KVDF_Managed) & ~static_cast<KvDataFlags>(KVDF_FixedSize | KVDF_BadAlloc));
  return KRV_OK;
}

int KvMatrix_assign(KvMatrix* m, KvSize rows, KvSize cols, KvSize stride, const KvReal* data,
                    KvDataFlags flags) {
  if (!m) return KRV_NULLPTR;
  const KvSize sourceStride = stride < cols ? cols : stride;
  const bool sameShape = m->m_rows == rows && m->m_cols == cols && m->m_data;
  if (!(m->m_flags & KVDF_Managed) && m->m_data) {
    // Views and fixed-size storage are written in place and cannot change shape.
    if (!sameShape) return KRV_UNSUPPORTED;
    if (data)
      copyElements(m->m_data, m->m_stride, data, sourceStride, rows, cols);
    else
      KvMatrix_setZero(m);
    return KRV_OK;
  }
  // Owned storage is reused unless fresh storage of another row stride is asked for.
  const bool strideKept = data || stride <= cols || stride == m->m_stride;
  if (sameShape && strideKept && (m->m_flags & KVDF_Managed)) {
    if (data)
      copyElements(m->m_data, m->m_stride, data, sourceStride, rows, cols);
    else
      KvMatrix_setZero(m);
    return KRV_OK;
  }
  // data may point into m: build the new matrix before releasing the old storage.
  KvMatrix fresh;
  if (int r = KvMatrix_construct(&fresh, rows, cols, stride, data, flags)) {
    // A failed allocation leaves the matrix without storage, which is how callers detect it.
    KvMatrix_destruct(m);
    m->m_flags = KVDF_BadAlloc;
    return r;
  }
  KvMatrix_swap(m, &fresh);
  return KRV_OK;
}

int KvMatrix_copy(KvMatrix* target, const KvMatrix* source) {
  if (!target || !source) return KRV_NULLPTR;
  if (target == source) return KRV_OK;
  return KvMatrix_assign(target, source->m_rows, source->m_cols, source->m_stride, source->m_data, 0);
}

void KvMatrix_setZero(KvMatrix* m) {
  if (!m || !m->m_data) return;
  for (KvSize r = 0; r < m->m_rows; ++r) std::memset(m->m_data + r * m->m_stride, 0, m->m_cols * sizeof(KvReal));
}

void KvMatrix_swap(KvMatrix* a, KvMatrix* b) {
  if (!a || !b || a == b) return;
  const KvMatrix saved(a->m_data, a->m_rows, a->m_cols, a->m_stride, 0);
  const KvDataFlags savedFlags = a->m_flags;
  setHeader(a, b->m_data, b->m_rows, b->m_cols, b->m_stride, b->m_flags);
  setHeader(b, saved.m_data, saved.m_rows, saved.m_cols, saved.m_stride, savedFlags);
}

int KvMatrix_empty(const KvMatrix* m) { return (!m || !m->m_data || m->m_rows == 0 || m->m_cols == 0) ? 1 : 0; }

KvReal* KvMatrix_offset(const KvMatrix* m, KvSize row, KvSize col) {
  if (!m || !m->m_data) return nullptr;
  return m->m_data + row * m->m_stride + col;
}

void KvMatrix_destruct(KvMatrix* m) {
  if (!m) return;
  if (m->m_data && (m->m_flags & KVDF_Managed)) KvTypes_free(m->m_data);
  m->m_data = nullptr;
  m->m_rows = m->m_cols = m->m_stride = 0;
  m->m_flags = 0;
}
