#include "auth/token_response.h"

#include <optional>
#include <vector>

#include "base/strings.h"

namespace vx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not start one (overlong forms, surrogates and code points
// above U+10FFFF included).
size_t ValidUTF8Len(std::string_view s, uint32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendJSONString(std::string* out, std::string_view s) {
  out->push_back('"');
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = ValidUTF8Len(s, &cp);
    if (n == 0) {
      out->append("\\ufffd");
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out->append("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(cp >> shift) & 0xF]);
        break;
      default:
        if (cp < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[cp >> 4]);
          out->push_back(kHex[cp & 0xF]);
        } else {
          out->append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out->push_back('"');
}

// Compares a decoded key with a field name written in lower-case ASCII,
// folding letter case as Unicode simple case folding does: ASCII letters,
// and the two non-ASCII letters that fold into ASCII ones (KELVIN SIGN to
// 'k', LATIN SMALL LETTER LONG S to 's').
bool KeyFoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    uint32_t cp = 0;
    size_t n = ValidUTF8Len(key.substr(i), &cp);
    if (n == 0) return false;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x17F) cp = 's';
    if (cp != static_cast<unsigned char>(want)) return false;
    i += n;
  }
  return i == key.size();
}

enum class Field { kNone, kAccessToken, kRefreshToken, kExpiresIn };

Field MatchKey(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"access_token", Field::kAccessToken},
      {"refresh_token", Field::kRefreshToken},
      {"expires_in", Field::kExpiresIn},
  };
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (KeyFoldEquals(key, name)) return f;
  }
  return Field::kNone;
}

// A strict RFC 8259 reader over one text. Every method leaves the position
// after what it read; a syntax error is final and sticky.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  Error Unexpected() const {
    if (AtEnd()) return Error::New("json invalido: fim inesperado");
    auto c = static_cast<unsigned char>(s_[pos_]);
    std::string shown = (c >= 0x20 && c < 0x7f) ? StrFormat("'%c'", c) : StrFormat("0x%02x", c);
    return Error::New(
        StrFormat("json invalido: caractere inesperado %s na posicao %zu", shown.c_str(), pos_));
  }

  // Reads `c` after optional blanks.
  Status Expect(char c) {
    SkipSpace();
    if (AtEnd() || s_[pos_] != c) return Fail(Unexpected());
    ++pos_;
    return {};
  }

  Status Literal(std::string_view word) {
    for (char w : word) {
      if (AtEnd() || s_[pos_] != w) return Fail(Unexpected());
      ++pos_;
    }
    return {};
  }

  void Advance() { ++pos_; }

  // A number token; `integral` tells whether it has neither fraction nor
  // exponent.
  Result<std::string_view> Number(bool* integral) {
    size_t start = pos_;
    *integral = true;
    if (!AtEnd() && s_[pos_] == '-') ++pos_;
    if (AtEnd()) return Fail(Unexpected());
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit()) {
      while (IsDigit()) ++pos_;
    } else {
      return Fail(Unexpected());
    }
    if (!AtEnd() && s_[pos_] == '.') {
      *integral = false;
      ++pos_;
      if (!IsDigit()) return Fail(Unexpected());
      while (IsDigit()) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      *integral = false;
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!IsDigit()) return Fail(Unexpected());
      while (IsDigit()) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // A string token, unescaped. Invalid UTF-8 and lone surrogates become
  // U+FFFD.
  Result<std::string> String() {
    if (AtEnd() || s_[pos_] != '"') return Fail(Unexpected());
    ++pos_;
    std::string out;
    for (;;) {
      if (AtEnd()) return Fail(Unexpected());
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail(Unexpected());
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail(Unexpected());
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::optional<uint32_t> u = Hex4();
            if (!u) return Fail(Unexpected());
            uint32_t cp = *u;
            if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              std::optional<uint32_t> lo = Hex4();
              if (!lo) return Fail(Unexpected());
              if (*lo >= 0xDC00 && *lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
              } else {
                pos_ = save;  // the second escape is read on its own
                cp = 0xFFFD;
              }
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
              cp = 0xFFFD;
            }
            AppendUTF8(&out, cp);
            break;
          }
          default:
            --pos_;
            return Fail(Unexpected());
        }
        continue;
      }
      uint32_t cp = 0;
      size_t n = ValidUTF8Len(s_.substr(pos_), &cp);
      if (n == 0) {
        AppendUTF8(&out, 0xFFFD);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Reads one value of any kind and drops it. Nesting is followed with an
  // explicit stack, so deep input cannot exhaust the call stack.
  Status SkipValue() {
    std::vector<char> closers;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail(Unexpected());
      char c = s_[pos_];
      bool opened = false;
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        char close = c == '{' ? '}' : ']';
        if (!AtEnd() && s_[pos_] == close) {
          ++pos_;
        } else {
          closers.push_back(close);
          if (close == '}') {
            if (Status st = MemberKey(); !st) return st;
          }
          opened = true;
        }
      } else if (Status st = Scalar(); !st) {
        return st;
      }
      if (opened) continue;
      // After a complete value: close containers or move to the next item.
      for (;;) {
        if (closers.empty()) return {};
        SkipSpace();
        if (AtEnd()) return Fail(Unexpected());
        char n = s_[pos_];
        if (n == closers.back()) {
          ++pos_;
          closers.pop_back();
          continue;
        }
        if (n != ',') return Fail(Unexpected());
        ++pos_;
        if (closers.back() == '}') {
          if (Status st = MemberKey(); !st) return st;
        }
        break;
      }
    }
  }

  // A member's key and the colon after it.
  Status MemberKey() {
    SkipSpace();
    if (Result<std::string> k = String(); !k) return Fail(k.error());
    return Expect(':');
  }

 private:
  bool IsDigit() const { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  std::optional<uint32_t> Hex4() {
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return std::nullopt;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      char c = s_[pos_];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }

  Status Scalar() {
    char c = s_[pos_];
    switch (c) {
      case '"': {
        Result<std::string> s = String();
        if (!s) return Fail(s.error());
        return {};
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default: {
        bool integral;
        Result<std::string_view> n = Number(&integral);
        if (!n) return Fail(n.error());
        return {};
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

const char* KindOf(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

std::optional<int64_t> ParseInt64(std::string_view digits) {
  bool neg = !digits.empty() && digits.front() == '-';
  if (neg) digits.remove_prefix(1);
  // Accumulate towards the negative side, whose range is one larger.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (neg) return v;
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

}  // namespace

std::string EncodeJSONObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(&out, k);
    out.push_back(':');
    AppendJSONString(&out, v);
  }
  out.push_back('}');
  return out;
}

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  Reader r(body);
  r.SkipSpace();
  if (r.AtEnd()) return Fail(Error::New("json invalido: corpo vazio"));
  TokenResponse tr;
  char first = r.Peek();
  if (first == 'n') {
    if (Status st = r.Literal("null"); !st) return Fail(st.error());
    return tr;
  }
  if (first != '{') {
    if (Status st = r.SkipValue(); !st) return Fail(st.error());
    return Fail(Error::New(StrFormat("json: esperado um objeto, recebido %s", KindOf(first))));
  }

  // A wrong type is reported only once the whole value has proved to be
  // well-formed JSON, so a syntax error always wins.
  std::optional<Error> typeErr;
  auto wrongType = [&typeErr](const char* field, const char* kind) {
    if (!typeErr) typeErr = Error::New(StrFormat("json: tipo %s invalido para %s", kind, field));
  };
  r.Advance();
  r.SkipSpace();
  if (!r.AtEnd() && r.Peek() == '}') return tr;
  for (;;) {
    r.SkipSpace();
    Result<std::string> key = r.String();
    if (!key) return Fail(key.error());
    if (Status st = r.Expect(':'); !st) return Fail(st.error());
    r.SkipSpace();
    if (r.AtEnd()) return Fail(r.Unexpected());
    char c = r.Peek();
    Field f = MatchKey(*key);
    if (f == Field::kNone) {
      if (Status st = r.SkipValue(); !st) return Fail(st.error());
    } else if (c == 'n') {
      if (Status st = r.Literal("null"); !st) return Fail(st.error());
    } else if (f == Field::kExpiresIn) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        bool integral = false;
        Result<std::string_view> num = r.Number(&integral);
        if (!num) return Fail(num.error());
        std::optional<int64_t> v = integral ? ParseInt64(*num) : std::nullopt;
        if (!integral) {
          if (!typeErr)
            typeErr = Error::New(StrFormat("json: expires_in nao e um inteiro: %.*s",
                                           static_cast<int>(num->size()), num->data()));
        } else if (!v) {
          if (!typeErr)
            typeErr = Error::New(StrFormat("json: expires_in fora do intervalo: %.*s",
                                           static_cast<int>(num->size()), num->data()));
        } else {
          tr.ExpiresIn = *v;
        }
      } else {
        if (Status st = r.SkipValue(); !st) return Fail(st.error());
        wrongType("expires_in", KindOf(c));
      }
    } else {
      const char* name = f == Field::kAccessToken ? "access_token" : "refresh_token";
      if (c == '"') {
        Result<std::string> s = r.String();
        if (!s) return Fail(s.error());
        (f == Field::kAccessToken ? tr.AccessToken : tr.RefreshToken) = std::move(*s);
      } else {
        if (Status st = r.SkipValue(); !st) return Fail(st.error());
        wrongType(name, KindOf(c));
      }
    }
    r.SkipSpace();
    if (r.AtEnd()) return Fail(r.Unexpected());
    if (r.Peek() == ',') {
      r.Advance();
      continue;
    }
    if (Status st = r.Expect('}'); !st) return Fail(st.error());
    break;
  }
  if (typeErr) return Fail(*typeErr);
  return tr;
}

}  // namespace vx
