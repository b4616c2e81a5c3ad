/*
 * Pins down how a label cuts its text and how a list of labels stores and copies them. Text goes
 * in through set or the constructor, stops at white space or after 255 characters, and is read
 * back as a C string. The list cases then show that labels are held by value.
 */
#include "kvcommon/label.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvtypes/kvalloc.h"

namespace {

using karvex::Label;
using karvex::LabelList;

TEST(Label, KeepsOneWordOfAtMost255Characters) {
  const std::string longWord(300, 'w');
  const std::string exact(255, 'q');
  struct Case {
    const char* name;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"300 characters without white space", longWord.c_str(), std::string(255, 'w')},
      {"blank after the second character", "ab cd", "ab"},
      {"tab ends the word", "left\tright", "left"},
      {"newline ends the word", "x\ny", "x"},
      {"leading blank gives an empty label", " word", ""},
      {"empty text", "", ""},
      {"null text", nullptr, ""},
      {"exactly 255 characters", exact.c_str(), exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Label label;
    // The older, longer text must vanish completely, also when the new text is empty or null.
    label.set("previous contents");
    label.set(c.text);
    EXPECT_EQ(std::string(label.c_str()), c.expected);
  }
}

TEST(LabelList, DefaultHolds4096BytesAndGrowsLikeEveryList) {
  LabelList list;
  // A label takes 256 bytes, 255 characters and a terminator, so 16 fit; the 17th append grows the
  // list to 16 + 8 + 1 = 25.
  EXPECT_EQ(list.capacity() * sizeof(Label), 4096u);
  for (int i = 0; i < 17; ++i) list.append(Label(("label" + std::to_string(i)).c_str()));
  EXPECT_EQ(list.capacity(), 25u);
  EXPECT_STREQ(list.get(16).c_str(), "label16");
}

TEST(LabelList, AssignmentCopiesEveryLabel) {
  LabelList source;
  source.append(Label("alpha"));
  source.append(Label("beta"));
  LabelList target(1);
  target.append(Label("old"));
  target = source;
  source.get(0).set("changed");
  ASSERT_EQ(target.count(), 2u);
  EXPECT_STREQ(target.get(0).c_str(), "alpha");
  EXPECT_STREQ(target.get(1).c_str(), "beta");
  const LabelList& alias = target;
  target = alias;
  EXPECT_EQ(target.count(), 2u);
  EXPECT_STREQ(target.get(1).c_str(), "beta");
}

TEST(LabelList, CopyOfAnUnterminatedLabelIsTerminated) {
  Label raw;
  // All 256 bytes are filled, so the copy must give up the last one for its terminator.
  std::memset(raw.text, 'z', sizeof(raw.text));  // no terminator at all
  Label copy;
  copy.copyFrom(raw);
  EXPECT_EQ(std::string(copy.c_str()), std::string(255, 'z'));
}

}  // namespace
