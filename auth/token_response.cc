/*
 * Writes request bodies as compact JSON objects and decodes the token answer with a pull-style
 * JsonReader. DecodeTokenResponse peeks at each value's kind before consuming it and maps keys to
 * fields through MatchKey. It records the first type or range problem in typeErr but keeps reading
 * to the closing brace. That way malformed JSON anywhere in the object is reported ahead of any
 * type error.
 */
#include "auth/token_response.h"

#include <optional>

#include "base/json_escape.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace vx {
namespace {

enum class Field { kNone, kAccessToken, kRefreshToken, kExpiresIn };

Field MatchKey(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"access_token", Field::kAccessToken},
      {"refresh_token", Field::kRefreshToken},
      {"expires_in", Field::kExpiresIn},
  };
  for (const auto& [name, f] : kFields) {
    if (JsonKeyMatches(key, name)) return f;
  }
  return Field::kNone;
}

const char* KindName(JsonReader::Kind k) {
  switch (k) {
    case JsonReader::Kind::kString:
      return "string";
    case JsonReader::Kind::kObject:
      return "object";
    case JsonReader::Kind::kArray:
      return "array";
    case JsonReader::Kind::kBool:
      return "bool";
    default:
      // Every kind not listed here falls to "number". Callers never pass null or end, because
      // TryNull and the empty-body check handle those first.
      return "number";
  }
}

// The answer's syntax errors name the byte where reading stopped.
Error SyntaxError(std::string_view body, size_t pos) {
  // Reading stopped at the end of the input, so the text was cut short.
  if (pos >= body.size()) return Error::New("json invalido: fim inesperado");
  auto c = static_cast<unsigned char>(body[pos]);
  // Printable ASCII is shown quoted and anything else as hex. Example: a tab at byte 5 reads "0x09
  // na posicao 5".
  std::string shown = (c >= 0x20 && c < 0x7f) ? StrFormat("'%c'", c) : StrFormat("0x%02x", c);
  return Error::New(
      StrFormat("json invalido: caractere inesperado %s na posicao %zu", shown.c_str(), pos));
}

}  // namespace

std::string EncodeJSONObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, k, Replacement::kEscaped);
    out.push_back(':');
    AppendJSONString(out, v, Replacement::kEscaped);
  }
  out.push_back('}');
  return out;
}

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  JsonReader r(body);
  // Every step below reads only what the reader has checked the kind of,
  // so each failure is a syntax error.
  auto syntax = [&] { return Fail(SyntaxError(body, r.errorOffset())); };
  TokenResponse tr;
  const JsonReader::Kind top = r.Peek();
  if (top == JsonReader::Kind::kEnd) return Fail(Error::New("json invalido: corpo vazio"));
  // A top-level null returns the default TokenResponse: empty tokens and ExpiresIn 0.
  if (r.TryNull()) return tr;
  if (top != JsonReader::Kind::kObject) {
    // The value is read through first, so malformed JSON gets a syntax error instead of the type
    // message.
    if (!r.SkipValue()) return syntax();
    return Fail(Error::New(StrFormat("json: esperado um objeto, recebido %s", KindName(top))));
  }

  // A wrong type is reported only once the whole value has proved to be
  // well-formed JSON, so a syntax error always wins.
  std::optional<Error> typeErr;
  auto wrongType = [&](const char* field, JsonReader::Kind k) -> Status {
    if (!r.SkipValue()) return syntax();
    if (!typeErr) {
      typeErr = Error::New(StrFormat("json: tipo %s invalido para %s", KindName(k), field));
    }
    return {};
  };
  if (!r.BeginObject("a resposta")) return syntax();
  std::string scratch;
  std::string_view key;
  for (;;) {
    Result<bool> more = r.NextMember(&scratch, &key);
    // An error here means the member syntax is malformed. A false value means the closing brace
    // was reached.
    if (!more) return syntax();
    if (!*more) break;
    const Field f = MatchKey(key);
    // The kind is taken before TryNull or a read consumes the value, because the type messages
    // name it.
    const JsonReader::Kind k = r.Peek();
    if (f == Field::kNone) {
      if (!r.SkipValue()) return syntax();
    } else if (r.TryNull()) {
      // null leaves the field as it is
    } else if (f == Field::kExpiresIn) {
      if (k != JsonReader::Kind::kNumber) {
        if (Status st = wrongType("expires_in", k); !st) return Fail(st.error());
        // wrongType has already consumed the value, so the number reading below must be skipped.
        continue;
      }
      std::string_view num;
      bool integral = false;
      if (!r.ReadNumber(&num, &integral, "expires_in")) return syntax();
      // Example: 3600 is stored as 3600 and 1.5 is not integral. A 20-digit integer is integral
      // but fails to parse, giving the out-of-range message.
      const std::optional<int64_t> v = integral ? ParseJSONInt64(num) : std::nullopt;
      if (v) {
        tr.ExpiresIn = *v;
      } else if (!typeErr) {
        typeErr = Error::New(StrFormat(integral ? "json: expires_in fora do intervalo: %.*s"
                                                : "json: expires_in nao e um inteiro: %.*s",
                                       static_cast<int>(num.size()), num.data()));
      }
    } else {
      const char* name = f == Field::kAccessToken ? "access_token" : "refresh_token";
      if (k != JsonReader::Kind::kString) {
        if (Status st = wrongType(name, k); !st) return Fail(st.error());
        continue;
      }
      std::string_view text;
      // text may point into scratch, which the next NextMember call reuses, so it is copied into a
      // std::string here.
      if (!r.ReadString(&scratch, &text, name)) return syntax();
      (f == Field::kAccessToken ? tr.AccessToken : tr.RefreshToken) = std::string(text);
    }
  }
  // Getting here means the whole object parsed, so only the first type error remains to report.
  if (typeErr) return Fail(*typeErr);
  return tr;
}

}  // namespace vx
