/*
 * Reads JSON text as a pull cursor, either over a whole string_view or over a Source that fills a
 * growable buffer one piece at a time. The reading methods start from Peek or SkipSpace, which
 * call More when the visible text runs out. More slides the unread bytes to the front of the
 * buffer, adjusting pos_ and mark_ as it goes, and base_ turns indices into text_ back into
 * offsets in the whole text. ScanString decodes strings and ScanNumber checks numbers. Containers
 * are followed through first_ (BeginObject or BeginArray, then NextMember or NextElement) or, when
 * skipped, through SkipValue's own stack, and Syntax records the break point in stop_.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace vx {
namespace {

// Bytes the reader takes into a string as they are.
constexpr std::array<bool, 256> kReadPlain = [] {
  // Only printable ASCII from 0x20 through 0x7F is copied as is; control bytes, the quote, the
  // backslash and every byte from 0x80 up go through the slower checks in ScanString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// The value of one hex digit in either case, or -1 so that hex4 can name the byte that is not one.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects only the digits ReadNumber admits, with an optional leading '-'. The negative limit is
// one larger so that -9223372036854775808 fits, and 0 - v then wraps to the int64 minimum.
std::optional<int64_t> ParseJSONInt64(std::string_view literal) {
  if (literal.empty()) return std::nullopt;
  const bool negative = literal[0] == '-';
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < literal.size(); ++i) {
    const uint64_t d = static_cast<uint64_t>(literal[i] - '0');
    // v*10+d stays within limit exactly when v <= (limit-d)/10. For "9223372036854775808", v
    // reaches 922337203685477580, and the last digit 8 gives (limit-8)/10 = 922337203685477579, so
    // the value is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Consumes one decoded code point of key for each byte of field, so field must be ASCII; an
// invalid or missing sequence in key makes the match false.
bool JsonKeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (const char want : field) {
    uint32_t cp = 0;
    const size_t n = DecodeUTF8(key.substr(i), &cp);
    if (n == 0) return false;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x17F) cp = 's';
    if (cp != static_cast<unsigned char>(want)) return false;
    i += n;
  }
  // Every byte of key must be used up, so a longer key such as "names" does not match the field
  // "name".
  return i == key.size();
}

// The window is at least 16 bytes. text_ starts as an empty view of the buffer so that More can
// treat its length as the count of bytes already held.
JsonReader::JsonReader(Source source, size_t window)
    : source_(std::move(source)), buf_(new char[std::max<size_t>(window, 16)]),
      cap_(std::max<size_t>(window, 16)) {
  text_ = std::string_view(buf_.get(), 0);
}

bool JsonReader::More() {
  // A reader over a plain string_view has no source and never reads more; ended_ keeps a source
  // from being called again after it ended or failed.
  if (!source_ || ended_) return false;
  size_t len = text_.size();
  // Bytes before pos_ are done, but a set mark_ below pos_ pins the start of a token, so only the
  // bytes before the smaller of the two are dropped.
  const size_t keep = std::min(pos_, mark_);
  if (keep > 0) {
    std::memmove(buf_.get(), buf_.get() + keep, len - keep);
    len -= keep;
    base_ += keep;
    pos_ -= keep;
    if (mark_ != kNoMark) mark_ -= keep;
  }
  // After the slide the buffer is still full only when the kept token spans all of it; a 16-byte
  // window with a number still open at index 0 doubles to 32 bytes.
  if (len == cap_) {  // one token fills the whole buffer
    std::unique_ptr<char[]> bigger(new char[2 * cap_]);
    std::memcpy(bigger.get(), buf_.get(), len);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  Result<size_t> got = source_(buf_.get() + len, cap_ - len);
  // A source error is kept for readError and otherwise treated as the end of the text, so callers
  // see an unexpected-end syntax error.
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

Error JsonReader::Syntax(std::string_view what, size_t at) {
  // stop_ takes `at` when given, else pos_, clamped to the visible text, so an error at the end
  // names the text's length; the message itself gives an offset only when pos_ is still inside the
  // text.
  stop_ = base_ + std::min(at == kNoMark ? pos_ : at, text_.size());
  if (pos_ >= text_.size()) return Error::New("json invalido: fim inesperado do texto");
  return Error::New(StrFormat("json invalido na posicao %zu: %.*s", base_ + pos_,
                              static_cast<int>(what.size()), what.data()));
}

Error JsonReader::WrongType(std::string_view what) {
  const Kind k = Peek();
  // When the next byte starts no value, or nothing is left, the error is a syntax error rather
  // than a type mismatch.
  if (k == Kind::kInvalid || k == Kind::kEnd) return Syntax("caractere inesperado");
  return Error::New(StrFormat("json: tipo de valor invalido para %.*s na posicao %zu",
                              static_cast<int>(what.size()), what.data(), base_ + pos_));
}

// Judges only the first byte, so "nul" or "tx" still report kNull or kBool; the literal is checked
// only when it is consumed.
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
  // Reads until the whole word could fit after pos_, or until the text ends; a shorter remainder
  // then fails the comparison below.
  while (text_.size() - pos_ < word.size() && More()) {
  }
  if (text_.substr(pos_, word.size()) != word) return Fail(LiteralError(word));
  pos_ += word.size();
  return {};
}

Error JsonReader::LiteralError(std::string_view word) {
  const std::string_view have = text_.substr(pos_, word.size());
  size_t k = 0;
  while (k < have.size() && have[k] == word[k]) ++k;
  // k counts the matching bytes, so "nul" at the end gives k = 3 and an error at the text's end,
  // while "nulk" points at the 'k'.
  return Syntax("literal invalido", pos_ + k);
}

bool JsonReader::TryNull() {
  // False both when null is not next and when a literal starting with 'n' does not spell null.
  if (Peek() != Kind::kNull || !Literal("null")) return false;
  return true;
}

Status JsonReader::ReadBool(bool* out, std::string_view what) {
  if (Peek() != Kind::kBool) return Fail(WrongType(what));
  *out = text_[pos_] == 't';
  return Literal(*out ? "true" : "false");
}

Status JsonReader::ReadString(std::string* scratch, std::string_view* out, std::string_view what) {
  if (Peek() != Kind::kString) return Fail(WrongType(what));
  return ScanString(scratch, out);
}

Status JsonReader::ScanString(std::string* scratch, std::string_view* out) {
  size_t start = ++pos_;  // past the opening quote; pos_ keeps it in the buffer
  size_t i = start;
  const unsigned char* s = nullptr;
  size_t n = 0;
  // s and n must be read again after every refill, because More may replace or shift the buffer.
  auto view = [&] {
    s = reinterpret_cast<const unsigned char*>(text_.data());
    n = text_.size();
  };
  view();
  // More input; the indices move with the text.
  auto refill = [&] {
    const size_t before = base_;
    const bool got = More();
    // The growth of base_ is how far More slid the bytes down, so start and i are lowered by the
    // same amount to keep naming the same characters.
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
    if (i >= n && !refill()) {
      // The text ended inside the string. Setting pos_ to its end makes Syntax report an
      // unexpected end, with errorOffset at the text's length.
      pos_ = n;
      return Fail(Syntax(""));
    }
    const unsigned char c = s[i];
    // The fast path only advances i. While pos_ stays at start, More keeps the whole string in the
    // buffer, so a plain string needs no copy.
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
      // A multi-byte sequence may be split across reads, so up to four bytes are fetched first;
      // DecodeUTF8 then sees the sequence whole, or sees the true end of the text.
      ensure(4);
      uint32_t cp;
      const size_t len = DecodeUTF8(s + i, n - i, &cp);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    break;  // an escape, an invalid byte or a control character
  }
  // From here the string is built in scratch, starting with the plain bytes already scanned.
  scratch->assign(text_.data() + start, i - start);
  for (;;) {
    if (i >= n) {
      // Once everything before i has been copied, moving pos_ and start to i lets More drop those
      // bytes, so a long escaped string never grows the buffer.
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
      const size_t len = DecodeUTF8(s + i, n - i, &cp);
      if (len == 0) {
        // A byte that starts no valid sequence becomes one replacement character. Only that byte
        // is skipped, so the next byte is tried again as a possible start.
        scratch->append(kReplacementUTF8);
        ++i;
      } else {
        scratch->append(text_.data() + i, len);
        i += len;
      }
    } else if (c == '\\') {
      ensure(12);  // the longest escape: a surrogate pair, \uXXXX\uXXXX
      // ensure(12) fetches the whole escape when the text holds it; a backslash as the last byte
      // means the text ended inside the string.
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
          // Four hex digits at `at`; else false, with `*bad` the index of
          // the byte that is not one (the end, when fewer than four remain).
          auto hex4 = [&](size_t at, uint32_t* v, size_t* bad) {
            *bad = n;
            if (at + 4 > n) return false;
            uint32_t r = 0;
            for (size_t k = 0; k < 4; ++k) {
              const int h = HexValue(text_[at + k]);
              if (h < 0) {
                *bad = at + k;
                return false;
              }
              r = r << 4 | static_cast<uint32_t>(h);
            }
            *v = r;
            return true;
          };
          uint32_t cp;
          size_t bad;
          if (!hex4(i, &cp, &bad)) {
            // pos_ is set to the first hex digit, while Syntax's `at` points at the first byte
            // that is not a hex digit.
            pos_ = i;
            return Fail(Syntax("escape \\u invalido", bad));
          }
          i += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            uint32_t low;
            if (cp < 0xDC00 && i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u' &&
                hex4(i + 2, &low, &bad) && low >= 0xDC00 && low < 0xE000) {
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
          // pos_ points at the byte after the backslash, the one that names no known escape.
          pos_ = i - 1;
          return Fail(Syntax("escape invalido"));
      }
    } else {
      // Only bytes below 0x20 reach this branch, since the other cases cover every byte from 0x20
      // up.
      pos_ = i;
      return Fail(Syntax("caractere de controle em texto"));
    }
  }
}

// Follows the JSON number grammar: an optional '-', then a single 0 or a run of digits, then an
// optional fraction and an optional exponent, each needing at least one digit. A leading zero ends
// the integer part, so in "01" only "0" is scanned and the '1' is left for the caller to reject.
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
    // Nothing numeric follows, as in "-x" or a lone "-".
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

Status JsonReader::ReadNumber(std::string_view* literal, bool* integral, std::string_view what) {
  if (Peek() != Kind::kNumber) return Fail(WrongType(what));
  mark_ = pos_;  // the literal stays in the buffer
  Status scanned = ScanNumber(integral);
  // More may have slid the buffer during the scan, and mark_ was lowered with it, so mark_ now
  // gives the literal's start.
  const size_t start = mark_;
  mark_ = kNoMark;
  if (!scanned) return scanned;
  *literal = text_.substr(start, pos_ - start);
  return {};
}

Status JsonReader::ReadInt64(int64_t* out, std::string_view what) {
  std::string_view literal;
  bool integral;
  if (Status s = ReadNumber(&literal, &integral, what); !s) return s;
  // A fraction or an exponent fails even when the value is whole: "2.0" and "1e3" are refused, as
  // is any literal outside the int64 range.
  const std::optional<int64_t> v = integral ? ParseJSONInt64(literal) : std::nullopt;
  if (!v) {
    return Fail(Error::New(StrFormat("json: numero %.*s invalido para %.*s",
                                     static_cast<int>(literal.size()), literal.data(),
                                     static_cast<int>(what.size()), what.data())));
  }
  *out = *v;
  return {};
}

// Walks nested values with an explicit stack instead of recursion, reading an object key before
// each member value. It leaves first_ untouched, so it can skip a member's value inside an object
// read with NextMember.
Status JsonReader::SkipValue() {
  std::string scratch;
  std::string_view ignored;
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
        // An empty container is a complete value and goes on to the closing checks below, like any
        // scalar.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        // A non-empty object needs its first key now; the loop then reads that member's value.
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
      // After a value, each matching closer pops one level; "[[1]]" pops twice and returns with
      // the stack empty.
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
      if (open.back() == '}') {
        if (s = key(); !s) return s;
      }
      // After a comma, the outer loop reads the next value; in "[1,]" Peek then sees ']' and the
      // skip fails as an unexpected character.
      break;
    }
  }
}

// Each Begin pushes an entry in first_ that NextItem reads and pops at the close, so Begin and the
// Next calls nest like the brackets.
Status JsonReader::BeginObject(std::string_view what) {
  if (Peek() != Kind::kObject) return Fail(WrongType(what));
  ++pos_;
  first_.push_back(true);
  return {};
}

Status JsonReader::BeginArray(std::string_view what) {
  if (Peek() != Kind::kArray) return Fail(WrongType(what));
  ++pos_;
  first_.push_back(true);
  return {};
}

// Requires a comma between items but none before the first, so in "[1 2]" the second call meets
// '2' and fails. A trailing comma is consumed here and then rejected by the value read that must
// follow.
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
  // A read error, or the end of the object, is passed on unchanged.
  if (!more || !*more) return more;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Syntax("esperado nome de campo"));
  if (Status s = ScanString(scratch, key); !s) return Fail(s.error());
  // A key that views the buffer stays in it, and is found again where
  // reading more moved it. A decoded key lives in `scratch`; that is told
  // by identity, as an address test against the buffer's bounds can also
  // hold for an allocation that merely starts where the buffer ends.
  const bool inText = key->data() != scratch->data();
  // mark_ lies below pos_, so the SkipSpace below cannot slide the key's bytes out of the buffer.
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

// SkipSpace reads on until a non-space byte or the true end, so pos_ equals the text's size only
// when nothing else remains; "{} x" fails at the offset of the x.
Status JsonReader::Finish() {
  SkipSpace();
  if (pos_ != text_.size()) {
    return Fail(
        Error::New(StrFormat("json invalido: texto apos o valor na posicao %zu", base_ + pos_)));
  }
  return {};
}

}  // namespace vx
