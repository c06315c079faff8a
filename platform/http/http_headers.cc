/*
 * Checks caller-supplied header lines and builds the header list of each hop. CheckHeader accepts
 * a name only when every byte is an HTTP token character, and a value without control bytes other
 * than tab. HopHeaders filters the caller's lines in their order and appends the client's defaults
 * after them.
 */
#include "platform/http/http_headers.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/http/http_syntax.h"

namespace vx::http {

Status CheckHeader(std::string_view name, std::string_view value) {
  auto tokenChar = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return IsAlpha(ch) || IsDigit(ch) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string shown(name);
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) {
    return Fail(Error::New(StrFormat("nome de cabecalho invalido: %s", shown.c_str())));
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Tab and bytes of 0x80 and above pass; an empty value is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(Error::New(StrFormat("valor invalido no cabecalho %s", shown.c_str())));
    }
  }
  return {};
}

HttpHeaders HopHeaders(const HttpHeaders& caller, bool sameOrigin, bool bodyKept) {
  HttpHeaders out;
  bool userAgent = false, acceptEncoding = false;
  for (const auto& [name, value] : caller) {
    if (!sameOrigin && EqualFoldASCII(name, "authorization")) continue;
    if (EqualFoldASCII(name, "content-length")) continue;
    if (!bodyKept && EqualFoldASCII(name, "content-type")) continue;
    // Matching is case-insensitive, so a caller's "user-agent" line suppresses the default one.
    userAgent = userAgent || EqualFoldASCII(name, "user-agent");
    acceptEncoding = acceptEncoding || EqualFoldASCII(name, "accept-encoding");
    out.emplace_back(name, value);
  }
  if (!userAgent) out.emplace_back("User-Agent", HttpClient::kUserAgent);
  if (!acceptEncoding) out.emplace_back("Accept-Encoding", "gzip");
  return out;
}

}  // namespace vx::http
