/*
 * Tests the conversion between UTF-8 and UTF-16 and the building of extended-length Windows paths.
 * Each test runs a table of cases through one loop. The path cases pair an input with a working
 * folder, which resolves relative, rooted and drive-relative forms.
 */
#include "platform/os/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(WideText, Utf8AndUtf16RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"nota.xml", u"nota.xml"},
      {"Jo\xc3\xa3o \xe2\x80\x94 a\xc3\xa7\xc3\xa3o", u"Jo\u00e3o \u2014 a\u00e7\u00e3o"},
      {"\xef\xbc\xa1\xf0\x9f\x98\x80", u"\uFF21\U0001F600"},  // a surrogate pair
      // A lone surrogate, as Windows names may hold, keeps its three-byte form.
      {"a\xed\xa0\x80z", std::u16string{u'a', char16_t(0xD800), u'z'}},
      {"\xed\xb0\x80", std::u16string{char16_t(0xDC00)}},
  };
  // Each pair is checked in both directions, so a lone surrogate must come back as the same three
  // bytes, not be replaced.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(WideText, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xc3", u"\uFFFD"},                                // cut short
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xe2\x82z", u"\uFFFD\uFFFDz"},
  };
  // Only one direction is checked, because U+FFFD converts back to its own bytes rather than to
  // the bad input.
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
}

TEST(WideText, ExtendedLengthPath) {
  struct Case {
    std::u16string path, cwd, want;
  };
  const Case cases[] = {
      {u"C:\\dados\\notas", u"D:\\x", u"\\\\?\\C:\\dados\\notas"},
      {u"C:/dados//notas/./2024/../2025/", u"D:\\x", u"\\\\?\\C:\\dados\\notas\\2025"},
      {u"C:\\..\\..\\a", u"D:\\x", u"\\\\?\\C:\\a"},
      {u"C:\\", u"D:\\x", u"\\\\?\\C:\\"},
      {u"notas\\a.xml", u"C:\\work", u"\\\\?\\C:\\work\\notas\\a.xml"},
      {u"..\\b", u"C:\\work\\sub", u"\\\\?\\C:\\work\\b"},
      {u".", u"C:\\work", u"\\\\?\\C:\\work"},
      {u"\\tmp\\x", u"Z:\\home\\ana", u"\\\\?\\Z:\\tmp\\x"},
      {u"/tmp/x", u"Z:\\home\\ana", u"\\\\?\\Z:\\tmp\\x"},
      {u"D:a", u"D:\\work", u"\\\\?\\D:\\work\\a"},
      {u"D:a", u"C:\\work", u"\\\\?\\D:\\a"},
      {u"\\\\srv\\perfis\\ana\\x.xml", u"C:\\", u"\\\\?\\UNC\\srv\\perfis\\ana\\x.xml"},
      {u"//srv/perfis/../x", u"C:\\", u"\\\\?\\UNC\\srv\\perfis\\x"},
      {u"rel", u"\\\\srv\\share\\dir", u"\\\\?\\UNC\\srv\\share\\dir\\rel"},
      {u"\\\\?\\C:\\as\\is\\..", u"D:\\", u"\\\\?\\C:\\as\\is\\.."},
      {u"\\\\.\\pipe\\x", u"D:\\", u"\\\\.\\pipe\\x"},
  };
  // Results are compared as UTF-8 so that failures print readable paths. By the table, ".." stops
  // at the root, "D:a" uses the working folder only on the same drive, and "\\?\" and "\\.\" paths
  // pass unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(ExtendedLengthPath(c.path, c.cwd)), Utf16ToUtf8(c.want))
        << Utf16ToUtf8(c.path) << " in " << Utf16ToUtf8(c.cwd);
  }
}

}  // namespace
}  // namespace vx
