/*
 * Tests the calibration record in its four layouts, versions 3 to 6, and the manager that loads
 * and saves it in scrambled form. The field list macro supplies both the probes and the counts,
 * and the field table gives each field's offset per layout, so most checks walk over all fields
 * and layouts instead of naming them. Layout index n stands for version n + 3 throughout, and an
 * offset below zero means that the version lacks the field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fluxgrid/real48.h"
#include "fluxgrid/scramble.h"
#include "fluxgrid/ucalmanager.h"

using namespace karvex;

namespace {

// Byte ranges that no field of a version covers; they are carried unchanged.
const std::vector<std::pair<int, int>> kCarried[4] = {
    {{526, 527}, {546, 665}, {806, 807}, {888, 971}, {976, 977}, {996, 1055}, {1116, 1175}, {1206, 1318}},
    {{480, 527}, {718, 755}, {858, 893}, {930, 1055}, {1122, 1175}, {1206, 1318}},
    {{45, 49}, {234, 241}, {258, 271}, {276, 279}, {282, 287}, {300, 307}, {522, 585}, {668, 675},
     {1076, 1091}, {1214, 1221}, {1240, 1247}, {1264, 1271}, {1292, 1313}, {1318, 1318}},
    {{2, 3}, {61, 63}, {196, 197}, {1194, 1319}},
};

std::unique_ptr<UcalRecord> makeRecord(int layout) {
  switch (layout) {
    case 0: return std::make_unique<Ucal3>();
    case 1: return std::make_unique<Ucal4>();
    case 2: return std::make_unique<Ucal5>();
    default: return std::make_unique<Ucal6>();
  }
}

// A distinctive non-zero value of each kind for the setter tests.
template <typename Kind>
struct Probe;
// The general template is declared but not defined, so a field kind without a specialisation stops
// the build. The constant is cut to the width of T, for example 0xA5A5 for 16 bits, which leaves
// no byte zero.
template <typename T>
struct Probe<UcalIntegerKind<T>> {
  static T value() { return static_cast<T>(0xA5A5A5A5A5A5A5A5ull); }
};
// The value is exact in single precision and in the 48-bit format, so storing it loses nothing.
template <>
struct Probe<UcalReal> {
  static double value() { return -2.5; }
};
template <>
struct Probe<UcalTriple> {
  static KvVector3 value() { return KvVector3(1.5, -2.0, 0.25); }
};
// A pair travels in a three-element vector; the third element is left at zero.
template <>
struct Probe<UcalPair> {
  static KvVector3 value() { return KvVector3(3.0, -4.0, 0.0); }
};
template <>
struct Probe<UcalMatrix> {
  static KvMatrix3x3 value() {
    KvMatrix3x3 m;
    for (int i = 0; i < 9; ++i) m.m_storage[i] = i + 1;
    return m;
  }
};
template <>
struct Probe<UcalQuaternion> {
  static KvQuaternion value() { return KvQuaternion(0.5, -0.5, 0.5, -0.5); }
};
template <int N>
struct Probe<UcalBlock<N>> {
  static const uint8_t* value() {
    // Static because the caller receives a pointer, which must stay valid after value() returns.
    static uint8_t bytes[N];
    for (int i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(0x11 + i);
    return bytes;
  }
};
template <typename T, uint32_t R, uint32_t C>
struct Probe<UcalGrid<T, R, C>> {
  static GenericMatrixF<T, R, C> value() {
    GenericMatrixF<T, R, C> g;
    // Both bytes of a 16-bit element are non-zero and each element differs: 0x0101, 0x0202 and so
    // on, up to 0x3030 for 48 elements.
    for (uint32_t i = 0; i < R * C; ++i) g.elements[i] = static_cast<T>(0x0101 * (i + 1));
    return g;
  }
};

struct FieldProbe {
  std::string name;
  std::function<bool(const Ucal&)> has;
  std::function<void(Ucal&)> set;
};

// Expands the field list into one probe per field. The order is that of the list, and the setter
// test pairs probe f with row f of ucalFieldTable, so the two must not be sorted differently. The
// lambdas take the base class, so one probe serves all versions.
std::vector<FieldProbe> fieldProbes() {
  std::vector<FieldProbe> probes;
#define PROBE(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr)                                      \
  probes.push_back({#name, [](const Ucal& u) { return u.has##Name(); }, [](Ucal& u) {                \
                      auto v = Probe<Kind>::value();                                                  \
                      u.set##Name(v);                                                                  \
                    }});
  KARVEX_UCAL_FIELDS(PROBE)
#undef PROBE
  return probes;
}

std::vector<uint8_t> scrambledImage(int version, uint32_t seed, int length = kUcalImageSize) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> plain(kUcalImageSize);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
  // Byte 29 is the high byte of the version word, as version() >> 8 confirms. It is set before
  // scrambling, since the loader looks at it in plain form; the other bytes stay random.
  plain[29] = static_cast<uint8_t>(version);
  std::vector<uint8_t> out(kUcalImageSize);
  scrambleBytes(plain.data(), out.data(), kUcalImageSize, 0);
  // The cut comes last, so a short image equals the beginning of the full one.
  out.resize(length);
  return out;
}

}  // namespace

// An overlap shows when a byte is claimed twice, a gap when a byte has no owner at the end. A
// field added in a carried range therefore needs that range in kCarried shortened or split.
TEST(UcalLayout, FieldsAndCarriedRangesCoverEveryByteOnce) {
  const UcalFieldInfo* table = ucalFieldTable();
  for (int layout = 0; layout < 4; ++layout) {
    std::vector<std::string> owner(kUcalImageSize);
    // Both ends are inclusive, hence the - 1 for fields below. The ASSERT leaves only this lambda,
    // which keeps a range that is too long from writing past owner.
    auto claim = [&](int from, int to, const std::string& who) {
      for (int b = from; b <= to; ++b) {
        ASSERT_LT(b, kUcalImageSize) << who;
        EXPECT_TRUE(owner[b].empty()) << "version " << layout + 3 << " byte " << b << ": " << owner[b] << " and " << who;
        owner[b] = who;
      }
    };
    for (int f = 0; f < kUcalFieldCount; ++f) {
      const int at = table[f].offset[layout];
      if (at >= 0) claim(at, at + ucalFieldBytes(table[f], layout) - 1, table[f].name);
    }
    for (auto [from, to] : kCarried[layout]) claim(from, to, "carried");
    for (int b = 0; b < kUcalImageSize; ++b) EXPECT_FALSE(owner[b].empty()) << "version " << layout + 3 << " byte " << b;
  }
}

TEST(UcalLayout, ManagerOffersTheListedOperations) {
  int has = 0, get = 0, set = 0;
#define COUNT_NONE
// The manager column of the list picks one of these macros by its name. A settable field also
// counts as readable, and presence and reading are counted together.
#define COUNT_GET ++has, ++get
#define COUNT_SET ++has, ++get, ++set
#define COUNT(order, name, Name, Kind, o3, o4, o5, o6, enc, mgr) COUNT_##mgr;
  KARVEX_UCAL_FIELDS(COUNT)
#undef COUNT
  EXPECT_EQ(has, 166);
  EXPECT_EQ(get, 166);
  // These totals are fixed on purpose: a change to the field list or its manager column has to be
  // made here too.
  EXPECT_EQ(set, 74);
}

// The bytes are random, so many fields hold values that encoding would never produce, such as
// unnormalised reals. They come back unchanged only if the record keeps the raw image instead of
// decoding and encoding each field.
TEST(UcalRecords, LoadThenSaveReturnsTheSameBytesInEveryVersion) {
  for (int version = 3; version <= 6; ++version) {
    const std::vector<uint8_t> data = scrambledImage(version, 100 + version);
    UcalManager manager;
    ASSERT_TRUE(manager.load(data.data(), static_cast<int>(data.size()), true));
    EXPECT_EQ(manager.version() >> 8, version);
    EXPECT_TRUE(manager.isFullSize());
    // Without a buffer, save returns the number of bytes needed; the second call fills them in.
    std::vector<uint8_t> saved(manager.save(nullptr));
    ASSERT_EQ(saved.size(), 1320u);
    manager.save(saved.data());
    EXPECT_EQ(saved, data) << "version " << version;
  }
}

TEST(UcalRecords, EverySetterWritesOnlyItsOwnBytes) {
  const UcalFieldInfo* table = ucalFieldTable();
  const std::vector<FieldProbe> probes = fieldProbes();
  ASSERT_EQ(probes.size(), static_cast<size_t>(kUcalFieldCount));
  for (int layout = 0; layout < 4; ++layout) {
    for (int f = 0; f < kUcalFieldCount; ++f) {
      // A new record for each field keeps the changes of one setter from hiding those of another.
      std::unique_ptr<UcalRecord> record = makeRecord(layout);
      std::vector<uint8_t> before(record->image(), record->image() + kUcalImageSize);
      const int at = table[f].offset[layout];
      EXPECT_EQ(probes[f].has(*record), at >= 0) << probes[f].name;
      // Also called when the version lacks the field; then not a single byte may change.
      probes[f].set(*record);
      const int end = at + ucalFieldBytes(table[f], layout);
      bool changed = false;
      for (int b = 0; b < kUcalImageSize; ++b) {
        if (record->image()[b] == before[b]) continue;
        changed = true;
        EXPECT_TRUE(at >= 0 && b >= at && b < end)
            << probes[f].name << " in version " << layout + 3 << " changed byte " << b;
      }
      // The setter must also have an effect, which is why the probe values differ from a fresh
      // image.
      EXPECT_EQ(changed, at >= 0) << probes[f].name << " in version " << layout + 3;
    }
  }
}

TEST(UcalRecords, MagneticOffsetLandsInEachEncoding) {
  const KvVector3 offset(1.0, -1.0, 0.5);
  Ucal3 v3;
  v3.setMagneticOffset(offset);
  const int16_t e[3] = {1, 0, 0};
  const uint32_t m[3] = {0x40000000u, 0x80000000u, 0x40000000u};
  for (int i = 0; i < 3; ++i) {
    Real48 r;
    // Version 3 keeps three 48-bit reals side by side, at bytes 66, 72 and 78. Note that -1.0 is
    // stored as -2^31 with exponent 0, not as -2^30 with exponent 1.
    std::memcpy(r.bytes, v3.image() + 66 + 6 * i, 6);
    EXPECT_EQ(r.exponent(), e[i]);
    EXPECT_EQ(static_cast<uint32_t>(r.mantissa()), m[i]);
  }
  const KvVector3 back = v3.magneticOffset();
  EXPECT_EQ(back.m_storage[0], 1.0);
  EXPECT_EQ(back.m_storage[1], -1.0);
  EXPECT_EQ(back.m_storage[2], 0.5);
  Ucal5 v5;
  Ucal6 v6;
  v5.setMagneticOffset(offset);
  v6.setMagneticOffset(offset);
  // Versions 5 and 6 hold the same offset as three floats, 12 bytes in all, at different places.
  for (auto [rec, at] : {std::pair<UcalRecord*, int>{&v5, 1092}, {&v6, 832}}) {
    float f[3];
    std::memcpy(f, rec->image() + at, 12);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -1.0f);
    EXPECT_EQ(f[2], 0.5f);
  }
  // Single precision rounds to nearest on the way in.
  v5.setReal6(0.1);
  // The nearest float to 0.1 is not 0.1 itself, so the expected value has to take the same way
  // through float.
  EXPECT_EQ(v5.real6(), static_cast<double>(0.1f));
}

TEST(UcalRecords, FreshRecordsAndTheEmptyRecordGiveTheirDefaults) {
  Ucal5 v5;
  EXPECT_EQ(v5.version(), 0x0501);
  EXPECT_TRUE(v5.hasVersion());
  EXPECT_EQ(v5.size(), 1320);
  EXPECT_EQ(v5.quaternion1().m_w, 0.0);  // zero image, not the identity
  EXPECT_EQ(v5.block2()[0], 0);
  EXPECT_TRUE(v5.hasQword1());
  EXPECT_TRUE(Ucal6().hasQword1());
  EXPECT_EQ(Ucal3().version(), 0x0300);
  EXPECT_EQ(Ucal4().version(), 0x0400);
  EXPECT_EQ(Ucal6().version(), 0x0600);

  // A base Ucal has no image, so its getters answer with defaults: the identity quaternion, null
  // pointers, an empty pair. The grid still reports its full 16 x 3 = 48 elements.
  Ucal empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.image(), nullptr);
  EXPECT_EQ(empty.save(nullptr), 0);
  EXPECT_EQ(empty.quaternion1().m_w, 1.0);
  EXPECT_EQ(empty.pair1().m_size, 0u);
  EXPECT_EQ(empty.pair1().m_data, nullptr);
  EXPECT_EQ(empty.block1(), nullptr);
  EXPECT_EQ(empty.grid6().count, 48u);

  // These versions have no filter profile label or interpolation time: setting the label is
  // ignored and reading gives null or zero. owned takes over each raw pointer from the list.
  for (UcalRecord* r : std::initializer_list<UcalRecord*>{new Ucal3, new Ucal4, new Ucal5}) {
    std::unique_ptr<UcalRecord> owned(r);
    uint8_t label[62] = {'x'};
    r->setFilterProfileLabel(label);
    EXPECT_EQ(r->filterProfileLabel(), nullptr);
    EXPECT_EQ(r->interpolationTime(), 0.0);
    EXPECT_EQ(r->save(nullptr), 1320);
  }
}

TEST(UcalRecords, PartialAndBadLoads) {
  UcalManager manager;
  std::vector<uint8_t> seven = scrambledImage(7, 1);
  EXPECT_FALSE(manager.load(seven.data(), 1320, true));
  EXPECT_FALSE(manager.hasMagneticOffset());
  // 29 bytes end just before the version byte at index 29, so the version cannot be read.
  EXPECT_FALSE(manager.load(seven.data(), 29, true));
  EXPECT_EQ(manager.save(nullptr), 0);

  const std::vector<uint8_t> four = scrambledImage(6, 2, 1056);
  ASSERT_TRUE(manager.load(four.data(), 1056, true));
  EXPECT_FALSE(manager.isFullSize());
  EXPECT_EQ(manager.record().size(), 1056);
  const uint8_t* image = manager.record().image();
  // The missing tail is filled with zeros and unscrambled along with the rest, so it shows the
  // table itself: byte 1056 holds entry 1056 % 213 = 204. Saving scrambles again, which cancels
  // this and gives zeros.
  for (int b = 1056; b < 1320; ++b) EXPECT_EQ(image[b], scrambleTable()[b % 213]) << b;
  std::vector<uint8_t> saved(1320);
  manager.save(saved.data());
  EXPECT_TRUE(std::equal(four.begin(), four.end(), saved.begin()));
  for (int b = 1056; b < 1320; ++b) EXPECT_EQ(saved[b], 0) << b;

  // A failed load keeps the record of the earlier one.
  EXPECT_FALSE(manager.load(seven.data(), 1320, true));
  EXPECT_TRUE(manager.hasMagneticOffset());

  const std::vector<uint8_t> longer = scrambledImage(3, 3, 1320);
  std::vector<uint8_t> padded(longer);
  padded.resize(1400, 0xEE);
  ASSERT_TRUE(manager.load(padded.data(), 1400, true));
  // Input beyond 1320 bytes is accepted and still counts as a full record.
  EXPECT_TRUE(manager.isFullSize());
}

TEST(UcalRecords, GridSetterReadsRowsByTheGivenColumnCount) {
  Ucal6 v6;
  // The source has four columns and the grid three, so the setter must step by the source's width.
  // Stepping by three would take element 5 * 3 + 2 = 17 for (5, 2), which is row 4, column 1, and
  // holds 401 instead of 502.
  GenericMatrix<uint16_t> wide(16, 4, nullptr, KVDF_Managed);
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t c = 0; c < 4; ++c) wide.at(r, c) = static_cast<uint16_t>(100 * r + c);
  v6.setGrid6(wide);
  const GenericMatrixF<uint16_t, 16, 3> g = v6.grid6();
  EXPECT_EQ(g.at(5, 2), 502);
  EXPECT_EQ(g.at(15, 0), 1500);
  GenericMatrixF<uint16_t, 16, 3> filled;
  v6.fillGrid6(filled);
  EXPECT_EQ(filled.at(5, 2), 502);
  // A matrix smaller than the grid is refused instead of read past its end.
  GenericMatrix<uint16_t> small(2, 3, nullptr, KVDF_Managed);
  v6.setGrid6(small);
  // The refused matrix leaves the earlier grid in place.
  EXPECT_EQ(v6.grid6().at(5, 2), 502);
}

// Scrambling is an exclusive-or with a table of 213 bytes, so a second pass with the same start
// undoes the first. The 500 bytes run through the table twice and into a third round, which covers
// the wrap within one call.
TEST(Scramble, TwiceRestoresAndStartWraps) {
  std::vector<uint8_t> data(500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> once(500), twice(500);
  scrambleBytes(data.data(), once.data(), 500, 0);
  scrambleBytes(once.data(), twice.data(), 500, 0);
  EXPECT_EQ(twice, data);
  EXPECT_NE(once, data);
  // Start 218 wraps to 218 - 213 = 5, so the first byte meets table entry 5.
  scrambleBytes(data.data(), twice.data(), 10, 213 + 5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(twice[i], data[i] ^ scrambleTable()[5 + i]);
  std::vector<uint8_t> inPlace(data);
  // Source and destination may be the same buffer, since each byte depends only on itself and its
  // position.
  scrambleBytes(inPlace.data(), inPlace.data(), 500, 0);
  EXPECT_EQ(inPlace, once);
}
