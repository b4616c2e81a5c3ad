/*
 * Holds one calibration record whose class depends on the data it was loaded from, and passes
 * saving, size and field access on to it. A load reads byte 29, picks the class and gives the new
 * object the whole input. Before the first load a plain Ucal answers.
 */
#include "fluxgrid/ucalmanager.h"

#include "fluxgrid/scramble.h"

using namespace karvex;

UcalManager::UcalManager() : m_current(new Ucal()) {}

UcalManager::~UcalManager() { delete m_current; }

bool UcalManager::load(const uint8_t* data, int length, bool scrambled) {
  // Byte 29 is the last one needed to choose the class, hence 30; a refused input leaves the
  // current record untouched.
  if (!data || length < 30) return false;
  uint8_t head[30];
  if (scrambled)
    scrambleBytes(data, head, 30, 0);
  else
    for (int i = 0; i < 30; ++i) head[i] = data[i];
  Ucal* next;
  switch (head[29]) {
    case 3: next = new Ucal3(); break;
    case 4: next = new Ucal4(); break;
    case 5: next = new Ucal5(); break;
    case 6: next = new Ucal6(); break;
    default: return false;
  }
  // Deleted only now, after an unknown version has returned, so a failed choice keeps the old
  // record.
  delete m_current;
  m_current = next;
  m_current->load(data, length, scrambled);
  return true;
}

int UcalManager::save(uint8_t* buffer) { return m_current->save(buffer); }

bool UcalManager::isFullSize() const { return m_current->size() >= kUcalImageSize; }

#define KARVEX_UCAL_FORWARD_NONE(name, Name, Kind)
#define KARVEX_UCAL_FORWARD_GET(name, Name, Kind)                            \
  bool UcalManager::has##Name() const { return m_current->has##Name(); } \
  Kind::Get UcalManager::name() const { return m_current->name(); }
#define KARVEX_UCAL_FORWARD_SET(name, Name, Kind) \
  KARVEX_UCAL_FORWARD_GET(name, Name, Kind)       \
  void UcalManager::set##Name(Kind::Set value) { m_current->set##Name(value); }
// The mgr column picks the accessors: SET yields has, getter and setter, GET the first two, NONE
// nothing.
#define KARVEX_UCAL_FORWARD(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) KARVEX_UCAL_FORWARD_##mgr(name, Name, Kind)
KARVEX_UCAL_FIELDS(KARVEX_UCAL_FORWARD)
