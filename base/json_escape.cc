/*
 * Escapes strings for JSON by collecting runs of bytes that need no change and appending each run
 * in one call. It falls back to per-byte escapes for special ASCII, UTF-8 decoding for bytes 0x80
 * and up, and U+FFFD for invalid bytes. IsPlainJSONText applies the same rules without writing
 * anything. Both functions use the kWritePlain table, so their answers agree.
 */
#include "base/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace vx {
namespace {

// Bytes the writer copies as they are without a second look.
constexpr std::array<bool, 256> kWritePlain = [] {
  std::array<bool, 256> t{};
  // Marks bytes 0x20 through 0x7f, minus the five characters the escaper rewrites. Bytes 0x80 and
  // up stay false so they reach UTF-8 decoding.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, Replacement replacement) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // Plain bytes are not copied yet. The range start..i is appended as one run when an escape or
    // the end is reached.
    if (kWritePlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = DecodeUTF8(s + i, n - i, &cp);
      // Valid multibyte sequences stay in the pending run. U+2028 and U+2029 are the only ones
      // escaped.
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(text.data() + start, i - start);
      if (len == 0) {
        out.append(replacement == Replacement::kRaw ? kReplacementUTF8 : "\\ufffd");
        // Only one byte is consumed, so each invalid byte yields its own U+FFFD and decoding
        // resumes at the next byte.
        i += 1;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      }
      start = i;
      continue;
    }
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control characters, '<', '>', '&'
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

bool IsPlainJSONText(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while they are all plain ASCII. A signed
  // compare with 0x20 catches control characters and bytes 0x80 and up.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  auto special = [&](__m128i v) {
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    return _mm_movemask_epi8(m);
  };
  // Stops at the first block holding a special byte, or where fewer than sixteen bytes remain.
  for (; i + 16 <= n; i += 16) {
    if (special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) != 0) break;
  }
  // Padding with 'a', a plain byte, lets a short tail be checked without reading past text. A tail
  // that holds a special byte falls through to the exact byte loop below.
  if (i + 16 > n && i < n) {
    // The tail, padded with a plain byte.
    unsigned char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, s + i, n - i);
    if (special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail))) == 0) return true;
  } else if (i == n) {
    return true;
  }
#endif
  // From the first block that holds anything but plain ASCII: byte by byte.
  while (i < n) {
    const unsigned char c = s[i];
    if (kWritePlain[c]) {
      ++i;
      continue;
    }
    // ASCII that is not plain is always escaped, so the text cannot be copied as it is.
    if (c < 0x80) return false;
    uint32_t cp = 0;
    const size_t len = DecodeUTF8(s + i, n - i, &cp);
    // An invalid byte or one of the two escaped line separators means the text would be changed
    // when written.
    if (len == 0 || cp == 0x2028 || cp == 0x2029) return false;
    i += len;
  }
  return true;
}

}  // namespace vx
