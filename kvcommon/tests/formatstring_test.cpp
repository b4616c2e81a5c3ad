#include "kvcommon/formatstring.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using karvex::formatString;

std::string viaArgumentList(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = karvex::formatStringV(format, args);
  va_end(args);
  return text;
}

TEST(FormatString, ShortAndLongTexts) {
  const std::string word(300, 'k');
  EXPECT_EQ(formatString("%d-%s", 12, "ab"), "12-ab");
  EXPECT_EQ(formatString("%s", ""), "");
  // Needs exactly 255 characters: still fits the first buffer with its terminator.
  EXPECT_EQ(formatString("%.*s", 255, word.c_str()), word.substr(0, 255));
  // 256 and more characters take the second pass, whose arguments must still be intact.
  EXPECT_EQ(formatString("%.*s", 256, word.c_str()), word.substr(0, 256));
  EXPECT_EQ(formatString("[%s|%d|%s]", word.c_str(), 7, word.c_str()), "[" + word + "|7|" + word + "]");
  EXPECT_EQ(viaArgumentList("%s/%d", word.c_str(), 3), word + "/3");
}

TEST(FormatString, NullFormatGivesEmptyText) { EXPECT_EQ(viaArgumentList(nullptr), ""); }

// A process locale whose decimal point is a comma, built on the spot with localedef (Debian
// package locales, which the setup installs) so that the test does not depend on the locales a
// machine happens to have generated.
class CommaLocale {
 public:
  CommaLocale() : m_previous(std::setlocale(LC_NUMERIC, nullptr)) {
    char dir[] = "/tmp/kvlocaleXXXXXX";
    if (!mkdtemp(dir)) return;
    m_dir = dir;
    std::ofstream(m_dir + "/src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                                     "END LC_NUMERIC\n";
    const std::string command = "localedef -c -i " + m_dir + "/src -f ANSI_X3.4-1968 " + m_dir +
                                "/xx_XX >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return;
    setenv("LOCPATH", m_dir.c_str(), 1);
    m_active = std::setlocale(LC_NUMERIC, "xx_XX") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, m_previous.c_str());
    unsetenv("LOCPATH");
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  bool active() const { return m_active; }

 private:
  std::string m_previous;
  std::string m_dir;
  bool m_active = false;
};

TEST(FormatString, NumbersUseTheCLocaleWhateverTheProcessLocale) {
  CommaLocale locale;
  ASSERT_TRUE(locale.active()) << "could not build a locale with a decimal comma: localedef and its charmaps "
                                  "come with the Debian package locales (scripts/debian-packages.txt)";
  char plain[32];
  std::snprintf(plain, sizeof(plain), "%.2f", 1.5);
  ASSERT_STREQ(plain, "1,50");  // the process locale really is in force
  EXPECT_EQ(formatString("%.2f;%.1e;%g", 1234.5, 0.25, 0.5), "1234.50;2.5e-01;0.5");
  std::snprintf(plain, sizeof(plain), "%.2f", 1.5);
  EXPECT_STREQ(plain, "1,50");  // and is back in force afterwards
}

}  // namespace
