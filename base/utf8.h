// UTF-8 as every part of the program reads and repairs it: decoding one
// sequence (with its validity), encoding one code point, and the one rule
// for invalid input, that each byte which starts no valid sequence stands
// for U+FFFD. Overlong forms, encoded surrogates and code points above
// U+10FFFF are invalid.
//
// Thread contract: pure functions; any thread.
#ifndef VORTANEXA_BASE_UTF8_H_
#define VORTANEXA_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// The length (1..4) of the valid UTF-8 sequence at the start of the `n`
// bytes at `s`, with its code point in `*cp`; 0 when `n` is 0 or the first
// byte starts no valid sequence (then `*cp` is unspecified). Inline: the
// readers and writers call it per character.
inline size_t DecodeUTF8(const unsigned char* s, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *cp = (c & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *cp = (c & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *cp = (c & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

inline size_t DecodeUTF8(std::string_view s, uint32_t* cp) {
  return DecodeUTF8(reinterpret_cast<const unsigned char*>(s.data()), s.size(), cp);
}

// Appends code point `cp` (at most U+10FFFF, not a surrogate) in UTF-8.
void AppendUTF8(std::string& out, uint32_t cp);

// Appends `text` as it is, except that each byte that is not part of a
// valid UTF-8 sequence becomes U+FFFD: for formats that must be UTF-8 but
// need no escapes (the run report's CSV).
void AppendValidUTF8(std::string& out, std::string_view text);

// True when all of `text` is valid UTF-8.
bool IsValidUTF8(std::string_view text);

}  // namespace vx

#endif  // VORTANEXA_BASE_UTF8_H_
