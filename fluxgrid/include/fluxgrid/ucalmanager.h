// Owner of one calibration record: picks the record class from the version byte of the data.
#pragma once

#include "fluxgrid/ucal.h"

namespace karvex {

#define KARVEX_UCAL_MANAGER_OPS_NONE(name, Name, Kind)
#define KARVEX_UCAL_MANAGER_OPS_GET(name, Name, Kind) \
  virtual bool has##Name() const;                     \
  virtual karvex::Kind::Get name() const;
#define KARVEX_UCAL_MANAGER_OPS_SET(name, Name, Kind) \
  KARVEX_UCAL_MANAGER_OPS_GET(name, Name, Kind)       \
  virtual void set##Name(karvex::Kind::Set value);
#define KARVEX_UCAL_MANAGER_DECLARE(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) \
  KARVEX_UCAL_MANAGER_OPS_##mgr(name, Name, Kind)

}  // namespace karvex

class UcalManager {
 public:
  UcalManager();
  UcalManager(const UcalManager&) = delete;
  UcalManager& operator=(const UcalManager&) = delete;
  virtual ~UcalManager();
  KARVEX_UCAL_FIELDS(KARVEX_UCAL_MANAGER_DECLARE)

  /// False for fewer than 30 bytes or a version byte other than 3..6; the record then stays.
  bool load(const uint8_t* data, int length, bool scrambled);
  int save(uint8_t* buffer);
  /// The current record holds a full image (1320 bytes) rather than four pages.
  bool isFullSize() const;
  const karvex::Ucal& record() const { return *m_current; }

 private:
  karvex::Ucal* m_current;
};
