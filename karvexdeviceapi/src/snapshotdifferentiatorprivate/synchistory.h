// Lock on the synchronisation code that devices hide in the low bits of their orientation words:
// an eight-frame cycle whose second half carries the codes 1, 2, 3, 2.
#pragma once

#include <cstdint>

namespace karvex {

class SyncHistory {
 public:
  enum Result { Filling = 0, Locked = 1, Failed = 2 };
  static const int Size = 16;

  /// Adds the code of a frame that lies step frames after the previous one.
  Result update(uint8_t code, uint16_t step);
  void clear();

  uint16_t phase() const { return m_phase; }
  bool full() const { return m_full; }

 private:
  bool offsetFits(uint16_t start) const;

  uint16_t m_steps[Size] = {};
  uint8_t m_codes[Size] = {};
  int m_position = 0;
  bool m_full = false;
  uint16_t m_phase = 0;
};

}  // namespace karvex
