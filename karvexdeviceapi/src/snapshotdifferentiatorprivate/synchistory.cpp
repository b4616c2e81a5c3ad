#include "snapshotdifferentiatorprivate/synchistory.h"

namespace karvex {

namespace {

// Codes allowed at each position of the second half of the cycle.
bool codeMatches(uint8_t code, unsigned r) {
  switch (code) {
    case 1: return r == 4;
    case 2: return r == 5 || r == 7;
    case 3: return r == 6;
    default: return false;
  }
}

}  // namespace

void SyncHistory::clear() {
  m_position = 0;
  m_full = false;
  m_phase = 0;
}

SyncHistory::Result SyncHistory::update(uint8_t code, uint16_t step) {
  // The phase is kept relative to the frame before the oldest entry, so an overwritten entry's
  // step moves into it.
  if (m_full) m_phase = static_cast<uint16_t>(m_phase + m_steps[m_position]);
  m_steps[m_position] = step;
  m_codes[m_position] = code & 3;
  if (++m_position == Size) {
    m_full = true;
    m_position = 0;
  }
  if (!m_full) return Filling;
  for (uint16_t o = 0; o < 8; ++o) {
    const uint16_t start = static_cast<uint16_t>(m_phase + o);
    if (offsetFits(start)) {
      m_phase = start;
      return Locked;
    }
  }
  return Failed;
}

bool SyncHistory::offsetFits(uint16_t start) const {
  uint16_t p = start;
  int misses = 0;
  for (int i = 0; i < Size; ++i) {
    const int e = (m_position + i) % Size;
    p = static_cast<uint16_t>(p + m_steps[e]);
    const unsigned r = p % 8u;
    if (r < 4) continue;
    if (m_codes[e] == 0) return false;
    if (codeMatches(m_codes[e], r)) {
      if (misses > 0) --misses;
    } else if (++misses == 3) {
      return false;
    }
  }
  return true;
}

}  // namespace karvex
