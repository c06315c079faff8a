/*
 * Pins down the string helpers with table-driven cases: path base name and extension, ASCII case
 * folding, duration and grouped-number text, trimming of white space, and printf-style formatting.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <climits>

namespace vx {
namespace {

using namespace std::chrono_literals;

// Both '/' and '\\' separate directories, so dots in folder names never count. The extension comes
// from the last dot of the base name, keeping its dot and case, and a name that is only ".xml" is
// its own extension. A trailing separator leaves both results empty.
TEST(StringsTest, BaseAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
  } cases[] = {
      {"/root/A/z.xml", "z.xml", ".xml"},
      {"C:\\dados\\NOTA.XML", "NOTA.XML", ".XML"},
      {"mixed/dir\\file.Xml", "file.Xml", ".Xml"},
      {"nota.xml.bak", "nota.xml.bak", ".bak"},
      {"/a.b/nota", "nota", ""},
      {"dir.xml\\sem-ponto", "sem-ponto", ""},
      {"/pasta/.xml", ".xml", ".xml"},
      {"plain", "plain", ""},
      {"dir/", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Extension(c.path), c.ext) << c.path;
  }
}

// Only ASCII letters fold; the last pair differs only in bytes above 0x7F and must compare
// unequal.
TEST(StringsTest, EqualFold) {
  EXPECT_TRUE(EqualFoldASCII(".XML", ".xml"));
  EXPECT_TRUE(EqualFoldASCII(".xMl", ".XmL"));
  EXPECT_FALSE(EqualFoldASCII(".xmlx", ".xml"));
  EXPECT_FALSE(EqualFoldASCII(".xm\xC3\xA9", ".xm\xC3\x89"));
}

TEST(StringsTest, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},        {5s, "5s"},          {59s, "59s"},         {60s, "1m0s"},
      {150s, "2m30s"},    {3600s, "1h0m0s"},   {3661s, "1h1m1s"},    {1500ms, "1.5s"},
      {500ms, "500ms"},   {2ms, "2ms"},        {1500us, "1.5ms"},    {3ns, "3ns"},
      {-5s, "-5s"},       {90min, "1h30m0s"},  {61500ms, "1m1.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
  // Checked outside the table because its expected unit holds non-ASCII bytes.
  EXPECT_EQ(DurationText(1500ns), "1.5\xC2\xB5s");
}

// Digits are grouped by threes with '.'. INT64_MIN has no positive counterpart in int64_t, so its
// case checks the sign and digits at that edge.
TEST(StringsTest, GroupedCount) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},         {7, "7"},
      {999, "999"},     {1000, "1.000"},
      {12345, "12.345"}, {1234567, "1.234.567"},
      {-1000, "-1.000"}, {INT64_MIN, "-9.223.372.036.854.775.808"},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupedCount(c.n), c.text) << c.n;
}

TEST(StringsTest, TrimSpaceAsThePageDoes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  ana@exemplo.com.br\t\r\n", "ana@exemplo.com.br"},
      {"\xC2\xA0" "ana\xE3\x80\x80", "ana"},            // no-break and ideographic space
      {"\xEF\xBB\xBF\xE2\x80\xA8" "a b\xE2\x80\xAF", "a b"},  // BOM, line separator, narrow space
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                   // inside: kept
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},     // zero-width space is not white space
      {"\xC2", "\xC2"},                                // a cut sequence is no space
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(StringsTest, StrFormatLongOutput) {
  // A 1000-byte argument checks that long output comes back whole, not cut short.
  std::string big(1000, 'x');
  EXPECT_EQ(StrFormat("%s-%d", big.c_str(), 7), big + "-7");
  EXPECT_EQ(StrFormat("erro do servidor: %d", 503), "erro do servidor: 503");
}

}  // namespace
}  // namespace vx
