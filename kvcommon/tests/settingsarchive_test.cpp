/*
 * Checks an archive of typed values kept in nested sections, in memory and in its text and binary
 * files. Most tests fill an archive through setValue, where a dotted prefix names the section,
 * save it into a temporary directory of their own and examine the file. The binary form is read by
 * a separate decoder written here, so a mistake shared by the archive's own writer and reader
 * could not hide. Other tests cover when the modified mark is cleared or kept, and who saves on
 * closing after a move.
 */
#include "kvcommon/settingsarchive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "archive-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and pattern then holds the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The caller has to choose T to fit code, as int32_t(7) for Variant::Int32: only the address is
// passed on, and nothing here checks the pair.
template <typename T>
Variant make(int code, const T& value) {
  return Variant(code, &value);
}

// Sections are filled in mixed order and some names start with a capital, so the saved forms show
// how order and case are treated. An empty prefix puts the value in the root.
void fillSmallTree(SettingsArchive& a) {
  karvex::IntList steps;
  for (unsigned v : {1u, 2u, 3u}) steps.append(v);
  karvex::LabelList labels;
  labels.append(karvex::Label("left"));
  labels.append(karvex::Label("right"));
  a.setValue("", "active", make(Variant::Bool, true));
  a.setValue("model.filter.", "Gain", Variant(0.5));
  a.setValue("model.", "steps", make(Variant::IntListType, steps));
  a.setValue("model.filter.", "taps", make(Variant::Int32, int32_t(7)));
  a.setValue("model.", "Name", Variant(Variant::String, "unit one"));
  a.setValue("", "Labels", make(Variant::LabelListType, labels));
}

// Decodes the binary form: unscrambles, then reads every entry back into a Variant.
std::map<std::string, std::string> decodeBinary(std::vector<uint8_t> bytes, char* marker) {
  EXPECT_GE(bytes.size(), 5u);
  *marker = static_cast<char>(bytes[0]);
  // The marker byte itself is never scrambled. The key starts at the byte after it and repeats
  // every 101 bytes, so bytes 1 and 102 both use table entry 0; XOR with the same entry restores
  // the value.
  if (*marker == '#')
    for (size_t i = 1; i < bytes.size(); ++i) bytes[i] ^= static_cast<uint8_t>(SettingsArchive::scrambleTable()[(i - 1) % 101]);
  int32_t count;
  std::memcpy(&count, &bytes[1], 4);
  std::map<std::string, std::string> entries;
  size_t at = 5;
  for (int32_t e = 0; e < count; ++e) {
    EXPECT_EQ(bytes.at(at), 'W');
    const std::string key(reinterpret_cast<const char*>(&bytes[at + 1]));
    // Skips the 'W', the key and its closing zero byte: "active" takes 2 + 6 = 8 bytes.
    at += 2 + key.size();
    // The type code comes first, then the payload; the last argument bounds the payload by the
    // bytes that are left.
    const Variant value(bytes.at(at), &bytes[at + 1], true, bytes.size() - at - 1);
    // With a null target writePayload only reports the payload's size, which is how the decoder
    // finds the next entry.
    at += 1 + value.writePayload(nullptr);
    std::string typed;
    value.toTypedString(typed);
    entries[key] = typed;
  }
  // Nothing may follow the last entry, which also proves that each payload size was right.
  EXPECT_EQ(at, bytes.size());
  return entries;
}

}  // namespace

TEST_F(SettingsArchiveTest, TextFormOfANestedTreeMatchesTheGoldenFile) {
  SettingsArchive a;
  fillSmallTree(a);
  // The directory "out" does not exist yet; saveText has to create it.
  EXPECT_EQ(a.saveText((dir / "out/settings.kva").string(), "", "probe 1.0"), KRV_OK);
  const fs::path golden = fs::path(KV_TEST_DATA_DIR) / "settings_golden.kva";
  ASSERT_TRUE(fs::is_regular_file(golden)) << golden;
  EXPECT_EQ(readFile(dir / "out/settings.kva"), readFile(golden));
  std::string filtered;
  // The filter picks model.Name although model.filter.Gain also contains an n, so it matches the
  // start of a value's own name, ignoring case. The "-" leaves out the heading lines that an empty
  // last argument produces below.
  a.writeText("n", filtered, "-");
  EXPECT_EQ(filtered, "model.Name=S:unit one\n");
  std::string empty;
  SettingsArchive().writeText("", empty, "");
  EXPECT_EQ(empty, "; KVA file created by Karvex (tm)\n; Settings archive: one line per value, full.key=type:value\n");
}

TEST_F(SettingsArchiveTest, SetValueCreatesSectionsAndMarksOnlyTheRoot) {
  SettingsArchive a;
  a.setValue("a.b.", "x", Variant(1.0));
  SettingsArchive* b = a.findSection("a.b", false);
  ASSERT_NE(b, nullptr);
  // The mark is set on the archive that setValue was called on, not on the sections that it passes
  // through.
  EXPECT_TRUE(a.isModified());
  EXPECT_FALSE(a.findSection("a", false)->isModified());
  EXPECT_FALSE(b->isModified());
  ASSERT_NE(b->find("X", false), nullptr);  // names ignore case
  EXPECT_EQ(a.find("A.B.x", false)->toDouble(), 1.0);
  // "A." has to find the existing section "a" rather than create a second one.
  a.setValue("A.", "new", Variant(2.0));
  EXPECT_EQ(a.findSection("a", false)->find("NEW", false)->toDouble(), 2.0);
  EXPECT_EQ(a.find("missing.key", false), nullptr);
  EXPECT_EQ(a.findSection("missing", false), nullptr);
}

TEST_F(SettingsArchiveTest, BinaryFormDecodesBackToTheValues) {
  for (bool scramble : {true, false}) {
    const fs::path file = dir / (scramble ? "s.bin" : "p.bin");
    SettingsArchive a(file.string(), false, scramble);
    fillSmallTree(a);
    ASSERT_EQ(a.save(), KRV_OK);
    EXPECT_FALSE(a.isModified());
    const std::string raw = readFile(file);
    char marker = 0;
    const auto entries = decodeBinary(std::vector<uint8_t>(raw.begin(), raw.end()), &marker);
    EXPECT_EQ(marker, scramble ? '#' : '*');
    const std::map<std::string, std::string> expected = {
        {"active", "B:Y"},       {"model.filter.Gain", "F:0.5"}, {"model.filter.taps", "I:7"},
        {"model.Name", "S:unit one"}, {"model.steps", "L:3: 1 2 3"}, {"Labels", "U:2: left right"}};
    EXPECT_EQ(entries, expected);
    if (scramble) {
      EXPECT_EQ(raw.find("unit one"), std::string::npos);
    }
  }
}

TEST_F(SettingsArchiveTest, EmptyBinaryArchiveIsFiveBytes) {
  KvByteArray bytes;
  SettingsArchive(KvString((dir / "e.bin").string()), false, true).writeBinary(bytes);
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], '#');
  // The count is 0, and zero bytes XORed with the table leave the table's first four bytes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[1 + i], static_cast<uint8_t>(SettingsArchive::scrambleTable()[i]));
}

TEST_F(SettingsArchiveTest, NamesEndingInVaAreSavedAsTextWithKvaAppended) {
  SettingsArchive a((dir / "settings.lava").string(), false, true);
  a.setValue("", "k", make(Variant::Int32, int32_t(1)));
  EXPECT_EQ(a.save(), KRV_OK);
  // The name ends in "va" but not in ".kva", so the extension is added; only the file's existence
  // is checked here, not its content.
  EXPECT_TRUE(fs::exists(dir / "settings.lava.kva"));
  EXPECT_FALSE(a.isModified());
}

TEST_F(SettingsArchiveTest, FailedSaveReportsAnErrorAndKeepsTheMarks) {
  // On Linux every write to /dev/full fails for want of space, so the open succeeds and the error
  // comes only with the data.
  SettingsArchive full("/dev/full", false, true);
  full.setValue("s.", "k", Variant(3.0));
  EXPECT_EQ(full.save(), KRV_ERROR);
  EXPECT_TRUE(full.isModified());
  SettingsArchive noFile;
  noFile.setValue("", "k", Variant(3.0));
  EXPECT_EQ(noFile.save(), KRV_NOFILEOPEN);
  EXPECT_NE(noFile.saveText((dir / "missing-parent-is-created/x").string(), "", ""), KRV_ERROR);
  EXPECT_TRUE(fs::exists(dir / "missing-parent-is-created/x.kva"));
}

TEST_F(SettingsArchiveTest, SaveOnCloseAndMoving) {
  const fs::path file = dir / "closing.bin";
  {
    SettingsArchive a(file.string(), true, false);
    a.setValue("", "k", Variant(int64_t(9)));
    // moved is destroyed first and a last. If a still saved on closing, it would write over the
    // file after moved had saved it, and "k" could be lost.
    SettingsArchive moved(std::move(a));  // the source no longer saves or closes anything
  }
  const std::string raw = readFile(file);
  char marker = 0;
  const auto entries = decodeBinary(std::vector<uint8_t>(raw.begin(), raw.end()), &marker);
  EXPECT_EQ(entries.at("k"), "J:9");
}
