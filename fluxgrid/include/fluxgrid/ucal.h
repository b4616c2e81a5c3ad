// Device calibration records: 1320-byte images in layout versions 3 to 6. Every field has an
// existence test, a getter and a setter; the base class answers with neutral defaults and each
// version's class serves the fields its layout carries (field table in ucal/ucalfields.h).
#pragma once

#include <cstdint>

#include "fluxgrid/ucal/ucalfields.h"
#include "fluxgrid/ucal/ucalkinds.h"

namespace karvex {

static const int kUcalImageSize = 1320;

#define KARVEX_UCAL_DECLARE_FIELD(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) \
  virtual bool has##Name() const;                                                   \
  virtual Kind::Get name() const;                                                   \
  virtual void set##Name(Kind::Set value);

/// The empty record: holds no image; every field is absent.
class Ucal {
 public:
  Ucal() {}
  Ucal(const Ucal&) = delete;
  Ucal& operator=(const Ucal&) = delete;
  virtual ~Ucal();
  virtual const uint8_t* image() const;
  virtual uint8_t* image();
  /// Bytes taken at the last load (1320 after construction); 0 for the empty record.
  virtual int size() const;
  virtual void load(const uint8_t* data, int length, bool scrambled);
  /// Scrambles the image into buffer when it is not null; returns the image size.
  virtual int save(uint8_t* buffer);
  KARVEX_UCAL_FIELDS(KARVEX_UCAL_DECLARE_FIELD)
};

/// A record with an image, laid out as one of the versions (index 0..3 for versions 3..6).
class UcalRecord : public Ucal {
 public:
  const uint8_t* image() const override;
  uint8_t* image() override;
  int size() const override;
  void load(const uint8_t* data, int length, bool scrambled) override;
  int save(uint8_t* buffer) override;
#define KARVEX_UCAL_OVERRIDE_FIELD(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) \
  bool has##Name() const override;                                                   \
  Kind::Get name() const override;                                                   \
  void set##Name(Kind::Set value) override;
  KARVEX_UCAL_FIELDS(KARVEX_UCAL_OVERRIDE_FIELD)
#undef KARVEX_UCAL_OVERRIDE_FIELD

  int layoutIndex() const { return m_layout; }

 protected:
  UcalRecord(int layout, uint16_t versionWord);

 private:
  int m_layout;
  int32_t m_size;
  uint8_t m_image[kUcalImageSize];
};

class Ucal3 : public UcalRecord {
 public:
  Ucal3();
};

class Ucal4 : public UcalRecord {
 public:
  Ucal4();
};

class Ucal5 : public UcalRecord {
 public:
  Ucal5();
  virtual void fillGrid1(GenericMatrix<uint16_t>& out) const;
  virtual void fillGrid2(GenericMatrix<uint32_t>& out) const;
  virtual void fillGrid3(GenericMatrix<uint8_t>& out) const;
  virtual void fillGrid4(GenericMatrix<uint8_t>& out) const;
};

class Ucal6 : public UcalRecord {
 public:
  Ucal6();
  virtual void fillGrid1(GenericMatrix<uint16_t>& out) const;
  virtual void fillGrid2(GenericMatrix<uint32_t>& out) const;
  virtual void fillGrid5(GenericMatrix<uint32_t>& out) const;
  virtual void fillGrid6(GenericMatrix<uint16_t>& out) const;
  virtual void fillGrid7(GenericMatrix<uint32_t>& out) const;
  virtual void fillGrid4(GenericMatrix<uint8_t>& out) const;
};

/// Where a field lies in each layout; for tests and tools that check the table.
struct UcalFieldInfo {
  const char* name;
  UcalKind kind;
  int elementBytes;  ///< integers: width; blocks: length; grids: element width; reals: 0
  int elements;      ///< reals per value (1, 2, 3, 4, 9), grid elements, or 1
  int offset[4];     ///< versions 3..6; -1 where the version does not carry the field
  char encoding56;   ///< 'F' or 'D' for reals of versions 5 and 6
};

static const int kUcalFieldCount = 168;
const UcalFieldInfo* ucalFieldTable();
/// Bytes of the field's value in layout index 0..3 (0 when not carried).
int ucalFieldBytes(const UcalFieldInfo& field, int layout);

}  // namespace karvex
