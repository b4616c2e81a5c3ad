// Sync lock rules: the history only judges when full, tolerates two misses, and fails at three.
#include <gtest/gtest.h>

#include "snapshotdifferentiatorprivate/synchistory.h"

using karvex::SyncHistory;

namespace {

// The code a device sends at position r of its eight-frame cycle.
uint8_t codeAt(unsigned r) {
  static const uint8_t codes[8] = {0, 0, 0, 0, 1, 2, 3, 2};
  return codes[r % 8];
}

}  // namespace

TEST(SyncHistory, LocksOnceFullAndFollowsThePhase) {
  SyncHistory h;
  for (unsigned f = 1; f < 16; ++f) EXPECT_EQ(h.update(codeAt(f), 1), SyncHistory::Filling) << f;
  EXPECT_EQ(h.update(codeAt(16), 1), SyncHistory::Locked);
  EXPECT_EQ(h.phase(), 0);
  // Steps of two frames and a stream that starts three frames into the cycle.
  SyncHistory g;
  unsigned frame = 3;
  SyncHistory::Result last = SyncHistory::Filling;
  for (int i = 0; i < 20; ++i, frame += 2) last = g.update(codeAt(frame + 2), 2);
  EXPECT_EQ(last, SyncHistory::Locked);
}

TEST(SyncHistory, TwoMissesPassThreeFail) {
  const struct {
    std::vector<unsigned> wrong;  // frames whose code is replaced by a wrong non-zero code
    SyncHistory::Result expected;
  } cases[] = {
      {{}, SyncHistory::Locked},
      {{4}, SyncHistory::Locked},
      {{4, 5}, SyncHistory::Locked},
      {{4, 5, 6}, SyncHistory::Failed},
      {{4, 12, 13}, SyncHistory::Locked},  // a match in between earns one miss back
  };
  for (const auto& c : cases) {
    SyncHistory h;
    SyncHistory::Result r = SyncHistory::Filling;
    for (unsigned f = 1; f <= 16; ++f) {
      uint8_t code = codeAt(f);
      for (unsigned w : c.wrong)
        if (w == f) code = code == 3 ? 1 : 3;
      r = h.update(code, 1);
    }
    EXPECT_EQ(r, c.expected) << c.wrong.size();
  }
}

TEST(SyncHistory, ZeroCodeInSecondHalfFailsAtOnce) {
  SyncHistory h;
  SyncHistory::Result r = SyncHistory::Filling;
  for (unsigned f = 1; f <= 16; ++f) r = h.update(codeAt(f), 1);
  ASSERT_EQ(r, SyncHistory::Locked);
  // Every further frame carries code 0: every offset meets a zero where a code is due.
  for (int i = 0; i < 16 && r != SyncHistory::Failed; ++i) r = h.update(0, 1);
  EXPECT_EQ(r, SyncHistory::Failed);
  h.clear();
  EXPECT_FALSE(h.full());
  EXPECT_EQ(h.update(0, 1), SyncHistory::Filling);
}
