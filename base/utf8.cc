/*
 * Writes code points as UTF-8 and checks or repairs UTF-8 text. Each sequence is decoded by
 * DecodeUTF8, whose zero length marks a byte that starts no valid sequence.
 */
#include "base/utf8.h"

namespace vx {

void AppendUTF8(std::string& out, uint32_t cp) {
  // Uses one to four bytes by range: 0xE9 gives C3 A9, and 0x1F600 gives F0 9F 98 80.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendValidUTF8(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t start = 0, i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUTF8(s + i, n - i, &cp);
    if (len != 0) {
      i += len;
      continue;
    }
    // Valid runs are copied in one append; each bad byte on its own becomes the replacement
    // character, and scanning resumes at the next byte.
    out.append(text.data() + start, i - start);
    out.append(kReplacementUTF8);
    start = ++i;
  }
  out.append(text.data() + start, n - start);
}

bool IsValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUTF8(s + i, n - i, &cp);
    // The first byte that starts no valid sequence makes the whole text invalid; an empty text is
    // valid.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vx
