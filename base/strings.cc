/*
 * Pure helpers for path names, case-insensitive ASCII comparison, printf-style formatting, grouped
 * integer text, trimming of white space and duration text. Extension builds on BaseName, TrimSpace
 * builds on SpaceLength, and DurationText builds on Fraction; the rest stand alone.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace vx {

std::string_view BaseName(std::string_view path) {
  // A plain reverse loop: find_last_of costs a memchr per byte.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return path.substr(i);
  }
  return path;
}

std::string_view Extension(std::string_view path) {
  std::string_view base = BaseName(path);
  // Searching only the base name keeps a dot in a directory out: "dir.d/file" gives an empty
  // result, "a/b.tar.gz" gives ".gz", and ".bashrc" is all extension.
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Adding 32 maps 'A'-'Z' onto 'a'-'z'; any byte that is not an ASCII letter must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  va_list ap2;
  // The first vsnprintf consumes ap, so a copy is kept for a second pass when the text does not
  // fit in the small buffer.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // n excludes the terminator; the size n + 1 lets vsnprintf write its NUL into the slot
    // std::string keeps past its end.
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string GroupedCount(int64_t n) {
  // Negating n + 1 first keeps INT64_MIN from overflowing; its magnitude is then rebuilt in
  // unsigned arithmetic.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string digits = std::to_string(u);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A dot goes before each digit that has a multiple of three digits after it, so 1234567
    // becomes "1.234.567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

namespace {

// The length of the white space that `text` starts with (`atEnd` false) or
// ends with (`atEnd` true), by one character at a time.
size_t SpaceLength(std::string_view text, bool atEnd) {
  // ASCII white space is the space and the bytes from tab through carriage return.
  auto isAscii = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Multi-byte spaces, as UTF-8.
  static constexpr std::string_view kWide[] = {
      "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
  size_t total = 0;
  for (;;) {
    std::string_view rest = atEnd ? text.substr(0, text.size() - total) : text.substr(total);
    if (rest.empty()) return total;
    unsigned char c = static_cast<unsigned char>(atEnd ? rest.back() : rest.front());
    if (isAscii(c)) {
      ++total;
      continue;
    }
    size_t got = 0;
    for (std::string_view w : kWide) {
      // A multi-byte space must match a whole table sequence at the edge; a byte that starts none
      // of them ends the run.
      if (atEnd ? rest.ends_with(w) : rest.starts_with(w)) {
        got = w.size();
        break;
      }
    }
    if (got == 0) return total;
    total += got;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  text.remove_prefix(SpaceLength(text, false));
  text.remove_suffix(SpaceLength(text, true));
  return text;
}

namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped.
std::string Fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  if (digits.size() <= static_cast<size_t>(prec)) {
    // Padding to prec + 1 digits keeps an integer digit, so v = 5 with prec 3 becomes "0005" and
    // is written "0.005".
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string ip = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string fp = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Uses the same overflow-free magnitude as GroupedCount, so the minimum duration still prints.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    // From one second up, whole minutes are split off and the rest is printed as seconds: 90 s is
    // "1m30s" and 3600 s is "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = Fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60, m = mins % 60;
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vx
