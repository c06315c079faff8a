/*
 * Writes strings as JSON and reads JSON incrementally from a pull source through a sliding buffer.
 * The writer escapes quotes, backslashes, control characters, '<', '>', '&' and U+2028/U+2029, and
 * replaces invalid UTF-8 with U+FFFD; IsPlainJSONText tells whether that escaping would change
 * nothing. JsonReader keeps text_ as the buffered window, pos_ as the read position within it and
 * base_ as the window's offset in the whole input. More discards consumed bytes before refilling,
 * keeping everything from mark_ when it is set. Callers walk one value with Peek, the Read calls,
 * Begin/Next pairs or SkipValue, then call Finish.
 */
#include "state/json_text.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace vx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length (2..4) of the valid UTF-8 sequence at the start of `s`, whose
// first byte is 0x80 or above, or 0 when that byte starts no valid sequence.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
size_t ValidSequence(const unsigned char* s, size_t n, uint32_t* cp) {
  // The range limits on the second byte reject overlong forms and out-of-range values: after E0 it
  // must be A0..BF, after ED at most 9F (no surrogates), after F0 at least 90, after F4 at most 8F
  // (nothing above U+10FFFF); C0 and C1 never start a sequence. Example: C3 A9 gives (0x03 << 6) |
  // 0x29 = 0xE9.
  const unsigned char c = s[0];
  // Bounds-checked against n, so a sequence cut off by the end of the text counts as invalid.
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

// Encodes one code point in the shortest UTF-8 form; callers pass only values up to U+10FFFF.
void AppendUTF8(std::string& out, uint32_t cp) {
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

// Bytes the writer copies as they are without a second look.
constexpr std::array<bool, 256> kWritePlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // These printable ASCII bytes are escaped by the writer, so the fast scan must stop on them.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Bytes the reader takes into a string as they are.
constexpr std::array<bool, 256> kReadPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // The reader accepts '<', '>' and '&' raw; only the quote and backslash end the plain run.
  t['"'] = t['\\'] = false;
  return t;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t start = 0, i = 0;
  // Plain runs are not copied byte by byte: start marks the first byte not yet written, and each
  // run is appended in one piece before an escape or at the end.
  while (i < n) {
    const unsigned char c = s[i];
    if (kWritePlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = ValidSequence(s + i, n - i, &cp);
      // Valid multibyte sequences are copied as they are, except U+2028 and U+2029, which are
      // escaped so the output never holds them raw.
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out.append(text.data() + start, i - start);
      // Each invalid byte becomes one U+FFFD and scanning resumes at the next byte.
      if (len == 0) {
        out.append(kReplacement);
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

// Copies text with no JSON escaping, replacing each byte that starts no valid sequence with
// U+FFFD; FF FE gives two replacements.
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
    const size_t len = ValidSequence(s + i, n - i, &cp);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(text.data() + start, i - start);
    out.append(kReplacement);
    start = ++i;
  }
  out.append(text.data() + start, n - start);
}

// True exactly when AppendJSONString would copy the text between the quotes unchanged.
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
  for (; i + 16 <= n; i += 16) {
    if (special(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) != 0) break;
  }
  // A block with a special byte breaks out with i at its start, so the byte loop below re-checks
  // it and decides precisely.
  if (i + 16 > n && i < n) {
    // The tail, padded with a plain byte.
    unsigned char tail[16];
    // Padding with 'a' keeps the bytes past the end from being flagged.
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
    if (c < 0x80) return false;
    uint32_t cp = 0;
    const size_t len = ValidSequence(s + i, n - i, &cp);
    // Same rule as the writer: invalid UTF-8 or the two line separators would be rewritten.
    if (len == 0 || cp == 0x2028 || cp == 0x2029) return false;
    i += len;
  }
  return true;
}

// The window is at least 16 bytes; text_ starts empty, so the first Peek calls More.
JsonReader::JsonReader(Source source, size_t window)
    : source_(std::move(source)), buf_(new char[std::max<size_t>(window, 16)]),
      cap_(std::max<size_t>(window, 16)) {
  text_ = std::string_view(buf_.get(), 0);
}

// Returns false once the source fails or returns zero bytes, and on every call after that.
bool JsonReader::More() {
  if (!source_ || ended_) return false;
  size_t len = text_.size();
  // Bytes before pos_ are consumed and dropped, unless mark_ holds an earlier position that must
  // survive.
  const size_t keep = std::min(pos_, mark_);
  if (keep > 0) {
    std::memmove(buf_.get(), buf_.get() + keep, len - keep);
    len -= keep;
    base_ += keep;
    pos_ -= keep;
    // Indices into the buffer shift down by keep, while base_ grows by it, so base_ + pos_ is
    // still the absolute offset.
    if (mark_ != kNoMark) mark_ -= keep;
  }
  // Nothing could be dropped and the buffer is full, so the capacity doubles to make room for the
  // rest.
  if (len == cap_) {  // one token fills the whole buffer
    std::unique_ptr<char[]> bigger(new char[2 * cap_]);
    std::memcpy(bigger.get(), buf_.get(), len);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  Result<size_t> got = source_(buf_.get() + len, cap_ - len);
  // A read error is kept in readError_ and otherwise ends the input like a clean end.
  if (!got) readError_ = got.error();
  if (!got || *got == 0) {
    ended_ = true;
    text_ = std::string_view(buf_.get(), len);
    return false;
  }
  text_ = std::string_view(buf_.get(), len + *got);
  return true;
}

void JsonReader::SkipSpace() {
  for (;;) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
    if (!More()) return;
  }
}

Error JsonReader::Syntax(std::string_view what) const {
  // At the end of the text, every syntax error is reported as an unexpected end, whatever was
  // asked.
  if (pos_ >= text_.size()) return Error::New("json invalido: fim inesperado do texto");
  return Error::New(StrFormat("json invalido na posicao %zu: %.*s", base_ + pos_,
                              static_cast<int>(what.size()), what.data()));
}

Error JsonReader::WrongType(std::string_view what) {
  const Kind k = Peek();
  // When no value starts here, a syntax error fits better than a type mismatch.
  if (k == Kind::kInvalid || k == Kind::kEnd) return Syntax("caractere inesperado");
  return Error::New(StrFormat("json: tipo de valor invalido para %.*s na posicao %zu",
                              static_cast<int>(what.size()), what.data(), base_ + pos_));
}

// Classifies by the first byte only; a bad word such as "nul" or "tx" is caught later by Literal.
JsonReader::Kind JsonReader::Peek() {
  SkipSpace();
  if (pos_ >= text_.size()) return Kind::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default: {
      const char c = text_[pos_];
      return c == '-' || (c >= '0' && c <= '9') ? Kind::kNumber : Kind::kInvalid;
    }
  }
}

Status JsonReader::Literal(std::string_view word) {
  // Reads more until the whole word fits in the window or the input ends; a shortened substr then
  // fails the comparison.
  while (text_.size() - pos_ < word.size() && More()) {
  }
  if (text_.substr(pos_, word.size()) != word) return Fail(Syntax("literal invalido"));
  pos_ += word.size();
  return {};
}

// Consumes a null and returns true; otherwise it consumes only leading whitespace, and a malformed
// word starting with 'n' also gives false.
bool JsonReader::TryNull() {
  if (Peek() != Kind::kNull || !Literal("null")) return false;
  return true;
}

Status JsonReader::ReadBool(bool* out, std::string_view what) {
  if (Peek() != Kind::kBool) return Fail(WrongType(what));
  *out = text_[pos_] == 't';
  return Literal(*out ? "true" : "false");
}

// out may view the reader's buffer, so it stays valid only until the reader next reads input.
Status JsonReader::ReadString(std::string* scratch, std::string_view* out, std::string_view what) {
  if (Peek() != Kind::kString) return Fail(WrongType(what));
  return ScanString(scratch, out);
}

Status JsonReader::ScanString(std::string* scratch, std::string_view* out) {
  // Keeping pos_ at start makes More preserve the string's first byte while the fast path runs.
  size_t start = ++pos_;  // past the opening quote; pos_ keeps it in the buffer
  size_t i = start;
  const unsigned char* s = nullptr;
  size_t n = 0;
  auto view = [&] {
    s = reinterpret_cast<const unsigned char*>(text_.data());
    n = text_.size();
  };
  view();
  // More input; the indices move with the text.
  auto refill = [&] {
    const size_t before = base_;
    const bool got = More();
    const size_t shift = base_ - before;
    start -= shift;
    i -= shift;
    view();
    return got;
  };
  // At least `k` bytes from i on, unless the text ends first.
  auto ensure = [&](size_t k) {
    while (n - i < k && refill()) {
    }
  };
  // Fast path: the text itself when it needs no decoding.
  for (;;) {
    // Input that ends inside a string is a syntax error at the end of the text.
    if (i >= n && !refill()) {
      pos_ = n;
      return Fail(Syntax(""));
    }
    const unsigned char c = s[i];
    if (kReadPlain[c]) {
      ++i;
      continue;
    }
    if (c == '"') {
      *out = text_.substr(start, i - start);
      pos_ = i + 1;
      return {};
    }
    if (c >= 0x80) {
      // Makes sure a whole multibyte sequence is in the window before judging it.
      ensure(4);
      uint32_t cp;
      const size_t len = ValidSequence(s + i, n - i, &cp);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    // From here on the result is built in scratch, starting with the plain run already scanned.
    break;  // an escape, an invalid byte or a control character
  }
  scratch->assign(text_.data() + start, i - start);
  for (;;) {
    if (i >= n) {
      // Once the bytes before i are in scratch they may be dropped, so refilling frees the space.
      pos_ = start = i;  // what lies before i is in scratch
      if (!refill()) {
        pos_ = n;
        return Fail(Syntax(""));
      }
    }
    const unsigned char c = s[i];
    if (kReadPlain[c]) {
      scratch->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '"') {
      *out = *scratch;
      pos_ = i + 1;
      return {};
    } else if (c >= 0x80) {
      ensure(4);
      uint32_t cp;
      const size_t len = ValidSequence(s + i, n - i, &cp);
      if (len == 0) {
        scratch->append(kReplacement);
        ++i;
      } else {
        scratch->append(text_.data() + i, len);
        i += len;
      }
    } else if (c == '\\') {
      // Asking for twelve bytes lets a surrogate pair be decoded without refilling in the middle.
      ensure(12);  // the longest escape: a surrogate pair, \uXXXX\uXXXX
      if (i + 1 >= n) {
        pos_ = n;
        return Fail(Syntax(""));
      }
      const char e = text_[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          scratch->push_back(e);
          break;
        case 'b':
          scratch->push_back('\b');
          break;
        case 'f':
          scratch->push_back('\f');
          break;
        case 'n':
          scratch->push_back('\n');
          break;
        case 'r':
          scratch->push_back('\r');
          break;
        case 't':
          scratch->push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&](size_t at, uint32_t* v) {
            if (at + 4 > n) return false;
            uint32_t r = 0;
            for (size_t k = 0; k < 4; ++k) {
              const int h = HexValue(text_[at + k]);
              if (h < 0) return false;
              r = r << 4 | static_cast<uint32_t>(h);
            }
            *v = r;
            return true;
          };
          uint32_t cp;
          if (!hex4(i, &cp)) {
            pos_ = i;
            return Fail(Syntax("escape \\u invalido"));
          }
          i += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            uint32_t low;
            if (cp < 0xDC00 && i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u' &&
                hex4(i + 2, &low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;  // a lone surrogate
            }
          }
          AppendUTF8(*scratch, cp);
          break;
        }
        default:
          // Points at the escape letter, so the reported position names the bad character.
          pos_ = i - 1;
          return Fail(Syntax("escape invalido"));
      }
    } else {
      // Raw control characters below 0x20 are not allowed inside a JSON string.
      pos_ = i;
      return Fail(Syntax("caractere de controle em texto"));
    }
  }
}

// Follows the JSON number grammar: a leading 0 takes no more digits, so "01" scans only "0". A
// fraction or exponent makes integral false.
Status JsonReader::ScanNumber(bool* integral) {
  // A byte at pos_, reading more when needed.
  auto have = [&] { return pos_ < text_.size() || More(); };
  auto digit = [&] { return have() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (have() && text_[pos_] == '-') ++pos_;
  if (have() && text_[pos_] == '0') {
    ++pos_;
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return Fail(Syntax("numero invalido"));
  }
  *integral = true;
  if (have() && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) return Fail(Syntax("numero invalido"));
    while (digit()) ++pos_;
    *integral = false;
  }
  if (have() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (have() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return Fail(Syntax("numero invalido"));
    while (digit()) ++pos_;
    *integral = false;
  }
  return {};
}

Status JsonReader::ReadInt64(int64_t* out, std::string_view what) {
  if (Peek() != Kind::kNumber) return Fail(WrongType(what));
  // Without the mark, More could drop the digits already scanned while the literal is still needed
  // for conversion.
  mark_ = pos_;  // the literal stays in the buffer
  bool integral;
  Status scanned = ScanNumber(&integral);
  const size_t start = mark_;
  mark_ = kNoMark;
  if (!scanned) return scanned;
  const std::string_view literal = text_.substr(start, pos_ - start);
  auto bad = [&] {
    return Fail(Error::New(StrFormat("json: numero %.*s invalido para %.*s",
                                     static_cast<int>(literal.size()), literal.data(),
                                     static_cast<int>(what.size()), what.data())));
  };
  if (!integral) return bad();
  const bool negative = literal[0] == '-';
  // Negative values may reach 2^63, positive ones 2^63 - 1; the check before each step stops v *
  // 10 + d from passing limit. Example: "9223372036854775808" fails, while "-9223372036854775808"
  // fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < literal.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(literal[i] - '0');
    if (v > (limit - d) / 10) return bad();
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

Status JsonReader::SkipValue() {
  std::string scratch;
  std::string_view ignored;
  // Nesting is tracked in this stack instead of by recursion, so deep input uses heap memory only.
  std::vector<char> open;  // the closing bracket of each open container
  auto key = [&]() -> Status {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Syntax("esperado nome de campo"));
    if (Status s = ScanString(&scratch, &ignored); !s) return s;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(Syntax("esperado ':'"));
    ++pos_;
    return {};
  };
  for (;;) {
    // One value, or the opening of a container.
    Status s;
    bool integral;
    switch (Peek()) {
      case Kind::kObject:
        ++pos_;
        SkipSpace();
        // An empty container closes at once and counts as a complete value.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push_back('}');
        if (s = key(); !s) return s;
        continue;
      case Kind::kArray:
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back(']');
        continue;
      case Kind::kString:
        s = ScanString(&scratch, &ignored);
        break;
      case Kind::kNumber:
        s = ScanNumber(&integral);
        break;
      case Kind::kNull:
        s = Literal("null");
        break;
      case Kind::kBool:
        s = Literal(text_[pos_] == 't' ? "true" : "false");
        break;
      default:
        return Fail(Syntax("caractere inesperado"));
    }
    if (!s) return s;
    // After a complete value: close what ends here, or go on after a comma.
    for (;;) {
      // An empty stack means the outermost value is complete.
      if (open.empty()) return {};
      SkipSpace();
      if (pos_ >= text_.size()) return Fail(Syntax(""));
      const char c = text_[pos_];
      if (c == open.back()) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return Fail(Syntax("esperado ',' ou fechamento"));
      ++pos_;
      // Inside an object each comma must be followed by a key and a colon before the next value.
      if (open.back() == '}') {
        if (s = key(); !s) return s;
      }
      break;
    }
  }
}

Status JsonReader::BeginObject(std::string_view what) {
  if (Peek() != Kind::kObject) return Fail(WrongType(what));
  ++pos_;
  // first_ records, for each open container, whether no item has been read yet, so the first item
  // needs no comma.
  first_.push_back(true);
  return {};
}

Status JsonReader::BeginArray(std::string_view what) {
  if (Peek() != Kind::kArray) return Fail(WrongType(what));
  ++pos_;
  first_.push_back(true);
  return {};
}

// Returns true when another item follows and false after consuming the closing bracket, which also
// pops the first_ entry pushed by Begin.
Result<bool> JsonReader::NextItem(char close) {
  SkipSpace();
  if (pos_ >= text_.size()) return Fail(Syntax(""));
  if (text_[pos_] == close) {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (text_[pos_] != ',') return Fail(Syntax("esperado ',' ou fechamento"));
  ++pos_;
  return true;
}

Result<bool> JsonReader::NextMember(std::string* scratch, std::string_view* key) {
  Result<bool> more = NextItem('}');
  if (!more || !*more) return more;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Syntax("esperado nome de campo"));
  if (Status s = ScanString(scratch, key); !s) return Fail(s.error());
  // A key that views the buffer stays in it, and is found again where
  // reading more moved it.
  const bool inText = key->data() >= text_.data() && key->data() <= text_.data() + text_.size();
  // Skipping whitespace may call More, which moves the buffer; the mark keeps the key's bytes and
  // gives its new place.
  if (inText) mark_ = static_cast<size_t>(key->data() - text_.data());
  SkipSpace();
  if (inText) {
    *key = text_.substr(mark_, key->size());
    mark_ = kNoMark;
  }
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(Syntax("esperado ':'"));
  ++pos_;
  return true;
}

Result<bool> JsonReader::NextElement() { return NextItem(']'); }

// Only whitespace may follow the value; anything else is an error that reports its absolute
// position.
Status JsonReader::Finish() {
  SkipSpace();
  if (pos_ != text_.size()) {
    return Fail(
        Error::New(StrFormat("json invalido: texto apos o valor na posicao %zu", base_ + pos_)));
  }
  return {};
}

}  // namespace vx
